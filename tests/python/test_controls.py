"""Script-defined controls: ctypes Control arrays registered with
Py_Senvora_registerCtrls and applied with Py_Senvora_setCtrl; the scripts'
register writes are checked on the emulated board."""
import ctypes

import pytest

import SenvoraSDK as S
from conftest import make_cfg


class Control(ctypes.Structure):
    _fields_ = [("min", ctypes.c_int64), ("max", ctypes.c_int64), ("step", ctypes.c_int32),
                ("def", ctypes.c_int64), ("flags", ctypes.c_uint32), ("name", ctypes.c_char * 128),
                ("func", ctypes.c_char * 128), ("code", ctypes.c_char_p)]


def controls(*specs):
    """A Control array from (func, min, max, code) tuples."""
    arr = (Control * len(specs))()
    for c, (func, lo, hi, code) in zip(arr, specs):
        c.min, c.max, c.step, c.flags = lo, hi, 1, 0
        c.name, c.func, c.code = func.encode(), func.encode(), code.encode()
    return arr


def writer(func, reg):
    """A control that writes its value, and whether it was a float, to registers."""
    return (f"function {func}(v) writeReg({reg}, math.floor(v)); "
            f"writeReg({reg + 1}, math.type(v) == 'float' and 1 or 0) end")


@pytest.fixture
def cam(bus, opener):
    board = bus.add_board("usb2")
    return board, opener(make_cfg(emI2cMode=S.I2C_MODE_16_16)).handle


def test_register_and_set_with_clamping(cam, capfd):
    board, h = cam
    arr = controls(("setA", 0, 1000, writer("setA", 0x3000)),
                   ("setB", -5, 5, "function setB(v) syntax error here"),
                   ("setC", 10, 20, writer("setC", 0x3010)))
    assert S.Py_Senvora_registerCtrls(h, ctypes.pointer(arr), len(arr)) == -1
    assert S.Py_Senvora_setCtrl(h, "setA", 10**6) == 0
    assert (board.sensor_read(0x36, 0x3000), board.sensor_read(0x36, 0x3001)) == (1000, 1)
    assert S.Py_Senvora_setCtrl(handle=h, func_name="setC", val=-7) == 0
    assert board.sensor_read(0x36, 0x3010) == 10
    assert S.Py_Senvora_setCtrl(h, "setA", 2.9) == 0 and board.sensor_read(0x36, 0x3000) == 2
    capfd.readouterr()
    assert S.Py_Senvora_setCtrl(h, "setB", 1) == -1
    assert S.Py_Senvora_setCtrl(h, "noSuchControl", 1) == -1
    assert "noSuchControl not a function" in capfd.readouterr().out


def test_pointer_to_first_record_and_clearing(cam):
    board, h = cam
    arr = controls(("setA", 0, 100, writer("setA", 0x3000)), ("setC", 0, 100, writer("setC", 0x3010)))
    assert S.Py_Senvora_registerCtrls(h, ctypes.pointer(arr[0]), 2) == 0
    assert S.Py_Senvora_setCtrl(h, "setC", 500) == 0 and board.sensor_read(0x36, 0x3010) == 100
    # No records: the functions stay callable, without clamping.
    assert S.Py_Senvora_registerCtrls(h, None, 0) == 0
    assert S.Py_Senvora_setCtrl(h, "setC", 500) == 0 and board.sensor_read(0x36, 0x3010) == 500
    assert S.Py_Senvora_registerCtrls(h, ctypes.POINTER(Control)(), 0) == 0


def test_argument_errors(cam):
    board, h = cam
    arr = controls(("setA", 0, 100, writer("setA", 0x3000)))
    assert S.Py_Senvora_registerCtrls(h, ctypes.pointer(arr), 1) == 0
    board.clear_log()
    cases = [
        (lambda: S.Py_Senvora_setCtrl(h, b"setA", 1), AttributeError, "encode"),
        (lambda: S.Py_Senvora_setCtrl(h, 5, 1), AttributeError, "encode"),
        (lambda: S.Py_Senvora_setCtrl(h, "setA", 2**63), OverflowError, ""),
        (lambda: S.Py_Senvora_setCtrl(h, "setA", "1"), TypeError, "an integer is required"),
        (lambda: S.Py_Senvora_registerCtrls(h, arr, 1), AttributeError, "contents"),
        (lambda: S.Py_Senvora_registerCtrls(h, ctypes.pointer(arr), 2**31), OverflowError,
         "value too large to convert to int"),
        # Caller errors the module refuses rather than letting the library
        # read records that are not there.
        (lambda: S.Py_Senvora_registerCtrls(h, ctypes.pointer(arr), -1), ValueError, "negative"),
        (lambda: S.Py_Senvora_registerCtrls(h, None, 3), ValueError, "no controls"),
        (lambda: S.Py_Senvora_registerCtrls(h, ctypes.pointer(arr), 2), ValueError, "fewer"),
        (lambda: S.Py_Senvora_registerCtrls(h, ctypes.pointer(arr[0]), 2), ValueError, "fewer"),
    ]
    for call, exc, text in cases:
        with pytest.raises(exc, match=text):
            call()
    assert board.log() == []
    # The earlier registration is still in force.
    assert S.Py_Senvora_setCtrl(h, "setA", 1000) == 0 and board.sensor_read(0x36, 0x3000) == 100


def test_name_stops_at_nul_and_bytearray_encoding(cam):
    board, h = cam
    arr = controls(("setA", 0, 100, writer("setA", 0x3000)))
    assert S.Py_Senvora_registerCtrls(h, ctypes.pointer(arr), 1) == 0
    assert S.Py_Senvora_setCtrl(h, "setA\0ignored", 7) == 0 and board.sensor_read(0x36, 0x3000) == 7

    class Name:
        def encode(self, encoding):
            assert encoding == "UTF-8"
            return bytearray(b"setA")
    assert S.Py_Senvora_setCtrl(h, Name(), 8) == 0 and board.sensor_read(0x36, 0x3000) == 8
