"""senvora: the Senvora camera boards from Python.

    import senvora

    print(senvora.list_boards())
    with senvora.Camera(width=640, height=480, format="raw") as cam:
        for frame in cam.frames(10):
            print(frame.counter, frame.timestamp_ns, frame.array.mean())

A Camera opens one board (by index or serial) with its image configuration,
writes a register list and loads a Lua control script if given, and hands
out Frames whose `array` is a read-only numpy view of the frame's bytes (no
copy). Failures raise SenvoraError (with `.status` and `.name`) or one of
its subclasses. Built on the module SenvoraSDK, whose functions stay
available for everything else.

Importing the package routes the library's lines into Python's logging
(logger "senvora", repeated lines collapsed into one with a count), so a
program that configures no logging prints none of them.
"""
from . import _log
from ._boards import BoardInfo, list_boards
from ._camera import STATS_KEYS, Camera
from ._controls import ControlInfo, Controls, describe_controls
from ._delivery import FrameCallback
from ._errors import (BusyError, CameraClosedError, ControlError, DisconnectedError, FrameLengthError,
                      NoBoardError, PermissionDeniedError, SenvoraError, TimeoutError, status_name)
from ._formats import Format, I2cMode
from ._frame import Frame
from ._registers import Registers, parse_register_list
from ._userdata import UserData

__all__ = [
    "list_boards", "Camera", "Frame", "BoardInfo", "Format", "I2cMode",
    "Controls", "ControlInfo", "describe_controls", "Registers", "parse_register_list", "UserData",
    "SenvoraError", "NoBoardError", "PermissionDeniedError", "BusyError", "DisconnectedError",
    "ControlError", "status_name", "STATS_KEYS", "FrameLengthError", "CameraClosedError", "FrameCallback",
]
_log.install()
# senvora.TimeoutError (a subclass of the built-in TimeoutError) stays out of
# __all__, so that `from senvora import *` does not shadow the built-in.
__version__ = "0.1.0"
