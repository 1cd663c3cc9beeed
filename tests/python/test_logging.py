"""The library's lines in Python: routed into the logger "senvora" (also
from a capture thread that released the interpreter lock), back on stdout
when the routing ends, the level from Py_Senvora_setLogLevel and from the
environment variable SENVORA_LOG."""
import logging
import os
import subprocess
import sys
import threading

import pytest

import SenvoraSDK as S
from conftest import make_cfg


@pytest.fixture
def routed():
    """Lines go to Python's logging during the test; back to stdout after."""
    S.Py_Senvora_logToPython()
    yield
    S.Py_Senvora_logToPython(False)
    S.Py_Senvora_setLogLevel(S.LOG_WARNING)


@pytest.fixture
def mismatched(bus, opener):
    """A camera configured for 1280 x 720 on a board streaming 640 x 480:
    every frame is dropped with the frame-length line."""
    bus.add_board("usb2")
    cam = opener(make_cfg(u32Width=1280, u32Height=720))
    assert S.Py_Senvora_beginCaptureImage(cam.handle) == 0
    yield cam.handle
    S.Py_Senvora_endCaptureImage(cam.handle)


def senvora_records(caplog, level=None):
    return [(r.levelno, r.getMessage()) for r in caplog.records
            if r.name == "senvora" and (level is None or r.levelno == level)]


def test_lines_reach_the_senvora_logger_from_a_capture_thread(routed, mismatched, caplog):
    caplog.set_level(logging.DEBUG, logger="senvora")
    results = []

    def capture():
        # captureImage releases the interpreter lock: the line comes from
        # a thread that must take it back to log.
        for _ in range(50):
            results.append(S.Py_Senvora_captureImage(mismatched))
            if results[-1] == S.USB_CAMERA_DATA_LEN_ERROR:
                break

    t = threading.Thread(target=capture)
    t.start()
    t.join(30)
    assert results[-1] == S.USB_CAMERA_DATA_LEN_ERROR
    assert (logging.WARNING, "USB_CAMERA_DATA_LEN_ERROR\tRECEIVE_LENGTH:307200") in senvora_records(caplog)


def test_levels_and_script_errors(routed, bus, opener, caplog, capfd):
    caplog.set_level(logging.DEBUG, logger="senvora")
    bus.add_board("usb2")
    S.Py_Senvora_setLogLevel(S.LOG_DEBUG)
    assert S.Py_Senvora_getLogLevel() == S.LOG_DEBUG
    cam = opener()
    assert any(m.startswith("open: board ") for _, m in senvora_records(caplog, logging.DEBUG))
    # A script error text arrives at error level, without its newline.
    assert S.Py_Senvora_setCtrl(cam.handle, "noSuchControl", 1) == -1
    assert (logging.ERROR, "noSuchControl not a function") in senvora_records(caplog)
    assert capfd.readouterr().out == ""

    S.Py_Senvora_setLogLevel(S.LOG_OFF)
    caplog.clear()
    assert S.Py_Senvora_setCtrl(cam.handle, "noSuchControl", 1) == -1
    assert senvora_records(caplog) == []
    with pytest.raises(ValueError):
        S.Py_Senvora_setLogLevel(5)

    # Routing off: the line is back on stdout, exactly as the library writes it.
    S.Py_Senvora_setLogLevel(S.LOG_WARNING)
    S.Py_Senvora_logToPython(False)
    assert S.Py_Senvora_setCtrl(cam.handle, "noSuchControl", 1) == -1
    assert capfd.readouterr().out == "noSuchControl not a function\n\n"


@pytest.mark.parametrize("value,level,complaint", [
    (None, S.LOG_WARNING, False),
    ("off", S.LOG_OFF, False),
    ("ERROR", S.LOG_ERROR, False),
    ("warning", S.LOG_WARNING, False),
    ("Info", S.LOG_INFO, False),
    ("debug", S.LOG_DEBUG, False),
    ("loud", S.LOG_WARNING, True),
])
def test_senvora_log_sets_the_starting_level(value, level, complaint):
    env = dict(os.environ)
    env.pop("SENVORA_LOG", None)
    if value is not None:
        env["SENVORA_LOG"] = value
    p = subprocess.run([sys.executable, "-c", "import SenvoraSDK as S; print(S.Py_Senvora_getLogLevel())"],
                       env=env, capture_output=True, text=True, timeout=60)
    assert p.returncode == 0, p.stderr
    assert p.stdout.strip() == str(level)
    assert ("SENVORA_LOG=loud is not a log level" in p.stderr) == complaint
