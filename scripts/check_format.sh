#!/usr/bin/env bash
# Checks that the product code (app/, writeFq/, logger/) is formatted as .clang-format says.
# Prints the files that are not and exits 1; `scripts/check_format.sh --fix` formats them in place.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
mapfile -t files < <(git ls-files 'app/*.cpp' 'app/*.h' 'writeFq/*.cpp' 'writeFq/*.h' 'logger/*.cpp' 'logger/*.h')
if [ "${1:-}" = --fix ]; then
  clang-format -i "${files[@]}"
  exit 0
fi
bad=()
for f in "${files[@]}"; do
  clang-format --dry-run -Werror "$f" > /dev/null 2>&1 || bad+=("$f")
done
if [ "${#bad[@]}" -gt 0 ]; then
  echo "not formatted as .clang-format says (run scripts/check_format.sh --fix):" >&2
  printf '  %s\n' "${bad[@]}" >&2
  exit 1
fi
echo "format: ${#files[@]} files formatted as .clang-format says"
