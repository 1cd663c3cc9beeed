# Part of the SenvoraSDK module (included by pySenvora3x.pyx): the fixed
# functions from the board's vendor requests to the controls, in their order.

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
