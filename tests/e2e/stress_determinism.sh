#!/usr/bin/env bash
# Stress for determinism: the same input converted again and again must give the same result.
#   - `fqtool cal2fq` on one paired-end lane of many tiny FOVs with 8 barcodes and a barcode region;
#   - `fqtool split` on paired-end gzip FASTQ of many tiny FOVs (made from the same generator's
#     reads; FOVs of 8 to 200 records whose read-1 lengths differ), default barcode region.
# Every run must exit 0 and give, per output file, the same SET of records (FOVs are converted in
# parallel, so their order inside a file may change from run to run: records are compared sorted),
# byte-identical statistics files (*.fqStat.txt, BarcodeStat.txt, SequenceStat.txt) and, for
# cal2fq, an identical FilePath.csv. Run 1 is the reference for the others.
#   bash tests/e2e/stress_determinism.sh BUILD_DIR
# Repetitions per job: STRESS_REPEATS (default 20; 5 when BUILD_DIR's name contains "asan" or
# "tsan", since the sanitizers slow every run down). STRESS_FOV_SIDE sets the FOV grid side
# (default 12, i.e. 144 FOVs per lane).
set -euo pipefail

# shellcheck source=e2e_lib.bash
source "$(dirname "${BASH_SOURCE[0]}")/e2e_lib.bash"
e2e_tools "${1:-}"

case "$(basename "$build")" in
  *asan* | *tsan*) default_repeats=5 ;;
  *) default_repeats=20 ;;
esac
repeats=${STRESS_REPEATS:-$default_repeats}
side=${STRESS_FOV_SIDE:-12}
[[ "$repeats" =~ ^[1-9][0-9]*$ ]] || { echo "FAIL: STRESS_REPEATS must be a positive number" >&2; exit 1; }
[[ "$side" =~ ^[1-9][0-9]*$ ]] || { echo "FAIL: STRESS_FOV_SIDE must be a positive number" >&2; exit 1; }

e2e_workdir

job=setup
fail() { echo "FAIL [$job]: $*" >&2; exit 1; }

# run_fqtool LOG ARGS...: runs fqtool with its output in LOG; fails (showing the log's end) unless
# it exits 0.
run_fqtool() {
  local log=$1 status=0
  shift
  "$fqtool" "$@" > "$log" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    if grep -q 'Sanitizer' "$log"; then
      grep -m 1 -A 120 'Sanitizer' "$log" >&2  # the first report whole, with its stacks
    else
      tail -n 20 "$log" >&2
    fi
    fail "fqtool $* exited with status $status"
  fi
}

# sorted_records GZ_FILE: the file's records, one tab-joined line per 4-line record, sorted bytewise.
# Fails on a file that is not valid gzip or ends inside a record.
sorted_records() {
  gzip -dc "$1" | awk -v file="$1" '
    { line[NR % 4] = $0 }
    NR % 4 == 0 { print line[1] "\t" line[2] "\t" line[3] "\t" line[0] }
    END { if (NR % 4 != 0) { print file ": ends inside a record" > "/dev/stderr"; exit 1 } }' |
    LC_ALL=C sort
}

# snapshot OUT_DIR DEST_DIR: keeps what a run must reproduce: the sorted records of every FASTQ file
# (as NAME.records) and a copy of every statistics file.
snapshot() {
  local out=$1 dest=$2 f name
  mkdir -p "$dest"
  for f in "$out"/*.fq.gz; do
    [ -e "$f" ] || fail "no FASTQ output in $out"
    name=${f##*/}
    sorted_records "$f" > "$dest/$name.records" || fail "cannot read the records of $f"
  done
  for f in "$out"/*.txt; do
    [ -e "$f" ] && cp "$f" "$dest/"
  done
  (cd "$dest" && ls) > "$dest.files"
}

# compare_snapshots REF_DIR RUN_DIR RUN_NUMBER: fails, naming the first file that differs and showing
# its first differing lines.
compare_snapshots() {
  local ref=$1 run=$2 n=$3 f name
  if ! cmp -s "$ref.files" "$run.files"; then
    diff "$ref.files" "$run.files" | head -n 10 >&2 || true
    fail "run $n made a different set of output files than run 1"
  fi
  while read -r name; do
    f=$run/$name
    if ! cmp -s "$ref/$name" "$f"; then
      echo "run 1: $(wc -l < "$ref/$name") lines, run $n: $(wc -l < "$f") lines; first differences:" >&2
      diff "$ref/$name" "$f" | head -n 10 >&2 || true
      case "$name" in
        *.records) fail "run $n: ${name%.records} holds a different set of records than in run 1" ;;
        *) fail "run $n: statistics file $name differs from run 1" ;;
      esac
    fi
  done < "$ref.files"
}

# Barcode list of both jobs and one lane of side x side FOVs of 200 DNBs, paired-end: read 1 of 25
# cycles, read 2 of 25 cycles followed by a 10-base barcode at file cycle 51 (1 mismatch allowed).
"$gen" -w "$work/ws" -n S1 -u 1 --cols "$side" --rows "$side" --dnbs 200 --cycles 60 --seed 7 \
  --make-barcodes 8 --barcode-length 10 --write-barcodes barcodes.txt --barcode-start 51 \
  --mismatch 0.15 --low-quality 0.05 --expect expected.tsv --read1 25 > gen.log 2>&1 ||
  { cat gen.log >&2; fail "calLaneGen failed"; }

# ---- cal2fq ----
job=cal2fq
lane=$work/ws/S1/L01
for ((n = 1; n <= repeats; n++)); do
  rm -rf out
  mkdir out
  run_fqtool "cal2fq_$n.log" cal2fq "$work/ws" 60 "$side" "$side" -n S1 -p 25 -b 51 10 1 \
    -B barcodes.txt -o "$work/out"
  [ -s "$lane/metrics/FilePath.csv" ] || fail "run $n wrote no $lane/metrics/FilePath.csv"
  snapshot out "cal_$n"
  cp "$lane/metrics/FilePath.csv" "cal_$n/FilePath.csv"
  echo FilePath.csv >> "cal_$n.files"
  if [ "$n" -eq 1 ]; then
    [ -s cal_1/BarcodeStat.txt ] && [ -s cal_1/SequenceStat.txt ] ||
      fail "run 1 wrote no barcode statistics"
    grep -q . cal_1/S1_L01_1_1.fq.gz.records || fail "run 1 decoded no read of barcode 1"
  else
    compare_snapshots cal_1 "cal_$n" "$n"
    rm -rf "cal_$n" "cal_$n.files"
  fi
done
echo "cal2fq: $repeats runs on $((side * side)) FOVs gave the same records and statistics"

# ---- split ----
# FASTQ of the generated reads (before any filter), FOV by FOV; FOV k keeps its first 50..200 reads
# (FOV 2 only 8), so the batches differ in size, and its read 1 is trimmed to 22..25 bases, so the statistics of
# one output file merge blocks whose reads differ in length. FOV 1 is large with the shortest
# reads, FOV 2 tiny with the longest: the two are routed at the same time and either may reach the
# statistics first. Read 2 ends with the barcode: the default region (the last 10 cycles,
# 1 mismatch) finds it.
job=split
awk -F'\t' -v r1=split_1.fq -v r2=split_2.fq '
  $1 != fov {
    fov = $1; k++
    keep = k == 1 ? 200 : k == 2 ? 8 : 50 + (k * 37) % 151
    len1 = k == 1 ? 22 : k == 2 ? 25 : 25 - k % 4
  }
  $2 < keep {
    name = sprintf("@S1L1%s%07d", $1, $2)
    print name "/1\n" substr($5, 1, len1) "\n+\n" substr($6, 1, len1) > r1
    print name "/2\n" $7 "\n+\n" $8 > r2
  }' expected.tsv || fail "cannot make the FASTQ input"
gzip split_1.fq split_2.fq
for ((n = 1; n <= repeats; n++)); do
  rm -rf sout
  mkdir sout
  run_fqtool "split_$n.log" split barcodes.txt "$work/split_1.fq.gz" -2 "$work/split_2.fq.gz" \
    -o "$work/sout"
  snapshot sout "split_$n"
  if [ "$n" -eq 1 ]; then
    [ -s split_1/BarcodeStat.txt ] && [ -s split_1/SequenceStat.txt ] ||
      fail "run 1 wrote no barcode statistics"
    total=$(cat split_1/*_1.fq.gz.records | wc -l)
    [ "$total" -eq "$(zcat split_1.fq.gz | awk 'END { print NR / 4 }')" ] ||
      fail "run 1 wrote $total read-1 records, the input holds $(zcat split_1.fq.gz | awk 'END { print NR / 4 }')"
  else
    compare_snapshots split_1 "split_$n" "$n"
    rm -rf "split_$n" "split_$n.files"
  fi
done
echo "split: $repeats runs on $((side * side)) FOVs gave the same records and statistics"
echo "PASS: stress determinism"
