/* Recording what a board sends: every bulk transfer's bytes and completion
 * time, every control request with its answer, and the board's
 * descriptors, into a file of the format in recording_format.h. Armed with
 * Senvora_setRecordFile for the next camera opened; that camera records
 * from its open to its close.
 *
 * A recorder is written from the threads that make requests and from the
 * one that handles libusb events at once: each record goes to the file in
 * one writev on a descriptor opened for appending, which the kernel
 * appends whole (the bytes of a transfer straight from its buffer); the
 * counters are atomics. No thread, no lock of the library's. */
#ifndef SENVORA_RECORDER_H
#define SENVORA_RECORDER_H

#include <libusb.h>

#include <cstdint>

struct SenvoraRecorder;

/* Takes the path armed by Senvora_setRecordFile (null when none: nothing is
 * recorded), so that only the next camera opened records. Any thread. */
char* senvora_recorder_take_armed();

/* Starts recording the board behind h into path (taken over and freed):
 * writes the file header and the device record (its descriptors read from
 * the board). Returns the recorder, or null after logging why the file
 * cannot be written. Caller's thread, at open. */
SenvoraRecorder* senvora_recorder_start(libusb_device_handle* h, char* path);

/* One control request and its result (bytes moved, or a libusb error);
 * data holds what was sent or received. Null recorder: nothing. Any thread. */
void senvora_recorder_control(SenvoraRecorder* rec, uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue,
                              uint16_t wIndex, uint16_t wLength, const uint8_t* data, int result);

/* One completed bulk transfer. Null recorder: nothing. libusb's event thread. */
void senvora_recorder_bulk(SenvoraRecorder* rec, const libusb_transfer* t);

/* Writes the end record, closes the file and frees rec (null: nothing).
 * Caller's thread, at close, after the last transfer completed. */
void senvora_recorder_finish(SenvoraRecorder* rec);

#endif
