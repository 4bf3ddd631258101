#!/usr/bin/env bash
# Installs what is missing, builds the test flavours and runs the whole suite:
#   build/test  AddressSanitizer + UndefinedBehaviorSanitizer, every suite (Qt offscreen)
#   build/tsan  ThreadSanitizer, the threaded suites without Qt
#   build/fuzz  clang + libFuzzer, each target run briefly
#   build/bench Release, every benchmark (bench/), each run once at its smallest
# Everything runs inside a private network namespace: nothing leaves this host's loopback.
# First of all, the C++ files must be formatted (scripts/check-format.sh) and no catch handler
# may be empty (scripts/check-catch.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
bash scripts/check-format.sh
bash scripts/check-catch.sh

jobs=$(nproc)
gen=(-G Ninja)
cmake -S . -B build/test "${gen[@]}" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" \
      -DTQ_SANITIZE=address
cmake --build build/test -j "$jobs"
cmake -S . -B build/tsan "${gen[@]}" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" \
      -DTQ_SANITIZE=thread -DTQ_BUILD_GUI=OFF
cmake --build build/tsan -j "$jobs" --target tq_all_tests
CC=clang CXX=clang++ cmake -S . -B build/fuzz "${gen[@]}" -DCMAKE_BUILD_TYPE=Debug \
      -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" -DTQ_BUILD_FUZZ=ON
cmake --build build/fuzz -j "$jobs" --target tq_all_fuzzers
cmake -S . -B build/bench "${gen[@]}" -DCMAKE_BUILD_TYPE=Release -DTQ_BUILD_BENCH=ON -DTQ_BUILD_TESTS=OFF
cmake --build build/bench -j "$jobs" --target tq_all_benches

if [ "$(id -u)" = 0 ]; then ns=(unshare --net); else ns=(unshare -rn); fi
exec "${ns[@]}" bash scripts/run-tests-in-netns.sh
