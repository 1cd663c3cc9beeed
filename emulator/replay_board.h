/* A board that replays a recording (c_source/recording_format.h,
 * docs/recording-format.md): it enumerates with the recorded descriptors,
 * answers control requests with the recorded answers and sends the
 * recorded bulk transfers, byte for byte, with their statuses and, unless
 * asked to go as fast as the host reads, at their recorded times.
 *
 * No USB, no threads: the bus serialises every call (device_logic.h). */
#ifndef SENVORA_EMU_REPLAY_BOARD_H
#define SENVORA_EMU_REPLAY_BOARD_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "device_logic.h"

namespace senvora_emu {

/* What the device record says. */
struct RecordedDevice {
    uint16_t vid = 0, pid = 0, bcd_device = 0, bcd_usb = 0;
    uint32_t speed = 480;
    std::vector<uint8_t> descriptors;
};

class ReplayBoard : public DeviceLogic {
public:
    /* Reads and checks the recording at path. Returns the board, or null
     * with *error saying what is wrong with the file (unreadable, not a
     * recording, another version, truncated, damaged). timed: send the
     * transfers at their recorded times; false: as fast as the host reads. */
    static std::unique_ptr<ReplayBoard> load(const std::string& path, bool timed, std::string* error);

    const RecordedDevice& device() const { return device_; }

    /* DeviceLogic. */
    int control(const uint8_t* setup, uint8_t* data, uint32_t* actual) override;
    bool bulk_ready(uint8_t ep, int64_t now_ns, int64_t* wake_ns) override;
    int bulk_fill(uint8_t ep, BulkSink& sink, size_t cap, size_t* filled) override;
    void bulk_idle(uint8_t ep) override;

private:
    struct Control {
        uint8_t type, request;
        uint16_t value, index, length;
        int32_t result;
        size_t off, len; /* the data in file_ */
    };
    struct Bulk {
        int64_t time_ns;
        int32_t status;  /* libusb_transfer_status */
        size_t off, len; /* the bytes in file_ */
    };
    ReplayBoard() = default;
    bool parse(std::string* error);
    int standard(const uint8_t* setup, uint8_t* data, uint32_t* actual) const;
    void skip_host_records();

    std::vector<uint8_t> file_;
    bool timed_ = true;
    RecordedDevice device_;
    std::vector<Control> controls_;
    std::vector<Bulk> bulks_;
    size_t control_next_ = 0; /* where the next request is looked for first */
    size_t bulk_next_ = 0;    /* the next recorded transfer */
    size_t bulk_part_ = 0;    /* its bytes sent already (it spans several of the host's) */
    bool holding_ = false;    /* a recorded timeout: the URB waits for the host's discard */
    int64_t start_ns_ = 0;    /* timed: when the first transfer was asked for */
    int64_t start_rec_ns_ = 0; /* its recorded time */
};

}  // namespace senvora_emu

#endif
