/* The recording file format, version 1: what a board sent and answered,
 * as the library's recorder (recorder.cpp) writes it and a replaying board
 * reads it. docs/recording-format.md describes it for other readers.
 *
 * All integers are little-endian. The file is a 32-byte file header, then
 * records, each starting with its own size; the last record is an end
 * record. Every header and record ends with the CRC-32 (IEEE 802.3, the
 * zlib/PNG one) of its bytes before the checksum. */
#ifndef SENVORA_RECORDING_FORMAT_H
#define SENVORA_RECORDING_FORMAT_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace senvora_rec {

/* File header: magic[8], u16 version, u16 header size (32), u32 flags (0),
 * u64 wall-clock start (ns since 1970), u32 reserved (0), u32 crc. */
constexpr char kMagic[8] = {'S', 'N', 'V', 'R', 'E', 'C', '\r', '\n'};
constexpr uint16_t kVersion = 1;
constexpr size_t kFileHeaderSize = 32;

/* Record header: u32 size (the whole record, checksum included), u16 type,
 * u16 flags (0), u64 time (ns of CLOCK_MONOTONIC since the recording
 * started). Then the payload of the type, then u32 crc. */
constexpr size_t kRecordHeaderSize = 16;
constexpr size_t kRecordCrcSize = 4;
/* The largest record a reader accepts (a bulk transfer of 64 MiB). */
constexpr uint32_t kRecordMax = 64u << 20;

enum RecordType : uint16_t {
    /* u16 idVendor, u16 idProduct, u16 bcdDevice, u16 bcdUSB, u32 speed
     * (Mbit/s: 480, 5000, ...), u8 bus, u8 address, u16 reserved,
     * u32 n, n bytes: the device descriptor and the whole configuration
     * descriptor, as sysfs's `descriptors` holds them. First record. */
    kDevice = 1,
    /* u8 bmRequestType, u8 bRequest, u16 wValue, u16 wIndex, u16 wLength,
     * i32 result (bytes moved, or a negative libusb error), u32 n, n bytes:
     * the data sent (host to device) or received (device to host). The
     * time is the request's completion. */
    kControl = 2,
    /* u8 endpoint, u8 reserved, u16 reserved, i32 status (a
     * libusb_transfer_status), u32 buffer length, u32 actual, actual bytes.
     * The time is the transfer's completion. */
    kBulk = 3,
    /* u64 records before this one, u64 bulk bytes recorded. Last record. */
    kEnd = 4,
};

constexpr size_t kDevicePayload = 20;   /* before the descriptors */
constexpr size_t kControlPayload = 16;  /* before the data */
constexpr size_t kBulkPayload = 16;     /* before the data */
constexpr size_t kEndPayload = 16;

/* The CRC-32 table, built at compile time. */
struct CrcTable {
    uint32_t v[256];
    constexpr CrcTable() : v()
    {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            v[i] = c;
        }
    }
};
inline constexpr CrcTable kCrcTable{};

/* CRC-32 of n bytes at p, continuing crc (0 to start). */
inline uint32_t crc32(const uint8_t* p, size_t n, uint32_t crc = 0)
{
    crc = ~crc;
    for (size_t i = 0; i < n; ++i)
        crc = kCrcTable.v[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

/* Little-endian stores and loads. */
inline void put16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}
inline void put64(uint8_t* p, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        p[i] = uint8_t(v >> (8 * i));
}
inline uint16_t get16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t get32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t get64(const uint8_t* p) { return uint64_t(get32(p)) | uint64_t(get32(p + 4)) << 32; }

}  // namespace senvora_rec

#endif
