"""The V4L2 bridge on the kernel's own V4L2 stack (run inside the test
machine by guest.sh, after v4l2loopback is loaded): senvora-v4l2 streams a
board played by senvora-gadget into the loopback device, v4l2-ctl reads it
back through mmap buffers as any V4L2 program would, and every frame read
must be a frame the board sent, byte for byte, in order; the format and
the rate the reader sees are the ones the bridge set.

usage: v4l2_bridge.py BUILD DEVICE   (exit status 0 when every check passed)"""
import os
import subprocess
import sys
import tempfile
import time

BUILD, DEVICE = sys.argv[1], sys.argv[2]
GADGET = os.environ.get("SENVORA_GADGET", os.path.join(BUILD, "gadget", "senvora-gadget"))
BRIDGE = os.path.join(BUILD, "tools", "senvora-v4l2")
CAPTURE = os.path.join(BUILD, "tools", "senvora-capture")
SERIAL = "EMU-USB2-0000001"
W, H = 640, 480
FRAMES = 20
failures = []

# (board format key, bridge -F, fourcc the reader must see, bytes a frame)
CASES = [
    ("raw", "raw", "RGGB", W * H),
    ("yuv", "yuv", "YUYV", W * H * 2),
]


def check(ok, what):
    print("v4l2-bridge: %s %s" % ("ok  " if ok else "FAIL", what), flush=True)
    if not ok:
        failures.append(what)


def run(cmd, timeout=30):
    return subprocess.run(["timeout", "-k", "5", str(timeout)] + cmd, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True)


def wait_until(probe, timeout):
    """Calls probe until it returns a true value (at most timeout s); its last value."""
    end = time.monotonic() + timeout
    while True:
        value = probe()
        if value or time.monotonic() >= end:
            return value
        time.sleep(0.1)


def pattern(board, n):
    """The exact bytes of pattern frame n of this board."""
    return subprocess.run(["timeout", "-k", "5", "30", GADGET, "--pattern-frame", str(n), "--board", board],
                          check=True, stdout=subprocess.PIPE).stdout


def stop(proc):
    """SIGINT (the bridge's Ctrl-C), then its exit status, killing it after 20 s."""
    if proc.poll() is None:
        proc.send_signal(2)
    try:
        return proc.wait(timeout=20)
    except subprocess.TimeoutExpired:
        proc.kill()
        return proc.wait()


def bridge_case(key, fmt, fourcc, size, out):
    board = "usb2,width=%d,height=%d,format=%s,fps=30" % (W, H, key)
    gadget = subprocess.Popen([GADGET, "--board", board])
    bridge = None
    try:
        found = wait_until(lambda: run([CAPTURE, "-s", SERIAL, "-n", "0"]).returncode == 0, 30)
        check(found, "%s: board %s on the bus" % (fmt, SERIAL))
        if not found:
            return
        bridge = subprocess.Popen(["timeout", "-k", "5", "300", BRIDGE, "-s", SERIAL, "-W", str(W), "-H", str(H),
                                   "-F", fmt, "-o", DEVICE, "--fps", "30", "--quiet"],
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        # The reader's side exists once the bridge has written its first frame.
        fmt_text = wait_until(lambda: (lambda r: r.returncode == 0 and ("'%s'" % fourcc) in r.stdout and r.stdout)(
            run(["v4l2-ctl", "-d", DEVICE, "--get-fmt-video"])), 30)
        check(bool(fmt_text) and ("%d/%d" % (W, H)) in fmt_text,
              "%s: the reader sees '%s' %dx%d" % (fmt, fourcc, W, H))
        parm = run(["v4l2-ctl", "-d", DEVICE, "--get-parm"]).stdout
        check("30.000" in parm, "%s: the reader sees 30 frames per second (%s)" %
              (fmt, " ".join(parm.split()[-4:])))
        if fmt == "raw":
            # A second writer finds the device taken and says so.
            second = run([BRIDGE, "-s", SERIAL, "-o", DEVICE, "-n", "1"])
            check(second.returncode == 6 and "takes no frames now" in second.stdout,
                  "a second bridge on the device is refused (exit %d: %s)" %
                  (second.returncode, second.stdout.strip().splitlines()[-1:]))
        r = run(["v4l2-ctl", "-d", DEVICE, "--stream-mmap", "--stream-count=%d" % FRAMES,
                 "--stream-to=%s" % out], timeout=120)
        check(r.returncode == 0, "%s: v4l2-ctl read %d frames (exit %d)" % (fmt, FRAMES, r.returncode))
        data = open(out, "rb").read() if os.path.exists(out) else b""
        check(len(data) == FRAMES * size, "%s: %d bytes read, %d expected" % (fmt, len(data), FRAMES * size))
        frames = [data[i:i + size] for i in range(0, len(data) - size + 1, size)]
        numbers = [int.from_bytes(f[:4], "big") for f in frames]
        check(all(b > a for a, b in zip(numbers, numbers[1:])), "%s: frame numbers rise %s" % (fmt, numbers))
        same = [n for n, f in zip(numbers, frames) if f == pattern(board, n)]
        check(frames and len(same) == len(frames),
              "%s: %d of %d frames match the board's byte for byte" % (fmt, len(same), len(frames)))
    finally:
        if bridge:
            rc = stop(bridge)
            text = bridge.stdout.read()
            summary = [line for line in text.splitlines() if line.startswith(("frames:", "errors:"))]
            # 4: frames were lost on the way (the summary says how many).
            check(rc in (0, 4), "%s: the bridge ends on Ctrl-C (exit %d; %s)" % (fmt, rc, "; ".join(summary)))
            if failures:
                print(text, flush=True)
        gadget.terminate()
        try:
            gadget.wait(timeout=10)
        except subprocess.TimeoutExpired:
            gadget.kill()


with tempfile.TemporaryDirectory() as tmp:
    for case in CASES:
        bridge_case(*case, out=os.path.join(tmp, case[1] + ".raw"))
print("v4l2-bridge: %d failed" % len(failures), flush=True)
sys.exit(1 if failures else 0)
