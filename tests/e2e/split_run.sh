#!/usr/bin/env bash
# fqtool split end to end on FASTQ made here: paired-end gzip with the barcode in the last ten
# bases of read 2 (default region), single-end plain input with an explicit region at the start of
# read 1 and a reverse-complemented list, empty input; malformed input and read-1/read-2 files
# whose fields of view differ must fail (exit 1) with a message naming the file, and never hang.
# Usage: split_run.sh BUILD_DIR
set -euo pipefail
# shellcheck source=e2e_lib.bash
source "$(dirname "${BASH_SOURCE[0]}")/e2e_lib.bash"
e2e_tools "${1:-}"
e2e_workdir
failures=0

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# gen END FOVS PER_FOV LENGTH WHERE: FASTQ records of FOVS fields of view with PER_FOV records each;
# WHERE = tail|head puts a barcode (by record number: barcode 1, barcode 1 with one mismatch,
# barcode 2, barcode 3, no barcode) at that end of the read, none leaves random bases.
gen() {
  awk -v end="$1" -v nfov="$2" -v per="$3" -v len="$4" -v where="$5" 'BEGIN {
    srand(11 + end)
    split("ACGTACGTAC TCGTACGTAC CCGGTTAACC GGTTAACCGG TTTTTTTTTT", tag, " ")
    n = 0
    for (f = 1; f <= nfov; f++) {
      for (r = 0; r < per; r++) {
        seq = ""
        for (i = 0; i < len; i++) seq = seq substr("ACGT", int(rand() * 4) + 1, 1)
        bc = tag[n % 5 + 1]
        if (where == "tail") seq = substr(seq, 1, len - 10) bc
        if (where == "head") seq = bc substr(seq, 11)
        qual = ""
        for (i = 0; i < len; i++) qual = qual substr("5?I", (n + i) % 3 + 1, 1)
        printf "@S1L1C001R%03d%07d/%d\n%s\n+\n%s\n", f, n, end, seq, qual
        n++
      }
    }
  }'
}

records() {  # records FILE: number of FASTQ records in a gzip file
  echo $(($(gzip -dc < "$1" | wc -l) / 4))
}

expect_records() {  # expect_records FILE COUNT
  if [ ! -f "$1" ]; then fail "missing $1"; return; fi
  gzip -t "$1" || fail "$1 is not valid gzip"
  local n
  n=$(records "$1")
  [ "$n" -eq "$2" ] || fail "$1 holds $n records, expected $2"
}

printf '1\tACGTACGTAC\n2\tCCGGTTAACC\n3\tGGTTAACCGG\n' > barcodes.txt

# 1. Paired-end gzip, 3 FOVs of 40 records, default region (last 10 cycles of read 2, 1 mismatch).
gen 1 3 40 50 none | gzip > pe_1.fq.gz
gen 2 3 40 60 tail | gzip > pe_2.fq.gz
mkdir -p out_pe
if ! "$fqtool" split barcodes.txt pe_1.fq.gz -2 pe_2.fq.gz -o out_pe > pe.log 2>&1; then
  fail "paired-end run exited non-zero"; cat pe.log
fi
grep -q "Use PE mode" pe.log || fail "no 'Use PE mode' message"
for read in 1 2; do
  expect_records "out_pe/S1_L01_1_$read.fq.gz" 48
  expect_records "out_pe/S1_L01_2_$read.fq.gz" 24
  expect_records "out_pe/S1_L01_3_$read.fq.gz" 24
  expect_records "out_pe/S1_L01_undecoded_$read.fq.gz" 24
done
# Barcode bases are cut from decoded reads only.
len=$(gzip -dc out_pe/S1_L01_2_2.fq.gz | awk 'NR == 2 { print length($0) }')
[ "$len" = 50 ] || fail "decoded read 2 has length $len, expected 50"
len=$(gzip -dc out_pe/S1_L01_undecoded_2.fq.gz | awk 'NR == 2 { print length($0) }')
[ "$len" = 60 ] || fail "undecoded read 2 has length $len, expected 60"
# Every read-2 record sits in the file of the same number as its read-1 mate.
for bc in 1 2 3 undecoded; do
  a=$(gzip -dc "out_pe/S1_L01_${bc}_1.fq.gz" | awk 'NR % 4 == 1 { sub(/\/1$/, ""); print }' | sort | md5sum)
  b=$(gzip -dc "out_pe/S1_L01_${bc}_2.fq.gz" | awk 'NR % 4 == 1 { sub(/\/2$/, ""); print }' | sort | md5sum)
  [ "$a" = "$b" ] || fail "read 1 and read 2 of output $bc hold different records"
done
for f in BarcodeStat.txt SequenceStat.txt S1_L01_1_1.fq.fqStat.txt S1_L01_undecoded_2.fq.fqStat.txt; do
  [ -s "out_pe/$f" ] || fail "missing or empty out_pe/$f"
done

# 2. Single-end plain input, barcode at the start of read 1 given with -b, reverse-complemented list
#    (-r), no -o: the outputs go next to the input.
mkdir -p se
gen 1 2 25 30 head > se/se.fq
awk '{ cmd = "echo " $2 " | rev | tr ACGT TGCA"; cmd | getline rc; close(cmd); print $1 "\t" rc }' \
  barcodes.txt > barcodes_rc.txt
if ! "$fqtool" split barcodes_rc.txt se/se.fq -b 0 10 1 -r > se.log 2>&1; then
  fail "single-end run exited non-zero"; cat se.log
fi
grep -q "Use SE mode" se.log || fail "no 'Use SE mode' message"
expect_records se/S1_L01_1.fq.gz 20
expect_records se/S1_L01_2.fq.gz 10
expect_records se/S1_L01_3.fq.gz 10
expect_records se/S1_L01_undecoded.fq.gz 10
[ -s se/BarcodeStat.txt ] || fail "missing se/BarcodeStat.txt"

# 2b. A bare file name without -o: the outputs go to the working directory.
mkdir -p bare
cp se/se.fq bare/
if ! (cd bare && "$fqtool" split ../barcodes_rc.txt se.fq -b 0 10 1 -r > ../bare.log 2>&1); then
  fail "bare-name run exited non-zero"; cat bare.log
fi
expect_records bare/S1_L01_1.fq.gz 20
expect_records bare/S1_L01_undecoded.fq.gz 10

# 3. Malformed read 1 (quality shorter than its sequence at line 12): exit 1, file and line named,
#    the records before it written.
gen 1 2 5 50 none | awk 'NR == 12 { $0 = "IIII" } { print }' | gzip > bad_1.fq.gz
gen 2 2 5 60 tail | gzip > bad_2.fq.gz
mkdir -p out_bad
status=0
timeout 120 "$fqtool" split barcodes.txt bad_1.fq.gz -2 bad_2.fq.gz -o out_bad > bad.log 2>&1 || status=$?
[ "$status" -eq 1 ] || { fail "malformed input: exit $status, expected 1"; cat bad.log; }
grep -q "bad_1.fq.gz: line 12: " bad.log || { fail "malformed input: no message naming file and line"; cat bad.log; }
total=0
# A failed run keeps its outputs under their .partial names.
for f in out_bad/*_1.fq.gz.partial; do
  gzip -t < "$f" || fail "$f is not valid gzip"
  total=$((total + $(records "$f")))
done
[ "$total" -eq 2 ] || fail "malformed input: $total records written, expected the 2 before the bad one"

# 4. Read 2 holds another field of view than read 1: exit 1 within the timeout, FOV named.
gen 1 3 4 50 none | gzip > mis_1.fq.gz
gen 2 3 4 60 tail | sed 's/^@S1L1C001R002/@S1L1C001R009/' | gzip > mis_2.fq.gz
mkdir -p out_mis
status=0
timeout 120 "$fqtool" split barcodes.txt mis_1.fq.gz -2 mis_2.fq.gz -o out_mis > mis.log 2>&1 || status=$?
[ "$status" -eq 1 ] || { fail "mismatched FOVs: exit $status, expected 1"; cat mis.log; }
grep -q "C001R002' of read 1" mis.log || { fail "mismatched FOVs: FOV not named"; cat mis.log; }
for f in out_mis/*.fq.gz.partial; do gzip -t < "$f" || fail "$f is not valid gzip"; done

# 5. Empty input: exit 0, every output holds only the end-of-file member.
: | gzip > empty.fq.gz
mkdir -p out_empty
if ! "$fqtool" split barcodes.txt empty.fq.gz -o out_empty > empty.log 2>&1; then
  fail "empty input exited non-zero"; cat empty.log
fi
for f in out_empty/*.fq.gz; do
  gzip -t "$f" || fail "$f is not valid gzip"
  [ "$(records "$f")" -eq 0 ] || fail "$f is not empty"
done

if [ "$failures" -ne 0 ]; then
  echo "split_run: $failures failure(s)"
  exit 1
fi
echo "split_run: all checks passed"
