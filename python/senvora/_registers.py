"""Sensor registers: the register-list file that senvora-capture reads, and
the camera's `registers` mapping."""
import os
import re
import stat
import time
from typing import TYPE_CHECKING, Iterator, List, Tuple, Union

import SenvoraSDK as _sdk

from ._errors import check, error

if TYPE_CHECKING:
    from ._camera import Camera

# One entry: ("write", register, value, line) or ("delay", milliseconds, 0, line).
Entry = Tuple[str, int, int, int]

_WRITE = re.compile(r"^(\S+)\s*=\s*(\S+)$")
_DELAY = re.compile(r"^delay\s+(\S+?)(?:\s*ms)?$", re.IGNORECASE)


def _number(text: str) -> int:
    """A number as the register list writes it: decimal, or hexadecimal
    with 0x; 0 to 0xFFFFFFFF. Raises ValueError."""
    t = text.lower()
    if t.startswith("0x") and len(t) > 2 and all(c in "0123456789abcdef" for c in t[2:]):
        n = int(t, 16)
    elif t.isdigit() and t.isascii():
        n = int(t, 10)
    else:
        raise ValueError(text)
    if n > 0xFFFFFFFF:
        raise ValueError(text)
    return n


# The bounds of a register list: characters in a line (its end not counted)
# and bytes in the whole file.
MAX_LINE = 1024
MAX_FILE = 1024 * 1024


def read_register_file(path: Union[str, "os.PathLike[str]"]) -> str:
    """The text of the register list at path: a regular file or a pipe the
    caller named, at most MAX_FILE bytes in lines of at most MAX_LINE
    characters. Raises ValueError for anything else (a device such as
    /dev/zero never ends), OSError when it cannot be opened."""
    name = os.fspath(path)
    refusal = ("register file '%s' is not a regular file: give a text file of 'REGISTER = VALUE' lines "
               "(or a pipe)" % name)
    if os.path.isdir(name):
        raise ValueError(refusal)
    with open(path, "rb") as f:
        mode = os.fstat(f.fileno()).st_mode
        if not (stat.S_ISREG(mode) or stat.S_ISFIFO(mode)):
            raise ValueError(refusal)
        data = f.read(MAX_FILE + 1)
    if len(data) > MAX_FILE:
        raise ValueError("register file '%s' is larger than %d bytes: a register list is a few thousand "
                         "lines at most" % (name, MAX_FILE))
    for number, raw in enumerate(data.split(b"\n"), 1):
        if len(raw) > MAX_LINE:
            raise ValueError("%s:%d: line longer than %d characters: a register list has one short entry a line"
                             % (name, number, MAX_LINE))
    return data.decode("utf-8")


def parse_register_list(text: str, name: str = "<registers>") -> List[Entry]:
    """The entries of a register list in senvora-capture's format: one per
    line, `REGISTER = VALUE` or `delay MILLISECONDS` (an `ms` suffix is
    allowed), numbers decimal or 0x hex, `#` to the end of a line a comment.
    Raises ValueError "NAME:LINE: expected 'REGISTER = VALUE' or 'delay
    MILLISECONDS', got '...'" for a malformed line."""
    entries: List[Entry] = []
    for number, raw in enumerate(text.splitlines(), 1):
        line = raw.split("#", 1)[0].strip()
        if not line:
            continue
        try:
            m = _DELAY.match(line)
            if m:
                entries.append(("delay", _number(m.group(1)), 0, number))
                continue
            m = _WRITE.match(line)
            if m:
                entries.append(("write", _number(m.group(1)), _number(m.group(2)), number))
                continue
        except ValueError:
            pass
        raise ValueError("%s:%d: expected 'REGISTER = VALUE' or 'delay MILLISECONDS', got '%s'"
                         % (name, number, raw.strip()))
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
