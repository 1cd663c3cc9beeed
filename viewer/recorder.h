// Recording from the page: every frame the board delivers while recording,
// written as a PNG sequence (JPEG frames as they come, .jpg) into a new
// directory under the viewer's --record-dir. The camera thread only copies
// a frame into a small queue; a writer thread of the recorder's own encodes
// and writes. When the writer falls behind the queue's frames, a frame is
// dropped and counted; a recording ends by itself at --record-max frames or
// at a write error (both told in its state).
#ifndef SENVORA_VIEW_RECORDER_H
#define SENVORA_VIEW_RECORDER_H

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "frame_image.h"

namespace senvora_view {

// What the page shows of the recording.
struct RecordState {
    bool recording = false;
    std::string path;        // the directory of the current or last recording ("" before the first)
    Uint64 written = 0;      // frames written
    Uint64 dropped = 0;      // frames not written: the writer was behind, or the frame has no picture
    Uint64 bytes = 0;        // bytes written
    Uint32 width = 0, height = 0;
    std::string message;     // for people: why it stopped, or ""
};

// dir/senvora_SERIAL_YYYYMMDD-HHMMSS (local time; the serial reduced to
// letters, digits, '-' and '_', "board" when empty): the name of a
// recording made now, without an extension. Any thread.
std::string recordingStem(const std::string& dir, const std::string& serial);

class Recorder {
public:
    // Recordings go into new directories under dir; each ends at maxFrames.
    Recorder(std::string dir, Uint64 maxFrames);
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Starts a recording into dir/senvora_SERIAL_YYYYMMDD-HHMMSS (false and
    // the reason when the directory cannot be made, or one runs already).
    // Any thread.
    bool start(const std::string& serial, std::string& message);
    // Ends the recording once the queued frames are written. Any thread.
    void stop();
    // Offers one delivered frame: copies it when recording, else returns
    // at once. Camera thread.
    void offer(const SenvoraOutData& f);
    RecordState state();

private:
    void write();
    bool writeOne(const FrameCopy& f, std::string& error);
    void finish(const std::string& message);

    const std::string dir_;
    const Uint64 maxFrames_;
    std::atomic<bool> on_{false};   // recording: offer copies (read without the lock)
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<FrameCopy> queue_;   // copies waiting for the writer
    bool stopping_ = false;
    RecordState state_;
    Uint64 accepted_ = 0;           // frames queued in this recording
    std::thread writer_;
};

}  // namespace senvora_view

#endif
