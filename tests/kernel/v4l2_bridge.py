"""The V4L2 bridge on the kernel's own V4L2 stack (run inside the test
machine by guest.sh): first the marked block of docs/v4l2.md as written
(it loads v4l2loopback, starts senvora-v4l2 and reads the device with
v4l2-ctl), then RAW and YUV boards through the bridge. A board played by
senvora-gadget feeds it; v4l2-ctl reads the device through mmap buffers as
any V4L2 program would, and every frame read must be a frame the board
sent, byte for byte, in order; the format and the rate the reader sees
are the ones the bridge set.

usage: v4l2_bridge.py BUILD DOC   (exit status 0 when every check passed)"""
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

BUILD, DOC = sys.argv[1], sys.argv[2]
GADGET = os.environ.get("SENVORA_GADGET", os.path.join(BUILD, "gadget", "senvora-gadget"))
TOOLS = os.path.join(BUILD, "tools")
BRIDGE = os.path.join(TOOLS, "senvora-v4l2")
CAPTURE = os.path.join(TOOLS, "senvora-capture")
SERIAL = "EMU-USB2-0000001"
W, H = 640, 480
FRAMES = 20
failures = []

# (board format key and bridge -F, fourcc the reader must see, bytes a frame)
CASES = [("raw", "RGGB", W * H), ("yuv", "YUYV", W * H * 2)]


def check(ok, what):
    print("v4l2-bridge: %s %s" % ("ok  " if ok else "FAIL", what), flush=True)
    if not ok:
        failures.append(what)
    return ok


def run(cmd, timeout=30, **kw):
    return subprocess.run(["timeout", "-k", "5", str(timeout)] + cmd, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, **kw)


def wait_until(probe, timeout):
    """Calls probe until it returns a true value (at most timeout s); its last value."""
    end = time.monotonic() + timeout
    while True:
        value = probe()
        if value or time.monotonic() >= end:
            return value
        time.sleep(0.1)


def capture_side(device, fourcc=None):
    """The device's format text once it offers its capture side (with fourcc, once it is that), else None."""
    r = run(["v4l2-ctl", "-d", device, "--get-fmt-video"])
    if r.returncode != 0 or "Video Capture" not in r.stdout:
        return None
    return r.stdout if fourcc is None or ("'%s'" % fourcc) in r.stdout else None


def pattern(board, n):
    """The exact bytes of pattern frame n of this board."""
    return subprocess.run(["timeout", "-k", "5", "30", GADGET, "--pattern-frame", str(n), "--board", board],
                          check=True, stdout=subprocess.PIPE).stdout


def stop(proc, label):
    """Ctrl-C (SIGINT) for a bridge, which must then end; 4 says frames were lost on the way."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGINT)
    try:
        rc = proc.wait(timeout=20)
    except subprocess.TimeoutExpired:
        proc.kill()
        rc = proc.wait()
    text = proc.stdout.read() if proc.stdout else ""
    summary = [line for line in text.splitlines() if line.startswith(("frames:", "errors:"))]
    if not check(rc in (0, 4), "%s: the bridge ends on Ctrl-C (exit %d; %s)" % (label, rc, "; ".join(summary))):
        print(text, flush=True)


def compare(board, path, size, count, label):
    """The frames in the file at path: count of them, rising numbers, each the board's."""
    data = open(path, "rb").read() if os.path.exists(path) else b""
    check(len(data) == count * size, "%s: %d bytes read, %d expected" % (label, len(data), count * size))
    frames = [data[i:i + size] for i in range(0, len(data) - size + 1, size)]
    numbers = [int.from_bytes(f[:4], "big") for f in frames]
    check(all(b > a for a, b in zip(numbers, numbers[1:])), "%s: frame numbers rise %s" % (label, numbers))
    same, differ = [], []
    for n, f in zip(numbers, frames):
        want = pattern(board, n)
        if f == want:
            same.append(n)
        else:
            bad = [i for i in range(min(len(f), len(want))) if f[i] != want[i]]
            differ.append("frame %d: %d bytes differ from offset %d to %d" % (n, len(bad), bad[0], bad[-1])
                          if bad else "frame %d: %d bytes, %d expected" % (n, len(f), len(want)))
    check(frames and not differ, "%s: %d of %d frames match the board's byte for byte%s" %
          (label, len(same), len(frames), "; " + "; ".join(differ) if differ else ""))


class Gadget:
    """One senvora-gadget board for the length of a with block, found on the bus."""

    def __init__(self, board):
        self.board = board

    def __enter__(self):
        self.proc = subprocess.Popen([GADGET, "--board", self.board])
        found = wait_until(lambda: run([CAPTURE, "-s", SERIAL, "-n", "0"]).returncode == 0, 30)
        check(found, "board %s (%s) on the bus" % (SERIAL, self.board))
        return found

    def __exit__(self, *exc):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()


def doc_block(doc):
    """The command lines of the block after '<!-- v4l2: run -->' in doc."""
    text = open(doc).read()
    m = re.search(r"<!-- v4l2: run -->\s*```sh\n(.*?)```", text, re.S)
    return [line for line in m.group(1).splitlines() if line.strip()] if m else []


def run_doc(tmp):
    """The guide's block as written, line by line (see docs/v4l2.md, 'How this guide is tested').
    Returns the device it set up, or None."""
    lines = doc_block(DOC)
    if not check(lines, "docs/v4l2.md has a marked block"):
        return None
    env = dict(os.environ, PATH=TOOLS + ":" + os.environ["PATH"])
    board = "usb2,width=%d,height=%d,fps=30" % (W, H)
    device, background = None, []
    with Gadget(board) as found:
        if not found:
            return None
        for line in lines:
            cmd = line[len("sudo "):] if line.startswith("sudo ") else line
            m = re.search(r"(/dev/video\d+)", cmd)
            device = device or (m.group(1) if m else None)
            if cmd.endswith("&"):
                background.append(subprocess.Popen(["sh", "-c", "exec " + cmd[:-1]], cwd=tmp, env=env,
                                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True))
                check(wait_until(lambda: capture_side(device), 30), "doc: '%s' offers %s to readers" % (line, device))
                continue
            r = run(["sh", "-c", cmd], timeout=120, cwd=tmp, env=env)
            check(r.returncode == 0, "doc: '%s' (exit %d)" % (line, r.returncode))
            if "--get-fmt-video" in cmd:
                check("'RGGB'" in r.stdout and "%d/%d" % (W, H) in r.stdout and "30.000" in r.stdout,
                      "doc: the reader sees RGGB %dx%d at 30 frames per second" % (W, H))
            if r.returncode != 0:
                print(r.stdout, flush=True)
            m = re.search(r"--stream-count=(\d+) --stream-to=(\S+)", cmd)
            if m:
                compare(board, os.path.join(tmp, m.group(2)), W * H, int(m.group(1)), "doc")
        for proc in background:
            stop(proc, "doc")
    return device


def bridge_case(device, fmt, fourcc, size, out):
    board = "usb2,width=%d,height=%d,format=%s,fps=30" % (W, H, fmt)
    with Gadget(board) as found:
        if not found:
            return
        bridge = subprocess.Popen(["timeout", "-k", "5", "300", BRIDGE, "-s", SERIAL, "-W", str(W), "-H", str(H),
                                   "-F", fmt, "-o", device, "--fps", "30000/1001", "--quiet"],
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        try:
            fmt_text = wait_until(lambda: capture_side(device, fourcc), 30)
            check(bool(fmt_text) and ("%d/%d" % (W, H)) in fmt_text,
                  "%s: the reader sees '%s' %dx%d" % (fmt, fourcc, W, H))
            parm = run(["v4l2-ctl", "-d", device, "--get-parm"]).stdout
            check("29.970" in parm, "%s: the reader sees 30000/1001 frames per second" % fmt)
            if fmt == "raw":
                # A second writer finds the device taken and says so.
                second = run([BRIDGE, "-s", SERIAL, "-o", device, "-n", "1"])
                check(second.returncode == 6 and "takes no frames now" in second.stdout,
                      "a second bridge on the device is refused (exit %d: %s)" %
                      (second.returncode, second.stdout.strip().splitlines()[-1:]))
            r = run(["v4l2-ctl", "-d", device, "--stream-mmap", "--stream-count=%d" % FRAMES,
                     "--stream-to=%s" % out], timeout=120)
            check(r.returncode == 0, "%s: v4l2-ctl read %d frames (exit %d)" % (fmt, FRAMES, r.returncode))
            compare(board, out, size, FRAMES, fmt)
        finally:
            stop(bridge, fmt)


with tempfile.TemporaryDirectory() as tmp:
    dev = run_doc(tmp)
    if check(dev and os.path.exists(dev), "the guide's block set up %s" % dev):
        for case in CASES:
            bridge_case(dev, *case, out=os.path.join(tmp, case[0] + ".raw"))
print("v4l2-bridge: %d failed" % len(failures), flush=True)
sys.exit(1 if failures else 0)
