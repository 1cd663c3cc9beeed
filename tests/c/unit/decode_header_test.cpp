// White-box tests of the header-stream assembler: packet walking, frame-id
// toggles, end-of-frame handling, JPEG start and end searches, force-read,
// and slot bounds (slot buffers sized exactly, so ASan sees overruns).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "GjUsbCameraLib.h"
#include "assembler_fixture.h"

namespace {

// Full transfer packet in bytes, counting its 16-byte header.
constexpr Uint32 kPacket = 16384;
// Image bytes a full packet can carry, 16384 - 16 = 16368. Tests that need a frame to fill one
// packet exactly use this as the image width with height 1 and one byte per pixel.
constexpr Uint32 kPayload = kPacket - 16;
using namespace assembler_test;

// One packet: header (0x0C, frame id, end-of-frame bit) and payload.
Bytes packet(Uint8 frameId, bool eof, const Uint8* payload, Uint32 n) {
    Bytes p(16 + size_t(n), 0);
    p[0] = 0x0C;
    // Bit 0 is the frame id and bit 1 the end of frame, so id 1 with the end set gives 3 and id 0
    // without it gives 0.
    p[1] = Uint8((frameId & 1) | (eof ? 2 : 0));
    if (n) std::memcpy(p.data() + 16, payload, n);
    return p;
}

// A frame's packets: full payloads, the last one shorter.
Bytes frame_packets(Uint8 frameId, const Bytes& image) {
    Bytes s;
    // An empty image yields no packets at all, hence no end-of-frame bit either.
    for (Uint32 off = 0; off < image.size(); off += kPayload) {
        const Uint32 n = std::min<Uint32>(kPayload, Uint32(image.size()) - off);
        // Only the packet that reaches the image's last byte gets the end bit. An image that is an
        // exact multiple of kPayload ends on a full packet, with no empty one after it.
        Bytes p = packet(frameId, off + n == image.size(), image.data() + off, n);
        s.insert(s.end(), p.begin(), p.end());
    }
    return s;
}

class HeaderTest : public AssemblerTest {
protected:
    void configure(Uint32 w, Uint32 h, Uint8 b, format_mode fmt) { configure_camera(w, h, b, fmt, 3); }
    // Returns the assembler's status for one transfer buffer: the number of completed frames, or
    // an error code that takes its place. In the error case the tests read the frame count from
    // finished instead.
    Uint32 feed(Bytes& buf) {
        return stream_assemble_header(cam->streamState(), buf.data(), Uint32(buf.size()), finished);
    }
};

TEST_F(HeaderTest, OnePacketFrame) {
    configure(kPayload, 1, 1, FORMAT_MODE_RAW);
    Bytes image = pattern(kPayload, 1);
    Bytes buf = frame_packets(1, image);
    ASSERT_EQ(buf.size(), kPacket);
    const int64_t before = gettimestamp();
    EXPECT_EQ(feed(buf), 1u);
    SenvoraOutData info{};
    EXPECT_EQ(take(&info), image);
    EXPECT_EQ(info.stImagePara.u32Size, kPayload);
    EXPECT_EQ(info.stImagePara.usbType, 3);
    EXPECT_GE(int64_t(info.u64Time), before);
    EXPECT_EQ(cam->streamState().lenbase, 0u);
}

TEST_F(HeaderTest, BufferOfThreePacketsAndAShortOne) {
    // 3 * 16368 + 84 = 49188 image bytes, which travel as three full packets and one of 16 + 84 =
    // 100 bytes.
    const Uint32 length = 3 * kPayload + 84;
    configure(length, 1, 1, FORMAT_MODE_RAW);
    Bytes image = pattern(length, 2);
    Bytes buf = frame_packets(1, image);
    ASSERT_EQ(buf.size(), 3 * kPacket + 100);
    EXPECT_EQ(feed(buf), 1u);
    EXPECT_EQ(take(), image);
}

TEST_F(HeaderTest, FrameAcrossBuffers) {
    const Uint32 length = kPayload + 500;
    configure(length, 1, 1, FORMAT_MODE_RAW);
    Bytes image = pattern(length, 3);
    Bytes stream = frame_packets(1, image);
    // The cut falls on a packet boundary, so the second buffer again begins with a header.
    Bytes first(stream.begin(), stream.begin() + kPacket), second(stream.begin() + kPacket, stream.end());
    EXPECT_EQ(feed(first), 0u);
    // lenbase counts stored image bytes without the headers: 16368 here, not 16384.
    EXPECT_EQ(cam->streamState().lenbase, kPayload);
    EXPECT_EQ(cam->available(), 0u);
    EXPECT_EQ(feed(second), 1u);
    EXPECT_EQ(take(), image);
}

TEST_F(HeaderTest, ManyFramesInOneBuffer) {
    configure(kPayload, 1, 1, FORMAT_MODE_RAW);
    Bytes buf;
    // Ids run 1, 0, 1, 0. Neighbouring frames must differ in id, and the first must differ from
    // the initial framePolar of 0 to count as a change.
    for (Uint8 k = 0; k < 4; k++) append(buf, frame_packets(Uint8((k + 1) & 1), pattern(kPayload, k)));
    EXPECT_EQ(feed(buf), 4u);
    for (Uint8 k = 0; k < 4; k++) EXPECT_EQ(take(), pattern(kPayload, k));
}

TEST_F(HeaderTest, IgnoredBuffers) {
    configure(kPayload, 1, 1, FORMAT_MODE_RAW);
    // A header with no payload byte behind it. It is ignored even though byte 1 carries both frame
    // id 1 and the end-of-frame bit.
    Bytes tiny(16, 0);
    tiny[0] = 0x0C;
    tiny[1] = 3;
    EXPECT_EQ(feed(tiny), 0u);
    Bytes noHeader = frame_packets(1, pattern(kPayload, 6));
    noHeader[0] = 0x0D;
    EXPECT_EQ(feed(noHeader), 0u);
    EXPECT_EQ(cam->streamState().framePolar, 0);  // not even the frame id was looked at
    EXPECT_EQ(cam->streamState().lenbase, 0u);
    EXPECT_EQ(cam->available(), 0u);
}

TEST_F(HeaderTest, WalkStopsAtAPacketWithoutHeader) {
    configure(kPayload, 1, 1, FORMAT_MODE_RAW);
    Bytes buf = frame_packets(1, pattern(kPayload, 7));
    Bytes second = frame_packets(0, pattern(kPayload, 8));
    // Breaks the header of the second packet only, at offset 16384 of the joined buffer. Its frame
    // id is 0, so framePolar staying 1 shows that the walk ended before reading it.
    second[0] = 0;
    append(buf, second);
    EXPECT_EQ(feed(buf), 1u);
    EXPECT_EQ(cam->streamState().framePolar, 1);
    EXPECT_EQ(cam->available(), 1u);
}

TEST_F(HeaderTest, FrameIdChangeWithPendingBytes) {
    for (Uint32 force : {0u, 1u}) {
        configure(kPayload, 1, 1, FORMAT_MODE_RAW);
        force ? cam->enableForceRead() : cam->disableForceRead();
        Bytes partial = pattern(5000, 9);
        // Leaves 5000 bytes pending, because the packet has no end-of-frame bit.
        Bytes buf = packet(1, false, partial.data(), 5000);
        EXPECT_EQ(feed(buf), 0u);
        EXPECT_EQ(cam->streamState().lenbase, 5000u);
        Bytes next = frame_packets(0, pattern(kPayload, 10));
        // The id change reveals the unfinished frame. The error status is returned even though the
        // new frame in the same buffer is complete and delivered.
        EXPECT_EQ(feed(next), Uint32(USB_CAMERA_DATA_LEN_ERROR));
        EXPECT_EQ(finished, force ? 2 : 1);
        // Force-read queues the partial frame ahead of the complete one, giving two; otherwise
        // only the complete one is there.
        EXPECT_EQ(cam->available(), 1u + force);
        if (force) {
            EXPECT_EQ(take(), partial);
        }
        EXPECT_EQ(take(), pattern(kPayload, 10));
    }
}

// When the buffers were replaced mid-stream (reconfiguration while
// streaming) the rest of the frame on its way is skipped up to its end, even
// when its length is the new accepted one, also with force-read on; the next
// frame is delivered.
TEST_F(HeaderTest, TailAfterReconfigurationIsNoFrame) {
    for (Uint32 force : {0u, 1u}) {
        configure(kPayload, 1, 1, FORMAT_MODE_RAW);
        force ? cam->enableForceRead() : cam->disableForceRead();
        // Matches the id of the tail sent next, so the tail reads as the rest of a running frame
        // and not as a new one.
        cam->streamState().framePolar = 1;
        stream_resync(cam->streamState(), ResyncCause::BufferChange);
        Bytes tail = frame_packets(1, pattern(kPayload, 20));
        EXPECT_EQ(feed(tail), 0u);
        EXPECT_EQ(cam->available(), 0u);
        Bytes image = pattern(kPayload, 21);
        // Id 0 differs from the tail's id 1, which marks this as a new frame.
        Bytes next = frame_packets(0, image);
        EXPECT_EQ(feed(next), 1u);
        EXPECT_EQ(take(), image);
    }
}

TEST_F(HeaderTest, LengthNotAcceptedAtEndOfFrame) {
    for (Uint32 force : {0u, 1u}) {
        configure(kPayload, 1, 1, FORMAT_MODE_RAW);
        force ? cam->enableForceRead() : cam->disableForceRead();
        Bytes image = pattern(kPayload - 1, 11);
        Bytes buf = frame_packets(1, image);
        testing::internal::CaptureStdout();
        // The status is the length error in both modes; force-read changes only whether the frame
        // is delivered and the message printed.
        EXPECT_EQ(feed(buf), Uint32(USB_CAMERA_DATA_LEN_ERROR));
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(cam->streamState().lenbase, 0u);
        if (force) {
            EXPECT_EQ(out, "");
            EXPECT_EQ(take(), image);
        } else {
            EXPECT_EQ(out, "USB_CAMERA_DATA_LEN_ERROR\tRECEIVE_LENGTH:16367\n");
            EXPECT_EQ(cam->available(), 0u);
        }
    }
}

TEST_F(HeaderTest, PayloadThatWouldOverrunIsDiscarded) {
    configure(64, 16, 1, FORMAT_MODE_RAW);  // 1024-byte slots
    Bytes image = pattern(kPayload, 12);
    Bytes buf = frame_packets(1, image);
    testing::internal::CaptureStdout();
    EXPECT_EQ(feed(buf), Uint32(USB_CAMERA_DATA_LEN_ERROR));
    testing::internal::GetCapturedStdout();
    // Dropped whole, counted once, nothing left in progress.
    EXPECT_EQ(cam->available(), 0u);
    EXPECT_EQ(cam->streamState().stats.lostBadLength.load(), 1u);
    EXPECT_EQ(cam->streamState().lenbase, 0u);
    // The oversized packet itself carries the end-of-frame bit, so no tail of this frame is left
    // to skip.
    EXPECT_FALSE(cam->streamState().resync);
}

// Builds a body with one start marker and at most one end marker at known offsets. soiAt + 1 must
// lie inside the body; an eoiAt too close to or past the end leaves the end marker out.
Bytes jpeg_body(Uint32 length, Uint32 soiAt, Uint32 eoiAt, Uint32 seed) {
    Bytes b = pattern(length, seed);
    for (Uint8& x : b)
        if (x == 0xFF) x = 0xFE;  // no stray markers
    b[soiAt] = 0xFF;
    b[soiAt + 1] = 0xD8;
    if (eoiAt + 1 < length) {
        b[eoiAt] = 0xFF;
        b[eoiAt + 1] = 0xD9;
    }
    return b;
}

TEST_F(HeaderTest, JpegStartSearch) {
    struct Case { Uint32 soiAt; Uint32 status; };
    // The 0xFF of the start marker is found at payload offsets 0 to 255. At 256 the frame is
    // refused.
    const Case cases[] = {{0, 1}, {3, 1}, {255, 1}, {256, USB_CAMERA_DATA_LACK_ERROR}};
    for (const Case& c : cases) {
        configure(640, 48, 1, FORMAT_MODE_JPG);
        // Between 645 and 900 bytes remain after the start offset, so the end marker at 800 does
        // not shorten the expected image.
        Bytes payload = jpeg_body(900, c.soiAt, 800, 13);
        Bytes buf = packet(1, true, payload.data(), Uint32(payload.size()));
        EXPECT_EQ(feed(buf), c.status) << c.soiAt;
        if (c.status == 1) {
            // Stored from the 0xFF on; under 1026 bytes no end search.
            EXPECT_EQ(take(), Bytes(payload.begin() + c.soiAt, payload.end()));
        } else {
            EXPECT_EQ(cam->available(), 0u);
        }
    }
}

TEST_F(HeaderTest, JpegEndSearch) {
    const Uint32 L = 20000;
    struct Case { Uint32 eoiAt; Uint32 status; Uint32 size; };
    // The size runs through the 0xD9, so it is eoiAt + 2: a marker at 19000 gives 19002, which is
    // L - 998. The earliest position still found is 18975, 1025 bytes before the end.
    const Case cases[] = {
        {L - 2, 1, L},
        {L - 1000, 1, L - 998},
        {L - 1025, 1, L - 1023},
        {L - 1026, USB_CAMERA_DATA_LACK_ERROR, 0},  // outside the bounded search
    };
    for (const Case& c : cases) {
        configure(640, 48, 1, FORMAT_MODE_JPG);
        Bytes image = jpeg_body(L, 0, c.eoiAt, 14);
        Bytes buf = frame_packets(1, image);
        EXPECT_EQ(feed(buf), c.status) << c.eoiAt;
        if (c.status == 1) {
            EXPECT_EQ(take(), Bytes(image.begin(), image.begin() + c.size));
            EXPECT_EQ(cam->streamState().lenbase, 0u);
        } else {
            // Dropped and counted lost once; the next frame starts clean.
            EXPECT_EQ(cam->available(), 0u);
            EXPECT_EQ(cam->streamState().lenbase, 0u);
            EXPECT_EQ(cam->streamState().stats.lostBadLength.load(), 1u);
        }
    }
}

TEST_F(HeaderTest, JpegFrameAfterCommitInSameIdDoesNotUnderflow) {
    // A JPEG frame whose start marker sits at payload offset 200 ends in its
    // first packet; the next, short packet keeps the frame id, so it starts
    // a frame without a start search and must not be cut by the old offset.
    configure(640, 48, 1, FORMAT_MODE_JPG);
    // The end marker occupies offsets 16358 and 16359, so the stored image is the range from 200
    // up to 16360, or 16160 bytes.
    Bytes p1 = jpeg_body(kPayload, 200, kPayload - 10, 15);
    Bytes buf = packet(1, true, p1.data(), kPayload);
    Bytes tail = pattern(84, 16);
    // The 84 payload bytes are fewer than the old start offset of 200; subtracting that offset
    // would wrap the unsigned length to a huge value.
    append(buf, packet(1, false, tail.data(), 84));
    EXPECT_EQ(feed(buf), 1u);
    EXPECT_EQ(take(), Bytes(p1.begin() + 200, p1.begin() + (kPayload - 8)));
    EXPECT_LE(cam->streamState().lenbase, 84u);
}

TEST_F(HeaderTest, FirstFrameIdZeroIsNotAFrameStart) {
    configure(kPayload, 1, 1, FORMAT_MODE_RAW);
    // Id 0 equals the initial framePolar, so no id change is seen. The frame is still completed by
    // its end bit, but its time stays 0, unlike the frame with id 1 in OnePacketFrame.
    Bytes buf = frame_packets(0, pattern(kPayload, 17));
    EXPECT_EQ(feed(buf), 1u);
    SenvoraOutData info{};
    take(&info);
    EXPECT_EQ(info.u64Time, 0u);
}

}  // namespace
