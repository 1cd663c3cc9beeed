#!/usr/bin/python3
"""Frame functions of the SenvoraSDK module on emulated boards.

1. The cost of Py_Senvora_readImage + Py_Senvora_del per frame, for three
   frame sizes: with five frames queued, each pair is timed on its own
   (time.perf_counter_ns), so the figure holds the two calls alone; the
   first pair after a capture is also reported apart (it is dearer).
2. The plain loop (captureImage, then readImage + del for every queued
   frame) per frame, for the same sizes: the median readImage + del inside
   it and the thread's CPU time per frame (capture included), so that a
   change in the read cannot hide cost in the capture.
3. Sustained capture from Python (captureImage, then readImage and del for
   every queued frame), in MB/s, best of three runs, to compare with the same
   loop in C (e2e_bench, e2e/usb3/yuv1080p/boards:1, best of three).
   With --capture-only, only this. With --once [SECONDS], one such run,
   printed as a JSON line: bench/run.sh alternates those with the C loop
   (bench/pairs.py), so that the two figures of a pair share the machine's
   state.

Needs the module and the emulator library on the path and the emulator's
preloads (bench/run.sh sets them). Writes a JSON summary to the file named by
the last argument, if any.
"""
import contextlib
import json
import statistics
import sys
import time

import SenvoraSDK as S
import senvora_emu

SIZES = [  # name, width, height, pixel bytes, format
    ("vga8", 640, 480, 1, S.FORMAT_MODE_RAW),
    ("yuv1080p", 1920, 1080, 1, S.FORMAT_MODE_YUV),
    ("raw4k16", 3840, 2160, 2, S.FORMAT_MODE_RAW),
]


def cfg_for(width, height, pixel_bytes, fmt):
    return {
        "u32CameraType": 1, "u32Width": width, "u32Height": height, "usbType": 0,
        "u8PixelBytes": pixel_bytes, "u16Vid": 0, "u32Size": 0, "u32I2cAddr": 0x36,
        "u8PixelBits": 8 * pixel_bytes, "emI2cMode": S.I2C_MODE_16_16,
        "emImageFmtMode": fmt, "u32TransLvl": 0,
    }


def open_board(bus, preset, width, height, pixel_bytes, fmt):
    bus.add_board(preset, width=width, height=height, pixel_bytes=pixel_bytes, format=fmt)
    status, handle, _ = S.Py_Senvora_open(cfg_for(width, height, pixel_bytes, fmt), 0)
    if status != S.USB_CAMERA_NO_ERROR:
        raise SystemExit("open failed: 0x%04X" % status)
    return handle


def fill_queue(handle, want=5, timeout=10.0):
    deadline = time.monotonic() + timeout
    while S.Py_Senvora_availableImage(handle) < want and time.monotonic() < deadline:
        S.Py_Senvora_captureImage(handle)
    return S.Py_Senvora_availableImage(handle)


@contextlib.contextmanager
def streaming_board(preset, width, height, pixel_bytes, fmt, warm_up=True):
    """A camera open on one emulated board and streaming (after one frame of
    warm-up, flushed, unless warm_up is false); ended and closed after."""
    with senvora_emu.Bus() as bus:
        h = open_board(bus, preset, width, height, pixel_bytes, fmt)
        try:
            S.Py_Senvora_beginCaptureImage(h)
            if warm_up:
                fill_queue(h, 1)
                S.Py_Senvora_flush(h)
            yield h
            S.Py_Senvora_endCaptureImage(h)
        finally:
            S.Py_Senvora_close(h)


def read_queued(h, clock=time.perf_counter_ns):
    """readImage + del of every queued frame, each pair timed on its own.
    Returns the cost in microseconds of each pair that delivered a frame,
    oldest first."""
    costs = []
    while S.Py_Senvora_availableImage(h) > 0:
        t0 = clock()
        status, data, cfg = S.Py_Senvora_readImage(h)
        S.Py_Senvora_del(h)
        t1 = clock()
        if status == S.USB_CAMERA_NO_ERROR:
            costs.append((t1 - t0) / 1000.0)
        del data, cfg
    return costs


def stand_in(template, buf):
    """What a frame read builds, in plain Python and without the module: a
    copy of a 12-entry dictionary, a view of a buffer, a 3-tuple."""
    return (0, memoryview(buf), dict(template))


def read_del_cost(preset, name, width, height, pixel_bytes, fmt, frames=300):
    """Median and 90th percentile of readImage + del, in microseconds; the
    first pair after a capture apart; and, after other captures, the first
    call of a plain-Python stand-in (no module code), so that the share of
    the interpreter's cold start in the first read shows."""
    template = dict(cfg_for(width, height, pixel_bytes, fmt))
    buf = bytes(4096)
    with streaming_board(preset, width, height, pixel_bytes, fmt, warm_up=False) as h:
        costs, firsts, stand_ins = [], [], []
        while len(costs) < frames:
            if fill_queue(h) == 0:
                raise SystemExit("no frame from the emulated board")
            batch = read_queued(h)
            costs += batch
            firsts += batch[:1]
            if fill_queue(h) == 0:
                raise SystemExit("no frame from the emulated board")
            t0 = time.perf_counter_ns()
            r = stand_in(template, buf)
            t1 = time.perf_counter_ns()
            del r
            stand_ins.append((t1 - t0) / 1000.0)
            read_queued(h)
    costs.sort()
    return {"frame": name, "bytes": width * height * pixel_bytes * (2 if fmt == S.FORMAT_MODE_YUV else 1),
            "median_us": statistics.median(costs), "p90_us": costs[len(costs) * 9 // 10],
            "first_after_capture_median_us": statistics.median(firsts),
            "stand_in_after_capture_median_us": statistics.median(stand_ins), "frames": len(costs)}


def loop_cost(preset, name, width, height, pixel_bytes, fmt, seconds=2.0):
    """readImage + del (median, us) and thread CPU per frame (us) of the
    plain capture loop."""
    with streaming_board(preset, width, height, pixel_bytes, fmt) as h:
        costs = []
        c0 = time.thread_time_ns()
        t0 = time.monotonic()
        while time.monotonic() - t0 < seconds:
            S.Py_Senvora_captureImage(h)
            costs += read_queued(h)
        frames = len(costs)
        cpu = time.thread_time_ns() - c0
    return {"frame": name, "read_del_median_us": statistics.median(costs) if costs else 0,
            "thread_cpu_per_frame_us": cpu / 1000.0 / frames if frames else 0, "frames": frames}


def capture_rate(preset, width, height, pixel_bytes, fmt, seconds=3.0):
    """Frames/s and MB/s of the plain capture loop written in Python."""
    with streaming_board(preset, width, height, pixel_bytes, fmt) as h:
        frames = nbytes = 0
        t0 = time.monotonic()
        c0 = time.process_time()
        while time.monotonic() - t0 < seconds:
            S.Py_Senvora_captureImage(h)
            while S.Py_Senvora_availableImage(h) > 0:
                status, data, cfg = S.Py_Senvora_readImage(h)
                if status == S.USB_CAMERA_NO_ERROR:
                    frames += 1
                    nbytes += cfg["u32Size"]
                S.Py_Senvora_del(h)
        wall = time.monotonic() - t0
        cpu = time.process_time() - c0
    return {"frames_per_s": frames / wall, "MBps": nbytes / wall / 1e6,
            "process_cpu_s_per_GB": cpu / (nbytes / 1e9) if nbytes else 0}


def best_capture():
    # Best of three: the machine is shared, as for the C figure it is compared with.
    c = max((capture_rate("usb3", 1920, 1080, 1, S.FORMAT_MODE_YUV) for _ in range(3)),
            key=lambda r: r["MBps"])
    print("capture from Python, usb3 yuv1080p: %.1f frames/s, %.1f MB/s, %.2f CPU s/GB"
          % (c["frames_per_s"], c["MBps"], c["process_cpu_s_per_GB"]))
    return c


def main(argv):
    if argv[:1] == ["--once"]:
        # One capture run, its figures as a JSON line (for bench/pairs.py).
        r = capture_rate("usb3", 1920, 1080, 1, S.FORMAT_MODE_YUV, float(argv[1]) if len(argv) > 1 else 3.0)
        print(json.dumps(r))
        return 0
    args = [a for a in argv if a != "--capture-only"]
    out = {"read_del": [], "loop": [], "capture": {}}
    if "--capture-only" not in argv:
        for size in SIZES:
            r = read_del_cost("usb3", *size)
            out["read_del"].append(r)
            print("readImage+del  %-9s %9d bytes: median %.2f us, p90 %.2f us, first read after a capture"
                  " %.2f us, plain-Python stand-in after a capture %.2f us (%d frames)"
                  % (r["frame"], r["bytes"], r["median_us"], r["p90_us"], r["first_after_capture_median_us"],
                     r["stand_in_after_capture_median_us"], r["frames"]))
        for size in SIZES:
            r = loop_cost("usb3", *size)
            out["loop"].append(r)
            print("capture loop   %-9s: readImage+del median %.2f us, thread CPU %.1f us per frame (%d frames)"
                  % (r["frame"], r["read_del_median_us"], r["thread_cpu_per_frame_us"], r["frames"]))
    out["capture"] = best_capture()
    if args:
        with open(args[-1], "w") as f:
            json.dump(out, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
