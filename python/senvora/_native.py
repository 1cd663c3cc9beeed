"""The library's own functions that the module SenvoraSDK does not wrap,
reached through ctypes in the library the module is linked with: the frame
time, frame length and frame layout rules and the reason of a failed open,
so that each rule stays in one place (the library)."""
import ctypes
from typing import NamedTuple

import SenvoraSDK as _sdk

# dlopen of the loaded module gives its handle; symbols are looked up in
# the module and the libraries it depends on (libsenvora).
_lib = ctypes.CDLL(_sdk.__file__)


class _Cfg(ctypes.Structure):
    """SenvoraCfg, in the platform's natural C layout."""
    _fields_ = [("u32CameraType", ctypes.c_uint32), ("u16Vid", ctypes.c_uint16),
                ("u32Width", ctypes.c_uint32), ("u32Height", ctypes.c_uint32),
                ("u8PixelBytes", ctypes.c_uint8), ("u8PixelBits", ctypes.c_uint8),
                ("u32I2cAddr", ctypes.c_uint32), ("u32Size", ctypes.c_uint32), ("usbType", ctypes.c_uint8),
                ("emI2cMode", ctypes.c_int), ("emImageFmtMode", ctypes.c_int), ("u32TransLvl", ctypes.c_uint32)]


class _OutData(ctypes.Structure):
    """SenvoraOutData."""
    _fields_ = [("stImagePara", _Cfg), ("u64Time", ctypes.c_uint64), ("pu8ImageData", ctypes.c_void_p)]


class _FrameLayout(ctypes.Structure):
    """SenvoraFrameLayout."""
    _fields_ = [(name, ctypes.c_uint32) for name in (
        "u32Size", "u32Format", "u32Width", "u32Height", "u32PixelBytes", "u32SampleBytes", "u32SamplesPerPixel",
        "u32Stride", "u32Pictures", "u32Planes", "u32Length")]


_lib.Senvora_frameLayout.argtypes = [ctypes.POINTER(_Cfg), ctypes.POINTER(_FrameLayout)]
_lib.Senvora_frameLayout.restype = ctypes.c_uint32
_lib.Senvora_frameTimeNs.argtypes = [ctypes.POINTER(_OutData)]
_lib.Senvora_frameTimeNs.restype = ctypes.c_uint64
_lib.Senvora_frameLength.argtypes = [ctypes.POINTER(_Cfg)]
_lib.Senvora_frameLength.restype = ctypes.c_uint32
_lib.Senvora_lastOpenError.argtypes = []
_lib.Senvora_lastOpenError.restype = ctypes.c_int

# Senvora_lastOpenError's reasons.
OPEN_OK, OPEN_NO_USB, OPEN_NO_BOARD, OPEN_NO_INDEX, OPEN_PERMISSION, OPEN_BUSY, OPEN_UNREADABLE, \
    OPEN_REFUSED = range(8)


def frame_time_ns(stamp: int) -> int:
    """A frame's u64Time as nanoseconds since 1970 (Senvora_frameTimeNs)."""
    out = _OutData()
    out.u64Time = stamp
    return _lib.Senvora_frameTimeNs(ctypes.byref(out))


def frame_length(cfg: dict) -> int:
    """The bytes a frame of configuration cfg (a module dictionary) has by
    its format (Senvora_frameLength, with u32Size 0)."""
    c = _Cfg()
    for name, _ in _Cfg._fields_:
        if name != "u32Size":
            setattr(c, name, int(cfg.get(name, 0)))
    return _lib.Senvora_frameLength(ctypes.byref(c))


class FrameLayout(NamedTuple):
    """What a frame's bytes are (Senvora_frameLayout): pixels per row and
    rows as delivered (width 2W for RAW_D and MON_D, two pictures side by
    side), bytes per pixel and per sample, samples per pixel, row stride,
    pictures per row, planes (0: no pixel layout, the frame is bytes) and
    the bytes of a complete frame."""
    width: int
    height: int
    pixel_bytes: int
    sample_bytes: int
    samples_per_pixel: int
    stride: int
    pictures: int
    planes: int
    length: int


def frame_layout(fmt: int, width: int, height: int, pixel_bytes: int, size: int = 0) -> FrameLayout:
    """The layout of a frame of this configuration (size: its u32Size, which
    formats without pixel layout use)."""
    c = _Cfg()
    c.emImageFmtMode, c.u32Width, c.u32Height, c.u8PixelBytes, c.u32Size = \
        int(fmt), int(width), int(height), int(pixel_bytes), int(size)
    out = _FrameLayout()
    out.u32Size = ctypes.sizeof(out)
    _lib.Senvora_frameLayout(ctypes.byref(c), ctypes.byref(out))
    return FrameLayout(out.u32Width, out.u32Height, out.u32PixelBytes, out.u32SampleBytes, out.u32SamplesPerPixel,
                       out.u32Stride, out.u32Pictures, out.u32Planes, out.u32Length)


def last_open_error() -> int:
    """Why the calling thread's last open failed (Senvora_lastOpenError)."""
    return _lib.Senvora_lastOpenError()
