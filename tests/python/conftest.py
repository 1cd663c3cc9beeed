"""Shared fixtures of the SenvoraSDK tests: the module, an emulated USB bus
in this process (the emulator library named by SENVORA_EMU_LIB, served
under the umockdev preload the test runs with) and a default configuration.

Tests that need boards take the `bus` fixture and skip when the emulator is
not available (for example a build without it)."""
import ctypes
import os

import pytest

import SenvoraSDK as S

EMU_LIB = os.environ.get("SENVORA_EMU_LIB")
# The runner and the source tree, for the examples' smoke runs.
EMU_RUNNER = os.environ.get("SENVORA_EMU_RUNNER")
SOURCE_DIR = os.environ.get("SENVORA_SOURCE_DIR",
                            os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))


class Request(ctypes.Structure):
    """senvora_emu_request: one control transfer as the board saw it."""
    _fields_ = [("bmRequestType", ctypes.c_uint8), ("bRequest", ctypes.c_uint8),
                ("wValue", ctypes.c_uint16), ("wIndex", ctypes.c_uint16), ("wLength", ctypes.c_uint16),
                ("status", ctypes.c_int32), ("actual", ctypes.c_uint32), ("data", ctypes.c_uint8 * 256)]

    def payload(self):
        """The data stage: what the host sent (also when the board stalled
        the request) or what the board returned."""
        n = self.actual if self.bmRequestType & 0x80 else self.wLength
        return bytes(self.data[:min(n, 256)])


class StreamState(ctypes.Structure):
    _fields_ = [("streaming", ctypes.c_uint32), ("trigger_mode", ctypes.c_uint32),
                ("urbs_pending", ctypes.c_uint32), ("triggers_pending", ctypes.c_uint32),
                ("frames_sent", ctypes.c_uint64), ("bytes_sent", ctypes.c_uint64),
                ("urbs_completed", ctypes.c_uint64)]


def _emu():
    if not EMU_LIB or not os.path.exists(EMU_LIB):
        pytest.skip("emulated boards not available (SENVORA_EMU_LIB)")
    lib = ctypes.CDLL(EMU_LIB)
    P = ctypes.c_void_p
    sigs = {
        "senvora_emu_new": (P, []),
        "senvora_emu_free": (None, [P]),
        "senvora_emu_board_config_init": (ctypes.c_int, [P, ctypes.c_char_p]),
        "senvora_emu_board_config_set": (ctypes.c_int, [P, ctypes.c_char_p, ctypes.c_char_p]),
        "senvora_emu_add_board": (P, [P, P]),
        "senvora_emu_add_device": (ctypes.c_int, [P, ctypes.c_uint16, ctypes.c_uint16, ctypes.c_uint32]),
        "senvora_emu_board_set_access": (ctypes.c_int, [P, ctypes.c_int]),
        "senvora_emu_board_log_count": (ctypes.c_size_t, [P]),
        "senvora_emu_board_log_get": (ctypes.c_int, [P, ctypes.c_size_t, ctypes.POINTER(Request)]),
        "senvora_emu_board_log_clear": (None, [P]),
        "senvora_emu_board_sensor_read": (ctypes.c_int, [P, ctypes.c_uint8, ctypes.c_uint16,
                                                         ctypes.POINTER(ctypes.c_uint32)]),
        "senvora_emu_board_sensor_write": (ctypes.c_int, [P, ctypes.c_uint8, ctypes.c_uint16, ctypes.c_uint32]),
        "senvora_emu_board_cpld_read": (ctypes.c_int, [P, ctypes.c_uint8, ctypes.POINTER(ctypes.c_uint8)]),
        "senvora_emu_board_userdata_read": (ctypes.c_int, [P, ctypes.c_uint16, P, ctypes.c_size_t]),
        "senvora_emu_board_userdata_write": (ctypes.c_int, [P, ctypes.c_uint16, ctypes.c_char_p, ctypes.c_size_t]),
        "senvora_emu_board_stream_state": (ctypes.c_int, [P, ctypes.POINTER(StreamState)]),
        "senvora_emu_board_set_format": (ctypes.c_int, [P, ctypes.c_uint32, ctypes.c_uint32, ctypes.c_uint32,
                                                        ctypes.c_uint32]),
        "senvora_emu_board_set_source": (ctypes.c_int, [P, ctypes.c_uint32]),
        "senvora_emu_board_set_fps": (ctypes.c_int, [P, ctypes.c_double]),
        "senvora_emu_board_push_frame": (ctypes.c_int, [P, ctypes.c_char_p, ctypes.c_size_t]),
        "senvora_emu_board_expected_frame": (ctypes.c_size_t, [P, ctypes.c_uint64, P, ctypes.c_size_t]),
        "senvora_emu_board_trigger": (ctypes.c_int, [P]),
        "senvora_emu_board_stall_control": (ctypes.c_int, [P, ctypes.c_uint32, ctypes.c_int32]),
    }
    for name, (res, args) in sigs.items():
        f = getattr(lib, name)
        f.restype, f.argtypes = res, args
    return lib


SOURCES = {"pattern": 0, "jpeg": 1, "stats": 2, "caller": 3}


class Board:
    """One emulated board and the views the tests take of it."""

    def __init__(self, lib, ptr):
        self._lib, self.ptr = lib, ptr

    def requests(self, code=None):
        out = []
        for i in range(self._lib.senvora_emu_board_log_count(self.ptr)):
            r = Request()
            self._lib.senvora_emu_board_log_get(self.ptr, i, ctypes.byref(r))
            if code is None or r.bRequest == code:
                out.append(r)
        return out

    def clear_log(self):
        self._lib.senvora_emu_board_log_clear(self.ptr)

    def sensor(self, reg, addr=0x36):
        v = ctypes.c_uint32()
        assert self._lib.senvora_emu_board_sensor_read(self.ptr, addr, reg, ctypes.byref(v)) == 0
        return v.value

    def set_sensor(self, reg, val, addr=0x36):
        assert self._lib.senvora_emu_board_sensor_write(self.ptr, addr, reg, val) == 0

    def cpld(self, reg):
        v = ctypes.c_uint8()
        assert self._lib.senvora_emu_board_cpld_read(self.ptr, reg, ctypes.byref(v)) == 0
        return v.value

    def userdata(self, addr, length):
        buf = ctypes.create_string_buffer(length)
        assert self._lib.senvora_emu_board_userdata_read(self.ptr, addr, buf, length) == 0
        return buf.raw

    def set_userdata(self, addr, data):
        assert self._lib.senvora_emu_board_userdata_write(self.ptr, addr, bytes(data), len(data)) == 0

    def stream_state(self):
        st = StreamState()
        self._lib.senvora_emu_board_stream_state(self.ptr, ctypes.byref(st))
        return st

    def set_format(self, width, height, pixel_bytes, fmt):
        assert self._lib.senvora_emu_board_set_format(self.ptr, width, height, pixel_bytes, fmt) == 0

    def set_source(self, name):
        assert self._lib.senvora_emu_board_set_source(self.ptr, SOURCES[name]) == 0

    def set_fps(self, fps):
        assert self._lib.senvora_emu_board_set_fps(self.ptr, fps) == 0

    def set_access(self, allowed):
        assert self._lib.senvora_emu_board_set_access(self.ptr, int(allowed)) == 0

    def push_frame(self, data):
        assert self._lib.senvora_emu_board_push_frame(self.ptr, bytes(data), len(data)) == 0

    def expected_frame(self, n):
        size = self._lib.senvora_emu_board_expected_frame(self.ptr, n, None, 0)
        buf = ctypes.create_string_buffer(size)
        self._lib.senvora_emu_board_expected_frame(self.ptr, n, buf, size)
        return buf.raw

    def trigger(self):
        assert self._lib.senvora_emu_board_trigger(self.ptr) == 0

    def stall_control(self, count, code=-1):
        self._lib.senvora_emu_board_stall_control(self.ptr, count, code)


class Bus:
    """An emulated bus; boards are added in device-list order."""

    def __init__(self, lib):
        self._lib = lib
        self.ptr = lib.senvora_emu_new()
        assert self.ptr, "the emulated bus could not be created (umockdev preload missing?)"
        self.boards = []

    def add(self, preset="usb2", **settings):
        cfg = ctypes.create_string_buffer(512)
        assert self._lib.senvora_emu_board_config_init(cfg, preset.encode()) == 0
        for key, value in settings.items():
            assert self._lib.senvora_emu_board_config_set(cfg, key.encode(), str(value).encode()) == 0, key
        ptr = self._lib.senvora_emu_add_board(self.ptr, cfg)
        assert ptr, "board not added"
        board = Board(self._lib, ptr)
        self.boards.append(board)
        return board

    def add_device(self, vid, pid, speed=480):
        assert self._lib.senvora_emu_add_device(self.ptr, vid, pid, speed) == 0

    def free(self):
        if self.ptr:
            self._lib.senvora_emu_free(self.ptr)
            self.ptr = None


@pytest.fixture
def bus():
    """A fresh emulated bus with no boards; freed after the test."""
    b = Bus(_emu())
    yield b
    b.free()


def make_cfg(**changes):
    """The configuration dictionary of the emulated boards' default stream:
    640 x 480 RAW, 1 byte per pixel, sensor 0x36 with 16-bit registers."""
    cfg = {"u32CameraType": 0, "u32Width": 640, "u32Height": 480, "usbType": 0, "u8PixelBytes": 1,
           "u16Vid": 0, "u32Size": 0, "u32I2cAddr": 0x36, "u8PixelBits": 8,
           "emI2cMode": S.I2C_MODE_16_8, "emImageFmtMode": S.FORMAT_MODE_RAW, "u32TransLvl": 0}
    cfg.update(changes)
    return cfg


class Camera:
    """An open camera; closed at the end of the test if the test did not."""

    def __init__(self, handle, cfg):
        self.handle, self.cfg, self.closed = handle, cfg, False

    def close(self):
        if not self.closed:
            self.closed = True
            return S.Py_Senvora_close(self.handle)
        return 0


@pytest.fixture
def opener():
    """open(cfg=None, index=0) -> Camera, asserting success; all closed afterwards."""
    cams = []

    def open_(cfg=None, index=0, expect=S.USB_CAMERA_NO_ERROR):
        status, handle, out = S.Py_Senvora_open(cfg or make_cfg(), index)
        cam = Camera(handle, out)
        cams.append(cam)
        assert status == expect, "open: status 0x%04X" % status
        return cam

    yield open_
    for cam in cams:
        cam.close()


def capture_frames(handle, count, timeout=10.0):
    """Pumps the capture loop until `count` frames are queued (at most five
    fit); returns the number queued."""
    import time
    deadline = time.monotonic() + timeout
    while S.Py_Senvora_availableImage(handle) < count and time.monotonic() < deadline:
        S.Py_Senvora_captureImage(handle)
    return S.Py_Senvora_availableImage(handle)
