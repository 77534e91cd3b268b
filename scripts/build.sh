#!/usr/bin/env bash
# Configures and builds one flavour of the tree.
#   scripts/build.sh release   -> build/release (optimised host)
#   scripts/build.sh test      -> build/test (sanitizers, tests)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
flavour=${1:-release}
shift || true
case "$flavour" in
  release) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELTO_SANITIZE=OFF -DVELTO_TESTS=OFF) ;;
  # Line tables only (-g1): sanitizer reports still name every function,
  # file and line, and the build, which spends a tenth of its time writing
  # full debug information, is shorter. Append
  # -DCMAKE_CXX_FLAGS_DEBUG=-g for variables in a debugger.
  test) flags=(-DCMAKE_BUILD_TYPE=Debug -DVELTO_SANITIZE=ON -DVELTO_TESTS=ON -DVELTO_SHARED_LIBRARIES=ON
               -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1) ;;
  bench) flags=(-DCMAKE_BUILD_TYPE=Release -DVELTO_SANITIZE=OFF -DVELTO_TESTS=OFF -DVELTO_BENCH=ON) ;;
  *) echo "unknown flavour: $flavour" >&2; exit 2 ;;
esac
build="$root/build/$flavour"
cmake -S "$root" -B "$build" -G Ninja "${flags[@]}" "$@" >/dev/null
cmake --build "$build" --parallel "${VELTO_JOBS:-$(nproc)}"
