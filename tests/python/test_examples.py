"""Smoke runs of the Python examples, each under the emulator's runner
(its boards in a process of their own) as a user would start them."""
import os
import subprocess
import sys

import pytest

from conftest import EMU_RUNNER, SOURCE_DIR

EXAMPLES = os.path.join(SOURCE_DIR, "examples")


def run(boards, script, *args):
    if not EMU_RUNNER or not os.path.exists(EMU_RUNNER):
        pytest.skip("the emulator's runner is not built (SENVORA_EMU_RUNNER)")
    # timeout -k ends the runner's whole process group, also when a process
    # in it ignores signals (subprocess's own limit kills the runner alone).
    cmd = ["timeout", "-k", "5", "120", EMU_RUNNER]
    for b in boards:
        cmd += ["--board", b]
    cmd += ["--", sys.executable, os.path.join(EXAMPLES, script)] + list(args)
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=180)
    assert p.returncode == 0, p.stdout
    return p.stdout


def test_road_of_a_frame():
    out = run(["usb2"], "road_of_a_frame.py")
    for step in ("1. scan: 1 board", "2. open: status 0", "3. registers: 5 written, 0 failed",
                 "4. begin capture: status 0", "6. read: 307200 bytes, 640x480", "7. end capture: status 0"):
        assert step in out, out


def test_list_boards():
    out = run(["usb2,serial=FIRST-BOARD-0001", "usb3,serial=SECOND-BOARD-002"], "list_boards.py")
    assert "2 board(s)" in out and "FIRST-BOARD-0001" in out and "SECOND-BOARD-002" in out


@pytest.mark.parametrize("board,args,mode", [
    ("usb2", ["--count", "2"], "RGB"),
    ("usb3,format=mon,pixel_bytes=2", ["--format", "4", "--pixel-bytes", "2"], "L"),
    ("usb2,format=rgb", ["--format", "1"], "RGB"),
    ("usb3,format=yuv", ["--format", "2"], "RGB"),
    ("usb3,source=jpeg", ["--format", "3"], "RGB"),
])
def test_capture_png(tmp_path, board, args, mode):
    from PIL import Image
    out = run([board], "capture_png.py", "--out", str(tmp_path), *args)
    files = sorted(tmp_path.glob("frame_*.png"))
    assert files, out
    for f in files:
        with Image.open(f) as im:
            assert im.size == (640, 480) and im.mode == mode


def test_set_controls():
    out = run(["usb2"], "set_controls.py")
    assert "registered 2 controls, 0 scripts failed" in out
    assert "setGain(1000) -> 0" in out and "register 0x3509 = 0xFF" in out
