# bash completion for vod-service                                     -*- shell-script -*-
# Self-contained: works with or without the bash-completion package's helpers.

_vod_service() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=""
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    # "--option=value": bash splits at '=' (COMP_WORDBREAKS), so the option stands two back.
    if [[ $cur == "=" ]]; then
        cur=""
    elif [[ $prev == "=" ]] && ((COMP_CWORD > 1)); then
        prev=${COMP_WORDS[COMP_CWORD - 2]}
    fi

    case $prev in
        --data)
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -d -- "$cur")
            return
            ;;
        --accounts | --tls-cert | --tls-key)
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -f -- "$cur")
            return
            ;;
        --listen)
            mapfile -t COMPREPLY < <(compgen -W "127.0.0.1:0" -- "$cur")
            return
            ;;
        --public-url | --threads | --max-connections | --max-body | --body-memory | --max-spans | \
            --max-file-size | --fail-block | --stall-block | --drop-block | --delay-ms | \
            --rate-limit | --upload-status | --fail-scene)
            COMPREPLY=()
            return
            ;;
    esac

    local options="--listen --data --accounts --public-url --tls-cert --tls-key --threads
        --max-connections --max-body --body-memory --max-spans --max-file-size --fail-block --stall-block
        --drop-block --delay-ms --rate-limit --upload-status --fail-scene --help -h --version"
    mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
}
complete -F _vod_service vod-service
