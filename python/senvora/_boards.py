"""The attached boards: the scan that finds them, their serial numbers as
text, and list_boards, which opens each briefly to say what it is."""
from typing import List, NamedTuple, Optional, Tuple

import SenvoraSDK as _sdk

from ._errors import FIRST_STATUS, error
from ._formats import Format, I2cMode, image_config


def serial_text(raw: bytes) -> str:
    """A board's 16 serial bytes for people: the text when they are printable
    (trailing NUL, 0xFF and blanks dropped), else 32 hex digits; "" when all
    are zero (the board could not be opened to read it)."""
    if not any(raw):
        return ""
    text = raw.rstrip(b"\x00\xff ")
    if text and all(0x20 < c < 0x7F for c in text):
        return text.decode("ascii")
    return raw.hex()


class BoardInfo(NamedTuple):
    """One attached board, as list_boards() reports it."""
    index: int                  #: index to open it with (Camera(index))
    serial: str                 #: serial number text ("" when it could not be read)
    usb_type: int               #: 1 to 4 (USB 1, USB 2, USB 3, USB 3 on a slower link); 0 unknown
    firmware: str               #: firmware version "MAJOR.MINOR", "" unknown
    cpld: Optional[int]         #: CPLD version, None when the board did not answer
    cpld_date: Optional[str]    #: CPLD date "20YY-MM-DD", None when unknown
    status: int                 #: 0, or the status with which opening it failed


def scan() -> List[Tuple[int, bytes]]:
    """The attached boards of the accepted models as (index, 16 serial
    bytes) pairs (Py_Senvora_scan). Raises SenvoraError when the scan
    fails."""
    count, indexes, serials = _sdk.Py_Senvora_scan()
    if count >= FIRST_STATUS:
        raise error(count, "scan for boards")
    return list(zip(indexes, (bytes(s) for s in serials)))


def list_boards() -> List[BoardInfo]:
    """The attached boards of the accepted models, each opened briefly to read
    its USB type, firmware and CPLD (a board in use elsewhere, or that this
    user may not open, is listed with those unknown and its status)."""
    boards = []
    cfg = image_config(16, 16, Format.RAW, 1, None, 0x36, I2cMode.M16_16, 0, 0, 0)
    for index, raw in scan():
        status, h, out = _sdk.Py_Senvora_open(cfg, index)
        fw, cpld, date = "", None, None
        try:
            if status == 0:
                st, v = _sdk.Py_Senvora_getboardConfig(h, 0x80, 0, 0, 2)
                if st == 0:
                    fw = "%d.%d" % (v[0], v[1])
                regs = [_sdk.Py_Senvora_readReg_8_8(h, 0x46, r) for r in (0, 5, 6, 7)]
                if all(st == 0 for st, _ in regs):
                    cpld = regs[0][1] & 0xFF
                    date = "20%02d-%02d-%02d" % tuple(v & 0xFF for _, v in regs[1:])
        finally:
            _sdk.Py_Senvora_close(h)
        boards.append(BoardInfo(index, serial_text(raw), out["usbType"] if status == 0 else 0, fw, cpld, date,
                                status))
    return boards
