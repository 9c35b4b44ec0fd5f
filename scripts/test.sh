#!/bin/sh
# Installs what kex needs, builds it, and runs every test: once as built, once under
# AddressSanitizer and UndefinedBehaviorSanitizer; the tests of the worker threads under
# ThreadSanitizer; every test of a cross build for ARM64 under qemu-user; the tests of the
# two-point solver on an emulated processor without AVX2; then each fuzz target for a minute.
# KEX_JOBS sets the number of parallel jobs (default: the number of processors).
set -eu
cd "$(dirname "$0")/.."
. scripts/jobs.sh
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
$SUDO apt-get update
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y \
  g++ cmake libgtest-dev libgmp-dev liblapack-dev libblas-dev gnuplot-nox perl \
  libbenchmark-dev libsuitesparse-dev ngspice python3-scipy python3-numpy mpsolve \
  clang libclang-rt-14-dev
sh scripts/quick_test.sh
cmake -S . -B build-san -DCMAKE_BUILD_TYPE=Debug -DKEX_SANITIZE=ON -DKEX_BENCH=OFF
cmake --build build-san -j"$jobs"
ctest --test-dir build-san -j"$jobs" --output-on-failure
# ThreadSanitizer over the threaded sweeps, fits and result table
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEX_TSAN=ON -DKEX_BENCH=OFF
cmake --build build-tsan -j"$jobs" --target kex circuit_tf_workers_test circuit_sweep_test \
  fit_fit_test fit_cost_test report_result_table_test
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan -j"$jobs" --output-on-failure \
  -R '^(TfWorkers|SweepProgress|Sweep|SweepPoint|Fit|FitConstraints|FitReport|Ssq|ResultTable)\.'
# ARM64: Debian's cross compiler and the arm64 libraries by multiarch; the tests run under
# qemu-user, without -L (the arm64 libc provides the loader), and start kex through a script
# named kex (cmake/aarch64-linux-gnu.cmake). A "threadsafe" death test re-executes its own
# binary, which only binfmt_misc could run: those are left out.
$SUDO dpkg --add-architecture arm64
$SUDO apt-get update
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
  g++-aarch64-linux-gnu qemu-user libgmp-dev:arm64 liblapack-dev:arm64 libblas-dev:arm64 \
  libgtest-dev:arm64
cmake -S . -B build-arm64 -DCMAKE_BUILD_TYPE=Release -DKEX_BENCH=OFF \
  -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
cmake --build build-arm64 -j"$jobs"
ctest --test-dir build-arm64 -j"$jobs" --output-on-failure --timeout 900 -E '^CfCloseDeathTest\.'
# The portable forms of the functions that solve two points at once, which a processor with
# AVX2 never runs: their tests on an emulated x86-64 processor without it.
if [ "$(uname -m)" = x86_64 ]; then
  qemu-x86_64 -cpu Nehalem build/tests/sparse_sp_numeric_test \
    --gtest_filter='SparseRefactor.Pairs*:SparseRefine*'
fi
FUZZ_JOBS="$jobs" sh scripts/fuzz.sh 60
