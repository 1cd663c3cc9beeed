#!/usr/bin/python3
"""Runs every example of docs/gstreamer.md that is marked
<!-- run: SENVORA-EMU-ARGS --> on emulated boards: shell blocks line by line
with gst-launch-1.0 (lines ending in '&' in the background, as the receiving
host, which is listening before the next line starts; the block's ports are
moved to free ones), Python blocks with the interpreter. Display sinks become fakesink (a
background receiver stops after 10 frames), and a source without num-buffers
stops after 30. Fails on a non-zero exit, an ERROR line, a discoverer that
saw no video, or, for a block marked <!-- run: ARGS | shows: TEXT -->, output
without TEXT."""
import argparse
import os
import re
import shlex
import socket
import subprocess
import sys
import tempfile

# Every example's limit: its whole process group is ended after 180 s
# (killed 5 s later if it holds on).
LIMIT = ["timeout", "-k", "5", "180"]
BLOCK = re.compile(r"<!-- run: (.*?) -->\n```(sh|python)\n(.*?)```", re.S)


def commands(text):
    """The block's commands: continued lines joined, comments dropped."""
    out, cur = [], ""
    for line in text.splitlines():
        if line.rstrip().endswith("\\"):
            cur += line.rstrip()[:-1] + " "
            continue
        cur += line
        if cur.strip() and not cur.lstrip().startswith("#"):
            out.append(cur.strip())
        cur = ""
    return out


def adapt(cmd, background):
    cmd = cmd.replace("autovideosink", "identity eos-after=10 ! fakesink" if background else "fakesink")
    if "num-buffers" not in cmd:
        cmd = re.sub(r"\bsenvorasrc\b", "senvorasrc num-buffers=30", cmd)
    return cmd


def wait_for_udp_port(port):
    """Shell that waits (up to 30 s) until a socket is bound to the UDP port:
    the receiver listens before the sender's first packet."""
    hexport = f":{port:04X} "
    return (f"n=0; until grep -q '{hexport}' /proc/net/udp /proc/net/udp6 2>/dev/null; do "
            f"n=$((n + 1)); [ $n -le 300 ] || {{ echo 'ERROR: nothing listens on UDP port {port} after 30 s'; exit 1; }}; "
            "sleep 0.1; done")


def free_udp_port():
    """A UDP port nothing on this machine is bound to now (another run of
    these examples may be using the documented one)."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def own_ports(block):
    """The block with each port= of its commands moved to a free port."""
    ports = {}
    def repl(m):
        ports.setdefault(m.group(1), str(free_udp_port()))
        return "port=" + ports[m.group(1)]
    return re.sub(r"\bport=(\d+)", repl, block)


def shell_script(block):
    lines, waits = ["set -e"], []
    for i, cmd in enumerate(commands(own_ports(block))):
        background = cmd.endswith("&")
        cmd = adapt(cmd.rstrip("&").strip(), background)
        if background:
            lines.append(f"timeout -k 5 30 {cmd} & p{i}=$!")
            port = re.search(r"\budpsrc\b.*?\bport=(\d+)", cmd)
            if port:
                lines.append(wait_for_udp_port(int(port.group(1))))
            waits.append(f"wait $p{i}")
        else:
            lines.append(f"timeout -k 5 60 {cmd}")
    return "\n".join(lines + waits) + "\n"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--emu", required=True)
    ap.add_argument("--doc", required=True)
    ap.add_argument("--work", required=True)
    a = ap.parse_args()
    reg = os.environ.get("GST_REGISTRY")
    if reg and os.path.exists(reg):
        os.unlink(reg)  # a fresh registry for every run
    os.makedirs(a.work, exist_ok=True)
    with open(a.doc, encoding="utf-8") as f:
        doc = f.read()
    found = BLOCK.findall(doc)
    if not found:
        print("no runnable examples in", a.doc)
        return 1
    failed = 0
    for n, (emu_args, lang, block) in enumerate(found, 1):
        emu_args, _, shows = emu_args.partition(" | shows: ")
        with tempfile.TemporaryDirectory(dir=a.work) as tmp:
            if lang == "sh":
                script = shell_script(block)
                argv = [a.emu] + shlex.split(emu_args) + ["--", "sh", "-c", script]
                argv = LIMIT + argv
                shown = script
            else:
                path = os.path.join(tmp, "example.py")
                with open(path, "w", encoding="utf-8") as f:
                    f.write(block)
                argv = LIMIT + [a.emu] + shlex.split(emu_args) + ["--", "/usr/bin/python3", path]
                shown = block
            env = dict(os.environ)
            if "ASAN_OPTIONS" in env:
                # Memory errors are checked, leaks are not: the interpreter's
                # own allocations live until exit, and LeakSanitizer's tracer
                # crashes ("Tracer caught signal 11") at the exit of some of
                # GStreamer's own pipelines (the RTP receiver's threads). The
                # element's leaks are gst_senvorasrc's to find.
                env["ASAN_OPTIONS"] += ":detect_leaks=0"
            r = subprocess.run(argv, cwd=tmp, env=env, capture_output=True, text=True)
        out = r.stdout + r.stderr
        problems = []
        if r.returncode != 0:
            problems.append(f"exit status {r.returncode}")
        if re.search(r"^ERROR", out, re.M):
            problems.append("an ERROR line")
        if "gst-discoverer" in block and not re.search(r"video", out, re.I):
            problems.append("the discoverer saw no video")
        if shows and shows not in out:
            problems.append(f"no '{shows}' in the output")
        status = "ok" if not problems else "FAILED: " + ", ".join(problems)
        print(f"example {n} (senvora-emu {emu_args}): {status}")
        if problems:
            failed += 1
            print(shown)
            print(out[-4000:])
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
