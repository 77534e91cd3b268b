#!/usr/bin/env bash
# Installs every Debian package the host and its tests need. The benchmark
# scripts install their outside anchors (sshd, iperf3) themselves, so that
# no system service is started here.
# Idempotent: when everything is already there it only asks dpkg and returns.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build pkg-config git ca-certificates lld
  clang libclang-rt-14-dev
  # test and benchmark frameworks
  libgtest-dev libgmock-dev libbenchmark-dev
  # libraries
  nlohmann-json3-dev libboost-dev libssl-dev libutf8proc-dev libssh-dev
  libcurl4-openssl-dev libavahi-client-dev libsecret-1-dev libglib2.0-dev
  libx11-dev libxext-dev libxrandr-dev libxtst-dev libxres-dev libpng-dev
  libxcomposite-dev libxdamage-dev libxfixes-dev
  # codecs of the media stream (linked directly, never through ffmpeg)
  libx264-dev libturbojpeg0-dev libyuv-dev
  # tools the host runs
  bash zsh lsof procps util-linux iproute2 dbus avahi-daemon avahi-utils
  gnome-keyring libsecret-tools
  # the login shells the SSH tests make accounts with, besides bash, zsh and dash
  tcsh fish
  # the sandbox every teammate process runs in while team isolation is armed,
  # and useradd for the account a host run as root runs teammates as
  bubblewrap passwd
  # the coding agent's code search (it falls back to grep without it)
  ripgrep
  # the system browser for the cloud sign-in, and the scheme handler's registration
  xdg-utils
  # release archives (unpacked by libarchive, built and checked by the update
  # tests with zip, unzip and openssl) and the X11 clipboard
  libarchive-dev zip unzip xclip
  # real peers for end-to-end tests
  openssh-client openssh-sftp-server openssh-tests sshpass tmux curl xvfb
  python3 python3-paramiko python3-asyncssh python3-pil jq
  # the SFTP clients' table: rsync and git over ssh, and sshfs on FUSE
  rsync sshfs fuse3
  # what the deep-folder SFTP test counts a request's file-system calls with
  strace
  # the stand-in relay (websockets, openssl for its test CA) and the relay bench's anchor
  python3-websockets openssl socat
  # the UPnP tests' router (miniupnpd run by the test in a namespace, never as
  # a service: the nftables package brings no enabled unit), its chains and
  # its independent client
  miniupnpd-nftables nftables miniupnpc
  # independent signers of tickets and policies in the isolation tests
  python3-jwt
  # the tenant signing keychain (NSS database tools) and the USB share tests' adb server
  libnss3-tools adb
  # a desktop for the device tests and the tools that observe it
  openbox x11-apps x11-utils x11-xserver-utils wmctrl xdotool pngcheck xinput xautomation
  # independent decoders of our H.264 and JPEG frames
  ffmpeg
  # a headless browser for the loopback media HTTP bridge's pages
  chromium
  # the system proxy's tools (a dconf system database read back through
  # gsettings), the helper's socket activation and unit checks, and the
  # proxy tests' peers: a GIO client, two proxies run as private instances
  dconf-cli dconf-gsettings-backend gsettings-desktop-schemas libglib2.0-bin
  glib-networking python3-gi systemd tinyproxy microsocks
  # the window and tray menu (Qt 6 Widgets, SVG icons through Qt's image
  # plugin, fontconfig's headers) and what its tests drive it with: a tray
  # under openbox, and AT-SPI to read and press its controls
  qt6-base-dev libqt6svg6 libfontconfig-dev trayer python3-pyatspi at-spi2-core
  # the CPU hog that loads the other cores while the suite is run under taskset
  # to find tests that only pass on an idle machine
  stress-ng
)

missing=()
for p in "${PACKAGES[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

# The MCP tests run real servers from npm on node. A machine that already has
# node and npm keeps them: Debian's npm conflicts with the Node these images
# carry, and apt would replace it.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  missing+=(nodejs npm)
fi

SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
if ((${#missing[@]} > 0)); then
  echo "install-deps: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  # tinyproxy's package would start a system-wide proxy: a policy script that
  # refuses service starts keeps every package's daemon off while installing.
  # It goes on every exit, a failed install or an interrupt included: left
  # behind, it would keep every later package's service from starting.
  policy=/usr/sbin/policy-rc.d
  created_policy=0
  if [[ ! -e $policy ]]; then
    created_policy=1
    trap '$SUDO rm -f "$policy"' EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee $policy >/dev/null
    $SUDO chmod 755 $policy
  fi
  $SUDO apt-get update -qq
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
  if ((created_policy)); then
    $SUDO rm -f "$policy"
    trap - EXIT INT TERM
  fi
  # The package also enables its service for the next boot; the tests run
  # private instances, so none is left enabled.
  if [[ " ${missing[*]} " == *" tinyproxy "* ]]; then
    $SUDO systemctl disable tinyproxy.service >/dev/null 2>&1 || true
    $SUDO update-rc.d tinyproxy disable >/dev/null 2>&1 || true
  fi
fi

# The MCP servers at the versions the lock file pins, installed only when the
# lock changed since the last install.
mcp_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/tests/e2e/mcp"
if ! cmp -s "$mcp_dir/package-lock.json" "$mcp_dir/node_modules/.installed-lock.json" 2>/dev/null; then
  (cd "$mcp_dir" && npm ci --no-audit --no-fund --ignore-scripts &&
    cp package-lock.json node_modules/.installed-lock.json)
fi
