#!/usr/bin/env bash
# The run report end to end: a cal2fq lane with filtered reads and a FOV whose CAL file is cut
# short, and a split run whose barcode list holds two barcodes one mismatch apart and whose reads
# carry the reverse complement of a listed barcode. For each run the report's ledger must balance
# (per FOV and for the run) against the records counted in the output FASTQ files; the split run
# must warn about the close pair and give the reverse-complement hint; the HTML page must render in
# headless Chromium without a script error; MultiQC must find both runs in their folders.
#   bash tests/e2e/run_report.sh BUILD_DIR
set -euo pipefail

# shellcheck source=e2e_lib.bash
source "$(dirname "${BASH_SOURCE[0]}")/e2e_lib.bash"
e2e_tools "${1:-}"
for tool in python3 chromium multiqc; do
  command -v "$tool" > /dev/null || { echo "FAIL: $tool is not installed (bash scripts/setup.sh --deps-only)" >&2; exit 1; }
done
# shellcheck source=faults_lib.bash
source "$(dirname "${BASH_SOURCE[0]}")/faults_lib.bash"  # table_row: the documented exit status

e2e_workdir
case_id=setup

# check_balance DIR PREFIX: the report in DIR balances, per FOV and for the run, and every output's
# reads are the records of its FASTQ files (read 1 and read 2 alike) and the sum of its FOV slots.
check_balance() {
  python3 - "$1" "$2" << 'EOF' || fail "the report of $2 does not balance"
import gzip, json, sys
folder, prefix = sys.argv[1], sys.argv[2]
r = json.load(open(f"{folder}/{prefix}.report.json"))
bad = []
def check(ok, what):
    if not ok:
        bad.append(what)
check(r["reads_in"] == r["reads_written"] + r["reads_filtered"],
      f"run: {r['reads_in']} in != {r['reads_written']} written + {r['reads_filtered']} filtered")
for f in r["fovs"]:
    check(f["reads_in"] == sum(f["slots"].values()) + f["reads_filtered"], f"FOV {f['fov']} does not balance")
written = 0
for o in r["outputs"]:
    for name in o["files"]:
        with gzip.open(f"{folder}/{name}", "rt") as fq:
            records = sum(1 for _ in fq) // 4
        check(records == o["reads"], f"{name} holds {records} records, the report says {o['reads']}")
    in_fovs = sum(f["slots"][o["slot"]] for f in r["fovs"])
    check(in_fovs == o["reads"], f"output {o['slot']}: {in_fovs} reads over the FOVs, {o['reads']} in its files")
    written += o["reads"]
check(written == r["reads_written"], f"outputs hold {written} reads, reads_written is {r['reads_written']}")
for key in ("fqtool_version", "job", "command", "started", "seconds", "barcodes"):
    check(key in r, f"no key {key}")
for b in ("preflight", "per_barcode", "undecoded_top"):
    check(b in r["barcodes"], f"no key barcodes.{b}")
print("\n".join(bad), file=sys.stderr)
sys.exit(1 if bad else 0)
EOF
}

# json_get DIR PREFIX EXPR: prints the Python expression EXPR over the report `r`.
json_get() {
  python3 -c "import json, sys; r = json.load(open(sys.argv[1])); print($3)" "$1/$2.report.json"
}

# render_html FILE: headless Chromium loads the page; no script error, the page script ran to its
# end, charts drawn, and a screenshot that is not blank.
render_html() {
  local profile
  profile=$(mktemp -d)
  timeout 120 chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync \
    --user-data-dir="$profile" --enable-logging=stderr --v=0 --dump-dom "file://$1" \
    > dom.html 2> chromium.log || { tail -n 5 chromium.log >&2; fail "chromium could not load $1"; }
  if grep -F "CONSOLE" chromium.log | grep -qiE "uncaught|error"; then
    grep -F "CONSOLE" chromium.log >&2
    fail "script error in $1"
  fi
  grep -q 'data-ready="yes"' dom.html || fail "the page script of $1 did not run to its end"
  [ "$(grep -o '<svg' dom.html | wc -l)" -ge 4 ] || fail "$1 draws fewer than 4 charts"
  timeout 120 chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync \
    --user-data-dir="$profile" --window-size=900,1400 --screenshot="$PWD/page.png" "file://$1" \
    > /dev/null 2>&1 || fail "chromium could not take a screenshot of $1"
  # A blank page of this size compresses to a few kB; the report's text and charts do not.
  [ "$(stat -c %s page.png)" -gt 20000 ] || fail "the screenshot of $1 is (nearly) blank"
  rm -rf "$profile"
}

# multiqc_finds DIR PREFIX: MultiQC on DIR shows the run in its general statistics and the reads
# per barcode of the run.
multiqc_finds() {
  timeout 300 multiqc -q -f -o "mqc_$2" "$1" > multiqc.log 2>&1 || { cat multiqc.log >&2; fail "multiqc failed on $1"; }
  grep -q "^$2	" "mqc_$2/multiqc_data/multiqc_general_stats.txt" ||
    fail "MultiQC's general statistics do not name the run $2"
  grep -q "^$2	" "mqc_$2/multiqc_data/multiqc_fqtool_reads_per_barcode_plot.txt" ||
    fail "MultiQC shows no reads per barcode of $2"
  grep -q "fqtool: reads per barcode" "mqc_$2/multiqc_report.html" || fail "the MultiQC report has no fqtool section"
}

# ---- cal2fq: 3 x 2 FOVs of 400 DNBs, 10% low quality (filtered), FOV C002R001 cut short ----
case_id=c-cal-cut  # its exit status is the documented one of a lane with a cut CAL file
table_row "$case_id"
"$gen" -w lane -n S1 -u 1 --cols 3 --rows 2 --dnbs 400 --cycles 60 --seed 5 --low-quality 0.1 \
  --make-barcodes 8 --barcode-length 10 --write-barcodes barcodes.txt --barcode-start 51 \
  > gen.log 2>&1 || { cat gen.log >&2; fail "calLaneGen failed"; }
cal=lane/S1/L01/calFile/C002R001.cal
truncate -s $(($(stat -c %s "$cal") / 2)) "$cal"
mkdir -p out_cal
status=0
"$fqtool" cal2fq "$PWD/lane" 60 3 2 -n S1 -p 25 -b 51 10 1 -B barcodes.txt -o "$PWD/out_cal" \
  > cal.out 2> cal.err || status=$?
[ "$status" -eq "$row_exit" ] || { cat cal.err >&2; fail "cal2fq exited with $status, expected $row_exit"; }
for f in S1_L01.report.json S1_L01.report.html S1_L01_mqc.json S1_L01_general_stats_mqc.json; do
  [ -s "out_cal/$f" ] || fail "no $f in the output folder"
done
check_balance out_cal S1_L01
[ "$(json_get out_cal S1_L01 'r["job"]')" = cal2fq ] || fail "job is not cal2fq"
[ "$(json_get out_cal S1_L01 '" ".join(f["fov"] for f in r["fovs"])')" = \
  "C001R001 C001R002 C002R001 C002R002 C003R001 C003R002" ] || fail "the FOVs are not in list order"
[ "$(json_get out_cal S1_L01 'r["reads_in"]')" = 2000 ] || fail "reads_in is not the 5 x 400 DNBs read"
[ "$(json_get out_cal S1_L01 'r["reads_filtered"] > 0')" = True ] || fail "no filtered reads"
[ "$(json_get out_cal S1_L01 '[(f["reads_in"], sum(f["slots"].values())) for f in r["fovs"] if f["fov"] == "C002R001"]')" = \
  "[(0, 0)]" ] || fail "the cut FOV C002R001 has reads"
json_get out_cal S1_L01 '[f for f in r["fovs"] if f["fov"] == "C002R001"][0].get("dropped", "")' | grep -q . ||
  fail "the cut FOV C002R001 is not marked dropped"
[ "$(json_get out_cal S1_L01 'sum("dropped" in f for f in r["fovs"])')" = 1 ] || fail "more than one FOV dropped"
render_html "$PWD/out_cal/S1_L01.report.html"
grep -q "Pass rate per field of view" dom.html || fail "the cal2fq page has no FOV heat map"
multiqc_finds out_cal S1_L01

# ---- split: barcodes 1 and 4 one mismatch apart; reads with the reverse complement of barcode 2 ----
case_id=split
printf '1\tAACCGGTTAC\n2\tTTGACCAGTG\n3\tCAGTCATGCA\n4\tAACCGGTTAA\n' > split_barcodes.txt
# gen_fq END: 2 FOVs of 60 read pairs; read 2 ends in (by record number) barcode 2, barcode 3,
# the reverse complement of barcode 2 (twice as often), barcode 1, or random bases.
gen_fq() {
  awk -v end="$1" 'BEGIN {
    srand(7 + end)
    split("TTGACCAGTG CAGTCATGCA CACTGGTCAA CACTGGTCAA AACCGGTTAC", tag, " ")
    n = 0
    for (f = 1; f <= 2; f++) for (r = 0; r < 60; r++) {
      len = end == 1 ? 40 : 50
      seq = ""
      for (i = 0; i < len; i++) seq = seq substr("ACGT", int(rand() * 4) + 1, 1)
      if (end == 2 && n % 6 < 5) seq = substr(seq, 1, len - 10) tag[n % 6 + 1]
      qual = ""
      for (i = 0; i < len; i++) qual = qual "I"
      printf "@S1L1C001R%03d%07d/%d\n%s\n+\n%s\n", f, n, end, seq, qual
      n++
    }
  }' | gzip
}
gen_fq 1 > split_1.fq.gz
gen_fq 2 > split_2.fq.gz
mkdir -p out_split
"$fqtool" split split_barcodes.txt split_1.fq.gz -2 split_2.fq.gz -o out_split > split.out 2> split.err ||
  { cat split.out split.err >&2; fail "split exited non-zero"; }
grep -q "Warning: barcodes 1 (AACCGGTTAC) and 4 (AACCGGTTAA) differ in 1 base" split.err ||
  { cat split.err >&2; fail "no pre-flight warning for barcodes 1 and 4 on standard error"; }
check_balance out_split S1_L01
[ "$(json_get out_split S1_L01 'r["job"], r["reads_in"], r["reads_filtered"]')" = "split 120 0" ] ||
  fail "split: job, reads in or reads filtered wrong"
[ "$(json_get out_split S1_L01 '[(p["barcode1"], p["sequence1"], p["barcode2"], p["sequence2"], p["distance"])
      for p in r["barcodes"]["preflight"]]')" = "[('1', 'AACCGGTTAC', '4', 'AACCGGTTAA', 1)]" ] ||
  fail "barcodes.preflight does not list barcodes 1 and 4 at distance 1"
top=$(json_get out_split S1_L01 'r["barcodes"]["undecoded_top"][0]')
[ "$top" = "{'sequence': 'CACTGGTCAA', 'count': 40, 'hint': 'reverse complement of barcode 2: try -r'}" ] ||
  fail "the top undecoded barcode is $top"
[ "$(json_get out_split S1_L01 '[(b["barcode"], b["correct"], b["total"]) for b in r["barcodes"]["per_barcode"]][1:3]')" = \
  "[('2', 20, 20), ('3', 20, 20)]" ] || fail "per-barcode counts of barcodes 2 and 3 wrong"
render_html "$PWD/out_split/S1_L01.report.html"
grep -q "reverse complement of barcode 2: try -r" dom.html || fail "the split page has no hint"
multiqc_finds out_split S1_L01
echo "run report: ok"
