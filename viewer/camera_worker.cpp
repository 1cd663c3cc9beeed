// The camera thread: its life, its loop and the operations handed to it.
// See camera_worker.h; the board's open and close are in worker_board.cpp,
// capture in worker_stream.cpp, the browser's operations in
// worker_operations.cpp.
#include "camera_worker.h"

#include <future>
#include <string>

#include "log_lines.h"
#include "worker_common.h"

namespace senvora_view {
namespace {

constexpr size_t kPoolSize = 3;

// The viewer's log handler: each line on standard output, as the library's
// default writer does (repeats collapsed into a count), and errors and
// warnings kept for the thread's answer. The thread that logs.
void logLine(SenvoraLogLevel level, const char* message, void*) {
    writeLogLine(stdout, message);
    if (level <= SENVORA_LOG_WARNING) lastLogLine() = message;
}

}  // namespace

// Installs the viewer's log handler; opens nothing until start(). The
// control script's declarations come from its run at the first open.
// Main thread.
CameraWorker::CameraWorker(const Options& opt)
    : opt_(opt), image_(opt.cfg), recorder_(opt.recordDir, opt.recordMax), bayer_(Bayer::RGGB) {
    Senvora_setLogHandler(logLine, nullptr);
    Bayer b;
    if (parseBayer(opt.bayer, b)) bayer_ = b;
    wantIndex_ = opt.index;
    wantSerial_ = opt.serial;
    status_.state = "opening";
    status_.cfg = opt.cfg;
    for (size_t i = 0; i < kPoolSize; ++i) pool_.push_back(std::make_shared<FrameCopy>());
}

CameraWorker::~CameraWorker() { stop(); }

void CameraWorker::start() { thread_ = std::thread([this] { run(); }); }

// Ends the worker: it stops the stream and closes the board. Any thread but
// the worker's.
void CameraWorker::stop() {
    quit_ = true;
    {
        // A capture call waiting for the board ends now, not at its next
        // frame or trigger wait.
        std::lock_guard<std::mutex> lock(handleMutex_);
        if (handle_) Senvora_interruptCapture(handle_);
    }
    queueCv_.notify_all();
    frameCv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

// Returns the newest published frame, or null before the first. Any thread.
std::shared_ptr<const FrameCopy> CameraWorker::latest() {
    std::lock_guard<std::mutex> lock(frameMutex_);
    return latest_;
}

// Asks the worker for a fresh copy and waits up to timeoutMs for a frame
// newer than copy after. Returns it, or null on timeout or stop. Any thread.
std::shared_ptr<const FrameCopy> CameraWorker::waitFrame(Uint64 after, int timeoutMs) {
    wanted_ = true;
    std::unique_lock<std::mutex> lock(frameMutex_);
    if (after > seq_) after = 0;  // a page that saw an earlier run of the server
    frameCv_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                      [&] { return quit_.load() || (latest_ && latest_->seq > after); });
    if (latest_ && latest_->seq > after) return latest_;
    return nullptr;
}

// A copy of the status. Any thread.
CameraStatus CameraWorker::status() {
    std::lock_guard<std::mutex> lock(statusMutex_);
    return status_;
}

// The declared controls with their last values. Any thread.
std::vector<ControlInfo> CameraWorker::controls() {
    std::lock_guard<std::mutex> lock(statusMutex_);
    return controls_;
}

// The attached boards; rescan asks the bus again (the scan opens each board
// for a moment to read its serial). Any thread.
std::vector<BoardEntry> CameraWorker::boards(bool rescan) {
    if (rescan) {
        std::vector<BoardEntry> found = scan();
        std::lock_guard<std::mutex> lock(statusMutex_);
        boards_ = found;
    }
    std::lock_guard<std::mutex> lock(statusMutex_);
    return boards_;
}

// Runs op on the worker between two capture steps and returns its result
// (waits at most 10 s). Any thread but the worker's.
OpResult CameraWorker::onWorker(std::function<OpResult()> op) {
    auto task = std::make_shared<std::packaged_task<OpResult()>>(std::move(op));
    std::future<OpResult> result = task->get_future();
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        queue_.push_back([task] { (*task)(); });
    }
    queueCv_.notify_all();
    if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        OpResult r;
        r.message = "the camera thread did not answer within 10 s: the board may hang; replug it";
        return r;
    }
    try {
        return result.get();
    } catch (const std::future_error&) {  // the worker ended before it ran op
        OpResult r;
        r.message = "senvora-view is stopping";
        return r;
    }
}

// Sets the state and the banner the page shows. Any thread.
void CameraWorker::setBanner(const std::string& state, const std::string& kind, const std::string& text) {
    std::lock_guard<std::mutex> lock(statusMutex_);
    status_.state = state;
    status_.bannerKind = kind;
    status_.banner = text;
}

// Runs the operations handed to the worker, in order. Worker thread.
void CameraWorker::runQueued() {
    for (;;) {
        std::function<void()> job;
        {
            std::lock_guard<std::mutex> lock(queueMutex_);
            if (queue_.empty()) return;
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        job();
    }
}

// The worker's loop: queued operations, then (re)opening or one capture step.
void CameraWorker::run() {
    nextOpen_ = Clock::now();
    while (!quit_) {
        runQueued();
        if (!handle_) {
            if (Clock::now() >= nextOpen_ && !openBoard()) nextOpen_ = Clock::now() + kReopenEvery;
            if (!handle_) {
                std::unique_lock<std::mutex> lock(queueMutex_);
                queueCv_.wait_until(lock, nextOpen_, [&] { return quit_.load() || !queue_.empty(); });
            }
            continue;
        }
        if (!streaming_) {
            if (status().running) startStream();
            if (!streaming_) {
                std::unique_lock<std::mutex> lock(queueMutex_);
                queueCv_.wait_for(lock, std::chrono::milliseconds(200),
                                  [&] { return quit_.load() || !queue_.empty(); });
                refreshStats(false);
                continue;
            }
        }
        streamStep();
    }
    closeBoard();
}

}  // namespace senvora_view
