#!/usr/bin/env bash
# Starts the host in a scope of its own with delegation where a service
# manager answers (the user's, or the system's for root), so that the host
# can hand the pids and memory controllers down to its teammates' groups and
# their limits hold with the default settings. Where none answers, the host
# starts where it is, and this says why.
# Usage: start-host.sh /path/to/VeltoMacAmbervale [arguments for the host]
set -euo pipefail
binary=${1:?usage: start-host.sh /path/to/VeltoMacAmbervale [arguments]}
shift
scope=(--scope -p Delegate=yes --quiet)
[[ $(id -u) == 0 ]] || scope=(--user "${scope[@]}")
# Asked with a scope of its own first: once the host runs, its exit status
# could not be told from a refused scope. Bounded: a bus that never answers
# is no service manager.
if ! command -v systemd-run > /dev/null; then
  reason="no systemd-run"
elif answer=$(timeout 15 systemd-run "${scope[@]}" -- true 2>&1 < /dev/null); then
  exec systemd-run "${scope[@]}" -- "$binary" "$@"
else
  reason=${answer%%$'\n'*}
  reason=${reason:0:200}
  [[ -n $reason ]] || reason="systemd-run failed without a word"
fi
echo "start-host.sh: no service manager answers ($reason): the host starts in its current control group," \
  "where teammates' pids and memory limits may not be placed (see README, Teammates)" >&2
exec "$binary" "$@"
