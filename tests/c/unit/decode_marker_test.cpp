// White-box tests of the marker-stream assembler: framing, padding of the
// last data packet, counter sequence, statistics frames, JPEG sizing,
// force-read, and the bounds of every copy into a slot (the slot buffers are
// sized exactly, so ASan sees any write past them).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "GjUsbCameraLib.h"
#include "assembler_fixture.h"
#include "slot_buffer.h"

namespace {

constexpr Uint32 P = 512;
using namespace assembler_test;

struct Marker {
    Uint16 counter = 0;
    Uint8 kind = 0;          // 0 image, else statistics
    Uint16 lastNumber = 0;   // valid bytes of the last data packet
    uint64_t boardTime = 0;
};

Bytes marker_packet(const Marker& m) {
    Bytes p(P, 0);
    for (int i = 0; i < 9; i++) p[i] = Uint8(i + 1);
    p[9] = 0xAA;
    p[11] = m.kind;
    p[14] = Uint8(m.counter >> 8);
    p[15] = Uint8(m.counter);
    for (int i = 0; i < 8; i++) p[16 + i] = Uint8(m.boardTime >> (8 * i));
    p[P - 2] = Uint8(m.lastNumber >> 8);
    p[P - 1] = Uint8(m.lastNumber);
    return p;
}

// The data packets of a frame (the last one padded to full length) followed
// by its marker, as the board sends it.
Bytes frame_stream(const Bytes& image, Uint16 counter, Uint8 kind = 0) {
    Bytes s(image);
    const Uint32 rem = Uint32(image.size() % P);
    if (rem) s.resize(image.size() + (P - rem), 0xEE);
    Marker m;
    m.counter = counter;
    m.kind = kind;
    m.lastNumber = Uint16(rem);
    Bytes mk = marker_packet(m);
    s.insert(s.end(), mk.begin(), mk.end());
    return s;
}

class MarkerTest : public AssemblerTest {
protected:
    void configure(Uint32 w, Uint32 h, Uint8 b, format_mode fmt) {
        configure_camera(w, h, b, fmt, 2);
        cam->stream.markerPacket = P;
        cam->m_u32CameraType = 77;
    }
    Uint32 feed(Bytes& buf) {
        return stream_assemble_marker(cam->stream, buf.data(), Uint32(buf.size()), finished);
    }
};

TEST_F(MarkerTest, IsMarkerLooksAtBytesFourToNine) {
    configure(1024, 1, 1, FORMAT_MODE_RAW);
    struct Case { Bytes head; bool marker; };
    const Case cases[] = {
        {{1, 2, 3, 4, 5, 6, 7, 8, 9, 0xAA}, true},
        {{0xFF, 0, 0x55, 0, 5, 6, 7, 8, 9, 0xAA}, true},
        {{1, 2, 3, 4, 5, 6, 7, 8, 9, 0xAB}, false},
        {{1, 2, 3, 4, 0, 6, 7, 8, 9, 0xAA}, false},
        {{1, 2, 3, 4, 5, 6, 7, 8, 8, 0xAA}, false},
    };
    for (const Case& c : cases) {
        Bytes b(c.head);
        b.resize(P, 0);
        EXPECT_EQ(cam->IsMarker(b.data()) != 0, c.marker);
    }
}

TEST_F(MarkerTest, MarkerOnlyBufferClosesStoredFrame) {
    configure(1024, 2, 1, FORMAT_MODE_RAW);  // 2048 bytes, four full packets
    Bytes image = pattern(2048, 1);
    Bytes data(image);
    EXPECT_EQ(feed(data), 0u);
    EXPECT_EQ(cam->stream.lenbase, 2048u);
    EXPECT_EQ(cam->available(), 0u);

    Marker m;
    m.counter = 1;
    Bytes mk = marker_packet(m);
    EXPECT_EQ(feed(mk), 1u);
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(cam->stream.lenbase, 0u);
    SenvoraOutData info{};
    EXPECT_EQ(take(&info), image);
    EXPECT_EQ(info.stImagePara.u32Width, 1024u);
    EXPECT_EQ(info.stImagePara.u32CameraType, 77u);
    EXPECT_EQ(info.stImagePara.usbType, 2);
    EXPECT_EQ(info.stImagePara.emImageFmtMode, FORMAT_MODE_RAW);
}

// Frames cut at packet boundaries anywhere, including a marker alone at the
// start of a buffer whose padded last data packet came in the previous one.
TEST_F(MarkerTest, LastPacketPaddingAcrossSplits) {
    configure(712, 1, 1, FORMAT_MODE_RAW);  // 712 = 512 + 200: 312 padding bytes
    Bytes image = pattern(712, 2);
    Bytes stream = frame_stream(image, 1);
    ASSERT_EQ(stream.size(), 3 * P);
    for (Uint32 cut = 0; cut <= stream.size(); cut += P) {
        configure(712, 1, 1, FORMAT_MODE_RAW);
        Bytes a(stream.begin(), stream.begin() + cut), b(stream.begin() + cut, stream.end());
        Uint32 ra = a.empty() ? 0 : feed(a);
        Uint32 rb = b.empty() ? 0 : feed(b);
        EXPECT_EQ(ra + rb, 1u) << "cut " << cut;
        ASSERT_EQ(cam->available(), 1u) << "cut " << cut;
        EXPECT_EQ(take(), image) << "cut " << cut;
    }
}

TEST_F(MarkerTest, TwoFramesInOneBuffer) {
    configure(1000, 1, 1, FORMAT_MODE_RAW);
    Bytes a = pattern(1000, 3), b = pattern(1000, 4);
    Bytes buf = frame_stream(a, 1);
    append(buf, frame_stream(b, 2));
    EXPECT_EQ(feed(buf), 2u);
    EXPECT_EQ(cam->available(), 2u);
    EXPECT_EQ(take(), a);
    EXPECT_EQ(take(), b);
}

TEST_F(MarkerTest, UnalignedSignatureIsImageData) {
    configure(1024, 1, 1, FORMAT_MODE_RAW);
    Bytes image = pattern(1024, 5);
    const Uint8 sig[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 0xAA};
    std::memcpy(image.data() + 100, sig, 10);
    std::memcpy(image.data() + 600, sig, 10);
    Bytes buf = frame_stream(image, 1);
    EXPECT_EQ(feed(buf), 1u);
    EXPECT_EQ(take(), image);
}

TEST_F(MarkerTest, CounterSequence) {
    struct Case { bool seen; Uint16 previous; Uint16 counter; Uint32 shot; Uint32 status; };
    const Case cases[] = {
        {true, 5, 6, 0, 1},
        {true, 0xFFFF, 0, 0, 1},
        {true, 5, 7, 0, USB_CAMERA_FRAME_INDEX_ERROR},
        {true, 5, 5, 0, USB_CAMERA_FRAME_INDEX_ERROR},
        {true, 5, 7, 1, 1},       // single-frame mode reports no gaps
        {false, 0, 1234, 0, 1},   // first frame after start: any counter
        {false, 0, 0, 0, 1},
    };
    for (const Case& c : cases) {
        configure(1024, 1, 1, FORMAT_MODE_RAW);
        cam->stream.frameCntSeen = c.seen;
        cam->stream.frameCnt = c.previous;
        session_set_trigger_mode(*cam, c.shot);
        Bytes image = pattern(1024, 6);
        Bytes buf = frame_stream(image, c.counter);
        EXPECT_EQ(feed(buf), c.status) << c.previous << " -> " << c.counter;
        EXPECT_EQ(cam->stream.frameCnt, c.counter);
        EXPECT_TRUE(cam->stream.frameCntSeen);
        ASSERT_EQ(cam->available(), 1u);  // delivered even when out of sequence
        EXPECT_EQ(take(), image);
    }
}

TEST_F(MarkerTest, StatisticsFrameAnyLengthCounterUntouched) {
    configure(1024, 1, 1, FORMAT_MODE_RAW);
    cam->stream.frameCntSeen = true;
    cam->stream.frameCnt = 41;
    Bytes stats = pattern(300, 7);
    Bytes buf = frame_stream(stats, 999, 1);
    EXPECT_EQ(feed(buf), 1u);
    EXPECT_EQ(cam->stream.frameCnt, 41);
    SenvoraOutData info{};
    EXPECT_EQ(take(&info), stats);
    EXPECT_EQ(info.stImagePara.emImageFmtMode, FORMAT_MODE_STATS);
    EXPECT_EQ(cam->m_emImageFmtMode, FORMAT_MODE_RAW);
}

TEST_F(MarkerTest, StatisticsFrameLongerThanTheSlotIsCut) {
    configure(1024, 1, 1, FORMAT_MODE_RAW);  // 1024-byte slots
    Bytes stats = pattern(3000, 8);
    Bytes buf = frame_stream(stats, 0, 1);
    EXPECT_EQ(feed(buf), 1u);
    Bytes got = take();
    EXPECT_EQ(got, Bytes(stats.begin(), stats.begin() + 1024));
}

TEST_F(MarkerTest, JpegSizeUpToEndOfImage) {
    configure(64, 16, 1, FORMAT_MODE_JPG);  // 1024-byte slots
    struct Case { Bytes image; Uint32 size; };
    Bytes good = pattern(700, 9);
    good[0] = 0xFF; good[1] = 0xD8;
    good[600] = 0xFF; good[601] = 0xD9;
    good[650] = 0xFF; good[651] = 0xD9;  // the last pair counts
    Bytes noStart = good;
    noStart[1] = 0x00;
    Bytes noEnd = pattern(700, 9);
    noEnd[0] = 0xFF; noEnd[1] = 0xD8;
    for (Uint32 i = 2; i < noEnd.size(); i++)
        if (noEnd[i] == 0xD9) noEnd[i] = 0;
    const Case cases[] = {{good, 652}, {noStart, 0}, {noEnd, 0}};
    Uint16 counter = 0;
    for (const Case& c : cases) {
        Bytes buf = frame_stream(c.image, ++counter);
        EXPECT_EQ(feed(buf), 1u);
        SenvoraOutData* f = nullptr;
        ASSERT_EQ(cam->read(f), 0u);
        EXPECT_EQ(f->stImagePara.u32Size, c.size);
        EXPECT_EQ(0, std::memcmp(f->pu8ImageData, c.image.data(), c.size));
        cam->del();
    }
}

TEST(CheckJpg, SearchesOnlyTheGivenLength) {
    Uint8 d[8] = {0xFF, 0xD8, 1, 0xFF, 0xD9, 2, 0xFF, 0xD9};
    struct Case { Uint32 length; int result; };
    const Case cases[] = {{8, 7}, {7, 4}, {5, 4}, {4, -1}, {2, -1}, {1, -1}, {0, -1}};
    for (const Case& c : cases) EXPECT_EQ(checkJPG(c.length, d), c.result) << c.length;
    Uint8 soiOnly[2] = {0xFF, 0xD8};
    EXPECT_EQ(checkJPG(2u, soiOnly), -1);
}

// A JPEG frame longer than the slot, arriving in one transfer buffer, would
// have been copied whole; it is treated as an overrun instead.
TEST_F(MarkerTest, JpegLongerThanSlotIsNotCopiedPastIt) {
    for (Uint32 force : {0u, 1u}) {
        configure(64, 16, 1, FORMAT_MODE_JPG);  // 1024-byte slots
        force ? cam->enableForceRead() : cam->disableForceRead();
        Bytes image = pattern(5000, 10);
        image[0] = 0xFF; image[1] = 0xD8;
        image[200] = 0xFF; image[201] = 0xD9;
        Bytes buf = frame_stream(image, 1);
        testing::internal::CaptureStdout();
        EXPECT_EQ(feed(buf), Uint32(USB_CAMERA_DATA_LEN_ERROR));
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(cam->available(), force);
        if (force) {
            SenvoraOutData info{};
            Bytes got = take(&info);
            EXPECT_EQ(got, Bytes(image.begin(), image.begin() + 1024));
        }
    }
}

TEST_F(MarkerTest, LengthMismatchWithAndWithoutForceRead) {
    for (Uint32 force : {0u, 1u}) {
        configure(1024, 1, 1, FORMAT_MODE_RAW);
        force ? cam->enableForceRead() : cam->disableForceRead();
        Bytes image = pattern(1023, 11);  // one byte short
        Bytes buf = frame_stream(image, 1);
        testing::internal::CaptureStdout();
        EXPECT_EQ(feed(buf), Uint32(USB_CAMERA_DATA_LEN_ERROR));
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(finished, 1);
        EXPECT_EQ(cam->stream.lenbase, 0u);
        EXPECT_EQ(cam->stream.frameCnt, 1);
        if (force) {
            EXPECT_EQ(out, "");
            EXPECT_EQ(take(), image);
        } else {
            EXPECT_EQ(out, "USB_CAMERA_DATA_LEN_ERROR\tRECEIVE_LENGTH:1023\n");
            EXPECT_EQ(cam->available(), 0u);
        }
    }
}

// Force-read of a frame longer than the slot, its last packet padded: the
// slot gets the frame's first bytes up to its end and nothing beyond.
TEST_F(MarkerTest, ForceReadOfLongPaddedFrameStaysInSlot) {
    configure(1024, 1, 1, FORMAT_MODE_RAW);
    cam->enableForceRead();
    Bytes first = pattern(512, 12);
    Bytes buf1(first);
    EXPECT_EQ(feed(buf1), 0u);
    Bytes rest = pattern(712, 13);  // frame of 1224 bytes, 312 padding bytes
    Bytes buf2 = frame_stream(rest, 1);
    EXPECT_EQ(feed(buf2), Uint32(USB_CAMERA_DATA_LEN_ERROR));
    Bytes expected(first);
    expected.insert(expected.end(), rest.begin(), rest.begin() + 512);
    EXPECT_EQ(take(), expected);
}

// Padding larger than the bytes seen (a marker right after another marker
// with a last-packet count) gives an empty frame, not a wrapped length.
TEST_F(MarkerTest, PaddingBeyondBytesSeenGivesEmptyFrame) {
    configure(1024, 1, 1, FORMAT_MODE_RAW);
    cam->enableForceRead();
    Marker m;
    m.counter = 1;
    m.lastNumber = 200;
    Bytes buf = marker_packet(m);
    EXPECT_EQ(feed(buf), Uint32(USB_CAMERA_DATA_LEN_ERROR));
    SenvoraOutData info{};
    take(&info);
    EXPECT_EQ(info.stImagePara.u32Size, 0u);

    cam->disableForceRead();
    testing::internal::CaptureStdout();
    EXPECT_EQ(feed(buf), Uint32(USB_CAMERA_DATA_LEN_ERROR));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "USB_CAMERA_DATA_LEN_ERROR\tRECEIVE_LENGTH:0\n");
}

TEST_F(MarkerTest, OverrunAtBufferEnd) {
    for (Uint32 force : {0u, 1u}) {
        configure(1024, 1, 1, FORMAT_MODE_RAW);
        force ? cam->enableForceRead() : cam->disableForceRead();
        Bytes big = pattern(1536, 14);  // no marker, longer than the slot
        EXPECT_EQ(feed(big), Uint32(USB_CAMERA_DATA_LEN_ERROR));
        EXPECT_EQ(finished, 1);
        EXPECT_EQ(cam->stream.lenbase, 0u);
        EXPECT_EQ(cam->available(), force);
        if (force) {
            EXPECT_EQ(take(), Bytes(big.begin(), big.begin() + 1024));
        }
    }
}

// After an overrun the rest of the dropped frame still arrives, up to its
// marker; its tail must not pass for a frame even when its length is the
// accepted one. The next whole frame is delivered, in sequence.
TEST_F(MarkerTest, TailAfterOverrunIsNoFrame) {
    for (Uint32 force : {0u, 1u}) {
        configure(1024, 1, 1, FORMAT_MODE_RAW);
        force ? cam->enableForceRead() : cam->disableForceRead();
        Bytes big = pattern(1536, 15);
        EXPECT_EQ(feed(big), Uint32(USB_CAMERA_DATA_LEN_ERROR));
        if (force) take();
        Bytes tail = frame_stream(pattern(1024, 16), 1);  // exactly the accepted length
        EXPECT_EQ(feed(tail), 0u);
        EXPECT_EQ(cam->available(), 0u);
        Bytes image = pattern(1024, 17);
        Bytes next = frame_stream(image, 2);
        EXPECT_EQ(feed(next), 1u);
        EXPECT_EQ(take(), image);
    }
}

// A stream that never shows a marker at a packet boundary again keeps
// reporting overruns instead of swallowing buffers without a word.
TEST_F(MarkerTest, LostStreamKeepsReportingOverruns) {
    configure(1024, 1, 1, FORMAT_MODE_RAW);
    Bytes big = pattern(1536, 18);
    EXPECT_EQ(feed(big), Uint32(USB_CAMERA_DATA_LEN_ERROR));
    Bytes more = pattern(1536, 19);
    EXPECT_EQ(feed(more), Uint32(USB_CAMERA_DATA_LEN_ERROR));
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(cam->available(), 0u);
}

// The overrun status replaces an earlier error of the same buffer; a
// regular frame after an error does not clear it.
TEST_F(MarkerTest, LastErrorOfTheBufferWins) {
    configure(1024, 1, 1, FORMAT_MODE_RAW);
    cam->stream.frameCntSeen = true;
    cam->stream.frameCnt = 1;
    Bytes buf = frame_stream(pattern(1024, 15), 5);  // gap
    append(buf, frame_stream(pattern(1024, 16), 6));
    EXPECT_EQ(feed(buf), Uint32(USB_CAMERA_FRAME_INDEX_ERROR));
    EXPECT_EQ(finished, 2);
    EXPECT_EQ(cam->available(), 2u);
}

TEST_F(MarkerTest, FullQueueReusesTheSlot) {
    configure(1024, 1, 1, FORMAT_MODE_RAW);
    for (Uint16 n = 1; n <= 7; n++) {
        Bytes buf = frame_stream(pattern(1024, n), n);
        EXPECT_EQ(feed(buf), 1u);
    }
    EXPECT_EQ(cam->available(), 5u);
    for (Uint16 n = 1; n <= 5; n++) EXPECT_EQ(take(), pattern(1024, n));
    // The sixth and seventh frames went into the unpublished slot in turn.
    EXPECT_EQ(0, std::memcmp(cam->m_pu8VideoDataFifo[cam->m_u32WriteIndex.load()].pu8ImageData,
                             pattern(1024, 7).data(), 1024));
}

TEST_F(MarkerTest, Timestamps) {
    configure(1024, 1, 1, FORMAT_MODE_RAW);
    // A board that qualifies for its own timestamps.
    cam->device_info.usb_info.usb_fw_version = 0x0314;
    cam->device_info.cpld_info.year = 21;
    cam->device_info.cpld_info.mouth = 6;
    cam->device_info.cpld_info.day = 6;
    cam->stream.boardClock = board_clock_qualifies(cam->device_info);
    Bytes buf = pattern(1024, 17);
    Marker m;
    m.counter = 1;
    m.boardTime = 0x0123456789ABCDEFull;
    append(buf, marker_packet(m));
    // An overrun frame starting in the same buffer keeps a host time.
    append(buf, pattern(1536, 18));
    cam->enableForceRead();
    const int64_t before = gettimestamp();
    EXPECT_EQ(feed(buf), Uint32(USB_CAMERA_DATA_LEN_ERROR));
    const int64_t after = gettimestamp();
    SenvoraOutData a{}, b{};
    take(&a);
    take(&b);
    EXPECT_EQ(a.u64Time, 0x0123456789ABCDEFull);
    EXPECT_GE(int64_t(b.u64Time), before);
    EXPECT_LE(int64_t(b.u64Time), after);
}

// A JPEG image of n bytes: start and end markers around the pattern.
Bytes jpeg_image(Uint32 n, Uint32 seed) {
    Bytes b = pattern(n, seed);
    b[0] = 0xFF;
    b[1] = 0xD8;
    b[n - 2] = 0xFF;
    b[n - 1] = 0xD9;
    return b;
}

// JPEG frames of several copy blocks (8 KiB; 32 KiB when streaming), the
// stream cut into buffers of several sizes (whole packets), so that markers
// fall at every position of a block and frames start anywhere in a buffer:
// every frame arrives whole.
TEST_F(MarkerTest, JpegFramesAcrossBlocksAndBuffers) {
    const Uint32 lengths[] = {40000, 65536, 16385, 20000, 512, 33000, 16384, 49153};
    const Uint32 cuts[] = {131072, 16384, 8704, 512, 49152 + 1536};
    for (Uint32 cut : cuts) {
        configure(256, 256, 1, FORMAT_MODE_JPG);  // 65536-byte slots
        Bytes stream;
        std::vector<Bytes> images;
        Uint16 counter = 0;
        for (Uint32 n : lengths) {
            images.push_back(jpeg_image(n, n % 97));
            append(stream, frame_stream(images.back(), ++counter));
        }
        std::vector<Bytes> got;
        for (size_t at = 0; at < stream.size(); at += cut) {
            Bytes buf(stream.begin() + at, stream.begin() + std::min(stream.size(), size_t(at + cut)));
            EXPECT_LE(feed(buf), 255u) << "cut " << cut << " at " << at;
            while (cam->available()) got.push_back(take());
        }
        EXPECT_EQ(cam->stream.lenbase, 0u) << "cut " << cut;
        ASSERT_EQ(got.size(), images.size()) << "cut " << cut;
        for (size_t i = 0; i < images.size(); i++) EXPECT_EQ(got[i], images[i]) << "cut " << cut << " frame " << i;
    }
}

// Packets whose bytes 6..9 match a marker but bytes 4..5 do not are image
// data, in the middle of a block as at its edges.
TEST_F(MarkerTest, JpegNearMarkersAreImageData) {
    configure(256, 256, 1, FORMAT_MODE_JPG);
    Bytes image = jpeg_image(50000, 3);
    const Uint8 nearSig[2][6] = {{0, 6, 7, 8, 9, 0xAA}, {5, 0, 7, 8, 9, 0xAA}};
    const Uint32 packets[] = {1, 31, 32, 33, 63, 90};
    for (size_t i = 0; i < sizeof packets / sizeof packets[0]; i++)
        std::memcpy(image.data() + packets[i] * P + 4, nearSig[i % 2], 6);
    Bytes buf = frame_stream(image, 1);
    EXPECT_EQ(feed(buf), 1u);
    EXPECT_EQ(take(), image);
}

// A JPEG frame longer than the slot over several blocks and buffers, with
// the slot partly filled when a buffer starts: force-read delivers the first
// slot's worth, otherwise the frame is dropped; the next frame is whole
// either way (ASan checks that nothing is written past the slot).
TEST_F(MarkerTest, JpegLongerThanSlotAcrossBlocks) {
    struct Case { Uint32 length; Uint32 cut; };
    const Case cases[] = {{50000, 131072}, {50000, 1536}, {50000, 20480}, {17000, 16384}, {16896, 131072}};
    for (const Case& c : cases) {
        for (Uint32 force : {0u, 1u}) {
            configure(128, 128, 1, FORMAT_MODE_JPG);  // 16384-byte slots
            force ? cam->enableForceRead() : cam->disableForceRead();
            Bytes big = jpeg_image(c.length, 4);
            Bytes next = jpeg_image(9000, 5);
            Bytes stream = frame_stream(big, 1);
            append(stream, frame_stream(next, 2));
            std::vector<Bytes> got;
            testing::internal::CaptureStdout();
            for (size_t at = 0; at < stream.size(); at += c.cut) {
                Bytes buf(stream.begin() + at, stream.begin() + std::min(stream.size(), size_t(at + c.cut)));
                feed(buf);
                while (cam->available()) got.push_back(take());
            }
            testing::internal::GetCapturedStdout();
            const std::string what = "length " + std::to_string(c.length) + " cut " + std::to_string(c.cut) +
                                     " force " + std::to_string(force);
            ASSERT_EQ(got.size(), force + 1u) << what;
            if (force) {
                EXPECT_EQ(got[0], Bytes(big.begin(), big.begin() + 16384)) << what;
            }
            EXPECT_EQ(got.back(), next) << what;
        }
    }
}

// A slot whose size is no whole number of packets: the bytes that fit its
// whole packets are copied ahead, the rest of a frame that still fits is
// found and stored at its marker, and a frame longer than the slot is cut
// to it (force-read) or dropped; the next frame is whole either way.
TEST_F(MarkerTest, JpegSlotOfPartPackets) {
    const Uint32 cap = 16384 - 100;  // 31 whole packets and 412 bytes
    struct Case { Uint32 length; bool fits; };
    const Case cases[] = {{16000, true}, {cap, true}, {15872, true}, {cap + 1, false}, {20000, false}};
    for (const Case& c : cases) {
        for (Uint32 force : {0u, 1u}) {
            configure(128, 128, 1, FORMAT_MODE_JPG);  // 16384-byte slots
            cam->stream.slotBytes = cap;
            force ? cam->enableForceRead() : cam->disableForceRead();
            Bytes image = jpeg_image(c.length, 12), next = jpeg_image(3000, 13);
            Bytes stream = frame_stream(image, 1);
            append(stream, frame_stream(next, 2));
            testing::internal::CaptureStdout();
            feed(stream);
            testing::internal::GetCapturedStdout();
            const std::string what = "length " + std::to_string(c.length) + " force " + std::to_string(force);
            std::vector<Bytes> got;
            while (cam->available()) got.push_back(take());
            const size_t want = (c.fits || force) ? 2 : 1;
            ASSERT_EQ(got.size(), want) << what;
            if (c.fits) {
                EXPECT_EQ(got[0], image) << what;
            } else if (force) {
                EXPECT_EQ(got[0], Bytes(image.begin(), image.begin() + cap)) << what;
            }
            EXPECT_EQ(got.back(), next) << what;
        }
    }
}

// A statistics frame longer than the slot, over several blocks, arriving in
// one buffer or after a first part that fits, in a fixed-length format and
// in JPEG: the slot's worth is delivered and the record claims no byte
// beyond it.
TEST_F(MarkerTest, StatisticsLongerThanSlotAcrossBlocks) {
    for (format_mode fmt : {FORMAT_MODE_RAW, FORMAT_MODE_JPG}) {
        for (Uint32 first : {0u, 1536u}) {
            configure(128, 128, 1, fmt);  // 16384-byte slots
            Bytes stats = pattern(40000, 10);
            Bytes stream = frame_stream(stats, 0, 1);
            Bytes a(stream.begin(), stream.begin() + first), b(stream.begin() + first, stream.end());
            if (!a.empty()) {
                EXPECT_EQ(feed(a), 0u);
            }
            EXPECT_EQ(feed(b), 1u);
            ASSERT_EQ(cam->available(), 1u) << fmt << " first " << first;
            EXPECT_EQ(take(), Bytes(stats.begin(), stats.begin() + 16384)) << fmt << " first " << first;
        }
    }
}

// After an overrun, one buffer holds the lost frame's tail, its marker, a
// whole JPEG frame and the start of the next: the tail is skipped, the whole
// frame delivered and the start kept for the next buffer.
TEST_F(MarkerTest, JpegAfterResyncInOneBuffer) {
    configure(128, 128, 1, FORMAT_MODE_JPG);  // 16384-byte slots
    Bytes lost = pattern(20000, 6);  // no marker, longer than the slot
    EXPECT_EQ(feed(lost), Uint32(USB_CAMERA_DATA_LEN_ERROR));
    Bytes whole = jpeg_image(12345, 7), last = jpeg_image(16000, 8);
    Bytes stream = frame_stream(pattern(3000, 9), 1);  // the lost frame's tail
    append(stream, frame_stream(whole, 2));
    const size_t lastStart = stream.size();
    append(stream, frame_stream(last, 3));
    const size_t split = lastStart + 10 * P;
    Bytes buf(stream.begin(), stream.begin() + split), rest(stream.begin() + split, stream.end());
    EXPECT_EQ(feed(buf), 1u);
    EXPECT_EQ(cam->stream.lenbase, 10 * P);
    EXPECT_EQ(take(), whole);
    EXPECT_EQ(feed(rest), 1u);
    EXPECT_EQ(take(), last);
}

TEST_F(MarkerTest, SlotWithoutBufferStoresNothing) {
    configure(1024, 1, 1, FORMAT_MODE_RAW);
    for (SenvoraOutData& s : cam->m_pu8VideoDataFifo) {
        slot_buffer_release(s.pu8ImageData);
        s.pu8ImageData = nullptr;
    }
    Bytes buf = frame_stream(pattern(1024, 19), 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(feed(buf), Uint32(USB_CAMERA_DATA_LEN_ERROR));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(cam->available(), 0u);
}

}  // namespace
