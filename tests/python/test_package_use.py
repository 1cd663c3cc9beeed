"""The senvora package as a new user meets it, on emulated boards: quiet
logging, a frame-length mismatch named in full, checked timeouts and counts,
a closed camera that says so, names for formats, times in one epoch."""
import logging
import math
import os
import subprocess
import sys
import threading
import time

import pytest

import senvora
import senvora_emu  # noqa: F401  (the bus fixture's)

# The program a user writes, run in a process of its own: the library's
# repeated length-error lines, then an error that ends the program.
QUIET_PROGRAM = r"""
import logging, sys
import senvora, senvora_emu
if sys.argv[1] == "logging":
    logging.basicConfig(stream=sys.stderr, level=logging.WARNING, format="%(name)s %(levelname)s %(message)s")
bus = senvora_emu.Bus()
bus.add_board("usb2")
with senvora.Camera(width=641) as cam:
    for _ in range(5):
        try:
            cam.frame(timeout=5)
        except senvora.FrameLengthError as e:
            last = e
print("done:", last)
bus.close()
"""


def run_program(mode):
    return subprocess.run(["timeout", "-k", "5", "60", sys.executable, "-c", QUIET_PROGRAM, mode],
                          capture_output=True, text=True, timeout=90, env=os.environ)


def test_library_lines_go_to_logging_once_with_a_count():
    quiet = run_program("none")
    assert quiet.returncode == 0, quiet.stderr
    # Without logging configured nothing but the program's own line shows.
    assert quiet.stdout.splitlines() == [quiet.stdout.splitlines()[0]]
    assert quiet.stdout.startswith("done:") and quiet.stderr == ""
    logged = run_program("logging")
    assert logged.returncode == 0, logged.stderr
    assert "RECEIVE_LENGTH" not in logged.stdout
    lines = [line for line in logged.stderr.splitlines() if "RECEIVE_LENGTH:307200" in line]
    # Five mismatches of three lines or more each: the line once, then its
    # count (at exit at the latest).
    assert lines[0] == "senvora WARNING USB_CAMERA_DATA_LEN_ERROR\tRECEIVE_LENGTH:307200"
    assert len(lines) == 2, logged.stderr
    assert lines[1].startswith("senvora WARNING USB_CAMERA_DATA_LEN_ERROR\tRECEIVE_LENGTH:307200 (repeated ")
    assert int(lines[1].split("(repeated ")[1].split()[0]) >= 14


@pytest.mark.parametrize("fmt, width, pixel_bytes, formula", [
    ("raw", 641, 1, "641 x 480 x 1 = 307680"),
    ("yuv", 640, 1, "640 x 480 x 2 x 1 = 614400"),
])
def test_length_mismatch_names_both_sizes_and_the_hint(bus, fmt, width, pixel_bytes, formula):
    bus.add_board("usb2")  # sends 640 x 480 RAW: 307200 bytes
    with senvora.Camera(width=width, format=fmt, pixel_bytes=pixel_bytes) as cam:
        t0 = time.monotonic()
        with pytest.raises(senvora.FrameLengthError) as e:
            cam.frame(timeout=30)
        assert time.monotonic() - t0 < 10, "raised at once, not after the timeout"
    assert (e.value.received, e.value.status) == (307200, 0xFF24)
    assert e.value.expected == int(formula.split("= ")[1])
    assert ("frames of 307200 bytes arrive; %s configured (check width, height, format and pixel_bytes "
            "against the register list)" % formula) in str(e.value)


def test_timeouts_and_counts_are_checked(bus):
    bus.add_board("usb2")
    with senvora.Camera() as cam:
        for bad, cls in [(math.nan, ValueError), (-1, ValueError), (-0.5, ValueError), ("1", TypeError),
                         (None, TypeError), (True, TypeError)]:
            with pytest.raises(cls, match="timeout"):
                cam.frame(timeout=bad)
            with pytest.raises(cls, match="timeout"):
                cam.frames(1, timeout=bad)
        for bad in (2.5, -1, math.nan, True, "3"):
            with pytest.raises(ValueError, match="number of frames"):
                cam.frames(bad)
        assert not cam.streaming, "refused before the stream starts"
        # A whole float count is still not a count; numpy integers are.
        import numpy as np
        assert len(list(cam.frames(np.int64(2), timeout=math.inf))) == 2
        assert list(cam.frames(0)) == []


def test_a_closed_camera_says_so(bus):
    bus.add_board("usb2")
    cam = senvora.Camera()
    cam.close()
    for call in (lambda: cam.frame(), lambda: cam.frames(1), lambda: cam.handle, lambda: cam.registers[0x3012],
                 lambda: cam.on_frame(print), lambda: cam.aframes()):
        with pytest.raises(senvora.CameraClosedError, match="the camera is closed"):
            call()
    assert issubclass(senvora.CameraClosedError, ValueError)


def test_close_from_another_thread_ends_an_iteration_with_the_reason(bus):
    bus.add_board("usb2")
    cam = senvora.Camera()
    seen = threading.Event()
    errors = []

    def iterate():
        try:
            for _ in cam.frames(timeout=10):
                seen.set()
        except BaseException as e:
            errors.append(e)

    for _ in range(3):
        seen.clear()
        t = threading.Thread(target=iterate)
        t.start()
        assert seen.wait(10)
        cam.close()
        t.join(20)
        assert not t.is_alive()
        assert len(errors) == 1 and isinstance(errors[0], senvora.CameraClosedError), errors
        errors.clear()
        cam = senvora.Camera()
    cam.close()


def test_formats_print_their_names():
    assert str(senvora.Format.YUV) == "YUV" and f"{senvora.Format.RAW_D}" == "RAW_D"
    assert "%d" % senvora.Format.JPG == "3" and f"{senvora.Format.JPG:d}" == "3"
    assert str(senvora.I2cMode.M16_8) == "16_8"


@pytest.mark.parametrize("preset", ["usb2", "usb3"])
def test_frame_times_are_since_1970_on_both_kinds_of_board(bus, preset):
    # usb2 stamps frames with its clock (since 1601), usb3 takes host time.
    bus.add_board(preset)
    with senvora.Camera() as cam:
        before = time.time_ns()
        with cam.frame() as f:
            assert f.config["u64Time"] != 0
            assert before - 5e9 < f.timestamp_ns < time.time_ns() + 5e9


def test_cameras_get_a_usb_context_each_unless_shared(bus):
    bus.add_board("usb2")
    bus.add_board("usb3")
    with senvora.Camera(0) as a, senvora.Camera(1, share_usb_context=True) as b:
        assert len(list(a.frames(3))) == 3 and len(list(b.frames(3))) == 3
