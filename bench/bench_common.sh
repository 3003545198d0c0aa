# Helpers shared by the benchmark scripts (sourced, not run).
#   bench_setup [BUILD_DIR]             build fqtool and calLaneGen; set build, runs and BENCH_WORK
#   bench_prepare BUILD_DIR TARGET...   install the benchmark packages, configure and build
#   bench_timed NAME COMMAND...         run a command under GNU time; figures in BENCH_WALL etc.
#   bench_load                          the 1-minute load average
#   bench_min VALUE...                  the smallest value (best of several runs)
# Every timed command leaves $BENCH_WORK/NAME.time (GNU time -v output) behind.

bench_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# bench_prepare BUILD_DIR TARGET...: installs the benchmarks' packages through the project's set-up
# (igzip, cutadapt, GNU time, profilers), configures BUILD_DIR as a Release build without tests when
# it is not configured yet, and builds the named targets (2 jobs: the machine is shared).
bench_prepare() {
  local build=$1 type
  shift
  bash "$bench_root/scripts/setup.sh" --bench-deps --deps-only
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$bench_root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DFQTOOL_TESTS=OFF > /dev/null
  fi
  type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")
  [ "$type" = Release ] || echo "warning: $build is a '$type' build, not Release: figures are not comparable" >&2
  cmake --build "$build" -j2 --target "$@" > "$build/bench-build.log" 2>&1 || {
    tail -30 "$build/bench-build.log" >&2
    echo "build of $* failed (log: $build/bench-build.log)" >&2
    return 1
  }
}

# bench_setup [BUILD_DIR]: prepares BUILD_DIR (default build-bench/ in the repository) with fqtool
# and calLaneGen (bench_prepare) and sets build (absolute), runs (RUNS, default 2) and BENCH_WORK
# (default BUILD_DIR/bench-work; created, absolute).
bench_setup() {
  build=${1:-"$bench_root/build-bench"}
  runs=${RUNS:-2}
  bench_prepare "$build" fqtool calLaneGen
  build=$(cd "$build" && pwd)
  BENCH_WORK=${BENCH_WORK:-"$build/bench-work"}
  mkdir -p "$BENCH_WORK"
  BENCH_WORK=$(cd "$BENCH_WORK" && pwd)
}

# bench_load: prints the 1-minute load average (the machine is shared, so every figure carries it).
bench_load() {
  cut -d' ' -f1 /proc/loadavg
}

# bench_timed NAME COMMAND...: runs COMMAND under GNU time (-v) with its output in
# $BENCH_WORK/NAME.out. Sets BENCH_WALL (s, from the shell clock), BENCH_CPU (user + system s of the
# command and every child it waited for), BENCH_RSS_MB (peak resident set of the largest single
# process, MiB), BENCH_LOAD (load average at the start) and BENCH_STATUS (exit status).
bench_timed() {
  local name=$1 t0 t1
  shift
  BENCH_LOAD=$(bench_load)
  t0=$(date +%s.%N)
  BENCH_STATUS=0
  /usr/bin/time -v -o "$BENCH_WORK/$name.time" "$@" > "$BENCH_WORK/$name.out" 2>&1 || BENCH_STATUS=$?
  t1=$(date +%s.%N)
  BENCH_WALL=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }')
  BENCH_CPU=$(awk -F': ' '/User time|System time/ { s += $2 } END { printf "%.2f", s }' \
    "$BENCH_WORK/$name.time")
  BENCH_RSS_MB=$(awk -F': ' '/Maximum resident set size/ { printf "%.0f", $2 / 1024 }' \
    "$BENCH_WORK/$name.time")
}

# bench_ratio A B: prints A / B with two decimals.
bench_ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'
}

# bench_rate COUNT SECONDS [DIVISOR]: prints COUNT / DIVISOR / SECONDS with no decimals.
bench_rate() {
  awk -v n="$1" -v s="$2" -v d="${3:-1}" 'BEGIN { if (s > 0) printf "%.0f", n / d / s; else print "n/a" }'
}

# bench_min VALUE...: prints the smallest VALUE. On a shared machine the fastest of several runs
# is the one least slowed by other work, so ratios of minimums are the steadiest figures.
bench_min() {
  printf '%s\n' "$@" | sort -g | head -1
}

# bench_verdict VALUE LIMIT: "met" when VALUE <= LIMIT, else "missed".
bench_verdict() {
  awk -v v="$1" -v l="$2" 'BEGIN { print (v + 0 <= l + 0) ? "met" : "missed" }'
}
