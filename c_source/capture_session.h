/* The capture life cycle of one camera: one atomic word, changed only by
 * compare-and-swap in capture_session.cpp, that says what the camera's
 * stream is doing and which call may touch it.
 *
 * States (the low three bits):
 *   Closed     no board bound (a new camera, after close)
 *   Open       a board bound, no transfer submitted
 *   Streaming  free-running capture begun (beginCapture, shot, the
 *              continuous single frame)
 *   Triggered  the one-shot ring of the trigger mode armed
 *   Stopping   the ring's transfers are being cancelled
 *   Failed     a transfer failed or the board went away: completed buffers
 *              are still decoded, nothing is resubmitted
 *
 * Beside the state the word carries:
 *   Held       Streaming or Triggered, but the ring is not pumped between
 *              calls (after shot, after a triggered single frame): a plain
 *              capture call reports the stream stopped
 *   InCapture  a capture call (captureImage, shot, getSingleFrame) runs
 *   Owned      a set-up call (beginCapture, endCapture, setCamCfg, setMode,
 *              close) runs
 *   Yield      a set-up call waits for the capture call to step aside
 *   StopAsked  ... and it is a stop or a close: the capture call ends with
 *              USB_CAMERA_INTERRUPTED
 *   Interrupt  Senvora_interruptCapture: the capture call in flight (or the
 *              next one) ends with USB_CAMERA_INTERRUPTED
 *   Single     a continuous single frame runs (counter gaps not counted)
 *   Trigger    external-trigger mode selected (setMode 1)
 *   cause      why the stream stopped by itself (RingStop, transfer_ring.h)
 *
 * No lock: a set-up call that finds a capture call in flight asks it to step
 * aside (Yield, and an interruption of libusb's event wait) and waits for the
 * InCapture bit to clear; a capture call that finds a set-up call running is
 * refused with USB_CAMERA_CAPTURE_BUSY_ERROR, as is a set-up call that finds
 * another one running (close excepted: it waits for its turn). */
#ifndef SENVORA_CAPTURE_SESSION_H
#define SENVORA_CAPTURE_SESSION_H

#include <atomic>

#include "common.h"

class GjUsbCameraLib;

enum class CaptureState : Uint32 { Closed = 0, Open = 1, Streaming = 2, Triggered = 3, Stopping = 4, Failed = 5 };

/* The word itself; see the bits above. */
struct CaptureSession {
    std::atomic<Uint32> word{0};
};

/* ---- reading the word (any thread) ---- */

CaptureState session_state(const GjUsbCameraLib& cam);
/* Whether the ring runs: Streaming or Triggered, not Held. Transfers are
 * resubmitted and capture waits for data only then. */
bool session_running(const GjUsbCameraLib& cam);
/* Whether free-running capture counts as begun (Streaming, Held or not, or
 * Failed): beginCapture then does nothing. */
bool session_begun(const GjUsbCameraLib& cam);
/* Whether the one-shot ring of the trigger mode is set up. */
bool session_armed(const GjUsbCameraLib& cam);
/* Whether any transfer of the ring may be in flight or allocated for a
 * stream (every state but Closed and Open). */
bool session_has_ring(const GjUsbCameraLib& cam);
/* Whether the board's frame counter is to be checked: not in trigger mode
 * and not during a continuous single frame. */
bool session_counts_gaps(const GjUsbCameraLib& cam);
bool session_trigger_mode(const GjUsbCameraLib& cam);
/* The stop cause (a RingStop value). */
int session_cause(const GjUsbCameraLib& cam);

/* ---- transitions (the calling thread holds the camera: Owned or
 * InCapture, or the completion callback) ---- */

void session_opened(GjUsbCameraLib& cam);      /* Closed -> Open */
void session_begin(GjUsbCameraLib& cam);       /* -> Streaming, not Held, no cause */
void session_arm(GjUsbCameraLib& cam);         /* -> Triggered, not Held, no cause */
void session_hold(GjUsbCameraLib& cam);        /* Held on */
void session_resume(GjUsbCameraLib& cam);      /* Held off */
void session_stopping(GjUsbCameraLib& cam);    /* -> Stopping */
void session_stopped(GjUsbCameraLib& cam);     /* -> Open, not Held, no cause */
void session_disarmed(GjUsbCameraLib& cam);    /* -> Triggered and Held (transfers kept) */
void session_closed(GjUsbCameraLib& cam);      /* -> Closed, every bit but Owned cleared */
/* A transfer failed or nothing can arrive any more: the cause is recorded
 * when it says more than the one there (RingStop order), and a Streaming
 * or Triggered ring (Held or not) becomes Failed. Any thread (the completion callback). */
void session_fail(GjUsbCameraLib& cam, int cause);
/* Replaces the cause by `to` if it is `from`. Returns whether it did. */
bool session_swap_cause(GjUsbCameraLib& cam, int from, int to);
void session_set_trigger_mode(GjUsbCameraLib& cam, bool on);
void session_set_single(GjUsbCameraLib& cam, bool on);

/* ---- who may touch the camera ---- */

/* A capture call begins: 0, USB_CAMERA_CAPTURE_BUSY_ERROR when another
 * capture call or a set-up call holds the camera, USB_CAMERA_INTERRUPTED
 * (the interrupt consumed, the camera not taken) when an interrupt waits. */
Uint32 session_capture_enter(GjUsbCameraLib& cam);
/* The capture call ends; the last access of the call to the camera. */
void session_capture_leave(GjUsbCameraLib& cam);

enum class SetUp { Plain, Stop, Close };
/* A set-up call begins: waits for a capture call in flight to step aside
 * (asking it to, and for Stop and Close to end as interrupted). Returns 0;
 * USB_CAMERA_CAPTURE_BUSY_ERROR when another set-up call runs (Close waits
 * for it instead). Not from inside a capture call's own thread (a log
 * handler). */
Uint32 session_setup_enter(GjUsbCameraLib& cam, SetUp kind);
void session_setup_leave(GjUsbCameraLib& cam);

/* What a capture call waiting for data is asked: 0 nothing;
 * kSessionStepAside a set-up call waits for it (return the result so far);
 * USB_CAMERA_INTERRUPTED an interrupt (consumed here), a stop or a close. */
constexpr Uint32 kSessionStepAside = 1;
Uint32 session_asked(GjUsbCameraLib& cam);

/* Senvora_interruptCapture: one atomic or; async-signal-safe. */
void session_interrupt(GjUsbCameraLib& cam);

/* Whether a capture result word is a status rather than a frame count
 * (Senvora_isCaptureStatus, common.h). */
inline bool capture_result_is_status(Uint32 r) { return Senvora_isCaptureStatus(r) != 0; }

#endif
