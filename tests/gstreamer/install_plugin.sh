#!/bin/sh
# cmake --install puts the plugin into the prefix's GStreamer plugin
# directory, where gst-inspect-1.0 finds it (GST_PLUGIN_PATH pointed there,
# as for any prefix GStreamer does not search itself) and where it loads the
# installed libsenvora, not the build tree's.
#
# usage: install_plugin.sh BUILD_DIR CMAKE
set -eu
BUILD=$1 CMAKE=$2
TMP=$(mktemp -d "${TMPDIR:-/tmp}/senvora-gst-install.XXXXXX")
trap 'rm -rf "$TMP"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

timeout -k 5 120 "$CMAKE" --install "$BUILD" --prefix "$TMP/prefix" > "$TMP/install.log" 2>&1 \
    || { cat "$TMP/install.log"; fail "cmake --install"; }
PLUGIN=$(find "$TMP/prefix" -name libgstsenvora.so)
[ -n "$PLUGIN" ] || fail "libgstsenvora.so not installed"
DIR=$(dirname "$PLUGIN")
case $DIR in
    "$TMP"/prefix/lib*/gstreamer-1.0) ;;
    *) fail "plugin installed in $DIR, not in <libdir>/gstreamer-1.0" ;;
esac
LIB=$(ldd "$PLUGIN" | sed -n 's/.*libsenvora\.so[^ ]* => \([^ ]*\).*/\1/p')
case $LIB in
    "$TMP"/prefix/*) ;;
    *) fail "the installed plugin loads libsenvora from '$LIB', not from the prefix" ;;
esac
GST_PLUGIN_PATH=$DIR GST_REGISTRY=$TMP/registry.bin timeout -k 5 120 gst-inspect-1.0 senvorasrc > "$TMP/inspect.txt" 2>&1 \
    || { cat "$TMP/inspect.txt"; fail "gst-inspect-1.0 senvorasrc"; }
grep -q "$PLUGIN" "$TMP/inspect.txt" || fail "gst-inspect-1.0 found another senvora plugin"
echo "ok: $PLUGIN (libsenvora from $LIB)"
