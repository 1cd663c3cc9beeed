/* senvora_emu: emulated camera boards on an emulated USB bus.
 *
 * The emulator puts camera boards on a umockdev test bed, so that the real
 * libusb-1.0 (and so libsenvora, or any other libusb program) sees them as
 * attached USB devices. Each board answers the vendor requests of the camera
 * boards (firmware version, stream start/stop, clock, register families,
 * user data), keeps sensor register files and a CPLD register map, and streams
 * generated frames on bulk endpoint 0x82.
 *
 * Use in a process: the process must run with the umockdev preload in
 * LD_PRELOAD (see docs/emulator.md; tests get it from the build). Call
 * senvora_emu_new(), add boards, then use libusb as usual. Boards are served
 * on umockdev's worker thread; every function below may be called from any
 * thread (each takes the board's own lock). Nothing here is async-signal-safe.
 *
 * Integers are fixed-width and records are plain C structs so that ctypes
 * (emulator/python/senvora_emu.py) can mirror them. */
#ifndef SENVORA_EMU_H
#define SENVORA_EMU_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SENVORA_EMU_MAX_SENSORS 4
#define SENVORA_EMU_USERDATA_SIZE 1024
#define SENVORA_EMU_LOG_DATA_MAX 256
#define SENVORA_EMU_LOG_MAX 16384  /* log entries kept; at the limit the oldest half goes */

/* Stream framing. */
#define SENVORA_EMU_FRAMING_MARKER 0   /* 512-byte packets, marker packet after each frame */
#define SENVORA_EMU_FRAMING_HEADER 1   /* 16384-byte packets with a 16-byte header each */

/* Frame sources. */
#define SENVORA_EMU_SOURCE_PATTERN 0   /* generated test pattern with the frame number drawn in */
#define SENVORA_EMU_SOURCE_JPEG 1      /* real JPEG images of the configured size */
#define SENVORA_EMU_SOURCE_STATS 2     /* statistics frames (marker kind 1) */
#define SENVORA_EMU_SOURCE_CALLER 3    /* frames queued with senvora_emu_board_push_frame */

/* Link pacing (senvora_emu_board_config.link): the throughput the board's
 * bulk stream is limited to. */
#define SENVORA_EMU_LINK_NONE 0        /* as fast as the host reads (the default) */
#define SENVORA_EMU_LINK_USB2 1        /* a high-speed link: about 40 MB/s */
#define SENVORA_EMU_LINK_USB3 2        /* a SuperSpeed link: about 400 MB/s */

/* Bulk transport faults (senvora_emu_board_bulk_fault). */
#define SENVORA_EMU_BULK_HOLD 0        /* send nothing for param milliseconds (host transfers time out) */
#define SENVORA_EMU_BULK_ZERO_LENGTH 1 /* the next count bulk URBs complete with 0 bytes */
#define SENVORA_EMU_BULK_SHORT 2       /* the next count bulk URBs complete after param bytes (a short packet) */
#define SENVORA_EMU_BULK_STALL 3       /* the next count bulk URBs complete with -EPIPE (endpoint stall) */

/* Stream content faults (senvora_emu_board_stream_fault), applied by the
 * stream generator to frames from_frame .. from_frame + count - 1. */
#define SENVORA_EMU_STREAM_COUNTER_GAP 0 /* skip param counter values before each such frame */
#define SENVORA_EMU_STREAM_TRUNCATE 1    /* send param bytes fewer than the frame has */
#define SENVORA_EMU_STREAM_OVERSIZE 2    /* send param bytes more than the frame has */
#define SENVORA_EMU_STREAM_MISFRAME 3    /* marker: marker at a non-packet-aligned offset;
                                            header: no end-of-frame bit, frame id not toggled */
#define SENVORA_EMU_STREAM_JPEG_NO_SOI 4 /* JPEG without its start-of-image marker */
#define SENVORA_EMU_STREAM_JPEG_NO_EOI 5 /* JPEG without its end-of-image marker */
#define SENVORA_EMU_STREAM_NO_TOGGLE 6   /* header: the frame keeps the previous frame id */
#define SENVORA_EMU_STREAM_ZERO_LENGTH 7 /* a zero-length packet follows the frame */
#define SENVORA_EMU_STREAM_SHORT_TRANSFER 8 /* marker: a zero-length packet after param data
                                               packets (0: half the frame); header: packet
                                               number param carries only 1000 payload bytes */

/* One emulated USB bus (a umockdev test bed). */
typedef struct senvora_emu senvora_emu;
/* One board on it; owned by its bus, valid until senvora_emu_free. */
typedef struct senvora_emu_board senvora_emu_board;

/* A board's configuration. Fill it with senvora_emu_board_config_init, then
 * change fields. All fields are read once, by senvora_emu_add_board. */
typedef struct {
    uint16_t vid;                 /* idVendor */
    uint16_t pid;                 /* idProduct */
    uint16_t bcd_device;          /* bcdDevice (the library's status translation needs > 0x17) */
    uint16_t bcd_usb;             /* bcdUSB */
    uint32_t speed;               /* link speed in Mbit/s: 5000 (SuperSpeed) or 480 (high speed) */
    uint32_t busnum;              /* USB bus number 1..255; 0: 2 for 5000, 1 for 480 */
    uint8_t serial[16];           /* the last 16 bytes of the user data */
    uint8_t fw_major;             /* reply to request 0x80, byte 0 */
    uint8_t fw_minor;             /* reply to request 0x80, byte 1 */
    uint8_t has_cpld;             /* 1: a CPLD answers at I2C address 0x46 */
    uint8_t cpld_version;         /* CPLD register 0 */
    uint8_t cpld_year;            /* CPLD register 5 (two digits) */
    uint8_t cpld_month;           /* CPLD register 6 */
    uint8_t cpld_day;             /* CPLD register 7 */
    uint8_t sensor_count;         /* sensors on the I2C bus, 0..SENVORA_EMU_MAX_SENSORS */
    uint8_t sensor_addr[SENVORA_EMU_MAX_SENSORS];     /* their 8-bit I2C device addresses */
    uint8_t sensor_reg_bits[SENVORA_EMU_MAX_SENSORS]; /* register address width: 8 or 16 */
    /* The stream. */
    uint32_t framing;             /* SENVORA_EMU_FRAMING_* */
    uint32_t source;              /* SENVORA_EMU_SOURCE_* */
    uint32_t format;              /* format_mode of common.h */
    uint32_t width;               /* frame width in pixels */
    uint32_t height;              /* frame height in pixels */
    uint32_t pixel_bytes;         /* 1 or 2 */
    double fps;                   /* frame rate; 0: as fast as the host takes data */
    uint32_t link;                /* SENVORA_EMU_LINK_*: throughput limit of the bulk stream */
    uint32_t reserved;            /* 0 */
} senvora_emu_board_config;

/* One control transfer as it reached the board. */
typedef struct {
    uint8_t bmRequestType;
    uint8_t bRequest;
    uint16_t wValue;
    uint16_t wIndex;
    uint16_t wLength;
    int32_t status;               /* 0, or the negative errno the URB completed with (-EPIPE: stall) */
    uint32_t actual;              /* bytes moved in the data stage */
    uint8_t data[SENVORA_EMU_LOG_DATA_MAX]; /* the first min(actual, 256) bytes sent or returned */
} senvora_emu_request;

/* A board's stream state. */
typedef struct {
    uint32_t streaming;           /* 1: the board sends frames (started and not stopped) */
    uint32_t trigger_mode;        /* 1: external-trigger mode (CPLD register 8) */
    uint32_t urbs_pending;        /* bulk IN URBs the host has queued and not yet got back */
    uint32_t triggers_pending;    /* triggers not yet turned into frames */
    uint64_t frames_sent;         /* frames whose last byte went to the host */
    uint64_t bytes_sent;          /* stream bytes that went to the host */
    uint64_t urbs_completed;      /* bulk IN URBs completed (any status) */
    uint64_t frames_dropped;      /* paced streams: frames lost because the host had no bulk
                                     URB queued for longer than the board's FIFO holds */
} senvora_emu_stream_state;

/* The board clock. */
typedef struct {
    int64_t counter;              /* now, in 100 ns ticks of CLOCK_MONOTONIC */
    int64_t c0;                   /* s64C0 of the last 0xB1 record */
    int64_t u0;                   /* s64U0 of the last 0xB1 record */
    int64_t board_time;           /* u0 + (counter - c0), 0 before any 0xB1 */
    uint32_t synced;              /* 1 once a 0xB1 record arrived */
    uint32_t sync_count;          /* 0xB1 records received */
} senvora_emu_clock;

/* Fills *cfg with a preset: "usb2" (entry 1 of the accepted table, high
 * speed, CPLD 40 dated 21-06-06, firmware 3.20), "usb2b" (entry 2, older:
 * CPLD 20 dated 18-01-01, firmware 2.10, bcdDevice 0x0010), "usb3" (entry 3,
 * SuperSpeed, header framing), "usb3m" (entry 4, SuperSpeed, marker framing).
 * A null preset means "usb2". All presets stream 640 x 480 RAW, 1 byte per
 * pixel, as fast as the host takes data, with one sensor at 0x36 (16-bit
 * registers). Returns 0, or -1 for an unknown preset (*cfg then holds "usb2"). */
int senvora_emu_board_config_init(senvora_emu_board_config* cfg, const char* preset);

/* Sets one field of *cfg from text, as the runner's key=value options do
 * (keys in docs/emulator.md: vid, pid, bcd_device, bcd_usb, speed, bus, serial,
 * fw, cpld, cpld_version, cpld_date, sensor, framing, source, format, width,
 * height, pixel_bytes, fps, link). Returns 0, or -1 for an unknown key or a bad value. */
int senvora_emu_board_config_set(senvora_emu_board_config* cfg, const char* key, const char* value);

/* Creates an emulated bus (a umockdev test bed) and points this process's
 * umockdev preload at it (UMOCKDEV_DIR). One bus per process at a time.
 * Returns the bus, or null when the test bed cannot be created. */
senvora_emu* senvora_emu_new(void);

/* Removes every device, stops serving and frees the bus and its boards.
 * Hosts must have closed their device handles first. Null is ignored. */
void senvora_emu_free(senvora_emu* emu);

/* The test bed's root directory (the UMOCKDEV_DIR that other processes need
 * to see this bus); valid until senvora_emu_free. */
const char* senvora_emu_root_dir(senvora_emu* emu);

/* usbfs memory, as the kernel keeps it: the memory of the transfers in
 * flight (buffers outside mapped usbfs memory, plus about 512 bytes each) and
 * of mapped usbfs memory (libusb_dev_mem_alloc) counts against one limit for
 * the whole bus. Past it a submission fails with LIBUSB_ERROR_NO_MEM and a
 * mapping is refused (ENOMEM). senvora_emu_set_usbfs_memory_mb sets the
 * limit in MiB as usbcore.usbfs_memory_mb does (default 16; 0: no limit).
 * senvora_emu_set_usbfs_mmap(emu, 0) refuses every mapping with ENODEV, as a
 * kernel without usbfs mmap does, and 1 allows them again (the default).
 * Both return 0, or -1 for a null bus. Mappings are offered to the process
 * that owns the bus; other processes' mappings are refused (ENODEV).
 * senvora_emu_usbfs_memory_used returns the bytes counted now (0 for a null
 * bus). Any thread. */
int senvora_emu_set_usbfs_memory_mb(senvora_emu* emu, uint32_t mb);
int senvora_emu_set_usbfs_mmap(senvora_emu* emu, int allowed);
uint64_t senvora_emu_usbfs_memory_used(senvora_emu* emu);

/* Adds a board at the end of libusb's device list. Returns the board, or
 * null when the configuration is invalid (speed not 5000/480, size or pixel
 * bytes 0, more than 4 sensors) or the device cannot be added. */
senvora_emu_board* senvora_emu_add_board(senvora_emu* emu, const senvora_emu_board_config* cfg);
/* The same, with allowed 0: a board this user may not open from the moment
 * it is on the bus (its node is made with mode 0, as udev makes a node that
 * a rule refuses), not one refused a moment after it appeared. */
senvora_emu_board* senvora_emu_add_board_access(senvora_emu* emu, const senvora_emu_board_config* cfg, int allowed);

/* Adds a board that replays the recording at path (written by the camera
 * library's Senvora_setRecordFile or senvora-capture --record; format in
 * docs/recording-format.md) at the end of the device list: it enumerates
 * with the recorded descriptors, answers control requests with the recorded
 * answers and sends the recorded bulk transfers byte for byte with their
 * statuses, at their recorded times (timed 1: the first when the host first
 * asks) or as fast as the host reads (timed 0). Returns 0, or -1 with a
 * message in error (error_len bytes, may be null) when the file cannot be
 * read or is not a complete, undamaged recording of a version this emulator
 * reads. A replaying board is not a senvora_emu_board: it has no request
 * log, memories or faults. */
int senvora_emu_add_replay(senvora_emu* emu, const char* path, int timed, char* error, size_t error_len);

/* Adds a device that is not a camera board (any vendor/product) at the end
 * of the device list: it enumerates with a bulk interface and stalls every
 * request. speed is 5000 or 480. Returns 0, or -1. */
int senvora_emu_add_device(senvora_emu* emu, uint16_t vid, uint16_t pid, uint32_t speed);

/* The board's bus number and device address; either pointer may be null. Returns 0. */
int senvora_emu_board_address(senvora_emu_board* board, uint8_t* busnum, uint8_t* devnum);

/* Unplugs the board: its device disappears from the bus; pending bulk URBs
 * complete with -EPROTO, as a kernel fails them (libusb:
 * LIBUSB_TRANSFER_ERROR), pending control URBs with -ENODEV, and further
 * ioctls fail with ENODEV (LIBUSB_ERROR_NO_DEVICE). The board object
 * and its state stay readable. Returns 0, or -1 when already unplugged. */
int senvora_emu_board_unplug(senvora_emu_board* board);

/* Plugs an unplugged board in again, as a board powered up anew: a new
 * board with the old one's configuration (its current geometry, format and
 * rate) and fresh state arrives at the end of the bus, by hotplug for the
 * libusb contexts alive, with a new device address. The old board object
 * stays readable. Returns the new board, or null when board is still
 * plugged in or the device cannot be added. */
senvora_emu_board* senvora_emu_board_replug(senvora_emu* emu, senvora_emu_board* board);

/* allowed 0: opening the board's device node fails with EACCES (libusb:
 * LIBUSB_ERROR_ACCESS); 1: opening is allowed again. Handles already open
 * keep working. Returns 0, or -1. */
int senvora_emu_board_set_access(senvora_emu_board* board, int allowed);

/* ---- request log: every control transfer, in arrival order (the last
 * SENVORA_EMU_LOG_MAX at most: when the log is full its oldest half is
 * dropped, so indices move; clear it before the requests you check) ---- */

/* Number of logged control transfers. */
size_t senvora_emu_board_log_count(senvora_emu_board* board);
/* Copies entry i into *out. Returns 0, or -1 when i is out of range. */
int senvora_emu_board_log_get(senvora_emu_board* board, size_t i, senvora_emu_request* out);
/* Forgets every logged transfer. */
void senvora_emu_board_log_clear(senvora_emu_board* board);

/* ---- board memories ---- */

/* Sensor register reg of the sensor at I2C address addr (reg is cut to the
 * sensor's register width). Returns 0, or -1 when no sensor has that address. */
int senvora_emu_board_sensor_read(senvora_emu_board* board, uint8_t addr, uint16_t reg, uint32_t* val);
int senvora_emu_board_sensor_write(senvora_emu_board* board, uint8_t addr, uint16_t reg, uint32_t val);

/* CPLD register reg (0..255). Writing from here changes the value only; it
 * does not act like a host write (no stream start/stop). Returns 0, or -1
 * when the board has no CPLD. */
int senvora_emu_board_cpld_read(senvora_emu_board* board, uint8_t reg, uint8_t* val);
int senvora_emu_board_cpld_write(senvora_emu_board* board, uint8_t reg, uint8_t val);

/* len bytes of user data at addr. Returns 0, or -1 when addr + len > 1024. */
int senvora_emu_board_userdata_read(senvora_emu_board* board, uint16_t addr, void* buf, size_t len);
int senvora_emu_board_userdata_write(senvora_emu_board* board, uint16_t addr, const void* buf, size_t len);

/* Copies the board clock into *out. Returns 0. */
int senvora_emu_board_clock(senvora_emu_board* board, senvora_emu_clock* out);

/* ---- the stream ---- */

/* Copies the stream state into *out. Returns 0. */
int senvora_emu_board_stream_state(senvora_emu_board* board, senvora_emu_stream_state* out);

/* Changes the frame geometry and format of the stream; takes effect at the
 * next frame. Returns 0, or -1 for a size or pixel byte count of 0. */
int senvora_emu_board_set_format(senvora_emu_board* board, uint32_t width, uint32_t height,
                                 uint32_t pixel_bytes, uint32_t format);
/* Changes the frame source (SENVORA_EMU_SOURCE_*), from the next frame. Returns 0, or -1. */
int senvora_emu_board_set_source(senvora_emu_board* board, uint32_t source);
/* Changes the frame rate (0: as fast as the host takes data). Returns 0, or -1 for a negative rate. */
int senvora_emu_board_set_fps(senvora_emu_board* board, double fps);

/* Queues one frame of len bytes for SENVORA_EMU_SOURCE_CALLER (copied).
 * Returns 0, or -1. */
int senvora_emu_board_push_frame(senvora_emu_board* board, const void* data, size_t len);

/* The exact image bytes of frame number n (0 for the first frame the board
 * sends) of the pattern source at the current geometry: copies up to cap
 * bytes into buf (buf may be null with cap 0) and returns the frame's length. */
size_t senvora_emu_board_expected_frame(senvora_emu_board* board, uint64_t n, void* buf, size_t cap);

/* An external trigger: in trigger mode the board sends one frame. Returns 0,
 * or -1 when the board is unplugged. */
int senvora_emu_board_trigger(senvora_emu_board* board);

/* ---- fault injection ---- */

/* Stalls (-EPIPE) the next count control transfers; with bRequest >= 0 only
 * those with that request code. count 0 clears. Returns 0. */
int senvora_emu_board_stall_control(senvora_emu_board* board, uint32_t count, int32_t bRequest);

/* The next count control transfers (only those with request code bRequest
 * when bRequest >= 0) get no answer at all: the URB stays pending until the
 * host discards it (libusb's timeout) and then completes with -ENOENT; the
 * log records it with status -ETIMEDOUT (-110). count 0 clears. Returns 0. */
int senvora_emu_board_hold_control(senvora_emu_board* board, uint32_t count, int32_t bRequest);

/* The next count device-to-host control transfers that succeed (only those
 * with request code bRequest when bRequest >= 0) return at most length
 * bytes (0: none). count 0 clears. Returns 0. */
int senvora_emu_board_short_control(senvora_emu_board* board, uint32_t count, int32_t bRequest,
                                    uint32_t length);

/* The status byte of register reads: 0 normal; 6, 7, 10 (or any value) are
 * reported in every register read reply until set back to 0. Returns 0. */
int senvora_emu_board_set_i2c_status(senvora_emu_board* board, uint8_t status);

/* The status byte of register reads of I2C device addr: of register reg
 * only (as the request carries it: the high byte of wIndex for 8-bit
 * register families, wIndex for 16-bit ones), or of every register of the
 * device when reg < 0. A register's setting wins over the device's; the
 * board-wide status of senvora_emu_board_set_i2c_status wins over both.
 * status 0 removes the setting. Returns 0. */
int senvora_emu_board_set_i2c_status_at(senvora_emu_board* board, uint8_t addr, int32_t reg, uint8_t status);

/* A bulk transport fault SENVORA_EMU_BULK_*; count and param as described
 * there. Returns 0, or -1 for an unknown kind. */
int senvora_emu_board_bulk_fault(senvora_emu_board* board, uint32_t kind, uint32_t count, uint32_t param);

/* A stream content fault SENVORA_EMU_STREAM_* on frames from_frame ..
 * from_frame + count - 1 (count 0: every frame from from_frame on; frame
 * numbers as in senvora_emu_board_expected_frame); param 0 takes the kind's
 * default (1 counter value, 1 byte, a 100-byte misalignment). Returns 0, or -1
 * for an unknown kind. */
int senvora_emu_board_stream_fault(senvora_emu_board* board, uint32_t kind, uint64_t from_frame,
                                   uint32_t count, uint32_t param);

#ifdef __cplusplus
}
#endif

#endif
