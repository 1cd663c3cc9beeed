"""Register, board-configuration and user-data functions, checked on the
wire of an emulated board (its request log) and in its memories."""
import pytest

import SenvoraSDK as S
from conftest import make_cfg


@pytest.fixture
def cam(bus, opener):
    """(board, handle) of an open usb2 board, request log cleared."""
    board = bus.add_board("usb2", sensor="0x36/16:0x20/8")
    cam = opener(make_cfg(emI2cMode=S.I2C_MODE_16_16))
    board.clear_log()
    return board, cam.handle


def last(board, code):
    reqs = board.log(code)
    assert reqs, "no request 0x%02X" % code
    return reqs[-1]


# (write, read, code of the write, device, register, value, index, payload)
FAMILIES = [
    ("writeReg_8_8", "readReg_8_8", 0xD7, 0x20, 0x12, 0xAB, 0x12 << 8, b"\xab"),
    ("writeReg_8_16", "readReg_8_16", 0xD5, 0x20, 0x13, 0xBEEF, 0x13 << 8, b"\xbe\xef"),
    ("writeReg_16_8", "readReg_16_8", 0xE0, 0x36, 0x3501, 0x5A, 0x3501, b"\x5a"),
    ("writeReg_16_16", "readReg_16_16", 0xE1, 0x36, 0x3502, 0x1234, 0x3502, b"\x12\x34"),
    ("writeReg_16_32", "readReg_16_32", 0xE5, 0x36, 0x3504, 0xDEADBEEF, 0x3504, b"\xde\xad\xbe\xef"),
]


@pytest.mark.parametrize("write,read,code,dev,reg,val,index,payload", FAMILIES)
def test_register_families_on_the_wire(cam, write, read, code, dev, reg, val, index, payload):
    board, h = cam
    assert getattr(S, "Py_Senvora_" + write)(h, dev, reg, val) == 0
    r = last(board, code)
    assert (r.bmRequestType, r.wValue, r.wIndex, r.payload()) == (0x40, dev << 8, index, payload)
    assert getattr(S, "Py_Senvora_" + read)(handle=h, shipAddr=dev, regAddr=reg) == (0, val)


def test_sensor_registers(cam):
    board, h = cam
    assert S.Py_Senvora_writeSensorReg(h, 0x3000, 0x0102) == 0
    assert board.sensor_read(0x36, 0x3000) == 0x0102
    board.sensor_write(0x36, 0x3010, 0x0A0B)
    assert S.Py_Senvora_readSensorReg(h, 0x3010) == (0, 0x0A0B)
    # -1 asks for the register address with every bit set.
    board.clear_log()
    status, value = S.Py_Senvora_readSensorReg(h, -1)
    assert type(status) is int and type(value) is int
    assert last(board, 0xE2).wIndex == 0xFFFF
    with pytest.raises(OverflowError, match="can't convert negative value to unsigned int"):
        S.Py_Senvora_writeSensorReg(h, -1, 0)
    # 2.9 is 2; a str is refused before anything is sent.
    assert S.Py_Senvora_writeSensorReg(h, 0x3000, 2.9) == 0 and board.sensor_read(0x36, 0x3000) == 2
    board.clear_log()
    with pytest.raises(TypeError, match="an integer is required"):
        S.Py_Senvora_writeSensorReg(h, 0x3000, "2")
    assert board.log() == []


def test_value_ranges(cam):
    board, h = cam
    assert S.Py_Senvora_writeReg_16_32(h, 0x36, 0x3504, 2**32 - 1) == 0
    assert last(board, 0xE5).payload() == b"\xff\xff\xff\xff"
    board.clear_log()
    for call in (lambda: S.Py_Senvora_writeReg_16_16(h, 0x36, 0x3504, 2**32 - 1),
                 lambda: S.Py_Senvora_writeReg_8_8(h, 2**31, 0, 0),
                 lambda: S.Py_Senvora_readReg_8_8(h, 0, -2**31 - 1)):
        with pytest.raises(OverflowError, match="value too large to convert to int"):
            call()
    assert board.log() == []


def test_failed_reads_give_zero(bus):
    bus.add_board("usb2")
    # A camera object that is not open answers every request with a status.
    status, h, _ = S.Py_Senvora_open(make_cfg(), 5)
    try:
        assert status == S.USB_CAMERA_USB_CREATE_ERROR
        for name in ("readReg_8_8", "readReg_8_16", "readReg_16_8", "readReg_16_16", "readReg_16_32"):
            status, value = getattr(S, "Py_Senvora_" + name)(h, 0x36, 0)
            assert status != 0 and value == 0, name
        assert S.Py_Senvora_readSensorReg(h, 0) == (S.USB_CAMERA_USB_CREATE_ERROR, 0)
        status, view = S.Py_Senvora_readUserData(h, 0, 8)
        assert status == S.USB_CAMERA_USB_CREATE_ERROR and bytes(view) == bytes(8)
    finally:
        S.Py_Senvora_close(h)


def test_get_board_config(cam):
    board, h = cam
    status, view = S.Py_Senvora_getboardConfig(h, 0x80, 0, 0, 2)
    assert status == 0 and bytes(view) == bytes([3, 20]) and view.readonly and len(view) == 2
    r = last(board, 0x80)
    assert (r.bmRequestType, r.wLength) == (0xC0, 2)
    # Low 8 bits of the command, low 16 bits of value and index.
    board.clear_log()
    status, view = S.Py_Senvora_getboardConfig(h, 0x180, 0x10005, 0x20006, 0)
    assert bytes(view) == b"" and isinstance(view, memoryview)
    r = last(board, 0x80)
    assert (r.wValue, r.wIndex, r.wLength) == (5, 6, 0)
    # A request the board refuses still returns a view, never stale memory.
    board.stall_control(1, 0x99)
    status, view = S.Py_Senvora_getboardConfig(h, 0x99, 0, 0, 16)
    assert status == S.USB_CAMERA_VR_COMMAND_ERROR and bytes(view) == bytes(16)
    board.clear_log()
    with pytest.raises(OverflowError, match="can't convert negative value to size_t"):
        S.Py_Senvora_getboardConfig(h, 0x80, 0, 0, -1)
    with pytest.raises(OverflowError, match="value too large to convert to int"):
        S.Py_Senvora_getboardConfig(h, 2**31, 0, 0, 1)
    assert board.log() == []


# (buffsize, datas, bytes on the wire)
SET_CASES = [
    (4, [1, 2, 3, 4], b"\x01\x02\x03\x04"),
    (4, b"\x01\x02\x03\x04", b"\x01\x02\x03\x04"),
    (2, (9, 8, 7), b"\x09\x08"),
    (4, None, b""),
    (4, [], b""),
    (0, [1, 2], b""),
    # Fewer data than the count: only what is there is sent.
    (8, bytearray(b"ab"), b"ab"),
    # The request carries the count's low 16 bits.
    (65536 + 3, [5, 6, 7], b"\x05\x06\x07"),
]


@pytest.mark.parametrize("buffsize,datas,wire", SET_CASES)
def test_set_board_config(cam, buffsize, datas, wire):
    board, h = cam
    # The board stalls a command it does not know, after the data stage.
    assert S.Py_Senvora_setboardConfig(h, 0x55, 0x1234, 0x5678, buffsize, datas) == S.USB_CAMERA_VR_COMMAND_ERROR
    r = last(board, 0x55)
    assert (r.bmRequestType, r.wValue, r.wIndex, r.wLength, r.payload()) == (0x40, 0x1234, 0x5678, len(wire), wire)


def test_set_board_config_bad_element_sends_nothing(cam):
    board, h = cam
    with pytest.raises(OverflowError, match="value too large to convert to Uint8"):
        S.Py_Senvora_setboardConfig(h, 0x55, 0, 0, 4, [1, 2, 256, 4])
    with pytest.raises(OverflowError, match="can't convert negative value to Uint8"):
        S.Py_Senvora_writeUserData(h, 0, 2, [1, -1])
    assert board.log() == []


def test_user_data(cam):
    board, h = cam
    assert S.Py_Senvora_writeUserData(h, 100, 4, [1, 2, 3, 4]) == 0
    assert board.userdata_read(100, 4) == b"\x01\x02\x03\x04"
    r = last(board, 0xF8)
    assert (r.wValue, r.wIndex, r.wLength) == (0x1C00 + 100, 4 << 8, 4)
    assert S.Py_Senvora_writeUserData(address=200, length=8, datas=b"ab", handle=h) == 0
    assert last(board, 0xF8).payload() == b"ab"  # only what is there

    status, view = S.Py_Senvora_readUserData(h, 100, 4)
    assert (status, bytes(view)) == (0, b"\x01\x02\x03\x04")
    status, serial = S.Py_Senvora_readUserData(h, 1008, 16)
    assert status == 0 and bytes(serial) == board.userdata_read(1008, 16)
    assert S.Py_Senvora_writeUserData(h, 0, 40, list(range(40))) == S.USB_USERDATA_LEN_ERROR
    assert S.Py_Senvora_readUserData(h, 1000, 40)[0] == S.USB_USERDATA_ADDR_ERROR
    assert S.Py_Senvora_readUserData(h, 1000, 24)[0] == 0
    # u8Len 256 reaches the board as 0: a view of 256 zero bytes.
    status, view = S.Py_Senvora_readUserData(h, 0, 256)
    assert len(view) == 256 and bytes(view) == bytes(256)
