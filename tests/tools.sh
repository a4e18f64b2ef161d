#!/bin/sh
# What `make test` needs beyond `make`: GoogleTest (with GoogleMock, whose
# libraries Debian's GoogleTest CMake package refers to), clang with its
# libFuzzer and sanitizer runtime, groff and man for the man page check, and
# Ninja for faster builds. As root on Debian the missing ones are installed;
# otherwise they are named (as Debian packages) and make test stops.
set -eu
have() { command -v "$1" >/dev/null 2>&1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

compiles() { # COMPILER FLAGS... : compiles (and links) the program on standard input
  cc=$1; shift
  "$cc" -std=c++20 -x c++ - -o "$work/a.out" "$@" >/dev/null 2>&1
}
fuzzer_program='extern "C" int LLVMFuzzerTestOneInput(const unsigned char *, unsigned long) { return 0; }'

# missing Debian packages, one word each
missing() {
  have cmake || echo cmake
  have c++ || have g++ || echo g++
  have ninja || echo ninja-build
  have groff || echo groff-base
  have man || echo man-db
  cxx=c++; have c++ || cxx=g++
  if have "$cxx"; then
    echo '#include <gtest/gtest.h>' | compiles "$cxx" -E || echo libgtest-dev
    echo '#include <gmock/gmock.h>' | compiles "$cxx" -E || echo libgmock-dev
  fi
  if ! have clang++; then
    echo clang
    # the runtime that goes with the distribution's default clang, where it has one
    apt-cache show libclang-rt-dev >/dev/null 2>&1 && echo libclang-rt-dev
  elif ! echo "$fuzzer_program" | compiles clang++ -fsanitize=fuzzer,address,undefined; then
    # the runtime of the clang that is installed, whatever its version
    major=$(clang++ -dumpversion | cut -d. -f1)
    echo "libclang-rt-$major-dev"
  fi
}

need=$(missing | tr '\n' ' ' | sed 's/ $//')
[ -z "$need" ] && exit 0
if [ "$(id -u)" = 0 ] && have apt-get; then
  echo "make test: installing $need"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # shellcheck disable=SC2086
  apt-get install -y -qq --no-install-recommends $need
  # a clang installed just now may still lack its runtime
  need=$(missing | tr '\n' ' ' | sed 's/ $//')
  [ -z "$need" ] && exit 0
  # shellcheck disable=SC2086
  apt-get install -y -qq --no-install-recommends $need
  need=$(missing | tr '\n' ' ' | sed 's/ $//')
  [ -z "$need" ] && exit 0
fi
echo "make test needs these Debian packages: $need"
echo "install them (apt-get install $need) or run make test as root, then try again"
exit 1
