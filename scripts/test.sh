#!/usr/bin/env bash
# Installs what is missing, checks the product code's format (scripts/check_format.sh), then builds
# and runs the whole test suite: an optimised build (build/),
# the fuzz targets for a bounded time (build-fuzz/, see scripts/fuzz.sh), the threaded tests under
# ThreadSanitizer (build-tsan/), and last the whole suite with AddressSanitizer +
# UndefinedBehaviorSanitizer (build-asan/).
#   scripts/test.sh            all of them
#   scripts/test.sh format     only the format check
#   scripts/test.sh release    only the optimised build
#   scripts/test.sh fuzz       only the fuzz targets (FUZZ_SECONDS each, default 60)
#   scripts/test.sh tsan       only the threaded tests under ThreadSanitizer
#   scripts/test.sh asan       only the sanitizer build
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
what=${1:-all}
jobs=$(nproc)

"$root/scripts/setup.sh" --deps-only

run_suite() {  # run_suite BUILD_DIR CTEST_REGEX [cmake args...]
  local dir=$1 regex=$2; shift 2
  echo "== configure and build $dir"
  cmake -S "$root" -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "== test $dir"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 900 ${regex:+-R "$regex"})
}

# Tests that exercise hand-overs between threads; they also run under ThreadSanitizer.
THREADED_TESTS='^(logger|writer|fqstat|barcode|calfile|caltofastq|split|driver|console)|^e2e'

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

status=0
if [ "$what" = all ] || [ "$what" = format ]; then
  echo "== format"
  bash "$root/scripts/check_format.sh" || status=1
fi
if [ "$what" = all ] || [ "$what" = release ]; then
  run_suite "$root/build" "" -DCMAKE_BUILD_TYPE=Release || status=1
fi
if [ "$what" = all ] || [ "$what" = fuzz ]; then
  echo "== fuzz targets"
  bash "$root/scripts/fuzz.sh" || status=1
fi
if [ "$what" = all ] || [ "$what" = tsan ]; then
  TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1} \
    run_suite "$root/build-tsan" "$THREADED_TESTS" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFQTOOL_TSAN=ON -DFQTOOL_BENCH=OFF || status=1
fi
if [ "$what" = all ] || [ "$what" = asan ]; then
  run_suite "$root/build-asan" "" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFQTOOL_SANITIZE=ON -DFQTOOL_BENCH=OFF || status=1
fi
[ $status -eq 0 ] || echo "== FAILED: see the output above"
exit $status
