#!/bin/sh
# Runs inside the test machine (vm/run.sh ... tests/kernel/guest.sh
# BUILD[,ASAN_BUILD]): loads dummy_hcd with four controllers (super speed
# capable, so USB 3 boards get a 5000 link and USB 2 boards a high-speed
# one) and raw_gadget, then the C++ suite, the Python capture test and the
# V4L2 bridge (with v4l2loopback) against the build in BUILD and, with ASAN_BUILD, the unplug cases again
# under AddressSanitizer (nothing may be freed while the kernel still holds
# it). Exit status 0 when all pass. SENVORA_KERNEL_FILTER (a gtest filter)
# narrows the C++ suite and skips the rest.
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
ARGS=${1:?usage: guest.sh BUILD[,ASAN_BUILD]}
B=${ARGS%%,*}
A=
[ "$B" != "$ARGS" ] && A=${ARGS#*,}
HERE=$(cd "$(dirname "$0")" && pwd)
say() { echo "kernel-suite: $*"; }
modprobe dummy_hcd num=4 is_super_speed=1 || { say "cannot load dummy_hcd"; exit 3; }
modprobe raw_gadget || { say "cannot load raw_gadget"; exit 3; }
say "kernel $(uname -r), usbfs_memory_mb=$(cat /sys/module/usbcore/parameters/usbfs_memory_mb), $(nproc) CPUs"
export SENVORA_GADGET=$B/gadget/senvora-gadget
rc=0
t0=$(cut -d. -f1 /proc/uptime)
"$B/tests/kernel/kernel_suite" --gtest_color=no ${SENVORA_KERNEL_FILTER:+--gtest_filter=$SENVORA_KERNEL_FILTER} || rc=1
t1=$(cut -d. -f1 /proc/uptime)
say "C++ suite: $((t1 - t0)) s"
if [ -z "${SENVORA_KERNEL_FILTER:-}" ]; then
  PYTHONPATH=$B/Python_SDK /usr/bin/python3 "$HERE/python_capture.py" "$B" || rc=1
  t2=$(cut -d. -f1 /proc/uptime)
  say "Python capture: $((t2 - t1)) s"
  # The V4L2 bridge into a v4l2loopback device; the guide's block loads the module.
  /usr/bin/python3 "$HERE/v4l2_bridge.py" "$B" "$HERE/../../docs/v4l2.md" || rc=1
  say "V4L2 bridge: $(( $(cut -d. -f1 /proc/uptime) - t2 )) s"
  t2=$(cut -d. -f1 /proc/uptime)
  if [ -n "$A" ]; then
    SENVORA_GADGET=$A/gadget/senvora-gadget ASAN_OPTIONS=detect_leaks=1 \
      "$A/tests/kernel/kernel_suite" --gtest_color=no --gtest_filter='*Unplug*:*UsbfsMemory*' || rc=1
    say "unplug and memory-limit cases under AddressSanitizer: $(( $(cut -d. -f1 /proc/uptime) - t2 )) s"
  fi
fi
exit $rc
