"""The Python module's capture on the kernel's USB stack (run inside the
test machine by guest.sh): boards of both framings played by
senvora-gadget, found by serial, opened and streamed through SenvoraSDK;
frame numbers must follow each other and frames match the board model's
pattern byte for byte.

usage: python_capture.py BUILD   (exit status 0 when every check passed)"""
import os
import subprocess
import sys
import time

import SenvoraSDK as S

BUILD = sys.argv[1]
GADGET = os.environ.get("SENVORA_GADGET", os.path.join(BUILD, "gadget", "senvora-gadget"))
W, H = 640, 480
BOARDS = ["usb2,width=%d,height=%d" % (W, H), "usb3,width=%d,height=%d" % (W, H)]
SERIALS = [b"EMU-USB2-0000001", b"EMU-USB3-0000002"]
FRAMES = 60
failures = []


def check(ok, what):
    print("python-capture: %s %s" % ("ok  " if ok else "FAIL", what), flush=True)
    if not ok:
        failures.append(what)


def pattern(board, n):
    """The exact bytes of pattern frame n of this board."""
    return subprocess.run([GADGET, "--pattern-frame", str(n), "--board", board],
                          check=True, stdout=subprocess.PIPE, timeout=30).stdout


def find(serial, timeout=20.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        count, indexes, serials = S.Py_Senvora_scan()
        for i, s in zip(indexes, serials):
            if bytes(s) == serial:
                return i
        time.sleep(0.1)
    return -1


def cfg():
    return {"u32CameraType": 5, "u32Width": W, "u32Height": H, "usbType": 0, "u8PixelBytes": 1,
            "u16Vid": 0, "u32Size": 0, "u32I2cAddr": 0x36, "u8PixelBits": 8,
            "emI2cMode": S.I2C_MODE_16_16, "emImageFmtMode": S.FORMAT_MODE_RAW, "u32TransLvl": 0}


def capture(board, serial):
    idx = find(serial)
    check(idx >= 0, "%s listed by scan" % serial.decode())
    if idx < 0:
        return
    status, handle, _ = S.Py_Senvora_open(cfg(), idx)
    check(status == 0, "%s opens (status 0x%x)" % (serial.decode(), status))
    if status != 0:
        S.Py_Senvora_close(handle)
        return
    try:
        check(S.Py_Senvora_beginCaptureImage(handle) == 0, "capture starts")
        numbers, kept = [], {}
        end = time.monotonic() + 60
        while len(numbers) < FRAMES and time.monotonic() < end:
            r = S.Py_Senvora_captureImage(handle)
            if r in (S.USB_CAMERA_USB_TASK_ERROR,):
                break
            while S.Py_Senvora_availableImage(handle) > 0:
                st, data, _ = S.Py_Senvora_readImage(handle)
                if st != 0:
                    break
                n = int.from_bytes(bytes(data[:4]), "big")
                numbers.append(n)
                if len(kept) < 3 or len(numbers) == FRAMES:
                    kept[n] = bytes(data)
                S.Py_Senvora_del(handle)
        check(len(numbers) >= FRAMES, "%d frames captured" % len(numbers))
        check(all(b == a + 1 for a, b in zip(numbers, numbers[1:])), "frame numbers follow each other")
        same = all(kept[n] == pattern(board, n) for n in kept)
        check(same, "frames %s match the pattern byte for byte" % sorted(kept))
        S.Py_Senvora_endCaptureImage(handle)
    finally:
        S.Py_Senvora_close(handle)


gadget = subprocess.Popen([GADGET] + sum((["--board", b] for b in BOARDS), []))
try:
    for board, serial in zip(BOARDS, SERIALS):
        capture(board, serial)
finally:
    gadget.terminate()
    try:
        gadget.wait(timeout=10)
    except subprocess.TimeoutExpired:
        gadget.kill()
print("python-capture: %d failed" % len(failures), flush=True)
sys.exit(1 if failures else 0)
