#!/usr/bin/env python3
"""Lists include cycles among the host services' files (MacAmbervaleKit/).

A type is its header and its source together: when A's files include B's
header and B's files include A's, neither can be read, built or changed
without the other, even though no header includes itself. Every group of
types that reach each other that way is printed. The run fails on a group
that is not one of the known ones below (or that grew beyond one), so a new
knot is seen the day it is tied; a known group that is gone is named so its
entry can go too.

Usage: include_cycles.py SOURCE_DIR
First a planted cycle in a scratch tree must be found, so a check that
could no longer see one fails instead of passing.
"""
import os
import re
import sys
import tempfile

INCLUDE = re.compile(r'^\s*#\s*include\s*"(MacAmbervaleKit/[^"]+)"', re.M)

# Groups that stand today, each to be untangled by the change named beside
# it; a group may shrink meanwhile, but not grow.
KNOWN = {
}


def units(source_dir):
    """Each type (a path without its extension) and the types it includes."""
    graph = {}
    kit = os.path.join(source_dir, "MacAmbervaleKit")
    for folder, _, files in os.walk(kit):
        for name in files:
            if not name.endswith((".cpp", ".hpp", ".h")):
                continue
            path = os.path.join(folder, name)
            unit = os.path.splitext(os.path.relpath(path, kit))[0]
            with open(path, errors="replace") as source:
                included = {os.path.splitext(m[len("MacAmbervaleKit/"):])[0] for m in INCLUDE.findall(source.read())}
            graph.setdefault(unit, set()).update(included - {unit})
    return graph


def cycles(graph):
    """The strongly connected groups of more than one type (Tarjan, iterative)."""
    index, low, on_stack, stack, groups = {}, {}, set(), [], []
    counter = 0
    for start in sorted(graph):
        if start in index:
            continue
        work = [(start, iter(sorted(graph[start])))]
        index[start] = low[start] = counter
        counter += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, targets = work[-1]
            advanced = False
            for target in targets:
                if target not in graph:
                    continue
                if target not in index:
                    index[target] = low[target] = counter
                    counter += 1
                    stack.append(target)
                    on_stack.add(target)
                    work.append((target, iter(sorted(graph[target]))))
                    advanced = True
                    break
                if target in on_stack:
                    low[node] = min(low[node], index[target])
            if advanced:
                continue
            work.pop()
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[node])
            if low[node] == index[node]:
                group = set()
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    group.add(member)
                    if member == node:
                        break
                if len(group) > 1:
                    groups.append(group)
    return groups


def planted_cycle_is_found():
    with tempfile.TemporaryDirectory() as scratch:
        folder = os.path.join(scratch, "MacAmbervaleKit", "x")
        os.makedirs(folder)
        files = {"A.hpp": "", "A.cpp": '#include "MacAmbervaleKit/x/B.hpp"\n',
                 "B.hpp": "", "B.cpp": '#include "MacAmbervaleKit/x/A.hpp"\n',
                 "C.cpp": '#include "MacAmbervaleKit/x/A.hpp"\n'}
        for name, text in files.items():
            with open(os.path.join(folder, name), "w") as out:
                out.write(text)
        return cycles(units(scratch)) == [{"x/A", "x/B"}]


def main():
    if not planted_cycle_is_found():
        print("the check does not find a planted cycle between x/A and x/B")
        return 1
    found = cycles(units(sys.argv[1]))
    unexpected = 0
    for group in sorted(found, key=sorted):
        known = next((name for name, members in KNOWN.items() if group <= members), None)
        print(("known (%s): " % known if known else "NEW: ") + ", ".join(sorted(group)))
        unexpected += known is None
    for name, members in KNOWN.items():
        if not any(group & members for group in found):
            print("gone, remove its entry: " + name)
    print("%d include cycle(s), %d not known" % (len(found), unexpected))
    return 1 if unexpected else 0


if __name__ == "__main__":
    sys.exit(main())
