"""Seeded random barrage over every function of the module: awkward argument
values (ints across every C width boundary, floats incl. nan/inf, strings,
bytes, None, mixed and huge lists, broken configuration dictionaries, wrong
arity and keywords) on a closed handle, the handle of a failed open and an
open camera of an emulated board. Only the documented exception types may
arise, returned statuses are status codes, and the camera still works after
the barrage."""
import ctypes
import random

import pytest

import SenvoraSDK as S
from conftest import capture_frames, make_cfg

SEED = 1234
ROUNDS = 40  # barrage rounds per handle kind; each round calls every function

NAN, INF = float("nan"), float("inf")


class NoInt:
    pass


class BadInt:
    def __int__(self):
        return "3"


INTS = [0, 1, -1, 2, 7, 0x36, 127, 128, 255, 256, -128, -129, 32767, 32768, 65535, 65536, -32769,
        2**31 - 1, 2**31, -2**31, -2**31 - 1, 2**32 - 1, 2**32, 2**63 - 1, 2**63, -2**63, -2**63 - 1,
        2**64 - 1, 2**64, -2**64, 2**100, True, False]
OTHERS = [2.9, -0.5, -1.5, 1e300, NAN, INF, -INF, "1", "", "\udcff", b"\x01", bytearray(b"ab"), None,
          [], [1, "x"], (), {}, {"a": 1}, NoInt(), BadInt(), object(), 3 + 0j]
POOL = INTS + OTHERS
# Byte counts: no int that would make the module allocate gigabytes (the
# conversion to size_t is what is exercised; an allocation failure would be
# the interpreter's MemoryError).
SIZES = [v for v in POOL if not (isinstance(v, (int, float)) and 65536 < v < 2**64)]
# Single-frame timeouts: no value the library takes as "wait without limit"
# (below 1) or as a long wait.
TIMEOUTS = [1, 2, 2.9, True, 40, 40.7, 2**31, -2**31 - 1, 2**64, "5", None, NAN, INF, b"", [],
            NoInt(), BadInt()]
DATAS = [None, [], [0], [1, 2, 3], [0, 255], [256], [-1], [1, "x"], [1.5, True, 2**64], list(range(200)),
         [7] * 100000, bytes(range(40)), b"", bytearray(8), "abc", (1, 2), {0: 1, 1: 2}, {"a": 1},
         set([1]), 5, NAN, object()]
NAMES = ["f", "", "missing", "a\x00b", "\udcff", "\u00e9\u4e2d", b"f", bytearray(b"f"), None, 5, [], "x" * 10000]
CFG_KEYS = ["u32CameraType", "u32Width", "u32Height", "usbType", "u8PixelBytes", "u16Vid", "u32Size",
            "u32I2cAddr", "u8PixelBits", "emI2cMode", "emImageFmtMode", "u32TransLvl"]
# Geometry values for the streaming camera: small, or ones that fail to convert.
GEOMETRY = [0, 1, 7, 64, 640, 1.5, -1, 2**32, 2**64, NAN, "640", None, NoInt()]

STATUSES = {getattr(S, n) for n in dir(S) if n.startswith("USB_CAMERA_") or n.startswith("USB_USERDATA_")
            or n.startswith("USB_BOARD_")}
BASE_ERRORS = (TypeError, ValueError, OverflowError)


def _is_one(v):
    """Whether v converts to the C int 1 (the external-trigger mode)."""
    try:
        return int(v) == 1
    except Exception:
        return False


# Modes: no external-trigger mode on the streaming camera; every other int
# selects continuous mode.
MODES = [v for v in POOL if not _is_one(v)]


def is_status(v):
    return type(v) is int and (v == 0 or 0xFF01 <= v <= 0xFF71)


def is_count_or_status(v):
    return type(v) is int and (0 <= v < 0x100 or 0xFF01 <= v <= 0xFF71)


def check_status(r):
    assert is_status(r), r


def check_count(r):
    assert is_count_or_status(r), r


def check_pair(r):
    assert type(r) is tuple and len(r) == 2 and is_status(r[0]), r


def check_reg(r):
    # Register reads may hand back the board's own I2C status byte.
    assert type(r) is tuple and len(r) == 2 and is_count_or_status(r[0]), r
    assert type(r[1]) is int and 0 <= r[1] < 2**32, r


def check_frame(r):
    assert type(r) is tuple and len(r) == 3 and is_status(r[0]), r
    if r[0] == 0:
        assert isinstance(r[1], memoryview) and r[1].readonly and type(r[2]) is dict
    else:
        assert r[1] is None and r[2] is None


def check_view(r):
    assert type(r) is tuple and len(r) == 2 and is_status(r[0]), r
    assert isinstance(r[1], memoryview) and r[1].readonly


def check_none(r):
    assert r is None


def check_ctrl(r):
    assert type(r) is int and r <= 0, r


class Fuzzer:
    """Draws arguments for every function from the pools above."""

    def __init__(self, rng, streaming):
        self.rng, self.streaming = rng, streaming
        self.keep = []  # ctypes objects handed to registerCtrls

    def pick(self, pool):
        return self.rng.choice(pool)

    def ship(self):
        # The streaming camera's CPLD (0x46) is left alone: its registers
        # switch the board's stream and trigger modes.
        while True:
            v = self.pick(POOL)
            if not self.streaming or not isinstance(v, (int, float)) or v != v or abs(v) == INF \
                    or int(v) & 0x7F not in (0x46, 0x23):
                return v

    def cfg(self):
        r = self.rng.random()
        if r < 0.1:
            return self.pick([None, 5, "cfg", [], [("u32Width", 1)], object()])
        d = make_cfg()
        for key in CFG_KEYS:
            if self.rng.random() < 0.25:
                pool = GEOMETRY if self.streaming and key in ("u32Width", "u32Height", "u8PixelBytes",
                                                              "u32Size") else POOL
                d[key] = self.pick(pool)
        if self.rng.random() < 0.15:
            del d[self.pick(CFG_KEYS)]
        if self.rng.random() < 0.15:
            d[self.pick(["extra", "u32width", 1, None])] = self.pick(POOL)
        if not self.streaming and self.rng.random() < 0.3:
            # Unopened cameras never allocate: any geometry goes.
            d["u32Width"], d["u32Height"] = self.pick(POOL), self.pick(POOL)
        return d

    def controls(self):
        r = self.rng.random()
        if r < 0.4:
            return self.pick([None, 0, False, "", [], ctypes.POINTER(ctypes.c_int)()])
        if r < 0.7:
            arr = (ctypes.c_uint8 * self.rng.choice([1, 8, 64]))()
            self.keep.append(arr)
            return ctypes.pointer(arr)
        return self.pick([1, "abc", [1], object(), b"x"])

    def ctrl_count(self):
        # Nonzero counts only where the module can see the records are too
        # few (or sees no records at all) and refuses.
        return self.pick([0, -1, 2**31, -2**31 - 1, 1.5, "1", None, NAN, 10**6, 2**40])

    def calls(self):
        """(name, args, kwargs, allowed extra exceptions, result check) per function."""
        p, h = self.pick, None
        yield "Py_Senvora_scan", (), {}, (), None
        yield "Py_Senvora_setCamCfg", (h, self.cfg()), {}, (KeyError,), check_status
        yield "Py_Senvora_beginCaptureImage", (h,), {}, (), check_status
        yield "Py_Senvora_captureImage", (h,), {}, (), check_count
        yield "Py_Senvora_readImage", (h,), {}, (), check_frame
        yield "Py_Senvora_del", (h,), {}, (), check_status
        yield "Py_Senvora_flush", (h,), {}, (), check_status
        yield "Py_Senvora_availableImage", (h,), {}, (), check_count
        yield "Py_Senvora_writeSensorReg", (h, p(POOL), p(POOL)), {}, (), check_status
        yield "Py_Senvora_getSensorCfg", (h,), {}, (), check_pair
        yield "Py_Senvora_readSensorReg", (h, p(POOL)), {}, (), check_reg
        for width in ("8_8", "8_16", "16_8", "16_16", "16_32"):
            yield "Py_Senvora_writeReg_" + width, (h, self.ship(), p(POOL), p(POOL)), {}, (), check_status
            yield "Py_Senvora_readReg_" + width, (h, self.ship(), p(POOL)), {}, (), check_reg
        yield "Py_Senvora_enableForceRead", (h,), {}, (), check_none
        yield "Py_Senvora_disableForceRead", (h,), {}, (), check_none
        # Element lookups of datas may raise the container's own errors.
        yield "Py_Senvora_setboardConfig", (h, p(POOL), p(POOL), p(POOL), p(SIZES), p(DATAS)), {}, \
            (KeyError,), check_status
        yield "Py_Senvora_getboardConfig", (h, p(POOL), p(POOL), p(POOL), p(SIZES)), {}, (), check_view
        yield "Py_Senvora_readUserData", (h, p(POOL), p(SIZES)), {}, (), check_view
        yield "Py_Senvora_writeUserData", (h, p(POOL), p(SIZES), p(DATAS)), {}, (KeyError,), check_status
        yield "Py_Senvora_softTrigger", (h,), {}, (), check_status
        yield "Py_Senvora_getSingleFrame", (h, p(TIMEOUTS)), {}, (), check_frame
        yield "Py_Senvora_setMode", (h, p(MODES if self.streaming else POOL)), {}, (), check_status
        yield "Py_Senvora_isFrameReady", (h,), {}, (), check_count
        yield "Py_Senvora_registerCtrls", (h, self.controls(), self.ctrl_count()), {}, \
            (AttributeError,), check_ctrl
        yield "Py_Senvora_setCtrl", (h, p(NAMES), p(POOL)), {}, (AttributeError,), check_ctrl


def call_checked(f, args, kwargs, extra, check, log):
    log.append((f.__name__, args, kwargs))
    try:
        r = f(*args, **kwargs)
    except BASE_ERRORS + tuple(extra):
        return
    if check is not None:
        check(r)


def mangle_binding(rng, args):
    """Wrong arity or keyword forms of an argument list."""
    r = rng.random()
    if r < 0.3:
        return args[:-1], {}
    if r < 0.6:
        return args + (0,), {}
    if r < 0.8:
        return args, {rng.choice(["bogus", "Handle", "cfg ", "val"]): 0}
    return args[1:], {"handle": args[0] if args else None, "handle ": 1}


def barrage(handle, streaming, rng, rounds=ROUNDS):
    fuzzer = Fuzzer(rng, streaming)
    log = []
    calls = 0
    try:
        for _ in range(rounds):
            for name, args, kwargs, extra, check in fuzzer.calls():
                f = getattr(S, name)
                args = tuple(handle if a is None and i == 0 and name != "Py_Senvora_scan" else a
                             for i, a in enumerate(args))
                if name == "Py_Senvora_scan" and rng.random() < 0.8:
                    continue
                call_checked(f, args, kwargs, extra, check, log)
                calls += 1
                if rng.random() < 0.1 and args:
                    bad_args, bad_kwargs = mangle_binding(rng, args)
                    if name in ("Py_Senvora_getSingleFrame",) and len(bad_args) == 1:
                        bad_args = bad_args + (1,)
                    log.append((name, bad_args, bad_kwargs))
                    try:
                        f(*bad_args, **bad_kwargs)
                        bound = True
                    except TypeError:
                        bound = False
                    except BASE_ERRORS + tuple(extra):
                        bound = True
                    if bound:
                        # Only a dropped defaulted time_out or a keyword that
                        # happens to be a parameter may bind.
                        assert name == "Py_Senvora_getSingleFrame" or \
                            set(bad_kwargs) <= set(f.__code__.co_varnames), (name, bad_args, bad_kwargs)
                    calls += 1
    except AssertionError as e:
        raise AssertionError("%s after call %r" % (e, log[-1])) from None
    return calls


def test_closed_handle_barrage():
    status, handle, _ = S.Py_Senvora_open(make_cfg(), 99)
    assert S.Py_Senvora_close(handle) == 0
    barrage(handle, False, random.Random(SEED))
    # Every call that got as far as the handle refused it.
    with pytest.raises(ValueError):
        S.Py_Senvora_readSensorReg(handle, 0)


def test_failed_open_handle_barrage(bus):
    status, handle, _ = S.Py_Senvora_open(make_cfg(), 0)  # no board on the bus
    assert status == S.USB_CAMERA_USB_CREATE_ERROR
    try:
        barrage(handle, False, random.Random(SEED + 1))
    finally:
        assert S.Py_Senvora_close(handle) == 0


def test_open_camera_barrage_then_camera_works(bus, opener):
    board = bus.add_board("usb2")
    cam = opener()
    h = cam.handle
    assert S.Py_Senvora_beginCaptureImage(h) == 0
    rng = random.Random(SEED + 2)
    calls = barrage(h, True, rng)
    assert calls > 1000
    # Back to the default configuration and a fresh stream.
    S.Py_Senvora_endCaptureImage(h)
    assert S.Py_Senvora_setMode(h, S.CONTINUOUS_MODE) == 0
    assert S.Py_Senvora_setCamCfg(h, make_cfg()) == 0
    S.Py_Senvora_flush(h)
    assert S.Py_Senvora_writeSensorReg(h, 0x3012, 0x5A) == 0
    assert S.Py_Senvora_readSensorReg(h, 0x3012) == (0, 0x5A)
    assert S.Py_Senvora_beginCaptureImage(h) == 0
    assert capture_frames(h, 1) >= 1
    status, data, out = S.Py_Senvora_readImage(h)
    assert status == 0 and len(data) == 640 * 480 and out["u32Width"] == 640
    del data
    assert S.Py_Senvora_del(h) == 0
    assert S.Py_Senvora_endCaptureImage(h) == 0
    assert board is not None
