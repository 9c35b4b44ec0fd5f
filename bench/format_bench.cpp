// Speed of one "%16.10g" cell of the result table: snprintf against the table's own formatter
// and its portable path, on the same values of every magnitude.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "core/g_format.h"

namespace {

// Table-like values: a random mantissa in a random decade from 1e-20 to 1e20, either sign.
std::vector<double> bench_values() {
  std::mt19937_64 gen(1);
  std::vector<double> v(4096);
  for (double &x : v) {
    const double u = (double)(gen() >> 11) * 0x1p-53;
    x = (u - 0.5) * std::pow(10.0, (double)(gen() % 41) - 20);
  }
  return v;
}

// One formatter of a cell over the values in turn.
void bench_cells(benchmark::State &state, int (*format)(double, char *)) {
  const std::vector<double> v = bench_values();
  char buf[64];
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(format(v[i++ & 4095], buf));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed((int64_t)state.iterations());
}

int bench_snprintf(double v, char *out) { return snprintf(out, 64, "%16.10g", v); }

void BM_Snprintf(benchmark::State &state) { bench_cells(state, bench_snprintf); }
void BM_GFormat(benchmark::State &state) { bench_cells(state, gfmt_16_10); }
// std::to_chars alone: the formatter where long double is not x87 extended precision.
void BM_GFormatPortable(benchmark::State &state) { bench_cells(state, gfmt_16_10_portable); }

}  // namespace

BENCHMARK(BM_Snprintf);
BENCHMARK(BM_GFormat);
BENCHMARK(BM_GFormatPortable);
BENCHMARK_MAIN();
