"""Frame views that outlive their slot buffers: after setCamCfg and close a
view (and a numpy array over it) still reads the frame's bytes from memory
the module keeps allocated. Run under AddressSanitizer in the ASan build,
where a read of freed memory aborts the test."""
import gc

import numpy as np

import SenvoraSDK as S
from conftest import capture_frames, make_cfg


def read_frame(h):
    status, data, cfg = S.Py_Senvora_readImage(h)
    assert status == 0
    return data, cfg


def test_views_survive_set_cam_cfg_and_close(bus):
    board = bus.add_board("usb2")
    board.set_format(64, 48, 1, S.FORMAT_MODE_RAW)
    status, h, _ = S.Py_Senvora_open(make_cfg(u32Width=64, u32Height=48), 0)
    assert status == 0
    assert S.Py_Senvora_beginCaptureImage(h) == 0
    assert capture_frames(h, 2) >= 2
    view, _ = read_frame(h)
    copy = bytes(view)
    array = np.frombuffer(view, dtype=np.uint8)
    S.Py_Senvora_endCaptureImage(h)

    # Reconfiguration replaces every slot buffer.
    assert S.Py_Senvora_setCamCfg(h, make_cfg(u32Width=32, u32Height=24)) == 0
    assert bytes(view) == copy and bytes(array) == copy

    # A frame of the new configuration, then close frees the camera.
    board.set_format(32, 24, 1, S.FORMAT_MODE_RAW)
    assert S.Py_Senvora_beginCaptureImage(h) == 0
    assert capture_frames(h, 1) >= 1
    second, _ = read_frame(h)
    second_copy = bytes(second)
    S.Py_Senvora_endCaptureImage(h)
    assert S.Py_Senvora_close(h) == 0
    gc.collect()
    assert bytes(view) == copy and int(array.sum()) == sum(copy)
    assert bytes(second) == second_copy and len(second) == 32 * 24

    # Releasing the last views releases the memory (exercised under ASan).
    del view, array
    gc.collect()
    assert bytes(second[:4]) == second_copy[:4]
    second.release()


def test_single_frame_view_survives_close(bus):
    board = bus.add_board("usb2")
    board.set_format(64, 48, 1, S.FORMAT_MODE_RAW)
    status, h, _ = S.Py_Senvora_open(make_cfg(u32Width=64, u32Height=48), 0)
    assert status == 0
    status, data, _ = S.Py_Senvora_getSingleFrame(h)
    assert status == 0
    copy = bytes(data)
    assert S.Py_Senvora_close(h) == 0
    assert bytes(data) == copy


def test_user_data_view_stays_valid(bus):
    board = bus.add_board("usb2")
    board.userdata_write(0, bytes(range(32)))
    status, h, _ = S.Py_Senvora_open(make_cfg(), 0)
    try:
        status, view = S.Py_Senvora_readUserData(h, 0, 32)
        assert status == 0 and bytes(view) == bytes(range(32))
        board.userdata_write(0, b"\xff" * 32)
        S.Py_Senvora_readUserData(h, 0, 32)
        S.Py_Senvora_getboardConfig(h, 0x80, 0, 0, 2)
    finally:
        S.Py_Senvora_close(h)
    assert bytes(view) == bytes(range(32))
