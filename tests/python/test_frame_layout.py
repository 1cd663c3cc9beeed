"""The package's frame arrays against the layout table every layer shares
(tests/data/frame_layouts.txt), and the doubled formats' two pictures as an
emulated board sends them."""
import os

import numpy as np
import pytest

import senvora
from senvora._formats import layout
from senvora._native import FrameLayout, frame_layout

TABLE = os.path.join(os.environ.get("SENVORA_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..")),
                     "tests", "data", "frame_layouts.txt")


def table():
    rows = []
    with open(TABLE) as f:
        for line in f:
            if line.strip() and not line.startswith("#"):
                n = [int(v) for v in line.split()]
                rows.append((tuple(n[:5]), FrameLayout(*n[5:])))
    return rows


@pytest.mark.parametrize("cfg, want", table(), ids=lambda v: "x".join(map(str, v)) if isinstance(v, tuple) else "")
def test_layout_table(cfg, want):
    fmt, w, h, pb, size = cfg
    got = frame_layout(fmt, w, h, pb, size)
    assert got == want
    dtype, shape = layout(fmt, w, h, pb)
    if want.planes:
        assert shape == (want.height, want.width) + ((want.samples_per_pixel,) if want.samples_per_pixel > 1 else ())
        assert dtype.itemsize == want.sample_bytes
        assert int(np.prod(shape)) * dtype.itemsize == want.length
    else:
        assert shape == ()


@pytest.mark.parametrize("fmt", [senvora.Format.RAW_D, senvora.Format.MON_D])
def test_doubled_formats_are_two_pictures_side_by_side(bus, fmt):
    w, h = 64, 48
    board = bus.add_board("usb2")
    board.set_format(w, h, 1, int(fmt))
    with senvora.Camera(width=w, height=h, format=fmt, pixel_bytes=1) as cam:
        a = cam.frame().array
    assert a.shape == (h, 2 * w)
    # Below the frame-number box the emulated board's right picture runs its
    # horizontal gradient the other way: each row is left | right, so the
    # left half rises where the right half falls.
    row = a[h - 2].astype(int)
    left, right = row[:w:2], row[w::2]  # even columns (the red samples of RAW_D)
    if fmt == senvora.Format.RAW_D:
        assert np.all(np.diff(left) > 0) and np.all(np.diff(right) < 0)
    else:
        assert left[-1] > left[0] and right[0] > right[-1]
