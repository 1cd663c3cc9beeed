"""The board's user-data area: `cam.user_data`."""
from typing import TYPE_CHECKING, Union, overload

import SenvoraSDK as _sdk

from ._errors import check

if TYPE_CHECKING:
    from ._camera import Camera

SIZE = 1024          # bytes of the area; the last 16 hold the board's serial
_PIECE = 32          # bytes one request carries at most


class UserData:
    """The board's 1024 bytes of user data, read and written like a bytearray
    (the last 16 bytes hold the board's serial number):

        bytes(cam.user_data)            # all 1024 bytes
        cam.user_data[0:4]              # b'...'
        cam.user_data[0:4] = b"abcd"    # written to the board
        cam.user_data[5]                # one byte as an int

    Each access is one board request per 32 bytes; a failure raises
    SenvoraError."""

    __slots__ = ("_camera",)

    def __init__(self, camera: "Camera") -> None:
        self._camera = camera

    def __len__(self) -> int:
        return SIZE

    def read(self, address: int, length: int) -> bytes:
        """length bytes from address (0 <= address, address + length <= 1024)."""
        self._range(address, length)
        out = bytearray()
        while length > 0:
            n = min(length, _PIECE)
            status, data = _sdk.Py_Senvora_readUserData(self._camera.handle, address, n)
            check(status, "read user data at %d" % address)
            out += data
            address += n
            length -= n
        return bytes(out)

    def write(self, address: int, data: Union[bytes, bytearray, memoryview]) -> None:
        """Writes data at address (address + len(data) <= 1024)."""
        data = bytes(data)
        self._range(address, len(data))
        for off in range(0, len(data), _PIECE):
            piece = data[off:off + _PIECE]
            check(_sdk.Py_Senvora_writeUserData(self._camera.handle, address + off, len(piece), piece),
                  "write user data at %d" % (address + off))

    @overload
    def __getitem__(self, key: int) -> int: ...

    @overload
    def __getitem__(self, key: slice) -> bytes: ...

    def __getitem__(self, key):
        if isinstance(key, slice):
            start, stop, step = key.indices(SIZE)
            if step != 1:
                raise ValueError("user data slices take no step")
            return self.read(start, max(0, stop - start))
        index = key + SIZE if key < 0 else key
        if not 0 <= index < SIZE:
            raise IndexError("user data index out of range (0 to 1023)")
        return self.read(index, 1)[0]

    def __setitem__(self, key: Union[int, slice], value) -> None:
        if isinstance(key, slice):
            start, stop, step = key.indices(SIZE)
            data = bytes(value)
            if step != 1 or len(data) != max(0, stop - start):
                raise ValueError("user data slice assignment must keep the length (no step)")
            self.write(start, data)
            return
        index = key + SIZE if key < 0 else key
        if not 0 <= index < SIZE:
            raise IndexError("user data index out of range (0 to 1023)")
        self.write(index, bytes([value]))

    def __bytes__(self) -> bytes:
        return self.read(0, SIZE)

    @staticmethod
    def _range(address: int, length: int) -> None:
        if address < 0 or length < 0 or address + length > SIZE:
            raise IndexError("user data range %d+%d is outside the 1024 bytes" % (address, length))
