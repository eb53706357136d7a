# Bash completion for orvenna-discover: its options, the values of --format, and files after
# "@" (a file of targets), after -o/--output and after --compare. Installed as
# /usr/share/bash-completion/completions/orvenna-discover.

_orvenna_discover() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=${COMP_WORDS[COMP_CWORD - 1]}
    COMPREPLY=()
    case $prev in
        --format)
            COMPREPLY=($(compgen -W 'table jsonl csv' -- "$cur"))
            return
            ;;
        -o | --output | --compare)
            compopt -o filenames 2>/dev/null
            COMPREPLY=($(compgen -f -- "$cur"))
            return
            ;;
        --watch | --max-addresses | --port | --timeout | --max-in-flight)
            return  # a number
            ;;
    esac
    case $cur in
        @*)
            # Files of targets: "@" and a path; directories end in "/" so that one can go on.
            local path=${cur#@} name
            while IFS= read -r name; do
                if [[ -d $name ]]; then
                    COMPREPLY+=("@$name/")
                else
                    COMPREPLY+=("@$name")
                fi
            done < <(compgen -f -- "$path")
            [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == */ ]] && compopt -o nospace 2>/dev/null
            ;;
        -*)
            COMPREPLY=($(compgen -W '--local --list --explain --format --csv-bom -o --output --watch
                --compare --summary --max-addresses --port --timeout --max-in-flight -q --quiet --version -h
                --help' -- "$cur"))
            ;;
    esac
}
complete -F _orvenna_discover orvenna-discover
