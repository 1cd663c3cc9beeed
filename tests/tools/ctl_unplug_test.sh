#!/bin/sh
# senvora-capture under the runner, its board unplugged from outside with
# `senvora-emu ctl unplug 0` once frames flow, ends with its disconnect exit
# code (7). Usage: ctl_unplug_test.sh SENVORA_EMU SENVORA_CAPTURE
set -u
exec timeout -k 5 90 "$1" --board usb2,fps=100 -- sh -c '
    emu=$1 cap=$2
    timeout -k 5 80 "$cap" --frames 100000 --save none &
    pid=$!
    tries=0
    while :; do
        state=$("$emu" ctl state 0) || { kill $pid; exit 90; }
        case "$state" in *"frames_sent=0 "*) ;; *) break ;; esac
        tries=$((tries + 1))
        [ $tries -lt 3000 ] || { echo "no frames reached the capture" >&2; kill $pid; exit 91; }
        sleep 0.01
    done
    "$emu" ctl unplug 0 || { kill $pid; exit 92; }
    wait $pid
    rc=$?
    echo "senvora-capture ended with exit code $rc"
    [ $rc -eq 7 ]
' sh "$1" "$2"
