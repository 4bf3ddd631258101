#!/usr/bin/env bash
# Main job: TQ Kelvane on a small simulated fleet, never on this host's own network.
#
#   tools/demo/run-demo.sh [<build-dir>]      (default build/release)
#
# Brings up a fresh pair of network namespaces (tools/fleet/netns.sh: scanner side, fleet
# side, one veth pair, no default route), starts the demo fleet (tools/demo/demo-fleet.json:
# five units with their FTP and SFTP servers) on the fleet side and TQ Kelvane on the scanner
# side, under Xvfb when DISPLAY is not set. Everything is torn down when the program ends (or
# this script is interrupted).
#
# The scanner side's address comes from the fleet file (tools/fleet/fleetfile.py
# scanner-addr): the first free address of the subnet of the units that answer, 10.77.0.1/24
# for the demo fleet, so that its one scan covers every unit. A fleet file the reader refuses,
# or whose units one scan cannot find in full (not on one subnet, or on one wider than a /20,
# the most the namespace pair resolves), ends the demo before anything starts, with the reason.
#
# Environment: TQ_DEMO_FLEET (another fleet file), TQ_DEMO_SECONDS (end the program after
# that many seconds; for unattended runs), TQ_DEMO_UNTIL_COUNT (end the program once its
# table shows that many units, tools/demo/stop-at-count.sh; TQ_DEMO_SECONDS, default 120,
# then only guards against a run that never gets there: when it ends the program first, or
# the program ends by itself first, the demo ends with a non-zero status and says why),
# TQ_DEMO_KEEP (keep the fleet's work folder).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-build/release}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
program="$build/bin/TQKelvane"
fleet_file=${TQ_DEMO_FLEET:-$root/tools/demo/demo-fleet.json}
netns="$root/tools/fleet/netns.sh"

# The fleet file, read as the simulator reads it, before anything starts: one it refuses
# ends the demo here (the reader says why on standard error).
units=$(/usr/bin/python3 "$root/tools/fleet/fleetfile.py" count "$fleet_file") ||
  { echo "run-demo: cannot use the fleet file $fleet_file; nothing was started" >&2; exit 1; }
scanner_addr=$(/usr/bin/python3 "$root/tools/fleet/fleetfile.py" scanner-addr "$fleet_file") ||
  { echo "run-demo: one scan cannot find every unit of $fleet_file; nothing was started" >&2; exit 1; }
[ -x "$program" ] || { echo "run-demo: $program is not built" >&2; exit 1; }
[ "$(id -u)" = 0 ] || { echo "run-demo: needs root (it creates network namespaces)" >&2; exit 1; }

bash "$netns" gc
work=$(mktemp -d /tmp/tqdemo-XXXXXX)
eval "$(bash "$netns" up --owner $$ --scanner-addr "$scanner_addr")"
fleet_pid=""
cleanup() {
  set +e
  if [ -n "$fleet_pid" ]; then
    kill -TERM "$fleet_pid" 2>/dev/null
    wait "$fleet_pid" 2>/dev/null
  fi
  bash "$netns" down "$TQ_NETNS_ID"
  [ -n "${TQ_DEMO_KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# The fleet, on the fleet side; it prints READY once every unit answers.
mkfifo "$work/ready"
bash "$netns" fleet "$TQ_NETNS_ID" /usr/bin/python3 "$root/tools/fleet/fleet.py" \
  --fleet "$fleet_file" --dev "$TQ_VETH_FLEET" --workdir "$work" \
  --journal "$work/journal.jsonl" --control "$work/control.sock" --quiet > "$work/ready" &
fleet_pid=$!
exec 3< "$work/ready"
# The limit is a hang guard: the fleet is ready within seconds even on a busy machine.
if ! read -r -t 60 line <&3 || [ "${line%% *}" != READY ]; then
  echo "run-demo: the fleet did not start: ${line:-no answer}" >&2
  exit 1
fi
echo "run-demo: fleet up on $TQ_NETNS_FLEET ($units units); journal $work/journal.jsonl"
echo "run-demo: TQ Kelvane on $TQ_NETNS_SCANNER, adapter $TQ_VETH_SCANNER, $scanner_addr"

run=("$program")
if [ -n "${TQ_DEMO_UNTIL_COUNT:-}" ]; then
  run=(bash "$root/tools/demo/stop-at-count.sh" "$TQ_DEMO_UNTIL_COUNT" "${TQ_DEMO_SECONDS:=120}" "$program")
elif [ -n "${TQ_DEMO_SECONDS:-}" ]; then
  run=(timeout -s TERM "$TQ_DEMO_SECONDS" "$program")
fi
status=0
if [ -z "${DISPLAY:-}" ]; then
  bash "$netns" scanner "$TQ_NETNS_ID" xvfb-run -a -s "-screen 0 1600x900x24" "${run[@]}" || status=$?
else
  bash "$netns" scanner "$TQ_NETNS_ID" "${run[@]}" || status=$?
fi
if [ -n "${TQ_DEMO_UNTIL_COUNT:-}" ]; then
  # stop-at-count.sh has said why when the table never showed the count.
  if [ "$status" = 0 ]; then
    echo "run-demo: TQ Kelvane showed $TQ_DEMO_UNTIL_COUNT units and was stopped"
  else
    echo "run-demo: TQ Kelvane did not show $TQ_DEMO_UNTIL_COUNT units (exit status $status)" >&2
  fi
elif [ -n "${TQ_DEMO_SECONDS:-}" ] && [ "$status" = 124 ]; then
  echo "run-demo: TQ Kelvane ran for $TQ_DEMO_SECONDS s and was stopped"
  status=0
fi
exit "$status"
