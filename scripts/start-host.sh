#!/usr/bin/env bash
# Starts the host in a scope of its own with delegation, so that the host can
# hand the pids and memory controllers down to its teammates' groups and
# their limits hold, but only where that scope lives at least as long as
# what started the host: the system's service manager for root; the user's
# where the account lingers, or where a desktop session starts the host (it
# then ends with that session, as the desktop's apps do). Without lingering,
# the user's manager stops soon after the account's last login ends, and
# every scope in it with it: a host started from an SSH login in tmux or
# under nohup would end at logout. There, and where no service manager
# answers, the host starts where it is, and this says why.
# Usage: start-host.sh /path/to/VeltoMacAmbervale [arguments for the host]
set -euo pipefail
binary=${1:?usage: start-host.sh /path/to/VeltoMacAmbervale [arguments]}
shift
uid=$(id -u)
scope=(--scope -p Delegate=yes --quiet)
[[ $uid == 0 ]] || scope=(--user "${scope[@]}")

# Whether the account's service manager runs on with no login open
# (`loginctl enable-linger`). Bounded as the probe below; a loginctl that is
# missing, fails or does not answer counts as no.
lingers() {
  local answer
  answer=$(timeout 15 loginctl show-user "$uid" -p Linger 2> /dev/null < /dev/null) || return 1
  [[ $answer == Linger=yes ]]
}

# A terminal of a desktop session, not a login over SSH into that computer:
# the host then ends with the session, as the desktop's apps do.
in_desktop_session() {
  [[ -z ${SSH_CONNECTION:-} && ${XDG_SESSION_TYPE:-} =~ ^(x11|wayland)$ ]]
}

# Asked with a scope of its own first: once the host runs, its exit status
# could not be told from a refused scope. Bounded: a bus that never answers
# is no service manager.
if ! command -v systemd-run > /dev/null; then
  reason="no systemd-run"
elif answer=$(timeout 15 systemd-run "${scope[@]}" -- true 2>&1 < /dev/null); then
  if [[ $uid == 0 ]] || in_desktop_session || lingers; then
    exec systemd-run "${scope[@]}" -- "$binary" "$@"
  fi
  echo "start-host.sh: lingering is off for this account, so its service manager would end a scope at logout:" \
    "the host starts in its current control group, where teammates' pids and memory limits may not be placed;" \
    "\`loginctl enable-linger\` (or a root host) lets them be placed (see README, Teammates)" >&2
  exec "$binary" "$@"
else
  reason=${answer%%$'\n'*}
  reason=${reason:0:200}
  [[ -n $reason ]] || reason="systemd-run failed without a word"
fi
echo "start-host.sh: no service manager answers ($reason): the host starts in its current control group," \
  "where teammates' pids and memory limits may not be placed (see README, Teammates)" >&2
exec "$binary" "$@"
