#!/usr/bin/env python3
"""The road of one frame through the SenvoraSDK module, step by step:
scan, open, write sensor registers, begin capture, pump the capture loop,
read and release a frame, end capture and close.

Run it on a real board, or on an emulated one:
    senvora-emu --board usb2 -- python3 examples/road_of_a_frame.py
"""
import os
import sys
import time

try:
    import SenvoraSDK as sdk
except ImportError:  # run from a source checkout after `make`
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build", "Python_SDK"))
    import SenvoraSDK as sdk

# The sensor: 640 x 480 raw 8-bit Bayer at I2C address 0x36, 16-bit register
# addresses and 8-bit values.
CONFIG = {
    "u32CameraType": 0, "u32Width": 640, "u32Height": 480, "usbType": 0,
    "u8PixelBytes": 1, "u16Vid": 0, "u32Size": 0, "u32I2cAddr": 0x36,
    "u8PixelBits": 8, "emI2cMode": sdk.I2C_MODE_16_8,
    "emImageFmtMode": sdk.FORMAT_MODE_RAW, "u32TransLvl": 0,
}
# A sensor register list: (register, value).
REGISTERS = [(0x0100, 0x00), (0x3500, 0x00), (0x3501, 0x40), (0x3503, 0x07), (0x0100, 0x01)]


def main():
    # 1. Which boards are attached?
    count, indexes, serials = sdk.Py_Senvora_scan()
    print("1. scan: %d board(s)" % count)
    for index, serial in zip(indexes, serials):
        print("   index %d serial %s" % (index, bytes(serial).hex()))
    if count == 0 or count > 255:
        print("no board found")
        return 1

    # 2. Open the first one.
    status, handle, cfg = sdk.Py_Senvora_open(CONFIG, indexes[0])
    print("2. open: status %d, USB type %d, vendor 0x%04x" % (status, cfg["usbType"], cfg["u16Vid"]))
    if status != sdk.USB_CAMERA_NO_ERROR:
        sdk.Py_Senvora_close(handle)
        return 1
    try:
        # 3. The sensor's register list.
        failed = [reg for reg, val in REGISTERS if sdk.Py_Senvora_writeSensorReg(handle, reg, val)]
        print("3. registers: %d written, %d failed" % (len(REGISTERS) - len(failed), len(failed)))

        # 4. Start the stream.
        status = sdk.Py_Senvora_beginCaptureImage(handle)
        print("4. begin capture: status %d" % status)
        if status != sdk.USB_CAMERA_NO_ERROR:
            return 1

        # 5. Pump the capture loop until a frame is queued.
        deadline = time.monotonic() + 10
        while sdk.Py_Senvora_availableImage(handle) == 0 and time.monotonic() < deadline:
            sdk.Py_Senvora_captureImage(handle)
        print("5. capture: %d frame(s) queued" % sdk.Py_Senvora_availableImage(handle))

        # 6. Read the frame (a view into the queue slot, no copy), then release it.
        status, data, frame_cfg = sdk.Py_Senvora_readImage(handle)
        if status == sdk.USB_CAMERA_NO_ERROR:
            print("6. read: %d bytes, %dx%d, format %d, time %d, first bytes %s"
                  % (len(data), frame_cfg["u32Width"], frame_cfg["u32Height"],
                     frame_cfg["emImageFmtMode"], frame_cfg["u64Time"], bytes(data[:8]).hex()))
            sdk.Py_Senvora_del(handle)
        else:
            print("6. read: status %d" % status)

        # 7. Stop the stream.
        print("7. end capture: status %d" % sdk.Py_Senvora_endCaptureImage(handle))
        return 0 if status == sdk.USB_CAMERA_NO_ERROR else 1
    finally:
        print("   close: status %d" % sdk.Py_Senvora_close(handle))


if __name__ == "__main__":
    sys.exit(main())
