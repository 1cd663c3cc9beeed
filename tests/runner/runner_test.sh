#!/bin/sh
# senvora-emu runs any program, and a program under it ends when asked to:
#  - a library that starts a thread while it is being loaded, and waits for
#    it, loads (the preloads look nothing up once the program runs);
#  - SIGTERM reaches the command; a command that ignores it is killed after
#    the runner's grace time, and at once on a second signal;
#  - a GStreamer pipeline with every installed plugin scanned, libcamera's
#    among them (skipped, status 77, when gstreamer1.0-libcamera is absent).
#
# usage: runner_test.sh programs EMU DLOPEN_MAIN LOADER_THREAD_LIB
#        runner_test.sh gst EMU GST_PLUGIN_DIR WORK_DIR
set -u
MODE=$1 EMU=$2
failed=0
fail() { echo "FAIL: $*"; failed=1; }
ok() { echo "ok: $*"; }

if [ "$MODE" = programs ]; then
MAIN=$3 LIB=$4
# 1. Loading a library whose constructor waits for a thread it started.
out=$(timeout -k 5 60 "$EMU" --board usb2 -- "$MAIN" "$LIB" 2>&1); rc=$?
if [ $rc -eq 0 ] && [ "$out" = loaded ]; then ok "a library that waits for its own thread while loading loads"
else fail "dlopen of a library that starts a thread: status $rc: $out"; fi

# 2. Stop signals. The command says "ready" once it runs; the runner's
#    handlers are in place before that.
# start CMD...: runs senvora-emu -- CMD in the background, its output in
# $fifo_out; waits (up to 30 s) for "ready".
tmp=$(mktemp -d "${TMPDIR:-/tmp}/senvora-runner.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
start() {
    : > "$tmp/out"
    # --foreground: timeout passes nothing on to the command's group, only
    # its own limit (the signals below go to the runner itself).
    timeout --foreground -k 5 90 "$EMU" --board usb2 -- "$@" > "$tmp/out" 2>&1 &
    pid=$!
    n=0
    until grep -q ready "$tmp/out"; do
        n=$((n + 1))
        [ $n -le 300 ] || { fail "the command under senvora-emu did not start in 30 s"; return 1; }
        sleep 0.1
    done
    # pid is timeout's; the runner is its only child.
    emu=$(cut -d' ' -f1 "/proc/$pid/task/$pid/children")
}
# finish: waits for the background runner; sets rc and secs.
finish() {
    t0=$(date +%s)
    wait "$pid"; rc=$?
    secs=$(( $(date +%s) - t0 ))
}

if start sh -c 'trap "echo term; exit 5" TERM; echo ready; while :; do sleep 0.1; done'; then
    kill -TERM "$emu"; finish
    if [ $rc -eq 5 ] && grep -q term "$tmp/out"; then ok "SIGTERM reaches the command"
    else fail "SIGTERM to senvora-emu: status $rc, output: $(cat "$tmp/out")"; fi
fi
if start sh -c 'trap "" TERM INT; echo ready; exec sleep 60'; then
    kill -TERM "$emu"; finish
    if [ $rc -eq 137 ] && [ $secs -ge 8 ] && [ $secs -le 40 ]; then ok "a command that ignores SIGTERM is killed after the grace time (${secs} s)"
    else fail "a command that ignores SIGTERM: status $rc after ${secs} s (want 137 after about 10 s)"; fi
fi
# The second SIGINT is sent once the command has seen the first (two sent
# at once may arrive as one).
if start sh -c 'trap "echo int" INT; trap "" TERM; echo ready; while :; do sleep 0.1; done'; then
    kill -INT "$emu"
    n=0
    until grep -q '^int' "$tmp/out" || [ $n -gt 300 ]; do n=$((n + 1)); sleep 0.1; done
    kill -INT "$emu"; finish
    if [ $rc -eq 137 ] && [ $secs -lt 8 ]; then ok "a second SIGINT kills the command at once"
    else fail "two SIGINTs: status $rc after ${secs} s (want 137 at once)"; fi
fi

fi

# 3. A pipeline with every installed plugin in a fresh registry.
if [ "$MODE" = gst ]; then
    GST_DIR=$3 WORK=$4
    sysdir=$(pkg-config --variable=pluginsdir gstreamer-1.0 2>/dev/null)
    if [ -z "$sysdir" ] || [ ! -e "$sysdir/libgstlibcamera.so" ]; then
        echo "skip: libcamera's GStreamer element is not installed (Debian: gstreamer1.0-libcamera)"
        [ $failed -eq 0 ] && exit 77
    else
        mkdir -p "$WORK"
        rm -f "$WORK/registry-all.bin"
        out=$(env -u GST_PLUGIN_SYSTEM_PATH_1_0 -u GST_PLUGIN_SYSTEM_PATH -u GST_REGISTRY_FORK \
            GST_PLUGIN_PATH="$GST_DIR" GST_REGISTRY="$WORK/registry-all.bin" \
            timeout -k 5 240 "$EMU" --board usb2 -- \
            sh -c 'gst-inspect-1.0 libcamerasrc >/dev/null && gst-launch-1.0 senvorasrc num-buffers=5 ! fakesink' 2>&1); rc=$?
        if [ $rc -eq 0 ]; then ok "a pipeline under senvora-emu with libcamera's element installed"
        else fail "pipeline with every plugin (libcamera's too): status $rc: $(echo "$out" | tail -n 20)"; fi
    fi
fi
exit $failed
