#!/usr/bin/env python3
"""Finds file-local names that two sources of one library or program share.

The tree is built in unity batches: each batch includes up to 32 sources of
one target, so a helper in one source's anonymous namespace (or a `static`
function, or a const variable at namespace scope) is seen by the sources
after it. The same name twice either fails the build, once a later change
puts the two files in one batch, or worse compiles: two functions with
different parameters overload, and a call may bind to the other file's one.
So every such name must be unique within a target, whatever the batches.

Usage: unity_file_local_names.py BUILD_DIR SOURCE_DIR   (the check)
       unity_file_local_names.py --self-check            (finds a planted pair)
The targets and their sources are read from BUILD_DIR's unity batches.
"""
import collections
import glob
import os
import re
import sys
import tempfile

KEYWORDS = set("""alignas alignof asm auto bool break case catch char class const consteval constexpr constinit
const_cast continue co_await co_return co_yield decltype default delete do double dynamic_cast else enum explicit
export extern false float for friend goto if inline int long mutable namespace new noexcept nullptr operator
private protected public register reinterpret_cast requires return short signed sizeof static static_assert
static_cast struct switch template this thread_local throw true try typedef typeid typename union unsigned using
virtual void volatile while override final""".split())
TOKEN = re.compile(r"[A-Za-z_]\w*|::|->|\d[\w.']*|\S")
IDENTIFIER = re.compile(r"[A-Za-z_]\w*$")


def without_comments_and_literals(text):
    """The source with comments, preprocessor lines and literals blanked."""
    out = []
    i, n = 0, len(text)
    at_line_start = True
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            out.append(" ")
            i = n if j < 0 else j + 2
        elif c == "#" and at_line_start:
            j = i
            while True:
                k = text.find("\n", j)
                if k < 0 or text[k - 1] != "\\":
                    break
                j = k + 1
            i = n if k < 0 else k
        elif text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = re.match(r'R"([^()\\ ]{0,16})\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = ")" + m.group(1) + '"'
            j = text.find(end, i + m.end())
            i = n if j < 0 else j + len(end)
            out.append(' "" ')
        elif c == '"' or (c == "'" and not (i > 0 and text[i - 1].isalnum())):
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            i = j + 1
            out.append(' "" ' if c == '"' else " 0 ")
        else:
            out.append(c)
            i += 1
            if c == "\n":
                at_line_start = True
                continue
            if not c.isspace():
                at_line_start = False
            continue
        at_line_start = False
    return "".join(out)


def declared_name(decl):
    """(name, kind) a namespace-scope declaration declares, or None."""
    t = list(decl)
    while t and t[0] == "template":
        depth, k = 0, 1
        while k < len(t):
            depth += {"<": 1, ">": -1}.get(t[k], 0)
            if depth == 0:
                break
            k += 1
        t = t[k + 1:]
    if not t or t[0] in ("using", "static_assert", "extern", "friend", "namespace", "typedef"):
        return None
    k = 0
    while k < len(t) and t[k] in ("static", "inline", "constexpr", "const", "consteval", "constinit", "thread_local"):
        k += 1
    if k < len(t) and t[k] in ("struct", "class", "union", "enum"):
        k += 1
        if k < len(t) and t[k] in ("class", "struct"):
            k += 1
        after = t[k + 1] if k + 1 < len(t) else ""
        if k < len(t) and IDENTIFIER.match(t[k]) and (not IDENTIFIER.match(after) or after == "final"):
            return t[k], "type"
    depth = 0
    for j, x in enumerate(t):
        if x == "<":
            depth += 1
        elif x == ">" and depth:
            depth -= 1
        elif depth == 0 and x in ("(", "=", "{", "[", ";"):
            if j == 0 or t[j - 1] in (">", ")") or (j >= 2 and t[j - 2] == "::"):
                return None
            name = t[j - 1]
            if not IDENTIFIER.match(name) or name in KEYWORDS or (j >= 2 and t[j - 2] == "operator"):
                return None
            return name, "function" if x == "(" else "variable"
    return None


def file_local_names(path):
    """(name, kind, enclosing namespaces) of each name with internal linkage."""
    tokens = TOKEN.findall(without_comments_and_literals(open(path, encoding="utf-8", errors="replace").read()))
    found, scopes, decl = [], [], []

    def close(decl):
        # `using Other::name;` brings a name in that a file-local one would overload.
        if decl[:1] == ["using"] and "::" in decl and "=" not in decl and decl[1] != "namespace":
            found.append((decl[-1], "using-declaration", "::".join(scopes)))
            return
        named = declared_name(decl)
        if not named:
            return
        name, kind = named
        anonymous = "(anonymous)" in scopes
        static = kind in ("function", "variable") and "static" in decl[:3]
        constant = kind == "variable" and ("constexpr" in decl[:4] or "const" in decl[:3]) and "inline" not in decl[:3]
        # A macro's use (TEST(...), INSTANTIATE_TEST_SUITE_P(...)) reads as a function.
        macro = kind == "function" and re.fullmatch(r"[A-Z][A-Z0-9_]*", name)
        if (anonymous or static or constant) and not macro:
            found.append((name, kind, "::".join(scopes)))

    i = 0
    while i < len(tokens):
        x = tokens[i]
        if x == "}":
            if scopes:
                scopes.pop()
            decl = []
        elif x == ";":
            close(decl)
            decl = []
        elif x == "{" and decl[:1] == ["namespace"]:
            names = [d for d in decl[1:] if IDENTIFIER.match(d) and d != "inline"]
            scopes.append("::".join(names) if names else "(anonymous)")
            decl = []
        elif x == "{" and decl[:1] == ["extern"] and len(decl) == 2:
            scopes.append("extern")
            decl = []
        elif x == "{":
            depth, j = 0, i
            while j < len(tokens):
                depth += {"{": 1, "}": -1}.get(tokens[j], 0)
                if depth == 0:
                    break
                j += 1
            i = j
            is_type = any(k in decl for k in ("struct", "class", "union", "enum")) and (
                "(" not in decl or decl.index("(") > min(decl.index(k) for k in ("struct", "class", "union", "enum")
                                                         if k in decl))
            if "(" in decl and "=" not in decl[:decl.index("(")] and not is_type:
                close(decl)  # a function body ends the declaration
                decl = []
            else:
                decl.append("{")
        else:
            decl.append(x)
        i += 1
    return found


def targets(build_dir, source_dir):
    """Each target's sources, from its unity batches."""
    sources = collections.defaultdict(set)
    for batch in glob.glob(os.path.join(build_dir, "**/CMakeFiles/*.dir/Unity/unity_*.cxx"), recursive=True):
        target = batch.split("/CMakeFiles/")[-1].split(".dir/")[0]
        for line in open(batch):
            m = re.match(r'#include "(.*)"', line)
            if m and m.group(1).startswith(source_dir + "/"):
                sources[target].add(m.group(1))
    return sources


def shared_names(build_dir, source_dir):
    reports, seen = [], {}
    for target, files in sorted(targets(build_dir, source_dir).items()):
        by_name = collections.defaultdict(set)
        for path in files:
            if path not in seen:
                seen[path] = file_local_names(path)
            for name, kind, scope in seen[path]:
                by_name[name].add((os.path.relpath(path, source_dir), kind, scope))
        for name, uses in sorted(by_name.items()):
            declared = {use[0] for use in uses if use[1] != "using-declaration"}
            if declared and len({use[0] for use in uses}) > 1:
                where = "; ".join(f"{p} ({kind} in {scope or 'the global namespace'})" for p, kind, scope in sorted(uses))
                reports.append(f"{target}: {name}: {where}")
    return reports


def self_check():
    """The check must see a silent overload, a plain clash and a file-local name
    that a using-declaration elsewhere would overload, and nothing else."""
    with tempfile.TemporaryDirectory() as root:
        src, unity = os.path.join(root, "src"), os.path.join(root, "build/CMakeFiles/lib.dir/Unity")
        os.makedirs(src)
        os.makedirs(unity)
        files = {
            "a.cpp": 'namespace velto {\nnamespace {\nint parse(int v) { return v; }\n'
                     'constexpr const char* kName = "a";\n}\n}\n',
            "b.cpp": '// parse(double) in a comment is no declaration\nnamespace velto {\nstatic int parse(double v) '
                     '{ return int(v); }\nconstexpr int kName = 2;  // "b;{"\nint shared(int v) { return v; }\n'
                     'const char* text = "namespace { int parse(long); }";\n}\n',
            "c.cpp": "namespace velto {\nint shared(int v);\nnamespace {\nclass Base {};\n}\n}\n",
            "d.cpp": "namespace velto {\nnamespace {\nclass Derived final : public Base {};\n}\n}\n",
            "e.cpp": "namespace velto {\nnamespace {\nint select(int v) { return v; }\n}\n}\n",
            "f.cpp": "namespace velto {\nusing Forms::select;\nusing Forms::label;\n}\n",
            "g.cpp": "namespace velto {\nusing Forms::label;\n}\n",
        }
        for name, text in files.items():
            open(os.path.join(src, name), "w").write(text)
        open(os.path.join(unity, "unity_0_cxx.cxx"), "w").write(
            "".join(f'#include "{src}/{name}"\n' for name in files))
        reports = shared_names(os.path.join(root, "build"), src)
        expected = ["lib: kName:", "lib: parse:", "lib: select:"]
        if [r[:len(e)] for r, e in zip(reports, expected)] != expected or len(reports) != len(expected):
            print("the self-check found:\n  " + "\n  ".join(reports) + "\nexpected kName, parse and select only")
            return 1
    return 0


def main(argv):
    if argv[1:] == ["--self-check"]:
        return self_check()
    if len(argv) != 3:
        print(__doc__)
        return 2
    if self_check():
        return 1
    build_dir, source_dir = os.path.realpath(argv[1]), os.path.realpath(argv[2])
    reports = shared_names(build_dir, source_dir)
    for report in reports:
        print(report)
    if reports:
        print(f"{len(reports)} file-local names are declared in more than one source of a target: "
              "give each a name of its own (or share one helper in a header).")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
