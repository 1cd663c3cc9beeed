#!/bin/sh
# vm/initramfs.sh CACHE: the test machine's initramfs for the kernel that
# vm/kernel.sh put in CACHE: busybox (static), vm/init, and the modules the
# guest loads (9p over virtio, overlay, dummy_hcd, raw_gadget, videodev and
# v4l2loopback) with their
# dependencies. Rebuilt when vm/init or this script is newer than it.
set -eu
CACHE=$(realpath -m "${1:?usage: vm/initramfs.sh CACHE}")
HERE=$(cd "$(dirname "$0")" && pwd)
REL=$(cat "$CACHE/release")
K=$CACHE/$REL
OUT=$K/initramfs.gz
die() { echo "vm/initramfs: error: $*" >&2; exit 1; }
if [ -f "$OUT" ] && [ "$OUT" -nt "$HERE/init" ] && [ "$OUT" -nt "$0" ] && [ "$OUT" -nt "$K/raw_gadget/raw_gadget.ko" ] &&
   [ "$OUT" -nt "$K/v4l2loopback/v4l2loopback.ko" ]; then
  exit 0
fi
BUSYBOX=$(command -v busybox || true)
[ -n "$BUSYBOX" ] || die "busybox not found (tools/install-deps.sh --kernel installs busybox-static)"
file -L "$BUSYBOX" 2>/dev/null | grep -q 'statically linked' || ldd "$BUSYBOX" 2>&1 | grep -q 'not a dynamic' ||
  die "$BUSYBOX is not statically linked (install busybox-static)"
R=$K/initramfs.root
rm -rf "$R"
mkdir -p "$R/bin" "$R/proc" "$R/sys" "$R/dev" "$R/lib/modules/$REL/extra"
cp "$BUSYBOX" "$R/bin/busybox"
cp "$HERE/init" "$R/init"
chmod 755 "$R/init"
M=$K/image/lib/modules/$REL
for m in virtio_pci 9pnet_virtio 9p overlay dummy_hcd videodev; do
  line=$(grep -E "/$m\.ko(\.xz)?:" "$M/modules.dep") || die "module $m not in $REL"
  for f in $(echo "$line" | tr -d ':'); do
    mkdir -p "$R/lib/modules/$REL/$(dirname "$f")"
    cp "$M/$f" "$R/lib/modules/$REL/$f"
  done
done
cp "$K/raw_gadget/raw_gadget.ko" "$K/v4l2loopback/v4l2loopback.ko" "$R/lib/modules/$REL/extra/"
cp "$M"/modules.builtin* "$M/modules.order" "$R/lib/modules/$REL/"
depmod -b "$R" "$REL"
(cd "$R" && find . | cpio -o -H newc --quiet | gzip -1) > "$OUT.tmp"
mv "$OUT.tmp" "$OUT"
rm -rf "$R"
