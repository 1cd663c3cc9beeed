# Part of the SenvoraSDK module (included by pySenvora3x.pyx): the fixed
# functions from open to the sensor's registers, in their order.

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
