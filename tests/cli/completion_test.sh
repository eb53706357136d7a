#!/bin/bash
# The bash completion of orvenna-discover: every option that --help lists is offered, --format
# offers its values, and "@" offers files of targets.
# Usage: completion_test.sh COMPLETION_FILE PROGRAM
set -u
source "$1"
program=$2
failures=0

offered() {
    COMP_WORDS=(orvenna-discover "$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _orvenna_discover
    printf '%s\n' "${COMPREPLY[@]}"
}
expect() {  # what, got, wanted
    if [[ $2 != "$3" ]]; then
        printf 'FAIL %s\n  got:    %q\n  wanted: %q\n' "$1" "$2" "$3"
        failures=$((failures + 1))
    fi
}

all_options=$(offered - | sort)
for option in $("$program" --help | grep -E '^  -' | grep -oE -- '(^| |,)--?[a-z][a-z-]*' |
                tr -d ' ,' | sort -u); do
    grep -qx -- "$option" <<<"$all_options" || { echo "FAIL $option is not offered"; failures=$((failures + 1)); }
done
expect "--ma" "$(offered --ma | sort | tr '\n' ' ')" "--max-addresses --max-in-flight "
expect "--format" "$(offered --format '' | tr '\n' ' ')" "table jsonl csv "
expect "--format j" "$(offered --format j)" "jsonl"
expect "--port" "$(offered --port '')" ""

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir" && mkdir lab && touch targets.txt lab/floor1.txt
expect "@ta" "$(offered @ta)" "@targets.txt"
expect "@la" "$(offered @la)" "@lab/"
expect "@lab/f" "$(offered @lab/f)" "@lab/floor1.txt"
expect "@ all" "$(offered @ | sort | tr '\n' ' ')" "@lab/ @targets.txt "
expect "-o ta" "$(offered -o ta)" "targets.txt"
expect "a target" "$(offered 192.168.1.)" ""

if ((failures > 0)); then
    echo "$failures failure(s)"
    exit 1
fi
echo "all completions as expected"
