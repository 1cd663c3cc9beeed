/* The replaying board; see replay_board.h. Control requests are matched to
 * recorded ones by their setup (request type, request, value, index,
 * length; not the data a host sends): the first match at or after the
 * last one used, else the latest earlier one, so a host that asks the
 * same things in the same order gets the recorded answers in order and a
 * repeated question its last answer. A request never recorded: standard
 * descriptor requests are answered from the recorded descriptors, other
 * host-to-device requests succeed and device-to-host ones stall.
 *
 * Bulk transfers go out in recorded order, each with its recorded bytes
 * and status. Transfers the host cancelled while recording are its own
 * doing and are skipped; a recorded timeout sends its bytes and then
 * leaves the host's transfer pending until the host gives it up, as the
 * board did. */
#include "replay_board.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <libusb.h>

#include "recording_format.h"

namespace senvora_emu {

using namespace senvora_rec;

namespace {

/* The errno a URB completes with for a recorded libusb result. */
int control_errno(int32_t result)
{
    switch (result) {
    case LIBUSB_ERROR_PIPE: return -EPIPE;
    case LIBUSB_ERROR_NO_DEVICE: return -ENODEV;
    case LIBUSB_ERROR_TIMEOUT: return kControlHold;
    case LIBUSB_ERROR_OVERFLOW: return -EOVERFLOW;
    default: return -EPROTO;
    }
}

std::string at(size_t off)
{
    char b[48];
    snprintf(b, sizeof b, " at byte %zu", off);
    return b;
}

}  // namespace

/* Reads the whole file, then checks and indexes it (parse). */
std::unique_ptr<ReplayBoard> ReplayBoard::load(const std::string& path, bool timed, std::string* error)
{
    std::unique_ptr<ReplayBoard> b(new ReplayBoard);
    b->timed_ = timed;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) {
        *error = "cannot read the recording " + path + ": " + strerror(errno);
        return nullptr;
    }
    uint8_t buf[1 << 16];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        b->file_.insert(b->file_.end(), buf, buf + n);
    const bool bad = ferror(f);
    fclose(f);
    if (bad) {
        *error = "cannot read the recording " + path;
        return nullptr;
    }
    std::string why;
    if (!b->parse(&why)) {
        *error = "recording " + path + " refused: " + why;
        return nullptr;
    }
    return b;
}

/* Checks the header, every record's size and checksum and the end record,
 * and indexes the records. */
bool ReplayBoard::parse(std::string* error)
{
    const std::vector<uint8_t>& f = file_;
    if (f.size() < kFileHeaderSize || memcmp(f.data(), kMagic, sizeof kMagic) != 0) {
        *error = "not a recording (it does not start with the recording signature)";
        return false;
    }
    if (get16(&f[8]) != kVersion) {
        *error = "format version " + std::to_string(get16(&f[8])) + "; this emulator reads version " +
                 std::to_string(kVersion);
        return false;
    }
    if (get16(&f[10]) != kFileHeaderSize || crc32(f.data(), 28) != get32(&f[28])) {
        *error = "damaged: the file header fails its checksum";
        return false;
    }
    size_t off = kFileHeaderSize;
    uint64_t records = 0;
    bool ended = false;
    while (off < f.size()) {
        if (ended) {
            *error = "damaged: data after the end record" + at(off);
            return false;
        }
        if (f.size() - off < kRecordHeaderSize + kRecordCrcSize) {
            *error = "truncated: the file ends inside a record" + at(off);
            return false;
        }
        const uint32_t size = get32(&f[off]);
        if (size < kRecordHeaderSize + kRecordCrcSize || size > kRecordMax) {
            *error = "damaged: a record of impossible size " + std::to_string(size) + at(off);
            return false;
        }
        if (size > f.size() - off) {
            *error = "truncated: the file ends inside a record" + at(off) + " (" + std::to_string(size) +
                     " bytes, " + std::to_string(f.size() - off) + " left)";
            return false;
        }
        if (crc32(&f[off], size - kRecordCrcSize) != get32(&f[off + size - kRecordCrcSize])) {
            *error = "damaged: the record" + at(off) + " fails its checksum";
            return false;
        }
        const uint16_t type = get16(&f[off + 4]);
        const int64_t time = int64_t(get64(&f[off + 8]));
        const uint8_t* p = &f[off + kRecordHeaderSize];
        const size_t plen = size - kRecordHeaderSize - kRecordCrcSize;
        if (records == 0 && type != kDevice) {
            *error = "damaged: the first record does not describe the board";
            return false;
        }
        bool ok = true;
        switch (type) {
        case kDevice: {
            ok = plen >= kDevicePayload && get32(p + 16) == plen - kDevicePayload && plen - kDevicePayload >= 18 + 9;
            if (!ok)
                break;
            device_.vid = get16(p);
            device_.pid = get16(p + 2);
            device_.bcd_device = get16(p + 4);
            device_.bcd_usb = get16(p + 6);
            device_.speed = get32(p + 8) >= 5000 ? 5000 : 480;
            device_.descriptors.assign(p + kDevicePayload, p + plen);
            break;
        }
        case kControl: {
            ok = plen >= kControlPayload && get32(p + 12) == plen - kControlPayload;
            if (ok)
                controls_.push_back({p[0], p[1], get16(p + 2), get16(p + 4), get16(p + 6), int32_t(get32(p + 8)),
                                     size_t(p + kControlPayload - f.data()), plen - kControlPayload});
            break;
        }
        case kBulk: {
            ok = plen >= kBulkPayload && get32(p + 12) == plen - kBulkPayload;
            if (ok)
                bulks_.push_back({time, int32_t(get32(p + 4)), size_t(p + kBulkPayload - f.data()),
                                  plen - kBulkPayload});
            break;
        }
        case kEnd:
            ok = plen == kEndPayload;
            if (ok && get64(p) != records) {
                *error = "damaged: the end record counts " + std::to_string(get64(p)) + " records, the file holds " +
                         std::to_string(records);
                return false;
            }
            ended = true;
            break;
        default:
            break; /* a record type of a later minor addition: skipped */
        }
        if (!ok) {
            *error = "damaged: the record" + at(off) + " does not fit its type";
            return false;
        }
        ++records;
        off += size;
    }
    if (!ended) {
        *error = "truncated: no end record (the recording program ended before it closed the camera?)";
        return false;
    }
    return true;
}

/* Standard requests nobody recorded: descriptors from the recording, the
 * rest as a plain device answers them. */
int ReplayBoard::standard(const uint8_t* setup, uint8_t* data, uint32_t* actual) const
{
    const bool in = setup[0] & 0x80;
    const uint16_t value = uint16_t(setup[2] | (setup[3] << 8));
    const uint16_t length = uint16_t(setup[6] | (setup[7] << 8));
    if (setup[1] == 0x06 && in && (value >> 8) <= 2 && (value & 0xFF) == 0) {
        const auto& d = device_.descriptors;
        const bool dev = (value >> 8) == 1;
        const size_t from = dev ? 0 : 18, len = dev ? 18 : d.size() - 18;
        *actual = uint32_t(std::min<size_t>(length, len));
        memcpy(data, d.data() + from, *actual);
        return 0;
    }
    if (!in) {
        *actual = length;
        return 0;
    }
    return -EPIPE;
}

/* The recorded answer to this setup; see the file's comment. */
int ReplayBoard::control(const uint8_t* setup, uint8_t* data, uint32_t* actual)
{
    *actual = 0;
    const uint8_t type = setup[0], req = setup[1];
    const uint16_t value = uint16_t(setup[2] | setup[3] << 8), index = uint16_t(setup[4] | setup[5] << 8),
                   length = uint16_t(setup[6] | setup[7] << 8);
    auto same = [&](const Control& c) {
        return c.type == type && c.request == req && c.value == value && c.index == index && c.length == length;
    };
    const Control* hit = nullptr;
    for (size_t i = control_next_; i < controls_.size() && !hit; ++i)
        if (same(controls_[i])) {
            hit = &controls_[i];
            control_next_ = i + 1;
        }
    for (size_t i = std::min(control_next_, controls_.size()); i > 0 && !hit; --i)
        if (same(controls_[i - 1]))
            hit = &controls_[i - 1];
    if (!hit) {
        if ((type & 0x60) == 0)
            return standard(setup, data, actual);
        if (type & 0x80)
            return -EPIPE;
        *actual = length;
        return 0;
    }
    if (hit->result < 0)
        return control_errno(hit->result);
    if (type & 0x80) {
        *actual = uint32_t(std::min<size_t>({hit->len, length, size_t(hit->result)}));
        memcpy(data, file_.data() + hit->off, *actual);
    } else {
        *actual = uint32_t(std::min<int32_t>(hit->result, length));
    }
    return 0;
}

/* Passes over the transfers the host cancelled and the empty timeouts
 * (the host's own timeout reproduces those). */
void ReplayBoard::skip_host_records()
{
    while (bulk_next_ < bulks_.size() && bulk_part_ == 0) {
        const Bulk& b = bulks_[bulk_next_];
        if (b.status == LIBUSB_TRANSFER_CANCELLED || (b.status == LIBUSB_TRANSFER_TIMED_OUT && b.len == 0))
            ++bulk_next_;
        else
            break;
    }
}

/* Ready when a recorded transfer is left and, timed, its time has come. */
bool ReplayBoard::bulk_ready(uint8_t, int64_t now_ns, int64_t* wake_ns)
{
    if (holding_)
        return true;
    skip_host_records();
    if (bulk_next_ >= bulks_.size())
        return false;
    if (!timed_ || bulk_part_ > 0)
        return true;
    const Bulk& b = bulks_[bulk_next_];
    if (start_ns_ == 0) {
        start_ns_ = now_ns;
        start_rec_ns_ = b.time_ns;
    }
    const int64_t due = start_ns_ + (b.time_ns - start_rec_ns_);
    if (now_ns < due) {
        *wake_ns = due;
        return false;
    }
    return true;
}

/* The next recorded transfer's bytes (or the rest of them) and status. */
int ReplayBoard::bulk_fill(uint8_t, BulkSink& sink, size_t cap, size_t* filled)
{
    if (holding_) {
        if (*filled > 0)
            return 1;
        holding_ = false; /* a new transfer: the held one was given up */
    }
    skip_host_records();
    if (bulk_next_ >= bulks_.size())
        return 1;
    const Bulk& b = bulks_[bulk_next_];
    const size_t n = std::min(b.len - bulk_part_, cap - *filled);
    if (n && !sink.write(*filled, file_.data() + b.off + bulk_part_, n))
        return -EFAULT;
    *filled += n;
    bulk_part_ += n;
    if (bulk_part_ < b.len)
        return 0; /* the host's transfer is full; the rest goes into the next */
    ++bulk_next_;
    bulk_part_ = 0;
    switch (b.status) {
    case LIBUSB_TRANSFER_COMPLETED: return 0;
    case LIBUSB_TRANSFER_TIMED_OUT: holding_ = true; return 1;
    case LIBUSB_TRANSFER_STALL: return -EPIPE;
    case LIBUSB_TRANSFER_NO_DEVICE: return -ENODEV;
    case LIBUSB_TRANSFER_OVERFLOW: return -EOVERFLOW;
    default: return -EPROTO;
    }
}

/* The host gave back every transfer: a held one is over. */
void ReplayBoard::bulk_idle(uint8_t) { holding_ = false; }

}  // namespace senvora_emu
