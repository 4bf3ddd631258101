#!/usr/bin/env bash
# The terminal demo (tools/demo/run-terminal-demo.sh), unattended under Xvfb: the window opens
# the simulated unit's pseudo-terminal, asks it for its information and shows it, the demo
# ends by itself, and nothing is left behind (the unit's link folder, processes).
#   terminal_demo_smoke.sh <build-dir>
set -uo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
out=$(env -u DISPLAY -u QT_QPA_PLATFORM TQ_DEMO_SECONDS=${TQ_DEMO_SECONDS:-5} \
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
echo "terminal demo: 1 passed, 0 failed"
