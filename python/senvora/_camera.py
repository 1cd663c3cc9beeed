"""Camera: one open board, its configuration, its stream and its frames."""
import contextlib
import os
import re
import time
from typing import TYPE_CHECKING, Any, AsyncIterator, Callable, Dict, Iterator, List, Optional, Union

import SenvoraSDK as _sdk

from ._args import check_count, check_timeout
from ._boards import scan, serial_text
from ._controls import Controls
from . import _native
from ._errors import (FIRST_STATUS, CameraClosedError, FrameLengthError, NoBoardError, PermissionDeniedError,
                      SenvoraError, TimeoutError, check, error)
from ._formats import Format, FormatLike, I2cMode, I2cModeLike, image_config
from ._frame import Frame
from ._log import received_length
from ._registers import Registers

if TYPE_CHECKING:
    from ._delivery import FrameCallback  # noqa: F401
from ._userdata import UserData

PathLike = Union[str, "os.PathLike[str]"]

# captureImage results that report a frame lost on the way (counted in
# Camera.stats); the stream goes on.
_LOST = frozenset((_sdk.USB_CAMERA_DATA_LEN_ERROR, _sdk.USB_CAMERA_FRAME_INDEX_ERROR,
                   _sdk.USB_CAMERA_DATA_LACK_ERROR, _sdk.USB_CAMERA_FIFO_FULL_ERROR,
                   _sdk.USB_CAMERA_USB_TIMEOUT_ERROR))
# Restarts of a stopped stream without a frame in between before giving up.
_RESTARTS = 3
# The library's status for a capture wait ended by an interrupt, a stop or a close.
_INTERRUPTED = _sdk.USB_CAMERA_INTERRUPTED


def _interrupt_capture(h: Any) -> None:
    """Ends the wait of a capture call on camera h that another thread runs
    (Py_Senvora_interruptCapture): that call returns at once, so a close does
    not wait for the board's next frame. Any thread."""
    _sdk.Py_Senvora_interruptCapture(h)

# Length errors in a row, with no frame between, that mean the configuration
# does not describe what the sensor sends (one alone can be a damaged frame).
_LENGTH_ERRORS = 3
# The longest wait one getSingleFrame call takes, in milliseconds.
_MAX_WAIT_MS = 2 ** 31 - 1


# The fields of the library's stream statistics, in record order, as the
# keys of Camera.stats.
STATS_KEYS = ("transfer_memory", "frames_delivered", "frames_lost", "lost_counter_gap",
              "lost_queue_full", "lost_bad_length", "lost_resync", "lost_timeout", "resyncs",
              "restarts", "bytes_received", "bytes_delivered", "frames_empty")


def _snake(key: str) -> str:
    """'u64FramesDelivered' -> 'frames_delivered'."""
    key = re.sub(r"^(u|s|b|f)\d+", "", key)
    return re.sub(r"(?<!^)(?=[A-Z])", "_", key).lower()


class Camera:
    """One board, open from construction to close().

        with senvora.Camera(width=1280, height=720, registers="sensor.txt") as cam:
            for frame in cam.frames(100):
                process(frame.array)

    Args:
        index: which board (as list_boards() numbers them); default 0.
        serial: open the board with this serial number instead (its text, or
            its 32 hex digits).
        width, height: frame size in pixels, as the sensor sends it.
        format: Format or its name ("raw", "rgb", "yuv", "jpg", "mon",
            "raw_d", "mon_d").
        pixel_bytes: 1 or 2 bytes per pixel (RAW and MON).
        pixel_bits: significant bits per pixel (reported only; default
            8 * pixel_bytes).
        i2c_addr: the sensor's I2C address.
        i2c_mode: register address and value width, I2cMode or "16_16" etc.
        transfer_level: 0 (128 KiB transfers) or 1 to 128 (x 2 KiB).
        vid: 0 for the boards of the built-in table, or a vendor id.
        registers: a register list file (senvora-capture's format) written
            after the open.
        controls: a Lua control script loaded after the registers.
        trigger: open in external-trigger mode (one frame per trigger(), or
            per pulse on the board's trigger input).
        force_read: deliver frames of unexpected length too.
        share_usb_context: open on libusb's default context, shared with
            other cameras, instead of a context of the camera's own (the
            default, so that cameras on different threads do not take turns
            at one event loop).

    Raises NoBoardError, PermissionDeniedError, BusyError or SenvoraError
    when the board cannot be opened (and closes whatever was opened).
    A Camera is used from one thread at a time.
    """

    def __init__(self, index: Optional[int] = None, *, serial: Optional[str] = None, width: int = 640,
                 height: int = 480, format: FormatLike = Format.RAW, pixel_bytes: int = 1,
                 pixel_bits: Optional[int] = None, i2c_addr: int = 0x36, i2c_mode: I2cModeLike = I2cMode.M16_16,
                 transfer_level: int = 0, vid: int = 0, camera_type: int = 0,
                 registers: Optional[PathLike] = None, controls: Optional[PathLike] = None,
                 trigger: bool = False, force_read: bool = False, share_usb_context: bool = False) -> None:
        self._h: Any = None
        self._callback: "Optional[FrameCallback]" = None
        self._closing = False
        self._force_read = bool(force_read)
        #: Frames on_frame() and aframes() dropped (the oldest unread one)
        #: because the consumer fell behind, since the camera opened.
        self.dropped = 0
        self._streaming = False
        self._trigger = False
        self._held: Optional[Frame] = None
        self._counter = 0
        self.serial = ""
        cfg = image_config(width, height, format, pixel_bytes, pixel_bits, i2c_addr, i2c_mode, transfer_level, vid,
                      camera_type)
        boards = None
        if serial is not None:
            if index is not None:
                raise ValueError("give index or serial, not both")
            boards = scan()
            want = serial.lower()
            for i, raw in boards:
                if serial == serial_text(raw) or want == raw.hex():
                    index = i
                    break
            else:
                raise NoBoardError(_sdk.USB_CAMERA_NOT_FOUND_DEVICE_ERROR, "open board with serial %r" % serial,
                                   "no attached board has this serial (found %d; senvora.list_boards() "
                                   "shows them)" % len(boards))
        if index is None:
            index = 0
        what = "open board %d" % index
        per_camera = getattr(_sdk, "Py_Senvora_setUsbContextPerCamera", None)
        if per_camera is not None:
            per_camera(not share_usb_context)
        status, h, out = _sdk.Py_Senvora_open(cfg, index)
        if status != 0:
            reason = _native.last_open_error()
            _sdk.Py_Senvora_close(h)
            raise self._open_error(status, index, what, boards, reason)
        self._h = h
        self.index = index
        self._cfg = out
        # Set up in a fixed order: the mode, the sensor's registers, then the
        # controls, whose scripts may read what the registers set.
        try:
            if boards is None:
                boards = scan()
            self.serial = next((serial_text(raw) for i, raw in boards if i == index), "")
            self.registers = Registers(self)
            self.controls = Controls(self)
            self.user_data = UserData(self)
            if force_read:
                _sdk.Py_Senvora_enableForceRead(h)
            if trigger:
                self.set_trigger_mode(True)
            if registers is not None:
                self.registers.load(registers)
            if controls is not None:
                self.controls.load(controls)
        except BaseException:
            self.close()
            raise

    @staticmethod
    def _open_error(status: int, index: int, what: str, boards: Optional[List[Any]],
                    reason: int = _native.OPEN_UNREADABLE) -> SenvoraError:
        """The exception for a failed open of board index, whose reason
        (Senvora_lastOpenError) was reason."""
        if status != _sdk.USB_CAMERA_USB_CREATE_ERROR:
            return error(status, what)
        if reason == _native.OPEN_PERMISSION:
            return PermissionDeniedError(status, what,
                                         "the board is attached but this user may not open it: install "
                                         "the udev rules and join their group (docs/permissions.md)")
        try:
            boards = scan() if boards is None else boards
        except SenvoraError:
            boards = []
        found = dict(boards)
        if index not in found:
            if not boards:
                return NoBoardError(status, what, "no board is attached; plug one in "
                                                   "(senvora.list_boards() lists what is seen)")
            return NoBoardError(status, what, "there is no board %d (found %d: indexes %s)"
                                % (index, len(boards), ", ".join(str(i) for i, _ in boards)))
        if not any(found[index]):
            # Listed, but the scan could not open it to read its serial.
            return PermissionDeniedError(status, what,
                                         "the board is attached but this user may not open it: install "
                                         "the udev rules and join their group (docs/permissions.md)")
        return error(status, what)

    # -- life cycle -------------------------------------------------------

    def close(self) -> None:
        """Stops the stream, gives back a held frame's slot and closes the
        board. Frames' data and arrays stay readable. Calling it again does
        nothing."""
        h = self._h
        if h is None:
            return
        # Seen by a frames() loop on another thread: what fails from here on
        # fails because of this close.
        self._closing = True
        if self._callback is not None:
            self._callback._pump.request_stop()
        try:
            # A frames() loop waiting on another thread ends now, not at the
            # board's next frame, and sees the camera closed.
            self._h = None
            _interrupt_capture(h)
            if self._held is not None:
                self._held.release()
            if self._streaming:
                self._streaming = False
                _sdk.Py_Senvora_endCaptureImage(h)
        finally:
            self._h = None
            _sdk.Py_Senvora_close(h)

    @property
    def closed(self) -> bool:
        """Whether close() has been called."""
        return self._h is None

    def __enter__(self) -> "Camera":
        """`with Camera(...) as cam:` gives the camera itself."""
        return self

    def __exit__(self, *exc: Any) -> None:
        """The end of the `with` block closes the camera."""
        self.close()

    def __del__(self) -> None:
        """A camera no one refers to any more is closed (errors ignored)."""
        try:
            self.close()
        except Exception:
            pass

    def __repr__(self) -> str:
        """Board index, serial, format and size; or that it is closed."""
        if self._h is None:
            return "<senvora.Camera closed>"
        return "<senvora.Camera board %d serial %r %s %dx%d>" % (
            self.index, self.serial, self.format.name, self.width, self.height)

    @property
    def handle(self) -> Any:
        """The SenvoraSDK handle, for the module's own functions."""
        h = self._h
        if h is None or self._closing:
            raise CameraClosedError()
        return h

    # -- configuration ----------------------------------------------------

    @property
    def config(self) -> Dict[str, int]:
        """The camera's configuration dictionary as the library reports it."""
        status, cfg = _sdk.Py_Senvora_getSensorCfg(self.handle)
        check(status, "read the configuration")
        return cfg

    @property
    def width(self) -> int:
        """Frame width in pixels."""
        return self._cfg["u32Width"]

    @property
    def height(self) -> int:
        """Frame height in pixels."""
        return self._cfg["u32Height"]

    @property
    def format(self) -> Format:
        """Image format."""
        return Format(self._cfg["emImageFmtMode"])

    @property
    def pixel_bytes(self) -> int:
        """Bytes per pixel."""
        return self._cfg["u8PixelBytes"]

    @property
    def usb_type(self) -> int:
        """The board's USB type, 1 to 4."""
        return self._cfg["usbType"]

    def configure(self, **changes: Any) -> None:
        """Changes the image configuration of the open camera: any of width,
        height, format, pixel_bytes, pixel_bits, i2c_addr, i2c_mode,
        transfer_level, camera_type. A running stream goes on with the new
        configuration; frames held before keep their bytes. Raises
        SenvoraError when the library refuses it (the old configuration then
        stays)."""
        c = self._cfg
        keys = dict(width=c["u32Width"], height=c["u32Height"], format=c["emImageFmtMode"],
                    pixel_bytes=c["u8PixelBytes"], pixel_bits=c["u8PixelBits"], i2c_addr=c["u32I2cAddr"],
                    i2c_mode=c["emI2cMode"], transfer_level=c["u32TransLvl"], vid=c["u16Vid"],
                    camera_type=c["u32CameraType"])
        unknown = set(changes) - set(keys) - {"vid"}
        if unknown:
            raise TypeError("configure() got unknown settings: %s" % ", ".join(sorted(unknown)))
        if "pixel_bytes" in changes and "pixel_bits" not in changes:
            keys["pixel_bits"] = None
        keys.update(changes)
        cfg = image_config(**keys)
        if self._held is not None:
            self._held.release()
        check(_sdk.Py_Senvora_setCamCfg(self.handle, cfg), "configure %dx%d %s" % (
            cfg["u32Width"], cfg["u32Height"], Format(cfg["emImageFmtMode"]).name))
        status, out = _sdk.Py_Senvora_getSensorCfg(self.handle)
        cfg["usbType"] = out["usbType"]
        self._cfg = cfg

    def set_trigger_mode(self, on: bool) -> None:
        """External-trigger mode on (one frame per trigger) or off (continuous
        streaming). Stops a running stream."""
        self.stop()
        check(_sdk.Py_Senvora_setMode(self.handle, _sdk.EXTERNAL_TRIGGER_MODE if on else _sdk.CONTINUOUS_MODE),
              "set %s mode" % ("trigger" if on else "continuous"))
        self._trigger = bool(on)

    @property
    def trigger_mode(self) -> bool:
        """Whether the camera is in external-trigger mode."""
        return self._trigger

    def trigger(self) -> None:
        """Sends a software trigger: in trigger mode the board takes one frame,
        which the next frame()/frames() step returns."""
        check(_sdk.Py_Senvora_softTrigger(self.handle), "software trigger")

    # -- board state ------------------------------------------------------

    @property
    def stats(self) -> Dict[str, int]:
        """The stream statistics since the stream last started: frames
        delivered and lost (in total and by cause), resyncs, restarts, bytes
        received and delivered, empty frames, transfer memory kind (0
        ordinary, 1 mapped)."""
        get = getattr(_sdk, "Py_Senvora_getStreamStats", None)
        if get is None:
            return dict.fromkeys(STATS_KEYS, 0)
        result = get(self.handle)
        if isinstance(result, tuple):
            status, result = result
            check(status, "read the stream statistics")
        return {_snake(k): v for k, v in dict(result).items() if _snake(k) != "size"}

    # -- frames -----------------------------------------------------------

    @property
    def streaming(self) -> bool:
        """Whether the stream runs (between start() and stop())."""
        return self._streaming

    def start(self) -> None:
        """Starts the stream (nothing if it runs). In trigger mode frames come
        one per trigger and no stream is started."""
        if self._streaming or self._trigger:
            return
        check(_sdk.Py_Senvora_beginCaptureImage(self.handle), "start the stream")
        self._streaming = True
        self._counter = 0

    def stop(self) -> None:
        """Stops the stream (nothing if it does not run). Frames already
        queued stay; a held frame keeps its slot until released."""
        if not self._streaming:
            return
        self._streaming = False
        check(_sdk.Py_Senvora_endCaptureImage(self.handle), "stop the stream")

    @contextlib.contextmanager
    def stream(self) -> Iterator["Camera"]:
        """`with cam.stream():` runs the stream for the block (start() and
        stop())."""
        started = not self._streaming
        self.start()
        try:
            yield self
        finally:
            if started and self._h is not None and not self._closing:
                self.stop()

    def frame(self, timeout: float = 5.0) -> Frame:
        """The next frame, held until released (`with cam.frame() as f:`).
        Starts the stream if it does not run (and leaves it running). In
        trigger mode: the frame of the next trigger. Raises TimeoutError when
        none comes within timeout seconds."""
        timeout = check_timeout(timeout)
        for f in self._frames(1, timeout, keep_last=True):
            return f
        raise AssertionError("unreachable")

    def frames(self, n: Optional[int] = None, timeout: float = 5.0) -> Iterator[Frame]:
        """Iterates over the next n frames (without end for None), oldest
        first. Each frame's slot goes back to the camera when the next one is
        asked for (or when the frame is released earlier); its data and
        array stay valid. Starts the stream for the iteration if it does not
        run. A stream that stops (a stall) is restarted; lost frames are
        skipped and counted in stats. Raises TimeoutError when no frame comes
        for timeout seconds, DisconnectedError when the board is unplugged."""
        n, timeout = check_count(n), check_timeout(timeout)
        self.handle  # a closed camera says so at the call, not at the first step
        return self._frames(n, timeout, keep_last=False)

    def _frames(self, n: Optional[int], timeout: float, keep_last: bool) -> Iterator[Frame]:
        """The generator behind frame() and frames(): n frames (None: no
        end), each released when the next is asked for unless keep_last;
        stops the stream afterwards if it started it (frames() only)."""
        h = self.handle
        # frames() runs a stream it started for its own iteration only.
        own_stream = not keep_last and not self._streaming and not self._trigger
        self.start()
        delivered = 0
        f: Optional[Frame] = None
        try:
            while n is None or delivered < n:
                # A close on another thread ends the wait at once and raises
                # CameraClosedError here.
                f = self._next(h, timeout)
                delivered += 1
                yield f
                if not keep_last:
                    f.release()
        finally:
            if not keep_last and f is not None:
                f.release()
            if own_stream and self._h is not None and not self._closing:
                self.stop()

    def on_frame(self, callback: Optional[Callable[[Frame], Any]], *, n: Optional[int] = None,
                 timeout: float = 5.0, queue: int = 2) -> "Optional[FrameCallback]":
        """Delivers frames to callback(frame) on a thread of the package's
        own, while the calling thread goes on (a GUI's or a server's loop).

        The package's capture thread runs frames(n, timeout) and queues each
        frame (its slot already given back; its data and array stay valid)
        for a second thread that calls callback. When the callback falls
        behind and `queue` frames wait, the oldest unread frame is dropped
        and counted (FrameCallback.dropped, Camera.dropped). Delivery ends
        after n frames, at close(), at an error (FrameCallback.error), when
        the callback raises (logged to logger "senvora", kept in .error),
        or with stop() / on_frame(None). While it runs the camera belongs to
        the package's thread: call nothing else on it but close().
        Returns the FrameCallback (None for on_frame(None))."""
        from ._delivery import FrameCallback
        old = self._callback
        if old is not None:
            old.stop()
            self._callback = None
        if callback is None:
            return None
        self.handle  # a closed camera says so here
        sub = FrameCallback(self, callback, check_count(n), check_timeout(timeout), queue)
        self._callback = sub
        return sub

    def aframes(self, n: Optional[int] = None, timeout: float = 5.0, queue: int = 2) -> AsyncIterator[Frame]:
        """`async for frame in cam.aframes():` for asyncio: the frames of
        frames(n, timeout), read on a thread of the package's own so that
        the event loop never blocks. Up to `queue` frames wait for the loop;
        when it falls behind, the oldest unread one is dropped and counted
        in Camera.dropped. Errors (TimeoutError, DisconnectedError, ...)
        are raised in the loop; leaving the loop stops the thread. Frames
        come released (their data and array stay valid)."""
        from ._delivery import aframes
        self.handle
        return aframes(self, check_count(n), check_timeout(timeout), queue)

    def _next(self, h: Any, timeout: float) -> Frame:
        """Reads the next frame (pumping the stream as needed) and holds it;
        CameraClosedError when the camera is closed meanwhile (on another
        thread), whatever the module said then."""
        try:
            return self._read_next(h, timeout)
        except (SenvoraError, ValueError, TypeError):
            if self._h is None or self._closing:
                raise CameraClosedError("wait for a frame") from None
            raise

    def _length_error(self) -> FrameLengthError:
        """The error for frames whose length the configuration does not
        have, naming both lengths as senvora-capture does."""
        c = self._cfg
        want = _native.frame_length(c)
        w, hgt, b = c["u32Width"], c["u32Height"], c["u8PixelBytes"]
        if want == w * hgt * b:
            formula = "%d x %d x %d" % (w, hgt, b)
        elif want == 2 * w * hgt * b:
            formula = "%d x %d x 2 x %d" % (w, hgt, b)
        else:
            formula = "%d" % want
        return FrameLengthError("wait for a frame of %dx%d %s" % (w, hgt, Format(c["emImageFmtMode"]).name),
                                received_length(), want, formula)

    def _read_next(self, h: Any, timeout: float) -> Frame:
        """One frame of camera h within timeout seconds: in trigger mode the
        next triggered frame; else the next queued one, pumping the stream,
        skipping lost frames and restarting a stopped stream (up to
        _RESTARTS times without a frame). Raises TimeoutError,
        FrameLengthError or the error of the status that ended it."""
        if self._h is None or self._closing:
            raise CameraClosedError("wait for a frame")
        if self._held is not None:
            self._held.release()
        if self._trigger:
            status, data, cfg = _sdk.Py_Senvora_getSingleFrame(h, int(min(timeout * 1000, _MAX_WAIT_MS)))
            if status in (_sdk.USB_CAMERA_USB_TIMEOUT_ERROR, _sdk.USB_CAMERA_READ_EMPTY_ERROR):
                raise TimeoutError(_sdk.USB_CAMERA_USB_TIMEOUT_ERROR, "wait for a triggered frame",
                                   "no trigger came within %g s: call trigger() or pulse the trigger input"
                                   % timeout)
            check(status, "take a triggered frame")
            return self._hold(data, cfg)
        deadline = time.monotonic() + timeout
        restarts = 0
        length_errors = 0
        available, read, capture = _sdk.Py_Senvora_availableImage, _sdk.Py_Senvora_readImage, \
            _sdk.Py_Senvora_captureImage
        while True:
            if available(h) > 0:
                status, data, cfg = read(h)
                if status == 0:
                    return self._hold(data, cfg)
            if self._closing:
                raise CameraClosedError("wait for a frame")
            r = capture(h)
            if r == _INTERRUPTED:
                if self._h is None or self._closing:
                    raise CameraClosedError("wait for a frame")
                continue
            if r < FIRST_STATUS or r in _LOST:
                if r < FIRST_STATUS:
                    restarts = 0
                if r == _sdk.USB_CAMERA_DATA_LEN_ERROR and not self._force_read:
                    length_errors += 1
                    if length_errors >= _LENGTH_ERRORS:
                        raise self._length_error()
            elif r == _sdk.USB_CAMERA_USB_TASK_ERROR and self._streaming and restarts < _RESTARTS:
                # The stream stopped (a stall, an error): start it again.
                restarts += 1
                _sdk.Py_Senvora_endCaptureImage(h)
                status = _sdk.Py_Senvora_beginCaptureImage(h)
                if status != 0:
                    self._streaming = False
                    raise error(status, "restart the stream")
            else:
                raise error(r, "capture")
            if time.monotonic() > deadline:
                if length_errors:
                    raise self._length_error()
                raise TimeoutError(_sdk.USB_CAMERA_USB_TIMEOUT_ERROR, "wait for a frame",
                                   "no frame came within %g s: check the sensor's register set-up and "
                                   "the image configuration, or raise the timeout" % timeout)

    def _hold(self, data: memoryview, cfg: Dict[str, int]) -> Frame:
        """The Frame of data and cfg, numbered and held by the camera until
        it is released."""
        f = Frame(self, data, cfg, self._counter)
        self._counter += 1
        self._held = f
        return f

    def _release(self, frame: Frame) -> None:
        """Called by Frame.release(): gives the held frame's slot back."""
        if frame is self._held:
            self._held = None
            if self._h is not None:
                _sdk.Py_Senvora_del(self._h)
