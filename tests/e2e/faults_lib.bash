# Shared by the fault-injection scripts (faults_cal2fq.sh, faults_split.sh); sourced, not run.
#
# The expected outcome of every case (exit status, message fragment, where the message shows) is
# read from its row in docs/troubleshooting.md, so the table and the tests cannot drift apart.
# Each case is a shell function c_xxx/s_xxx for the row `c-xxx`/`s-xxx`; it runs in its own
# directory and its own subshell, and `fail` ends only that case.

faults_table=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/docs/troubleshooting.md
# shellcheck source=e2e_lib.bash
source "$(dirname "${BASH_SOURCE[0]}")/e2e_lib.bash"

# faults_setup BUILD_DIR: the programs (e2e_tools) and a work folder `work`, removed at exit; the
# cases make their own directories in it.
faults_setup() {
  e2e_tools "$1"
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  case_id=setup
}

fail() {
  echo "FAIL [$case_id]: $*" >&2
  exit 1
}

# trim TEXT: without surrounding blanks and backticks.
trim() {
  local s=$1
  s=${s#"${s%%[![:space:]]*}"}
  s=${s%"${s##*[![:space:]]}"}
  s=${s#\`}
  s=${s%\`}
  printf '%s' "$s"
}

# table_row ID: sets row_exit, row_message and row_where from the table row of case ID.
table_row() {
  local line
  line=$(grep -F "| \`$1\` |" "$faults_table") || fail "no row for case $1 in $faults_table"
  IFS='|' read -r _ _ _ _ row_exit row_message row_where _ <<< "$line"
  row_exit=$(trim "$row_exit")
  row_message=$(trim "$row_message")
  row_where=$(trim "$row_where")
  [[ "$row_exit" =~ ^[0-9]+$ ]] || fail "row $1: exit status '$row_exit' is not a number"
}

# table_ids PREFIX: every case id of the table that starts with PREFIX, one per line.
table_ids() {
  grep -o "^| \`$1[a-z0-9-]*\` |" "$faults_table" | sed 's/^| `\(.*\)` |$/\1/'
}

# newest_log: the run's log file (each case runs in its own directory, so there is one).
newest_log() {
  ls -t log/*-HR.log 2> /dev/null | head -n 1
}

# run_fault ARGS...: runs `fqtool ARGS` under a 120 s timeout (a hang fails the case), output in
# stdout.txt and stderr.txt, and asserts the row's exit status and message of case $case_id.
run_fault() {
  local status=0 log
  table_row "$case_id"
  timeout 120 "$fqtool" "$@" > stdout.txt 2> stderr.txt || status=$?
  [ "$status" -ne 124 ] || fail "fqtool $* did not end within 120 s"
  if grep -q 'Sanitizer' stderr.txt; then
    grep -m 1 -A 60 'Sanitizer' stderr.txt >&2
    fail "sanitizer report"
  fi
  if [ "$status" -ne "$row_exit" ]; then
    tail -n 5 stdout.txt stderr.txt >&2
    log=$(newest_log)
    [ -z "$log" ] || grep -v '^[IT] ' "$log" | tail -n 5 >&2
    fail "exit status $status, the table says $row_exit"
  fi
  [ "$row_message" = "-" ] && return 0
  case "$row_where" in *log*)
    log=$(newest_log)
    [ -n "$log" ] || fail "no log file, the table says the message is in the log"
    grep -qF -- "$row_message" "$log" || fail "the log holds no '$row_message'" ;;
  esac
  case "$row_where" in *"standard output"*)
    grep -qF -- "$row_message" stdout.txt || { cat stdout.txt >&2; fail "standard output holds no '$row_message'"; } ;;
  esac
  case "$row_where" in *"standard error"*)
    grep -qF -- "$row_message" stderr.txt || { cat stderr.txt >&2; fail "standard error holds no '$row_message'"; } ;;
  esac
  if [ "$row_exit" -eq 1 ]; then
    grep -q "Run failed (code" stderr.txt || fail "a failed run printed no 'Run failed' line"
    grep -q "^Error: ." stderr.txt || fail "a failed run did not name its cause on standard error"
  fi
}

# message_names TEXT: the row's message line names TEXT (a file, a region), in the log, else on
# standard error, else on standard output, as the row says.
message_names() {
  local where=stdout.txt
  case "$row_where" in *"standard error"*) where=stderr.txt ;; esac
  case "$row_where" in *log*) where=$(newest_log) ;; esac
  grep -F -- "$row_message" "$where" | grep -qF -- "$1" ||
    fail "the '$row_message' message does not name $1"
}

# run_cases PREFIX FUNCTION...: runs each case in its own directory under $work and a subshell;
# every table row with PREFIX must have its function. Exits 1 when any case failed. (Inside the
# case subshells `set -e` does not apply: the cases check every step with `|| fail`.)
run_cases() {
  local prefix=$1 fn id failures=0 ran=" "
  shift
  for fn in "$@"; do
    id=${fn//_/-}
    ran+="$id "
    mkdir -p "$work/$fn"
    if (cd "$work/$fn" && case_id=$id && "$fn"); then
      echo "ok   $id"
    else
      echo "FAIL $id"
      failures=$((failures + 1))
    fi
  done
  for id in $(table_ids "$prefix"); do
    case "$ran" in *" $id "*) ;; *)
      echo "FAIL: table row $id has no test case" >&2
      failures=$((failures + 1)) ;;
    esac
  done
  if [ "$failures" -ne 0 ]; then
    echo "$failures failure(s)" >&2
    exit 1
  fi
}
