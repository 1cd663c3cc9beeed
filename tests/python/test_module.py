"""The module object and its conventions: constants, function table,
docstrings, argument binding, conversion errors and handle checks. Nothing
here needs a board: every call either fails before reaching the library or
only inspects the module."""
import ctypes
import types

import pytest

import SenvoraSDK as S

CONSTANTS = [
    ("RAW_RG", 0), ("RAW_GR", 1), ("RAW_GB", 2), ("RAW_BG", 3),
    ("I2C_MODE_8_8", 0), ("I2C_MODE_8_16", 1), ("I2C_MODE_16_8", 2), ("I2C_MODE_16_16", 3),
    ("I2C_MODE_16_32", 4),
    ("FORMAT_MODE_RAW", 0), ("FORMAT_MODE_RGB", 1), ("FORMAT_MODE_YUV", 2), ("FORMAT_MODE_JPG", 3),
    ("FORMAT_MODE_MON", 4), ("FORMAT_MODE_RAW_D", 5), ("FORMAT_MODE_MON_D", 6),
    ("USB_1", 1), ("USB_2", 2), ("USB_3", 3), ("USB_3_2", 4),
    ("EXTERNAL_TRIGGER_MODE", 1), ("CONTINUOUS_MODE", 2),
    ("USB_CAMERA_NO_ERROR", 0x0000),
    ("USB_CAMERA_USB_CREATE_ERROR", 0xFF01),
    ("USB_CAMERA_USB_SET_CONTEXT_ERROR", 0xFF02),
    ("USB_CAMERA_VR_COMMAND_ERROR", 0xFF03),
    ("USB_CAMERA_USB_VERSION_ERROR", 0xFF04),
    ("USB_CAMERA_BUFFER_ERROR", 0xFF05),
    ("USB_CAMERA_NOT_FOUND_DEVICE_ERROR", 0xFF06),
    ("USB_CAMERA_I2C_BIT_ERROR", 0xFF0B),
    ("USB_CAMERA_I2C_NACK_ERROR", 0xFF0C),
    ("USB_CAMERA_I2C_TIMEOUT", 0xFF0D),
    ("USB_CAMERA_USB_TASK_ERROR", 0xFF20),
    ("USB_CAMERA_DATA_OVERFLOW_ERROR", 0xFF21),
    ("USB_CAMERA_DATA_LACK_ERROR", 0xFF22),
    ("USB_CAMERA_FIFO_FULL_ERROR", 0xFF23),
    ("USB_CAMERA_DATA_LEN_ERROR", 0xFF24),
    ("USB_CAMERA_FRAME_INDEX_ERROR", 0xFF25),
    ("USB_CAMERA_USB_TIMEOUT_ERROR", 0xFF26),
    ("USB_CAMERA_READ_EMPTY_ERROR", 0xFF30),
    ("USB_CAMERA_DEL_EMPTY_ERROR", 0xFF31),
    ("USB_CAMERA_SIZE_EXCEED_ERROR", 0xFF51),
    ("USB_USERDATA_ADDR_ERROR", 0xFF61),
    ("USB_USERDATA_LEN_ERROR", 0xFF62),
    ("USB_BOARD_FW_VERSION_NOT_SUPPORT_ERROR", 0xFF71),
]

# (name, parameters, lock) in the order the module defines them.
FUNCTIONS = [
    ("Py_Senvora_autoopen", ("cfg",), "released"),
    ("Py_Senvora_close", ("handle",), "held"),
    ("Py_Senvora_scan", (), "released"),
    ("Py_Senvora_open", ("cfg", "usbIdx"), "released"),
    ("Py_Senvora_setCamCfg", ("handle", "cfg"), "released"),
    ("Py_Senvora_beginCaptureImage", ("handle",), "released"),
    ("Py_Senvora_endCaptureImage", ("handle",), "held"),
    ("Py_Senvora_captureImage", ("handle",), "released"),
    ("Py_Senvora_readImage", ("handle",), "released"),
    ("Py_Senvora_del", ("handle",), "released"),
    ("Py_Senvora_flush", ("handle",), "held"),
    ("Py_Senvora_availableImage", ("handle",), "released"),
    ("Py_Senvora_writeSensorReg", ("handle", "regAddr", "val"), "released"),
    ("Py_Senvora_getSensorCfg", ("handle",), "released"),
    ("Py_Senvora_readSensorReg", ("handle", "regAddr"), "released"),
    ("Py_Senvora_writeReg_8_8", ("handle", "shipAddr", "regAddr", "val"), "released"),
    ("Py_Senvora_readReg_8_8", ("handle", "shipAddr", "regAddr"), "released"),
    ("Py_Senvora_writeReg_8_16", ("handle", "shipAddr", "regAddr", "val"), "released"),
    ("Py_Senvora_readReg_8_16", ("handle", "shipAddr", "regAddr"), "released"),
    ("Py_Senvora_writeReg_16_8", ("handle", "shipAddr", "regAddr", "val"), "released"),
    ("Py_Senvora_readReg_16_8", ("handle", "shipAddr", "regAddr"), "released"),
    ("Py_Senvora_writeReg_16_16", ("handle", "shipAddr", "regAddr", "val"), "released"),
    ("Py_Senvora_readReg_16_16", ("handle", "shipAddr", "regAddr"), "released"),
    ("Py_Senvora_writeReg_16_32", ("handle", "shipAddr", "regAddr", "val"), "released"),
    ("Py_Senvora_readReg_16_32", ("handle", "shipAddr", "regAddr"), "released"),
    ("Py_Senvora_enableForceRead", ("handle",), "held"),
    ("Py_Senvora_disableForceRead", ("handle",), "held"),
    ("Py_Senvora_setboardConfig", ("handle", "command", "value", "index", "buffsize", "datas"), "released"),
    ("Py_Senvora_getboardConfig", ("handle", "command", "value", "index", "buffsize"), "released"),
    ("Py_Senvora_readUserData", ("handle", "u16Addr", "u8Len"), "released"),
    ("Py_Senvora_writeUserData", ("handle", "address", "length", "datas"), "released"),
    ("Py_Senvora_softTrigger", ("handle",), "held"),
    ("Py_Senvora_getSingleFrame", ("handle", "time_out"), "released"),
    ("Py_Senvora_setMode", ("handle", "mode"), "released"),
    ("Py_Senvora_isFrameReady", ("handle",), "released"),
    ("Py_Senvora_registerCtrls", ("handle", "controls", "controls_length"), "held"),
    ("Py_Senvora_setCtrl", ("handle", "func_name", "val"), "held"),
    # additions
    ("Py_Senvora_getStreamStats", ("handle",), "held"),
    ("Py_Senvora_interruptCapture", ("handle",), "held"),
]
HANDLE_FUNCTIONS = [(n, p) for n, p, _ in FUNCTIONS if p and p[0] == "handle"]
# Additions of this module, after the documented names (test_logging.py tests them).
ADDITIONS = ["USB_CAMERA_DEVICE_BUSY_ERROR", "USB_CAMERA_DEVICE_GONE_ERROR", "USB_CAMERA_INTERRUPTED",
             "USB_CAMERA_CAPTURE_BUSY_ERROR", "LOG_OFF", "LOG_ERROR", "LOG_WARNING", "LOG_INFO", "LOG_DEBUG",
             "Py_Senvora_logToPython", "Py_Senvora_setLogLevel", "Py_Senvora_getLogLevel",
             "Py_Senvora_setUsbContextPerCamera", "Py_Senvora_setRecordFile", "Py_Senvora_isRecording",
             "Py_Senvora_describeControls", "Py_Senvora_loadCtrls", "Py_Senvora_getCtrl", "Py_Senvora_statusText"]

DOCSTRINGS = [
    ("Py_Senvora_autoopen", "\n    Py_Senvora_autoopen(cfg)\n    return error_code,handle,cfg \n    "),
    ("Py_Senvora_close", "\n    Py_Senvora_close(handle)\n    return error_code\n    "),
    ("Py_Senvora_scan", "\n    Py_Senvora_scan()\n    return count,(index,...),(serials,...)\n    "),
    ("Py_Senvora_open", "\n    Py_Senvora_open(cfg,usbIdx)\n    return error_code,handle,cfg\n    "),
    ("Py_Senvora_setCamCfg", "\n    Py_Senvora_setCamCfg(handle, cfg)\n    return error_code\n    "),
    ("Py_Senvora_beginCaptureImage", "\n    Py_Senvora_beginCaptureImage(handle)\n    return error_code\n    "),
    ("Py_Senvora_endCaptureImage", "\n    Py_Senvora_endCaptureImage(handle)\n    return error_code\n    "),
    ("Py_Senvora_captureImage", "\n    Py_Senvora_captureImage(handle)\n    return error_code\n    "),
    ("Py_Senvora_readImage", "\n    Py_Senvora_readImage(handle)\n    return error_code,data,cfg\n    "),
    ("Py_Senvora_del", "\n    Py_Senvora_del(handle)\n    return error_code\n    "),
    ("Py_Senvora_flush", "\n    Py_Senvora_flush(handle)\n    return error_code\n    "),
    ("Py_Senvora_availableImage", "\n    Py_Senvora_availableImage(handle)\n    return error_code\n    "),
    ("Py_Senvora_writeSensorReg", "\n    Py_Senvora_writeSensorReg(handle,regAddr,val)\n    return error_code\n    "),
    ("Py_Senvora_getSensorCfg", "\n    Py_Senvora_getSensorCfg(handle)\n    return error_code,cfg\n    "),
    ("Py_Senvora_readSensorReg", "\n    Py_Senvora_readSensorReg(handle,regAddr)\n    return error_code,regValue\n    "),
    ("Py_Senvora_writeReg_8_8", "\n    Py_Senvora_writeReg_8_8(handle,shipAddr,regAddr,val)\n    return error_code\n    "),
    ("Py_Senvora_readReg_8_8", "\n    Py_Senvora_readReg_8_8(handle,shipAddr,regAddr)\n    return error_code,regValue\n    "),
    ("Py_Senvora_writeReg_8_16", "\n    Py_Senvora_writeReg_8_16(handle,shipAddr,regAddr,val)\n    return error_code\n    "),
    ("Py_Senvora_readReg_8_16", "\n    Py_Senvora_readReg_8_16(handle,shipAddr,regAddr)\n    return error_code,regValue\n    "),
    ("Py_Senvora_writeReg_16_8", "\n    Py_Senvora_writeReg_16_8(handle,shipAddr,regAddr,val)\n    return error_code\n    "),
    ("Py_Senvora_readReg_16_8", "\n    Py_Senvora_readReg_16_8(handle,shipAddr,regAddr)\n    return error_code,regValue\n    "),
    ("Py_Senvora_writeReg_16_16", "\n    Py_Senvora_writeReg_16_16(handle,shipAddr,regAddr,val)\n    return error_code\n    "),
    ("Py_Senvora_readReg_16_16", "\n    Py_Senvora_readReg_16_16(handle,shipAddr,regAddr)\n    return error_code,regValue\n    "),
    ("Py_Senvora_writeReg_16_32", "\n    Py_Senvora_writeReg_16_32(handle,shipAddr,regAddr,val)\n    return error_code\n    "),
    ("Py_Senvora_readReg_16_32", "\n    Py_Senvora_readReg_16_32(handle,shipAddr,regAddr)\n    return error_code,regValue\n    "),
    ("Py_Senvora_enableForceRead", "\n    Py_Senvora_enableForceRead(handle)\n    "),
    ("Py_Senvora_disableForceRead", "\n    Py_Senvora_disableForceRead(handle)\n    "),
    ("Py_Senvora_setboardConfig", "\n    Py_Senvora_setboardConfig(handle,command,value,index,buffsize,datas)\n    return error_code\n    "),
    ("Py_Senvora_getboardConfig", "\n    Py_Senvora_getboardConfig(handle,command,value,index,buffsize)\n    return error_code,datas\n    "),
    ("Py_Senvora_readUserData", "\n    Py_Senvora_readUserData(handle,u16Addr,u8Len)\n    return error_code,datas\n    "),
    ("Py_Senvora_writeUserData", "\n    Py_Senvora_writeUserData(handle,address,length,datas)\n    return error_code\n    "),
    ("Py_Senvora_softTrigger", "\n    Py_Senvora_softTrigger(handle)\n    return error_code\n    "),
    ("Py_Senvora_getSingleFrame", "\n    Py_Senvora_getSingleFrame(handle,time_out = 1500)\n    return error_code,data,cfg\n    "),
    ("Py_Senvora_setMode", "\n    Py_Senvora_setMode(handle,mode)\n    return error_code\n    "),
    ("Py_Senvora_isFrameReady", "\n    Py_Senvora_isFrameReady(handle)\n    return error_code\n    "),
    ("Py_Senvora_getStreamStats", "\n    Py_Senvora_getStreamStats(handle)\n    return dict of the stream statistics\n    "),
    ("Py_Senvora_interruptCapture", "\n    Py_Senvora_interruptCapture(handle)\n    "),
]

CFG_KEYS_OUT = ["u32CameraType", "u32Width", "u32Height", "usbType", "u8PixelBytes", "u16Vid",
                "u32Size", "u8PixelBits", "u32I2cAddr", "emI2cMode", "emImageFmtMode", "u32TransLvl"]


def other_capsule():
    new = ctypes.pythonapi.PyCapsule_New
    new.restype = ctypes.py_object
    new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
    return new(ctypes.c_void_p(0x1000), b"SomeOtherName", None)


def test_module_attributes_in_order():
    assert S.__doc__ == "\nSenvora Python SDK.\n"
    assert S.ctypes is ctypes
    names = [k for k in vars(S) if not k.startswith("__")]
    assert names == ["ctypes"] + [c for c, _ in CONSTANTS] + [f for f, _, _ in FUNCTIONS] + ADDITIONS
    for name, value in CONSTANTS:
        assert type(getattr(S, name)) is int and getattr(S, name) == value, name
    assert not hasattr(S, "FORMAT_MODE_STATS")


def test_functions_docstrings_defaults():
    docs = dict(DOCSTRINGS)
    for name, _, _ in FUNCTIONS:
        f = getattr(S, name)
        assert type(f).__name__ == "cython_function_or_method"
        assert f.__doc__ == docs.get(name), name
        assert f.__defaults__ == ((1500,) if name == "Py_Senvora_getSingleFrame" else None), name
    assert S.Py_Senvora_setCtrl.__doc__ is None and S.Py_Senvora_registerCtrls.__doc__ is None
    assert S.Py_Senvora_close.__doc__.endswith("\n    ")


def test_import_twice_and_reinitialisation():
    import importlib
    import importlib.util
    assert importlib.import_module("SenvoraSDK") is S
    spec = importlib.util.find_spec("SenvoraSDK")
    assert importlib.util.module_from_spec(spec) is S
    # A second module object of the extension is refused by its exec step.
    lib = ctypes.PyDLL(S.__file__)
    lib.PyInit_SenvoraSDK.restype = ctypes.c_void_p
    definition = lib.PyInit_SenvoraSDK()
    exec_def = ctypes.pythonapi.PyModule_ExecDef
    exec_def.argtypes = [ctypes.py_object, ctypes.c_void_p]
    with pytest.raises(RuntimeError, match=r"^Module 'SenvoraSDK' has already been imported\. "
                                           r"Re-initialisation is not supported\.$"):
        exec_def(types.ModuleType("SenvoraSDK"), definition)


def test_second_interpreter_is_refused():
    si = pytest.importorskip("_xxsubinterpreters")
    interp = si.create()
    try:
        with pytest.raises(si.RunFailedError, match="Interpreter change detected - this module can only "
                                                    "be loaded into one interpreter per process."):
            si.run_string(interp, "import SenvoraSDK")
    finally:
        si.destroy(interp)


@pytest.mark.parametrize("name,params", [f[:2] for f in FUNCTIONS if f[1]])
def test_binding_errors(name, params):
    f = getattr(S, name)
    required = [p for p in params if p != "time_out"]
    with pytest.raises(TypeError):
        f()
    with pytest.raises(TypeError):
        f(*([None] * (len(params) + 1)))
    with pytest.raises(TypeError):
        f(*([None] * len(required)), bogus=1)
    with pytest.raises(TypeError, match="multiple values"):
        f(*([None] * len(required)), **{params[0]: None})


def test_scan_takes_no_arguments():
    with pytest.raises(TypeError):
        S.Py_Senvora_scan(0)
    with pytest.raises(TypeError):
        S.Py_Senvora_scan(x=0)


BAD_HANDLES = [None, 0, 12345, "handle", object()]


@pytest.mark.parametrize("name,params", HANDLE_FUNCTIONS)
def test_bad_handle_is_value_error(name, params):
    """Every argument is valid (where conversion precedes the handle) or
    keyword-bound: only the handle can fail."""
    f = getattr(S, name)
    valid = {"cfg": {}, "regAddr": 0, "val": 0, "shipAddr": 0, "command": 0, "value": 0, "index": 0,
             "buffsize": 0, "datas": None, "u16Addr": 0, "u8Len": 0, "address": 0, "length": 0,
             "time_out": 0, "mode": 1, "controls": None, "controls_length": 0, "func_name": "f"}
    kwargs = {p: valid[p] for p in params[1:]}
    for bad in BAD_HANDLES + [other_capsule()]:
        with pytest.raises(ValueError, match="PyCapsule_GetPointer called with"):
            f(handle=bad, **kwargs)


def cfg(**changes):
    base = dict(u32CameraType=0, u32Width=640, u32Height=480, usbType=0, u8PixelBytes=1, u16Vid=0,
                u32Size=0, u32I2cAddr=0x36, u8PixelBits=8, emI2cMode=0, emImageFmtMode=0, u32TransLvl=0)
    base.update(changes)
    return base


class NoInt:
    pass


class BadInt:
    def __int__(self):
        return "3"


# (key, value, exception, message) for the configuration dictionary.
CFG_ERRORS = [
    ("u32Width", -1, OverflowError, "can't convert negative value to Uint32"),
    ("u32Width", 2**32, OverflowError, "value too large to convert to Uint32"),
    ("u32CameraType", -1, OverflowError, "can't convert negative value to Uint32"),
    ("u8PixelBytes", 300, OverflowError, "value too large to convert to Uint8"),
    ("u8PixelBytes", 256, OverflowError, "value too large to convert to Uint8"),
    ("usbType", -1, OverflowError, "can't convert negative value to Uint8"),
    ("u16Vid", 65536, OverflowError, "value too large to convert to Uint16"),
    ("u16Vid", -1, OverflowError, "can't convert negative value to Uint16"),
    ("emI2cMode", -1, OverflowError, "value too large to convert to i2c_mode"),
    ("emI2cMode", 2**32, OverflowError, "value too large to convert to i2c_mode"),
    ("emImageFmtMode", -1, OverflowError, "value too large to convert to format_mode"),
    ("emImageFmtMode", 2**64, OverflowError, "value too large to convert to format_mode"),
    ("u32TransLvl", "2", TypeError, "an integer is required"),
    ("u32Width", NoInt(), TypeError, "an integer is required"),
    ("u32Width", BadInt(), TypeError, "__int__ returned non-int"),
    ("u32Height", None, TypeError, "an integer is required"),
]


@pytest.mark.parametrize("key,value,exc,message", CFG_ERRORS)
def test_cfg_conversion_errors(key, value, exc, message):
    for call in (lambda c: S.Py_Senvora_open(c, 0), S.Py_Senvora_autoopen):
        with pytest.raises(exc, match="^" + message):
            call(cfg(**{key: value}))


def test_cfg_reading_order_and_missing_keys():
    # The first bad key in reading order wins; a missing key is a KeyError.
    with pytest.raises(OverflowError, match="Uint8"):
        S.Py_Senvora_open(cfg(usbType=256, u32TransLvl="x"), 0)
    with pytest.raises(TypeError):
        S.Py_Senvora_open(cfg(u32I2cAddr="x", u8PixelBits=256), 0)
    broken = cfg()
    del broken["u32TransLvl"]
    with pytest.raises(KeyError, match="u32TransLvl"):
        S.Py_Senvora_open(broken, 0)
    # Values that convert are accepted up to the key that does not.
    with pytest.raises(KeyError, match="u32TransLvl"):
        S.Py_Senvora_open({k: v for k, v in cfg(emImageFmtMode=2**32 - 1, emI2cMode=7).items()
                           if k != "u32TransLvl"}, 0)

    class Lookup:
        def __getitem__(self, key):
            raise LookupError("asked for " + key)
    with pytest.raises(LookupError, match="asked for u32CameraType"):
        S.Py_Senvora_autoopen(Lookup())


# (call, exception, message): argument errors raised before any C call.
def _argument_errors():
    h = other_capsule()  # never reached: these fail before or at the handle
    big = 2**31
    return [
        (lambda: S.Py_Senvora_open(None, big), OverflowError, "value too large to convert to int"),
        (lambda: S.Py_Senvora_open(cfg(), -big - 1), OverflowError, "value too large to convert to int"),
        (lambda: S.Py_Senvora_open(cfg(), "0"), TypeError, "an integer is required"),
        (lambda: S.Py_Senvora_readSensorReg(h, big), OverflowError, "value too large to convert to int"),
        (lambda: S.Py_Senvora_readSensorReg(None, "1"), TypeError, "an integer is required"),
        (lambda: S.Py_Senvora_getboardConfig(None, 0, 0, 0, -1), OverflowError,
         "can't convert negative value to size_t"),
        (lambda: S.Py_Senvora_readUserData(None, 0, -1), OverflowError, "can't convert negative value to size_t"),
        (lambda: S.Py_Senvora_setboardConfig(None, 0, 0, 0, 4, [1, 256]), OverflowError,
         "value too large to convert to Uint8"),
        (lambda: S.Py_Senvora_setboardConfig(None, 0, 0, 0, 4, [1, -1]), OverflowError,
         "can't convert negative value to Uint8"),
        (lambda: S.Py_Senvora_writeUserData(None, 0, 4, [1, 2, "3"]), TypeError, "an integer is required"),
        (lambda: S.Py_Senvora_setboardConfig(None, 0, 0, 0, 1, 5), TypeError, ""),
    ]


@pytest.mark.parametrize("index", range(len(_argument_errors())))
def test_argument_errors_before_handle(index):
    call, exc, message = _argument_errors()[index]
    with pytest.raises(exc, match="^" + message):
        call()


