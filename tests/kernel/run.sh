#!/bin/sh
# tests/kernel/run.sh BUILD [ASAN_BUILD]: the kernel-stack suite from nothing or from the
# cache: Debian's kernel and raw_gadget.ko (vm/kernel.sh, cached in
# BUILD/vm), the initramfs, then one boot of the test machine that runs
# tests/kernel/guest.sh against the library, the gadget and the Python
# module built in BUILD (and the unplug cases again with the AddressSanitizer
# build ASAN_BUILD, when given). Each step is bounded by a timeout; the exit status
# is the suite's (124: a step ran out of time). SENVORA_KERNEL_FILTER (a
# gtest filter) runs some C++ cases only, and no Python case.
set -u
B=$(realpath "${1:?usage: tests/kernel/run.sh BUILD [ASAN_BUILD]}")
A=
[ -n "${2:-}" ] && A=$(realpath "$2")
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
CACHE=$B/vm
for f in "$B/gadget/senvora-gadget" "$B/tests/kernel/kernel_suite" ${A:+"$A/gadget/senvora-gadget" "$A/tests/kernel/kernel_suite"}; do
  [ -x "$f" ] || { echo "kernel-suite: $f is not built (cmake --build $B --target senvora-gadget kernel_suite SenvoraSDK)" >&2; exit 2; }
done
t0=$(date +%s)
timeout -k 10 "${SENVORA_KERNEL_FETCH_TIMEOUT:-900}" sh "$ROOT/vm/kernel.sh" "$CACHE" || { echo "kernel-suite: preparing the kernel failed" >&2; exit 1; }
timeout -k 10 300 sh "$ROOT/vm/initramfs.sh" "$CACHE" || { echo "kernel-suite: building the initramfs failed" >&2; exit 1; }
t1=$(date +%s)
echo "kernel-suite: kernel, module and initramfs ready in $((t1 - t0)) s"
GUEST=$ROOT/tests/kernel/guest.sh
if [ -n "${SENVORA_KERNEL_FILTER:-}" ]; then
  # The machine starts with a clean environment: the filter goes in a script.
  GUEST=$CACHE/guest-filtered.sh
  printf 'SENVORA_KERNEL_FILTER=%s exec /bin/sh %s "$1"\n' "'$SENVORA_KERNEL_FILTER'" "$ROOT/tests/kernel/guest.sh" > "$GUEST"
fi
sh "$ROOT/vm/run.sh" "$CACHE" "${SENVORA_KERNEL_TIMEOUT:-1200}" "$GUEST" "$B${A:+,$A}"
rc=$?
t2=$(date +%s)
echo "kernel-suite: machine run $((t2 - t1)) s, total $((t2 - t0)) s, exit $rc"
# One closing count over every run in the machine (googletest's summaries
# and the Python checks: the capture and the V4L2 bridge).
LOG=$CACHE/console.log
passed=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) test.*/\1/p' "$LOG" | awk '{s+=$1} END {print s+0}')
failed=$(sed -n 's/^\[  FAILED  \] \([0-9]*\) test.*, listed below:.*/\1/p' "$LOG" | awk '{s+=$1} END {print s+0}')
py_ok=$(grep -c -E '^(python-capture|v4l2-bridge): ok' "$LOG")
py_fail=$(grep -c -E '^(python-capture|v4l2-bridge): FAIL' "$LOG")
[ "$rc" -ne 0 ] && [ $((failed + py_fail)) -eq 0 ] && failed=1  # the machine itself failed
echo "kernel: $((passed + py_ok)) passed, $((failed + py_fail)) failed"
exit $rc
