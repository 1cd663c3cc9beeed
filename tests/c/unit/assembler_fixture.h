// Shared fixture of the assembler tests: a camera configured for a frame
// geometry with exactly sized slot buffers (so ASan sees any overrun), whose
// stream state (cam->streamState()) the tests drive, and helpers to build byte
// streams and take frames out of the queue. With
// SENVORA_TEST_STREAMING_COPY=1 in the environment the slots are filled with
// streaming stores, as for large frames (ctest runs both).
#ifndef SENVORA_TEST_ASSEMBLER_FIXTURE_H
#define SENVORA_TEST_ASSEMBLER_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "GjUsbCameraLib.h"
#include "frame_format.h"
#include "stream_state.h"

namespace assembler_test {

using Bytes = std::vector<Uint8>;

// n bytes that differ with position and seed.
inline Bytes pattern(Uint32 n, Uint32 seed) {
    Bytes b(n);
    for (Uint32 i = 0; i < n; i++) b[i] = Uint8(i * 7 + seed * 13 + (i >> 8));
    return b;
}

inline void append(Bytes& to, const Bytes& from) { to.insert(to.end(), from.begin(), from.end()); }

class AssemblerTest : public ::testing::Test {
protected:
    // Slot buffers are the frame size rounded up to 1024 bytes; choose sizes
    // that are multiples of 1024 where a test wants the allocation exact.
    // The camera configured as setCamCfg does it (no board: its requests
    // fail and are not reported), the stream's framing that of usbType.
    void configure_camera(Uint32 w, Uint32 h, Uint8 b, format_mode fmt, Uint8 usbType) {
        cam = std::make_unique<GjUsbCameraLib>();
        cam->m_u32MaxPacketSize = kSlotGranule;  // as open sets it
        cam->m_u8DevUsbType = usbType;
        cam->streamState().framing = stream_framing_for(usbType, 0);
        SenvoraCfg cfg{};
        cfg.u32Width = w;
        cfg.u32Height = h;
        cfg.u8PixelBytes = b;
        cfg.u8PixelBits = 8;
        cfg.emImageFmtMode = fmt;
        ASSERT_EQ(cam->setCamCfg(&cfg), 0u);
        const char* streaming = std::getenv("SENVORA_TEST_STREAMING_COPY");
        cam->streamState().streamingCopy = streaming && std::strcmp(streaming, "1") == 0;
    }
    // The oldest queued frame's bytes (and record); releases it.
    Bytes take(SenvoraOutData* info = nullptr) {
        SenvoraOutData* f = nullptr;
        EXPECT_EQ(cam->read(f), 0u);
        if (!f) return {};
        if (info) *info = *f;
        Bytes b(f->pu8ImageData, f->pu8ImageData + f->stImagePara.u32Size);
        cam->del();
        return b;
    }
    std::unique_ptr<GjUsbCameraLib> cam;
    Uint8 finished = 0;
};

}  // namespace assembler_test

#endif
