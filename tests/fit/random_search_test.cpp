// Controlled random search: the draws of the first set against the reference generator, how the
// search ends and the parameters it recovers on noiseless closed-form fits, the print mark of
// each search, reproducible runs from a seed. The recovery from the command line, alone and
// after the polish, is in the optimisers' table (optimisers_test).

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "global_util.h"
#include "fit/random_search.h"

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

// In this process, the search alone from seeds 1 to 3: with one parameter every trial is the
// exact vertex of a parabola and is accepted, so the search ends at its limit of accepted trials
// in a row; with two it ends so or by convergence, which alone shows a "C_out" line. Its best
// point stands at the truth. (The runs of the optimiser table show the same searches from the
// command line.)
TEST(Crs, EndsAsItsProblemAllows) {
  const double tol[] = {1e-6, 1e-4};
  const bool limit_only[] = {true, false};
  for (size_t k = 0; k < gt::problems().size(); ++k) {
    const gt::Problem &p = gt::problems()[k];
    for (uint32_t seed : {1u, 2u, 3u}) {
      SCOPED_TRACE(std::string(p.name) + " seed " + std::to_string(seed));
      gt::Here here(p, seed);
      fitpoint best;
      const crs_outcome end = crs(&best);
      if (limit_only[k])
        EXPECT_EQ(end.end, CRS_MAXO2);
      else
        EXPECT_TRUE(end.end == CRS_MAXO2 || end.end == CRS_CONVERGED) << end.end;
      EXPECT_EQ(end.count, 0);
      size_t out = 0;
      for (const std::string &l : gt::Here::status()) out += l.rfind("C_out ", 0) == 0;
      EXPECT_EQ(out, end.end == CRS_CONVERGED ? 1u : 0u);
      const std::vector<double> v = gt::Here::values(best);
      ASSERT_EQ(v.size(), p.truth.size());
      for (size_t i = 0; i < v.size(); ++i) EXPECT_NEAR(v[i], p.truth[i], tol[k] * p.truth[i]) << i;
    }
  }
}

// Two searches in one process, from the same seed and evaluation count, show the same status
// lines: each prints from its own mark of the best cost last shown, not from the one before.
TEST(Crs, EachSearchPrintsFromItsOwnMark) {
  gt::expect_own_marks([](fitpoint *p) { crs(p); }, 3u);
}

TEST(Crs, SameSeedSameRun) { gt::expect_same_seed_same_run("-c"); }

}  // namespace
