# Pieces the benchmark scripts share: installing the outside anchors, a
# Release build, and starting OpenSSH's sshd and our SSH server side by side
# on 127.0.0.1, each on a port the system chose, accepting the same client
# key. Sourced by bench/*/run.sh after `set -eu`; every process started here
# is added to PIDS, which the script's own cleanup stops.

BENCH_SOURCE=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
PIDS=()

as_root() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }

# install_missing <package>...: installs the Debian packages that are not
# installed yet, without starting their services.
install_missing() {
    local missing=() package
    for package in "$@"; do
        [ "$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null)" = "install ok installed" ] || missing+=("$package")
    done
    [ ${#missing[@]} = 0 ] && return 0
    echo "installing ${missing[*]} (no service is started)"
    # Debian would start sshd on port 22 at installation; a policy script
    # that refuses service starts keeps it from doing so.
    local policy=/usr/sbin/policy-rc.d created=0
    if [ ! -e $policy ]; then
        printf '#!/bin/sh\nexit 101\n' | as_root tee $policy >/dev/null
        as_root chmod 755 $policy
        created=1
    fi
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null
    [ $created = 1 ] && as_root rm -f $policy
    return 0
}

# build_release <build folder> <target>...: at low priority, and with at
# most BENCH_JOBS compilers when that is set (others may build alongside).
build_release() {
    local build=$1
    shift
    echo "building (Release) in $build"
    cmake -S "$BENCH_SOURCE" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELTO_SANITIZE=OFF -DVELTO_TESTS=ON >/dev/null
    local target
    for target in "$@"; do
        nice cmake --build "$build" ${BENCH_JOBS:+--parallel "$BENCH_JOBS"} --target "$target" >"$build/bench-build.log" ||
            { cat "$build/bench-build.log"; return 1; }
    done
}

free_port() {
    /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Waits (bounded) until something accepts on 127.0.0.1:$1.
wait_listening() {
    for _ in $(seq 100); do
        if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
        sleep 0.1
    done
    return 1
}

# make_client_key <folder>: the key both servers accept, <folder>/client_key.
make_client_key() {
    ssh-keygen -q -t ed25519 -N "" -f "$1/client_key"
}

# start_sshd <folder> [sshd_config line]...: sshd for this run only, in the
# foreground as this user, never as a system service. Sets SSHD_PORT.
start_sshd() {
    local folder=$1
    shift
    ssh-keygen -q -t ed25519 -N "" -f "$folder/sshd_host_key"
    cp "$folder/client_key.pub" "$folder/authorized_keys"
    SSHD_PORT=$(free_port)
    {
        cat <<CONFIG
Port $SSHD_PORT
ListenAddress 127.0.0.1
HostKey $folder/sshd_host_key
PidFile $folder/sshd.pid
AuthorizedKeysFile $folder/authorized_keys
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
UsePAM no
StrictModes no
CONFIG
        printf '%s\n' "$@"
    } >"$folder/sshd_config"
    [ "$(id -u)" = 0 ] && mkdir -p /run/sshd  # sshd's privilege separation folder
    /usr/sbin/sshd -D -e -f "$folder/sshd_config" 2>"$folder/sshd.log" &
    PIDS+=($!)
    wait_listening "$SSHD_PORT" || { echo "sshd did not start:"; cat "$folder/sshd.log"; return 1; }
}

# start_ours <program> <folder> <projects root> [VAR=value]...: our SSH
# server with a PIN nobody knows, accepting <folder>/client_key, its
# environment changed by the VAR=value arguments. Sets OUR_PORT.
start_ours() {
    local program=$1 folder=$2 projects=$3
    shift 3
    mkdir -p "$folder/ours/VeltoMacAmbervale"
    cp "$folder/client_key.pub" "$folder/ours/VeltoMacAmbervale/ssh_authorized_keys"
    local pin
    pin=$(/usr/bin/python3 -c 'import secrets; print(f"{secrets.randbelow(10**6):06d}")')
    coproc OURS { exec env "$@" "$program" --data-home "$folder/ours" --pin "$pin" --projects-root "$projects" \
        --host 127.0.0.1 --port 0 2>"$folder/ours.log"; }
    PIDS+=("$OURS_PID")
    local word
    read -r word OUR_PORT <&"${OURS[0]}" || true
    [ "$word" = PORT ] || { echo "our SSH server did not start"; cat "$folder/ours.log"; return 1; }
}

# stop_started: stops every process started here and waits for it.
stop_started() {
    local pid
    for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
}
