// The global optimisers over the shared problems of noiseless closed-form fits: each pair of
// optimiser and problem, with a tolerance of its own, recovers the true values alone (no
// simplex, no Marquardt) and after the polish of the whole fit, and ends with its own status
// lines. A failure names the pair.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "global_util.h"

namespace {

// One pair: the optimiser's option, the problem (index into gt::problems), the relative
// tolerance of the optimiser alone, the seeds, and the optimiser's own checks of the two runs.
struct Pair {
  const char *name, *option;
  size_t problem;
  double tol;
  std::vector<const char *> seeds;
  std::function<void(const ft::Run &alone, const ft::Run &whole)> check;
};

void PrintTo(const Pair &p, std::ostream *os) { *os << p.name; }

// The controlled random search ends with "C_out" when it converges, else at its limit of
// accepted trials in a row, whose warning the driver prints. With one parameter every trial is
// the exact vertex of a parabola and is accepted: the limit is the only end.
void crs_check(bool limit_only, const ft::Run &alone, const ft::Run &) {
  const size_t out = gt::lines_of(alone.out, "C_out").size();
  const bool warned = alone.r.err.find("** CRS failure: crs_maxo2 limit exceeded\n") != std::string::npos;
  if (limit_only) {
    EXPECT_EQ(out, 0u);
  }
  EXPECT_LE(out, 1u);
  EXPECT_EQ(warned, out == 0) << alone.r.err;
}

// Annealing shows its start temperature and its end once each, after at least two more lines.
void dsa_check(const ft::Run &alone, const ft::Run &) {
  EXPECT_GE(gt::status_lines(alone.out).size(), 4u);
  EXPECT_EQ(gt::lines_of(alone.out, "D_out").size(), 1u);
  EXPECT_EQ(gt::lines_of(alone.out, "D_T0").size(), 1u);
}

// COBYLA shows its trust radius at least once and its result once, and its result is kept.
void powell_check(const ft::Run &alone, const ft::Run &whole) {
  EXPECT_EQ(gt::lines_of(alone.out, "Pout").size(), 1u);
  EXPECT_GE(gt::lines_of(alone.out, "Pow").size(), 1u);
  for (const ft::Run *r : {&alone, &whole})
    EXPECT_EQ(r->r.err.find("cobyla result ignored"), std::string::npos);
}

class Optimiser : public testing::TestWithParam<Pair> {};

// COBYLA alone ends with its trust radius at cobyla_rho1 (1e-4 in internal, logarithmic
// coordinates), so it stands within about that relative distance of the truth; annealing stops
// on its moving average, a coarser end; the random search's set closes in far tighter.
TEST_P(Optimiser, RecoversNoiselessParameters) {
  const Pair &c = GetParam();
  const gt::Problem &p = gt::problems()[c.problem];
  for (const char *seed : c.seeds) {
    SCOPED_TRACE(std::string("seed ") + seed);
    const ft::Run alone = gt::run(p, {"-s", seed, c.option, "--nosimplex", "--nomarq"});
    const ft::Run whole = gt::run(p, {"-s", seed, c.option});
    ASSERT_EQ(alone.r.status, 0) << alone.r.err;
    ASSERT_EQ(whole.r.status, 0) << whole.r.err;
    gt::expect_recovered(c.problem, alone, whole, c.tol);
    EXPECT_EQ(whole.r.err.find("not available"), std::string::npos);
    c.check(alone, whole);
  }
}

using std::placeholders::_1;
using std::placeholders::_2;

INSTANTIATE_TEST_SUITE_P(
    Pairs, Optimiser,
    testing::Values(
        Pair{"CrsRC", "-c", 0, 1e-6, {"1", "2", "3"}, std::bind(crs_check, true, _1, _2)},
        Pair{"CrsRLC", "-c", 1, 1e-4, {"1", "2", "3"}, std::bind(crs_check, false, _1, _2)},
        Pair{"DsaRC", "-d", 0, 2e-3, {"1", "2", "3"}, dsa_check},
        Pair{"DsaRLC", "-d", 1, 1e-2, {"1", "2", "3"}, dsa_check},
        Pair{"PowellRC", "--powell", 0, 1e-3, {"1"}, powell_check},
        Pair{"PowellRLC", "--powell", 1, 1e-3, {"1"}, powell_check}),
    [](const testing::TestParamInfo<Pair> &i) { return std::string(i.param.name); });

}  // namespace
