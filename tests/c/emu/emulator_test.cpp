// Tests of the emulated board itself, through raw libusb (no camera library):
// what libusb sees on the bus, what the board answers, the request log,
// faults, and bulk streaming in both framings.
#include <gtest/gtest.h>

#include <libusb.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "senvora_emu.h"

namespace {

// Request types of vendor requests to the device: 0xC0 reads from the board, 0x40 writes to it.
constexpr uint8_t kIn = 0xC0, kOut = 0x40;

// The processors' cache descriptions as the real sysfs has them, read before
// any test bed exists (once one does, /sys is read from it).
std::string readAll(const std::string& path)
{
    // A file that cannot be opened gives an empty string, and at most the first 256 bytes are
    // read.
    std::string out;
    if (FILE* f = std::fopen(path.c_str(), "r")) {
        char buf[256];
        out.assign(buf, std::fread(buf, 1, sizeof buf, f));
        std::fclose(f);
    }
    return out;
}
std::vector<std::pair<std::string, std::string>> cacheFiles()
{
    std::vector<std::pair<std::string, std::string>> files;
    // A cache index that the machine lacks still gets its entries, with empty contents, so that
    // the later comparison also checks that the emulated sysfs lacks it.
    for (int k = 0; k < 4; ++k)
        for (const char* name : {"level", "type", "size"}) {
            const std::string p = "/sys/devices/system/cpu/cpu0/cache/index" + std::to_string(k) + "/" + name;
            files.emplace_back(p, readAll(p));
        }
    return files;
}
// Being a namespace-scope constant, this is filled before main runs, and so before a fixture's
// SetUp creates an emulator.
const std::vector<std::pair<std::string, std::string>> kRealCaches = cacheFiles();

// Each test gets a fresh emulator. A test adds its boards first and then calls init() or open(). A
// handle stored in h_ is closed by TearDown; a handle kept in a local variable has to be closed by
// the test itself.
class Emulator : public ::testing::Test {
protected:
    void SetUp() override
    {
        emu_ = senvora_emu_new();
        ASSERT_NE(emu_, nullptr);
    }
    void TearDown() override
    {
        // The order matters: libusb needs its handles closed before the context goes, and both
        // talk to boards that belong to the emulator, which is freed last.
        if (h_)
            libusb_close(h_);
        if (ctx_)
            libusb_exit(ctx_);
        senvora_emu_free(emu_);
    }
    // Adds a board from a named preset. The tweak runs between preset and creation, so it can
    // override any preset value. It is a plain function pointer, so a lambda passed here cannot
    // capture.
    senvora_emu_board* add(const char* preset, void (*tweak)(senvora_emu_board_config&) = nullptr)
    {
        senvora_emu_board_config c;
        EXPECT_EQ(senvora_emu_board_config_init(&c, preset), 0);
        if (tweak)
            tweak(c);
        senvora_emu_board* b = senvora_emu_add_board(emu_, &c);
        EXPECT_NE(b, nullptr);
        return b;
    }
    void init() { ASSERT_EQ(libusb_init(&ctx_), 0); }
    // Opens the device of board b through libusb.
    libusb_device_handle* open(senvora_emu_board* b)
    {
        // The context is created on first use, after the test has put its boards on the bus.
        if (!ctx_)
            init();
        // Bus number and address identify the board, since two boards of one preset may carry the
        // same vendor and product ids.
        uint8_t bus, addr;
        senvora_emu_board_address(b, &bus, &addr);
        libusb_device** list;
        ssize_t n = libusb_get_device_list(ctx_, &list);
        libusb_device_handle* h = nullptr;
        for (ssize_t i = 0; i < n; ++i) {
            if (libusb_get_bus_number(list[i]) == bus && libusb_get_device_address(list[i]) == addr) {
                EXPECT_EQ(libusb_open(list[i], &h), 0);
            }
        }
        // Freeing the list drops its device references, but an open handle holds a reference of
        // its own, so h stays valid.
        libusb_free_device_list(list, 1);
        EXPECT_NE(h, nullptr);
        return h;
    }
    // Sends one control transfer on h_ with a limit of one second. The result is the number of
    // bytes moved or a negative libusb error; a stall from the board arrives as LIBUSB_ERROR_PIPE.
    int ctl(uint8_t type, uint8_t req, uint16_t value, uint16_t index, uint8_t* data, uint16_t len)
    {
        return libusb_control_transfer(h_, type, req, value, index, data, len, 1000);
    }

    senvora_emu* emu_ = nullptr;
    libusb_context* ctx_ = nullptr;
    libusb_device_handle* h_ = nullptr;
};

TEST_F(Emulator, EnumeratesBoardsInOrderWithTheirDescriptorsAndSpeeds)
{
    add("usb2");
    // A foreign device between the boards shows that list order is the order of adding, whatever
    // the kind of device.
    ASSERT_EQ(senvora_emu_add_device(emu_, 0x1234, 0x5678, 480), 0);
    add("usb3");
    add("usb3m", [](senvora_emu_board_config& c) { c.speed = 480; });
    init();
    libusb_device** list;
    ASSERT_EQ(libusb_get_device_list(ctx_, &list), 4);
    struct Want {
        uint16_t vid, pid;
        int speed;
        uint16_t max_packet;
        bool companion;
    };
    // The last row is a SuperSpeed model held to a 480 link: it keeps its own product id but must
    // look like a high-speed device, with 512-byte packets and no companion descriptor.
    const Want want[] = {{0xF5E0, 0x5A01, LIBUSB_SPEED_HIGH, 512, false},
                         {0x1234, 0x5678, LIBUSB_SPEED_HIGH, 512, false},
                         {0x04B4, 0x5A31, LIBUSB_SPEED_SUPER, 1024, true},
                         {0x04B4, 0x5A32, LIBUSB_SPEED_HIGH, 512, false}};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        libusb_device_descriptor d;
        ASSERT_EQ(libusb_get_device_descriptor(list[i], &d), 0);
        EXPECT_EQ(d.idVendor, want[i].vid);
        EXPECT_EQ(d.idProduct, want[i].pid);
        EXPECT_EQ(libusb_get_device_speed(list[i]), want[i].speed);
        // SuperSpeed devices sit on bus 2, the others on bus 1.
        EXPECT_EQ(libusb_get_bus_number(list[i]), want[i].speed == LIBUSB_SPEED_SUPER ? 2 : 1);
        libusb_config_descriptor* cfg;
        ASSERT_EQ(libusb_get_active_config_descriptor(list[i], &cfg), 0);
        ASSERT_EQ(cfg->bNumInterfaces, 1);
        const libusb_interface_descriptor& alt = cfg->interface[0].altsetting[0];
        ASSERT_EQ(alt.bNumEndpoints, 1);
        EXPECT_EQ(alt.endpoint[0].bEndpointAddress, 0x82);
        EXPECT_EQ(alt.endpoint[0].bmAttributes & 3, LIBUSB_TRANSFER_TYPE_BULK);
        EXPECT_EQ(alt.endpoint[0].wMaxPacketSize, want[i].max_packet);
        // libusb leaves the SuperSpeed endpoint companion descriptor, 6 bytes long, in the
        // endpoint's extra data.
        EXPECT_EQ(alt.endpoint[0].extra_length, want[i].companion ? 6 : 0);
        libusb_free_config_descriptor(cfg);
    }
    libusb_free_device_list(list, 1);
}

// The descriptors a kernel's hub driver asks for beyond libusb's sysfs copy:
// the BOS of a board of bcdUSB 0x0201 and later (SuperSpeed capability on a
// 5000 link only) and the device qualifier of a high-speed board.
TEST_F(Emulator, AnswersBosAndDeviceQualifierAsTheKernelAsks)
{
    struct Case {
        const char* preset;
        void (*tweak)(senvora_emu_board_config&);
        bool bos, ss_cap, qualifier;
        senvora_emu_board* board;
    } cases[] = {{"usb2", nullptr, false, false, true, nullptr},
                 {"usb3", nullptr, true, true, false, nullptr},
                 {"usb3m,speed=480", [](senvora_emu_board_config& cfg) { cfg.speed = 480; }, true, false, true,
                  nullptr}};
    // The third name is a label for the trace, not a preset. Its character at index 4 is 'm',
    // which selects the plain preset "usb3m"; in "usb2" and "usb3" that index holds the
    // terminating zero. All boards are added before the first open() initialises libusb.
    for (Case& c : cases)
        c.board = add(c.preset[4] == 'm' ? "usb3m" : c.preset, c.tweak);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.preset);
        libusb_device_handle* h = open(c.board);
        ASSERT_NE(h, nullptr);
        libusb_bos_descriptor* bos = nullptr;
        const int r = libusb_get_bos_descriptor(h, &bos);
        // A board without a BOS must stall the request, which libusb reports as a pipe error.
        EXPECT_EQ(r, c.bos ? 0 : LIBUSB_ERROR_PIPE);
        if (r == 0) {
            bool ss = false;
            for (uint8_t i = 0; i < bos->bNumDeviceCaps; i++)
                ss = ss || bos->dev_capability[i]->bDevCapabilityType == LIBUSB_BT_SS_USB_DEVICE_CAPABILITY;
            EXPECT_EQ(ss, c.ss_cap);
            libusb_free_bos_descriptor(bos);
        }
        // A standard GET_DESCRIPTOR request: the high byte of wValue is descriptor type 6, the
        // device qualifier, whose length is 10 bytes. A board on a 5000 link has to stall it.
        uint8_t q[10] = {};
        const int n = libusb_control_transfer(h, 0x80, 0x06, 0x0600, 0, q, sizeof q, 1000);
        EXPECT_EQ(n, c.qualifier ? 10 : LIBUSB_ERROR_PIPE);
        if (n == 10) {
            // The second byte of a descriptor is its type.
            EXPECT_EQ(q[1], 6);
        }
        libusb_close(h);
    }
}

TEST_F(Emulator, AnswersVendorRequestsAndLogsThem)
{
    senvora_emu_board* b = add("usb2");
    h_ = open(b);
    ASSERT_NE(h_, nullptr);
    // Clearing after the open makes the log indexes below start at 0 with the first ctl() call.
    senvora_emu_board_log_clear(b);

    uint8_t buf[64] = {};
    EXPECT_EQ(ctl(kIn, 0x80, 0, 0, buf, 2), 2);
    EXPECT_EQ(buf[0], 3);
    EXPECT_EQ(buf[1], 20);

    // User data: write 24 bytes at 1000 (into the serial), read them back.
    uint8_t data[24];
    for (int i = 0; i < 24; ++i)
        data[i] = uint8_t(0xA0 + i);
    // User data is addressed in wValue as 0x1C00 plus the offset, and the high byte of wIndex
    // repeats the length. Writing 24 bytes at 1000 covers 1000 to 1023.
    EXPECT_EQ(ctl(kOut, 0xF8, 0x1C00 + 1000, 24 * 256, data, 24), 24);
    memset(buf, 0, sizeof buf);
    EXPECT_EQ(ctl(kIn, 0xF7, 0x1C00 + 1000, 24 * 256, buf, 24), 24);
    EXPECT_EQ(memcmp(buf, data, 24), 0);
    uint8_t serial[16];
    ASSERT_EQ(senvora_emu_board_userdata_read(b, 1008, serial, 16), 0);
    // The serial begins at offset 1008, so it holds the written data from its ninth byte on.
    EXPECT_EQ(memcmp(serial, data + 8, 16), 0);
    // Beyond the area, or more than 32 bytes: a stall.
    EXPECT_EQ(ctl(kIn, 0xF7, 0x1C00 + 1020, 8 * 256, buf, 8), LIBUSB_ERROR_PIPE);
    // The first request would end at 1020 + 8 = 1028, past the area; the second asks for 33 bytes,
    // one above the limit.
    EXPECT_EQ(ctl(kIn, 0xF7, 0x1C00, 33 * 256, buf, 33), LIBUSB_ERROR_PIPE);

    // Register families: value big-endian, reads add the status byte.
    const uint8_t v32[4] = {0x11, 0x22, 0x33, 0x44};
    // In the sensor requests the high byte of wValue is the I2C address, here 0x36, and wIndex is
    // the register number.
    EXPECT_EQ(ctl(kOut, 0xE5, 0x36 * 256, 0x3012, const_cast<uint8_t*>(v32), 4), 4);
    uint32_t reg = 0;
    ASSERT_EQ(senvora_emu_board_sensor_read(b, 0x36, 0x3012, &reg), 0);
    EXPECT_EQ(reg, 0x11223344u);
    // Four value bytes and one status byte make the 5-byte reply; status 0 means that the I2C
    // access worked.
    EXPECT_EQ(ctl(kIn, 0xE6, 0x36 * 256, 0x3012, buf, 5), 5);
    EXPECT_EQ(memcmp(buf, v32, 4), 0);
    EXPECT_EQ(buf[4], 0);
    EXPECT_EQ(ctl(kIn, 0xE2, 0x36 * 256, 0x3012, buf, 3), 3);  // 16-bit read: the low half
    EXPECT_EQ(buf[0], 0x33);
    EXPECT_EQ(buf[1], 0x44);
    // CPLD at 0x46 through the 8-bit family; version in register 0.
    EXPECT_EQ(ctl(kIn, 0xD6, 0x46 * 256, 0 * 256, buf, 2), 2);
    // The 8-bit family carries the register number in the high byte of wIndex and answers with one
    // value byte and the status.
    EXPECT_EQ(buf[0], 40);
    EXPECT_EQ(buf[1], 0);
    // Nothing at 0x50: NACK status, the write still succeeds on the bus.
    EXPECT_EQ(ctl(kIn, 0xD6, 0x50 * 256, 0, buf, 2), 2);
    // An I2C failure shows in the status byte, not in the transfer's result, so a caller has to
    // look at both.
    EXPECT_EQ(buf[1], 7);
    buf[0] = 1;
    EXPECT_EQ(ctl(kOut, 0xD7, 0x50 * 256, 0, buf, 1), 1);
    // Unknown request code: a stall.
    EXPECT_EQ(ctl(kIn, 0x99, 0, 0, buf, 2), LIBUSB_ERROR_PIPE);

    // The log holds every transfer with its fields and data.
    ASSERT_EQ(senvora_emu_board_log_count(b), 12u);
    senvora_emu_request r;
    ASSERT_EQ(senvora_emu_board_log_get(b, 1, &r), 0);
    EXPECT_EQ(r.bmRequestType, kOut);
    EXPECT_EQ(r.bRequest, 0xF8);
    EXPECT_EQ(r.wValue, 0x1C00 + 1000);
    EXPECT_EQ(r.wIndex, 24 * 256);
    EXPECT_EQ(r.wLength, 24);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(memcmp(r.data, data, 24), 0);
    // Index 6 is the seventh call, the 32-bit read; actual counts the status byte as well as the
    // four value bytes.
    ASSERT_EQ(senvora_emu_board_log_get(b, 6, &r), 0);
    EXPECT_EQ(r.bRequest, 0xE6);
    EXPECT_EQ(r.actual, 5u);
    EXPECT_EQ(memcmp(r.data, v32, 4), 0);
    ASSERT_EQ(senvora_emu_board_log_get(b, 11, &r), 0);
    EXPECT_EQ(r.bRequest, 0x99);
    // The log keeps the kernel's error number, where -32 is EPIPE, the stall that libusb reports
    // as LIBUSB_ERROR_PIPE.
    EXPECT_EQ(r.status, -32);
    // With twelve entries the last index is 11, so 12 is refused.
    EXPECT_EQ(senvora_emu_board_log_get(b, 12, &r), -1);
    senvora_emu_board_log_clear(b);
    EXPECT_EQ(senvora_emu_board_log_count(b), 0u);
}

TEST_F(Emulator, ClockRecordsGiveTheBoardTime)
{
    senvora_emu_board* b = add("usb2");
    h_ = open(b);
    ASSERT_NE(h_, nullptr);
    senvora_emu_clock clk;
    senvora_emu_board_clock(b, &clk);
    // Until the host has sent a clock record, the board has no time of its own and reports 0.
    EXPECT_EQ(clk.synced, 0u);
    EXPECT_EQ(clk.board_time, 0);

    uint8_t out[24];
    // The 24-byte reply holds the counter as a 64-bit integer, then two doubles at offsets 8 and
    // 16, which are 1 and 0 on a fresh board. The bytes are copied out with memcpy because the
    // buffer has no alignment guarantee.
    ASSERT_EQ(ctl(kIn, 0xB0, 0, 0, out, 24), 24);
    int64_t c0;
    memcpy(&c0, out, 8);
    double a, bb;
    memcpy(&a, out + 8, 8);
    memcpy(&bb, out + 16, 8);
    EXPECT_EQ(a, 1.0);
    EXPECT_EQ(bb, 0.0);
    const int64_t u0 = 133000000000000000;
    uint8_t in[16];
    // The 16-byte record pairs a counter value with the time that belongs to it: c0 first, then
    // u0.
    memcpy(in, &c0, 8);
    memcpy(in + 8, &u0, 8);
    ASSERT_EQ(ctl(kOut, 0xB1, 0, 0, in, 16), 16);
    senvora_emu_board_clock(b, &clk);
    EXPECT_EQ(clk.synced, 1u);
    EXPECT_EQ(clk.c0, c0);
    EXPECT_EQ(clk.u0, u0);
    EXPECT_GE(clk.board_time, u0);
    // Board time moves on one unit per counter tick from the pair: a counter 500 ticks past c0
    // gives u0 + 500.
    EXPECT_EQ(clk.board_time, u0 + (clk.counter - c0));
}

TEST_F(Emulator, InjectedControlFaults)
{
    senvora_emu_board* b = add("usb3");
    h_ = open(b);
    ASSERT_NE(h_, nullptr);
    uint8_t buf[8];
    // Stall two requests of code 0x80 only.
    senvora_emu_board_stall_control(b, 2, 0x80);
    EXPECT_EQ(ctl(kIn, 0xD6, 0x46 * 256, 0, buf, 2), 2);
    EXPECT_EQ(ctl(kIn, 0x80, 0, 0, buf, 2), LIBUSB_ERROR_PIPE);
    EXPECT_EQ(ctl(kIn, 0x80, 0, 0, buf, 2), LIBUSB_ERROR_PIPE);
    EXPECT_EQ(ctl(kIn, 0x80, 0, 0, buf, 2), 2);
    // I2C status byte in read replies.
    for (uint8_t st : {6, 7, 10}) {
        // The status stays in force until it is set again. The read still returns its full 3
        // bytes, so just the last byte tells of the fault.
        senvora_emu_board_set_i2c_status(b, st);
        EXPECT_EQ(ctl(kIn, 0xE2, 0x36 * 256, 0x10, buf, 3), 3);
        EXPECT_EQ(buf[2], st);
    }
    senvora_emu_board_set_i2c_status(b, 0);
    EXPECT_EQ(ctl(kIn, 0xE2, 0x36 * 256, 0x10, buf, 3), 3);
    EXPECT_EQ(buf[2], 0);
}

TEST_F(Emulator, RefusedOpenGivesAccessError)
{
    senvora_emu_board* b = add("usb2");
    ASSERT_EQ(senvora_emu_board_set_access(b, 0), 0);
    init();
    libusb_device** list;
    ASSERT_EQ(libusb_get_device_list(ctx_, &list), 1);
    libusb_device_handle* h = nullptr;
    EXPECT_EQ(libusb_open(list[0], &h), LIBUSB_ERROR_ACCESS);
    // The same list entry is opened again without a new device list: access is checked at each
    // open, not when the device is enumerated.
    ASSERT_EQ(senvora_emu_board_set_access(b, 1), 0);
    EXPECT_EQ(libusb_open(list[0], &h), 0);
    // This handle is not in h_, so TearDown would not close it.
    libusb_close(h);
    libusb_free_device_list(list, 1);
}

// ---- streaming ----

// Collects bulk data with a ring of asynchronous transfers, like a host.
// Callbacks run on whichever thread handles libusb events: mu guards the state.
struct Reader {
    std::mutex mu;
    libusb_device_handle* h;
    libusb_context* ctx;
    // The transfers point into these buffers, so the buffers must not be resized while the reader
    // exists.
    std::vector<std::vector<uint8_t>> bufs;
    std::vector<libusb_transfer*> xfers;
    std::vector<std::vector<uint8_t>> got;  // completed transfers' data, in order
    // One entry per callback, at the same index as the data in got.
    std::vector<int> status;
    // While true, a completed transfer goes straight back into the ring.
    bool resubmit = true;
    // Transfers submitted whose callback has not run yet; they may not be freed before this
    // reaches 0.
    int in_flight = 0;

    // Prepares n transfers of len bytes each but submits none until start(). The timeout is in
    // milliseconds for each transfer, and 0 means no timeout.
    Reader(libusb_device_handle* hh, libusb_context* c, int n, int len, unsigned timeout = 2000) : h(hh), ctx(c)
    {
        bufs.resize(n, std::vector<uint8_t>(len));
        for (int i = 0; i < n; ++i) {
            libusb_transfer* t = libusb_alloc_transfer(0);
            libusb_fill_bulk_transfer(t, h, 0x82, bufs[i].data(), len, cb, this, timeout);
            xfers.push_back(t);
        }
    }
    ~Reader()
    {
        // libusb may not free a transfer that is still active, and each callback uses this object,
        // so the ring is drained first.
        stop();
        for (auto* t : xfers)
            libusb_free_transfer(t);
    }
    static void LIBUSB_CALL cb(libusb_transfer* t)
    {
        Reader* r = static_cast<Reader*>(t->user_data);
        std::lock_guard<std::mutex> lock(r->mu);
        // The count goes down here and up again on a resubmit under the same lock, so a predicate
        // in pump() never sees the value in between.
        --r->in_flight;
        r->status.push_back(t->status);
        // The data must be copied before the resubmit, after which libusb may overwrite the
        // buffer. A transfer that timed out, stalled or was cancelled is recorded too, often with
        // no data, but leaves the ring.
        r->got.emplace_back(t->buffer, t->buffer + t->actual_length);
        if (r->resubmit && t->status == LIBUSB_TRANSFER_COMPLETED && libusb_submit_transfer(t) == 0)
            ++r->in_flight;
    }
    void start()
    {
        // The lock is held over the whole loop, so a callback on another thread cannot lower
        // in_flight before its submission has been counted.
        std::lock_guard<std::mutex> lock(mu);
        for (auto* t : xfers)
            if (libusb_submit_transfer(t) == 0)
                ++in_flight;
    }
    // Pumps events until pred() or the deadline.
    template <class P>
    bool pump(P pred, int ms = 5000)
    {
        // The predicate runs with mu held, so it may read the state freely but must not lock mu
        // itself. The lock is released before libusb handles events, because the callback takes it
        // and would otherwise deadlock.
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        auto done = [&] {
            std::lock_guard<std::mutex> lock(mu);
            return bool(pred());
        };
        while (!done() && std::chrono::steady_clock::now() < end) {
            // Waiting at most 100 ms at a time lets the loop look at the predicate and the
            // deadline even when no event comes.
            timeval tv{0, 100000};
            libusb_handle_events_timeout_completed(ctx, &tv, nullptr);
        }
        // A last look catches a condition that became true in the final round of events.
        return done();
    }
    void stop()
    {
        {
            std::lock_guard<std::mutex> lock(mu);
            // This must come before the cancelling: a transfer that completes normally in the
            // meantime would otherwise be submitted again. Cancelling a transfer that is not
            // active just returns an error, which does not matter here.
            resubmit = false;
            for (auto* t : xfers)
                libusb_cancel_transfer(t);
        }
        // Cancelling is asynchronous: each transfer still gets its callback, and libusb has to be
        // pumped for that. Once all have come back, a second stop(), such as the destructor's,
        // returns at once.
        pump([&] { return in_flight == 0; }, 3000);
    }
    // Joins all the data in order of completion. It takes no lock, so call it after stop().
    std::vector<uint8_t> stream() const
    {
        std::vector<uint8_t> all;
        for (auto& g : got)
            all.insert(all.end(), g.begin(), g.end());
        return all;
    }
};

bool is_marker(const uint8_t* p)
{
    // A marker is recognised by its first ten bytes; the caller must have at least that many at p.
    static const uint8_t sig[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 0xAA};
    return memcmp(p, sig, 10) == 0;
}

// Splits a marker stream into frames (valid bytes only) and their counters.
void split_marker(const std::vector<uint8_t>& s, std::vector<std::vector<uint8_t>>& frames,
                  std::vector<uint16_t>& counters)
{
    // Walks the stream in 512-byte packets. Data since the previous marker forms a frame, and data
    // after the last marker is dropped as incomplete. The stream must begin at the start of a
    // frame, with every packet in place, or the steps of 512 miss the markers.
    size_t start = 0;
    for (size_t p = 0; p + 512 <= s.size(); p += 512) {
        if (!is_marker(&s[p]))
            continue;
        // The last two bytes of the marker, big-endian, say how many bytes of the final data
        // packet are valid; 0 means all 512.
        const unsigned last = s[p + 510] * 256u + s[p + 511];
        size_t len = p - start;
        // For a frame of 60600 bytes there are 119 data packets, 60928 bytes, and the marker says
        // 184. Taking off 512 - 184 = 328 bytes of padding leaves 60600.
        if (last)
            len -= 512 - last;
        frames.emplace_back(s.begin() + long(start), s.begin() + long(start + len));
        // The frame counter is a big-endian 16-bit number at bytes 14 and 15 of the marker.
        counters.push_back(uint16_t(s[p + 14] * 256 + s[p + 15]));
        start = p + 512;
    }
}

TEST_F(Emulator, StreamsMarkerFramedPatternFramesOnceStarted)
{
    senvora_emu_board* b = add("usb2", [](senvora_emu_board_config& c) {
        c.width = 300;  // 300 x 101 x 2 = 60600 bytes: the last packet is partial
        c.height = 101;
        c.pixel_bytes = 2;
    });
    h_ = open(b);
    ASSERT_NE(h_, nullptr);
    ASSERT_EQ(libusb_claim_interface(h_, 0), 0);
    // The short timeout of 300 ms lets the transfers run out well within the 2 seconds of pumping
    // below.
    Reader r(h_, ctx_, 8, 131072, 300);
    r.start();
    // Not started: nothing flows, the transfers time out.
    r.pump([&] { return !r.status.empty(); }, 2000);
    ASSERT_FALSE(r.status.empty());
    EXPECT_EQ(r.status[0], LIBUSB_TRANSFER_TIMED_OUT);
    r.stop();
    r.got.clear();
    r.status.clear();

    // CPLD register 3: 0xC0, 0x40, 0x00 starts the stream.
    for (uint8_t v : {0xC0, 0x40, 0x00}) {
        uint8_t d = v;
        // The register number goes into the high byte of wIndex, so 3 * 256 means register 3.
        ASSERT_EQ(ctl(kOut, 0xD7, 0x46 * 256, 3 * 256, &d, 1), 1);
    }
    senvora_emu_stream_state st;
    senvora_emu_board_stream_state(b, &st);
    EXPECT_EQ(st.streaming, 1u);
    Reader r2(h_, ctx_, 8, 131072);
    r2.start();
    // A frame takes 119 data packets and a marker, 120 * 512 = 61440 bytes. Twelve full transfers
    // hold 1572864 bytes, so at least 25 whole frames, above the 20 asked for below.
    ASSERT_TRUE(r2.pump([&] { return r2.got.size() >= 12; }));
    r2.stop();
    std::vector<std::vector<uint8_t>> frames;
    std::vector<uint16_t> counters;
    split_marker(r2.stream(), frames, counters);
    ASSERT_GE(frames.size(), 20u);
    std::vector<uint8_t> want(60600);
    for (size_t n = 0; n < frames.size(); ++n) {
        SCOPED_TRACE(n);
        // The pattern depends on the frame's number since the start of the stream, so a lost or
        // repeated frame shows up here as well as in the counters.
        ASSERT_EQ(senvora_emu_board_expected_frame(b, n, want.data(), want.size()), 60600u);
        EXPECT_EQ(frames[n], want);
        // Counters are compared relative to the first one, and the cast makes the expected value
        // wrap from 65535 to 0 like the 16-bit field.
        EXPECT_EQ(counters[n], uint16_t(counters[0] + n));
    }
    // All packets are full, so streaming transfers complete full.
    for (size_t i = 0; i + 1 < r2.got.size() && r2.status[i + 1] == LIBUSB_TRANSFER_COMPLETED; ++i) {
        // A bulk transfer ends early at a short packet, and this framing has none, so each buffer
        // fills. The loop looks one status ahead and so stops before the transfers that stop()
        // cancelled.
        EXPECT_EQ(r2.got[i].size(), 131072u);
    }
    // 0xC0 stops it.
    uint8_t d = 0xC0;
    ASSERT_EQ(ctl(kOut, 0xD7, 0x46 * 256, 3 * 256, &d, 1), 1);
    senvora_emu_board_stream_state(b, &st);
    EXPECT_EQ(st.streaming, 0u);
    // The board may have sent more frames than were split out: the tail of the stream is cut off
    // when the reader stops.
    EXPECT_GE(st.frames_sent, frames.size());
}

TEST_F(Emulator, StreamsHeaderFramedFramesBetweenStartAndStop)
{
    senvora_emu_board* b = add("usb3", [](senvora_emu_board_config& c) {
        c.width = 200;
        c.height = 100;  // 20000 bytes: two packets, the second short
    });
    h_ = open(b);
    ASSERT_NE(h_, nullptr);
    // This framing is bracketed by two requests without data: 0xA1 before the register writes that
    // start the stream, and 0xA2 to end it.
    ASSERT_EQ(ctl(kOut, 0xA1, 0, 0, nullptr, 0), 0);
    for (uint8_t v : {0xC0, 0x40, 0x00}) {
        uint8_t d = v;
        ASSERT_EQ(ctl(kOut, 0xD7, 0x46 * 256, 3 * 256, &d, 1), 1);
    }
    Reader r(h_, ctx_, 4, 131072);
    r.start();
    ASSERT_TRUE(r.pump([&] { return r.got.size() >= 6; }));
    ASSERT_EQ(ctl(kOut, 0xA2, 0, 0, nullptr, 0), 0);
    r.stop();
    // Each frame ends its transfer with the short last packet.
    std::vector<uint8_t> want(20000);
    // A value that bit 0 can never have, so the first frame passes the toggle check below.
    uint8_t last_id = 0xFF;
    for (size_t n = 0; n < 6; ++n) {
        SCOPED_TRACE(n);
        const auto& g = r.got[n];
        // Each packet of up to 16384 bytes begins with a 16-byte header, which leaves 16368 bytes
        // for data. The second packet carries the other 3632, so the transfer is 16384 + 16 + 3632
        // = 20032 bytes.
        ASSERT_EQ(g.size(), 16384u + 16 + (20000 - (16384 - 16)));
        ASSERT_EQ(g[0], 0x0C);
        // In the second header byte, bit 1 is set on the last packet of a frame, and bit 0 changes
        // from one frame to the next.
        EXPECT_EQ(g[1] & 2, 0);
        EXPECT_EQ(g[16384 + 1] & 2, 2);
        EXPECT_NE(g[1] & 1, last_id);
        last_id = g[1] & 1;
        // The image is what remains without the two headers: 16368 bytes from the first packet and
        // 3632 from the second.
        std::vector<uint8_t> frame(g.begin() + 16, g.begin() + 16384);
        frame.insert(frame.end(), g.begin() + 16384 + 16, g.end());
        senvora_emu_board_expected_frame(b, n, want.data(), want.size());
        EXPECT_EQ(frame, want);
    }
    senvora_emu_stream_state st;
    senvora_emu_board_stream_state(b, &st);
    EXPECT_EQ(st.streaming, 0u);
}

TEST_F(Emulator, BulkFaultsReachTheHost)
{
    senvora_emu_board* b = add("usb2", [](senvora_emu_board_config& c) {
        c.width = 64;
        c.height = 16;
    });
    h_ = open(b);
    ASSERT_NE(h_, nullptr);
    uint8_t d = 0;
    ASSERT_EQ(ctl(kOut, 0xD7, 0x46 * 256, 3 * 256, &d, 1), 1);
    // Both faults are set before the first read and take effect in this order, one transfer each:
    // an empty one, then one of 1536 bytes. The third transfer is filled as usual.
    senvora_emu_board_bulk_fault(b, SENVORA_EMU_BULK_ZERO_LENGTH, 1, 0);
    senvora_emu_board_bulk_fault(b, SENVORA_EMU_BULK_SHORT, 1, 1536);
    Reader r(h_, ctx_, 2, 16384);
    r.start();
    ASSERT_TRUE(r.pump([&] { return r.got.size() >= 3; }));
    EXPECT_EQ(r.status[0], LIBUSB_TRANSFER_COMPLETED);
    EXPECT_EQ(r.got[0].size(), 0u);
    EXPECT_EQ(r.got[1].size(), 1536u);
    EXPECT_EQ(r.got[2].size(), 16384u);
    senvora_emu_board_bulk_fault(b, SENVORA_EMU_BULK_STALL, 1, 0);
    // The stall may hit a transfer some places later, since others are already on their way, so
    // the whole status list is searched.
    ASSERT_TRUE(r.pump([&] {
        for (int s : r.status)
            if (s == LIBUSB_TRANSFER_STALL)
                return true;
        return false;
    }));
    r.stop();
    // Hold: nothing for 300 ms, so a 100 ms transfer times out.
    senvora_emu_board_bulk_fault(b, SENVORA_EMU_BULK_HOLD, 0, 300);
    Reader r2(h_, ctx_, 1, 16384, 100);
    r2.start();
    ASSERT_TRUE(r2.pump([&] { return !r2.status.empty(); }));
    EXPECT_EQ(r2.status[0], LIBUSB_TRANSFER_TIMED_OUT);
    r2.stop();
}

// As a kernel does: the pending transfers fail with a plain error, later
// requests learn that the device is gone.
TEST_F(Emulator, UnplugFailsPendingTransfersThenReportsNoDevice)
{
    senvora_emu_board* b = add("usb2");
    h_ = open(b);
    ASSERT_NE(h_, nullptr);
    Reader r(h_, ctx_, 4, 131072, 0);  // not streaming: they wait for ever
    r.start();
    // The unplug needs its own thread, because this one is busy handling events for the waiting
    // transfers.
    std::thread t([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        senvora_emu_board_unplug(b);
    });
    // This is EXPECT and not ASSERT because ASSERT would return before the join, and destroying a
    // thread that is still joinable ends the program.
    EXPECT_TRUE(r.pump([&] { return r.status.size() == 4; }, 5000));
    t.join();
    for (int s : r.status)
        EXPECT_EQ(s, LIBUSB_TRANSFER_ERROR);
    uint8_t buf[2];
    EXPECT_EQ(ctl(kIn, 0x80, 0, 0, buf, 2), LIBUSB_ERROR_NO_DEVICE);
    // A board that has left the bus cannot be unplugged a second time.
    EXPECT_EQ(senvora_emu_board_unplug(b), -1);
}

TEST_F(Emulator, PacedStreamKeepsItsFrameRate)
{
    senvora_emu_board* b = add("usb2", [](senvora_emu_board_config& c) {
        c.width = 64;
        c.height = 16;
        c.fps = 50;
    });
    h_ = open(b);
    ASSERT_NE(h_, nullptr);
    uint8_t d = 0;
    ASSERT_EQ(ctl(kOut, 0xD7, 0x46 * 256, 3 * 256, &d, 1), 1);
    Reader r(h_, ctx_, 4, 131072);
    const auto t0 = std::chrono::steady_clock::now();
    r.start();
    // Between frames the board ends the transfer: one frame per transfer.
    ASSERT_TRUE(r.pump([&] { return r.got.size() >= 11; }));
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    r.stop();
    // At 50 frames per second frames are 20 ms apart, so eleven of them span ten gaps, 200 ms; the
    // bound allows 10 ms less. There is no upper bound, since a loaded machine can only take
    // longer.
    EXPECT_GE(ms, 190.0);
    // One frame of 64 x 16 = 1024 bytes fills two packets, and its marker is the third.
    EXPECT_EQ(r.got[0].size(), 1024u + 512u);
}


// A kernel's sysfs describes the processors' caches, and the library sizes
// its slot copies by them: the emulated one must too.
TEST_F(Emulator, SysfsDescribesTheProcessorCachesAsTheRealOne)
{
    size_t present = 0;
    for (const auto& f : kRealCaches) {
        SCOPED_TRACE(f.first);
        // The fixture's emulator exists by now, so this reads the emulated file and compares it
        // with the contents saved at program start.
        EXPECT_EQ(readAll(f.first), f.second);
        present += !f.second.empty();
    }
    // If no file had contents, the comparisons matched empty strings and proved nothing, so the
    // test counts as skipped.
    if (present == 0)
        GTEST_SKIP() << "this machine's sysfs describes no caches";
}

TEST_F(Emulator, StreamStaysIntactUnderConcurrentControlTraffic)
{
    senvora_emu_board* b = add("usb2", [](senvora_emu_board_config& c) {
        c.width = 160;
        c.height = 120;
    });
    h_ = open(b);
    ASSERT_NE(h_, nullptr);
    uint8_t d = 0;
    ASSERT_EQ(ctl(kOut, 0xD7, 0x46 * 256, 3 * 256, &d, 1), 1);
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::thread regs([&] {
        for (uint16_t i = 0; !stop; ++i) {
            // The value changes on each round and is sent high byte first, so a reply left over
            // from an earlier round would be noticed. No other thread writes register 0x3000, so
            // the read must return what was just written.
            uint8_t v[2] = {uint8_t(i >> 8), uint8_t(i)}, r[3] = {};
            if (ctl(kOut, 0xE1, 0x36 * 256, 0x3000, v, 2) != 2 || ctl(kIn, 0xE2, 0x36 * 256, 0x3000, r, 3) != 3 ||
                r[0] != v[0] || r[1] != v[1])
                ++bad;
        }
    });
    Reader r(h_, ctx_, 32, 131072);
    r.start();
    ASSERT_TRUE(r.pump([&] { return r.got.size() >= 200; }, 20000));
    stop = true;
    // After the join no more errors can be counted, and no control transfer is under way when the
    // reader stops.
    regs.join();
    r.stop();
    EXPECT_EQ(bad.load(), 0);
    std::vector<std::vector<uint8_t>> frames;
    std::vector<uint16_t> counters;
    split_marker(r.stream(), frames, counters);
    // A frame of 19200 bytes takes 38 data packets and a marker, 19968 bytes. 200 transfers of
    // 131072 bytes therefore hold 1312 whole frames, comfortably above 1000.
    ASSERT_GE(frames.size(), 1000u);
    std::vector<uint8_t> want(160 * 120);
    int wrong = 0;
    for (size_t n = 0; n < frames.size(); ++n) {
        senvora_emu_board_expected_frame(b, n, want.data(), want.size());
        if (frames[n] != want)
            ++wrong;
    }
    EXPECT_EQ(wrong, 0);
}

// A board on a paced link sends no more than its link carries: bytes and
// frames counted by the board, against the board's own clock, stay under
// rate x elapsed plus one transfer in flight (upper bounds only: a slow host
// only lowers them). A sensor faster than its link loses frames, as on a
// real board whose FIFO overflows.
TEST_F(Emulator, LinkPacingBoundsTheBoardToItsLinksThroughput)
{
    struct Case {
        const char* link;
        double rate;      // bytes per second
        double fps;
        size_t transfers; // transfers to read
    };
    // With fps 0 the sensor sets no pace and the link alone limits the stream. In the last case
    // 1000 frames of 640 x 480 bytes would need about 307 MB per second on a link that carries 40,
    // so frames have to be dropped.
    for (const Case& c : {Case{"usb2", 40e6, 0, 24}, Case{"usb3", 400e6, 0, 96}, Case{"usb2", 40e6, 1000, 24}}) {
        SCOPED_TRACE(std::string(c.link) + " fps " + std::to_string(c.fps));
        // Each case gets a new emulator inside the same test. TearDown leaves its pointers as they
        // were, so they are cleared by hand; otherwise open() would take the old context for a
        // live one and the next TearDown would release it again.
        TearDown();
        h_ = nullptr;
        ctx_ = nullptr;
        SetUp();
        senvora_emu_board_config cfg;
        ASSERT_EQ(senvora_emu_board_config_init(&cfg, "usb2"), 0);
        // The preset stays "usb2" in all three cases, so the link rate is what differs, not the
        // kind of board.
        ASSERT_EQ(senvora_emu_board_config_set(&cfg, "link", c.link), 0);
        cfg.fps = c.fps;
        senvora_emu_board* b = senvora_emu_add_board(emu_, &cfg);
        ASSERT_NE(b, nullptr);
        h_ = open(b);
        ASSERT_NE(h_, nullptr);
        uint8_t d = 0;
        ASSERT_EQ(ctl(kOut, 0xD7, 0x46 * 256, 3 * 256, &d, 1), 1);
        senvora_emu_clock c0, c1;
        senvora_emu_board_clock(b, &c0);
        Reader r(h_, ctx_, 8, 131072);
        r.start();
        ASSERT_TRUE(r.pump([&] { return r.got.size() >= c.transfers; }, 20000));
        senvora_emu_stream_state st;
        // The counts are read before the second clock value, so the measured time covers every
        // byte counted. In the other order, bytes sent between the two reads could break the
        // bound.
        senvora_emu_board_stream_state(b, &st);
        senvora_emu_board_clock(b, &c1);
        r.stop();
        // The board's counter runs at 10 million ticks per second.
        const double seconds = double(c1.counter - c0.counter) / 1e7;
        // For example, one second on the 40 MB link allows 40000000 * 1.0005 + 131072 = 40151072
        // bytes: half a millisecond of tolerance and one transfer in flight.
        const double bound = c.rate * (seconds + 0.0005) + 131072;
        EXPECT_LE(double(st.bytes_sent), bound);
        // Frames are counted by their image bytes alone, without markers.
        EXPECT_LE(double(st.frames_sent) * 640 * 480, bound);
        if (c.fps > 0) {
            EXPECT_GT(st.frames_dropped, 0u);
        }
    }
}

}  // namespace
