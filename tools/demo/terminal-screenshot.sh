#!/usr/bin/env bash
# The terminal's picture in the README: Tollvik talking to the simulated unit of its demo,
# once the window shows the unit.
#
#   tools/demo/terminal-screenshot.sh [<build-dir>] [<out.png>]
#                                  (defaults: build/release, docs/terminal-screenshot.png)
#
# Runs tools/demo/run-terminal-demo.sh on a fresh Xvfb display, waits until the window shows
# the unit, saves the window and lets the demo end after TQ_DEMO_SECONDS (default 15).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-build/release}
out=${2:-$root/docs/terminal-screenshot.png}

command -v xwininfo >/dev/null || { echo "terminal-screenshot: xwininfo is missing (apt-get install x11-utils)" >&2; exit 1; }

# shellcheck source=tools/demo/screen.sh
. "$root/tools/demo/screen.sh"
log=$(mktemp /tmp/tqtermshot-XXXXXX.log)
cleanup() {
  set +e
  stop_demo
  stop_screen
  rm -f "$log"
}
trap cleanup EXIT

start_screen terminal-screenshot
n=$screen
start_demo "$log" env DISPLAY=:$n TQ_DEMO_SECONDS=${TQ_DEMO_SECONDS:-15} \
  bash "$root/tools/demo/run-terminal-demo.sh" "$build"
await_demo_line terminal-screenshot "the window shows the unit" "the window never showed the unit"
sleep 1 # let the window paint
window=$(DISPLAY=:$n xwininfo -root -tree | awk '/"Tollvik - Version/ { print $1; exit }')
[ -n "$window" ] || { echo "terminal-screenshot: no Tollvik window on the display" >&2; exit 1; }
mkdir -p "$(dirname "$out")"
DISPLAY=:$n import -window "$window" "$out"
echo "terminal-screenshot: saved $out"
