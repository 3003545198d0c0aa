# Helpers of the end-to-end tests that hold fqStat files against the records they describe.
# Sourced; the caller defines fail MESSAGE.

# plain_count FILE...: the figures of the records of the given gzip files, one "key<TAB>value" per
# line in the form of the fqStat file (percentages as it prints them).
plain_count() {
  for f in "$@"; do gzip -dc "$f"; done | awk '
    BEGIN { for (i = 33; i < 127; i++) ord[sprintf("%c", i)] = i }
    NR % 4 == 2 { seq = toupper($0) }
    NR % 4 == 0 {
      reads++
      len = length(seq)
      if (len > longest) longest = len
      bases += len
      gc += gsub(/[GC]/, "", seq)
      nb += gsub(/N/, "", seq)
      for (i = 1; i <= len; i++) {
        q = ord[substr($0, i, 1)] - 33
        if (q >= 20) q20++
        if (q >= 30) q30++
        if (q >= 41) q41++
      }
    }
    END {
      d = bases / 100
      printf "#ReadNum\t%d\n#row_readLen\t%d\n#BaseNum\t%d\n#N_Count\t%d\n", reads, longest, bases, nb
      printf "#GC%%\t%.2f\n#Q20%%\t%.2f\n#Q30%%\t%.2f\nPhred41\t%d\n", gc / d, q20 / d, q30 / d, q41
    }'
}

# stat_figures FQSTAT: the same figures as the statistics file gives them; position rows must
# count the reads that reach them, i.e. fall from the read count at position 1 and never rise.
stat_figures() {
  awk -F'\t' '
    $1 == "#ReadNum" || $1 == "#row_readLen" || $1 == "#BaseNum" || $1 == "#N_Count" || $1 == "#GC%" ||
    $1 == "#Q20%" || $1 == "#Q30%" { print $1 "\t" $2 }
    $1 == "#ReadNum" { reads = $2 }
    $1 !~ /^#/ {
      b = $2 + $3 + $4 + $5 + $6
      if ($1 == 1 && b > reads) { print "position 1 counts " b " bases of " reads " reads"; exit 1 }
      if ($1 > 1 && b > last) { print "position " $1 " counts more bases than position " $1 - 1; exit 1 }
      last = b; rows = $1; q41 += $48
    }
    END { printf "Phred41\t%d\n", q41 }' "$1"
}

compare() {  # compare NAME EXPECTED ACTUAL
  if [ "$2" != "$3" ]; then
    fail "$1: the statistics differ from a count of the records"
    diff <(echo "$2") <(echo "$3") | head -10
  fi
}

