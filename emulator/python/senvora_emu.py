"""ctypes wrapper of the emulated camera boards (libsenvora_emu.so).

The process must run with the emulator's preloads in LD_PRELOAD (the build's
tests set them; see docs/emulator.md). Example::

    import senvora_emu
    bus = senvora_emu.Bus()
    board = bus.add_board("usb2", width=320, height=240)
    ...  # use SenvoraSDK or libusb: the board is attached
    print(board.log())          # the control transfers that reached it
    bus.close()

The library is found through the environment variable SENVORA_EMU_LIB, next to
this module, or by the dynamic loader (libsenvora_emu.so.0).
"""

import ctypes
import os

MAX_SENSORS = 4
USERDATA_SIZE = 1024
LOG_DATA_MAX = 256

FRAMING_MARKER = 0
FRAMING_HEADER = 1

SOURCE_PATTERN = 0
SOURCE_JPEG = 1
SOURCE_STATS = 2
SOURCE_CALLER = 3

BULK_HOLD = 0
BULK_ZERO_LENGTH = 1
BULK_SHORT = 2
BULK_STALL = 3

STREAM_COUNTER_GAP = 0
STREAM_TRUNCATE = 1
STREAM_OVERSIZE = 2
STREAM_MISFRAME = 3
STREAM_JPEG_NO_SOI = 4
STREAM_JPEG_NO_EOI = 5
STREAM_NO_TOGGLE = 6
STREAM_ZERO_LENGTH = 7
STREAM_SHORT_TRANSFER = 8

LINK_NONE = 0
LINK_USB2 = 1
LINK_USB3 = 2


class BoardConfig(ctypes.Structure):
    """Mirror of senvora_emu_board_config."""
    _fields_ = [
        ("vid", ctypes.c_uint16),
        ("pid", ctypes.c_uint16),
        ("bcd_device", ctypes.c_uint16),
        ("bcd_usb", ctypes.c_uint16),
        ("speed", ctypes.c_uint32),
        ("busnum", ctypes.c_uint32),
        ("serial", ctypes.c_uint8 * 16),
        ("fw_major", ctypes.c_uint8),
        ("fw_minor", ctypes.c_uint8),
        ("has_cpld", ctypes.c_uint8),
        ("cpld_version", ctypes.c_uint8),
        ("cpld_year", ctypes.c_uint8),
        ("cpld_month", ctypes.c_uint8),
        ("cpld_day", ctypes.c_uint8),
        ("sensor_count", ctypes.c_uint8),
        ("sensor_addr", ctypes.c_uint8 * MAX_SENSORS),
        ("sensor_reg_bits", ctypes.c_uint8 * MAX_SENSORS),
        ("framing", ctypes.c_uint32),
        ("source", ctypes.c_uint32),
        ("format", ctypes.c_uint32),
        ("width", ctypes.c_uint32),
        ("height", ctypes.c_uint32),
        ("pixel_bytes", ctypes.c_uint32),
        ("fps", ctypes.c_double),
        ("link", ctypes.c_uint32),
        ("reserved", ctypes.c_uint32),
    ]


class Request(ctypes.Structure):
    """Mirror of senvora_emu_request."""
    _fields_ = [
        ("bmRequestType", ctypes.c_uint8),
        ("bRequest", ctypes.c_uint8),
        ("wValue", ctypes.c_uint16),
        ("wIndex", ctypes.c_uint16),
        ("wLength", ctypes.c_uint16),
        ("status", ctypes.c_int32),
        ("actual", ctypes.c_uint32),
        ("data", ctypes.c_uint8 * LOG_DATA_MAX),
    ]

    def payload(self):
        """The logged data bytes (at most 256)."""
        n = self.actual if self.status == 0 else (0 if self.bmRequestType & 0x80 else self.wLength)
        return bytes(self.data[:min(n, LOG_DATA_MAX)])

    def as_tuple(self):
        """(bmRequestType, bRequest, wValue, wIndex, wLength, status, data)."""
        return (self.bmRequestType, self.bRequest, self.wValue, self.wIndex,
                self.wLength, self.status, self.payload())

    def __repr__(self):
        return "Request(type=0x%02X, req=0x%02X, value=0x%04X, index=0x%04X, length=%d, status=%d, data=%s)" % (
            self.bmRequestType, self.bRequest, self.wValue, self.wIndex, self.wLength,
            self.status, self.payload().hex())


class StreamState(ctypes.Structure):
    """Mirror of senvora_emu_stream_state."""
    _fields_ = [
        ("streaming", ctypes.c_uint32),
        ("trigger_mode", ctypes.c_uint32),
        ("urbs_pending", ctypes.c_uint32),
        ("triggers_pending", ctypes.c_uint32),
        ("frames_sent", ctypes.c_uint64),
        ("bytes_sent", ctypes.c_uint64),
        ("urbs_completed", ctypes.c_uint64),
        ("frames_dropped", ctypes.c_uint64),
    ]


class Clock(ctypes.Structure):
    """Mirror of senvora_emu_clock."""
    _fields_ = [
        ("counter", ctypes.c_int64),
        ("c0", ctypes.c_int64),
        ("u0", ctypes.c_int64),
        ("board_time", ctypes.c_int64),
        ("synced", ctypes.c_uint32),
        ("sync_count", ctypes.c_uint32),
    ]


def _find_library():
    env = os.environ.get("SENVORA_EMU_LIB")
    if env:
        return env
    here = os.path.dirname(os.path.abspath(__file__))
    for name in ("libsenvora_emu.so", "libsenvora_emu.so.0"):
        p = os.path.join(here, name)
        if os.path.exists(p):
            return p
    return "libsenvora_emu.so.0"


_lib = None


def lib():
    """The loaded emulator library (loaded on first use)."""
    global _lib
    if _lib is not None:
        return _lib
    L = ctypes.CDLL(_find_library())
    P, B, C = ctypes.c_void_p, ctypes.c_void_p, ctypes.POINTER(BoardConfig)
    u8, u16, u32, u64, i32 = ctypes.c_uint8, ctypes.c_uint16, ctypes.c_uint32, ctypes.c_uint64, ctypes.c_int32
    sig = {
        "senvora_emu_board_config_init": (ctypes.c_int, [C, ctypes.c_char_p]),
        "senvora_emu_board_config_set": (ctypes.c_int, [C, ctypes.c_char_p, ctypes.c_char_p]),
        "senvora_emu_new": (P, []),
        "senvora_emu_free": (None, [P]),
        "senvora_emu_root_dir": (ctypes.c_char_p, [P]),
        "senvora_emu_add_board": (B, [P, C]),
        "senvora_emu_add_board_access": (B, [P, C, ctypes.c_int]),
        "senvora_emu_add_device": (ctypes.c_int, [P, u16, u16, u32]),
        "senvora_emu_set_usbfs_memory_mb": (ctypes.c_int, [P, u32]),
        "senvora_emu_set_usbfs_mmap": (ctypes.c_int, [P, ctypes.c_int]),
        "senvora_emu_usbfs_memory_used": (u64, [P]),
        "senvora_emu_board_address": (ctypes.c_int, [B, ctypes.POINTER(u8), ctypes.POINTER(u8)]),
        "senvora_emu_board_unplug": (ctypes.c_int, [B]),
        "senvora_emu_board_replug": (B, [P, B]),
        "senvora_emu_add_replay": (ctypes.c_int, [P, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_size_t]),
        "senvora_emu_board_set_access": (ctypes.c_int, [B, ctypes.c_int]),
        "senvora_emu_board_log_count": (ctypes.c_size_t, [B]),
        "senvora_emu_board_log_get": (ctypes.c_int, [B, ctypes.c_size_t, ctypes.POINTER(Request)]),
        "senvora_emu_board_log_clear": (None, [B]),
        "senvora_emu_board_sensor_read": (ctypes.c_int, [B, u8, u16, ctypes.POINTER(u32)]),
        "senvora_emu_board_sensor_write": (ctypes.c_int, [B, u8, u16, u32]),
        "senvora_emu_board_cpld_read": (ctypes.c_int, [B, u8, ctypes.POINTER(u8)]),
        "senvora_emu_board_cpld_write": (ctypes.c_int, [B, u8, u8]),
        "senvora_emu_board_userdata_read": (ctypes.c_int, [B, u16, ctypes.c_void_p, ctypes.c_size_t]),
        "senvora_emu_board_userdata_write": (ctypes.c_int, [B, u16, ctypes.c_void_p, ctypes.c_size_t]),
        "senvora_emu_board_clock": (ctypes.c_int, [B, ctypes.POINTER(Clock)]),
        "senvora_emu_board_stream_state": (ctypes.c_int, [B, ctypes.POINTER(StreamState)]),
        "senvora_emu_board_set_format": (ctypes.c_int, [B, u32, u32, u32, u32]),
        "senvora_emu_board_set_source": (ctypes.c_int, [B, u32]),
        "senvora_emu_board_set_fps": (ctypes.c_int, [B, ctypes.c_double]),
        "senvora_emu_board_push_frame": (ctypes.c_int, [B, ctypes.c_void_p, ctypes.c_size_t]),
        "senvora_emu_board_expected_frame": (ctypes.c_size_t, [B, u64, ctypes.c_void_p, ctypes.c_size_t]),
        "senvora_emu_board_trigger": (ctypes.c_int, [B]),
        "senvora_emu_board_stall_control": (ctypes.c_int, [B, u32, i32]),
        "senvora_emu_board_hold_control": (ctypes.c_int, [B, u32, i32]),
        "senvora_emu_board_short_control": (ctypes.c_int, [B, u32, i32, u32]),
        "senvora_emu_board_set_i2c_status": (ctypes.c_int, [B, u8]),
        "senvora_emu_board_set_i2c_status_at": (ctypes.c_int, [B, u8, i32, u8]),
        "senvora_emu_board_bulk_fault": (ctypes.c_int, [B, u32, u32, u32]),
        "senvora_emu_board_stream_fault": (ctypes.c_int, [B, u32, u64, u32, u32]),
    }
    for name, (res, args) in sig.items():
        f = getattr(L, name)
        f.restype = res
        f.argtypes = args
    _lib = L
    return L


def _check(rc, what):
    if rc != 0:
        raise ValueError("%s failed" % what)


def board_config(preset="usb2", **fields):
    """A BoardConfig from a preset ("usb2", "usb2b", "usb3", "usb3m") with
    fields changed: keyword arguments name BoardConfig fields (serial may be
    bytes or str), or runner keys given as text (e.g. cpld_date="21-06-06")."""
    cfg = BoardConfig()
    _check(lib().senvora_emu_board_config_init(ctypes.byref(cfg), preset.encode()), "preset %r" % preset)
    names = {f[0] for f in BoardConfig._fields_}
    for key, value in fields.items():
        if key == "serial":
            raw = value.encode() if isinstance(value, str) else bytes(value)
            raw = raw[:16].ljust(16, b"\0")
            cfg.serial = (ctypes.c_uint8 * 16)(*raw)
        elif key in ("sensor_addr", "sensor_reg_bits"):
            arr = (ctypes.c_uint8 * MAX_SENSORS)(*list(value)[:MAX_SENSORS])
            setattr(cfg, key, arr)
        elif key in names and not isinstance(value, str):
            setattr(cfg, key, value)
        else:
            _check(lib().senvora_emu_board_config_set(ctypes.byref(cfg), key.encode(), str(value).encode()),
                   "setting %s=%r" % (key, value))
    return cfg


class Board:
    """One emulated board (valid until its Bus is closed)."""

    def __init__(self, bus, handle):
        self._bus = bus
        self._h = handle

    @property
    def handle(self):
        return self._h

    def address(self):
        """(bus number, device address)."""
        b, d = ctypes.c_uint8(), ctypes.c_uint8()
        lib().senvora_emu_board_address(self._h, ctypes.byref(b), ctypes.byref(d))
        return b.value, d.value

    def unplug(self):
        _check(lib().senvora_emu_board_unplug(self._h), "unplug")

    def replug(self):
        """Plugs the unplugged board in again; returns the new Board."""
        h = lib().senvora_emu_board_replug(self._bus._h, self._h)
        if not h:
            raise ValueError("replug failed: the board is still plugged in")
        b = Board(self._bus, h)
        self._bus.boards.append(b)
        return b

    def set_access(self, allowed):
        _check(lib().senvora_emu_board_set_access(self._h, 1 if allowed else 0), "set_access")

    def log(self, request=None):
        """Every logged control transfer, as Request records (only those with
        bRequest == request when request is given)."""
        out = []
        for i in range(lib().senvora_emu_board_log_count(self._h)):
            r = Request()
            if lib().senvora_emu_board_log_get(self._h, i, ctypes.byref(r)) == 0:
                if request is None or r.bRequest == request:
                    out.append(r)
        return out

    def clear_log(self):
        lib().senvora_emu_board_log_clear(self._h)

    def sensor_read(self, addr, reg):
        v = ctypes.c_uint32()
        _check(lib().senvora_emu_board_sensor_read(self._h, addr, reg, ctypes.byref(v)), "sensor_read")
        return v.value

    def sensor_write(self, addr, reg, value):
        _check(lib().senvora_emu_board_sensor_write(self._h, addr, reg, value), "sensor_write")

    def cpld_read(self, reg):
        v = ctypes.c_uint8()
        _check(lib().senvora_emu_board_cpld_read(self._h, reg, ctypes.byref(v)), "cpld_read")
        return v.value

    def cpld_write(self, reg, value):
        _check(lib().senvora_emu_board_cpld_write(self._h, reg, value), "cpld_write")

    def userdata_read(self, addr, length):
        buf = ctypes.create_string_buffer(length)
        _check(lib().senvora_emu_board_userdata_read(self._h, addr, buf, length), "userdata_read")
        return buf.raw

    def userdata_write(self, addr, data):
        data = bytes(data)
        buf = ctypes.create_string_buffer(data, len(data))
        _check(lib().senvora_emu_board_userdata_write(self._h, addr, buf, len(data)), "userdata_write")

    def serial(self):
        return self.userdata_read(USERDATA_SIZE - 16, 16)

    def clock(self):
        c = Clock()
        lib().senvora_emu_board_clock(self._h, ctypes.byref(c))
        return c

    def stream_state(self):
        s = StreamState()
        lib().senvora_emu_board_stream_state(self._h, ctypes.byref(s))
        return s

    def set_format(self, width, height, pixel_bytes, fmt):
        _check(lib().senvora_emu_board_set_format(self._h, width, height, pixel_bytes, fmt), "set_format")

    def set_source(self, source):
        _check(lib().senvora_emu_board_set_source(self._h, source), "set_source")

    def set_fps(self, fps):
        _check(lib().senvora_emu_board_set_fps(self._h, float(fps)), "set_fps")

    def push_frame(self, data):
        data = bytes(data)
        buf = ctypes.create_string_buffer(data, len(data))
        _check(lib().senvora_emu_board_push_frame(self._h, buf, len(data)), "push_frame")

    def expected_frame(self, n):
        """The exact bytes of pattern frame number n (0: the first frame sent)."""
        size = lib().senvora_emu_board_expected_frame(self._h, n, None, 0)
        buf = ctypes.create_string_buffer(size)
        lib().senvora_emu_board_expected_frame(self._h, n, buf, size)
        return buf.raw

    @staticmethod
    def frame_number(data):
        """The frame number carried by a pattern frame's first 4 bytes."""
        data = bytes(data[:4])
        return int.from_bytes(data, "big") if len(data) == 4 else 0

    def trigger(self):
        _check(lib().senvora_emu_board_trigger(self._h), "trigger")

    def stall_control(self, count, request=-1):
        lib().senvora_emu_board_stall_control(self._h, count, request)

    def hold_control(self, count, request=-1):
        """The next count control transfers (only code request when >= 0) get no answer."""
        lib().senvora_emu_board_hold_control(self._h, count, request)

    def short_control(self, count, length, request=-1):
        """The next count device-to-host control transfers return at most length bytes."""
        lib().senvora_emu_board_short_control(self._h, count, request, length)

    def set_i2c_status(self, status):
        lib().senvora_emu_board_set_i2c_status(self._h, status)

    def set_i2c_status_at(self, addr, status, reg=-1):
        """Status byte of register reads of device addr (register reg, or all when reg < 0)."""
        lib().senvora_emu_board_set_i2c_status_at(self._h, addr, reg, status)

    def bulk_fault(self, kind, count=1, param=0):
        _check(lib().senvora_emu_board_bulk_fault(self._h, kind, count, param), "bulk_fault")

    def stream_fault(self, kind, from_frame=0, count=1, param=0):
        _check(lib().senvora_emu_board_stream_fault(self._h, kind, from_frame, count, param), "stream_fault")


class Bus:
    """An emulated USB bus in this process (one at a time)."""

    def __init__(self):
        self._h = lib().senvora_emu_new()
        if not self._h:
            raise RuntimeError("cannot create the emulated USB bus (is the umockdev preload in LD_PRELOAD?)")
        self.boards = []

    @property
    def root_dir(self):
        return lib().senvora_emu_root_dir(self._h).decode()

    def add_board(self, preset="usb2", config=None, access=True, **fields):
        """Adds a board from a preset (or a BoardConfig) and returns it;
        access False: one this user may not open from the moment it is on
        the bus."""
        cfg = config if config is not None else board_config(preset, **fields)
        h = lib().senvora_emu_add_board_access(self._h, ctypes.byref(cfg), 1 if access else 0)
        if not h:
            raise ValueError("the board configuration was refused")
        b = Board(self, h)
        self.boards.append(b)
        return b

    def add_replay(self, path, timed=True):
        """Adds a board that replays the recording at path, at its recorded
        times (timed=False: as fast as the host reads); ValueError with the
        emulator's reason for a file it refuses."""
        why = ctypes.create_string_buffer(512)
        if lib().senvora_emu_add_replay(self._h, os.fsencode(path), 1 if timed else 0, why, len(why)) != 0:
            raise ValueError(why.value.decode(errors="replace"))

    def add_device(self, vid, pid, speed=480):
        """Adds a device that is not a camera board."""
        _check(lib().senvora_emu_add_device(self._h, vid, pid, speed), "add_device")

    def set_usbfs_memory_mb(self, mb):
        """The bus's usbfs memory limit in MiB, as usbcore.usbfs_memory_mb (default 16; 0: none)."""
        _check(lib().senvora_emu_set_usbfs_memory_mb(self._h, mb), "set_usbfs_memory_mb")

    def set_usbfs_mmap(self, allowed):
        """Whether usbfs memory may be mapped (False: refused with ENODEV)."""
        _check(lib().senvora_emu_set_usbfs_mmap(self._h, 1 if allowed else 0), "set_usbfs_mmap")

    @property
    def usbfs_memory_used(self):
        """Bytes of usbfs memory counted now."""
        return lib().senvora_emu_usbfs_memory_used(self._h)

    def close(self):
        """Frees the bus and its boards (close camera handles first)."""
        if self._h:
            lib().senvora_emu_free(self._h)
            self._h = None
            self.boards = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass
