#!/usr/bin/env bash
# End to end: workflow/Snakefile on a generated slide of two lanes (paired-end with barcodes), two
# shards per lane, run by Snakemake's local executor on 2 cores, gives every lane the outputs of
# one direct `fqtool cal2fq` run over it (the bytes of every FASTQ file, statistics files, run
# settings, FilePath.csv, the run report but for its command, start and duration).
#   bash tests/e2e/workflow_slide.sh BUILD_DIR
set -euo pipefail

# shellcheck source=e2e_lib.bash
source "$(dirname "${BASH_SOURCE[0]}")/e2e_lib.bash"
e2e_tools "${1:-}"
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
command -v snakemake > /dev/null ||
  { echo "FAIL: snakemake is not installed (bash scripts/setup.sh --deps-only installs it)" >&2; exit 1; }
source "$root/tests/e2e/merge_lib.bash"

e2e_workdir
case_name=setup
fail() { echo "FAIL [$case_name]: $*" >&2; exit 1; }

"$gen" -w "$work/ws" -n SL7 -u 1 --cols 4 --rows 2 --dnbs 200 --cycles 60 --seed 21 --make-barcodes 3 \
  --barcode-length 10 --write-barcodes bc.txt --barcode-start 51 > /dev/null || fail "calLaneGen failed"
"$gen" -w "$work/ws" -n SL7 -u 2 --cols 4 --rows 2 --dnbs 200 --cycles 60 --seed 22 --barcodes bc.txt \
  --barcode-start 51 > /dev/null || fail "calLaneGen failed"

for lane in 1 2; do
  mkdir "direct$lane"
  "$fqtool" cal2fq "$work/ws" 60 4 2 -n SL7 -u $lane -p 25 -b 51 10 1 -B bc.txt -o "$work/direct$lane" \
    > "direct$lane.txt" 2>&1 || { cat "direct$lane.txt" >&2; fail "direct run of lane $lane failed"; }
  cp "ws/SL7/L0$lane/metrics/FilePath.csv" "direct$lane.csv"
done

cat > config.yaml <<YAML
workspace: $work/ws
slide: SL7
lanes: [1, 2]
cycles: 60
fov_cols: 4
fov_rows: 2
read1_length: 25
barcode_list: $work/bc.txt
barcode_regions:
  - [51, 10, 1]
shards: 2
outdir: $work/fastq
fqtool: $fqtool
YAML

case_name=snakemake
mkdir run
snakemake -s "$root/workflow/Snakefile" --configfile config.yaml --directory run --cores 2 \
  > snakemake.txt 2>&1 || { tail -30 snakemake.txt >&2; fail "snakemake failed"; }
for lane in 1 2; do
  case_name="lane $lane"
  [ -d "fastq/shards/L0$lane/s1" ] || fail "no second shard of lane $lane: the lane was not sharded"
  same_outputs "$work/direct$lane" "$work/fastq/L0$lane"
  same_file_list "direct$lane.csv" "ws/SL7/L0$lane/metrics/FilePath.csv" "$work/direct$lane" "$work/fastq/L0$lane"
done

echo "PASS: workflow on a two-lane slide"
