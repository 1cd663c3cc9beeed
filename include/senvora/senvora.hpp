// senvora.hpp: a header-only C++17 layer over the Senvora SDK's C interface.
//
//     #include <senvora/senvora.hpp>
//
//     senvora::camera cam(0, senvora::config{}.size(1280, 720));
//     for (senvora::frame& f : cam.frames(100))
//         process(f.data(), f.size(), f.timestamp_ns());
//
// Ownership follows the types: a camera owns its board from construction to
// destruction (move-only); a frame owns its slot in the camera's queue until
// it is released or destroyed, and its bytes until it is destroyed (they stay
// valid after the release, after the camera's reconfiguration or close, and
// stay that frame's bytes). A frame's slot goes back when the camera hands
// out the next frame. Errors are exceptions deriving from std::system_error
// whose category names the status ("USB_CAMERA_DATA_LEN_ERROR"); every
// operation also has a noexcept form returning the status, the only form
// available when building without exceptions (-fno-exceptions).
//
// A camera is used from one thread at a time. This layer adds no thread and
// no lock: it only calls the C interface (SenvoraLib.h).
#ifndef SENVORA_SENVORA_HPP
#define SENVORA_SENVORA_HPP

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "SenvoraLib.h"

namespace senvora {

// Status codes, as the C interface returns them (0 is success).
using status = Uint32;
constexpr status ok = USB_CAMERA_NO_ERROR;

// ---- Errors ----------------------------------------------------------------

// The category of the library's status codes: name "senvora", message() the
// status's name. Any thread.
class status_category_t final : public std::error_category {
public:
    const char* name() const noexcept override { return "senvora"; }
    std::string message(int code) const override { return Senvora_statusText(static_cast<Uint32>(code)); }
};

inline const std::error_category& status_category() noexcept {
    static const status_category_t category;
    return category;
}

inline std::error_code make_error_code(status s) noexcept {
    return std::error_code(static_cast<int>(s), status_category());
}

#if defined(__cpp_exceptions)
// A failed operation: code() is the status in status_category(), what() reads
// "OPERATION: STATUS_NAME". Subclasses for the failures callers tell apart.
class error : public std::system_error {
public:
    error(status s, const std::string& operation) : std::system_error(make_error_code(s), operation) {}
    status value() const noexcept { return static_cast<status>(code().value()); }
};
// No board, or none with the index asked for.
class no_board_error : public error { using error::error; };
// Another program has the board open.
class busy_error : public error { using error::error; };
// The board was disconnected.
class disconnected_error : public error { using error::error; };
// No frame within the time allowed.
class timeout_error : public error { using error::error; };

// Throws the error for s (its subclass) unless s is ok.
inline void check(status s, const char* operation) {
    switch (s) {
    case USB_CAMERA_NO_ERROR: return;
    case USB_CAMERA_NOT_FOUND_DEVICE_ERROR: throw no_board_error(s, operation);
    case USB_CAMERA_DEVICE_BUSY_ERROR: throw busy_error(s, operation);
    case USB_CAMERA_DEVICE_GONE_ERROR: throw disconnected_error(s, operation);
    case USB_CAMERA_USB_TIMEOUT_ERROR: throw timeout_error(s, operation);
    default: throw error(s, operation);
    }
}
#endif

// ---- Boards ----------------------------------------------------------------

// One attached board as the scan reports it.
struct board_info {
    unsigned index = 0;     // index to open it with
    std::string serial;     // serial text; 32 hex digits when not printable; "" when unreadable
};

namespace detail {
// The serial's text: printable bytes with trailing NUL, 0xFF and blanks
// dropped, else 32 hex digits; "" when every byte is 0.
inline std::string serial_text(const Uint8 (&s)[16]) {
    int len = 16;
    bool zero = true;
    for (Uint8 c : s) zero = zero && c == 0;
    if (zero) return {};
    while (len > 0 && (s[len - 1] == 0 || s[len - 1] == 0xFF || s[len - 1] == ' ')) --len;
    bool printable = len > 0;
    for (int i = 0; i < len; ++i) printable = printable && s[i] > 0x20 && s[i] < 0x7F;
    if (printable) return std::string(reinterpret_cast<const char*>(s), static_cast<size_t>(len));
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (Uint8 c : s) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}
}  // namespace detail

// Fills out with the attached boards of the accepted models. Returns ok, or
// the scan's failure status. Caller's thread.
inline status list_boards(std::vector<board_info>& out) noexcept {
    out.clear();
    Uint32 n = Senvora_scan(nullptr);
    if (n >= 0xFF01) return n;
    // Room for boards plugged in between the count and the scan.
    std::vector<SenvoraIndexinfo> table(n + 16u);
    n = Senvora_scan(table.data());
    if (n >= 0xFF01) return n;
    if (n > table.size()) n = static_cast<Uint32>(table.size());
    for (Uint32 i = 0; i < n; ++i) out.push_back({table[i].u8UsbIndex, detail::serial_text(table[i].u8SerialNum)});
    return ok;
}

#if defined(__cpp_exceptions)
// The attached boards; throws error when the scan fails.
inline std::vector<board_info> list_boards() {
    std::vector<board_info> out;
    check(list_boards(out), "scan for boards");
    return out;
}
#endif

// ---- Configuration ---------------------------------------------------------

// The image configuration of a camera, with the defaults of the emulated
// boards and senvora-capture: 640 x 480 RAW, 1 byte per pixel, sensor 0x36
// with 16-bit registers and values. Setters chain.
struct config {
    SenvoraCfg c{};
    config() {
        c.u32Width = 640;
        c.u32Height = 480;
        c.u8PixelBytes = 1;
        c.u8PixelBits = 8;
        c.u32I2cAddr = 0x36;
        c.emI2cMode = I2C_MODE_16_16;
        c.emImageFmtMode = FORMAT_MODE_RAW;
    }
    config& size(Uint32 width, Uint32 height) { c.u32Width = width; c.u32Height = height; return *this; }
    config& format(format_mode f) { c.emImageFmtMode = f; return *this; }
    config& pixel_bytes(Uint8 n) { c.u8PixelBytes = n; c.u8PixelBits = static_cast<Uint8>(8 * n); return *this; }
    config& pixel_bits(Uint8 n) { c.u8PixelBits = n; return *this; }
    config& sensor(Uint32 i2c_addr, i2c_mode mode) { c.u32I2cAddr = i2c_addr; c.emI2cMode = mode; return *this; }
    config& transfer_level(Uint32 level) { c.u32TransLvl = level; return *this; }
    config& vendor_id(Uint16 vid) { c.u16Vid = vid; return *this; }
    config& camera_type(Uint32 type) { c.u32CameraType = type; return *this; }
    // Opens on libusb's default context, shared with other cameras, instead
    // of a context of the camera's own (the default: cameras on different
    // threads then do not take turns at one event loop).
    config& share_usb_context(bool share = true) { shared_usb_context = share; return *this; }
    bool shared_usb_context = false;
};

class camera;

namespace detail {
// What a camera and the frames it lent share: the handle (null once closed)
// and the number of the frame holding the queue's head slot (0: none).
struct camera_state {
    SenvoraHandle handle = nullptr;
    std::uint64_t held = 0;
};
}  // namespace detail

// ---- Frames ----------------------------------------------------------------

// What the bytes of a frame of configuration cfg are (Senvora_frameLayout):
// pixels per row and rows as delivered (RAW_D and MON_D: 2W x H, the two
// pictures side by side), bytes per pixel and sample, row stride, pictures
// per row; u32Planes 0 for formats that are bytes to decode (JPEG).
inline SenvoraFrameLayout frame_layout(const SenvoraCfg& cfg) noexcept {
    SenvoraFrameLayout l{};
    l.u32Size = sizeof l;
    Senvora_frameLayout(&cfg, &l);
    return l;
}

// One frame lent by a camera. Move-only. Holds the frame's slot until
// release() (or the camera's next frame) and its bytes until destruction.
class frame {
public:
    frame() noexcept = default;
    frame(frame&& o) noexcept { *this = std::move(o); }
    frame& operator=(frame&& o) noexcept {
        if (this != &o) {
            reset();
            state_ = std::move(o.state_);
            out_ = o.out_;
            id_ = o.id_;
            counter_ = o.counter_;
            o.out_ = SenvoraOutData{};
            o.id_ = 0;
        }
        return *this;
    }
    frame(const frame&) = delete;
    frame& operator=(const frame&) = delete;
    ~frame() { reset(); }

    // Whether the frame holds bytes (a default or moved-from frame does not).
    explicit operator bool() const noexcept { return out_.pu8ImageData != nullptr; }
    // The frame's bytes: size() of them, valid until destruction.
    const Uint8* data() const noexcept { return out_.pu8ImageData; }
    // Number of valid bytes (u32Size).
    std::size_t size() const noexcept { return out_.stImagePara.u32Size; }
    Uint32 width() const noexcept { return out_.stImagePara.u32Width; }
    Uint32 height() const noexcept { return out_.stImagePara.u32Height; }
    Uint8 pixel_bytes() const noexcept { return out_.stImagePara.u8PixelBytes; }
    format_mode format() const noexcept { return out_.stImagePara.emImageFmtMode; }
    // The configuration the frame was committed with.
    const SenvoraCfg& config() const noexcept { return out_.stImagePara; }
    // What the frame's bytes are (see frame_layout).
    SenvoraFrameLayout layout() const noexcept { return frame_layout(out_.stImagePara); }
    // Whether the bytes are a whole image of the layout (not a format to
    // decode, nor a frame cut short with force-read).
    bool is_image() const noexcept {
        const SenvoraFrameLayout l = layout();
        return l.u32Planes != 0 && size() == l.u32Length;
    }
    // Row y of the image (u32Stride bytes; the left picture first for the
    // doubled formats); null past the last row or when is_image() is false.
    const Uint8* row(Uint32 y) const noexcept {
        const SenvoraFrameLayout l = layout();
        if (!is_image() || y >= l.u32Height) return nullptr;
        return data() + std::size_t(y) * l.u32Stride;
    }
    // When the frame was taken, in nanoseconds since 1970-01-01 UTC (host
    // time, or the board's clock for boards that stamp frames); 0 when the
    // board gives none.
    std::uint64_t timestamp_ns() const noexcept { return Senvora_frameTimeNs(&out_); }
    // This frame's number among the frames the camera delivered since its
    // stream started (lost frames take none; the camera's stats count them).
    std::uint64_t counter() const noexcept { return counter_; }
    // Whether the frame still holds its slot.
    bool held() const noexcept { return state_ && id_ && state_->held == id_; }

    // Gives the slot back to the camera (once). data() stays valid.
    void release() noexcept {
        if (held()) {
            state_->held = 0;
            if (state_->handle) Senvora_del(state_->handle);
        }
    }

private:
    friend class camera;
    void reset() noexcept {
        release();
        if (out_.pu8ImageData) Senvora_releaseImageData(out_.pu8ImageData);
        out_ = SenvoraOutData{};
        state_.reset();
        id_ = 0;
    }
    std::shared_ptr<detail::camera_state> state_;
    SenvoraOutData out_{};
    std::uint64_t id_ = 0;
    std::uint64_t counter_ = 0;
};

// ---- Camera ----------------------------------------------------------------

class camera {
public:
    // A camera that holds no board (open() one).
    camera() noexcept = default;
#if defined(__cpp_exceptions)
    // Opens board index with cfg; throws error (no_board_error, busy_error,
    // ...) when it cannot.
    explicit camera(unsigned index, const config& cfg = config()) { check(open(index, cfg), "open board"); }
#endif
    camera(camera&& o) noexcept { *this = std::move(o); }
    camera& operator=(camera&& o) noexcept {
        if (this != &o) {
            close();
            state_ = std::move(o.state_);
            cfg_ = o.cfg_;
            streaming_ = o.streaming_;
            trigger_ = o.trigger_;
            next_id_ = o.next_id_;
            counter_ = o.counter_;
            o.streaming_ = o.trigger_ = false;
        }
        return *this;
    }
    camera(const camera&) = delete;
    camera& operator=(const camera&) = delete;
    ~camera() { close(); }

    // Opens board index with cfg (closing a board held before). Returns ok or
    // the open's status; on failure the camera holds no board.
    status open(unsigned index, const config& cfg = config()) noexcept {
        close();
        SenvoraHandle h = nullptr;
        SenvoraCfg c = cfg.c;
        Senvora_setUsbContextPerCamera(cfg.shared_usb_context ? 0 : 1);
        status s = Senvora_open(h, &c, index);
        if (s != ok) {
            Senvora_close(h);
            return s == USB_CAMERA_USB_CREATE_ERROR && !present(index) ? USB_CAMERA_NOT_FOUND_DEVICE_ERROR : s;
        }
        state_ = std::make_shared<detail::camera_state>();
        state_->handle = h;
        cfg_ = c;
        return ok;
    }

    // Stops the stream and closes the board. Frames lent keep their bytes.
    void close() noexcept {
        if (!state_ || !state_->handle) return;
        release_held();
        if (streaming_) Senvora_endCaptureImage(state_->handle);
        streaming_ = trigger_ = false;
        Senvora_close(state_->handle);
        state_->handle = nullptr;
        state_.reset();
    }

    bool is_open() const noexcept { return state_ && state_->handle; }
    // The C handle, for the Senvora_* functions this class does not wrap.
    SenvoraHandle handle() const noexcept { return state_ ? state_->handle : nullptr; }
    // The configuration as the open left it (usbType filled in).
    const SenvoraCfg& configuration() const noexcept { return cfg_; }

    // Changes the image configuration of the open camera. Frames lent keep
    // their bytes. Returns ok or the library's refusal.
    status configure(const config& cfg) noexcept {
        if (!is_open()) return USB_CAMERA_USB_CREATE_ERROR;
        release_held();
        SenvoraCfg c = cfg.c;
        status s = Senvora_setCamCfg(state_->handle, &c);
        if (s == ok) Senvora_getSensorCfg(state_->handle, &cfg_);
        return s;
    }

    // Starts the stream (ok when it runs already).
    status start() noexcept {
        if (!is_open()) return USB_CAMERA_USB_CREATE_ERROR;
        if (streaming_ || trigger_) return ok;
        status s = Senvora_beginCaptureImage(state_->handle);
        if (s == ok) {
            streaming_ = true;
            counter_ = 0;
        }
        return s;
    }
    // Stops the stream. Queued frames stay.
    status stop() noexcept {
        if (!is_open() || !streaming_) return ok;
        streaming_ = false;
        return Senvora_endCaptureImage(state_->handle);
    }
    bool streaming() const noexcept { return streaming_; }

    // External-trigger mode on (a frame per trigger) or off. Stops the stream.
    status set_trigger_mode(bool on) noexcept {
        if (!is_open()) return USB_CAMERA_USB_CREATE_ERROR;
        stop();
        status s = Senvora_setMode(state_->handle, on ? 1 : 2);
        if (s == ok) trigger_ = on;
        return s;
    }
    // A software trigger: in trigger mode the board takes one frame.
    status trigger() noexcept { return is_open() ? Senvora_softTrigger(state_->handle) : USB_CAMERA_USB_CREATE_ERROR; }

    // The next frame into out (releasing the frame held before): pumps the
    // stream (starting it if needed), skips frames lost on the way, restarts
    // a stream that stopped (three times without a frame at most). Returns ok,
    // USB_CAMERA_USB_TIMEOUT_ERROR when none came within timeout, or the
    // failing status. In trigger mode: the frame of the next trigger.
    status next_frame(frame& out, std::chrono::milliseconds timeout = std::chrono::seconds(5)) noexcept {
        out = frame();
        if (!is_open()) return USB_CAMERA_USB_CREATE_ERROR;
        release_held();
        SenvoraHandle h = state_->handle;
        const SenvoraOutData* f = nullptr;
        if (trigger_) {
            status s = Senvora_getSingleFrame(h, f, static_cast<int>(timeout.count()));
            if (s == USB_CAMERA_READ_EMPTY_ERROR) s = USB_CAMERA_USB_TIMEOUT_ERROR;
            return s == ok ? hold(out, f) : s;
        }
        status s = start();
        if (s != ok) return s;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        int restarts = 0;
        for (;;) {
            if (Senvora_availableImage(h) > 0 && Senvora_readImage(h, f) == ok && f) return hold(out, f);
            const Uint32 r = Senvora_captureImage(h);
            if (!Senvora_isCaptureStatus(r)) {
                restarts = 0;
            } else if (r == USB_CAMERA_USB_TASK_ERROR && restarts < 3) {
                ++restarts;
                Senvora_endCaptureImage(h);
                s = Senvora_beginCaptureImage(h);
                if (s != ok) {
                    streaming_ = false;
                    return s;
                }
            } else if (!lost(r)) {
                return r;
            }
            if (std::chrono::steady_clock::now() > deadline) return USB_CAMERA_USB_TIMEOUT_ERROR;
        }
    }

    // Register access through the configured I2C address and mode.
    status read_register(Uint32 reg, Uint32& value) noexcept {
        value = 0;
        return is_open() ? Senvora_readSensorReg(state_->handle, reg, &value) : USB_CAMERA_USB_CREATE_ERROR;
    }
    status write_register(Uint32 reg, Uint32 value) noexcept {
        return is_open() ? Senvora_writeSensorReg(state_->handle, reg, value) : USB_CAMERA_USB_CREATE_ERROR;
    }
    // The stream statistics since the stream last started.
    status stats(SenvoraStreamStats& out) noexcept {
        out = SenvoraStreamStats{};
        out.u32Size = sizeof out;
        return is_open() ? Senvora_getStreamStats(state_->handle, &out) : USB_CAMERA_USB_CREATE_ERROR;
    }

#if defined(__cpp_exceptions)
    // Throwing forms of the above.
    frame next(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        frame f;
        check(next_frame(f, timeout), "next frame");
        return f;
    }
    Uint32 read_register(Uint32 reg) {
        Uint32 v = 0;
        check(read_register(reg, v), "read sensor register");
        return v;
    }
    void set_register(Uint32 reg, Uint32 value) { check(write_register(reg, value), "write sensor register"); }
    SenvoraStreamStats stats() {
        SenvoraStreamStats s;
        check(stats(s), "read stream statistics");
        return s;
    }

    // for (frame& f : cam.frames(n)): the next n frames (0: without end),
    // each released when the next is fetched; errors throw from the loop.
    class frame_range {
    public:
        class iterator {
        public:
            using value_type = frame;
            using reference = frame&;
            using difference_type = std::ptrdiff_t;
            using iterator_category = std::input_iterator_tag;
            frame& operator*() noexcept { return current_; }
            frame* operator->() noexcept { return &current_; }
            iterator& operator++() {
                fetch();
                return *this;
            }
            bool operator==(const iterator& o) const noexcept { return done_ == o.done_; }
            bool operator!=(const iterator& o) const noexcept { return !(*this == o); }

        private:
            friend class frame_range;
            iterator() noexcept = default;
            iterator(camera* cam, std::size_t n, std::chrono::milliseconds timeout)
                : cam_(cam), left_(n), forever_(n == 0), timeout_(timeout), done_(false) {
                fetch();
            }
            void fetch() {
                current_.release();
                if (!forever_ && left_ == 0) {
                    done_ = true;
                    current_ = frame();
                    return;
                }
                --left_;
                current_ = cam_->next(timeout_);
            }
            camera* cam_ = nullptr;
            std::size_t left_ = 0;
            bool forever_ = false;
            std::chrono::milliseconds timeout_{0};
            bool done_ = true;
            frame current_;
        };
        iterator begin() { return iterator(cam_, n_, timeout_); }
        iterator end() noexcept { return iterator(); }

    private:
        friend class camera;
        frame_range(camera* cam, std::size_t n, std::chrono::milliseconds timeout) noexcept
            : cam_(cam), n_(n), timeout_(timeout) {}
        camera* cam_;
        std::size_t n_;
        std::chrono::milliseconds timeout_;
    };
    frame_range frames(std::size_t n = 0, std::chrono::milliseconds timeout = std::chrono::seconds(5)) noexcept {
        return frame_range(this, n, timeout);
    }
#endif

private:
    // captureImage results that report a frame lost on the way.
    static bool lost(Uint32 r) noexcept {
        return r == USB_CAMERA_DATA_LEN_ERROR || r == USB_CAMERA_FRAME_INDEX_ERROR ||
               r == USB_CAMERA_DATA_LACK_ERROR || r == USB_CAMERA_FIFO_FULL_ERROR ||
               r == USB_CAMERA_USB_TIMEOUT_ERROR;
    }
    // Whether the scan lists a board with this index.
    static bool present(unsigned index) noexcept {
        std::vector<board_info> boards;
        if (list_boards(boards) != ok) return false;
        for (const board_info& b : boards)
            if (b.index == index) return true;
        return false;
    }
    // Makes out the frame of record f, holding its slot and its bytes.
    status hold(frame& out, const SenvoraOutData* f) noexcept {
        out.state_ = state_;
        out.out_ = *f;
        if (out.out_.pu8ImageData) Senvora_retainImageData(out.out_.pu8ImageData);
        out.id_ = ++next_id_;
        out.counter_ = counter_++;
        state_->held = out.id_;
        return ok;
    }
    void release_held() noexcept {
        if (state_ && state_->held) {
            state_->held = 0;
            if (state_->handle) Senvora_del(state_->handle);
        }
    }

    std::shared_ptr<detail::camera_state> state_;
    SenvoraCfg cfg_{};
    bool streaming_ = false;
    bool trigger_ = false;
    std::uint64_t next_id_ = 0;
    std::uint64_t counter_ = 0;
};

}  // namespace senvora

#endif
