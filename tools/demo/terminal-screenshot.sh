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
demo=""
cleanup() {
  set +e
  if [ -n "$demo" ]; then
    kill -TERM "$demo" 2>/dev/null
    wait "$demo" 2>/dev/null
  fi
  stop_screen
  rm -f "$log"
}
trap cleanup EXIT

start_screen terminal-screenshot
n=$screen
DISPLAY=:$n TQ_DEMO_SECONDS=${TQ_DEMO_SECONDS:-15} bash "$root/tools/demo/run-terminal-demo.sh" "$build" >"$log" 2>&1 &
demo=$!

for _ in $(seq 1 600); do
  grep -q "the window shows the unit" "$log" && break
  kill -0 "$demo" 2>/dev/null || { cat "$log" >&2; echo "terminal-screenshot: the demo ended early" >&2; exit 1; }
  sleep 0.1
done
grep -q "the window shows the unit" "$log" || { cat "$log" >&2; echo "terminal-screenshot: the window never showed the unit" >&2; exit 1; }
sleep 1 # let the window paint
window=$(DISPLAY=:$n xwininfo -root -tree | awk '/"Tollvik - Version/ { print $1; exit }')
[ -n "$window" ] || { echo "terminal-screenshot: no Tollvik window on the display" >&2; exit 1; }
mkdir -p "$(dirname "$out")"
DISPLAY=:$n import -window "$window" "$out"
echo "terminal-screenshot: saved $out"
