#!/usr/bin/python3
"""Where the first Py_Senvora_readImage + Py_Senvora_del after a capture
spends its cache misses: run under callgrind with its cache simulation
(bench/run.sh does), collecting only inside those two calls.

    python_first_read_profile.py first|queued FRAME ROUNDS

first:  each round captures until five frames are queued, reads the first
        (the read right after a capture) and flushes the rest.
queued: each round captures five frames and reads all five (one first
        read, four from the backlog).
FRAME is a name of python_bench.SIZES. The two runs' difference, per read,
is what a read from the backlog costs; the first run's figures per read
are the read right after a capture.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import SenvoraSDK as S  # noqa: E402
from python_bench import SIZES, fill_queue, streaming_board  # noqa: E402


def main(argv):
    mode, frame, rounds = argv[0], argv[1], int(argv[2])
    size = next(s for s in SIZES if s[0] == frame)
    with streaming_board("usb3", *size[1:]) as h:
        for _ in range(rounds):
            if fill_queue(h) == 0:
                raise SystemExit("no frame from the emulated board")
            reads = 1 if mode == "first" else 5
            for _ in range(reads):
                status, data, cfg = S.Py_Senvora_readImage(h)
                S.Py_Senvora_del(h)
                del data, cfg
            S.Py_Senvora_flush(h)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
