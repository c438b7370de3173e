# SPDX-License-Identifier: Apache-2.0
# Bash completion for tav and tav-server (installed under both names).
# The commands and options are read from the program's own --help, and
# COMMAND --help for a command's options, so completion never falls behind
# the program.  Options written "--name VALUE" in the help take a value:
# the word after them is completed as a file name.
_tav_complete() {
    local prog=${COMP_WORDS[0]} cur=${COMP_WORDS[COMP_CWORD]}
    local prev=${COMP_WORDS[COMP_CWORD-1]}
    local top command='' i word help
    top=$("$prog" --help 2>/dev/null) || top=$("$prog" 2>&1)
    local valued
    valued=$(grep -oE -- '--[a-z][a-z0-9-]*[ =][A-Z]' <<<"$top" | sed 's/[ =][A-Z]$//' | sort -u)
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        if [[ $word == -* ]]; then
            grep -qxF -- "$word" <<<"$valued" && ((i++))
            continue
        fi
        command=$word
        break
    done
    help=$top
    if [[ -n $command ]]; then
        help=$("$prog" "$command" --help 2>/dev/null)
        valued=$(printf '%s\n%s\n' "$valued" \
            "$(grep -oE -- '--[a-z][a-z0-9-]*[ =][A-Z]' <<<"$help" | sed 's/[ =][A-Z]$//')" | sort -u)
    fi
    if [[ $prev == --* ]] && grep -qxF -- "$prev" <<<"$valued"; then
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        return
    fi
    if [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$(grep -oE -- '--[a-z][a-z0-9-]*' <<<"$help" | sort -u)" -- "$cur")
    elif [[ -z $command ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$(sed -n '/^commands:/,/^$/s/^  \([a-z][a-z-]*\).*/\1/p' <<<"$top")" -- "$cur")
    else
        # One name a line, so that a file name with spaces stays one word.
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
    fi
}
complete -F _tav_complete tav tav-server
