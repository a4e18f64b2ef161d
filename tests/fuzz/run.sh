#!/bin/sh
# Runs every fuzz target found in the build directory for a bounded time,
# starting from its checked-in seeds (seeds/<target>) and the inputs that
# once failed (regressions/<target>) besides the corpus it grew before.
# Usage: run.sh BUILD_DIR SECONDS
set -eu
dir=$1
secs=$2
here=$(cd "$(dirname "$0")" && pwd)
found=0
for f in "$dir"/fuzz_*; do
  [ -x "$f" ] || continue
  found=1
  name=$(basename "$f")
  corpus="$dir/corpus-$name"
  mkdir -p "$corpus"
  set -- "$corpus"
  for extra in "$here/seeds/$name" "$here/regressions/$name"; do
    [ -d "$extra" ] && set -- "$@" "$extra"
  done
  echo "fuzzing $name for $secs s"
  "$f" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 "$@" \
    > "$dir/$name.log" 2>&1 || { tail -60 "$dir/$name.log"; exit 1; }
  tail -1 "$dir/$name.log"
done
[ "$found" = 1 ] || echo "no fuzz targets"
