#!/usr/bin/env bash
# End to end: a `fqtool cal2fq` run whose output cannot be written ends with exit status 1 and a
# line on standard error, not with success. The first output file is made a symbolic link to
# /dev/full, so every write to it fails with "No space left on device".
#   bash tests/e2e/cal2fq_failed_run.sh BUILD_DIR
set -euo pipefail

# shellcheck source=e2e_lib.bash
source "$(dirname "${BASH_SOURCE[0]}")/e2e_lib.bash"
e2e_tools "${1:-}"
[ -c /dev/full ] || { echo "SKIP: no /dev/full on this machine"; exit 0; }

e2e_workdir

fail() { echo "FAIL: $*" >&2; exit 1; }

"$gen" -w ws -n S1 -u 1 --cols 2 --rows 2 --dnbs 300 --cycles 60 --seed 5 \
  --make-barcodes 8 --barcode-length 10 --write-barcodes barcodes.txt --barcode-start 51 \
  > /dev/null || fail "calLaneGen failed"
mkdir out
# Outputs are written under their final name + ".partial" until the run completes.
ln -s /dev/full out/S1_L01_undecoded_1.fq.gz.partial

status=0
"$fqtool" cal2fq "$work/ws" 60 2 2 -n S1 -p 25 -b 51 10 1 -B barcodes.txt -o "$work/out" \
  > stdout.txt 2> stderr.txt || status=$?
if [ "$status" -ne 1 ]; then
  cat stdout.txt stderr.txt >&2
  fail "a run whose output cannot be written exited with status $status, not 1"
fi
grep -q "Run failed" stderr.txt || { cat stderr.txt >&2; fail "no failure line on standard error"; }
grep -q "kept under their .partial names" stderr.txt || fail "standard error does not say the outputs are kept as .partial"
[ -z "$(ls out | grep -v '\.partial$')" ] || fail "a failed run renamed outputs into place"
grep -q "Finish write fastq, total time(s): " stdout.txt || fail "the timing line is missing"
log=$(ls log/cal2fq_*-HR.log 2> /dev/null | head -1)
[ -n "$log" ] || fail "no log file"
grep -q "No space left on device" "$log" || fail "the log does not name the write failure"

echo "PASS: cal2fq failed run"
