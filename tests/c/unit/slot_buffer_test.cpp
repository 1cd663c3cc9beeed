// Slot memory without a board: fresh blocks are untouched zero pages, and a
// camera's spares make steady streaming with held frames allocate nothing.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <vector>

#include "GjUsbCameraLib.h"
#include "slot_buffer.h"

namespace {

// Pages of [data, data + size) that are resident.
size_t resident_pages(const Uint8* data, size_t size) {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> v((size + page - 1) / page);
    if (mincore(const_cast<Uint8*>(data), size, v.data()) != 0) return size_t(-1);
    return size_t(std::count_if(v.begin(), v.end(), [](unsigned char c) { return c & 1; }));
}

TEST(SlotBuffer, FreshBlocksReadAsZerosWithoutBeingWritten) {
    const size_t size = 64 << 20;
    Uint8* data = slot_buffer_alloc(size);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(data) % 4096, 0u);
    EXPECT_EQ(resident_pages(data, size), 0u) << "allocation wrote the block";
    EXPECT_EQ(data[0], 0);
    EXPECT_EQ(data[size - 1], 0);
    slot_buffer_release(data);
}

// A holder keeping the last `depth` frames, for many frames: after the first
// round every slot memory handed out is one seen before (the spares are
// reused, nothing new is mapped), and none is handed out while held. Depths
// beyond the spares' bound still never hand out held memory.
TEST(SlotBuffer, HeldMemoryIsNeverRefilledAndSparesAreReused) {
    for (const size_t depth : {size_t(1), size_t(5), size_t(20), size_t(40)}) {
        SCOPED_TRACE(depth);
        SenvoraOutData slots[SENVORA_FIFO_SLOTS] = {};
        SlotSpares spares;
        for (SenvoraOutData& s : slots) s.pu8ImageData = slot_buffer_alloc(4096);
        slot_spares_reset(spares, 4096);

        std::deque<Uint8*> held;
        std::vector<Uint8*> known;
        size_t newAfterWarmup = 0;
        for (int frame = 0; frame < 400; frame++) {
            SenvoraOutData& slot = slots[frame % SENVORA_FIFO_SLOTS];
            slot.pu8ImageData = slot_refill(spares, slot.pu8ImageData);
            ASSERT_NE(slot.pu8ImageData, nullptr);
            ASSERT_EQ(std::find(held.begin(), held.end(), slot.pu8ImageData), held.end())
                << "frame " << frame << " refilled held memory";
            if (std::find(known.begin(), known.end(), slot.pu8ImageData) == known.end()) {
                known.push_back(slot.pu8ImageData);
                if (frame >= 200) newAfterWarmup++;
            }
            slot_buffer_retain(slot.pu8ImageData);
            held.push_back(slot.pu8ImageData);
            if (held.size() > depth) {
                slot_buffer_release(held.front());
                held.pop_front();
            }
        }
        if (depth + 1 <= spares.limit) {
            EXPECT_EQ(newAfterWarmup, 0u) << "steady streaming mapped new blocks";
        }
        for (Uint8* h : held) slot_buffer_release(h);
        slot_buffers_drop(slots, SENVORA_FIFO_SLOTS, spares);
    }
}

TEST(SlotBuffer, SparesAreBoundedByCountAndBytes) {
    struct Case {
        size_t size;
        Uint32 limit;
    } const cases[] = {
        {4096, SlotSpares::kMaxBlocks},
        {size_t(16) << 20, 16},
        {size_t(512) << 20, SENVORA_FIFO_SLOTS},
    };
    for (const Case& c : cases) {
        SlotSpares spares;
        slot_spares_reset(spares, c.size);
        EXPECT_EQ(spares.limit, c.limit) << c.size;
    }
}

}  // namespace
