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

# same_outputs DIRECT MERGED: fails unless both folders hold the same files, every FASTQ file
# passes gzip -t, holds the same records and is in FOV order in MERGED, and every statistics file
# and the run settings record are the same (the "#Name" line of statistics files aside: it names
# the folder).
same_outputs() {
  local direct=$1 merged=$2 f name
  # The run report of a direct run (name, times, command) has no counterpart in a merge.
  outputs_of() { (cd "$1" && ls | grep -v -e '\.report\.\(json\|html\)$' -e '_mqc\.json$'); }
  diff <(outputs_of "$direct") <(outputs_of "$merged") > /dev/null ||
    fail "$merged holds other files than $direct: $(diff <(outputs_of "$direct") <(outputs_of "$merged") | head -4 | tr '\n' ' ')"
  for f in "$direct"/*.fq.gz; do
    name=${f##*/}
    gzip -t "$merged/$name" || fail "$merged/$name does not pass gzip -t"
    cmp -s <(records "$f") <(records "$merged/$name") || fail "$merged/$name holds other records than $f"
    fovs_in_order "$merged/$name" || fail "$merged/$name is not in FOV order"
  done
  for f in "$direct"/*.txt "$direct"/RunSettings.tsv; do
    name=${f##*/}
    cmp -s <(grep -v '^#Name' "$f") <(grep -v '^#Name' "$merged/$name") ||
      fail "$merged/$name differs from $f: $(diff <(grep -v '^#Name' "$f") <(grep -v '^#Name' "$merged/$name") | head -4 | tr '\n' ' ')"
  done
}

# same_file_list DIRECT_CSV MERGED_CSV DIRECT_DIR MERGED_DIR: the two FilePath.csv list the same
# files, each in its own folder.
same_file_list() {
  cmp -s <(sed "s#$3/#OUT/#" "$1") <(sed "s#$4/#OUT/#" "$2") ||
    fail "FilePath.csv of the merge differs from the direct run's: $(diff <(sed "s#$3/#OUT/#" "$1") <(sed "s#$4/#OUT/#" "$2") | head -4 | tr '\n' ' ')"
}
