/* The camera class: the one implementation of UsbCameraLib and all state of
 * one camera board. Its members are defined over several units named by
 * concern (camera_open.cpp, camera_registers.cpp, frame_queue.cpp, ...); the
 * image stream's own state is a StreamState (stream_state.h) that the frame
 * assemblers work on.
 *
 * The class has three groups: the documented members and fields, public
 * (white-box tests reach them without USB); a few accessors the library's
 * own units use; and everything else private, reached by the library's
 * free functions named in the friend block. Applications never see this
 * header. */
#ifndef SENVORA_GJUSBCAMERALIB_H
#define SENVORA_GJUSBCAMERALIB_H

#include <atomic>
#include <cstdint>
#include <libusb.h>

#include "UsbCameraLib.h"
#include "capture_session.h"
#include "frame_sink.h"
#include "senvora_controller.h"
#include "slot_buffer.h"
#include "stream_state.h"

struct SenvoraRecorder;

/* One accepted vendor/product pair. */
typedef struct {
    uint16_t idVendor;
    uint16_t idProduct;
} USB_ID_T;

/* The accepted-board table: entries 0 and 1 are USB 2 boards under our own
 * vendor id, entries 2 and 3 USB 3 boards under 0x04B4; entry 3 streams
 * marker-framed at any speed. Set at build time (CMake cache variables
 * SENVORA_USB2_VID, SENVORA_USB2_PID_1, ..., through the generated
 * senvora_board_ids.h); defined and read in board_table.cpp. */
extern USB_ID_T senvora_usb_ids[4];
extern uint32_t senvora_usb_ids_num;

/* The driver-info record behind m_vdDriverInfo. */
typedef struct {
    void* USB_handle;      /* the open libusb_device_handle, null when none */
    Uint8 u8DeviceNum;     /* index given to open; 0xFF while a scan uses the record */
    int iHWnd;             /* 0; -1 while a scan uses the record */
} USB2DriverInfo;

typedef struct {
    Uint32 version;
    Uint32 year;           /* two digits */
    Uint32 mouth;          /* month */
    Uint32 day;
} cpld_info_t;

typedef struct {
    Uint32 usb_fw_version; /* major << 8 | minor */
    Uint32 device_type;    /* 1..3 from getUsbType */
    Uint32 interface_type; /* 2 or 3 from getUsbType */
    Uint32 vendor_id;
    Uint32 product_id;
} usb_info_t;

typedef struct {
    bool hasCpld;
    cpld_info_t cpld_info;
    usb_info_t usb_info;
} device_info_t;

#define SENVORA_RING_SIZE 32      /* bulk transfers in flight */
#define SENVORA_FIFO_SLOTS 6      /* frame slots of the queue */
#define SENVORA_STREAM_EP 0x82    /* bulk IN endpoint 2 */
#define SENVORA_CPLD_ADDR 0x46    /* the board's CPLD on the I2C bus */

/* Host time in 100 ns units since 1970-01-01 UTC; -1 when the clock fails. */
int64_t gettimestamp();
/* Host time in 100 ns units since 1601-01-01 UTC. */
void func_Filetime(int64_t* filetime_int64);
/* Index of the 0xD9 of the last 0xFF 0xD9 pair when data starts with
 * 0xFF 0xD8, else -1. */
int checkJPG(const Uint32& length, Uint8* data);
/* Prints "usb version:%d.%d\n" for a bcdUSB value. */
void printUSBVersion(uint16_t bcdUSB);

class GjUsbCameraLib;

/* Whether a board's marker frames carry its own time (firmware and CPLD
 * date qualify; camera_clock.cpp). */
bool board_clock_qualifies(const device_info_t& info);

/* The camera's frame queue as the assemblers' sink (frame_sink.h): the slot
 * at m_u32WriteIndex, and its commit through FillImagePara and commitFrame.
 * frame_queue.cpp. Producer side. */
class CameraFrameSink final : public FrameSink {
public:
    explicit CameraFrameSink(GjUsbCameraLib& cam) : cam_(cam) {}
    Uint8* slot() override;
    void commit(Uint32 size, Uint64 time, bool statistics) override;

private:
    GjUsbCameraLib& cam_;
};

class GjUsbCameraLib : public UsbCameraLib {
public:
    GjUsbCameraLib();
    ~GjUsbCameraLib() override;

    /* The 39 operations, in slot order. */
    Uint32 open(SenvoraCfg* pstUseCfg) override;
    Uint32 close() override;
    Uint32 capture() override;
    Uint32 read(SenvoraOutData*& pstFrameData) override;
    Uint32 del() override;
    Uint32 flush() override;
    Uint32 available() override;
    Uint32 writeSensorReg(Uint32 u32RegAddr, Uint32 u32Val) override;
    Uint32 readSensorReg(Uint32 u32RegAddr, Uint32* pu32Val) override;
    Uint32 getSensorCfg(SenvoraCfg* pstUseCfg) override;
    Uint32 scan(Uint32* pu32UsbIdxArray, Uint16 u16UseVID) override;
    Uint32 scan(SenvoraIndexinfo* pstUsbIdxArray) override;
    Uint32 open(SenvoraCfg* pstUseCfg, Uint32 u32UsbIndex) override;
    Uint32 beginCapture() override;
    Uint32 endCapture() override;
    Uint32 shot() override;
    Uint32 writeReg_8_8(Uint32 u32ShipAddr, Uint32 u32RegAddr, Uint32 u32Val) override;
    Uint32 readReg_8_8(Uint32 u32ShipAddr, Uint32 u32RegAddr, Uint32* pu32Val) override;
    Uint32 writeReg_8_16(Uint32 u32ShipAddr, Uint32 u32RegAddr, Uint32 u32Val) override;
    Uint32 readReg_8_16(Uint32 u32ShipAddr, Uint32 u32RegAddr, Uint32* pu32Val) override;
    Uint32 writeReg_16_8(Uint32 u32ShipAddr, Uint32 u32RegAddr, Uint32 u32Val) override;
    Uint32 readReg_16_8(Uint32 u32ShipAddr, Uint32 u32RegAddr, Uint32* pu32Val) override;
    Uint32 writeReg_16_16(Uint32 u32ShipAddr, Uint32 u32RegAddr, Uint32 u32Val) override;
    Uint32 readReg_16_16(Uint32 u32ShipAddr, Uint32 u32RegAddr, Uint32* pu32Val) override;
    Uint32 writeReg_16_32(Uint32 u32ShipAddr, Uint32 u32RegAddr, Uint32 u32Val) override;
    Uint32 readReg_16_32(Uint32 u32ShipAddr, Uint32 u32RegAddr, Uint32* pu32Val) override;
    Uint32 SendVRCommand(Uint8 u8Command, Uint8 u8Direction, Uint16 u16Value, Uint16 u16Index,
                         Uint32 u32BufSize, Uint8* pu8Buf, Uint32* pu32DataNum) override;
    void enableForceRead() override;
    void disableForceRead() override;
    Uint32 readUserData(Uint16 u16Addr, Uint8 u8Len, Uint8* pu8Data) override;
    Uint32 writeUserData(Uint16 u16Addr, Uint8 u8Len, Uint8* pu8Data) override;
    Uint32 softTrigger() override;
    Uint32 isFrameReady() override;
    Uint32 getSingleFrame(SenvoraOutData*& pstFrameData, int time_out) override;
    Uint32 setMode(int mode) override;
    Uint32 getUsbType(Uint8* pu8DevUsbType, Uint8* pu8InfUsbType) override;
    Int32 registerCtrls(Control* controls, Uint32 controls_length) override;
    Int32 setCtrl(const char* func_name, Int64 val, void* userdata) override;
    Uint32 setCamCfg(SenvoraCfg* pstUseCfg) override;

    /* ---- the documented non-virtual members, by unit ---- */

    /* Open and configuration (camera_open.cpp). */
    Uint32 InitUsbContext(Int32 s32DriverType, void* USB_handle, Uint8& usbType,
                          Uint8 u8DeviceNum, const Int8* ps8DriverName);
    Uint32 InitCameraPara(SenvoraCfg* pstUseCfg);
    Uint32 InitVideoBuff();
    Uint32 USB_GetBufferSize(Uint32 u32FrameSize);
    void GetDeviceInfo();
    bool detectCpld();
    libusb_device_handle* NewCyUSBDevice(USB2DriverInfo* pstDriverInfo);

    /* Register access (camera_registers.cpp). */
    Uint32 writeReg(Uint32 u32ShipAddr, Uint32 u32RegAddr, Uint32 u32Val);
    Uint32 readReg(Uint32 u32ShipAddr, Uint32 u32RegAddr, Uint32* pu32Val);
    Uint32 CheckI2cStatus(Uint8 u8Status, Uint32 u32RetValIn);

    /* Transfer ring: the completion callback (transfer_ring.cpp) and the
     * cancellation of the transfers (capture_cycle.cpp). */
    static void LIBUSB_CALL read_callback(libusb_transfer* transfer);
    void cancel_libusb_transfer();

    /* Frame assembly (decode_marker.cpp, decode_header.cpp, frame_format.cpp):
     * the decoders forward to stream_assemble_marker/_header on the stream
     * state. */
    BOOL IsMarker(Uint8* pu8Data);
    Uint32 DecodeFrameUseMarker(Uint8* pu8Data, Int32 s32DataLen, Uint32& u32Lenbase,
                                Uint8& u8FrameFinishFlag);
    void FillImagePara(SenvoraCfg* pstUseCfg, Uint8* pu8UseMarker);
    Uint32 DecodeFrameUseUVC(Uint8* pu8Data, Int32 s32DataLen, Uint32& u32Lenbase,
                             Uint8& u8FrameFinishFlag);

    /* Clock (camera_clock.cpp). */
    void syncTimer(bool flag);
    void AssignTimeStamp(Uint8* pu8TmpData);

    /* Trigger and single-frame modes (trigger.cpp). */
    Uint32 supportSingleMode();
    Uint32 beginCaptureOneShot(int time_out);
    Uint32 getSingleFrame2(SenvoraOutData*& pstFrameData, int time_out);
    Uint32 clearImageFlag();

    /* Controls (camera_controls.cpp). */
    Uint32 InitController();

    /* ---- additions: narrow accessors for the library's own units ---- */

    /* The image stream: framing, format, settings, frame in progress,
     * statistics (stream_state.h). Written by the thread running capture
     * and by the set-up calls holding the camera; its statistics are
     * atomics read on any thread. The frame assemblers, the session and
     * the statistics work on it; white-box tests and the assembler
     * benchmark drive it directly. */
    StreamState& streamState() { return stream; }
    const StreamState& streamState() const { return stream; }
    /* The recording made since open, null when none (recorder.h). Read on
     * the thread of any call; written by open and close only. */
    SenvoraRecorder* recorder() const { return m_pRecorder; }
    /* The camera's own libusb context, null for libusb's default one
     * (usb_context.h). Written by usb_context_acquire/_release only. */
    libusb_context* usbContext() const { return m_usbContext; }
    /* Submitted transfers whose callback has not run (any thread). */
    Uint32 transfersInFlight() const { return m_u32TransfersInFlight.load(); }
    /* Where the ring's buffers live: 0 ordinary memory, 1 usbfs memory
     * (SenvoraStreamStats::u32TransferMemory); any thread. */
    Uint32 transferMemory() const { return m_u32TransferMemory.load(std::memory_order_relaxed); }

    /* ---- the documented fields, in declaration order ----
     * Written by the thread of the call that changes them (open, the
     * set-up calls, or the thread running capture, as each line says);
     * the camera is shared between threads only through the queue indices
     * and the session word. The capture flags between them
     * (end_capture_Flag after read_ready_Flag, begin_capture_Flag and
     * begin_capture_one_shot_Flag after m_bLockFlag, m_u32ShotFlag after
     * m_pu8VideoDataFifo, drop_data at the end) are bits of the capture
     * session's one word (capture_session.h), private below. */
    Uint8 transfer_index;                 /* ring position the next completion fills; read_callback (event thread) */
    Uint8* contextOutput[SENVORA_RING_SIZE]; /* buffer completed per ring position; read_callback, read by capture */
    Uint8* context[SENVORA_RING_SIZE];    /* the ring's transfer buffers; the set-up calls (transfer_ring.cpp) */
    Int32 contextSize[SENVORA_RING_SIZE]; /* bytes per ring position (0 none, -1 timed out, -2 empty);
                                             read_callback stores, capture consumes (acquire/release) */
    BOOL read_callback_Flag;              /* set per completion, cleared per decode (relaxed stores;
                                             nothing in the library reads it: the ring's entries say
                                             what completed) */
    BOOL read_ready_Flag;                 /* set per successful completion, cleared per failed one
                                             (nothing reads it: the session says whether the stream runs) */
    bool device_open_Flag;                /* a device handle is open; open, close and the serial scan */
    Uint32 m_u32CameraType;               /* the configuration's camera type; InitCameraPara */
    Uint32 m_u32Width;                    /* image width; InitCameraPara */
    Uint32 m_u32Height;                   /* image height; InitCameraPara */
    Uint8 m_u8PixelBytes;                 /* bytes per pixel; InitCameraPara */
    Uint8 m_u8PixelBits;                  /* bits per pixel; InitCameraPara */
    i2c_mode m_emI2cMode;                 /* sensor register family; InitCameraPara */
    format_mode m_emImageFmtMode;         /* image format; InitCameraPara */
    Uint32 m_u32SensorShipAddr;           /* sensor I2C address; InitCameraPara */
    Uint16 m_u16Vid;                      /* the configuration's vendor id; InitCameraPara */
    Uint32 m_u32ForceReadFlag;            /* force-read switch, 0 or 1; enable/disableForceRead */
    CONTROLLER_HANDLE m_controllerHandle; /* the script controller; InitController, released by the destructor */
    Int32 m_s32DriverType;                /* 2, from InitUsbContext; nothing reads it */
    void* m_vdDriverInfo;                 /* USB2DriverInfo*; InitUsbContext (the serial scan a
                                             temporary one), released by close */
    Int8 m_s8DeviceName[260];             /* the USB bus number as text; InitUsbContext, nothing reads it */
    Uint32 m_u32UsbVersion;               /* device USB type 1..4; InitUsbContext */
    Uint32 m_u32MaxPacketSize;            /* slot rounding granule, 1024; InitUsbContext */
    Uint32 m_u32MaxTransferSize;          /* bulk transfer length; InitUsbContext, beginCapture */
    Uint32 m_u32MarkerPacketSize;         /* marker-framed packet size, 512; InitUsbContext */
    Uint32 m_u32MarkerSize;               /* marker length, 10; InitUsbContext */
    Uint8 m_u8Marker[512];                /* the marker pattern; InitUsbContext, nothing reads it */
    Int32 m_s32PixelOffset;               /* 0; InitUsbContext, nothing reads it */
    Int32 m_s32PixelOffsetSet;            /* 0; InitUsbContext, nothing reads it */
    Uint32 m_u32FirmwareVersion;          /* product id << 16 | bcdDevice; InitUsbContext */
    Uint32 m_u32VendorID;                 /* vendor id of the opened device; InitUsbContext */
    Uint32 m_u32ProductID;                /* product id of the opened device; InitUsbContext */
    libusb_transfer* transfer[SENVORA_RING_SIZE]; /* the ring's transfers; the set-up calls (transfer_ring.cpp) */
    Int32 m_s32CaptureFlag;               /* 0; nothing reads or changes it */
    Int32 m_s32PacketTransFlag;           /* 0; nothing reads or changes it */
    Int32 m_u32UsbTaskIndex;              /* ring position capture consumes next; the capture thread */
    Uint32 m_u32FrameSize;                /* 0; nothing uses it */
    Uint32 m_u32BufferSize;               /* size of every slot buffer; InitVideoBuff */
    std::atomic<Uint32> m_u32ReadIndex;   /* queue read index; written by the consumer only */
    std::atomic<Uint32> m_u32WriteIndex;  /* queue write index; written by the producer only */
    Uint32 m_u32WriteDataAcc;             /* mirrors the name only: see streamState().lenbase */
    BOOL m_bLockFlag;                     /* cleared by InitVideoBuff; nothing tests it */
    SenvoraOutData m_pu8VideoDataFifo[SENVORA_FIFO_SLOTS]; /* the frame slots; buffers from InitVideoBuff,
                                             filled by the producer, handed out by read */
    Uint16 m_u16FrameCnt;                 /* mirrors the name only: see streamState().frameCnt */
    Uint32 m_transferSize;                /* 0; nothing uses it */
    Uint32 m_u32TransLvl;                 /* the configuration's transfer level; InitCameraPara */
    Uint8 m_u8FramePolar;                 /* mirrors the name only: see streamState().framePolar */
    Uint8 m_u8DevUsbType;                 /* device USB type 1..4; InitUsbContext */
    Uint32 m_u32LastIMUIndex;             /* 0; nothing reads or changes it */
    device_info_t device_info;            /* board information; GetDeviceInfo at every configuration */
    int64_t last_sync_time;               /* host time of the last clock synchronisation; syncTimer */

private:
    /* ---- the library's own units reaching the private members ----
     * Free functions that work on the camera's private state; each is the
     * one writer of what it touches. */
    /* The ring's own functions (transfer_ring.h): they allocate, submit
     * and release the transfers and their buffers, and count the transfers
     * in flight (transfer_ring.cpp); the stop status and the capture step
     * are capture_cycle.cpp's. */
    friend Uint32 ring_transfer_size(GjUsbCameraLib& cam);
    friend Uint32 ring_reserve(GjUsbCameraLib& cam);
    friend bool ring_allocate(GjUsbCameraLib& cam, unsigned int timeout_ms, Uint32* status);
    friend int ring_submit(GjUsbCameraLib& cam, int i);
    friend void ring_release(GjUsbCameraLib& cam, bool keep_buffers);
    friend void ring_free_buffers(GjUsbCameraLib& cam);
    friend Uint32 ring_stop_status(GjUsbCameraLib& cam);
    friend Uint32 ring_capture_step(GjUsbCameraLib& cam, int64_t deadline_ms, bool single);
    /* The session's transitions (capture_session.cpp) reach its word
     * through these two only. */
    friend std::atomic<Uint32>& session_word(GjUsbCameraLib& cam);
    friend const std::atomic<Uint32>& session_word(const GjUsbCameraLib& cam);
    /* Takes and gives back the camera's own libusb context (usb_context.cpp). */
    friend bool usb_context_acquire(GjUsbCameraLib& cam);
    friend void usb_context_release(GjUsbCameraLib& cam);
    /* Finishes the recording when the device is released (camera_open.cpp). */
    friend void senvora_release_device(GjUsbCameraLib& cam);
    /* The assemblers' sink fills and publishes the queue's slots (frame_queue.cpp). */
    friend class CameraFrameSink;

    /* The work of the set-up and capture members, called with the camera
     * held (capture_session.h): the members take the camera and forward to
     * these; internal paths that already hold it call them directly. */
    Uint32 beginCaptureHeld();     /* capture_cycle.cpp */
    Uint32 endCaptureHeld();       /* capture_cycle.cpp */
    Uint32 setCamCfgHeld(SenvoraCfg* pstUseCfg); /* camera_open.cpp */
    Uint32 setModeHeld(int mode);  /* trigger.cpp */
    Uint32 getSingleFrameHeld(SenvoraOutData*& pstFrameData, int time_out); /* trigger.cpp */
    void releaseHandedTrigger();                                            /* trigger.cpp */
    void start_refused(Uint32 r);                                           /* capture_cycle.cpp */
    Uint32 shotHeld();             /* trigger.cpp */
    /* A restart of free-running capture by the library itself (shot, the
     * continuous single frame): counted in the statistics' restarts.
     * capture_cycle.cpp. */
    Uint32 restartCapture();
    /* Frame queue helper shared by both assemblers through the sink
     * (frame_queue.cpp): publishes slot m_u32WriteIndex unless the queue is
     * full. Producer side. */
    void commitFrame();

    /* ---- private state ---- */
    SenvoraRecorder* m_pRecorder = nullptr; /* recording since open (recorder.h); null: none. Open and close */
    libusb_context* m_usbContext = nullptr; /* the camera's own libusb context; null: libusb's default
                                               (usb_context.h). usb_context_acquire/_release */
    bool m_ownUsbContext = false;           /* opened in per-camera mode; usb_context_acquire/_release */
    /* Capture pipeline bookkeeping (transfer_ring.cpp): submitted transfers
     * whose callback has not run; ring_submit adds, read_callback (event
     * thread) takes away. */
    std::atomic<Uint32> m_u32TransfersInFlight{0};
    /* The queue slot the last triggered single frame handed out (trigger.cpp),
     * -1 when none: the next triggered call releases it if the caller has
     * not, so that the frames queued after it come out in turn. Owned by the
     * thread holding the camera for a capture call. */
    Int32 m_s32TriggerHandedSlot = -1;
    /* The ring's buffers (transfer_ring.cpp): the size each context[] buffer
     * was allocated with (0: none), and where they live: 0 ordinary memory,
     * 1 usbfs memory mapped from the kernel (SenvoraStreamStats::u32TransferMemory).
     * Written by the set-up calls holding the camera. */
    Uint32 m_u32RingBufferSize = 0;
    std::atomic<Uint32> m_u32TransferMemory{0}; /* read by Senvora_getStreamStats on any thread */
    /* The capture life cycle (capture_session.h): the state of the stream,
     * who holds the camera, the requests made of a running capture call,
     * the trigger mode and why the stream stopped. It replaces the capture
     * flags (begin, one-shot, end of capture, shot, drop, failed, stop
     * cause) of earlier versions. Changed only by compare-and-swap in
     * capture_session.cpp, on any thread. */
    CaptureSession session;
    /* Where the assemblers' frames go (stream.sink points here). */
    CameraFrameSink frameSink{*this};
    /* The image stream (streamState() above). */
    StreamState stream;
    /* Blocks that replace a slot's memory while an application still holds
     * it (slot_buffer.h); used by the thread filling the slots and by the
     * set-up calls holding the camera. */
    SlotSpares m_slotSpares;

    GjUsbCameraLib(const GjUsbCameraLib&) = delete;
    GjUsbCameraLib& operator=(const GjUsbCameraLib&) = delete;
};

#endif
