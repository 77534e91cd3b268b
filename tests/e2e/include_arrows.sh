#!/usr/bin/env bash
# Dependencies point one way: the libraries below the host services
# (protocol, native, platform) and the root helper include nothing of the
# services or the app above them.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
upward=$(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"(MacAmbervaleKit|app)/' \
  "$root/protocol" "$root/native" "$root/platform" "$root/proxy-helper" || true)
if [ -n "$upward" ]; then
  echo "includes that point upward:"
  echo "$upward"
  exit 1
fi
echo "no upward includes"
