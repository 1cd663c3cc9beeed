"""Sensor registers: the register-list file that senvora-capture reads, and
the camera's `registers` mapping."""
import os
import stat
import time
from typing import TYPE_CHECKING, Iterator, List, Tuple, Union

import SenvoraSDK as _sdk

from ._errors import check, error

if TYPE_CHECKING:
    from ._camera import Camera

# One entry: ("write", register, value, line) or ("delay", milliseconds, 0, line).
Entry = Tuple[str, int, int, int]


def _number(text: str, top: int) -> int:
    """A number as every Senvora tool reads it: decimal, or hexadecimal
    after 0x / 0X (a leading zero is a digit, never octal), the whole text
    being the number; 0 to top. Raises ValueError."""
    t = text.lower()
    if t.startswith("0x") and len(t) > 2 and all(c in "0123456789abcdef" for c in t[2:]):
        n = int(t, 16)
    elif t and all(c in "0123456789" for c in t):
        n = int(t, 10)
    else:
        raise ValueError(text)
    if n > top:
        raise ValueError(text)
    return n


# The bounds of a register list: characters in a line (its end not counted),
# bytes in the whole file, milliseconds in one pause.
MAX_LINE = 1024
MAX_FILE = 1024 * 1024
MAX_DELAY_MS = 600000

_BLANKS = " \t\r"


def _kind_of(mode: int) -> str:
    """What a path names, for the message that refuses it."""
    if stat.S_ISDIR(mode):
        return "a directory"
    if stat.S_ISCHR(mode):
        return "a character device"
    if stat.S_ISBLK(mode):
        return "a block device"
    if stat.S_ISSOCK(mode):
        return "a socket"
    return "not a regular file"


def read_register_file(path: Union[str, "os.PathLike[str]"]) -> str:
    """The text of the register list at path: a regular file or a pipe the
    caller named, at most MAX_FILE bytes in lines of at most MAX_LINE
    characters (bytes that are not UTF-8 replaced). Raises ValueError for
    anything else (a device such as /dev/zero never ends) and OSError when
    it cannot be read, with the capture tool's words."""
    name = os.fspath(path)
    try:
        fd = os.open(name, os.O_RDONLY)
    except OSError as e:
        raise OSError(e.errno, "cannot read register file '%s': %s" % (name, e.strerror)) from None
    mode = os.fstat(fd).st_mode
    if not (stat.S_ISREG(mode) or stat.S_ISFIFO(mode)):
        os.close(fd)
        raise ValueError("register file '%s' is %s: give a text file of 'REGISTER = VALUE' lines (or a pipe)"
                         % (name, _kind_of(mode)))
    with os.fdopen(fd, "rb") as f:
        # One line past the file's bound shows whether a line or the file
        # is too long first, as a reader going byte by byte finds it.
        try:
            data = f.read(MAX_FILE + MAX_LINE + 1)
        except OSError as e:
            raise OSError(e.errno, "error reading register file '%s': %s" % (name, e.strerror)) from None
    total = 0
    lines = data.split(b"\n")
    for number, raw in enumerate(lines, 1):
        if len(raw) > MAX_LINE:
            raise ValueError("%s:%d: line longer than %d characters: a register list has one short entry a line"
                             % (name, number, MAX_LINE))
        total += len(raw) + (1 if number < len(lines) else 0)
        if total > MAX_FILE:
            raise ValueError("register file '%s' is larger than %d bytes: a register list is a few thousand "
                             "lines at most" % (name, MAX_FILE))
    return data.decode("utf-8", "replace")


def _entry(text: str, number: int) -> Entry:
    """One non-blank line without its comment as an entry. Raises
    ValueError with what is expected instead."""
    if "=" in text:
        reg, _, value = text.partition("=")
        try:
            return ("write", _number(reg.strip(_BLANKS), 0xFFFFFFFF), _number(value.strip(_BLANKS), 0xFFFFFFFF),
                    number)
        except ValueError:
            raise ValueError("expected 'REGISTER = VALUE' with numbers 0..0xFFFFFFFF, got '%s'" % text) from None
    if text.startswith("delay") and (len(text) == 5 or text[5] in " \t"):
        ms = text[5:].strip(_BLANKS)
        if len(ms) > 2 and ms.endswith("ms"):
            ms = ms[:-2].strip(_BLANKS)
        try:
            return ("delay", _number(ms, MAX_DELAY_MS), 0, number)
        except ValueError:
            raise ValueError("expected 'delay MILLISECONDS' (0..%d), got '%s'" % (MAX_DELAY_MS, text)) from None
    raise ValueError("expected 'REGISTER = VALUE' or 'delay MILLISECONDS', got '%s'" % text)


def parse_register_list(text: str, name: str = "<registers>") -> List[Entry]:
    """The entries of a register list in senvora-capture's format: one per
    line, `REGISTER = VALUE` or `delay MILLISECONDS` (an `ms` suffix is
    allowed, at most MAX_DELAY_MS), numbers decimal or 0x hex, `#` to the
    end of a line a comment. Raises ValueError with the capture tool's
    words, "NAME:LINE: expected 'REGISTER = VALUE' or 'delay MILLISECONDS',
    got '...'" or the narrower expectation of a write or a delay."""
    entries: List[Entry] = []
    for number, raw in enumerate(text.split("\n"), 1):
        line = raw.split("#", 1)[0].strip(_BLANKS)
        if not line:
            continue
        try:
            entries.append(_entry(line, number))
        except ValueError as e:
            raise ValueError("%s:%d: %s" % (name, number, e)) from None
    return entries


class Registers:
    """The sensor's registers through the camera's I2C address and register
    mode: `cam.registers[0x3012]` reads one, `cam.registers[0x3012] = 0x0100`
    writes one (a value wider than the mode is cut to its width by the
    library). A failed access raises SenvoraError with the I2C status."""

    __slots__ = ("_camera",)

    def __init__(self, camera: "Camera") -> None:
        self._camera = camera

    def __getitem__(self, register: int) -> int:
        status, value = _sdk.Py_Senvora_readSensorReg(self._camera.handle, register)
        check(status, "read sensor register 0x%04X" % register)
        return value

    def __setitem__(self, register: int, value: int) -> None:
        check(_sdk.Py_Senvora_writeSensorReg(self._camera.handle, register, value),
              "write sensor register 0x%04X = 0x%X" % (register, value))

    def load(self, path: Union[str, "os.PathLike[str]"]) -> int:
        """Writes the register list in the file at path, in file order
        (pausing at each delay). The whole file is checked before anything
        is written (ValueError for a malformed line). Returns the number of
        registers written; a failed write raises SenvoraError naming the
        file line."""
        name = os.fspath(path)
        text = read_register_file(path)
        entries = parse_register_list(text, name)
        written = 0
        for kind, a, b, line in entries:
            if kind == "delay":
                time.sleep(a / 1000.0)
                continue
            status = _sdk.Py_Senvora_writeSensorReg(self._camera.handle, a, b)
            if status != 0:
                raise error(status, "%s:%d: write 0x%04X = 0x%X" % (name, line, a, b))
            written += 1
        return written

    def __iter__(self) -> Iterator[int]:
        raise TypeError("sensor registers cannot be listed; read them by address")
