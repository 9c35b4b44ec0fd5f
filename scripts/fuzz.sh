#!/bin/sh
# Builds the fuzz targets of fuzz/ with clang (libFuzzer, AddressSanitizer, UndefinedBehavior-
# Sanitizer) and runs each for SECONDS on a copy of its seed corpus from fuzz/corpus/ (the
# whole-run target also on the inputs of examples/ and tests/, with its dictionary). Fails on
# any crash, sanitizer report, leak or time-out (10 s per input; a run that the whole-run target
# starts has 25 s, its input 30 s); logs and findings stay in build-fuzz/findings/<target>/.
# FUZZ_JOBS sets the build's parallel jobs (default 3).
set -eu
cd "$(dirname "$0")/.."
secs=${1:?usage: scripts/fuzz.sh SECONDS}
root=$(pwd)
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=Debug -DKEX_FUZZ=ON \
  -DKEX_BENCH=OFF >/dev/null
cmake --build build-fuzz -j"${FUZZ_JOBS:-3}" --target fuzz_input fuzz_data fuzz_oplib fuzz_ini \
  fuzz_run >/dev/null
status=0
for t in input data oplib ini run; do
  work="$root/build-fuzz/findings/$t"
  rm -rf "$work"
  mkdir -p "$work/corpus"
  cp "$root/fuzz/corpus/$t"/* "$work/corpus/"
  extra="-close_fd_mask=3"
  timeout=10
  leaks=1
  if [ "$t" = run ]; then
    # seeds: every input of the examples and the tests; a run reports what it writes itself
    find "$root/examples" "$root/tests" -name '*.kex' -exec cp {} "$work/corpus/" \;
    extra="-dict=$root/fuzz/run.dict"
    timeout=30  # a run's own limit is 25 s
    # each run is a child process that ends with the program's exit: what it leaves is no leak
    leaks=0
  fi
  # Paths are absolute: the targets work in a directory of their own.
  if ASAN_OPTIONS=abort_on_error=1:detect_leaks=$leaks \
    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$root/build-fuzz/fuzz/fuzz_$t" -max_total_time="$secs" -timeout=$timeout -rss_limit_mb=2048 \
    -max_len=4096 $extra -print_final_stats=1 -artifact_prefix="$work/" \
    "$work/corpus" </dev/null >"$work/log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log")
    echo "fuzz_$t: $runs runs in ${secs} s, nothing found"
  else
    echo "fuzz_$t: FAILED (log and input in $work/)"
    tail -40 "$work/log"
    status=1
  fi
done
exit $status
