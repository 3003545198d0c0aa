# Shared by merge_shards.sh and workflow_slide.sh; sourced, not run. Compares the outputs of a
# merged run with those of one direct run over the same FOVs.

# records FILE: the FASTQ records of a gzip file, one per line (name, sequence, +, quality joined
# by tabs), sorted: the records of a file whatever their order.
records() {
  gzip -dc "$1" | paste - - - - | LC_ALL=C sort
}

# fovs_in_order FILE: true when the records' FOVs (the C###R### of each read name) never go back,
# so the file lists column 1 row by row, then column 2, ...
fovs_in_order() {
  gzip -dc "$1" | awk 'NR % 4 == 1' | grep -o 'C[0-9]\{3\}R[0-9]\{3\}' | LC_ALL=C sort -c 2> /dev/null
}

# run_fields FILE: a run report without what describes the run itself rather than its reads: the
# command, start time and duration (JSON members; the HTML page's line under the title).
run_fields() {
  case $1 in
    *.report.json) grep -v '^  "\(command\|started\|seconds\)": ' "$1" ;;
    *.report.html) sed 's#<div class="meta">[^<]*<br>[^<]*</div>#<div class="meta">RUN</div>#' "$1" ;;
    *) cat "$1" ;;
  esac
}

# same_outputs DIRECT MERGED: fails unless both folders hold the same files, every FASTQ file of
# MERGED is byte for byte the file of DIRECT (a single run writes its members in FOV order, so the
# merge must give the same bytes), passes gzip -t and is in FOV order, every statistics file and the run settings
# record are the same (the "#Name" line of statistics files aside: it names the folder), and the run
# reports are the same apart from their run fields (see run_fields), the merged one naming the merge
# as its command.
same_outputs() {
  local direct=$1 merged=$2 f name
  diff <(ls "$direct") <(ls "$merged") > /dev/null ||
    fail "$merged holds other files than $direct: $(diff <(ls "$direct") <(ls "$merged") | head -4 | tr '\n' ' ')"
  for f in "$direct"/*.fq.gz; do
    name=${f##*/}
    gzip -t "$merged/$name" || fail "$merged/$name does not pass gzip -t"
    cmp -s "$f" "$merged/$name" ||
      fail "$merged/$name is not byte for byte $f ($(cmp "$f" "$merged/$name" 2>&1 | head -1); records $(cmp -s <(records "$f") <(records "$merged/$name") && echo same || echo differ))"
    fovs_in_order "$merged/$name" || fail "$merged/$name is not in FOV order"
  done
  for f in "$direct"/*.txt "$direct"/RunSettings.tsv; do
    name=${f##*/}
    cmp -s <(grep -v '^#Name' "$f") <(grep -v '^#Name' "$merged/$name") ||
      fail "$merged/$name differs from $f: $(diff <(grep -v '^#Name' "$f") <(grep -v '^#Name' "$merged/$name") | head -4 | tr '\n' ' ')"
  done
  for f in "$direct"/*.report.json "$direct"/*.report.html "$direct"/*_mqc.json; do
    [ -e "$f" ] || fail "$direct has no run report"
    name=${f##*/}
    cmp -s <(run_fields "$f") <(run_fields "$merged/$name") ||
      fail "$merged/$name differs from $f: $(diff <(run_fields "$f") <(run_fields "$merged/$name") | head -4 | cut -c1-200 | tr '\n' ' ')"
  done
  grep -q '^  "command": \[.*"merge"' "$merged"/*.report.json || fail "$merged: the report's command is not the merge"
}

# same_file_list DIRECT_CSV MERGED_CSV DIRECT_DIR MERGED_DIR: the two FilePath.csv list the same
# files, each in its own folder.
same_file_list() {
  cmp -s <(sed "s#$3/#OUT/#" "$1") <(sed "s#$4/#OUT/#" "$2") ||
    fail "FilePath.csv of the merge differs from the direct run's: $(diff <(sed "s#$3/#OUT/#" "$1") <(sed "s#$4/#OUT/#" "$2") | head -4 | tr '\n' ' ')"
}
