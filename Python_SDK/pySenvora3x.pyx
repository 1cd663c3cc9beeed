# cython: language_level=3, binding=True, always_allow_keywords=True, embedsignature=False
# distutils: language = c++
"\nSenvora Python SDK.\n"

# The Python module SenvoraSDK: one function per operation of the camera
# library's C interface. Every function converts its arguments, takes the
# camera handle out of its capsule, calls one Senvora_* function (with the
# interpreter lock released unless noted) and returns the status first.
# Frame data is handed out without copying as read-only memoryviews over the
# camera's slot buffers; each view keeps its buffer allocated (the library's
# slot buffers are reference counted), so a view that outlives setCamCfg or
# close still reads valid memory.
#
# The library takes no lock and leaves it to its callers not to overlap set-up
# and tear-down with other calls on a camera. Python code cannot see that
# rule (the module releases the interpreter lock while a call waits on USB),
# so the module keeps it per camera (_Camera below): open to close, it keeps
# the registered Control array alive and makes close, reconfiguration, the
# start and end of capture and the single-frame calls wait for every call in
# flight on that camera, and every call wait for them.

from libc.string cimport memcpy, memset
from libc.stdlib cimport malloc, calloc, free
from libc.stdint cimport uintptr_t
from cpython.pycapsule cimport (PyCapsule_New, PyCapsule_GetPointer, PyCapsule_SetName,
                                PyCapsule_GetContext, PyCapsule_SetContext)
from cpython.ref cimport PyObject
from posix.unistd cimport usleep
from cpython.buffer cimport PyBuffer_FillInfo
from cpython.bytes cimport PyBytes_FromStringAndSize
from cpython.bytearray cimport PyByteArray_AS_STRING
from cpython.dict cimport PyDict_Copy, PyDict_SetItem
from cpython.memoryview cimport PyMemoryView_FromObject

cimport cython
cimport senvora_c as C

import ctypes

# Colour-filter orders of raw sensor data.
RAW_RG = 0
RAW_GR = 1
RAW_GB = 2
RAW_BG = 3

# Register address/data width modes (emI2cMode).
I2C_MODE_8_8 = C.I2C_MODE_8_8
I2C_MODE_8_16 = C.I2C_MODE_8_16
I2C_MODE_16_8 = C.I2C_MODE_16_8
I2C_MODE_16_16 = C.I2C_MODE_16_16
I2C_MODE_16_32 = C.I2C_MODE_16_32

# Image formats (emImageFmtMode). Statistics frames (8) carry no name here.
FORMAT_MODE_RAW = C.FORMAT_MODE_RAW
FORMAT_MODE_RGB = C.FORMAT_MODE_RGB
FORMAT_MODE_YUV = C.FORMAT_MODE_YUV
FORMAT_MODE_JPG = C.FORMAT_MODE_JPG
FORMAT_MODE_MON = C.FORMAT_MODE_MON
FORMAT_MODE_RAW_D = C.FORMAT_MODE_RAW_D
FORMAT_MODE_MON_D = C.FORMAT_MODE_MON_D

# Device USB types (the usbType key).
USB_1 = 1
USB_2 = 2
USB_3 = 3
USB_3_2 = 4

# Trigger modes (Py_Senvora_setMode).
EXTERNAL_TRIGGER_MODE = 1
CONTINUOUS_MODE = 2

# Status codes.
USB_CAMERA_NO_ERROR = C.USB_CAMERA_NO_ERROR
USB_CAMERA_USB_CREATE_ERROR = C.USB_CAMERA_USB_CREATE_ERROR
USB_CAMERA_USB_SET_CONTEXT_ERROR = C.USB_CAMERA_USB_SET_CONTEXT_ERROR
USB_CAMERA_VR_COMMAND_ERROR = C.USB_CAMERA_VR_COMMAND_ERROR
USB_CAMERA_USB_VERSION_ERROR = C.USB_CAMERA_USB_VERSION_ERROR
USB_CAMERA_BUFFER_ERROR = C.USB_CAMERA_BUFFER_ERROR
USB_CAMERA_NOT_FOUND_DEVICE_ERROR = C.USB_CAMERA_NOT_FOUND_DEVICE_ERROR
USB_CAMERA_I2C_BIT_ERROR = C.USB_CAMERA_I2C_BIT_ERROR
USB_CAMERA_I2C_NACK_ERROR = C.USB_CAMERA_I2C_NACK_ERROR
USB_CAMERA_I2C_TIMEOUT = C.USB_CAMERA_I2C_TIMEOUT
USB_CAMERA_USB_TASK_ERROR = C.USB_CAMERA_USB_TASK_ERROR
USB_CAMERA_DATA_OVERFLOW_ERROR = C.USB_CAMERA_DATA_OVERFLOW_ERROR
USB_CAMERA_DATA_LACK_ERROR = C.USB_CAMERA_DATA_LACK_ERROR
USB_CAMERA_FIFO_FULL_ERROR = C.USB_CAMERA_FIFO_FULL_ERROR
USB_CAMERA_DATA_LEN_ERROR = C.USB_CAMERA_DATA_LEN_ERROR
USB_CAMERA_FRAME_INDEX_ERROR = C.USB_CAMERA_FRAME_INDEX_ERROR
USB_CAMERA_USB_TIMEOUT_ERROR = C.USB_CAMERA_USB_TIMEOUT_ERROR
USB_CAMERA_READ_EMPTY_ERROR = C.USB_CAMERA_READ_EMPTY_ERROR
USB_CAMERA_DEL_EMPTY_ERROR = C.USB_CAMERA_DEL_EMPTY_ERROR
USB_CAMERA_SIZE_EXCEED_ERROR = C.USB_CAMERA_SIZE_EXCEED_ERROR
USB_USERDATA_ADDR_ERROR = C.USB_USERDATA_ADDR_ERROR
USB_USERDATA_LEN_ERROR = C.USB_USERDATA_LEN_ERROR
USB_BOARD_FW_VERSION_NOT_SUPPORT_ERROR = C.USB_BOARD_FW_VERSION_NOT_SUPPORT_ERROR


# ---------------------------------------------------------------------------
# Helpers (C level only; nothing here is bound in the module namespace).

# The name every handle capsule carries.
cdef const char* HANDLE_NAME = b"AnyNameUWant"
# What Py_Senvora_close renames a capsule to: a closed handle then fails the
# handle check (ValueError) instead of reaching a freed camera.
cdef const char* CLOSED_HANDLE_NAME = b"AnyNameUWant (closed)"

# Entries of the scan table the module hands out at most; more would make
# the count read as a status code.
DEF SCAN_ENTRIES = 255
# Extra table entries beyond the counted boards.
DEF SCAN_SPARE = 16
# Smallest status code; counts sharing a result word stay below it.
DEF FIRST_STATUS = 0xFF01


cdef C.SenvoraHandle _handle(object handle) except NULL:
    """The camera handle inside a capsule named "AnyNameUWant".

    Raises ValueError (the interpreter's capsule error) for anything else,
    including a capsule that Py_Senvora_close has closed. Lock held."""
    return <C.SenvoraHandle>PyCapsule_GetPointer(handle, HANDLE_NAME)


# Microseconds between two looks at a camera's gate while a call waits for it.
DEF GATE_WAIT_US = 200


@cython.auto_pickle(False)
@cython.final
cdef class _Camera:
    """What the module keeps per open camera, from open to close.

    users: calls on the camera in flight with the interpreter lock released;
    exclusive: a call that must not overlap others (close, setCamCfg, begin
    and end of capture, getSingleFrame, setMode) waits for them or runs;
    controls: the Control array last registered (the ctypes pointer and the
    record it points at), which the library reads at every setCtrl.
    h: the camera. Touched only with the lock held."""
    cdef C.SenvoraHandle h
    cdef int users
    cdef bint exclusive
    cdef object controls


# Every camera's _Camera, by camera address, open to close. The capsule's
# context points at the same object (borrowed: this dict owns it).
cdef dict _cameras = {}


cdef _Camera _camera(object handle):
    """The _Camera of a handle that _handle accepted; capsules that no open
    of this module made get one on first use. Lock held."""
    cdef void* ctx = PyCapsule_GetContext(handle)
    cdef _Camera cam
    if ctx != NULL:
        return <_Camera>ctx
    cam = _Camera.__new__(_Camera)
    cam.h = <C.SenvoraHandle>PyCapsule_GetPointer(handle, HANDLE_NAME)
    _cameras[<uintptr_t>cam.h] = cam
    PyCapsule_SetContext(handle, <void*>cam)
    return cam


cdef object _new_handle(C.SenvoraHandle h):
    """A new handle capsule for camera h with its _Camera. Lock held."""
    capsule = PyCapsule_New(h, HANDLE_NAME, NULL)
    cdef _Camera cam = _Camera.__new__(_Camera)
    cam.h = h
    _cameras[<uintptr_t>h] = cam
    PyCapsule_SetContext(capsule, <void*>cam)
    return capsule


cdef inline void _wait(int us):
    """Sleeps us microseconds with the interpreter lock released. Lock held."""
    with nogil:
        usleep(us)


cdef _Camera _enter(object handle):
    """Begins a call that releases the lock: waits while an exclusive call
    waits or runs on the camera, then counts the call in flight. Returns
    the camera's _Camera (ValueError for a bad handle, also when the camera
    was closed meanwhile); the caller ends with _leave. Lock held."""
    cdef _Camera cam = _settle(handle)
    cam.users += 1
    return cam


cdef inline void _leave(_Camera cam):
    """Ends a call begun with _enter. Lock held."""
    cam.users -= 1


cdef _Camera _settle(object handle):
    """For calls that keep the lock throughout: waits while an exclusive
    call waits or runs on the camera. Returns its _Camera (ValueError for a
    bad handle, also when the camera was closed meanwhile). Lock held."""
    _handle(handle)
    cdef _Camera cam = _camera(handle)
    while cam.exclusive:
        _wait(GATE_WAIT_US)
        _handle(handle)
    return cam


cdef _Camera _enter_exclusive(object handle):
    """Begins a call that must not overlap any other on the camera: waits
    for an exclusive call before it, then bars new calls and waits (lock
    released) until the calls in flight have returned. A capture call in
    flight returns at its next finished frame, transfer timeout or stream
    error. Returns its _Camera; the caller ends with _leave_exclusive.
    Lock held."""
    cdef _Camera cam = _settle(handle)
    cam.exclusive = True
    while cam.users > 0:
        _wait(GATE_WAIT_US)
    return cam


cdef inline void _leave_exclusive(_Camera cam):
    """Ends a call begun with _enter_exclusive. Lock held."""
    cam.exclusive = False


cdef C.Uint32 _enum_value(object value, str type_name) except *:
    """Converts an enumeration value: any int in 0..2**32-1 (enumerators are
    not compared), through __int__ for other objects.

    Raises TypeError for non-numbers and OverflowError "value too large to
    convert to <type_name>" for every value out of range, negative ones
    included. Lock held."""
    cdef unsigned long long v
    try:
        v = value
    except OverflowError:
        raise OverflowError("value too large to convert to " + type_name) from None
    if v > 0xFFFFFFFF:
        raise OverflowError("value too large to convert to " + type_name)
    return <C.Uint32>v


cdef C.Uint32 _enum_get(const void* field) nogil:
    """Reads an enumeration field as its 32-bit value without an enum-typed
    load (the field may hold a value that is no enumerator). Any thread."""
    cdef C.Uint32 v
    memcpy(&v, field, sizeof(C.Uint32))
    return v


cdef void _enum_set(void* field, C.Uint32 v) nogil:
    """Stores a 32-bit value into an enumeration field. Any thread."""
    memcpy(field, &v, sizeof(C.Uint32))


cdef int _read_cfg(object cfg, C.SenvoraCfg* rec) except -1:
    """Fills rec from a configuration mapping, key by key in the fixed
    reading order, converting each value to its field's C type.

    Returns 0; raises KeyError (or the mapping's own lookup error) for a
    missing key and TypeError/OverflowError for a bad value, leaving the
    mapping untouched. Lock held."""
    memset(rec, 0, sizeof(C.SenvoraCfg))
    rec.u32CameraType = cfg['u32CameraType']
    rec.u32Width = cfg['u32Width']
    rec.u32Height = cfg['u32Height']
    rec.usbType = cfg['usbType']
    rec.u8PixelBytes = cfg['u8PixelBytes']
    rec.u16Vid = cfg['u16Vid']
    rec.u32Size = cfg['u32Size']
    rec.u32I2cAddr = cfg['u32I2cAddr']
    rec.u8PixelBits = cfg['u8PixelBits']
    _enum_set(&rec.emI2cMode, _enum_value(cfg['emI2cMode'], 'i2c_mode'))
    _enum_set(&rec.emImageFmtMode, _enum_value(cfg['emImageFmtMode'], 'format_mode'))
    rec.u32TransLvl = cfg['u32TransLvl']
    return 0


cdef dict _cfg_dict(const C.SenvoraCfg* rec):
    """A new configuration dictionary built from rec, keys in the fixed
    output order (u8PixelBits before u32I2cAddr). Lock held."""
    return {
        'u32CameraType': rec.u32CameraType,
        'u32Width': rec.u32Width,
        'u32Height': rec.u32Height,
        'usbType': rec.usbType,
        'u8PixelBytes': rec.u8PixelBytes,
        'u16Vid': rec.u16Vid,
        'u32Size': rec.u32Size,
        'u8PixelBits': rec.u8PixelBits,
        'u32I2cAddr': rec.u32I2cAddr,
        'emI2cMode': _enum_get(&rec.emI2cMode),
        'emImageFmtMode': _enum_get(&rec.emImageFmtMode),
        'u32TransLvl': rec.u32TransLvl,
    }


# The record of the last frame handed out and, once a second frame has
# repeated it, a configuration dictionary built from it. Consecutive frames
# nearly always carry the same configuration: their dictionaries are then
# copies of that model, which skips the twelve insertions and the int
# objects (a frame read right after a capture runs from cold caches, where
# every object and code path it touches counts). Records that change from
# frame to frame (the size of compressed frames) get dictionaries built
# directly, as before. Only touched with the lock held; the model never
# leaves the module (callers get copies).
cdef object _frame_cfg = None
cdef C.SenvoraCfg _frame_cfg_rec
cdef bint _frame_cfg_seen = False


cdef inline bint _same_cfg(const C.SenvoraCfg* a, const C.SenvoraCfg* b) nogil:
    """Whether two records hold the same twelve values (padding is not
    compared). Any thread."""
    return (a.u32CameraType == b.u32CameraType and a.u32Width == b.u32Width
            and a.u32Height == b.u32Height and a.usbType == b.usbType
            and a.u8PixelBytes == b.u8PixelBytes and a.u16Vid == b.u16Vid
            and a.u32Size == b.u32Size and a.u8PixelBits == b.u8PixelBits
            and a.u32I2cAddr == b.u32I2cAddr
            and _enum_get(&a.emI2cMode) == _enum_get(&b.emI2cMode)
            and _enum_get(&a.emImageFmtMode) == _enum_get(&b.emImageFmtMode)
            and a.u32TransLvl == b.u32TransLvl)


cdef inline dict _frame_cfg_dict(const C.SenvoraCfg* rec):
    """A new configuration dictionary for a frame's record, equal to
    _cfg_dict(rec) (same keys, order and values): a copy of the model when
    the record repeats the last frame's, else built directly. Raises
    MemoryError. Lock held."""
    global _frame_cfg, _frame_cfg_seen
    cdef object model
    if _frame_cfg_seen and _same_cfg(&_frame_cfg_rec, rec):
        model = _frame_cfg
        if model is None:
            model = _cfg_dict(rec)
            _frame_cfg = model
        return PyDict_Copy(model)
    _frame_cfg = None
    memcpy(&_frame_cfg_rec, rec, sizeof(C.SenvoraCfg))
    _frame_cfg_seen = True
    return _cfg_dict(rec)


@cython.auto_pickle(False)
cdef class _Memory:
    """Exporter behind the module's read-only memoryviews: either bytes the
    view owns (calloc'd, freed with the exporter) or a frame's slot data,
    retained from the library and released when the last view is gone."""
    cdef const C.Uint8* data
    cdef Py_ssize_t size
    cdef bint owned
    cdef bint retained

    # No __cinit__: the allocation zeroes the fields (no data, nothing owned
    # or retained), and a frame read skips the extra call.

    def __getbuffer__(self, Py_buffer* view, int flags):
        PyBuffer_FillInfo(view, self, <void*>self.data, self.size, 1, flags)

    def __releasebuffer__(self, Py_buffer* view):
        pass

    def __dealloc__(self):
        if self.retained:
            C.Senvora_releaseImageData(self.data)
        if self.owned:
            free(<void*>self.data)


cdef _Memory _owned_memory(size_t size):
    """An exporter owning size zeroed bytes. Raises MemoryError. Lock held."""
    cdef _Memory m = _Memory.__new__(_Memory)
    if size > <size_t>(<Py_ssize_t>-1 >> 1):
        raise MemoryError()
    m.data = <C.Uint8*>calloc(size if size else 1, 1)
    if m.data == NULL:
        raise MemoryError()
    m.owned = True
    m.size = <Py_ssize_t>size
    return m


cdef inline object _frame_result(C.Uint32 status, const C.SenvoraOutData* frame, _Memory m, bint with_time):
    """(status, data, cfg) for a frame the library handed out and the module
    retained (frame is a copy of its record; m, made before the read, takes
    over that retain); (status, None, None) when the read failed, m then
    being unused. Lock held."""
    if status != C.USB_CAMERA_NO_ERROR or frame == NULL:
        return (status, None, None)
    cdef object data
    cdef dict cfg
    if frame.pu8ImageData == NULL:
        data = PyMemoryView_FromObject(b"")
    else:
        m.data = frame.pu8ImageData
        # The library's rule for the view length (Senvora_frameLength).
        m.size = C.Senvora_frameLength(&frame.stImagePara)
        m.retained = True
        # PyMemoryView_FromObject rather than memoryview(): the same view
        # without the name lookup and the type call.
        data = PyMemoryView_FromObject(m)
    cfg = _frame_cfg_dict(&frame.stImagePara)
    if with_time:
        PyDict_SetItem(cfg, 'u64Time', frame.u64Time)
    return (status, data, cfg)


cdef Py_ssize_t _fill_buffer(object datas, C.Uint8* buf, Py_ssize_t n) except -1:
    """Stores datas[0..n-1] into buf, each converted to Uint8. Lock held."""
    cdef Py_ssize_t i
    for i in range(n):
        buf[i] = datas[i]
    return n


# The exporter and camera types work through their C types only; keep the
# namespace to the constants and functions.
del globals()['_Memory']
del globals()['_Camera']


# ---------------------------------------------------------------------------
# The functions, in their fixed order.

# Opens the first accepted board that takes cfg. Returns (status, handle, cfg
# as the open left it); the handle comes back whatever the status and must be
# closed. Lock released around the open.
def Py_Senvora_autoopen(cfg):
    "\n    Py_Senvora_autoopen(cfg)\n    return error_code,handle,cfg \n    "
    cdef C.SenvoraCfg rec
    cdef C.SenvoraHandle h = NULL
    cdef C.Uint32 status
    _read_cfg(cfg, &rec)
    with nogil:
        status = C.Senvora_autoopen(h, &rec)
    out = _cfg_dict(&rec)
    return (status, _new_handle(h), out)


# Closes the camera and frees it, once every call in flight on it has
# returned (a capture call on another thread returns at its next frame,
# transfer timeout or stream error); the capsule is renamed so that any later
# use raises ValueError, also in calls that were waiting to start. Drops the
# registered Control array. Returns the status (always 0). Lock held for
# the close itself.
def Py_Senvora_close(handle):
    "\n    Py_Senvora_close(handle)\n    return error_code\n    "
    cdef C.SenvoraHandle h = _handle(handle)
    cdef _Camera cam = _enter_exclusive(handle)
    cdef C.Uint32 status = C.Senvora_close(h)
    PyCapsule_SetName(handle, CLOSED_HANDLE_NAME)
    PyCapsule_SetContext(handle, NULL)
    _cameras.pop(<uintptr_t>h, None)
    cam.controls = None
    _leave_exclusive(cam)
    return status


# Lists the accepted boards: (count, indexes, serials), serials as 16-byte
# read-only views the result owns; (status, [], []) when the scan fails. At
# most 255 entries. Lock released around both library calls.
def Py_Senvora_scan():
    "\n    Py_Senvora_scan()\n    return count,(index,...),(serials,...)\n    "
    cdef C.Uint32 count
    cdef C.Uint32 capacity = SCAN_ENTRIES
    cdef C.SenvoraIndexinfo* table
    cdef C.Uint32 i
    # Count first (the library opens nothing for a null table), so that the
    # table always has room for every entry the library writes.
    with nogil:
        count = C.Senvora_scan(NULL)
    if count >= FIRST_STATUS:
        return (count, [], [])
    # Room to spare for boards plugged in between the two calls.
    if count > capacity:
        capacity = count
    capacity += SCAN_SPARE
    table = <C.SenvoraIndexinfo*>calloc(capacity, sizeof(C.SenvoraIndexinfo))
    if table == NULL:
        raise MemoryError()
    try:
        with nogil:
            count = C.Senvora_scan(table)
        if count >= FIRST_STATUS:
            return (count, [], [])
        if count > SCAN_ENTRIES:
            count = SCAN_ENTRIES
        indexes = []
        serials = []
        for i in range(count):
            indexes.append(table[i].u8UsbIndex)
            serials.append(PyMemoryView_FromObject(PyBytes_FromStringAndSize(<char*>table[i].u8SerialNum, 16)))
        return (count, indexes, serials)
    finally:
        free(table)


# Opens the usbIdx-th accepted board (usbIdx converted before cfg is read).
# Returns (status, handle, cfg) like Py_Senvora_autoopen. Lock released.
def Py_Senvora_open(cfg, usbIdx):
    "\n    Py_Senvora_open(cfg,usbIdx)\n    return error_code,handle,cfg\n    "
    cdef int idx = usbIdx
    cdef C.SenvoraCfg rec
    cdef C.SenvoraHandle h = NULL
    cdef C.Uint32 status
    _read_cfg(cfg, &rec)
    with nogil:
        status = C.Senvora_open(h, &rec, <C.Uint32>idx)
    out = _cfg_dict(&rec)
    return (status, _new_handle(h), out)


# Applies a new configuration (handle first, then cfg); the camera
# replaces its frame buffers, earlier frame views keep theirs. Returns the
# status. Lock released.
def Py_Senvora_setCamCfg(handle, cfg):
    "\n    Py_Senvora_setCamCfg(handle, cfg)\n    return error_code\n    "
    cdef _Camera cam
    cdef C.SenvoraHandle h = _handle(handle)
    cdef C.SenvoraCfg rec
    cdef C.Uint32 status
    _read_cfg(cfg, &rec)
    cam = _enter_exclusive(handle)
    with nogil:
        status = C.Senvora_setCamCfg(h, &rec)
    _leave_exclusive(cam)
    return status


# Starts the stream. Returns the status. Lock released.
def Py_Senvora_beginCaptureImage(handle):
    "\n    Py_Senvora_beginCaptureImage(handle)\n    return error_code\n    "
    cdef _Camera cam
    cdef C.SenvoraHandle h = _handle(handle)
    cdef C.Uint32 status
    cam = _enter_exclusive(handle)
    with nogil:
        status = C.Senvora_beginCaptureImage(h)
    _leave_exclusive(cam)
    return status


# Stops the stream and frees the transfers, once every call in flight on the
# camera has returned (see Py_Senvora_close). Returns the status. Lock held
# for the stop itself.
def Py_Senvora_endCaptureImage(handle):
    "\n    Py_Senvora_endCaptureImage(handle)\n    return error_code\n    "
    cdef C.SenvoraHandle h = _handle(handle)
    cdef _Camera cam = _enter_exclusive(handle)
    cdef C.Uint32 status = C.Senvora_endCaptureImage(h)
    _leave_exclusive(cam)
    return status


# Pumps USB events until completed transfers are decoded. Returns the
# number of frames finished or a status. Lock released (it blocks).
def Py_Senvora_captureImage(handle):
    "\n    Py_Senvora_captureImage(handle)\n    return error_code\n    "
    cdef _Camera cam
    cdef C.SenvoraHandle h = _handle(handle)
    cdef C.Uint32 status
    cam = _enter(handle)
    with nogil:
        status = C.Senvora_captureImage(h)
    _leave(cam)
    return status


# The oldest queued frame: (0, read-only view of its slot, cfg with
# u64Time), or (status, None, None). The view keeps the slot's memory
# allocated while it lives. Lock released around the read.
def Py_Senvora_readImage(handle):
    "\n    Py_Senvora_readImage(handle)\n    return error_code,data,cfg\n    "
    cdef _Camera cam
    cdef C.SenvoraHandle h = _handle(handle)
    cdef const C.SenvoraOutData* frame = NULL
    cdef C.SenvoraOutData copy
    cdef C.Uint32 status
    # The exporter first: from the retain on, nothing may fail before an
    # exporter owns it.
    cdef _Memory m = _Memory.__new__(_Memory)
    cam = _enter(handle)
    with nogil:
        status = C.Senvora_readImage(h, frame)
        if status == C.USB_CAMERA_NO_ERROR and frame != NULL:
            memcpy(&copy, frame, sizeof(C.SenvoraOutData))
            if copy.pu8ImageData != NULL:
                C.Senvora_retainImageData(copy.pu8ImageData)
    _leave(cam)
    return _frame_result(status, &copy if frame != NULL else NULL, m, True)


# Releases the oldest queued frame's slot. Returns the status. Lock released.
def Py_Senvora_del(handle):
    "\n    Py_Senvora_del(handle)\n    return error_code\n    "
    cdef _Camera cam
    cdef C.SenvoraHandle h = _handle(handle)
    cdef C.Uint32 status
    cam = _enter(handle)
    with nogil:
        status = C.Senvora_del(h)
    _leave(cam)
    return status


# Releases every queued frame. Returns the status. Lock held.
def Py_Senvora_flush(handle):
    "\n    Py_Senvora_flush(handle)\n    return error_code\n    "
    cdef C.SenvoraHandle h = _settle(handle).h
    return C.Senvora_flush(h)


# Returns the number of queued frames. Lock released.
def Py_Senvora_availableImage(handle):
    "\n    Py_Senvora_availableImage(handle)\n    return error_code\n    "
    cdef _Camera cam
    cdef C.SenvoraHandle h = _handle(handle)
    cdef C.Uint32 n
    cam = _enter(handle)
    with nogil:
        n = C.Senvora_availableImage(h)
    _leave(cam)
    return n


# Writes a sensor register in the configured register mode (both
# numbers as C unsigned int). Returns the status. Lock released.
def Py_Senvora_writeSensorReg(handle, regAddr, val):
    "\n    Py_Senvora_writeSensorReg(handle,regAddr,val)\n    return error_code\n    "
    cdef _Camera cam
    cdef C.SenvoraHandle h = _handle(handle)
    cdef unsigned int reg = regAddr
    cdef unsigned int v = val
    cdef C.Uint32 status
    cam = _enter(handle)
    with nogil:
        status = C.Senvora_writeSensorReg(h, reg, v)
    _leave(cam)
    return status


# Returns (status, cfg) of the camera's configuration; fields the camera
# does not report are 0. Lock released.
def Py_Senvora_getSensorCfg(handle):
    "\n    Py_Senvora_getSensorCfg(handle)\n    return error_code,cfg\n    "
    cdef _Camera cam
    cdef C.SenvoraHandle h = _handle(handle)
    cdef C.SenvoraCfg rec
    cdef C.Uint32 status
    memset(&rec, 0, sizeof(rec))
    cam = _enter(handle)
    with nogil:
        status = C.Senvora_getSensorCfg(h, &rec)
    _leave(cam)
    return (status, _cfg_dict(&rec))


# Reads a sensor register (regAddr converted as C int before the handle;
# its 32 bits are passed on). Returns (status, value), value 0 when nothing
# was read. Lock released.
def Py_Senvora_readSensorReg(handle, regAddr):
    "\n    Py_Senvora_readSensorReg(handle,regAddr)\n    return error_code,regValue\n    "
    cdef _Camera cam
    cdef int reg = regAddr
    cdef C.SenvoraHandle h = _handle(handle)
    cdef C.Uint32 value = 0
    cdef C.Uint32 status
    cam = _enter(handle)
    with nogil:
        status = C.Senvora_readSensorReg(h, <C.Uint32>reg, &value)
    _leave(cam)
    return (status, value)


# The explicit-address register families share two shapes.
ctypedef C.Uint32 (*_write_fn)(C.SenvoraHandle, C.Uint32, C.Uint32, C.Uint32) nogil
ctypedef C.Uint32 (*_read_fn)(C.SenvoraHandle, C.Uint32, C.Uint32, C.Uint32*) nogil


cdef object _read_reg(_read_fn fn, object handle, object shipAddr, object regAddr):
    """(status, regValue) of one explicit-address register read: handle, then
    shipAddr and regAddr as C int; the lock is released around the call.
    Lock held on entry."""
    cdef _Camera cam
    cdef C.SenvoraHandle h = _handle(handle)
    cdef int ship = shipAddr
    cdef int reg = regAddr
    cdef C.Uint32 value = 0
    cdef C.Uint32 status
    cam = _enter(handle)
    with nogil:
        status = fn(h, <C.Uint32>ship, <C.Uint32>reg, &value)
    _leave(cam)
    return (status, value)


cdef object _write_reg_int(_write_fn fn, object handle, object shipAddr, object regAddr, object val):
    """Status of one explicit-address register write with val as C int:
    handle, shipAddr, regAddr, val converted in that order; the lock is
    released around the call. Lock held on entry."""
    cdef C.SenvoraHandle h = _handle(handle)
    cdef int ship = shipAddr
    cdef int reg = regAddr
    cdef int v = val
    cdef C.Uint32 status
    cam = _enter(handle)
    with nogil:
        status = fn(h, <C.Uint32>ship, <C.Uint32>reg, <C.Uint32>v)
    _leave(cam)
    return status


# The explicit-address register functions: writes return the status, reads
# (status, value) with value 0 when nothing was read. Lock released.
def Py_Senvora_writeReg_8_8(handle, shipAddr, regAddr, val):
    "\n    Py_Senvora_writeReg_8_8(handle,shipAddr,regAddr,val)\n    return error_code\n    "
    return _write_reg_int(C.Senvora_writeReg_8_8, handle, shipAddr, regAddr, val)


def Py_Senvora_readReg_8_8(handle, shipAddr, regAddr):
    "\n    Py_Senvora_readReg_8_8(handle,shipAddr,regAddr)\n    return error_code,regValue\n    "
    return _read_reg(C.Senvora_readReg_8_8, handle, shipAddr, regAddr)


def Py_Senvora_writeReg_8_16(handle, shipAddr, regAddr, val):
    "\n    Py_Senvora_writeReg_8_16(handle,shipAddr,regAddr,val)\n    return error_code\n    "
    return _write_reg_int(C.Senvora_writeReg_8_16, handle, shipAddr, regAddr, val)


def Py_Senvora_readReg_8_16(handle, shipAddr, regAddr):
    "\n    Py_Senvora_readReg_8_16(handle,shipAddr,regAddr)\n    return error_code,regValue\n    "
    return _read_reg(C.Senvora_readReg_8_16, handle, shipAddr, regAddr)


def Py_Senvora_writeReg_16_8(handle, shipAddr, regAddr, val):
    "\n    Py_Senvora_writeReg_16_8(handle,shipAddr,regAddr,val)\n    return error_code\n    "
    return _write_reg_int(C.Senvora_writeReg_16_8, handle, shipAddr, regAddr, val)


def Py_Senvora_readReg_16_8(handle, shipAddr, regAddr):
    "\n    Py_Senvora_readReg_16_8(handle,shipAddr,regAddr)\n    return error_code,regValue\n    "
    return _read_reg(C.Senvora_readReg_16_8, handle, shipAddr, regAddr)


def Py_Senvora_writeReg_16_16(handle, shipAddr, regAddr, val):
    "\n    Py_Senvora_writeReg_16_16(handle,shipAddr,regAddr,val)\n    return error_code\n    "
    return _write_reg_int(C.Senvora_writeReg_16_16, handle, shipAddr, regAddr, val)


def Py_Senvora_readReg_16_16(handle, shipAddr, regAddr):
    "\n    Py_Senvora_readReg_16_16(handle,shipAddr,regAddr)\n    return error_code,regValue\n    "
    return _read_reg(C.Senvora_readReg_16_16, handle, shipAddr, regAddr)


def Py_Senvora_writeReg_16_32(handle, shipAddr, regAddr, val):
    "\n    Py_Senvora_writeReg_16_32(handle,shipAddr,regAddr,val)\n    return error_code\n    "
    cdef _Camera cam
    cdef C.SenvoraHandle h = _handle(handle)
    cdef int ship = shipAddr
    cdef int reg = regAddr
    cdef unsigned int v = val
    cdef C.Uint32 status
    cam = _enter(handle)
    with nogil:
        status = C.Senvora_writeReg_16_32(h, <C.Uint32>ship, <C.Uint32>reg, v)
    _leave(cam)
    return status


def Py_Senvora_readReg_16_32(handle, shipAddr, regAddr):
    "\n    Py_Senvora_readReg_16_32(handle,shipAddr,regAddr)\n    return error_code,regValue\n    "
    return _read_reg(C.Senvora_readReg_16_32, handle, shipAddr, regAddr)


# Delivers frames of unexpected length too. Returns None. Lock held.
def Py_Senvora_enableForceRead(handle):
    "\n    Py_Senvora_enableForceRead(handle)\n    "
    cdef C.SenvoraHandle h = _settle(handle).h
    C.Senvora_enableForceRead(h)


# Drops frames of unexpected length again. Returns None. Lock held.
def Py_Senvora_disableForceRead(handle):
    "\n    Py_Senvora_disableForceRead(handle)\n    "
    cdef C.SenvoraHandle h = _settle(handle).h
    C.Senvora_disableForceRead(h)


# Sends a host-to-device vendor request carrying datas (each element a
# Uint8). Never lets the request take more bytes than datas holds: the
# count sent is cut to len(datas) (0 without datas). Returns the status.
# Lock released around the request.
def Py_Senvora_setboardConfig(handle, command, value, index, buffsize, datas):
    "\n    Py_Senvora_setboardConfig(handle,command,value,index,buffsize,datas)\n    return error_code\n    "
    cdef _Camera cam
    cdef Py_ssize_t n = 0
    cdef C.Uint8* buf = NULL
    cdef C.SenvoraHandle h
    cdef int cmd, val, idx, size
    cdef C.Uint32 count
    cdef C.Uint32 status
    if datas is not None and len(datas) > 0 and buffsize != 0:
        n = len(datas)
        buf = <C.Uint8*>malloc(n)
        if buf == NULL:
            raise MemoryError()
    try:
        _fill_buffer(datas, buf, n)
        h = _handle(handle)
        cmd = command
        val = value
        idx = index
        size = buffsize
        # The request carries the low 16 bits of the count: never let it
        # ask for more bytes than the buffer holds.
        count = <C.Uint32>size
        if (count & 0xFFFF) > <C.Uint32>n:
            count = <C.Uint32>n
        cam = _enter(handle)
        with nogil:
            status = C.Senvora_setboardConfig(h, <C.Uint8>cmd, <C.Uint16>val, <C.Uint16>idx, count, buf)
        _leave(cam)
        return status
    finally:
        free(buf)


# Sends a device-to-host vendor request into a zeroed buffer of buffsize
# bytes. Returns (status, read-only view of the buffer) whatever the
# status. Lock released around the request.
def Py_Senvora_getboardConfig(handle, command, value, index, buffsize):
    "\n    Py_Senvora_getboardConfig(handle,command,value,index,buffsize)\n    return error_code,datas\n    "
    cdef _Camera cam
    cdef size_t n = 0
    cdef _Memory m = None
    cdef C.SenvoraHandle h
    cdef int cmd, val, idx, size
    cdef C.Uint8* buf = NULL
    cdef C.Uint32 status
    if buffsize != 0:
        n = buffsize
        m = _owned_memory(n)
        buf = <C.Uint8*>m.data
    h = _handle(handle)
    cmd = command
    val = value
    idx = index
    size = buffsize
    cam = _enter(handle)
    with nogil:
        status = C.Senvora_getboardConfig(h, <C.Uint8>cmd, <C.Uint16>val, <C.Uint16>idx, <C.Uint32>size, buf)
    _leave(cam)
    return (status, PyMemoryView_FromObject(m if m is not None else b""))


# Reads u8Len bytes of user data into a zeroed buffer. Returns (status,
# read-only view of u8Len bytes). Lock released around the request.
def Py_Senvora_readUserData(handle, u16Addr, u8Len):
    "\n    Py_Senvora_readUserData(handle,u16Addr,u8Len)\n    return error_code,datas\n    "
    cdef _Camera cam
    cdef size_t n = 0
    cdef _Memory m = None
    cdef C.SenvoraHandle h
    cdef int addr, length
    cdef C.Uint8* buf = NULL
    cdef C.Uint32 status
    if u8Len != 0:
        n = u8Len
        m = _owned_memory(n)
        buf = <C.Uint8*>m.data
    h = _handle(handle)
    addr = u16Addr
    length = u8Len
    cam = _enter(handle)
    with nogil:
        status = C.Senvora_readUserData(h, <C.Uint16>addr, <C.Uint8>length, buf)
    _leave(cam)
    return (status, PyMemoryView_FromObject(m if m is not None else b""))


# Writes user data from datas (each element a Uint8); the length sent
# is cut to len(datas) when datas holds fewer bytes. Returns the status.
# Lock released around the request.
def Py_Senvora_writeUserData(handle, address, length, datas):
    "\n    Py_Senvora_writeUserData(handle,address,length,datas)\n    return error_code\n    "
    cdef _Camera cam
    cdef Py_ssize_t n = 0
    cdef C.Uint8* buf = NULL
    cdef C.SenvoraHandle h
    cdef int addr, size
    cdef C.Uint8 count
    cdef C.Uint32 status
    if datas is not None and len(datas) > 0 and length != 0:
        n = len(datas)
        buf = <C.Uint8*>malloc(n)
        if buf == NULL:
            raise MemoryError()
    try:
        _fill_buffer(datas, buf, n)
        h = _handle(handle)
        addr = address
        size = length
        # The library takes the low 8 bits of the length: never let it read
        # more bytes than the buffer holds.
        count = <C.Uint8>size
        if <Py_ssize_t>count > n:
            count = <C.Uint8>n
        cam = _enter(handle)
        with nogil:
            status = C.Senvora_writeUserData(h, <C.Uint16>addr, count, buf)
        _leave(cam)
        return status
    finally:
        free(buf)


# Triggers one frame in external-trigger mode. Returns the status. Lock held.
def Py_Senvora_softTrigger(handle):
    "\n    Py_Senvora_softTrigger(handle)\n    return error_code\n    "
    cdef C.SenvoraHandle h = _settle(handle).h
    return C.Senvora_softTrigger(h)


# Takes one frame in the current mode (time_out as C int): (0, view,
# cfg) or (status, None, None), as Py_Senvora_readImage but without
# u64Time. Lock released around the whole single-frame sequence.
def Py_Senvora_getSingleFrame(handle, time_out=1500):
    "\n    Py_Senvora_getSingleFrame(handle,time_out = 1500)\n    return error_code,data,cfg\n    "
    cdef _Camera cam
    cdef C.SenvoraHandle h = _handle(handle)
    cdef int timeout = time_out
    cdef const C.SenvoraOutData* frame = NULL
    cdef C.SenvoraOutData copy
    cdef C.Uint32 status
    cdef _Memory m = _Memory.__new__(_Memory)
    cam = _enter_exclusive(handle)
    with nogil:
        status = C.Senvora_getSingleFrame(h, frame, timeout)
        if status == C.USB_CAMERA_NO_ERROR and frame != NULL:
            memcpy(&copy, frame, sizeof(C.SenvoraOutData))
            if copy.pu8ImageData != NULL:
                C.Senvora_retainImageData(copy.pu8ImageData)
    _leave_exclusive(cam)
    return _frame_result(status, &copy if frame != NULL else NULL, m, False)


# Selects external-trigger (1) or continuous mode. Returns the status.
# Lock released.
def Py_Senvora_setMode(handle, mode):
    "\n    Py_Senvora_setMode(handle,mode)\n    return error_code\n    "
    cdef _Camera cam
    cdef C.SenvoraHandle h = _handle(handle)
    cdef int m = mode
    cdef C.Uint32 status
    cam = _enter_exclusive(handle)
    with nogil:
        status = C.Senvora_setMode(h, m)
    _leave_exclusive(cam)
    return status


# Returns the board's frame-ready value or a status. Lock released.
def Py_Senvora_isFrameReady(handle):
    "\n    Py_Senvora_isFrameReady(handle)\n    return error_code\n    "
    cdef _Camera cam
    cdef C.SenvoraHandle h = _handle(handle)
    cdef C.Uint32 status
    cam = _enter(handle)
    with nogil:
        status = C.Senvora_isFrameReady(h)
    _leave(cam)
    return status


cdef Py_ssize_t _known_extent(object pointer, uintptr_t address) except -2:
    """Bytes of ctypes-owned memory from address to the end of the object
    that holds it, found through the objects a ctypes pointer keeps alive
    (ctypes.pointer and ctypes.cast record them); -1 when ctypes does not
    know that memory (for example records made with from_address). Lock
    held."""
    pending = [getattr(pointer, "_objects", None)]
    cdef uintptr_t start, end
    while pending:
        o = pending.pop()
        if isinstance(o, dict):
            pending.extend(o.values())
            continue
        if not hasattr(o, "_b_base_"):
            continue
        while o._b_base_ is not None:
            o = o._b_base_
        start = ctypes.addressof(o)
        end = start + <uintptr_t>ctypes.sizeof(o)
        if start <= address < end:
            return <Py_ssize_t>(end - address)
    return -1


# Hands the controller controls_length Control records at the address
# of controls.contents (null for a false controls) and runs their chunks.
# Refuses (ValueError) a negative count, a count without records and a
# count beyond the ctypes memory it can see. Keeps controls (and the record
# it points at) alive until the next registration or close. Returns 0 or
# minus the number of failed chunks. Lock held: the chunks run inside.
def Py_Senvora_registerCtrls(handle, controls, controls_length):
    cdef C.SenvoraHandle h = _handle(handle)
    cdef int count = controls_length
    cdef uintptr_t address = 0
    cdef Py_ssize_t extent
    target = None
    if controls:
        target = controls.contents
        address = ctypes.addressof(target)
    if count < 0:
        raise ValueError("controls_length must not be negative")
    if count > 0:
        # The library reads count records from the address: refuse what
        # ctypes knows to be shorter.
        if address == 0:
            raise ValueError("no controls given for a nonzero controls_length")
        extent = _known_extent(controls, address)
        if extent >= 0 and <size_t>extent < <size_t>count * sizeof(C.Control):
            raise ValueError("controls holds fewer than controls_length records")
    cdef _Camera cam = _settle(handle)
    cdef C.Int32 result = C.Senvora_registerCtrls(h, <C.Control*>address, <C.Uint32>count)
    # The library reads these records again at every setCtrl: keep them
    # alive until the next registration or close, whatever the caller does.
    cam.controls = (controls, target) if count > 0 else None
    return result


# Calls the control function named func_name (encoded as UTF-8, up to
# the first NUL) with val clamped to its record's limits. Returns 0, or -1
# when the function is missing or failed. Lock held: the script runs inside.
def Py_Senvora_setCtrl(handle, func_name, val):
    cdef C.SenvoraHandle h = _handle(handle)
    name = func_name.encode("UTF-8")
    cdef const char* cname
    if isinstance(name, bytes):
        cname = <bytes>name
    elif isinstance(name, bytearray):
        cname = PyByteArray_AS_STRING(name)
    else:
        raise TypeError("expected bytes, %s found" % type(name).__name__)
    cdef C.Int64 v = val
    _settle(handle)
    return C.Senvora_setCtrl(h, cname, v)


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
    cdef C.Int32 i
    if out == NULL:
        raise MemoryError()
    try:
        with nogil:
            count = C.Senvora_describeControls(ctext, out, DESCRIBE_MAX)
        result = []
        for i in range(min(count, DESCRIBE_MAX)):
            result.append({
                "func": out[i].func.decode("UTF-8", "replace"),
                "name": out[i].name.decode("UTF-8", "replace"),
                "min": out[i].min, "max": out[i].max, "step": out[i].step,
                "default": out[i].c_def})
        return (count, result)
    finally:
        free(out)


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
