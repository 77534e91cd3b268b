#!/usr/bin/env bash
# Capability ticket verifications per second against OpenSSL's own Ed25519
# verifications per second (`openssl speed ed25519`), one after the other in
# the same run, printed as the ratio ours/openssl (higher is better; the goal
# is at least 0.8: the ticket's decoding and JSON cost little beside the
# signature check).
#
#   bench/isolation/run.sh [build-dir] [seconds]
#
# build-dir holds bench/ticket_verify; without one, a Release build is made
# in build/bench-isolation.
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD=${1:-$REPO/build/bench-isolation}
SECONDS_EACH=${2:-3}
PROGRAM=$BUILD/bench/ticket_verify

if [ -z "${1:-}" ] || [ ! -x "$PROGRAM" ]; then
  echo "building (Release) in $BUILD"
  cmake -S "$REPO" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELTO_SANITIZE=OFF -DVELTO_BENCH=ON >/dev/null
  cmake --build "$BUILD" --target ticket_verify >"$BUILD/bench-build.log" || { cat "$BUILD/bench-build.log"; exit 1; }
fi

ours=$("$PROGRAM" "$SECONDS_EACH" | awk '/ticket verifications\/s/ {print $NF}')
# The summary line: "253 bits EdDSA (Ed25519)  <sign s> <verify s> <sign/s> <verify/s>".
theirs=$(openssl speed -seconds "$SECONDS_EACH" ed25519 2>/dev/null | awk '/EdDSA \(Ed25519\)/ {v=$NF} END {print v}')

printf 'ticket verify/s (ours)      %s\n' "$ours"
printf 'ed25519 verify/s (openssl)  %s\n' "$theirs"
awk -v a="$ours" -v b="$theirs" 'BEGIN {printf "ratio ours/openssl         %.2f\n", a / b}'
