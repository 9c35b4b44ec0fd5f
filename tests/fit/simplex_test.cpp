// The simplex in this process on the shared noiseless problems: how it ends, as the value it
// returns, for a tolerance it reaches and for one (0) that no spread or span goes below.

#include <gtest/gtest.h>

#include <string>

#include "global_util.h"
#include "fit/simplex.h"

namespace {

TEST(Simplex, EndsAsItsToleranceAllows) {
  const struct {
    const char *name;
    size_t problem;
    double tol;
    splx_outcome a, b;  // the ends it may take
    const char *out;    // its "Sout" line, or none
  } cases[] = {
      // the cost spread, or after a contraction the span, falls below the tolerance
      {"RC, 1e-8", 0, 1e-8, SPLX_SPREAD, SPLX_SPAN, "Sout"},
      {"RLC, 1e-8", 1, 1e-8, SPLX_SPREAD, SPLX_SPAN, "Sout"},
      // one parameter: the two vertices meet, and a step that changes nothing ends it
      {"RC, 0", 0, 0, SPLX_NO_PROGRESS, SPLX_NO_PROGRESS, nullptr},
      // two: steps without progress go on (with their warning) up to 2500 n evaluations
      {"RLC, 0", 1, 0, SPLX_EVAL_LIMIT, SPLX_EVAL_LIMIT, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    gt::Here here(gt::problems()[c.problem], 1);
    fitpoint p;
    getallparam(&p);
    ssq(&p, SSQ_FIT);
    const fitpoint start = p;
    const long nf = fitprog.nfunc;
    testing::internal::CaptureStderr();
    const splx_outcome end = simplex(&p, in.sim_startlen, c.tol);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(end == c.a || end == c.b) << end;
    EXPECT_LT(p.f, start.f);
    const long n = kx.nparam;
    if (end == SPLX_EVAL_LIMIT) {
      EXPECT_GT(fitprog.nfunc - nf, 2500 * n);
      EXPECT_NE(err.find("** no progress in simplex\n"), std::string::npos);
    } else {
      EXPECT_LE(fitprog.nfunc - nf, 2500 * n + n + 1);
    }
    // the ends themselves print no warning: the driver does
    EXPECT_EQ(err.find("no progress in simplex2"), std::string::npos);
    size_t out = 0;
    for (const std::string &l : gt::Here::status()) out += l.rfind("Sout ", 0) == 0;
    EXPECT_EQ(out, c.out ? 1u : 0u);
  }
}

}  // namespace
