#!/usr/bin/python3
"""Alternating rounds of runs, for ratios measured back to back.

    pairs.py OUT.json ROUNDS NAME=COMMAND [NAME=COMMAND ...]

Each round runs every COMMAND once, one after the other, in the order given
in even rounds and in the reverse order in odd ones, so that a drift of the
machine's load weighs on both sides of every ratio. A COMMAND is a command
line (leading NAME=VALUE words set its environment; no shell) that prints
its figures as a JSON object on its last line starting with "{". A run that
fails, prints no figures or outlives PAIR_RUN_LIMIT seconds (default 120;
then it is killed) leaves its place in that round empty; the summary uses
the complete rounds only.

OUT.json: {"members": [NAME...], "rounds": [{"order": [NAME...],
"results": {NAME: {figures} or null}}]}, written after every round (a step ended at its limit leaves
the rounds it finished for a look; the summary counts it as not measured).
"""
import json
import os
import shlex
import subprocess
import sys


def split(command):
    """(environment additions, argv) of a command line."""
    words = shlex.split(command)
    env = {}
    while words and "=" in words[0] and not words[0].startswith("="):
        k, v = words.pop(0).split("=", 1)
        env[k] = v
    return env, words


def run(name, command, limit):
    """The figures a member's run printed, or None."""
    env, argv = split(command)
    print("-- %s: %s" % (name, " ".join(argv)), flush=True)
    p = subprocess.Popen(argv, env=dict(os.environ, **env), stdout=subprocess.PIPE, text=True)
    try:
        out, _ = p.communicate(timeout=limit)
    except subprocess.TimeoutExpired:
        p.kill()
        p.communicate()
        print("-- %s: ended after %d s" % (name, limit), flush=True)
        return None
    lines = [l for l in out.splitlines() if l.startswith("{")]
    if p.returncode != 0 or not lines:
        print("-- %s: exit %d, %s" % (name, p.returncode, "no figures" if not lines else "figures dropped"),
              flush=True)
        return None
    try:
        figures = json.loads(lines[-1])
    except ValueError:
        return None
    print("   %s" % lines[-1], flush=True)
    return figures


def main(argv):
    if len(argv) < 3:
        sys.stderr.write(__doc__)
        return 2
    out, rounds = argv[0], int(argv[1])
    members = []
    for m in argv[2:]:
        name, command = m.split("=", 1)
        members.append((name, command))
    limit = float(os.environ.get("PAIR_RUN_LIMIT", "120"))
    doc = {"members": [n for n, _ in members], "rounds": []}
    complete = 0
    for r in range(rounds):
        order = members if r % 2 == 0 else members[::-1]
        results = {}
        for name, command in order:
            results[name] = run(name, command, limit)
        doc["rounds"].append({"order": [n for n, _ in order], "results": results})
        complete += all(v is not None for v in results.values())
        with open(out + ".tmp", "w") as f:
            json.dump(doc, f, indent=1)
        os.replace(out + ".tmp", out)
    print("%d of %d rounds complete" % (complete, rounds))
    return 0 if complete else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
