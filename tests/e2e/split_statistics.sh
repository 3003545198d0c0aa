#!/usr/bin/env bash
# fqtool split end to end: the fqStat figures of every output equal a plain count over the
# records the output holds. The input is shaped like real runs: reads of 20-170 bases with some of
# 1100-1300, qualities up to Phred 42 ('K'), every 7th read in lower case (soft-masked), a barcode
# at the start of read 1. Checked per file and for the whole-run files: read count, longest read,
# BaseNum, N count, GC%, Q20%, Q30%, and that position rows count the reads that reach them. The
# run prints no error text, and lower-case reads are routed by their barcode like the others.
# Usage: split_statistics.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=e2e_lib.bash
source "$(dirname "${BASH_SOURCE[0]}")/e2e_lib.bash"
e2e_tools "${1:-}"
e2e_workdir
failures=0
source "$here/fqstat_lib.bash"

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# gen END: the records of one read end, 3 FOVs of 200 reads.
gen() {
  awk -v end="$1" 'BEGIN {
    srand(7 + end)
    split("ACGTACGTAC CCGGTTAACC GGTTAACCGG TTTTTTTTTT", tag, " ")
    n = 0
    for (f = 1; f <= 3; f++) {
      for (r = 0; r < 200; r++) {
        len = n % 40 == 38 ? 1100 + int(rand() * 200) : 20 + int(rand() * 151)
        seq = ""
        for (i = 0; i < len; i++) seq = seq substr("ACGTACGTACGTN", int(rand() * 13) + 1, 1)
        if (end == 1) seq = tag[n % 4 + 1] substr(seq, 11)
        if (n % 7 == 3) seq = tolower(seq)
        qual = ""
        for (i = 0; i < len; i++) qual = qual sprintf("%c", 35 + int(rand() * 41))
        printf "@S1L1C001R%03d%07d/%d\n%s\n+\n%s\n", f, n, end, seq, qual
        n++
      }
    }
  }'
}

printf '1\tACGTACGTAC\n2\tCCGGTTAACC\n3\tGGTTAACCGG\n' > barcodes.txt
gen 1 | gzip > r_1.fq.gz
gen 2 | gzip > r_2.fq.gz
mkdir out
status=0
"$fqtool" split barcodes.txt r_1.fq.gz -2 r_2.fq.gz -b 0 10 1 -o out > run.out 2>&1 || status=$?
[ "$status" -eq 0 ] || { cat run.out; fail "split exited with status $status"; }
if grep -qi "error" run.out; then
  fail "a good run printed error text:"
  grep -i "error" run.out | head -5
fi

for f in out/*.fq.gz; do
  compare "$f" "$(plain_count "$f")" "$(stat_figures "${f%gz}fqStat.txt")"
done
# The whole-run files cover the barcode outputs, not undecoded.
for end in 1 2; do
  compare "whole run, read $end" "$(plain_count out/S1_L01_[123]_$end.fq.gz)" \
    "$(stat_figures out/S1_L01_$end.allfq.fqStat.txt)"
done

# Every lower-case read with a barcode reached its barcode's output (read 1 starts with it).
lower=$(gzip -dc out/S1_L01_undecoded_1.fq.gz | awk 'NR % 4 == 2 && /^[acgtn]+$/ && /^(acgtacgtac|ccggttaacc|ggttaaccgg)/' | wc -l)
[ "$lower" -eq 0 ] || fail "$lower lower-case reads with a barcode went to undecoded"
decodedLower=$(gzip -dc out/S1_L01_[123]_1.fq.gz | awk 'NR % 4 == 2 && /^[acgtn]+$/' | wc -l)
[ "$decodedLower" -gt 0 ] || fail "no lower-case read reached a barcode output"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "split statistics: all checks passed"
