"""Runs one browser test of senvora-view against emulated boards.

The harness owns the emulated bus (in this process), starts senvora-view on
it, and runs the scenario's browser test (view_test.mjs, Node with
playwright-core driving Debian's Chromium). The test reaches the boards
through a small HTTP service of the harness: the request log, unplug and
replug, the pattern's exact bytes, and comparisons of screenshots and
downloads with them.

Exit status: the test's; 77 (ctest's skip code here) when Node or Chromium is
not installed at all.
"""
import argparse
import http.server
import io
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time
import urllib.parse

import senvora_emu

SKIP = 77
HERE = os.path.dirname(os.path.abspath(__file__))

# Board and viewer arguments per scenario.
SCENARIOS = {
    # Two boards so that the selector has a choice; the first is viewed.
    "basic": dict(boards=[dict(fps=30, serial="VIEWTEST-A"), dict(fps=30, serial="VIEWTEST-B")],
                  args=["--controls", os.path.join(HERE, "exposure.lua")]),
    "token": dict(boards=[dict(fps=30, serial="VIEWTEST-T")], args=[], listen="0.0.0.0:0"),
    # The board sends 320x240 frames, the viewer expects 640x480.
    "mismatch": dict(boards=[dict(fps=30, width=320, height=240, serial="VIEWTEST-M")], args=[]),
    # The emulated sensor's own control script: sliders that act on the picture.
    "controls": dict(boards=[dict(fps=30, serial="VIEWTEST-C")],
                     args=["--controls", os.path.join(HERE, "..", "..", "examples", "controls", "emulated_sensor.lua")],
                     record=True),
    "fast": dict(boards=[dict(fps=500, width=320, height=240, serial="VIEWTEST-F")],
                 args=["-W", "320", "-H", "240", "-F", "mon"], board_format="mon"),
}


def recording_check(path):
    """The files of a recording directory: their count, names in order, and
    the PNG sizes (from each file's IHDR)."""
    import struct
    names = sorted(os.listdir(path))
    sizes = set()
    for n in names:
        with open(os.path.join(path, n), "rb") as f:
            head = f.read(24)
        if head[:8] != b"\x89PNG\r\n\x1a\n":
            return {"error": n + " is not a PNG file"}
        sizes.add(struct.unpack(">II", head[16:24]))
    return {"count": len(names), "first": names[0] if names else None, "last": names[-1] if names else None,
            "sizes": sorted(list(s) for s in sizes)}


def find_chromium():
    for name in ("chromium", "chromium-browser"):
        path = shutil.which(name)
        if path:
            return path
    return None


class Boards:
    """The scenario's boards, replaceable by a replug."""

    def __init__(self, bus, specs, fmt):
        self.bus = bus
        self.configs = []
        self.boards = []
        for spec in specs:
            fields = dict(spec)
            if fmt:
                fields["format"] = fmt
            cfg = senvora_emu.board_config("usb2", **fields)
            self.configs.append(cfg)
            self.boards.append(bus.add_board(config=cfg))
        self.lock = threading.Lock()

    def get(self, i):
        with self.lock:
            return self.boards[i]

    def replug(self, i, access=True):
        """A new board of the same configuration (and serial) on the bus;
        access False: one that this user may not open."""
        with self.lock:
            # Refused from the start, as udev makes the node: a viewer that
            # reopens at once must not catch it open.
            self.boards[i] = self.bus.add_board(config=self.configs[i], access=access)


def grey_compare(path, expected, width, height):
    """Mean and largest difference between a screenshot of the picture at 1:1
    and the expected grey bytes, below the frame number's box."""
    from PIL import Image
    img = Image.open(path).convert("L")
    if img.size != (width, height):
        return dict(error="screenshot is %dx%d, the frame %dx%d" % (img.size + (width, height)))
    shot = img.tobytes()
    top = height // 4
    diffs = [abs(shot[i] - expected[i]) for i in range(top * width, width * height)]
    return dict(meanAbsDiff=sum(diffs) / len(diffs), maxAbsDiff=max(diffs))


def colour_compare(path, expected, width, height):
    """Mean R, G, B of four regions of a 1:1 screenshot against the means of
    the expected raw frame's samples at the RGGB filter positions."""
    from PIL import Image
    img = Image.open(path).convert("RGB")
    if img.size != (width, height):
        return dict(error="screenshot is %dx%d, the frame %dx%d" % (img.size + (width, height)))
    px = img.load()
    regions = {"top-right": (width * 3 // 4, height // 8), "bottom-left": (width // 8, height * 7 // 8),
               "bottom-right": (width * 7 // 8, height * 7 // 8), "centre": (width // 2, height // 2)}
    out = {}
    for name, (cx, cy) in regions.items():
        cx, cy = cx & ~1, cy & ~1
        sums, counts, shown = [0, 0, 0], [0, 0, 0], [0, 0, 0]
        for y in range(cy - 8, cy + 8):
            for x in range(cx - 8, cx + 8):
                ch = 0 if (x % 2 == 0 and y % 2 == 0) else 2 if (x % 2 == 1 and y % 2 == 1) else 1
                sums[ch] += expected[y * width + x]
                counts[ch] += 1
                for k in range(3):
                    shown[k] += px[x, y][k]
        out[name] = dict(expected=[s / c for s, c in zip(sums, counts)], shown=[s / 256 for s in shown])
    return out


def snapshot_check(path, kind, board):
    with open(path, "rb") as f:
        data = f.read()
    if kind == "png":
        from PIL import Image
        img = Image.open(io.BytesIO(data))
        data = img.tobytes()
        info = dict(mode=img.mode, size=list(img.size))
    else:
        info = {}
    n = senvora_emu.Board.frame_number(data)
    expected = board.expected_frame(n)
    info.update(n=n, bytes=len(data), equal=data == expected)
    return info


def make_service(boards, cfg):
    """The harness's HTTP service for the browser test (loopback only)."""

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def reply(self, obj, code=200, raw=None):
            body = raw if raw is not None else json.dumps(obj).encode()
            self.send_response(code)
            self.send_header("Content-Type", "application/octet-stream" if raw is not None else "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def handle_one(self):
            url = urllib.parse.urlparse(self.path)
            q = {k: v[0] for k, v in urllib.parse.parse_qs(url.query).items()}
            board = boards.get(int(q.get("board", "0")))
            w, h = cfg["width"], cfg["height"]
            if url.path == "/log":
                req = int(q["request"], 0) if "request" in q else None
                return self.reply([dict(type=r.bmRequestType, req=r.bRequest, value=r.wValue, index=r.wIndex,
                                        length=r.wLength, status=r.status, data=r.payload().hex())
                                   for r in board.log(req)])
            if url.path == "/clear-log":
                board.clear_log()
                return self.reply({})
            if url.path == "/unplug":
                board.unplug()
                return self.reply({})
            if url.path == "/replug":
                boards.replug(int(q.get("board", "0")), q.get("access", "1") == "1")
                return self.reply({})
            if url.path == "/set-access":
                board.set_access(q.get("allowed", "1") == "1")
                return self.reply({})
            if url.path == "/stream-state":
                s = board.stream_state()
                return self.reply({k: getattr(s, k) for k, _ in s._fields_})
            if url.path == "/compare-grey":
                return self.reply(grey_compare(q["path"], board.expected_frame(0), w, h))
            if url.path == "/compare-colour":
                return self.reply(colour_compare(q["path"], board.expected_frame(0), w, h))
            if url.path == "/pixel":
                frame = board.expected_frame(0)
                return self.reply({"value": frame[int(q["y"]) * w + int(q["x"])]})
            if url.path == "/check-recording":
                return self.reply(recording_check(q["path"]))
            if url.path == "/check-snapshot":
                return self.reply(snapshot_check(q["path"], q.get("kind", "raw"), board))
            return self.reply({"error": "unknown " + url.path}, 404)

        def do_GET(self):
            self.handle_one()

        def do_POST(self):
            self.handle_one()

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--viewer", required=True)
    ap.add_argument("--scenario", required=True, choices=sorted(SCENARIOS))
    ap.add_argument("--out", required=True, help="folder for the screenshot and downloads")
    ap.add_argument("--modules", default=os.path.join(HERE, "node_modules"))
    args = ap.parse_args()

    node, chromium = shutil.which("node"), find_chromium()
    if not node or not chromium:
        print("SKIP: %s is not installed (tools/install-deps.sh installs it)" %
              ("Node.js" if not node else "Chromium"))
        return SKIP
    if not os.path.isdir(os.path.join(args.modules, "playwright-core")):
        unreachable = os.path.join(HERE, ".npm-unreachable")
        if os.path.exists(unreachable):
            # install-deps ran but the npm registry refused or could not be reached.
            with open(unreachable, errors="replace") as f:
                why = [l.strip() for l in f if "ERR!" in l][:2]
            print("SKIP: playwright-core could not be installed from npm when tools/install-deps.sh ran (%s); "
                  "run it again where the npm registry can be reached" % ("; ".join(why) or "npm failed"))
            return SKIP
        print("FAIL: playwright-core is not installed in %s: run tools/install-deps.sh (npm ci in tests/browser)"
              % args.modules)
        return 1
    os.makedirs(args.out, exist_ok=True)

    sc = SCENARIOS[args.scenario]
    cfg = dict(width=640, height=480)
    if "-W" in sc["args"]:
        cfg.update({k: v for k, v in sc["boards"][0].items() if k in ("width", "height")})
    bus = senvora_emu.Bus()
    boards = Boards(bus, sc["boards"], sc.get("board_format"))
    service = make_service(boards, cfg)

    cmd = [args.viewer, "--listen", sc.get("listen", "127.0.0.1:0")] + sc["args"]
    if sc.get("record"):
        record_dir = os.path.join(os.path.abspath(args.out), "recordings")
        shutil.rmtree(record_dir, ignore_errors=True)
        os.makedirs(record_dir)
        cmd += ["--record-dir", record_dir]
    # (os.environ predates the bus: the test bed's folder is added here.)
    viewer_env = dict(os.environ, UMOCKDEV_DIR=bus.root_dir)
    if "SENVORA_VIEWER_ASAN_OPTIONS" in viewer_env:
        viewer_env["ASAN_OPTIONS"] = viewer_env["SENVORA_VIEWER_ASAN_OPTIONS"]
    viewer = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=viewer_env)
    url = None
    lines = []
    deadline = time.time() + 120  # a sanitizer build on a busy machine starts slowly
    while time.time() < deadline:
        line = viewer.stdout.readline()
        if not line:
            break
        lines.append(line)
        print("viewer:", line.rstrip())
        m = re.search(r"serving (http://\S+)", line)
        if m:
            url = m.group(1)
            break
    rc = 1
    try:
        if not url:
            print("FAIL: senvora-view did not start:\n" + "".join(lines))
            return 1
        # Other machines' URL: the browser here reaches it on loopback.
        url = re.sub(r"^http://[^/]+:(\d+)/", r"http://127.0.0.1:\1/", url)
        threading.Thread(target=lambda: [print("viewer:", l.rstrip()) for l in viewer.stdout],
                         daemon=True).start()
        env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "UMOCKDEV_DIR")}
        env.update(SENVORA_VIEW_URL=url, SENVORA_HARNESS_URL="http://127.0.0.1:%d/" % service.server_port,
                   SENVORA_CHROMIUM=chromium, SENVORA_ARTEFACTS=os.path.abspath(args.out),
                   SENVORA_SCENARIO=args.scenario, NODE_PATH=args.modules)
        # timeout -k ends node and the browser it starts, whatever they block.
        test = subprocess.run(["timeout", "-k", "10", "360", node, os.path.join(HERE, "view_test.mjs")],
                              env=env, timeout=400)
        rc = test.returncode
    finally:
        viewer.send_signal(signal.SIGTERM)
        try:
            vrc = viewer.wait(timeout=20)
        except subprocess.TimeoutExpired:
            viewer.kill()
            vrc = "killed after 20 s"
        service.shutdown()
        bus.close()
    if vrc != 0:
        print("FAIL: senvora-view did not end cleanly on SIGTERM (exit %s)" % vrc)
        return 1
    return rc


if __name__ == "__main__":
    sys.exit(main())
