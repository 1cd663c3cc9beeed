"""The library's own functions that the module SenvoraSDK does not wrap,
reached through ctypes in the library the module is linked with: the frame
time and frame length rules and the reason of a failed open, so that each
rule stays in one place (the library)."""
import ctypes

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


def last_open_error() -> int:
    """Why the calling thread's last open failed (Senvora_lastOpenError)."""
    return _lib.Senvora_lastOpenError()
