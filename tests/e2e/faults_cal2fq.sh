#!/usr/bin/env bash
# Fault injection for `fqtool cal2fq`, end to end: output that cannot be written or created, bad
# CAL files (cut inside a cycle block, too few cycles, another DNB count, empty, a directory, a
# FIFO, missing, none usable, a header claiming 2^31-1 DNBs), cycle and FOV values no lane can
# have, lane 12, a re-run into the same folder, a missing or empty barcode list and a barcode
# region beyond the reads.
# Each case's exit status and message come from its row in docs/troubleshooting.md; where FOVs are
# dropped, every other FOV's records are checked against the lane generator's expectation.
#   bash tests/e2e/faults_cal2fq.sh BUILD_DIR
set -euo pipefail

# shellcheck source=faults_lib.bash
source "$(dirname "${BASH_SOURCE[0]}")/faults_lib.bash"
faults_setup "${1:-}"

# One paired-end lane of 2 x 3 FOVs, 300 DNBs, read 1 of 25 cycles, read 2 of 25 + a 10-base
# barcode at file cycle 51. No no-calls, low-quality or poly-G reads: every DNB passes the filter,
# so every DNB of a converted FOV must come out as one record pair.
"$gen" -w "$work/lane" -n S1 -u 1 --cols 2 --rows 3 --dnbs 300 --cycles 60 --seed 21 \
  --no-call-rate 0 --low-quality 0 --poly-g 0 --make-barcodes 8 --barcode-length 10 \
  --write-barcodes "$work/barcodes.txt" --barcode-start 51 --expect "$work/expected.tsv" \
  --read1 25 > "$work/gen.log" 2>&1 || { cat "$work/gen.log" >&2; fail "calLaneGen failed"; }
"$gen" -w "$work/other" -n S1 -u 1 --cols 1 --rows 1 --dnbs 200 --cycles 60 --seed 22 \
  > /dev/null 2>&1 || fail "calLaneGen failed"
odd_dnbs_file=$work/other/S1/L01/calFile/C001R001.cal

# Makes ./ws (a copy of the lane) and ./out; cal FOV prints the path of FOV's CAL file in ./ws.
fresh_lane() {
  cp -r "$work/lane" ws || fail "cannot copy the lane"
  mkdir -p out
}
cal() { echo "ws/S1/L01/calFile/$1.cal"; }

# The run of every case: the lane as generated, barcode list, barcode region at cycle 51.
convert() {
  run_fault cal2fq "$PWD/ws" 60 2 3 -n S1 -p 25 -b 51 10 1 -B "$work/barcodes.txt" \
    -o "$PWD/out" "$@"
}

# expect_fovs_in_full [DROPPED_FOV]: the outputs hold exactly one record pair per DNB of every FOV
# but DROPPED_FOV: read 1 as generated, read 2 as generated or without its 10 barcode bases.
expect_fovs_in_full() {
  local dropped=${1:-none} f
  for f in out/*.fq.gz; do gzip -t "$f" || fail "$f is not valid gzip"; done
  [ -z "$(ls out | grep '\.partial$')" ] || fail "a completed run left .partial files: $(ls out | grep partial | head -3)"
  awk -F'\t' -v drop="$dropped" '$1 != drop {
      name = sprintf("@S1L1%s%07d", $1, $2)
      print name "/1\t" $5 "\t" $6; print name "/2\t" $7 "\t" $8 }' "$work/expected.tsv" |
    LC_ALL=C sort > expected.txt
  for f in out/*.fq.gz; do
    gzip -dc "$f" | awk '{ l[NR % 4] = $0 } NR % 4 == 0 { print l[1] "\t" l[2] "\t" l[0] }'
  done | LC_ALL=C sort > actual.txt
  # A read 2 that was assigned a barcode lacks its last 10 bases (sequence and quality).
  awk -F'\t' 'NR == FNR { want[$1] = $2 "\t" $3; next }
    {
      if (!($1 in want)) { if (++shown <= 5) print "unexpected record " $1 > "/dev/stderr"; bad = 1; next }
      w = want[$1]; delete want[$1]
      if ($2 "\t" $3 == w) next
      split(w, p, "\t")
      if ($1 ~ /\/2$/ && $2 == substr(p[1], 1, length(p[1]) - 10) && $3 == substr(p[2], 1, length(p[2]) - 10)) next
      if (++shown <= 5) print "record " $1 " differs from the generated read" > "/dev/stderr"; bad = 1
    }
    END { for (n in want) { print "missing record " n > "/dev/stderr"; bad = 1; if (++shown > 10) break }
          exit bad }' expected.txt actual.txt ||
    fail "the converted FOVs are not complete (dropped: $dropped)"
}

# ---- output faults ----

# nothing_created [KEPT]: the output directory holds nothing but KEPT (the fault itself).
nothing_created() {
  [ -z "$(ls out | grep -vxF "${1:-}")" ] || fail "files were created: $(ls out | head -3)"
  [ ! -e ws/S1/L01/metrics/FilePath.csv ] || [ -d ws/S1/L01/metrics/FilePath.csv ] ||
    fail "FilePath.csv was created"
}

# kept_partial: a failed run left every output under its .partial name, none under its final name,
# and said so on standard error.
kept_partial() {
  [ -z "$(ls out | grep -v '\.partial$')" ] || fail "files under final names: $(ls out | grep -v partial | head -3)"
  [ -n "$(ls out)" ] || fail "no .partial file kept"
  grep -q "kept under their .partial names" stderr.txt || fail "standard error does not say the .partial files are kept"
}

c_out_full() {
  [ -c /dev/full ] || { echo "skip: no /dev/full"; return 0; }
  fresh_lane
  ln -s /dev/full out/S1_L01_3_2.fq.gz.partial
  convert
  message_names "out/S1_L01_3_2.fq.gz"
  kept_partial
}

c_out_dir() {
  fresh_lane
  mkdir out/S1_L01_4_1.fq.gz
  convert
  message_names "out/S1_L01_4_1.fq.gz"
  nothing_created S1_L01_4_1.fq.gz
}

c_out_notdir() {
  fresh_lane
  : > plain_file
  run_fault cal2fq "$PWD/ws" 60 2 3 -n S1 -p 25 -b 51 10 1 -B "$work/barcodes.txt" \
    -o "$PWD/plain_file/out"
  [ ! -e log ] || fail "a parse error created the log directory"
}

c_stat_dir() {
  fresh_lane
  mkdir out/BarcodeStat.txt
  convert
  message_names "out/BarcodeStat.txt"
  nothing_created BarcodeStat.txt
}

c_filelist_dir() {
  fresh_lane
  mkdir -p ws/S1/L01/metrics/FilePath.csv
  convert
  message_names "ws/S1/L01/metrics/FilePath.csv"
  nothing_created
}

# ---- CAL input faults: one FOV's file is bad, the others are converted in full ----

c_cal_cut() {
  fresh_lane
  local f size
  f=$(cal C001R002)
  size=$(stat -c %s "$f")
  truncate -s $((8 + 304 * 30 + 100)) "$f"  # inside cycle block 31 of 60
  [ "$(stat -c %s "$f")" -lt "$size" ] || fail "the file was not cut"
  convert
  message_names "C001R002.cal"
  expect_fovs_in_full C001R002
}

c_cal_cycles() {
  fresh_lane
  local f
  f=$(cal C002R001)
  printf '\x3b\x00' | dd of="$f" bs=1 seek=4 conv=notrunc status=none  # 59 cycles stored
  convert
  message_names "C002R001.cal"
  expect_fovs_in_full C002R001
}

c_cal_dnbs() {
  fresh_lane
  cp "$odd_dnbs_file" "$(cal C002R003)"
  convert
  message_names "C002R003.cal"
  expect_fovs_in_full C002R003
}

c_cal_first_odd() {
  fresh_lane
  cp "$odd_dnbs_file" "$(cal C001R001)"
  convert
  grep -F "differs from the run's" "$(newest_log)" | grep -qF "C001R001.cal" ||
    fail "no warning names the dropped file C001R001.cal"
  grep -q "FOV C001R001 dropped" stderr.txt || fail "standard error does not name the dropped FOV"
  expect_fovs_in_full C001R001
}

c_cal_empty() {
  fresh_lane
  : > "$(cal C001R003)"
  convert
  message_names "C001R003.cal"
  expect_fovs_in_full C001R003
}

c_cal_dir() {
  fresh_lane
  rm "$(cal C002R002)"
  mkdir "$(cal C002R002)"
  convert
  message_names "C002R002.cal"
  expect_fovs_in_full C002R002
}

c_cal_missing() {
  fresh_lane
  rm "$(cal C001R002)"
  convert
  message_names "C001R002.cal"
  expect_fovs_in_full C001R002
}

c_cal_all_bad() {
  fresh_lane
  local f
  for f in ws/S1/L01/calFile/*.cal; do truncate -s -100 "$f"; done
  convert
  message_names "ws/S1/L01/calFile"
  grep -F "is cut short in cycle block" "$(newest_log)" | grep -qF "C002R003.cal" ||
    fail "no warning names C002R003.cal"
  kept_partial
  for f in out/*.fq.gz.partial; do
    gzip -t < "$f" || fail "$f is not valid gzip"
    [ -z "$(gzip -dc < "$f")" ] || fail "$f holds records"
  done
}

c_cal_fifo() {
  fresh_lane
  rm "$(cal C002R001)"
  mkfifo "$(cal C002R001)"
  convert
  message_names "C002R001.cal"
  expect_fovs_in_full C002R001
}

c_cal_huge_dnbs() {
  fresh_lane
  local f
  for f in ws/S1/L01/calFile/*.cal; do printf '\xff\xff\xff\x7f\x3c\x00\x00\x00' > "$f"; done
  convert
  message_names "2147483647 DNBs"
  nothing_created
}

c_cycles_huge() {
  fresh_lane
  run_fault cal2fq "$PWD/ws" 2147483647 2 3 -n S1 -p 25 -o "$PWD/out"
  nothing_created
  [ ! -e log ] || fail "the log directory was created"
}

c_fov_huge() {
  fresh_lane
  run_fault cal2fq "$PWD/ws" 60 100000 3 -n S1 -p 25 -o "$PWD/out"
  nothing_created
}

c_lane_12() {
  "$gen" -w ws12 -n S1 -u 12 --cols 1 --rows 2 --dnbs 100 --cycles 60 --seed 23 --no-call-rate 0 \
    --low-quality 0 --poly-g 0 \
    > /dev/null 2>&1 || fail "calLaneGen failed"
  mkdir -p out
  run_fault cal2fq "$PWD/ws12" 60 1 2 -n S1 -u 12 -p 25 -o "$PWD/out"
  [ -s out/S1_L12_read_1.fq.gz ] && [ -s out/S1_L12_read_2.fq.gz ] ||
    fail "no S1_L12 files: $(ls out | head -3)"
  [ -z "$(ls out | grep -v '^S1_L12' | grep -v 'Stat.txt$' | grep -vx 'RunSettings.tsv')" ] || fail "files not named L12: $(ls out | head -3)"
  [ "$(gzip -dc out/S1_L12_read_1.fq.gz | wc -l)" -eq $((2 * 100 * 4)) ] || fail "not every DNB was written"
}

c_rerun() {
  fresh_lane
  convert
  expect_fovs_in_full
  gzip -dc out/S1_L01_1_1.fq.gz | paste - - - - | LC_ALL=C sort > first.txt
  : > out/S1_L01_2_2.fq.gz.partial  # left by an earlier failed run
  convert
  expect_fovs_in_full
  gzip -dc out/S1_L01_1_1.fq.gz | paste - - - - | LC_ALL=C sort | cmp -s - first.txt ||
    fail "the second run wrote other records"
  [ ! -e out/S1_L01_2_2.fq.gz.partial ] || fail "the stale .partial file is still there"
}

c_cal_none() {
  fresh_lane
  local f
  for f in ws/S1/L01/calFile/*.cal; do : > "$f"; done
  convert
  [ -z "$(ls out)" ] || fail "files were created in the output directory: $(ls out | head -3)"
}

c_log_file() {
  fresh_lane
  local f
  for f in ws/S1/L01/calFile/*.cal; do : > "$f"; done
  : > log
  run_fault cal2fq "$PWD/ws" 60 2 3 -n S1 -p 25 -o "$PWD/out"
  grep -q "^Error: .*no usable CAL file header" stderr.txt || fail "the cause is not on standard error: $(cat stderr.txt)"
  ! grep -q "see the log file" stderr.txt || fail "standard error names a log file: $(cat stderr.txt)"
}

# ---- barcode list and regions ----

c_bc_missing() {
  fresh_lane
  run_fault cal2fq "$PWD/ws" 60 2 3 -n S1 -p 25 -b 51 10 1 -B "$PWD/no_such_list.txt" -o "$PWD/out"
  [ -z "$(ls out)" ] || fail "files were created"
}

c_bc_empty() {
  fresh_lane
  : > empty_list.txt
  run_fault cal2fq "$PWD/ws" 60 2 3 -n S1 -p 25 -b 51 10 1 -B "$PWD/empty_list.txt" -o "$PWD/out"
  message_names "empty_list.txt"
  [ -z "$(ls out)" ] && [ ! -e log ] || fail "files were created"
}

c_region_beyond() {
  fresh_lane
  run_fault cal2fq "$PWD/ws" 60 2 3 -n S1 -p 25 -b 100 10 1 -B "$work/barcodes.txt" -o "$PWD/out"
  message_names "cycles 100-109"
  [ -z "$(ls out)" ] || fail "files were created in the output directory"
}

run_cases c- c_out_full c_out_dir c_out_notdir c_stat_dir c_filelist_dir c_cal_cut c_cal_cycles \
  c_cal_dnbs c_cal_first_odd c_cal_empty c_cal_dir c_cal_missing c_cal_all_bad c_cal_fifo \
  c_cal_huge_dnbs c_cycles_huge c_fov_huge c_lane_12 c_rerun c_cal_none c_log_file c_bc_missing c_bc_empty \
  c_region_beyond
echo "PASS: faults_cal2fq"
