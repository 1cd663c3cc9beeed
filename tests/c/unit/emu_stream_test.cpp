// The emulated board's stream generators: wire layout of both framings, and
// round trips of generated streams through the library's frame assemblers,
// chopped into bulk transfers the way a USB host controller completes them
// (a transfer ends when its buffer is full or at a short packet).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "GjUsbCameraLib.h"
#include "frame_source.h"
#include "stream.h"

using namespace senvora_emu;

namespace {

struct Delivered {
    std::vector<uint8_t> data;
    format_mode fmt;
    Uint64 time;
};

// A camera object set up as open would leave it for `fmt`, without USB.
struct Assembler {
    GjUsbCameraLib cam;
    Framing framing;

    Assembler(const FrameFormat& fmt, Framing fr, bool force_read = false) : framing(fr) {
        SenvoraCfg cfg{};
        cfg.u32Width = fmt.width;
        cfg.u32Height = fmt.height;
        cfg.u8PixelBytes = fmt.pixel_bytes;
        cfg.u8PixelBits = fmt.pixel_bits;
        cfg.emImageFmtMode = fmt.format;
        cfg.emI2cMode = I2C_MODE_8_8;
        cam.m_u32MaxPacketSize = kSlotGranule;  // as open sets it
        cam.streamState().framing = fr == Framing::Marker ? StreamFraming::Marker : StreamFraming::Header;
        if (force_read) cam.enableForceRead();
        EXPECT_EQ(cam.setCamCfg(&cfg), 0u);
        // A board whose markers carry its own time (firmware 3.20, CPLD after 21-06-05).
        cam.device_info.usb_info.usb_fw_version = 0x0314;
        cam.device_info.cpld_info.year = 21;
        cam.device_info.cpld_info.mouth = 6;
        cam.device_info.cpld_info.day = 6;
        cam.streamState().boardClock = board_clock_qualifies(cam.device_info);
    }

    // Decodes one completed transfer (an empty one is not decoded, as the
    // capture loop skips it) and takes every queued frame out.
    Uint32 decode(uint8_t* buf, size_t len, std::vector<Delivered>& out) {
        if (len == 0) return 0;
        Uint8 finished = 0;
        Uint32 r = stream_assemble(cam.streamState(), buf, Uint32(len), finished);
        while (cam.available() > 0) {
            SenvoraOutData* f = nullptr;
            if (cam.read(f) != 0 || !f) break;
            out.push_back({std::vector<uint8_t>(f->pu8ImageData,
                                                f->pu8ImageData + f->stImagePara.u32Size),
                           f->stImagePara.emImageFmtMode, f->u64Time});
            cam.del();
        }
        return r;
    }
};

constexpr uint64_t kBoardTimeBase = 0x0123456789A00000ull;

struct RunResult {
    std::vector<Delivered> frames;
    std::vector<Uint32> errors;  // statuses above 255
    size_t transfers = 0;
    size_t short_transfers = 0;  // transfers ended by a short or zero-length packet
};

// Streams `units` frame units from `s` in transfers of `transfer` bytes
// into the assembler. Frame unit n gets board time kBoardTimeBase + n.
RunResult run(Stream& s, Assembler& a, size_t transfer, uint32_t units) {
    RunResult res;
    std::vector<uint8_t> buf(transfer);
    uint32_t started = 0;
    for (;;) {
        size_t done = 0;
        bool ended = false;
        while (done < transfer) {
            if (!s.frame_in_progress()) {
                if (started == units || !s.start_frame({kBoardTimeBase + started})) break;
                ++started;
            }
            Chunk c = s.fill(buf.data() + done, transfer - done);
            done += c.bytes;
            if (c.end_transfer) {
                ended = true;
                break;
            }
        }
        if (!ended && done == 0) break;  // nothing left to send
        ++res.transfers;
        if (ended) ++res.short_transfers;
        Uint32 r = a.decode(buf.data(), done, res.frames);
        if (r > 255) res.errors.push_back(r);
    }
    return res;
}

std::string describe(const FrameFormat& f) {
    return std::to_string(f.width) + "x" + std::to_string(f.height) + " B" +
           std::to_string(f.pixel_bytes) + " fmt" + std::to_string(f.format);
}

}  // namespace

// ---------------------------------------------------------------- wire layout

TEST(EmuStreamWire, MarkerFramePadsLastPacketAndClosesWithMarker) {
    StreamConfig cfg;
    cfg.framing = Framing::Marker;
    cfg.source = SourceKind::Caller;
    cfg.first_counter = 0x1234;
    cfg.padding_byte = 0xEE;
    Stream s(cfg);
    std::vector<uint8_t> frame(700);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = uint8_t(i * 7);
    ASSERT_TRUE(s.push_frame(frame));
    ASSERT_TRUE(s.start_frame({0x1122334455667788ull}));
    EXPECT_FALSE(s.start_frame({}));  // one unit at a time

    std::vector<uint8_t> wire(4096);
    Chunk c = s.fill(wire.data(), wire.size());
    ASSERT_EQ(c.bytes, 1536u);  // two data packets, one marker packet
    EXPECT_FALSE(c.end_transfer);  // every packet is full length
    EXPECT_TRUE(c.frame_done);
    EXPECT_FALSE(s.frame_in_progress());
    EXPECT_EQ(0, std::memcmp(wire.data(), frame.data(), 700));
    for (size_t i = 700; i < 1024; ++i) ASSERT_EQ(wire[i], 0xEE) << i;
    const uint8_t* m = wire.data() + 1024;
    const uint8_t sig[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 0xAA};
    EXPECT_EQ(0, std::memcmp(m, sig, 10));
    EXPECT_EQ(m[11], 0);                       // image frame
    EXPECT_EQ(m[14], 0x12);                    // counter, big-endian
    EXPECT_EQ(m[15], 0x34);
    EXPECT_EQ(m[16], 0x88);                    // board time, little-endian
    EXPECT_EQ(m[23], 0x11);
    EXPECT_EQ(m[510], 0);                      // 700 - 512 = 188 valid bytes
    EXPECT_EQ(m[511], 188);
    EXPECT_EQ(s.next_counter(), 0x1235);
    EXPECT_EQ(s.frames_emitted(), 1u);
    EXPECT_EQ(s.bytes_emitted(), 1536u);

    // A frame of whole packets: last-packet count 0.
    ASSERT_TRUE(s.push_frame(std::vector<uint8_t>(1024, 1)));
    ASSERT_TRUE(s.start_frame({}));
    c = s.fill(wire.data(), wire.size());
    ASSERT_EQ(c.bytes, 1536u);
    EXPECT_EQ(wire[1024 + 511], 0);
    EXPECT_EQ(wire[1024 + 15], 0x35);
}

TEST(EmuStreamWire, HeaderFrameEndsWithShortPacket) {
    StreamConfig cfg;
    cfg.framing = Framing::Header;
    cfg.source = SourceKind::Caller;
    Stream s(cfg);
    std::vector<uint8_t> frame(20000);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = uint8_t(i);
    s.push_frame(frame);
    s.push_frame(std::vector<uint8_t>(100, 9));
    ASSERT_TRUE(s.start_frame({0xAABBCCDD}));

    std::vector<uint8_t> wire(131072);
    Chunk c = s.fill(wire.data(), wire.size());
    ASSERT_EQ(c.bytes, 16384u + 16 + (20000 - 16368));
    EXPECT_TRUE(c.end_transfer);
    EXPECT_TRUE(c.frame_done);
    EXPECT_EQ(wire[0], 0x0C);
    EXPECT_EQ(wire[1], 0x85);  // end of header, PTS, frame id 1, not the end
    EXPECT_EQ(wire[2], 0xDD);  // PTS = low 32 bits of the board time
    EXPECT_EQ(wire[5], 0xAA);
    EXPECT_EQ(0, std::memcmp(wire.data() + 16, frame.data(), 16368));
    EXPECT_EQ(wire[16384], 0x0C);
    EXPECT_EQ(wire[16385], 0x87);  // frame id 1, end of frame
    EXPECT_EQ(0, std::memcmp(wire.data() + 16400, frame.data() + 16368, 20000 - 16368));

    ASSERT_TRUE(s.start_frame({}));
    c = s.fill(wire.data(), wire.size());
    EXPECT_EQ(c.bytes, 116u);
    EXPECT_EQ(wire[1], 0x86);  // the frame id toggles
    EXPECT_EQ(s.frame_id(), 0);

    // A stream rebuilt from this one continues the toggling.
    cfg.first_frame_id = s.frame_id() ^ 1;
    Stream next(cfg);
    next.push_frame(std::vector<uint8_t>(10, 1));
    next.start_frame({});
    next.fill(wire.data(), wire.size());
    EXPECT_EQ(wire[1], 0x87);
}

TEST(EmuStreamWire, PeekConsumeMatchesFillAndTransferBoundaries) {
    // A transfer ends mid-packet when its buffer is full; the rest follows
    // in the next one. peek/consume give the same bytes as fill.
    StreamConfig cfg;
    cfg.framing = Framing::Header;
    cfg.format = {100, 400, 1, 0, FORMAT_MODE_MON};
    Stream a(cfg), b(cfg);
    std::vector<uint8_t> via_fill, via_peek;
    a.start_frame({});
    b.start_frame({});
    std::vector<uint8_t> buf(5000);
    while (a.frame_in_progress()) {
        Chunk c = a.fill(buf.data(), buf.size());
        via_fill.insert(via_fill.end(), buf.begin(), buf.begin() + c.bytes);
    }
    while (b.frame_in_progress()) {
        Span sp = b.peek(777);
        via_peek.insert(via_peek.end(), sp.data, sp.data + sp.len);
        b.consume(sp.len);
    }
    EXPECT_EQ(via_fill, via_peek);
    EXPECT_EQ(via_fill.size(), a.unit_bytes());
    EXPECT_EQ(via_fill.size(), 3 * 16u + 40000);
    Span none = a.peek(100);
    EXPECT_EQ(none.len, 0u);
    EXPECT_FALSE(none.end_transfer);
}

TEST(EmuStreamWire, AbortedFrameGivesItsCounterBack) {
    StreamConfig cfg;
    cfg.format = {64, 64, 1, 0, FORMAT_MODE_RAW};
    Stream s(cfg);
    s.start_frame({});
    std::vector<uint8_t> buf(1024);
    s.fill(buf.data(), buf.size());
    s.abort_frame();
    EXPECT_FALSE(s.frame_in_progress());
    EXPECT_EQ(s.next_counter(), 1);
    s.start_frame({});
    std::vector<uint8_t> wire(8192);
    Chunk c = s.fill(wire.data(), wire.size());
    ASSERT_EQ(c.bytes, 4096u + 512);
    EXPECT_EQ(wire[4096 + 15], 1);
    EXPECT_EQ(pattern_frame_number(wire.data(), 4), 1u);  // but it is frame 1 of the source
}

// ------------------------------------------------------------------- patterns

TEST(EmuFramePattern, FramesCarryTheirNumberAndDifferOnlyThere) {
    const FrameFormat formats[] = {
        {320, 240, 1, 8, FORMAT_MODE_RAW},  {320, 240, 2, 12, FORMAT_MODE_RAW},
        {321, 17, 1, 8, FORMAT_MODE_RGB},   {322, 100, 1, 8, FORMAT_MODE_YUV},
        {80, 60, 2, 16, FORMAT_MODE_MON},   {80, 60, 1, 8, FORMAT_MODE_RAW_D},
        {8, 3, 2, 10, FORMAT_MODE_MON_D},   {1, 1, 1, 8, FORMAT_MODE_MON},
    };
    for (const FrameFormat& f : formats) {
        SCOPED_TRACE(describe(f));
        std::vector<uint8_t> f7 = pattern_frame(f, 7), f8 = pattern_frame(f, 1234567890);
        ASSERT_EQ(f7.size(), frame_bytes(f));
        ASSERT_EQ(f8.size(), f7.size());
        if (f7.size() >= 4) {
            EXPECT_EQ(pattern_frame_number(f7.data(), f7.size()), 7u);
            EXPECT_EQ(pattern_frame_number(f8.data(), f8.size()), 1234567890u);
        }
        EXPECT_EQ(f7, pattern_frame(f, 7));  // deterministic
        if (f.width >= 80) {
            // The digits change pixels beyond the first four bytes, and only
            // inside the box near the top left corner.
            size_t differ_past_4 = 0, row_bytes = f7.size() / f.height, last_row = 0;
            for (size_t i = 4; i < f7.size(); ++i)
                if (f7[i] != f8[i]) {
                    ++differ_past_4;
                    last_row = i / row_bytes;
                }
            EXPECT_GT(differ_past_4, 0u);
            EXPECT_LT(last_row, 2 + 11 * 4u);
        }
        if (f.pixel_bytes == 2 && f.pixel_bits && f.pixel_bits < 16 &&
            (f.format == FORMAT_MODE_RAW || f.format == FORMAT_MODE_MON)) {
            for (size_t i = 4; i + 1 < f7.size(); i += 2)
                ASSERT_LT(f7[i] | (f7[i + 1] << 8), 1 << f.pixel_bits) << i;
        }
    }
    EXPECT_TRUE(pattern_frame({16, 16, 1, 8, FORMAT_MODE_JPG}, 1).empty());
}

// A source building each frame on its last one (only the stamp is redrawn)
// must give the bytes of a frame made from scratch, whatever the number of
// digits did between the two.
TEST(EmuFramePattern, FrameBuiltOnTheLastOneEqualsAFreshOne) {
    const FrameFormat formats[] = {
        {640, 480, 1, 8, FORMAT_MODE_RAW}, {320, 240, 2, 12, FORMAT_MODE_RAW_D},
        {322, 100, 1, 8, FORMAT_MODE_YUV}, {1, 1, 1, 8, FORMAT_MODE_MON},
    };
    const uint32_t numbers[] = {9, 10, 9, 1234567890, 5, 4294967295u, 0};
    for (const FrameFormat& f : formats) {
        SCOPED_TRACE(describe(f));
        PatternSource src(f);
        std::vector<uint8_t> out;
        FrameKind kind;
        for (uint32_t n : numbers) {
            ASSERT_TRUE(src.produce(n, out, kind));
            EXPECT_TRUE(out == pattern_frame(f, n)) << n;
        }
    }
}

// ---------------------------------------------------------------- round trips

struct RoundTrip {
    Framing framing;
    FrameFormat fmt;
    size_t transfer;
    uint16_t first_counter;
};

TEST(EmuStreamRoundTrip, PatternsArriveByteForByte) {
    const RoundTrip cases[] = {
        {Framing::Marker, {640, 480, 1, 8, FORMAT_MODE_RAW}, 131072, 1},
        {Framing::Marker, {333, 77, 2, 12, FORMAT_MODE_RAW}, 6144, 1},     // partial last packet
        {Framing::Marker, {320, 240, 1, 8, FORMAT_MODE_RGB}, 75776, 0xFFFE}, // counter wraps
        {Framing::Marker, {322, 100, 1, 8, FORMAT_MODE_YUV}, 131072, 1},
        {Framing::Marker, {100, 100, 1, 8, FORMAT_MODE_MON}, 2048, 1},     // many transfers per frame
        {Framing::Marker, {64, 48, 1, 8, FORMAT_MODE_RAW_D}, 131072, 1},   // several frames per transfer
        {Framing::Marker, {50, 30, 2, 10, FORMAT_MODE_MON_D}, 262144, 1},
        {Framing::Header, {640, 480, 1, 8, FORMAT_MODE_RAW}, 131072, 1},
        {Framing::Header, {1000, 3, 1, 8, FORMAT_MODE_RGB}, 49152, 1},
        {Framing::Header, {320, 240, 1, 8, FORMAT_MODE_YUV}, 16384, 1},
        {Framing::Header, {200, 41, 2, 16, FORMAT_MODE_MON}, 131072, 1},
        {Framing::Header, {64, 64, 2, 12, FORMAT_MODE_RAW_D}, 262144, 1},
        {Framing::Header, {1023, 16, 1, 8, FORMAT_MODE_MON}, 131072, 1},   // payload fills packets exactly
    };
    for (const RoundTrip& c : cases) {
        SCOPED_TRACE(describe(c.fmt) + (c.framing == Framing::Marker ? " marker" : " header") +
                     " T" + std::to_string(c.transfer));
        StreamConfig cfg;
        cfg.framing = c.framing;
        cfg.format = c.fmt;
        cfg.first_counter = c.first_counter;
        Stream s(cfg);
        Assembler a(c.fmt, c.framing);
        const uint32_t n = 5;
        RunResult r = run(s, a, c.transfer, n);
        EXPECT_TRUE(r.errors.empty()) << r.errors[0];
        ASSERT_EQ(r.frames.size(), n);
        for (uint32_t i = 0; i < n; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(r.frames[i].fmt, c.fmt.format);
            EXPECT_TRUE(r.frames[i].data == pattern_frame(c.fmt, i));
            if (c.framing == Framing::Marker) {
                EXPECT_EQ(r.frames[i].time, kBoardTimeBase + i);
            }
        }
        EXPECT_EQ(s.frames_emitted(), n);
        // Marker packets are all full: only full buffers complete. Header
        // frames end with a short packet unless the payload fills it.
        bool exact = frame_bytes(c.fmt) % (senvora_emu::kHeaderPacketSize - senvora_emu::kHeaderSize) == 0;
        EXPECT_EQ(r.short_transfers, c.framing == Framing::Marker || exact ? 0u : n);
    }
}

TEST(EmuStreamRoundTrip, JpegFramesDecodeToTheirDimensions) {
    struct Case {
        Framing framing;
        uint32_t lead, trail;
    } cases[] = {
        {Framing::Marker, 0, 0},
        {Framing::Marker, 0, 700},  // filler after the end marker is cut off
        {Framing::Header, 0, 0},
        {Framing::Header, 3, 500},  // filler before the start marker is skipped too
        {Framing::Header, 255, 1000},
    };
    const FrameFormat fmt{320, 240, 1, 8, FORMAT_MODE_JPG};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(int(c.framing)) + " lead " + std::to_string(c.lead) +
                     " trail " + std::to_string(c.trail));
        StreamConfig cfg;
        cfg.framing = c.framing;
        cfg.format = fmt;
        cfg.source = SourceKind::Jpeg;
        cfg.jpeg.lead_filler = c.lead;
        cfg.jpeg.trail_filler = c.trail;
        Stream s(cfg);
        Assembler a(fmt, c.framing);
        RunResult r = run(s, a, 131072, 3);
        EXPECT_TRUE(r.errors.empty());
        ASSERT_EQ(r.frames.size(), 3u);
        for (const Delivered& d : r.frames) {
            ASSERT_GE(d.data.size(), 4u);
            EXPECT_EQ(d.data[0], 0xFF);
            EXPECT_EQ(d.data[1], 0xD8);
            EXPECT_EQ(d.data[d.data.size() - 2], 0xFF);
            EXPECT_EQ(d.data[d.data.size() - 1], 0xD9);
            uint32_t w = 0, h = 0;
            int comps = 0;
            EXPECT_TRUE(decode_jpeg_info(d.data.data(), d.data.size(), w, h, comps));
            EXPECT_EQ(w, 320u);
            EXPECT_EQ(h, 240u);
            EXPECT_EQ(comps, 3);
        }
        EXPECT_NE(r.frames[0].data, r.frames[1].data);  // the digits differ
    }
}

TEST(EmuStreamRoundTrip, StatisticsFramesInterleaveWithImages) {
    const FrameFormat fmt{128, 64, 1, 8, FORMAT_MODE_RAW};
    StreamConfig cfg;
    cfg.format = fmt;
    cfg.stats_every = 2;
    cfg.stats_size = 3000;
    Stream s(cfg);
    Assembler a(fmt, Framing::Marker);
    RunResult r = run(s, a, 16384, 4);  // (one transfer with all six would overfill the queue)
    EXPECT_TRUE(r.errors.empty());
    ASSERT_EQ(r.frames.size(), 6u);  // image 0, image 1 + stats, image 2, image 3 + stats
    const format_mode kinds[] = {FORMAT_MODE_RAW,   FORMAT_MODE_RAW, FORMAT_MODE_STATS,
                                 FORMAT_MODE_RAW,   FORMAT_MODE_RAW, FORMAT_MODE_STATS};
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(r.frames[i].fmt, kinds[i]) << i;
    EXPECT_TRUE(r.frames[2].data == stats_frame(3000, 1));
    EXPECT_TRUE(r.frames[5].data == stats_frame(3000, 3));
    EXPECT_TRUE(r.frames[3].data == pattern_frame(fmt, 2));
    EXPECT_EQ(a.cam.streamState().frameCnt, 4);  // statistics markers leave the counter alone
}

// --------------------------------------------------------------------- faults

struct FaultCase {
    const char* name;
    Framing framing;
    FrameFormat fmt;
    SourceKind source;
    std::vector<Fault> faults;
    std::vector<Uint32> expected_errors;    // in order, one per failing transfer
    std::vector<uint32_t> delivered;        // frame numbers delivered intact, in order
    bool force_read;
};

TEST(EmuStreamFaults, AssemblersReportTheInjectedFault) {
    const FrameFormat raw{200, 100, 1, 8, FORMAT_MODE_RAW};
    const FrameFormat big{640, 120, 1, 8, FORMAT_MODE_MON};  // 4.7 packets of 16 KiB
    const FrameFormat jpg{320, 240, 1, 8, FORMAT_MODE_JPG};
    const Uint32 LEN = USB_CAMERA_DATA_LEN_ERROR, IDX = USB_CAMERA_FRAME_INDEX_ERROR,
                 LACK = USB_CAMERA_DATA_LACK_ERROR;
    const FaultCase cases[] = {
        {"marker counter gap", Framing::Marker, raw, SourceKind::Pattern,
         {{FaultKind::CounterGap, 2, 1, 3}}, {IDX}, {0, 1, 2, 3}, false},
        {"marker truncated", Framing::Marker, raw, SourceKind::Pattern,
         {{FaultKind::Truncate, 1, 1, 1}}, {LEN}, {0, 2, 3}, false},
        {"marker oversized", Framing::Marker, raw, SourceKind::Pattern,
         {{FaultKind::Oversize, 1, 1, 600}}, {LEN}, {0, 2, 3}, false},
        {"marker misaligned", Framing::Marker, raw, SourceKind::Pattern,
         {{FaultKind::MisalignedMarker, 1, 1, 100}}, {LEN}, {0, 3}, false},
        {"marker short transfers", Framing::Marker, raw, SourceKind::Pattern,
         {{FaultKind::ShortTransfer, 0, 0, 0}}, {}, {0, 1, 2, 3}, false},
        {"marker zero-length packets", Framing::Marker, raw, SourceKind::Pattern,
         {{FaultKind::ZeroLength, 0, 0, 0}}, {}, {0, 1, 2, 3}, false},
        {"header truncated", Framing::Header, big, SourceKind::Pattern,
         {{FaultKind::Truncate, 1, 1, 10}}, {LEN}, {0, 2, 3}, false},
        {"header no end of frame", Framing::Header, big, SourceKind::Pattern,
         {{FaultKind::NoEndOfFrame, 1, 1, 0}}, {LEN}, {0, 2, 3}, false},
        {"header merged frames", Framing::Header, big, SourceKind::Pattern,
         {{FaultKind::NoEndOfFrame, 1, 1, 0}, {FaultKind::NoToggle, 2, 1, 0}}, {LEN}, {0, 3},
         false},
        {"header short packet mid-frame", Framing::Header, big, SourceKind::Pattern,
         {{FaultKind::ShortTransfer, 0, 0, 2}}, {}, {0, 1, 2, 3}, false},
        {"header zero-length packets", Framing::Header, big, SourceKind::Pattern,
         {{FaultKind::ZeroLength, 0, 0, 0}}, {}, {0, 1, 2, 3}, false},
        {"header jpeg without start", Framing::Header, jpg, SourceKind::Jpeg,
         {{FaultKind::JpegNoStart, 1, 1, 0}}, {LACK}, {0, 2, 3}, false},
        {"header jpeg without end", Framing::Header, jpg, SourceKind::Jpeg,
         {{FaultKind::JpegNoEnd, 1, 1, 0}}, {LACK}, {0, 2, 3}, false},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        StreamConfig cfg;
        cfg.framing = c.framing;
        cfg.format = c.fmt;
        cfg.source = c.source;
        Stream s(cfg);
        for (const Fault& f : c.faults) s.add_fault(f);
        Assembler a(c.fmt, c.framing, c.force_read);
        testing::internal::CaptureStdout();
        RunResult r = run(s, a, 131072, 4);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(r.errors, c.expected_errors);
        if (c.source == SourceKind::Pattern) {
            std::vector<uint32_t> got;
            for (const Delivered& d : r.frames) {
                uint32_t n = pattern_frame_number(d.data.data(), d.data.size());
                if (d.data == pattern_frame(c.fmt, n)) got.push_back(n);
            }
            EXPECT_EQ(got, c.delivered);
            EXPECT_EQ(r.frames.size(), c.delivered.size());
        } else if (!c.delivered.empty()) {
            EXPECT_EQ(r.frames.size(), c.delivered.size());
        }
    }
}

TEST(EmuStreamFaults, MarkerJpegWithoutEndIsDeliveredEmpty) {
    const FrameFormat jpg{320, 240, 1, 8, FORMAT_MODE_JPG};
    StreamConfig cfg;
    cfg.format = jpg;
    cfg.source = SourceKind::Jpeg;
    Stream s(cfg);
    s.add_fault({FaultKind::JpegNoEnd, 1, 1, 0});
    Assembler a(jpg, Framing::Marker);
    RunResult r = run(s, a, 131072, 3);
    EXPECT_TRUE(r.errors.empty());
    ASSERT_EQ(r.frames.size(), 3u);
    EXPECT_GT(r.frames[0].data.size(), 100u);
    EXPECT_EQ(r.frames[1].data.size(), 0u);
    EXPECT_GT(r.frames[2].data.size(), 100u);
}

TEST(EmuStreamFaults, ShortTransfersEndWherePromised) {
    // Marker: the zero-length packet ends a transfer on a packet boundary;
    // header: a cut packet mid-frame ends it early.
    const FrameFormat raw{200, 100, 1, 8, FORMAT_MODE_RAW};  // 20000 bytes: 40 packets
    StreamConfig cfg;
    cfg.format = raw;
    Stream s(cfg);
    s.add_fault({FaultKind::ShortTransfer, 0, 1, 10});
    s.start_frame({});
    std::vector<uint8_t> buf(131072);
    Chunk c = s.fill(buf.data(), buf.size());
    EXPECT_EQ(c.bytes, 10 * 512u);
    EXPECT_TRUE(c.end_transfer);
    EXPECT_FALSE(c.frame_done);
    c = s.fill(buf.data(), buf.size());
    EXPECT_EQ(c.bytes, (40 - 10) * 512u + 512);  // the rest with its padding, the marker
    EXPECT_TRUE(c.frame_done);

    cfg.framing = Framing::Header;
    Stream h(cfg);
    h.add_fault({FaultKind::ShortTransfer, 0, 1, 0});
    h.add_fault({FaultKind::ZeroLength, 0, 1, 0});
    h.start_frame({});
    c = h.fill(buf.data(), buf.size());
    EXPECT_EQ(c.bytes, 1016u);
    EXPECT_TRUE(c.end_transfer);
    c = h.fill(buf.data(), buf.size());
    EXPECT_EQ(c.bytes, 16384u + 16 + (20000 - 1000 - 16368));
    EXPECT_TRUE(c.end_transfer);
    EXPECT_FALSE(c.frame_done);  // the zero-length packet is still to come
    c = h.fill(buf.data(), buf.size());
    EXPECT_EQ(c.bytes, 0u);
    EXPECT_TRUE(c.end_transfer);
    EXPECT_TRUE(c.frame_done);
}
