#!/usr/bin/env python3
"""Captures frames from a board and saves them as PNG files.

Raw Bayer frames (RGGB) are demosaiced with numpy (each 2 x 2 cell gives
one colour, scaled back to full size); monochrome frames are saved as grey,
RGB565 and YUYV frames converted, JPEG frames decoded by Pillow.

    python3 examples/capture_png.py --count 3 --out /tmp/frames
    senvora-emu --board usb2 -- python3 examples/capture_png.py --out /tmp/frames
"""
import argparse
import io
import os
import sys
import time

import numpy as np
from PIL import Image

try:
    import SenvoraSDK as sdk
except ImportError:  # run from a source checkout after `make`
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build", "Python_SDK"))
    import SenvoraSDK as sdk


def samples(data, width, height, pixel_bytes):
    """The frame as a height x width array of 8-bit samples (16-bit samples
    are little-endian; their top 8 bits are kept)."""
    if pixel_bytes == 2:
        wide = np.frombuffer(data, dtype="<u2", count=width * height).reshape(height, width)
        return (wide >> 8).astype(np.uint8) if wide.max() > 255 else wide.astype(np.uint8)
    return np.frombuffer(data, dtype=np.uint8, count=width * height).reshape(height, width)


def demosaic_rggb(raw):
    """Half-resolution RGGB demosaic, scaled back to the sensor size."""
    h, w = raw.shape[0] & ~1, raw.shape[1] & ~1
    r = raw[0:h:2, 0:w:2].astype(np.uint16)
    g = (raw[0:h:2, 1:w:2].astype(np.uint16) + raw[1:h:2, 0:w:2]) // 2
    b = raw[1:h:2, 1:w:2].astype(np.uint16)
    rgb = np.dstack([r, g, b]).astype(np.uint8)
    return np.repeat(np.repeat(rgb, 2, axis=0), 2, axis=1)


def rgb565(data, width, height):
    v = np.frombuffer(data, dtype="<u2", count=width * height).reshape(height, width).astype(np.uint32)
    r, g, b = (v >> 11) & 0x1F, (v >> 5) & 0x3F, v & 0x1F
    return np.dstack([r * 255 // 31, g * 255 // 63, b * 255 // 31]).astype(np.uint8)


def yuyv(data, width, height):
    p = np.frombuffer(data, dtype=np.uint8, count=width * height * 2).reshape(height, width // 2, 4).astype(np.int32)
    y = np.empty((height, width), np.int32)
    y[:, 0::2], y[:, 1::2] = p[:, :, 0], p[:, :, 2]
    u = np.repeat(p[:, :, 1], 2, axis=1) - 128
    v = np.repeat(p[:, :, 3], 2, axis=1) - 128
    rgb = np.dstack([y + 1.402 * v, y - 0.344 * u - 0.714 * v, y + 1.772 * u])
    return np.clip(rgb, 0, 255).astype(np.uint8)


def to_image(data, cfg):
    """A Pillow image of one frame."""
    w, h, pb, fmt = cfg["u32Width"], cfg["u32Height"], cfg["u8PixelBytes"], cfg["emImageFmtMode"]
    if fmt == sdk.FORMAT_MODE_JPG:
        return Image.open(io.BytesIO(bytes(data)))
    if fmt in (sdk.FORMAT_MODE_RAW_D, sdk.FORMAT_MODE_MON_D):
        w *= 2  # two pictures side by side
        fmt = sdk.FORMAT_MODE_RAW if fmt == sdk.FORMAT_MODE_RAW_D else sdk.FORMAT_MODE_MON
    if fmt == sdk.FORMAT_MODE_RAW:
        return Image.fromarray(demosaic_rggb(samples(data, w, h, pb)), "RGB")
    if fmt == sdk.FORMAT_MODE_MON:
        return Image.fromarray(samples(data, w, h, pb), "L")
    if fmt == sdk.FORMAT_MODE_RGB:
        return Image.fromarray(rgb565(data, w, h), "RGB")
    if fmt == sdk.FORMAT_MODE_YUV:
        return Image.fromarray(yuyv(data, w, h), "RGB")
    raise ValueError("no picture in a frame of format %d" % fmt)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--index", type=int, default=0, help="board index as the scan reports it")
    ap.add_argument("--count", type=int, default=1, help="frames to save")
    ap.add_argument("--out", default=".", help="directory for frame_NNN.png")
    ap.add_argument("--width", type=int, default=640)
    ap.add_argument("--height", type=int, default=480)
    ap.add_argument("--pixel-bytes", type=int, default=1)
    ap.add_argument("--format", type=int, default=sdk.FORMAT_MODE_RAW, help="a FORMAT_MODE_* value")
    args = ap.parse_args()

    cfg = {"u32CameraType": 0, "u32Width": args.width, "u32Height": args.height, "usbType": 0,
           "u8PixelBytes": args.pixel_bytes, "u16Vid": 0, "u32Size": 0, "u32I2cAddr": 0x36,
           "u8PixelBits": 8 * args.pixel_bytes, "emI2cMode": sdk.I2C_MODE_16_8,
           "emImageFmtMode": args.format, "u32TransLvl": 0}
    status, handle, _ = sdk.Py_Senvora_open(cfg, args.index)
    if status != sdk.USB_CAMERA_NO_ERROR:
        print("open failed: status 0x%04X" % status)
        sdk.Py_Senvora_close(handle)
        return 1
    os.makedirs(args.out, exist_ok=True)
    saved = 0
    try:
        if sdk.Py_Senvora_beginCaptureImage(handle) != sdk.USB_CAMERA_NO_ERROR:
            print("begin capture failed")
            return 1
        deadline = time.monotonic() + 10 + args.count
        while saved < args.count and time.monotonic() < deadline:
            sdk.Py_Senvora_captureImage(handle)
            while saved < args.count and sdk.Py_Senvora_availableImage(handle) > 0:
                status, data, frame_cfg = sdk.Py_Senvora_readImage(handle)
                if status != sdk.USB_CAMERA_NO_ERROR:
                    break
                path = os.path.join(args.out, "frame_%03d.png" % saved)
                to_image(data, frame_cfg).save(path)  # converts straight from the slot
                sdk.Py_Senvora_del(handle)
                print("saved %s (%d bytes, time %d)" % (path, len(data), frame_cfg["u64Time"]))
                saved += 1
        sdk.Py_Senvora_endCaptureImage(handle)
    finally:
        sdk.Py_Senvora_close(handle)
    return 0 if saved == args.count else 1


if __name__ == "__main__":
    sys.exit(main())
