#!/usr/bin/env bash
# Benchmark of `fqtool split` against cutadapt and the recompression floor.
#   bash bench/split_bench.sh [BUILD_DIR]     (default: build-bench/ in the repository, Release)
# Environment: BENCH_WORK  work directory (default BUILD_DIR/bench-work); the generated input is
#                          kept there and reused while its settings are unchanged
#              RUNS        how many times the three are run (default 2)
#
# The input: 2,000,000 read pairs in gzip FASTQ, read 1 of 100 bases, read 2 of 110 whose last 10
# bases are a barcode of a 96-barcode list (most planted exactly or with one mismatch), 40 FOVs of
# 50,000 reads named @S1L1C001R0010000000/1 and so on. It is made by `fqtool cal2fq` (without a
# barcode list) from a generated lane, so it is one igzip member per FOV as the converter writes it.
# Compared, on the same input:
#   fqtool split: the barcode list, default region (last 10 cycles of read 2, 1 mismatch);
#   cutadapt: an anchored 3' barcode on read 2 (read 2 is given first, so its barcode names the
#     output), 1 error, no indels, 2 worker processes (-j 2), fastest output level (-Z);
#   floor: `igzip -dc | igzip -2` per read file, the two pipelines in parallel.
# Per run: wall and CPU seconds, peak RSS and read pairs per second of each, and fqtool's wall (and
# CPU) ratio to each; then the same ratios of the best runs (fastest over fastest). Targets: at
# least 3x faster than cutadapt, at most 1.5x the floor (beyond: 5x and 1.2x). It also times inflating the input through zlib and through igzip (how fqtool split reads
# gzip: ISA-L's inflate), one process per file in parallel, to show what input decompression costs.
# The machine may be shared: compare the CPU seconds too, which other load changes less.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=bench/bench_common.sh
source "$here/bench_common.sh"

bench_setup "${1:-}"

cols=8 rows=5 dnbs=50000 cycles=210 read1=100 bc_start=201 bc_len=10 bc_count=96 seed=23
input=$BENCH_WORK/split-input
settings="cols=$cols rows=$rows dnbs=$dnbs cycles=$cycles read1=$read1 bc=$bc_start/$bc_len/$bc_count seed=$seed"
r1=$input/S1_L01_read_1.fq.gz
r2=$input/S1_L01_read_2.fq.gz

# The input is made once per settings: a generated lane without poly-G or low-quality reads (so the
# converter's filter keeps every read) converted without a barcode list, so read 2 keeps its barcode.
make_input() {
  echo "== generating the input ($settings) in $input"
  rm -rf "$input"
  mkdir -p "$input/conv"
  "$build/bin/calLaneGen" -w "$input/ws" -n S1 -u 1 --cols "$cols" --rows "$rows" --dnbs "$dnbs" \
    --cycles "$cycles" --seed "$seed" --make-barcodes "$bc_count" --barcode-length "$bc_len" \
    --write-barcodes "$input/barcodes.txt" --barcode-start "$bc_start" --poly-g 0 --low-quality 0
  (cd "$input/conv" && "$build/bin/fqtool" cal2fq "$input/ws" "$cycles" "$cols" "$rows" -n S1 -u 1 \
    -p "$read1" -o "$input" > cal2fq.out 2>&1) || { cat "$input/conv/cal2fq.out" >&2; exit 1; }
  rm -rf "$input/ws"
  echo "$(($(igzip -dc "$r1" | wc -l) / 4))" > "$input/pairs"
  echo "$settings" > "$input/stamp"
}
[ "$(cat "$input/stamp" 2>/dev/null)" = "$settings" ] || make_input
pairs=$(cat "$input/pairs")
# cutadapt's barcode list: FASTA records whose trailing "$" anchors each barcode at the read's end.
awk 'NF >= 2 { print ">" $1; print $2 "$" }' "$input/barcodes.txt" > "$input/barcodes.fasta"

trap 'rm -rf "$BENCH_WORK"/split-fqtool/out "$BENCH_WORK"/split-cutadapt "$BENCH_WORK"/split-floor' EXIT

run_fqtool() {
  rm -rf "$BENCH_WORK/split-fqtool"
  mkdir -p "$BENCH_WORK/split-fqtool/out"
  cd "$BENCH_WORK/split-fqtool"
  sync  # the writeback of earlier runs is not billed to this one
  bench_timed split "$build/bin/fqtool" split "$input/barcodes.txt" "$r1" -2 "$r2" -o out
  cd - > /dev/null
  [ "$BENCH_STATUS" -eq 0 ] || { cat "$BENCH_WORK/split.out" >&2; echo "fqtool split failed" >&2; exit 1; }
}

run_cutadapt() {
  rm -rf "$BENCH_WORK/split-cutadapt"
  mkdir -p "$BENCH_WORK/split-cutadapt"
  sync
  bench_timed split-cutadapt cutadapt -e 1 --no-indels -j 2 -Z -a "file:$input/barcodes.fasta" \
    -o "$BENCH_WORK/split-cutadapt/{name}_2.fq.gz" -p "$BENCH_WORK/split-cutadapt/{name}_1.fq.gz" \
    "$r2" "$r1"
  [ "$BENCH_STATUS" -eq 0 ] || { cat "$BENCH_WORK/split-cutadapt.out" >&2; echo "cutadapt failed" >&2; exit 1; }
}

run_floor() {
  rm -rf "$BENCH_WORK/split-floor"
  mkdir -p "$BENCH_WORK/split-floor"
  sync
  bench_timed split-floor bash -c \
    'igzip -dc "$1" | igzip -2 > "$3" & a=$!; igzip -dc "$2" | igzip -2 > "$4" & b=$!; wait $a && wait $b' \
    floor "$r1" "$r2" "$BENCH_WORK/split-floor/1.fq.gz" "$BENCH_WORK/split-floor/2.fq.gz"
  [ "$BENCH_STATUS" -eq 0 ] || { cat "$BENCH_WORK/split-floor.out" >&2; exit 1; }
}

# Inflating both inputs in parallel, one process per file: through zlib (python3's zlib module, a
# loop over the gzip members) and through igzip. Output is counted, not kept.
inflate_zlib_py='
import sys, zlib
total = 0
with open(sys.argv[1], "rb") as f:
    d = zlib.decompressobj(31)
    while True:
        chunk = f.read(1 << 20)
        if not chunk:
            break
        while chunk:
            total += len(d.decompress(chunk))
            chunk = d.unused_data if d.eof else b""
            if d.eof:
                d = zlib.decompressobj(31)
print(total)
'
run_inflate() {
  bench_timed split-inflate-zlib bash -c \
    'python3 -c "$0" "$1" > /dev/null & a=$!; python3 -c "$0" "$2" > /dev/null & b=$!; wait $a && wait $b' \
    "$inflate_zlib_py" "$r1" "$r2"
  z_wall=$BENCH_WALL z_cpu=$BENCH_CPU z_load=$BENCH_LOAD
  bench_timed split-inflate-igzip bash -c \
    'igzip -dc "$1" > /dev/null & a=$!; igzip -dc "$2" > /dev/null & b=$!; wait $a && wait $b' floor "$r1" "$r2"
}

row() {  # row RUN TOOL: one table line from the last bench_timed figures
  printf '%-4s %-6s %-26s %8s %8s %9s %10s\n' "$1" "$BENCH_LOAD" "$2" "$BENCH_WALL" "$BENCH_CPU" \
    "$BENCH_RSS_MB" "$(bench_rate "$pairs" "$BENCH_WALL")"
}

gz_mb=$(( ($(stat -c %s "$r1") + $(stat -c %s "$r2")) / 1000000 ))
echo "== fqtool split: $pairs read pairs ($((cols * rows)) FOVs, $read1 + $((cycles - read1)) bases, $bc_count barcodes, $gz_mb MB gzip), $runs run(s)"
cat "$r1" "$r2" > /dev/null  # the same warm page cache for everything
printf '%-4s %-6s %-26s %8s %8s %9s %10s\n' run load tool wall_s cpu_s rss_MiB pairs/s
summary=()
fq_walls=() fq_cpus=() cut_walls=() cut_cpus=() floor_walls=() floor_cpus=()
for run in $(seq 1 "$runs"); do
  run_fqtool
  row "$run" "fqtool split"
  f_wall=$BENCH_WALL f_cpu=$BENCH_CPU
  run_cutadapt
  row "$run" "cutadapt -j 2 -Z"
  c_wall=$BENCH_WALL c_cpu=$BENCH_CPU
  run_floor
  row "$run" "floor (igzip -dc | igzip -2)"
  summary+=("$run $(bench_ratio "$c_wall" "$f_wall") $(bench_ratio "$c_cpu" "$f_cpu") $(bench_ratio "$f_wall" "$BENCH_WALL") $(bench_ratio "$f_cpu" "$BENCH_CPU")")
  fq_walls+=("$f_wall") fq_cpus+=("$f_cpu") cut_walls+=("$c_wall") cut_cpus+=("$c_cpu")
  floor_walls+=("$BENCH_WALL") floor_cpus+=("$BENCH_CPU")
done

echo
echo "speed-up over cutadapt (target >= 3) and ratio to the floor (target <= 1.5), by wall and by CPU seconds"
printf '%-4s %12s %11s %11s %10s %7s %7s\n' run cutadapt/fq cpu_cut/fq fq/floor cpu_fq/fl vs_cut vs_floor
for line in "${summary[@]}"; do
  read -r run cw cc fw fc <<< "$line"
  printf '%-4s %12s %11s %11s %10s %7s %7s\n' "$run" "$cw" "$cc" "$fw" "$fc" \
    "$(awk -v v="$cw" 'BEGIN { print (v >= 3) ? "met" : "missed" }')" "$(bench_verdict "$fw" 1.5)"
done
# Best of the runs: the fastest run of each over the fastest of the other.
fq_w=$(bench_min "${fq_walls[@]}") fq_c=$(bench_min "${fq_cpus[@]}")
bw=$(bench_ratio "$(bench_min "${cut_walls[@]}")" "$fq_w")
bc=$(bench_ratio "$(bench_min "${cut_cpus[@]}")" "$fq_c")
bf=$(bench_ratio "$fq_w" "$(bench_min "${floor_walls[@]}")")
bfc=$(bench_ratio "$fq_c" "$(bench_min "${floor_cpus[@]}")")
printf '%-4s %12s %11s %11s %10s %7s %7s\n' best "$bw" "$bc" "$bf" "$bfc" \
  "$(awk -v v="$bw" 'BEGIN { print (v >= 3) ? "met" : "missed" }')" "$(bench_verdict "$bf" 1.5)"
echo "(best: the fastest run of each tool over the fastest of the other, wall and CPU seconds each)"

echo
echo "input inflation, both files in parallel (fqtool split reads gzip through igzip):"
run_inflate
text_mb=$(( $(igzip -dc "$r1" | wc -c) / 1000000 + $(igzip -dc "$r2" | wc -c) / 1000000 ))
printf '  %-8s wall %6ss  cpu %6ss  %5s MB/s of text (load %s)\n' zlib "$z_wall" "$z_cpu" \
  "$(bench_rate "$text_mb" "$z_wall")" "$z_load"
printf '  %-8s wall %6ss  cpu %6ss  %5s MB/s of text (load %s)\n' igzip "$BENCH_WALL" "$BENCH_CPU" \
  "$(bench_rate "$text_mb" "$BENCH_WALL")" "$BENCH_LOAD"
echo "(GNU time output of the last run: $BENCH_WORK/split*.time; fqtool's log: $BENCH_WORK/split-fqtool/log)"
