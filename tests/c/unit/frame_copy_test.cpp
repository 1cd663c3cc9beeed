// The slot copy in both modes: every length and alignment around the
// streaming loop's edges copies exactly its bytes and nothing beside them.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "GjUsbCameraLib.h"
#include "frame_copy.h"

namespace {

TEST(FrameCopy, ExactBytesAtEveryAlignment) {
    const size_t lengths[] = {0, 1, 63, 64, 65, 1023, 1024, 1025, 1087, 4096 + 17, 16368, 65536 + 33};
    std::vector<Uint8> src(70000 + 128), dst(70000 + 256);
    for (size_t i = 0; i < src.size(); ++i) src[i] = Uint8(i * 131 + 7);
    for (bool streaming : {false, true}) {
        for (size_t n : lengths) {
            for (size_t dOff : {0, 1, 16, 48, 63}) {
                for (size_t sOff : {0, 16, 33}) {
                    std::memset(dst.data(), 0xA5, dst.size());
                    Uint8* d = dst.data() + 64 + dOff;
                    frame_copy(d, src.data() + sOff, n, streaming);
                    ASSERT_EQ(0, std::memcmp(d, src.data() + sOff, n))
                        << "n " << n << " dst+" << dOff << " src+" << sOff << " streaming " << streaming;
                    for (Uint8* p = dst.data(); p < d; ++p) ASSERT_EQ(*p, 0xA5) << "before, n " << n;
                    for (Uint8* p = d + n; p < dst.data() + dst.size(); ++p) ASSERT_EQ(*p, 0xA5) << "after, n " << n;
                }
            }
        }
    }
}

// Streaming pays for fixed-length frames whose slots together outgrow half
// the cache, not for small frames, and never for JPEG, whose frames fill
// only a part of their slots.
TEST(FrameCopy, StreamingOnlyForLargeFixedLengthSlots) {
    const size_t huge = size_t(1) << 30;
    EXPECT_FALSE(frame_copy_streaming_pays(0, FORMAT_MODE_RAW));
    EXPECT_FALSE(frame_copy_streaming_pays(16384, FORMAT_MODE_YUV));
    EXPECT_TRUE(frame_copy_streaming_pays(huge, FORMAT_MODE_RAW));
    EXPECT_TRUE(frame_copy_streaming_pays(huge, FORMAT_MODE_YUV));
    EXPECT_FALSE(frame_copy_streaming_pays(huge, FORMAT_MODE_JPG));
}

}  // namespace
