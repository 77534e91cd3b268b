#!/usr/bin/env bash
# The suite listing that registers the GoogleTest programs with CTest, run on
# stand-in programs: listed suites become tests four at a time, in the
# program's order, each with its filter and labels; disabled suites run in
# none, and a case the listing cannot place stops ctest.
set -euo pipefail
script=$(cd "$(dirname "$0")" && pwd)/GTestSuitesList.cmake
work=$(mktemp -d "${TMPDIR:-/tmp}/suite-listing.XXXXXX")
trap 'rm -rf "$work"' EXIT

# list_with NAME LISTING: a folder whose CTest file lists a program printing LISTING.
list_with() {
    mkdir -p "$work/$1"
    printf '#!/bin/sh\nprintf %%s "%s"\n' "$2" >"$work/$1/prog"
    chmod +x "$work/$1/prog"
    cat >"$work/$1/CTestTestfile.cmake" <<CMAKE
set(VELTO_SUITES_PROGRAM $work/$1/prog)
set(VELTO_SUITES_FILE $work/$1/suites.cmake)
set(VELTO_SUITES_LABELS "unit;kit")
set(VELTO_SUITES_DIR $work/$1)
include($script)
CMAKE
}

list_with good 'Running main() from gtest_main.cc
Plain.
  First
  Second
Typed/0.  # TypeParam = int
  Works
Failures/Params.
  Case/Silent  # GetParam() = 3
DISABLED_Later.
  Nothing
'
(cd "$work/good" && ctest -N -V) >"$work/good.out"
names=$(sed -n 's/^ *Test *#[0-9]*: //p' "$work/good.out" | tr '\n' ' ')
[ "$names" = "Plain+Typed/0+Failures/Params " ] || { echo "suites: $names"; exit 1; }
grep -q -- '--gtest_filter=Plain\.\*:Typed/0\.\*:Failures/Params\.\*"' "$work/good.out" ||
    { echo "no filter:"; cat "$work/good.out"; exit 1; }
[ "$(cd "$work/good" && ctest -N -L kit | tail -n1)" = "Total Tests: 1" ] || { echo "labels lost"; exit 1; }

list_with many 'A.
  a
B.
  b
C.
  c
D.
  d
E.
  e
'
(cd "$work/many" && ctest -N -V) >"$work/many.out"
names=$(sed -n 's/^ *Test *#[0-9]*: //p' "$work/many.out" | tr '\n' ' ')
[ "$names" = "A+B+C+D E " ] || { echo "groups: $names"; exit 1; }
grep -q -- '--gtest_filter=E\.\*"' "$work/many.out" || { echo "no filter for the last group:"; cat "$work/many.out"; exit 1; }

# Suites of a source that can skip run only beside suites of that source, and
# every test reports exit status 77 as skipped.
cat >"$work/Skipping.cpp" <<'CPP'
TEST(Sandbox, Works) { if (!tool()) GTEST_SKIP() << "no tool"; }
TEST_F(SandboxLimits, Hold) {}
TEST_P(
    SandboxModes, Apply) {}
CPP
cat >"$work/Plain.cpp" <<'CPP'
TEST(A, a) {}
CPP
list_with skipping 'A.
  a
Sandbox.
  Works
B.
  b
Modes/SandboxModes.
  Apply/0  # GetParam() = 1
SandboxLimits.
  Hold
'
printf 'set(VELTO_SUITES_SOURCES "%s;%s;%s")\n' "$work/Plain.cpp" "$work/Skipping.cpp" "$work/gone.cpp" |
    cat - "$work/skipping/CTestTestfile.cmake" >"$work/skipping/with-sources" &&
    mv "$work/skipping/with-sources" "$work/skipping/CTestTestfile.cmake"
(cd "$work/skipping" && ctest -N -V) >"$work/skipping.out"
names=$(sed -n 's/^ *Test *#[0-9]*: //p' "$work/skipping.out" | tr '\n' ' ')
[ "$names" = "A+B Sandbox+Modes/SandboxModes+SandboxLimits " ] || { echo "skip groups: $names"; exit 1; }
grep -q 'SKIP_RETURN_CODE 77' "$work/skipping/suites.cmake" || { echo "no skip status:"; cat "$work/skipping/suites.cmake"; exit 1; }

list_with stray 'Running main() from gtest_main.cc
Not a suite line
  Orphan
'
if (cd "$work/stray" && ctest -N) >"$work/stray.out" 2>&1; then
    echo "a case outside any suite was accepted"; cat "$work/stray.out"; exit 1
fi
# CMake wraps its message where the path's length takes it.
tr -s ' \n' '  ' <"$work/stray.out" | grep -q "lists a case outside any suite: Orphan" || { cat "$work/stray.out"; exit 1; }
echo "suite listing ok"
