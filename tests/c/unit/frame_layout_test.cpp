// Senvora_frameLayout against the layout table every layer shares, and the
// record's own size.
#include <gtest/gtest.h>

#include <cstring>

#include "layout_table.h"

namespace {

#define EXPECT_FIELD(got, want, field) EXPECT_EQ(got.field, want.field) << #field
void expect_layout(const SenvoraFrameLayout& got, const SenvoraFrameLayout& want) {
    EXPECT_FIELD(got, want, u32Format);
    EXPECT_FIELD(got, want, u32Width);
    EXPECT_FIELD(got, want, u32Height);
    EXPECT_FIELD(got, want, u32PixelBytes);
    EXPECT_FIELD(got, want, u32SampleBytes);
    EXPECT_FIELD(got, want, u32SamplesPerPixel);
    EXPECT_FIELD(got, want, u32Stride);
    EXPECT_FIELD(got, want, u32Pictures);
    EXPECT_FIELD(got, want, u32Planes);
    EXPECT_FIELD(got, want, u32Length);
}

}  // namespace

TEST(FrameLayout, EveryRowOfTheSharedTable) {
    const std::vector<LayoutCase> cases = layout_cases();
    ASSERT_GE(cases.size(), 10u) << "tests/data/frame_layouts.txt not read";
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.line);
        const SenvoraCfg cfg = layout_cfg(c);
        SenvoraFrameLayout l{};
        l.u32Size = sizeof l;
        ASSERT_EQ(Senvora_frameLayout(&cfg, &l), 0u);
        EXPECT_EQ(l.u32Size, sizeof l);
        expect_layout(l, c.want);
        // A pixel format's frame is its rows, nothing more.
        if (l.u32Planes) {
            EXPECT_EQ(Uint64(l.u32Stride) * l.u32Height, l.u32Length);
        }
    }
}

// A caller built against a shorter record gets whole fields up to its size
// and nothing past it; a size below 8 and null pointers are refused.
TEST(FrameLayout, RecordSizeAndRefusals) {
    SenvoraCfg cfg{};
    cfg.u32Width = 5;
    cfg.u32Height = 3;
    cfg.u8PixelBytes = 2;
    cfg.emImageFmtMode = FORMAT_MODE_RAW_D;
    unsigned char buf[sizeof(SenvoraFrameLayout) + 8];
    std::memset(buf, 0xAB, sizeof buf);
    SenvoraFrameLayout* l = reinterpret_cast<SenvoraFrameLayout*>(buf);
    l->u32Size = 14;  // three fields and a half
    ASSERT_EQ(Senvora_frameLayout(&cfg, l), 0u);
    EXPECT_EQ(l->u32Size, 12u);
    EXPECT_EQ(l->u32Format, Uint32(FORMAT_MODE_RAW_D));
    EXPECT_EQ(l->u32Width, 10u);
    for (size_t i = 12; i < sizeof buf; i++) EXPECT_EQ(buf[i], 0xAB) << "byte " << i;

    SenvoraFrameLayout ok{};
    ok.u32Size = sizeof ok;
    SenvoraFrameLayout small{};
    small.u32Size = 7;
    EXPECT_EQ(Senvora_frameLayout(nullptr, &ok), (Uint32)USB_CAMERA_BUFFER_ERROR);
    EXPECT_EQ(Senvora_frameLayout(&cfg, nullptr), (Uint32)USB_CAMERA_BUFFER_ERROR);
    EXPECT_EQ(Senvora_frameLayout(&cfg, &small), (Uint32)USB_CAMERA_BUFFER_ERROR);
    EXPECT_EQ(small.u32Width, 0u);
}
