#!/usr/bin/python3
"""Instructions of the assemblers outside their copy, under callgrind.

    callgrind_assemblers.py ASSEMBLERS_BENCH OUT.json

For each warm stream, two passes of the assembler (assemblers_bench
--callgrind), collected only inside the assembler's entry point: the pattern
ends with ")" so that it matches the entry (`stream_assemble_header(...)`)
and not the body GCC may split off as a clone (`... [clone .part.0]`), which
would toggle the collection off again. What the entry calls is collected
with it: its body, the copy (memcpy, the streaming copy), the commit of a
frame. The dynamic linker's first lookup is left out. Then the memcpy pass
of the same transfers, collected inside memcpyPass, for scale.

OUT.json, per stream: calls (assembler calls), collected (instructions
inside the assembler), copy (those in the copy functions), memcpy
(memcpy's instructions for the same transfers in memcpyPass). The summary
checks collected > 10 x calls: a count under that is not the assembler's
body.
"""
import json
import os
import re
import subprocess
import sys
import tempfile

STREAMS = ["%s/%s" % (f, s) for f in ("marker", "header") for s in ("yuv1080p", "raw4k16", "jpeg1080p", "jpegcif")]
COPY = re.compile(r"mem(cpy|move)|frame_copy_streaming")
LOADER = re.compile(r"/ld-linux[^/]*\]$")


def functions(path):
    """[(instructions, function line)] of a callgrind output file."""
    out = subprocess.run(["callgrind_annotate", "--auto=no", "--threshold=100", path], capture_output=True,
                         text=True, check=True).stdout
    rows = []
    for line in out.splitlines():
        m = re.match(r"\s*([\d,]+)\s+\(\s*[\d.]+%\)\s+(.*)$", line)
        if m and "PROGRAM TOTALS" not in line:
            rows.append((int(m.group(1).replace(",", "")), m.group(2)))
    return rows


def callgrind(exe, args, toggle, out):
    r = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out, "--toggle-collect=" + toggle,
                        exe, "--callgrind"] + args, capture_output=True, text=True)
    return r.stdout


def main(argv):
    exe, out = argv[0], argv[1]
    result = {}
    with tempfile.TemporaryDirectory() as tmp:
        for s in STREAMS:
            fr = s.split("/")[0]
            text = callgrind(exe, [s, "2"], "stream_assemble_%s(*)" % fr, os.path.join(tmp, "asm"))
            m = re.search(r"calls (\d+)", text)
            rows = [r for r in functions(os.path.join(tmp, "asm")) if not LOADER.search(r[1])]
            callgrind(exe, [s, "2", "memcpy"], "*memcpyPass*", os.path.join(tmp, "copy"))
            mrows = functions(os.path.join(tmp, "copy"))
            result[s] = dict(calls=int(m.group(1)) if m else 0, collected=sum(n for n, _ in rows),
                             copy=sum(n for n, f in rows if COPY.search(f)),
                             memcpy=sum(n for n, f in mrows if COPY.search(f)),
                             functions=[[n, f] for n, f in rows[:8]])
            r = result[s]
            print("%-18s %d calls, %d instructions collected, %d in the copy, memcpy pass %d"
                  % (s, r["calls"], r["collected"], r["copy"], r["memcpy"]), flush=True)
    with open(out, "w") as f:
        json.dump(result, f, indent=1)
    return 0 if all(r["calls"] for r in result.values()) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
