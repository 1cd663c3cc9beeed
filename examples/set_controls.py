#!/usr/bin/env python3
"""Defines camera controls as Lua scripts in a ctypes array of Control
records, registers them and sets values.

Each control names a Lua function; the library calls it with the value
clamped to [min, max]. The scripts reach the board through readReg,
writeReg (the sensor's registers), SendVR and GetVR (vendor requests).

    senvora-emu --board usb2 -- python3 examples/set_controls.py
"""
import ctypes
import os
import sys

try:
    import SenvoraSDK as sdk
except ImportError:  # run from a source checkout after `make`
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build", "Python_SDK"))
    import SenvoraSDK as sdk


class Control(ctypes.Structure):
    """The library's Control record (senvora_config_parser.h), field by field."""
    _fields_ = [
        ("min", ctypes.c_int64),
        ("max", ctypes.c_int64),
        ("step", ctypes.c_int32),
        ("def", ctypes.c_int64),
        ("flags", ctypes.c_uint32),
        ("name", ctypes.c_char * 128),
        ("func", ctypes.c_char * 128),
        ("code", ctypes.c_char_p),
    ]


SCRIPTS = {
    # Exposure: a 16-bit value split over two 8-bit sensor registers.
    "setExposure": b"""
function setExposure(val)
    writeReg(0x3501, math.floor(val / 256))
    writeReg(0x3502, math.floor(val % 256))
end
""",
    # Analogue gain in one register.
    "setGain": b"""
function setGain(val)
    writeReg(0x3509, math.floor(val))
end
""",
}


def make_controls():
    """The Control array; keep it (and the scripts) alive while the camera
    may use it."""
    specs = [("Exposure", "setExposure", 1, 0xFFFF, 1, 0x400), ("Gain", "setGain", 0, 255, 1, 16)]
    controls = (Control * len(specs))()
    for c, (name, func, lo, hi, step, default) in zip(controls, specs):
        c.min, c.max, c.step, c.flags = lo, hi, step, 0
        setattr(c, "def", default)  # "def" is a Python keyword
        c.name, c.func, c.code = name.encode(), func.encode(), SCRIPTS[func]
    return controls


def main():
    cfg = {"u32CameraType": 0, "u32Width": 640, "u32Height": 480, "usbType": 0, "u8PixelBytes": 1,
           "u16Vid": 0, "u32Size": 0, "u32I2cAddr": 0x36, "u8PixelBits": 8,
           "emI2cMode": sdk.I2C_MODE_16_8, "emImageFmtMode": sdk.FORMAT_MODE_RAW, "u32TransLvl": 0}
    status, handle, _ = sdk.Py_Senvora_open(cfg, 0)
    if status != sdk.USB_CAMERA_NO_ERROR:
        print("open failed: status 0x%04X" % status)
        sdk.Py_Senvora_close(handle)
        return 1
    try:
        controls = make_controls()
        failed = sdk.Py_Senvora_registerCtrls(handle, ctypes.pointer(controls), len(controls))
        print("registered %d controls, %d scripts failed" % (len(controls), -failed))
        ok = True
        for func, value in [("setExposure", 0x1234), ("setGain", 40), ("setGain", 1000)]:
            result = sdk.Py_Senvora_setCtrl(handle, func, value)
            print("%s(%d) -> %d" % (func, value, result))
            ok = ok and result == 0
        for reg in (0x3501, 0x3502, 0x3509):
            status, value = sdk.Py_Senvora_readSensorReg(handle, reg)
            print("register 0x%04X = 0x%02X (status %d)" % (reg, value, status))
        return 0 if ok and failed == 0 else 1
    finally:
        sdk.Py_Senvora_close(handle)


if __name__ == "__main__":
    sys.exit(main())
