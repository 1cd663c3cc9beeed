// Recording to a PNG sequence; see recorder.h.
#include "recorder.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <sys/stat.h>

#include "png_writer.h"
#include "serial_text.h"

namespace senvora_view {

namespace {

// Hands frames from offer() through a bounded queue to one writer thread, which saves each as a
// numbered file in a directory made by start(). mutex_ guards the queue, the counters and the
// state, and is released while a picture is encoded and written, so a slow disk costs dropped
// frames rather than a blocked caller. A recording ends through stop(), the frame limit or a write
// error, and each way leads to finish().
constexpr size_t kQueueFrames = 8;  // copies waiting for the writer at most

}  // namespace

// See recorder.h.
std::string recordingStem(const std::string& dir, const std::string& serial) {
    char stamp[32];
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    const std::string part = tool::serialFileName(serial);
    // A serial that leaves no usable file name part is replaced by "board", so the name keeps its
    // three parts.
    return dir + "/senvora_" + (part.empty() ? "board" : part) + "_" + stamp;
}

Recorder::Recorder(std::string dir, Uint64 maxFrames) : dir_(std::move(dir)), maxFrames_(maxFrames) {}

// Destroying a std::thread that is still joinable terminates the program, so the writer is joined
// first.
Recorder::~Recorder() { stop(); }

// See recorder.h.
bool Recorder::start(const std::string& serial, std::string& message) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (state_.recording) {
        message = "a recording runs already: stop it first";
        return false;
    }
    // It has finished but is still joinable, and assigning a new thread to writer_ in that state
    // would terminate the program.
    if (writer_.joinable()) {  // the writer of a recording that ended by itself
        lock.unlock();
        writer_.join();
        lock.lock();
    }
    const std::string stem = recordingStem(dir_, serial);
    std::string path = stem;
    // mkdir tests and creates in one step, so an existing directory is never recorded into. On a
    // name clash the tries go stem, stem-2, stem-3 and so on up to stem-99; any other error ends
    // the search at once.
    for (int k = 2; ::mkdir(path.c_str(), 0777) != 0; ++k) {
        if (errno != EEXIST || k > 99) {
            message = "cannot create the recording directory '" + path + "': " + std::strerror(errno) +
                      " (start senvora-view with --record-dir DIR where it may write)";
            return false;
        }
        path = stem + "-" + std::to_string(k);
    }
    // Counters, path and queue are reset before the thread starts, so the writer sees nothing of
    // the previous recording.
    state_ = RecordState{};
    state_.recording = true;
    state_.path = path;
    stopping_ = false;
    accepted_ = 0;
    queue_.clear();
    on_ = true;
    writer_ = std::thread([this] { write(); });
    message = "recording into " + path;
    return true;
}

// See recorder.h.
void Recorder::stop() {
    {
        // The flag is set under the mutex so that the writer cannot miss the wake-up between
        // testing its condition and going to sleep. The block ends before the join because the
        // writer needs the mutex to empty the queue.
        std::lock_guard<std::mutex> lock(mutex_);
        on_ = false;
        stopping_ = true;
    }
    cv_.notify_all();
    if (writer_.joinable()) writer_.join();
}

// See recorder.h.
void Recorder::offer(const SenvoraOutData& f) {
    // Lets calls outside a recording return without touching the mutex. The relaxed read is only a
    // hint; the test under the lock decides.
    if (!on_.load(std::memory_order_relaxed)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!state_.recording || stopping_) return;
    if (accepted_ >= maxFrames_) return;
    // A full queue loses this frame instead of making the caller wait. It does not count towards
    // maxFrames_.
    if (queue_.size() >= kQueueFrames) {
        state_.dropped++;
        return;
    }
    ++accepted_;
    queue_.emplace_back();
    FrameCopy& c = queue_.back();
    c.cfg = f.stImagePara;
    c.time = f.u64Time;
    // Copies the samples, so the writer does not depend on the caller's buffer after offer()
    // returns.
    c.data.assign(f.pu8ImageData, f.pu8ImageData + f.stImagePara.u32Size);
    cv_.notify_all();
}

// The writer thread: writes queued frames until stopped (after the queue
// empties), the frame limit, or a write error.
void Recorder::write() {
    for (;;) {
        std::unique_lock<std::mutex> lock(mutex_);
        // When stopping with frames still queued, the wait returns at once and the loop goes on
        // until the queue is empty.
        cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) break;  // stopping, everything written
        FrameCopy f = std::move(queue_.front());
        queue_.pop_front();
        const Uint64 index = state_.written + state_.dropped;
        // Needed not only for speed: writeOne() locks mutex_ itself and would deadlock if it were
        // still held.
        lock.unlock();
        std::string error;
        f.seq = index;
        const bool ok = writeOne(f, error);
        lock.lock();
        if (!ok && !error.empty()) {
            lock.unlock();
            return finish(error);
        }
        // No error text means the frame had no picture; it counts as dropped and the recording
        // goes on.
        if (!ok) state_.dropped++;
        // offer() takes no more frames once the limit is reached, so an empty queue now means the
        // last one has been dealt with.
        if (accepted_ >= maxFrames_ && queue_.empty()) {
            lock.unlock();
            return finish("the recording reached --record-max (" + std::to_string(maxFrames_) + " frames)");
        }
    }
    finish("");
}

// Writes f as the next file; false with error for a failed write, false
// without for a frame that has no picture (statistics). Writer thread.
bool Recorder::writeOne(const FrameCopy& f, std::string& error) {
    std::string bytes;
    const char* ext = "png";
    if (f.cfg.emImageFmtMode == FORMAT_MODE_JPG) {
        // A JPEG frame is stored byte for byte, without being decoded and encoded again.
        bytes.assign(reinterpret_cast<const char*>(f.data.data()), f.data.size());
        ext = "jpg";
    } else if (!framePng(f, bytes)) {
        return false;
    }
    std::string path;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        char name[64];
        // Numbered by files written, so dropped frames leave no gap: frame_000000, frame_000001
        // and so on.
        std::snprintf(name, sizeof name, "/frame_%06llu.%s", static_cast<unsigned long long>(state_.written), ext);
        path = state_.path + name;
    }
    std::FILE* out = std::fopen(path.c_str(), "wb");
    const bool ok = out && std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    // fclose flushes buffered data and can fail even after a complete fwrite, so its result counts
    // too. It is tested before ok so that the file is closed after a failed write as well.
    if (out && std::fclose(out) != 0 && ok) {
        error = "cannot write '" + path + "': " + std::strerror(errno);
        return false;
    }
    if (!ok) {
        error = "cannot write '" + path + "': " + std::strerror(errno) + " (is the disk full?)";
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    state_.written++;
    state_.bytes += bytes.size();
    state_.width = f.cfg.u32Width;
    state_.height = f.cfg.u32Height;
    return true;
}

// Ends the recording with message (why it stopped by itself, or "").
void Recorder::finish(const std::string& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    on_ = false;
    // From here on start() accepts a new recording. The path and counters stay readable through
    // state().
    state_.recording = false;
    queue_.clear();
    if (!message.empty()) state_.message = message;
}

// See recorder.h.
RecordState Recorder::state() {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
}

}  // namespace senvora_view
