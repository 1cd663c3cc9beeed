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
# so the module keeps it per camera (_Camera, in _module_helpers.pxi): open to close, it keeps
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


# The module's parts, in this order (the functions keep their fixed order).
include "_module_helpers.pxi"
include "_module_capture.pxi"
include "_module_board.pxi"
include "_module_additions.pxi"
