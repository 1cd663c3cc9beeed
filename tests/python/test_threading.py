"""Threads: one Python thread pumps the capture loop while another reads,
checks and releases frames; and the interpreter lock is released around
the C calls that the module documents as releasing it."""
import sys
import threading
import time

import pytest

import SenvoraSDK as S
from conftest import make_cfg


def frame_number(data):
    return int.from_bytes(bytes(data[:4]), "big")


def test_pump_and_read_on_two_threads(bus, opener):
    board = bus.add_board("usb2")
    board.set_format(320, 240, 1, S.FORMAT_MODE_RAW)
    h = opener(make_cfg(u32Width=320, u32Height=240)).handle
    assert S.Py_Senvora_beginCaptureImage(h) == 0
    stop = threading.Event()
    errors = []

    def pump():
        while not stop.is_set():
            r = S.Py_Senvora_captureImage(h)
            if r > 255 and r not in (S.USB_CAMERA_FIFO_FULL_ERROR, S.USB_CAMERA_FRAME_INDEX_ERROR):
                errors.append("capture: 0x%04X" % r)

    thread = threading.Thread(target=pump)
    thread.start()
    seen = []
    try:
        deadline = time.monotonic() + 30
        while len(seen) < 40 and time.monotonic() < deadline and not errors:
            if S.Py_Senvora_availableImage(h) == 0:
                time.sleep(0.0005)
                continue
            status, data, cfg = S.Py_Senvora_readImage(h)
            assert status == 0 and len(data) == cfg["u32Size"] == 320 * 240
            n = frame_number(data)
            # Every byte of the frame as the board generated it.
            assert bytes(data) == board.expected_frame(n), "frame %d corrupted" % n
            seen.append(n)
            assert S.Py_Senvora_del(h) == 0
    finally:
        stop.set()
        thread.join()
        S.Py_Senvora_endCaptureImage(h)
    assert not errors and len(seen) == 40
    assert seen == sorted(seen) and len(set(seen)) == len(seen)


def ticks_during(calls, until_tick=False, limit=10.0):
    """How often a second Python thread ran while `calls` ran. The switch
    interval is made so long that the main thread only gives up the lock
    when a call releases it. With until_tick the last call is repeated
    until the other thread has run once, for at most `limit` seconds: on a
    loaded machine the scheduler may not run it within a few short calls,
    though each of them releases the lock."""
    count = [0]
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            count[0] += 1
            time.sleep(0.00005)

    old = sys.getswitchinterval()
    t = threading.Thread(target=ticker)
    t.start()
    time.sleep(0.01)
    sys.setswitchinterval(100)
    # A thread already waiting for the lock waits with the old interval and
    # may still force one switch; a short sleep lets every waiter pass once,
    # so that all later waits use the long interval.
    time.sleep(0.002)
    try:
        start = count[0]
        for call in calls:
            call()
        deadline = time.monotonic() + limit
        while until_tick and count[0] == start and time.monotonic() < deadline:
            calls[-1]()
        ticks = count[0] - start
    finally:
        sys.setswitchinterval(old)
        stop.set()
        t.join()
    return ticks


CONTROL = ("function setE(v) writeReg(0x3000, math.floor(v)) end")


def test_interpreter_lock_released_or_held(bus, opener):
    import ctypes
    from test_controls import Control, controls
    board = bus.add_board("usb2")
    h = opener(make_cfg(emI2cMode=S.I2C_MODE_16_16)).handle
    arr = controls(("setE", 0, 100, CONTROL))
    assert S.Py_Senvora_registerCtrls(h, ctypes.pointer(arr), 1) == 0
    n = 30
    released = {
        "readSensorReg": lambda: S.Py_Senvora_readSensorReg(h, 0x3000),
        "writeSensorReg": lambda: S.Py_Senvora_writeSensorReg(h, 0x3000, 1),
        "readReg_16_16": lambda: S.Py_Senvora_readReg_16_16(h, 0x36, 0x3000),
        "writeReg_8_8": lambda: S.Py_Senvora_writeReg_8_8(h, 0x46, 4, 1),
        "getboardConfig": lambda: S.Py_Senvora_getboardConfig(h, 0x80, 0, 0, 2),
        "setboardConfig": lambda: S.Py_Senvora_setboardConfig(h, 0xF8, 0x1C00, 0x100, 1, [1]),
        "readUserData": lambda: S.Py_Senvora_readUserData(h, 0, 8),
        "writeUserData": lambda: S.Py_Senvora_writeUserData(h, 0, 1, [1]),
        "setMode": lambda: S.Py_Senvora_setMode(h, 2),
        "isFrameReady": lambda: S.Py_Senvora_isFrameReady(h),
        "scan": lambda: S.Py_Senvora_scan(),
    }
    held = {
        "setCtrl": lambda: S.Py_Senvora_setCtrl(h, "setE", 5),
        "softTrigger": lambda: S.Py_Senvora_softTrigger(h),
    }
    for name, call in released.items():
        assert ticks_during([call] * n, until_tick=True) > 0, name
    for name, call in held.items():
        assert ticks_during([call] * n) == 0, name


def test_capture_releases_the_lock_while_it_waits(bus, opener):
    board = bus.add_board("usb2")
    board.set_fps(20)
    h = opener().handle
    assert S.Py_Senvora_beginCaptureImage(h) == 0
    try:
        assert ticks_during([lambda: S.Py_Senvora_captureImage(h)] * 3, until_tick=True) > 0
    finally:
        S.Py_Senvora_endCaptureImage(h)


def test_cameras_on_contexts_of_their_own_stream_on_their_own_threads(bus, opener):
    """Two cameras opened with a libusb context each, pumped and read on a
    thread each, beside one on the default context: every frame is its own
    board's, in order."""
    boards, cams = [], []
    for i, own in enumerate((True, True, False)):
        b = bus.add_board("usb3" if i % 2 else "usb2")
        b.set_format(160, 120, 1, S.FORMAT_MODE_RAW)
        boards.append(b)
    for i, own in enumerate((True, True, False)):
        S.Py_Senvora_setUsbContextPerCamera(own)
        try:
            cams.append(opener(make_cfg(u32Width=160, u32Height=120), index=i).handle)
        finally:
            S.Py_Senvora_setUsbContextPerCamera(False)
    results = [[] for _ in cams]
    errors = []

    def run(h, board, seen):
        assert S.Py_Senvora_beginCaptureImage(h) == 0
        deadline = time.monotonic() + 30
        while len(seen) < 30 and time.monotonic() < deadline:
            r = S.Py_Senvora_captureImage(h)
            if r > 255:
                errors.append("capture: 0x%04X" % r)
                return
            while S.Py_Senvora_availableImage(h) > 0:
                status, data, cfg = S.Py_Senvora_readImage(h)
                n = frame_number(data)
                if status != 0 or bytes(data) != board.expected_frame(n):
                    errors.append("frame %d corrupted" % n)
                seen.append(n)
                S.Py_Senvora_del(h)
        S.Py_Senvora_endCaptureImage(h)

    threads = [threading.Thread(target=run, args=(h, b, seen)) for h, b, seen in zip(cams, boards, results)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    for seen in results:
        assert len(seen) >= 30 and seen == sorted(seen) and len(set(seen)) == len(seen)
