#!/usr/bin/python3
"""The summary of a bench/run.sh run: every figure with its target.

    summary.py RESULTS_DIR

RESULTS_DIR holds steps.txt (one line per step: NAME STATUS SECONDS LIMIT)
and a directory per step with what it wrote. Every figure that has a target
is printed whether or not it was measured: a figure of a step that did not
finish is "not measured" with the step's name and what happened to it. A
ratio comes from alternating pairs (bench/pairs.py, or pairs made inside one
process): its median decides the target, its lowest and highest pair are in
brackets, and a figure whose pairs fall on both sides of its target is
flagged "unsettled". The last lines count the figures measured, within
target, missed, unsettled and not measured, and name the steps that did not
finish.

A new step adds a section: a function below that reads its step's results
and calls check() for each figure with a target (value None when the step
gave nothing), added to SECTIONS.
"""
import json
import os
import statistics
import sys

MIN_PAIRS = 5  # fewer complete pairs than this: the ratio is not measured


class Ratio:
    """A figure from pairs: the median, the lowest and highest pair."""

    def __init__(self, values):
        v = sorted(values)
        self.n, self.median, self.lo, self.hi = len(v), statistics.median(v), v[0], v[-1]

    def text(self, fmt="%.3f"):
        return "%s [%s %s, %d pairs]" % (fmt % self.median, fmt % self.lo, fmt % self.hi, self.n)


class Run:
    def __init__(self, out):
        self.out = out
        self.steps = {}  # name: (status, seconds, limit)
        self.order = []
        path = os.path.join(out, "steps.txt")
        if os.path.exists(path):
            for line in open(path):
                f = line.split()
                if len(f) >= 4:
                    self.steps[f[0]] = (f[1], int(f[2]), int(f[3]))
                    self.order.append(f[0])
        self.counts = dict(measured=0, ok=0, missed=0, unsettled=0, unmeasured=0)
        self.unmeasured_steps = set()

    def why(self, step):
        """Why a step's figures are missing: what happened to the step."""
        if step not in self.steps:
            return "step %s: not in this run" % step
        status, seconds, limit = self.steps[step]
        if status == "ok":
            return "step %s: no figure in its results" % step
        if status == "timeout":
            return "step %s: ended at its %d s limit" % (step, limit)
        if status == "notrun":
            return "step %s: not run (BENCH_ONLY)" % step
        if status == "skipped":
            return "step %s: skipped, see its output" % step
        return "step %s: %s after %d s" % (step, status.replace(":", " with exit status "), seconds)

    def ok(self, step):
        return self.steps.get(step, ("",))[0] == "ok"

    def path(self, step, name):
        return os.path.join(self.out, step, name)

    def json(self, step, name):
        """A step's JSON file, or None when the step did not finish."""
        p = self.path(step, name)
        if not self.ok(step) or not os.path.exists(p):
            return None
        try:
            return json.load(open(p))
        except ValueError:
            return None

    def gbench(self, step, name):
        """The benchmarks of a Google Benchmark JSON file of a step ([] if none)."""
        d = self.json(step, name)
        return d.get("benchmarks", []) if d else []

    def rounds(self, step, name="pairs.json"):
        """The complete rounds of a bench/pairs.py file: [{member: figures}]."""
        d = self.json(step, name)
        if not d:
            return []
        return [r["results"] for r in d["rounds"] if all(v is not None for v in r["results"].values())]

    def check(self, what, value, target, higher=True, fmt="%.3f", why=None):
        """One figure against its target. value: a number, a Ratio, or None
        (not measured, for reason why)."""
        if value is None:
            self.counts["unmeasured"] += 1
            print("  %-70s not measured (%s)  target %s %s" % (what, why or "no result", ">=" if higher else "<",
                                                              fmt % target))
            return
        meets = (lambda v: v >= target) if higher else (lambda v: v < target)
        if isinstance(value, Ratio):
            shown, verdict_value = value.text(fmt), value.median
            unsettled = meets(value.lo) != meets(value.hi)
        else:
            shown, verdict_value, unsettled = fmt % value, value, False
        ok = meets(verdict_value)
        self.counts["measured"] += 1
        self.counts["ok" if ok else "missed"] += 1
        self.counts["unsettled"] += unsettled
        print("  %-70s %s  target %s %s  %s%s" % (what, shown, ">=" if higher else "<", fmt % target,
                                                 "ok" if ok else "MISSED", ", unsettled" if unsettled else ""))

    def note(self, what, value):
        """A figure without a target (printed, not counted; None: nothing to print)."""
        if value is not None:
            print("  %-70s %s" % (what, value))


def short(name):
    return name.split("/min_time")[0].split("/iterations")[0].replace("/manual_time", "").split("/repeats")[0]


def paired(rounds, f):
    """Ratio of f(round) over the rounds where f gives a value; None when
    fewer than MIN_PAIRS."""
    vals = []
    for r in rounds:
        try:
            v = f(r)
        except (KeyError, ZeroDivisionError, TypeError):
            v = None
        if v is not None:
            vals.append(v)
    return Ratio(vals) if len(vals) >= MIN_PAIRS else None


def ratio_of(a, b, key="MBps"):
    """f(round) for paired(): member a's figure over member b's."""
    return lambda r: r[a][key] / r[b][key]


def median_of(rounds, member, key="MBps"):
    vals = [r[member][key] for r in rounds if member in r]
    return statistics.median(vals) if vals else 0


def few(rounds):
    return "%d complete pairs, %d needed" % (len(rounds), MIN_PAIRS)


# ---------------------------------------------------------------------------
# Sections, one per benchmark.

ASM_STREAMS = ["%s/%s/%s" % (fr, s, t) for fr in ("header", "marker") for s in ("yuv1080p", "raw4k16", "jpeg1080p",
                                                                                 "jpegcif")
               for t in ("warm", "cold")]


def assemblers(run):
    print("assemblers: a copy with the same kind of stores (streaming where the assembler streams) time /")
    print("assembler time, pairs of the three processes pooled; memcpy time / assembler time printed:")
    steps = ["assemblers-%d" % k for k in (1, 2, 3)]
    pairs = {}
    for st in steps:
        p = run.path(st, "pairs.jsonl")
        if run.ok(st) and os.path.exists(p):
            for line in open(p):
                d = json.loads(line)
                pairs.setdefault(d["name"], []).extend(d["pairs"])
    why = "; ".join(run.why(s) for s in steps if not run.ok(s)) or None
    for n in ASM_STREAMS:
        ps = pairs.get(n, [])  # [assembler s, same-kind copy s, memcpy s]
        same = paired(ps, lambda p: p[1] / p[0])
        mc = paired(ps, lambda p: p[2] / p[0])
        target = 0.95 if (n.startswith("header") or n.endswith("warm")) else 0.90
        extra = ""
        if same:
            t = statistics.median([p[0] for p in ps])
            bytes_ = next((b["bytes_per_pass"] for st in steps for b in run.gbench(st, "assemblers.json")
                           if short(b["name"]) == n and "bytes_per_pass" in b), 0)
            if bytes_:
                extra = " (assembler %.1f GB/s)" % (bytes_ / t / 1e9)
        run.check(n + extra, same, target, why=why or (few(ps) if ps else None))
        run.note("  memcpy time / assembler time (not a target)", mc.text() if mc else None)


def callgrind(run):
    print("callgrind, the assembler's instructions outside its copy / the copy's own instructions")
    print("(collected inside the assembler's body; memcpy of the same transfers printed for scale):")
    d = run.json("callgrind", "callgrind.json") or {}
    for fr in ("marker", "header"):
        for s in ("yuv1080p", "raw4k16", "jpeg1080p", "jpegcif"):
            n = "%s/%s" % (fr, s)
            r = d.get(n)
            what = n
            value, why = None, run.why("callgrind")
            if r:
                outside = r["collected"] - r["copy"]
                if r["collected"] <= 10 * r["calls"] or not r["copy"]:
                    why = "collected %d instructions in %d calls: not the assembler's body" % (r["collected"], r["calls"])
                else:
                    value = 100.0 * outside / r["copy"]
                    what = "%s (%d Ir outside the copy; %.2f %% of memcpy's)" % (
                        n, outside, 100.0 * outside / r["memcpy"] if r.get("memcpy") else 0)
            run.check(what, value, 1.0, higher=False, fmt="%.2f%%", why=why)


def log(run):
    print("log calls, a disabled level against the same loop without the call (ns per iteration, pairs):")
    d = run.json("log", "log.json")
    ps = d["pairs"] if d else []
    why = run.why("log") if not d else few(ps)
    tight = paired(ps, lambda p: p["tight_disabled"] - p["tight_reference"])
    packet = paired(ps, lambda p: p["packet_reference"] / p["packet_disabled"])
    run.check("disabled line, extra ns per call", tight, 0.5, higher=False, fmt="%.2f", why=why)
    run.check("disabled line per 512-byte packet, reference / with the line", packet, 0.97, why=why)
    if ps:
        run.note("an enabled line per packet (ns, median)", "%.1f" % statistics.median(p["packet_enabled"] for p in ps))


def capture_pinned(run):
    print("capture, one board, pinned to one CPU (pairs of plain libusb, plain libusb with one copy, capture):")
    rs = run.rounds("capture-pinned")
    why = run.why("capture-pinned") if not run.ok("capture-pinned") else few(rs)
    if rs:
        for m in ("raw", "rawcopy", "capture"):
            run.note("  %s, median MB/s" % m, "%.0f" % median_of(rs, m))
    run.check("emulated board alone, one board, pinned (MB/s)", median_of(rs, "raw") if rs else None, 500,
              fmt="%.0f", why=why)
    run.check("capture / plain libusb with the same one copy, one board, pinned",
              paired(rs, ratio_of("capture", "rawcopy")), 0.90, why=why)
    r = paired(rs, ratio_of("capture", "raw"))
    run.note("capture / plain libusb without a copy (the bus's ceiling, not a target)", r.text() if r else None)


def capture_transfers(run):
    print("capture, one board, unpinned, 128 and 256 KiB transfers (pairs):")
    rs = run.rounds("capture-transfers")
    why = run.why("capture-transfers") if not run.ok("capture-transfers") else few(rs)
    if rs:
        for m in ("raw", "rawcopy", "capture", "ordinary", "raw256", "rawcopy256", "capture256"):
            run.note("  %s, median MB/s" % m, "%.0f" % median_of(rs, m))
    run.check("emulated board alone, one board, unpinned (MB/s)", median_of(rs, "raw") if rs else None, 500,
              fmt="%.0f", why=why)
    for size, sfx in (("128 KiB", ""), ("256 KiB", "256")):
        run.check("capture / plain libusb with the same one copy, %s transfers" % size,
                  paired(rs, ratio_of("capture" + sfx, "rawcopy" + sfx)), 0.95, why=why)
        r = paired(rs, ratio_of("capture" + sfx, "raw" + sfx))
        run.note("capture / plain libusb without a copy, %s (the bus's ceiling)" % size, r.text() if r else None)
    r = paired(rs, ratio_of("ordinary", "capture"))
    run.note("ring in ordinary memory / usbfs-mapped ring", r.text() if r else None)


def boards(run):
    print("boards that add up (pairs of 1, 4 and 8 boards: a libusb context per camera, libusb's default")
    print("context, and plain libusb with one copy and a context and a thread per board, which shares nothing):")
    rs = run.rounds("boards")
    why = run.why("boards") if not run.ok("boards") else few(rs)
    for k in (4, 8):
        run.check("%d boards, context per camera / share-nothing reference, MB/s" % k,
                  paired(rs, ratio_of("own%d" % k, "rawcopy%d" % k)), 0.90, why=why)
        # 3.5 of 4 boards' worth, as a share of what the reference reaches.
        scaling = paired(rs, lambda r, k=k: (r["own%d" % k]["MBps"] / r["own1"]["MBps"]) /
                         (r["rawcopy%d" % k]["MBps"] / r["rawcopy1"]["MBps"]))
        if k == 4:
            run.check("4 / 1 boards, context per camera, against the reference's 4 / 1", scaling, 3.5 / 4, why=why)
        else:
            run.note("8 / 1 boards, context per camera, against the reference's 8 / 1", scaling.text() if scaling else None)
        for kind, m in (("context per camera", "own"), ("default context", "default")):
            r = paired(rs, lambda r, k=k, m=m: r["%s%d" % (m, k)]["frames_per_s"] / r[m + "1"]["frames_per_s"])
            run.note("%d / 1 boards, frames/s, %s" % (k, kind), r.text("%.2f") if r else None)
        r = paired(rs, lambda r, k=k: r["rawcopy%d" % k]["MBps"] / r["rawcopy1"]["MBps"])
        run.note("%d / 1 boards, MB/s, share-nothing reference" % k, r.text("%.2f") if r else None)
        r = paired(rs, ratio_of("default%d" % k, "rawcopy%d" % k))
        run.note("%d boards, default context / share-nothing reference" % k, r.text() if r else None)
        for m, kind in (("own", "context per camera"), ("default", "default context")):
            lost = sum(r["%s%d" % (m, k)].get("lost", 0) for r in rs) if rs else None
            errors = sum(r["%s%d" % (m, k)].get("errors", 0) for r in rs) if rs else None
            run.check("%d boards, %s: frames lost, all runs" % (k, kind), lost, 1, higher=False, fmt="%d", why=why)
            run.check("%d boards, %s: capture errors, all runs" % (k, kind), errors, 1, higher=False, fmt="%d", why=why)


def vga8(run):
    print("vga8 (frames that stay in the caches), pairs:")
    rs = run.rounds("vga8")
    for k, m in ((4, "four"), (8, "eight")):
        r = paired(rs, ratio_of(m, "one", "frames_per_s"))
        run.note("%d / 1 boards, frames/s" % k, r.text("%.2f") if r else "- (%s)" % run.why("vga8"))


def e2e(run):
    print("end to end, figures that are not ratios (the median of a benchmark's runs):")
    bs = [b for b in run.gbench("e2e", "e2e.json") if b.get("run_type", "iteration") == "iteration"]
    # Per benchmark, the run of median MB/s (an error wins: it is shown).
    runs = {}
    for b in bs:
        runs.setdefault(short(b["name"]), []).append(b)
    best = {}
    for n, rs in runs.items():
        failed = [b for b in rs if b.get("error_occurred")]
        best[n] = failed[0] if failed else sorted(rs, key=lambda b: b.get("MBps", 0))[len(rs) // 2]
    why = run.why("e2e")
    for n, b in best.items():
        if b.get("error_occurred"):
            run.note(n, "ERROR %s" % b.get("error_message"))
        elif n.startswith(("e2e", "paced")):
            run.note(n, "%7.1f MB/s %7.1f frames/s  lost %d, errors %d, host %.3f CPU s/GB, process %.3f CPU s/GB"
                     % (b["MBps"], b["frames_per_s"], b.get("lost", 0), b.get("errors", 0),
                        b["host_cpu_s_per_GB"], b["process_cpu_s_per_GB"]))
        elif n.startswith("raw"):
            run.note(n, "%7.1f MB/s  (plain libusb, no decoding: the board's ceiling)" % b["MBps"])
    for k in (4, 8):
        b = best.get("paced/usb3/yuv1080p/fps:90/boards:%d" % k)
        ok = b and not b.get("error_occurred")
        # Paced boards are not measured against another run: each board's
        # own rate is the reference.
        what = "%d boards paced at 90 frames/s: frames/s / (%d x 90)" % (k, k)
        if k == 4:
            run.check(what, b["frames_per_s"] / (90.0 * k) if ok else None, 3.5 / 4, why=why)
        else:
            run.note(what, "%.3f" % (b["frames_per_s"] / (90.0 * k)) if ok else None)
        run.check("%d boards paced at 90 frames/s: frames lost" % k, b.get("lost", 0) if ok else None, 1,
                  higher=False, fmt="%d", why=why)
    lim = best.get("limit/usb3/yuv1080p/boards:8")
    ok = lim and not lim.get("error_occurred")
    run.check("8 boards under the default usbfs limit: all open or refused with USB_CAMERA_USBFS_MEMORY_ERROR",
              (1 if lim.get("label") == "USB_CAMERA_USBFS_MEMORY_ERROR" or lim["opened"] == 8 else 0) if ok else None,
              1, fmt="%d", why=why)
    # Latency, a board paced at 200 frames/s, one transfer per frame: from
    # libusb calling the library's completion callback to a reader thread
    # seeing the frame, and the stages in between.
    stages = (("total", "libusb's completion to a reader seeing the frame"),
              ("callback", "  the library's completion callback"),
              ("handler", "  the rest of libusb's event handling, to the pump's return"),
              ("capture", "  the pump's return to the reader seeing the frame"),
              ("library", "    the capture step and the assembler, to the frame's publication"),
              ("reader", "    the publication to the reader seeing the frame"),
              ("in_capture", "on the capture thread: the pump's return to the resubmission"),
              ("to_decode", "  the capture step, to the decode of the ring entry"),
              ("assemble", "  the assembler, to the frame's publication"),
              ("publication", "  the queue's commit, to the assembler's return"),
              ("release", "  the entry's release, to the resubmission"),
              ("submit", "on the capture thread: the resubmission through the emulated kernel"))
    for p in ("usb3", "usb2"):
        b = best.get("latency/" + p)
        if not b or b.get("error_occurred"):
            run.note("latency/%s" % p, "not measured (%s)" % (b.get("error_message") if b else why))
            continue
        print("  latency/%s, %d frames:" % (p, b["frames"]))
        for key, what in stages:
            if "%s_p50_us" % key in b:
                run.note("  " + what, "p50 %.1f us, p99 %.1f us, max %.1f us"
                         % (b["%s_p50_us" % key], b["%s_p99_us" % key], b["%s_max_us" % key]))


def python(run):
    print("Python:")
    p = run.json("python", "python.json")
    why = run.why("python")
    for name in ("vga8", "yuv1080p", "raw4k16"):
        r = next((r for r in p["read_del"] if r["frame"] == name), None) if p else None
        run.check("readImage+del, %s, queued frames (us)" % name, r["median_us"] if r else None, 5.0,
                  higher=False, fmt="%.2f", why=why)
        run.check("readImage+del, %s, first after capture (us)" % name,
                  r["first_after_capture_median_us"] if r else None, 5.0, higher=False, fmt="%.2f", why=why)
        if r and "stand_in_after_capture_median_us" in r:
            run.note("plain-Python stand-in, %s, first after capture" % name, "%.2f us (the module's share: %.2f us)"
                     % (r["stand_in_after_capture_median_us"],
                        r["first_after_capture_median_us"] - r["stand_in_after_capture_median_us"]))
    for r in (p or {}).get("loop", []):
        run.note("capture loop, %s" % r["frame"], "readImage+del %.2f us per frame (median), thread CPU %.1f us per frame"
                 % (r["read_del_median_us"], r["thread_cpu_per_frame_us"]))
    prof = run.path("python-profile", "pyread_callgrind.txt")
    if run.ok("python-profile") and os.path.exists(prof):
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
            run.note("first readImage+del after a raw4k16 capture (callgrind)",
                     "%.0f instructions, %.0f last-level misses" % (ir1, ll1))
            run.note("readImage+del from the backlog", "%.0f instructions, %.0f last-level misses" % (irq, llq))
            run.note("first read's last-level misses by object", "interpreter %.0f%%, module %.0f%%, library %.0f%%, libc %.0f%%" % (
                share(lambda o: o.startswith("python") or o.startswith("libpython")),
                share(lambda o: o.startswith("SenvoraSDK")), share(lambda o: o.startswith("libsenvora")),
                share(lambda o: o.startswith("libc"))))
    rs = run.rounds("python-pairs")
    why = run.why("python-pairs") if not run.ok("python-pairs") else few(rs)
    if rs:
        run.note("capture, median MB/s: C / Python / senvora package", "%.0f / %.0f / %.0f" % (
            median_of(rs, "c"), median_of(rs, "python"), median_of(rs, "package")))
    run.check("Python capture / C capture (usb3 yuv1080p, pinned)", paired(rs, ratio_of("python", "c")), 0.95, why=why)
    run.check("senvora frames() / C capture (usb3 yuv1080p, pinned)", paired(rs, ratio_of("package", "c")), 0.95,
              why=why)


def gst(run):
    print("GStreamer (usb3 yuv1080p, pinned, pairs in one process):")
    d = run.json("gst", "gst.json")
    ps = [p for p in d["pairs"] if p["c_fps"] > 0] if d else []
    run.check("senvorasrc ! fakesink / C capture loop", paired(ps, lambda p: p["gst_fps"] / p["c_fps"]), 0.95,
              why=run.why("gst") if not d else few(ps))


def view(run):
    print("senvora-view, 1080p YUV, a client pulling previews as the page does (960x540, 1:1, the page in Chromium):")
    v = run.json("view", "view.json")
    why = run.why("view")
    cases = ("page", "full", "browser")
    for case in cases:
        r = v["paced60"].get(case) if v else None
        if v and r is None:
            run.note("preview, %s" % case, "not run (no browser)")
            continue
        run.check("preview images/s, %s, 60 frames/s board" % case, r["preview_per_s"] if r else None, 25,
                  fmt="%.1f", why=why)
        lost = r["board_dropped"] + r["library_lost"] if r else 0
        run.check("capture frames/s meanwhile (lost %d)" % lost, (r["capture_fps"] if lost == 0 else 0) if r else None,
                  59.0, fmt="%.1f", why=why)
    # Runs without and with a page-sized client, alternating in one viewer.
    ps = [p for p in v["unpaced"].get("pairs", []) if p.get("alone") and p.get("page")] if v else []
    run.check("capture with / without a page's preview, unpaced board",
              paired(ps, lambda p: p["page"]["capture_fps"] / p["alone"]["capture_fps"]), 0.80,
              why=why if not v else few(ps))
    m = v.get("paced30_720p") if v else None
    print("senvora-view, 720p YUV at 30 frames/s, 50 preview clients at once (640x360, one address each):")
    c = m["clients50"] if m else None
    lost = c["board_dropped"] + c["library_lost"] if c else 0
    run.check("capture frames/s with 50 clients (lost %d)" % lost,
              (c["capture_fps"] if lost == 0 else 0) if c else None, 29.5, fmt="%.1f", why=why)
    if c:
        run.note("previews: images/s in all, for the slowest client; viewer CPU s/s",
                 "%.1f, %.1f; %.2f" % (c["preview_per_s"], c["preview_per_client_min"], c["viewer_cpu_per_s"]))


def child(run):
    import re
    print("A program under senvora-emu (senvora-capture, 1080p YUV) against capture in the bus's own process:")
    why = run.why("child")
    pairs = []
    if run.ok("child"):
        k = 1
        while os.path.exists(run.path("child", "child_%d.txt" % k)):
            m = re.search(r"([0-9.]+) MB/s", open(run.path("child", "child_%d.txt" % k)).read())
            inproc = [b["MBps"] for b in run.gbench("child", "inproc_%d.json" % k)
                      if b.get("run_type", "iteration") == "iteration" and not b.get("error_occurred")]
            if m and inproc:
                pairs.append((float(m.group(1)), max(inproc)))
            k += 1
    run.check("child / in-process capture", paired(pairs, lambda p: p[0] / p[1]), 0.8,
              why=why if not run.ok("child") else few(pairs))
    run.check("child capture MB/s (a real USB 3 link: 400)", paired(pairs, lambda p: p[0]), 400, fmt="%.1f",
              why=why if not run.ok("child") else few(pairs))


SECTIONS = [assemblers, callgrind, log, capture_pinned, capture_transfers, boards, vga8, e2e, python, gst, view, child]


def main(argv):
    run = Run(argv[0])
    for section in SECTIONS:
        try:
            section(run)
        except Exception as e:  # a section that cannot read its results must not lose the others
            print("  section %s: cannot read its results (%s: %s)" % (section.__name__, type(e).__name__, e))
    c = run.counts
    print()
    print("%d figures measured: %d within target, %d missed; %d unsettled (pairs on both sides of the target); "
          "%d not measured" % (c["measured"], c["ok"], c["missed"], c["unsettled"], c["unmeasured"]))
    bad = [(n, run.steps[n]) for n in run.order if run.steps[n][0] not in ("ok",)]
    for n, (status, seconds, limit) in bad:
        print("  step %s: %s" % (n, run.why(n).split(": ", 1)[1]))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
