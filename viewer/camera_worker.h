// The camera thread of senvora-view: opens the board (and reopens it when it
// returns after an unplug), captures at the board's rate, and publishes the
// latest frame for the preview. Nothing waits on the preview: a frame is
// copied only when a reader asked for one since the last copy, at most at the
// preview rate (and at least every tenth of a second), into a free buffer of
// a small pool; when every buffer is held the frame is only counted. Latest
// wins, nothing queues.
//
// The worker's units: camera_worker.cpp (its life, loop and queue),
// worker_board.cpp (scan, open, close, unplug), worker_stream.cpp (capture,
// the preview copy, statistics), worker_operations.cpp (what a browser asks).
//
// Threads: one worker thread owns the stream and makes every capture and
// set-up call (open, start, stop, trigger mode, software trigger, board
// change, close); operations asked for by a browser are handed to it. The
// free calls that the library lets run beside capture (registers, controls)
// run on the caller's thread. What the library does not guarantee is kept
// by one lock, handleMutex_: no call on the handle may be in flight while
// Senvora_close frees it, and control calls do not overlap one another.
#ifndef SENVORA_VIEW_CAMERA_WORKER_H
#define SENVORA_VIEW_CAMERA_WORKER_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frame_image.h"
#include "options.h"
#include "recorder.h"

namespace senvora_view {

// The outcome of an operation asked for by a browser.
struct OpResult {
    bool ok = false;
    std::string status;   // the library's status name, when it gave one
    std::string message;  // for people: what happened and what to do
};

struct BoardEntry {
    int index = 0;
    std::string serial;   // "" when unreadable
    Uint8 raw[16] = {};   // the serial's bytes
};

struct ControlInfo {
    std::string func, name;
    Int64 min = 0, max = 0, def = 0, value = 0;
    Int32 step = 1;
    bool applied = false;  // value was set from a browser
};

// What the page shows about the camera, copied out under a lock.
struct CameraStatus {
    std::string state;       // opening, streaming, stopped, trigger, gone, permission, no-board, error
    std::string banner;      // "" or a message for people
    std::string bannerKind;  // "error" or "warning"
    int boardIndex = -1;
    std::string serial;
    int usbType = 0;
    bool running = true;     // the user wants frames
    bool trigger = false;    // trigger mode
    SenvoraCfg cfg{};
    Uint64 framesRead = 0;   // since the stream started
    Uint64 lastNumber = 0;
    Uint64 lastTime = 0;
    double fps = 0;
    SenvoraStreamStats stats{};
    std::map<std::string, Uint64> errors;  // capture statuses by name, since the stream started
    Uint64 controlsVersion = 0;  // counts the opens that (re)declared the controls
    // The library's recording of what the board sends (Senvora_setRecordFile).
    bool boardRecording = false;  // the open board records
    bool boardRecordArmed = false;  // a recording waits for the board's open
    std::string boardRecordFile;  // the file of the current or last recording ("" before the first)
    std::string boardRecordMessage;  // for people: why it did not start, or ""
};

class CameraWorker {
public:
    explicit CameraWorker(const Options& opt);
    ~CameraWorker();
    CameraWorker(const CameraWorker&) = delete;
    CameraWorker& operator=(const CameraWorker&) = delete;

    void start();
    void stop();

    // The newest published frame (null before the first).
    std::shared_ptr<const FrameCopy> latest();
    // Waits up to timeoutMs for a frame with seq above after and returns
    // it, or null on timeout or stop. Asks the worker for a fresh copy.
    std::shared_ptr<const FrameCopy> waitFrame(Uint64 after, int timeoutMs);

    CameraStatus status();
    std::vector<BoardEntry> boards(bool rescan);
    std::vector<ControlInfo> controls();
    Bayer bayer() const { return bayer_.load(); }
    void setBayer(Bayer b) { bayer_ = b; }

    OpResult setControl(const std::string& func, Int64 value);
    OpResult readRegister(Uint32 dev, Uint32 reg, int mode, Uint32& value);
    OpResult writeRegister(Uint32 dev, Uint32 reg, int mode, Uint32 value);
    OpResult setRunning(bool run);
    OpResult setTrigger(bool on);
    OpResult softTrigger();
    // Opens another board: the one with that serial when the page names one
    // (indices change when boards are replugged), else the one at index.
    OpResult selectBoard(int index, const std::string& serial = std::string());
    // Reopens the board with another image size, format and pixel size (the
    // register list and control values are applied again, as at every open).
    OpResult setImage(Uint32 width, Uint32 height, format_mode format, Uint8 pixelBytes);
    // Recording from the page (every delivered frame while it runs).
    Recorder& recorder() { return recorder_; }
    // Starts or ends the library's recording of what the board sends, into
    // a new file under the recording directory: the board is closed and
    // opened again recording (on), or without (off). A recording covers
    // one open: an unplug or a board or image change ends it. The status
    // tells how it went. Any thread but the worker; runs on the worker.
    OpResult setBoardRecording(bool on);

private:
    using Clock = std::chrono::steady_clock;

    void run();
    bool openBoard();
    void loadControls(SenvoraHandle h, std::string& warning);
    void closeBoard();
    void streamStep();
    void startStream();
    void stopStream();
    void handleCaptureStatus(Uint32 st);
    void readFrames();
    void publish(const SenvoraOutData& f);
    void refreshStats(bool force);
    bool boardPresent();
    void lostBoard(const std::string& why);
    void setBanner(const std::string& state, const std::string& kind, const std::string& text);
    void runQueued();
    OpResult onWorker(std::function<OpResult()> op);
    std::vector<BoardEntry> scan();

    const Options opt_;
    SenvoraCfg image_;                   // the configuration opens use: opt_.cfg, or the page's (worker thread)
    Recorder recorder_;
    std::atomic<Bayer> bayer_;
    std::thread thread_;
    std::atomic<bool> quit_{false};

    // The handle's life: held by every thread but the worker around its
    // calls on the handle, and by the worker while it publishes or closes it.
    std::mutex handleMutex_;
    SenvoraHandle handle_ = nullptr;     // worker writes (under handleMutex_) and reads; others read under it
    std::vector<Control> records_;       // the registered control records, alive while registered (worker)

    // Operations for the worker.
    std::mutex queueMutex_;
    std::condition_variable queueCv_;
    std::deque<std::function<void()>> queue_;

    // The published frame.
    std::mutex frameMutex_;
    std::condition_variable frameCv_;
    std::shared_ptr<FrameCopy> latest_;
    std::vector<std::shared_ptr<FrameCopy>> pool_;
    std::atomic<bool> wanted_{true};
    Uint64 seq_ = 0;
    Clock::time_point lastCopy_{};       // worker only, as the two below
    Clock::time_point lastTick_{};
    double budget_ = 1.0;                // preview copies allowed now

    // Status (statusMutex_) and the worker's own bookkeeping.
    std::mutex statusMutex_;
    CameraStatus status_;
    std::vector<BoardEntry> boards_;
    std::vector<ControlInfo> controls_;
    std::mutex scanMutex_;
    bool streaming_ = false;             // worker only: the library's stream is begun
    int wantIndex_ = 0;                  // worker only: the board to open
    std::string wantSerial_;             // worker only
    Clock::time_point nextOpen_{};
    Clock::time_point rateStart_{};
    Uint64 rateFrames_ = 0;
    Clock::time_point lastStats_{};
    Clock::time_point lastLenError_{};
    Clock::time_point lastGood_{};
    int restarts_ = 0;
    std::string boardRecordPath_;        // worker only: the file the next open records into, or ""
};

}  // namespace senvora_view

#endif
