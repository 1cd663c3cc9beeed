"""What the module keeps safe that plain C callers must keep safe themselves:
a registered control array stays alive however the caller drops it, and a
close, endCaptureImage or setCamCfg from one thread waits for the capture
call another thread has in flight (the module releases the interpreter lock
there). Run under AddressSanitizer in the ASan build, where a read of freed
memory aborts the test; the plain build shows the wrong values instead."""
import ctypes
import gc
import random
import threading
import time

import pytest

import SenvoraSDK as S
from conftest import capture_frames, make_cfg
from test_controls import Control, controls, writer


def register_and_forget(h):
    """Registers a two-record array (setA limited to 0..1000) that only this
    function refers to, through a pointer to its first record. Two records
    are more than the interpreter's small-object allocator serves, so the
    array's memory comes from malloc, where AddressSanitizer watches it."""
    arr = controls(("setA", 0, 1000, writer("setA", 0x3000)), ("setB", 0, 1, writer("setB", 0x3010)))
    assert S.Py_Senvora_registerCtrls(h, ctypes.pointer(arr[0]), 2) == 0


def test_registered_array_outlives_the_callers_references(bus, opener):
    board = bus.add_board("usb2")
    h = opener(make_cfg(emI2cMode=S.I2C_MODE_16_16)).handle
    register_and_forget(h)
    gc.collect()
    # Records of the same size with other limits and names: where the
    # array's memory was freed, these take its place.
    junk = [(Control * 2)() for _ in range(64)]
    for arr in junk:
        for c in arr:
            c.min, c.max, c.func = 7, 7, b"other"
    assert S.Py_Senvora_setCtrl(h, "setA", 10**6) == 0
    assert board.sensor_read(0x36, 0x3000) == 1000, "the registered limits were lost"
    # A new registration, and clearing, let the old array go.
    assert S.Py_Senvora_registerCtrls(h, None, 0) == 0
    assert S.Py_Senvora_setCtrl(h, "setA", 5000) == 0 and board.sensor_read(0x36, 0x3000) == 5000


def pump(h, stop, results):
    """Calls captureImage until stop is set or the handle is closed."""
    while not stop.is_set():
        try:
            results.append(S.Py_Senvora_captureImage(h))
        except ValueError:  # closed by the other thread
            results.append("closed")
            return


def start_pump(h):
    stop, results = threading.Event(), []
    t = threading.Thread(target=pump, args=(h, stop, results))
    t.start()
    # Let the pump enter its wait.
    time.sleep(0.05)
    return t, stop, results


def test_close_while_another_thread_waits_for_a_frame(bus):
    board = bus.add_board("usb2")
    board.set_format(64, 48, 1, S.FORMAT_MODE_RAW)
    board.set_fps(4)
    status, h, _ = S.Py_Senvora_open(make_cfg(u32Width=64, u32Height=48), 0)
    assert status == 0 and S.Py_Senvora_beginCaptureImage(h) == 0
    t, stop, results = start_pump(h)
    assert S.Py_Senvora_close(h) == 0
    t.join(10)
    assert not t.is_alive(), "the capture thread did not come back after close"
    assert results[-1] == "closed"
    with pytest.raises(ValueError):
        S.Py_Senvora_captureImage(h)


def flooding_pump(h):
    """Captures as fast as the board sends, dropping what piles up, until the
    handle is closed."""
    try:
        while True:
            S.Py_Senvora_captureImage(h)
            if S.Py_Senvora_availableImage(h) >= 5:
                S.Py_Senvora_flush(h)
    except ValueError:
        pass


def test_close_reconfigure_and_stop_at_any_moment_of_a_running_capture(bus):
    # A board that sends as fast as the host takes: the stop lands anywhere
    # in a capture step, decoding included. Without the module's gate this
    # reads freed transfers or a deleted camera (ASan: heap-use-after-free in
    # ring_capture_step) within a few dozen rounds.
    board = bus.add_board("usb2")
    board.set_format(64, 48, 1, S.FORMAT_MODE_RAW)
    board.set_fps(0)
    rng = random.Random(7)
    for round_ in range(100):
        cfg = make_cfg(u32Width=64, u32Height=48, u32TransLvl=round_ % 2)
        status, h, _ = S.Py_Senvora_open(cfg, 0)
        assert status == 0 and S.Py_Senvora_beginCaptureImage(h) == 0
        t = threading.Thread(target=flooding_pump, args=(h,))
        t.start()
        time.sleep(rng.random() * 0.01)
        if round_ % 3 == 1:
            assert S.Py_Senvora_setCamCfg(h, dict(cfg, u32Width=32, u32Height=24)) == 0
        elif round_ % 3 == 2:
            assert S.Py_Senvora_endCaptureImage(h) == 0
        assert S.Py_Senvora_close(h) == 0
        t.join(10)
        assert not t.is_alive()


def test_end_capture_and_set_cam_cfg_while_another_thread_captures(bus, opener):
    board = bus.add_board("usb2")
    board.set_format(64, 48, 1, S.FORMAT_MODE_RAW)
    board.set_fps(200)
    h = opener(make_cfg(u32Width=64, u32Height=48)).handle
    for round_ in range(5):
        assert S.Py_Senvora_beginCaptureImage(h) == 0
        t, stop, results = start_pump(h)
        # New geometry for the stream that keeps running, then back.
        size = (32, 24) if round_ % 2 == 0 else (64, 48)
        assert S.Py_Senvora_setCamCfg(h, make_cfg(u32Width=size[0], u32Height=size[1])) == 0
        board.set_format(size[0], size[1], 1, S.FORMAT_MODE_RAW)
        time.sleep(0.05)
        assert S.Py_Senvora_endCaptureImage(h) == 0
        # Capture has ended: the pump's next calls say so.
        deadline = time.monotonic() + 10
        while results[-1] != S.USB_CAMERA_USB_TASK_ERROR and time.monotonic() < deadline:
            time.sleep(0.01)
        stop.set()
        t.join(10)
        assert results[-1] == S.USB_CAMERA_USB_TASK_ERROR
        S.Py_Senvora_flush(h)
    # The camera still streams intact frames of the last geometry.
    assert S.Py_Senvora_beginCaptureImage(h) == 0
    assert capture_frames(h, 2) >= 2
    status, data, cfg = S.Py_Senvora_readImage(h)
    assert status == 0 and len(data) == cfg["u32Width"] * cfg["u32Height"]
    n = int.from_bytes(bytes(data[:4]), "big")
    assert bytes(data) == board.expected_frame(n)
    S.Py_Senvora_endCaptureImage(h)


def test_end_capture_lets_the_capture_call_in_flight_finish(bus, opener):
    board = bus.add_board("usb2")
    board.set_format(64, 48, 1, S.FORMAT_MODE_RAW)
    board.set_fps(4)
    h = opener(make_cfg(u32Width=64, u32Height=48)).handle
    assert S.Py_Senvora_beginCaptureImage(h) == 0
    t, stop, results = start_pump(h)
    assert S.Py_Senvora_endCaptureImage(h) == 0
    stop.set()
    t.join(10)
    # The call that was waiting came back with its frame before the stream
    # was stopped; none was cut short inside the library (0), and the
    # calls after the stop say that capture has ended.
    assert results[0] == 1 and 0 not in results
    assert results[-1] == S.USB_CAMERA_USB_TASK_ERROR
