# Part of the SenvoraSDK module (included by pySenvora3x.pyx): what this
# module adds after the fixed functions.

# ---------------------------------------------------------------------------
# Additions of this module (after the fixed functions).

# The camera's stream statistics since the last Py_Senvora_beginCaptureImage
# (or open), as Senvora_getStreamStats reports them: a dict of ints, keys
# FramesDelivered, FramesLost, LostCounterGap, LostQueueFull, LostBadLength,
# LostResync, LostTimeout, Resyncs, Restarts, BytesReceived, BytesDelivered,
# FramesEmpty, TransferMemory. Raises ValueError for a closed or foreign
# handle. Lock held (the call only reads counters).
def Py_Senvora_getStreamStats(handle):
    "\n    Py_Senvora_getStreamStats(handle)\n    return dict of the stream statistics\n    "
    cdef C.SenvoraHandle h = _handle(handle)
    cdef C.SenvoraStreamStats st
    memset(&st, 0, sizeof(st))
    st.u32Size = sizeof(st)
    C.Senvora_getStreamStats(h, &st)
    return {
        'FramesDelivered': st.u64FramesDelivered,
        'FramesLost': st.u64FramesLost,
        'LostCounterGap': st.u64LostCounterGap,
        'LostQueueFull': st.u64LostQueueFull,
        'LostBadLength': st.u64LostBadLength,
        'LostResync': st.u64LostResync,
        'LostTimeout': st.u64LostTimeout,
        'Resyncs': st.u64Resyncs,
        'Restarts': st.u64Restarts,
        'BytesReceived': st.u64BytesReceived,
        'BytesDelivered': st.u64BytesDelivered,
        'FramesEmpty': st.u64FramesEmpty,
        'TransferMemory': st.u32TransferMemory,
    }


# Ends the wait of the capture call that another thread runs on the camera
# (Py_Senvora_captureImage, Py_Senvora_getSingleFrame): it returns
# USB_CAMERA_INTERRUPTED within 100 ms; with none running, the camera's next
# capture call returns it at once (Senvora_interruptCapture). Does not wait
# at the camera's gate, so it reaches a capture call that a close or a
# reconfiguration waits for. Returns None; ValueError for a closed or
# foreign handle. Lock held (one atomic operation in the library).
def Py_Senvora_interruptCapture(handle):
    "\n    Py_Senvora_interruptCapture(handle)\n    "
    C.Senvora_interruptCapture(_handle(handle))


# ---------------------------------------------------------------------------
# Status codes added by the library (not among the board family's codes).

USB_CAMERA_DEVICE_BUSY_ERROR = C.USB_CAMERA_DEVICE_BUSY_ERROR  # the board is in use by another program
USB_CAMERA_DEVICE_GONE_ERROR = C.USB_CAMERA_DEVICE_GONE_ERROR  # the board was disconnected
USB_CAMERA_INTERRUPTED = C.USB_CAMERA_INTERRUPTED  # a capture wait was ended by an interrupt, a stop or a close
USB_CAMERA_CAPTURE_BUSY_ERROR = C.USB_CAMERA_CAPTURE_BUSY_ERROR  # another call held the camera; nothing was done


# ---------------------------------------------------------------------------
# Logging (an addition): the library's level, and its lines routed into
# Python's logging module.

LOG_OFF = C.SENVORA_LOG_OFF
LOG_ERROR = C.SENVORA_LOG_ERROR
LOG_WARNING = C.SENVORA_LOG_WARNING
LOG_INFO = C.SENVORA_LOG_INFO
LOG_DEBUG = C.SENVORA_LOG_DEBUG

# Every logger ever handed to the library as user data; the library may
# still call a handler with an earlier one, so none is ever dropped.
cdef list _log_targets = []
cdef bint _log_atexit = False


# The library's log handler while lines go to Python: passes each line to
# the logger given as user data, at the matching logging level. Runs on any
# thread that logs, a capture thread Python never created included, and
# inside calls that released the interpreter lock: it takes the lock itself.
# An exception of the logging machinery is dropped (there is no caller to
# take it).
cdef void _log_to_python(C.SenvoraLogLevel level, const char* message, void* user) with gil:
    try:
        (<object>user).log((40, 30, 20, 10)[<int>level - 1] if 1 <= <int>level <= 4 else 10,
                           message.decode("utf-8", "replace"))
    except BaseException:
        pass


# Routes the library's lines into the logger "senvora" of Python's logging
# module (error, warning, info and debug lines at the matching levels), or
# with enable false back to the library's default (standard output). The
# library's own level still decides which lines are made at all (see
# Py_Senvora_setLogLevel). Process-wide. Lock held.
def Py_Senvora_logToPython(enable=True):
    global _log_atexit
    if not enable:
        C.Senvora_setLogHandler(NULL, NULL)
        return
    import logging
    logger = logging.getLogger("senvora")
    if not any(t is logger for t in _log_targets):
        _log_targets.append(logger)
    if not _log_atexit:
        # No line may reach Python once the interpreter is going away.
        import atexit
        atexit.register(Py_Senvora_logToPython, False)
        _log_atexit = True
    C.Senvora_setLogHandler(_log_to_python, <void*>logger)


# Sets the library's log level, one of LOG_OFF, LOG_ERROR, LOG_WARNING,
# LOG_INFO and LOG_DEBUG (ValueError otherwise); lines above it are not
# made. Process-wide. Lock held.
def Py_Senvora_setLogLevel(level):
    cdef int value = level
    if value < C.SENVORA_LOG_OFF or value > C.SENVORA_LOG_DEBUG:
        raise ValueError("level must be one of LOG_OFF (0) to LOG_DEBUG (4)")
    C.Senvora_setLogLevel(<C.SenvoraLogLevel>value)


# The library's log level in force (set by Py_Senvora_setLogLevel or the
# environment variable SENVORA_LOG). Lock held.
def Py_Senvora_getLogLevel():
    return <int>C.Senvora_getLogLevel()


# With enable true, cameras opened afterwards each get a libusb context of
# their own (Senvora_setUsbContextPerCamera), so that cameras pumped on
# different threads do not take turns at one event loop; false goes back to
# libusb's default context for later opens. Open cameras keep theirs.
# Process-wide. Lock held.
def Py_Senvora_setUsbContextPerCamera(enable):
    C.Senvora_setUsbContextPerCamera(1 if enable else 0)


# The next camera opened records what its board sends into path (a str or
# bytes file name), from its open to its close (Senvora_setRecordFile; the
# format: docs/recording-format.md); None disarms. Returns the status.
# Process-wide. Lock held.
def Py_Senvora_setRecordFile(path):
    if path is None:
        return <int>C.Senvora_setRecordFile(NULL)
    cdef bytes p = path.encode('utf-8', 'surrogateescape') if isinstance(path, str) else bytes(path)
    return <int>C.Senvora_setRecordFile(p)


# Whether the camera records (an open that took an armed path, until its
# close): True or False. Raises ValueError for a closed or foreign handle.
# Lock held.
def Py_Senvora_isRecording(handle):
    return C.Senvora_isRecording(_handle(handle)) == 1


# Control-script declarations and status names (additions).

# Controls one describeControls call reads at most.
DEF DESCRIBE_MAX = 256


cdef list _control_dicts(C.Control* out, C.Int32 count):
    """The first count records of out (at most DESCRIBE_MAX; none for a
    negative count) as the dicts Py_Senvora_describeControls returns: keys
    "func", "name", "min", "max", "step", "default", texts decoded as UTF-8
    with bad bytes replaced. Lock held."""
    cdef list result = []
    cdef C.Int32 i
    for i in range(min(count, DESCRIBE_MAX)):
        result.append({
            "func": out[i].func.decode("UTF-8", "replace"),
            "name": out[i].name.decode("UTF-8", "replace"),
            "min": out[i].min, "max": out[i].max, "step": out[i].step,
            "default": out[i].c_def})
    return result


# The controls a script declares in its global array `controls`, read in a
# scratch interpreter that reaches no board: (count, [dict, ...]) with one
# dict per control in declaration order, keys "func", "name", "min", "max",
# "step", "default"; count is -1 (and the list empty) when the script does
# not load, the error being logged. Lock released while the script runs.
def Py_Senvora_describeControls(script):
    "\n    Py_Senvora_describeControls(script)\n    return count,controls\n    "
    text = script.encode("UTF-8") if isinstance(script, str) else bytes(script)
    cdef const char* ctext = text
    cdef C.Control* out = <C.Control*>calloc(DESCRIBE_MAX, sizeof(C.Control))
    cdef C.Int32 count
    if out == NULL:
        raise MemoryError()
    try:
        with nogil:
            count = C.Senvora_describeControls(ctext, out, DESCRIBE_MAX)
        return (count, _control_dicts(out, count))
    finally:
        free(out)


# Runs script (a str or bytes) once on the camera's board and registers the
# controls it declares, up to DESCRIBE_MAX of them, from that one run (its
# top-level code does not run again to describe them). Returns
# (count, controls) as Py_Senvora_describeControls does; count -1 when the
# script does not load or run (the reason is logged). Keeps the registered
# records alive until the next registration or close. Lock held: the script
# runs inside.
def Py_Senvora_loadCtrls(handle, script):
    "\n    Py_Senvora_loadCtrls(handle,script)\n    return count,controls\n    "
    cdef C.SenvoraHandle h = _handle(handle)
    text = script.encode("UTF-8") if isinstance(script, str) else bytes(script)
    cdef const char* ctext = text
    cdef _Memory records = _owned_memory(DESCRIBE_MAX * sizeof(C.Control))
    cdef C.Control* out = <C.Control*>records.data
    cdef _Camera cam = _settle(handle)
    cdef C.Int32 count = C.Senvora_loadCtrls(h, ctext, out, DESCRIBE_MAX)
    # The library reads these records at every setCtrl.
    cam.controls = records if count >= 0 else None
    return (count, _control_dicts(out, count))


# Reads the current value of control func_name through the get function its
# declaration names (encoded as Py_Senvora_setCtrl does). Returns (0, value),
# or (-1, 0) when it cannot be read (no declaration or get function, an
# error, no number; the reason is logged). Lock held: the script runs inside.
def Py_Senvora_getCtrl(handle, func_name):
    "\n    Py_Senvora_getCtrl(handle,func_name)\n    return error_code,value\n    "
    cdef C.SenvoraHandle h = _handle(handle)
    name = func_name.encode("UTF-8")
    if not isinstance(name, (bytes, bytearray)):
        raise TypeError("expected bytes, %s found" % type(name).__name__)
    name = bytes(name)
    cdef const char* cname = name
    cdef C.Int64 value = 0
    _settle(handle)
    cdef C.Int32 result = C.Senvora_getCtrl(h, cname, &value)
    return (result, value if result == 0 else 0)


# The name of a status code ("USB_CAMERA_DATA_LEN_ERROR"), "UNKNOWN_STATUS"
# for a value that is none. Lock held.
def Py_Senvora_statusText(status):
    "\n    Py_Senvora_statusText(status)\n    return name\n    "
    cdef C.Uint32 s = status
    return C.Senvora_statusText(s).decode("ascii")
