#!/bin/sh
# Installs the Debian packages the SDK builds, tests and demos with.
# Runs apt-get only when something is missing; needs root for that.
# tools/install-deps.sh --kernel adds what make test-kernel needs;
# tools/install-deps.sh --deb installs only what make deb and its install
# test need: the packaging tools, then debian/control's Build-Depends.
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
# The OpenCV recipe of docs/gstreamer.md (cv2.VideoCapture over senvorasrc),
# run by its test: Debian's OpenCV, built with its GStreamer backend.
PKGS="$PKGS python3-opencv"
# Diagnostics and install hygiene: the getting-started test installs the
# Python module with pip into a virtual environment (venv's own pip, which
# builds the wheel with Debian's wheel package).
PKGS="$PKGS python3-venv python3-wheel"
# Python package and C++ header layer: pip and venv for the pip-install test.
PKGS="$PKGS python3-pip python3-venv"
# The web viewer senvora-view (cpp-httplib, TurboJPEG) and its browser tests
# (Debian's Chromium; Node's npm installs playwright-core, see the end).
PKGS="$PKGS libcpp-httplib-dev libturbojpeg0-dev chromium"
command -v npm >/dev/null 2>&1 || PKGS="$PKGS npm"
# The kernel-stack suite (make test-kernel) only, behind --kernel: QEMU, a
# static busybox for the test machine's initramfs, cpio and kmod (depmod) to
# build it, xz for the kernel image; the module build uses build-essential.
# v4l-utils gives the V4L2 bridge's case its plain V4L2 reader (v4l2-ctl);
# v4l2loopback's source is downloaded by vm/kernel.sh, not installed (its
# dkms package would build for this machine's kernel).
if [ "${1:-}" = --kernel ]; then
  PKGS="$PKGS qemu-system-x86 busybox-static cpio kmod xz-utils v4l-utils"
fi
# The Debian packages (make deb): Debian's packaging tools and lintian, and
# debootstrap for the test that installs them into a fresh Debian root.
if [ "${1:-}" = --deb ]; then
  PKGS="build-essential dpkg-dev fakeroot lintian debootstrap"
fi
missing=""
for p in $PKGS; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  echo "installing:$missing"
  if [ "$(id -u)" != 0 ]; then
    echo "run as root (or: sudo apt-get install$missing)" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends $missing
fi
# What debian/control names to build the packages with.
if [ "${1:-}" = --deb ] && ! dpkg-checkbuilddeps "$(dirname "$0")/../debian/control" 2>/dev/null; then
  if [ "$(id -u)" != 0 ]; then
    echo "run as root (or: sudo apt-get build-dep $(cd "$(dirname "$0")/.." && pwd))" >&2
    exit 1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get build-dep -y -qq --no-install-recommends "$(cd "$(dirname "$0")/.." && pwd)"
fi
[ "${1:-}" != --deb ] || exit 0
# The browser tests' Node packages, as pinned in their lock file (no browser
# download: the tests drive Debian's Chromium).
# Skipped while node_modules is as new as the lock file.
cd "$(dirname "$0")/../tests/browser"
# A registry that cannot be reached (no network, a proxy whose certificate
# this system does not trust) is not fatal: the failure is kept in
# .npm-unreachable and the browser tests report themselves skipped with it.
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  if PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --ignore-scripts --loglevel=error \
      2>.npm-unreachable; then
    rm -f .npm-unreachable
  else
    echo "warning: npm could not install the browser tests' packages; the browser tests will be skipped:" >&2
    grep -m 3 'ERR!' .npm-unreachable >&2 || true
  fi
fi
