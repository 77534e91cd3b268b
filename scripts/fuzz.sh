#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 19 into build/fuzz and runs each for
# the given time on every core, on a copy of its seed corpus (fuzz/corpus/
# <target>/ stays as committed). The crashes, timeouts and leaks of the run
# are left in build/fuzz/artifacts/<target>/ (those of an earlier run are
# cleared first); the script fails when any target left one.
#   scripts/fuzz.sh [seconds per target, default 60]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
"$root/scripts/install-deps.sh"

# Debian 12's default clang (14) cannot build the tree's coroutines; its
# clang 19 can. Installed here only, since the normal builds use g++.
if ! command -v clang++-19 >/dev/null || [ ! -d /usr/lib/llvm-19/lib/clang/19/lib/linux ] ||
  ! ls /usr/lib/llvm-19/lib/clang/19/lib/linux/libclang_rt.fuzzer-*.a >/dev/null 2>&1; then
  packages=(clang-19 libclang-rt-19-dev)
  sudo=()
  [ "$(id -u)" = 0 ] || sudo=(sudo)
  if ! apt-cache show "${packages[@]}" >/dev/null 2>&1; then
    "${sudo[@]}" apt-get update
  fi
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y --no-install-recommends "${packages[@]}"
fi

build="$root/build/fuzz"
CC=clang-19 CXX=clang++-19 cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELTO_TESTS=OFF -DVELTO_FUZZ=ON -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined" >/dev/null
targets=()
for source in "$root"/fuzz/fuzz_*.cpp; do targets+=("$(basename "$source" .cpp)"); done
cmake --build "$build" --parallel "$(nproc)" --target "${targets[@]}"

failed=()
for name in "${targets[@]}"; do
  corpus="$build/corpus/$name"
  artifacts="$build/artifacts/$name"
  rm -rf "$artifacts"
  mkdir -p "$corpus" "$artifacts"
  cp -r "$root/fuzz/corpus/$name/." "$corpus/"
  # Harness sandboxes of earlier runs (a worker killed on a timeout cannot
  # remove its own).
  rm -rf "$build/fuzz/sandbox"
  echo "== $name: $seconds s on $(nproc) workers"
  status=0
  (cd "$build" && "$build/fuzz/$name" -fork="$(nproc)" -max_total_time="$seconds" -max_len=65536 \
    -timeout=20 -rss_limit_mb=2048 -artifact_prefix="$artifacts/" "$corpus") >"$build/$name.log" 2>&1 || status=$?
  # The last status line: executions so far, coverage, features, speed.
  grep -E '^#[0-9]+' "$build/$name.log" | tail -n 1 || true
  if [ "$status" != 0 ] || [ -n "$(ls -A "$artifacts")" ]; then
    echo "== $name FAILED (exit $status); see $build/$name.log and $artifacts/"
    failed+=("$name")
  fi
done
rm -rf "$build/fuzz/sandbox"
if [ ${#failed[@]} -gt 0 ]; then
  echo "targets that found a fault: ${failed[*]}"
  exit 1
fi
echo "no target found a fault"
