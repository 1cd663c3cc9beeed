#!/bin/sh
# senvora-capture --record under the runner, then the recording replayed by
# senvora-emu --board replay=FILE (timed and fps=0): the same frame files
# byte for byte; a cut recording refused by the runner with its reason.
# Usage: record_replay_test.sh SENVORA_EMU SENVORA_CAPTURE
set -eu
emu=$1 cap=$2
dir=$(mktemp -d /tmp/senvora-replay-test.XXXXXX)
trap 'rm -rf "$dir"' EXIT
run() { timeout -k 5 60 "$@"; }
run "$emu" --board usb3,width=320,height=240,fps=100 -- \
    "$cap" -W 320 -H 240 --frames 12 --save raw -o "$dir/a_{index:02}.raw" --record "$dir/board.rec" --quiet
for mode in "" ",fps=0"; do
    rm -f "$dir"/b_*.raw
    run "$emu" --board "replay=$dir/board.rec$mode" -- \
        "$cap" -W 320 -H 240 --frames 12 --save raw -o "$dir/b_{index:02}.raw" --quiet
    for a in "$dir"/a_*.raw; do
        cmp "$a" "$dir/b_${a##*/a_}"
    done
    echo "replay$mode: 12 frames identical"
done
head -c 5000 "$dir/board.rec" > "$dir/cut.rec"
if run "$emu" --board "replay=$dir/cut.rec" -- true 2> "$dir/err"; then
    echo "a cut recording was accepted" >&2
    exit 1
fi
grep "refused: truncated" "$dir/err"
echo "record and replay: ok"
