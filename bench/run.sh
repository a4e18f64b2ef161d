#!/bin/sh
# Compression benchmark: kesto against gzip, pigz, zip and unzip on the shared
# corpus.
#   sh bench/run.sh            (from the repository root; `make bench` runs it)
# Environment: REPS (repetitions per measurement, default 5), KESTO_CORPUS
# (the corpus folder, default ../shared/corpus beside the repository), KESTO
# (the kesto binary, default build/kesto), FINDER_BOUND (the match finder's
# bound, default finder_bound beside kesto), KESTO_THREADS (as for kesto; the
# scaling table sets its own).
# Peers: the programs of PEERS below. Nothing is installed here: a missing
# peer is named with its Debian package and the run stops.
# Prints Markdown tables: per input the compressed size as a ratio of the
# original, median times of `kesto a` against `gzip -6` and of `kesto x`,
# `kesto p`, `kesto t` against `gzip -d`, throughput, and peak resident memory;
# medians of paired ratios against pigz -6 (single files) and zip/unzip
# (tree/), with the share of processor time a virtual machine's host took
# meanwhile; the match finder alone on every thread against pigz -6; the
# thread scaling; then -lh1- and compression time for inputs of 1, 10 and
# 100 MB.
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
REPS=${REPS:-5}
KESTO=${KESTO:-$ROOT/build/kesto}
FINDER_BOUND=${FINDER_BOUND:-$(dirname "$KESTO")/finder_bound}
CORPUS=${KESTO_CORPUS:-$ROOT/../shared/corpus}
if [ ! -f "$CORPUS/text.tar" ]; then
  echo "bench: no benchmark corpus at $CORPUS"
  echo "bench: set KESTO_CORPUS to the folder that holds text.tar, docs.tar, binary, random.bin, runs.bin and tree/"
  exit 1
fi
CORPUS=$(cd "$CORPUS" && pwd)
[ -x "$KESTO" ] || { echo "bench: $KESTO not built (run make)"; exit 1; }

# The peers the tables measure against, as "command:Debian package"; GNU time
# (/usr/bin/time) gives peak memory.
TIME=/usr/bin/time
PEERS="gzip:gzip pigz:pigz zip:zip unzip:unzip $TIME:time"
missing=
for peer in $PEERS; do
  command -v "${peer%%:*}" >/dev/null 2>&1 || missing="$missing ${peer#*:}"
done
if [ -n "$missing" ]; then
  echo "bench: peers missing; install the Debian packages:$missing"
  exit 1
fi
HAVE_TIME=1

WORK=$(mktemp -d /tmp/kesto-bench.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
trap 'exit 1' INT HUP TERM

# run LABEL SCRIPT : runs the shell script REPS times from the corpus folder
# (standard output discarded) and appends "LABEL seconds maxrss_kb" lines to
# $WORK/times.
run() {
  i=0
  while [ "$i" -lt "$REPS" ]; do
    # wall time from the clock (GNU time rounds to 10 ms); peak memory from GNU time
    s=$(date +%s%N)
    if [ "$HAVE_TIME" = 1 ]; then
      (cd "$CORPUS" && "$TIME" -f "%M" -o "$WORK/t1" sh -c "$2" >/dev/null 2>"$WORK/err") ||
        { cat "$WORK/err"; echo "bench: failed: $2"; exit 1; }
    else
      (cd "$CORPUS" && sh -c "$2" >/dev/null 2>"$WORK/err") || { cat "$WORK/err"; echo "bench: failed: $2"; exit 1; }
      echo 0 >"$WORK/t1"
    fi
    e=$(date +%s%N)
    echo "$1 $(echo "$s $e" | awk '{printf "%.4f", ($2 - $1) / 1e9}') $(cat "$WORK/t1")" >>"$WORK/times"
    i=$((i + 1))
  done
}

# median LABEL FIELD : median of field 2 (seconds) or 3 (KB) of the label's lines
median() {
  awk -v l="$1" -v f="$2" '$1 == l { print $f }' "$WORK/times" | sort -n |
    awk '{ v[NR] = $1 } END { if (NR == 0) print 0; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# add_cmd ARCHIVE INPUT: the script that archives INPUT in a new archive (on an
# existing one the add would also copy the old members)
add_cmd() { echo "rm -f $1 ${1%.lzh}.bak && exec $KESTO aq $1 $2"; }

: >"$WORK/times"
echo "| input | MB | kesto ratio | gzip ratio | a s | gzip -6 s | a/gzip | a MB/s | x s | p s | t s | gzip -d s | x/gz | p/gz | t/gz | x MB/s | RSS a KB | RSS x KB | RSS gzip KB |" >"$WORK/table"
echo "|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|" >>"$WORK/table"

for input in text.tar docs.tar binary random.bin runs.bin tree; do
  arc="$WORK/$input.lzh"
  gz="$WORK/$input.gz"
  out="$WORK/out-$input"
  if [ -d "$CORPUS/$input" ]; then
    bytes=$(find "$CORPUS/$input" -type f -exec cat {} + | wc -c)
    gzip_c="tar cf - $input | gzip -6 > $gz"
    gunzip_c="rm -rf $out && mkdir -p $out && gzip -d -c $gz | tar xf - -C $out"
  else
    bytes=$(wc -c <"$CORPUS/$input")
    gzip_c="exec gzip -6 -c $input > $gz"
    gunzip_c="rm -rf $out && mkdir -p $out && exec gzip -d -c $gz > $out/$input"
  fi
  rm -f "$arc"
  run "a-$input" "$(add_cmd "$arc" "$input")"
  run "gz-$input" "$gzip_c"
  run "x-$input" "rm -rf $out && mkdir -p $out && cd $out && exec $KESTO xq $arc"
  run "p-$input" "exec $KESTO pq $arc"
  run "t-$input" "exec $KESTO tq $arc"
  run "gd-$input" "$gunzip_c"
  # check the extraction
  if [ -d "$CORPUS/$input" ]; then
    diff -r "$CORPUS/$input" "$out/$input" >/dev/null || { echo "bench: $input extracted differently"; exit 1; }
  else
    cmp -s "$CORPUS/$input" "$out/$input" || { echo "bench: $input extracted differently"; exit 1; }
  fi
  asize=$(wc -c <"$arc")
  gsize=$(wc -c <"$gz")
  a=$(median "a-$input" 2); g=$(median "gz-$input" 2)
  x=$(median "x-$input" 2); p=$(median "p-$input" 2); t=$(median "t-$input" 2); gd=$(median "gd-$input" 2)
  ra=$(median "a-$input" 3); rx=$(median "x-$input" 3); rg=$(median "gz-$input" 3)
  echo "$input $bytes $asize $gsize $a $g $x $p $t $gd $ra $rx $rg" | awk '
    function div(a, b) { return b > 0 ? a / b : 0 }
    { printf "| %s | %.1f | %.3f | %.3f | %.3f | %.3f | %.2f | %.1f | %.3f | %.3f | %.3f | %.3f | %.2f | %.2f | %.2f | %.1f | %d | %d | %d |\n",
        $1, $2 / 1e6, div($3, $2), div($4, $2), $5, $6, div($5, $6), div($2 / 1e6, $5),
        $7, $8, $9, $10, div($7, $10), div($8, $10), div($9, $10), div($2 / 1e6, $7), $11, $12, $13 }' >>"$WORK/table"
  rm -rf "$out"
done

echo "$REPS runs each, medians; corpus $CORPUS"
echo
cat "$WORK/table"

# column_medians FILE N : the medians of fields 1..N of FILE's lines, on one
# line separated by spaces
column_medians() {
  col=1
  while [ "$col" -le "$2" ]; do
    awk -v f="$col" '{ print $f }' "$1" | sort -n |
      awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
    col=$((col + 1))
  done | tr '\n' ' '
}

# pair LABEL A B [SETUP] : runs the scripts A and B alternately REPS times and
# prints the median of the ratios time(A) / time(B). SETUP, when given, runs
# before each side and is not timed (e.g. removing the files of the last
# extraction, which would otherwise weigh on both sides alike).
pair() {
  : >"$WORK/pair"
  i=0
  while [ "$i" -lt "$REPS" ]; do
    for side in A B; do
      if [ "$side" = A ]; then c=$2; else c=$3; fi
      if [ -n "${4:-}" ]; then
        (cd "$CORPUS" && sh -c "$4" >/dev/null 2>"$WORK/err") || { cat "$WORK/err"; echo "bench: failed: $4"; exit 1; }
      fi
      s=$(date +%s%N)
      (cd "$CORPUS" && sh -c "$c" >/dev/null 2>"$WORK/err") || { cat "$WORK/err"; echo "bench: failed: $c"; exit 1; }
      e=$(date +%s%N)
      echo "$((e - s))" >"$WORK/$side"
    done
    echo "$(cat "$WORK/A") $(cat "$WORK/B")" | awk '{ printf "%.4f %.4f %.4f\n", $1 / $2, $1 / 1e9, $2 / 1e9 }' >>"$WORK/pair"
    i=$((i + 1))
  done
  column_medians "$WORK/pair" 3
}

# cpu_ticks : the busy and the stolen processor time so far (Linux
# /proc/stat; "0 0" elsewhere). On a virtual machine, time the host gives
# to other guests shows as stolen; it slows runs that use every processor
# the most, so the paired ratios are read with it.
cpu_ticks() {
  if [ -r /proc/stat ]; then
    awk '$1 == "cpu" { print $2 + $3 + $4 + $7 + $8 + $9, $9; exit }' /proc/stat
  else
    echo "0 0"
  fi
}

echo
echo "Paired runs (medians of the ratios of each pair; KESTO_THREADS=${KESTO_THREADS:-all})"
set -- $(cpu_ticks)
busy0=$1 stolen0=$2
echo
echo "| input | kesto | peer | kesto s | peer s | kesto/peer |"
echo "|---|---|---|--:|--:|--:|"
for input in text.tar docs.tar binary; do
  set -- $(pair "pz-$input" "$(add_cmd "$WORK/pz.lzh" "$input")" "exec pigz -6 -c $input > $WORK/pz.gz")
  echo "| $input | a | pigz -6 | $2 | $3 | $1 |"
done
rm -f "$WORK/tree.zip"
(cd "$CORPUS/tree" && zip -q -r -6 "$WORK/tree.zip" .)
rm -f "$WORK/tree.lzh"
(cd "$CORPUS/tree" && "$KESTO" aq "$WORK/tree.lzh" .)
set -- $(pair "za-tree" "cd tree && rm -f $WORK/tz.lzh && exec $KESTO aq $WORK/tz.lzh ." \
  "cd tree && rm -f $WORK/tz.zip && exec zip -q -r -6 $WORK/tz.zip .")
echo "| tree | a | zip -r -6 | $2 | $3 | $1 |"
set -- $(pair "zx-tree" "rm -rf $WORK/ux && mkdir $WORK/ux && cd $WORK/ux && exec $KESTO xq $WORK/tree.lzh" \
  "rm -rf $WORK/ux && mkdir $WORK/ux && cd $WORK/ux && exec unzip -o -q $WORK/tree.zip")
echo "| tree | x | unzip -o -q | $2 | $3 | $1 |"
# The same without the removal of the last extraction in the timed part.
set -- $(pair "zx0-tree" "cd $WORK/ux && exec $KESTO xq $WORK/tree.lzh" "cd $WORK/ux && exec unzip -o -q $WORK/tree.zip" \
  "rm -rf $WORK/ux && mkdir $WORK/ux")
echo "| tree | x, removal untimed | unzip -o -q | $2 | $3 | $1 |"
set -- $(pair "zt-tree" "exec $KESTO tq $WORK/tree.lzh" "exec unzip -t -q $WORK/tree.zip")
echo "| tree | t | unzip -t | $2 | $3 | $1 |"
rm -rf "$WORK/ux" "$WORK/tz.lzh" "$WORK/tz.zip" "$WORK/pz.lzh" "$WORK/pz.gz"

# The least time `kesto a` of one file can take here: the match finder
# alone, every thread over an equal share of the file plus one warm-up, all
# at once (finder_bound), paired with pigz -6 of the whole file. Where the
# mean thread takes about as long as pigz, no schedule of the segment
# encoder packs that file in pigz's time on this machine.
echo
if [ -x "$FINDER_BOUND" ]; then
  bound_threads=${KESTO_THREADS:-$(getconf _NPROCESSORS_ONLN)}
  echo "The match finder alone on $bound_threads threads, each over an equal share plus one warm-up, paired with pigz -6 (medians)"
  echo
  echo "| input | finder mean s | finder longest s | pigz -6 s | mean/pigz | longest/pigz |"
  echo "|---|--:|--:|--:|--:|--:|"
  for input in text.tar docs.tar binary; do
    : >"$WORK/bound"
    i=0
    while [ "$i" -lt "$REPS" ]; do
      s=$(date +%s%N)
      (cd "$CORPUS" && pigz -6 -c "$input" >"$WORK/pz.gz")
      e=$(date +%s%N)
      set -- $("$FINDER_BOUND" "$CORPUS/$input" "$bound_threads")
      echo "$1 $2 $s $e" | awk '{ p = ($4 - $3) / 1e9; printf "%.4f %.4f %.4f %.4f %.4f\n", $1, $2, p, $1 / p, $2 / p }' >>"$WORK/bound"
      i=$((i + 1))
    done
    set -- $(column_medians "$WORK/bound" 5)
    echo "| $input | $1 | $2 | $3 | $4 | $5 |"
  done
  rm -f "$WORK/pz.gz" "$WORK/bound"
else
  echo "(no $FINDER_BOUND: the match finder's bound is not measured)"
fi
set -- $(cpu_ticks)
echo "$busy0 $stolen0 $1 $2" | awk '{ b = $3 - $1; s = $4 - $2
  if (b > 0) printf "\nStolen by the host during the paired runs: %.0f %% of the processor time used and stolen\n", 100 * s / b }'

# Thread scaling: tree/ (3,019 files) and the five corpus files as the
# members of one archive.
nproc=$(getconf _NPROCESSORS_ONLN)
rm -f "$WORK/five.lzh"
(cd "$CORPUS" && "$KESTO" aq "$WORK/five.lzh" text.tar docs.tar binary random.bin runs.bin)
echo
echo "Thread scaling (medians of $REPS runs, seconds; all = $nproc)"
echo
echo "| KESTO_THREADS | tree a | tree x | tree t | five files a | five files t | text.tar a | RSS tree a KB | RSS five a KB |"
echo "|--:|--:|--:|--:|--:|--:|--:|--:|--:|"
for n in 1 2 4 8 "$nproc"; do
  export KESTO_THREADS=$n
  run "sa-$n" "cd tree && rm -f $WORK/s.lzh && exec $KESTO aq $WORK/s.lzh ."
  run "sx-$n" "rm -rf $WORK/sx && mkdir $WORK/sx && cd $WORK/sx && exec $KESTO xq $WORK/tree.lzh"
  run "st-$n" "exec $KESTO tq $WORK/tree.lzh"
  run "sfa-$n" "rm -f $WORK/s5.lzh && exec $KESTO aq $WORK/s5.lzh text.tar docs.tar binary random.bin runs.bin"
  run "sft-$n" "exec $KESTO tq $WORK/five.lzh"
  run "s1-$n" "rm -f $WORK/s1.lzh && exec $KESTO aq $WORK/s1.lzh text.tar"
  unset KESTO_THREADS
  cmp -s "$WORK/s.lzh" "$WORK/tree.lzh" || { echo "bench: tree archive differs with $n threads"; exit 1; }
  cmp -s "$WORK/s5.lzh" "$WORK/five.lzh" || { echo "bench: corpus archive differs with $n threads"; exit 1; }
  [ "$n" = 1 ] && cp "$WORK/s1.lzh" "$WORK/one.lzh"
  cmp -s "$WORK/s1.lzh" "$WORK/one.lzh" || { echo "bench: text.tar archive differs with $n threads"; exit 1; }
  echo "| $n | $(median "sa-$n" 2) | $(median "sx-$n" 2) | $(median "st-$n" 2) | $(median "sfa-$n" 2) | $(median "sft-$n" 2) | $(median "s1-$n" 2) | $(median "sa-$n" 3) | $(median "sfa-$n" 3) |"
done
rm -rf "$WORK/sx" "$WORK/s.lzh" "$WORK/s5.lzh" "$WORK/s1.lzh" "$WORK/one.lzh" "$WORK/five.lzh" "$WORK/tree.lzh" "$WORK/tree.zip"

# Linear time: the same text at 1, 10 and 100 MB.
echo
echo "-lh1- (option o: 4096-byte dictionary, adaptive Huffman coding)"
echo
echo "| input | MB | ratio | ao s | ao MB/s | t s | t MB/s | RSS ao KB |"
echo "|---|--:|--:|--:|--:|--:|--:|--:|"
for input in text.tar docs.tar binary random.bin runs.bin; do
  arc="$WORK/$input-o.lzh"
  bytes=$(wc -c <"$CORPUS/$input")
  rm -f "$arc"
  run "ao-$input" "rm -f $arc ${arc%.lzh}.bak && exec $KESTO aoq $arc $input"
  run "to-$input" "exec $KESTO tq $arc"
  asize=$(wc -c <"$arc")
  a=$(median "ao-$input" 2); t=$(median "to-$input" 2); ra=$(median "ao-$input" 3)
  echo "$input $bytes $asize $a $t $ra" | awk '
    function div(a, b) { return b > 0 ? a / b : 0 }
    { printf "| %s | %.1f | %.3f | %.3f | %.1f | %.3f | %.1f | %d |\n",
        $1, $2 / 1e6, div($3, $2), $4, div($2 / 1e6, $4), $5, div($2 / 1e6, $5), $6 }'
  rm -f "$arc"
done

echo
echo "| size | a s | a MB/s | RSS a KB |"
echo "|--:|--:|--:|--:|"
for mb in 1 10 100; do
  f="$WORK/lin-$mb"
  : >"$f"
  while [ "$(wc -c <"$f")" -lt $((mb * 1000000)) ]; do cat "$CORPUS/text.tar" >>"$f"; done
  head -c $((mb * 1000000)) "$f" >"$f.cut" && mv "$f.cut" "$f"
  rm -f "$WORK/lin.lzh"
  REPS_SAVED=$REPS; [ "$mb" = 100 ] && REPS=3
  run "lin-$mb" "$(add_cmd "$WORK/lin.lzh" "$f")"
  REPS=$REPS_SAVED
  s=$(median "lin-$mb" 2); r=$(median "lin-$mb" 3)
  echo "$mb $s $r" | awk '{ printf "| %d MB | %.2f | %.1f | %d |\n", $1, $2, ($2 > 0 ? $1 / $2 : 0), $3 }'
  rm -f "$f" "$WORK/lin.lzh"
done

# ---- -lh6- and -lh7- (options o6, o7) against gzip -6 ----
# Single-threaded (KESTO_THREADS=1), paired runs: each repetition runs kesto
# and gzip back to back, so that both see the same load; medians of each.
echo
echo "-lh6-/-lh7- (options o6, o7) against gzip -6, single-threaded, $REPS paired runs, medians"
echo
echo "| input | MB | ao7 ratio | ao6 ratio | gzip -6 ratio | ao7/gzip size | ao7 s | gzip -6 s | ao7/gzip time | ao7 MB/s | t ao7 s | RSS ao7 KB |"
echo "|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|"
for input in text.tar docs.tar binary random.bin runs.bin; do
  arc7="$WORK/$input-o7.lzh"
  arc6="$WORK/$input-o6.lzh"
  gz="$WORK/$input-o7.gz"
  bytes=$(wc -c <"$CORPUS/$input")
  REPS_SAVED=$REPS
  REPS=1
  k=0
  while [ "$k" -lt "$REPS_SAVED" ]; do
    run "ao7-$input" "rm -f $arc7 ${arc7%.lzh}.bak && KESTO_THREADS=1 exec $KESTO ao7q $arc7 $input"
    run "gz7-$input" "exec gzip -6 -c $input > $gz"
    k=$((k + 1))
  done
  REPS=$REPS_SAVED
  rm -f "$arc6"
  (cd "$CORPUS" && KESTO_THREADS=1 "$KESTO" ao6q "$arc6" "$input") >/dev/null
  run "to7-$input" "exec $KESTO tq $arc7"
  out="$WORK/out7-$input"
  rm -rf "$out" && mkdir -p "$out" && (cd "$out" && "$KESTO" xq "$arc7") >/dev/null
  cmp -s "$CORPUS/$input" "$out/$input" || { echo "bench: $input extracted differently from -lh7-"; exit 1; }
  rm -rf "$out"
  s7=$(wc -c <"$arc7"); s6=$(wc -c <"$arc6"); sg=$(wc -c <"$gz")
  a=$(median "ao7-$input" 2); g=$(median "gz7-$input" 2); t=$(median "to7-$input" 2); ra=$(median "ao7-$input" 3)
  echo "$input $bytes $s7 $s6 $sg $a $g $t $ra" | awk '
    function div(a, b) { return b > 0 ? a / b : 0 }
    { printf "| %s | %.1f | %.4f | %.4f | %.4f | %.4f | %.3f | %.3f | %.2f | %.1f | %.3f | %d |\n",
        $1, $2 / 1e6, div($3, $2), div($4, $2), div($5, $2), div($3, $5), $6, $7, div($6, $7), div($2 / 1e6, $6), $8, $9 }'
  rm -f "$arc7" "$arc6" "$gz"
done

# Many tiny files: `a` of 100,000 files named on standard input, and a `u`
# without names that finds nothing new (both walk the whole name list).
echo
echo "Many files (names from standard input)"
echo
echo "| files | a s | u s | RSS a KB | RSS u KB |"
echo "|--:|--:|--:|--:|--:|"
MANY=${MANY:-100000}
mkdir -p "$WORK/many"
awk -v n="$MANY" -v w="$WORK/many" 'BEGIN {
  for (d = 0; d < 100; d++) system("mkdir -p " w "/d" sprintf("%02d", d))
  for (i = 0; i < n; i++) { f = sprintf("%s/d%02d/f%06d", w, i % 100, i); print i > f; close(f) }
}'
(cd "$WORK/many" && find . -type f | sed 's|^\./||' >"$WORK/many.names")
REPS_SAVED=$REPS; REPS=${REPS_MANY:-3}
run "many-a" "cd $WORK/many && rm -f ../many.lzh ../many.bak && exec $KESTO aq ../many.lzh < $WORK/many.names"
run "many-u" "cd $WORK/many && exec $KESTO uq ../many.lzh < /dev/null"
REPS=$REPS_SAVED
a=$(median "many-a" 2); u=$(median "many-u" 2); ra=$(median "many-a" 3); ru=$(median "many-u" 3)
echo "$MANY $a $u $ra $ru" | awk '{ printf "| %d | %.2f | %.2f | %d | %d |\n", $1, $2, $3, $4, $5 }'
rm -rf "$WORK/many" "$WORK/many.lzh" "$WORK/many.bak" "$WORK/many.names"
