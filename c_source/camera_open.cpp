// Opening a board, its configuration, the slot buffers, device information,
// CPLD detection and close.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "GjUsbCameraLib.h"
#include "board_table.h"
#include "camera_device.h"
#include "recorder.h"
#include "usb_context.h"
#include "frame_copy.h"
#include "log.h"
#include "open_error.h"
#include "frame_format.h"
#include "slot_buffer.h"
#include "stream_state.h"
#include "transfer_ring.h"

namespace {

constexpr Uint32 kMaxPacketSize = kSlotGranule;

constexpr Int32 kDriverType = 2;
constexpr useconds_t kSyncPauseUs = 100000;

// The frame format of the camera's configuration.
ImageFormat configured_format(const GjUsbCameraLib& cam) {
    return image_format(cam.m_u32Width, cam.m_u32Height, cam.m_u8PixelBytes, cam.m_emImageFmtMode);
}

// The device's text name: one character holding its USB bus number.
void bus_name(libusb_device* dev, Int8 (&name)[2]) {
    name[0] = static_cast<Int8>(libusb_get_bus_number(dev));
    name[1] = '\0';
}

// Claims interface 0 of a board just opened, so that no other program can
// stream from it meanwhile (usbfs grants each interface to one open at a
// time). Returns 0, or USB_CAMERA_DEVICE_BUSY_ERROR (and says so) when
// another program or camera holds it. Other refusals are left to the calls
// that follow, as a board could always be opened without the claim.
Uint32 claim_board(libusb_device_handle* h, libusb_device* dev) {
    const int r = libusb_claim_interface(h, 0);
    if (r == LIBUSB_ERROR_BUSY) {
        SENVORA_ERROR("board in use by another program (USB bus %03u device %03u): close the program or "
                      "camera that has it open, or open another board",
                      unsigned(libusb_get_bus_number(dev)), unsigned(libusb_get_device_address(dev)));
        return USB_CAMERA_DEVICE_BUSY_ERROR;
    }
    if (r != 0) SENVORA_DEBUG("open: claiming interface 0 failed: %s", libusb_error_name(r));
    return USB_CAMERA_NO_ERROR;
}

// Tells at debug level which board a camera opened.
void log_opened(const GjUsbCameraLib& cam, libusb_device* dev) {
    SENVORA_DEBUG("open: board %04x:%04x, USB bus %03u device %03u, USB type %u, firmware %04x",
                  unsigned(cam.m_u32VendorID), unsigned(cam.m_u32ProductID),
                  unsigned(libusb_get_bus_number(dev)), unsigned(libusb_get_device_address(dev)),
                  unsigned(cam.m_u8DevUsbType), unsigned(cam.m_u32FirmwareVersion & 0xFFFF));
}

}  // namespace

void senvora_close_device_handle(USB2DriverInfo* pstDriverInfo) {
    if (!pstDriverInfo || !pstDriverInfo->USB_handle) return;
    libusb_device_handle* h = static_cast<libusb_device_handle*>(pstDriverInfo->USB_handle);
    libusb_release_interface(h, 0);
    libusb_close(h);
    pstDriverInfo->USB_handle = nullptr;
}

void senvora_release_device(GjUsbCameraLib& cam) {
    senvora_recorder_finish(cam.m_pRecorder);
    cam.m_pRecorder = nullptr;
    USB2DriverInfo* info = static_cast<USB2DriverInfo*>(cam.m_vdDriverInfo);
    senvora_close_device_handle(info);
    std::free(info);
    cam.m_vdDriverInfo = nullptr;
    cam.device_open_Flag = false;
    session_closed(cam);
}

// Automatic open: initialises libusb's default context and opens the first
// accepted board (by u16Vid, or by the built-in table when it is 0) that
// takes the configuration; a board that another program holds (its
// interface 0 claimed elsewhere) is passed over. A board that refuses the
// configuration is released completely before the next one is tried. Writes the opened vendor id and the device
// USB type back into *pstUseCfg.
// Returns 0 when a board is open and configured; USB_CAMERA_NOT_FOUND_DEVICE_ERROR
// without a device list; USB_CAMERA_USB_CREATE_ERROR when no accepted board
// could be opened or a descriptor could not be read; otherwise the code of the
// last refused configuration (USB_CAMERA_SIZE_EXCEED_ERROR,
// USB_BOARD_FW_VERSION_NOT_SUPPORT_ERROR, USB_CAMERA_BUFFER_ERROR,
// USB_CAMERA_USBFS_MEMORY_ERROR when the transfer ring does not fit under the
// kernel's usbfs memory limit (ring_reserve)) or USB_CAMERA_DEVICE_BUSY_ERROR
// when the last board tried was in use. Whatever it
// returns, the caller closes the camera, which releases the libusb context
// reference taken here. Caller's thread; must not overlap other calls.
Uint32 GjUsbCameraLib::open(SenvoraCfg* pstUseCfg) {
    libusb_device_handle* h = NewCyUSBDevice(nullptr);
    senvora_set_open_error(SENVORA_OPEN_NO_USB);
    // A failing libusb_init leaves no default context, so close's libusb_exit
    // has nothing to drop: the balance holds on that path too.
    if (!usb_context_acquire(*this)) return USB_CAMERA_NOT_FOUND_DEVICE_ERROR;
    libusb_device** list = nullptr;
    ssize_t count = libusb_get_device_list(usb_context_of(*this), &list);
    if (count < 0) return USB_CAMERA_NOT_FOUND_DEVICE_ERROR;

    Uint32 result = USB_CAMERA_USB_CREATE_ERROR;
    // The reason told when no board ends up open: no board until one is
    // seen; a board that refused this user outweighs one that failed otherwise.
    SenvoraOpenError reason = SENVORA_OPEN_NO_BOARD;
    for (ssize_t i = 0; i < count; i++) {
        libusb_device_descriptor desc;
        if (libusb_get_device_descriptor(list[i], &desc) != 0) {
            result = USB_CAMERA_USB_CREATE_ERROR;
            reason = SENVORA_OPEN_UNREADABLE;
            break;
        }
        if (!board_accepted(desc, pstUseCfg->u16Vid)) continue;
        if (const int r = libusb_open(list[i], &h)) {
            if (reason != SENVORA_OPEN_PERMISSION) reason = senvora_open_error_of_libusb(r);
            continue;
        }
        if (claim_board(h, list[i]) != USB_CAMERA_NO_ERROR) {
            // In use elsewhere: try the next board.
            libusb_close(h);
            h = nullptr;
            result = USB_CAMERA_DEVICE_BUSY_ERROR;
            reason = SENVORA_OPEN_BUSY;
            continue;
        }
        pstUseCfg->u16Vid = desc.idVendor;
        device_open_Flag = true;
        session_opened(*this);
        Int8 name[2];
        bus_name(list[i], name);
        InitUsbContext(kDriverType, h, pstUseCfg->usbType, 0, name);
        result = InitCameraPara(pstUseCfg);
        if (result == USB_CAMERA_NO_ERROR) result = InitVideoBuff();
        if (result == USB_CAMERA_NO_ERROR) result = ring_reserve(*this);
        if (result == USB_CAMERA_NO_ERROR) {
            log_opened(*this, list[i]);
            reason = SENVORA_OPEN_OK;
            break;
        }
        reason = SENVORA_OPEN_REFUSED;
        senvora_release_device(*this);
        h = nullptr;
    }
    libusb_free_device_list(list, 1);
    senvora_set_open_error(reason);
    return result;
}

// Indexed open: initialises libusb's default context and opens the
// u32UsbIndex-th accepted board in device-list order (the index scan reports).
// Writes the opened vendor id and the device USB type back into *pstUseCfg.
// Returns 0 when open and configured; USB_CAMERA_NOT_FOUND_DEVICE_ERROR without
// a device list; USB_CAMERA_USB_CREATE_ERROR when a descriptor is unreadable,
// no such board exists or it cannot be opened; USB_CAMERA_DEVICE_BUSY_ERROR
// when another program holds it (nothing stays open); otherwise the configuration's
// refusal code, or ring_reserve's (USB_CAMERA_USBFS_MEMORY_ERROR: the transfer
// ring does not fit under the kernel's usbfs memory limit), with the board
// left open (close releases it). The caller
// closes the camera in every case. Caller's thread; must not overlap other calls.
Uint32 GjUsbCameraLib::open(SenvoraCfg* pstUseCfg, Uint32 u32UsbIndex) {
    libusb_device_handle* h = NewCyUSBDevice(nullptr);
    senvora_set_open_error(SENVORA_OPEN_NO_USB);
    if (!usb_context_acquire(*this)) return USB_CAMERA_NOT_FOUND_DEVICE_ERROR;
    libusb_device** list = nullptr;
    ssize_t count = libusb_get_device_list(usb_context_of(*this), &list);
    if (count < 0) return USB_CAMERA_NOT_FOUND_DEVICE_ERROR;

    libusb_device* selected = nullptr;
    libusb_device_descriptor desc{};
    Uint32 k = 0;
    for (ssize_t i = 0; i < count; i++) {
        if (libusb_get_device_descriptor(list[i], &desc) != 0) {
            libusb_free_device_list(list, 1);
            senvora_set_open_error(SENVORA_OPEN_UNREADABLE);
            return USB_CAMERA_USB_CREATE_ERROR;
        }
        if (!board_accepted(desc, pstUseCfg->u16Vid)) continue;
        if (k == u32UsbIndex) {
            selected = list[i];
            break;
        }
        k++;
    }
    if (!selected) {
        libusb_free_device_list(list, 1);
        senvora_set_open_error(k == 0 ? SENVORA_OPEN_NO_BOARD : SENVORA_OPEN_NO_INDEX);
        return USB_CAMERA_USB_CREATE_ERROR;
    }
    if (const int r = libusb_open(selected, &h)) {
        libusb_free_device_list(list, 1);
        senvora_set_open_error(senvora_open_error_of_libusb(r));
        return USB_CAMERA_USB_CREATE_ERROR;
    }
    if (claim_board(h, selected) != USB_CAMERA_NO_ERROR) {
        libusb_close(h);
        libusb_free_device_list(list, 1);
        senvora_set_open_error(SENVORA_OPEN_BUSY);
        return USB_CAMERA_DEVICE_BUSY_ERROR;
    }
    pstUseCfg->u16Vid = desc.idVendor;
    device_open_Flag = true;
    session_opened(*this);
    Int8 name[2];
    bus_name(selected, name);

    InitUsbContext(kDriverType, h, pstUseCfg->usbType, static_cast<Uint8>(u32UsbIndex), name);
    Uint32 result = InitCameraPara(pstUseCfg);
    if (result == USB_CAMERA_NO_ERROR) result = InitVideoBuff();
    if (result == USB_CAMERA_NO_ERROR) result = ring_reserve(*this);
    if (result == USB_CAMERA_NO_ERROR) log_opened(*this, selected);
    libusb_free_device_list(list, 1);
    senvora_set_open_error(result == USB_CAMERA_NO_ERROR ? SENVORA_OPEN_OK : SENVORA_OPEN_REFUSED);
    return result;
}

// Binds the camera to an opened device handle: stores the driver type and
// name, sets the stream constants, creates the driver-info record, reads the
// vendor/product ids and firmware version from the device descriptor, derives
// the device USB type (into m_u8DevUsbType, m_u32UsbVersion and usbType), and
// synchronises the board clock three times 100 ms apart. Always returns 0.
// Caller's thread, from open only.
Uint32 GjUsbCameraLib::InitUsbContext(Int32 s32DriverType, void* USB_handle, Uint8& usbType,
                                      Uint8 u8DeviceNum, const Int8* ps8DriverName) {
    /* A recording armed for the next camera starts before the first request. */
    if (!m_pRecorder)
        m_pRecorder = senvora_recorder_start(static_cast<libusb_device_handle*>(USB_handle),
                                             senvora_recorder_take_armed());
    m_s32DriverType = s32DriverType;
    m_s8DeviceName[0] = '\0';
    if (ps8DriverName) {
        std::strncpy(m_s8DeviceName, ps8DriverName, sizeof(m_s8DeviceName) - 1);
        m_s8DeviceName[sizeof(m_s8DeviceName) - 1] = '\0';
    }

    m_u32MaxPacketSize = kMaxPacketSize;
    m_u32MaxTransferSize = stream_transfer_bytes(0, StreamFraming::None);
    m_u32MarkerPacketSize = kMarkerPacketSize;
    m_u32MarkerSize = sizeof(kMarkerSignature);
    std::memset(m_u8Marker, 0, sizeof(m_u8Marker));
    std::memcpy(m_u8Marker, kMarkerSignature, sizeof(kMarkerSignature));
    stream.markerPacket = kMarkerPacketSize;
    m_s32PixelOffset = 0;
    m_s32PixelOffsetSet = 0;
    m_u32FirmwareVersion = 0;

    USB2DriverInfo* info = static_cast<USB2DriverInfo*>(std::calloc(1, sizeof(USB2DriverInfo)));
    if (info) {
        info->USB_handle = USB_handle;
        info->u8DeviceNum = u8DeviceNum;
        info->iHWnd = 0;
    }
    std::free(m_vdDriverInfo);
    m_vdDriverInfo = info;

    libusb_device_handle* h = static_cast<libusb_device_handle*>(USB_handle);
    libusb_device* dev = h ? libusb_get_device(h) : nullptr;
    libusb_device_descriptor desc{};
    if (dev) libusb_get_device_descriptor(dev, &desc);
    m_u32VendorID = desc.idVendor;
    m_u32ProductID = desc.idProduct;

    Uint8 type = board_product_class(desc.idProduct);
    if (type == 3 && (!dev || libusb_get_device_speed(dev) < LIBUSB_SPEED_SUPER)) type = 4;
    m_u8DevUsbType = type;
    m_u32UsbVersion = type;
    usbType = type;
    // The framing is the board's: chosen here once, not per capture step.
    stream.framing = stream_framing_for(type, m_u32ProductID);

    m_u32FirmwareVersion = (static_cast<Uint32>(desc.idProduct) << 16) | desc.bcdDevice;

    syncTimer(true);
    usleep(kSyncPauseUs);
    syncTimer(true);
    usleep(kSyncPauseUs);
    syncTimer(true);
    return 0;
}

// Checks and takes over a configuration, then refreshes the device
// information. Returns USB_CAMERA_SIZE_EXCEED_ERROR (nothing changed) unless
// width and height are 1..65535, pixel bytes 1 or 2 and the transfer level at
// most 128; USB_BOARD_FW_VERSION_NOT_SUPPORT_ERROR for I2C_MODE_16_32 on
// firmware other than 3.20 or a later 3.x (configuration kept); else 0.
// Caller's thread.
Uint32 GjUsbCameraLib::InitCameraPara(SenvoraCfg* pstUseCfg) {
    if (pstUseCfg->u32Width < 1 || pstUseCfg->u32Width > 65535 || pstUseCfg->u32Height < 1 ||
        pstUseCfg->u32Height > 65535 ||
        (pstUseCfg->u8PixelBytes != 1 && pstUseCfg->u8PixelBytes != 2) ||
        pstUseCfg->u32TransLvl > 128)
        return USB_CAMERA_SIZE_EXCEED_ERROR;

    m_u32Width = pstUseCfg->u32Width;
    m_u32Height = pstUseCfg->u32Height;
    m_u32CameraType = pstUseCfg->u32CameraType;
    m_u8PixelBytes = pstUseCfg->u8PixelBytes;
    m_u8PixelBits = pstUseCfg->u8PixelBits;
    m_emI2cMode = pstUseCfg->emI2cMode;
    m_emImageFmtMode = pstUseCfg->emImageFmtMode;
    m_u32SensorShipAddr = pstUseCfg->u32I2cAddr;
    m_u16Vid = pstUseCfg->u16Vid;
    m_u32TransLvl = pstUseCfg->u32TransLvl;
    stream.format = configured_format(*this);

    GetDeviceInfo();

    if (firmware_is_3_20_or_later(device_info.usb_info.usb_fw_version)) return USB_CAMERA_NO_ERROR;
    return m_emI2cMode == I2C_MODE_16_32 ? USB_BOARD_FW_VERSION_NOT_SUPPORT_ERROR
                                          : USB_CAMERA_NO_ERROR;
}

// Rounds a byte count up to a multiple of m_u32MaxPacketSize, in 32-bit
// arithmetic; a count is returned unchanged while no packet size is set
// (before the first open). Any thread; reads only.
Uint32 GjUsbCameraLib::USB_GetBufferSize(Uint32 u32FrameSize) {
    return Uint32(frame_round_up(u32FrameSize, m_u32MaxPacketSize));
}

// Sizes the six slot buffers for the current configuration and empties the
// queue, replacing every slot's buffer and dropping the spares (the camera
// drops its references; a frame an application retained keeps the old
// memory alive). Fresh buffers read as zeros without being written, so
// their pages cost nothing until frames fill them. Returns 0, or
// USB_CAMERA_BUFFER_ERROR (with a log line) when the size does not fit in
// 32 bits, the six slots exceed what the process can have, or a mapping
// fails; then no slot holds a buffer. Caller's thread; no capture may run on
// the old buffers meanwhile.
Uint32 GjUsbCameraLib::InitVideoBuff() {
    const ImageFormat format = configured_format(*this);
    const Uint64 bytes = frame_slot_request(format);
    const Uint64 rounded = frame_round_up(bytes, m_u32MaxPacketSize);

    m_u32ReadIndex = 0;
    m_u32WriteIndex = 0;
    m_u32WriteDataAcc = 0;
    m_bLockFlag = 0;
    stream.lenbase = 0;

    // The old memory goes first, so that the check sees what is left.
    slot_buffers_drop(m_pu8VideoDataFifo, SENVORA_FIFO_SLOTS, m_slotSpares);
    bool ok = rounded <= UINT32_MAX;
    m_u32BufferSize = ok ? static_cast<Uint32>(rounded) : 0;
    if (!ok)
        SENVORA_ERROR("USB_CAMERA_BUFFER_ERROR: a frame of %llu bytes does not fit in 32 bits; "
                      "configure smaller frames", static_cast<unsigned long long>(bytes));
    ok = ok && slot_memory_check(SENVORA_FIFO_SLOTS, m_u32BufferSize) == USB_CAMERA_NO_ERROR;
    for (SenvoraOutData& slot : m_pu8VideoDataFifo) {
        slot.pu8ImageData = ok ? slot_buffer_alloc(m_u32BufferSize) : nullptr;
        if (!slot.pu8ImageData) ok = false;
    }
    stream.format = format;
    stream.slotBytes = ok ? m_u32BufferSize : 0;
    stream.streamingCopy = ok && frame_copy_streaming_pays(m_u32BufferSize, m_emImageFmtMode);
    if (ok) {
        slot_spares_reset(m_slotSpares, m_u32BufferSize);
        return USB_CAMERA_NO_ERROR;
    }
    slot_buffers_drop(m_pu8VideoDataFifo, SENVORA_FIFO_SLOTS, m_slotSpares);
    return USB_CAMERA_BUFFER_ERROR;
}

// Refills device_info: CPLD presence, version and (for versions above 34)
// build date, the USB firmware version (request 0x80), the device and
// interface USB types, vendor and product ids. Request failures leave the
// affected values 0. Also fixes whether the stream takes marker frames' time
// from the board (StreamState::boardClock). Caller's thread.
void GjUsbCameraLib::GetDeviceInfo() {
    std::memset(&device_info, 0, sizeof(device_info));
    device_info.hasCpld = detectCpld();
    if (device_info.hasCpld) {
        Uint32 v = 0;
        readReg_8_8(SENVORA_CPLD_ADDR, 0, &v);
        device_info.cpld_info.version = v;
        if (device_info.cpld_info.version > 34) {
            Uint32 y = 0, m = 0, d = 0;
            readReg_8_8(SENVORA_CPLD_ADDR, 5, &y);
            readReg_8_8(SENVORA_CPLD_ADDR, 6, &m);
            readReg_8_8(SENVORA_CPLD_ADDR, 7, &d);
            device_info.cpld_info.year = y;
            device_info.cpld_info.mouth = m;
            device_info.cpld_info.day = d;
        }
    }
    Uint8 fw[2] = {0, 0};
    Uint32 n = 0;
    SendVRCommand(0x80, 0x80, 0, 0, sizeof(fw), fw, &n);
    device_info.usb_info.usb_fw_version = fw[0] * 256u + fw[1];

    Uint8 devType = 0, infType = 0;
    if (getUsbType(&devType, &infType) == USB_CAMERA_NO_ERROR) {
        device_info.usb_info.device_type = devType;
        device_info.usb_info.interface_type = infType;
    }
    device_info.usb_info.vendor_id = m_u32VendorID;
    device_info.usb_info.product_id = m_u32ProductID;
    stream.boardClock = board_clock_qualifies(device_info);
}

// Tells whether a CPLD answers at I2C address 0x46 by writing a random value
// different from the current one into its scratch register 4 and reading it
// back; restores the register when the value came back. Reseeds the C
// library's random generator. Returns true when a CPLD answered. Caller's thread.
bool GjUsbCameraLib::detectCpld() {
    Uint32 def = 0;
    readReg_8_8(SENVORA_CPLD_ADDR, 4, &def);
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    Uint32 r;
    do {
        r = static_cast<Uint32>(std::rand() % 255);
    } while (r == def);
    writeReg_8_8(SENVORA_CPLD_ADDR, 4, r);
    Uint32 d = 0;
    readReg_8_8(SENVORA_CPLD_ADDR, 4, &d);
    if (d != r) return false;
    writeReg_8_8(SENVORA_CPLD_ADDR, 4, def);
    return true;
}

// Returns the device handle of a driver-info record; null for a null record,
// and null for a record without handle (whose iHWnd is then set to 0).
// Any thread.
libusb_device_handle* GjUsbCameraLib::NewCyUSBDevice(USB2DriverInfo* pstDriverInfo) {
    if (!pstDriverInfo) return nullptr;
    if (!pstDriverInfo->USB_handle) {
        pstDriverInfo->iHWnd = 0;
        return nullptr;
    }
    return static_cast<libusb_device_handle*>(pstDriverInfo->USB_handle);
}

// Reconfigures an open camera in place: takes the camera (a capture call
// on another thread steps aside at its next buffer boundary and returns its
// frames so far), writes 0x40 to CPLD register 3, takes over the
// configuration and reallocates the slot buffers (the queue is empty
// afterwards). Returns 0 or the refusal code of InitCameraPara /
// InitVideoBuff; USB_CAMERA_CAPTURE_BUSY_ERROR (nothing changed) while
// another set-up call holds the camera. Any thread; no other thread may
// read or release frames meanwhile (their memory is replaced).
Uint32 GjUsbCameraLib::setCamCfg(SenvoraCfg* pstUseCfg) {
    const Uint32 held = session_setup_enter(*this, SetUp::Plain);
    if (held != USB_CAMERA_NO_ERROR) return held;
    const Uint32 r = setCamCfgHeld(pstUseCfg);
    session_setup_leave(*this);
    return r;
}

// setCamCfg's work; the camera is held by the caller.
Uint32 GjUsbCameraLib::setCamCfgHeld(SenvoraCfg* pstUseCfg) {
    writeReg_8_8(SENVORA_CPLD_ADDR, 3, 0x40);
    Uint32 result = InitCameraPara(pstUseCfg);
    if (result == USB_CAMERA_NO_ERROR) result = InitVideoBuff();
    // A frame already on its way belongs to the old geometry; its tail must
    // not be taken for a frame of the new one.
    if (session_has_ring(*this)) stream_resync(stream, ResyncCause::BufferChange);
    return result;
}

// Reports the current configuration (u32CameraType and u32Size are left as
// the caller passed them) and the device USB type. Always returns 0; needs no
// device. Any thread.
Uint32 GjUsbCameraLib::getSensorCfg(SenvoraCfg* pstUseCfg) {
    pstUseCfg->u32Width = m_u32Width;
    pstUseCfg->u32Height = m_u32Height;
    pstUseCfg->u8PixelBytes = m_u8PixelBytes;
    pstUseCfg->u8PixelBits = m_u8PixelBits;
    pstUseCfg->emI2cMode = m_emI2cMode;
    pstUseCfg->emImageFmtMode = m_emImageFmtMode;
    pstUseCfg->u32I2cAddr = m_u32SensorShipAddr;
    pstUseCfg->u16Vid = m_u16Vid;
    pstUseCfg->usbType = static_cast<Uint8>(m_u32UsbVersion);
    pstUseCfg->u32TransLvl = m_u32TransLvl;
    return USB_CAMERA_NO_ERROR;
}

// Reports the board's USB generation by product id (2 or 3; 1 for a product
// outside the table) and the link (3 for SuperSpeed or faster, else 2).
// Returns USB_CAMERA_USB_CREATE_ERROR, writing nothing, while no device is
// bound; else 0. Any thread.
Uint32 GjUsbCameraLib::getUsbType(Uint8* pu8DevUsbType, Uint8* pu8InfUsbType) {
    if (!m_vdDriverInfo) return USB_CAMERA_USB_CREATE_ERROR;
    libusb_device_handle* h = senvora_device_handle(*this);
    libusb_device* dev = h ? libusb_get_device(h) : nullptr;
    int speed = dev ? libusb_get_device_speed(dev) : LIBUSB_SPEED_UNKNOWN;
    if (pu8DevUsbType) *pu8DevUsbType = board_product_class(m_u32ProductID);
    if (pu8InfUsbType) *pu8InfUsbType = speed >= LIBUSB_SPEED_SUPER ? 3 : 2;
    return USB_CAMERA_NO_ERROR;
}

// Returns the camera to the closed state: cancels and frees the transfers,
// writes 0x0F to CPLD register 1, releases the device and its driver-info
// record, drops the slot buffers, clears the capture flags and releases the
// libusb context reference that open took. Safe after a failed open and on a
// camera never opened. A capture call waiting on another thread ends first
// (USB_CAMERA_INTERRUPTED), and a set-up call running on another thread is
// waited for. Always returns 0. Any thread; no call on the camera may begin
// once close has begun (the handle is freed after it).
Uint32 GjUsbCameraLib::close() {
    session_setup_enter(*this, SetUp::Close);
    if (device_open_Flag) SENVORA_DEBUG("close: board %04x:%04x", unsigned(m_u32VendorID), unsigned(m_u32ProductID));
    if (device_open_Flag && session_has_ring(*this)) cancel_libusb_transfer();
    // The ring's own release: it keeps transfers a cancellation could not
    // stop out of libusb_free_transfer.
    ring_release(*this);
    if (device_open_Flag) writeReg_8_8(SENVORA_CPLD_ADDR, 1, 0x0F);
    senvora_release_device(*this);

    slot_buffers_drop(m_pu8VideoDataFifo, SENVORA_FIFO_SLOTS, m_slotSpares);
    session_closed(*this);
    usb_context_release(*this);
    session_setup_leave(*this);
    return USB_CAMERA_NO_ERROR;
}

// Logs the USB version of a bcdUSB value as "usb version:M.m" (info level).
// Kept for callers of the library's own units: nothing in the library calls
// it. Any thread.
void printUSBVersion(uint16_t bcdUSB) {
    SENVORA_INFO("usb version:%d.%d", (bcdUSB >> 8) & 0xFF, (bcdUSB >> 4) & 0xF);
}
