#!/bin/bash
# The generated bash completion of senvora-capture, as bash runs it: option
# names, value words, files, and the optional value after '='.
# Usage: completion_test.sh COMPLETION_FILE
set -u
source "$1" || exit 1
fail=0
# complete WORD... : runs the completion on the words (the last is being
# completed) and prints COMPREPLY sorted, one line.
complete_words() {
    COMP_WORDS=(senvora-capture "$@")
    COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))
    COMPREPLY=()
    _senvora_capture
    [[ ${#COMPREPLY[@]} -gt 0 ]] && printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' '
}
check() {  # check EXPECTED WORD...
    local want=$1; shift
    local got; got=$(complete_words "$@")
    if [[ "$got" != "$want" ]]; then
        echo "completing '$*': got '$got', want '$want'"; fail=1
    fi
}
check "--trigger " --trig
check "jpg " -F j
check "external " --trigger = e
check "external " --trigger=e
check "" --trigger ""   # the value needs '=': nothing offered after a blank
check "" -W ""
check "--list --list-controls " --list
tmp=$(mktemp -d); touch "$tmp/sensor.lua"
check "$tmp/sensor.lua " --controls "$tmp/s"
rm -rf "$tmp"
[[ $fail == 0 ]] && echo "completion ok"
exit $fail
