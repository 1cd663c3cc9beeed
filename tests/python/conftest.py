"""Shared fixtures of the SenvoraSDK tests: the module, an emulated USB bus
in this process (senvora_emu over the emulator library named by
SENVORA_EMU_LIB, served under the umockdev preload the test runs with) and a
default configuration.

Tests that need boards take the `bus` fixture and skip when the emulator is
not available (for example a build without it)."""
import os

import pytest

import SenvoraSDK as S
import senvora_emu

EMU_LIB = os.environ.get("SENVORA_EMU_LIB")
# The runner and the source tree, for the examples' smoke runs.
EMU_RUNNER = os.environ.get("SENVORA_EMU_RUNNER")
SOURCE_DIR = os.environ.get("SENVORA_SOURCE_DIR",
                            os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))


@pytest.fixture
def bus():
    """A fresh emulated bus (senvora_emu.Bus) with no boards; closed after
    the test."""
    if not EMU_LIB or not os.path.exists(EMU_LIB):
        pytest.skip("emulated boards not available (SENVORA_EMU_LIB)")
    b = senvora_emu.Bus()
    yield b
    b.close()


def make_cfg(**changes):
    """The configuration dictionary of the emulated boards' default stream:
    640 x 480 RAW, 1 byte per pixel, sensor 0x36 with 16-bit registers."""
    cfg = {"u32CameraType": 0, "u32Width": 640, "u32Height": 480, "usbType": 0, "u8PixelBytes": 1,
           "u16Vid": 0, "u32Size": 0, "u32I2cAddr": 0x36, "u8PixelBits": 8,
           "emI2cMode": S.I2C_MODE_16_8, "emImageFmtMode": S.FORMAT_MODE_RAW, "u32TransLvl": 0}
    cfg.update(changes)
    return cfg


class Camera:
    """An open camera; closed at the end of the test if the test did not."""

    def __init__(self, handle, cfg):
        self.handle, self.cfg, self.closed = handle, cfg, False

    def close(self):
        if not self.closed:
            self.closed = True
            return S.Py_Senvora_close(self.handle)
        return 0


@pytest.fixture
def opener():
    """open(cfg=None, index=0) -> Camera, asserting success; all closed afterwards."""
    cams = []

    def open_(cfg=None, index=0, expect=S.USB_CAMERA_NO_ERROR):
        status, handle, out = S.Py_Senvora_open(cfg or make_cfg(), index)
        cam = Camera(handle, out)
        cams.append(cam)
        assert status == expect, "open: status 0x%04X" % status
        return cam

    yield open_
    for cam in cams:
        cam.close()


def capture_frames(handle, count, timeout=10.0):
    """Pumps the capture loop until `count` frames are queued (at most five
    fit); returns the number queued."""
    import time
    deadline = time.monotonic() + timeout
    while S.Py_Senvora_availableImage(handle) < count and time.monotonic() < deadline:
        S.Py_Senvora_captureImage(handle)
    return S.Py_Senvora_availableImage(handle)
