#!/bin/sh
# bench/run.sh on a build without benchmarks: every step skips, except one
# made to hang (BENCH_HANG: all signals blocked, then a sleep) and one made
# to fail (BENCH_FAIL); then bench/summary.py on a made-up result whose pairs
# lie on both sides of the target.
#   run_sh_test.sh WORK_DIR
set -u
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
WORK=$1
rm -rf "$WORK"
mkdir -p "$WORK/build"
fail() { echo "FAIL: $*"; echo "--- output:"; cat "$WORK/out.txt"; exit 1; }

# The hung step costs its limit and the grace before SIGKILL; the run ends
# well inside the outer limit (which would make rc 124).
BENCH_HANG=log BENCH_FAIL=e2e BENCH_LIMIT=5 BENCH_KILL_AFTER=2 \
    timeout -k 5 70 sh "$ROOT/bench/run.sh" "$WORK/build" > "$WORK/out.txt" 2>&1
rc=$?
[ $rc = 0 ] || fail "run.sh exited with $rc"
grep -q "== log: timeout after" "$WORK/out.txt" || fail "the hung step is not reported as ended"
grep -q "step log: ended at its 5 s limit" "$WORK/out.txt" || fail "the summary does not name the hung step"
grep -q "not measured (step log: ended at its 5 s limit)" "$WORK/out.txt" || fail "the hung step's figures are not 'not measured'"
grep -q "step e2e: failed with exit status 1" "$WORK/out.txt" || fail "the failed step is not named"
# Steps after the hung one ran (and skipped: nothing is built here).
grep -q "^view skipped" "$WORK/build/bench/results/steps.txt" || fail "the steps after the hang did not run"
grep -Eq "^0 figures measured: 0 within target, 0 missed; 0 unsettled .*; [1-9][0-9]* not measured" "$WORK/out.txt" ||
    fail "no count line"
pid=$(cat "$WORK/build/bench/results/log/hang.pid" 2>/dev/null) || fail "the hang did not start"
# Dead: gone, or a zombie waiting for init (timeout's SIGKILL to its process
# group ends timeout too, before it reaps the step).
state=$(sed 's/.*) //' "/proc/$pid/stat" 2>/dev/null | cut -c1)
[ -z "$state" ] || [ "$state" = Z ] || fail "the hung process $pid is still running ($state)"

# The summary's verdicts on pairs: median 0.96 meets 0.95, the lowest pair
# does not: within target and unsettled.
R=$WORK/results
mkdir -p "$R/gst"
echo "gst ok 1 300" > "$R/steps.txt"
echo '{"pairs": [{"c_fps": 100, "gst_fps": 96}, {"c_fps": 100, "gst_fps": 90}, {"c_fps": 100, "gst_fps": 97},
  {"c_fps": 100, "gst_fps": 99}, {"c_fps": 100, "gst_fps": 95}]}' > "$R/gst/gst.json"
/usr/bin/python3 "$ROOT/bench/summary.py" "$R" > "$WORK/out.txt" 2>&1 || fail "summary.py failed"
grep -q "senvorasrc ! fakesink / C capture loop *0.960 \[0.900 0.990, 5 pairs\]  target >= 0.950  ok, unsettled" \
    "$WORK/out.txt" || fail "the paired figure is not median, spread, ok, unsettled"
grep -Eq "^1 figures measured: 1 within target, 0 missed; 1 unsettled" "$WORK/out.txt" || fail "wrong count"
# Four pairs are too few.
echo '{"pairs": [{"c_fps": 100, "gst_fps": 96}, {"c_fps": 100, "gst_fps": 90}, {"c_fps": 100, "gst_fps": 97},
  {"c_fps": 100, "gst_fps": 99}]}' > "$R/gst/gst.json"
/usr/bin/python3 "$ROOT/bench/summary.py" "$R" > "$WORK/out.txt" 2>&1 || fail "summary.py failed"
grep -q "senvorasrc ! fakesink / C capture loop *not measured (4 complete pairs, 5 needed)" "$WORK/out.txt" ||
    fail "four pairs are taken as a figure"
echo "ok"
