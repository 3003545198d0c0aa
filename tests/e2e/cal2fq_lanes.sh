#!/usr/bin/env bash
# End to end: `fqtool cal2fq` on generated paired-end lanes with 8 barcodes (a few FOVs each). The
# records of every output file must be exactly the generator's reads after the quality filter and
# barcode routing (reckoned here, independently of the program): every passing DNB once, in the
# file of its barcode with the barcode bases cut from read 2, or in "undecoded" whole. The files
# must pass `gzip -t`, and the statistics files, FilePath.csv and the log must be there.
#   bash tests/e2e/cal2fq_lanes.sh BUILD_DIR
set -euo pipefail

# shellcheck source=e2e_lib.bash
source "$(dirname "${BASH_SOURCE[0]}")/e2e_lib.bash"
e2e_tools "${1:-}"

e2e_workdir

fail() { echo "FAIL [$case_name]: $*" >&2; exit 1; }

# run_fqtool OUTPUT_FILE ARGS...: runs fqtool, its output kept in OUTPUT_FILE; fails unless status 0.
run_fqtool() {
  local output=$1 status=0
  shift
  "$fqtool" "$@" > "$output" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    cat "$output" >&2
    fail "fqtool $* exited with status $status"
  fi
}

# The run's fixed read filter: more than 2 bases below Phred 20 among read 1's first 15 cycles, or
# below Phred 10 among read 2's first 15 (barcode cycles excluded), drops the pair.
#   expected_records EXPECTED_TSV BARCODE_LIST BARCODE_LENGTH NAMES_WITH_BARCODE
# prints "file-tag<TAB>name<TAB>sequence<TAB>quality" per expected record, file tag as in the
# output names (e.g. 3_2, undecoded_1).
expected_records() {
  awk -F'\t' -v bcfile="$2" -v bl="$3" -v inname="$4" '
    BEGIN {
      for (i = 33; i < 127; i++) ord[sprintf("%c", i)] = i
      while ((getline line < bcfile) > 0) {
        split(line, f, /[ \t]+/)
        if (f[1] != "" && f[2] != "") { n++; bname[n] = f[1]; bseq[n] = f[2] }
      }
      if (n == 0) { print "no barcodes in " bcfile > "/dev/stderr"; exit 2 }
    }
    function low(q, cycles, threshold,   i, c) {
      c = 0
      for (i = 1; i <= cycles && i <= length(q); i++) if (ord[substr(q, i, 1)] - 33 < threshold) c++
      return c
    }
    {
      fov = $1; dnb = $2; kind = $3; planted = $4; s1 = $5; q1 = $6; s2 = $7; q2 = $8
      c1 = length(s1) < 15 ? length(s1) : 15
      c2 = length(s2) - bl < 15 ? length(s2) - bl : 15
      if (low(q1, c1, 20) > 2 || low(q2, c2, 10) > 2) next
      bc = substr(s2, length(s2) - bl + 1)
      found = 0; matches = 0
      for (k = 1; k <= n; k++) {
        d = 0
        for (i = 1; i <= bl; i++) if (substr(bc, i, 1) != substr(bseq[k], i, 1)) d++
        if (d <= 1) { found = k; matches++ }
      }
      tag = "undecoded"
      if (matches == 1) {
        tag = bname[found]
        s2 = substr(s2, 1, length(s2) - bl); q2 = substr(q2, 1, length(q2) - bl)
      } else if (matches > 1) {
        tag = "ambiguous"
      }
      if (kind == "exact" && tag != planted) {
        print "exact barcode of " fov " " dnb " not matched" > "/dev/stderr"; exit 3
      }
      name = sprintf("@S1L1%s%07d", fov, dnb)
      if (inname) name = name "#" bc
      print tag "_1\t" name "/1\t" s1 "\t" q1
      print tag "_2\t" name "/2\t" s2 "\t" q2
    }' "$1"
}

# Prints the records of every output file in the form of expected_records.
actual_records() {
  local out=$1 f tag
  for f in "$out"/S1_L01_*.fq.gz; do
    tag=${f##*/S1_L01_}
    tag=${tag%.fq.gz}
    gzip -dc "$f" | awk -v tag="$tag" -v file="$f" '
      NR % 4 == 1 { name = $0 }
      NR % 4 == 2 { seq = $0 }
      NR % 4 == 3 && $0 != "+" { print file ": line " NR " is not \"+\"" > "/dev/stderr"; exit 1 }
      NR % 4 == 0 { print tag "\t" name "\t" seq "\t" $0 }
      END { if (NR % 4 != 0) { print file ": ends inside a record" > "/dev/stderr"; exit 1 } }'
  done
}

# check_run OUT_DIR LANE_DIR EXPECTED_TSV BARCODE_LIST NAMES_WITH_BARCODE
check_run() {
  local out=$1 lane=$2 f
  local files=("$out"/S1_L01_*.fq.gz)
  [ "${#files[@]}" -eq 18 ] || fail "expected 18 FASTQ files (undecoded and 8 barcodes, 2 reads), got ${#files[@]}"
  for f in "${files[@]}"; do
    gzip -t "$f" || fail "$f does not pass gzip -t"
    [ -s "${f%gz}fqStat.txt" ] || fail "statistics file ${f%gz}fqStat.txt is missing"
  done
  for f in S1_L01_1.allfq.fqStat.txt S1_L01_2.allfq.fqStat.txt BarcodeStat.txt SequenceStat.txt; do
    [ -s "$out/$f" ] || fail "$out/$f is missing or empty"
  done

  expected_records "$3" "$4" 10 "$5" | LC_ALL=C sort > expected.txt || fail "cannot reckon the expected records"
  actual_records "$out" | LC_ALL=C sort > actual.txt || fail "cannot read the output files"
  [ -s expected.txt ] || fail "no expected records"
  if ! cmp -s expected.txt actual.txt; then
    echo "expected $(wc -l < expected.txt) records, got $(wc -l < actual.txt); first differences:" >&2
    diff expected.txt actual.txt | head -8 >&2
    fail "the output records differ from the generated reads"
  fi
  local decoded
  decoded=$(grep -vc '^undecoded' actual.txt || true)
  [ "$decoded" -gt 0 ] || fail "no read reached a barcode file"

  local list=$lane/metrics/FilePath.csv
  [ -s "$list" ] || fail "$list is missing"
  for f in "${files[@]}"; do
    tag=${f##*/S1_L01_}
    tag=${tag%_[12].fq.gz}
    grep -Fxq "$tag,$f" "$list" || fail "$list lacks the line $tag,$f"
    grep -Fxq "$tag,${f%gz}fqStat.txt" "$list" || fail "$list lacks the statistics line of $f"
  done
  grep -Fxq "BarcodeStat,$out/BarcodeStat.txt" "$list" || fail "$list lacks the BarcodeStat line"
  grep -Fxq "SequenceStat,$out/SequenceStat.txt" "$list" || fail "$list lacks the SequenceStat line"
  ls log/cal2fq_*-HR.log > /dev/null 2>&1 || fail "no dated log file in log/"
}

# 1. 8-bit calls, 2 x 3 FOVs, read 1 of 25 cycles, read 2 of 25 + a 10-base barcode.
case_name="8-bit"
"$gen" -w ws1 -n S1 -u 1 --cols 2 --rows 3 --dnbs 500 --cycles 60 --seed 3 \
  --make-barcodes 8 --barcode-length 10 --write-barcodes barcodes1.txt --barcode-start 51 \
  --low-quality 0.05 --expect expected1.tsv --read1 25 > /dev/null || fail "calLaneGen failed"
mkdir out1
run_fqtool run1.txt cal2fq "$work/ws1" 60 2 3 -n S1 -p 25 -b 51 10 1 -B barcodes1.txt -o "$work/out1"
check_run "$work/out1" ws1/S1/L01 expected1.tsv barcodes1.txt 0

# 2. 2-bit calls, both end cycles dropped (-e 3), barcodes in read names (-k), FOVs from
#    column 2, row 2 on: read 1 keeps 24 cycles, read 2 26 + the barcode.
case_name="2-bit, end cycles, names"
rm -rf log
"$gen" -w ws2 -n S1 -u 1 --start-col 2 --start-row 2 --cols 3 --rows 3 --dnbs 301 --cycles 62 \
  --seed 9 --two-bit --quality-table 0,8,25,38 --make-barcodes 8 --barcode-length 10 \
  --write-barcodes barcodes2.txt --barcode-start 53 --low-quality 0.05 \
  --expect expected2.tsv --read1 24 --total 60 --end-cycle1 25 --end-cycle2 52 > /dev/null ||
  fail "calLaneGen failed"
mkdir out2
run_fqtool run2.txt cal2fq "$work/ws2" 62 3 3 --start_col 2 --start_row 2 -n S1 -p 25 -e 3 -k \
  -b 53 10 1 -B barcodes2.txt -o "$work/out2"
check_run "$work/out2" ws2/S1/L01 expected2.tsv barcodes2.txt 1

echo "PASS: cal2fq lanes"
