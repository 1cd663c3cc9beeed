"""The emulated board's Python API mirrors its C records by hand
(emulator/python/senvora_emu.py): every mirror must have the C record's
fields, in order, at the C offsets and sizes, and the C record no field the
mirror lacks.

The C side comes from two places that cannot drift together: the header's
own declarations (names, in order) and emu_layout_probe, built from the
header, which prints what the compiler made of them (offsets, sizes)."""
import ctypes
import os
import re
import subprocess

import pytest

import senvora_emu

PROBE = os.environ.get("SENVORA_EMU_LAYOUT_PROBE")
SOURCE_DIR = os.environ.get("SENVORA_SOURCE_DIR",
                            os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))

MIRRORS = {
    "senvora_emu_board_config": senvora_emu.BoardConfig,
    "senvora_emu_request": senvora_emu.Request,
    "senvora_emu_stream_state": senvora_emu.StreamState,
    "senvora_emu_clock": senvora_emu.Clock,
}


def header_fields():
    """Field names per typedef'd record of senvora_emu.h, in declaration order."""
    with open(os.path.join(SOURCE_DIR, "emulator", "senvora_emu.h")) as f:
        text = re.sub(r"/\*.*?\*/", "", f.read(), flags=re.S)
    records = {}
    for body, name in re.findall(r"typedef struct\s*\{(.*?)\}\s*(\w+)\s*;", text, flags=re.S):
        records[name] = [re.match(r".*?(\w+)\s*(\[[^\]]*\])?\s*$", decl.strip()).group(1)
                         for decl in body.split(";") if decl.strip()]
    return records


def probe_layout():
    """{record: (size, [(field, offset, size), ...])} as the compiler lays them out."""
    out = subprocess.run([PROBE], check=True, capture_output=True, text=True, timeout=60).stdout
    layout, current = {}, None
    for line in out.splitlines():
        kind, name, *nums = line.split()
        if kind == "record":
            current = name
            layout[name] = (int(nums[0]), [])
        else:
            layout[current][1].append((name, int(nums[0]), int(nums[1])))
    return layout


@pytest.mark.skipif(not PROBE or not os.path.exists(PROBE), reason="layout probe not built")
@pytest.mark.parametrize("record", sorted(MIRRORS))
def test_mirror_matches_the_c_record(record):
    mirror = MIRRORS[record]
    size, fields = probe_layout()[record]
    # The probe covers the whole record as the header declares it.
    assert [f[0] for f in fields] == header_fields()[record]
    assert [name for name, _ in mirror._fields_] == [f[0] for f in fields]
    for name, offset, nbytes in fields:
        assert (getattr(mirror, name).offset, getattr(mirror, name).size) == (offset, nbytes), name
    assert ctypes.sizeof(mirror) == size
