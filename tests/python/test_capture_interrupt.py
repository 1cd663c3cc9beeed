"""Closing a senvora.Camera from another thread while its frames() loop
waits for a board that has gone silent: the loop ends at once instead of at
the board's next frame (or the capture timeout)."""
import threading
import time

import pytest

import senvora


@pytest.mark.parametrize("preset", ["usb2", "usb3"])
def test_close_from_another_thread_ends_a_waiting_frames_loop(bus, preset):
    board = bus.add_board(preset)
    board.set_format(64, 48, 1, 0)
    board.set_fps(0.05)  # the first frame at once, the next one 20 s later
    cam = senvora.Camera(width=64, height=48)
    got, ended, errors = [], threading.Event(), []

    def loop():
        try:
            for f in cam.frames(timeout=30):
                got.append(f.counter)
        except senvora.CameraClosedError:
            pass  # what a close on another thread says
        except Exception as e:
            errors.append(e)
        ended.set()

    t = threading.Thread(target=loop)
    t.start()
    deadline = time.monotonic() + 10
    while not got and time.monotonic() < deadline:
        time.sleep(0.01)
    assert got, "no first frame"
    time.sleep(0.2)  # the loop now waits for the next frame, due in 20 s
    start = time.monotonic()
    cam.close()
    assert ended.wait(5), "the frames() loop did not end"
    took = time.monotonic() - start
    t.join(5)
    assert not errors, errors
    assert took < 0.5, "close took %.2f s to end the loop" % took
    assert cam.closed
