# Set-up shared by the end-to-end scripts; sourced, not run.

# e2e_tools BUILD_DIR: sets build (absolute), gen (calLaneGen) and fqtool; the script fails when
# BUILD_DIR is not given or either program is not built.
e2e_tools() {
  build=${1:?usage: $(basename "$0") BUILD_DIR}
  build=$(cd "$build" && pwd)
  gen=$build/bin/calLaneGen
  fqtool=$build/bin/fqtool
  local tool
  for tool in "$gen" "$fqtool"; do
    [ -x "$tool" ] || { echo "FAIL: $tool is not built" >&2; exit 1; }
  done
}

# e2e_workdir: makes a temporary directory `work`, removed when the script exits, the current one.
e2e_workdir() {
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  cd "$work"
}
