#!/bin/sh
# Installs what kex needs, builds and installs it, and runs it on the shipped example.
set -eu
cd "$(dirname "$0")/.."
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
$SUDO apt-get update
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y \
  g++ cmake libgtest-dev libgmp-dev liblapack-dev libblas-dev gnuplot-nox perl
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DKEX_BENCH=OFF
cmake --build build -j"$(nproc)" --target kex
$SUDO cmake --install build
cd examples
kex -s 1 lowpass.kex
