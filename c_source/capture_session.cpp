// The capture life cycle: every change of a camera's session word
// (capture_session.h). Each transition is one compare-and-swap loop over the
// whole word, so bits owned by other threads (Interrupt from a signal
// handler, Yield from a set-up call, the cause from a completion) are never
// lost.
#include "capture_session.h"

#include <unistd.h>

#include <libusb.h>

#include "GjUsbCameraLib.h"
#include "transfer_ring.h"
#include "usb_context.h"

// The camera's session word. Friends of the camera, defined for this unit
// only: the transitions below are the word's one writer.
std::atomic<Uint32>& session_word(GjUsbCameraLib& cam) { return cam.session.word; }
const std::atomic<Uint32>& session_word(const GjUsbCameraLib& cam) { return cam.session.word; }

namespace {

constexpr Uint32 kStateMask = 0x7;
constexpr Uint32 kHeld = 1u << 3;
constexpr Uint32 kInCapture = 1u << 4;
constexpr Uint32 kOwned = 1u << 5;
constexpr Uint32 kYield = 1u << 6;
constexpr Uint32 kStopAsked = 1u << 7;
constexpr Uint32 kInterrupt = 1u << 8;
constexpr Uint32 kSingle = 1u << 9;
constexpr Uint32 kTrigger = 1u << 10;
constexpr Uint32 kCauseShift = 12;
constexpr Uint32 kCauseMask = 0x7u << kCauseShift;
// How often a set-up call looks whether the capture call has stepped aside.
constexpr useconds_t kTurnPollUs = 200;

inline Uint32 st(CaptureState s) { return Uint32(s); }
inline CaptureState state_of(Uint32 w) { return CaptureState(w & kStateMask); }
inline int cause_of(Uint32 w) { return int((w & kCauseMask) >> kCauseShift); }
inline Uint32 with_cause(Uint32 w, int cause) { return (w & ~kCauseMask) | (Uint32(cause) << kCauseShift); }

inline std::atomic<Uint32>& word(GjUsbCameraLib& cam) { return session_word(cam); }
inline Uint32 load(const GjUsbCameraLib& cam) { return session_word(cam).load(std::memory_order_acquire); }

// Applies f to the word until the compare-and-swap takes; f returns the new
// word. Returns the word it replaced.
template <class F>
Uint32 update(GjUsbCameraLib& cam, F f) {
    Uint32 cur = word(cam).load(std::memory_order_acquire);
    while (!word(cam).compare_exchange_weak(cur, f(cur), std::memory_order_acq_rel, std::memory_order_acquire)) {
    }
    return cur;
}

// The new state s, keeping the bits of other owners, with Held as given.
inline Uint32 to_state(Uint32 w, CaptureState s, bool held) {
    return (w & ~(kStateMask | kHeld)) | st(s) | (held ? kHeld : 0);
}

}  // namespace

CaptureState session_state(const GjUsbCameraLib& cam) { return state_of(load(cam)); }

bool session_running(const GjUsbCameraLib& cam) {
    const Uint32 w = load(cam);
    const CaptureState s = state_of(w);
    return (s == CaptureState::Streaming || s == CaptureState::Triggered) && !(w & kHeld);
}

bool session_begun(const GjUsbCameraLib& cam) {
    const CaptureState s = session_state(cam);
    return s == CaptureState::Streaming || s == CaptureState::Failed;
}

bool session_armed(const GjUsbCameraLib& cam) { return session_state(cam) == CaptureState::Triggered; }

bool session_has_ring(const GjUsbCameraLib& cam) {
    const CaptureState s = session_state(cam);
    return s != CaptureState::Closed && s != CaptureState::Open;
}

bool session_counts_gaps(const GjUsbCameraLib& cam) { return !(load(cam) & (kTrigger | kSingle)); }
bool session_trigger_mode(const GjUsbCameraLib& cam) { return load(cam) & kTrigger; }
int session_cause(const GjUsbCameraLib& cam) { return cause_of(load(cam)); }

void session_opened(GjUsbCameraLib& cam) {
    update(cam, [](Uint32 w) { return to_state(w, CaptureState::Open, false); });
}

void session_begin(GjUsbCameraLib& cam) {
    update(cam, [](Uint32 w) { return with_cause(to_state(w, CaptureState::Streaming, false), kRingRunning); });
}

void session_arm(GjUsbCameraLib& cam) {
    update(cam, [](Uint32 w) { return with_cause(to_state(w, CaptureState::Triggered, false), kRingRunning); });
}

void session_hold(GjUsbCameraLib& cam) {
    update(cam, [](Uint32 w) { return w | kHeld; });
}

void session_resume(GjUsbCameraLib& cam) {
    update(cam, [](Uint32 w) { return w & ~kHeld; });
}

void session_stopping(GjUsbCameraLib& cam) {
    update(cam, [](Uint32 w) { return to_state(w, CaptureState::Stopping, false); });
}

void session_stopped(GjUsbCameraLib& cam) {
    update(cam, [](Uint32 w) { return with_cause(to_state(w, CaptureState::Open, false), kRingRunning); });
}

void session_disarmed(GjUsbCameraLib& cam) {
    update(cam, [](Uint32 w) { return to_state(w, CaptureState::Triggered, true); });
}

void session_closed(GjUsbCameraLib& cam) {
    update(cam, [](Uint32 w) { return (w & kOwned) | st(CaptureState::Closed); });
}

void session_fail(GjUsbCameraLib& cam, int cause) {
    update(cam, [cause](Uint32 w) {
        if (cause > cause_of(w)) w = with_cause(w, cause);
        const CaptureState s = state_of(w);
        if (s == CaptureState::Streaming || s == CaptureState::Triggered)
            w = to_state(w, CaptureState::Failed, false);
        return w;
    });
}

bool session_swap_cause(GjUsbCameraLib& cam, int from, int to) {
    bool swapped = false;
    update(cam, [&](Uint32 w) {
        swapped = cause_of(w) == from;
        return swapped ? with_cause(w, to) : w;
    });
    return swapped;
}

// The two modes also fix whether the stream counts marker counter gaps as
// losses (StreamState::countsGaps): the board counts frames the host never
// asks for in either.
void session_set_trigger_mode(GjUsbCameraLib& cam, bool on) {
    update(cam, [on](Uint32 w) { return on ? w | kTrigger : w & ~kTrigger; });
    cam.streamState().countsGaps = session_counts_gaps(cam);
}

void session_set_single(GjUsbCameraLib& cam, bool on) {
    update(cam, [on](Uint32 w) { return on ? w | kSingle : w & ~kSingle; });
    cam.streamState().countsGaps = session_counts_gaps(cam);
}

// A capture call takes the camera unless a capture or set-up call holds it,
// or a set-up call waits for it (which it would otherwise starve). An
// interrupt made while no capture call ran ends this one before it starts,
// whatever the call would have done.
Uint32 session_capture_enter(GjUsbCameraLib& cam) {
    Uint32 cur = word(cam).load(std::memory_order_acquire);
    for (;;) {
        if (cur & (kInCapture | kOwned | kYield)) return USB_CAMERA_CAPTURE_BUSY_ERROR;
        if (cur & kInterrupt) {
            if (word(cam).compare_exchange_weak(cur, cur & ~kInterrupt, std::memory_order_acq_rel,
                                                std::memory_order_acquire))
                return USB_CAMERA_INTERRUPTED;
            continue;
        }
        if (word(cam).compare_exchange_weak(cur, cur | kInCapture, std::memory_order_acq_rel,
                                            std::memory_order_acquire))
            return USB_CAMERA_NO_ERROR;
    }
}

// The requests made of this call (Yield, StopAsked) end with it; an
// interrupt it did not consume stays for the next call.
void session_capture_leave(GjUsbCameraLib& cam) {
    update(cam, [](Uint32 w) { return w & ~(kInCapture | kStopAsked); });
}

// Takes the camera for a set-up call. While a capture call runs, raises
// Yield (and StopAsked for a stop or close) and wakes libusb's event wait,
// then waits for the capture call to leave; Yield keeps new capture calls
// out until the set-up call has the camera.
Uint32 session_setup_enter(GjUsbCameraLib& cam, SetUp kind) {
    Uint32 cur = word(cam).load(std::memory_order_acquire);
    bool woke = false;
    for (;;) {
        if (cur & kOwned) {
            if (kind != SetUp::Close) return USB_CAMERA_CAPTURE_BUSY_ERROR;
            usleep(kTurnPollUs);
            cur = word(cam).load(std::memory_order_acquire);
            continue;
        }
        if (cur & kInCapture) {
            const Uint32 ask = kYield | (kind == SetUp::Plain ? 0 : kStopAsked);
            if ((cur & ask) != ask) {
                if (!word(cam).compare_exchange_weak(cur, cur | ask, std::memory_order_acq_rel,
                                                     std::memory_order_acquire))
                    continue;
                cur |= ask;
            }
            if (!woke) {
                libusb_interrupt_event_handler(usb_context_of(cam));
                woke = true;
            }
            usleep(kTurnPollUs);
            cur = word(cam).load(std::memory_order_acquire);
            continue;
        }
        if (word(cam).compare_exchange_weak(cur, (cur | kOwned) & ~kYield, std::memory_order_acq_rel,
                                            std::memory_order_acquire))
            return USB_CAMERA_NO_ERROR;
    }
}

void session_setup_leave(GjUsbCameraLib& cam) {
    update(cam, [](Uint32 w) { return w & ~kOwned; });
}

Uint32 session_asked(GjUsbCameraLib& cam) {
    Uint32 cur = word(cam).load(std::memory_order_acquire);
    for (;;) {
        if (cur & kStopAsked) return USB_CAMERA_INTERRUPTED;
        if (cur & kInterrupt) {
            if (word(cam).compare_exchange_weak(cur, cur & ~kInterrupt, std::memory_order_acq_rel,
                                                std::memory_order_acquire))
                return USB_CAMERA_INTERRUPTED;
            continue;
        }
        return (cur & kYield) ? kSessionStepAside : 0;
    }
}

void session_interrupt(GjUsbCameraLib& cam) { word(cam).fetch_or(kInterrupt, std::memory_order_acq_rel); }
