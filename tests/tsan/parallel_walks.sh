#!/bin/sh
# The parallel command walks under ThreadSanitizer: packing, updating,
# testing, printing and extracting with several threads must report nothing
# and give what one thread gives.
# Usage: parallel_walks.sh KESTO SOURCE_DIR
set -eu
kesto=$1
source_dir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir in
cp -R "$source_dir/src" in/src
cp -R "$source_dir/tests/unit" in/unit

run() {  # run THREADS ARGS...: kesto with that thread count, output kept
  n=$1
  shift
  KESTO_THREADS=$n "$kesto" "$@"
}

# One member large enough to be found in segments by several threads.
i=0
while [ "$(wc -c <in/big 2>/dev/null || echo 0)" -lt 2400000 ]; do
  cat in/src/*.cpp in/unit/*.cpp >>in/big
  i=$((i + 1))
done
(cd in && run 1 aq ../big1.lzh big)
(cd in && run 4 aq ../big4.lzh big)
cmp big1.lzh big4.lzh
rm in/big

(cd in && run 1 aq ../one.lzh src unit)
(cd in && run 4 a ../four.lzh src unit) >/dev/null
cmp one.lzh four.lzh

touch in/src/main.cpp
cp four.lzh upd.lzh
(cd in && run 4 uq ../upd.lzh)
run 4 t four.lzh >t4.out
run 1 t four.lzh >t1.out
cmp t1.out t4.out
run 4 p four.lzh >p4.out
run 1 p four.lzh >p1.out
cmp p1.out p4.out
run 4 tq - <four.lzh >/dev/null
mkdir x4 x1
(cd x4 && run 4 xq ../four.lzh)
(cd x1 && run 1 xq ../four.lzh)
diff -r x1 x4
# Again over part of what is there: existing files are replaced by the main
# thread, the missing ones made and named by the workers.
rm -r x4/src
(cd x4 && run 4 xfq ../four.lzh)
diff -r x1 x4
echo "parallel walks: 1 passed, 0 failed"
