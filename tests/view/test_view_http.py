"""senvora-view through HTTP, as a client (or an attacker) reaches it: the
control API, the values it accepts, the Host check, odd picture sizes, slow
and pipelining clients. Emulated boards on a bus of this process; the
viewer under test is a child process (the ASan build runs it instrumented).
Every wait is bounded; every socket is on loopback."""
import http.client
import json
import os
import re
import signal
import socket
import subprocess
import time

import pytest

import senvora_emu

VIEWER = os.environ["SENVORA_VIEWER"]
SCRIPT = """
local f = io.open("runs", "a") f:write("run\\n") f:close()
controls = { { func = "exposure", name = "Exposure", min = 1, max = 4000, default = 100 } }
function exposure(v) assert(writeReg(0x3501, math.floor(v)) == 0, "exposure: write failed") end
"""


class Viewer:
    """A running senvora-view on board index of the bus, in folder cwd."""

    def __init__(self, bus, args, cwd):
        env = dict(os.environ, UMOCKDEV_DIR=bus.root_dir)
        if "SENVORA_VIEWER_ASAN_OPTIONS" in env:
            env["ASAN_OPTIONS"] = env["SENVORA_VIEWER_ASAN_OPTIONS"]
        self.proc = subprocess.Popen(["timeout", "-k", "5", "300", VIEWER, "--port", "0"] + args, cwd=cwd,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)
        self.lines = []
        deadline = time.time() + 30
        self.port = None
        while time.time() < deadline and self.port is None:
            line = self.proc.stdout.readline()
            if not line:
                break
            self.lines.append(line)
            m = re.search(r"serving http://[^:/]+:(\d+)/", line)
            if m:
                self.port = int(m.group(1))
        assert self.port, "senvora-view did not start:\n" + "".join(self.lines)

    def request(self, method, path, headers=None, timeout=10):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        h = {"X-Senvora-Request": "1", "X-Senvora-Client": "test"} if method == "POST" else {}
        h.update(headers or {})
        c.request(method, path, headers=h)
        r = c.getresponse()
        body = r.read()
        c.close()
        return r.status, body

    def wait_streaming(self):
        deadline = time.time() + 30
        while time.time() < deadline:
            status, body = self.request("GET", "/api/status")
            if b'"frameNumber":' in body and b'"framesRead":0,' not in body:
                return
            time.sleep(0.05)
        raise AssertionError("no frame within 30 s: %s" % body)

    def close(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            rc = self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            rc = "killed"
        out = self.proc.stdout.read()
        assert rc == 0, "senvora-view ended with %s:\n%s" % (rc, "".join(self.lines) + out)


@pytest.fixture(scope="module")
def bus():
    b = senvora_emu.Bus()
    b.add_board(fps=30, serial="HTTP-RAW")
    b.add_board(fps=30, width=641, height=479, format="yuv", serial="HTTP-YUV")
    yield b
    b.close()


@pytest.fixture(scope="module")
def viewer(bus, tmp_path_factory):
    folder = tmp_path_factory.mktemp("viewer")
    (folder / "controls.lua").write_text(SCRIPT)
    # What dofile("1.0") or require("1") would run, were they reachable.
    marker = folder / "ran"
    (folder / "1.0").write_text('io.open(%r, "w"):close()\n' % str(marker))
    v = Viewer(bus, ["-d", "0", "--controls", "controls.lua"], str(folder))
    v.marker = marker
    v.wait_streaming()
    yield v
    v.close()


def test_the_script_runs_once_on_the_board(viewer):
    # Only compiled at the start; its code runs when the board is set up,
    # and its declarations are the page's controls.
    assert (viewer.marker.parent / "runs").read_text() == "run\n"
    status, body = viewer.request("GET", "/api/controls")
    assert status == 200 and b'"loaded":true' in body and b'"func":"exposure"' in body, body


def test_only_declared_controls_are_called(viewer, bus):
    for func in ("dofile", "require", "error", "collectgarbage", "print", "os.execute", "writeReg", ""):
        status, body = viewer.request("POST", "/api/control?func=%s&value=1" % func)
        assert 400 <= status < 500, (func, status, body)
        assert b'"ok":false' in body, body
    assert not viewer.marker.exists()
    status, body = viewer.request("POST", "/api/control?func=exposure&value=321")
    assert status == 200 and b'"ok":true' in body, body
    assert bus.boards[0].sensor_read(0x36, 0x3501) == 321


@pytest.mark.parametrize("path", [
    "/api/register?op=bogus&dev=0x36&reg=0x3501&mode=3",
    "/api/register?dev=0x36&reg=0x3501&mode=3",
    "/api/stream?run=2",
    "/api/stream",
    "/api/trigger?on=yes",
    "/api/board?index=0&serial=" + "A" * 33,
    "/api/board?index=0&serial=a%20b",
])
def test_undocumented_values_are_refused(viewer, path):
    status, body = viewer.request("POST", path)
    assert status == 400 and b'"ok":false' in body, (status, body)
    status, body = viewer.request("GET", "/api/status")
    assert b'"running":true' in body and b'"trigger":false' in body, body


def test_the_board_picked_by_serial_is_opened_whatever_its_index(viewer):
    # A page whose list predates a replug sends a stale index; the serial
    # beside it decides.
    for index, serial, opened in ((0, "HTTP-YUV", 1), (1, "HTTP-RAW", 0)):
        status, body = viewer.request("POST", "/api/board?index=%d&serial=%s" % (index, serial))
        assert status == 200 and b'"ok":true' in body, body
        want = ('"board":%d,"serial":"%s"' % (opened, serial)).encode()
        deadline = time.time() + 30
        while want not in body and time.time() < deadline:
            time.sleep(0.05)
            status, body = viewer.request("GET", "/api/status")
        assert want in body, body
    viewer.wait_streaming()


@pytest.mark.parametrize("host,allowed", [
    ("127.0.0.1:{port}", True), ("localhost:{port}", True), ("[::1]:{port}", True), ("127.0.0.1", True),
    ("127.0.0.1:{port}@evil.com", False), ("127.0.0.1:{port}:80", False), ("127.0.0.1:", False),
    ("evil.com:{port}", False), ("127.0.0.1.evil.com", False), ("[::1]x", False), ("::1", False),
])
def test_host_header_is_parsed_strictly(viewer, host, allowed):
    status, _ = viewer.request("GET", "/api/status", headers={"Host": host.format(port=viewer.port)})
    assert status == (200 if allowed else 403), host


def raw_exchange(port, data, replies, timeout):
    """Sends data on one connection and reads until replies responses have
    come (counted by their status lines) or timeout seconds passed."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.sendall(data)
    got = b""
    deadline = time.time() + timeout
    try:
        while got.count(b"HTTP/1.1 ") < replies and time.time() < deadline:
            s.settimeout(max(0.01, deadline - time.time()))
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
    except socket.timeout:
        pass
    s.close()
    return got


def test_post_without_length_and_pipelined_requests_are_answered_at_once(viewer):
    # The server's own waits are 5 s and more: 3 s shows that none was taken.
    post = b"POST /api/soft-trigger HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Senvora-Request: 1\r\nX-Senvora-Client: test\r\n\r\n"
    got = raw_exchange(viewer.port, post, 1, timeout=3)
    assert got.startswith(b"HTTP/1.1 200"), got[:200]
    status = b"GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
    got = raw_exchange(viewer.port, status * 100, 100, timeout=3)
    assert got.count(b"HTTP/1.1 200") == 100, got.count(b"HTTP/1.1 ")


def test_slow_clients_lock_nobody_out(viewer):
    # 70 connections from 127.0.0.2 trickle their headers, a byte each
    # 0.5 s; meanwhile this test's requests from 127.0.0.1 are answered.
    slow = []
    for _ in range(70):
        s = socket.socket()
        s.bind(("127.0.0.2", 0))
        s.settimeout(5)
        s.connect(("127.0.0.1", viewer.port))
        s.setblocking(False)
        slow.append(s)
    header = b"GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Padding: " + b"a" * 200
    start = time.time()
    closed = set()
    i = 0
    while len(closed) < len(slow) and time.time() - start < 30:
        for k, s in enumerate(slow):
            if k in closed:
                continue
            try:
                if s.recv(4096) == b"":
                    closed.add(k)
                    continue
                closed.add(k)  # a refusal: 503, then the close
            except BlockingIOError:
                pass
            except OSError:
                closed.add(k)
                continue
            try:
                s.send(header[i % len(header):i % len(header) + 1])
            except OSError:
                closed.add(k)
        if i % 4 == 0:
            status, body = viewer.request("GET", "/api/status", timeout=3)
            assert status == 200, body
        i += 1
        time.sleep(0.5)
    for s in slow:
        s.close()
    # Every slow connection was refused or cut off: the time a request may
    # take to arrive is a total, not a wait per byte.
    assert len(closed) == len(slow), "%d of %d slow connections still open after %.0f s" % (
        len(slow) - len(closed), len(slow), time.time() - start)


def test_odd_sizes_render_inside_the_frame(bus, tmp_path):
    v = Viewer(bus, ["-d", "1", "-W", "641", "-H", "479", "-F", "yuv"], str(tmp_path))
    try:
        v.wait_streaming()
        for path in ("/api/preview", "/api/preview?w=320&h=240", "/api/histogram", "/api/snapshot.png"):
            status, body = v.request("GET", path)
            assert status == 200 and len(body) > 100, (path, status, body[:200])
    finally:
        v.close()


def test_a_script_that_fails_on_the_board_is_told_and_the_stream_goes_on(bus, tmp_path):
    # It compiles, so the start goes on; its run at the open fails.
    (tmp_path / "fails.lua").write_text('error("no sensor answers at 0x36")\n')
    v = Viewer(bus, ["-d", "1", "-W", "641", "-H", "479", "-F", "yuv", "--controls", "fails.lua"], str(tmp_path))
    try:
        v.wait_streaming()
        status, body = v.request("GET", "/api/status")
        assert b'"bannerKind":"warning"' in body and b"no sensor answers at 0x36" in body, body
        status, body = v.request("GET", "/api/controls")
        assert b'"controls":[]' in body, body
    finally:
        v.close()


def test_the_board_recording_replays_as_a_board(viewer, bus):
    def record_state():
        status, body = viewer.request("GET", "/api/board-record")
        assert status == 200, body
        return json.loads(body)

    status, body = viewer.request("POST", "/api/board-record?on=2")
    assert status == 400, body
    status, body = viewer.request("POST", "/api/board-record?on=1")
    assert status == 200 and b'"ok":true' in body, body
    # The board is reopened recording; the file grows by what it sends
    # (five frames' worth, so that whole frames are in it).
    deadline = time.time() + 30
    while time.time() < deadline:
        r = record_state()
        if r["recording"] and r["bytes"] > 640 * 480 * 5:
            break
        time.sleep(0.05)
    assert r["recording"] and r["path"].endswith(".rec") and r["bytes"] > 640 * 480 * 5, r
    status, body = viewer.request("POST", "/api/board-record?on=0")
    assert status == 200 and b'"ok":true' in body, body
    r = record_state()
    assert not r["recording"] and r["bytes"] > 640 * 480 * 5, r
    path = os.path.join(os.path.dirname(str(viewer.marker)), r["path"])

    # The file plays back as a board, frame for frame what the board sent.
    bus.add_replay(path, timed=False)
    replayed = Viewer(bus, ["-d", "2"], os.path.dirname(path))
    try:
        replayed.wait_streaming()
        # The status counts a frame before the viewer has its copy of it.
        deadline = time.time() + 30
        while True:
            status, frame = replayed.request("GET", "/api/snapshot.raw")
            if status == 200 or time.time() > deadline:
                break
            time.sleep(0.05)
        assert status == 200, frame
        n = senvora_emu.Board.frame_number(frame)
        assert frame == bus.boards[0].expected_frame(n), "frame %d differs from the board's" % n
    finally:
        replayed.close()
