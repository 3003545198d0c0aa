#!/usr/bin/env bash
# What a person sees of fqtool: help and version (exit 0, no positional arguments needed), the
# legacy usage for too few arguments (255), the cause of a failed run on standard error, the
# summary of a good run against the records in its outputs, and the progress line on a terminal
# (run under `script`, which gives the program a pseudo-terminal) but not in a pipe.
#   bash tests/e2e/console.sh BUILD_DIR
set -euo pipefail

# shellcheck source=e2e_lib.bash
source "$(dirname "${BASH_SOURCE[0]}")/e2e_lib.bash"
e2e_tools "${1:-}"
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
e2e_workdir
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# run ARGS...: fqtool ARGS with output in out.txt and err.txt; the status in $status.
run() {
  status=0
  "$fqtool" "$@" > out.txt 2> err.txt || status=$?
}

expect_status() {  # expect_status WANT WHAT
  [ "$status" -eq "$1" ] || { fail "$2: exit status $status, expected $1"; tail -n 5 out.txt err.txt >&2; }
}

records() {  # records FILE...: FASTQ records in gzip files
  echo $(($(gzip -dc "$@" | wc -l) / 4))
}

# 1. Help and version.
version=$(sed -n 's/^project(fqtool VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")
run --version
expect_status 0 "--version"
[ "$(cat out.txt)" = "fqtool $version" ] || fail "--version printed '$(cat out.txt)', expected 'fqtool $version'"

cal2fq_options=(-n -u --start_col --start_row -p -e -B -b -r -k -o -q -t workspace cycle fovCol fovRow)
split_options=(-2 -t -b -r -o -q barcodeFile fastqFile1)
for args in "--help" "-h" "cal2fq --help" "split --help" "split -h x" "cal2fq ws -h" "-o /nowhere split --help"; do
  # shellcheck disable=SC2086
  run $args
  expect_status 0 "fqtool $args"
  [ -s out.txt ] || fail "fqtool $args printed no help"
  [ ! -s err.txt ] || fail "fqtool $args wrote to standard error: $(head -n 2 err.txt)"
  grep -q "^Usage: fqtool" out.txt || fail "fqtool $args: no usage line"
  case "$args" in
    *cal2fq*) wanted=("${cal2fq_options[@]}") ;;
    *split*) wanted=("${split_options[@]}") ;;
    *) wanted=("${cal2fq_options[@]}" "${split_options[@]}" cal2fq split --version) ;;
  esac
  for option in "${wanted[@]}"; do
    grep -qE -- "(^|[ ,])$option([ ,=]|$)" out.txt || fail "fqtool $args does not list $option"
  done
done
run split --help
sed -n '/^Usage:/,/^cal2fq and split: /p' out.txt | sed '$d' > options.txt  # without the notes
for hidden in -m -k -s --read_len; do  # accepted for old scripts, but they do nothing here
  ! grep -qE -- "(^|[ ,])$hidden([ ,]|$)" options.txt || fail "split --help lists $hidden, which has no effect"
done
grep -q "default" out.txt || fail "split --help names no default"
[ ! -e log ] || fail "help created the log directory"

# The README shows the help of both jobs as it is.
for job in cal2fq split; do
  "$fqtool" $job --help | sed -n '/^Usage:/,/^cal2fq and split: /p' | sed '$d' | while IFS= read -r line; do
    [ -z "$line" ] || grep -qxF "    $line" "$source_dir/README.md" || { echo "FAIL: README lacks the help line '$line' of $job" >&2; exit 1; }
  done || failures=$((failures + 1))
done

for args in "" "split" "split x"; do
  # shellcheck disable=SC2086
  run $args
  expect_status 255 "fqtool $args"
  grep -q "^USAGE:" out.txt || fail "fqtool $args: no legacy usage"
  grep -q "cmd cal2fq" out.txt || fail "fqtool $args: the usage does not name cal2fq"
done

# 2. A lane with barcodes: a good run, its summary against the outputs, progress on a terminal.
"$gen" -w ws -n S1 -u 1 --cols 2 --rows 2 --dnbs 400 --cycles 60 --seed 3 --make-barcodes 8 \
  --barcode-length 10 --write-barcodes barcodes.txt --barcode-start 51 --low-quality 0.1 > /dev/null
mkdir out
run cal2fq "$work/ws" 60 2 2 -n S1 -p 25 -b 51 10 1 -B barcodes.txt -o out -t 2
expect_status 0 "a good cal2fq run"
grep -q "^Summary: 1600 DNBs in, " err.txt || { fail "no summary of 1600 DNBs"; cat err.txt >&2; }
kept=$(sed -n 's/^Summary: [0-9]* DNBs in, \([0-9]*\) kept, \([0-9]*\) filtered.*/\1/p' err.txt)
filtered=$(sed -n 's/^Summary: [0-9]* DNBs in, \([0-9]*\) kept, \([0-9]*\) filtered.*/\2/p' err.txt)
[ -n "$kept" ] && [ $((kept + filtered)) -eq 1600 ] || fail "kept $kept + filtered $filtered is not 1600"
[ "$(records out/*_1.fq.gz)" -eq "$kept" ] || fail "the outputs hold $(records out/*_1.fq.gz) records, the summary says $kept kept"
[ "$filtered" -gt 0 ] || fail "no read filtered although a tenth is of low quality"
# Every barcode named on the barcodes' line, and undecoded, has as many records as the summary says.
named=0
for pair in $(grep -oE '[A-Za-z0-9_]+: [0-9]+ \([0-9.]+%\)' err.txt | sed 's/ (.*//; s/: /=/'); do
  name=${pair%=*}
  [ "$name" != barcodes ] || continue  # "3 more barcodes: N"
  n=${pair#*=}
  file=out/S1_L01_${name}_1.fq.gz
  [ -f "$file" ] || { fail "the summary names $name, but $file does not exist"; continue; }
  [ "$(records "$file")" -eq "$n" ] || fail "$file holds $(records "$file") records, the summary says $n"
  named=$((named + 1))
done
[ "$named" -ge 6 ] || fail "the summary named only $named output slots: $(cat err.txt)"
grep -q "^  outputs in $work/out\$" err.txt || fail "the summary does not name the output folder $work/out"
if grep -q $'\r' err.txt; then fail "progress written although standard error is not a terminal"; fi
cp out.txt expected_stdout.txt

run cal2fq "$work/ws" 60 2 2 -n S1 -p 25 -b 51 10 1 -B barcodes.txt -o out -q
expect_status 0 "a quiet run"
[ ! -s err.txt ] || fail "-q still wrote to standard error: $(head -n 3 err.txt)"

if command -v script > /dev/null; then
  status=0
  script -qfec "'$fqtool' cal2fq '$work/ws' 60 2 2 -n S1 -p 25 -b 51 10 1 -B barcodes.txt -o out" /dev/null \
    > terminal.txt 2>&1 || status=$?
  expect_status 0 "a run on a terminal"
  # The first line comes at once (the run may end before the engine counts its FOVs), so any
  # progress line will do; the unit tests check its text.
  grep -qaE $'\r(FOVs [0-9]+/4 |[0-9]+ reads \\|)' terminal.txt || fail "no progress line on a terminal: $(head -c 300 terminal.txt | od -c | head)"
  grep -qa $'\r\033\[K' terminal.txt || fail "the progress line is not erased"
  grep -qa "^Summary: 1600 DNBs in" terminal.txt || fail "no summary on a terminal"
  status=0
  script -qfec "'$fqtool' cal2fq '$work/ws' 60 2 2 -n S1 -p 25 -b 51 10 1 -B barcodes.txt -o out -q" /dev/null \
    > terminal.txt 2>&1 || status=$?
  if grep -qa $'\r[A-Z0-9]' terminal.txt; then fail "-q still draws progress on a terminal"; fi
else
  echo "SKIP: no 'script' command: progress on a terminal not checked"
fi

# 3. Split: the summary counts read pairs, and the outputs hold them all.
mkdir split_out
pairs=$(records out/S1_L01_undecoded_1.fq.gz)
run split barcodes.txt out/S1_L01_undecoded_1.fq.gz -2 out/S1_L01_undecoded_2.fq.gz -o split_out -n 1
expect_status 0 "a split run"
grep -q "^Summary: $pairs read pairs in, $pairs kept\$" err.txt || fail "split summary: $(head -n 1 err.txt), expected $pairs pairs"
[ "$(records split_out/*_2.fq.gz)" -eq "$pairs" ] || fail "the split outputs hold $(records split_out/*_2.fq.gz) pairs, not $pairs"
grep -q "undecoded: [0-9]* (" err.txt || fail "the split summary has no undecoded share"

# 4. Failed runs: the cause, then the log.
mkdir -p empty/S1/L01/calFile
run cal2fq "$work/empty" 60 1 1 -n S1
expect_status 1 "a lane without CAL files"
[ "$(wc -l < err.txt)" -eq 2 ] || fail "a failed run wrote $(wc -l < err.txt) lines on standard error, not 2: $(cat err.txt)"
grep -q "^Error: .*calFile" err.txt || fail "no cause naming the CAL folder: $(cat err.txt)"
log=$(sed -n 's/.*see the log file \(.*\)$/\1/p' err.txt)
[ -n "$log" ] && [ -f "$log" ] || fail "standard error names no existing log file: $(cat err.txt)"
grep -qF "$(sed -n 's/^Error: //p' err.txt)" "$log" || fail "the log does not hold the cause"

run cal2fq "$work/ws" 60 2 2 -n S1 -p 25 -b 20 10 1 -B barcodes.txt -o out
expect_status 1 "a barcode region across read 1 and read 2"
grep -q "^Error: barcode region .*does not lie within one read" err.txt || fail "no cause for the barcode region: $(cat err.txt)"

# The log folder cannot be made: the cause still reaches standard error and no missing log is named.
mkdir nolog && cd nolog && touch log
run cal2fq "$work/empty" 60 1 1 -n S1
expect_status 1 "a failed run without a log folder"
grep -q "cannot create the log directory" err.txt || fail "nothing says the log folder cannot be made: $(cat err.txt)"
grep -q "^Error: .*calFile" err.txt || fail "no cause without a log folder: $(cat err.txt)"
! grep -q "see the log file" err.txt || fail "standard error names a log file that does not exist: $(cat err.txt)"
run cal2fq "$work/ws" 60 2 2 -n S1 -p 25 -b 51 10 1 -B "$work/barcodes.txt" -o "$work/out"
expect_status 0 "a good run without a log folder"
cmp -s out.txt "$work/expected_stdout.txt" || diff <(sed 's/time(s): .*//' out.txt) <(sed 's/time(s): .*//' "$work/expected_stdout.txt") > /dev/null \
  || fail "standard output differs when no log folder can be made"
cd "$work"

[ "$failures" -eq 0 ] || exit 1
echo "PASS: console"
