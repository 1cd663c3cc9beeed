#!/usr/bin/env python3
"""Lists the attached camera boards with the index to open them by and
their serial numbers.

    python3 examples/list_boards.py
    senvora-emu --board usb2 --board usb3 -- python3 examples/list_boards.py
"""
import os
import sys

try:
    import SenvoraSDK as sdk
except ImportError:  # run from a source checkout after `make`
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build", "Python_SDK"))
    import SenvoraSDK as sdk


def main():
    count, indexes, serials = sdk.Py_Senvora_scan()
    if count > 255:
        print("scan failed: status 0x%04X" % count)
        return 1
    print("%d board(s)" % count)
    for index, serial in zip(indexes, serials):
        raw = bytes(serial)
        text = raw.rstrip(b"\0").decode("ascii", "replace")
        print("index %d  serial %s  (%s)" % (index, raw.hex(), text))
    return 0


if __name__ == "__main__":
    sys.exit(main())
