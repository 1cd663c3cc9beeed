"""The control script shipped for the emulated sensor
(examples/controls/emulated_sensor.lua) acts on the picture: exposure and
analog gain scale its brightness, auto exposure takes the exposure over,
and the frame-rate control paces the board."""
import os
import time

import pytest

import senvora
from conftest import SOURCE_DIR

SCRIPT = os.path.join(SOURCE_DIR, "examples", "controls", "emulated_sensor.lua")


def settled_mean(cam, want, tolerance=0.03, frames=40):
    """The picture's mean once it is within tolerance of want (frames made
    before a change are still on their way), or the last mean seen."""
    mean = None
    for f in cam.frames(frames):
        a = f.array[8:]  # below the frame number
        mean = float((a[..., 0] if a.ndim == 3 else a).mean())  # YUYV: the Y bytes
        if abs(mean - want) <= tolerance * want:
            break
    return mean


def test_declared_controls_and_their_ranges(bus):
    bus.add_board("usb2")
    with senvora.Camera(controls=SCRIPT) as cam:
        info = {name: cam.controls.info(name) for name in cam.controls}
        assert {n: (i.min, i.max, i.default) for n, i in info.items()} == {
            "exposure": (1, 20000, 1000), "auto_exposure": (0, 1, 0), "analog_gain": (16, 255, 16),
            "frame_rate": (1, 120, 30)}
        cam.controls["exposure"] = 99999  # clamped to the declared range
        assert cam.controls.read("exposure") == 20000


@pytest.mark.parametrize("fmt, pixel_bytes", [("raw", 1), ("mon", 2), ("yuv", 1)])
def test_exposure_gain_and_auto_change_the_brightness(bus, fmt, pixel_bytes):
    board = bus.add_board("usb2")
    board.set_format(640, 480, pixel_bytes, int(senvora.Format[fmt.upper()]))
    with senvora.Camera(format=fmt, pixel_bytes=pixel_bytes, controls=SCRIPT) as cam:
        base = settled_mean(cam, 1.0, frames=1)
        # Factors of 1 or less: nothing saturates, so the mean scales exactly.
        steps = [({"exposure": 500}, 0.5), ({"analog_gain": 24}, 0.75),
                 ({"exposure": 250, "analog_gain": 32}, 0.5), ({"analog_gain": 16, "auto_exposure": 1}, 1.0),
                 ({"auto_exposure": 0}, 0.25)]
        for change, factor in steps:
            for name, value in change.items():
                cam.controls[name] = value
            want = base * factor
            assert settled_mean(cam, want) == pytest.approx(want, rel=0.03), change


def test_frame_rate_paces_the_board(bus):
    bus.add_board("usb2")  # as fast as the host reads
    with senvora.Camera(controls=SCRIPT) as cam:
        cam.controls["frame_rate"] = 20
        with cam.stream():
            for _ in cam.frames(8):  # frames from before the change
                pass
            t0 = time.monotonic()
            for _ in cam.frames(10):
                pass
            # Ten frames at 20 per second take at least 0.45 s (a lower bound
            # only: a slow host may take longer).
            assert time.monotonic() - t0 >= 0.45
