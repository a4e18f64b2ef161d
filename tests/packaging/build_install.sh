#!/bin/sh
# `make` in a fresh build directory with GoogleTest hidden and without Ninja
# builds kesto alone; `make install` and `cmake --install` put the binary, the
# man page and the completion under DESTDIR/PREFIX, and the installed binary runs.
#   sh build_install.sh SOURCE_DIR VERSION
set -eu
src=$1 version=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Run from inside another make: start a make of our own, not a job of that one.
unset MAKEFLAGS MFLAGS MAKELEVEL
fail() { echo "$*"; exit 1; }

build=$work/build
make -s -C "$src" kesto BUILD="$build" GENERATOR="Unix Makefiles" \
  CMAKE_FLAGS=-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >"$work/log" 2>&1 || { cat "$work/log"; fail "make failed"; }
[ -x "$build/kesto" ] || fail "no $build/kesto"
grep -qx 'KESTO_TESTS:BOOL=OFF' "$build/CMakeCache.txt" || fail "the test suite was configured without GoogleTest"
grep -qx 'CMAKE_GENERATOR:INTERNAL=Unix Makefiles' "$build/CMakeCache.txt" || fail "the generator was not the one asked for"

# installed FILES... under ROOT/PREFIX, and the binary runs
check_tree() {
  root=$1 prefix=$2
  want=$(printf '%s\n' "$prefix/bin/kesto" "$prefix/share/bash-completion/completions/kesto" \
    "$prefix/share/man/man1/kesto.1" | LC_ALL=C sort)
  got=$(cd "$root" && find . -type f | sed 's/^\.//' | LC_ALL=C sort)
  [ "$got" = "$want" ] || fail "installed under $root: $got; wanted: $want"
  [ -x "$root$prefix/bin/kesto" ] || fail "$root$prefix/bin/kesto is not executable"
  cmp -s "$root$prefix/share/man/man1/kesto.1" "$src/doc/kesto.1" || fail "man page differs"
  cmp -s "$root$prefix/share/bash-completion/completions/kesto" "$src/completion/kesto" || fail "completion differs"
  [ "$("$root$prefix/bin/kesto" --version)" = "kesto $version" ] || fail "installed kesto --version"
  (cd "$work" && printf 'data\n' >f && rm -f t.lzh &&
    "$root$prefix/bin/kesto" aq t.lzh f </dev/null && [ "$("$root$prefix/bin/kesto" pq t.lzh f)" = data ]) ||
    fail "installed kesto does not pack and unpack"
}

make -s -C "$src" install BUILD="$build" DESTDIR="$work/make-usr" PREFIX=/usr >"$work/log" 2>&1 ||
  { cat "$work/log"; fail "make install failed"; }
check_tree "$work/make-usr" /usr
make -s -C "$src" install BUILD="$build" DESTDIR="$work/make-default" >"$work/log" 2>&1 ||
  { cat "$work/log"; fail "make install failed"; }
check_tree "$work/make-default" /usr/local
DESTDIR="$work/cmake-usr" cmake --install "$build" --prefix /usr >"$work/log" 2>&1 ||
  { cat "$work/log"; fail "cmake --install failed"; }
check_tree "$work/cmake-usr" /usr
