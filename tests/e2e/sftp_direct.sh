#!/bin/bash
# OpenSSH's sftp client in batch mode against the stand-alone SFTP server
# (sftp -D, no SSH in between): listing, large transfers, folder and link
# operations, chmod, and the jail refusing every way out of the root.
set -u

BUILD=$(cd "$1" && pwd)
SERVER="$BUILD/app/VeltoSFTPServer"
command -v sftp >/dev/null || { echo "sftp is not installed"; exit 77; }
[ -x "$SERVER" ] || { echo "missing $SERVER"; exit 1; }

# The scratch folder is never under /tmp: the server's second root is the
# system's /tmp, so a root inside it could climb into it.
. "$(dirname "$0")/lib/scratch.sh"
PARENT=$(e2e_scratch_parent "$BUILD")
mkdir -p "$PARENT"
SCRATCH=$(mktemp -d "$PARENT/sftp-direct-XXXXXX")
trap 'rm -rf "$SCRATCH"' EXIT
ROOT="$SCRATCH/root"
OUTSIDE="$SCRATCH/outside"
LOCAL="$SCRATCH/local"
LOG="$SCRATCH/server.log"
mkdir -p "$ROOT" "$OUTSIDE" "$LOCAL"
echo "outside secret" >"$OUTSIDE/secret"

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Runs one batch against a fresh server; the batch's commands come from stdin.
batch() {
    (cd "$LOCAL" && sftp -q -b - -D "$SERVER -e -d $ROOT" 2>>"$LOG")
}

# A command that must fail, alone in its batch.
refused() {
    local command="$1"
    if echo "$command" | batch >/dev/null; then fail "not refused: $command"; fi
}

# Listing longer than one READDIR batch.
mkdir "$ROOT/many"
for i in $(seq 1 61); do : >"$ROOT/many/entry-$i"; done
count=$(echo "ls -1 /many" | batch | grep -c "entry-")
[ "$count" = 61 ] || fail "listing showed $count of 61 entries"

# 100 MB up and back down, compared by SHA-256.
head -c $((100 * 1024 * 1024)) /dev/urandom >"$LOCAL/big.bin"
printf 'put big.bin /big.bin\nget /big.bin big.copy\n' | batch >/dev/null || fail "put/get of 100 MB"
want=$(sha256sum <"$LOCAL/big.bin" | cut -d' ' -f1)
[ "$(sha256sum <"$ROOT/big.bin" | cut -d' ' -f1)" = "$want" ] || fail "uploaded file differs"
[ "$(sha256sum <"$LOCAL/big.copy" | cut -d' ' -f1)" = "$want" ] || fail "downloaded file differs"
rm -f "$LOCAL/big.copy"

# Folders, rename, remove.
printf 'mkdir /d\nmkdir /d/inner\nrename /big.bin /d/inner/moved.bin\n' | batch >/dev/null || fail "mkdir/rename"
[ -f "$ROOT/d/inner/moved.bin" ] && [ ! -e "$ROOT/big.bin" ] || fail "rename did not move the file"
printf 'rm /d/inner/moved.bin\nrmdir /d/inner\n' | batch >/dev/null || fail "rm/rmdir"
[ ! -e "$ROOT/d/inner" ] || fail "rmdir left the folder"
[ -d "$ROOT/d" ] || fail "rmdir removed the parent"

# Symbolic link, and a chmod seen by a later session's stat.
echo "small" >"$LOCAL/small.txt"
printf 'put small.txt /small.txt\nln -s /small.txt /link\nchmod 640 /small.txt\n' | batch >/dev/null ||
    fail "ln -s/chmod"
[ -L "$ROOT/link" ] && [ "$(readlink -f "$ROOT/link")" = "$ROOT/small.txt" ] || fail "ln -s made no link"
[ "$(stat -c %a "$ROOT/small.txt")" = 640 ] || fail "chmod not applied on disk"
echo "ls -l /small.txt" | batch | grep -q '^-rw-r-----' || fail "chmod not visible in a later stat"
echo "get /link via-link.txt" | batch >/dev/null && cmp -s "$LOCAL/via-link.txt" "$LOCAL/small.txt" ||
    fail "reading through a link inside the root"

# Ways out of the root.
ln -s "$OUTSIDE" "$ROOT/out"
refused "get /../../../../../../etc/passwd climbed.txt"
refused "get /tmp/../etc/passwd tmp-climbed.txt"
refused "get /out/secret leaked.txt"
refused "ls /out/*"
refused "put small.txt /out/planted"
refused "mkdir /out/made"
refused "rename / /renamed-root"
refused "rename /tmp /renamed-tmp"
refused "rmdir /"
refused "ln -s /out/secret /secret-link"
for f in climbed.txt tmp-climbed.txt leaked.txt; do [ ! -e "$LOCAL/$f" ] || fail "$f was fetched"; done
[ ! -e "$OUTSIDE/planted" ] && [ ! -e "$OUTSIDE/made" ] || fail "wrote outside the root"
[ ! -e "$ROOT/secret-link" ] || fail "a link to the outside was made"
[ -d "$ROOT" ] && [ -f "$ROOT/small.txt" ] || fail "the root was removed or renamed"
[ -d /tmp ] || fail "/tmp was renamed"
grep -q "SFTP path escape '/out/secret'" "$LOG" || fail "no escape logged for the link"
grep -q "SFTP path escape '/tmp/../etc/passwd'" "$LOG" || fail "no escape logged for /tmp/.."

# The link itself belongs to the root: removing it leaves the target alone.
echo "rm /out" | batch >/dev/null || fail "removing the link"
[ ! -L "$ROOT/out" ] && [ -f "$OUTSIDE/secret" ] || fail "removing the link touched its target"

if [ "$failures" -ne 0 ]; then
    echo "--- server log (tail)"
    tail -20 "$LOG"
    exit 1
fi
echo "ok"
