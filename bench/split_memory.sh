#!/usr/bin/env bash
# Split's peak memory against its input size whatever the read names: Illumina-style names (no
# field-of-view id to cut batches at) of 100,000 and 400,000 read pairs, and 400,000 with -m 1.
# Target: the 400,000-pair peak within 130 % of the 100,000-pair one, and -m 1 within 1 GiB.
# Prints the peaks and "met" or "missed" per target (a measurement, not a test).
#   bash bench/split_memory.sh BUILD_DIR
set -euo pipefail

build=${1:?usage: split_memory.sh BUILD_DIR}
build=$(cd "$build" && pwd)
gen=$build/bin/calLaneGen
fqtool=$build/bin/fqtool
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
[ -x /usr/bin/time ] || { echo "skip: GNU time is not installed"; exit 0; }

# 4 FOVs of 100,000 DNBs, 100 + 110 cycles with a barcode in the last 10; the names are rewritten
# into the Illumina form @<instrument>:<run>:<flowcell>:<lane>:<tile>:<x>:<y> <read>:N:0:<index>.
"$gen" -w "$work/lane" -n S1 -u 1 --cols 2 --rows 2 --dnbs 100000 --cycles 210 --seed 5 \
  --make-barcodes 96 --barcode-length 10 --write-barcodes "$work/barcodes.txt" --barcode-start 201 \
  --expect "$work/expected.tsv" --read1 100 > "$work/gen.log" 2>&1 || { cat "$work/gen.log" >&2; fail "calLaneGen failed"; }
make_input() {  # make_input PAIRS NAME
  awk -F'\t' -v n="$1" -v r1="$work/$2_1.fq" -v r2="$work/$2_2.fq" 'NR <= n {
      name = sprintf("@A00123:8:H7ABCDEFX:1:%d:%d:%d", 1101 + int(NR / 50000), NR % 30000, NR)
      print name " 1:N:0:ACGTACGTAC\n" $5 "\n+\n" $6 > r1
      print name " 2:N:0:ACGTACGTAC\n" $7 "\n+\n" $8 > r2
    }' "$work/expected.tsv"
  gzip -1 "$work/$2_1.fq" "$work/$2_2.fq"
}
make_input 100000 small
make_input 400000 large

peak_kb() {  # peak_kb NAME [OPTIONS...]: runs split, prints its peak resident set in KiB
  local name=$1
  shift
  rm -rf "$work/out" && mkdir -p "$work/out"
  (cd "$work" && /usr/bin/time -f '%M' -o "$work/$name.rss" "$fqtool" split "$work/barcodes.txt" \
    "$work/${name}_1.fq.gz" -2 "$work/${name}_2.fq.gz" -o "$work/out" -n 2 "$@" > "$work/$name.out" 2>&1) ||
    { cat "$work/$name.out" >&2; fail "split of $name failed"; }
  [ "$(gzip -dc "$work"/out/*_1.fq.gz | wc -l)" -eq "$(gzip -dc "$work/${name}_1.fq.gz" | wc -l)" ] ||
    fail "$name: not every record was written"
  cat "$work/$name.rss"
}

small=$(peak_kb small)
large=$(peak_kb large)
echo "peak RSS: 100,000 pairs $((small / 1024)) MiB, 400,000 pairs $((large / 1024)) MiB"
echo "ratio $(awk -v a="$large" -v b="$small" 'BEGIN { printf "%.2f", a / b }') (target <= 1.30):" \
  "$([ "$large" -le $((small * 13 / 10)) ] && echo met || echo missed)"
bounded=$(peak_kb large -m 1)
echo "peak RSS with -m 1: $((bounded / 1024)) MiB"
echo "-m 1 within 1 GiB: $([ "$bounded" -le $((1024 * 1024)) ] && echo met || echo missed)"
