# C declarations of the camera library's flat interface (SenvoraLib.h) for
# the SenvoraSDK module. The integer type names come from common.h itself so
# that conversion errors name them ("value too large to convert to Uint8").

cdef extern from "common.h" nogil:
    ctypedef char Int8
    ctypedef unsigned char Uint8
    ctypedef unsigned short Uint16
    ctypedef int Int32
    ctypedef unsigned int Uint32
    ctypedef long long Int64
    ctypedef unsigned long long Uint64

    ctypedef enum format_mode:
        FORMAT_MODE_RAW
        FORMAT_MODE_RGB
        FORMAT_MODE_YUV
        FORMAT_MODE_JPG
        FORMAT_MODE_MON
        FORMAT_MODE_RAW_D
        FORMAT_MODE_MON_D
        FORMAT_MODE_STATS

    ctypedef enum i2c_mode:
        I2C_MODE_8_8
        I2C_MODE_8_16
        I2C_MODE_16_8
        I2C_MODE_16_16
        I2C_MODE_16_32

    ctypedef struct SenvoraCfg:
        Uint32 u32CameraType
        Uint16 u16Vid
        Uint32 u32Width
        Uint32 u32Height
        Uint8 u8PixelBytes
        Uint8 u8PixelBits
        Uint32 u32I2cAddr
        Uint32 u32Size
        Uint8 usbType
        i2c_mode emI2cMode
        format_mode emImageFmtMode
        Uint32 u32TransLvl

    ctypedef struct SenvoraOutData:
        SenvoraCfg stImagePara
        Uint64 u64Time
        Uint8* pu8ImageData

    ctypedef struct SenvoraIndexinfo:
        Uint8 u8UsbIndex
        Uint8 u8SerialNum[16]

    # Status codes (macros).
    enum:
        USB_CAMERA_NO_ERROR
        USB_CAMERA_USB_CREATE_ERROR
        USB_CAMERA_USB_SET_CONTEXT_ERROR
        USB_CAMERA_VR_COMMAND_ERROR
        USB_CAMERA_USB_VERSION_ERROR
        USB_CAMERA_BUFFER_ERROR
        USB_CAMERA_NOT_FOUND_DEVICE_ERROR
        USB_CAMERA_DEVICE_BUSY_ERROR
        USB_CAMERA_DEVICE_GONE_ERROR
        USB_CAMERA_INTERRUPTED
        USB_CAMERA_CAPTURE_BUSY_ERROR
        USB_CAMERA_I2C_BIT_ERROR
        USB_CAMERA_I2C_NACK_ERROR
        USB_CAMERA_I2C_TIMEOUT
        USB_CAMERA_USB_TASK_ERROR
        USB_CAMERA_DATA_OVERFLOW_ERROR
        USB_CAMERA_DATA_LACK_ERROR
        USB_CAMERA_FIFO_FULL_ERROR
        USB_CAMERA_DATA_LEN_ERROR
        USB_CAMERA_FRAME_INDEX_ERROR
        USB_CAMERA_USB_TIMEOUT_ERROR
        USB_CAMERA_READ_EMPTY_ERROR
        USB_CAMERA_DEL_EMPTY_ERROR
        USB_CAMERA_SIZE_EXCEED_ERROR
        USB_USERDATA_ADDR_ERROR
        USB_USERDATA_LEN_ERROR
        USB_BOARD_FW_VERSION_NOT_SUPPORT_ERROR

cdef extern from "senvora_config_parser.h" nogil:
    ctypedef struct Control:
        Int64 min
        Int64 max
        Int32 step
        Int64 c_def "def"
        Uint32 flags
        char name[128]
        char func[128]
        char* code

cdef extern from "SenvoraLib.h" nogil:
    ctypedef void* SenvoraHandle

    Uint32 Senvora_autoopen(SenvoraHandle& useHandle, SenvoraCfg* useCfg)
    Uint32 Senvora_open(SenvoraHandle& useHandle, SenvoraCfg* useCfg, Uint32 usbIdx)
    Uint32 Senvora_close(SenvoraHandle useHandle)
    Uint32 Senvora_scan(SenvoraIndexinfo* pstUsbIdxArray)

    Uint32 Senvora_beginCaptureImage(SenvoraHandle useHandle)
    Uint32 Senvora_endCaptureImage(SenvoraHandle useHandle)
    Uint32 Senvora_captureImage(SenvoraHandle useHandle)
    Uint32 Senvora_readImage(SenvoraHandle useHandle, const SenvoraOutData*& pstFrameData)
    Uint32 Senvora_del(SenvoraHandle useHandle)
    Uint32 Senvora_flush(SenvoraHandle useHandle)
    Uint32 Senvora_availableImage(SenvoraHandle useHandle)
    Uint32 Senvora_writeSensorReg(SenvoraHandle useHandle, Uint32 regAddr, Uint32 val)
    Uint32 Senvora_readSensorReg(SenvoraHandle useHandle, Uint32 regAddr, Uint32* pval)
    Uint32 Senvora_getSensorCfg(SenvoraHandle useHandle, SenvoraCfg* useCfg)
    Uint32 Senvora_writeReg_8_8(SenvoraHandle useHandle, Uint32 shipAddr, Uint32 regAddr, Uint32 val)
    Uint32 Senvora_readReg_8_8(SenvoraHandle useHandle, Uint32 shipAddr, Uint32 regAddr, Uint32* pval)
    Uint32 Senvora_writeReg_8_16(SenvoraHandle useHandle, Uint32 shipAddr, Uint32 regAddr, Uint32 val)
    Uint32 Senvora_readReg_8_16(SenvoraHandle useHandle, Uint32 shipAddr, Uint32 regAddr, Uint32* pval)
    Uint32 Senvora_writeReg_16_8(SenvoraHandle useHandle, Uint32 shipAddr, Uint32 regAddr, Uint32 val)
    Uint32 Senvora_readReg_16_8(SenvoraHandle useHandle, Uint32 shipAddr, Uint32 regAddr, Uint32* pval)
    Uint32 Senvora_writeReg_16_16(SenvoraHandle useHandle, Uint32 shipAddr, Uint32 regAddr, Uint32 val)
    Uint32 Senvora_readReg_16_16(SenvoraHandle useHandle, Uint32 shipAddr, Uint32 regAddr, Uint32* pval)
    Uint32 Senvora_writeReg_16_32(SenvoraHandle useHandle, Uint32 shipAddr, Uint32 regAddr, Uint32 val)
    Uint32 Senvora_readReg_16_32(SenvoraHandle useHandle, Uint32 shipAddr, Uint32 regAddr, Uint32* pval)
    void Senvora_enableForceRead(SenvoraHandle useHandle)
    void Senvora_disableForceRead(SenvoraHandle useHandle)
    Uint32 Senvora_setboardConfig(SenvoraHandle useHandle, Uint8 u8Command, Uint16 u16Value,
                                  Uint16 u16Index, Uint32 u32BufSize, Uint8* pu8Buf)
    Uint32 Senvora_getboardConfig(SenvoraHandle useHandle, Uint8 u8Command, Uint16 u16Value,
                                  Uint16 u16Index, Uint32 u32BufSize, Uint8* pu8Buf)
    Uint32 Senvora_readUserData(SenvoraHandle useHandle, Uint16 u16Addr, Uint8 u8Len, Uint8* pu8Data)
    Uint32 Senvora_writeUserData(SenvoraHandle useHandle, Uint16 u16Addr, Uint8 u8Len, Uint8* pu8Data)
    Uint32 Senvora_getSingleFrame(SenvoraHandle useHandle, const SenvoraOutData*& pstFrameData, int time_out)
    Uint32 Senvora_softTrigger(SenvoraHandle useHandle)
    Uint32 Senvora_setMode(SenvoraHandle useHandle, int mode)
    Uint32 Senvora_isFrameReady(SenvoraHandle useHandle)
    Int32 Senvora_registerCtrls(SenvoraHandle useHandle, Control* controls, Uint32 controls_length)
    Int32 Senvora_setCtrl(SenvoraHandle useHandle, const char* func_name, Int64 val)
    Uint32 Senvora_setCamCfg(SenvoraHandle useHandle, SenvoraCfg* pstUseCfg)

    void Senvora_retainImageData(const Uint8* data)
    void Senvora_releaseImageData(const Uint8* data)

    # Additions: the frame view length, stream statistics.
    Uint32 Senvora_frameLength(const SenvoraCfg* cfg)

    ctypedef struct SenvoraStreamStats:
        Uint32 u32Size
        Uint32 u32TransferMemory
        Uint64 u64FramesDelivered
        Uint64 u64FramesLost
        Uint64 u64LostCounterGap
        Uint64 u64LostQueueFull
        Uint64 u64LostBadLength
        Uint64 u64LostResync
        Uint64 u64LostTimeout
        Uint64 u64Resyncs
        Uint64 u64Restarts
        Uint64 u64BytesReceived
        Uint64 u64BytesDelivered
        Uint64 u64FramesEmpty

    Uint32 Senvora_getStreamStats(SenvoraHandle useHandle, SenvoraStreamStats* stats)
    void Senvora_interruptCapture(SenvoraHandle useHandle)

    # Logging (an addition).
    ctypedef enum SenvoraLogLevel:
        SENVORA_LOG_OFF
        SENVORA_LOG_ERROR
        SENVORA_LOG_WARNING
        SENVORA_LOG_INFO
        SENVORA_LOG_DEBUG
    ctypedef void (*SenvoraLogHandler)(SenvoraLogLevel level, const char* message, void* user)
    void Senvora_setLogHandler(SenvoraLogHandler handler, void* user)
    void Senvora_setLogLevel(SenvoraLogLevel level)
    SenvoraLogLevel Senvora_getLogLevel()
    void Senvora_setUsbContextPerCamera(Uint32 enable)
    Uint32 Senvora_setRecordFile(const char* path)
    Uint32 Senvora_isRecording(SenvoraHandle useHandle)

    # Additions: status names, control-script declarations.
    const char* Senvora_statusText(Uint32 status)
    Int32 Senvora_describeControls(const char* script, Control* out, Uint32 max)
    Int32 Senvora_loadCtrls(SenvoraHandle useHandle, const char* script, Control* out, Uint32 max)
    Int32 Senvora_getCtrl(SenvoraHandle useHandle, const char* func_name, Int64* value)
