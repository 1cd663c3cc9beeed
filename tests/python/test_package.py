"""The senvora package over SenvoraSDK, on emulated boards: listing and
opening boards, the errors, frames as numpy arrays and their lifetime,
registers, controls, user data, statistics and trigger mode."""
import ctypes
import time

import numpy as np
import pytest

import SenvoraSDK as S
import senvora
import senvora_emu
from senvora._errors import error
from senvora._formats import to_format

SERIAL = "SV-PKG-0001"


def open_cam(board, **kw):
    w, h = kw.pop("width", 64), kw.pop("height", 48)
    fmt, pb = kw.pop("format", senvora.Format.RAW), kw.pop("pixel_bytes", 1)
    board.set_format(w, h, pb, int(to_format(fmt)))
    return senvora.Camera(width=w, height=h, format=fmt, pixel_bytes=pb, **kw)


def test_list_boards_and_open_by_serial(bus):
    bus.add_board("usb2", serial=SERIAL)
    bus.add_board("usb3", serial="SV-PKG-0002")
    boards = senvora.list_boards()
    assert [(b.index, b.serial, b.usb_type, b.status) for b in boards] == [
        (0, SERIAL, S.USB_2, 0), (1, "SV-PKG-0002", S.USB_3, 0)]
    assert all(b.firmware.count(".") == 1 for b in boards)
    with senvora.Camera(serial="SV-PKG-0002") as cam:
        assert (cam.index, cam.serial, cam.usb_type) == (1, "SV-PKG-0002", S.USB_3)
    # The serial's 32 hex digits work too.
    with senvora.Camera(serial=SERIAL.encode().ljust(16, b"\0").hex()) as cam:
        assert cam.index == 0


@pytest.mark.parametrize("setup, kw, cls, text", [
    (None, {}, senvora.NoBoardError, "no board is attached"),
    ("usb2", {"index": 3}, senvora.NoBoardError, "there is no board 3 (found 1: indexes 0)"),
    ("usb2", {"serial": "nope"}, senvora.NoBoardError, "no attached board has this serial"),
    ("denied", {}, senvora.PermissionDeniedError, "docs/permissions.md"),
    ("usb2", {"width": 0}, senvora.SenvoraError, "USB_CAMERA_SIZE_EXCEED_ERROR (0xFF51)"),
])
def test_open_errors_say_what_happened(bus, setup, kw, cls, text):
    if setup == "denied":
        bus.add_board("usb2").set_access(False)
    elif setup:
        bus.add_board(setup)
    with pytest.raises(cls) as e:
        senvora.Camera(**kw)
    assert text in str(e.value)
    assert isinstance(e.value, senvora.SenvoraError) and e.value.name == senvora.status_name(e.value.status)
    if cls is senvora.PermissionDeniedError:
        assert isinstance(e.value, PermissionError)


@pytest.mark.parametrize("status, cls, builtin", [
    (0xFF07, senvora.BusyError, None),
    (0xFF08, senvora.DisconnectedError, ConnectionError),
    (S.USB_CAMERA_USB_TIMEOUT_ERROR, senvora.TimeoutError, TimeoutError),
    (S.USB_CAMERA_NOT_FOUND_DEVICE_ERROR, senvora.NoBoardError, LookupError),
    (S.USB_CAMERA_DATA_LEN_ERROR, senvora.SenvoraError, None),
])
def test_status_to_error_class(status, cls, builtin):
    e = error(status, "capture")
    assert type(e) is cls and e.status == status
    assert e.name == S.Py_Senvora_statusText(status) and e.name in str(e)
    if builtin:
        assert isinstance(e, builtin)


FORMATS = [  # format, pixel bytes, dtype, shape for 64 x 48
    (senvora.Format.RAW, 1, np.uint8, (48, 64)),
    (senvora.Format.RAW, 2, np.dtype("<u2"), (48, 64)),
    (senvora.Format.MON_D, 1, np.uint8, (48, 128)),
    (senvora.Format.YUV, 1, np.uint8, (48, 64, 2)),
    (senvora.Format.RGB, 1, np.dtype("<u2"), (48, 64)),
]


@pytest.mark.parametrize("fmt, pb, dtype, shape", FORMATS)
def test_frames_as_arrays_without_copy(bus, fmt, pb, dtype, shape):
    board = bus.add_board("usb2")
    before = time.time_ns()
    with open_cam(board, format=fmt, pixel_bytes=pb) as cam:
        counters = []
        for frame in cam.frames(4):
            a = frame.array
            assert a.dtype == dtype and a.shape == shape and not a.flags.writeable
            # A view of the frame's own bytes, not a copy.
            assert a.ctypes.data == np.frombuffer(frame.data, np.uint8).ctypes.data
            assert frame.data.tobytes() == board.expected_frame(board.frame_number(frame.data))
            assert frame.format is fmt and frame.size == a.nbytes
            assert before - 10**9 < frame.timestamp_ns < time.time_ns() + 10**9
            counters.append(frame.counter)
        assert counters == [0, 1, 2, 3]
        assert not cam.streaming  # frames() ran the stream for itself


def test_jpeg_frames_are_their_bytes(bus):
    board = bus.add_board("usb3")
    board.set_source(senvora_emu.SOURCE_JPEG)
    with open_cam(board, width=320, height=240, format="jpg") as cam:
        frame = cam.frame()
        a = frame.array
        assert a.ndim == 1 and a.dtype == np.uint8 and a.size == frame.size == frame.config["u32Size"]
        assert bytes(a[:2]) == b"\xff\xd8" and bytes(a[-2:]) == b"\xff\xd9"
        frame.release()


def test_arrays_kept_after_release_keep_their_frames_bytes(bus):
    board = bus.add_board("usb2")
    board.set_fps(500)
    kept = []
    with open_cam(board) as cam, cam.stream():
        for frame in cam.frames(40):
            kept.append(frame.array)
        # More frames through the same six slots after the ones kept.
        for frame in cam.frames(20):
            pass
    for a in kept:
        n = board.frame_number(a.tobytes())
        assert a.tobytes() == board.expected_frame(n), "a kept array shows another frame's bytes"
    numbers = [board.frame_number(a.tobytes()) for a in kept]
    assert numbers == sorted(set(numbers))


def test_camera_closes_on_an_exception_and_held_frames_survive(bus):
    board = bus.add_board("usb2")
    with pytest.raises(RuntimeError):
        with open_cam(board) as cam:
            frame = cam.frame()
            raise RuntimeError("application failed")
    assert cam.closed and frame.released
    assert frame.data.tobytes() == board.expected_frame(board.frame_number(frame.data))
    with pytest.raises(ValueError):
        cam.handle
    # The board can be opened again.
    with open_cam(board) as again:
        assert again.frame().size == 64 * 48


def test_stream_and_frame_timeouts(bus):
    board = bus.add_board("usb2")
    board.set_format(64, 48, 1, S.FORMAT_MODE_RAW)
    # A board whose frames come only when pushed sends none (another
    # geometry than configured raises FrameLengthError: test_package_use.py).
    board.set_source(senvora_emu.SOURCE_CALLER)
    with senvora.Camera(width=64, height=48) as cam, cam.stream():
        t0 = time.monotonic()
        with pytest.raises(senvora.TimeoutError, match="no frame came within 0.3 s"):
            cam.frame(timeout=0.3)
        assert time.monotonic() - t0 < 6
        assert cam.streaming


REGS = """# sensor set-up
0x3012 = 0x0100     # hex
12306 = 256         # decimal (0x3012)
delay 5ms
0x3014 = 7
"""


def test_register_list_and_register_access(bus, tmp_path):
    board = bus.add_board("usb2")
    path = tmp_path / "sensor.txt"
    path.write_text(REGS)
    with senvora.Camera(registers=path) as cam:
        assert board.sensor_read(0x36, 0x3012) == 256 and board.sensor_read(0x36, 0x3014) == 7
        cam.registers[0x3020] = 0x1234
        assert board.sensor_read(0x36, 0x3020) == 0x1234 and cam.registers[0x3020] == 0x1234
        # The whole list is checked before anything is written.
        (tmp_path / "bad.txt").write_text("0x3030 = 1\n0x3012 = 0100x\n")
        with pytest.raises(ValueError, match=r"bad.txt:2: expected 'REGISTER = VALUE' with numbers "
                                             r"0..0xFFFFFFFF, got '0x3012 = 0100x'"):
            cam.registers.load(tmp_path / "bad.txt")
        assert board.sensor_read(0x36, 0x3030) == 0
        board.unplug()
        with pytest.raises(senvora.SenvoraError, match="read sensor register 0x3020: USB_"):
            cam.registers[0x3020]
    # Decimal unless 0x: a leading zero is not octal.
    assert senvora.parse_register_list("0100 = 010") == [("write", 100, 10, 1)]


def test_register_lists_that_never_end_are_refused(bus, tmp_path):
    bus.add_board("usb2")
    (tmp_path / "long.txt").write_text("0x3012 = 1\n" + "#" * 2000 + "\n")
    (tmp_path / "big.txt").write_text("0x3012 = 1\n" * 100000)
    cases = [("/dev/zero", "register file '/dev/zero' is a character device: give a text file of "
                           "'REGISTER = VALUE' lines"),
             (str(tmp_path), "is a directory"),
             (str(tmp_path / "long.txt"), r"long.txt:2: line longer than 1024 characters"),
             (str(tmp_path / "big.txt"), r"big.txt' is larger than 1048576 bytes")]
    for path, message in cases:
        with pytest.raises(ValueError, match=message):
            senvora.Camera(registers=path)
    with pytest.raises(OSError, match="cannot read register file '.*missing.txt': No such file"):
        senvora.Camera(registers=tmp_path / "missing.txt")


# The package refuses a register list in the capture tool's words (the
# same cases as tests/tools/common_test.cpp's reader table).
@pytest.mark.parametrize("text,message", [
    ("0x3012 = 1\n0x3014 = oops\n", "regs:2: expected 'REGISTER = VALUE' with numbers 0..0xFFFFFFFF, got "
                                      "'0x3014 = oops'"),
    ("0x100000000 = 1\n", "regs:1: expected 'REGISTER = VALUE' with numbers"),
    ("0x3012 = -1 # minus\n", "regs:1: expected 'REGISTER = VALUE' with numbers 0..0xFFFFFFFF, got '0x3012 = -1'"),
    ("= 5\n", "regs:1: expected 'REGISTER = VALUE' with numbers"),
    ("delay 600001\n", "regs:1: expected 'delay MILLISECONDS' (0..600000), got 'delay 600001'"),
    ("delay 5 s\n", "regs:1: expected 'delay MILLISECONDS' (0..600000)"),
    ("\n\nwrite 0x3012 1\n", "regs:3: expected 'REGISTER = VALUE' or 'delay MILLISECONDS', got 'write 0x3012 1'"),
    ("delayed 5\n", "regs:1: expected 'REGISTER = VALUE' or 'delay MILLISECONDS'"),
    ("0x3012 = 1\x002\n", "regs:1: expected 'REGISTER = VALUE' with numbers"),
])
def test_register_list_refusals_match_the_tools(text, message):
    with pytest.raises(ValueError) as caught:
        senvora.parse_register_list(text, "regs")
    assert str(caught.value).startswith(message), str(caught.value)


def test_register_list_bounds_and_spellings():
    assert senvora.parse_register_list("delay 600000\r\n0X10=0x2 # c\n\tdelay\t5 ms\n") == [
        ("delay", 600000, 0, 1), ("write", 16, 2, 2), ("delay", 5, 0, 3)]


CONTROLS = """
controls = {
  { func = "exposure", name = "Exposure", min = 1, max = 1000, step = 1, default = 100, get = "get_exposure" },
  { func = "gain", name = "Gain", min = 0, max = 16, default = 2 },
}
function exposure(v) writeReg(0x3500, math.floor(v)) end
function get_exposure() local status, v = readReg(0x3500); return v end
function gain(v) writeReg(0x350A, math.floor(v)) end
function hidden(v) writeReg(0x3600, math.floor(v)) end
"""


def test_controls_from_a_script(bus, tmp_path):
    board = bus.add_board("usb2")
    path = tmp_path / "controls.lua"
    runs = tmp_path / "runs"
    # Its top-level code notes each run: it runs once, on the board.
    path.write_text('local f = io.open(%r, "a") f:write("run\\n") f:close()\n' % str(runs) + CONTROLS)
    with senvora.Camera(controls=path) as cam:
        assert runs.read_text() == "run\n"
        assert dict(cam.controls) == {"exposure": 100, "gain": 2}
        assert cam.controls.info("exposure") == senvora.ControlInfo("exposure", "Exposure", 1, 1000, 1, 100)
        cam.controls["exposure"] = 5000
        assert cam.controls["exposure"] == 1000 and board.sensor_read(0x36, 0x3500) == 1000
        board.sensor_write(0x36, 0x3500, 321)  # changed behind the package's back
        assert cam.controls.read("exposure") == 321 == cam.controls["exposure"]
        with pytest.raises(senvora.ControlError, match="read control gain"):
            cam.controls.read("gain")  # declares no get function
        cam.controls["gain"] = 3
        assert board.sensor_read(0x36, 0x350A) == 3
        cam.controls["hidden"] = 70000  # defined but not declared: not clamped
        assert board.sensor_read(0x36, 0x3600) == 70000 & 0xFFFF
        with pytest.raises(senvora.ControlError, match="set control missing = 1"):
            cam.controls["missing"] = 1
    (tmp_path / "broken.lua").write_text("function broken(v")
    with pytest.raises(senvora.ControlError, match="broken.lua"):
        senvora.Camera(controls=tmp_path / "broken.lua")


def test_user_data_stats_and_trigger_mode(bus):
    board = bus.add_board("usb2", serial=SERIAL)
    with open_cam(board) as cam:
        cam.user_data[100:140] = bytes(range(40))  # two requests
        assert cam.user_data[100:140] == bytes(range(40)) and cam.user_data[139] == 39
        assert board.userdata_read(100, 40) == bytes(range(40))
        assert bytes(cam.user_data)[-16:].rstrip(b"\0") == SERIAL.encode()
        with pytest.raises(IndexError):
            cam.user_data.write(1020, b"x" * 10)
        cam.set_trigger_mode(True)
        with pytest.raises(senvora.TimeoutError, match="no trigger came"):
            cam.frame(timeout=0.2)
        cam.trigger()
        with cam.frame(timeout=2) as frame:
            assert frame.size == 64 * 48
        cam.set_trigger_mode(False)
        for frame in cam.frames(3):
            assert frame.size == 64 * 48
        stats = cam.stats
        assert set(senvora.STATS_KEYS) <= set(stats) and all(type(v) is int for v in stats.values())


def test_help_shows_the_docs():
    import pydoc
    text = pydoc.render_doc(senvora.Camera, renderer=pydoc.plaintext)
    assert "frames(self, n: Optional[int] = None, timeout: float = 5.0)" in text
    assert "Iterates over the next n frames" in text
    assert "numpy" in pydoc.render_doc(senvora.Frame, renderer=pydoc.plaintext)


def test_busy_board_and_unplug_raise_their_errors(bus):
    board = bus.add_board("usb2")
    with open_cam(board) as cam:
        with pytest.raises(senvora.BusyError, match="another program has the board open"):
            senvora.Camera()
        frames = cam.frames()
        next(frames)
        board.unplug()
        with pytest.raises(senvora.DisconnectedError, match="plug it in again"):
            for _ in frames:
                pass
