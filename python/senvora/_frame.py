"""Frame: one frame lent by the camera, with its pixels as a numpy array."""
from typing import TYPE_CHECKING, Any, Dict, Optional

import numpy as np

from ._formats import Format, as_array
from ._native import frame_time_ns

if TYPE_CHECKING:
    from ._camera import Camera


class Frame:
    """One frame from the camera.

    Its bytes are not copied: `data` and `array` show the frame's slot in
    the library's queue. The slot goes back to the camera when the frame is
    released (`release()`, the end of a `with frame:` block, or the camera
    moving on to the next frame); `data` and `array` stay valid after that
    and keep showing this frame's bytes (before the library refills a slot
    whose memory a frame still references, it gives the slot fresh memory).

    Attributes:
        counter: this frame's number among the frames the camera delivered
            since its stream started (0, 1, 2, ...; lost frames take no
            number, Camera.stats counts them).
    """

    __slots__ = ("_camera", "_data", "_cfg", "_array", "counter", "_held")

    def __init__(self, camera: "Optional[Camera]", data: memoryview, cfg: Dict[str, int], counter: int) -> None:
        self._camera = camera
        self._data = data
        self._cfg = cfg
        self._array: Optional[np.ndarray] = None
        self.counter = counter
        self._held = camera is not None

    @property
    def data(self) -> memoryview:
        """The frame's bytes: a read-only memoryview of exactly `size` bytes."""
        return self._data

    @property
    def array(self) -> np.ndarray:
        """The frame's pixels as a read-only numpy array over the frame's
        bytes (no copy): RAW and MON (H, W) uint8, or uint16 with 2 bytes
        per pixel; RAW_D and MON_D (H, 2W), the two pictures side by side;
        YUV (H, W, 2) uint8; RGB565 (H, W) uint16; JPEG and statistics
        frames 1-D uint8 of exactly the frame's bytes. A frame shorter than
        its format (delivered with force_read) is 1-D uint8."""
        a = self._array
        if a is None:
            c = self._cfg
            a = self._array = as_array(self._data, c["emImageFmtMode"], c["u32Width"], c["u32Height"],
                                       c["u8PixelBytes"])
        return a

    @property
    def timestamp_ns(self) -> int:
        """When the frame was taken, in nanoseconds since 1970-01-01 UTC (the
        host's clock, or the board's own for boards that stamp their frames);
        0 when the board gives no time stamp."""
        return frame_time_ns(self._cfg.get("u64Time", 0))

    @property
    def format(self) -> Format:
        """The frame's format (Format.STATS for statistics frames)."""
        try:
            return Format(self._cfg["emImageFmtMode"])
        except ValueError:
            return self._cfg["emImageFmtMode"]  # type: ignore[return-value]

    @property
    def size(self) -> int:
        """Number of valid bytes in the frame."""
        return len(self._data)

    @property
    def width(self) -> int:
        """Configured width in pixels."""
        return self._cfg["u32Width"]

    @property
    def height(self) -> int:
        """Configured height in pixels."""
        return self._cfg["u32Height"]

    @property
    def pixel_bytes(self) -> int:
        """Configured bytes per pixel."""
        return self._cfg["u8PixelBytes"]

    @property
    def config(self) -> Dict[str, int]:
        """The frame's configuration as the library reports it (a copy of the
        SenvoraSDK frame dictionary)."""
        return dict(self._cfg)

    @property
    def released(self) -> bool:
        """Whether the frame's slot has gone back to the camera."""
        return not self._held

    def release(self) -> None:
        """Gives the frame's slot back to the camera (once; later calls do
        nothing). `data` and `array` stay readable."""
        if self._held:
            self._held = False
            cam, self._camera = self._camera, None
            if cam is not None:
                cam._release(self)

    def __enter__(self) -> "Frame":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.release()

    def __repr__(self) -> str:
        return "<senvora.Frame #%d %s %dx%d, %d bytes%s>" % (
            self.counter, getattr(self.format, "name", self.format), self.width, self.height, self.size,
            ", released" if not self._held else "")
