#!/usr/bin/env bash
# The demo of the main command, unattended: the fleet comes up, TQ Kelvane runs on the
# scanner side for a few seconds, and nothing is left behind (namespaces, processes).
#   demo-smoke.sh <build-dir>
set -uo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
out=$(env -u DISPLAY TQ_KELVANE_LOG_COUNT=1 TQ_DEMO_SECONDS=${TQ_DEMO_SECONDS:-8} \
  bash "$root/tools/demo/run-demo.sh" "$1" 2>&1)
status=$?
echo "$out"
[ "$status" = 0 ] || { echo "FAIL: run-demo.sh ended with $status"; exit 1; }
grep -q "fleet up on tqfleet-" <<<"$out" || { echo "FAIL: the fleet did not come up"; exit 1; }
grep -q "ran for .* and was stopped" <<<"$out" || { echo "FAIL: TQ Kelvane did not run"; exit 1; }
# The program reports its device count whenever it changes: the table showed the whole fleet.
units=$(grep -c '"mac"' "$root/tools/demo/demo-fleet.json")
last=$(grep -o "TQ Kelvane: device count [0-9]*" <<<"$out" | tail -1 | grep -o "[0-9]*$" || true)
[ "$last" = "$units" ] || { echo "FAIL: the table showed ${last:-no} units, not the fleet's $units"; exit 1; }
ns=$(grep -o "tqfleet-[0-9]*-[0-9a-f]*" <<<"$out" | head -1)
id=${ns#tqfleet-}
for n in "tqfleet-$id" "tqscan-$id"; do
  [ ! -e "/run/netns/$n" ] || { echo "FAIL: namespace $n left behind"; exit 1; }
done
echo "demo: 1 passed, 0 failed"
