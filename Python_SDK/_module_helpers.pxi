# Part of the SenvoraSDK module (included by pySenvora3x.pyx): the C-level
# helpers: handle capsules, the per-camera gate, configuration records and
# frame memory.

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
