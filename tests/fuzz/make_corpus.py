#!/usr/bin/python3
"""Writes the hand-made seed inputs of the assembler fuzz targets into
tests/fuzz/corpus/<target>/, one file per situation it covers. The byte layout
follows the harness in assembler_harness.h (settings first, then operations).
Inputs found by fuzzing are added to the same directories by hand; this
script only rewrites the files it names."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

RAW, RGB, YUV, JPG, MON, RAW_D, MON_D, BAD7, STATS = range(9)
FORCE, SHOT, SEEN, POLAR, STAMPED, WIDE = 1, 2, 4, 8, 16, 32
BUF_NATURAL, BUF_EXACT, BUF_SMALL, BUF_SHORT = 0, 64, 128, 192
OP_BUFFER, OP_FRAME, OP_FRAME_DELTA, OP_CONSUME, OP_FLUSH, OP_FORCE, OP_SHOT, OP_RESET = 0, 3, 4, 5, 6, 7, 8, 9
ODD_PACKETS = [0, 1, 10, 23, 24, 64, 1024, 16384]


def u16(v):
    return struct.pack(">H", v & 0xFFFF)


def u32(v):
    return struct.pack(">I", v & 0xFFFFFFFF)


def setup(fmt=RAW, flags=0, width=64, height=16, pixel_bytes=1, buf_arg=None, packet=None,
          frame_cnt=0, read=0, queued=0, acc=0):
    b = bytes([fmt, flags])
    if flags & WIDE:
        b += u32(width) + u32(height)
    else:
        b += u16(width - 1) + bytes([height - 1])
    b += bytes([pixel_bytes])
    mode = flags & 0xC0
    if mode == BUF_SMALL:
        b += u16(buf_arg - 1)
    elif mode == BUF_SHORT:
        b += bytes([buf_arg - 1])
    b += bytes([0 if packet is None else 224 + ODD_PACKETS.index(packet)])
    b += u16(frame_cnt) + bytes([read, queued]) + u16(acc)
    return b


TS = bytes(range(8))


# ---- marker framing operations ----

def m_frame(fill=0x41, delta=None, jpeg_len=None):
    op = bytes([OP_FRAME if delta is None else OP_FRAME_DELTA])
    if delta is not None:
        op += bytes([delta + 128])
    if jpeg_len is not None:
        op += u16(jpeg_len - 100)
    return op + bytes([fill]) + TS


def m_buffer(*chunks):
    return bytes([OP_BUFFER, len(chunks) - 1]) + b"".join(chunks)


def c_raw(data):
    return bytes([0, len(data)]) + data


def c_packets(n, fill=0x42):
    return bytes([1, n - 1, fill])


def c_bytes(n, fill=0x43):
    return bytes([2]) + u16(n) + bytes([fill])


def c_marker(counter, last=0, stats_kind=None):
    if stats_kind is None:
        return bytes([3, 0]) + u16(counter) + u16(last) + TS
    return bytes([3, 250]) + u16(counter) + u16(last) + bytes([stats_kind - 1]) + TS


def c_next_marker(last=0):
    return bytes([4]) + u16(last) + TS


SOI, EOI = bytes([5]), bytes([6])


# ---- header framing operations ----

def h_frame(fill=0x51, delta=None, jpeg_len=None):
    op = bytes([OP_FRAME if delta is None else OP_FRAME_DELTA])
    if delta is not None:
        op += bytes([delta + 128])
    if jpeg_len is not None:
        op += u16(jpeg_len - 100)
    return op + bytes([fill])


def h_packet(flags, fill=0x52, patches=(), header0=0x0C):
    b = bytes([flags, 0 if header0 == 0x0C else header0, fill, len(patches)])
    for p in patches:
        b += p
    return b


def p_soi(off):
    return bytes([0]) + u16(off)


def p_eoi(from_end):
    return bytes([1]) + u16(from_end - 2)


def h_buffer(packets, last_len=None):
    """packets: list of h_packet byte strings; last_len: None for a full last packet."""
    b = bytes([OP_BUFFER, len(packets) - 1])
    for i, p in enumerate(packets):
        if i == len(packets) - 1:
            b += bytes([0]) if last_len is None else bytes([200]) + u16(last_len - 1)
        b += p
    return b


def consume(n):
    return bytes([OP_CONSUME, n])


MARKER = {
    "marker_regular_frames": setup() + m_frame() * 3 + consume(6) + m_frame(),
    "marker_padded_last_packet": setup(width=333, height=77, fmt=YUV) + m_frame() * 2,
    "marker_short_frame_dropped": setup() + m_frame(delta=-1) + m_frame(),
    "marker_short_frame_forced": setup(flags=FORCE) + m_frame(delta=-1) + m_frame(delta=+1) + m_frame(),
    "marker_long_frame_forced_exact_slot": setup(flags=FORCE | BUF_EXACT) + m_frame(delta=+100) + m_frame(),
    "marker_stats_overrun": setup(flags=BUF_SMALL, buf_arg=600) +
        m_buffer(c_packets(3), c_marker(0, last=0, stats_kind=1)) + m_frame(),
    "marker_stats_overrun_forced": setup(flags=FORCE | BUF_SMALL, buf_arg=600) +
        m_buffer(c_packets(3), c_marker(0, last=0, stats_kind=7)),
    "marker_overrun_at_buffer_end": setup(flags=BUF_SMALL, buf_arg=1000) + m_buffer(c_packets(4)) + m_frame(),
    "marker_overrun_at_buffer_end_forced": setup(flags=FORCE | BUF_SMALL, buf_arg=1000) +
        m_buffer(c_packets(4)) + m_buffer(c_packets(1), c_next_marker()),
    "marker_queue_full": setup() + m_frame() * 7 + consume(2) + m_frame() * 2 + bytes([OP_FLUSH]) + m_frame(),
    "marker_queue_full_at_start": setup(read=3, queued=5, acc=100) + m_frame() + m_buffer(c_packets(2), c_next_marker()),
    "marker_counter_gap": setup(flags=SEEN, frame_cnt=5) +
        m_buffer(c_packets(2), c_marker(7)) + m_buffer(c_packets(2), c_marker(8)),
    "marker_counter_wrap": setup(flags=SEEN, frame_cnt=0xFFFF) + m_buffer(c_packets(2), c_marker(0)),
    "marker_counter_gap_single_frame_mode": setup(flags=SEEN | SHOT, frame_cnt=5) + m_buffer(c_packets(2), c_marker(9)),
    "marker_two_frames_one_buffer": setup() +
        m_buffer(c_packets(2), c_next_marker(), c_packets(2), c_marker(2)),
    "marker_unaligned_signature": setup() +
        m_buffer(c_bytes(100), c_raw(bytes([1, 2, 3, 4, 5, 6, 7, 8, 9, 0xAA]) + bytes(20)), c_packets(1)),
    "marker_only_packet_completes_frame": setup(acc=1024) + m_buffer(c_next_marker()),
    "marker_last_number_beyond_packet": setup(flags=FORCE) + m_buffer(c_packets(2), c_next_marker(last=0xFFFF)),
    "marker_padding_beyond_frame": setup(flags=FORCE) + m_buffer(c_next_marker(last=1)),
    "marker_jpeg_with_filler": setup(fmt=JPG, width=256, height=64) + m_frame(jpeg_len=3000) + m_frame(jpeg_len=100),
    "marker_jpeg_without_markers": setup(fmt=JPG) + m_buffer(c_packets(3), c_next_marker()),
    "marker_jpeg_tiny": setup(fmt=JPG) + m_buffer(SOI, c_next_marker(last=2)) + m_buffer(c_next_marker(last=1)),
    "marker_stamped_board_time": setup(flags=STAMPED) + m_frame() * 2,
    "marker_unknown_format_forced": setup(fmt=BAD7, flags=FORCE) + m_frame() + m_buffer(c_packets(1), c_next_marker()),
    "marker_stats_format_configured": setup(fmt=STATS) + m_buffer(c_packets(1), c_next_marker()),
    "marker_zero_pixel_bytes": setup(pixel_bytes=0, flags=FORCE) + m_buffer(c_packets(1), c_next_marker()),
    "marker_wrapping_geometry": setup(flags=WIDE | FORCE | BUF_SMALL, width=0x10000, height=0x10000, buf_arg=4096) +
        m_buffer(c_next_marker()) + m_buffer(c_packets(20), c_next_marker()),
    "marker_double_frames_raw_d": setup(fmt=RAW_D, pixel_bytes=2, width=40, height=10) + m_frame() * 2,
    "marker_reset_mid_frame": setup() + m_buffer(c_packets(1)) + bytes([OP_RESET]) + m_frame(),
}
for p in ODD_PACKETS:
    MARKER["marker_packet_size_%d" % p] = setup(packet=p, flags=FORCE) + m_buffer(
        c_packets(3), c_next_marker(), c_bytes(7), c_marker(3, last=5)) + m_frame()

HEADER = {
    "header_regular_frames": setup() + h_frame() * 3 + consume(6) + h_frame(),
    "header_multi_packet_frames": setup(width=200, height=100, pixel_bytes=2) + h_frame() * 2,
    "header_last_packet_short": setup(width=512, height=100) + h_frame() * 2,
    "header_short_frame_dropped": setup() + h_frame(delta=-1) + h_frame(),
    "header_short_frame_forced": setup(flags=FORCE) + h_frame(delta=-1) + h_frame(delta=+1) + h_frame(),
    "header_new_frame_before_end_dropped": setup() + h_buffer([h_packet(1)], last_len=5016) +
        h_buffer([h_packet(0)], last_len=1040) + h_frame(),
    "header_new_frame_before_end_forced": setup(flags=FORCE) + h_buffer([h_packet(1)], last_len=5016) +
        h_buffer([h_packet(0)], last_len=1040),
    "header_payload_overrun": setup(flags=BUF_SMALL, buf_arg=3000) + h_buffer([h_packet(1), h_packet(3)]) + h_frame(),
    "header_payload_overrun_forced": setup(flags=FORCE | BUF_SMALL, buf_arg=3000) +
        h_buffer([h_packet(1), h_packet(1), h_packet(3)]),
    "header_not_a_header": setup() + h_buffer([h_packet(3, header0=0xF5)]) +
        h_buffer([h_packet(1), h_packet(3, header0=0xF5)]),
    "header_sixteen_bytes_or_less": setup() + h_buffer([h_packet(1)], last_len=16) + h_buffer([h_packet(1)], last_len=17),
    "header_trailing_header_only": setup() + h_buffer([h_packet(1), h_packet(3)], last_len=16),
    "header_queue_full": setup() + h_frame() * 7 + consume(3) + h_frame() * 2,
    "header_queue_full_at_start": setup(read=2, queued=5) + h_frame() * 2,
    "header_first_frame_id_zero": setup() + h_buffer([h_packet(2)], last_len=1040),
    "header_jpeg_regular": setup(fmt=JPG) + h_frame(jpeg_len=20000) + h_frame(jpeg_len=900),
    "header_jpeg_start_after_filler": setup(fmt=JPG) +
        h_buffer([h_packet(3, fill=0x61, patches=[p_soi(3), p_eoi(10)])], last_len=2000),
    "header_jpeg_no_start": setup(fmt=JPG) + h_buffer([h_packet(3, fill=0x61, patches=[p_eoi(10)])], last_len=2000),
    "header_jpeg_start_at_window_edge": setup(fmt=JPG) +
        h_buffer([h_packet(3, fill=0x61, patches=[p_soi(255), p_eoi(4)])], last_len=2000) +
        h_buffer([h_packet(2, fill=0x61, patches=[p_soi(256), p_eoi(4)])], last_len=2000),
    "header_jpeg_end_outside_window": setup(fmt=JPG) +
        h_buffer([h_packet(3, fill=0x61, patches=[p_soi(0), p_eoi(1100)])], last_len=3000) +
        h_buffer([h_packet(3, fill=0x61, patches=[p_eoi(1000)])], last_len=3000),
    "header_jpeg_small_unsearched": setup(fmt=JPG) + h_buffer([h_packet(3, patches=[p_soi(0)])], last_len=916),
    "header_jpeg_soi_in_last_bytes": setup(fmt=JPG) + h_buffer([h_packet(3, patches=[p_soi(0)])], last_len=18),
    "header_unknown_format": setup(fmt=BAD7, flags=FORCE) + h_frame() + h_buffer([h_packet(2)], last_len=100),
    "header_wrapping_geometry": setup(flags=WIDE | FORCE | BUF_SMALL, width=0x8000, height=0x20000, buf_arg=4096) +
        h_buffer([h_packet(3)], last_len=16),
}


def write(target, cases):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    for name, data in cases.items():
        with open(os.path.join(d, name + ".bin"), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    write("fuzz_marker", MARKER)
    write("fuzz_header", HEADER)
