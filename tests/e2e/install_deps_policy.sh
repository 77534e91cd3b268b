#!/bin/bash
# While the installer installs packages, a policy script keeps their
# services from starting; it must go however the install ends, or every
# later package on the computer stays unable to start its service. The
# installer runs with stand-ins for dpkg-query (a package is missing) and
# apt-get (which records whether the policy was there, then fails or
# succeeds), in a mount namespace whose /usr/sbin is an empty folder of the
# test's, so the computer's own is never touched.
set -u
root=$(cd "$(dirname "$0")/../.." && pwd)
if [[ $(id -u) -ne 0 ]]; then echo "SKIP: needs root to make a mount namespace"; exit 77; fi
if ! unshare --mount --propagation private true 2>/dev/null; then
    echo "SKIP: unshare --mount is refused here"; exit 77
fi
scratch=$(mktemp -d "${TMPDIR:-/tmp}/install-deps-policy.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/bin"
# The installer runs from a copy, beside MCP packages it takes as installed,
# so nothing of the checkout's is written.
copy=$scratch/checkout
mkdir -p "$copy/scripts" "$copy/tests/e2e/mcp/node_modules"
cp "$root/scripts/install-deps.sh" "$copy/scripts/"
echo '{}' >"$copy/tests/e2e/mcp/package-lock.json"
cp "$copy/tests/e2e/mcp/package-lock.json" "$copy/tests/e2e/mcp/node_modules/.installed-lock.json"
cat >"$scratch/bin/dpkg-query" <<'STUB'
#!/bin/sh
# Every package but one is installed.
case "$*" in *" tinyproxy") echo "unknown ok not-installed" ;; *) printf 'install ok installed' ;; esac
STUB
cat >"$scratch/bin/apt-get" <<'STUB'
#!/bin/sh
[ "$1" = install ] || exit 0
if [ -x /usr/sbin/policy-rc.d ]; then /usr/sbin/policy-rc.d; echo "policy $?" >>"$RECORD"; else echo "no policy" >>"$RECORD"; fi
exit "$APT_EXIT"
STUB
chmod 755 "$scratch/bin/"*
status=0
# A policy the computer already had is the computer's: it stays.
for case in "failed:100" "succeeded:0" "kept:0"; do
    name=${case%%:*}
    apt_exit=${case#*:}
    record=$scratch/$name.record
    : >"$record"
    sbin=$scratch/$name.sbin
    mkdir "$sbin"
    if [[ $name == kept ]]; then printf '#!/bin/sh\nexit 101\n' >"$sbin/policy-rc.d"; chmod 755 "$sbin/policy-rc.d"; fi
    # node and npm stand in too, so the installer adds no packages of its own.
    ln -sf /bin/true "$scratch/bin/node"; ln -sf /bin/true "$scratch/bin/npm"; ln -sf /bin/true "$scratch/bin/systemctl"
    unshare --mount --propagation private bash -c '
        mount --bind "$5" /usr/sbin || exit 90
        PATH="$1/bin:$PATH" RECORD="$2" APT_EXIT="$3" bash "$4/scripts/install-deps.sh" >/dev/null 2>&1
        code=$?
        if [ -e /usr/sbin/policy-rc.d ]; then echo left >>"$2"; fi
        exit $code' sh "$scratch" "$record" "$apt_exit" "$copy" "$sbin"
    code=$?
    if [[ $code -eq 90 ]]; then echo "SKIP: cannot bind a folder over /usr/sbin"; exit 77; fi
    if ! grep -qx 'policy 101' "$record"; then
        echo "FAIL ($name install): apt-get ran without the policy that keeps services off: $(cat "$record")"; status=1
    fi
    if [[ $name == kept ]]; then
        if ! grep -qx left "$record"; then echo "FAIL: the computer's own policy script was removed"; status=1; fi
    elif grep -qx left "$record"; then
        echo "FAIL ($name install): the policy script is left behind"; status=1
    fi
    if [[ $name == failed && $code -eq 0 ]] || [[ $name != failed && $code -ne 0 ]]; then
        echo "FAIL ($name install): the installer ended with $code"; status=1
    fi
done
[[ $status -eq 0 ]] && echo "PASS: the policy script held services off during the install and was gone after it, failed or not; one the computer had stayed"
exit $status
