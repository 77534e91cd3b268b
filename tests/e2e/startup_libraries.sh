#!/bin/bash
# The host's executable must start without the libraries it needs only for
# some requests: libcurl (and the twenty it brings), the media codecs,
# libarchive, GIO, libsecret and libssh (with Kerberos). Binding them took a
# large share of the window's start-up; each is opened on its first use
# instead. The dynamic loader lists what a start maps without running the
# program.
set -u
build=$1
host=$build/app/VeltoMacAmbervale
listing=$(LD_TRACE_LOADED_OBJECTS=1 "$host") || { echo "FAIL: the loader could not list $host"; exit 1; }
# The listing is real only if it names what the window does need.
if ! grep -q 'libQt6Widgets' <<<"$listing"; then
    echo "FAIL: no Qt Widgets in the start-up listing:"; echo "$listing"; exit 1
fi
if grep -E 'libcurl|libnghttp2|librtmp|libldap|libx264|libyuv|libturbojpeg|libarchive|libgio|libsecret|libssh|libkrb5' <<<"$listing"; then
    echo "FAIL: the executable maps at start a library it should open on first use"; exit 1
fi
echo "PASS: start-up maps $(grep -c '=>' <<<"$listing") libraries, none of those opened on first use"
