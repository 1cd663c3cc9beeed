// The viewer's frame rendering, histograms and PNG snapshots, on small
// hand-made frames of every sample layout.
#include <gtest/gtest.h>

#include <png.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "frame_image.h"
#include "jpeg_codec.h"
#include "layout_table.h"
#include "options.h"
#include "png_size.h"
#include "png_writer.h"
#include "preview_encoder.h"

using namespace senvora_view;

namespace {

FrameCopy frame(int fmt, Uint32 w, Uint32 h, Uint8 pixelBytes, std::vector<Uint8> bytes, Uint8 bits = 0) {
    FrameCopy f;
    f.cfg.emImageFmtMode = static_cast<format_mode>(fmt);
    f.cfg.u32Width = w;
    f.cfg.u32Height = h;
    f.cfg.u8PixelBytes = pixelBytes;
    f.cfg.u8PixelBits = bits ? bits : static_cast<Uint8>(8 * pixelBytes);
    f.cfg.u32Size = static_cast<Uint32>(bytes.size());
    f.data = std::move(bytes);
    return f;
}

std::vector<Uint8> render(const FrameCopy& f, Bayer b = Bayer::RGGB, int maxW = 0, int maxH = 0, int* w = nullptr,
                          int* channels = nullptr) {
    Image8 img;
    EXPECT_TRUE(renderFrame(f, b, maxW, maxH, img));
    if (w) *w = img.width;
    if (channels) *channels = img.channels;
    return img.px;
}

}  // namespace

// One pixel (or 2x2 cell) of each layout, rendered at full size.
TEST(FrameImage, RendersEachSampleLayout) {
    struct Case {
        const char* what;
        FrameCopy f;
        Bayer bayer;
        std::vector<Uint8> first;  // the first output pixel (exact values, rounded)
    };
    std::vector<Case> cases = {
        {"mono 8-bit", frame(FORMAT_MODE_MON, 2, 1, 1, {7, 9}), Bayer::RGGB, {7}},
        {"mono 16-bit, 10 significant bits, low byte first", frame(FORMAT_MODE_MON, 1, 1, 2, {0x00, 0x02}, 10),
         Bayer::RGGB, {128}},
        {"mono 16-bit beyond its bits saturates", frame(FORMAT_MODE_MON, 1, 1, 2, {0xFF, 0xFF}, 10), Bayer::RGGB,
         {255}},
        {"RGB565 red, low byte first", frame(FORMAT_MODE_RGB, 1, 1, 2, {0x00, 0xF8}), Bayer::RGGB, {255, 0, 0}},
        {"RGB565 blue", frame(FORMAT_MODE_RGB, 1, 1, 2, {0x1F, 0x00}), Bayer::RGGB, {0, 0, 255}},
        {"YUYV grey", frame(FORMAT_MODE_YUV, 2, 1, 2, {128, 128, 128, 128}), Bayer::RGGB, {128, 128, 128}},
        {"YUYV red (BT.601)", frame(FORMAT_MODE_YUV, 2, 1, 2, {76, 85, 76, 255}), Bayer::RGGB, {254, 0, 0}},
        {"raw RGGB cell", frame(FORMAT_MODE_RAW, 2, 2, 1, {200, 100, 50, 10}), Bayer::RGGB, {200, 75, 10}},
        {"raw BGGR cell", frame(FORMAT_MODE_RAW, 2, 2, 1, {200, 100, 50, 10}), Bayer::BGGR, {10, 75, 200}},
        {"raw GRBG cell", frame(FORMAT_MODE_RAW, 2, 2, 1, {100, 200, 10, 50}), Bayer::GRBG, {200, 75, 10}},
        {"raw grey", frame(FORMAT_MODE_RAW, 2, 2, 1, {200, 100, 50, 10}), Bayer::None, {200}},
        {"raw 16-bit RGGB, 12 bits", frame(FORMAT_MODE_RAW, 2, 2, 2, {0xF0, 0x0F, 0, 0, 0, 0, 0x00, 0x08}, 12),
         Bayer::RGGB, {255, 0, 128}},
    };
    for (const Case& c : cases) {
        int channels = 0;
        std::vector<Uint8> px = render(c.f, c.bayer, 0, 0, nullptr, &channels);
        ASSERT_EQ(channels, static_cast<int>(c.first.size())) << c.what;
        for (int k = 0; k < channels; ++k)  // within 1 of the exact conversion
            EXPECT_NEAR(px[k], c.first[k], 1) << c.what << ", channel " << k;
    }
}

// Every pixel of a cell shows the cell's colour; a doubled format is two
// pictures side by side.
TEST(FrameImage, GeometryOfCellsAndDoubledFormats) {
    int w = 0;
    std::vector<Uint8> px = render(frame(FORMAT_MODE_RAW, 2, 2, 1, {200, 100, 50, 10}), Bayer::RGGB, 0, 0, &w);
    EXPECT_EQ(w, 2);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(std::vector<Uint8>(px.begin() + 3 * i, px.begin() + 3 * i + 3),
                                          (std::vector<Uint8>{200, 75, 10}));
    px = render(frame(FORMAT_MODE_MON_D, 2, 1, 1, {1, 2, 3, 4}), Bayer::None, 0, 0, &w);
    EXPECT_EQ(w, 4);
    EXPECT_EQ(px, (std::vector<Uint8>{1, 2, 3, 4}));
}

// The viewer's picture of a frame, for every row of the layout table every
// layer reads: the library's width and height on screen and in snapshots.
TEST(FrameImage, FollowsTheLayoutTable) {
    std::vector<LayoutCase> cases = layout_cases();
    ASSERT_FALSE(cases.empty());
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.line);
        FrameCopy f;
        f.cfg = layout_cfg(c);
        EXPECT_EQ(pictureWidth(f.cfg), static_cast<int>(c.want.u32Planes ? c.want.u32Width : c.width));
        EXPECT_EQ(expectedBytes(f.cfg), c.want.u32Planes ? c.want.u32Length : 0u);
        if (!c.want.u32Planes) continue;
        f.data.assign(c.want.u32Length, 0x5A);
        f.cfg.u32Size = c.want.u32Length;
        Image8 img;
        ASSERT_TRUE(renderFrame(f, Bayer::RGGB, 0, 0, img));
        EXPECT_EQ(img.width, static_cast<int>(c.want.u32Width));
        EXPECT_EQ(img.height, static_cast<int>(c.want.u32Height));
        std::string png;
        ASSERT_TRUE(framePng(f, png));
        uint32_t w = 0, h = 0;
        ASSERT_TRUE(png_size(png, w, h));
        EXPECT_EQ(w, c.want.u32Width);
        EXPECT_EQ(h, c.want.u32Height);
    }
}

// Decimation by a whole factor picks every k-th pixel and never exceeds the size asked for.
TEST(FrameImage, DecimatesToFit) {
    std::vector<Uint8> bytes(8 * 6);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<Uint8>(i);
    int w = 0;
    std::vector<Uint8> px = render(frame(FORMAT_MODE_MON, 8, 6, 1, bytes), Bayer::None, 4, 100, &w);
    EXPECT_EQ(w, 4);
    ASSERT_EQ(px.size(), 4u * 3u);
    EXPECT_EQ(px[0], 0);
    EXPECT_EQ(px[1], 2);
    EXPECT_EQ(px[4], 16);  // row 2, column 0
    px = render(frame(FORMAT_MODE_MON, 8, 6, 1, bytes), Bayer::None, 3, 3, &w);
    EXPECT_LE(w, 3);
    EXPECT_LE(px.size() / w, 3u);
}

// A short frame (force-read) renders its missing bytes black and reads
// nothing beyond what it holds (the sanitizer builds watch the reads).
TEST(FrameImage, ShortFrameShowsBlack) {
    FrameCopy f = frame(FORMAT_MODE_YUV, 4, 2, 2, std::vector<Uint8>(6, 200));
    f.data.shrink_to_fit();
    std::vector<Uint8> px = render(f);
    ASSERT_EQ(px.size(), 4u * 2u * 3u);
    EXPECT_EQ(px[3 * 7], 0);
    Histogram h;
    EXPECT_TRUE(histogramOf(f, Bayer::RGGB, h));
}

TEST(FrameImage, HistogramInTheSamplesOwnRange) {
    // 10-bit mono: 0, 512, 1023, 1023.
    Histogram h;
    ASSERT_TRUE(histogramOf(frame(FORMAT_MODE_MON, 4, 1, 2, {0, 0, 0, 2, 0xFF, 3, 0xFF, 3}, 10), Bayer::None, h));
    EXPECT_EQ(h.channels, 1);
    EXPECT_EQ(h.range, 1024u);
    EXPECT_EQ(h.min[0], 0u);
    EXPECT_EQ(h.max[0], 1023u);
    EXPECT_DOUBLE_EQ(h.mean[0], (0 + 512 + 1023 + 1023) / 4.0);
    EXPECT_EQ(h.bins[0][255], 2u);
    EXPECT_EQ(h.bins[0][128], 1u);
    // Raw RGGB: each sample in its filter's channel.
    ASSERT_TRUE(histogramOf(frame(FORMAT_MODE_RAW, 2, 2, 1, {200, 100, 50, 10}), Bayer::RGGB, h));
    EXPECT_EQ(h.channels, 3);
    EXPECT_EQ(h.max[0], 200u);
    EXPECT_EQ(h.min[1], 50u);
    EXPECT_EQ(h.max[1], 100u);
    EXPECT_EQ(h.max[2], 10u);
    // Statistics frames have no picture.
    EXPECT_FALSE(histogramOf(frame(FORMAT_MODE_STATS, 4, 1, 1, {1, 2, 3, 4}), Bayer::None, h));
}

// 16-bit frames are written as 16-bit grey PNG with their samples unchanged.
TEST(FrameImage, PngKeepsSixteenBitSamples) {
    FrameCopy f = frame(FORMAT_MODE_MON, 2, 1, 2, {0x34, 0x12, 0xCD, 0xAB});
    std::string png;
    ASSERT_TRUE(framePng(f, png));
    png_image img;
    std::memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_memory(&img, png.data(), png.size()));
    EXPECT_EQ(img.width, 2u);
    img.format = PNG_FORMAT_LINEAR_Y;
    std::vector<png_uint_16> px(2);
    ASSERT_TRUE(png_image_finish_read(&img, nullptr, px.data(), 0, nullptr));
    EXPECT_EQ(px[0], 0x1234);
    EXPECT_EQ(px[1], 0xABCD);
}

// Odd widths and heights of every layout: frames of exactly the length the
// board sends (no spare byte, so the sanitizer builds catch a read past
// them) render, histogram and write PNG at full size and decimated.
TEST(FrameImage, OddSizesOfEveryLayoutStayInsideTheFrame) {
    struct Layout {
        int fmt;
        Uint8 pixelBytes;
        Bayer bayer;
    };
    const Layout layouts[] = {
        {FORMAT_MODE_MON, 1, Bayer::None},   {FORMAT_MODE_MON, 2, Bayer::None},  {FORMAT_MODE_RGB, 2, Bayer::None},
        {FORMAT_MODE_YUV, 2, Bayer::None},   {FORMAT_MODE_RAW, 1, Bayer::RGGB}, {FORMAT_MODE_RAW, 2, Bayer::BGGR},
        {FORMAT_MODE_RAW, 1, Bayer::None},   {FORMAT_MODE_RAW_D, 1, Bayer::GRBG}, {FORMAT_MODE_MON_D, 2, Bayer::None},
    };
    const Uint32 sizes[][2] = {{1, 1}, {3, 1}, {1, 3}, {5, 5}, {641, 3}, {2, 3}, {3, 2}};
    for (const Layout& l : layouts)
        for (const auto& sz : sizes) {
            FrameCopy probe = frame(l.fmt, sz[0], sz[1], l.pixelBytes, {});
            std::vector<Uint8> bytes(expectedBytes(probe.cfg));
            for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<Uint8>(i * 37);
            FrameCopy f = frame(l.fmt, sz[0], sz[1], l.pixelBytes, bytes);
            f.data.shrink_to_fit();
            std::string what = std::string(formatName(l.fmt)) + " " + std::to_string(l.pixelBytes) + " bytes " +
                               std::to_string(sz[0]) + "x" + std::to_string(sz[1]);
            for (int maxW : {0, 2}) {
                Image8 img;
                ASSERT_TRUE(renderFrame(f, l.bayer, maxW, maxW, img)) << what;
                EXPECT_EQ(img.px.size(), static_cast<size_t>(img.width) * img.height * img.channels) << what;
            }
            Histogram h;
            EXPECT_TRUE(histogramOf(f, l.bayer, h)) << what;
            std::string png;
            EXPECT_TRUE(framePng(f, png)) << what;
        }
}

// The last pixel of an odd-width YUYV row has Y and U only: it takes the V
// of the pair before it, and the next row starts a pair of its own.
TEST(FrameImage, OddWidthYuyvPairsStartEachRow) {
    // 3x2: row = Y0 U Y1 V | Y2 U'; red pair, then a pixel with red's U.
    std::vector<Uint8> row = {76, 85, 76, 255, 76, 85};
    std::vector<Uint8> bytes = row;
    bytes.insert(bytes.end(), row.begin(), row.end());
    std::vector<Uint8> px = render(frame(FORMAT_MODE_YUV, 3, 2, 2, bytes));
    ASSERT_EQ(px.size(), 3u * 2u * 3u);
    for (int i = 0; i < 6; ++i) {
        EXPECT_NEAR(px[3 * i], 254, 1) << "pixel " << i;
        EXPECT_NEAR(px[3 * i + 1], 0, 1) << "pixel " << i;
    }
}

// A YUYV frame's preview is compressed from its own planes, not from RGB:
// decoded, it shows what the display rendering shows, at the same size
// (colours within the JPEG's loss). Quadrants of four colours catch swapped
// or misplaced chroma; an odd size the last pair's V; a short frame the
// padding.
TEST(FrameImage, YuyvPreviewShowsTheRendering) {
    // Y, U, V of red, blue, green, grey.
    const Uint8 colours[4][3] = {{76, 85, 255}, {29, 255, 107}, {150, 44, 21}, {128, 128, 128}};
    auto yuyv = [&](Uint32 w, Uint32 h, size_t keep, bool flat = false) {
        std::vector<Uint8> b(static_cast<size_t>(w) * h * 2);
        for (Uint32 y = 0; y < h; ++y)
            for (Uint32 x = 0; x < w; ++x) {
                const Uint8* c = colours[flat ? 0 : (y >= h / 2 ? 2 : 0) + (x >= w / 2 ? 1 : 0)];
                Uint8* p = &b[(static_cast<size_t>(y) * w + x) * 2];
                p[0] = c[0];
                p[1] = (x & 1) ? c[2] : c[1];
            }
        b.resize(std::min(b.size(), keep));
        return frame(FORMAT_MODE_YUV, w, h, 2, b);
    };
    struct Case {
        const char* what;
        FrameCopy f;
        int maxW, maxH;
        bool flat = false;
    };
    std::vector<Case> cases = {
        {"full size", yuyv(32, 16, SIZE_MAX), 0, 0},
        {"decimated by 2", yuyv(32, 16, SIZE_MAX), 16, 8},
        {"decimated by 3", yuyv(48, 24, SIZE_MAX), 16, 8},
        {"odd size, one colour", yuyv(7, 3, SIZE_MAX, true), 0, 0, true},
        {"short frame", yuyv(32, 16, 32 * 8 * 2), 0, 0},
    };
    PreviewEncoder encoder(95);
    Uint64 seq = 0;
    for (Case& c : cases) {
        c.f.seq = ++seq;
        Image8 want;
        ASSERT_TRUE(renderFrame(c.f, Bayer::None, c.maxW, c.maxH, want)) << c.what;
        std::shared_ptr<const PreviewImage> img = encoder.get(c.f, Bayer::None, c.maxW, c.maxH);
        ASSERT_TRUE(img) << c.what;
        EXPECT_EQ(img->width, want.width) << c.what;
        EXPECT_EQ(img->height, want.height) << c.what;
        Image8 got;
        ASSERT_TRUE(tool::JpegCodec::forThread().decode(reinterpret_cast<const unsigned char*>(img->jpeg.data()),
                                                        img->jpeg.size(), 0, 0, got))
            << c.what;
        ASSERT_EQ(got.px.size(), want.px.size()) << c.what;
        // Away from the quadrants' edges, where 4:2:0 blends the chroma.
        for (int y = 0; y < want.height; ++y)
            for (int x = 0; x < want.width; ++x) {
                bool edge = std::abs(2 * x + 1 - want.width) <= 4 || std::abs(2 * y + 1 - want.height) <= 4;
                if (edge && !c.flat) continue;
                for (int ch = 0; ch < 3; ++ch) {
                    size_t i = (static_cast<size_t>(y) * want.width + x) * 3 + ch;
                    ASSERT_NEAR(got.px[i], want.px[i], 12) << c.what << " at " << x << "," << y << " channel " << ch;
                }
            }
    }
}
