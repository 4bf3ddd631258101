#!/usr/bin/env bash
# The demo of the main command, unattended: the fleet comes up, TQ Kelvane runs on the
# scanner side until its table shows the whole fleet, and nothing is left behind
# (namespaces, processes).
#   demo-smoke.sh <build-dir> [beyond]
# (TQ_DEMO_FLEET, as for run-demo.sh, names another fleet file.)
# The program is stopped once it reports the fleet's count (tools/demo/stop-at-count.sh);
# TQ_DEMO_SECONDS (default 100) only guards against a run that never gets there, and stays
# well under the test's CTest time-out.
# With "beyond", the demo is asked to run until the table shows one unit more than the fleet
# has, which it never does: it must end when TQ_DEMO_SECONDS (default 10) run out, with a
# non-zero status and the reason, and leave nothing behind all the same.
set -uo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
mode=${2:-}
fleet_file=${TQ_DEMO_FLEET:-$root/tools/demo/demo-fleet.json}
# The fleet's units, and those that answer (all of them in the demo fleet): the table shows
# no silent one.
if ! total=$(/usr/bin/python3 "$root/tools/fleet/fleetfile.py" count "$fleet_file") ||
  ! units=$(/usr/bin/python3 "$root/tools/fleet/fleetfile.py" count --answering "$fleet_file"); then
  echo "FAIL: the fleet file $fleet_file cannot be read"
  exit 1
fi
until=$units
seconds=${TQ_DEMO_SECONDS:-100}
if [ "$mode" = beyond ]; then
  until=$((units + 1))
  seconds=${TQ_DEMO_SECONDS:-10}
fi
out=$(env -u DISPLAY TQ_KELVANE_LOG_COUNT=1 TQ_DEMO_UNTIL_COUNT="$until" TQ_DEMO_SECONDS="$seconds" \
  bash "$root/tools/demo/run-demo.sh" "$1" 2>&1)
status=$?
echo "$out"
grep -q "fleet up on tqfleet-" <<<"$out" || { echo "FAIL: the fleet did not come up"; exit 1; }
grep -q "fleet up on tqfleet-.* ($total units)" <<<"$out" || { echo "FAIL: run-demo.sh did not count the fleet's $total units"; exit 1; }
# The program reports its device count whenever it changes: the table showed the whole fleet.
last=$(grep -o "TQ Kelvane: device count [0-9]*" <<<"$out" | tail -1 | grep -o "[0-9]*$" || true)
if [ "$mode" = beyond ]; then
  [ "$status" != 0 ] || { echo "FAIL: run-demo.sh ended with 0 although the table never showed $until units"; exit 1; }
  grep -Eq "^stop-at-count: the table showed [0-9]+ units, not $until, when the $seconds s ran out; the program was stopped$" <<<"$out" ||
    { echo "FAIL: no reason given for the end of the run"; exit 1; }
  grep -q "^run-demo: TQ Kelvane did not show $until units (exit status $status)$" <<<"$out" ||
    { echo "FAIL: run-demo.sh did not say that the table never showed $until units"; exit 1; }
  ! grep -Eq "^run-demo: TQ Kelvane (showed [0-9]+ units|ran for [0-9]+ s) and was stopped$" <<<"$out" ||
    { echo "FAIL: run-demo.sh reported the run as one that ended well"; exit 1; }
else
  [ "$status" = 0 ] || {
    echo "FAIL: run-demo.sh ended with $status; the table showed ${last:-no} units of the fleet's $units"
    exit 1
  }
  grep -q "showed $units units and was stopped" <<<"$out" || {
    echo "FAIL: TQ Kelvane did not run until it showed the fleet's $units units (it showed ${last:-none})"
    exit 1
  }
  [ "$last" = "$units" ] || { echo "FAIL: the table showed ${last:-no} units, not the fleet's $units"; exit 1; }
fi
ns=$(grep -o "tqfleet-[0-9]*-[0-9a-f]*" <<<"$out" | head -1)
id=${ns#tqfleet-}
for n in "tqfleet-$id" "tqscan-$id"; do
  [ ! -e "/run/netns/$n" ] || { echo "FAIL: namespace $n left behind"; exit 1; }
done
echo "demo: 1 passed, 0 failed"
