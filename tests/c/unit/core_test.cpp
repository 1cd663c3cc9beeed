// White-box tests of the camera device core without USB: records, buffer
// sizing, configuration checks, register request layout, status translation,
// device information, CPLD detection and clock synchronisation. A camera
// whose vendor-request path is replaced by a scripted board stands in for
// the hardware.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <map>
#include <vector>

#include "GjUsbCameraLib.h"
#include "slot_buffer.h"

namespace {

// One logged vendor request. Bit 7 of dir marks a device-to-host request, and data stays empty for
// those; len keeps the size exactly as the caller passed it.
struct Request {
    Uint8 cmd, dir;
    Uint16 value, index;
    Uint32 len;
    std::vector<Uint8> data;  // sent bytes (host to device)
};

// A camera whose every vendor request goes to a scripted board: replies by
// command code, optional failure per code, and a log of what was sent.
class ScriptedCamera : public GjUsbCameraLib {
public:
    // Grows on each request, including ones that are then made to fail, so tests clear it or
    // compare sizes when they need to isolate a step.
    std::vector<Request> log;
    std::map<Uint8, std::vector<Uint8>> reply;  // device-to-host answers by code
    std::map<Uint8, Uint32> fail;               // status to return by code
    // Runs before the reply table is consulted, so a reply entry for the same code overwrites the
    // leading bytes this callback wrote.
    std::function<void(const Request&, Uint8*)> board;  // optional live board

    // Overriding the virtual request path lets the real register, user data and clock code run
    // unchanged above it. The order inside is log, scripted failure, live board, canned reply.
    Uint32 SendVRCommand(Uint8 cmd, Uint8 dir, Uint16 value, Uint16 index, Uint32 size,
                         Uint8* buf, Uint32* num) override {
        Request r{cmd, dir, value, index, size, {}};
        // Host-to-device bytes are copied at once because the caller's buffer may be gone when the
        // test looks at the log. The mask keeps the low 16 bits of size, the width of the length
        // field in a USB control request.
        if (!(dir & 0x80) && buf) r.data.assign(buf, buf + (size & 0xFFFF));
        log.push_back(r);
        // A scripted failure leaves buf and num untouched, so whatever the caller decodes
        // afterwards comes from its own initialisation of the buffer.
        if (fail.count(cmd)) return fail[cmd];
        if (board) board(r, buf);
        if ((dir & 0x80) && reply.count(cmd)) {
            const std::vector<Uint8>& a = reply[cmd];
            // Copies the shorter of script and request. A 3-byte script answered to a 2-byte
            // request loses its last byte, which the readReg test uses to hide the status byte
            // from old boards; a short script leaves the tail of buf as it was.
            std::memcpy(buf, a.data(), std::min<size_t>(a.size(), size));
        }
        *num = size;
        return USB_CAMERA_NO_ERROR;
    }
    size_t count(Uint8 cmd) const {
        size_t n = 0;
        for (const Request& r : log) n += r.cmd == cmd;
        return n;
    }
};

// Builds a configuration from the fields the tests vary. The remaining values are fixed, and
// checks elsewhere depend on them: RangeChecks expects the chip address 0x36 to arrive in the
// camera.
SenvoraCfg cfg(Uint32 w, Uint32 h, Uint8 b, format_mode f, i2c_mode m = I2C_MODE_16_16,
               Uint32 lvl = 0) {
    // Value initialisation zeroes the fields not assigned below, such as usbType and u32Size.
    SenvoraCfg c{};
    c.u32CameraType = 7;
    c.u16Vid = 0x1234;
    c.u32Width = w;
    c.u32Height = h;
    c.u8PixelBytes = b;
    c.u8PixelBits = 10;
    c.u32I2cAddr = 0x36;
    c.emI2cMode = m;
    c.emImageFmtMode = f;
    c.u32TransLvl = lvl;
    return c;
}

}  // namespace

// Pins sizes and offsets of records, so that adding, reordering or repacking a field fails here
// instead of shifting data for code that relies on the layout.
TEST(CoreRecords, SharedLayouts) {
    EXPECT_EQ(sizeof(SenvoraIndexinfo), 17u);
    SenvoraIndexinfo arr[3];
    // Two elements span 2 * 17 = 34 bytes, so array entries follow each other without padding.
    EXPECT_EQ(reinterpret_cast<char*>(&arr[2]) - reinterpret_cast<char*>(&arr[0]), 34);
    EXPECT_EQ(offsetof(SenvoraIndexinfo, u8SerialNum), 1u);

    // The configuration record has alignment gaps: u16Vid ends at byte 6 but u32Width starts at 8,
    // and u8PixelBits ends at 18 but u32I2cAddr starts at 20. Packing the struct would break these
    // offsets.
    EXPECT_EQ(offsetof(SenvoraCfg, u16Vid), 4u);
    EXPECT_EQ(offsetof(SenvoraCfg, u32Width), 8u);
    EXPECT_EQ(offsetof(SenvoraCfg, u8PixelBytes), 16u);
    EXPECT_EQ(offsetof(SenvoraCfg, u8PixelBits), 17u);
    EXPECT_EQ(offsetof(SenvoraCfg, u32I2cAddr), 20u);
    EXPECT_EQ(offsetof(SenvoraCfg, usbType), 28u);
    EXPECT_EQ(offsetof(SenvoraCfg, emI2cMode), 32u);
    EXPECT_EQ(offsetof(SenvoraCfg, u32TransLvl), 40u);
    EXPECT_EQ(sizeof(SenvoraCfg), 44u);
    EXPECT_EQ(offsetof(SenvoraOutData, u64Time), 48u);
    EXPECT_EQ(offsetof(SenvoraOutData, pu8ImageData), 56u);
    // These sizes equal the lengths the clock test expects on the wire: 16 bytes sent with 0xB1
    // and 24 bytes read with 0xB0.
    EXPECT_EQ(sizeof(UTC_PARA_IN), 16u);
    EXPECT_EQ(sizeof(UTC_PARA_OUT), 24u);
}

TEST(CoreConstruction, FreshCameraReportsZerosAndRefusesRequests) {
    GjUsbCameraLib cam;
    SenvoraCfg c;
    // A non-zero fill separates fields that getSensorCfg writes as zero from fields it does not
    // write at all.
    std::memset(&c, 0xA5, sizeof(c));
    EXPECT_EQ(cam.getSensorCfg(&c), 0u);
    EXPECT_EQ(c.u32CameraType, 0xA5A5A5A5u);  // left as passed
    EXPECT_EQ(c.u32Size, 0xA5A5A5A5u);
    EXPECT_EQ(c.u32Width, 0u);
    EXPECT_EQ(c.u32Height, 0u);
    EXPECT_EQ(c.u8PixelBytes, 0u);
    EXPECT_EQ(c.u8PixelBits, 0u);
    EXPECT_EQ(c.u32I2cAddr, 0u);
    EXPECT_EQ(c.u16Vid, 0u);
    EXPECT_EQ(c.usbType, 0u);
    EXPECT_EQ(c.emI2cMode, I2C_MODE_8_8);
    EXPECT_EQ(c.emImageFmtMode, FORMAT_MODE_RAW);
    EXPECT_EQ(c.u32TransLvl, 0u);

    UsbCameraLib* base = &cam;
    Uint8 buf[4] = {1, 2, 3, 4};
    Uint32 num = 99, val = 77;
    EXPECT_EQ(base->SendVRCommand(0x80, 0x80, 0, 0, 2, buf, &num), (Uint32)USB_CAMERA_USB_CREATE_ERROR);
    // The refusal comes before any output is written, so num keeps its starting value.
    EXPECT_EQ(num, 99u);
    EXPECT_EQ(base->readReg_16_16(0x36, 1, &val), (Uint32)USB_CAMERA_USB_CREATE_ERROR);
    EXPECT_EQ(val, 0u);  // written from a zeroed reply, never stale memory
    // Set again because the previous read zeroed it. The 32-bit read checks the firmware version
    // before it sends anything; the version is still 0 here, so the caller gets the firmware error
    // rather than the USB error and val is not written.
    val = 77;
    EXPECT_EQ(base->readReg_16_32(0x36, 1, &val), (Uint32)USB_BOARD_FW_VERSION_NOT_SUPPORT_ERROR);
    EXPECT_EQ(val, 77u);
    EXPECT_EQ(base->readUserData(0, 4, buf), (Uint32)USB_CAMERA_USB_CREATE_ERROR);
    EXPECT_EQ(base->writeUserData(0, 4, buf), (Uint32)USB_CAMERA_USB_CREATE_ERROR);
    Uint8 dev = 9, inf = 9;
    EXPECT_EQ(base->getUsbType(&dev, &inf), (Uint32)USB_CAMERA_USB_CREATE_ERROR);
    EXPECT_EQ(dev, 9);
    EXPECT_EQ(inf, 9);
    EXPECT_EQ(session_state(cam), CaptureState::Closed);
    EXPECT_FALSE(session_running(cam));
}

TEST(CoreBuffers, SlotBufferSizeByFormat) {
    // Expected sizes are width * height * bytes per pixel, rounded up to whole packets. YUV and
    // RGB count two bytes per pixel whatever b says, and the _D formats double the plain size:
    // RAW_D gives 640 * 480 * 2 * 2 = 1228800. The 641-byte frame rounds up to 1024 and the
    // 1025-byte one to 2048. The last row uses a format number outside the named ones and still
    // has to get one packet.
    struct Case {
        Uint32 w, h;
        Uint8 b;
        format_mode f;
        Uint32 expect;
    } cases[] = {
        {640, 480, 2, FORMAT_MODE_RAW, 640 * 480 * 2},
        {640, 480, 1, FORMAT_MODE_YUV, 640 * 480 * 2},
        {640, 480, 1, FORMAT_MODE_RGB, 640 * 480 * 2},
        {640, 480, 2, FORMAT_MODE_RAW_D, 640 * 480 * 4},
        {640, 480, 1, FORMAT_MODE_MON_D, 640 * 480 * 2},
        {641, 1, 1, FORMAT_MODE_RAW, 1024},
        {1000, 1, 1, FORMAT_MODE_MON, 1024},
        {1025, 1, 1, FORMAT_MODE_JPG, 2048},
        {1280, 720, 2, FORMAT_MODE_RGB, 1280 * 720 * 2},
        {3, 3, 2, static_cast<format_mode>(7), 1024},
    };
    for (const Case& c : cases) {
        GjUsbCameraLib cam;
        // Set by hand since no device is opened; with a packet size of 0 no rounding would take
        // place.
        cam.m_u32MaxPacketSize = 1024;
        cam.m_u32Width = c.w;
        cam.m_u32Height = c.h;
        cam.m_u8PixelBytes = c.b;
        cam.m_emImageFmtMode = c.f;
        // Non-zero starting positions prove that InitVideoBuff resets the ring state and does not
        // merely find it at zero.
        cam.m_u32ReadIndex = 3;
        cam.m_u32WriteIndex = 4;
        cam.m_u32WriteDataAcc = 100;
        ASSERT_EQ(cam.InitVideoBuff(), 0u) << c.w << "x" << c.h << " fmt " << c.f;
        EXPECT_EQ(cam.m_u32BufferSize, c.expect) << c.w << "x" << c.h << " fmt " << c.f;
        EXPECT_EQ(cam.m_u32ReadIndex.load(), 0u);
        EXPECT_EQ(cam.m_u32WriteIndex.load(), 0u);
        EXPECT_EQ(cam.m_u32WriteDataAcc, 0u);
        for (const SenvoraOutData& s : cam.m_pu8VideoDataFifo) {
            ASSERT_NE(s.pu8ImageData, nullptr);
            s.pu8ImageData[c.expect - 1] = 1;  // the whole size is usable (ASan checks)
        }
    }
}

// The product here is 65535 * 65535 * 2 * 2 = 17179344900 bytes, while a Uint32 ends at
// 4294967295. The size must therefore be computed in a wider type and compared before it is
// narrowed.
TEST(CoreBuffers, SizeBeyond32BitsIsRefusedNotWrapped) {
    GjUsbCameraLib cam;
    cam.m_u32MaxPacketSize = 1024;
    cam.m_u32Width = 65535;
    cam.m_u32Height = 65535;
    cam.m_u8PixelBytes = 2;
    cam.m_emImageFmtMode = FORMAT_MODE_RAW_D;  // 17 GB: would wrap to a small buffer
    EXPECT_EQ(cam.InitVideoBuff(), (Uint32)USB_CAMERA_BUFFER_ERROR);
    // After a refusal no slot may hold a pointer, so later cleanup finds nothing to release.
    for (const SenvoraOutData& s : cam.m_pu8VideoDataFifo) EXPECT_EQ(s.pu8ImageData, nullptr);
}

TEST(CoreBuffers, RoundingWithoutPacketSizeDoesNotDivideByZero) {
    GjUsbCameraLib cam;  // never opened: no packet size yet
    // With a packet size of 0 the rounding helper returns the size unchanged, because there is
    // nothing to divide by.
    EXPECT_EQ(cam.USB_GetBufferSize(641), 641u);
    cam.m_u32MaxPacketSize = 1024;
    // Zero stays zero and an exact multiple gains no extra packet; one byte more than 1024 takes a
    // second full packet.
    EXPECT_EQ(cam.USB_GetBufferSize(0), 0u);
    EXPECT_EQ(cam.USB_GetBufferSize(1024), 1024u);
    EXPECT_EQ(cam.USB_GetBufferSize(1025), 2048u);
}

// Accepted ranges are 1 to 65535 for width and height, 1 or 2 pixel bytes, and at most 128 for the
// transfer level. Each limit is tried on its edge or just past it. The 65535 x 65535 row passes
// because the total frame size is not judged here; InitVideoBuff does that.
TEST(CoreConfig, RangeChecks) {
    struct Case {
        SenvoraCfg c;
        Uint32 expect;
    } cases[] = {
        {cfg(0, 480, 1, FORMAT_MODE_RAW), USB_CAMERA_SIZE_EXCEED_ERROR},
        {cfg(65536, 480, 1, FORMAT_MODE_RAW), USB_CAMERA_SIZE_EXCEED_ERROR},
        {cfg(640, 0, 1, FORMAT_MODE_RAW), USB_CAMERA_SIZE_EXCEED_ERROR},
        {cfg(640, 65536, 1, FORMAT_MODE_RAW), USB_CAMERA_SIZE_EXCEED_ERROR},
        {cfg(640, 480, 0, FORMAT_MODE_RAW), USB_CAMERA_SIZE_EXCEED_ERROR},
        {cfg(640, 480, 3, FORMAT_MODE_RAW), USB_CAMERA_SIZE_EXCEED_ERROR},
        {cfg(640, 480, 1, FORMAT_MODE_RAW, I2C_MODE_8_8, 129), USB_CAMERA_SIZE_EXCEED_ERROR},
        {cfg(65535, 65535, 2, FORMAT_MODE_RAW, I2C_MODE_8_8, 128), USB_CAMERA_NO_ERROR},
        {cfg(1, 1, 1, FORMAT_MODE_JPG), USB_CAMERA_NO_ERROR},
    };
    for (Case& k : cases) {
        ScriptedCamera cam;
        // A marker width that none of the rows use, so a partly applied configuration would show
        // up.
        cam.m_u32Width = 5;
        Uint32 r = cam.InitCameraPara(&k.c);
        EXPECT_EQ(r, k.expect) << k.c.u32Width << "x" << k.c.u32Height << " B" << (int)k.c.u8PixelBytes
                               << " lvl " << k.c.u32TransLvl;
        if (r == USB_CAMERA_SIZE_EXCEED_ERROR) {
            EXPECT_EQ(cam.m_u32Width, 5u);  // nothing taken over
            // An empty log means the range checks run before the firmware version is asked from
            // the board.
            EXPECT_TRUE(cam.log.empty());
        } else {
            EXPECT_EQ(cam.m_u32Width, k.c.u32Width);
            EXPECT_EQ(cam.m_u32TransLvl, k.c.u32TransLvl);
            EXPECT_EQ(cam.m_u16Vid, k.c.u16Vid);
            EXPECT_EQ(cam.m_u32SensorShipAddr, 0x36u);
        }
    }
}

// The 16/32 mode needs major version 3 exactly and minor 20 or higher. It is not a plain "at
// least" comparison: 4.0 is refused although it is numerically larger. Other modes do not depend
// on the version, as the 3.19 row with 16/16 shows.
TEST(CoreConfig, ThirtyTwoBitRegistersNeedFirmware320) {
    struct Case {
        Uint8 major, minor;
        i2c_mode mode;
        Uint32 expect;
    } cases[] = {
        {3, 19, I2C_MODE_16_32, USB_BOARD_FW_VERSION_NOT_SUPPORT_ERROR},
        {3, 20, I2C_MODE_16_32, USB_CAMERA_NO_ERROR},
        {3, 255, I2C_MODE_16_32, USB_CAMERA_NO_ERROR},
        {4, 0, I2C_MODE_16_32, USB_BOARD_FW_VERSION_NOT_SUPPORT_ERROR},
        {2, 30, I2C_MODE_16_32, USB_BOARD_FW_VERSION_NOT_SUPPORT_ERROR},
        {3, 19, I2C_MODE_16_16, USB_CAMERA_NO_ERROR},
    };
    for (const Case& k : cases) {
        ScriptedCamera cam;
        // The board answers the version request with the major byte first, so {3, 20} becomes 3 *
        // 256 + 20 = 0x0314.
        cam.reply[0x80] = {k.major, k.minor};
        SenvoraCfg c = cfg(640, 480, 1, FORMAT_MODE_RAW, k.mode);
        EXPECT_EQ(cam.InitCameraPara(&c), k.expect) << (int)k.major << "." << (int)k.minor;
        EXPECT_EQ(cam.device_info.usb_info.usb_fw_version, k.major * 256u + k.minor);
        EXPECT_EQ(cam.m_emI2cMode, k.mode);  // stored even when refused
    }
}

// A CPLD register file on the scripted board (requests 0xD6 / 0xD7 to 0x46).
struct CpldBoard {
    Uint8 regs[256] = {};
    // When false, writes are dropped and reads give 0xFF, so a value written to the scratch
    // register does not read back.
    bool present = true;
    // The callback captures a pointer to this object, so the object must not be moved or destroyed
    // while the camera can still send requests. It also replaces any board callback set earlier.
    void attach(ScriptedCamera& cam) {
        cam.board = [this](const Request& r, Uint8* buf) {
            // The chip address sits in the high byte of value. Requests for other chips fall
            // through untouched and can still be answered by the reply table.
            if ((r.value >> 8) != SENVORA_CPLD_ADDR) return;
            // For chips with 8-bit registers the register number travels in the high byte of
            // index: index 0x0400 selects register 4.
            Uint8 reg = r.index >> 8;
            if (r.cmd == 0xD7 && present) regs[reg] = r.data[0];
            if (r.cmd == 0xD6) {
                buf[0] = present ? regs[reg] : 0xFF;
                // An 8-bit read asks for two bytes, the value and then a status byte; zero reports
                // success.
                buf[1] = 0;
            }
        };
    }
};

// Detection writes to the scratch register 4 and reads it back, so the old content must be put
// back afterwards. Register 0 holds the version and 5 to 7 hold year, month and day. The date is
// taken at version 40 but not at 34, and not without a chip.
TEST(CoreDeviceInfo, CpldDetectionAndDate) {
    struct Case {
        bool present;
        Uint8 version;
        bool dated;
    } cases[] = {{true, 40, true}, {true, 34, false}, {false, 40, false}};
    for (const Case& k : cases) {
        ScriptedCamera cam;
        CpldBoard cpld;
        cpld.present = k.present;
        cpld.regs[0] = k.version;
        cpld.regs[4] = 0x5A;
        cpld.regs[5] = 21;
        cpld.regs[6] = 6;
        cpld.regs[7] = 6;
        cpld.attach(cam);
        cam.reply[0x80] = {3, 20};
        cam.m_u32VendorID = 0x04B4;
        cam.m_u32ProductID = 0x5A31;
        cam.GetDeviceInfo();
        EXPECT_EQ(cam.device_info.hasCpld, k.present);
        EXPECT_EQ(cpld.regs[4], 0x5A) << "scratch register restored";
        // Without a chip the version must stay 0, not the 0xFF that the empty bus returns.
        EXPECT_EQ(cam.device_info.cpld_info.version, k.present ? k.version : 0u);
        EXPECT_EQ(cam.device_info.cpld_info.year, k.dated ? 21u : 0u);
        EXPECT_EQ(cam.device_info.cpld_info.day, k.dated ? 6u : 0u);
        EXPECT_EQ(cam.device_info.usb_info.usb_fw_version, 0x0314u);
        EXPECT_EQ(cam.device_info.usb_info.vendor_id, 0x04B4u);
        EXPECT_EQ(cam.device_info.usb_info.product_id, 0x5A31u);
        EXPECT_EQ(cam.device_info.usb_info.device_type, 0u);  // no device bound: getUsbType refused
    }
}

// Only the reads are made to fail, so the scratch write still succeeds; detection has to rest on
// the value read back, not on the write's status.
TEST(CoreDeviceInfo, FailedRepliesLeaveZeros) {
    ScriptedCamera cam;
    cam.fail[0xD6] = USB_CAMERA_VR_COMMAND_ERROR;
    cam.fail[0x80] = USB_CAMERA_VR_COMMAND_ERROR;
    cam.GetDeviceInfo();
    EXPECT_FALSE(cam.device_info.hasCpld);
    EXPECT_EQ(cam.device_info.usb_info.usb_fw_version, 0u);
}

// Every family member through the interface: the request that reached the
// board and what the read decoded.
TEST(CoreRegisters, FamiliesOnTheWire) {
    // Rows follow one layout. The low byte of the chip address goes to the high byte of value, so
    // 0x146 gives 0x4600. An 8-bit register goes to the high byte of index, 0x103 giving 0x0300,
    // while a 16-bit register fills index, 0x13012 giving 0x3012. Data is cut to the register
    // width and sent high byte first: 0xABCD1234 becomes 0x12, 0x34. Reads ask for one byte more
    // than the value, for the status.
    struct Case {
        const char* name;
        std::function<Uint32(UsbCameraLib*, Uint32*)> call;
        Uint8 cmd, dir;
        Uint16 value, index;
        Uint32 len;
        std::vector<Uint8> sent;
        std::vector<Uint8> answer;
        Uint32 expectVal;
    } cases[] = {
        {"w8_8", [](UsbCameraLib* c, Uint32*) { return c->writeReg_8_8(0x46, 0x103, 0x1FF); },
         0xD7, 0x00, 0x4600, 0x0300, 1, {0xFF}, {}, 0},
        {"r8_8", [](UsbCameraLib* c, Uint32* v) { return c->readReg_8_8(0x146, 0x12, v); },
         0xD6, 0x80, 0x4600, 0x1200, 2, {}, {0x5A, 0x07}, 0x5A},
        {"w8_16", [](UsbCameraLib* c, Uint32*) { return c->writeReg_8_16(0x36, 0x12, 0xABCD1234); },
         0xD5, 0x00, 0x3600, 0x1200, 2, {0x12, 0x34}, {}, 0},
        {"r8_16", [](UsbCameraLib* c, Uint32* v) { return c->readReg_8_16(0x36, 0x12, v); },
         0xD4, 0x80, 0x3600, 0x1200, 3, {}, {0xBE, 0xEF, 0x09}, 0xBEEF},
        {"w16_8", [](UsbCameraLib* c, Uint32*) { return c->writeReg_16_8(0x36, 0x3012, 0x1AB); },
         0xE0, 0x00, 0x3600, 0x3012, 1, {0xAB}, {}, 0},
        {"r16_8", [](UsbCameraLib* c, Uint32* v) { return c->readReg_16_8(0x36, 0x13012, v); },
         0xDF, 0x80, 0x3600, 0x3012, 2, {}, {0x42, 0x07}, 0x42},
        {"w16_16", [](UsbCameraLib* c, Uint32*) { return c->writeReg_16_16(0x36, 0x3012, 0x1234); },
         0xE1, 0x00, 0x3600, 0x3012, 2, {0x12, 0x34}, {}, 0},
        {"r16_16", [](UsbCameraLib* c, Uint32* v) { return c->readReg_16_16(0x36, 0x3012, v); },
         0xE2, 0x80, 0x3600, 0x3012, 3, {}, {0x12, 0x34, 0x07}, 0x1234},
        {"w16_32", [](UsbCameraLib* c, Uint32*) { return c->writeReg_16_32(0x36, 0x3012, 0x11223344); },
         0xE5, 0x00, 0x3600, 0x3012, 4, {0x11, 0x22, 0x33, 0x44}, {}, 0},
        {"r16_32", [](UsbCameraLib* c, Uint32* v) { return c->readReg_16_32(0x36, 0x3012, v); },
         0xE6, 0x80, 0x3600, 0x3012, 5, {}, {0xDE, 0xAD, 0xBE, 0xEF, 0x00}, 0xDEADBEEF},
    };
    for (const Case& k : cases) {
        ScriptedCamera cam;
        // Version 3.20, the lowest the 16/32 pair accepts; with the default of 0 those two rows
        // would send nothing.
        cam.device_info.usb_info.usb_fw_version = 0x0314;
        // With device type 2 the 8- and 16-bit reads ignore the trailing status byte, so the 0x07
        // and 0x09 in the answers must not appear in the result.
        cam.device_info.usb_info.device_type = 2;
        if (!k.answer.empty()) cam.reply[k.cmd] = k.answer;
        Uint32 val = 0xCAFE;
        EXPECT_EQ(k.call(&cam, &val), 0u) << k.name;
        // ASSERT rather than EXPECT, because log[0] is read next and must exist.
        ASSERT_EQ(cam.log.size(), 1u) << k.name;
        const Request& r = cam.log[0];
        EXPECT_EQ(r.cmd, k.cmd) << k.name;
        EXPECT_EQ(r.dir, k.dir) << k.name;
        EXPECT_EQ(r.value, k.value) << k.name;
        EXPECT_EQ(r.index, k.index) << k.name;
        EXPECT_EQ(r.len, k.len) << k.name;
        if (k.dir == 0) {
            EXPECT_EQ(r.data, k.sent) << k.name;
        } else {
            EXPECT_EQ(val, k.expectVal) << k.name;
        }
    }
}

TEST(CoreRegisters, StatusBytesAndFailures) {
    ScriptedCamera cam;
    cam.device_info.usb_info.usb_fw_version = 0x0314;
    cam.reply[0xD6] = {0x5A, 0x07};
    Uint32 v = 0;
    // The same two-byte answer is read under both device types: type 3 returns the trailing 7 as
    // the result, type 2 returns the request's own status. The value is decoded either way.
    cam.device_info.usb_info.device_type = 3;
    EXPECT_EQ(cam.readReg_8_8(0x36, 1, &v), 7u);  // USB 3 board: board status
    EXPECT_EQ(v, 0x5Au);
    cam.device_info.usb_info.device_type = 2;
    EXPECT_EQ(cam.readReg_8_8(0x36, 1, &v), 0u);  // USB 2 board: request status only

    // Device type is still 2 here, yet the fifth byte comes back as the result: the 32-bit read
    // passes on the board status regardless of type.
    cam.reply[0xE6] = {1, 2, 3, 4, 10};
    EXPECT_EQ(cam.readReg_16_32(0x36, 1, &v), 10u);
    EXPECT_EQ(v, 0x01020304u);

    // A failed 32-bit read leaves the value alone; other reads give zeros, never stale bytes.
    cam.fail[0xE6] = USB_CAMERA_VR_COMMAND_ERROR;
    cam.fail[0xE2] = USB_CAMERA_VR_COMMAND_ERROR;
    v = 0xCAFE;
    EXPECT_EQ(cam.readReg_16_32(0x36, 1, &v), (Uint32)USB_CAMERA_VR_COMMAND_ERROR);
    EXPECT_EQ(v, 0xCAFEu);
    EXPECT_EQ(cam.readReg_16_16(0x36, 1, &v), (Uint32)USB_CAMERA_VR_COMMAND_ERROR);
    EXPECT_EQ(v, 0u);

    // Firmware other than 3.20+: nothing sent, value untouched.
    cam.log.clear();
    // 0x0313 is 3.19, one minor version below the limit.
    cam.device_info.usb_info.usb_fw_version = 0x0313;
    v = 0xCAFE;
    EXPECT_EQ(cam.readReg_16_32(0x36, 1, &v), (Uint32)USB_BOARD_FW_VERSION_NOT_SUPPORT_ERROR);
    EXPECT_EQ(cam.writeReg_16_32(0x36, 1, 5), (Uint32)USB_BOARD_FW_VERSION_NOT_SUPPORT_ERROR);
    EXPECT_EQ(v, 0xCAFEu);
    EXPECT_TRUE(cam.log.empty());
}

TEST(CoreRegisters, SensorShortcutsFollowTheRegisterMode) {
    // Both tables are indexed by the numeric register mode, 0 to 4, so their order must match the
    // i2c_mode values.
    const Uint8 writeCodes[] = {0xD7, 0xD5, 0xE0, 0xE1, 0xE5};
    const Uint8 readCodes[] = {0xD6, 0xD4, 0xDF, 0xE2, 0xE6};
    // Mode 5 lies past the last table entry. It must produce an error without sending a request,
    // and the loop has to leave before the tables are indexed.
    for (int mode = 0; mode <= 5; mode++) {
        ScriptedCamera cam;
        cam.device_info.usb_info.usb_fw_version = 0x0314;
        cam.m_emI2cMode = static_cast<i2c_mode>(mode);
        cam.m_u32SensorShipAddr = 0x1C;
        UsbCameraLib* base = &cam;
        Uint32 v = 0;
        Uint32 w = base->writeSensorReg(0x10, 0x20);
        Uint32 r = base->readSensorReg(0x10, &v);
        if (mode == 5) {
            EXPECT_EQ(w, (Uint32)USB_CAMERA_VR_COMMAND_ERROR);
            EXPECT_EQ(r, (Uint32)USB_CAMERA_VR_COMMAND_ERROR);
            EXPECT_TRUE(cam.log.empty());
            continue;
        }
        ASSERT_EQ(cam.log.size(), 2u) << mode;
        EXPECT_EQ(cam.log[0].cmd, writeCodes[mode]) << mode;
        EXPECT_EQ(cam.log[1].cmd, readCodes[mode]) << mode;
        EXPECT_EQ(cam.log[0].value, 0x1C00) << mode;
    }
}

// Status bytes 6, 7 and 10 turn into bit, NACK and timeout errors from board version 0x18 on.
// Older boards and other status values hand back the incoming result unchanged, so an earlier
// request error survives.
TEST(CoreRegisters, CheckI2cStatusTranslation) {
    struct Case {
        Uint16 bcd;
        Uint8 status;
        Uint32 in, expect;
    } cases[] = {
        {0x17, 6, 0, 0},
        {0x17, 7, USB_CAMERA_VR_COMMAND_ERROR, USB_CAMERA_VR_COMMAND_ERROR},
        {0x18, 6, 0, USB_CAMERA_I2C_BIT_ERROR},
        {0x18, 7, 0, USB_CAMERA_I2C_NACK_ERROR},
        {0x18, 10, 0, USB_CAMERA_I2C_TIMEOUT},
        {0x18, 0, 0, 0},
        {0x18, 5, 0, 0},
        {0x18, 0, USB_CAMERA_VR_COMMAND_ERROR, USB_CAMERA_VR_COMMAND_ERROR},
        {0x0100, 7, 0, USB_CAMERA_I2C_NACK_ERROR},
    };
    for (const Case& k : cases) {
        GjUsbCameraLib cam;
        // The upper half holds a product number, and the version comparison must use the low 16
        // bits alone. If the whole word were compared, the 0x17 rows would count as newer than
        // 0x18.
        cam.m_u32FirmwareVersion = (0x5A31u << 16) | k.bcd;
        EXPECT_EQ(cam.CheckI2cStatus(k.status, k.in), k.expect)
            << std::hex << k.bcd << " status " << (int)k.status;
    }
}

// readReg sizes its request by board version: 2 bytes for 0x10, and 3 bytes for 0x18 so that the
// status arrives too. Both versions get the same three-byte script, and the old one does not see
// the 7.
TEST(CoreRegisters, StatusTranslatingPair) {
    struct Case {
        Uint16 bcd;
        Uint32 readLen;
        Uint8 status;
        Uint32 expect;
    } cases[] = {
        {0x10, 2, 7, 0},  // old board: 2-byte reply, no status byte seen
        {0x18, 3, 7, USB_CAMERA_I2C_NACK_ERROR},
        {0x18, 3, 0, 0},
    };
    for (const Case& k : cases) {
        ScriptedCamera cam;
        cam.m_u32FirmwareVersion = k.bcd;
        cam.reply[0xE2] = {0xAB, 0xCD, k.status};
        Uint32 v = 0;
        EXPECT_EQ(cam.readReg(0x36, 0x1234, &v), k.expect) << std::hex << k.bcd;
        // The value is decoded even when the status reports a NACK, so callers have to look at the
        // result before using it.
        EXPECT_EQ(v, 0xABCDu);
        ASSERT_EQ(cam.log.size(), 1u);
        EXPECT_EQ(cam.log[0].value, 0x3600) << "register high byte is not added to the value";
        EXPECT_EQ(cam.log[0].index, 0x1234);
        EXPECT_EQ(cam.log[0].len, k.readLen);

        cam.log.clear();
        EXPECT_EQ(cam.writeReg(0x36, 0x1234, 0xBEEF), 0u);
        ASSERT_EQ(cam.log.size(), 1u);
        EXPECT_EQ(cam.log[0].cmd, 0xE1);
        EXPECT_EQ(cam.log[0].data, (std::vector<Uint8>{0xBE, 0xEF}));
    }
    ScriptedCamera cam;
    cam.fail[0xE1] = USB_CAMERA_VR_COMMAND_ERROR;
    EXPECT_EQ(cam.writeReg(0x36, 1, 1), (Uint32)USB_CAMERA_VR_COMMAND_ERROR);
}

// The user area is 1024 bytes and one transfer carries at most 32. Address plus length may reach
// 1024 but not pass it: 1000 + 24 is fine, 1023 + 2 is not, and a zero-length access at 1024 is
// allowed. The 1000 + 40 row breaks both rules and must report the address error.
TEST(CoreUserData, RangesAndWireFields) {
    struct Case {
        Uint16 addr;
        Uint8 len;
        Uint32 expect;
    } cases[] = {
        {1000, 24, 0},
        {1000, 40, USB_USERDATA_ADDR_ERROR},  // the address test comes first
        {0, 33, USB_USERDATA_LEN_ERROR},
        {1008, 16, 0},
        {1024, 0, 0},
        {1023, 2, USB_USERDATA_ADDR_ERROR},
        {0, 32, 0},
    };
    for (const Case& k : cases) {
        ScriptedCamera cam;
        Uint8 buf[64] = {};
        EXPECT_EQ(cam.readUserData(k.addr, k.len, buf), k.expect) << k.addr << "+" << (int)k.len;
        EXPECT_EQ(cam.writeUserData(k.addr, k.len, buf), k.expect) << k.addr << "+" << (int)k.len;
        if (k.expect != 0) {
            EXPECT_TRUE(cam.log.empty());
            continue;
        }
        ASSERT_EQ(cam.log.size(), 2u);
        EXPECT_EQ(cam.log[0].cmd, 0xF7);
        EXPECT_EQ(cam.log[0].dir, 0x80);
        EXPECT_EQ(cam.log[1].cmd, 0xF8);
        EXPECT_EQ(cam.log[1].dir, 0x00);
        for (const Request& r : cam.log) {
            // The base is added to the address, not merged bitwise: address 1024 gives 0x1C00 +
            // 0x400 = 0x2000, where an OR would leave 0x1C00.
            EXPECT_EQ(r.value, 0x1C00 + k.addr);
            // The length is repeated in the high byte of index, so 24 bytes gives 0x1800.
            EXPECT_EQ(r.index, k.len * 256);
            EXPECT_EQ(r.len, k.len);
        }
    }
    ScriptedCamera cam;
    Uint8 buf[4] = {};
    cam.fail[0xF8] = USB_CAMERA_VR_COMMAND_ERROR;
    EXPECT_EQ(cam.writeUserData(0, 4, buf), (Uint32)USB_CAMERA_VR_COMMAND_ERROR);
}

TEST(CoreClock, HostTimeUnits) {
    int64_t a = gettimestamp();
    int64_t ft = 0;
    // Taken between two gettimestamp calls, so the converted value must fall between a and b
    // without any tolerance.
    func_Filetime(&ft);
    int64_t b = gettimestamp();
    ASSERT_GT(a, 0);
    EXPECT_LE(a, b);
    // The constant is the number of 100 ns ticks from 1601 to 1970, the distance between the
    // FILETIME epoch and the Unix one.
    EXPECT_GE(ft - 116444736000000000LL, a);
    EXPECT_LE(ft - 116444736000000000LL, b);
    EXPECT_GT(a, 16000000000000000LL);  // after 2020 in 100 ns units since 1970
}

TEST(CoreClock, SyncTimerRoundsAndRateLimit) {
    ScriptedCamera cam;
    std::vector<Uint8> clock(24, 0);
    const Int64 counter = 0x0102030405060708LL;
    // The board clock is little-endian: clock[0] is 0x08 and clock[7] is 0x01. The other 16 bytes
    // stay zero.
    for (int i = 0; i < 8; i++) clock[i] = static_cast<Uint8>(counter >> (8 * i));
    cam.reply[0xB0] = clock;

    cam.syncTimer(true);
    // One synchronisation round is two requests, a clock read followed by a record write, so the
    // log grows by two per round below.
    ASSERT_EQ(cam.log.size(), 2u);
    EXPECT_EQ(cam.log[0].cmd, 0xB0);
    EXPECT_EQ(cam.log[0].dir, 0x80);
    EXPECT_EQ(cam.log[0].len, 24u);
    EXPECT_EQ(cam.log[1].cmd, 0xB1);
    EXPECT_EQ(cam.log[1].dir, 0x00);
    ASSERT_EQ(cam.log[1].len, 16u);
    Int64 c0 = 0, u0 = 0;
    // Rebuilds both fields from their highest byte down. The record starts with the board counter
    // echoed unchanged, followed by the host time as FILETIME ticks.
    for (int i = 7; i >= 0; i--) c0 = (c0 << 8) | cam.log[1].data[i];
    for (int i = 15; i >= 8; i--) u0 = (u0 << 8) | cam.log[1].data[i];
    EXPECT_EQ(c0, counter);
    // 1e8 ticks of 100 ns are 10 seconds, wide enough for a slow test machine yet far smaller than
    // an error in epoch or unit.
    EXPECT_NEAR(static_cast<double>(u0 - 116444736000000000LL), static_cast<double>(gettimestamp()),
                1e8);

    cam.syncTimer(false);  // just synchronised
    EXPECT_EQ(cam.log.size(), 2u);
    cam.syncTimer(true);   // forced
    EXPECT_EQ(cam.log.size(), 4u);

    // Half a second ago: no round; a second and a half ago: a round.
    cam.last_sync_time = gettimestamp() - 5000000;
    cam.syncTimer(false);
    EXPECT_EQ(cam.log.size(), 4u);
    cam.last_sync_time = gettimestamp() - 15000000;
    cam.syncTimer(false);
    EXPECT_EQ(cam.log.size(), 6u);
}

// The record echoes the counter just read, so after a failed read there is nothing valid to send
// and the round must stop.
TEST(CoreClock, FailedClockReadSendsNoRecord) {
    ScriptedCamera cam;
    cam.fail[0xB0] = USB_CAMERA_VR_COMMAND_ERROR;
    cam.syncTimer(true);
    EXPECT_EQ(cam.count(0xB0), 1u);
    EXPECT_EQ(cam.count(0xB1), 0u);
}

// Board time is used with firmware 3.20 to 3.255 and a CPLD date of 2021-06-06 or later; otherwise
// the stamp is 0. The date is compared as a whole: 22-1-1 qualifies although its month and day are
// below 6.
TEST(CoreClock, AssignTimeStampQualification) {
    struct Case {
        Uint32 fw, year, month, day;
        bool board;
    } cases[] = {
        {0x0314, 21, 6, 6, true},
        {0x0314, 21, 6, 5, false},
        {0x0313, 30, 1, 1, false},
        {0x0400, 30, 1, 1, false},
        {0x03FF, 22, 1, 1, true},
        {0x0314, 0, 0, 0, false},
    };
    Uint8 marker[512] = {};
    const Uint64 boardTime = 0x1122334455667788ULL;
    // The time sits at bytes 16 to 23 of the marker, lowest byte first, so marker[16] is 0x88.
    for (int i = 0; i < 8; i++) marker[16 + i] = static_cast<Uint8>(boardTime >> (8 * i));
    for (const Case& k : cases) {
        GjUsbCameraLib cam;
        cam.device_info.usb_info.usb_fw_version = k.fw;
        cam.device_info.cpld_info = {40, k.year, k.month, k.day};
        cam.m_u32WriteIndex = 2;
        // A leftover stamp in the slot being written shows that an unqualified board gets an
        // explicit 0 instead of keeping the previous frame's time.
        cam.m_pu8VideoDataFifo[2].u64Time = 12345;
        cam.AssignTimeStamp(marker);
        EXPECT_EQ(cam.m_pu8VideoDataFifo[2].u64Time, k.board ? boardTime : 0u)
            << std::hex << k.fw << std::dec << " " << k.year << "-" << k.month << "-" << k.day;
    }
}

TEST(CoreLifecycle, CloseAndDestroyReleaseOnce) {
    // A camera whose buffers were allocated but that never reached a board:
    // close and the destructor each leave nothing behind and free nothing twice.
    GjUsbCameraLib* cam = new GjUsbCameraLib();
    cam->m_u32MaxPacketSize = 1024;
    cam->m_u32Width = 64;
    cam->m_u32Height = 64;
    cam->m_u8PixelBytes = 1;
    ASSERT_EQ(cam->InitVideoBuff(), 0u);
    // Saved before close, which sets the slot pointers to null; otherwise the test could no longer
    // reach the buffer it retained.
    Uint8* kept = cam->m_pu8VideoDataFifo[0].pu8ImageData;
    slot_buffer_retain(kept);  // a frame view still holds slot 0
    // libusb counts initialisations of its default context, and each one needs a matching exit.
    libusb_init(NULL);         // the reference an open would have taken
    EXPECT_EQ(cam->close(), 0u);
    for (const SenvoraOutData& s : cam->m_pu8VideoDataFifo) EXPECT_EQ(s.pu8ImageData, nullptr);
    EXPECT_EQ(cam->m_vdDriverInfo, nullptr);
    // 64 * 64 * 1 = 4096 bytes, already four whole packets, so index 4095 is the last byte of the
    // slot.
    kept[4095] = 1;  // still alive for its holder
    // Drops the last reference, since close has already given up the camera's own.
    slot_buffer_release(kept);
    UsbCameraLib* base = cam;
    // Deleting through the interface pointer runs the derived destructor on a camera that is
    // already closed, which must find nothing left to release.
    delete base;
}
