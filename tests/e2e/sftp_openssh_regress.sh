#!/bin/bash
# OpenSSH's own SFTP regression scripts (Debian package openssh-tests) run
# against the stand-alone SFTP server through `sftp -D`, with OpenSSH's test
# driver test-exec.sh. The scripts use host paths (/bin, their work folder),
# so the server is given "/" as its root.
#
# The server offers no server-side copy, so the one check of sftp-cmds that
# needs it is expected to fail, and exactly that one:
#   "cp" (server-side copy) needs copy-data.
# Any other failure, or that one passing, fails this test ("ln", a hard link,
# passes through hardlink@openssh.com).
set -u

BUILD=$(cd "$1" && pwd)
SERVER="$BUILD/app/VeltoSFTPServer"
REGRESS=/usr/lib/openssh/regress
[ -f "$REGRESS/test-exec.sh" ] || { echo "openssh-tests is not installed"; exit 77; }
command -v sftp >/dev/null || { echo "sftp is not installed"; exit 77; }
[ -x "$SERVER" ] || { echo "missing $SERVER"; exit 1; }

. "$(dirname "$0")/lib/scratch.sh"
PARENT=$(e2e_scratch_parent "$BUILD")
mkdir -p "$PARENT"
SCRATCH=$(mktemp -d "$PARENT/sftp-regress-XXXXXX")
trap 'rm -rf "$SCRATCH"' EXIT

# SFTPSERVER is expanded unquoted by the scripts, so it must be one word.
cat >"$SCRATCH/server" <<EOF
#!/bin/sh
exec "$SERVER" -e -d / 2>>"$SCRATCH/server.log"
EOF
# test-exec.sh checks its sshd configuration with "sshd -t" before every
# script; these scripts never start sshd, so a stand-in that accepts it will do.
printf '#!/bin/sh\nexit 0\n' >"$SCRATCH/sshd"
chmod +x "$SCRATCH/server" "$SCRATCH/sshd"

expected_cmds_failures="created file is not equal after cp"

status=0
for script in sftp sftp-cmds sftp-badcmds sftp-batch sftp-glob; do
    obj="$SCRATCH/$script"
    mkdir -p "$obj"
    output=$(cd "$obj" && env TEST_SHELL=/bin/sh TEST_SSH_QUIET=yes TEST_SSH_UNSAFE_PERMISSIONS=1 \
        TEST_SSH_SFTPSERVER="$SCRATCH/server" TEST_SSH_SSHD="$SCRATCH/sshd" \
        sh "$REGRESS/test-exec.sh" "$obj" "$REGRESS/$script.sh" 2>/dev/null)
    rc=$?
    failures=$(printf '%s\n' "$output" | grep -v '^failed ' | grep -v '^$')
    if [ "$script" = sftp-cmds ]; then
        if [ "$failures" = "$expected_cmds_failures" ]; then
            echo "ok $script (only the check that needs server-side copy failed)"
        else
            echo "FAIL $script: unexpected results"
            printf 'got:\n%s\nexpected:\n%s\n' "$failures" "$expected_cmds_failures"
            status=1
        fi
    elif [ $rc -eq 0 ] && [ -z "$failures" ]; then
        echo "ok $script"
    else
        echo "FAIL $script (exit $rc)"
        printf '%s\n' "$output"
        status=1
    fi
done
if [ $status -ne 0 ] && [ -f "$SCRATCH/server.log" ]; then
    echo "--- server log (tail)"
    tail -20 "$SCRATCH/server.log"
fi
exit $status
