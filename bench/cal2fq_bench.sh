#!/usr/bin/env bash
# Benchmark of `fqtool cal2fq` against the compression floor.
#   bash bench/cal2fq_bench.sh [BUILD_DIR]     (default: build-bench/ in the repository, Release)
# Environment: BENCH_WORK  work directory (default BUILD_DIR/bench-work); the generated lane is
#                          kept there and reused while its settings are unchanged
#              RUNS        how many times fqtool and the floor are run (default 2)
#
# The lane: 16 FOVs (4 x 4) of 400,000 DNBs, 210 cycles = read 1 of 100 + read 2 of 110 whose last
# 10 cycles are a barcode, 96 barcodes with 1 mismatch allowed (1.3 GB of CAL files).
# The floor: the decompressed FASTQ text that fqtool wrote, per read end concatenated into one file
# (not timed), compressed by two `igzip -2` processes in parallel, one per read end.
# Per run it prints wall and CPU seconds, peak RSS, read pairs per second and FASTQ text MB/s of
# both, then fqtool's wall (and CPU) ratio to the floor and its peak RSS next to the driver's logged
# "used memory" estimate, and the best-of-runs ratios (fastest over fastest). Targets: wall ratio
# at most 1.5, peak RSS at most the estimate.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=bench/bench_common.sh
source "$here/bench_common.sh"

bench_setup "${1:-}"

cols=4 rows=4 dnbs=400000 cycles=210 read1=100 bc_start=201 bc_len=10 bc_count=96 seed=11
lane=$BENCH_WORK/cal2fq-lane
settings="cols=$cols rows=$rows dnbs=$dnbs cycles=$cycles bc=$bc_start/$bc_len/$bc_count seed=$seed"

# The lane is made once per settings; a stamp file holds the settings it was made with.
if [ "$(cat "$lane/stamp" 2>/dev/null)" != "$settings" ]; then
  echo "== generating the lane ($settings) in $lane"
  rm -rf "$lane"
  mkdir -p "$lane"
  "$build/bin/calLaneGen" -w "$lane/ws" -n BENCH -u 1 --cols "$cols" --rows "$rows" --dnbs "$dnbs" \
    --cycles "$cycles" --seed "$seed" --make-barcodes "$bc_count" --barcode-length "$bc_len" \
    --write-barcodes "$lane/barcodes.txt" --barcode-start "$bc_start"
  echo "$settings" > "$lane/stamp"
fi
pairs=$((cols * rows * dnbs))

run_dir=$BENCH_WORK/cal2fq-run
text1=$BENCH_WORK/cal2fq-text_1.fq
text2=$BENCH_WORK/cal2fq-text_2.fq
trap 'rm -f "$text1" "$text2" "$BENCH_WORK"/cal2fq-floor_?.fq.gz' EXIT

# run_fqtool: one timed conversion into a fresh output directory; fails on a non-zero status.
run_fqtool() {
  rm -rf "$run_dir"
  mkdir -p "$run_dir/out"
  cat "$lane"/ws/BENCH/L01/calFile/*.cal > /dev/null  # the same warm page cache for every run
  sync  # the writeback of earlier runs' outputs is not billed to this one
  cd "$run_dir"
  bench_timed cal2fq "$build/bin/fqtool" cal2fq "$lane/ws" "$cycles" "$cols" "$rows" -n BENCH -u 1 \
    -p "$read1" -b "$bc_start" "$bc_len" 1 -B "$lane/barcodes.txt" -o out
  cd - > /dev/null
  if [ "$BENCH_STATUS" -ne 0 ]; then
    cat "$BENCH_WORK/cal2fq.out" >&2
    echo "fqtool cal2fq failed with status $BENCH_STATUS" >&2
    exit 1
  fi
}

# make_floor_input: the decompressed FASTQ text of every read-1 (read-2) output, one file per end.
make_floor_input() {
  local f
  : > "$text1"
  : > "$text2"
  for f in "$run_dir"/out/*_1.fq.gz; do igzip -dc "$f" >> "$text1"; done
  for f in "$run_dir"/out/*_2.fq.gz; do igzip -dc "$f" >> "$text2"; done
}

run_floor() {
  cat "$text1" "$text2" > /dev/null
  sync
  bench_timed cal2fq-floor bash -c \
    'igzip -2 -c "$1" > "$3" & a=$!; igzip -2 -c "$2" > "$4" & b=$!; wait $a && wait $b' \
    floor "$text1" "$text2" "$BENCH_WORK/cal2fq-floor_1.fq.gz" "$BENCH_WORK/cal2fq-floor_2.fq.gz"
  [ "$BENCH_STATUS" -eq 0 ] || { cat "$BENCH_WORK/cal2fq-floor.out" >&2; exit 1; }
}

row() {  # row RUN TOOL: one table line from the last bench_timed figures
  printf '%-4s %-6s %-22s %8s %8s %9s %10s %9s\n' "$1" "$BENCH_LOAD" "$2" "$BENCH_WALL" "$BENCH_CPU" \
    "$BENCH_RSS_MB" "$(bench_rate "$pairs" "$BENCH_WALL")" "$(bench_rate "$text_bytes" "$BENCH_WALL" 1000000)"
}

echo "== fqtool cal2fq: $pairs read pairs ($((cols * rows)) FOVs x $dnbs DNBs, $read1 + $((cycles - read1)) cycles, $bc_count barcodes), $runs run(s)"
summary=()
tool_walls=() tool_cpus=() floor_walls=() floor_cpus=()
for run in $(seq 1 "$runs"); do
  run_fqtool
  f_wall=$BENCH_WALL f_cpu=$BENCH_CPU f_rss=$BENCH_RSS_MB f_load=$BENCH_LOAD
  if [ "$run" -eq 1 ]; then
    make_floor_input
    text_bytes=$(($(stat -c %s "$text1") + $(stat -c %s "$text2")))
    records=$(($(wc -l < "$text1") / 4))
    gz_bytes=$(cat "$run_dir"/out/*.fq.gz | wc -c)
    used_mb=$(grep -ho 'used memory [0-9]*' "$run_dir"/log/cal2fq_*.log | tail -1 | grep -o '[0-9]*$')
    echo "records written per read end: $records (of $pairs DNBs; the rest failed the filter)"
    echo "FASTQ text: $((text_bytes / 1000000)) MB; gzip output: $((gz_bytes / 1000000)) MB"
    printf '%-4s %-6s %-22s %8s %8s %9s %10s %9s\n' run load tool wall_s cpu_s rss_MiB pairs/s text_MB/s
  fi
  BENCH_WALL=$f_wall BENCH_CPU=$f_cpu BENCH_RSS_MB=$f_rss BENCH_LOAD=$f_load
  row "$run" "fqtool cal2fq"
  run_floor
  row "$run" "floor 2 x igzip -2"
  summary+=("$run $(bench_ratio "$f_wall" "$BENCH_WALL") $(bench_ratio "$f_cpu" "$BENCH_CPU") $f_rss")
  tool_walls+=("$f_wall") tool_cpus+=("$f_cpu") floor_walls+=("$BENCH_WALL") floor_cpus+=("$BENCH_CPU")
done

echo
echo "fqtool / floor (target: wall ratio <= 1.5; peak RSS <= the driver's \"used memory\" estimate of ${used_mb:-?} MiB)"
printf '%-4s %10s %9s %9s %9s %7s %7s\n' run wall_ratio cpu_ratio rss_MiB used_MiB wall rss
for line in "${summary[@]}"; do
  read -r run wr cr rss <<< "$line"
  printf '%-4s %10s %9s %9s %9s %7s %7s\n' "$run" "$wr" "$cr" "$rss" "${used_mb:-?}" \
    "$(bench_verdict "$wr" 1.5)" "$(bench_verdict "$rss" "${used_mb:-0}")"
done
best_wall=$(bench_ratio "$(bench_min "${tool_walls[@]}")" "$(bench_min "${floor_walls[@]}")")
best_cpu=$(bench_ratio "$(bench_min "${tool_cpus[@]}")" "$(bench_min "${floor_cpus[@]}")")
printf '%-4s %10s %9s %9s %9s %7s\n' best "$best_wall" "$best_cpu" "" "" "$(bench_verdict "$best_wall" 1.5)"
echo "(best: the fastest fqtool run over the fastest floor run, wall and CPU seconds each)"
echo "(GNU time output of the last run: $BENCH_WORK/cal2fq.time, $BENCH_WORK/cal2fq-floor.time; log: $run_dir/log)"
