#!/usr/bin/env bash
# The bash completion offers what the program takes: every option of its
# help, the formats it writes, directories for -o; the zsh one names every
# option too.
#   completion_test.sh GLEAMIX BASH_COMPLETION ZSH_COMPLETION
set -euo pipefail
exe=$(realpath "$1") bash_file=$(realpath "$2") zsh_file=$(realpath "$3")
failures=0
# shellcheck source=/dev/null
source "$bash_file"

# The words of a command line being completed, the last one under the cursor.
complete_words() {
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _gleamix
    ((${#COMPREPLY[@]} == 0)) || printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' '
}
expect() {
    local want=$1; shift
    local got
    got=$(complete_words "$@")
    if [ "$got" != "$want" ]; then
        echo "completing '$*': got '$got', want '$want'"
        failures=$((failures + 1))
    fi
}

help=$("$exe" --help)
long_options=$(grep -E -- '^ +(-[a-z], )?--[a-z]' <<<"$help" | grep -o -- '--[a-z][a-z-]*=\?' | sort -u | tr '\n' ' ')
offered=$(complete_words gleamix --)
offered_long=$(tr ' ' '\n' <<<"$offered" | grep -- '^--.' | sort -u | tr '\n' ' ')
[ "$offered_long" = "$long_options" ] || {
    echo "long options: completion offers '$offered_long', the help names '$long_options'"
    failures=$((failures + 1))
}
formats=$(sed -n '/--format=NAME/{n;p}' <<<"$help" | tr -d ' ' | tr ',' '\n' | sort | tr '\n' ' ')

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir flared photos
touch photo.png -- -odd.tga

expect "--threshold= " gleamix --thr
expect "-t " gleamix -t
expect "$formats" gleamix -f ""
expect "$formats" gleamix --format = ""
expect "pam pfm pgm png pnm " gleamix --format = p
expect "tga tiff " gleamix --format = t
expect "png pnm " gleamix in.tga -f pn
expect "" gleamix -t ""
expect "" gleamix --quality = ""
expect "flared photos " gleamix -o ""
expect "photos " gleamix --output-dir = ph
expect "photo.png photos " gleamix -q pho
expect "photo.png photos " gleamix --layer pho
expect "photo.png photos " gleamix --layer = pho
expect "-odd.tga " gleamix -- -o

for option in $long_options; do
    grep -q -- "${option%=}" "$zsh_file" || {
        echo "the zsh completion lacks $option"
        failures=$((failures + 1))
    }
done
zsh_formats=$(sed -n 's/^local -a formats=(\(.*\))/\1/p' "$zsh_file" | tr ' ' '\n' | sort | tr '\n' ' ')
[ "$zsh_formats" = "$formats" ] || {
    echo "zsh formats '$zsh_formats', the help's '$formats'"
    failures=$((failures + 1))
}
if command -v zsh >/dev/null 2>&1; then
    zsh -n "$zsh_file" || failures=$((failures + 1))
fi
exit $((failures > 0))
