#!/usr/bin/env bash
# End to end: a 4-column lane converted by one `fqtool cal2fq` run and as two column ranges merged
# by `fqtool merge` gives the same outputs (the bytes of every FASTQ file, statistics files, run
# settings, FilePath.csv, the run report but for its command, start and duration), single-end and
# paired-end with barcodes; a shard without a run report is merged without one; and merge refuses
# shards that do not make one lane (table of cases), leaving nothing in its output folder.
#   bash tests/e2e/merge_shards.sh BUILD_DIR
set -euo pipefail

# shellcheck source=e2e_lib.bash
source "$(dirname "${BASH_SOURCE[0]}")/e2e_lib.bash"
e2e_tools "${1:-}"
source "$(dirname "${BASH_SOURCE[0]}")/merge_lib.bash"

e2e_workdir

case_name=setup
fail() { echo "FAIL [$case_name]: $*" >&2; exit 1; }

# cal2fq OUT ARGS...: one conversion into the new folder OUT; fails unless status 0.
cal2fq() {
  local out=$1
  shift
  mkdir "$out"
  "$fqtool" cal2fq "$@" -o "$work/$out" > "$out.txt" 2>&1 || { cat "$out.txt" >&2; fail "cal2fq $* failed"; }
}

# 1. Paired-end with 4 barcodes: whole lane, columns 1-2, columns 3-4, merged in reverse order.
case_name="paired-end, barcodes"
"$gen" -w ws -n S1 -u 1 --cols 4 --rows 2 --dnbs 300 --cycles 60 --seed 5 --make-barcodes 4 \
  --barcode-length 10 --write-barcodes bc.txt --barcode-start 51 --low-quality 0.05 > /dev/null ||
  fail "calLaneGen failed"
pe=(-n S1 -p 25 -b 51 10 1 -B bc.txt)
cal2fq whole "$work/ws" 60 4 2 "${pe[@]}"
cp ws/S1/L01/metrics/FilePath.csv whole.csv
cal2fq cols12 "$work/ws" 60 2 2 "${pe[@]}"
cal2fq cols34 "$work/ws" 60 4 2 --start_col 3 "${pe[@]}"
"$fqtool" merge -o "$work/merged" cols34 cols12 > merge.txt 2>&1 || { cat merge.txt >&2; fail "merge failed"; }
same_outputs "$work/whole" "$work/merged"
same_file_list whole.csv ws/S1/L01/metrics/FilePath.csv "$work/whole" "$work/merged"
ls merged | grep -q partial && fail "temporary files left in merged/"

# 2. Single-end without barcodes (one "read" file), three shards of one column or two.
case_name="single-end, three shards"
"$gen" -w se -n S2 -u 3 --cols 4 --rows 3 --dnbs 200 --cycles 30 --seed 6 > /dev/null || fail "calLaneGen failed"
cal2fq se_whole "$work/se" 30 4 3 -n S2 -u 3
cal2fq se_1 "$work/se" 30 1 3 -n S2 -u 3
cal2fq se_2 "$work/se" 30 3 3 --start_col 2 -n S2 -u 3
cal2fq se_3 "$work/se" 30 4 3 --start_col 4 -n S2 -u 3
"$fqtool" merge -o "$work/se_merged" se_2 se_3 se_1 > merge_se.txt 2>&1 || { cat merge_se.txt >&2; fail "merge failed"; }
same_outputs "$work/se_whole" "$work/se_merged"
# A merged run merges again like any run: columns 2-4 merged first, then column 1 added.
case_name="single-end, merged twice"
"$fqtool" merge -o "$work/se_23" se_3 se_2 > merge_se23.txt 2>&1 || { cat merge_se23.txt >&2; fail "merge failed"; }
"$fqtool" merge -o "$work/se_123" se_23 se_1 > merge_se123.txt 2>&1 || { cat merge_se123.txt >&2; fail "merge failed"; }
same_outputs "$work/se_whole" "$work/se_123"

# 3. A shard made by an fqtool that wrote no run report: every other output is merged as before,
#    standard error says the report is not, and the report an earlier merge left is removed.
case_name="shard without a run report"
cp -r se_1 se_1_old
rm se_1_old/S2_L03.report.* se_1_old/S2_L03_*mqc.json
cp -r se_merged se_again
"$fqtool" merge -o "$work/se_again" se_2 se_3 se_1_old > merge_old.txt 2> merge_old.err ||
  { cat merge_old.txt merge_old.err >&2; fail "merge failed"; }
grep -qF "Warning: the run report is not merged: se_1_old has no run report S2_L03.report.json" merge_old.err ||
  { cat merge_old.err >&2; fail "standard error does not say that the report is not merged"; }
diff <(ls se_whole | grep -v -e '\.report\.' -e '_mqc\.json$') <(ls se_again) > /dev/null ||
  fail "se_again holds other files than the whole run but its report: $(ls se_again | tr '\n' ' ')"
for f in se_whole/*.fq.gz; do
  cmp -s "$f" "se_again/${f##*/}" || fail "se_again/${f##*/} is not byte for byte $f"
done

# 4. Refused merges: exit status 1, the reason on standard error, nothing in the output folder.
cal2fq cols23 "$work/ws" 60 3 2 --start_col 2 "${pe[@]}"
cal2fq cols4 "$work/ws" 60 4 2 --start_col 4 "${pe[@]}"
cal2fq cols34_k "$work/ws" 60 4 2 --start_col 3 "${pe[@]}" -k
cal2fq cols34_mis0 "$work/ws" 60 4 2 --start_col 3 -n S1 -p 25 -b 51 10 0 -B bc.txt
cal2fq cols34_se "$work/ws" 60 4 2 --start_col 3 -n S1 -b 51 10 1 -B bc.txt
head -3 bc.txt > bc3.txt
cal2fq cols34_bc3 "$work/ws" 60 4 2 --start_col 3 -n S1 -p 25 -b 51 10 1 -B bc3.txt
mv ws/S1/L01/calFile/C003R002.cal hidden.cal  # this shard converts every FOV but one
cal2fq cols34_lost "$work/ws" 60 4 2 --start_col 3 "${pe[@]}"
mv hidden.cal ws/S1/L01/calFile/C003R002.cal
cp -r cols34 cols34_cut
cut_file=cols34_cut/S1_L01_undecoded_2.fq.gz
truncate -s $(( $(stat -c %s "$cut_file") - 40 )) "$cut_file"
cp -r cols34 cols34_noeof
eof_file=cols34_noeof/S1_L01_1_1.fq.gz
truncate -s $(( $(stat -c %s "$eof_file") - 31 )) "$eof_file"
cp -r cols34 cols34_norecord
rm cols34_norecord/RunSettings.tsv
mkdir empty
cp -r cols34 cols34_foreign  # holds the report of another shard
cp cols12/S1_L01.report.json cols34_foreign/
cp -r cols34 cols34_badreport
truncate -s 500 cols34_badreport/S1_L01.report.json

# case | shards | message fragment
cases=(
  "overlapping columns|cols12 cols23 cols4|FOV C002R001 is in two shards"
  "same shard twice|cols12 cols12 cols34|is in two shards"
  "missing column|cols12 cols4|FOV C003R001 is in no shard"
  "barcode in read names|cols12 cols34_k|barcodeInReadName"
  "barcode mismatches|cols12 cols34_mis0|region is \"51 10 0\""
  "single-end and paired-end|cols12 cols34_se|pairedEnd is \"0\" in cols34_se"
  "other barcode list|cols12 cols34_bc3|barcode"
  "FOV not converted|cols12 cols34_lost|could not read FOV C003R002"
  "truncated member|cols12 cols34_cut|is truncated"
  "no end-of-file member|cols12 cols34_noeof|no end-of-file member"
  "no run settings record|cols12 cols34_norecord|no run settings record"
  "not a run folder|cols12 empty|no run settings record"
  "output folder is a shard|cols12 cols34|the output folder is one of the runs"
  "report of another run|cols12 cols34_foreign|S1_L01.report.json: lists other FOVs than cols34_foreign/RunSettings.tsv"
  "report cut short|cols12 cols34_badreport|S1_L01.report.json: malformed JSON at byte"
)
for row in "${cases[@]}"; do
  IFS='|' read -r case_name shards fragment <<< "$row"
  out="$work/refused"
  [ "$case_name" = "output folder is a shard" ] && out="$work/cols34"
  rm -rf "$work/refused"
  status=0
  # shellcheck disable=SC2086
  "$fqtool" merge -o "$out" $shards > refused.out 2> refused.err || status=$?
  [ "$status" -eq 1 ] || { cat refused.out refused.err >&2; fail "exit status $status, expected 1"; }
  [ -n "${SHOW:-}" ] && cat refused.err
  grep -qF -- "$fragment" refused.err || { cat refused.err >&2; fail "standard error lacks: $fragment"; }
  if [ "$out" = "$work/refused" ] && [ -d "$out" ] && [ -n "$(ls -A "$out")" ]; then
    fail "the refused merge left files: $(ls "$out" | head -3 | tr '\n' ' ')"
  fi
done
# The shard given as output folder is untouched.
case_name="output folder is a shard"
[ -z "$(ls cols34 | grep partial)" ] || fail "temporary files in cols34"

echo "PASS: merge of shards"
