/* The Senvora SDK's C interface: every function creates, destroys or forwards
 * to one camera object named by an opaque SenvoraHandle.
 *
 * In C++ the out-parameters of open, readImage and getSingleFrame are
 * references; a C compiler sees pointers of the same ABI. */
#ifndef SENVORA_SENVORALIB_H
#define SENVORA_SENVORALIB_H

#include "common.h"
#include "senvora_config_parser.h"

#if defined(SENVORA_BUILDING_LIBRARY)
#define SENVORA_API __attribute__((visibility("default")))
#else
#define SENVORA_API
#endif

typedef void* SenvoraHandle;

#ifdef __cplusplus
#define SENVORA_REF(T) T&
extern "C" {
#else
#define SENVORA_REF(T) T*
#endif

SENVORA_API Uint32 Senvora_autoopen(SENVORA_REF(SenvoraHandle) useHandle, SenvoraCfg* useCfg);
SENVORA_API Uint32 Senvora_open(SENVORA_REF(SenvoraHandle) useHandle, SenvoraCfg* useCfg, Uint32 usbIdx);
SENVORA_API Uint32 Senvora_close(SenvoraHandle useHandle);
SENVORA_API Uint32 Senvora_scan(SenvoraIndexinfo* pstUsbIdxArray);

SENVORA_API Uint32 Senvora_beginCaptureImage(SenvoraHandle useHandle);
SENVORA_API Uint32 Senvora_endCaptureImage(SenvoraHandle useHandle);
SENVORA_API Uint32 Senvora_captureImage(SenvoraHandle useHandle);
SENVORA_API Uint32 Senvora_readImage(SenvoraHandle useHandle, SENVORA_REF(const SenvoraOutData*) pstFrameData);
SENVORA_API Uint32 Senvora_del(SenvoraHandle useHandle);
SENVORA_API Uint32 Senvora_flush(SenvoraHandle useHandle);
SENVORA_API Uint32 Senvora_availableImage(SenvoraHandle useHandle);
SENVORA_API Uint32 Senvora_writeSensorReg(SenvoraHandle useHandle, Uint32 regAddr, Uint32 val);
SENVORA_API Uint32 Senvora_readSensorReg(SenvoraHandle useHandle, Uint32 regAddr, Uint32* pval);
SENVORA_API Uint32 Senvora_getSensorCfg(SenvoraHandle useHandle, SenvoraCfg* useCfg);
SENVORA_API Uint32 Senvora_writeReg_8_8(SenvoraHandle useHandle, Uint32 shipAddr, Uint32 regAddr, Uint32 val);
SENVORA_API Uint32 Senvora_readReg_8_8(SenvoraHandle useHandle, Uint32 shipAddr, Uint32 regAddr, Uint32* pval);
SENVORA_API Uint32 Senvora_writeReg_8_16(SenvoraHandle useHandle, Uint32 shipAddr, Uint32 regAddr, Uint32 val);
SENVORA_API Uint32 Senvora_readReg_8_16(SenvoraHandle useHandle, Uint32 shipAddr, Uint32 regAddr, Uint32* pval);
SENVORA_API Uint32 Senvora_writeReg_16_8(SenvoraHandle useHandle, Uint32 shipAddr, Uint32 regAddr, Uint32 val);
SENVORA_API Uint32 Senvora_readReg_16_8(SenvoraHandle useHandle, Uint32 shipAddr, Uint32 regAddr, Uint32* pval);
SENVORA_API Uint32 Senvora_writeReg_16_16(SenvoraHandle useHandle, Uint32 shipAddr, Uint32 regAddr, Uint32 val);
SENVORA_API Uint32 Senvora_readReg_16_16(SenvoraHandle useHandle, Uint32 shipAddr, Uint32 regAddr, Uint32* pval);
SENVORA_API Uint32 Senvora_writeReg_16_32(SenvoraHandle useHandle, Uint32 shipAddr, Uint32 regAddr, Uint32 val);
SENVORA_API Uint32 Senvora_readReg_16_32(SenvoraHandle useHandle, Uint32 shipAddr, Uint32 regAddr, Uint32* pval);
SENVORA_API void Senvora_enableForceRead(SenvoraHandle useHandle);
SENVORA_API void Senvora_disableForceRead(SenvoraHandle useHandle);
SENVORA_API Uint32 Senvora_setboardConfig(SenvoraHandle useHandle, Uint8 u8Command, Uint16 u16Value,
                                          Uint16 u16Index, Uint32 u32BufSize, Uint8* pu8Buf);
SENVORA_API Uint32 Senvora_getboardConfig(SenvoraHandle useHandle, Uint8 u8Command, Uint16 u16Value,
                                          Uint16 u16Index, Uint32 u32BufSize, Uint8* pu8Buf);
SENVORA_API Uint32 Senvora_readUserData(SenvoraHandle useHandle, Uint16 u16Addr, Uint8 u8Len, Uint8* pu8Data);
SENVORA_API Uint32 Senvora_writeUserData(SenvoraHandle useHandle, Uint16 u16Addr, Uint8 u8Len, Uint8* pu8Data);
SENVORA_API Uint32 Senvora_getSingleFrame(SenvoraHandle useHandle, SENVORA_REF(const SenvoraOutData*) pstFrameData,
                                          int time_out);
SENVORA_API Uint32 Senvora_softTrigger(SenvoraHandle useHandle);
SENVORA_API Uint32 Senvora_setMode(SenvoraHandle useHandle, int mode);
SENVORA_API Uint32 Senvora_isFrameReady(SenvoraHandle useHandle);
SENVORA_API Uint32 Senvora_getUsbType(SenvoraHandle useHandle, Uint8* pu8DevUsbType, Uint8* pu8InfUsbType);
SENVORA_API Int32 Senvora_registerCtrls(SenvoraHandle useHandle, Control* controls, Uint32 controls_length);
SENVORA_API Int32 Senvora_setCtrl(SenvoraHandle useHandle, const char* func_name, Int64 val);
SENVORA_API Uint32 Senvora_setCamCfg(SenvoraHandle useHandle, SenvoraCfg* pstUseCfg);

/* Keep a frame's data (pu8ImageData of a frame handed out by
 * Senvora_readImage or Senvora_getSingleFrame) allocated and unchanged until
 * the matching release, even across Senvora_del, Senvora_setCamCfg and
 * Senvora_close. Retain while the frame is still queued (before Senvora_del
 * or Senvora_flush). Fresh memory for a held slot: once retained, those bytes
 * are never written again by the library; when the slot comes round for
 * refilling while its memory is still referenced, the slot takes other
 * memory (a spare block the camera keeps, so steady streaming allocates
 * nothing). The release may happen on any thread and never blocks. */
SENVORA_API void Senvora_retainImageData(const Uint8* data);
SENVORA_API void Senvora_releaseImageData(const Uint8* data);

/* The status code as its name, e.g. "USB_CAMERA_DATA_LEN_ERROR"; "UNKNOWN_STATUS" otherwise. */
SENVORA_API const char* Senvora_statusText(Uint32 status);

/* ---- Frame length (an addition) ----
 * Bytes of the data of a frame whose record is cfg (the stImagePara of a
 * frame from Senvora_readImage or Senvora_getSingleFrame): W x H x B for RAW
 * and MON, W x H x 2 x B for RGB, YUV, RAW_D and MON_D (unsigned 32-bit
 * products), u32Size for JPEG, statistics frames and other values; never more
 * than the slot such a geometry is given. The length the Python module's
 * frame views have. 0 for a null record. Any thread. */
SENVORA_API Uint32 Senvora_frameLength(const SenvoraCfg* cfg);

/* ---- Logging (an addition) ----
 * Every line the library writes goes through one path. By default lines up
 * to SENVORA_LOG_WARNING are written to stdout, each flushed before the call
 * that wrote it returns; the environment variable SENVORA_LOG
 * (off|error|warning|info|debug) sets the starting level. A handler, when
 * installed, receives each enabled line (without its newline) instead. */
typedef enum {
    SENVORA_LOG_OFF = 0,
    SENVORA_LOG_ERROR = 1,
    SENVORA_LOG_WARNING = 2,
    SENVORA_LOG_INFO = 3,
    SENVORA_LOG_DEBUG = 4
} SenvoraLogLevel;

/* Called on the thread that logs (any thread that calls into the library);
 * it must not call back into the library for the same camera. */
typedef void (*SenvoraLogHandler)(SenvoraLogLevel level, const char* message, void* user);

/* Installs handler (null: back to stdout) with its user pointer. Process-wide;
 * any thread, no lock. A line being written on another thread meanwhile may
 * still reach the previous handler: keep its user data alive. */
SENVORA_API void Senvora_setLogHandler(SenvoraLogHandler handler, void* user);
/* The handler in force and its user pointer (both null: the default
 * writer), so that a component can pass lines on to the handler it found
 * instead of replacing it. Either pointer may be null. Any thread. */
SENVORA_API void Senvora_getLogHandler(SenvoraLogHandler* handler, void** user);
/* Lines above level are dropped. Process-wide. */
SENVORA_API void Senvora_setLogLevel(SenvoraLogLevel level);
SENVORA_API SenvoraLogLevel Senvora_getLogLevel(void);

/* ---- USB context per camera (an addition) ----
 * By default every camera's board and events are on libusb's default
 * context, which each open initialises and each close releases: cameras
 * pumped on different threads then take turns at its one event loop. With
 * enable = 1, each camera opened afterwards gets a libusb context of its
 * own, from open to close, and its capture calls handle only its own
 * events (the default context is then not touched by those cameras); 0
 * goes back to the default context for later opens. Open cameras keep the
 * context they were opened with. Process-wide; any thread, no lock. */
SENVORA_API void Senvora_setUsbContextPerCamera(Uint32 enable);

/* ---- Stream statistics (an addition) ----
 * Counted since the last Senvora_beginCaptureImage (or open). Every lost
 * frame is counted exactly once, in u64FramesLost and in one of the
 * u64Lost* causes. The record starts with its own size: set u32Size to
 * sizeof(SenvoraStreamStats) before the call; the library fills what fits. */
typedef struct {
    Uint32 u32Size;               /* in: bytes the caller's record holds */
    Uint32 u32TransferMemory;     /* 0 ordinary memory, 1 usbfs-mapped (zero-copy) transfer buffers */
    Uint64 u64FramesDelivered;    /* frames published to the queue */
    Uint64 u64FramesLost;         /* sum of the u64Lost* fields */
    Uint64 u64LostCounterGap;     /* frames the board counted but the host never saw */
    Uint64 u64LostQueueFull;      /* complete frames dropped because the queue was full */
    Uint64 u64LostBadLength;      /* frames dropped as truncated or oversized */
    Uint64 u64LostResync;         /* partial frames discarded while resynchronising (overrun, buffer change) */
    Uint64 u64LostTimeout;        /* frames abandoned by a stall or timeout */
    Uint64 u64Resyncs;            /* times the assembler resynchronised on the stream */
    Uint64 u64Restarts;           /* stream restarts */
    Uint64 u64BytesReceived;      /* bytes of completed bulk transfers */
    Uint64 u64BytesDelivered;     /* image bytes of delivered frames */
    Uint64 u64FramesEmpty;        /* delivered frames of size 0 (JPEG mode without markers) */
} SenvoraStreamStats;

/* Fills stats (up to stats->u32Size bytes). Returns 0, or
 * USB_CAMERA_BUFFER_ERROR when stats is null or u32Size is below 8.
 * Any thread; the counters are read without tearing but not as one snapshot. */
SENVORA_API Uint32 Senvora_getStreamStats(SenvoraHandle useHandle, SenvoraStreamStats* stats);

/* ---- Control scripts (an addition) ----
 * A control script is a Lua chunk that defines the control functions and may
 * declare them in a global array `controls`, one table per control, in order:
 *   controls = { { func = "exposure", name = "Exposure", min = 1, max = 65535,
 *                  step = 1, default = 1000, get = "get_exposure" }, ... }
 * (only func is required and must name a function the script defines; name
 * defaults to func, min/max to the Int64 range, step to 1, default to 0 held
 * within min..max; get, when given, names the function Senvora_getCtrl calls).
 * Senvora_describeControls runs script in a scratch interpreter that reaches
 * no board and writes up to max records (name, func, min, max, step, def;
 * flags 0, code null) into out (null when max is 0). Returns the number of
 * declared controls (which may exceed max), or -1 when the script does not
 * load or run or a declaration is malformed (the reason is logged). Any
 * thread; touches no camera. */
SENVORA_API Int32 Senvora_describeControls(const char* script, Control* out, Uint32 max);

/* Runs script once in the camera's interpreter (an addition): its board
 * functions act on this camera, as a registered chunk's do. Then reads the
 * controls it declares into out as Senvora_describeControls does (up to max
 * records; out may be null when max is 0) and registers those records, as
 * Senvora_registerCtrls would: out becomes the table Senvora_setCtrl clamps
 * by, and must stay alive and unchanged while registered. So a script's
 * top-level code runs once, not once to describe and again to register.
 * Returns the number declared (which may exceed max; only the first max are
 * registered), 0 when none, or -1 when the script does not load or run, a
 * declaration is malformed, or a stop request (Senvora_interruptCtrl) ended
 * it (the reason is logged). Not concurrently with the camera's other
 * control calls. */
SENVORA_API Int32 Senvora_loadCtrls(SenvoraHandle useHandle, const char* script, Control* out, Uint32 max);

/* Stops the control script running on the camera (an addition): the script
 * ends with the error "control script interrupted" within a thousand Lua
 * instructions, and its Senvora_registerCtrls / Senvora_setCtrl /
 * Senvora_getCtrl returns the failure. Without a running script the camera's next such call fails at
 * once; the request is consumed by the call it ends. Any thread, and
 * async-signal-safe (one atomic store), so a SIGINT handler may call it;
 * never concurrently with or after Senvora_close of the handle. */
SENVORA_API void Senvora_interruptCtrl(SenvoraHandle useHandle);

/* Reads a control's current value (an addition): calls, with no argument,
 * the function named by the `get` key of the script's controls declaration
 * for func_name, and stores the number it returns (fractions truncated)
 * into *value. Returns 0, or -1 when the control cannot be read (no such
 * declaration or get function, an error, no number returned; the reason is
 * logged). Not concurrently with the camera's other control calls. */
SENVORA_API Int32 Senvora_getCtrl(SenvoraHandle useHandle, const char* func_name, Int64* value);

/* ---- The capture life cycle (an addition) ---- */

/* Ends the wait of the capture call running on the camera
 * (Senvora_captureImage, Senvora_getSingleFrame, Senvora_shot) within 100 ms:
 * it returns USB_CAMERA_INTERRUPTED. With no capture call running, the
 * camera's next one returns USB_CAMERA_INTERRUPTED at once; the request is
 * consumed by the call it ends. Any thread, and async-signal-safe (one
 * atomic or), so a SIGINT handler may call it; never concurrently with or
 * after Senvora_close of the handle. */
SENVORA_API void Senvora_interruptCapture(SenvoraHandle useHandle);

/* ---- Recording (an addition) ----
 * Senvora_setRecordFile(path) arms a recording for the next camera opened:
 * from its open to its close, that camera writes into path (created or
 * replaced) what its board sent: every bulk transfer's bytes, status and
 * completion time, every control request with its answer, and the board's
 * descriptors (docs/recording-format.md). An emulated board replays such a
 * file (docs/emulator.md). Only that one open takes the path; null disarms.
 * A file that cannot be written is logged and the camera opens without
 * recording (Senvora_isRecording tells). Returns 0, or USB_CAMERA_BUFFER_ERROR
 * when the path cannot be copied. Process-wide; any thread, no lock. */
SENVORA_API Uint32 Senvora_setRecordFile(const char* path);
/* 1 while the camera records (from an open that took an armed path until
 * its close), else 0. */
SENVORA_API Uint32 Senvora_isRecording(SenvoraHandle useHandle);

/* ---- Frame time (an addition) ----
 * When the frame was taken, in nanoseconds since 1970-01-01 UTC, whatever
 * epoch its board stamps in: u64Time counts 100 ns units, since 1970 for
 * host time and for boards whose clock runs on it, since 1601-01-01 for
 * boards whose clock runs on that epoch (a value at or past 1970 in 1601
 * units is read as such). 0 for a frame without a time stamp (trigger-mode
 * frames of some boards) and for a null frame. Any thread. */
SENVORA_API Uint64 Senvora_frameTimeNs(const SenvoraOutData* frame);

/* ---- Why an open failed (an addition) ----
 * Senvora_open and Senvora_autoopen keep their statuses; this tells the
 * reason behind the last one that the calling thread made (each thread has
 * its own, as errno does). */
typedef enum {
    SENVORA_OPEN_OK = 0,          /* the last open succeeded (or none was made on this thread) */
    SENVORA_OPEN_NO_USB = 1,      /* libusb could not start or list devices (no USB on this system) */
    SENVORA_OPEN_NO_BOARD = 2,    /* no accepted board is attached */
    SENVORA_OPEN_NO_INDEX = 3,    /* boards are attached, but none with the index asked for */
    SENVORA_OPEN_PERMISSION = 4,  /* the board is attached but this user may not open it */
    SENVORA_OPEN_BUSY = 5,        /* another program or camera holds the board */
    SENVORA_OPEN_UNREADABLE = 6,  /* a device's descriptor could not be read, or the open failed otherwise */
    SENVORA_OPEN_REFUSED = 7      /* the board was opened but refused the configuration (see the status) */
} SenvoraOpenError;

/* The reason the calling thread's last Senvora_open or Senvora_autoopen
 * failed, SENVORA_OPEN_OK after a successful one. For an automatic open
 * that tried several boards, the reason for the last board tried (or
 * SENVORA_OPEN_PERMISSION when no board could be opened and one refused
 * this user). Calling thread only. */
SENVORA_API SenvoraOpenError Senvora_lastOpenError(void);

/* ---- Frame layout (an addition) ----
 * What the bytes of a frame are: the pixels of a frame whose record is cfg
 * (the stImagePara of a delivered frame, or a configuration), as every layer
 * shows them. RAW_D and MON_D carry two pictures in every row, left and
 * right, each W pixels wide: the frame is 2W x H pixels. Samples of two bytes
 * are little-endian. The record starts with its own size: set u32Size to
 * sizeof(SenvoraFrameLayout) before the call; the library fills what fits
 * (whole fields). Without pixel layout (u32Planes 0) every field from
 * u32Width to u32Planes is 0. */
typedef struct {
    Uint32 u32Size;            /* in: bytes the caller's record holds */
    Uint32 u32Format;          /* the record's emImageFmtMode, as its number */
    Uint32 u32Width;           /* pixels per row as delivered: 2W for RAW_D and MON_D, else W; 0 without pixel layout */
    Uint32 u32Height;          /* rows as delivered (H); 0 without pixel layout */
    Uint32 u32PixelBytes;      /* bytes per pixel: B for RAW, MON, RAW_D, MON_D; 2 for RGB and YUV; 0 without pixel layout */
    Uint32 u32SampleBytes;     /* bytes per sample: B for RAW, MON, RAW_D, MON_D; 2 for RGB565 (one word); 1 for YUV */
    Uint32 u32SamplesPerPixel; /* 1; 2 for YUV (YUYV: Y, then U or V in turn) */
    Uint32 u32Stride;          /* bytes from the start of a row to the next: u32Width x u32PixelBytes */
    Uint32 u32Pictures;        /* pictures side by side in each row: 2 for RAW_D and MON_D, else 1; 0 without pixel layout */
    Uint32 u32Planes;          /* 1: one plane of packed pixels; 0: no pixel layout (JPEG, statistics, an unknown
                                * format, pixel bytes other than 1 or 2, a frame past 4 GiB): the data are
                                * u32Length bytes to decode or keep as they are */
    Uint32 u32Length;          /* bytes of a complete frame: the length the library accepts of a pixel format
                                * (u32Stride x u32Height), Senvora_frameLength for the others */
} SenvoraFrameLayout;

/* Fills layout (up to layout->u32Size bytes) for record cfg. A frame of a
 * pixel format is an image when it has u32Length bytes; one that does not (a
 * truncated frame delivered with force-read) is bytes only. (The Python
 * module's view of an RGB or YUV frame with u8PixelBytes 2 is longer than
 * the frame: its first u32Length bytes are the image.) Returns 0, or USB_CAMERA_BUFFER_ERROR when cfg
 * or layout is null or u32Size is below 8. Any thread; touches no camera. */
SENVORA_API Uint32 Senvora_frameLayout(const SenvoraCfg* cfg, SenvoraFrameLayout* layout);

/* ---- The boards this library takes (an addition) ----
 * The table of accepted boards is fixed when the library is built. A
 * configuration's u16Vid 0 opens the boards of the table; another value any
 * product of that vendor. */
typedef enum {
    SENVORA_BOARD_NOT_OURS = 0,   /* not in the table */
    SENVORA_BOARD_USB2 = 2,       /* a USB 2 board of the table */
    SENVORA_BOARD_USB3 = 3        /* a USB 3 board of the table */
} SenvoraBoardType;

/* Whether vendor/product id vid:pid is a board of the table, and of which
 * type. Any thread. */
SENVORA_API SenvoraBoardType Senvora_boardType(Uint16 vid, Uint16 pid);

/* Whether this process could open a board now. */
typedef enum {
    SENVORA_BOARD_NOT_PROBED = 0,     /* not asked (Senvora_listBoards with probe 0) */
    SENVORA_BOARD_AVAILABLE = 1,      /* it opens and its interface is free */
    SENVORA_BOARD_NO_PERMISSION = 2,  /* attached, but this user may not open it (docs/permissions.md) */
    SENVORA_BOARD_BUSY = 3,           /* another program or camera holds it */
    SENVORA_BOARD_GONE = 4,           /* not on the bus (unplugged, or no board with that index) */
    SENVORA_BOARD_UNREADABLE = 5      /* it is there but the open failed otherwise */
} SenvoraBoardAccess;

/* One accepted board on the bus. Starts with its own size. */
typedef struct {
    Uint32 u32Size;      /* bytes of each record (set in out[0] by the caller; written in each) */
    Uint32 u32Index;     /* its index for Senvora_open (the order the scan and the indexed open use) */
    Uint16 u16Vid;       /* vendor id */
    Uint16 u16Pid;       /* product id */
    Uint8 u8Bus;         /* USB bus number */
    Uint8 u8Address;     /* device address on that bus */
    Uint8 u8Type;        /* SenvoraBoardType (SENVORA_BOARD_NOT_OURS: taken by a vendor filter only) */
    Uint8 u8Access;      /* SenvoraBoardAccess */
} SenvoraBoardInfo;

/* Lists the boards an open with u16Vid vid accepts (0: the table's), in the
 * order of the indexed open, into out: up to max records, each
 * out[0].u32Size bytes long (a caller built against a shorter record sets
 * its size; at least 8). With probe non-zero, each board is opened and its
 * interface claimed for a moment to learn u8Access (a board another program
 * holds stays untouched); with 0 nothing is opened. Returns the number of
 * boards (which may exceed max), or -1 when libusb cannot start or list
 * devices, or out is given with an u32Size below 8. Own libusb context;
 * any thread; not concurrently with an open of the same board when probing. */
SENVORA_API Int32 Senvora_listBoards(Uint16 vid, Uint32 probe, SenvoraBoardInfo* out, Uint32 max);

/* Why board index (as Senvora_open counts boards for u16Vid vid) could or
 * could not be opened now: SENVORA_BOARD_AVAILABLE, _NO_PERMISSION, _BUSY,
 * _UNREADABLE, or SENVORA_BOARD_GONE when there is no board with that index
 * (or libusb cannot list devices). Opens and releases the board as
 * Senvora_listBoards does when probing. Any thread. */
SENVORA_API SenvoraBoardAccess Senvora_boardAccess(Uint16 vid, Uint32 index);

#ifdef __cplusplus
}

/* These three keep C++ linkage. */
SENVORA_API Uint32 Senvora_shot(SenvoraHandle useHandle);
SENVORA_API Uint32 Senvora_VRCMD(SenvoraHandle useHandle, Uint8 u8Command, Uint8 u8Direction, Uint16 u16Vvalue,
                                 Uint16 u16Index, Uint32 u32BufSize, Uint8* pu8Buf, Uint32* pu32DataNum);
SENVORA_API Uint32 Senvora_scan_old(Uint32* pUsbIdxArray, Uint16 useVID);
#endif

#undef SENVORA_REF
#endif
