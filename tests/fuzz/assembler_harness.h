// Drives one frame assembler (marker or header framing) over a camera's
// stream state (stream_state.h) with transfer buffers, stream settings and
// consumer actions taken from a fuzz input, and checks after every buffer:
//   - nothing reads or writes outside the transfer buffer or a slot buffer:
//     both are allocated at their exact size (slots as the camera allocates
//     them, with slot_buffer_alloc), so ASan sees any overrun;
//   - no published frame claims more bytes than were stored for it: a slot's
//     bytes beyond the frame in progress hold a canary value that transfer
//     data never contains, and a published frame's first u32Size bytes must
//     be free of it;
//   - no queued frame changes while it waits for the consumer (its record
//     and all of its buffer are compared with a copy taken before the call);
//   - every published frame is the bytes of one frame of the stream (or
//     the start of one), as a plain reference splitter of the framing cuts
//     it (reference_splitter.h): never bytes of two frames glued together,
//     never a frame with a hole;
//   - the result is a frame count or one of the assembler's status codes,
//     the indices stay in the ring and the bytes in progress fit the slot.
// A failed check prints what broke and aborts, which both libFuzzer and the
// corpus replay report as a crash.
#ifndef SENVORA_FUZZ_ASSEMBLER_HARNESS_H
#define SENVORA_FUZZ_ASSEMBLER_HARNESS_H

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "GjUsbCameraLib.h"
#include "frame_format.h"
#include "slot_buffer.h"
#include "stream_state.h"
#include "fuzz_input.h"
#include "reference_splitter.h"

namespace fuzz {

enum class Framing { Marker, Header };

constexpr Uint8 kCanary = 0xEE;            // never present in transfer data
constexpr Uint32 kMaxTransfer = 131072;    // the transfer length open sets
constexpr Uint32 kMaxSlot = 512 * 1024;    // largest slot buffer a case gets
constexpr Uint32 kHeaderPacket = 16384;
constexpr Uint32 kHeaderPayload = kHeaderPacket - 16;
constexpr int kMaxOps = 48;

class AssemblerHarness {
public:
    explicit AssemblerHarness(Framing framing)
        : framing_(framing),
          ref_(framing == Framing::Marker ? ReferenceSplitter::Kind::Marker : ReferenceSplitter::Kind::Header) {}

    // One fuzz input: settings, then a sequence of buffers and consumer actions.
    void run(const uint8_t* data, size_t size) {
        Input in(data, size);
        setup(in);
        for (int ops = 0; !in.empty() && ops < kMaxOps; ops++) {
            switch (in.u8() % 10) {
            case 0: case 1: case 2: decode(framing_ == Framing::Marker ? marker_buffer(in) : header_buffer(in)); break;
            case 3: decode(whole_frame(in, 0)); break;
            case 4: decode(whole_frame(in, int(in.u8()) - 128)); break;
            case 5: consume(in.u8() % 7); break;
            case 6: flush(); break;
            case 7: st().forceRead ? cam().disableForceRead() : cam().enableForceRead(); break;
            case 8: session_set_trigger_mode(cam(), !session_trigger_mode(cam())); break;
            case 9: reset_queue(); break;
            }
        }
        teardown();
    }

private:
    // One camera object for the whole run (construction starts an interpreter);
    // every input resets the fields the assemblers use.
    static GjUsbCameraLib& cam() {
        static GjUsbCameraLib* c = new GjUsbCameraLib;
        return *c;
    }
    static StreamState& st() { return cam().streamState(); }

    // SENVORA_FUZZ_TRACE=1 in the environment prints every buffer's outcome
    // (to see what a corpus input exercises).
    static bool trace() {
        static const bool on = std::getenv("SENVORA_FUZZ_TRACE") != nullptr;
        return on;
    }

    Uint32 w() const { return cam().m_u32WriteIndex.load(); }
    Uint32 r() const { return cam().m_u32ReadIndex.load(); }
    static Uint32 next(Uint32 i) { return i + 1 == SENVORA_FIFO_SLOTS ? 0 : i + 1; }

    // Bytes of one frame in the configured format (a slot's request), 64-bit.
    uint64_t frame_bytes() const { return frame_slot_request(st().format); }

    // The camera's configuration, which FillImagePara copies into frames,
    // as the stream's format.
    static void mirror_configuration() {
        GjUsbCameraLib& c = cam();
        const ImageFormat& f = st().format;
        c.m_u32Width = f.width;
        c.m_u32Height = f.height;
        c.m_u8PixelBytes = f.pixelBytes;
        c.m_emImageFmtMode = f.mode;
        c.m_u8PixelBits = 8;
        c.m_u32CameraType = 7;
    }

    void setup(Input& in) {
        GjUsbCameraLib& c = cam();
        StreamState& s0 = st();
        static const format_mode kFormats[] = {FORMAT_MODE_RAW, FORMAT_MODE_RGB, FORMAT_MODE_YUV,
                                               FORMAT_MODE_JPG, FORMAT_MODE_MON, FORMAT_MODE_RAW_D,
                                               FORMAT_MODE_MON_D, format_mode(7), FORMAT_MODE_STATS};
        s0.framing = framing_ == Framing::Marker ? StreamFraming::Marker : StreamFraming::Header;
        s0.format.mode = kFormats[in.u8() % 9];
        const uint8_t flags = in.u8();
        (flags & 1) ? c.enableForceRead() : c.disableForceRead();
        session_set_trigger_mode(c, (flags >> 1) & 1);
        s0.frameCntSeen = (flags >> 2) & 1;
        s0.framePolar = (flags >> 3) & 1;
        s0.streamingCopy = (flags >> 4) & 1;  // the slot copy of large frames
        s0.resync = false;
        s0.resyncCause = ResyncCause::None;
        if (flags & 0x20) {  // any 32-bit geometry: the products wrap
            s0.format.width = in.u32();
            s0.format.height = in.u32();
        } else {
            s0.format.width = 1 + in.u16() % 512;
            s0.format.height = 1 + in.u8() % 128;
        }
        s0.format.pixelBytes = in.u8() % 4;
        mirror_configuration();

        const uint64_t fb = frame_bytes();
        uint64_t buf = 0;
        switch (flags >> 6) {
        case 0: buf = (fb + 1023) / 1024 * 1024; break;           // what open allocates
        case 1: buf = fb; break;                                   // exactly one frame
        case 2: buf = 1 + in.u16() % 4096; break;                  // a small slot
        case 3: { const uint64_t d = 1 + in.u8(); buf = fb > d ? fb - d : 1; break; }  // just short
        }
        if (buf == 0) buf = 1024;
        if (buf > kMaxSlot) buf = kMaxSlot;
        s0.slotBytes = Uint32(buf);

        const uint8_t psel = in.u8();
        static const Uint32 kOddPackets[] = {0, 1, 10, 23, 24, 64, 1024, 16384};
        s0.markerPacket = psel < 224 ? 512 : kOddPackets[psel % 8];
        s0.frameCnt = in.u16();

        // Timestamps from the marker only on boards that qualify.
        const bool stamped = (flags >> 4) & 1;
        c.device_info = device_info_t{};
        if (stamped) {
            c.device_info.usb_info.usb_fw_version = 0x0314;
            c.device_info.cpld_info = cpld_info_t{40, 21, 6, 6};
        }
        s0.boardClock = board_clock_qualifies(c.device_info);
        c.m_u8DevUsbType = framing_ == Framing::Marker ? 2 : 3;

        const Uint32 rd = in.u8() % SENVORA_FIFO_SLOTS;
        const Uint32 queued = in.u8() % SENVORA_FIFO_SLOTS;
        c.m_u32ReadIndex.store(rd);
        c.m_u32WriteIndex.store((rd + queued) % SENVORA_FIFO_SLOTS);
        const Uint32 acc = in.u16();
        s0.lenbase = acc < s0.slotBytes ? acc : s0.slotBytes;

        // Slot buffers of the exact size (kept from the previous input when
        // the size is the same: fresh large blocks cost page faults).
        if (buf_size_ != s0.slotBytes) {
            free_slots();
            for (Uint32 i = 0; i < SENVORA_FIFO_SLOTS; i++) {
                bufs_[i] = slot_buffer_alloc(s0.slotBytes);
                FUZZ_CHECK(bufs_[i] != nullptr, "out of memory");
            }
            buf_size_ = s0.slotBytes;
        }
        for (Uint32 i = 0; i < SENVORA_FIFO_SLOTS; i++) {
            SenvoraOutData& s = c.m_pu8VideoDataFifo[i];
            s = SenvoraOutData{};
            s.pu8ImageData = bufs_[i];
            std::memset(s.pu8ImageData, kCanary, s0.slotBytes);
        }
        for (Uint32 k = 0, i = rd; k < queued; k++, i = next(i)) {
            SenvoraOutData& s = c.m_pu8VideoDataFifo[i];
            std::memcpy(s.pu8ImageData, pattern() + i, s0.slotBytes);
            s.stImagePara.u32Size = s0.slotBytes / (k + 1);
            s.u64Time = 1000 + k;
        }
        std::memset(c.m_pu8VideoDataFifo[w()].pu8ImageData, 0x11, s0.lenbase);
        ref_.reset(s0.lenbase, 0x11, s0.framePolar, s0.markerPacket);
    }

    // Contents of a queued slot: byte b of slot i is pattern()[i + b], a
    // sequence (b * 31 + i) without the canary value.
    static const Uint8* pattern() {
        static const std::vector<Uint8> p = [] {
            std::vector<Uint8> v(kMaxSlot + SENVORA_FIFO_SLOTS);
            for (size_t b = 0; b < v.size(); b++) {
                v[b] = Uint8(b * 31);
                if (v[b] == kCanary) v[b] = kCanary - 1;
            }
            return v;
        }();
        return p.data();
    }

    void teardown() {
        for (Uint32 i = 0; i < SENVORA_FIFO_SLOTS; i++) cam().m_pu8VideoDataFifo[i].pu8ImageData = nullptr;
    }

    void free_slots() {
        for (Uint32 i = 0; i < SENVORA_FIFO_SLOTS; i++) {
            slot_buffer_release(bufs_[i]);
            bufs_[i] = nullptr;
        }
        buf_size_ = 0;
    }

    void poison(Uint32 slot, Uint32 from) {
        const Uint32 n = st().slotBytes;
        if (from < n) std::memset(cam().m_pu8VideoDataFifo[slot].pu8ImageData + from, kCanary, n - from);
    }

    // ---- transfer buffers ----

    static void append_fill(std::vector<Uint8>& v, size_t n, Uint8 byte) {
        if (v.size() >= kMaxTransfer) return;
        if (n > kMaxTransfer - v.size()) n = kMaxTransfer - v.size();
        v.insert(v.end(), n, byte);
    }
    static void append_raw(std::vector<Uint8>& v, Input& in, size_t want) {
        size_t n = 0;
        const uint8_t* p = in.bytes(want, n);
        if (v.size() + n > kMaxTransfer) n = kMaxTransfer - v.size();
        v.insert(v.end(), p, p + n);
    }

    Uint32 packet() const {
        const Uint32 p = st().markerPacket;
        return p >= 10 ? p : 512;
    }

    // A marker packet of the configured packet size.
    void append_marker(std::vector<Uint8>& v, Input& in, bool image, Uint16 counter, Uint16 last) {
        const Uint32 P = packet();
        std::vector<Uint8> m(P, 0);
        static const Uint8 kSig[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 0xAA};
        std::memcpy(m.data(), kSig, 10);
        if (P > 11) m[11] = image ? 0 : Uint8(1 + in.u8() % 255);
        if (P > 15) { m[14] = Uint8(counter >> 8); m[15] = Uint8(counter); }
        if (P >= 24) { const uint64_t t = in.u64(); std::memcpy(&m[16], &t, 8); }
        m[P - 2] = Uint8(last >> 8);
        m[P - 1] = Uint8(last);
        if (v.size() + P <= kMaxTransfer) v.insert(v.end(), m.begin(), m.end());
    }

    std::vector<Uint8> marker_buffer(Input& in) {
        std::vector<Uint8> v;
        const Uint32 P = packet();
        const int chunks = 1 + in.u8() % 12;
        for (int i = 0; i < chunks && v.size() < kMaxTransfer; i++) {
            switch (in.u8() % 7) {
            case 0: append_raw(v, in, in.u8()); break;
            case 1: { const size_t k = 1 + in.u8(); append_fill(v, k * P, in.u8()); break; }
            case 2: { const size_t n = in.u16() % 4096; append_fill(v, n, in.u8()); break; }
            case 3: { const bool img = in.u8() < 200; const Uint16 cnt = in.u16(); append_marker(v, in, img, cnt, in.u16()); break; }
            case 4: { const Uint16 cnt = Uint16(st().frameCnt + 1); append_marker(v, in, true, cnt, Uint16(in.u16() % (P + 1))); break; }
            case 5: v.push_back(0xFF); v.push_back(0xD8); break;
            case 6: v.push_back(0xFF); v.push_back(0xD9); break;
            }
        }
        return v;
    }

    // One header-framed packet of len bytes (16 of them the header).
    void append_packet(std::vector<Uint8>& v, Input& in, Uint32 len, Uint8 flags) {
        const size_t at = v.size();
        if (len < 2 || at + len > kMaxTransfer) return;
        const Uint8 h0 = in.u8();
        v.resize(at + len, in.u8());
        v[at] = h0 < 240 ? 0x0C : h0;
        v[at + 1] = flags;
        if (len <= 16) return;
        const Uint32 payload = len - 16;
        Uint8* p = &v[at + 16];
        for (int k = in.u8() % 4; k > 0; k--) {
            switch (in.u8() % 3) {
            case 0: {  // a start-of-image pair near the payload start
                const Uint32 o = in.u16() % 300;
                if (o + 1 < payload) {
                    p[o] = 0xFF;
                    p[o + 1] = 0xD8;
                }
                break;
            }
            case 1: {  // an end-of-image pair near the payload end
                const Uint32 o = 2 + in.u16() % 1100;
                if (o <= payload) {
                    p[payload - o] = 0xFF;
                    p[payload - o + 1] = 0xD9;
                }
                break;
            }
            case 2: {  // a few raw bytes anywhere
                const Uint32 o = in.u16();
                size_t n = 0;
                const uint8_t* b = in.bytes(8, n);
                if (o < payload) std::memcpy(p + o, b, n < payload - o ? n : payload - o);
                break;
            }
            }
        }
    }

    std::vector<Uint8> header_buffer(Input& in) {
        std::vector<Uint8> v;
        const int packets = 1 + in.u8() % 8;
        for (int i = 0; i < packets; i++) {
            Uint32 len = kHeaderPacket;
            if (i == packets - 1) {
                const Uint8 sel = in.u8();
                if (sel >= 128) len = 1 + in.u16() % kHeaderPacket;
            }
            append_packet(v, in, len, in.u8());
        }
        return v;
    }

    // A complete frame of the configured length (JPEG: a short image with its
    // start and end markers), lengthened or shortened by delta bytes.
    std::vector<Uint8> whole_frame(Input& in, int delta) {
        std::vector<Uint8> v;
        const bool jpeg = st().format.mode == FORMAT_MODE_JPG;
        int64_t n = jpeg ? int64_t(100 + in.u16() % 30000) : int64_t(frame_bytes());
        n += delta;
        if (n < 1 || n > int64_t(kMaxTransfer) - 1024) return marker_buffer(in);
        std::vector<Uint8> img(size_t(n), Uint8(in.u8() | 1));
        if (jpeg && n >= 4) { img[0] = 0xFF; img[1] = 0xD8; img[n - 2] = 0xFF; img[n - 1] = 0xD9; }
        if (framing_ == Framing::Marker) {
            const Uint32 P = packet();
            const size_t padded = (size_t(n) + P - 1) / P * P;
            v = img;
            v.resize(padded, 0);
            append_marker(v, in, true, Uint16(st().frameCnt + 1), Uint16(n % P));
        } else {
            const Uint8 id = Uint8((st().framePolar ^ 1) & 1);
            for (size_t off = 0; off < size_t(n); off += kHeaderPayload) {
                const size_t chunk = size_t(n) - off < kHeaderPayload ? size_t(n) - off : kHeaderPayload;
                const bool last = off + chunk == size_t(n);
                const size_t at = v.size();
                v.resize(at + 16 + chunk, 0);
                v[at] = 0x0C;
                v[at + 1] = Uint8(id | (last ? 2 : 0));
                std::memcpy(&v[at + 16], img.data() + off, chunk);
            }
        }
        return v;
    }

    // ---- one buffer through the assembler, with the checks ----

    // A queued slot as it was before a buffer was decoded (storage kept
    // across calls).
    struct Snapshot {
        Uint32 slot;
        SenvoraOutData rec;
        std::vector<Uint8> bytes;
    };

    void decode(std::vector<Uint8> v) {
        if (v.empty()) return;
        GjUsbCameraLib& c = cam();
        // memchr rather than a byte loop: the harness's own loops would be
        // instrumented for coverage and dominate the run time.
        for (Uint8* b = v.data(); (b = static_cast<Uint8*>(std::memchr(b, kCanary, v.data() + v.size() - b)));)
            *b++ = kCanary - 1;
        Uint8* tx = static_cast<Uint8*>(std::malloc(v.size()));
        FUZZ_CHECK(tx != nullptr, "out of memory");
        std::memcpy(tx, v.data(), v.size());
        ref_.feed(v.data(), Uint32(v.size()));

        const Uint32 n = st().slotBytes;
        const Uint32 r0 = r(), w0 = w();
        Uint32 queued = 0;
        for (Uint32 i = r0; i != w0; i = next(i), queued++) {
            const SenvoraOutData& s = c.m_pu8VideoDataFifo[i];
            Snapshot& q = snaps_[queued];
            q.slot = i;
            q.rec = s;
            q.bytes.assign(s.pu8ImageData, s.pu8ImageData + n);
        }

        Uint8 finished = 0xA5;
        const Uint32 result = framing_ == Framing::Marker
            ? stream_assemble_marker(st(), tx, Uint32(v.size()), finished)
            : stream_assemble_header(st(), tx, Uint32(v.size()), finished);
        std::free(tx);

        const bool status = result == USB_CAMERA_DATA_LEN_ERROR || result == USB_CAMERA_DATA_LACK_ERROR ||
                            (framing_ == Framing::Marker && result == USB_CAMERA_FRAME_INDEX_ERROR);
        FUZZ_CHECK(result <= 255 || status, "result %u", result);
        if (result <= 255) FUZZ_CHECK(result == finished, "result %u, finished %u", result, finished);
        FUZZ_CHECK(r() == r0, "the assembler moved the read index");
        FUZZ_CHECK(w() < SENVORA_FIFO_SLOTS, "write index %u", w());
        FUZZ_CHECK(st().lenbase <= n, "%u bytes in progress in a %u-byte slot", st().lenbase, n);

        for (Uint32 k = 0; k < queued; k++) {
            const Snapshot& q = snaps_[k];
            const SenvoraOutData& s = c.m_pu8VideoDataFifo[q.slot];
            FUZZ_CHECK(std::memcmp(&s, &q.rec, sizeof s) == 0, "queued slot %u: record changed", q.slot);
            FUZZ_CHECK(std::memcmp(s.pu8ImageData, q.bytes.data(), n) == 0, "queued slot %u: data changed", q.slot);
        }

        Uint32 published = 0;
        for (Uint32 i = w0; i != w(); i = next(i), published++) {
            const SenvoraOutData& s = c.m_pu8VideoDataFifo[i];
            const Uint32 size = s.stImagePara.u32Size;
            FUZZ_CHECK(s.pu8ImageData == bufs_[i], "slot %u lost its buffer", i);
            FUZZ_CHECK(size <= n, "frame of %u bytes in a %u-byte slot", size, n);
            FUZZ_CHECK(std::memchr(s.pu8ImageData, kCanary, size) == nullptr,
                       "frame of %u bytes in slot %u includes bytes never stored", size, i);
            FUZZ_CHECK(s.stImagePara.u32Width == c.m_u32Width && s.stImagePara.u32Height == c.m_u32Height &&
                           s.stImagePara.u8PixelBytes == c.m_u8PixelBytes,
                       "frame description not filled");
            FUZZ_CHECK(s.stImagePara.emImageFmtMode == c.m_emImageFmtMode ||
                           (framing_ == Framing::Marker && s.stImagePara.emImageFmtMode == FORMAT_MODE_STATS),
                       "frame format %d", int(s.stImagePara.emImageFmtMode));
        }
        // A JPEG of the header stream starts at its start marker, within the
        // first 256 payload bytes of its first packet.
        const Uint32 maxOffset =
            framing_ == Framing::Header && st().format.mode == FORMAT_MODE_JPG ? 256 : 0;
        for (Uint32 i = w0; i != w(); i = next(i)) {
            const SenvoraOutData& s = c.m_pu8VideoDataFifo[i];
            FUZZ_CHECK(ref_.contains(s.pu8ImageData, s.stImagePara.u32Size, maxOffset),
                       "frame of %u bytes in slot %u is not one frame of the stream", s.stImagePara.u32Size, i);
        }
        FUZZ_CHECK(published <= finished, "%u frames published, %u finished", published, finished);
        if (trace())
            std::fprintf(stderr, "buffer of %zu bytes: result %u, finished %u, published %u, in progress %u\n",
                         v.size(), result, finished, published, st().lenbase);

        // Whatever lies beyond the frame in progress was never stored for it.
        poison(w(), st().lenbase);
    }

    // ---- consumer side ----

    void consume(int count) {
        GjUsbCameraLib& c = cam();
        for (int k = 0; k < count; k++) {
            SenvoraOutData* f = nullptr;
            const Uint32 rd = r();
            const Uint32 got = c.read(f);
            if (rd == w()) {
                FUZZ_CHECK(got == USB_CAMERA_READ_EMPTY_ERROR && f == nullptr, "read on an empty queue");
                FUZZ_CHECK(c.del() == USB_CAMERA_DEL_EMPTY_ERROR, "del on an empty queue");
                return;
            }
            FUZZ_CHECK(got == 0 && f == &c.m_pu8VideoDataFifo[rd], "read handed out the wrong slot");
            FUZZ_CHECK(c.del() == 0, "del of a queued frame");
            poison(rd, 0);
        }
    }

    void flush() {
        GjUsbCameraLib& c = cam();
        for (Uint32 i = r(); i != w(); i = next(i)) poison(i, 0);
        FUZZ_CHECK(c.flush() == 0 && c.available() == 0, "flush left frames");
    }

    void reset_queue() {
        GjUsbCameraLib& c = cam();
        c.m_u32ReadIndex.store(0);
        c.m_u32WriteIndex.store(0);
        st().lenbase = 0;
        ref_.restart();
        for (Uint32 i = 0; i < SENVORA_FIFO_SLOTS; i++) poison(i, 0);
    }

    Framing framing_;
    ReferenceSplitter ref_;
    Uint8* bufs_[SENVORA_FIFO_SLOTS] = {};
    Uint32 buf_size_ = 0;
    Snapshot snaps_[SENVORA_FIFO_SLOTS] = {};
};

}  // namespace fuzz

#endif
