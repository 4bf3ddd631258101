#!/usr/bin/env bash
# Tollvik talking to a simulated unit: the terminal window with a unit on a pseudo-terminal.
#
#   tools/demo/run-terminal-demo.sh [<build-dir>]      (default build/release)
#
# Runs TollvikDemo (tools/demo/TollvikDemo.cpp): a unit simulated on a pseudo-terminal and the
# program's window, whose port list names that terminal first. The demo presses Scan and
# Refresh, so the window shows the unit at once; then try Apply, Set Network Mode or Reset.
# Under Xvfb when neither DISPLAY nor QT_QPA_PLATFORM is set. No network is used, no root
# needed; the pseudo-terminal and its link folder go with the program.
#
# Environment: TQ_DEMO_SECONDS (end the demo after that many seconds; for unattended runs).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-build/release}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
program="$build/bin/TollvikDemo"

[ -x "$program" ] || { echo "run-terminal-demo: $program is not built" >&2; exit 1; }

if [ -z "${DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  command -v xvfb-run >/dev/null || { echo "run-terminal-demo: no display and no xvfb-run (apt-get install xvfb)" >&2; exit 1; }
  exec xvfb-run -a -s "-screen 0 1600x900x24" "$program"
fi
exec "$program"
