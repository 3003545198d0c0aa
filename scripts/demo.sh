#!/usr/bin/env bash
# The demo: installs what is missing and builds (scripts/setup.sh), generates a small paired-end
# lane with a list of 8 barcodes, converts it with `fqtool cal2fq` and shows what it wrote.
#   bash scripts/demo.sh [BUILD_DIR]      (default: build-demo/ in the repository; the program
#                                         and the lane generator only, no tests or benchmarks)
# Everything the demo makes goes to demo/ in the repository (replaced on every run):
#   demo/ws/DEMO/L01/calFile/C00xR00y.cal   the lane's CAL files (2 x 2 FOVs, 2000 DNBs each)
#   demo/barcodes.txt                       the barcode list (8 samples, 10 bases)
#   demo/out/                               FASTQ files, statistics, BarcodeStat.txt
#   demo/ws/DEMO/L01/metrics/FilePath.csv   the run's file list
#   demo/log/                               the run's dated log file
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-"$root/build-demo"}
demo=$root/demo

# Lane layout: read 1 of 50 cycles, read 2 of 50 cycles followed by a 10-base barcode.
cycles=110
read1=50
barcode_start=101   # 1-based cycle of the first barcode base
cols=2
rows=2

echo "== install and build ($build)"
bash "$root/scripts/setup.sh" "$build" -DFQTOOL_TESTS=OFF -DFQTOOL_BENCH=OFF

echo "== generate a paired-end lane in $demo"
rm -rf "$demo"
mkdir -p "$demo/out"
"$build/bin/calLaneGen" -w "$demo/ws" -n DEMO -u 1 --cols "$cols" --rows "$rows" --dnbs 2000 \
  --cycles "$cycles" --seed 42 --make-barcodes 8 --barcode-length 10 \
  --write-barcodes "$demo/barcodes.txt" --barcode-start "$barcode_start"
echo "barcode list $demo/barcodes.txt:"
cat "$demo/barcodes.txt"

echo "== fqtool cal2fq"
cd "$demo"
set -x
"$build/bin/fqtool" cal2fq ws "$cycles" "$cols" "$rows" -n DEMO -u 1 -p "$read1" \
  -b "$barcode_start" 10 1 -B barcodes.txt -o out
{ set +x; } 2> /dev/null

echo "== what it wrote"
ls -l out
echo
echo "first two records of out/DEMO_L01_1_1.fq.gz and their mates in out/DEMO_L01_1_2.fq.gz:"
gzip -dc out/DEMO_L01_1_1.fq.gz | head -8 || true  # head closes the pipe early
gzip -dc out/DEMO_L01_1_2.fq.gz | head -8 || true
echo
echo "out/BarcodeStat.txt:"
cat out/BarcodeStat.txt
echo
echo "file list ws/DEMO/L01/metrics/FilePath.csv: $(wc -l < ws/DEMO/L01/metrics/FilePath.csv) lines"
echo "log: $(ls log/cal2fq_*-HR.log)"
