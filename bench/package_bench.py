#!/usr/bin/python3
"""Frames from the senvora package on an emulated board: the frames()
iterator (a Frame per frame, its slot released when the next is asked for)
over a running stream, usb3 1920 x 1080 YUV, in frames/s and MB/s, best of
three runs; bench/run.sh pairs each run with the C capture loop
(e2e/usb3/yuv1080p/boards:1) and reports the ratio. With --array, each
frame's numpy array is also built (no copy). With --once [SECONDS], one run,
printed as a JSON line (for bench/pairs.py).

Needs SenvoraSDK, the package and the emulator library on the path and the
emulator's preloads (bench/run.sh sets them). Writes a JSON summary to the
file named by the last argument, if any.
"""
import json
import sys
import time

import senvora
import senvora_emu

WIDTH, HEIGHT = 1920, 1080


def frames_rate(seconds=3.0, with_array=False):
    """frames/s and MB/s of `for frame in cam.frames()` over a running stream."""
    with senvora_emu.Bus() as bus:
        bus.add_board("usb3", width=WIDTH, height=HEIGHT, pixel_bytes=1, format=int(senvora.Format.YUV))
        with senvora.Camera(width=WIDTH, height=HEIGHT, format="yuv", i2c_mode="16_16") as cam, cam.stream():
            cam.frame().release()  # warm-up
            frames = nbytes = 0
            t0 = time.monotonic()
            c0 = time.process_time()
            for frame in cam.frames():
                if with_array:
                    frame.array
                frames += 1
                nbytes += frame.size
                if time.monotonic() - t0 >= seconds:
                    break
            wall = time.monotonic() - t0
            cpu = time.process_time() - c0
    return {"frames_per_s": frames / wall, "MBps": nbytes / wall / 1e6,
            "process_cpu_s_per_GB": cpu / (nbytes / 1e9) if nbytes else 0}


def main(argv):
    if "--once" in argv:
        # One run, its figures as a JSON line (for bench/pairs.py).
        rest = argv[argv.index("--once") + 1:]
        print(json.dumps(frames_rate(float(rest[0]) if rest else 3.0, with_array="--array" in argv)))
        return 0
    args = [a for a in argv if not a.startswith("--")]
    best = max((frames_rate(with_array="--array" in argv) for _ in range(3)), key=lambda r: r["MBps"])
    print("senvora frames(), usb3 yuv1080p%s: %.1f frames/s, %.1f MB/s, %.2f CPU s/GB"
          % (" with arrays" if "--array" in argv else "", best["frames_per_s"], best["MBps"],
             best["process_cpu_s_per_GB"]))
    if args:
        with open(args[-1], "w") as f:
            json.dump({"capture": best}, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
