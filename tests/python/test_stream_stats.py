"""Py_Senvora_getStreamStats on an emulated board: the dict balances with
what the board sent (delivered + lost, the skipped counter values among the
lost) and starts afresh with each beginCaptureImage."""
import time

import SenvoraSDK as S
import senvora_emu
from conftest import make_cfg

KEYS = ["FramesDelivered", "FramesLost", "LostCounterGap", "LostQueueFull", "LostBadLength",
        "LostResync", "LostTimeout", "Resyncs", "Restarts", "BytesReceived", "BytesDelivered",
        "FramesEmpty", "TransferMemory"]


def test_stats_balance_with_the_board(bus, opener):
    board = bus.add_board("usb2")
    board.set_format(64, 48, 1, S.FORMAT_MODE_RAW)
    board.stream_fault(senvora_emu.STREAM_COUNTER_GAP, from_frame=3, count=1, param=2)
    board.stream_fault(senvora_emu.STREAM_TRUNCATE, from_frame=6, count=1, param=10)
    cam = opener(make_cfg(u32Width=64, u32Height=48))
    assert S.Py_Senvora_beginCaptureImage(cam.handle) == 0
    stats = S.Py_Senvora_getStreamStats(cam.handle)
    assert list(stats) == KEYS and stats["FramesDelivered"] == 0
    while board.stream_state().frames_sent < 20:
        S.Py_Senvora_captureImage(cam.handle)
        S.Py_Senvora_flush(cam.handle)
    board.set_fps(0.01)  # the board stops after the frame in progress
    time.sleep(0.1)
    sent = board.stream_state().frames_sent
    for _ in range(200):
        stats = S.Py_Senvora_getStreamStats(cam.handle)
        if stats["FramesDelivered"] + stats["FramesLost"] >= sent + 2:
            break
        S.Py_Senvora_captureImage(cam.handle)
        S.Py_Senvora_flush(cam.handle)
    assert stats["FramesDelivered"] + stats["FramesLost"] == sent + 2
    assert (stats["LostCounterGap"], stats["LostBadLength"]) == (2, 1)
    assert stats["BytesDelivered"] == stats["FramesDelivered"] * 64 * 48
    S.Py_Senvora_endCaptureImage(cam.handle)
    assert S.Py_Senvora_beginCaptureImage(cam.handle) == 0
    assert S.Py_Senvora_getStreamStats(cam.handle)["FramesDelivered"] == 0
    S.Py_Senvora_endCaptureImage(cam.handle)
