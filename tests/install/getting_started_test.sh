#!/bin/sh
# Runs the commands of docs/getting-started.md as a reader would, so that the
# guide cannot drift from the build: every fenced block after a line
# "<!-- run by tests/install/getting_started_test.sh: NAME -->" is taken from
# the document itself. HOME is a fresh folder; the guide's `.` and `build`
# become the source tree and a scratch build folder (built without the test
# suite), and `./build/` in run lines the build under test, whose emulator
# runner stands in for a board.
#
# Every step has a time limit that also ends it when it ignores signals.
#
# usage: getting_started_test.sh BUILD_DIR SOURCE_DIR EMULATOR
set -eu
BUILD=$1 SRC=$2 EMU=$3
DOC=$SRC/docs/getting-started.md
# Scratch space (the reader's HOME) inside the build tree, whatever TMPDIR says.
TMP=$(mktemp -d "$BUILD/getting-started-test.XXXXXX")
trap 'rm -rf "$TMP"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "== $*"; }

# The fenced block after the marker NAME.
block() {
    awk -v name="$1" '
        index($0, "<!-- run by tests/install/getting_started_test.sh: " name " -->") { want = 1; next }
        want && /^```/ { if (inside) exit; inside = 1; next }
        inside { print }' "$DOC"
}
for name in install-elsewhere pip first.c build-first.c first.py run-first.py; do
    [ -n "$(block $name)" ] || fail "docs/getting-started.md has no block marked $name"
done

export HOME="$TMP/home"
mkdir -p "$HOME"

step "install into a prefix of one's own (the guide's block, build folder $TMP/build)"
block install-elsewhere | sed \
    -e "s#-S \. -B build#-S \"$SRC\" -B \"$TMP/build\" -DSENVORA_BUILD_TESTS=OFF#" \
    -e "s#--build build#--build \"$TMP/build\"#" -e "s#--install build#--install \"$TMP/build\"#" \
    > "$TMP/install.sh"
cat >> "$TMP/install.sh" <<'EOF'
/usr/bin/python3 -c 'import SenvoraSDK, senvora_emu; print("module", SenvoraSDK.__file__)'
pkg-config --exists senvora
command -v senvora-capture
command -v senvora-emu
EOF
(cd "$TMP" && timeout -k 10 1200 sh -e "$TMP/install.sh") > "$TMP/install.log" 2>&1 || { tail -n 30 "$TMP/install.log"; fail "install-elsewhere"; }
grep -q "^module $HOME/senvora/lib/python3[^/]*/dist-packages/SenvoraSDK" "$TMP/install.log" \
    || { tail -n 5 "$TMP/install.log"; fail "the module is not imported from the prefix the guide names"; }
grep -q "^$HOME/senvora/bin/senvora-capture$" "$TMP/install.log" || fail "senvora-capture is not on the guide's PATH"

step "first.c against the installed SDK, on an emulated board"
block first.c > "$TMP/first.c"
block build-first.c | grep -v '^#' | sed -e "s#\./build/emulator/senvora-emu#$EMU#" > "$TMP/build-first.sh"
# Without a board ./first reports none (exit 2); the emulated line must capture.
(
    cd "$TMP"
    eval "$(grep '^export ' "$TMP/install.sh")"
    grep '^cc ' "$TMP/build-first.sh" | timeout -k 5 120 sh -e
    grep 'senvora-emu' "$TMP/build-first.sh" | timeout -k 5 120 sh -e
) > "$TMP/first-c.log" 2>&1 || { cat "$TMP/first-c.log"; fail "build-first.c"; }
grep -q '^frame 9: 307200 bytes' "$TMP/first-c.log" || { cat "$TMP/first-c.log"; fail "first.c captured no ten frames"; }

step "first.py from the build tree, on an emulated board"
block first.py > "$TMP/first.py"
block run-first.py | grep senvora-emu | sed -e "s#build/Python_SDK#$BUILD/Python_SDK#g" \
    -e "s#\./build/emulator/senvora-emu#$EMU#" > "$TMP/run-first.sh"
(cd "$TMP" && timeout -k 5 120 sh -e "$TMP/run-first.sh") > "$TMP/first-py.log" 2>&1 || { cat "$TMP/first-py.log"; fail "run-first.py"; }
grep -q '^boards: 1 ' "$TMP/first-py.log" || { cat "$TMP/first-py.log"; fail "first.py saw no board"; }
grep -q '^10 307200 ' "$TMP/first-py.log" || { cat "$TMP/first-py.log"; fail "first.py captured no ten frames"; }

step "the module with pip into a virtual environment"
mkdir -p "$TMP/src/build"
cp -r "$SRC/Python_SDK" "$SRC/c_source" "$TMP/src/"
rm -rf "$TMP/src/Python_SDK/build"
ln -s "$BUILD/c_source" "$TMP/src/build/c_source"
(cd "$TMP/src" && block pip | timeout -k 10 600 sh -e) > "$TMP/pip.log" 2>&1 || { tail -n 30 "$TMP/pip.log"; fail "pip"; }
timeout -k 5 120 "$EMU" --board usb2 -- "$HOME/senvora-venv/bin/python" "$TMP/first.py" > "$TMP/venv.log" 2>&1 \
    || { cat "$TMP/venv.log"; fail "first.py with the pip-installed module"; }
grep -q '^10 307200 ' "$TMP/venv.log" || { cat "$TMP/venv.log"; fail "first.py (pip) captured no ten frames"; }
echo "getting-started test passed"
