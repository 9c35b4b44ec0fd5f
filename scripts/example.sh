#!/bin/sh
# Installs what kex and every shipped example need (gnuplot draws the plots, mpsolve finds the
# zeros of a vector fit, g++ and GMP compile the generated C files), builds and installs kex with
# its unisolve wrapper, and runs it on the simplest example.
set -eu
cd "$(dirname "$0")/.."
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
$SUDO apt-get update
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y \
  g++ cmake libgtest-dev libgmp-dev liblapack-dev libblas-dev gnuplot-nox perl mpsolve
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DKEX_BENCH=OFF
cmake --build build -j"$(nproc)" --target kex
$SUDO cmake --install build
cd examples
kex -s 1 lowpass.kex
