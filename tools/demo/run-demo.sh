#!/usr/bin/env bash
# Main job: TQ Kelvane on a small simulated fleet, never on this host's own network.
#
#   tools/demo/run-demo.sh [<build-dir>]      (default build/release)
#
# Brings up a fresh pair of network namespaces (tools/fleet/netns.sh: scanner side with
# 10.77.0.1/24, fleet side, one veth pair, no default route), starts the demo fleet
# (tools/demo/demo-fleet.json: five units with their FTP and SFTP servers) on the fleet
# side and TQ Kelvane on the scanner side, under Xvfb when DISPLAY is not set. Everything
# is torn down when the program ends (or this script is interrupted).
#
# Environment: TQ_DEMO_FLEET (another fleet file), TQ_DEMO_SECONDS (end the program after
# that many seconds; for unattended runs), TQ_DEMO_UNTIL_COUNT (end the program once its
# table shows that many units, tools/demo/stop-at-count.sh; TQ_DEMO_SECONDS, default 120,
# then only guards against a run that never gets there), TQ_DEMO_KEEP (keep the fleet's
# work folder).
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
[ -x "$program" ] || { echo "run-demo: $program is not built" >&2; exit 1; }
[ "$(id -u)" = 0 ] || { echo "run-demo: needs root (it creates network namespaces)" >&2; exit 1; }

bash "$netns" gc
work=$(mktemp -d /tmp/tqdemo-XXXXXX)
eval "$(bash "$netns" up --owner $$ --scanner-addr 10.77.0.1/24)"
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
echo "run-demo: TQ Kelvane on $TQ_NETNS_SCANNER, adapter $TQ_VETH_SCANNER, 10.77.0.1/24"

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
if [ -n "${TQ_DEMO_UNTIL_COUNT:-}" ] && [ "$status" = 0 ]; then
  echo "run-demo: TQ Kelvane showed $TQ_DEMO_UNTIL_COUNT units and was stopped"
elif [ -n "${TQ_DEMO_SECONDS:-}" ] && [ "$status" = 124 ]; then
  echo "run-demo: TQ Kelvane ran for $TQ_DEMO_SECONDS s and was stopped"
  status=0
fi
exit "$status"
