# bash completion for pellumo
_pellumo() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
    if ((COMP_CWORD == 1)); then
        COMPREPLY=($(compgen -W "record takes analyse export track demo --help --version" -- "$cur"))
        return
    fi
    case $prev in
        --size) COMPREPLY=($(compgen -W "1080p 1440p 4k" -- "$cur")); return ;;
        --fps) COMPREPLY=($(compgen -W "30 60" -- "$cur")); return ;;
        --output) COMPREPLY=($(compgen -f -- "$cur")); return ;;
        --seconds|--threshold-db|--min-pause|--long-side) return ;;
    esac
    local options
    case ${COMP_WORDS[1]} in
        record) options="--seconds --no-microphone --help" ;;
        analyse) options="--threshold-db --min-pause --help" ;;
        export) options="--size --fps --output --help" ;;
        track) options="--fps --long-side --help" ;;
        demo) options="--here --help" ;;
        *) return ;;
    esac
    if [[ $cur == -* || ${COMP_WORDS[1]} == record || ${COMP_WORDS[1]} == demo ]]; then
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
    else
        COMPREPLY=($(compgen -d -- "$cur"))
    fi
}
complete -F _pellumo pellumo
