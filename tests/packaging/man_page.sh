#!/bin/sh
# The man page renders through man without a single warning (groff -ww), and
# every command and option letter of the usage line has an entry of its own
# in its section of the page.
#   sh man_page.sh SOURCE_DIR KESTO
set -u
page=$1/doc/kesto.1 kesto=$2
if ! command -v man >/dev/null 2>&1 || ! command -v groff >/dev/null 2>&1; then
  echo "man or groff not installed (packages man-db, groff-base)"
  exit 77
fi
failed=0
warnings=$(MANWIDTH=80 man --warnings=w -l "$page" 2>&1 >/dev/null)
if [ $? -ne 0 ] || [ -n "$warnings" ]; then
  printf 'man -l %s:\n%s\n' "$page" "$warnings"
  failed=1
fi

# The version the page and the changelog name is the program's.
version=$("$kesto" --version | sed -n 's/^kesto //p')
if ! head -n 1 "$page" | grep -q "^\.TH KESTO 1 [0-9-]* \"kesto $version\""; then
  echo "the .TH line of $page does not name kesto $version: $(head -n 1 "$page")"
  failed=1
fi
if ! grep -q "^## $version" "$1/CHANGELOG.md"; then
  echo "CHANGELOG.md has no entry for $version"
  failed=1
fi

# "usage: kesto [-]{axelvudmcp}[qvnfodizg012][w=<dir>] ..." from the program itself
usage=$("$kesto" --help | grep '^usage: ')
commands=$(echo "$usage" | sed -n 's/^[^{]*{\([^}]*\)}.*/\1/p')
# and the letters of the command column (" x,e EXtract...", " t   Test..."), which has t too
commands=$commands$("$kesto" --help | sed -n 's/^ \([a-z]\(,[a-z]\)*\) .*/\1/p' | tr -d ',\n')
options=$(echo "$usage" | sed -n 's/^[^}]*}\[\([^]]*\)\]\[\([a-z]\)=.*/\1\2/p')
if [ -z "$commands" ] || [ -z "$options" ]; then
  echo "cannot read the letters from: $usage"
  exit 1
fi

# The first letters of the item tags (the line after .TP or .TQ) in a section.
tags() {
  awk -v section="$1" '
    /^\.SH / { in_section = ($0 == ".SH " section) }
    in_section && tag { split($0, w, " "); t = w[2]; gsub(/"/, "", t); print substr(t, 1, 1); tag = 0; next }
    in_section && /^\.(TP|TQ)/ { tag = 1 }' "$page"
}
check_letters() { # SECTION LETTERS
  have=$(tags "$1" | tr -d '\n')
  letters=$2
  while [ -n "$letters" ]; do
    l=${letters%"${letters#?}"}
    letters=${letters#?}
    case $have in
      *"$l"*) ;;
      *) echo "the usage's letter $l has no entry under $1 in $page"; failed=1 ;;
    esac
  done
}
check_letters COMMANDS "$commands"
check_letters OPTIONS "$options"
exit $failed
