# SPDX-License-Identifier: Apache-2.0
# Bash completion for tav and tav-server (installed under both names).
# The commands and options are read from the program's own --help, and
# COMMAND --help for a command's options, so completion never falls behind
# the program.  How the help writes an option's value decides what follows
# it: "--name a|b" offers the choices a and b; a PATH, FILE, FOLDER or DIR
# offers file names; any other value (N, SECONDS, ADDRESS:PORT) offers
# nothing, since no list could hold it.  After "help", the commands.

# _tav_values HELP: each option that takes a value, with the value's
# placeholder, one "--name PLACEHOLDER" a line.
_tav_values() {
    grep -oE -- '--[a-z][a-z0-9-]*[ =]([A-Z][A-Z0-9:_,.-]*|[a-z0-9-]+(\|[a-z0-9-]+)+)' <<<"$1" |
        sed 's/=/ /' | sort -u
}

_tav_complete() {
    local prog=${COMP_WORDS[0]} cur=${COMP_WORDS[COMP_CWORD]}
    local prev=${COMP_WORDS[COMP_CWORD-1]}
    local top command='' i word help values placeholder
    top=$("$prog" --help 2>/dev/null) || top=$("$prog" 2>&1)
    values=$(_tav_values "$top")
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        if [[ $word == -* ]]; then
            grep -q -- "^$word " <<<"$values" && ((i++))
            continue
        fi
        command=$word
        break
    done
    help=$top
    if [[ -n $command ]]; then
        help=$("$prog" "$command" --help 2>/dev/null)
        values=$(printf '%s\n%s\n' "$values" "$(_tav_values "$help")" | sort -u)
    fi
    COMPREPLY=()
    if [[ $prev == --* ]]; then
        placeholder=$(sed -n "s/^$prev //p" <<<"$values" | head -n 1)
        if [[ -n $placeholder ]]; then
            case $placeholder in
                *'|'*) mapfile -t COMPREPLY < <(compgen -W "${placeholder//|/ }" -- "$cur") ;;
                PATH | FILE | FOLDER | DIR) mapfile -t COMPREPLY < <(compgen -f -- "$cur") ;;
            esac
            return
        fi
    fi
    local commands
    commands=$(sed -n '/^commands:/,/^$/s/^  \([a-z][a-z-]*\).*/\1/p' <<<"$top")
    if [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$(grep -oE -- '--[a-z][a-z0-9-]*' <<<"$help" | sort -u)" -- "$cur")
    elif [[ -z $command ]] || { [[ $command == help ]] && [[ $prev == help ]]; }; then
        mapfile -t COMPREPLY < <(compgen -W "$commands" -- "$cur")
    else
        # One name a line, so that a file name with spaces stays one word.
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
    fi
}
complete -F _tav_complete tav tav-server
