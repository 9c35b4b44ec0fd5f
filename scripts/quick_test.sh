#!/bin/sh
# Builds kex and its tests once (Release, in build/) and runs every test of that build: the loop
# of a developer whose machine has what scripts/test.sh installs. KEX_JOBS sets the number of
# parallel jobs (default: the number of processors).
set -eu
cd "$(dirname "$0")/.."
. scripts/jobs.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j"$jobs"
ctest --test-dir build -j"$jobs" --output-on-failure
