#!/usr/bin/env bash
# Installs what is missing, builds the host and starts it. Arguments go to the host.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" release
exec "$root/build/release/app/VeltoMacAmbervale" "$@"
