#!/usr/bin/env bash
# Runs every benchmark of a Release bench build once, as small as it goes, so that none can
# rot unnoticed: it must start, do its work and end well. Figures are not judged here
# (TQ_BENCH_SMOKE=1: goals are printed, not enforced). Runs inside the private network
# namespace of scripts/run-tests-in-netns.sh, as root (some benchmarks make namespaces).
#   scripts/bench-smoke.sh BUILD_DIR        prints "bench smoke: N passed, N failed"
set -uo pipefail
build=${1:-build/bench}
bin=$build/bin
export TQ_BENCH_SMOKE=1
export QT_QPA_PLATFORM=offscreen
fast=(--benchmark_min_time=0.001)

# One command line per benchmark target; a target missing from this table fails the run.
smoke_args() {
  case $1 in
    basekit_bench) echo "--benchmark_filter=^(DataBufferAppend|DataBufferReserveThenAppend|RawMemcpy)/4096/ ${fast[*]}" ;;
    adapters_bench) echo "${fast[*]}" ;;
    adapters_watch_bench) echo "--benchmark_filter=^Cycle_Backend/10/" ;;
    varn_models_bench) echo "--direct-only --sizes 250 --benchmark_filter=units:250/ ${fast[*]}" ;;
    sockix_datagram_bench) echo "--rounds 1 --batches 1 --benchmark_filter=/64 ${fast[*]}" ;;
    sockix_stream_bench) echo "" ;;
    terminal_bench) echo "--duration_s=1 --benchmark_filter=^BM_(TollvikWindow|Floor)/" ;;
    scanner_transfer_bench) echo "--rounds 1 --benchmark_filter=^crc ${fast[*]}" ;;
    varnlib_bench) echo "--sizes 50 --rounds 1" ;;
    scanner_workers_bench) echo "" ;;
    scanner_mainwindow_bench) echo "--rounds 1 --size 400000 --rate 4000000" ;;
    scanner_mainwindow_scan_bench) echo "--units 50 --rounds 1" ;;
    *) return 1 ;;
  esac
}

passed=0
failed=0
while read -r target; do
  [ -n "$target" ] || continue
  echo "=== bench smoke $target"
  if ! args=$(smoke_args "$target"); then
    echo "no smoke command for $target (add one to scripts/bench-smoke.sh)"
    failed=$((failed + 1))
    continue
  fi
  log=$(mktemp)
  start=$(date +%s)
  # shellcheck disable=SC2086 # the table's arguments are split on purpose
  if timeout 300 "$bin/$target" $args > "$log" 2>&1; then
    passed=$((passed + 1))
    echo "ok ($(( $(date +%s) - start )) s)"
  else
    failed=$((failed + 1))
    echo "FAILED (status $?)"
    tail -40 "$log"
  fi
  rm -f "$log"
done < "$build/benches.txt"
echo "bench smoke: $passed passed, $failed failed"
[ "$failed" = 0 ]
