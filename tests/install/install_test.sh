#!/bin/sh
# Installs a build into a temporary prefix as a user would, checks that every
# part landed in its standard place, then builds small C and C++ programs
# against the installed package (pkg-config and find_package(Senvora)) and
# runs them, on an emulated board when the emulator is built.
#
# usage: install_test.sh BUILD_DIR SOURCE_DIR CMAKE C_COMPILER CXX_COMPILER PYTHON WITH_PYTHON [EMULATOR]
set -eu
BUILD=$1 SRC=$2 CMAKE=$3 CC=$4 CXX=$5 PY=$6 WITH_PYTHON=$7 EMU=${8:-}
# The emulated board's default image (see docs/emulator.md).
EMU_WIDTH=640 EMU_HEIGHT=480

# Scratch space inside the build tree, whatever TMPDIR says (a path with a
# blank would not survive LD_PRELOAD or pkg-config's flags).
TMP=$(mktemp -d "$BUILD/install-test.XXXXXX")
trap 'rm -rf "$TMP"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "== $*"; }

# Staged with DESTDIR as well, so that a file with an absolute destination
# (one that ignores --prefix) lands in the stage, not on this machine, and
# shows up below.
STAGE=$TMP/stage
step "cmake --install $BUILD --prefix $TMP/prefix (DESTDIR=$STAGE)"
DESTDIR=$STAGE timeout -k 5 600 "$CMAKE" --install "$BUILD" --prefix "$TMP/prefix" > "$TMP/install.log" 2>&1 \
    || { cat "$TMP/install.log"; fail "cmake --install"; }
PREFIX=$STAGE$TMP/prefix
STRAY=$(find "$STAGE" ! -type d | grep -v "^$PREFIX/" || true)
[ -z "$STRAY" ] || fail "installed outside the prefix given to cmake --install (absolute destination):" \
    "$(echo "$STRAY" | sed "s|^$STAGE||")"

LIBDIR=$(sed -n 's/^libdir=\${prefix}\///p' "$PREFIX"/lib*/pkgconfig/senvora.pc 2>/dev/null | head -n1)
[ -n "$LIBDIR" ] || LIBDIR=lib
step "installed files (libdir $LIBDIR)"
for f in \
    "$LIBDIR/libsenvora.so" \
    "$LIBDIR/pkgconfig/senvora.pc" \
    "$LIBDIR/cmake/Senvora/SenvoraConfig.cmake" \
    "$LIBDIR/cmake/Senvora/SenvoraConfigVersion.cmake" \
    "$LIBDIR/cmake/Senvora/SenvoraTargets.cmake" \
    include/senvora/SenvoraLib.h include/senvora/common.h include/senvora/senvora.hpp \
    include/senvora/senvora_config_parser.h include/senvora/senvora_controller.h \
    bin/senvora-capture \
    lib/udev/rules.d/70-senvora.rules \
    share/doc/senvora/README.md \
    share/doc/senvora/getting-started.md share/doc/senvora/reference-c.md \
    share/doc/senvora/reference-python.md share/doc/senvora/limits.md \
    share/doc/senvora/permissions.md share/doc/senvora/capture-tool.md \
    share/doc/senvora/examples/preview.py
do
    [ -e "$PREFIX/$f" ] || fail "not installed: $f"
done
# Applications see only the C interface: the camera class stays private.
for f in GjUsbCameraLib.h UsbCameraLib.h slot_buffer.h; do
    [ ! -e "$PREFIX/include/senvora/$f" ] || fail "private header installed: $f"
done
grep -q 'ATTR{idVendor}=="[0-9a-f]\{4\}", ATTR{idProduct}=="[0-9a-f]\{4\}", MODE="0660", GROUP="[a-z]*", TAG+="uaccess"' \
    "$PREFIX/lib/udev/rules.d/70-senvora.rules" || fail "udev rules have no board lines"
if grep -q '@' "$PREFIX/lib/udev/rules.d/70-senvora.rules"; then fail "udev rules have unexpanded fields"; fi

if [ "$WITH_PYTHON" = ON ]; then
    step "Python module"
    MOD=$(find "$PREFIX" -name 'SenvoraSDK*.so' | head -n1)
    [ -n "$MOD" ] || fail "the Python module SenvoraSDK is not installed"
    LD_LIBRARY_PATH="$PREFIX/$LIBDIR" PYTHONPATH=$(dirname "$MOD") timeout -k 5 120 "$PY" -c \
        'import SenvoraSDK as s; assert s.USB_CAMERA_NO_ERROR == 0; print("imported", s.__file__)' \
        || fail "the installed module does not import"
    if [ -n "$EMU" ]; then
        # The emulated board's Python API, beside the module, drives a board
        # in this process from the installed files alone.
        [ -f "$(dirname "$MOD")/senvora_emu.py" ] || fail "senvora_emu.py is not installed beside SenvoraSDK"
        UMOCKDEV_PRELOAD=$(pkg-config --variable=libdir umockdev-1.0)/libumockdev-preload.so.0
        LD_LIBRARY_PATH="$PREFIX/$LIBDIR" PYTHONPATH=$(dirname "$MOD") \
            LD_PRELOAD="$PREFIX/$LIBDIR/libsenvora_emu_preload.so:$UMOCKDEV_PRELOAD" timeout -k 5 120 "$PY" -c '
import SenvoraSDK as S, senvora_emu
bus = senvora_emu.Bus()
bus.add_board("usb2")
assert S.Py_Senvora_scan()[0] == 1
bus.close()
print("installed emulator drives a board")' || fail "the installed senvora_emu.py does not drive a board"
    fi
    PKG=$(dirname "$MOD")/senvora
    for f in __init__.py _camera.py _boards.py _args.py py.typed; do
        [ -e "$PKG/$f" ] || fail "the senvora package is not installed beside SenvoraSDK: $f"
    done
    LD_LIBRARY_PATH="$PREFIX/$LIBDIR" PYTHONPATH=$(dirname "$MOD") timeout -k 5 120 "$PY" -c \
        'import senvora; assert senvora.Camera.frames.__doc__; print("imported", senvora.__file__)' \
        || fail "the installed senvora package does not import"
fi

step "pkg-config"
export PKG_CONFIG_PATH="$PREFIX/$LIBDIR/pkgconfig"
pkg-config --exists senvora || fail "pkg-config does not find senvora"
CFLAGS=$(pkg-config --cflags senvora) LIBS=$(pkg-config --libs senvora)
INC=$(echo "$CFLAGS" | tr ' ' '\n' | sed -n 's/^-I//p' | head -n1)
REAL_INC=$(realpath -m "$INC") REAL_PREFIX=$(realpath "$PREFIX")
case "$REAL_INC" in "$REAL_PREFIX"/*) ;; *)
    fail "senvora.pc points at '$INC', not into the prefix it was installed to ($PREFIX):" \
         "it must be relocatable (prefix=\${pcfiledir}/../..)" ;;
esac
[ -f "$INC/SenvoraLib.h" ] || fail "senvora.pc's include directory $INC has no SenvoraLib.h"
timeout -k 5 300 "$CXX" -std=c++17 -Wall -Wextra -Werror $CFLAGS -o "$TMP/example_pc" "$SRC/tests/install/example.cpp" $LIBS \
    || fail "C++ example does not build with pkg-config"
timeout -k 5 300 "$CC" -std=c99 -Wall -Wextra -Werror $CFLAGS -o "$TMP/example_c" "$SRC/tests/install/example.c" $LIBS \
    || fail "C example does not build with pkg-config"
timeout -k 5 300 "$CXX" -std=c++17 -Wall -Wextra -Werror $CFLAGS -o "$TMP/example_hpp_pc" "$SRC/tests/install/example_hpp.cpp" $LIBS \
    || fail "C++ header example does not build with pkg-config"

step "find_package(Senvora)"
mkdir -p "$TMP/cmake-example"
cat > "$TMP/cmake-example/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.18)
project(senvora_example CXX)
find_package(Senvora 0 REQUIRED)
add_executable(example "$SRC/tests/install/example.cpp")
target_compile_features(example PRIVATE cxx_std_17)
target_link_libraries(example PRIVATE Senvora::senvora)
add_executable(example_hpp "$SRC/tests/install/example_hpp.cpp")
target_compile_features(example_hpp PRIVATE cxx_std_17)
target_compile_options(example_hpp PRIVATE -Wall -Wextra -Werror)
target_link_libraries(example_hpp PRIVATE Senvora::senvora)
EOF
timeout -k 5 600 "$CMAKE" -S "$TMP/cmake-example" -B "$TMP/cmake-build" -DCMAKE_PREFIX_PATH="$PREFIX" \
    -DCMAKE_CXX_COMPILER="$CXX" > "$TMP/cmake.log" 2>&1 || { cat "$TMP/cmake.log"; fail "find_package(Senvora)"; }
timeout -k 5 600 "$CMAKE" --build "$TMP/cmake-build" > "$TMP/build.log" 2>&1 || { cat "$TMP/build.log"; fail "CMake example does not build"; }

step "run"
export LD_LIBRARY_PATH="$PREFIX/$LIBDIR"
"$TMP/example_c" || fail "C example"
"$PREFIX/bin/senvora-capture" --help > /dev/null || fail "senvora-capture --help"
if [ -n "$EMU" ]; then
    timeout -k 5 120 "$EMU" --board usb2 -- "$TMP/example_pc" --capture $EMU_WIDTH $EMU_HEIGHT > "$TMP/run.log" 2>&1 \
        || { cat "$TMP/run.log"; fail "pkg-config example on the emulated board"; }
    grep -q '^boards: 1$' "$TMP/run.log" || { cat "$TMP/run.log"; fail "example does not see the board"; }
    grep -q '^frame: ' "$TMP/run.log" || { cat "$TMP/run.log"; fail "example got no frame"; }
    timeout -k 5 120 "$EMU" --board usb2 -- "$TMP/cmake-build/example" --capture $EMU_WIDTH $EMU_HEIGHT > "$TMP/run.log" 2>&1 \
        || { cat "$TMP/run.log"; fail "find_package example on the emulated board"; }
    for prog in "$TMP/example_hpp_pc" "$TMP/cmake-build/example_hpp"; do
        timeout -k 5 120 "$EMU" --board usb2 -- "$prog" --capture > "$TMP/run.log" 2>&1 \
            || { cat "$TMP/run.log"; fail "C++ header example $prog on the emulated board"; }
        grep -q "^frame 2: $((EMU_WIDTH * EMU_HEIGHT)) bytes, ${EMU_WIDTH}x${EMU_HEIGHT}$" "$TMP/run.log" \
            || { cat "$TMP/run.log"; fail "C++ header example $prog got no frames"; }
    done
    timeout -k 5 120 "$EMU" --board usb2 --board usb3 -- "$PREFIX/bin/senvora-capture" --list > "$TMP/list.log" 2>&1 \
        || { cat "$TMP/list.log"; fail "installed senvora-capture --list"; }
    [ "$(grep -c '/dev/bus/usb/' "$TMP/list.log")" = 2 ] || { cat "$TMP/list.log"; fail "--list does not show two boards"; }
else
    timeout -k 5 60 "$TMP/example_pc" || fail "pkg-config example"
    timeout -k 5 60 "$TMP/cmake-build/example" || fail "find_package example"
    timeout -k 5 60 "$TMP/cmake-build/example_hpp" || fail "find_package C++ header example"
fi
echo "install test passed"
