// Simulated annealing and the uniform random point: the draws of random_point and of the first
// population against the reference generator, how annealing ends and the parameters it
// recovers on noiseless closed-form fits, the print mark of each search, reproducible runs from
// a seed. The recovery from the command line, alone and after the polish, is in the optimisers'
// table (optimisers_test).

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "lang_util.h"
#include "global_util.h"
#include "circuit/sweep.h"
#include "fit/annealing.h"
#include "fit/population.h"
#include "fit/fit.h"
#include "core/random.h"
#include "core/records.h"
#include "circuit/run_setup.h"

namespace {

// In this process: every coordinate takes the next deviate of the generator, in parameter
// order, scaled into its internal limits (a logarithmic parameter's logarithms, a linear one's
// limits over its size, the power of 2 at or below its start: 8192 for R2 = 10k).
TEST(RandomPoint, DrawsOneDeviatePerCoordinateInParameterOrder) {
  kt::TempDir dir;
  kt::write_file(dir.file("d.dat"), "100 0.5\n1000 0.2\n");
  lt::load("uinput in\nr R1 1k in out\nc C1 100n out gnd\nr R2 10k out gnd\nuoutput out\n"
           "param R1 100 100k\nparam R2 1k 20k lin\nparam C1 1n 1u\nfit " + dir.file("d.dat") +
           " abs abs\n");
  setup_count();
  fit_setup();
  ASSERT_EQ(kx.nparam, 3);
  const double lo[] = {std::log(100.0), 1e3 / 8192, std::log(1e-9)},
               hi[] = {std::log(100e3), 20e3 / 8192, std::log(1e-6)};
  for (uint32_t seed : {1u, 77u}) {
    SCOPED_TRACE(seed);
    mt_seed(seed);
    std::mt19937 ref = kt::reference_generator(seed);
    for (int k = 0; k < 50; ++k) {
      fitpoint p;
      const long nf = fitprog.nfunc;
      const double f = random_point(&p);
      EXPECT_EQ(fitprog.nfunc, nf + 1);
      EXPECT_EQ(f, p.f);
      for (int i = 0; i < 3; ++i) {
        const double u = (double)((long double)ref() / 4294967296.0L);
        EXPECT_EQ(p.par[i], lo[i] + u * (hi[i] - lo[i])) << i;
        EXPECT_GE(p.par[i], lo[i]);
        EXPECT_LT(p.par[i], hi[i]);
      }
    }
  }
}

// The first population is (n + 1) x 6 random points in index order; "Dinit" shows its best,
// found here from the reference draws and the closed-form cost.
TEST(Dsa, FirstPopulationFollowsTheDraws) {
  for (const gt::Problem &p : gt::problems()) {
    SCOPED_TRACE(p.name);
    const uint32_t seed = 11;
    const ft::Run r = gt::run(p, {"-s", std::to_string(seed), "-d"});
    ASSERT_EQ(r.r.status, 0) << r.r.err;
    const auto init = gt::lines_of(r.out, "Dinit");
    ASSERT_EQ(init.size(), 1u);
    const size_t n = p.truth.size();
    EXPECT_NE(init[0].find(" ndsa=" + std::to_string((n + 1) * 6) + " chainlen=" + std::to_string(n * 10)),
              std::string::npos) << init[0];
    const std::vector<double> best = gt::best_of_draws(p, seed, (n + 1) * 6);
    const std::vector<double> shown = gt::shown_values(init[0]);
    ASSERT_EQ(shown.size(), n) << init[0];
    for (size_t i = 0; i < n; ++i) EXPECT_NEAR(shown[i], best[i], 1e-3 * best[i]) << init[0];
  }
}

// In this process, annealing alone from seeds 1 to 3 settles on its moving average, with one
// "D_T0" and one "D_out" line, its best point near the truth.
TEST(Dsa, SettlesNearTheTruth) {
  const double tol[] = {2e-3, 1e-2};
  for (size_t k = 0; k < gt::problems().size(); ++k) {
    const gt::Problem &p = gt::problems()[k];
    for (uint32_t seed : {1u, 2u, 3u}) {
      SCOPED_TRACE(std::string(p.name) + " seed " + std::to_string(seed));
      gt::Here here(p, seed);
      fitpoint best;
      EXPECT_EQ(dsa(&best), DSA_SETTLED);
      size_t t0 = 0, out = 0;
      for (const std::string &l : gt::Here::status()) {
        t0 += l.rfind("D_T0 ", 0) == 0;
        out += l.rfind("D_out ", 0) == 0;
      }
      EXPECT_EQ(t0, 1u);
      EXPECT_EQ(out, 1u);
      const std::vector<double> v = gt::Here::values(best);
      ASSERT_EQ(v.size(), p.truth.size());
      for (size_t i = 0; i < v.size(); ++i) EXPECT_NEAR(v[i], p.truth[i], tol[k] * p.truth[i]) << i;
    }
  }
}

// Two annealing runs in one process from the same seed show the same status lines: each prints
// from its own mark of the best cost last shown.
TEST(Dsa, EachSearchPrintsFromItsOwnMark) {
  gt::expect_own_marks([](fitpoint *p) { dsa(p); }, 4u);
}

TEST(Dsa, SameSeedSameRun) { gt::expect_same_seed_same_run("-d"); }

}  // namespace
