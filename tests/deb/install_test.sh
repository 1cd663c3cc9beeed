#!/bin/sh
# The Debian packages on a fresh Debian 12: builds them (debian/make-deb),
# installs them with apt-get into a new root made by debootstrap (minbase,
# plus the compiler, pkg-config and gst-inspect-1.0 a user brings), and
# there, with nothing of the build tree: finds the GStreamer element,
# imports the Python package, captures from an emulated board, builds a C++
# program with pkg-config and runs it; then purges the packages and checks
# that they left no file behind.
#
# The clean root (WORK/base) and the downloaded packages (WORK/apt) are kept
# for the next run; each run works on a copy (WORK/root). Mounts live in a
# mount namespace of their own, so they end with the test however it ends.
#
# usage: install_test.sh SOURCE_DIR WORK      (exit 77: skipped, with the reason)
set -eu
SRC=$1 WORK=$2
skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "== $*"; }

[ "$(id -u)" = 0 ] || skip "needs root (a chroot with mounts; run as root)"
for tool in dpkg-buildpackage debootstrap lintian unshare chroot; do
    command -v $tool >/dev/null 2>&1 || skip "$tool is not installed (tools/install-deps.sh --deb installs it)"
done
dpkg-checkbuilddeps "$SRC/debian/control" 2>/dev/null \
    || skip "the packages' build dependencies are missing (tools/install-deps.sh --deb installs them)"
unshare --mount true 2>/dev/null || skip "cannot make a mount namespace here (unshare --mount failed)"

mkdir -p "$WORK"
WORK=$(cd "$WORK" && pwd)
T="timeout -k 10"

step "build the packages (debian/make-deb $WORK/pkgs)"
JOBS=4 $T 1200 "$SRC/debian/make-deb" "$WORK/pkgs" > "$WORK/make-deb.log" 2>&1 \
    || { tail -n 30 "$WORK/make-deb.log"; fail "debian/make-deb"; }
grep -E '^[EW]: ' "$WORK/make-deb.log" || true
rm -rf "$WORK/debs"
mkdir -p "$WORK/debs"
for p in libsenvora0 libsenvora-dev python3-senvora gstreamer1.0-senvora senvora-tools; do
    f=$(ls "$WORK/pkgs/${p}_"*.deb 2>/dev/null) || fail "no package $p in $WORK/pkgs"
    cp "$f" "$WORK/debs/"
done

# The mirror this machine uses, as tools of the project's own fresh machine do.
mirror=$(sed -n 's/^URIs: //p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -1)
mirror=${mirror:-http://deb.debian.org/debian}
BASE=$WORK/base
if [ ! -e "$BASE/.complete" ]; then
    step "a fresh Debian 12 root (debootstrap minbase from $mirror, once)"
    rm -rf "$BASE"
    $T 1200 debootstrap --variant=minbase bookworm "$BASE" "$mirror" > "$WORK/debootstrap.log" 2>&1 \
        || { tail -n 5 "$WORK/debootstrap.log"; fail "debootstrap (log $WORK/debootstrap.log)"; }
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
        cp /etc/apt/sources.list.d/debian.sources "$BASE/etc/apt/sources.list.d/"
        rm -f "$BASE/etc/apt/sources.list"
    fi
    # What a developer brings: a compiler, pkg-config, GStreamer's inspector.
    $T 1200 unshare --mount sh -euc '
        mount -t proc proc "$1/proc"
        mount --bind /dev "$1/dev"
        chroot "$1" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive sh -ec "
            apt-get update -qq
            apt-get install -y -qq --no-install-recommends g++ pkg-config gstreamer1.0-tools
            apt-get clean"' sh "$BASE" > "$WORK/base.log" 2>&1 \
        || { tail -n 10 "$WORK/base.log"; fail "the developer tools in the fresh root (log $WORK/base.log)"; }
    touch "$BASE/.complete"
fi

step "copy the fresh root to $WORK/root"
rm -rf "$WORK/root"
$T 600 cp -a "$BASE" "$WORK/root"
mkdir -p "$WORK/apt/partial" "$WORK/root/tmp/debs" "$WORK/root/tmp/prog"
cp "$WORK"/debs/*.deb "$WORK/root/tmp/debs/"
cp "$SRC/tests/install/example_hpp.cpp" "$WORK/root/tmp/prog/"

# Inside the root: the steps, each with its limit.
cat > "$WORK/root/tmp/steps.sh" <<'STEPS'
set -eu
T="timeout -k 10"
fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "== $*"; }
# Every path of the system but the kernel's, apt's and dpkg's own state
# and the scratch folders.
paths() {
    find / -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /run -o -path /tmp \
        -o -path /var/cache -o -path /var/log -o -path /var/lib/apt -o -path /var/lib/dpkg \) -prune \
        -o -print | sort
}
export DEBIAN_FRONTEND=noninteractive
cd /tmp/debs
for f in ./*.deb; do dpkg-deb -f "$f" Package; done | sort -u > /tmp/ours
PKGS=$(cat /tmp/ours)

# What the packages depend on comes first, so that whatever is new after
# the purge below is the packages' own doing.
step "their dependencies from Debian's archive"
for f in ./*.deb; do dpkg-deb -f "$f" Depends; done | tr ',' '\n' \
    | sed -e 's/|.*//' -e 's/(.*//' -e 's/:any//' -e 's/ //g' | grep -v '^$' | sort -u | grep -vxFf /tmp/ours > /tmp/deps
$T 900 apt-get update -qq
$T 900 apt-get install -y -qq --no-install-recommends $(cat /tmp/deps) > /tmp/apt-deps.log 2>&1 \
    || { tail -n 20 /tmp/apt-deps.log; fail "installing the dependencies: $(cat /tmp/deps | tr '\n' ' ')"; }
paths > /tmp/before

step "apt-get install ./*.deb"
$T 900 apt-get install -y -qq --no-install-recommends ./*.deb > /tmp/apt-install.log 2>&1 \
    || { tail -n 20 /tmp/apt-install.log; fail "apt-get install ./*.deb"; }

# A user's session: a home of its own, Debian's PATH, nothing else.
export HOME=/tmp/home PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8
mkdir -p "$HOME"
cd "$HOME"

step "gst-inspect-1.0 senvorasrc"
$T 60 gst-inspect-1.0 senvorasrc > /tmp/gst.log 2>&1 || { cat /tmp/gst.log; fail "gst-inspect-1.0 senvorasrc"; }
grep -q "Factory Details" /tmp/gst.log || { cat /tmp/gst.log; fail "senvorasrc not described"; }
grep -E '^ +Filename +' /tmp/gst.log

step "python3 -c 'import senvora'"
$T 60 python3 -c 'import senvora, SenvoraSDK; print(senvora.__file__); print(SenvoraSDK.__file__)' \
    | tee /tmp/py.log
grep -q '^/usr/lib/python3/dist-packages/senvora/__init__.py$' /tmp/py.log || fail "senvora imported from elsewhere"

step "senvora-emu --board usb2 -- senvora-capture -n 3 -o ..."
mkdir frames
$T 120 senvora-emu --board usb2 -- senvora-capture -n 3 -o 'frames/f_{index:04}.{ext}' \
    || fail "senvora-capture on an emulated board"
ls -l frames
[ "$(ls frames | wc -l)" = 3 ] || fail "not three frame files"

step "a C++ program built with pkg-config senvora"
cp /tmp/prog/example_hpp.cpp .
$T 300 g++ -std=c++17 -Wall -Wextra -o example_hpp example_hpp.cpp $(pkg-config --cflags --libs senvora) \
    || fail "the C++ program does not build with pkg-config senvora"
$T 120 senvora-emu --board usb2 -- ./example_hpp --capture | tee /tmp/prog.log
grep -q '^frame ' /tmp/prog.log || fail "the C++ program captured no frame"

step "the udev rules and their group"
test -f /usr/lib/udev/rules.d/70-senvora.rules || fail "no udev rules"
getent group plugdev >/dev/null || fail "no group plugdev"

step "apt-get purge (the packages), then no file of theirs is left"
cd /
rm -rf "$HOME"
$T 600 apt-get purge -y -qq $PKGS > /tmp/apt-purge.log 2>&1 || { tail -n 20 /tmp/apt-purge.log; fail "apt-get purge"; }
for p in $PKGS; do
    ! dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q installed || fail "$p is still installed"
done
# New since the packages came and owned by no installed package: left
# behind. Byte code whose source is still there belongs to a dependency.
paths > /tmp/after
cat /var/lib/dpkg/info/*.list | sort -u > /tmp/owned
comm -13 /tmp/before /tmp/after | comm -23 - /tmp/owned | while IFS= read -r p; do
    case $p in
        */__pycache__) continue ;;
        */__pycache__/*.pyc)
            src=${p%/__pycache__/*}/$(basename "$p" | sed 's/\.cpython-[0-9]*\(\.opt-[0-9]\)*\.pyc$//').py
            [ -e "$src" ] && continue ;;
    esac
    echo "$p"
done > /tmp/left
if [ -s /tmp/left ]; then
    echo "left behind after the purge:"; cat /tmp/left
    fail "the packages left files behind"
fi
echo "nothing left behind ($(wc -l < /tmp/before) paths before, $(wc -l < /tmp/after) after, dependencies kept)"
STEPS

step "in the fresh root"
$T 1800 unshare --mount sh -euc '
    mount -t proc proc "$1/proc"
    mount --bind /sys "$1/sys"
    mount --bind /dev "$1/dev"
    mount --bind "$2" "$1/var/cache/apt/archives"
    exec chroot "$1" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 sh /tmp/steps.sh' \
    sh "$WORK/root" "$WORK/apt" || fail "in the fresh root (it stays in $WORK/root)"
rm -rf "$WORK/root"
echo "PASS: the packages install, work and purge cleanly on a fresh Debian 12"
