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

command -v Xvfb >/dev/null || { echo "terminal-screenshot: Xvfb is missing (apt-get install xvfb)" >&2; exit 1; }
command -v import >/dev/null || { echo "terminal-screenshot: import is missing (apt-get install imagemagick)" >&2; exit 1; }
command -v xwininfo >/dev/null || { echo "terminal-screenshot: xwininfo is missing (apt-get install x11-utils)" >&2; exit 1; }

for n in $(seq 90 140); do [ -e /tmp/.X11-unix/X$n ] || [ -e /tmp/.X$n-lock ] || break; done
Xvfb :$n -screen 0 1600x900x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
log=$(mktemp /tmp/tqtermshot-XXXXXX.log)
demo=""
cleanup() {
  set +e
  if [ -n "$demo" ]; then
    kill -TERM "$demo" 2>/dev/null
    wait "$demo" 2>/dev/null
  fi
  kill "$xvfb" 2>/dev/null
  wait "$xvfb" 2>/dev/null
  rm -f "$log"
}
trap cleanup EXIT

for _ in $(seq 1 50); do [ -e /tmp/.X11-unix/X$n ] && break; sleep 0.1; done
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
