#!/bin/sh
# Installs the Debian packages the SDK builds, tests and demos with.
# Runs apt-get only when something is missing; needs root for that.
set -e
PKGS="build-essential cmake pkg-config libusb-1.0-0-dev liblua5.4-dev
 umockdev libumockdev-dev libglib2.0-dev libgtest-dev libgmock-dev libbenchmark-dev
 libjpeg62-turbo-dev libpng-dev python3 python3-dev cython3 python3-pytest python3-numpy
 python3-pil python3-setuptools python3-matplotlib clang libclang-rt-14-dev valgrind binutils"
# GStreamer plugin (gstreamer/): build against the 1.22 dev packages; tests
# run gst-launch-1.0, gst-discoverer-1.0, jpegdec, matroskamux, RTP and
# appsink (Python through GObject introspection).
PKGS="$PKGS libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev gstreamer1.0-tools
 gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-base-apps
 python3-gi gir1.2-gstreamer-1.0 gir1.2-gst-plugins-base-1.0"
# Diagnostics and install hygiene: the getting-started test installs the
# Python module with pip into a virtual environment (venv's own pip, which
# builds the wheel with Debian's wheel package).
PKGS="$PKGS python3-venv python3-wheel"
# Python package and C++ header layer: pip and venv for the pip-install test.
PKGS="$PKGS python3-pip python3-venv"
missing=""
for p in $PKGS; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
echo "installing:$missing"
if [ "$(id -u)" != 0 ]; then
  echo "run as root (or: sudo apt-get install$missing)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends $missing
