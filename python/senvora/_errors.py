"""The package's errors: SenvoraError, carrying the library's status, and one
subclass per kind of failure that a caller handles differently."""
import builtins
from typing import Dict, Optional, Type

import SenvoraSDK as _sdk

# Statuses of this library's own additions; older modules may lack the names.
DEVICE_BUSY = getattr(_sdk, "USB_CAMERA_DEVICE_BUSY_ERROR", 0xFF07)
DEVICE_GONE = getattr(_sdk, "USB_CAMERA_DEVICE_GONE_ERROR", 0xFF08)
# The lowest status code: a smaller result of a call that returns a count
# (captureImage, scan) is that count.
FIRST_STATUS = 0xFF01

# What to do about each status, appended to the message.
_HINTS: Dict[int, str] = {
    _sdk.USB_CAMERA_USB_CREATE_ERROR:
        "the board could not be opened: check that it is attached (senvora.list_boards()) "
        "and that this user may open it (see docs/permissions.md)",
    _sdk.USB_CAMERA_USB_SET_CONTEXT_ERROR: "libusb could not be initialised",
    _sdk.USB_CAMERA_VR_COMMAND_ERROR:
        "the board did not answer a control request; replug it if this persists",
    _sdk.USB_CAMERA_USB_VERSION_ERROR: "the board reports a USB type this library does not know",
    _sdk.USB_CAMERA_BUFFER_ERROR:
        "not enough memory for the frame buffers: choose a smaller width, height or pixel size",
    _sdk.USB_CAMERA_NOT_FOUND_DEVICE_ERROR: "no accepted board is attached; plug one in",
    DEVICE_BUSY: "another program has the board open; close it, then open the camera again",
    DEVICE_GONE: "the board was disconnected; plug it in again and open a new Camera",
    _sdk.USB_CAMERA_I2C_BIT_ERROR: "the I2C transfer failed: check the sensor's address and register mode",
    _sdk.USB_CAMERA_I2C_NACK_ERROR:
        "the sensor did not acknowledge: check i2c_addr and i2c_mode against its datasheet",
    _sdk.USB_CAMERA_I2C_TIMEOUT: "the sensor did not answer in time: check its power and address",
    _sdk.USB_CAMERA_USB_TASK_ERROR:
        "the stream is not running (it stopped or was never started); start it again",
    _sdk.USB_CAMERA_DATA_LEN_ERROR:
        "frames of the wrong length arrived: width, height, format and pixel_bytes must "
        "describe what the sensor sends",
    _sdk.USB_CAMERA_FRAME_INDEX_ERROR: "frames were lost on the way (see Camera.stats)",
    _sdk.USB_CAMERA_DATA_LACK_ERROR: "a JPEG frame arrived without its start or end",
    _sdk.USB_CAMERA_USB_TIMEOUT_ERROR:
        "no frame came from the board in time: check the sensor's register set-up, "
        "the trigger, or raise the timeout",
    _sdk.USB_CAMERA_SIZE_EXCEED_ERROR:
        "the configuration is out of range: width and height 1 to 65535, pixel_bytes 1 or 2, "
        "transfer_level 0 to 128",
    _sdk.USB_USERDATA_ADDR_ERROR: "user data: address plus length must stay within 1024 bytes",
    _sdk.USB_USERDATA_LEN_ERROR: "user data: at most 32 bytes per request",
    _sdk.USB_BOARD_FW_VERSION_NOT_SUPPORT_ERROR:
        "the board's firmware does not support this (I2C_MODE_16_32 needs firmware 3.20 or "
        "later; trigger mode needs a board with a recent CPLD)",
}


def status_name(status: int) -> str:
    """The name of a status code, e.g. "USB_CAMERA_DATA_LEN_ERROR"
    ("UNKNOWN_STATUS" for a value that is none)."""
    return _sdk.Py_Senvora_statusText(status)


class SenvoraError(Exception):
    """A camera operation failed.

    Attributes:
        status: the library's status code (an int, e.g. 0xFF24).
        name: the status's name, e.g. "USB_CAMERA_DATA_LEN_ERROR".
        operation: what was being done, e.g. "open board 0".
    """

    status: int
    name: str
    operation: str

    def __init__(self, status: int, operation: str, detail: Optional[str] = None) -> None:
        self.status = status
        self.name = status_name(status) if status >= 0 else "CONTROL_SCRIPT_ERROR"
        self.operation = operation
        hint = detail or _HINTS.get(status, "see docs/reference-c.md for the status codes")
        code = "%s (0x%04X)" % (self.name, status) if status >= 0 else self.name
        Exception.__init__(self, "%s: %s: %s" % (operation, code, hint))

    def __str__(self) -> str:
        return str(self.args[0]) if self.args else ""

    def __reduce__(self):  # keep pickling (multiprocessing) working
        return (_rebuild, (type(self), self.status, self.operation, self.args[0]))


def _rebuild(cls: type, status: int, operation: str, message: str) -> "SenvoraError":
    e = cls.__new__(cls)
    e.status, e.operation = status, operation
    e.name = status_name(status) if status >= 0 else "CONTROL_SCRIPT_ERROR"
    Exception.__init__(e, message)
    return e


class NoBoardError(SenvoraError, LookupError):
    """No board is attached, or none with the index or serial asked for."""


class PermissionDeniedError(SenvoraError, builtins.PermissionError):
    """The board is attached but this user may not open its device node
    (install the udev rules: docs/permissions.md)."""


class BusyError(SenvoraError):
    """Another program has the board open (USB_CAMERA_DEVICE_BUSY_ERROR)."""


class DisconnectedError(SenvoraError, builtins.ConnectionError):
    """The board was disconnected (USB_CAMERA_DEVICE_GONE_ERROR)."""


class TimeoutError(SenvoraError, builtins.TimeoutError):
    """No frame, or no answer from the sensor, within the time allowed."""


class ControlError(SenvoraError):
    """A control script failed to load, or a control function is missing or
    raised an error (status -1; the script's message is in the library's log)."""


class FrameLengthError(SenvoraError):
    """Frames arrive with a length the configuration does not have
    (USB_CAMERA_DATA_LEN_ERROR): the image options do not describe what
    the sensor sends.

    Attributes:
        received: the bytes the frames had (None when the library's log
            was off and did not say).
        expected: the bytes the configuration gives a frame.
    """

    received: Optional[int] = None
    expected: int = 0

    def __init__(self, operation: str, received: Optional[int], expected: int, formula: str) -> None:
        got = "frames of %d bytes arrive" % received if received is not None else \
            "frames of another length arrive"
        SenvoraError.__init__(self, _sdk.USB_CAMERA_DATA_LEN_ERROR, operation,
                              "%s; %s = %d configured (check width, height, format and pixel_bytes against "
                              "the register list)" % (got, formula, expected))
        self.received, self.expected = received, expected


class CameraClosedError(ValueError):
    """The camera was closed (by close(), the end of its `with` block, or
    another thread) before or during the call."""

    def __init__(self, operation: str = "use the camera") -> None:
        ValueError.__init__(self, "%s: the camera is closed; open a new senvora.Camera to go on" % operation)


_CLASSES: Dict[int, Type[SenvoraError]] = {
    _sdk.USB_CAMERA_NOT_FOUND_DEVICE_ERROR: NoBoardError,
    DEVICE_BUSY: BusyError,
    DEVICE_GONE: DisconnectedError,
    _sdk.USB_CAMERA_USB_TIMEOUT_ERROR: TimeoutError,
    _sdk.USB_CAMERA_I2C_TIMEOUT: TimeoutError,
}


def error(status: int, operation: str, detail: Optional[str] = None) -> SenvoraError:
    """The exception for status (the subclass its kind calls for)."""
    return _CLASSES.get(status, SenvoraError)(status, operation, detail)


def check(status: int, operation: str) -> None:
    """Raises error(status, operation) unless status is 0."""
    if status != 0:
        raise error(status, operation)
