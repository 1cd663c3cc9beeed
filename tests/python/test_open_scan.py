"""Configuration dictionaries, open, scan, reconfiguration and close on
emulated boards."""
import collections.abc

import pytest

import SenvoraSDK as S
from conftest import make_cfg

KEYS_OUT = ["u32CameraType", "u32Width", "u32Height", "usbType", "u8PixelBytes", "u16Vid",
            "u32Size", "u8PixelBits", "u32I2cAddr", "emI2cMode", "emImageFmtMode", "u32TransLvl"]


class Mapping(collections.abc.Mapping):
    """A configuration that is a mapping but not a dict."""

    def __init__(self, d):
        self._d = dict(d)

    def __getitem__(self, key):
        return self._d[key]

    def __iter__(self):
        return iter(self._d)

    def __len__(self):
        return len(self._d)


def test_scan_without_boards(bus):
    assert S.Py_Senvora_scan() == (0, [], [])


def test_scan_lists_boards_with_serials(bus):
    bus.add_board("usb2", serial="SERIAL-AAAAAAAAA")
    bus.add_device(0x1234, 0x5678)  # not a camera: does not shift the indexes
    second = bus.add_board("usb3", serial="SERIAL-BBBBBBBBB")
    count, indexes, serials = S.Py_Senvora_scan()
    assert (count, indexes) == (2, [0, 1])
    assert type(indexes) is list and type(serials) is list
    for view in serials:
        assert isinstance(view, memoryview) and view.readonly and view.format == "B" and len(view) == 16
    assert [bytes(v) for v in serials] == [b"SERIAL-AAAAAAAAA"[:16], b"SERIAL-BBBBBBBBB"[:16]]
    # A view keeps its content when the board changes and the scan runs again.
    second.userdata_write(1008, b"X" * 16)
    again = S.Py_Senvora_scan()[2]
    assert bytes(again[1]) == b"X" * 16
    assert bytes(serials[1]) == b"SERIAL-BBBBBBBBB"[:16]


def test_scan_board_that_cannot_be_opened_has_zero_serial(bus):
    locked = bus.add_board("usb2", serial="LOCKED-000000001")
    bus.add_board("usb2b", serial="OPEN-00000000002")
    locked.set_access(False)
    count, indexes, serials = S.Py_Senvora_scan()
    assert (count, indexes) == (2, [0, 1])
    assert bytes(serials[0]) == bytes(16)  # never uninitialised memory
    assert bytes(serials[1]) == b"OPEN-00000000002"


def test_open_returns_new_dict_in_order(bus, opener):
    bus.add_board("usb2")
    cfg = make_cfg()
    before = dict(cfg)
    cam = opener(cfg)
    assert cam.cfg is not cfg and cfg == before
    assert list(cam.cfg) == KEYS_OUT
    assert cam.cfg["usbType"] == S.USB_2 and cam.cfg["u16Vid"] != 0
    assert all(type(v) is int and v >= 0 for v in cam.cfg.values())
    assert type(cam.handle).__name__ == "PyCapsule"


def test_open_converts_values(bus, opener):
    bus.add_board("usb2")
    # A float is truncated, a bool is an int; the dictionary shows the record.
    cam = opener(make_cfg(u32Width=640.9, u8PixelBytes=True, emImageFmtMode=7, u32CameraType=2**32 - 1))
    assert (cam.cfg["u32Width"], cam.cfg["u8PixelBytes"]) == (640, 1)
    assert cam.cfg["emImageFmtMode"] == 7 and cam.cfg["u32CameraType"] == 2**32 - 1
    status, cfg = S.Py_Senvora_getSensorCfg(cam.handle)
    assert status == 0 and cfg["emImageFmtMode"] == 7


@pytest.mark.parametrize("index", [1, 200, -1])
def test_open_failure_still_returns_a_handle(bus, index):
    bus.add_board("usb2")
    status, handle, cfg = S.Py_Senvora_open(make_cfg(), index)
    assert status == S.USB_CAMERA_USB_CREATE_ERROR
    assert cfg["usbType"] == 0 and cfg["u16Vid"] == 0  # nothing found: the values passed in
    assert S.Py_Senvora_close(handle=handle) == 0


def test_autoopen(bus):
    status, handle, cfg = S.Py_Senvora_autoopen(make_cfg())
    assert status == S.USB_CAMERA_USB_CREATE_ERROR
    assert S.Py_Senvora_close(handle) == 0
    bus.add_board("usb3")
    status, handle, cfg = S.Py_Senvora_autoopen(Mapping(make_cfg()))
    try:
        assert status == 0 and cfg["usbType"] == S.USB_3 and list(cfg) == KEYS_OUT
    finally:
        S.Py_Senvora_close(handle)


def test_open_refused_configuration(bus):
    bus.add_board("usb2")
    status, handle, cfg = S.Py_Senvora_open(make_cfg(u8PixelBytes=3), 0)
    assert status == S.USB_CAMERA_SIZE_EXCEED_ERROR
    assert S.Py_Senvora_close(handle) == 0


def test_mapping_configuration_everywhere(bus, opener):
    bus.add_board("usb2")
    cam = opener(Mapping(make_cfg()))
    assert S.Py_Senvora_setCamCfg(cam.handle, Mapping(make_cfg(u32Width=320, u32Height=240))) == 0
    status, cfg = S.Py_Senvora_getSensorCfg(cam.handle)
    assert (cfg["u32Width"], cfg["u32Height"]) == (320, 240)


def test_set_cam_cfg(bus, opener):
    bus.add_board("usb2")
    cam = opener()
    new = make_cfg(u32Width=320, u32Height=240, emImageFmtMode=S.FORMAT_MODE_MON, u32CameraType=9)
    before = dict(new)
    assert S.Py_Senvora_setCamCfg(cam.handle, new) == 0 and new == before
    assert S.Py_Senvora_setCamCfg(cam.handle, make_cfg(u32Width=0)) == S.USB_CAMERA_SIZE_EXCEED_ERROR
    status, cfg = S.Py_Senvora_getSensorCfg(cam.handle)
    assert status == 0 and list(cfg) == KEYS_OUT
    assert (cfg["u32Width"], cfg["u32Height"], cfg["emImageFmtMode"]) == (320, 240, S.FORMAT_MODE_MON)
    # Fields the camera does not report are zero, never stale memory.
    assert cfg["u32CameraType"] == 0 and cfg["u32Size"] == 0
    # The handle is checked before the configuration is read.
    with pytest.raises(ValueError):
        S.Py_Senvora_setCamCfg(None, {})


def test_closed_handle_is_refused(bus):
    bus.add_board("usb2")
    status, handle, _ = S.Py_Senvora_open(make_cfg(), 0)
    assert status == 0
    assert S.Py_Senvora_close(handle) == 0
    for call in (lambda: S.Py_Senvora_close(handle), lambda: S.Py_Senvora_availableImage(handle),
                 lambda: S.Py_Senvora_readSensorReg(handle, 0)):
        with pytest.raises(ValueError):
            call()


def test_scan_full_table(bus):
    # As many boards as the scan table holds: every entry is reported.
    boards = 255
    for i in range(boards):
        try:
            bus.add_board("usb2", serial="BOARD%011d" % i)
        except ValueError:  # the bus refused another board
            pytest.skip("the emulated bus holds only %d boards" % i)
    count, indexes, serials = S.Py_Senvora_scan()
    assert count == boards and indexes == list(range(boards))
    assert bytes(serials[-1]) == b"BOARD%011d" % (boards - 1)


def test_unplugged_board_replugged_and_a_refused_replay(bus, tmp_path):
    board = bus.add_board("usb2", serial="SERIAL-REPLUG-01")
    board.unplug()
    assert S.Py_Senvora_scan()[0] == 0
    again = board.replug()
    count, _, serials = S.Py_Senvora_scan()
    assert count == 1 and bytes(serials[0]) == b"SERIAL-REPLUG-01"
    with pytest.raises(ValueError, match="still plugged"):
        again.replug()
    junk = tmp_path / "junk.rec"
    junk.write_bytes(b"not a recording at all, but long enough to have a header")
    with pytest.raises(ValueError, match="not a recording"):
        bus.add_replay(str(junk))


def test_record_file_records_the_next_open_only(bus, tmp_path):
    bus.add_board("usb2")
    rec = tmp_path / "board.rec"
    assert S.Py_Senvora_setRecordFile(str(rec)) == 0
    err, h, _ = S.Py_Senvora_open(make_cfg(), 0)
    assert err == 0 and S.Py_Senvora_isRecording(h)
    S.Py_Senvora_close(h)
    assert rec.read_bytes()[:8] == b"SNVREC\r\n"
    err, h, _ = S.Py_Senvora_open(make_cfg(), 0)
    assert err == 0 and not S.Py_Senvora_isRecording(h)
    S.Py_Senvora_close(h)
    assert S.Py_Senvora_setRecordFile(None) == 0
