/* The recorder; see recorder.h, recording_format.h and
 * docs/recording-format.md. */
#include "recorder.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include "SenvoraLib.h"
#include "log.h"
#include "recording_format.h"

using namespace senvora_rec;

struct SenvoraRecorder {
    int fd = -1;                      /* O_APPEND: each record's writev lands whole */
    char* path = nullptr;
    int64_t start_ns = 0;
    std::atomic<uint64_t> records{0};
    std::atomic<uint64_t> bulk_bytes{0};
    std::atomic<bool> failed{false};  /* a write failed: logged once */
};

namespace {

/* The armed path; owned by whoever exchanges it out. */
std::atomic<char*> g_armed{nullptr};

int64_t mono_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

/* Writes all of iov (the kernel may write less than asked); false on an
 * error. */
bool write_iov(int fd, iovec* iov, int n)
{
    while (n > 0) {
        ssize_t w = writev(fd, iov, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0)
            return false;
        while (n > 0 && size_t(w) >= iov->iov_len) {
            w -= ssize_t(iov->iov_len);
            ++iov;
            --n;
        }
        if (n > 0) {
            iov->iov_base = static_cast<uint8_t*>(iov->iov_base) + w;
            iov->iov_len -= size_t(w);
        }
    }
    return true;
}

/* Writes one record: header and payload head, the data (from the caller's
 * buffer, not copied), the checksum; one writev on a file opened for
 * appending, so that records written from two threads do not interleave. */
void put_record(SenvoraRecorder* rec, uint16_t type, const uint8_t* head, size_t head_len, const uint8_t* data,
                size_t data_len)
{
    const size_t size = kRecordHeaderSize + head_len + data_len + kRecordCrcSize;
    uint8_t start[kRecordHeaderSize + 32];
    put32(start, uint32_t(size));
    put16(start + 4, type);
    put16(start + 6, 0);
    put64(start + 8, uint64_t(mono_ns() - rec->start_ns));
    if (head_len)
        memcpy(start + kRecordHeaderSize, head, head_len);
    uint8_t crc[kRecordCrcSize];
    put32(crc, crc32(data, data_len, crc32(start, kRecordHeaderSize + head_len)));
    iovec iov[3] = {{start, kRecordHeaderSize + head_len},
                    {const_cast<uint8_t*>(data), data_len},
                    {crc, sizeof crc}};
    if (!write_iov(rec->fd, iov, 3) && !rec->failed.exchange(true))
        SENVORA_ERROR("recording %s: cannot write (%s); the recording is incomplete", rec->path, strerror(errno));
    rec->records.fetch_add(1);
}

}  // namespace

/* Arms (or, with null, disarms) recording for the next camera opened; see
 * SenvoraLib.h. */
Uint32 Senvora_setRecordFile(const char* path)
{
    char* copy = path ? strdup(path) : nullptr;
    if (path && !copy)
        return USB_CAMERA_BUFFER_ERROR;
    free(g_armed.exchange(copy));
    return USB_CAMERA_NO_ERROR;
}

char* senvora_recorder_take_armed() { return g_armed.exchange(nullptr); }

/* Opens the file, writes its header and the device record. */
SenvoraRecorder* senvora_recorder_start(libusb_device_handle* h, char* path)
{
    if (!path)
        return nullptr;
    libusb_device* dev = libusb_get_device(h);
    libusb_device_descriptor dd;
    libusb_config_descriptor* cfg = nullptr;
    if (libusb_get_device_descriptor(dev, &dd) != 0 || libusb_get_active_config_descriptor(dev, &cfg) != 0) {
        SENVORA_ERROR("recording %s: the board's descriptors cannot be read; not recording", path);
        free(path);
        return nullptr;
    }
    const uint16_t total = cfg->wTotalLength;
    libusb_free_config_descriptor(cfg);
    /* The raw descriptors, as the board sends them. */
    std::vector<uint8_t> desc(18 + size_t(total));
    int n1 = libusb_get_descriptor(h, LIBUSB_DT_DEVICE, 0, desc.data(), 18);
    int n2 = libusb_get_descriptor(h, LIBUSB_DT_CONFIG, 0, desc.data() + 18, total);
    if (n1 != 18 || n2 != int(total)) {
        SENVORA_ERROR("recording %s: the board did not send its descriptors; not recording", path);
        free(path);
        return nullptr;
    }
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        SENVORA_ERROR("recording %s: cannot create the file (%s); not recording", path,
                    strerror(errno));
        free(path);
        return nullptr;
    }
    auto* rec = new SenvoraRecorder;
    rec->fd = fd;
    rec->path = path;
    rec->start_ns = mono_ns();
    uint8_t hdr[kFileHeaderSize] = {};
    memcpy(hdr, kMagic, 8);
    put16(hdr + 8, kVersion);
    put16(hdr + 10, uint16_t(kFileHeaderSize));
    timespec wall;
    clock_gettime(CLOCK_REALTIME, &wall);
    put64(hdr + 16, uint64_t(wall.tv_sec) * 1000000000ull + uint64_t(wall.tv_nsec));
    put32(hdr + 28, crc32(hdr, 28));
    iovec iov[1] = {{hdr, sizeof hdr}};
    if (!write_iov(fd, iov, 1))
        rec->failed = true;
    uint8_t head[kDevicePayload] = {};
    put16(head, dd.idVendor);
    put16(head + 2, dd.idProduct);
    put16(head + 4, dd.bcdDevice);
    put16(head + 6, dd.bcdUSB);
    uint32_t mbps = 0;
    switch (libusb_get_device_speed(dev)) {
    case LIBUSB_SPEED_LOW: mbps = 1; break;
    case LIBUSB_SPEED_FULL: mbps = 12; break;
    case LIBUSB_SPEED_HIGH: mbps = 480; break;
    case LIBUSB_SPEED_SUPER: mbps = 5000; break;
    case LIBUSB_SPEED_SUPER_PLUS: mbps = 10000; break;
    default: break;
    }
    put32(head + 8, mbps);
    head[12] = libusb_get_bus_number(dev);
    head[13] = libusb_get_device_address(dev);
    put32(head + 16, uint32_t(desc.size()));
    put_record(rec, kDevice, head, sizeof head, desc.data(), desc.size());
    return rec;
}

/* A control record: the setup, the result, the data moved. */
void senvora_recorder_control(SenvoraRecorder* rec, uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue,
                              uint16_t wIndex, uint16_t wLength, const uint8_t* data, int result)
{
    if (!rec)
        return;
    uint8_t head[kControlPayload] = {};
    head[0] = bmRequestType;
    head[1] = bRequest;
    put16(head + 2, wValue);
    put16(head + 4, wIndex);
    put16(head + 6, wLength);
    put32(head + 8, uint32_t(result));
    /* Host to device: what was sent; device to host: what came back. */
    size_t n = (bmRequestType & 0x80) ? (result > 0 ? size_t(result) : 0) : (result >= 0 ? wLength : 0);
    if (!data)
        n = 0;
    put32(head + 12, uint32_t(n));
    put_record(rec, kControl, head, sizeof head, data, n);
}

/* A bulk record: endpoint, status, lengths, the bytes received. */
void senvora_recorder_bulk(SenvoraRecorder* rec, const libusb_transfer* t)
{
    if (!rec)
        return;
    uint8_t head[kBulkPayload] = {};
    head[0] = t->endpoint;
    put32(head + 4, uint32_t(t->status));
    put32(head + 8, uint32_t(t->length));
    const size_t n = t->actual_length > 0 ? size_t(t->actual_length) : 0;
    put32(head + 12, uint32_t(n));
    put_record(rec, kBulk, head, sizeof head, t->buffer, n);
    rec->bulk_bytes.fetch_add(n);
}

/* The end record, then the file is closed. */
void senvora_recorder_finish(SenvoraRecorder* rec)
{
    if (!rec)
        return;
    uint8_t head[kEndPayload];
    put64(head, rec->records.load());
    put64(head + 8, rec->bulk_bytes.load());
    put_record(rec, kEnd, head, sizeof head, nullptr, 0);
    if (close(rec->fd) != 0 && !rec->failed.exchange(true))
        SENVORA_ERROR("recording %s: cannot finish the file (%s); the recording is incomplete",
                    rec->path, strerror(errno));
    free(rec->path);
    delete rec;
}
