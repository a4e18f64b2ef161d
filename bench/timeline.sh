#!/bin/sh
# Where the wall time of one `kesto a` goes, thread by thread.
#   sh bench/timeline.sh FILE [THREADS [BUCKET_MS]]   (from the repository root)
# Records the run with perf (CPU-clock samples at 2 kHz on every thread; the
# binary is not changed) and prints one line per bucket (default 10 ms): one
# column per thread in the order they first ran (M is the main thread), its
# share of the bucket on a CPU (. none, 1-9 tenths, # all), the busy threads
# added up, and the main thread's two most sampled functions.
# Environment: KESTO (the binary, default build/kesto). Needs perf (Debian
# package linux-perf) and permission to record (perf_event_paranoid 2 or
# less serves for one's own processes).
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
KESTO=${KESTO:-$ROOT/build/kesto}
FILE=${1:?usage: timeline.sh FILE [THREADS [BUCKET_MS]]}
THREADS=${2:-$(nproc)}
BUCKET=${3:-10}
command -v perf >/dev/null || { echo "timeline: perf not found (Debian package linux-perf)"; exit 1; }
[ -x "$KESTO" ] || { echo "timeline: $KESTO not built (run make)"; exit 1; }

W=$(mktemp -d)
trap 'rm -rf "$W"' EXIT
KESTO_THREADS=$THREADS perf record -q -e cpu-clock -F 2000 -o "$W/perf.data" -- \
  "$KESTO" aq "$W/out.lzh" "$FILE" >/dev/null 2>&1
perf script -i "$W/perf.data" -F tid,time,ip,sym 2>/dev/null >"$W/samples"
awk -v B="$BUCKET" '
{
  tid = $1; t = $2; sub(":", "", t); t *= 1000
  if (!(tid in col)) { col[tid] = n; ids[n++] = tid }
  if (t0 == "") t0 = t
  b = int((t - t0) / B); if (b > last) last = b
  hits[tid, b]++
  if (col[tid] == 0) { fn[b, $4]++; if (!((b, $4) in seen)) { seen[b, $4] = 1; names[b] = names[b] " " $4 } }
}
END {
  full = 2 * B
  printf "%6s  ", "ms"
  for (i = 0; i < n; i++) printf "%s", (i == 0 ? "M" : substr("0123456789abcdefghijklmnopqrstuvwxyz", (i - 1) % 36 + 1, 1))
  print "  busy  main"
  for (b = 0; b <= last; b++) {
    printf "%6d  ", b * B; total = 0
    for (i = 0; i < n; i++) {
      c = hits[ids[i], b]; total += c
      if (c == 0) ch = "."; else { v = int(c * 10 / full); ch = (v >= 10 ? "#" : (v == 0 ? 1 : v)) }
      printf "%s", ch
    }
    top1 = ""; top2 = ""; c1 = 0; c2 = 0
    k = split(names[b], list, " ")
    for (j = 1; j <= k; j++) {
      c = fn[b, list[j]]
      if (c > c1) { top2 = top1; c2 = c1; top1 = list[j]; c1 = c } else if (c > c2) { top2 = list[j]; c2 = c }
    }
    printf "  %4.1f  %s %s\n", total / full, top1, top2
  }
}' "$W/samples"
