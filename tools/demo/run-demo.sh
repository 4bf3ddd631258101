#!/usr/bin/env bash
# Main job: start the scanner from the given build folder.
set -euo pipefail
build=${1:-build/release}
echo "TQ Kelvane is not built yet in $build" >&2
exit 1
