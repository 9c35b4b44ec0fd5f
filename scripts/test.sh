#!/bin/sh
# Installs what kex needs, builds it, and runs every test: once as built, once under
# AddressSanitizer and UndefinedBehaviorSanitizer; then each fuzz target for a minute.
set -eu
cd "$(dirname "$0")/.."
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
$SUDO apt-get update
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y \
  g++ cmake libgtest-dev libgmp-dev liblapack-dev libblas-dev gnuplot-nox perl \
  libbenchmark-dev libsuitesparse-dev ngspice python3-scipy python3-numpy mpsolve \
  clang libclang-rt-14-dev
jobs=$(nproc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j"$jobs"
ctest --test-dir build -j"$jobs" --output-on-failure
cmake -S . -B build-san -DCMAKE_BUILD_TYPE=Debug -DKEX_SANITIZE=ON -DKEX_BENCH=OFF
cmake --build build-san -j"$jobs"
ctest --test-dir build-san -j"$jobs" --output-on-failure
FUZZ_JOBS="$jobs" sh scripts/fuzz.sh 60
