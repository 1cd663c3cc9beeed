"""The library's lines in Python's logging: logger "senvora", repeats
collapsed, and the last frame length the library reported seen."""
import logging
import re
import threading
import time
from typing import Optional, Tuple

import SenvoraSDK as _sdk

logger = logging.getLogger("senvora")

# "USB_CAMERA_DATA_LEN_ERROR<TAB>RECEIVE_LENGTH:N": a frame of N bytes that
# its configuration does not have.
_RECEIVED = re.compile(r"RECEIVE_LENGTH:(\d+)")


class CollapseRepeats(logging.Filter):
    """Lets a line through once; the same line again (same level and text)
    is held back and counted, and one line "<line> (repeated N times in
    S s)" goes out when another line comes, or with the repeat that ends
    each `window` seconds (so a line the library writes 167 times a second
    shows once a second), or at exit. Also notes the received length of the library's
    length errors (received_length())."""

    def __init__(self, window: float = 1.0) -> None:
        super().__init__()
        self.window = window
        self._lock = threading.Lock()
        self._last: Optional[Tuple[int, str]] = None
        self._since = 0.0
        self._held = 0
        self.received: Optional[int] = None

    def filter(self, record: logging.LogRecord) -> bool:
        if getattr(record, "senvora_summary", False):
            return True
        text = record.getMessage()
        m = _RECEIVED.search(text)
        if m:
            self.received = int(m.group(1))
        key = (record.levelno, text)
        now = time.monotonic()
        with self._lock:
            repeat = key == self._last
            if repeat:
                self._held += 1
                if now - self._since < self.window:
                    return False
            # Another line, or a repeat once the window has passed: the
            # count so far goes out first.
            summary = self._summary(now)
            self._last, self._since = key, now
        if summary is not None:
            logger.handle(summary)
        return not repeat

    def flush(self) -> None:
        """Emits the count of the lines held back so far, if any."""
        with self._lock:
            summary = self._summary(time.monotonic())
            self._last = None
        if summary is not None:
            logger.handle(summary)

    def _summary(self, now: float) -> Optional[logging.LogRecord]:
        """The count line for the held-back repeats (None without any);
        resets the count. Lock held."""
        if not self._held or self._last is None:
            return None
        level, text = self._last
        record = logger.makeRecord(logger.name, level, "(senvora)", 0, "%s (repeated %d times in %.1f s)",
                                   (text, self._held, now - self._since), None)
        record.senvora_summary = True
        self._held = 0
        return record


collapse = CollapseRepeats()


def install() -> None:
    """Routes the library's lines into logger "senvora" (at import): a
    program that configures no logging sees none of them (a NullHandler
    keeps them from logging's last-resort output on stderr)."""
    if collapse not in logger.filters:
        logger.addFilter(collapse)
    if not any(isinstance(h, logging.NullHandler) for h in logger.handlers):
        logger.addHandler(logging.NullHandler())
    route = getattr(_sdk, "Py_Senvora_logToPython", None)
    if route is not None:
        route(True)
    import atexit
    atexit.register(collapse.flush)


def received_length() -> Optional[int]:
    """The length of the last frame the library reported as of the wrong
    length (any camera), None when it reported none."""
    return collapse.received
