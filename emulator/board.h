/* One emulated camera board: descriptors, vendor requests, user data, I2C
 * devices, board clock, the bulk stream and its faults.
 *
 * Every method runs with its bus's lock held: on the emulated bus the owning
 * UsbDevice's mutex (DeviceLogic methods are called so by the transport, the
 * C API takes the mutex around the others), in the USB gadget the board's
 * mutex. */
#ifndef SENVORA_EMU_BOARD_H
#define SENVORA_EMU_BOARD_H

#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "i2c.h"
#include "emu_api.h"
#include "stream.h"
#include "device_logic.h"
#include "link_pacing.h"

namespace senvora_emu {

/* The descriptors (device, then the whole configuration) for a board or a
 * plain device. */
std::vector<uint8_t> board_descriptors(uint16_t vid, uint16_t pid, uint16_t bcd_device, uint16_t bcd_usb,
                                       uint32_t speed);

/* The device qualifier (high speed) and the BOS (bcdUSB 0x0201 and later)
 * that standard GET_DESCRIPTOR requests return. */
std::vector<uint8_t> device_qualifier(uint16_t bcd_usb);
std::vector<uint8_t> bos_descriptor(uint32_t speed);

class Board : public DeviceLogic {
public:
    explicit Board(const senvora_emu_board_config& cfg);
    ~Board() override;

    /* DeviceLogic. */
    int control(const uint8_t* setup, uint8_t* data, uint32_t* actual) override;
    bool bulk_ready(uint8_t ep, int64_t now_ns, int64_t* wake_ns) override;
    int bulk_fill(uint8_t ep, BulkSink& sink, size_t cap, size_t* filled) override;
    void bulk_idle(uint8_t ep) override;
    void bulk_pending(uint32_t n) override { urbs_pending_ = n; }
    /* Whether the last bulk_fill that completed a transfer ended it with a
     * short or zero-length packet (false: the buffer was full). A bus that
     * sends the bytes itself needs it to end a transfer whose length is a
     * multiple of the packet size with a zero-length packet. */
    bool fill_ended_transfer() const { return ended_transfer_; }

    const senvora_emu_board_config& config() const { return cfg_; }

    /* Request log. */
    const std::vector<senvora_emu_request>& log() const { return log_; }
    void clear_log() { log_.clear(); }

    I2cBus& i2c() { return i2c_; }
    uint8_t* userdata() { return userdata_; }
    void clock(senvora_emu_clock* out) const;
    void stream_state(senvora_emu_stream_state* out) const;

    bool set_format(uint32_t width, uint32_t height, uint32_t pixel_bytes, uint32_t format);
    bool set_source(uint32_t source);
    bool set_fps(double fps);
    bool push_frame(const void* data, size_t len);
    size_t expected_frame(uint64_t n, void* buf, size_t cap) const;
    void trigger();

    void stall_control(uint32_t count, int32_t bRequest);
    void hold_control(uint32_t count, int32_t bRequest);
    void short_control(uint32_t count, int32_t bRequest, uint32_t length);
    void set_i2c_status(uint8_t status) { i2c_status_ = status; }
    void set_i2c_status_at(uint8_t addr, int32_t reg, uint8_t status);
    bool bulk_fault(uint32_t kind, uint32_t count, uint32_t param);
    bool stream_fault(uint32_t kind, uint64_t from_frame, uint32_t count, uint32_t param);

private:
    int vendor(const uint8_t* setup, uint8_t* data, uint32_t* actual);
    int standard(const uint8_t* setup, uint8_t* data, uint32_t* actual);
    int registers(uint8_t req, bool in, uint16_t value, uint16_t index, uint16_t length, uint8_t* data,
                  uint32_t* actual);
    void cpld_written(uint8_t reg, uint8_t value);
    int fill_urb(BulkSink& sink, size_t cap, size_t* filled, int64_t now);
    void sensor_written(uint8_t dev);
    int64_t counter_now() const;
    int64_t board_time() const;
    bool usb3() const { return cfg_.bcd_usb >= 0x0300; }
    bool running() const;
    bool may_start(int64_t now_ns, int64_t* wake_ns) const;
    void start_frame(int64_t now_ns);
    void stop_stream();
    void restart_pacing();
    void account_overflow(int64_t now_ns, int64_t period);
    uint8_t read_status(uint8_t dev, uint32_t reg, uint8_t bus_status) const;
    void rebuild_stream();
    StreamConfig stream_config() const;

    senvora_emu_board_config cfg_;
    std::vector<uint8_t> descriptors_;
    std::vector<senvora_emu_request> log_;
    I2cBus i2c_;
    uint8_t userdata_[SENVORA_EMU_USERDATA_SIZE] = {};

    /* Clock. */
    int64_t c0_ = 0, u0_ = 0;
    bool synced_ = false;
    uint32_t sync_count_ = 0;

    /* Stream control. */
    std::unique_ptr<Stream> stream_;
    std::vector<Fault> faults_;
    bool stream_dirty_ = false;
    bool usb_run_ = false;       /* USB 3 boards: 0xA1 given, no 0xA2 since */
    bool cpld_run_ = false;      /* CPLD register 3 last set to run (0x00) */
    uint8_t cpld_reg3_ = 0xC0;   /* last value written to CPLD register 3 */
    bool trigger_mode_ = false;  /* CPLD register 8: external-trigger mode */
    uint32_t triggers_ = 0;      /* triggers not yet served */
    bool trigger_frame_ = false; /* the frame in progress answers a trigger */
    int64_t next_due_ns_ = 0;    /* pacing: earliest start of the next frame */
    uint64_t frames_sent_ = 0, bytes_sent_ = 0, urbs_completed_ = 0;
    uint32_t urbs_pending_ = 0;
    uint64_t frame_base_ = 0;    /* frame number of the current stream's frame 0 */
    /* The image sensor's exposure, gain and frame-rate registers (sensor_model.h). */
    uint32_t brightness_ = 1024; /* 1/1024 */
    bool sensor_paced_ = false;  /* the frame-rate register sets cfg_.fps */
    double own_fps_ = 0;         /* cfg_.fps before it did */

    /* Paced streams whose host stopped reading (see account_overflow). */
    uint64_t backlog_ = 0;       /* frames the host's URBs and the FIFO held: sent unpaced */
    uint64_t drops_due_ = 0;     /* frames lost after them, counter values not yet skipped */
    uint64_t frames_dropped_ = 0;
    size_t urb_size_ = 0;        /* size of the last bulk URB filled */
    bool ended_transfer_ = false; /* see fill_ended_transfer */
    LinkPacer link_;             /* the link's throughput (cfg_.link) */

    /* Faults. */
    uint32_t stall_ctl_ = 0;
    int32_t stall_req_ = -1;
    uint32_t hold_ctl_ = 0;
    int32_t hold_req_ = -1;
    uint32_t short_ctl_ = 0;
    int32_t short_req_ = -1;
    uint32_t short_ctl_len_ = 0;
    uint8_t i2c_status_ = 0;
    /* Status by (device, register); register -1: every register of the device. */
    std::map<std::pair<uint8_t, int32_t>, uint8_t> i2c_status_at_;
    int64_t hold_until_ns_ = 0;
    uint32_t hold_ms_ = 0;       /* a hold waiting for its first bulk request */
    uint32_t zero_urbs_ = 0;
    uint32_t short_urbs_ = 0, short_len_ = 0;
    uint32_t stall_urbs_ = 0;
};

/* A device that is not a camera board: it stalls every request. */
class PlainDevice : public DeviceLogic {
public:
    int control(const uint8_t*, uint8_t*, uint32_t* actual) override
    {
        *actual = 0;
        return -32; /* -EPIPE */
    }
    bool bulk_ready(uint8_t, int64_t, int64_t*) override { return false; }
    int bulk_fill(uint8_t, BulkSink&, size_t, size_t*) override { return 1; }
};

}  // namespace senvora_emu

#endif
