#!/bin/sh
# vm/kernel.sh CACHE: Debian's current kernel for the test machine, in CACHE.
#
# Looks up the kernel that linux-image-amd64 depends on today, downloads its
# packages with apt-get (image, headers, kbuild, source), unpacks them with
# dpkg -x (nothing is installed into this machine), builds raw_gadget.ko out
# of tree from the matching source (Debian's kernel does not ship it) and
# unpacks the compressed kernel to an ELF vmlinux that QEMU boots directly;
# v4l2loopback.ko likewise from Debian's v4l2loopback-dkms source.
# Each step is skipped when its result is already in CACHE; CACHE/release
# names the kernel it holds. Needs root for apt-get (as CI runs) only when
# something must be downloaded.
set -eu
CACHE=$(realpath -m "${1:?usage: vm/kernel.sh CACHE}")
HERE=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$CACHE"
say() { echo "vm/kernel: $*"; }
die() { echo "vm/kernel: error: $*" >&2; exit 1; }

# The kernel of the day: linux-image-amd64 -> linux-image-RELEASE.
if [ -z "${SENVORA_KERNEL_RELEASE:-}" ]; then
  REL=$(apt-cache depends linux-image-amd64 2>/dev/null | sed -n 's/^ *Depends: linux-image-\(.*-amd64\)$/\1/p' | head -1)
  if [ -z "$REL" ]; then
    say "apt knows no linux-image-amd64; running apt-get update"
    apt-get update -q >/dev/null || die "apt-get update failed"
    REL=$(apt-cache depends linux-image-amd64 | sed -n 's/^ *Depends: linux-image-\(.*-amd64\)$/\1/p' | head -1)
  fi
else
  REL=$SENVORA_KERNEL_RELEASE
fi
[ -n "$REL" ] || die "cannot find the kernel linux-image-amd64 depends on (is the Debian archive reachable?)"
ABI=${REL%-amd64}                       # 6.1.0-59
SERIES=$(echo "$REL" | cut -d. -f1-2)   # 6.1
VER=$(apt-cache policy "linux-image-$REL" | sed -n 's/^ *Candidate: //p')
[ -n "$VER" ] && [ "$VER" != "(none)" ] || die "no candidate version of linux-image-$REL"
K=$CACHE/$REL
say "kernel $REL, package version $VER"

# Downloads.
mkdir -p "$K/debs"
for p in "linux-image-$REL" "linux-headers-$REL" "linux-headers-$ABI-common" "linux-kbuild-$SERIES" "linux-source-$SERIES"; do
  if ! ls "$K/debs/${p}_"*.deb >/dev/null 2>&1; then
    say "downloading $p=$VER"
    (cd "$K/debs" && apt-get download -q "$p=$VER" >/dev/null 2>"$K/debs/$p.err") ||
      { cat "$K/debs/$p.err" >&2; die "apt-get download $p=$VER failed"; }
  fi
done

# The image: modules and the compressed kernel.
if [ ! -f "$K/image/boot/vmlinuz-$REL" ]; then
  rm -rf "$K/image"
  dpkg -x "$K/debs/linux-image-${REL}_"*.deb "$K/image"
  depmod -b "$K/image" "$REL"
fi
if [ ! -f "$K/vmlinux" ]; then
  python3 "$HERE/unpack_vmlinux.py" "$K/image/boot/vmlinuz-$REL" "$K/vmlinux.tmp"
  mv "$K/vmlinux.tmp" "$K/vmlinux"
fi

# The kernel's headers, unpacked for out-of-tree module builds.
unpack_headers() {
  rm -rf "$K/headers"
  for p in "linux-headers-$REL" "linux-headers-$ABI-common" "linux-kbuild-$SERIES"; do
    dpkg -x "$K/debs/${p}_"*.deb "$K/headers"
  done
  # The headers' Makefile names the -common tree by its installed path.
  echo "include $K/headers/usr/src/linux-headers-$ABI-common/Makefile" > "$K/headers/usr/src/linux-headers-$REL/Makefile"
}

# raw_gadget.ko from the matching source, against the unpacked headers.
if [ ! -f "$K/raw_gadget/raw_gadget.ko" ]; then
  rm -rf "$K/src" "$K/raw_gadget"
  unpack_headers
  mkdir -p "$K/src" "$K/raw_gadget"
  dpkg-deb --fsys-tarfile "$K/debs/linux-source-${SERIES}_"*.deb |
    tar -x -O "./usr/src/linux-source-$SERIES.tar.xz" |
    tar -xJ -C "$K/src" "linux-source-$SERIES/drivers/usb/gadget/legacy/raw_gadget.c"
  cp "$K/src/linux-source-$SERIES/drivers/usb/gadget/legacy/raw_gadget.c" "$K/raw_gadget/"
  echo 'obj-m := raw_gadget.o' > "$K/raw_gadget/Kbuild"
  say "building raw_gadget.ko"
  make -s -C "$K/headers/usr/src/linux-headers-$REL" M="$K/raw_gadget" modules >"$K/raw_gadget/build.log" 2>&1 ||
    { cat "$K/raw_gadget/build.log" >&2; die "building raw_gadget.ko failed"; }
fi
# v4l2loopback.ko from Debian's v4l2loopback-dkms source (the V4L2 bridge's
# case), against the same headers.
if [ ! -f "$K/v4l2loopback/v4l2loopback.ko" ]; then
  if ! ls "$K/debs/v4l2loopback-dkms_"*.deb >/dev/null 2>&1; then
    say "downloading v4l2loopback-dkms"
    (cd "$K/debs" && apt-get download -q v4l2loopback-dkms >/dev/null 2>"$K/debs/v4l2loopback-dkms.err") ||
      { cat "$K/debs/v4l2loopback-dkms.err" >&2; die "apt-get download v4l2loopback-dkms failed"; }
  fi
  [ -f "$K/headers/usr/src/linux-headers-$REL/Makefile" ] || unpack_headers
  rm -rf "$K/v4l2loopback" "$K/v4l2loopback.deb"
  dpkg -x "$K/debs/v4l2loopback-dkms_"*.deb "$K/v4l2loopback.deb"
  mkdir -p "$K/v4l2loopback"
  cp "$K/v4l2loopback.deb"/usr/src/v4l2loopback-*/*.c "$K/v4l2loopback.deb"/usr/src/v4l2loopback-*/*.h "$K/v4l2loopback/"
  rm -rf "$K/v4l2loopback.deb"
  echo 'obj-m := v4l2loopback.o' > "$K/v4l2loopback/Kbuild"
  say "building v4l2loopback.ko"
  make -s -C "$K/headers/usr/src/linux-headers-$REL" M="$K/v4l2loopback" modules >"$K/v4l2loopback/build.log" 2>&1 ||
    { cat "$K/v4l2loopback/build.log" >&2; die "building v4l2loopback.ko failed"; }
fi
echo "$REL" > "$CACHE/release"
say "ready: $K/vmlinux, $K/raw_gadget/raw_gadget.ko, $K/v4l2loopback/v4l2loopback.ko"
