#!/bin/bash
# Packs a built bundle into a release that installed hosts take as an update.
#
#   make-release.sh <folder>/VeltoMacAmbervale.app <Ed25519 private key, PEM> <output folder> [<archive name>]
#
# Writes three files to publish side by side:
#   <name>           the zip, with the bundle folder at its root
#   <name>.manifest  {"sha256", "version", "build"}: the zip's SHA-256 with the
#                    version and build the bundle says it is
#   <name>.sig       the Ed25519 signature of the manifest's exact bytes
# Hosts check the signature with the "update-key.pem" of their own bundle
# (the public half of the key), take only a build newer than theirs whose
# manifest matches the feed's entry, and refuse an archive whose bundle's
# "Info.json" says another version or build. The bundle's version and build
# come from its Info.json, or when it has none from `bin/VeltoMacAmbervale
# --version`, which is then written to Info.json. The name defaults to
# "VeltoMacAmbervale-<build>.zip". The feed's entry keeps its form: version,
# build, sha256 (the zip's), size_bytes, filename and download_url (the
# zip's; the manifest and signature are found beside it).
set -euo pipefail

if [ $# -lt 3 ] || [ $# -gt 4 ]; then
    sed -n '2,4p' "$0" >&2
    exit 2
fi
BUNDLE=$(realpath -- "$1")
KEY=$2
OUT=$(realpath -- "$3")
case "$BUNDLE" in
    *.app) ;;
    *) echo "not a bundle folder (*.app): $BUNDLE" >&2; exit 2 ;;
esac
for tool in zip jq openssl sha256sum; do
    command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done

INFO=$BUNDLE/Info.json
if [ ! -e "$INFO" ]; then
    said=$("$BUNDLE/bin/VeltoMacAmbervale" --version)
    pattern='^VeltoMacAmbervale (.*) \(([^()]*)\)$'
    [[ $said =~ $pattern ]] || { echo "unexpected --version answer: $said" >&2; exit 1; }
    jq -cn --arg version "${BASH_REMATCH[1]}" --arg build "${BASH_REMATCH[2]}" \
        '{CFBundleShortVersionString: $version, CFBundleVersion: $build}' >"$INFO"
fi
VERSION=$(jq -er '.CFBundleShortVersionString | strings' "$INFO")
BUILD=$(jq -er '.CFBundleVersion | strings' "$INFO")
NAME=${4:-VeltoMacAmbervale-$BUILD.zip}
case "$NAME" in
    */* | .* | "") echo "not a plain file name: $NAME" >&2; exit 2 ;;
esac

mkdir -p -- "$OUT"
ARCHIVE=$OUT/$NAME
rm -f -- "$ARCHIVE" "$ARCHIVE.manifest" "$ARCHIVE.sig"
# -y keeps links as links; the host refuses any that leads out of the bundle.
(cd -- "$(dirname -- "$BUNDLE")" && zip -q -r -y -X "$ARCHIVE" "$(basename -- "$BUNDLE")")
SHA=$(sha256sum -- "$ARCHIVE" | cut -d' ' -f1)
jq -cjn --arg sha256 "$SHA" --arg version "$VERSION" --arg build "$BUILD" \
    '{sha256: $sha256, version: $version, build: $build}' >"$ARCHIVE.manifest"
openssl pkeyutl -sign -rawin -inkey "$KEY" -in "$ARCHIVE.manifest" -out "$ARCHIVE.sig"

printf 'release %s (%s)\n  archive   %s\n  sha256    %s\n  size      %s bytes\n  manifest  %s\n  signature %s\n' \
    "$VERSION" "$BUILD" "$ARCHIVE" "$SHA" "$(stat -c %s -- "$ARCHIVE")" "$ARCHIVE.manifest" "$ARCHIVE.sig"
