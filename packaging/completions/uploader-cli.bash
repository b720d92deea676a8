# bash completion for uploader-cli                                    -*- shell-script -*-
# Self-contained: works with or without the bash-completion package's helpers.

_uploader_cli() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=""
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    # "--option=value": bash splits at '=' (COMP_WORDBREAKS), so the option stands two back.
    if [[ $cur == "=" ]]; then
        cur=""
    elif [[ $prev == "=" ]] && ((COMP_CWORD > 1)); then
        prev=${COMP_WORDS[COMP_CWORD - 2]}
    fi

    local i
    for ((i = 1; i < COMP_CWORD; i++)); do
        # After "--" every word is a path.
        if [[ ${COMP_WORDS[i]} == "--" ]]; then
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -f -- "$cur")
            return
        fi
    done

    case $prev in
        --settings | --ca-bundle)
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -f -- "$cur")
            return
            ;;
        --secret-key-file | --files-from)
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -f -- "$cur"; [[ -z $cur ]] && echo -)
            return
            ;;
        --connections)
            mapfile -t COMPREPLY < <(compgen -W "auto 1 2 3 4 8 16" -- "$cur")
            return
            ;;
        --access-key | --file-key | --callback-url | --retries | --limit-rate | --endpoint | \
            --proxy | --connect-timeout | --block-size | --transfers)
            COMPREPLY=()
            return
            ;;
    esac

    if [[ $cur == -* ]]; then
        local options="--settings --access-key --secret-key-file --private --public --file-key
            --callback-url --retries --limit-rate --endpoint --ca-bundle --proxy --connect-timeout
            --connections --block-size --transfers --files-from --null -0 --recursive -r --json --quiet -q
            --dry-run -n --verbose -v --progress --help -h --version --"
        mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
        return
    fi
    compopt -o filenames 2>/dev/null
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
}
complete -F _uploader_cli uploader-cli
