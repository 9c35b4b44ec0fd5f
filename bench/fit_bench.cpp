// Speed of the fit's cost function: an RC ladder of KEX_FIT_STAGES sections (default 8: 30
// unknowns) and an op-amp buffer, with four parameters, fitted to KEX_FIT_POINTS data points
// (default 200) over four decades; every evaluation writes the parameters and solves the circuit
// at every data frequency. The threads of the data pass follow KEX_WORKERS as in a run: run it
// with KEX_WORKERS=1 and with more, interleaved, to find where threads gain.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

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
// The number in environment variable `name`, at least 1; `dflt` when it is not set.
int bench_env(const char *name, int dflt) {
  const char *v = getenv(name);
  const int n = v && *v ? atoi(v) : dflt;
  return n < 1 ? 1 : n;
}

void setup_fit() {
  static bool done = false;  // the circuit matrix is made once per process
  if (done) return;
  done = true;
  const int stages = bench_env("KEX_FIT_STAGES", 8), points = bench_env("KEX_FIT_POINTS", 200);
  char data[64];
  snprintf(data, sizeof data, "/tmp/kex_fit_bench_%d.dat", (int)getpid());
  FILE *dp = fopen(data, "w");
  if (!dp) abort();
  for (int i = 0; i < points; ++i) {
    const double f = 10 * std::pow(1e4, points > 1 ? i / (points - 1.0) : 0.0);
    fprintf(dp, "%.17g %.17g %.17g\n", f, -3.0 - i * 20.0 / points, -10.0 - i * 100.0 / points);
  }
  if (fclose(dp) != 0) abort();
  std::string text = "uinput in\n";
  for (int k = 1; k <= stages; ++k) {
    char line[128];
    if (k == 1)
      snprintf(line, sizeof line, "r R1 1k in n1\nc C1 10n n1 gnd\n");
    else
      snprintf(line, sizeof line, "r R%d 1k n%d n%d\nc C%d 10n n%d gnd\n", k, k - 1, k, k, k);
    text += line;
  }
  char tail[256];
  const int mid = stages / 2 + 1;  // a second pair of parameters in the middle
  snprintf(tail, sizeof tail,
           "op U1 GENERIC n%d out out\nr RL 10k out gnd\nuoutput out\nparam R1 10 1M\n"
           "param C1 1p 1u\nparam R%d 10 1M\nparam C%d 1p 1u\nfit %s dbdeg abs\n",
           stages, mid, mid, data);
  text += tail;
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
  remove(data);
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
