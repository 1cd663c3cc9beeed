"""Checks of the arguments the frame calls take (Camera.frame, frames,
on_frame, aframes): a timeout, a frame count and a queue depth, each refused
with a message that names what was given."""
import math
import numbers
from typing import Any, Optional


def check_timeout(timeout: Any) -> float:
    """timeout as seconds: a real number, 0 or more (math.inf: no limit).
    ValueError for NaN and negative values, TypeError for non-numbers."""
    if isinstance(timeout, bool) or not isinstance(timeout, numbers.Real):
        raise TypeError("timeout must be a number of seconds, not %s" % type(timeout).__name__)
    t = float(timeout)
    if math.isnan(t) or t < 0:
        raise ValueError("timeout must be 0 or more seconds, got %r" % timeout)
    return t


def check_count(n: Any) -> Optional[int]:
    """n as a frame count: None (no end) or a whole number, 0 or more.
    ValueError for anything else (2.5, -1, NaN, True)."""
    if n is None:
        return None
    if isinstance(n, bool) or not isinstance(n, numbers.Integral):
        raise ValueError("the number of frames must be a whole number or None, got %r" % (n,))
    if n < 0:
        raise ValueError("the number of frames must be 0 or more, got %d" % n)
    return int(n)


def check_queue(depth: Any) -> int:
    """depth as the frames a delivery queue holds: a whole number, 1 or
    more. ValueError for anything else (0, 2.5, True)."""
    if isinstance(depth, bool) or not isinstance(depth, int) or depth < 1:
        raise ValueError("queue must be a whole number of frames, 1 or more, got %r" % (depth,))
    return depth
