// Construction and destruction of the camera object.
#include "GjUsbCameraLib.h"

#include "slot_buffer.h"

// Sets every field to its initial value (closed camera, capture stopped,
// empty queue) and, last, creates the object's script controller. Cannot
// fail: a camera whose controller could not be created keeps a null
// m_controllerHandle and works for everything except the control calls.
// Caller's thread.
GjUsbCameraLib::GjUsbCameraLib()
    : transfer_index(0), contextOutput{}, context{}, contextSize{}, read_callback_Flag(0),
      read_ready_Flag(0), device_open_Flag(false), m_u32CameraType(0), m_u32Width(0),
      m_u32Height(0), m_u8PixelBytes(0), m_u8PixelBits(0), m_emI2cMode(I2C_MODE_8_8),
      m_emImageFmtMode(FORMAT_MODE_RAW), m_u32SensorShipAddr(0), m_u16Vid(0),
      m_u32ForceReadFlag(0), m_controllerHandle(nullptr), m_s32DriverType(0),
      m_vdDriverInfo(nullptr), m_s8DeviceName{}, m_u32UsbVersion(0), m_u32MaxPacketSize(0),
      m_u32MaxTransferSize(0), m_u32MarkerPacketSize(0), m_u32MarkerSize(0), m_u8Marker{},
      m_s32PixelOffset(0), m_s32PixelOffsetSet(0), m_u32FirmwareVersion(0), m_u32VendorID(0),
      m_u32ProductID(0), transfer{}, m_s32CaptureFlag(0), m_s32PacketTransFlag(0),
      m_u32UsbTaskIndex(0), m_u32FrameSize(0), m_u32BufferSize(0), m_u32ReadIndex(0),
      m_u32WriteIndex(0), m_u32WriteDataAcc(0), m_bLockFlag(0), m_pu8VideoDataFifo{},
      m_u16FrameCnt(0), m_transferSize(0), m_u32TransLvl(0), m_u8FramePolar(0), m_u8DevUsbType(0),
      m_u32LastIMUIndex(0), device_info{}, last_sync_time(0) {
    stream.sink = &frameSink;
    InitController();
}

// Drops the camera's reference to every slot buffer still held (a frame view
// may keep one alive longer) and releases the script controller. The USB
// device is not touched: owners call close() first. Caller's thread.
GjUsbCameraLib::~GjUsbCameraLib() {
    slot_buffers_drop(m_pu8VideoDataFifo, SENVORA_FIFO_SLOTS, m_slotSpares);
    if (m_controllerHandle) {
        deinit_controller(m_controllerHandle);
        m_controllerHandle = nullptr;
    }
}
