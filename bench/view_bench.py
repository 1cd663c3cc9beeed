"""senvora-view's preview against its capture, on an emulated 1080p YUV board.

    view_bench.py SENVORA_VIEW OUT.json [SECONDS [PAIRS]]

Runs in the emulator's environment (bench/run.sh: with_emu). The bus holds
two USB 3 boards of 1920x1080 YUYV frames: board 0 sends as fast as the host
reads, board 1 at 60 frames/s. For each case the viewer runs alone, and the
preview client pulls images one after the other as the page does (the next
request when the last image has arrived), at the page's size (960x540) or 1:1.

The "clients50" case is fifty preview clients at once on a 1280x720 YUV
board at 30 frames/s (board 2), each pulling page-sized images (640x360)
as fast as it gets them, each from a loopback address of its own as fifty
browsers would be: capture must keep the board's rate while previews give
way.

The "browser" case shows the page itself in headless Chromium (when Node,
Chromium and tests/browser/node_modules are installed) and counts the
images it draws.

Figures: preview images/s; capture frames/s with the client against the same
viewer's rate without it; frames lost on the paced board (the board's FIFO
overflows plus the library's lost count); the viewer's CPU per second. Each
run lasts SECONDS (default 3). On the unpaced board the runs without and
with the page-sized client alternate in PAIRS pairs (default 5), the order
reversed every other pair, so that a drift of the machine's load weighs on
both sides of the ratio; a run that fails leaves its pair incomplete.
"""
import http.client
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

import senvora_emu

SECONDS = 3.0  # per run; the command line sets it
W, H = 1920, 1080


def viewer_cpu(pid):
    """User + system CPU seconds of a process."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Viewer:
    def __init__(self, exe, index, size=(W, H)):
        self.p = subprocess.Popen([exe, "-d", str(index), "-W", str(size[0]), "-H", str(size[1]), "-F", "yuv",
                                   "-p", "0", "--quiet"], stdout=subprocess.PIPE, text=True)
        line = self.p.stdout.readline()
        m = re.search(r"http://127\.0\.0\.1:(\d+)/", line)
        if not m:
            raise RuntimeError("senvora-view did not start: " + line)
        self.port = int(m.group(1))
        self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)

    def get(self, path):
        try:
            self.conn.request("GET", path)
            r = self.conn.getresponse()
        except (http.client.RemoteDisconnected, ConnectionError):
            # The viewer closes a connection left idle (while the browser
            # runs, say): a new one.
            self.conn.close()
            self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
            self.conn.request("GET", path)
            r = self.conn.getresponse()
        return r, r.read()

    def status(self):
        return json.loads(self.get("/api/status")[1])

    def wait_streaming(self):
        end = time.time() + 20
        while time.time() < end:
            s = self.status()
            if s["state"] == "streaming" and s["framesRead"] > 0:
                return
            time.sleep(0.1)
        raise RuntimeError("no frames: " + json.dumps(self.status()))

    def close(self):
        self.p.send_signal(signal.SIGTERM)
        self.p.wait(timeout=20)


ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MODULES = os.path.join(ROOT, "tests", "browser", "node_modules")


def browser_available():
    return shutil.which("node") and shutil.which("chromium") and os.path.isdir(os.path.join(MODULES, "playwright-core"))


def measure(viewer, board, preview):
    """Runs SECONDS with or without a preview client (size: (w, h), None,
    or "browser" for the page in Chromium)."""
    viewer.wait_streaming()
    time.sleep(0.5)
    s0, b0, c0, t0 = viewer.status(), board.stream_state(), viewer_cpu(viewer.p.pid), time.time()
    images, seq, latencies = 0, 0, []
    client = http.client.HTTPConnection("127.0.0.1", viewer.port, timeout=10)
    page = None
    if preview == "browser":
        env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "UMOCKDEV_DIR")}
        env["NODE_PATH"] = MODULES
        page = subprocess.run(["node", os.path.join(ROOT, "bench", "view_page_bench.mjs"),
                               "http://127.0.0.1:%d/" % viewer.port, shutil.which("chromium"), str(SECONDS)],
                              env=env, capture_output=True, text=True, timeout=120)
        if page.returncode != 0:
            raise RuntimeError("the page benchmark failed: " + page.stderr)
        page = json.loads(page.stdout.strip().splitlines()[-1])
        images = page["images_per_s"] * (time.time() - t0)
    while preview != "browser" and time.time() - t0 < SECONDS:
        if preview is None:
            time.sleep(0.05)
            continue
        t = time.time()
        client.request("GET", "/api/preview?w=%d&h=%d&after=%d" % (preview[0], preview[1], seq))
        r = client.getresponse()
        body = r.read()
        if r.status == 200:
            seq = int(r.getheader("X-Frame-Seq"))
            images += 1
            latencies.append(time.time() - t)
            assert body[:2] == b"\xff\xd8", "not a JPEG"
    t1 = time.time()
    s1, b1, c1 = viewer.status(), board.stream_state(), viewer_cpu(viewer.p.pid)
    dt = t1 - t0
    latencies.sort()
    return dict(seconds=dt, capture_fps=(s1["framesRead"] - s0["framesRead"]) / dt,
                preview_per_s=images / dt,
                preview_median_ms=1000 * latencies[len(latencies) // 2] if latencies else 0,
                board_dropped=b1.frames_dropped - b0.frames_dropped,
                library_lost=s1["lost"] - s0["lost"],
                errors=s1["errors"], viewer_cpu_per_s=(c1 - c0) / dt)


def many_clients(viewer, board, clients, size):
    """Runs SECONDS with clients preview clients on threads, each on its own
    connection from 127.0.1.N, pulling images one after the other."""
    viewer.wait_streaming()
    time.sleep(0.5)
    stop = threading.Event()
    counts = [0] * clients

    def pull(i):
        seq = 0
        conn = None
        while not stop.is_set():
            try:
                if conn is None:
                    conn = http.client.HTTPConnection("127.0.0.1", viewer.port, timeout=10,
                                                      source_address=("127.0.1.%d" % (i + 1), 0))
                conn.request("GET", "/api/preview?w=%d&h=%d&after=%d" % (size[0], size[1], seq))
                r = conn.getresponse()
                body = r.read()
                if r.status == 200 and body[:2] == b"\xff\xd8":
                    seq = int(r.getheader("X-Frame-Seq"))
                    counts[i] += 1
                elif r.status == 204:
                    time.sleep(0.05)  # as the page does
            except (OSError, http.client.HTTPException):
                conn = None
                time.sleep(0.05)

    threads = [threading.Thread(target=pull, args=(i,), daemon=True) for i in range(clients)]
    s0, b0, c0, t0 = viewer.status(), board.stream_state(), viewer_cpu(viewer.p.pid), time.time()
    for t in threads:
        t.start()
    time.sleep(SECONDS)
    s1, b1, c1, t1 = viewer.status(), board.stream_state(), viewer_cpu(viewer.p.pid), time.time()
    stop.set()
    for t in threads:
        t.join(timeout=15)
    dt = t1 - t0
    return dict(seconds=dt, clients=clients, capture_fps=(s1["framesRead"] - s0["framesRead"]) / dt,
                preview_per_s=sum(counts) / dt, preview_per_client_min=min(counts) / dt,
                preview_median_ms=0, board_dropped=b1.frames_dropped - b0.frames_dropped,
                library_lost=s1["lost"] - s0["lost"], errors=s1["errors"], viewer_cpu_per_s=(c1 - c0) / dt)


def alternating(viewer, board, pairs):
    """PAIRS pairs of runs without ("alone") and with ("page") a page-sized
    preview client, in alternating order; a side that fails is None."""
    sides = (("alone", None), ("page", (960, 540)))
    result = []
    for i in range(pairs):
        pair = {"order": []}
        for name, preview in (sides if i % 2 == 0 else sides[::-1]):
            pair["order"].append(name)
            try:
                pair[name] = measure(viewer, board, preview)
            except (RuntimeError, OSError, http.client.HTTPException, AssertionError) as e:
                print("  pair %d, %s: %s" % (i + 1, name, e), flush=True)
                pair[name] = None
        result.append(pair)
    return result


def main():
    global SECONDS
    exe, out = sys.argv[1], sys.argv[2]
    SECONDS = float(sys.argv[3]) if len(sys.argv) > 3 else SECONDS
    pairs = int(sys.argv[4]) if len(sys.argv) > 4 else 5
    bus = senvora_emu.Bus()
    boards = [bus.add_board("usb3", width=W, height=H, format="yuv", pixel_bytes=2, fps=0, serial="BENCH-FREE"),
              bus.add_board("usb3", width=W, height=H, format="yuv", pixel_bytes=2, fps=60, serial="BENCH-60"),
              bus.add_board("usb3", width=1280, height=720, format="yuv", pixel_bytes=2, fps=30, serial="BENCH-720")]
    results = {}
    try:
        v = Viewer(exe, 0)
        try:
            results["unpaced"] = dict(pairs=alternating(v, boards[0], pairs), full=measure(v, boards[0], (0, 0)))
        finally:
            v.close()
        v = Viewer(exe, 1)
        try:
            results["paced60"] = dict(alone=measure(v, boards[1], None), page=measure(v, boards[1], (960, 540)),
                                      full=measure(v, boards[1], (0, 0)))
            if browser_available():
                results["paced60"]["browser"] = measure(v, boards[1], "browser")
        finally:
            v.close()
        v = Viewer(exe, 2, (1280, 720))
        try:
            results["paced30_720p"] = dict(alone=measure(v, boards[2], None),
                                           clients50=many_clients(v, boards[2], 50, (640, 360)))
        finally:
            v.close()
    finally:
        bus.close()
    for name, cases in results.items():
        for case, r in cases.items():
            # The pairs' runs are printed one by one, named by side and pair.
            listed = [(case, r)] if case != "pairs" else [
                ("%s%d" % (side, k + 1), pair[side]) for k, pair in enumerate(r) for side in pair["order"] if pair[side]]
            for label, r in listed:
                print("  %-8s %-7s capture %6.1f frames/s  preview %5.1f images/s (median %5.1f ms)  "
                      "lost %d+%d  viewer CPU %.2f s/s" % (name, label, r["capture_fps"], r["preview_per_s"],
                                                         r["preview_median_ms"], r["board_dropped"],
                                                         r["library_lost"], r["viewer_cpu_per_s"]))
    with open(out, "w") as f:
        json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()
