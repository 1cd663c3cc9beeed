#!/bin/sh
# Runs every benchmark and prints a summary against the targets.
#   bench/run.sh [BUILD_DIR]      (default build-bench; `make bench` builds it)
#
# The run is a list of steps (the table at the end). Each step runs under a
# time limit (`timeout -k`), writes its results into BUILD_DIR/bench/results/
# STEP/ and ends with an exit status; a step that fails, crashes or outlives
# its limit (also one that blocks every signal: SIGKILL follows) is ended,
# recorded in results/steps.txt and the run goes on. The summary
# (bench/summary.py) is always printed: each figure with its target, and the
# figures of a step that did not finish as "not measured" under its name.
# See bench/README.md for adding a step.
#
# Environment:
#   BENCH_CPU      the CPU the pinned runs use (default: the last one)
#   BENCH_ONLY     run only these steps (names separated by spaces); the
#                  summary still lists every step, the others as not run
#   BENCH_LIMIT    one time limit in seconds for every step (short trial runs)
#   BENCH_PAIRS    alternating pairs per ratio (default 5, the least counted)
#   BENCH_SECONDS  seconds per measured run in the paired steps (default 3)
#   BENCH_HANG     the step of this name blocks every signal and sleeps
#                  instead of running: shows that a hung step is ended
#   BENCH_FAIL     the step of this name fails at once instead of running
#   BENCH_KILL_AFTER  seconds from a step's SIGTERM to its SIGKILL (10)
set -u
ROOT=$(cd "$(dirname "$0")/.." && pwd)
SELF=$ROOT/bench/run.sh
PY=/usr/bin/python3
KILL_AFTER=${BENCH_KILL_AFTER:-10}   # seconds between SIGTERM and SIGKILL for a step past its limit

# ---------------------------------------------------------------------------
# What the steps share: the build, the results, the emulated bus.

# Sets BUILD, OUT, CPU, PAIRS, SECONDS_PER_RUN and the emulator's environment
# for the build directory $1.
setup() {
    BUILD=${1:-build-bench}
    case $BUILD in /*) ;; *) BUILD=$ROOT/$BUILD ;; esac
    OUT=$BUILD/bench/results
    CPU=${BENCH_CPU:-$(($(nproc) - 1))}
    PAIRS=${BENCH_PAIRS:-5}
    SECONDS_PER_RUN=${BENCH_SECONDS:-3}
    # The environment that lets a process see emulated boards (from the build).
    SENVORA_EMU_TEST_ENV=""
    [ -f "$BUILD/bench/bench_env.sh" ] && . "$BUILD/bench/bench_env.sh"
}

# Runs "$@" with the emulator's environment added (a CMake list of NAME=VALUE).
with_emu() {
    ( IFS='
'
      for kv in $(printf '%s\n' "$SENVORA_EMU_TEST_ENV" | tr ';' '\n' | sed '/^$/d'); do export "$kv"; done
      unset IFS
      "$@" )
}

# Ends the step as not runnable here (exit 77, "skipped" in the summary)
# unless file $1 is executable; $2 says what is missing.
need() {
    [ -x "$1" ] && return 0
    echo "skipped: $2" >&2
    exit 77
}
need_emu() {
    [ -n "$SENVORA_EMU_TEST_ENV" ] && return 0
    echo "skipped: the emulator is not built" >&2
    exit 77
}

# A hung step, as a benchmark hangs: a program started by the step's shell
# (which itself dies of SIGTERM) that blocks every signal that can be
# blocked and sleeps. Only SIGKILL to its process group ends it.
hang() {
    "$PY" -c 'import os, signal, time
signal.pthread_sigmask(signal.SIG_BLOCK, signal.valid_signals())
open(os.path.join(os.environ["STEP_OUT"], "hang.pid"), "w").write("%d\n" % os.getpid())
time.sleep(86400)'
}

# Alternating rounds of several runs (bench/pairs.py): pairs OUT_NAME
# NAME=COMMAND ..., each COMMAND a shell command printing its figures as a
# JSON line; run with the emulator's environment.
pairs() {
    name=$1
    shift
    with_emu "$PY" "$ROOT/bench/pairs.py" "$STEP_OUT/$name.json" "$PAIRS" "$@"
}

# ---------------------------------------------------------------------------
# The steps. Each writes into $STEP_OUT (empty at its start) and exits 0 when
# it measured what it measures, 77 when it cannot run on this build.

step_assemblers() {  # $1: which process of three
    need "$BUILD/bench/assemblers_bench" "no assemblers_bench: build with -DSENVORA_BUILD_BENCH=ON"
    # Where the kernel places a process's buffers moves the ratios by a few
    # per cent from one process to the next: three processes run the streams
    # and the summary pools their pairs.
    BENCH_PAIRS_FILE="$STEP_OUT/pairs.jsonl" taskset -c "$CPU" "$BUILD/bench/assemblers_bench" \
        --benchmark_filter='^(header|marker)/' \
        --benchmark_out="$STEP_OUT/assemblers.json" --benchmark_out_format=json \
        --benchmark_counters_tabular=true
}

step_sweep() {
    need "$BUILD/bench/assemblers_bench" "no assemblers_bench"
    taskset -c "$CPU" "$BUILD/bench/assemblers_bench" --benchmark_filter='^sweep/' \
        --benchmark_out="$STEP_OUT/sweep.json" --benchmark_out_format=json --benchmark_counters_tabular=true &&
        "$PY" "$ROOT/bench/plot.py" "$STEP_OUT/sweep.json" "$ROOT/docs/performance.png"
}

step_log() {
    need "$BUILD/bench/log_bench" "no log_bench"
    taskset -c "$CPU" "$BUILD/bench/log_bench" --pairs "$PAIRS" "$STEP_OUT/log.json"
}

step_callgrind() {
    need "$BUILD/bench/assemblers_bench" "no assemblers_bench"
    command -v valgrind >/dev/null || { echo "skipped: valgrind not installed" >&2; exit 77; }
    "$PY" "$ROOT/bench/callgrind_assemblers.py" "$BUILD/bench/assemblers_bench" "$STEP_OUT/callgrind.json"
}

step_e2e() {
    need "$BUILD/bench/e2e_bench" "no e2e_bench (the emulator is not built)"
    # The figures that are not ratios: the other formats and presets, paced
    # boards, the usbfs limit, latency.
    with_emu "$BUILD/bench/e2e_bench" \
        --benchmark_filter='^(raw/usb3/raw4k16|raw/usb2|e2e/usb3/raw4k16|e2e/usb2|paced|limit|latency)' \
        --benchmark_out="$STEP_OUT/e2e.json" --benchmark_out_format=json --benchmark_counters_tabular=true
}

# Paired runs of e2e_bench --run SPEC: see e2e_bench.cpp for SPEC.
e2e_run() {
    printf '%s' "$BUILD/bench/e2e_bench --run $1 --seconds $SECONDS_PER_RUN"
}

step_capture_pinned() {
    need "$BUILD/bench/e2e_bench" "no e2e_bench"
    pinned="taskset -c $CPU"
    pairs pairs raw="$pinned $(e2e_run raw:usb3:yuv1080p:1)" rawcopy="$pinned $(e2e_run rawcopy:usb3:yuv1080p:1)" \
        capture="$pinned $(e2e_run capture:usb3:yuv1080p:1)"
}

step_capture_transfers() {
    need "$BUILD/bench/e2e_bench" "no e2e_bench"
    pairs pairs raw="$(e2e_run raw:usb3:yuv1080p:1)" rawcopy="$(e2e_run rawcopy:usb3:yuv1080p:1)" \
        capture="$(e2e_run capture:usb3:yuv1080p:1)" ordinary="$(e2e_run ordinary:usb3:yuv1080p:1)" \
        raw256="$(e2e_run raw:usb3:yuv1080p:1:256)" rawcopy256="$(e2e_run rawcopy:usb3:yuv1080p:1:256)" \
        capture256="$(e2e_run capture:usb3:yuv1080p:1:256)"
}

step_boards() {
    need "$BUILD/bench/e2e_bench" "no e2e_bench"
    set --
    for n in 1 4 8; do
        set -- "$@" own$n="$(e2e_run own:usb3:yuv1080p:$n)" rawcopy$n="$(e2e_run rawcopy:usb3:yuv1080p:$n)" \
            default$n="$(e2e_run capture:usb3:yuv1080p:$n)"
    done
    pairs pairs "$@"
}

step_vga8() {
    need "$BUILD/bench/e2e_bench" "no e2e_bench"
    pairs pairs one="$(e2e_run capture:usb3:vga8:1)" four="$(e2e_run capture:usb3:vga8:4)" \
        eight="$(e2e_run capture:usb3:vga8:8)"
}

step_python() {
    need_emu
    [ -d "$BUILD/Python_SDK" ] || { echo "skipped: the Python module is not built" >&2; exit 77; }
    PYTHONPATH="$BUILD/Python_SDK:$ROOT/emulator/python" with_emu taskset -c "$CPU" \
        "$PY" "$ROOT/bench/python_bench.py" "$STEP_OUT/python.json"
}

step_python_profile() {
    need_emu
    [ -d "$BUILD/Python_SDK" ] || { echo "skipped: the Python module is not built" >&2; exit 77; }
    command -v valgrind >/dev/null || { echo "skipped: valgrind not installed" >&2; exit 77; }
    # Collected only inside readImage and del; the last-level cache as large
    # as the one a core shares here. Per object file: instructions and
    # misses, summed over the run (first: 10 reads right after a capture;
    # queued: 10 of those and 40 from the backlog).
    for m in first queued; do
        PYTHONPATH="$BUILD/Python_SDK:$ROOT/emulator/python" with_emu valgrind --tool=callgrind \
            --cache-sim=yes --LL=33554432,16,64 --callgrind-out-file="$STEP_OUT/pyread_$m.callgrind" \
            --toggle-collect='*Py_Senvora_readImage*' --toggle-collect='*Py_Senvora_del*' \
            "$PY" "$ROOT/bench/python_first_read_profile.py" $m raw4k16 10 >/dev/null 2>&1 &
    done
    wait
    for m in first queued; do
        callgrind_annotate --auto=no --threshold=100 --show=Ir,ILmr,DLmr,DLmw "$STEP_OUT/pyread_$m.callgrind" 2>/dev/null |
            sed -E 's/\( *[0-9.]+%\)//g' | awk -v m=$m '/\[/ && !/PROGRAM/ {
                o = $NF; gsub(/[][]/, "", o); n = split(o, a, "/"); o = a[n]
                for (i = 1; i <= 4; i++) { v = $i; gsub(",", "", v); if (v == ".") v = 0; s[o, i] += v }
                objs[o] = 1 }
                END { for (o in objs) printf "%s %s %d %d %d %d\n", m, o, s[o, 1], s[o, 2], s[o, 3], s[o, 4] }'
    done > "$STEP_OUT/pyread_callgrind.txt"
    [ -s "$STEP_OUT/pyread_callgrind.txt" ]
}

step_python_pairs() {
    need "$BUILD/bench/e2e_bench" "no e2e_bench"
    [ -d "$BUILD/Python_SDK" ] || { echo "skipped: the Python module is not built" >&2; exit 77; }
    # C, the SenvoraSDK module and the senvora package, each in its own
    # process on the same CPU, one run each per round.
    pinned="taskset -c $CPU"
    pp="PYTHONPATH=$BUILD/Python_SDK:$ROOT/python:$ROOT/emulator/python"
    pairs pairs c="$pinned $(e2e_run capture:usb3:yuv1080p:1)" \
        python="$pp $pinned $PY $ROOT/bench/python_bench.py --once $SECONDS_PER_RUN" \
        package="$pp $pinned $PY $ROOT/bench/package_bench.py --array --once $SECONDS_PER_RUN"
}

step_gst() {
    need "$BUILD/bench/gst_bench" "no gst_bench (the GStreamer plugin is not built)"
    # Only the plugins the pipeline uses (fakesink: coreelements): scanning
    # every installed plugin under the emulator's preloads can hang.
    mkdir -p "$STEP_OUT/plugins"
    ln -s "$(pkg-config --variable=pluginsdir gstreamer-1.0)/libgstcoreelements.so" "$STEP_OUT/plugins/"
    GST_PLUGIN_SYSTEM_PATH_1_0="$STEP_OUT/plugins" GST_PLUGIN_PATH="$BUILD/gstreamer/plugin" \
        GST_REGISTRY="$STEP_OUT/gst-registry.bin" GST_REGISTRY_FORK=no \
        with_emu taskset -c "$CPU" "$BUILD/bench/gst_bench" "$STEP_OUT/gst.json" "$SECONDS_PER_RUN" "$PAIRS"
}

step_view() {
    need "$BUILD/viewer/senvora-view" "senvora-view is not built"
    need_emu
    PYTHONPATH="$ROOT/emulator/python" with_emu "$PY" "$ROOT/bench/view_bench.py" \
        "$BUILD/viewer/senvora-view" "$STEP_OUT/view.json" "$SECONDS_PER_RUN" "$PAIRS"
}

# The rate a program sees under the runner (the bus in senvora-emu, the
# program a child) against capture in the process that owns the bus: 1080p
# YUV, neither pinned, taking turns so that the machine's load weighs on
# both; the summary compares the two runs of each pair.
step_child() {
    need "$BUILD/bench/e2e_bench" "no e2e_bench (the emulator is not built)"
    need "$BUILD/emulator/senvora-emu" "senvora-emu is not built"
    need "$BUILD/tools/senvora-capture" "senvora-capture is not built"
    need_emu
    for pair in $(seq "$PAIRS"); do
        with_emu "$BUILD/bench/e2e_bench" --benchmark_filter='^e2e/usb3/yuv1080p/boards:1/' \
            --benchmark_out="$STEP_OUT/inproc_$pair.json" --benchmark_out_format=json
        timeout -k 5 60 "$BUILD/emulator/senvora-emu" --board usb3,width=1920,height=1080,format=yuv -- \
            "$BUILD/tools/senvora-capture" -W 1920 -H 1080 -F yuv --seconds 3 --save none --quiet \
            > "$STEP_OUT/child_$pair.txt" 2>&1 || true
        cat "$STEP_OUT/child_$pair.txt"
    done
}

# ---------------------------------------------------------------------------
# The machinery.

# Sends SIGKILL to process group $1 if anything is left in it (dash's kill
# takes no group).
kill_group() {
    "$PY" -c 'import os, signal, sys
try:
    os.killpg(int(sys.argv[1]), signal.SIGKILL)
except ProcessLookupError:
    pass' "$1"
}

# step NAME LIMIT_SECONDS COMMAND [ARG...]: runs COMMAND (a step_ function
# above or any program) in a fresh copy of this script under `timeout -k`,
# with STEP_OUT=results/NAME emptied first, and records in steps.txt
# "NAME STATUS SECONDS LIMIT" (STATUS: ok, skipped, failed:RC, timeout).
step() {
    name=$1 limit=${BENCH_LIMIT:-$2}
    shift 2
    if [ -n "${BENCH_ONLY:-}" ]; then
        case " $BENCH_ONLY " in *" $name "*) ;; *) echo "$name notrun 0 $limit" >> "$OUT/steps.txt"; return 0 ;; esac
    fi
    echo "== $name (limit ${limit} s)"
    [ "${BENCH_HANG:-}" = "$name" ] && set -- hang
    [ "${BENCH_FAIL:-}" = "$name" ] && set -- false
    rm -rf "$OUT/$name"
    mkdir -p "$OUT/$name"
    t0=$(date +%s)
    # timeout makes itself the leader of a process group that holds the
    # step. At the limit it sends SIGTERM to the group and SIGKILL later, but
    # only while its own child lives: when the step's shell dies of SIGTERM
    # and a program it started blocks signals, timeout returns at once and
    # the program lives on. So the group is killed once timeout returns,
    # whatever remains of it.
    STEP_OUT=$OUT/$name timeout -k "$KILL_AFTER" "$limit" "$SELF" --exec "$BUILD" "$@" < /dev/null &
    STEP_PGID=$!
    wait $STEP_PGID
    rc=$?
    kill_group "$STEP_PGID"
    STEP_PGID=
    t=$(($(date +%s) - t0))
    case $rc in
        0) status=ok ;;
        77) status=skipped ;;
        124|137) status=timeout ;;   # ended by SIGTERM at the limit, or by SIGKILL after it
        *) status=failed:$rc ;;
    esac
    [ $status = ok ] || echo "== $name: $status after $t s"
    echo "$name $status $t $limit" >> "$OUT/steps.txt"
}

if [ "${1:-}" = --exec ]; then
    # One step's command, in the copy of the script that `step` started.
    setup "$2"
    shift 2
    export STEP_OUT
    "$@"
    exit $?
fi

setup "${1:-}"
mkdir -p "$OUT"
: > "$OUT/steps.txt"
# Interrupted (Ctrl-C reaches this script, not the step's own group): the
# running step's group goes with it.
STEP_PGID=
trap '[ -n "$STEP_PGID" ] && kill_group "$STEP_PGID"; exit 130' INT TERM HUP

# The steps, in order: NAME, time limit in seconds, what runs. A new
# benchmark is one line here (and, if it needs more than one command, a
# step_ function above) and its section in bench/summary.py.
step assemblers-1      900 step_assemblers 1
step assemblers-2      900 step_assemblers 2
step assemblers-3      900 step_assemblers 3
step sweep             600 step_sweep
step log               300 step_log
step callgrind         900 step_callgrind
step e2e               900 step_e2e
step capture-pinned    600 step_capture_pinned
step capture-transfers 900 step_capture_transfers
step boards           1200 step_boards
step vga8              300 step_vga8
step python            600 step_python
step python-profile    600 step_python_profile
step python-pairs      600 step_python_pairs
step gst               300 step_gst
step view              600 step_view
step child             900 step_child

echo
echo "================ summary ================"
"$PY" "$ROOT/bench/summary.py" "$OUT"
