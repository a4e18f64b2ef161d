#!/usr/bin/env bash
# The bash completion, driven the way bash drives it: for each command line
# (the last word being completed) the sorted replies must be exactly these.
#   bash completion.sh SOURCE_DIR KESTO
set -u
src=$1 kesto=$2
work=$(mktemp -d) && bin=$(mktemp -d) || exit 1
trap 'rm -rf "$work" "$bin"' EXIT
mkdir -p "$work/sub dir" "$work/out"
ln -s "$kesto" "$bin/kesto"
PATH=$bin:$PATH
cd "$work" || exit 1
: >arc.lzh; : >OLD.LZS; : >self.exe; : >notes.txt; : >'$(touch pwned)'
printf 'one\n' >one.txt
printf 'two\n' >'two $(touch pwned).txt'
kesto aq members.lzh one.txt 'two $(touch pwned).txt' </dev/null >/dev/null || exit 1
kesto agq generic.lzh 'two $(touch pwned).txt' </dev/null >/dev/null || exit 1 # no owner column

# shellcheck source=/dev/null
. "$src/completion/kesto"
compopt() { :; } # only valid while bash itself completes

replies() {
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _kesto kesto "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]:-}"
  ((${#COMPREPLY[@]})) && printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort
}

failed=0
check() { # WANT (lines, joined by |) then the words
  local want=$1 got
  shift
  got=$(replies "$@" | paste -sd '|')
  if [ "$got" != "$want" ]; then
    printf 'completing %s\n  want: %s\n  got:  %s\n' "$*" "$want" "$got"
    failed=1
  fi
}

check 'a|c|d|e|l|m|p|t|u|v|x' kesto ''
check '-a|-c|-d|-e|-l|-m|-p|-t|-u|-v|-x' kesto -
check 't|tq|tv' kesto t
check 'tq|tqv' kesto tq
check 'xq|xqe|xqf|xqi|xqn|xqt|xqv|xqw=' kesto xq
check 'xw=out/' kesto xw=o
check 'ao|ao0|ao1|ao2|ao5|ao6|ao7|aod|aoe|aog|aon|aoq|aot|aov|aoz' kesto ao
check 'ao7|ao70|ao71|ao72|ao7d|ao7e|ao7g|ao7n|ao7q|ao7t|ao7v|ao7z' kesto ao7
check '' kesto a5  # 5 is no option of its own: an archive name, and none begins so
check 'arc.lzh' kesto ar        # not a command word: an archive name
check 'OLD.LZS|arc.lzh|generic.lzh|members.lzh|out/|self.exe|sub dir/' kesto x ''
check 'self.exe|sub dir/' kesto a s
check '$(touch pwned)|OLD.LZS|arc.lzh|generic.lzh|members.lzh|notes.txt|one.txt|out|self.exe|sub dir|two $(touch pwned).txt' kesto a arc.lzh ''
check 'one.txt|two $(touch pwned).txt' kesto x members.lzh ''
check 'two $(touch pwned).txt' kesto p members.lzh t
check 'two $(touch pwned).txt' kesto l generic.lzh ''
check '' kesto x missing.lzh ''
if [ -e pwned ]; then echo "a name was run as a command"; failed=1; fi
exit $failed
