#!/usr/bin/env bash
# A lane converted without demultiplexing and then split by barcode gives the same records per
# output as the same lane converted with demultiplexing: both jobs route alike, cut the barcode out
# alike and name reads alike.
# Usage: split_roundtrip.sh BUILD_DIR
set -euo pipefail
# shellcheck source=e2e_lib.bash
source "$(dirname "${BASH_SOURCE[0]}")/e2e_lib.bash"
e2e_tools "${1:-}"
bin=$build/bin
e2e_workdir

# Paired-end 50 + 60 cycles; the barcode is the last 10 cycles of read 2 (cycles 101-110).
"$bin/calLaneGen" -w ws -n S1 -u 1 --cols 2 --rows 3 --dnbs 300 --cycles 110 --seed 5 \
  --make-barcodes 8 --barcode-length 10 --write-barcodes barcodes.txt --barcode-start 101 \
  --exact 0.6 --mismatch 0.2 --with-n 0.05 --poly-g 0.03 --low-quality 0.03 >/dev/null
mkdir demux whole split
"$bin/fqtool" cal2fq ws 110 2 3 -n S1 -p 50 -b 101 10 1 -B barcodes.txt -o demux >/dev/null
"$bin/fqtool" cal2fq ws 110 2 3 -n S1 -p 50 -o whole >/dev/null
# The split's default region is the last ten cycles of read 2 with one mismatch.
"$bin/fqtool" split barcodes.txt whole/S1_L01_read_1.fq.gz -2 whole/S1_L01_read_2.fq.gz \
  -o split >/dev/null

# records FILE: the file's records, one per line, sorted (records of different FOVs may come in
# either order).
records() { gzip -dc "$1" | paste - - - - | LC_ALL=C sort; }

failures=0
compared=0
for f in demux/*.fq.gz; do
  name=$(basename "$f")
  if [ ! -f "split/$name" ]; then
    echo "FAIL: the split run wrote no $name"
    failures=$((failures + 1))
    continue
  fi
  if ! cmp -s <(records "$f") <(records "split/$name"); then
    echo "FAIL: $name differs between the demultiplexing conversion and the split:"
    diff <(records "$f") <(records "split/$name") | head -n 6
    failures=$((failures + 1))
  fi
  compared=$((compared + 1))
done
# Statistics agree too, but for the "#Name" line, which holds the output path.
for f in demux/BarcodeStat.txt demux/SequenceStat.txt demux/*.fqStat.txt; do
  if ! cmp -s <(grep -v '^#Name' "$f") <(grep -v '^#Name' "split/$(basename "$f")"); then
    echo "FAIL: $(basename "$f") differs"
    failures=$((failures + 1))
  fi
done
total=$(gzip -dc demux/*_1.fq.gz | awk 'END { print NR / 4 }')
[ "$compared" -eq 18 ] || { echo "FAIL: compared $compared files, expected 18 (8 barcodes + undecoded, 2 reads)"; failures=$((failures + 1)); }
[ "$total" -gt 1000 ] || { echo "FAIL: only $total read pairs converted"; failures=$((failures + 1)); }
echo "$compared files, $total read pairs: $failures failure(s)"
[ "$failures" -eq 0 ]
