#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UBSan, runs every test.
# Extra arguments go to ctest (for instance -L unit, or -R Framing).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" test
cd "$root/build/test"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# What the tests leave in the temporary folder (their own folders, browser
# profiles, a log line written after its test's folder went) lands in one
# folder of this run's, removed when the run ends. It is open to all as /tmp
# is, since some tests reach into it as another user.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/velto-tests.XXXXXX")
chmod 1777 "$scratch"
trap 'rm -rf "$scratch" || true' EXIT
export TMPDIR=$scratch
status=0
# One test per core (nproc counts only the cores this run may use, so under
# taskset it is their number). A test without a time limit of its own is
# ended after ten minutes: a hang then fails that test instead of the run
# never ending.
ctest --output-on-failure --parallel "$(nproc)" --timeout 600 "$@" || status=$?
# Where the time went, from CTest's own log of this run, passed or failed.
log=Testing/Temporary/LastTest.log
if [ -f "$log" ]; then
  echo "The ten slowest tests of this run (seconds):"
  awk '/^[0-9]+\/[0-9]+ Test: / { name = $3 }
       /^Test time = / && name != "" { printf "%10.2f  %s\n", $4, name; name = "" }' "$log" |
    sort -rn | head -n 10
fi
exit "$status"
