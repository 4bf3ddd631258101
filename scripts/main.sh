#!/usr/bin/env bash
# Installs what is missing, builds the suite (Release) and runs the main job:
# TQ Kelvane on a simulated fleet inside a network namespace of its own
# (under Xvfb when no display is set).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTQ_BUILD_TESTS=OFF
cmake --build build/release -j "$(nproc)"
exec bash tools/demo/run-demo.sh build/release "$@"
