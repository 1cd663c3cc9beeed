/* Shared type names, enumerations, records and status codes of the Senvora SDK.
 *
 * Every record here is shared with callers (C, C++ and Python through ctypes or
 * Cython) and keeps the platform's natural C layout; do not reorder fields. */
#ifndef SENVORA_COMMON_H
#define SENVORA_COMMON_H

#include <stdint.h>

typedef char Int8;
typedef uint8_t Uint8;
typedef uint16_t Uint16;
typedef int32_t Int32;
typedef uint32_t Uint32;
typedef int64_t Int64;
typedef uint64_t Uint64;
typedef int BOOL;

/* Image format of the stream. There is no value 7. */
typedef enum {
    FORMAT_MODE_RAW = 0,   /* raw sensor data, u8PixelBytes bytes per pixel */
    FORMAT_MODE_RGB = 1,   /* 2 bytes per pixel */
    FORMAT_MODE_YUV = 2,   /* 2 bytes per pixel */
    FORMAT_MODE_JPG = 3,   /* JPEG frames of variable length */
    FORMAT_MODE_MON = 4,   /* monochrome, u8PixelBytes bytes per pixel */
    FORMAT_MODE_RAW_D = 5, /* raw, twice the bytes of FORMAT_MODE_RAW */
    FORMAT_MODE_MON_D = 6, /* monochrome, twice the bytes of FORMAT_MODE_MON */
    FORMAT_MODE_STATS = 8  /* statistics frame; set on delivered frames, never configured */
} format_mode;

/* Sensor register addressing: register address width x value width. */
typedef enum {
    I2C_MODE_8_8 = 0,
    I2C_MODE_8_16 = 1,
    I2C_MODE_16_8 = 2,
    I2C_MODE_16_16 = 3,
    I2C_MODE_16_32 = 4 /* needs USB firmware 3.20 or a later 3.x */
} i2c_mode;

/* Camera configuration: given to open and setCamCfg, reported by getSensorCfg,
 * and carried by every frame (u32Size then counts the frame's valid bytes). */
typedef struct {
    Uint32 u32CameraType;     /* caller's model number, copied into frames */
    Uint16 u16Vid;            /* in: vendor id to accept (0: built-in table); out: opened vendor id */
    Uint32 u32Width;          /* 1 to 65535 */
    Uint32 u32Height;         /* 1 to 65535 */
    Uint8 u8PixelBytes;       /* 1 or 2 */
    Uint8 u8PixelBits;        /* stored and reported, never tested */
    Uint32 u32I2cAddr;        /* sensor I2C device address */
    Uint32 u32Size;           /* in a frame: valid image bytes */
    Uint8 usbType;            /* out: device USB type 1 to 4 */
    i2c_mode emI2cMode;       /* sensor register family */
    format_mode emImageFmtMode; /* image format */
    Uint32 u32TransLvl;       /* 0: 131072-byte transfers; 1..128: u32TransLvl x 2048 bytes */
} SenvoraCfg;

/* One frame slot; what read and getSingleFrame hand out. The data belongs to
 * the camera and stays valid until the slot is released (del, flush),
 * the camera is reconfigured or closed. */
typedef struct {
    SenvoraCfg stImagePara;   /* configuration at commit; stImagePara.u32Size = data length */
    Uint64 u64Time;           /* host time in 100 ns units since 1970, board time, or 0 */
    Uint8* pu8ImageData;      /* the slot's buffer */
} SenvoraOutData;

/* One scan result: 17 bytes, no padding. */
#pragma pack(push, 1)
typedef struct {
    Uint8 u8UsbIndex;         /* index to pass to Senvora_open */
    Uint8 u8SerialNum[16];    /* raw serial bytes from the board's user data, not terminated */
} SenvoraIndexinfo;
#pragma pack(pop)

/* Clock synchronisation records (little-endian on the wire). */
typedef struct {
    Int64 s64C0;              /* board counter as read */
    Int64 s64U0;              /* host time, 100 ns units since 1601-01-01 UTC */
} UTC_PARA_IN;

typedef struct {
    Int64 s64C0;              /* board clock counter */
    double f64A;
    double f64B;
} UTC_PARA_OUT;

/* Status codes. 0 is success; every failure lies in 0xFF01..0xFF71. */
#define USB_CAMERA_NO_ERROR                     0x0000
#define USB_CAMERA_USB_CREATE_ERROR             0xFF01
#define USB_CAMERA_USB_SET_CONTEXT_ERROR        0xFF02
#define USB_CAMERA_VR_COMMAND_ERROR             0xFF03
#define USB_CAMERA_USB_VERSION_ERROR            0xFF04
#define USB_CAMERA_BUFFER_ERROR                 0xFF05
#define USB_CAMERA_NOT_FOUND_DEVICE_ERROR       0xFF06
/* Additions of this library (not among the board family's original codes). */
#define USB_CAMERA_DEVICE_BUSY_ERROR            0xFF07  /* the board is in use by another program */
#define USB_CAMERA_DEVICE_GONE_ERROR            0xFF08  /* the board was disconnected */
#define USB_CAMERA_USBFS_MEMORY_ERROR           0xFF09  /* an addition: the kernel's usbfs memory limit leaves no room for the transfers */
#define USB_CAMERA_I2C_BIT_ERROR                0xFF0B
#define USB_CAMERA_I2C_NACK_ERROR               0xFF0C
#define USB_CAMERA_I2C_TIMEOUT                  0xFF0D
#define USB_CAMERA_USB_TASK_ERROR               0xFF20
#define USB_CAMERA_DATA_OVERFLOW_ERROR          0xFF21
#define USB_CAMERA_DATA_LACK_ERROR              0xFF22
#define USB_CAMERA_FIFO_FULL_ERROR              0xFF23
#define USB_CAMERA_DATA_LEN_ERROR               0xFF24
#define USB_CAMERA_FRAME_INDEX_ERROR            0xFF25
#define USB_CAMERA_USB_TIMEOUT_ERROR            0xFF26
/* Additions of the capture life cycle (capture_session.h). */
#define USB_CAMERA_INTERRUPTED                  0xFF27  /* an addition: the wait was ended by Senvora_interruptCapture, a stop or a close */
#define USB_CAMERA_CAPTURE_BUSY_ERROR           0xFF28  /* an addition: another thread's call holds the camera's capture; call again */
#define USB_CAMERA_READ_EMPTY_ERROR             0xFF30
#define USB_CAMERA_DEL_EMPTY_ERROR              0xFF31
#define USB_CAMERA_SIZE_EXCEED_ERROR            0xFF51
#define USB_USERDATA_ADDR_ERROR                 0xFF61
#define USB_USERDATA_LEN_ERROR                  0xFF62
#define USB_BOARD_FW_VERSION_NOT_SUPPORT_ERROR  0xFF71

/* An addition: whether a capture result word (Senvora_captureImage,
 * Senvora_shot, the assemblers) is a status rather than a frame count
 * (0..255). The one split of that word. Any thread. */
static inline int Senvora_isCaptureStatus(Uint32 result) { return result > 255; }

#endif
