#!/bin/sh
# Runs every fuzz target found in the build directory for a bounded time.
# Usage: run.sh BUILD_DIR SECONDS
set -eu
dir=$1
secs=$2
found=0
for f in "$dir"/fuzz_*; do
  [ -x "$f" ] || continue
  found=1
  name=$(basename "$f")
  corpus="$dir/corpus-$name"
  mkdir -p "$corpus"
  echo "fuzzing $name for $secs s"
  "$f" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 "$corpus" \
    > "$dir/$name.log" 2>&1 || { tail -60 "$dir/$name.log"; exit 1; }
  tail -1 "$dir/$name.log"
done
[ "$found" = 1 ] || echo "no fuzz targets"
