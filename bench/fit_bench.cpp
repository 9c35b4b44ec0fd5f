// Speed of the fit's cost function: a circuit of 30 unknowns (an RC ladder of eight sections
// and an op-amp buffer) with four parameters, fitted to 200 data points; every evaluation
// writes the parameters and solves the circuit at every data frequency.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/records.h"
#include "core/messages.h"
#include "circuit/sweep.h"
#include "fit/fit.h"
#include "core/settings.h"
#include "input/reader.h"
#include "core/string_pool.h"
#include "circuit/run_setup.h"

namespace {

// Reads the ladder and its data through the program's own path and sets the fit up; once.
void setup_fit() {
  static bool done = false;  // the circuit matrix is made once per process
  if (done) return;
  done = true;
  const std::string data = "/tmp/kex_fit_bench.dat";
  FILE *dp = fopen(data.c_str(), "w");
  for (int i = 0; i < 200; ++i) {
    const double f = 10 * std::pow(1e4, i / 199.0);
    fprintf(dp, "%.17g %.17g %.17g\n", f, -3.0 - i * 0.1, -10.0 - i * 0.5);
  }
  fclose(dp);
  std::string text = "uinput in\n";
  for (int k = 1; k <= 8; ++k) {
    char a[16], b[16], line[80];
    if (k == 1)
      snprintf(a, sizeof a, "in");
    else
      snprintf(a, sizeof a, "n%d", k - 1);
    snprintf(b, sizeof b, "n%d", k);
    snprintf(line, sizeof line, "r R%d 1k %s %s\nc C%d 10n %s gnd\n", k, a, b, k, b);
    text += line;
  }
  text += "op U1 GENERIC n8 out out\nr RL 10k out gnd\nuoutput out\n"
          "param R1 10 1M\nparam C1 1p 1u\nparam R5 10 1M\nparam C5 1p 1u\n"
          "fit " + data + " dbdeg abs\n";
  setenv("TAVO_DIR", KEX_SOURCE_DIR, 1);
  circ.basename = pool_strdup("bench");
  kx.noplot = 1;
  circ.noprogress = 1;
  init_globals(1);
  read_init();
  FILE *fp = tmpfile();
  fputs(text.c_str(), fp);
  rewind(fp);
  readfile(fp);
  fclose(fp);
  setup_count();
  fit_setup();
}

void BM_SsqLadder(benchmark::State &state) {
  setup_fit();
  fitpoint p;
  getallparam(&p);
  int k = 0;
  for (auto _ : state) {
    p.par[k % 4] += (k % 2 ? -1e-3 : 1e-3);  // a new point every time, as an optimiser makes
    ++k;
    ssq(&p, 0);
    benchmark::DoNotOptimize(p.f);
  }
  state.counters["evals_per_s"] = benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
  state.counters["unknowns"] = circ.msize;
  state.counters["points"] = kx.ndata;
  state.counters["us_per_point"] = benchmark::Counter(
      (double)state.iterations() * kx.ndata, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SsqLadder)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
