#!/usr/bin/env bash
# The terminal demo (tools/demo/run-terminal-demo.sh), unattended under Xvfb: the window opens
# the simulated unit's pseudo-terminal, asks it for its information and shows it, the demo
# ends by itself, and nothing is left behind (the unit's link folder, processes); SIGTERM ends
# it the same way.
#   terminal-demo-smoke.sh <build-dir>
set -uo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
# Under Xvfb, libxkbcommon-x11 hands strndup a length-bounded name without a terminating NUL,
# which AddressSanitizer's strict string checks take for an overflow: they are off for this run.
asan=${ASAN_OPTIONS:+$ASAN_OPTIONS:}strict_string_checks=0
out=$(env -u DISPLAY -u QT_QPA_PLATFORM ASAN_OPTIONS="$asan" TQ_DEMO_SECONDS=${TQ_DEMO_SECONDS:-5} \
  bash "$root/tools/demo/run-terminal-demo.sh" "$1" 2>&1)
status=$?
echo "$out"
[ "$status" = 0 ] || { echo "FAIL: run-terminal-demo.sh ended with $status"; exit 1; }
grep -q "TollvikDemo: simulated unit on /" <<<"$out" || { echo "FAIL: no simulated unit"; exit 1; }
grep -q 'TollvikDemo: unit received "info"' <<<"$out" || { echo "FAIL: the window never asked the unit"; exit 1; }
grep -q "TollvikDemo: the window shows the unit with MAC address 00:1A:2B:3C:4D:5E" <<<"$out" ||
  { echo "FAIL: the window never showed the unit"; exit 1; }
grep -q "TollvikDemo: ran for .* and ended" <<<"$out" || { echo "FAIL: the demo did not end by itself"; exit 1; }
port=$(grep -o "simulated unit on /[^ ]*" <<<"$out" | head -1)
port=${port#simulated unit on }
[ ! -e "$(dirname "$port")" ] || { echo "FAIL: $(dirname "$port") left behind"; exit 1; }

# SIGTERM ends the demo as closing its window does (offscreen; Qt 5's offscreen plugin keeps
# its screen at exit, which LeakSanitizer of the test build would report).
log=$(mktemp /tmp/tqtermdemo-XXXXXX.log)
trap 'rm -f "$log"' EXIT
ASAN_OPTIONS=detect_leaks=0 QT_QPA_PLATFORM=offscreen "$1/bin/TollvikDemo" >"$log" 2>&1 &
pid=$!
for _ in $(seq 1 600); do # a hang guard of 60 s
  grep -q "the window shows the unit" "$log" && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
kill -TERM "$pid" 2>/dev/null
wait "$pid"
status=$?
cat "$log"
[ "$status" = 0 ] || { echo "FAIL: after SIGTERM the demo ended with $status"; exit 1; }
grep -q "TollvikDemo: ended by a signal" "$log" || { echo "FAIL: SIGTERM did not end the demo's event loop"; exit 1; }
port=$(grep -o "simulated unit on /[^ ]*" "$log" | head -1)
port=${port#simulated unit on }
[ -n "$port" ] && [ ! -e "$(dirname "$port")" ] || { echo "FAIL: the link folder of ${port:-the unit} left behind after SIGTERM"; exit 1; }
echo "terminal demo: 2 passed, 0 failed"
