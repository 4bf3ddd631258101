#!/usr/bin/env bash
# The picture of the README: TQ Kelvane on the demo fleet, as a user sees it once the table
# shows every unit.
#
#   tools/demo/screenshot.sh [<build-dir>] [<out.png>]   (defaults: build/release, docs/screenshot.png)
#
# Runs tools/demo/run-demo.sh on a fresh Xvfb display (so needs root, like the demo), waits
# until the program reports the full device count, saves the window's part of the screen and
# lets the demo end after TQ_DEMO_SECONDS (default 20; it tears its namespaces down).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-build/release}
out=${2:-$root/docs/screenshot.png}
fleet_file=${TQ_DEMO_FLEET:-$root/tools/demo/demo-fleet.json}
# The units the table will show (those that answer), counted as the simulator reads the
# fleet file, before anything starts.
units=$(/usr/bin/python3 "$root/tools/fleet/fleetfile.py" count --answering "$fleet_file") ||
  { echo "screenshot: cannot use the fleet file $fleet_file; nothing was started" >&2; exit 1; }
[ "$units" -gt 0 ] ||
  { echo "screenshot: no unit of $fleet_file answers, the table would stay empty; nothing was started" >&2; exit 1; }
# The scanner side's address, as the demo takes it: a fleet one scan cannot find in full
# would never fill the table.
/usr/bin/python3 "$root/tools/fleet/fleetfile.py" scanner-addr "$fleet_file" >/dev/null ||
  { echo "screenshot: one scan cannot find every unit of $fleet_file; nothing was started" >&2; exit 1; }

# shellcheck source=tools/demo/screen.sh
. "$root/tools/demo/screen.sh"
log=$(mktemp /tmp/tqshot-XXXXXX.log)
# A settings folder of its own: the picture shows the default layout, whatever the user's
# own settings file holds.
config=$(mktemp -d /tmp/tqshot-config-XXXXXX)
cleanup() {
  set +e
  stop_demo
  stop_screen
  rm -f "$log"
  rm -rf "$config"
}
trap cleanup EXIT

start_screen screenshot
n=$screen
start_demo "$log" env DISPLAY=:$n XDG_CONFIG_HOME="$config" TQ_KELVANE_LOG_COUNT=1 \
  TQ_DEMO_SECONDS=${TQ_DEMO_SECONDS:-20} bash "$root/tools/demo/run-demo.sh" "$build"
# The table is complete when the program reports every unit of the fleet.
await_demo_line screenshot "device count $units\$" "the table never showed $units units"
sleep 1 # let the last rows and icons paint
mkdir -p "$(dirname "$out")"
# The window sits at the top left of the otherwise empty screen (no window manager).
DISPLAY=:$n import -window root -crop 1530x600+0+0 +repage "$out"
echo "screenshot: saved $out"
