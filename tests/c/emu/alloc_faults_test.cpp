// Allocation failures seen through the public C interface: the process's
// address space is capped just above what it uses, so that the library's
// large allocations (the six frame slots, the ring of transfer buffers) fail
// while the small ones around them (libusb, the emulated bus) still succeed.
// Each case checks what the caller is told, that nothing is written through
// a missing buffer, that the camera works again once memory is back, and
// (LeakSanitizer, in the ASan build) that nothing is left allocated.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

#include "SenvoraLib.h"
#include "capture_emu.h"
#include "senvora_emu.h"

// Sanitizer allocators abort on an allocation they cannot serve unless told
// to return null like malloc does.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
extern "C" const char* __tsan_default_options() { return "allocator_may_return_null=1"; }

namespace {

// Bytes of address space the process has mapped now.
size_t mapped_bytes() {
    unsigned long pages = 0;
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (f) {
        if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
        std::fclose(f);
    }
    return size_t(pages) * size_t(sysconf(_SC_PAGESIZE));
}

// While alive, new mappings may add at most `headroom` bytes.
class AddressSpaceCap {
public:
    explicit AddressSpaceCap(size_t headroom) {
        getrlimit(RLIMIT_AS, &saved_);
        rlimit r = saved_;
        r.rlim_cur = mapped_bytes() + headroom;
        ok_ = setrlimit(RLIMIT_AS, &r) == 0;
    }
    ~AddressSpaceCap() { setrlimit(RLIMIT_AS, &saved_); }
    bool ok() const { return ok_; }

private:
    rlimit saved_{};
    bool ok_ = false;
};

constexpr size_t kMiB = 1024 * 1024;

// The result of call() made with new mappings limited to `headroom` bytes.
template <typename Call>
Uint32 capped(size_t headroom, Call call) {
    AddressSpaceCap cap(headroom);
    EXPECT_TRUE(cap.ok());
    return call();
}

class AllocFaults : public capture_emu::Camera {
protected:
    // glibc serves large blocks from memory freed earlier in the process
    // once its mmap threshold has risen; a fixed threshold makes every
    // transfer buffer a new mapping, which the cap then governs (the
    // sanitizer allocators map large blocks anew anyway). The ring case runs
    // first, before the slot case frees tens of megabytes back to the heap.
    static void SetUpTestSuite() { mallopt(M_MMAP_THRESHOLD, 128 * 1024); }

    // A configuration like the open one with another geometry.
    SenvoraCfg with_geometry(uint32_t w, uint32_t h, uint32_t bytes) const {
        SenvoraCfg c = cfg;
        c.u32Width = w;
        c.u32Height = h;
        c.u8PixelBytes = uint8_t(bytes);
        c.u8PixelBits = uint8_t(8 * bytes);
        return c;
    }
};

// A transfer ring of 32 × 256 KiB (u32TransLvl 128) does not fit: open
// reserved a ring of 32 × 128 KiB, the new transfer level asks for a larger
// one at the next start, which beginCaptureImage cannot have: it reports
// USB_CAMERA_USB_TASK_ERROR, capture does not count as started, nothing
// stays allocated, and the next beginCaptureImage with memory back streams
// intact frames.
TEST_F(AllocFaults, TransferRingThatCannotBeAllocated) {
    capture_emu::Geometry g;
    g.width = 1920;
    g.height = 1080;
    open_board("usb3", g);
    SenvoraCfg larger = cfg;
    larger.u32TransLvl = 128;
    ASSERT_EQ(Senvora_setCamCfg(cam, &larger), 0u);

    const Uint32 r = capped(2 * kMiB, [&] { return Senvora_beginCaptureImage(cam); });
    EXPECT_EQ(r, USB_CAMERA_USB_TASK_ERROR) << Senvora_statusText(r);
    EXPECT_EQ(Senvora_captureImage(cam), USB_CAMERA_USB_TASK_ERROR) << "capture counted as started";
    EXPECT_EQ(Senvora_endCaptureImage(cam), 0u);

    ASSERT_EQ(Senvora_beginCaptureImage(cam), 0u);
    capture_checked(4);
}

// Slot buffers for 8192 × 4096 16-bit frames (6 × 67 MB) do not fit:
// setCamCfg and open report USB_CAMERA_BUFFER_ERROR. A camera left without
// slot buffers streams without storing anything (capture reports the frames
// it cannot keep) and a later setCamCfg that fits brings it back.
TEST_F(AllocFaults, SlotBuffersThatCannotBeAllocated) {
    capture_emu::Geometry g;
    g.width = 320;
    g.height = 240;
    open_board("usb2", g);
    ASSERT_EQ(Senvora_beginCaptureImage(cam), 0u);
    capture_checked(3);
    ASSERT_EQ(Senvora_endCaptureImage(cam), 0u);

    // Reconfiguration: every old slot is released, no new one fits.
    SenvoraCfg big = with_geometry(8192, 4096, 2);
    Uint32 r = capped(48 * kMiB, [&] { return Senvora_setCamCfg(cam, &big); });
    EXPECT_EQ(r, USB_CAMERA_BUFFER_ERROR) << Senvora_statusText(r);
    EXPECT_EQ(Senvora_availableImage(cam), 0u);

    // The board still streams 320 × 240 frames into a camera with no slot
    // buffers: nothing is stored, nothing is published, capture says so.
    ASSERT_EQ(Senvora_beginCaptureImage(cam), 0u);
    int statuses = 0;
    for (int i = 0; i < 20 && statuses == 0; i++)
        if (Senvora_captureImage(cam) > 255) statuses++;
    EXPECT_GT(statuses, 0) << "frames that could not be stored went unreported";
    EXPECT_EQ(Senvora_availableImage(cam), 0u);
    const SenvoraOutData* f = nullptr;
    EXPECT_EQ(Senvora_readImage(cam, f), USB_CAMERA_READ_EMPTY_ERROR);
    ASSERT_EQ(Senvora_endCaptureImage(cam), 0u);

    // With memory back, the board's own geometry is taken again and streams.
    ASSERT_EQ(Senvora_setCamCfg(cam, &cfg), 0u);
    ASSERT_EQ(Senvora_beginCaptureImage(cam), 0u);
    capture_checked(5);
    ASSERT_EQ(Senvora_endCaptureImage(cam), 0u);
    Senvora_close(cam);
    cam = nullptr;

    // Open itself: the board is found and configured, the slots are not.
    r = capped(48 * kMiB, [&] { return Senvora_open(cam, &big, 0); });
    EXPECT_EQ(r, USB_CAMERA_BUFFER_ERROR) << Senvora_statusText(r);
    EXPECT_NE(cam, nullptr);
}

}  // namespace
