#!/usr/bin/env bash
# Split reads its input from files, pipes, process substitution and standard input ("-"), and
# writes the same bytes every time: every output file (FASTQ, fqStat, BarcodeStat, SequenceStat)
# is byte-identical across runs, thread counts (-n 1, 2, 3) and the ways the input is given.
#   bash tests/e2e/split_inputs.sh BUILD_DIR
set -euo pipefail

# shellcheck source=e2e_lib.bash
source "$(dirname "${BASH_SOURCE[0]}")/e2e_lib.bash"
e2e_tools "${1:-}"
e2e_workdir
case_id=setup
fail() {
  echo "FAIL [$case_id]: $*" >&2
  exit 1
}

# 3 x 3 FOVs of 4000 DNBs, 50 + 60 cycles, the barcode in the last 10 of read 2. Read 1 is gzip in
# many members (pieces of 1000 lines, as parallel compressors write it), read 2 one member.
"$gen" -w lane -n S1 -u 1 --cols 3 --rows 3 --dnbs 4000 --cycles 110 --seed 17 \
  --make-barcodes 12 --barcode-length 10 --write-barcodes barcodes.txt --barcode-start 101 \
  --expect expected.tsv --read1 50 > gen.log 2>&1 || { cat gen.log >&2; fail "calLaneGen failed"; }
awk -F'\t' '{
    name = sprintf("@S1L1%s%07d", $1, $2)
    print name "/1\n" $5 "\n+\n" $6 > "in_1.fq"
    print name "/2\n" $7 "\n+\n" $8 > "in_2.fq"
  }' expected.tsv
split -l 1000 in_1.fq piece_
for p in piece_*; do gzip -c "$p"; done > in_1.fq.gz
gzip -c in_2.fq > in_2.fq.gz
pairs=$(($(wc -l < in_1.fq) / 4))

# run NAME ARGS...: splits into out_NAME (from the working directory) and checks the run wrote
# every pair.
run() {
  local name=$1
  shift
  case_id=$name
  mkdir -p "out_$name"
  timeout 120 "$fqtool" split "$work/barcodes.txt" "$@" -o "$work/out_$name" > "$name.log" 2>&1 ||
    { tail -n 5 "$name.log" >&2; fail "fqtool split $* failed"; }
  [ "$(gzip -dc "out_$name"/*_1.fq.gz | wc -l)" -eq $((pairs * 4)) ] || fail "not every read-1 record was written"
  [ "$(gzip -dc "out_$name"/*_2.fq.gz | wc -l)" -eq $((pairs * 4)) ] || fail "not every read-2 record was written"
}

# same NAME: every file of out_NAME is byte-identical to the reference's (the statistics files
# name their FASTQ file by its path: that line is left out; the run reports carry the command and
# the time of the run, so only their presence is compared).
same() {
  case_id=$1
  diff <(cd out_ref && ls) <(cd "out_$1" && ls) > /dev/null || fail "other output files than the reference"
  local f name
  for f in out_ref/*; do
    name=$(basename "$f")
    case "$name" in
      *.report.json | *.report.html | *_mqc.json) ;;
      *.fqStat.txt)
        cmp -s <(grep -v '^#Name' "$f") <(grep -v '^#Name' "out_$1/$name") ||
          fail "$name differs from the reference" ;;
      *) cmp -s "$f" "out_$1/$name" || fail "$name differs from the reference" ;;
    esac
  done
  echo "ok   $1"
}

run ref in_1.fq.gz -2 in_2.fq.gz -n 1
[ "$(gzip -dc out_ref/S1_L01_undecoded_2.fq.gz | wc -l)" -lt $((pairs * 2)) ] ||
  fail "most pairs were not decoded: the fixture is wrong"
run threads2 in_1.fq.gz -2 in_2.fq.gz -n 2
same threads2
run threads3 in_1.fq.gz -2 in_2.fq.gz -n 3
same threads3
run threads3again in_1.fq.gz -2 in_2.fq.gz -n 3
same threads3again
run plain in_1.fq -2 in_2.fq
same plain
run substitution <(gzip -dc in_1.fq.gz) -2 <(cat in_2.fq.gz)
same substitution
gzip -dc in_2.fq.gz | run stdin2 in_1.fq.gz -2 -
same stdin2
run stdin1 - -2 in_2.fq.gz < in_1.fq.gz
same stdin1

# Without -o, input from standard input writes into the working directory.
case_id=stdin-no-o
mkdir here && (cd here && timeout 120 "$fqtool" split "$work/barcodes.txt" - -2 "$work/in_2.fq" \
  < "$work/in_1.fq" > run.log 2>&1) || { tail -n 5 here/run.log >&2; fail "the run failed"; }
cmp -s out_ref/S1_L01_1_1.fq.gz here/S1_L01_1_1.fq.gz || fail "outputs are not in the working directory"
echo "ok   stdin-no-o"
echo "PASS: split_inputs"
