// Capture demo: every attached board, a few sensor registers, N frames.
//
// For each board that Senvora_scan finds, the demo opens it with a 640 x 480
// RAW configuration (1 byte per pixel, sensor at I2C address 0x36 with 16-bit
// registers and values), writes a few sensor registers and reads them back,
// starts the stream, captures N frames and prints each one's size, timestamp
// and frame counter, then stops and closes. It checks as it goes: every frame
// has the configured size, timestamps do not go backwards, and the frame
// counter (the emulated board's test pattern carries it big-endian in the
// first 4 bytes of each frame) increases.
//
//   capture_demo [frames-per-board]        (default 10)
//
// Exit status 0 when every board behaved, 1 otherwise. Under the emulator:
//   ./build/emulator/senvora-emu --board usb2 --board usb3 -- ./build/examples/capture_demo
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "SenvoraLib.h"

namespace {

constexpr Uint32 kWidth = 640;
constexpr Uint32 kHeight = 480;
constexpr Uint32 kSensorAddr = 0x36;

struct RegWrite {
    Uint32 reg;
    Uint32 value;
};
// A few registers of a typical sensor setup: exposure, gain, mode.
constexpr RegWrite kSensorSetup[] = {{0x3500, 0x0001}, {0x3501, 0x0200}, {0x350A, 0x0040}, {0x0100, 0x0001}};

bool check(bool ok, const char* what, Uint32 status = 0) {
    if (!ok) std::printf("  FAILED: %s (status 0x%X %s)\n", what, status, Senvora_statusText(status));
    return ok;
}

Uint32 frame_counter(const SenvoraOutData* frame) {
    const Uint8* d = frame->pu8ImageData;
    if (frame->stImagePara.u32Size < 4) return 0;
    return (Uint32(d[0]) << 24) | (Uint32(d[1]) << 16) | (Uint32(d[2]) << 8) | d[3];
}

// Captures `frames` frames from an open, started camera. Returns false on
// the first check that fails.
bool stream_frames(SenvoraHandle cam, int frames, Uint32 expectedSize) {
    Uint64 lastTime = 0;
    Uint32 lastCounter = 0;
    int got = 0, attempts = 0;
    while (got < frames) {
        if (++attempts > frames * 50) return check(false, "frames keep failing");
        Uint32 r = Senvora_captureImage(cam);
        if (r == USB_CAMERA_USB_TASK_ERROR) return check(false, "capture stopped", r);
        if (r > 255) {
            std::printf("  capture: %s, going on\n", Senvora_statusText(r));
            continue;
        }
        while (got < frames && Senvora_availableImage(cam) > 0) {
            const SenvoraOutData* frame = nullptr;
            r = Senvora_readImage(cam, frame);
            if (!check(r == USB_CAMERA_NO_ERROR && frame, "read a queued frame", r)) return false;
            const Uint32 size = frame->stImagePara.u32Size;
            const Uint32 counter = frame_counter(frame);
            std::printf("  frame %2d: %u bytes, time %llu, counter %u\n", got, size,
                        static_cast<unsigned long long>(frame->u64Time), counter);
            bool ok = check(size == expectedSize, "frame size") &&
                      check(frame->u64Time >= lastTime, "timestamps in order") &&
                      check(got == 0 || counter > lastCounter, "frame counter increases");
            lastTime = frame->u64Time;
            lastCounter = counter;
            Senvora_del(cam);
            if (!ok) return false;
            got++;
        }
    }
    return true;
}

// Opens board `index`, sets it up, streams and closes. Returns true when
// every step behaved.
bool run_board(Uint32 index, const SenvoraIndexinfo& info, int frames) {
    char serial[17];
    for (int i = 0; i < 16; i++) serial[i] = std::isprint(info.u8SerialNum[i]) ? char(info.u8SerialNum[i]) : '.';
    serial[16] = '\0';
    std::printf("board %u, serial %s\n", index, serial);
    SenvoraCfg cfg;
    std::memset(&cfg, 0, sizeof cfg);
    cfg.u32Width = kWidth;
    cfg.u32Height = kHeight;
    cfg.u8PixelBytes = 1;
    cfg.u8PixelBits = 8;
    cfg.u32I2cAddr = kSensorAddr;
    cfg.emI2cMode = I2C_MODE_16_16;
    cfg.emImageFmtMode = FORMAT_MODE_RAW;

    SenvoraHandle cam = nullptr;
    Uint32 r = Senvora_open(cam, &cfg, info.u8UsbIndex);
    bool ok = check(r == USB_CAMERA_NO_ERROR, "open", r);
    if (ok) {
        Uint8 devType = 0, linkType = 0;
        Senvora_getUsbType(cam, &devType, &linkType);
        std::printf("  open: vendor 0x%04X, USB type %u, device USB%u on a USB%u link\n", cfg.u16Vid, cfg.usbType,
                    devType, linkType);
        for (const RegWrite& w : kSensorSetup) {
            Uint32 value = 0;
            r = Senvora_writeSensorReg(cam, w.reg, w.value);
            if (r == USB_CAMERA_NO_ERROR) r = Senvora_readSensorReg(cam, w.reg, &value);
            ok = check(r == USB_CAMERA_NO_ERROR && value == w.value, "sensor register write and read back", r) && ok;
        }
    }
    if (ok) {
        r = Senvora_beginCaptureImage(cam);
        ok = check(r == USB_CAMERA_NO_ERROR, "begin capture", r);
        if (ok) ok = stream_frames(cam, frames, kWidth * kHeight);
        Senvora_endCaptureImage(cam);
    }
    Senvora_close(cam);
    std::printf("  %s\n", ok ? "ok" : "FAILED");
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    const int frames = argc > 1 ? std::atoi(argv[1]) : 10;
    if (frames < 1) {
        std::fprintf(stderr, "usage: %s [frames-per-board]\n", argv[0]);
        return 2;
    }
    static SenvoraIndexinfo boards[255];  // one entry per board the scan may find
    const Uint32 n = Senvora_scan(boards);
    if (n > 255) {
        std::printf("scan failed: %s\n", Senvora_statusText(n));
        return 1;
    }
    std::printf("%u board(s) found\n", n);
    if (n == 0) return 1;
    bool ok = true;
    for (Uint32 i = 0; i < n; i++) ok = run_board(i, boards[i], frames) && ok;
    return ok ? 0 : 1;
}
