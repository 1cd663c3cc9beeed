#!/bin/sh
# Runs every benchmark and prints a summary against the targets.
#   bench/run.sh [BUILD_DIR]      (default build-bench; `make bench` builds it)
# Results (Google Benchmark JSON, callgrind figures, Python JSON) go to
# BUILD_DIR/bench/results/, the frame-size plot to docs/performance.png.
# Environment: BENCH_CPU, the CPU the pinned runs use (default: the last one).
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-build-bench}
case $BUILD in /*) ;; *) BUILD=$ROOT/$BUILD ;; esac
OUT=$BUILD/bench/results
PY=/usr/bin/python3
mkdir -p "$OUT"
[ -x "$BUILD/bench/assemblers_bench" ] || { echo "no $BUILD/bench/assemblers_bench: build with -DSENVORA_BUILD_BENCH=ON" >&2; exit 1; }
CPU=${BENCH_CPU:-$(($(nproc) - 1))}

# The environment that lets a process see emulated boards (from the build).
SENVORA_EMU_TEST_ENV=""
[ -f "$BUILD/bench/bench_env.sh" ] && . "$BUILD/bench/bench_env.sh"
emu_env() {
    # SENVORA_EMU_TEST_ENV is a CMake list of NAME=VALUE.
    printf '%s\n' "$SENVORA_EMU_TEST_ENV" | tr ';' '\n' | sed '/^$/d'
}
with_emu() {
    # Runs "$@" with the emulator's environment added.
    ( IFS='
'
      for kv in $(emu_env); do export "$kv"; done
      unset IFS
      "$@" )
}

echo "== assemblers against memcpy (pinned to CPU $CPU)"
taskset -c "$CPU" "$BUILD/bench/assemblers_bench" \
    --benchmark_out="$OUT/assemblers.json" --benchmark_out_format=json \
    --benchmark_counters_tabular=true
# Where the kernel places a process's buffers moves the ratios by a few per
# cent from one process to the next: two more processes run the streams, and
# the summary takes each stream's median over the three.
for run in 2 3; do
    echo "== assemblers against memcpy, process $run of 3 (streams only)"
    taskset -c "$CPU" "$BUILD/bench/assemblers_bench" --benchmark_filter='^(header|marker)/' \
        --benchmark_out="$OUT/assemblers_$run.json" --benchmark_out_format=json \
        --benchmark_counters_tabular=true
done

echo "== log calls against the same loops without them (pinned to CPU $CPU)"
taskset -c "$CPU" "$BUILD/bench/log_bench" --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true \
    --benchmark_report_aggregates_only=true --benchmark_out="$OUT/log.json" --benchmark_out_format=json

echo "== callgrind: instructions outside memcpy"
: > "$OUT/callgrind.txt"
if command -v valgrind >/dev/null; then
    for s in marker/yuv1080p marker/raw4k16 marker/jpeg1080p header/yuv1080p header/raw4k16 header/jpeg1080p; do
        tmp=$(mktemp -d)
        valgrind --tool=callgrind --callgrind-out-file="$tmp/asm" \
            --toggle-collect='stream_assemble_*' \
            "$BUILD/bench/assemblers_bench" --callgrind "$s" 2 >/dev/null 2>&1
        valgrind --tool=callgrind --callgrind-out-file="$tmp/copy" \
            --toggle-collect='*memcpyPass*' \
            "$BUILD/bench/assemblers_bench" --callgrind "$s" 2 memcpy >/dev/null 2>&1
        # Totals of the collected part and the share inside memcpy/memmove.
        for f in asm copy; do
            callgrind_annotate --auto=no --threshold=100 "$tmp/$f" 2>/dev/null | awk -v s="$s" -v k="$f" '
                /PROGRAM TOTALS/ { gsub(",", "", $1); tot = $1 }
                /mem(cpy|move)|copy_streaming/ && !/PROGRAM/ { gsub(",", "", $1); mc += $1 }
                END { printf "%s %s %d %d\n", s, k, tot, mc }'
        done >> "$OUT/callgrind.txt"
        rm -rf "$tmp"
    done
else
    echo "valgrind not installed: skipped"
fi

if [ -x "$BUILD/bench/e2e_bench" ]; then
    echo "== end to end through libusb and emulated boards"
    with_emu "$BUILD/bench/e2e_bench" \
        --benchmark_out="$OUT/e2e.json" --benchmark_out_format=json --benchmark_counters_tabular=true
    echo "== end to end, one board, pinned to CPU $CPU"
    # The repetitions of the two interleaved, so that a drift of the shared
    # machine's load weighs on both.
    with_emu taskset -c "$CPU" "$BUILD/bench/e2e_bench" \
        --benchmark_filter='^(raw|e2e)/usb3/yuv1080p(/iterations|/copy/|/boards:1/)' \
        --benchmark_enable_random_interleaving=true \
        --benchmark_out="$OUT/e2e_pinned.json" --benchmark_out_format=json --benchmark_counters_tabular=true
else
    echo "== end to end: skipped (no e2e_bench; the emulator is not built)"
fi

if [ -d "$BUILD/Python_SDK" ] && [ -n "$SENVORA_EMU_TEST_ENV" ]; then
    echo "== Python frame functions (pinned to CPU $CPU, as the C figure it is compared with)"
    PYTHONPATH="$BUILD/Python_SDK:$ROOT/emulator/python" with_emu taskset -c "$CPU" \
        "$PY" "$ROOT/bench/python_bench.py" "$OUT/python.json"
    if command -v valgrind >/dev/null; then
        echo "== Python: the first read after a capture, under callgrind's cache simulation"
        # Collected only inside readImage and del; the last-level cache as
        # large as the one a core shares here. Per object file: instructions
        # and misses, summed over the run (first: 10 reads right after a
        # capture; queued: 10 of those and 40 from the backlog).
        for m in first queued; do
            PYTHONPATH="$BUILD/Python_SDK:$ROOT/emulator/python" with_emu valgrind --tool=callgrind \
                --cache-sim=yes --LL=33554432,16,64 --callgrind-out-file="$OUT/pyread_$m.callgrind" \
                --toggle-collect='*Py_Senvora_readImage*' --toggle-collect='*Py_Senvora_del*' \
                "$PY" "$ROOT/bench/python_first_read_profile.py" $m raw4k16 10 >/dev/null 2>&1 &
        done
        wait
        for m in first queued; do
            callgrind_annotate --auto=no --threshold=100 --show=Ir,ILmr,DLmr,DLmw "$OUT/pyread_$m.callgrind" 2>/dev/null |
                sed -E 's/\( *[0-9.]+%\)//g' | awk -v m=$m '/\[/ && !/PROGRAM/ {
                    o = $NF; gsub(/[][]/, "", o); n = split(o, a, "/"); o = a[n]
                    for (i = 1; i <= 4; i++) { v = $i; gsub(",", "", v); if (v == ".") v = 0; s[o, i] += v }
                    objs[o] = 1 }
                    END { for (o in objs) printf "%s %s %d %d %d %d\n", m, o, s[o, 1], s[o, 2], s[o, 3], s[o, 4] }'
        done > "$OUT/pyread_callgrind.txt"
    fi
    # Both loops wait on the emulated board, whose rate drifts with the
    # machine's load: C and Python capture take turns, and the summary
    # compares the two runs of each pair.
    if [ -x "$BUILD/bench/e2e_bench" ]; then
        for pair in 1 2 3; do
            echo "== capture, C then Python, pair $pair of 3 (pinned to CPU $CPU)"
            with_emu taskset -c "$CPU" "$BUILD/bench/e2e_bench" \
                --benchmark_filter='^e2e/usb3/yuv1080p/boards:1/' \
                --benchmark_out="$OUT/pair_c_$pair.json" --benchmark_out_format=json
            PYTHONPATH="$BUILD/Python_SDK:$ROOT/emulator/python" with_emu taskset -c "$CPU" \
                "$PY" "$ROOT/bench/python_bench.py" --capture-only "$OUT/pair_py_$pair.json"
            PYTHONPATH="$BUILD/Python_SDK:$ROOT/python:$ROOT/emulator/python" with_emu taskset -c "$CPU" \
                "$PY" "$ROOT/bench/package_bench.py" --array "$OUT/pair_pkg_$pair.json"
        done
    fi
else
    echo "== Python: skipped (module or emulator not built)"
fi

if [ -x "$BUILD/bench/gst_bench" ]; then
    echo "== senvorasrc ! fakesink against the C capture loop, 5 pairs (pinned to CPU $CPU)"
    rm -f "$OUT/gst-registry.bin"
    GST_PLUGIN_PATH="$BUILD/gstreamer/plugin" GST_REGISTRY="$OUT/gst-registry.bin" GST_REGISTRY_FORK=no \
        with_emu taskset -c "$CPU" "$BUILD/bench/gst_bench" "$OUT/gst.json" 3 5
fi

if [ -x "$BUILD/viewer/senvora-view" ] && [ -n "$SENVORA_EMU_TEST_ENV" ]; then
    echo "== senvora-view: preview against capture, 1080p YUV; 50 clients on 720p"
    PYTHONPATH="$ROOT/emulator/python" with_emu "$PY" "$ROOT/bench/view_bench.py" \
        "$BUILD/viewer/senvora-view" "$OUT/view.json"
fi

# The rate a program sees under the runner (the bus in senvora-emu, the
# program a child) against capture in the process that owns the bus: 1080p
# YUV, neither pinned, taking turns so that the machine's load weighs on
# both; the summary compares the two runs of each pair.
if [ -x "$BUILD/bench/e2e_bench" ] && [ -x "$BUILD/emulator/senvora-emu" ] && [ -x "$BUILD/tools/senvora-capture" ]; then
    for pair in 1 2 3; do
        echo "== a program under senvora-emu against in-process capture, 1080p YUV, pair $pair of 3"
        with_emu "$BUILD/bench/e2e_bench" --benchmark_filter='^e2e/usb3/yuv1080p/boards:1/' \
            --benchmark_out="$OUT/child_inproc_$pair.json" --benchmark_out_format=json
        timeout -k 5 60 "$BUILD/emulator/senvora-emu" --board usb3,width=1920,height=1080,format=yuv -- \
            "$BUILD/tools/senvora-capture" -W 1920 -H 1080 -F yuv --seconds 3 --save none --quiet \
            > "$OUT/child_$pair.txt" 2>&1 || true
        cat "$OUT/child_$pair.txt"
    done
fi

echo "== plot"
"$PY" "$ROOT/bench/plot.py" "$OUT/assemblers.json" "$ROOT/docs/performance.png" || echo "plot failed"

echo
echo "================ summary ================"
# One section per benchmark: load its results from $OUT (load() for Google
# Benchmark JSON), print its figures, and call check(what, value, target) for
# each target; the last line counts the targets met. A new benchmark adds its
# run above and its section below, before the count.
"$PY" - "$OUT" <<'EOF'
import json, os, sys
out = sys.argv[1]

def load(name):
    p = os.path.join(out, name)
    return json.load(open(p))["benchmarks"] if os.path.exists(p) else []

def short(name):
    return name.split("/min_time")[0].split("/iterations")[0].replace("/manual_time", "")

verdicts = []
def check(what, value, target, fmt="%.3f", higher=True):
    ok = value >= target if higher else value < target
    verdicts.append(ok)
    print("  %-66s %s  target %s %s  %s" % (what, fmt % value, ">=" if higher else "<", fmt % target,
                                            "ok" if ok else "MISSED"))

print("assemblers, memcpy time / assembler time (same chunks, same six slots),")
print("median of three processes (lowest and highest in brackets):")
runs = {}
for name in ("assemblers.json", "assemblers_2.json", "assemblers_3.json"):
    for b in load(name):
        n = short(b["name"])
        if n.startswith("sweep"):
            continue
        if b.get("error_occurred") or "ratio" not in b:
            print("  %-46s ERROR %s" % (n, b.get("error_message")))
            verdicts.append(False)
            continue
        runs.setdefault(n, []).append(b)
for n, bs in runs.items():
    bs.sort(key=lambda b: b["ratio"])
    mid = bs[len(bs) // 2]
    target = 0.95 if (n.startswith("header") or n.endswith("warm")) else 0.90
    check("%s (%.1f GB/s vs %.1f) [%.3f %.3f]" % (n, mid["asm_GBps"], mid["memcpy_GBps"], bs[0]["ratio"],
                                                  bs[-1]["ratio"]), mid["ratio"], target)

cg = os.path.join(out, "callgrind.txt")
if os.path.exists(cg) and os.path.getsize(cg):
    rows = {}
    for line in open(cg):
        s, k, tot, mc = line.split()
        rows.setdefault(s, {})[k] = (int(tot), int(mc))
    print("callgrind, instructions of the assembler outside memcpy / memcpy's instructions for the same copy:")
    for s, r in rows.items():
        if "asm" not in r or "copy" not in r or not r["copy"][1]:
            continue
        outside = r["asm"][0] - r["asm"][1]
        check("%s (%d Ir outside memcpy)" % (s, outside), 100.0 * outside / r["copy"][1], 1.0,
              fmt="%.2f%%", higher=False)

logs = {short(b["name"]).replace("_median", ""): b["cpu_time"] for b in load("log.json")
        if b.get("aggregate_name") == "median"}
if logs:
    print("log calls, a disabled level against the same loop without the call (median ns per iteration):")
    check("disabled line, extra ns per call (%.2f vs %.2f ns)" % (logs["log/tight/disabled"], logs["log/tight/reference"]),
          logs["log/tight/disabled"] - logs["log/tight/reference"], 0.5, fmt="%.2f", higher=False)
    check("disabled line per 512-byte packet, reference / with the line (enabled: %.0f ns)" % logs["log/packet/enabled"],
          logs["log/packet/reference"] / logs["log/packet/disabled"], 0.97)

e2e = load("e2e.json") + load("e2e_pinned.json")
if e2e:
    print("end to end (frames of the emulated board through libusb and the library):")
    best = {}
    for b in load("e2e.json"):
        if b.get("run_type", "iteration") != "iteration":
            continue
        n = short(b["name"]).split("/repeats")[0]
        if n not in best or b.get("MBps", 0) > best[n].get("MBps", 0) or b.get("error_occurred"):
            best[n] = b
    for n, b in best.items():
        if b.get("error_occurred"):
            print("  %-46s ERROR %s" % (n, b.get("error_message")))
        elif n.startswith(("e2e", "paced")):
            print("  %-46s %7.1f MB/s %7.1f frames/s  lost %d, errors %d, host %.3f CPU s/GB, process %.3f CPU s/GB"
                  % (n, b["MBps"], b["frames_per_s"], b.get("lost", 0), b.get("errors", 0),
                     b["host_cpu_s_per_GB"], b["process_cpu_s_per_GB"]))
        elif n.startswith("rawcopy") or n.startswith("raw") and "/copy" in n:
            print("  %-46s %7.1f MB/s  (plain libusb, one copy per byte into frame slots%s)"
                  % (n, b["MBps"], ", a context and a thread per board" if n.startswith("rawcopy") else ""))
        elif n.startswith("raw"):
            print("  %-46s %7.1f MB/s  (plain libusb, no decoding: the board's ceiling)" % (n, b["MBps"]))
        elif n.startswith("latency"):
            print("  %-46s median %.1f us, p99 %.1f us, max %.1f us over %d frames"
                  % (n, b["median_us"], b["p99_us"], b["max_us"], b["frames"]))
        elif n.startswith("limit"):
            print("  %-46s %d boards open under 16 MiB of usbfs memory, the next: %s"
                  % (n, b["opened"], b.get("label", "")))
    pinned = {}
    for b in load("e2e_pinned.json"):
        n = short(b["name"]).split("/repeats")[0]
        if b.get("run_type", "iteration") == "iteration" and not b.get("error_occurred") and \
                (n not in pinned or b["MBps"] > pinned[n]["MBps"]):
            pinned[n] = b
    for n, b in pinned.items():
        print("  %-46s %7.1f MB/s  (pinned to one CPU, best of 3)" % (n, b["MBps"]))
    raw = pinned.get("raw/usb3/yuv1080p", {}).get("MBps", 0)
    rawCopy = pinned.get("raw/usb3/yuv1080p/copy", {}).get("MBps", 0)
    one = max([b["MBps"] for n, b in pinned.items() if n.startswith("e2e")] + [0])
    if raw:
        check("emulated board alone, one board (MB/s)", raw, 500, fmt="%.0f")
        check("capture / plain libusb, one board", one / raw, 0.90)
    if rawCopy:
        print("  %-66s %.3f" % ("capture / plain libusb with one copy per byte, one board (pinned)", one / rawCopy))
    loose = max([b.get("MBps", 0) for n, b in best.items() if n == "raw/usb3/yuv1080p" and not b.get("error_occurred")] + [0])
    if loose:
        check("emulated board alone, one board, unpinned (MB/s)", loose, 500, fmt="%.0f")

    def ok(n):
        return n in best and not best[n].get("error_occurred")

    # Large transfers: capture against plain libusb with the same transfers,
    # best of three each, unpinned.
    # Against plain libusb the library adds its one copy per image byte,
    # which shares the memory bus with the emulated board's own writes;
    # plain libusb that makes the same copy is what the library itself is
    # judged against.
    for size, rawn, capn in (("128 KiB", "raw/usb3/yuv1080p", "e2e/usb3/yuv1080p/boards:1"),
                             ("256 KiB", "raw/usb3/yuv1080p/transfer:256KiB",
                              "e2e/usb3/yuv1080p/transfer:256KiB/boards:1")):
        if ok(rawn) and ok(capn):
            print("  %-66s %.3f" % ("capture / plain libusb, %s transfers (%.0f / %.0f MB/s)"
                                    % (size, best[capn]["MBps"], best[rawn]["MBps"]),
                                    best[capn]["MBps"] / best[rawn]["MBps"]))
        if ok(rawn + "/copy") and ok(capn):
            check("capture / plain libusb with one copy per byte, %s transfers (%.0f / %.0f MB/s)"
                  % (size, best[capn]["MBps"], best[rawn + "/copy"]["MBps"]),
                  best[capn]["MBps"] / best[rawn + "/copy"]["MBps"], 0.95)

    # Boards that add up. The cores the process had decide what unpaced
    # boards can reach; paced boards show whether the library keeps up with
    # every board at its own rate. Unpaced, the cameras on a libusb context
    # each carry the target; the reference is plain libusb with one copy per
    # byte, a context and a thread per board (rawcopy): what this machine
    # lets independent streams reach together.
    for kind, base, target in (("a context per camera", "e2e/usb3/yuv1080p/context:own/boards:%d", True),
                               ("libusb's default context", "e2e/usb3/yuv1080p/boards:%d", False),
                               ("paced at 90 frames/s", "paced/usb3/yuv1080p/fps:90/boards:%d", True)):
        one = best.get(base % 1)
        if not one or one.get("error_occurred"):
            continue
        cpus = int(one.get("cpus", 0))
        for k in (4, 8):
            b = best.get(base % k)
            if not b or b.get("error_occurred"):
                continue
            ratio = b["frames_per_s"] / one["frames_per_s"]
            what = "%d boards / 1 board, frames/s, %s (%d CPUs)" % (k, kind, cpus)
            if k == 4 and target:
                check(what, ratio, 3.5, fmt="%.2f")
            else:
                print("  %-66s %.2f" % (what, ratio))
            check("%d boards, %s: frames lost" % (k, kind), b.get("lost", 0), 1, fmt="%d", higher=False)
            check("%d boards, %s: capture errors" % (k, kind), b.get("errors", 0), 1, fmt="%d", higher=False)
    ref1 = best.get("rawcopy/usb3/yuv1080p/boards:1")
    for k in (4, 8):
        ref = best.get("rawcopy/usb3/yuv1080p/boards:%d" % k)
        if not ref1 or not ref or ref1.get("error_occurred") or ref.get("error_occurred"):
            continue
        print("  %-66s %.2f" % ("%d boards / 1 board, plain libusb with one copy, a context per board" % k,
                                ref["MBps"] / ref1["MBps"]))
        for kind, base in (("a context per camera", "e2e/usb3/yuv1080p/context:own/boards:%d"),
                           ("libusb's default context", "e2e/usb3/yuv1080p/boards:%d")):
            b = best.get(base % k)
            if not b or b.get("error_occurred"):
                continue
            what = "%d boards, capture (%s) / plain libusb with one copy (%.0f / %.0f MB/s)" % (
                k, kind, b["MBps"], ref["MBps"])
            if kind == "a context per camera":
                check(what, b["MBps"] / ref["MBps"], 0.90)
            else:
                print("  %-66s %.3f" % (what, b["MBps"] / ref["MBps"]))
    v1, v4 = best.get("e2e/usb3/vga8/boards:1"), best.get("e2e/usb3/vga8/boards:4")
    if v1 and v4 and not v1.get("error_occurred") and not v4.get("error_occurred"):
        print("  %-66s %.2f" % ("4 boards / 1 board, frames/s, vga8 (frames that stay in the caches)",
                                v4["frames_per_s"] / v1["frames_per_s"]))
    lim = best.get("limit/usb3/yuv1080p/boards:8")
    if lim and not lim.get("error_occurred"):
        refusedClearly = lim.get("label") == "USB_CAMERA_USBFS_MEMORY_ERROR" or lim["opened"] == 8
        check("8 boards under the default usbfs limit: all open or refused with USB_CAMERA_USBFS_MEMORY_ERROR",
              1 if refusedClearly else 0, 1, fmt="%d")

py = os.path.join(out, "python.json")
if os.path.exists(py):
    p = json.load(open(py))
    print("Python:")
    for r in p["read_del"]:
        check("readImage+del, %s, queued frames (us)" % r["frame"], r["median_us"], 5.0, fmt="%.2f", higher=False)
        check("readImage+del, %s, first after capture (us)" % r["frame"], r["first_after_capture_median_us"],
              5.0, fmt="%.2f", higher=False)
        if "stand_in_after_capture_median_us" in r:
            print("  %-66s %.2f us (the module's share of the first read: %.2f us)"
                  % ("plain-Python stand-in, %s, first after capture" % r["frame"],
                     r["stand_in_after_capture_median_us"],
                     r["first_after_capture_median_us"] - r["stand_in_after_capture_median_us"]))
    prof = os.path.join(out, "pyread_callgrind.txt")
    if os.path.exists(prof) and os.path.getsize(prof):
        rows = {}
        for line in open(prof):
            m, o, ir, ilm, dlmr, dlmw = line.split()
            rows.setdefault(m, {})[o] = (int(ir), int(ilm) + int(dlmr) + int(dlmw))
        if "first" in rows and "queued" in rows:
            first = rows["first"]
            ir1 = sum(v[0] for v in first.values()) / 10.0
            ll1 = sum(v[1] for v in first.values()) / 10.0
            irq = (sum(v[0] for v in rows["queued"].values()) - 10 * ir1) / 40.0
            llq = (sum(v[1] for v in rows["queued"].values()) - 10 * ll1) / 40.0
            def share(pred):
                return 100.0 * sum(v[1] for o, v in first.items() if pred(o)) / max(1, 10 * ll1)
            print("  %-66s %.0f instructions, %.0f last-level misses" % (
                "first readImage+del after a raw4k16 capture (callgrind)", ir1, ll1))
            print("  %-66s %.0f instructions, %.0f last-level misses" % ("readImage+del from the backlog", irq, llq))
            print("  %-66s interpreter %.0f%%, module %.0f%%, library %.0f%%, libc %.0f%%" % (
                "first read's last-level misses by object",
                share(lambda o: o.startswith("python") or o.startswith("libpython")),
                share(lambda o: o.startswith("SenvoraSDK")), share(lambda o: o.startswith("libsenvora")),
                share(lambda o: o.startswith("libc"))))
    for r in p.get("loop", []):
        print("  capture loop, %-9s readImage+del %.2f us per frame (median), thread CPU %.1f us per frame"
              % (r["frame"], r["read_del_median_us"], r["thread_cpu_per_frame_us"]))
    c = p["capture"]
    print("  capture from Python: %.1f MB/s, %.1f frames/s (best of 3)" % (c["MBps"], c["frames_per_s"]))
    def best_c(name):
        rs = [b["MBps"] for b in load(name) if b.get("run_type", "iteration") == "iteration"
              and not b.get("error_occurred")
              and short(b["name"]).split("/repeats")[0] == "e2e/usb3/yuv1080p/boards:1"]
        return max(rs) if rs else 0
    ratios = []
    for pair in (1, 2, 3):
        pp = os.path.join(out, "pair_py_%d.json" % pair)
        ref = best_c("pair_c_%d.json" % pair)
        if ref and os.path.exists(pp):
            mb = json.load(open(pp))["capture"]["MBps"]
            ratios.append(mb / ref)
            print("  pair %d: C %.1f MB/s, Python %.1f MB/s, ratio %.3f" % (pair, ref, mb, mb / ref))
    if ratios:
        ratios.sort()
        check("Python capture / C capture (usb3 yuv1080p, pinned), median of %d pairs [%.3f %.3f]"
              % (len(ratios), ratios[0], ratios[-1]), ratios[len(ratios) // 2], 0.95)
    # The senvora package's frames() iterator against the same C runs.
    pkg = [(json.load(open(os.path.join(out, "pair_pkg_%d.json" % k)))["capture"]["MBps"], best_c("pair_c_%d.json" % k))
           for k in (1, 2, 3) if os.path.exists(os.path.join(out, "pair_pkg_%d.json" % k))]
    pkg = sorted(mb / ref for mb, ref in pkg if ref)
    if pkg:
        check("senvora frames() / C capture (usb3 yuv1080p, pinned), median of %d pairs [%.3f %.3f]"
              % (len(pkg), pkg[0], pkg[-1]), pkg[len(pkg) // 2], 0.95)
gst = os.path.join(out, "gst.json")
if os.path.exists(gst):
    pairs = [p for p in json.load(open(gst))["pairs"] if p["c_fps"] > 0]
    ratios = sorted(p["gst_fps"] / p["c_fps"] for p in pairs)
    if ratios:
        print("GStreamer (usb3 yuv1080p, pinned):")
        check("senvorasrc ! fakesink / C capture loop, median of %d pairs [%.3f %.3f]"
              % (len(ratios), ratios[0], ratios[-1]), ratios[len(ratios) // 2], 0.95)
import re
childs = []
for pair in (1, 2, 3):
    txt = os.path.join(out, "child_%d.txt" % pair)
    if not os.path.exists(txt):
        continue
    m = re.search(r"([0-9.]+) MB/s", open(txt).read())
    inproc = [b["MBps"] for b in load("child_inproc_%d.json" % pair) if b.get("run_type", "iteration") == "iteration"
              and not b.get("error_occurred")]
    if m and inproc:
        childs.append((float(m.group(1)), max(inproc)))
if childs:
    print("A program under senvora-emu (senvora-capture, 1080p YUV) against capture in the bus's own process:")
    for k, (c, i) in enumerate(childs):
        print("  pair %d: child %.1f MB/s, in-process %.1f MB/s, ratio %.3f" % (k + 1, c, i, c / i))
    ratios = sorted(c / i for c, i in childs)
    rates = sorted(c for c, _ in childs)
    check("child / in-process capture, median of %d pairs [%.3f %.3f]" % (len(ratios), ratios[0], ratios[-1]),
          ratios[len(ratios) // 2], 0.8)
    check("child capture MB/s, median (a real USB 3 link: 400)", rates[len(rates) // 2], 400, fmt="%.1f")
vw = os.path.join(out, "view.json")
if os.path.exists(vw):
    v = json.load(open(vw))
    print("senvora-view, 1080p YUV, a client pulling previews as the page does (960x540, 1:1, the page in Chromium):")
    for case in [c for c in ("page", "full", "browser") if c in v["paced60"]]:
        r = v["paced60"][case]
        check("preview images/s, %s, 60 frames/s board" % case, r["preview_per_s"], 25, fmt="%.1f")
        check("capture frames/s meanwhile (lost %d)" % (r["board_dropped"] + r["library_lost"]),
              r["capture_fps"] if r["board_dropped"] + r["library_lost"] == 0 else 0, 59.0, fmt="%.1f")
    u = v["unpaced"]
    check("capture with / without a page's preview, unpaced board (%.0f / %.0f frames/s)"
          % (u["page"]["capture_fps"], u["alone"]["capture_fps"]), u["page"]["capture_fps"] / u["alone"]["capture_fps"], 0.80)
    if "paced30_720p" in v:
        m = v["paced30_720p"]
        c = m["clients50"]
        print("senvora-view, 720p YUV at 30 frames/s, 50 preview clients at once (640x360, one address each):")
        check("capture frames/s with 50 clients (alone %.1f; lost %d)"
              % (m["alone"]["capture_fps"], c["board_dropped"] + c["library_lost"]),
              c["capture_fps"] if c["board_dropped"] + c["library_lost"] == 0 else 0, 29.5, fmt="%.1f")
        print("  previews: %.1f images/s in all, %.1f for the slowest client; viewer CPU %.2f s/s"
              % (c["preview_per_s"], c["preview_per_client_min"], c["viewer_cpu_per_s"]))
print("%d of %d figures within target" % (sum(verdicts), len(verdicts)))
EOF
