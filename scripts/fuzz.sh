#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer + UndefinedBehaviorSanitizer) in build-fuzz/,
# makes their seed corpora with the project's generators, and runs each target for a bounded time.
#   scripts/fuzz.sh [target...]     all targets (fuzz_*) when none is named
# Environment:
#   FUZZ_SECONDS   run time per target (default 60)
#   FUZZ_TIMEOUT   seconds one input may take before it counts as a hang (default 10)
#   FUZZ_RSS_MB    memory limit of a target process in MB (default 2048)
#   FUZZ_BUILD     build directory (default <repo>/build-fuzz)
# Exit status: 0 when every target ran clean; 1 on any crash, leak, hang or out-of-memory (the
# reproducer's path is printed: run "<target> <reproducer>" to replay it), or a build failure.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${FUZZ_BUILD:-"$root/build-fuzz"}
seconds=${FUZZ_SECONDS:-60}
timeout=${FUZZ_TIMEOUT:-10}
rss=${FUZZ_RSS_MB:-2048}
jobs=$(nproc)
[ "$jobs" -gt 2 ] && jobs=2

"$root/scripts/setup.sh" --deps-only

echo "== configure and build $build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang-14 \
  -DCMAKE_CXX_COMPILER=clang++-14 -DFQTOOL_FUZZ=ON -DFQTOOL_TESTS=OFF -DFQTOOL_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target fuzz_all

work="$build/fuzz-run"
rm -rf "$work"
mkdir -p "$work/seeds" "$work/tmp"
"$build/bin/fuzz_seeds" "$work/seeds"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for exe in "$build"/bin/fuzz_*; do
    name=$(basename "$exe")
    [ "$name" = fuzz_seeds ] && continue
    targets+=("$name")
  done
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

status=0
for target in "${targets[@]}"; do
  short=${target#fuzz_}
  corpus="$work/corpus/$short"
  artifacts="$work/artifacts/$short/"
  mkdir -p "$corpus" "$artifacts"
  [ -d "$work/seeds/$short" ] || mkdir -p "$work/seeds/$short"
  echo "== $target: ${seconds}s"
  log="$work/$short.log"
  # New inputs go to the (scratch) corpus directory; the seeds stay as made. The targets' own
  # standard output (progress lines of the code under test) is closed; reports go to stderr.
  if TMPDIR="$work/tmp" "$build/bin/$target" "$corpus" "$work/seeds/$short" \
      -max_total_time="$seconds" -timeout="$timeout" -rss_limit_mb="$rss" -malloc_limit_mb="$rss" \
      -detect_leaks=1 -close_fd_mask=1 -print_final_stats=1 -artifact_prefix="$artifacts" >"$log" 2>&1; then
    grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)' "$log" | tr '\n' ' '
    echo
  else
    status=1
    echo "!! $target failed; last lines of $log:"
    tail -n 40 "$log"
    found=0
    for f in "$artifacts"*; do
      [ -e "$f" ] || continue
      found=1
      echo "!! reproducer: $f   (replay: $build/bin/$target $f)"
    done
    [ "$found" -eq 1 ] || echo "!! no reproducer was written (see $log)"
  fi
done
rm -rf "$work/tmp"
exit $status
