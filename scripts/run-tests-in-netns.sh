#!/usr/bin/env bash
# Runs inside the private network namespace made by scripts/test.sh.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
ip link set lo up

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
export QT_QPA_PLATFORM=offscreen
jobs=$(nproc)
# What exists before the suites run (see the leftover check at the end).
leftover_names() {
  find /tmp /run -maxdepth 1 -mindepth 1 \( -name 'tq*' -o -name 'tollvik-*' \) -printf '%p\n' 2>/dev/null | sort
  getent passwd | cut -d: -f1 | grep '^tqsrv' | sed 's/^/login /' | sort
}
leftovers_before=$(leftover_names)
status=0
passed=0
failed=0

run_ctest() {
  local dir=$1
  shift
  [ -f "$dir/CTestTestfile.cmake" ] || return 0
  echo "=== ctest in $dir"
  local log
  log=$(mktemp)
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@" 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]}
  local line
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -1 || true)
  if [[ $line =~ ([0-9]+)\ tests\ failed\ out\ of\ ([0-9]+) ]]; then
    failed=$((failed + BASH_REMATCH[1]))
    passed=$((passed + BASH_REMATCH[2] - BASH_REMATCH[1]))
  fi
  # CTest counts a skipped test (GTEST_SKIP) or a disabled one among the passed. They are
  # counted apart here, and each must be declared in scripts/declared-skips.txt: any other
  # fails the run.
  local skipped=0 undeclared=0 name kind
  while IFS='|' read -r kind name; do
    [ -n "$name" ] || continue
    skipped=$((skipped + 1))
    if ! skip_declared "$name"; then
      undeclared=$((undeclared + 1))
      echo "FAIL: $name did not run ($kind), and scripts/declared-skips.txt does not declare it"
    fi
  done < <(sed -n '/^The following tests did not run:/,/^$/p' "$log" |
           sed -nE 's/^[[:space:]]*[0-9]+ - (.+) \((Skipped|Disabled)\)$/\2|\1/p')
  echo "=== skipped in $dir: $skipped ($undeclared not declared)"
  passed=$((passed - skipped))
  failed=$((failed + undeclared))
  [ "$undeclared" = 0 ] || status=1
  rm -f "$log"
  [ "$rc" = 0 ] || status=1
}

# True when the CTest name $1 matches a line of scripts/declared-skips.txt (an extended
# regular expression for the whole name; "#" starts a comment).
skip_declared() {
  local pattern
  while IFS= read -r pattern; do
    [[ $1 =~ ^(${pattern})$ ]] && return 0
  done < <(sed -e 's/#.*//' -e 's/[[:space:]]*$//' -e 's/^[[:space:]]*//' -e '/^$/d' scripts/declared-skips.txt 2>/dev/null)
  return 1
}

run_ctest build/test
run_ctest build/tsan -L tsan

# Each fuzz target runs briefly: bad input must give an error, never a crash.
if [ -f build/fuzz/fuzzers.txt ]; then
  while read -r name corpus; do
    [ -n "$name" ] || continue
    echo "=== fuzz $name"
    work=$(mktemp -d)
    args=("$work")
    [ -n "$corpus" ] && [ -d "$corpus" ] && args+=("$corpus")
    if build/fuzz/bin/"$name" -max_total_time="${TQ_FUZZ_SECONDS:-15}" -print_final_stats=0 \
         -rss_limit_mb=2048 "${args[@]}" > "$work.log" 2>&1; then
      passed=$((passed + 1))
      tail -1 "$work.log"
    else
      failed=$((failed + 1)); status=1
      tail -40 "$work.log"
    fi
    rm -rf "$work" "$work.log"
  done < build/fuzz/fuzzers.txt
fi

# Every benchmark once, at its smallest (scripts/bench-smoke.sh): it must build and run.
if [ -f build/bench/benches.txt ]; then
  echo "=== bench smoke"
  log=$(mktemp)
  bash scripts/bench-smoke.sh build/bench 2>&1 | tee "$log"
  rc=${PIPESTATUS[0]}
  line=$(grep -E '^bench smoke: [0-9]+ passed, [0-9]+ failed' "$log" | tail -1 || true)
  if [[ $line =~ ([0-9]+)\ passed,\ ([0-9]+)\ failed ]]; then
    passed=$((passed + BASH_REMATCH[1]))
    failed=$((failed + BASH_REMATCH[2]))
  else
    failed=$((failed + 1))
  fi
  rm -f "$log"
  [ "$rc" = 0 ] || status=1
fi

# The suites remove what they make: no folder of their own in /tmp (or /run, SFTP roots), no
# test login, no server process of this tree (file servers, the fleet, vsftpd or sshd with a
# configuration of the suites) may remain. Anything that was there before is not counted;
# a suite run at the same time by another tree can add names of its own (then listed here).
leftovers_check() {
  local new procs waited=0
  while :; do
    new=$(comm -13 <(printf '%s\n' "$leftovers_before") <(leftover_names) | sed '/^$/d')
    procs=$(pgrep -af -- "$root/tools/(fileservers|fleet)/|tq-sysserver-" | grep -v -e pgrep -e "^$$ " || true)
    # Processes may still be ending (they stop when their test process went): wait a little.
    { [ -z "$new" ] && [ -z "$procs" ]; } || [ "$waited" -ge 10 ] && break
    sleep 1
    waited=$((waited + 1))
  done
  if [ -n "$new" ] || [ -n "$procs" ]; then
    echo "=== leftovers: the suites left these behind"
    [ -n "$new" ] && printf '%s\n' "$new"
    [ -n "$procs" ] && printf 'process %s\n' "$procs"
    return 1
  fi
  echo "=== leftovers: none"
}
if ! leftovers_check; then
  failed=$((failed + 1))
  status=1
fi

echo "tests: $passed passed, $failed failed"
exit $status
