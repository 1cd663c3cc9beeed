// Capture on the worker: starting and stopping the stream, one capture
// step, the frames it finished, the preview copy, the statuses and the
// statistics. Worker thread. See camera_worker.h.
#include <algorithm>
#include <cstdio>
#include <string>

#include "camera_worker.h"
#include "log_lines.h"
#include "worker_common.h"

namespace senvora_view {
namespace {

constexpr int kTriggerWaitMs = 300;      // one trigger-mode wait; bounds a queued operation's delay
constexpr auto kCopyAtLeastEvery = std::chrono::milliseconds(100);  // for status, histogram, snapshots
constexpr auto kStatsEvery = std::chrono::milliseconds(100);
constexpr auto kMismatchWindow = std::chrono::seconds(2);

}  // namespace

// Begins the stream (free-running or armed for triggers). Worker thread.
void CameraWorker::startStream() {
    if (streaming_ || !handle_) return;
    bool trigger = status().trigger;
    Uint32 st = trigger ? 0 : Senvora_beginCaptureImage(handle_);
    if (st != 0) {
        Senvora_endCaptureImage(handle_);
        if (!boardPresent()) return lostBoard(statusName(st));
        setBanner("error", "error",
                  "The stream does not start (" + statusName(st) +
                      "). Press Start to try again, or replug the board.");
        std::lock_guard<std::mutex> lock(statusMutex_);
        status_.running = false;
        return;
    }
    streaming_ = true;
    rateStart_ = Clock::now();
    rateFrames_ = 0;
    lastGood_ = Clock::now();
    std::lock_guard<std::mutex> lock(statusMutex_);
    status_.state = trigger ? "trigger" : "streaming";
    status_.framesRead = 0;
    status_.fps = 0;
    status_.errors.clear();
    if (status_.bannerKind == "error") {
        status_.banner.clear();
        status_.bannerKind.clear();
    }
}

// Ends the stream (Senvora_endCaptureImage) and takes the last statistics.
// Worker thread.
void CameraWorker::stopStream() {
    if (!streaming_) return;
    streaming_ = false;
    if (handle_) Senvora_endCaptureImage(handle_);
    refreshStats(true);
    std::lock_guard<std::mutex> lock(statusMutex_);
    if (status_.state == "streaming" || status_.state == "trigger") status_.state = "stopped";
    status_.fps = 0;
}

// One capture step: a trigger-mode wait for one frame, or one pump of the
// free-running stream; then the frames it finished. Worker thread.
void CameraWorker::streamStep() {
    if (status().trigger) {
        const SenvoraOutData* f = nullptr;
        Uint32 st = Senvora_getSingleFrame(handle_, f, kTriggerWaitMs);
        if (st == 0 && f) {
            publish(*f);
            Senvora_del(handle_);
        }
        if (st != 0 && st != USB_CAMERA_USB_TIMEOUT_ERROR && st != USB_CAMERA_READ_EMPTY_ERROR &&
            st != USB_CAMERA_USB_TASK_ERROR)
            handleCaptureStatus(st);
        else if (st == USB_CAMERA_USB_TASK_ERROR && !boardPresent())
            lostBoard(statusName(st));
        refreshStats(false);
        return;
    }
    Uint32 st = Senvora_captureImage(handle_);
    if (st > 255) handleCaptureStatus(st);
    if (handle_) readFrames();
    refreshStats(false);
}

// Publishes and releases every finished frame. Worker thread.
void CameraWorker::readFrames() {
    const SenvoraOutData* f = nullptr;
    while (handle_ && Senvora_availableImage(handle_) > 0 && Senvora_readImage(handle_, f) == 0 && f) {
        recorder_.offer(*f);
        publish(*f);
        Senvora_del(handle_);
    }
}

// Counts a capture status; a stopped stream is restarted, or the board
// given up as gone when it has left the bus. Worker thread.
void CameraWorker::handleCaptureStatus(Uint32 st) {
    {
        std::lock_guard<std::mutex> lock(statusMutex_);
        status_.errors[statusName(st)]++;
    }
    if (st == USB_CAMERA_DATA_LEN_ERROR) lastLenError_ = Clock::now();
    if (st == USB_CAMERA_DEVICE_GONE_ERROR) return lostBoard(statusName(st));
    if (st != USB_CAMERA_USB_TASK_ERROR) return;
    if (!boardPresent()) return lostBoard(statusName(st));
    // Still attached: restart the stream, a few times in a row at most.
    stopStream();
    if (++restarts_ > 3) {
        setBanner("error", "error",
                  "The stream stopped and does not restart (" + statusName(st) +
                      "). Press Start to try again, or replug the board.");
        std::lock_guard<std::mutex> lock(statusMutex_);
        status_.running = false;
        return;
    }
    startStream();
}

// Counts f; copies it into a free pool buffer when a reader wants a frame and the
// preview rate allows one (or the last copy is a tenth of a second old), and
// publishes it. Worker thread, with f read and not yet released.
void CameraWorker::publish(const SenvoraOutData& f) {
    Clock::time_point now = Clock::now();
    Uint64 number;
    {
        std::lock_guard<std::mutex> lock(statusMutex_);
        number = ++status_.framesRead;
        status_.lastNumber = number;
        status_.lastTime = f.u64Time;
    }
    rateFrames_++;
    lastGood_ = now;
    // Statistics frames and empty frames have no picture: counted, not shown.
    if (f.stImagePara.emImageFmtMode == FORMAT_MODE_STATS || f.stImagePara.u32Size == 0) return;
    // The preview rate as a budget: it fills at previewRate per second up to
    // one copy; a wanted frame is copied when nine tenths of a copy is there,
    // so that frames arriving a little early at twice the rate still count.
    double secs = std::chrono::duration<double>(now - lastTick_).count();
    lastTick_ = now;
    budget_ = std::min(1.0, budget_ + secs * opt_.previewRate);
    bool due = now - lastCopy_ >= kCopyAtLeastEvery || (wanted_.load() && budget_ >= 0.9);
    if (!due) return;
    wanted_ = false;
    budget_ -= 1.0;
    std::shared_ptr<FrameCopy> buf;
    {
        std::lock_guard<std::mutex> lock(frameMutex_);
        for (auto& p : pool_)
            if (p != latest_ && p.use_count() == 1) {
                buf = p;
                break;
            }
    }
    if (!buf) {
        wanted_ = true;  // every buffer is being read: the next frame then
        return;
    }
    buf->cfg = f.stImagePara;
    buf->time = f.u64Time;
    buf->number = number;
    buf->data.assign(f.pu8ImageData, f.pu8ImageData + f.stImagePara.u32Size);
    lastCopy_ = now;
    {
        std::lock_guard<std::mutex> lock(frameMutex_);
        buf->seq = ++seq_;
        latest_ = buf;
    }
    frameCv_.notify_all();
}

// Reads the stream statistics, the frame rate and the size-mismatch banner
// into the status, at most every 100 ms unless forced. Worker thread.
void CameraWorker::refreshStats(bool force) {
    Clock::time_point now = Clock::now();
    if (!force && now - lastStats_ < kStatsEvery) return;
    lastStats_ = now;
    SenvoraStreamStats st{};
    st.u32Size = sizeof st;
    bool have = handle_ && Senvora_getStreamStats(handle_, &st) == 0;
    double secs = std::chrono::duration<double>(now - rateStart_).count();
    std::lock_guard<std::mutex> lock(statusMutex_);
    if (have) status_.stats = st;
    if (secs >= 0.5) {
        status_.fps = streaming_ ? rateFrames_ / secs : 0;
        rateStart_ = now;
        rateFrames_ = 0;
    }
    bool mismatch = streaming_ && now - lastLenError_ < kMismatchWindow && now - lastGood_ >= kMismatchWindow / 2;
    const std::string kPrefix = "Frames from the board do not have the size set";
    bool shown = status_.banner.compare(0, kPrefix.size(), kPrefix) == 0;
    if (mismatch && !shown && status_.bannerKind != "error") {
        const SenvoraCfg& c = status_.cfg;
        const long long got = lastReceivedLength();
        const std::string arrive = got >= 0 ? "frames of " + std::to_string(got) + " bytes arrive"
                                            : "frames of another length arrive";
        char buf[480];
        std::snprintf(buf, sizeof buf,
                      "%s: %s; %ux%u %s, %u byte%s per pixel needs %zu bytes. Give --width, --height, --format "
                      "and --pixel-bytes the values the sensor's register list sets up.",
                      kPrefix.c_str(), arrive.c_str(), c.u32Width, c.u32Height, formatName(c.emImageFmtMode),
                      c.u8PixelBytes, c.u8PixelBytes == 1 ? "" : "s", expectedBytes(c));
        status_.banner = buf;
        status_.bannerKind = "warning";
    } else if (!mismatch && shown) {
        status_.banner.clear();
        status_.bannerKind.clear();
    }
}

}  // namespace senvora_view
