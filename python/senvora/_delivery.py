"""Frames delivered away from the caller's thread: Camera.on_frame (a
callback on a thread of the package's own) and Camera.aframes (asyncio),
both with back-pressure that drops the oldest unread frame."""
import asyncio
import collections
import logging
import threading
from typing import TYPE_CHECKING, Any, AsyncIterator, Callable, Deque, Optional

from ._args import check_queue
from ._errors import CameraClosedError
from ._frame import Frame

if TYPE_CHECKING:
    from ._camera import Camera

_log = logging.getLogger("senvora")


class _Pump:
    """Runs camera.frames(n, timeout) on a thread of its own and keeps the
    newest `depth` frames for a consumer; a frame that finds the queue full
    pushes the oldest unread one out (counted in dropped and in
    camera.dropped). wake() is called after every change a consumer may
    wait for (a frame, the end)."""

    def __init__(self, camera: "Camera", n: Optional[int], timeout: float, depth: int,
                 wake: Callable[[], Any]) -> None:
        self._camera, self._n, self._timeout, self._depth, self._wake = camera, n, timeout, check_queue(depth), wake
        self._frames: Deque[Frame] = collections.deque()
        self._cond = threading.Condition()
        self._stopping = False
        self.finished = False
        self.error: Optional[BaseException] = None
        self.delivered = 0
        self.dropped = 0
        self._thread = threading.Thread(target=self._run, name="senvora-frames", daemon=True)
        self._thread.start()

    def _run(self) -> None:
        try:
            for f in self._camera.frames(self._n, self._timeout):
                f.release()  # the slot goes back now; the bytes stay
                with self._cond:
                    if self._stopping:
                        break
                    if len(self._frames) >= self._depth:
                        self._frames.popleft()
                        self.dropped += 1
                        self._camera.dropped += 1
                    self._frames.append(f)
                    self._cond.notify_all()
                self._wake()
        except CameraClosedError:
            pass  # closed while running: the end of the frames, no error
        except BaseException as e:  # handed to the consumer
            if not self._stopping:
                self.error = e
        finally:
            with self._cond:
                self.finished = True
                self._cond.notify_all()
            self._wake()

    def take(self, block: bool) -> Optional[Frame]:
        """The oldest unread frame; None once the frames are over (or, with
        block false, when none waits)."""
        with self._cond:
            while not self._frames and not self.finished and block:
                self._cond.wait()
            if self._frames:
                self.delivered += 1
                return self._frames.popleft()
            return None

    @property
    def over(self) -> bool:
        """Whether the capture thread has ended and every frame was taken."""
        with self._cond:
            return self.finished and not self._frames

    def request_stop(self) -> None:
        """Asks the capture thread to end after the frame it is waiting for."""
        with self._cond:
            self._stopping = True
            self._frames.clear()
            self._cond.notify_all()

    def join(self, timeout: Optional[float] = None) -> bool:
        """Waits for the capture thread to end; whether it has."""
        if threading.current_thread() is not self._thread:
            self._thread.join(timeout)
        return not self._thread.is_alive()


class FrameCallback:
    """A running Camera.on_frame delivery.

    Attributes:
        delivered: frames handed to the callback so far.
        dropped: frames dropped because the callback fell behind.
        error: the exception that ended delivery (the camera's, or the
            callback's), None otherwise.
    """

    def __init__(self, camera: "Camera", callback: Callable[[Frame], Any], n: Optional[int], timeout: float,
                 depth: int) -> None:
        self._callback = callback
        self._callback_error: Optional[BaseException] = None
        self._pump = _Pump(camera, n, timeout, depth, lambda: None)
        self._thread = threading.Thread(target=self._deliver, name="senvora-callback", daemon=True)
        self._thread.start()

    def _deliver(self) -> None:
        while True:
            f = self._pump.take(block=True)
            if f is None:
                return
            try:
                self._callback(f)
            except BaseException as e:
                _log.exception("frame callback %r raised; frame delivery stopped", self._callback)
                self._callback_error = e
                self._pump.request_stop()
                return

    @property
    def delivered(self) -> int:
        return self._pump.delivered

    @property
    def dropped(self) -> int:
        return self._pump.dropped

    @property
    def error(self) -> Optional[BaseException]:
        return self._callback_error or self._pump.error

    @property
    def running(self) -> bool:
        """Whether frames are still being delivered."""
        return self._thread.is_alive()

    def wait(self, timeout: Optional[float] = None) -> bool:
        """Waits until delivery ends (n frames, an error, close(), stop());
        whether it has."""
        self._thread.join(timeout)
        return not self._thread.is_alive()

    def stop(self, timeout: Optional[float] = None) -> None:
        """Ends delivery: no callback starts after it returns (unless called
        from the callback itself). The capture thread ends with the frame
        it waits for (at most the frames' timeout)."""
        self._pump.request_stop()
        if threading.current_thread() is not self._thread:
            self._thread.join(timeout)
        self._pump.join(timeout)


async def aframes(camera: "Camera", n: Optional[int], timeout: float, depth: int) -> AsyncIterator[Frame]:
    """Camera.aframes: the pump's frames, awaited on the running loop."""
    loop = asyncio.get_running_loop()
    ready = asyncio.Event()

    def wake() -> None:
        try:
            loop.call_soon_threadsafe(ready.set)
        except RuntimeError:
            pass  # the loop is closed: nobody waits any more

    pump = _Pump(camera, n, timeout, depth, wake)
    try:
        while True:
            ready.clear()
            f = pump.take(block=False)
            if f is not None:
                yield f
                continue
            if pump.over:
                if pump.error is not None:
                    raise pump.error
                return
            await ready.wait()
    finally:
        pump.request_stop()
        await loop.run_in_executor(None, pump.join)
