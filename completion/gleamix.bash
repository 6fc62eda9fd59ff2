# bash completion for gleamix                                  -*- shell-script -*-

_gleamix() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=""
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    # With "=" among the word breaks, "--format=p" arrives as "--format" "=" "p".
    if [[ $cur == "=" ]]; then
        cur=""
    elif [[ $prev == "=" ]] && ((COMP_CWORD >= 2)); then
        prev=${COMP_WORDS[COMP_CWORD - 2]}
    fi
    case $prev in
        -f | --format)
            COMPREPLY=($(compgen -W "tga png jpeg tiff webp pnm pam" -- "$cur"))
            return
            ;;
        -o | --output-dir)
            COMPREPLY=($(compgen -d -- "$cur"))
            compopt -o filenames 2>/dev/null
            return
            ;;
        -t | --threshold | -l | --length | -i | --intensity | -n | --spikes | -a | --angle | --quality)
            COMPREPLY=()  # a number
            return
            ;;
    esac
    local i options=1
    for ((i = 1; i < COMP_CWORD; i++)); do
        [[ ${COMP_WORDS[i]} == "--" ]] && options=0
    done
    if ((options)) && [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "-t --threshold= -l --length= -i --intensity= -n --spikes= -a --angle= \
            -f --format= --quality= -o --output-dir= -q --quiet -h --help --version --" -- "$cur"))
        [[ ${#COMPREPLY[@]} == 1 && ${COMPREPLY[0]} == *= ]] && compopt -o nospace 2>/dev/null
        return
    fi
    COMPREPLY=($(compgen -f -- "$cur"))
    compopt -o filenames 2>/dev/null
}
complete -F _gleamix gleamix
