// White-box tests of the six-slot frame queue: empty/full/wrap arithmetic,
// read/del/flush, commit (through the assemblers' sink) on a full queue,
// and the single-producer, single-consumer hand-over between two threads.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <thread>

#include "GjUsbCameraLib.h"

namespace {

class QueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        cam = std::make_unique<GjUsbCameraLib>();
        cam->m_u32Width = 64;
        cam->m_u32Height = 16;
        cam->m_u8PixelBytes = 1;
        cam->m_emImageFmtMode = FORMAT_MODE_RAW;
        cam->m_u32MaxPacketSize = 1024;
        ASSERT_EQ(cam->InitVideoBuff(), 0u);
    }
    // Publishes the slot being filled the way the assemblers do, through
    // the camera's frame sink.
    void commit(Uint32 size = 0, Uint64 time = 0) { cam->streamState().sink->commit(size, time, false); }
    void setIndices(Uint32 r, Uint32 w) {
        cam->m_u32ReadIndex = r;
        cam->m_u32WriteIndex = w;
    }
    std::unique_ptr<GjUsbCameraLib> cam;
};

TEST_F(QueueTest, FreshQueueIsEmpty) {
    SenvoraOutData* frame = reinterpret_cast<SenvoraOutData*>(1);
    EXPECT_EQ(cam->available(), 0u);
    EXPECT_EQ(cam->read(frame), Uint32(USB_CAMERA_READ_EMPTY_ERROR));
    EXPECT_EQ(frame, nullptr);
    EXPECT_EQ(cam->del(), Uint32(USB_CAMERA_DEL_EMPTY_ERROR));
    EXPECT_EQ(cam->flush(), 0u);
    EXPECT_EQ(cam->available(), 0u);
}

TEST_F(QueueTest, AvailableForEveryIndexPair) {
    for (Uint32 r = 0; r < 6; r++) {
        for (Uint32 w = 0; w < 6; w++) {
            setIndices(r, w);
            EXPECT_EQ(cam->available(), (w + 6 - r) % 6) << "r=" << r << " w=" << w;
        }
    }
}

TEST_F(QueueTest, DelWalksThroughTheWrap) {
    setIndices(4, 1);
    EXPECT_EQ(cam->available(), 3u);
    const Uint32 expectedRead[] = {5, 0, 1};
    for (Uint32 expected : expectedRead) {
        EXPECT_EQ(cam->del(), 0u);
        EXPECT_EQ(cam->m_u32ReadIndex.load(), expected);
    }
    EXPECT_EQ(cam->del(), Uint32(USB_CAMERA_DEL_EMPTY_ERROR));
    EXPECT_EQ(cam->available(), 0u);
}

TEST_F(QueueTest, ReadIsRepeatableUntilDel) {
    setIndices(5, 1);  // slots 5 and 0 hold frames
    SenvoraOutData* a = nullptr;
    SenvoraOutData* b = nullptr;
    ASSERT_EQ(cam->read(a), 0u);
    ASSERT_EQ(cam->read(b), 0u);
    EXPECT_EQ(a, &cam->m_pu8VideoDataFifo[5]);
    EXPECT_EQ(a, b);
    ASSERT_EQ(cam->del(), 0u);
    ASSERT_EQ(cam->read(b), 0u);
    EXPECT_EQ(b, &cam->m_pu8VideoDataFifo[0]);
}

TEST_F(QueueTest, CommitStopsAtFiveFramesAndReusesTheSlot) {
    for (int i = 0; i < 5; i++) commit();
    EXPECT_EQ(cam->available(), 5u);
    EXPECT_EQ(cam->m_u32WriteIndex.load(), 5u);
    commit();  // full: the frame in slot 5 is not published
    EXPECT_EQ(cam->available(), 5u);
    EXPECT_EQ(cam->m_u32WriteIndex.load(), 5u);
    ASSERT_EQ(cam->del(), 0u);
    commit();  // room again: write index wraps to 0
    EXPECT_EQ(cam->m_u32WriteIndex.load(), 0u);
    EXPECT_EQ(cam->available(), 5u);
}

TEST_F(QueueTest, FullnessAtEveryPosition) {
    for (Uint32 r = 0; r < 6; r++) {
        const Uint32 w = (r + 5) % 6;  // full
        setIndices(r, w);
        commit();
        EXPECT_EQ(cam->m_u32WriteIndex.load(), w) << "r=" << r;
        setIndices(r, (r + 4) % 6);  // one slot left
        commit();
        EXPECT_EQ(cam->m_u32WriteIndex.load(), w) << "r=" << r;
    }
}

TEST_F(QueueTest, FlushKeepsTheFrameInProgress) {
    setIndices(2, 5);
    cam->m_u32WriteDataAcc = 777;
    EXPECT_EQ(cam->flush(), 0u);
    EXPECT_EQ(cam->available(), 0u);
    EXPECT_EQ(cam->m_u32ReadIndex.load(), 5u);
    EXPECT_EQ(cam->m_u32WriteIndex.load(), 5u);
    EXPECT_EQ(cam->m_u32WriteDataAcc, 777u);
}

TEST_F(QueueTest, ReconfigurationEmptiesTheQueue) {
    setIndices(3, 1);
    cam->m_u32WriteDataAcc = 12;
    ASSERT_EQ(cam->InitVideoBuff(), 0u);
    EXPECT_EQ(cam->m_u32ReadIndex.load(), 0u);
    EXPECT_EQ(cam->m_u32WriteIndex.load(), 0u);
    EXPECT_EQ(cam->available(), 0u);
}

TEST_F(QueueTest, ForceReadSwitch) {
    EXPECT_EQ(cam->m_u32ForceReadFlag, 0u);
    cam->enableForceRead();
    EXPECT_EQ(cam->m_u32ForceReadFlag, 1u);
    cam->disableForceRead();
    EXPECT_EQ(cam->m_u32ForceReadFlag, 0u);
}

// A producer thread fills and commits slots with numbered frames as fast as
// it can while a consumer reads, checks and releases them. Every frame the
// consumer sees must be complete and in order (frames are lost only when the
// queue is full, never torn). Run under TSan this also checks the
// acquire/release hand-over.
TEST_F(QueueTest, ProducerAndConsumerThreads) {
    const Uint32 size = cam->m_u32BufferSize;
    constexpr Uint32 kFrames = 20000;
    std::atomic<bool> done{false};

    std::thread producer([&] {
        for (Uint32 n = 1; n <= kFrames; n++) {
            SenvoraOutData& slot = cam->m_pu8VideoDataFifo[cam->m_u32WriteIndex.load(std::memory_order_relaxed)];
            std::memset(slot.pu8ImageData, int(n & 0xFF), size);
            std::memcpy(slot.pu8ImageData, &n, sizeof n);
            commit(size, n);
        }
        done = true;
    });

    Uint32 last = 0, seen = 0;
    for (;;) {
        SenvoraOutData* frame = nullptr;
        if (cam->read(frame) != 0) {
            if (done.load() && cam->available() == 0) break;
            std::this_thread::yield();
            continue;
        }
        Uint32 n = 0;
        std::memcpy(&n, frame->pu8ImageData, sizeof n);
        ASSERT_GT(n, last);
        ASSERT_EQ(frame->u64Time, n);
        ASSERT_EQ(frame->stImagePara.u32Size, size);
        for (Uint32 i = sizeof n; i < size; i += 97) ASSERT_EQ(frame->pu8ImageData[i], Uint8(n & 0xFF));
        last = n;
        seen++;
        ASSERT_EQ(cam->del(), 0u);
    }
    producer.join();
    EXPECT_GT(seen, 0u);
}

}  // namespace
