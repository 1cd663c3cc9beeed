"""Frames delivered away from the caller's thread, on emulated boards:
Camera.on_frame (a callback on the package's thread, dropping the oldest
unread frame when it falls behind) and `async for` over Camera.aframes."""
import asyncio
import logging
import threading
import time

import pytest

import senvora


def wait_for(condition, what, timeout=20.0):
    """Waits until condition() holds (checking every few milliseconds)."""
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "timed out waiting for " + what
        time.sleep(0.005)


def test_callback_gets_every_frame_it_keeps_up_with(bus):
    bus.add_board("usb2")
    with senvora.Camera() as cam:
        got, threads = [], set()

        def keep(frame):
            got.append((frame.counter, int(frame.array[0, 0]), frame.released))
            threads.add(threading.current_thread().name)

        sub = cam.on_frame(keep, n=12, queue=12)
        assert sub.wait(30) and sub.error is None
        assert [c for c, _, _ in got] == list(range(12)) and sub.delivered == 12 and sub.dropped == 0
        assert all(released for _, _, released in got), "slots go back before the callback"
        assert threads == {"senvora-callback"}
        # The camera is the caller's again afterwards.
        with cam.frame() as f:
            assert f.size == 640 * 480


def test_a_slow_callback_loses_the_oldest_frames_and_they_are_counted(bus):
    bus.add_board("usb2")
    with senvora.Camera() as cam:
        go = threading.Event()
        got = []

        def slow(frame):
            go.wait(30)
            got.append(frame.counter)

        sub = cam.on_frame(slow, n=30, queue=2)
        wait_for(lambda: sub.dropped >= 5, "frames to be dropped")
        go.set()
        assert sub.wait(30) and sub.error is None
        # Every frame read was delivered or dropped; the newest never is.
        assert sub.delivered + sub.dropped == 30 and cam.dropped == sub.dropped
        assert got == sorted(got) and got[-1] == 29 and len(got) == sub.delivered


def test_callback_errors_stop_delivery_and_are_kept(bus, caplog):
    bus.add_board("usb2")
    with senvora.Camera() as cam:
        calls = []

        def fail(frame):
            calls.append(frame)
            if len(calls) == 3:
                raise RuntimeError("callback broke")

        sub = cam.on_frame(fail)
        assert sub.wait(30)
        assert isinstance(sub.error, RuntimeError) and sub.delivered == len(calls) == 3
        assert "frame delivery stopped" in caplog.text
    # A stream that cannot deliver ends with the camera's error.
    bus.add_board("usb2")
    with senvora.Camera(width=641) as cam:
        sub = cam.on_frame(lambda f: None)
        assert sub.wait(30) and isinstance(sub.error, senvora.FrameLengthError)


def test_stop_and_close_end_a_running_callback(bus):
    bus.add_board("usb2")
    cam = senvora.Camera()
    sub = cam.on_frame(lambda f: None)
    wait_for(lambda: sub.delivered >= 3, "frames")
    cam.on_frame(None)
    assert not sub.running
    stopped_at = sub.delivered
    assert sub.delivered == stopped_at and sub.error is None
    sub = cam.on_frame(lambda f: None)
    wait_for(lambda: sub.delivered >= 3, "frames")
    cam.close()
    assert sub.wait(30) and sub.error is None


def test_async_for_frames(bus):
    bus.add_board("usb2")

    async def main(cam):
        ticks = 0

        async def ticker():  # the loop stays free while frames are awaited
            nonlocal ticks
            while True:
                ticks += 1
                await asyncio.sleep(0.001)

        t = asyncio.ensure_future(ticker())
        counters = [f.counter async for f in cam.aframes(8)]
        t.cancel()
        return counters, ticks

    with senvora.Camera() as cam:
        counters, ticks = asyncio.run(main(cam))
        assert counters == sorted(counters) and len(counters) >= 1
        assert len(counters) + cam.dropped == 8 and ticks > 0


def test_async_slow_consumer_drops_and_break_stops_the_thread(bus):
    bus.add_board("usb2")

    async def main(cam):
        seen = []
        async for f in cam.aframes(queue=1):
            seen.append(f.counter)
            if len(seen) == 1:
                # Fall behind until frames are dropped (the loop is blocked
                # meanwhile, as a busy consumer's is).
                dropped = cam.dropped
                wait_for(lambda: cam.dropped >= dropped + 3, "dropped frames")
            if len(seen) == 3:
                break
        return seen

    with senvora.Camera() as cam:
        before = threading.active_count()
        seen = asyncio.run(main(cam))
        assert seen == sorted(seen) and seen[1] - seen[0] > 1, seen
        wait_for(lambda: threading.active_count() <= before, "the capture thread to end")
        with cam.frame() as f:  # the camera is the caller's again
            assert f.size == 640 * 480


def test_async_errors_reach_the_loop(bus):
    bus.add_board("usb2")

    async def main(cam):
        async for _ in cam.aframes():
            pass

    with senvora.Camera(width=641) as cam:
        with pytest.raises(senvora.FrameLengthError):
            asyncio.run(main(cam))
    with pytest.raises(ValueError, match="queue"):
        with senvora.Camera() as cam:
            cam.on_frame(print, queue=0)
