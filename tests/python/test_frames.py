"""Capture and frame functions on emulated boards: frame results, view
lengths per format, zero copy, the queue's empty cases and the single-frame
and trigger modes."""
import time

import numpy as np
import pytest

import SenvoraSDK as S
import senvora_emu
from conftest import capture_frames, make_cfg

KEYS_OUT = ["u32CameraType", "u32Width", "u32Height", "usbType", "u8PixelBytes", "u16Vid",
            "u32Size", "u8PixelBits", "u32I2cAddr", "emI2cMode", "emImageFmtMode", "u32TransLvl"]


def frame_number(data):
    return int.from_bytes(bytes(data[:4]), "big")


@pytest.fixture
def streaming(bus, opener):
    """start(preset, format, pixel_bytes, width, height) -> (board, handle)
    with capture begun; ended at the end of the test."""
    started = []

    def start(preset="usb2", fmt=S.FORMAT_MODE_RAW, pixel_bytes=1, width=64, height=48, source=None):
        board = bus.add_board(preset)
        board.set_format(width, height, pixel_bytes, fmt)
        if source is not None:
            board.set_source(source)
        cam = opener(make_cfg(u32Width=width, u32Height=height, u8PixelBytes=pixel_bytes,
                              emImageFmtMode=fmt))
        assert S.Py_Senvora_beginCaptureImage(cam.handle) == 0
        started.append(cam)
        return board, cam.handle

    yield start
    for cam in started:
        if not cam.closed:
            S.Py_Senvora_endCaptureImage(cam.handle)


# (preset, format, pixel bytes, expected view length for 64 x 48)
FORMATS = [
    ("usb2", S.FORMAT_MODE_RAW, 1, 64 * 48),
    ("usb2", S.FORMAT_MODE_RAW, 2, 64 * 48 * 2),
    ("usb3", S.FORMAT_MODE_MON, 1, 64 * 48),
    ("usb3", S.FORMAT_MODE_MON, 2, 64 * 48 * 2),
    ("usb2", S.FORMAT_MODE_RGB, 1, 64 * 48 * 2),
    # The formula gives W x H x 2 x P, past the W x H x 2 bytes of the slot.
    ("usb2", S.FORMAT_MODE_RGB, 2, 64 * 48 * 2),
    ("usb3", S.FORMAT_MODE_YUV, 2, 64 * 48 * 2),
    ("usb2", S.FORMAT_MODE_RAW_D, 2, 64 * 48 * 4),
    ("usb3m", S.FORMAT_MODE_MON_D, 1, 64 * 48 * 2),
]


@pytest.mark.parametrize("preset,fmt,pixel_bytes,length", FORMATS)
def test_frame_views_per_format(streaming, preset, fmt, pixel_bytes, length):
    board, h = streaming(preset, fmt, pixel_bytes)
    assert capture_frames(h, 1) >= 1
    status, data, cfg = S.Py_Senvora_readImage(h)
    assert status == 0
    assert isinstance(data, memoryview) and data.readonly and data.format == "B"
    assert len(data) == length == cfg["u32Size"]
    assert list(cfg) == KEYS_OUT + ["u64Time"]
    assert (cfg["u32Width"], cfg["u8PixelBytes"], cfg["emImageFmtMode"]) == (64, pixel_bytes, fmt)
    assert bytes(data) == board.expected_frame(frame_number(data))
    assert S.Py_Senvora_del(h) == 0


def test_raw_vga_and_doubled_lengths(streaming):
    board, h = streaming("usb2", S.FORMAT_MODE_RAW, 1, 640, 480)
    assert capture_frames(h, 1) >= 1
    status, data, cfg = S.Py_Senvora_readImage(h)
    assert (status, len(data)) == (0, 307200)
    S.Py_Senvora_endCaptureImage(h)
    board.set_format(640, 480, 1, S.FORMAT_MODE_MON_D)
    assert S.Py_Senvora_setCamCfg(h, make_cfg(emImageFmtMode=S.FORMAT_MODE_MON_D)) == 0
    assert S.Py_Senvora_beginCaptureImage(h) == 0
    assert capture_frames(h, 1) >= 1
    status, data, cfg = S.Py_Senvora_readImage(h)
    assert (status, len(data)) == (0, 614400)


def test_jpeg_and_statistics_frames_show_u32Size(streaming):
    board, h = streaming("usb3", S.FORMAT_MODE_JPG, 1, 320, 240, source=senvora_emu.SOURCE_JPEG)
    assert capture_frames(h, 1) >= 1
    status, data, cfg = S.Py_Senvora_readImage(h)
    assert status == 0 and cfg["emImageFmtMode"] == S.FORMAT_MODE_JPG
    assert 0 < len(data) == cfg["u32Size"] < 320 * 240
    assert bytes(data[:2]) == b"\xff\xd8" and bytes(data[-2:]) == b"\xff\xd9"

    board2, h2 = streaming("usb2", S.FORMAT_MODE_RAW, 1, 64, 48, source=senvora_emu.SOURCE_STATS)
    assert capture_frames(h2, 1) >= 1
    status, data, cfg = S.Py_Senvora_readImage(h2)
    assert status == 0 and cfg["emImageFmtMode"] == 8
    assert len(data) == cfg["u32Size"] and bytes(data[:4]) == b"STAT"


def test_empty_queue(bus, opener):
    bus.add_board("usb2")
    h = opener().handle
    assert S.Py_Senvora_readImage(h) == (S.USB_CAMERA_READ_EMPTY_ERROR, None, None)
    assert S.Py_Senvora_availableImage(h) == 0
    assert S.Py_Senvora_del(h) == S.USB_CAMERA_DEL_EMPTY_ERROR
    assert S.Py_Senvora_flush(h) == 0
    assert S.Py_Senvora_availableImage(h) == 0
    assert S.Py_Senvora_enableForceRead(h) is None
    assert S.Py_Senvora_disableForceRead(handle=h) is None


def test_reading_twice_gives_the_same_frame_without_copy(streaming):
    board, h = streaming()
    assert capture_frames(h, 2) >= 2
    s1, d1, c1 = S.Py_Senvora_readImage(h)
    s2, d2, c2 = S.Py_Senvora_readImage(h)
    assert s1 == s2 == 0 and c1 == c2 and c1 is not c2
    a1, a2 = np.frombuffer(d1, np.uint8), np.frombuffer(d2, dtype=np.uint8)
    assert np.shares_memory(a1, a2) and not a1.flags.writeable
    with pytest.raises(TypeError):
        d1[0] = 1
    with pytest.raises(ValueError):
        a1[0] = 1
    # The view holds the slot's memory: once the slot is released and the
    # ring comes round to it many times over, the view still shows its own
    # frame (the slot was refilled into other memory).
    first = frame_number(d1)
    kept = bytes(d1)
    assert S.Py_Senvora_del(h) == 0
    passed = 0
    deadline = time.monotonic() + 10
    while passed < 20 and time.monotonic() < deadline:
        S.Py_Senvora_captureImage(h)
        while S.Py_Senvora_availableImage(h) > 0:
            S.Py_Senvora_del(h)
            passed += 1
    assert passed >= 20
    assert frame_number(d1) == first and bytes(d1) == kept


def test_each_frame_gets_its_own_description(streaming):
    """Frame descriptions are fresh dictionaries: one a caller changes never
    shows in the next frame's, and each camera's describe its own geometry."""
    _, h1 = streaming()
    _, h2 = streaming(preset="usb3", width=32, height=24)
    assert capture_frames(h1, 3) >= 3 and capture_frames(h2, 2) >= 2
    s, _, c1 = S.Py_Senvora_readImage(h1)
    assert s == 0
    want = dict(c1)
    c1["u32Width"] = 1
    c1["extra"] = 2
    del c1["u32Size"]
    S.Py_Senvora_del(h1)
    s, _, c2 = S.Py_Senvora_readImage(h2)
    assert s == 0 and (c2["u32Width"], c2["u32Height"], c2["u32Size"]) == (32, 24, 32 * 24)
    S.Py_Senvora_del(h2)
    s, _, c3 = S.Py_Senvora_readImage(h1)
    assert s == 0 and c3 is not c1
    assert {k: v for k, v in c3.items() if k != "u64Time"} == {k: v for k, v in want.items() if k != "u64Time"}
    assert list(c3) == list(want)


def test_capture_results_are_counts_or_statuses(streaming):
    board, h = streaming()
    results = {S.Py_Senvora_captureImage(h) for _ in range(20)}
    assert all(type(r) is int and (0 <= r <= 255 or r >= 0xFF01) for r in results)
    assert 0 <= S.Py_Senvora_availableImage(h) <= 5
    assert S.Py_Senvora_endCaptureImage(h) == 0


def test_single_frame_continuous_mode(bus, opener):
    board = bus.add_board("usb2")
    board.set_format(64, 48, 1, S.FORMAT_MODE_RAW)
    h = opener(make_cfg(u32Width=64, u32Height=48)).handle
    status, data, cfg = S.Py_Senvora_getSingleFrame(h)
    assert status == 0 and list(cfg) == KEYS_OUT and len(data) == 64 * 48
    assert bytes(data) == board.expected_frame(frame_number(data))
    status, data, cfg = S.Py_Senvora_getSingleFrame(handle=h, time_out=0)
    assert status == 0 and len(data) == 64 * 48


def test_trigger_mode(bus, opener):
    board = bus.add_board("usb2")
    board.set_format(64, 48, 1, S.FORMAT_MODE_RAW)
    h = opener(make_cfg(u32Width=64, u32Height=48)).handle
    with pytest.raises(OverflowError, match="value too large to convert to int"):
        S.Py_Senvora_setMode(h, 2**31)
    with pytest.raises(ValueError):
        S.Py_Senvora_setMode(None, 1)
    assert S.Py_Senvora_setMode(h, S.EXTERNAL_TRIGGER_MODE) == 0
    t0 = time.monotonic()
    assert S.Py_Senvora_getSingleFrame(h, 200) == (S.USB_CAMERA_USB_TIMEOUT_ERROR, None, None)
    assert 0.15 < time.monotonic() - t0 < 3
    board.trigger()
    status, data, cfg = S.Py_Senvora_getSingleFrame(h, 1500)
    assert status == 0 and len(data) == 64 * 48 and "u64Time" not in cfg
    assert S.Py_Senvora_del(h) == 0
    assert S.Py_Senvora_softTrigger(h) == 0
    assert type(S.Py_Senvora_isFrameReady(h)) is int
    assert S.Py_Senvora_setMode(h, mode=S.CONTINUOUS_MODE) == 0


def test_trigger_mode_unsupported_on_usb3(bus, opener):
    bus.add_board("usb3")
    h = opener().handle
    assert S.Py_Senvora_setMode(h, S.EXTERNAL_TRIGGER_MODE) == S.USB_BOARD_FW_VERSION_NOT_SUPPORT_ERROR
    assert S.Py_Senvora_softTrigger(h) == S.USB_BOARD_FW_VERSION_NOT_SUPPORT_ERROR
    assert S.Py_Senvora_isFrameReady(h) == S.USB_BOARD_FW_VERSION_NOT_SUPPORT_ERROR
