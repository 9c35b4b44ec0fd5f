// Controlled random search: the draws of the first set against the reference generator, the
// parameters of noiseless closed-form fits recovered by the search alone and after the polish,
// reproducible runs from a seed.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "global_util.h"

namespace {

// The first set is (n + 1) x 10 random points in index order; "Cinit" shows its best, found
// here from the reference draws and the closed-form cost.
TEST(Crs, FirstSetFollowsTheDraws) {
  for (const gt::Problem &p : gt::problems()) {
    SCOPED_TRACE(p.name);
    const uint32_t seed = 13;
    const ft::Run r = gt::run(p, {"-s", std::to_string(seed), "-c"});
    ASSERT_EQ(r.r.status, 0) << r.r.err;
    const auto init = gt::lines_of(r.out, "Cinit");
    ASSERT_EQ(init.size(), 1u);
    const size_t n = p.truth.size();
    EXPECT_NE(init[0].find(" ncrs=" + std::to_string((n + 1) * 10)), std::string::npos) << init[0];
    const std::vector<double> best = gt::best_of_draws(p, seed, (n + 1) * 10);
    const std::vector<double> shown = gt::shown_values(init[0]);
    ASSERT_EQ(shown.size(), n) << init[0];
    for (size_t i = 0; i < n; ++i) EXPECT_NEAR(shown[i], best[i], 1e-3 * best[i]) << init[0];
  }
}

// The search alone (no simplex, no Marquardt) and the whole fit after it find the true values.
// With one parameter every trial is the exact vertex of a parabola and is accepted, so the
// search ends at the limit of accepted trials in a row, with its warning; with two it ends
// either so or by convergence.
TEST(Crs, RecoversNoiselessParameters) {
  const double tol[] = {1e-6, 1e-4};  // the search alone, per problem
  const bool maxo2[] = {true, false};  // the limit is the only end
  for (size_t k = 0; k < gt::problems().size(); ++k) {
    const gt::Problem &p = gt::problems()[k];
    for (const char *seed : {"1", "2", "3"}) {
      SCOPED_TRACE(std::string(p.name) + " seed " + seed);
      const ft::Run alone = gt::run(p, {"-s", seed, "-c", "--nosimplex", "--nomarq"});
      const ft::Run whole = gt::run(p, {"-s", seed, "-c"});
      ASSERT_EQ(alone.r.status, 0) << alone.r.err;
      ASSERT_EQ(whole.r.status, 0) << whole.r.err;
      const bool warned = alone.r.err.find("** CRS failure: crs_maxo2 limit exceeded\n") != std::string::npos;
      const size_t out = gt::lines_of(alone.out, "C_out").size();
      if (maxo2[k]) EXPECT_TRUE(warned && out == 0);
      else EXPECT_TRUE(warned != (out == 1));  // one of the two ends
      gt::expect_recovered(k, alone, whole, tol[k]);
    }
  }
}

TEST(Crs, SameSeedSameRun) { gt::expect_same_seed_same_run("-c"); }

}  // namespace
