#!/bin/sh
# Installs the Python side (the SenvoraSDK module and the senvora package)
# with pip into a throwaway virtual environment in the build tree, as a user
# would from a source checkout, and uses it on an emulated board.
#
# usage: pip_test.sh BUILD_DIR SOURCE_DIR PYTHON EMULATOR_RUNNER
set -eu
BUILD=$1 SRC=$2 PY=$3 EMU=$4
VENV=$BUILD/pip-test/venv
fail() { echo "FAIL: $*" >&2; exit 1; }
rm -rf "$BUILD/pip-test"
mkdir -p "$BUILD/pip-test"
# Debian's numpy, setuptools and Cython come from the system's packages.
timeout -k 5 120 "$PY" -m venv --system-site-packages "$VENV" || fail "python3 -m venv (Debian: python3-venv)"
echo "== pip install --no-build-isolation $SRC"
SENVORA_LIB_DIR=$BUILD/c_source SENVORA_PIP_BUILD_DIR=$BUILD/pip-test/build \
    timeout -k 5 600 "$VENV/bin/python" -m pip install --no-build-isolation --no-index --no-cache-dir "$SRC" \
    > "$BUILD/pip-test/pip.log" 2>&1 || { cat "$BUILD/pip-test/pip.log"; fail "pip install"; }
SITE=$("$VENV/bin/python" -c 'import sysconfig; print(sysconfig.get_path("purelib"))')
for f in senvora/__init__.py senvora/py.typed; do
    [ -e "$SITE/$f" ] || fail "not installed into the venv: $f"
done
ls "$SITE"/SenvoraSDK*.so > /dev/null 2>&1 || fail "SenvoraSDK not installed into the venv"
echo "== the installed package on an emulated board"
cd "$BUILD/pip-test"
timeout -k 5 120 "$EMU" --board usb2 -- "$VENV/bin/python" -c '
import senvora, SenvoraSDK, sys
assert senvora.__file__.startswith(sys.prefix) and SenvoraSDK.__file__.startswith(sys.prefix), \
    (senvora.__file__, SenvoraSDK.__file__)
(board,) = senvora.list_boards()
with senvora.Camera(serial=board.serial) as cam:
    for frame in cam.frames(3):
        assert frame.array.shape == (480, 640)
print("frames from", board.serial)
' || fail "the pip-installed package does not work"
rm -rf "$BUILD/pip-test"
echo "pip install test passed"
