#!/usr/bin/python3
"""Live preview of a Senvora camera board.

Shows the frames in a window when a display exists (OpenCV's window when
python3-opencv is installed, else Tk from python3-tk), and saves them as
image files when there is none (or with --save).

    python3 examples/preview.py                      # board 0, 640 x 480 RAW
    python3 examples/preview.py -W 1280 -H 720 --regs sensor.txt
    python3 examples/preview.py --save -n 5          # no window: preview_0000.png ...

Without hardware:  PYTHONPATH=build/Python_SDK \\
    ./build/emulator/senvora-emu --board usb2 -- python3 examples/preview.py

A capture thread pumps the stream and copies each frame out of its slot
before releasing it; the window shows the newest frame.
"""
import argparse
import os
import queue
import sys
import threading
import time

import SenvoraSDK as sv

FORMATS = {"raw": sv.FORMAT_MODE_RAW, "mon": sv.FORMAT_MODE_MON, "rgb": sv.FORMAT_MODE_RGB,
           "yuv": sv.FORMAT_MODE_YUV, "jpg": sv.FORMAT_MODE_JPG}
STATUS_NAMES = {getattr(sv, n): n for n in dir(sv)
                if n.startswith("USB_") and n not in ("USB_1", "USB_2", "USB_3", "USB_3_2")}


def status_name(status):
    return STATUS_NAMES.get(status, hex(status))


def read_register_list(path):
    """(register, value) and ("delay", ms) entries of a register list file,
    the format of senvora-capture --regs (docs/capture-tool.md)."""
    steps = []
    with open(path) as f:
        for number, line in enumerate(f, 1):
            text = line.split("#", 1)[0].strip()
            if not text:
                continue
            if "=" in text:
                reg, val = (int(x.strip(), 0) for x in text.split("=", 1))
                steps.append((reg, val))
            elif text.startswith("delay"):
                steps.append(("delay", int(text[5:].strip().removesuffix("ms").strip(), 0)))
            else:
                raise SystemExit(f"{path}:{number}: expected 'REGISTER = VALUE' or 'delay MS'")
    return steps


def to_image(data, cfg):
    """The frame as (mode, width, height, bytes): mode "L" (8-bit grey),
    "RGB", or "JPEG" (bytes as they came)."""
    w, h, fmt = cfg["u32Width"], cfg["u32Height"], cfg["emImageFmtMode"]
    raw = bytes(data)
    if fmt == sv.FORMAT_MODE_JPG:
        return "JPEG", w, h, raw[:cfg["u32Size"]]
    if fmt in (sv.FORMAT_MODE_RGB, sv.FORMAT_MODE_YUV):
        import numpy as np
        px = np.frombuffer(raw, np.uint8, count=w * h * 2).reshape(h, w, 2).astype(np.int32)
        if fmt == sv.FORMAT_MODE_RGB:  # RGB565, low byte first
            p = px[..., 0] | (px[..., 1] << 8)
            rgb = np.stack([(p >> 11 & 31) * 255 // 31, (p >> 5 & 63) * 255 // 63, (p & 31) * 255 // 31], -1)
        else:  # YUYV
            y = px[..., 0]
            uv = px[..., 1].reshape(h, w // 2, 2) - 128
            u = np.repeat(uv[..., 0], 2, axis=1)
            v = np.repeat(uv[..., 1], 2, axis=1)
            rgb = np.stack([y + (1436 * v >> 10), y - ((352 * u + 731 * v) >> 10), y + (1815 * u >> 10)], -1)
        return "RGB", w, h, rgb.clip(0, 255).astype(np.uint8).tobytes()
    if cfg["u8PixelBytes"] == 2:  # 16-bit samples, low byte first: keep the top 8 significant bits
        shift = max(cfg["u8PixelBits"], 9) - 8
        samples = memoryview(raw).cast("H")[: w * h]
        return "L", w, h, bytes(min(s >> shift, 255) for s in samples)
    return "L", w, h, raw[: w * h]


def netpbm(mode, w, h, pixels):
    """PGM / PPM bytes, which Tk and every image viewer read without extra modules."""
    magic = b"P5" if mode == "L" else b"P6"
    return magic + b"\n%d %d\n255\n" % (w, h) + pixels


def save(path_base, image):
    """Saves as PNG when Pillow is installed, else as PGM/PPM; JPEG frames as .jpg."""
    mode, w, h, pixels = image
    if mode == "JPEG":
        path = path_base + ".jpg"
        with open(path, "wb") as f:
            f.write(pixels)
        return path
    try:
        from PIL import Image
        path = path_base + ".png"
        Image.frombytes(mode, (w, h), pixels).save(path)
    except ImportError:
        path = path_base + (".pgm" if mode == "L" else ".ppm")
        with open(path, "wb") as f:
            f.write(netpbm(mode, w, h, pixels))
    return path


class Camera:
    """Opens a board and streams on a thread of its own; frames() yields
    copies of the newest frames. stop() ends the stream and closes."""

    def __init__(self, args):
        cfg = {"u32CameraType": 0, "u32Width": args.width, "u32Height": args.height, "usbType": 0,
               "u8PixelBytes": args.pixel_bytes, "u16Vid": 0, "u32Size": 0, "u32I2cAddr": args.i2c_addr,
               "u8PixelBits": 8 * args.pixel_bytes, "emI2cMode": sv.I2C_MODE_16_16,
               "emImageFmtMode": FORMATS[args.format], "u32TransLvl": 0}
        count, indexes, serials = sv.Py_Senvora_scan()
        if count == 0 or count > 255:
            raise SystemExit("no board found")
        status, self.handle, self.cfg = sv.Py_Senvora_open(cfg, args.index)
        if status != sv.USB_CAMERA_NO_ERROR:
            sv.Py_Senvora_close(self.handle)
            hint = " (no permission? see docs/permissions.md)" if status == sv.USB_CAMERA_USB_CREATE_ERROR else ""
            raise SystemExit(f"cannot open board {args.index}: {status_name(status)}{hint}")
        for reg, val in read_register_list(args.regs) if args.regs else []:
            if reg == "delay":
                time.sleep(val / 1000)
            elif (status := sv.Py_Senvora_writeSensorReg(self.handle, reg, val)) != 0:
                self.stop()
                raise SystemExit(f"writing register {reg:#x} failed: {status_name(status)}")
        self.latest = queue.Queue(maxsize=2)
        self.running = True
        self.error = None
        self.thread = threading.Thread(target=self._pump, daemon=True)
        self.thread.start()

    def _pump(self):
        h = self.handle
        status = sv.Py_Senvora_beginCaptureImage(h)
        if status != 0:
            self.error = f"cannot start the stream: {status_name(status)}"
            self.running = False
            return
        while self.running:
            r = sv.Py_Senvora_captureImage(h)
            if r == sv.USB_CAMERA_USB_TASK_ERROR:
                sv.Py_Senvora_endCaptureImage(h)
                sv.Py_Senvora_beginCaptureImage(h)
            elif r > 255:
                print("capture:", status_name(r), file=sys.stderr)
            while sv.Py_Senvora_availableImage(h) > 0:
                status, data, cfg = sv.Py_Senvora_readImage(h)
                if status != 0:
                    break
                image = to_image(data, cfg)  # copies out of the slot
                sv.Py_Senvora_del(h)
                if self.latest.full():
                    try:
                        self.latest.get_nowait()  # show the newest, drop the older
                    except queue.Empty:
                        pass
                self.latest.put(image)
        sv.Py_Senvora_endCaptureImage(h)

    def next_frame(self, timeout):
        """The next frame image, or None after timeout seconds."""
        try:
            return self.latest.get(timeout=timeout)
        except queue.Empty:
            if self.error:
                raise SystemExit(self.error)
            return None

    def stop(self):
        self.running = False
        if hasattr(self, "thread"):
            self.thread.join()
        sv.Py_Senvora_close(self.handle)


def show_opencv(cam, args):
    import cv2
    import numpy as np
    shown = 0
    while args.frames == 0 or shown < args.frames:
        image = cam.next_frame(1.0)
        if image is None:
            continue
        mode, w, h, pixels = image
        if mode == "JPEG":
            img = cv2.imdecode(np.frombuffer(pixels, np.uint8), cv2.IMREAD_COLOR)
        elif mode == "L":
            img = np.frombuffer(pixels, np.uint8).reshape(h, w)
        else:
            img = cv2.cvtColor(np.frombuffer(pixels, np.uint8).reshape(h, w, 3), cv2.COLOR_RGB2BGR)
        if img is not None:
            cv2.imshow("Senvora preview (q to quit)", img)
        shown += 1
        if cv2.waitKey(1) & 0xFF in (ord("q"), 27):
            break
    cv2.destroyAllWindows()


def show_tk(cam, args):
    import tkinter as tk
    root = tk.Tk()
    root.title("Senvora preview (q to quit)")
    label = tk.Label(root)
    label.pack()
    status = tk.Label(root, anchor="w")
    status.pack(fill="x")
    root.bind("q", lambda e: root.destroy())
    root.bind("<Escape>", lambda e: root.destroy())
    state = {"shown": 0, "t0": time.monotonic()}

    def tick():
        image = cam.next_frame(0.0)
        if image is not None:
            mode, w, h, pixels = image
            if mode == "JPEG":
                try:
                    from PIL import Image, ImageTk
                    import io
                    photo = ImageTk.PhotoImage(Image.open(io.BytesIO(pixels)))
                except ImportError:
                    photo = None
            else:
                photo = tk.PhotoImage(data=netpbm(mode, w, h, pixels), format="PPM")
            if photo is not None:
                label.configure(image=photo)
                label.image = photo
            state["shown"] += 1
            fps = state["shown"] / max(time.monotonic() - state["t0"], 1e-6)
            status.configure(text=f"{w} x {h}  frame {state['shown']}  {fps:.1f} frames/s")
            if args.frames and state["shown"] >= args.frames:
                root.destroy()
                return
        root.after(10, tick)

    root.after(10, tick)
    root.mainloop()


def save_frames(cam, args):
    count = args.frames or 10
    saved = 0
    deadline = time.monotonic() + 10
    while saved < count and time.monotonic() < deadline:
        image = cam.next_frame(1.0)
        if image is None:
            continue
        path = save(f"{args.output}_{saved:04d}", image)
        print("saved", path)
        saved += 1
        deadline = time.monotonic() + 10
    if saved < count:
        raise SystemExit(f"only {saved} of {count} frames arrived")


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("-d", "--index", type=int, default=0, help="board index (see senvora-capture --list)")
    p.add_argument("-W", "--width", type=int, default=640)
    p.add_argument("-H", "--height", type=int, default=480)
    p.add_argument("-F", "--format", choices=sorted(FORMATS), default="raw")
    p.add_argument("-B", "--pixel-bytes", type=int, choices=(1, 2), default=1)
    p.add_argument("--i2c-addr", type=lambda s: int(s, 0), default=0x36, help="sensor I2C address")
    p.add_argument("-r", "--regs", help="sensor register list (senvora-capture format)")
    p.add_argument("-n", "--frames", type=int, default=0, help="stop after N frames (0: until closed)")
    p.add_argument("--save", action="store_true", help="save files instead of showing a window")
    p.add_argument("-o", "--output", default="preview", help="file name prefix when saving")
    args = p.parse_args()

    show = None
    if not args.save and (os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY")):
        try:
            import cv2  # noqa: F401
            show = show_opencv
        except ImportError:
            try:
                import tkinter
                tkinter.Tk().destroy()  # a display that Tk can open
                show = show_tk
            except Exception:
                show = None
    if show is None and not args.save:
        print("no display: saving frames instead", file=sys.stderr)

    cam = Camera(args)
    try:
        (show or save_frames)(cam, args)
    except KeyboardInterrupt:
        pass
    finally:
        cam.stop()


if __name__ == "__main__":
    main()
