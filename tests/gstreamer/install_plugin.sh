#!/bin/sh
# The install commands of docs/gstreamer.md, run as written: the block
# marked <!-- install: system --> (GStreamer's own prefix, into a staging
# DESTDIR) and the one marked <!-- install: home --> (another prefix, with
# the GST_PLUGIN_PATH the install step prints). Each must put the plugin
# where the text says, load the installed libsenvora, and let
# gst-inspect-1.0 find the element with no other plugin directory searched.
#
# usage: install_plugin.sh BUILD_DIR CMAKE DOC
set -eu
BUILD=$(cd "$1" && pwd) CMAKE=$2 DOC=$3
W=$BUILD/gst-install-test
rm -rf "$W"
mkdir -p "$W/checkout" "$W/home" "$W/bin"
ln -s "$BUILD" "$W/checkout/build"
# The blocks call cmake as the reader's does: the one of this build.
ln -s "$CMAKE" "$W/bin/cmake"
fail() { echo "FAIL: $*" >&2; exit 1; }
PLUGINSDIR=$(pkg-config --variable=pluginsdir gstreamer-1.0)

# The commands of the block marked NAME (sudo dropped: a staging DESTDIR
# needs no root).
block() {
    awk -v want="<!-- install: $1 -->" '
        $0 == want { armed = 1; next }
        armed && /^```sh/ { inside = 1; next }
        inside && /^```/ { exit }
        inside { sub(/^sudo /, ""); print }' "$DOC"
}

# run NAME: runs the block with a fresh registry; output in $W/NAME.log.
run() {
    script=$(block "$1")
    [ -n "$script" ] || fail "no block <!-- install: $1 --> in $DOC"
    printf 'set -e\n%s\n' "$script" > "$W/$1.sh"
    (cd "$W/checkout" && env -u GST_PLUGIN_PATH HOME="$W/home" PATH="$W/bin:$PATH" \
        GST_REGISTRY="$W/$1-registry.bin" timeout -k 5 120 sh "$W/$1.sh") > "$W/$1.log" 2>&1 \
        || { cat "$W/$1.log"; fail "the '$1' block of $DOC"; }
}

# check NAME PLUGIN PREFIX: the plugin is there, loads PREFIX's libsenvora,
# and gst-inspect-1.0 (in the block) showed that very file.
check() {
    [ -f "$2" ] || { cat "$W/$1.log"; fail "$1: no $2"; }
    lib=$(ldd "$2" | sed -n 's/.*libsenvora\.so[^ ]* => \([^ ]*\).*/\1/p')
    case $lib in
        "$3"/*) ;;
        *) fail "$1: the installed plugin loads libsenvora from '$lib', not from $3" ;;
    esac
    grep -q "Filename *$2" "$W/$1.log" || { cat "$W/$1.log"; fail "$1: gst-inspect-1.0 did not show $2"; }
    echo "ok: $1: $2 (libsenvora from $lib)"
}

# GStreamer's prefix: its own plugin directory (staged), which stands in
# for the system path GStreamer searches.
DESTDIR=$W/dest GST_PLUGIN_SYSTEM_PATH_1_0=$W/dest$PLUGINSDIR run system
check system "$W/dest$PLUGINSDIR/libgstsenvora.so" "$W/dest"

# Another prefix: nothing but the printed GST_PLUGIN_PATH is searched.
GST_PLUGIN_SYSTEM_PATH_1_0= run home
want=$W/home/.local/lib/gstreamer-1.0
grep -q "set GST_PLUGIN_PATH=$want\$" "$W/home.log" \
    || { cat "$W/home.log"; fail "the install step did not print GST_PLUGIN_PATH=$want"; }
check home "$want/libgstsenvora.so" "$W/home/.local"
rm -rf "$W"
