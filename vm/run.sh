#!/bin/sh
# vm/run.sh CACHE TIMEOUT SCRIPT [ARG]: boots the test machine (the kernel
# and initramfs in CACHE; the host's root read-only under an overlay) under
# QEMU's software emulation, runs SCRIPT ARG in it as root, and exits with
# its status. The console goes to stdout and to CACHE/console.log. The
# whole run is bounded by TIMEOUT seconds: past it QEMU is killed and the
# status is 124. 125: the machine did not reach the script.
set -u
CACHE=$(realpath -m "${1:?usage: vm/run.sh CACHE TIMEOUT SCRIPT [ARG]}")
TIMEOUT=${2:?timeout in seconds}
SCRIPT=$(realpath "${3:?script}")
ARG=${4:-}
REL=$(cat "$CACHE/release") || exit 125
K=$CACHE/$REL
LOG=$CACHE/console.log
QEMU=$(command -v qemu-system-x86_64) || { echo "vm/run: qemu-system-x86_64 not found (tools/install-deps.sh --kernel)" >&2; exit 125; }
case "$SCRIPT$ARG" in *" "*) echo "vm/run: paths with spaces cannot go on the kernel command line" >&2; exit 125;; esac
SMP=${SENVORA_VM_CPUS:-2}
MEM=${SENVORA_VM_MEM:-2048}
start=$(date +%s)
# No hardware virtualisation is assumed: TCG, several threads. The
# uncompressed kernel boots through PVH, past firmware and decompressor.
timeout -k 10 "$TIMEOUT" "$QEMU" -accel tcg,thread=multi -smp "$SMP" -m "$MEM" -cpu max \
  -display none -monitor none -serial stdio -no-reboot -nic none \
  -kernel "$K/vmlinux" -initrd "$K/initramfs.gz" \
  -virtfs local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap \
  -append "console=ttyS0 panic=-1 quiet loglevel=4 senvora.run=$SCRIPT senvora.arg=$ARG" \
  </dev/null 2>&1 | tee "$LOG"
qrc=$(tail -n 50 "$LOG" | sed -n 's/^SENVORA-VM: exit \([0-9]*\).*/\1/p' | tail -1)
secs=$(( $(date +%s) - start ))
if [ -n "$qrc" ]; then
  echo "vm/run: the machine ran $(basename "$SCRIPT") in ${secs} s: exit $qrc"
  exit "$qrc"
fi
if [ "$secs" -ge "$TIMEOUT" ]; then
  echo "vm/run: error: no result within ${TIMEOUT} s; QEMU was stopped (console: $LOG)" >&2
  exit 124
fi
echo "vm/run: error: the machine stopped without a result after ${secs} s (console: $LOG)" >&2
exit 125
