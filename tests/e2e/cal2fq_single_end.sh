#!/usr/bin/env bash
# fqtool cal2fq end to end on single-end lanes with a barcode region, and what good runs print.
# A single-end run with barcodes writes single-end files named _1 (no _2 files, no empty record):
# every passing DNB once, one read of every cycle, with the barcode cut out when it matches one
# (reckoned here from the generator's reads). Its fqStat figures (reads of 50 and 60 bases, Phred
# up to 41) equal a count of the records. Good runs - with barcodes, without -B - print nothing but
# the timing line, and their log has no error or warning; -B without -b is refused before anything
# is written, with a message that says so.
# Usage: cal2fq_single_end.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=e2e_lib.bash
source "$(dirname "${BASH_SOURCE[0]}")/e2e_lib.bash"
e2e_tools "${1:-}"
e2e_workdir
failures=0
source "$here/fqstat_lib.bash"

fail() {
  echo "FAIL [$case_name]: $*"
  failures=$((failures + 1))
}

# quiet_run OUT_DIR STATUS ARGS...: runs fqtool in a fresh log directory; it must exit with STATUS,
# and a run that succeeds must print only the timing line and log no error or warning.
quiet_run() {
  local out=$1 want=$2 status=0
  shift 2
  rm -rf log "$out"
  mkdir -p "$out"
  "$fqtool" "$@" > stdout.txt 2> stderr.txt || status=$?
  [ "$status" -eq "$want" ] || { cat stdout.txt stderr.txt; fail "fqtool $* exited with $status, not $want"; }
  [ "$want" -eq 0 ] || return 0
  grep -v '^Finish write fastq, total time(s): ' stdout.txt > printed.txt || true
  [ -s printed.txt ] && { fail "a good run printed:"; head -5 printed.txt; }
  # Only the run's summary ("Summary: ..." and its indented lines) may stand on standard error.
  grep -v -e '^Summary: ' -e '^  ' stderr.txt > warned.txt || true
  [ -s warned.txt ] && { fail "a good run wrote to standard error:"; head -5 warned.txt; }
  if grep -h '^[EW] ' log/*.log > logged.txt; then
    fail "a good run logged errors or warnings:"
    head -5 logged.txt
  fi
  return 0
}

# expected_records EXPECTED_TSV BARCODE_LIST START: "file-tag<TAB>name<TAB>sequence<TAB>quality"
# per passing DNB. The run's read filter: more than 2 of the first 15 cycles (barcode cycles
# excluded from the count of cycles) below Phred 20 drops the read. START is the barcode's first
# cycle; the barcode is 10 bases, matched with 1 mismatch.
expected_records() {
  awk -F'\t' -v bcfile="$2" -v start="$3" '
    BEGIN {
      for (i = 33; i < 127; i++) ord[sprintf("%c", i)] = i
      while ((getline line < bcfile) > 0) {
        split(line, f, /[ \t]+/)
        if (f[1] != "" && f[2] != "") { n++; bname[n] = f[1]; bseq[n] = f[2] }
      }
    }
    {
      s = $5; q = $6
      checked = length(s) - 10 < 15 ? length(s) - 10 : 15
      low = 0
      for (i = 1; i <= checked; i++) if (ord[substr(q, i, 1)] - 33 < 20) low++
      if (low > 2) next
      bc = substr(s, start, 10)
      found = 0; matches = 0
      for (k = 1; k <= n; k++) {
        d = 0
        for (i = 1; i <= 10; i++) if (substr(bc, i, 1) != substr(bseq[k], i, 1)) d++
        if (d <= 1) { found = k; matches++ }
      }
      tag = matches == 1 ? bname[found] : matches > 1 ? "ambiguous" : "undecoded"
      if (matches == 1) {
        s = substr(s, 1, start - 1) substr(s, start + 10)
        q = substr(q, 1, start - 1) substr(q, start + 10)
      }
      printf "%s_1\t@S1L1%s%07d\t%s\t%s\n", tag, $1, $2, s, q
    }' "$1"
}

actual_records() {  # actual_records OUT_DIR
  local f tag
  for f in "$1"/S1_L01_*.fq.gz; do
    tag=${f##*/S1_L01_}
    tag=${tag%.fq.gz}
    gzip -dc "$f" | awk -v tag="$tag" -v file="$f" '
      NR % 4 == 1 { name = $0 }
      NR % 4 == 2 { seq = $0; if (seq == "") { print file ": empty sequence at line " NR > "/dev/stderr"; exit 1 } }
      NR % 4 == 0 { print tag "\t" name "\t" seq "\t" $0 }'
  done
}

# single_end_case NAME BARCODE_START: a 60-cycle lane of 2 FOVs, 4 barcodes at BARCODE_START.
single_end_case() {
  case_name=$1
  local start=$2 lane=ws_$1
  "$gen" -w "$lane" -n S1 -u 1 --cols 1 --rows 2 --dnbs 400 --cycles 60 --seed 9 --make-barcodes 4 \
    --barcode-length 10 --write-barcodes "bc_$1.txt" --barcode-start "$start" --expect "exp_$1.tsv" > /dev/null
  quiet_run "out_$1" 0 cal2fq "$lane" 60 1 2 -n S1 -u 1 -b "$start" 10 1 -B "bc_$1.txt" -o "out_$1"
  local out=out_$1 f
  local files=("$out"/S1_L01_*.fq.gz)
  [ "${#files[@]}" -eq 5 ] || fail "expected undecoded and 4 barcode files, got: ${files[*]}"
  ls "$out"/*_2.fq.gz > /dev/null 2>&1 && fail "a single-end run wrote read-2 files: $(ls "$out"/*_2.fq.gz)"
  for f in "${files[@]}"; do
    case $f in *_1.fq.gz) ;; *) fail "$f is not named _1" ;; esac
    compare "$f" "$(plain_count "$f")" "$(stat_figures "${f%gz}fqStat.txt")"
  done
  [ -s "$out/S1_L01_1.allfq.fqStat.txt" ] || fail "whole-run statistics S1_L01_1.allfq.fqStat.txt missing"
  compare "whole run" "$(plain_count "$out"/S1_L01_[1-4]_1.fq.gz)" "$(stat_figures "$out/S1_L01_1.allfq.fqStat.txt")"

  expected_records "exp_$1.tsv" "bc_$1.txt" "$start" | LC_ALL=C sort > expected.txt
  actual_records "$out" | LC_ALL=C sort > actual.txt || fail "cannot read the outputs"
  if ! cmp -s expected.txt actual.txt; then
    fail "expected $(wc -l < expected.txt) records, got $(wc -l < actual.txt)"
    diff expected.txt actual.txt | head -6
  fi
  echo "$case_name: $(wc -l < actual.txt) records, $(grep -vc "^undecoded" actual.txt) decoded"
  grep -vq '^undecoded' actual.txt || fail "no read reached a barcode file"
}

single_end_case barcode_at_end 51
single_end_case barcode_at_start 1

case_name="without -B"
quiet_run out_plain 0 cal2fq ws_barcode_at_end 60 1 2 -n S1 -u 1 -o out_plain
[ -s out_plain/S1_L01_read.fq.gz ] || fail "no S1_L01_read.fq.gz"

case_name="-B without -b"
quiet_run out_refused 255 cal2fq ws_barcode_at_end 60 1 2 -n S1 -u 1 -B bc_barcode_at_end.txt -o out_refused
grep -q "no barcode cycles: give them with -b" stdout.txt || { cat stdout.txt; fail "the refusal does not say why"; }
grep -q "fastq files may be opened" stdout.txt stderr.txt && fail "the refusal blames the files"
ls out_refused/*.fq.gz > /dev/null 2>&1 && fail "a refused run wrote FASTQ files"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "cal2fq single-end: all checks passed"
