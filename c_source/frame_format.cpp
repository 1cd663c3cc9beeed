// Bytes per frame format, the frame record both assemblers fill, and the
// JPEG length rule of the marker stream. See frame_format.h.
#include "frame_format.h"

#include <cstring>

#include "GjUsbCameraLib.h"
#include "SenvoraLib.h"

bool frame_fixed_length(const ImageFormat& f, Uint32& length) {
    const Uint32 wh = f.width * f.height;
    switch (f.mode) {
    case FORMAT_MODE_RAW:
    case FORMAT_MODE_MON:
        length = wh * f.pixelBytes;
        return true;
    case FORMAT_MODE_RGB:
    case FORMAT_MODE_YUV:
        length = wh * 2u;
        return true;
    case FORMAT_MODE_RAW_D:
    case FORMAT_MODE_MON_D:
        length = wh * f.pixelBytes * 2u;
        return true;
    default:
        return false;
    }
}

bool frame_length_accepted(const ImageFormat& f, Uint64 length) {
    if (f.mode == FORMAT_MODE_JPG) return true;
    Uint32 expected = 0;
    return frame_fixed_length(f, expected) && length == expected;
}

Uint64 frame_slot_request(const ImageFormat& f) {
    const Uint64 wh = Uint64(f.width) * f.height;
    switch (f.mode) {
    case FORMAT_MODE_RGB:
    case FORMAT_MODE_YUV: return wh * 2;
    case FORMAT_MODE_RAW_D:
    case FORMAT_MODE_MON_D: return wh * f.pixelBytes * 2;
    default: return wh * f.pixelBytes;
    }
}

Uint32 frame_view_length(const SenvoraCfg& cfg) {
    // The format read as the 32-bit value it is: a record may carry any
    // value a caller configured, and only known ones become a format_mode.
    Uint32 mode;
    static_assert(sizeof mode == sizeof cfg.emImageFmtMode, "format_mode is 32-bit");
    std::memcpy(&mode, &cfg.emImageFmtMode, sizeof mode);
    ImageFormat f = image_format(cfg.u32Width, cfg.u32Height, cfg.u8PixelBytes, FORMAT_MODE_RAW);
    const Uint32 two = 2;
    Uint32 n;
    Uint64 cap;  // the slot the geometry was given
    switch (mode) {
    case FORMAT_MODE_RAW:
    case FORMAT_MODE_MON:
        f.mode = format_mode(mode);
        n = f.width * f.height * f.pixelBytes;
        cap = frame_slot_request(f);
        break;
    case FORMAT_MODE_RGB:
    case FORMAT_MODE_YUV:
    case FORMAT_MODE_RAW_D:
    case FORMAT_MODE_MON_D:
        f.mode = format_mode(mode);
        n = f.width * f.height * two * f.pixelBytes;
        cap = frame_slot_request(f);
        break;
    case FORMAT_MODE_STATS: {
        // A statistics frame does not show the format its slot was sized
        // for: the smallest slot any format of this geometry gets.
        n = cfg.u32Size;
        f.mode = FORMAT_MODE_RAW;
        const Uint64 raw = frame_round_up(frame_slot_request(f), kSlotGranule);
        f.mode = FORMAT_MODE_RGB;
        const Uint64 rgb = frame_round_up(frame_slot_request(f), kSlotGranule);
        cap = raw < rgb ? raw : rgb;
        break;
    }
    default:
        n = cfg.u32Size;
        f.mode = FORMAT_MODE_RAW;
        cap = frame_round_up(frame_slot_request(f), kSlotGranule);
        break;
    }
    return n <= cap ? n : Uint32(cap);
}

// Bytes of the data of a frame that record cfg describes (cfg being the
// stImagePara of a frame from Senvora_readImage or Senvora_getSingleFrame),
// as the Python module's frame views show them; 0 for a null record. Any
// thread.
Uint32 Senvora_frameLength(const SenvoraCfg* cfg) { return cfg ? frame_view_length(*cfg) : 0; }

// Copies the camera's current configuration into a frame's record (all but
// u32Size). The marker pointer is not read. Producer side.
void GjUsbCameraLib::FillImagePara(SenvoraCfg* pstUseCfg, Uint8* /*pu8UseMarker*/) {
    if (!pstUseCfg) return;
    pstUseCfg->u32CameraType = m_u32CameraType;
    pstUseCfg->u16Vid = m_u16Vid;
    pstUseCfg->u32Width = m_u32Width;
    pstUseCfg->u32Height = m_u32Height;
    pstUseCfg->u8PixelBytes = m_u8PixelBytes;
    pstUseCfg->u8PixelBits = m_u8PixelBits;
    pstUseCfg->emImageFmtMode = m_emImageFmtMode;
    pstUseCfg->emI2cMode = m_emI2cMode;
    pstUseCfg->u32I2cAddr = m_u32SensorShipAddr;
    pstUseCfg->u32TransLvl = m_u32TransLvl;
    pstUseCfg->usbType = m_u8DevUsbType;
}

// Length of a JPEG image in data: the index of the 0xD9 of the last
// 0xFF 0xD9 pair within the first length bytes, when data starts with
// 0xFF 0xD8. Returns -1 when length is below 2, the start marker is missing
// or no end marker lies within length bytes. Reads nothing past length.
int checkJPG(const Uint32& length, Uint8* data) {
    if (!data || length < 2) return -1;
    if (data[0] != 0xFF || data[1] != 0xD8) return -1;
    for (Uint32 i = length - 1; i >= 1; --i) {
        if (data[i] == 0xD9 && data[i - 1] == 0xFF) return int(i);
    }
    return -1;
}
