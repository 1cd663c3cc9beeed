"""Image formats and register modes, the image configuration the module
opens a board with, and how a frame's bytes are seen as a numpy array of
its format."""
import enum
import functools
from typing import Dict, Optional, Tuple, Union

import numpy as np

import SenvoraSDK as _sdk

from ._native import frame_layout


class Format(enum.IntEnum):
    """Image format of the stream (the library's format_mode)."""
    RAW = _sdk.FORMAT_MODE_RAW      #: raw sensor data, pixel_bytes per pixel
    RGB = _sdk.FORMAT_MODE_RGB      #: RGB565, 2 bytes per pixel
    YUV = _sdk.FORMAT_MODE_YUV      #: YUYV 4:2:2, 2 bytes per pixel
    JPG = _sdk.FORMAT_MODE_JPG      #: JPEG frames of varying length
    MON = _sdk.FORMAT_MODE_MON      #: monochrome, pixel_bytes per pixel
    RAW_D = _sdk.FORMAT_MODE_RAW_D  #: raw, two pictures side by side in each row
    MON_D = _sdk.FORMAT_MODE_MON_D  #: monochrome, two pictures side by side in each row
    STATS = 8                       #: statistics frame (delivered only, never configured)

    def __str__(self) -> str:
        """The format's name ("RAW", "YUV", ...), not its number."""
        return self.name

    def __format__(self, spec: str) -> str:
        """f"{fmt}" gives the name; a numeric spec ("d", "02d") the number."""
        return self.name if not spec else format(int(self), spec)


class I2cMode(enum.IntEnum):
    """Sensor register address width x value width (the library's i2c_mode)."""
    M8_8 = _sdk.I2C_MODE_8_8
    M8_16 = _sdk.I2C_MODE_8_16
    M16_8 = _sdk.I2C_MODE_16_8
    M16_16 = _sdk.I2C_MODE_16_16
    M16_32 = _sdk.I2C_MODE_16_32

    def __str__(self) -> str:
        """The mode as the options spell it ("16_16")."""
        return self.name[1:]

    def __format__(self, spec: str) -> str:
        return str(self) if not spec else format(int(self), spec)


FormatLike = Union[Format, int, str]
I2cModeLike = Union[I2cMode, int, str]


def to_format(value: FormatLike) -> Format:
    """A Format from a Format, its value, or its name in any case ("yuv",
    "jpeg" for JPG, "mono" for MON). Raises ValueError for anything else."""
    if isinstance(value, str):
        key = value.strip().upper().replace("-", "_")
        key = {"JPEG": "JPG", "MONO": "MON", "MONO_D": "MON_D"}.get(key, key)
        if key in Format.__members__ and key != "STATS":
            return Format[key]
        raise ValueError("unknown format %r (one of: raw, rgb, yuv, jpg, mon, raw_d, mon_d)" % value)
    return Format(int(value))


def to_i2c_mode(value: I2cModeLike) -> I2cMode:
    """An I2cMode from an I2cMode, its value, or a text like "16_16" or
    "16x8". Raises ValueError for anything else."""
    if isinstance(value, str):
        key = "M" + value.strip().lower().replace("x", "_").replace("/", "_")
        if key in I2cMode.__members__:
            return I2cMode[key]
        raise ValueError("unknown register mode %r (one of: 8_8, 8_16, 16_8, 16_16, 16_32)" % value)
    return I2cMode(int(value))


def image_config(width: int, height: int, format: FormatLike, pixel_bytes: int, pixel_bits: Optional[int],
                 i2c_addr: int, i2c_mode: I2cModeLike, transfer_level: int, vid: int,
                 camera_type: int) -> Dict[str, int]:
    """The module's configuration dictionary for these image options (format
    and i2c_mode as to_format and to_i2c_mode take them; pixel_bits None:
    8 * pixel_bytes). Raises ValueError for an unknown format or mode."""
    return {"u32CameraType": camera_type, "u32Width": width, "u32Height": height, "usbType": 0,
            "u8PixelBytes": pixel_bytes, "u16Vid": vid, "u32Size": 0, "u32I2cAddr": i2c_addr,
            "u8PixelBits": 8 * pixel_bytes if pixel_bits is None else pixel_bits,
            "emI2cMode": int(to_i2c_mode(i2c_mode)), "emImageFmtMode": int(to_format(format)),
            "u32TransLvl": transfer_level}


_U8 = np.dtype(np.uint8)
_U16 = np.dtype("<u2")  # samples arrive low byte first


@functools.lru_cache(maxsize=64)
def layout(fmt: int, width: int, height: int, pixel_bytes: int) -> Tuple[np.dtype, Tuple[int, ...]]:
    """dtype and shape of a complete frame of this configuration, from the
    library's frame layout: (rows, pixels per row) of uint8, or of
    little-endian uint16 for two-byte samples, with a last axis for more
    than one sample per pixel. RAW and MON (H, W); RAW_D and MON_D (H, 2W),
    the two pictures side by side; YUV (H, W, 2) uint8; RGB565 (H, W)
    uint16; JPEG and statistics frames 1-D uint8 (shape () here: the
    frame's own length decides)."""
    lay = frame_layout(fmt, width, height, pixel_bytes)
    dtype = {1: _U8, 2: _U16}.get(lay.sample_bytes)
    if not lay.planes or dtype is None:
        return _U8, ()
    shape: Tuple[int, ...] = (lay.height, lay.width)
    if lay.samples_per_pixel > 1:
        shape += (lay.samples_per_pixel,)
    return dtype, shape


def as_array(data: memoryview, fmt: int, width: int, height: int, pixel_bytes: int) -> np.ndarray:
    """The frame's bytes as a read-only numpy array of its format, without a
    copy (see layout). A frame whose length does not fill the shape (a
    truncated frame delivered with force-read) comes as 1-D uint8."""
    dtype, shape = layout(fmt, width, height, pixel_bytes)
    if shape:
        count = 1
        for n in shape:
            count *= n
        if count * dtype.itemsize == len(data):
            return np.frombuffer(data, dtype=dtype).reshape(shape)
    return np.frombuffer(data, dtype=_U8)
