// Senvora_lastOpenError: why an open failed, beside the documented status.
#include <thread>

#include "core_emu.h"

using namespace core_emu;

namespace {

// Opens emulated boards in ways that fail or succeed and checks two results together: the status
// the open returns and the reason Senvora_lastOpenError gives the calling thread. The open helper
// makes one attempt per call, and the tests vary the bus, the index and the configuration around
// it. Several causes share the status USB_CAMERA_USB_CREATE_ERROR, so there only the reason tells
// them apart.
class OpenError : public Bus {
protected:
    // Opens board index (or automatically for -1), closes the handle and
    // returns the status and the reason told afterwards.
    std::pair<Uint32, SenvoraOpenError> open(int index, SenvoraCfg cfg = default_cfg()) {
        SenvoraHandle h = nullptr;
        const Uint32 st = index < 0 ? Senvora_autoopen(h, &cfg) : Senvora_open(h, &cfg, Uint32(index));
        // Read before the close, so the value compared is the one the open left, whatever
        // Senvora_close does.
        const SenvoraOpenError why = Senvora_lastOpenError();
        Senvora_close(h);
        return {st, why};
    }
};

}  // namespace

TEST_F(OpenError, EachReasonWithItsStatus) {
    struct Case {
        const char* name;
        std::function<void()> setup;
        int index;
        Uint32 status;
        SenvoraOpenError reason;
    };
    // The setups are stored as lambdas because they must run after the loop has replaced emu,
    // which they reach through this.
    const Case cases[] = {
        {"no board", [this] { senvora_emu_add_device(emu, 0x1111, 0x2222, 480); }, 0,
         USB_CAMERA_USB_CREATE_ERROR, SENVORA_OPEN_NO_BOARD},
        {"no board, automatic", [] {}, -1, USB_CAMERA_USB_CREATE_ERROR, SENVORA_OPEN_NO_BOARD},
        {"index too high", [this] { add("usb2"); }, 1, USB_CAMERA_USB_CREATE_ERROR,
         SENVORA_OPEN_NO_INDEX},
        {"permission", [this] { senvora_emu_board_set_access(add("usb2"), 0); }, 0,
         USB_CAMERA_USB_CREATE_ERROR, SENVORA_OPEN_PERMISSION},
        {"permission, automatic", [this] { senvora_emu_board_set_access(add("usb2"), 0); }, -1,
         USB_CAMERA_USB_CREATE_ERROR, SENVORA_OPEN_PERMISSION},
        {"opens", [this] { add("usb2"); }, 0, 0, SENVORA_OPEN_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        senvora_emu_free(emu);  // each case on a bus of its own
        emu = senvora_emu_new();
        ASSERT_NE(emu, nullptr);
        c.setup();
        auto [st, why] = open(c.index);
        EXPECT_EQ(st, c.status) << Senvora_statusText(st);
        EXPECT_EQ(why, c.reason);
    }
}

TEST_F(OpenError, BusyAndRefusedConfiguration) {
    add("usb2");
    SenvoraHandle first = nullptr;
    SenvoraCfg cfg = default_cfg();
    ASSERT_EQ(Senvora_open(first, &cfg, 0), 0u);
    EXPECT_EQ(Senvora_lastOpenError(), SENVORA_OPEN_OK);
    for (int index : {0, -1}) {
        auto [st, why] = open(index);
        EXPECT_EQ(st, (Uint32)USB_CAMERA_DEVICE_BUSY_ERROR) << index;
        EXPECT_EQ(why, SENVORA_OPEN_BUSY) << index;
    }
    Senvora_close(first);
    SenvoraCfg bad = default_cfg();
    // The only board is free again by now, so this failure comes from the configuration and not
    // from a board in use.
    bad.u32Width = 0;
    for (int index : {0, -1}) {
        auto [st, why] = open(index, bad);
        EXPECT_EQ(st, (Uint32)USB_CAMERA_SIZE_EXCEED_ERROR) << index;
        EXPECT_EQ(why, SENVORA_OPEN_REFUSED) << index;
    }
}

// Each thread is told about its own opens only.
TEST_F(OpenError, ThreadsKeepTheirOwnReason) {
    add("usb2");
    SenvoraHandle h = nullptr;
    SenvoraCfg cfg = default_cfg();
    EXPECT_EQ(Senvora_open(h, &cfg, 5), (Uint32)USB_CAMERA_USB_CREATE_ERROR);
    Senvora_close(h);
    // Starts at a value the check does not expect, so SENVORA_OPEN_OK can only come from the call
    // on the new thread, which has opened nothing itself.
    SenvoraOpenError other = SENVORA_OPEN_UNREADABLE;
    std::thread([&] { other = Senvora_lastOpenError(); }).join();
    EXPECT_EQ(other, SENVORA_OPEN_OK);
    EXPECT_EQ(Senvora_lastOpenError(), SENVORA_OPEN_NO_INDEX);
}
