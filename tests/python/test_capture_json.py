"""senvora-capture --json on emulated boards: every report is one JSON
object per line whose keys and value types are the documented schema
(docs/capture-tool.md, "Machine-readable output")."""
import json
import os
import subprocess

import pytest

from conftest import EMU_RUNNER, SOURCE_DIR

TOOL = os.environ.get("SENVORA_CAPTURE_TOOL")

INT, STR, BOOL, NUM, NULL, LIST, DICT = int, str, bool, (int, float), type(None), list, dict

# The documented schema: kind -> key -> accepted types.
SCHEMA = {
    "boards": {"boards": LIST},
    "controls": {"controls": LIST},
    "values": {"values": DICT},
    "registers": {"accesses": LIST},
    "summary": {"frames": INT, "written": INT, "empty": INT, "lost": INT, "seconds": NUM,
                "frames_per_second": (NUM, NULL), "megabytes_per_second": (NUM, NULL), "errors": DICT,
                "lost_by_cause": DICT, "timed_out": BOOL, "disconnected": BOOL, "interrupted": BOOL,
                "library_lines": LIST},
}
BOARD = {"index": INT, "serial": (STR, NULL), "usb": (STR, NULL), "usb_type": (INT, NULL), "firmware": (STR, NULL),
         "cpld": (INT, NULL), "cpld_date": (STR, NULL), "device": (STR, NULL), "state": STR, "status": (STR, NULL)}
CONTROL = {"func": STR, "name": STR, "min": (INT, NULL), "max": (INT, NULL), "step": INT, "default": INT}
ACCESS = {"op": STR, "register": INT, "value": (INT, NULL), "ok": BOOL, "status": STR}
LOST = {"counter_gap": INT, "queue_full": INT, "bad_length": INT, "resync": INT, "timeout": INT}
LINE = {"line": STR, "count": INT, "received_bytes": (INT, NULL), "expected_bytes": (INT, NULL)}


def conforms(obj, keys, where):
    assert set(obj) == set(keys), "%s: keys %s, documented %s" % (where, sorted(obj), sorted(keys))
    for k, types in keys.items():
        types = types if isinstance(types, tuple) else (types,)
        ok = isinstance(obj[k], types) and not (isinstance(obj[k], bool) and bool not in types)
        assert ok, "%s.%s: %r is not %s" % (where, k, obj[k], types)


def reports(stdout):
    """The JSON lines of stdout, each checked against the schema."""
    out = []
    for line in stdout.splitlines():
        r = json.loads(line)
        kind = r.get("kind")
        assert kind in SCHEMA and r.get("schema") == 1, line
        conforms(r, dict(SCHEMA[kind], kind=STR, schema=INT), kind)
        for b in r.get("boards", []):
            conforms(b, BOARD, "boards[]")
        for c in r.get("controls", []):
            conforms(c, CONTROL, "controls[]")
        for a in r.get("accesses", []):
            conforms(a, ACCESS, "accesses[]")
        if kind == "summary":
            conforms(r["lost_by_cause"], LOST, "lost_by_cause")
            for ln in r["library_lines"]:
                conforms(ln, LINE, "library_lines[]")
        out.append(r)
    return out


def run(boards, *args):
    if not EMU_RUNNER or not TOOL:
        pytest.skip("the emulator's runner or senvora-capture is not built")
    cmd = ["timeout", "-k", "5", "100", EMU_RUNNER]
    for b in boards:
        cmd += ["--board", b]
    cmd += ["--", TOOL, "--json"] + list(args)
    return subprocess.run(cmd, capture_output=True, text=True, timeout=120)




def test_list_and_no_board():
    p = run(["usb2,serial=SV-JSON-1", "usb3"], "--list")
    assert p.returncode == 0, p.stderr
    [r] = reports(p.stdout)
    assert [(b["index"], b["serial"], b["usb"], b["usb_type"], b["state"]) for b in r["boards"]] == [
        (0, "SV-JSON-1", "USB 2", 2, "ok"), (1, "EMU-USB3-0000002", "USB 3", 3, "ok")]
    p = run(["usb2,vid=0x1111,pid=0x2222"], "--list")  # a device of another maker
    assert p.returncode == 2 and reports(p.stdout) == [{"kind": "boards", "schema": 1, "boards": []}]


def test_controls_values_registers_and_summary(tmp_path):
    script = tmp_path / "c.lua"
    script.write_text('controls = { { func = "gain", name = "Gain \\"A\\"", min = 1, max = 64, default = 8,'
                      ' get = "get_gain" }, { func = "free" } }\n'
                      'g = 8\nfunction gain(v) g = v end\nfunction get_gain() return g end\nfunction free(v) end\n')
    p = run(["usb2"], "--controls", str(script), "--list-controls")
    assert p.returncode == 0, p.stderr
    [r] = reports(p.stdout)
    assert r["controls"][0] == {"func": "gain", "name": 'Gain "A"', "min": 1, "max": 64, "step": 1, "default": 8}
    assert (r["controls"][1]["min"], r["controls"][1]["max"]) == (None, None)
    p = run(["usb2"], "--controls", str(script), "--set", "gain=20", "--get", "gain",
            "--write-reg", "0x3012=5", "--read-reg", "0x3012", "-n", "3", "--save", "none")
    assert p.returncode == 0, p.stderr
    regs, values, summary = reports(p.stdout)
    assert [(a["op"], a["register"], a["value"], a["ok"]) for a in regs["accesses"]] == [
        ("write", 0x3012, 5, True), ("read", 0x3012, 5, True)]
    assert values["values"] == {"gain": 20}
    assert (summary["frames"], summary["lost"], summary["errors"], summary["timed_out"]) == (3, 0, {}, False)


def test_summary_names_both_sizes_of_a_mismatch():
    p = run(["usb2"], "-W", "641", "-n", "2", "--save", "none", "--timeout", "1", "--quiet")
    assert p.returncode == 4
    [s] = reports(p.stdout)
    assert s["frames"] == 0 and s["timed_out"] and s["lost_by_cause"]["bad_length"] > 0
    [line] = s["library_lines"]
    assert (line["received_bytes"], line["expected_bytes"]) == (307200, 641 * 480)
    assert s["errors"] == {"USB_CAMERA_DATA_LEN_ERROR": line["count"]}
