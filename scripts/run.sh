#!/usr/bin/env bash
# Installs what is missing, builds the host and starts it. Arguments go to the host.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" release
# The cloud sign-in's callback comes back through the scheme's desktop entry.
"$root/scripts/install-url-handler.sh" "$root/build/release/app/VeltoMacAmbervale" ||
  echo "note: the sign-in callback scheme could not be registered" >&2
# In a delegated scope where one outlives this login: teammates' limits.
exec "$root/scripts/start-host.sh" "$root/build/release/app/VeltoMacAmbervale" "$@"
