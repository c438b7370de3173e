#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# check_completion.sh TAV TAV_SERVER - the bash completion, driven as bash
# drives it, against the built programs' own --help.
set -uo pipefail
tav=$1 server=$2
here=$(cd "$(dirname "$0")" && pwd)
dir=$(mktemp -d); trap 'rm -rf "$dir"' EXIT
ln -s "$tav" "$dir/tav"; ln -s "$server" "$dir/tav-server"
export PATH=$dir:$PATH
source "$here/../../tools/completion/tav-completion.bash"
failed=0
# line typed (the last word is completed) | a word the completions must hold
# (- : there must be none) | one they must not hold
while IFS='|' read -r line want unwanted; do
  read -ra COMP_WORDS <<<"$line"
  [[ $line == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _tav_complete
  got=" ${COMPREPLY[*]} "
  if [ "$want" = - ]; then
    [ ${#COMPREPLY[@]} -eq 0 ] || { echo "FAILED: '$line' -> [${COMPREPLY[*]}] (want none)"; failed=1; }
  elif [[ $got != *" $want "* ]] || { [ -n "$unwanted" ] && [[ $got == *" $unwanted "* ]]; }; then
    echo "FAILED: '$line' -> [${COMPREPLY[*]}] (want $want${unwanted:+, not $unwanted})"; failed=1
  fi
done <<'CASES'
tav g|get-cert|set-cert
tav |renew-check|--json
tav --js|--json|
tav --server 1.2.3.4:5 ge|get-cert|
tav-server ser|serve|
tav-server serve --port-f|--port-file|
tav-server serve --sql|--sqlite|
tav-server backup --fo|--force|
tav-server serve --new-users |import-only|
tav-server serve --subject-change a|allow|
tav-server serve --threads 2 --subject-change |refuse|
tav help |renew-check|
tav help re|remove|
tav-server help |serve|
tav --server |-|
tav-server serve --threads |-|
CASES
# A file name with spaces is one completion, not one per word.
mkdir "$dir/files" && touch "$dir/files/hong key.der" && cd "$dir/files" || exit 1
for line in "tav set-cert hong ho" "tav-server serve --sqlite ho"; do
  read -ra COMP_WORDS <<<"$line"
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _tav_complete
  if [ ${#COMPREPLY[@]} -ne 1 ] || [ "${COMPREPLY[0]}" != "hong key.der" ]; then
    echo "FAILED: '$line' -> ${#COMPREPLY[@]} word(s): $(printf '[%s] ' "${COMPREPLY[@]}")"; failed=1
  fi
done
cd - >/dev/null || exit 1
[ $failed -eq 0 ] && echo "ok: completion of commands, options and file names"
exit $failed
