#!/usr/bin/env bash
# Makes the host the handler of its sign-in callback scheme for this user: a
# desktop entry whose Exec= starts the host with the opened URL as its one
# argument (a running host takes it over its single-instance socket), and the
# desktop's default for x-scheme-handler/veltomac.
# Usage: install-url-handler.sh /absolute/path/to/VeltoMacAmbervale
set -euo pipefail
binary=${1:?usage: install-url-handler.sh /absolute/path/to/VeltoMacAmbervale}
[[ "$binary" == /* && -x "$binary" ]] || { echo "not an absolute path to an executable: $binary" >&2; exit 2; }
case "$binary" in *$'\n'*|*$'\r'*) echo "a path with a line break cannot stand in a desktop entry" >&2; exit 2;; esac

# Exec= quoting: inside double quotes, " ` $ \ take a backslash; the file's
# own escaping then doubles every backslash, and "%" is written "%%".
exec_quoted() { printf '%s' "$1" | sed -e 's/[\\"`$]/\\&/g' -e 's/\\/\\\\/g' -e 's/%/%%/g'; }
quoted=$(exec_quoted "$binary")
# The host starts in a scope with delegation where a service manager answers
# (its teammates' limits need one), directly where none does; the same step
# as the login item's entry (XDGAutostartLoginItem::kScopeLauncher). A
# desktop opens the entry, so the host ends with the desktop session, as its
# apps do, whether or not the account lingers.
launcher='s=--user; [ "$(id -u)" = 0 ] && s=; '\
'if timeout 15 systemd-run $s --scope -p Delegate=yes --quiet true 2>/dev/null; '\
'then exec systemd-run $s --scope -p Delegate=yes --quiet -- "$0" "$@"; fi; '\
'exec "$0" "$@"'
folder="${XDG_DATA_HOME:-$HOME/.local/share}/applications"
entry="velto-mac-ambervale-url.desktop"
mkdir -p "$folder"
tmp=$(mktemp "$folder/.$entry.XXXXXX")
cat > "$tmp" <<DESKTOP
[Desktop Entry]
Type=Application
Name=Velto Mac Ambervale
Exec=/bin/sh -c "$(exec_quoted "$launcher")" "$quoted" %u
MimeType=x-scheme-handler/veltomac;
NoDisplay=true
Terminal=false
DESKTOP
chmod 0644 "$tmp"
mv -f "$tmp" "$folder/$entry"
command -v update-desktop-database >/dev/null && update-desktop-database "$folder" || true
xdg-mime default "$entry" x-scheme-handler/veltomac
