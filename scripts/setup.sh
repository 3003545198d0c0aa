#!/usr/bin/env bash
# Installs what the build and the tests need (Debian packages), then configures and builds. The
# run-report test renders the report page in headless chromium and runs multiqc on a run's folder.
#   scripts/setup.sh [--bench-deps] [--deps-only] [BUILD_DIR] [extra cmake args...]
# --bench-deps also installs what the benchmarks in bench/ run beside fqtool (igzip, cutadapt, GNU
# time) and the profilers (perf, valgrind); without it only the build's packages are installed.
# Idempotent: packages already present are not touched, and apt is silent when nothing is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config gzip
  libboost-dev libboost-filesystem-dev libboost-system-dev
  libcli11-dev zlib1g-dev libisal-dev libgtest-dev libgmock-dev
  clang-14 libclang-rt-14-dev clang-format
  snakemake
  python3 chromium multiqc
)

# Only with --bench-deps: the benchmarks' peer and floor programs, /usr/bin/time and the profilers.
BENCH_PACKAGES=(
  isal cutadapt time linux-perf valgrind
)

# missing_packages NAME...: prints the named packages that are not installed.
missing_packages() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' || echo "$p"
  done
}

# install_missing NAME...: installs the named packages that are missing.
install_missing() {
  local missing
  missing=$(missing_packages "$@")
  [ -z "$missing" ] && return 0
  echo "Installing: $(echo $missing | tr '\n' ' ')"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  # shellcheck disable=SC2086
  $sudo apt-get install -y -qq --no-install-recommends $missing >/dev/null
}

main() {
  local deps_only=0 bench_deps=0
  while [ $# -gt 0 ]; do
    case "$1" in
      --deps-only) deps_only=1; shift ;;
      --bench-deps) bench_deps=1; shift ;;
      *) break ;;
    esac
  done
  if [ "$bench_deps" -eq 1 ]; then
    install_missing "${PACKAGES[@]}" "${BENCH_PACKAGES[@]}"
  else
    install_missing "${PACKAGES[@]}"
  fi
  [ "$deps_only" -eq 1 ] && return 0

  local root build
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  build=${1:-"$root/build"}
  [ $# -gt 0 ] && shift
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
  cmake --build "$build" -j "$(nproc)"
}

main "$@"
