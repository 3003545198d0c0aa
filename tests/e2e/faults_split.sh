#!/usr/bin/env bash
# Fault injection for `fqtool split`, end to end: output that cannot be written or created; gzip
# FASTQ cut short or with a wrong CRC, binary garbage, CRLF line ends, a header over 1,000
# characters, no final line feed; a barcode list that is missing, empty, only comments or holds a
# sequence twice; barcode lists that would misroute reads (fixed output names, repeated names,
# entries of another length, a name with a space, lower case, too many barcodes); outputs that
# are the inputs; mismatch budgets and open-file limits; 1536 barcodes; SIGINT; barcode regions
# beyond or across the reads, and reads shorter than the region.
# Never a hang (every run under `timeout 120`), never silent loss: either every record is written,
# or the run exits 1 with a message naming the file. Each case's exit status and message come from
# its row in docs/troubleshooting.md.
#   bash tests/e2e/faults_split.sh BUILD_DIR
set -euo pipefail

# shellcheck source=faults_lib.bash
source "$(dirname "${BASH_SOURCE[0]}")/faults_lib.bash"
faults_setup "${1:-}"

# Paired-end FASTQ of 2 x 2 FOVs of 300 reads (read 1 of 25 bases, read 2 of 25 + a 10-base
# barcode from a list of 8): plain and gzip, made from the lane generator's reads.
"$gen" -w "$work/lane" -n S1 -u 1 --cols 2 --rows 2 --dnbs 300 --cycles 60 --seed 31 \
  --make-barcodes 8 --barcode-length 10 --write-barcodes "$work/barcodes.txt" --barcode-start 51 \
  --expect "$work/expected.tsv" --read1 25 > "$work/gen.log" 2>&1 ||
  { cat "$work/gen.log" >&2; fail "calLaneGen failed"; }
awk -F'\t' -v r1="$work/in_1.fq" -v r2="$work/in_2.fq" '{
    name = sprintf("@S1L1%s%07d", $1, $2)
    print name "/1\n" $5 "\n+\n" $6 > r1
    print name "/2\n" $7 "\n+\n" $8 > r2
  }' "$work/expected.tsv" || fail "cannot make the FASTQ input"
gzip -k "$work/in_1.fq" "$work/in_2.fq"
total=$(($(wc -l < "$work/in_1.fq") / 4))
barcodes=$work/barcodes.txt

# records READ: the records of every read-READ output (under its final name, or its .partial name
# after a failed run), one tab-joined line each, sorted.
records() {
  local f
  for f in out/*_"$1".fq.gz out/*_"$1".fq.gz.partial; do
    [ -e "$f" ] || continue
    gzip -t < "$f" || fail "$f is not valid gzip"
    gzip -dc < "$f" | awk '{ l[NR % 4] = $0 } NR % 4 == 0 { print l[1] "\t" l[2] "\t" l[3] "\t" l[0] }'
  done | LC_ALL=C sort
}

# nothing_created [KEPT]: ./out holds nothing but KEPT (the fault itself).
nothing_created() {
  [ -z "$(ls out | grep -vxF "${1:-}")" ] || fail "files were created: $(ls out | head -3)"
}
count() { records "$1" | wc -l; }

# expect_all_records: every input record pair is written, once.
expect_all_records() {
  local n1 n2
  n1=$(count 1)
  n2=$(count 2)
  [ "$n1" -eq "$total" ] && [ "$n2" -eq "$total" ] ||
    fail "$n1 read-1 and $n2 read-2 records written, the input holds $total"
}

# expect_records_from INPUT_FQ READ: what was written is a subset of the input's records, fewer
# than all of them (a failed run keeps what it read before the fault, nothing invented).
expect_records_from() {
  local n
  awk '{ l[NR % 4] = $0 } NR % 4 == 0 { print l[1] "\t" l[2] "\t" l[3] "\t" l[0] }' "$1" |
    LC_ALL=C sort > input_records.txt
  records "$2" > written.txt
  n=$(wc -l < written.txt)
  [ "$n" -lt "$total" ] || fail "all $n records written although the input is bad"
  [ -z "$(LC_ALL=C comm -13 input_records.txt written.txt | head -n 1)" ] ||
    fail "written records that are not in the input"
}

# split_run ARGS...: the case's run into ./out with the barcode list.
split_run() {
  mkdir -p out
  run_fault split "$barcodes" "$@" -o "$PWD/out"
}

# ---- output faults ----

s_out_full() {
  [ -c /dev/full ] || { echo "skip: no /dev/full"; return 0; }
  mkdir out
  ln -s /dev/full out/S1_L01_undecoded_2.fq.gz.partial
  split_run "$work/in_1.fq.gz" -2 "$work/in_2.fq.gz"
  message_names "out/S1_L01_undecoded_2.fq.gz"
  [ -z "$(ls out | grep -v '\.partial$')" ] || fail "files under final names after a failed run"
  grep -q "kept under their .partial names" stderr.txt || fail "standard error does not name the .partial files"
}

s_out_dir() {
  mkdir -p out/S1_L01_2_1.fq.gz
  split_run "$work/in_1.fq.gz" -2 "$work/in_2.fq.gz"
  message_names "out/S1_L01_2_1.fq.gz"
  nothing_created S1_L01_2_1.fq.gz
}

s_out_is_input() {
  mkdir out
  cp "$work/in_1.fq.gz" out/S1_L01_undecoded_1.fq.gz
  ln out/S1_L01_undecoded_1.fq.gz hardlink_1.fq.gz  # same file, another name
  cp "$work/in_2.fq.gz" out/S1_L01_undecoded_2.fq.gz
  run_fault split "$barcodes" out/S1_L01_undecoded_1.fq.gz -2 out/S1_L01_undecoded_2.fq.gz
  message_names "out/S1_L01_undecoded_1.fq.gz"
  cmp -s out/S1_L01_undecoded_1.fq.gz "$work/in_1.fq.gz" && cmp -s out/S1_L01_undecoded_2.fq.gz "$work/in_2.fq.gz" ||
    fail "an input was changed"
  [ "$(ls out | wc -l)" -eq 2 ] || fail "files were created: $(ls out | head -4)"
  # The same input under another name is the same file.
  rm -rf log
  run_fault split "$barcodes" hardlink_1.fq.gz -2 out/S1_L01_undecoded_2.fq.gz -o "$PWD/out"
  [ "$(ls out | wc -l)" -eq 2 ] || fail "files were created: $(ls out | head -4)"
}

# ---- input faults ----

s_gz_cut() {
  local size
  size=$(stat -c %s "$work/in_1.fq.gz")
  head -c $((size / 2)) "$work/in_1.fq.gz" > cut_1.fq.gz
  split_run cut_1.fq.gz -2 "$work/in_2.fq.gz"
  message_names "cut_1.fq.gz"
  expect_records_from "$work/in_1.fq" 1
}

s_gz_crc() {
  cp "$work/in_1.fq.gz" crc_1.fq.gz
  local size
  size=$(stat -c %s crc_1.fq.gz)
  # The CRC-32 is the trailer's first 4 bytes: invert its first byte.
  local byte
  byte=$(od -An -tu1 -j $((size - 8)) -N1 crc_1.fq.gz | tr -d ' ')
  printf "\\$(printf '%03o' $((255 - byte)))" |
    dd of=crc_1.fq.gz bs=1 seek=$((size - 8)) conv=notrunc status=none
  gzip -t crc_1.fq.gz 2> /dev/null && fail "the CRC was not broken"
  split_run crc_1.fq.gz -2 "$work/in_2.fq.gz"
  message_names "crc_1.fq.gz"
  records 1 > /dev/null
}

s_gz_trailing() {
  local size
  size=$(stat -c %s "$work/in_1.fq.gz")
  cat "$work/in_1.fq.gz" "$work/in_1.fq" > trailing_1.fq.gz
  split_run trailing_1.fq.gz -2 "$work/in_2.fq.gz"
  message_names "trailing_1.fq.gz"
  message_names "from byte $size,"
  expect_all_records
}

s_garbage() {
  head -c 20000 "$fqtool" > garbage_1.fq
  split_run garbage_1.fq
  message_names "garbage_1.fq"
  [ -z "$(ls out)" ] || fail "files were created in the output directory"
}

# A -2 file without a complete first record is refused before any output exists.
expect_refused_read2() {
  split_run "$work/in_1.fq.gz" -2 "$1"
  message_names "$1"
  [ -z "$(ls out)" ] || fail "files were created in the output directory"
}

s_r2_empty() {
  : > empty_2.fq
  expect_refused_read2 empty_2.fq
}

s_r2_cut() {
  head -c 20 "$work/in_2.fq.gz" > cut_2.fq.gz
  expect_refused_read2 cut_2.fq.gz
}

s_r2_one_line() {
  head -n 1 "$work/in_2.fq" > one_line_2.fq
  expect_refused_read2 one_line_2.fq
}

s_memory_small() {
  mkdir out
  run_fault split "$barcodes" "$work/in_1.fq.gz" -2 "$work/in_2.fq.gz" -m 0.5 -o "$PWD/out"
  [ -z "$(ls out)" ] && [ ! -e log ] || fail "files were created"
}

s_crlf() {
  sed 's/$/\r/' "$work/in_1.fq" > crlf_1.fq
  sed 's/$/\r/' "$work/in_2.fq" > crlf_2.fq
  split_run crlf_1.fq -2 crlf_2.fq
  expect_all_records
  records 1 > crlf_records_1.txt
  records 2 > crlf_records_2.txt
  grep -q $'\r' crlf_records_1.txt crlf_records_2.txt && fail "a carriage return was written"
  # The same files with LF line ends give the same outputs, record for record.
  rm -rf out
  mkdir out
  timeout 120 "$fqtool" split "$barcodes" "$work/in_1.fq" -2 "$work/in_2.fq" -o "$PWD/out" \
    > lf.txt 2>&1 || fail "the LF run failed"
  records 1 | cmp -s - crlf_records_1.txt || fail "read 1 is split differently than with LF line ends"
  records 2 | cmp -s - crlf_records_2.txt || fail "read 2 is split differently than with LF line ends"
  [ "$(gzip -dc out/S1_L01_1_1.fq.gz | wc -l)" -gt 0 ] || fail "no read was assigned a barcode"
}

s_long_header() {
  local comment
  comment=$(printf 'x%.0s' $(seq 1 1100))
  awk -v c="$comment" 'NR % 4 == 1 && NR < 400 { $0 = $0 " " c } { print }' "$work/in_1.fq" > long_1.fq
  split_run long_1.fq -2 "$work/in_2.fq"
  expect_all_records
  [ "$(records 1 | awk -F'\t' 'length($1) > 1000' | wc -l)" -eq 100 ] ||
    fail "the long headers were not written whole"
}

s_no_final_lf() {
  head -c -1 "$work/in_1.fq" > nolf_1.fq
  head -c -1 "$work/in_2.fq" > nolf_2.fq
  [ "$(tail -c 1 nolf_1.fq | od -An -c | tr -d ' ')" != '\n' ] || fail "the final line feed is still there"
  split_run nolf_1.fq -2 nolf_2.fq
  expect_all_records
}

# ---- barcode list ----

s_bc_missing() {
  mkdir out
  run_fault split "$PWD/no_such_list.txt" "$work/in_1.fq.gz" -o "$PWD/out"
  [ -z "$(ls out)" ] || fail "files were created"
}

s_bc_empty() {
  : > empty_list.txt
  mkdir out
  run_fault split "$PWD/empty_list.txt" "$work/in_1.fq.gz" -o "$PWD/out"
  message_names "empty_list.txt"
  [ -z "$(ls out)" ] && [ ! -e log ] || fail "files were created"
}

s_bc_comments() {
  printf '# barcodes of run 7\n#1\tACGTACGTAC\n' > comment_list.txt
  mkdir out
  run_fault split "$PWD/comment_list.txt" "$work/in_1.fq.gz" -o "$PWD/out"
  message_names "comment_list.txt"
  [ -z "$(ls out)" ] && [ ! -e log ] || fail "files were created"
}

s_bc_dup() {
  { cat "$barcodes"; awk 'NR == 3 { print "9\t" $2 }' "$barcodes"; } > dup_list.txt
  mkdir out
  run_fault split "$PWD/dup_list.txt" "$work/in_1.fq.gz" -2 "$work/in_2.fq.gz" -o "$PWD/out"
  message_names "dup_list.txt"
  expect_all_records
  [ "$(gzip -dc out/S1_L01_3_1.fq.gz out/S1_L01_9_1.fq.gz | wc -l)" -eq 0 ] ||
    fail "reads were assigned to a barcode whose sequence is listed twice"
  [ "$(gzip -dc out/S1_L01_ambiguous_1.fq.gz | wc -l)" -gt 0 ] || fail "no read went to ambiguous"
}

# list_case AWK_PROGRAM [LINE]: runs with a list made from the generated one; the message names the
# list (and LINE when given) and nothing is created.
list_case() {
  awk "$1" "$barcodes" > list.txt
  mkdir -p out
  run_fault split "$PWD/list.txt" "$work/in_1.fq.gz" -2 "$work/in_2.fq.gz" -o "$PWD/out"
  message_names "list.txt"
  [ -z "${2:-}" ] || message_names "$2"
  nothing_created
  [ ! -e log ] || fail "the log directory was created"
}

s_bc_fixed_name() { list_case 'NR == 4 { $1 = "undecoded" } { print $1 "\t" $2 }' "line 4"; }
s_bc_dup_name() { list_case '{ print } NR == 5 { print "2\t" "GGGGGGGGGG" }' "line 6"; }
s_bc_short() { list_case 'NR == 3 { $2 = substr($2, 1, 9) } { print $1 "\t" $2 }' "line 3"; }
s_bc_long() { list_case 'NR == 2 { $2 = $2 "ACGTACGTACGTACGTACGT" } { print $1 "\t" $2 }' "line 2"; }
s_bc_space() { list_case 'NR == 7 { $1 = "Sample " $1 } { print $1 "\t" $2 }' "line 7"; }
s_bc_huge() {
  list_case 'END { for (i = 0; i < 10001; ++i) { s = ""; v = i
      for (k = 0; k < 10; ++k) { s = s substr("ACGT", v % 4 + 1, 1); v = int(v / 4) }
      print "b" i "\t" s } }'
}

s_bc_lower() {
  awk '{ print $1 "\t" tolower($2) }' "$barcodes" > lower.txt
  mkdir out
  run_fault split "$PWD/lower.txt" "$work/in_1.fq.gz" -2 "$work/in_2.fq.gz" -o "$PWD/out"
  expect_all_records
  records 1 > lower_1.txt
  rm -rf out
  mkdir out
  timeout 120 "$fqtool" split "$barcodes" "$work/in_1.fq.gz" -2 "$work/in_2.fq.gz" -o "$PWD/out" \
    > upper.txt 2>&1 || fail "the upper-case run failed"
  records 1 | cmp -s - lower_1.txt || fail "lower-case barcodes split the reads differently"
  local a b
  a=$(($(gzip -dc out/S1_L01_undecoded_1.fq.gz | wc -l) / 4))
  b=$(records 1 | wc -l)
  [ "$a" -lt $((b / 2)) ] || fail "most reads are undecoded"
}

s_mismatch_budget() {
  split_run "$work/in_1.fq.gz" -2 "$work/in_2.fq.gz" -b 50 10 10
  nothing_created
}

# Barcode lists of N barcodes (distinct 10-base sequences) for the open-file cases.
many_barcodes() {
  awk -v n="$1" 'BEGIN { for (i = 0; i < n; ++i) { s = ""; v = i * 7919
      for (k = 0; k < 10; ++k) { s = s substr("ACGT", v % 4 + 1, 1); v = int(v / 4) }
      print "b" i "\t" s } }'
}

s_fd_limit() {
  many_barcodes 96 > list96.txt
  mkdir out
  table_row "$case_id"
  local status=0
  (ulimit -Sn 64 && ulimit -Hn 64 && exec timeout 120 "$fqtool" split "$PWD/list96.txt" "$work/in_1.fq.gz" \
    -2 "$work/in_2.fq.gz" -b 50 10 1 -o "$PWD/out") > stdout.txt 2> stderr.txt || status=$?
  [ "$status" -eq "$row_exit" ] || { cat stderr.txt >&2; fail "exit status $status, the table says $row_exit"; }
  grep -qF -- "$row_message" stderr.txt || { cat stderr.txt >&2; fail "standard error holds no '$row_message'"; }
  grep -qE "writes 19[4-6] FASTQ files at once and needs 2[0-9][0-9] open files" stderr.txt ||
    fail "the message does not name the number needed"
  nothing_created
}

s_1536() {
  [ "$(ulimit -Hn)" = unlimited ] || [ "$(ulimit -Hn)" -ge 3200 ] ||
    { echo "skip: hard open-file limit $(ulimit -Hn) below 3200"; return 0; }
  many_barcodes 1536 > list1536.txt
  [ "$(cut -f2 list1536.txt | sort -u | wc -l)" -eq 1536 ] || fail "the barcodes are not distinct"
  mkdir out
  table_row "$case_id"
  local status=0
  (ulimit -Sn 1024 && exec timeout 300 "$fqtool" split "$PWD/list1536.txt" "$work/in_1.fq.gz" \
    -2 "$work/in_2.fq.gz" -b 50 10 0 -o "$PWD/out") > stdout.txt 2> stderr.txt || status=$?
  [ "$status" -eq "$row_exit" ] || { tail -5 stderr.txt >&2; fail "exit status $status, the table says $row_exit"; }
  [ "$(ls out/*.fq.gz | wc -l)" -ge $((1537 * 2)) ] || fail "not every output file was written"
  [ -z "$(ls out | grep '\.partial$')" ] || fail ".partial files left"
  expect_all_records
}

s_interrupt() {
  table_row "$case_id"
  mkfifo slow_1.fq
  mkdir out
  # The input is a pipe, read once: records followed by silence, so the run waits for more.
  { for _ in 1 2 3; do cat "$work/in_1.fq"; done; sleep 30; } > slow_1.fq &
  local writer=$! status=0 pid waited=0
  # An interrupted run ends at once without joining its threads; under ThreadSanitizer that
  # is not a leak to report.
  TSAN_OPTIONS="${TSAN_OPTIONS:+$TSAN_OPTIONS:}report_thread_leaks=0" \
    "$fqtool" split "$barcodes" slow_1.fq -b 10 10 1 -o "$PWD/out" > stdout.txt 2> stderr.txt &
  pid=$!
  while [ -z "$(ls out)" ] && [ "$waited" -lt 200 ]; do sleep 0.1; waited=$((waited + 1)); done
  sleep 0.5
  kill -INT "$pid"
  wait "$pid" || status=$?
  kill "$writer" 2> /dev/null || true
  [ "$status" -eq "$row_exit" ] || { cat stderr.txt >&2; fail "exit status $status, the table says $row_exit"; }
  grep -qF -- "$row_message" stderr.txt || { cat stderr.txt >&2; fail "standard error holds no '$row_message'"; }
  [ -n "$(ls out)" ] && [ -z "$(ls out | grep -v '\.partial$')" ] || fail "outputs are not all .partial: $(ls out | head -3)"
}

# ---- barcode regions ----

s_region_beyond() {
  split_run "$work/in_1.fq.gz" -2 "$work/in_2.fq.gz" -b 100 10 1
  message_names "cycles 101-110"
  [ -z "$(ls out)" ] || fail "files were created in the output directory"
}

s_region_across() {
  split_run "$work/in_1.fq.gz" -2 "$work/in_2.fq.gz" -b 20 10 1
  message_names "cycles 21-30"
  [ -z "$(ls out)" ] || fail "files were created in the output directory"
}

s_read_short() {
  # Read 2 of every record after the first 100 is cut to 20 bases: no barcode region inside.
  awk 'NR > 400 && (NR % 4 == 2 || NR % 4 == 0) { $0 = substr($0, 1, 20) } { print }' \
    "$work/in_2.fq" > short_2.fq
  split_run "$work/in_1.fq" -2 short_2.fq -b 50 10 1
  expect_all_records
  local short_total short_undecoded
  short_total=$(records 2 | awk -F'\t' 'length($2) == 20' | wc -l)
  short_undecoded=$(gzip -dc out/S1_L01_undecoded_2.fq.gz | awk 'NR % 4 == 2 && length($0) == 20' | wc -l)
  [ "$short_total" -eq $((total - 100)) ] || fail "$short_total short reads written, expected $((total - 100))"
  [ "$short_undecoded" -eq "$short_total" ] || fail "short reads outside the undecoded output"
}

s_mostly_undecoded() {
  split_run "$work/in_1.fq.gz" -2 "$work/in_2.fq.gz" -r
  expect_all_records
  message_names "the last 10 bases of read 2"
}

run_cases s- s_out_full s_out_dir s_out_is_input s_gz_cut s_gz_crc s_gz_trailing s_garbage \
  s_r2_empty s_r2_cut s_r2_one_line s_memory_small s_crlf s_long_header s_no_final_lf s_bc_missing \
  s_bc_empty s_bc_comments s_bc_dup s_bc_fixed_name s_bc_dup_name s_bc_short s_bc_long s_bc_space \
  s_bc_lower s_bc_huge s_mismatch_budget s_fd_limit s_1536 s_interrupt s_region_beyond \
  s_region_across s_read_short s_mostly_undecoded
echo "PASS: faults_split"
