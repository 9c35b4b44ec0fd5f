// The cost function in this process, on one fit set up through the program's own path (the
// circuit matrix can be made once per process): the limit penalty against its formula and its
// bit-exact absence, the constraint mode, fresh points, and the input-referred noise arrays; a
// cost that is not a number.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <string>

#include "lang_util.h"
#include "circuit/sweep.h"
#include "fit/fit.h"
#include "core/records.h"
#include "circuit/run_setup.h"

namespace {

const double PI = 3.14159265358979323846;

TEST(Ssq, LimitPenaltyAndPoints) {
  kt::TempDir dir;
  // |H| of the RC low-pass with R1 = 1k, C1 = 100n, off by 1e-4 at every point.
  std::string data;
  double chi2 = 0;
  for (double f : {100.0, 1000.0, 10000.0}) {
    const double h = std::abs(1.0 / std::complex<double>(1, 2 * PI * f * 1e-4));
    data += std::to_string(f) + " " + std::to_string(h + 1e-4) + "\n";
    const double d = std::stod(std::to_string(h + 1e-4));
    chi2 += (h - d) * (h - d);
  }
  kt::write_file(dir.file("d.dat"), data);
  kx.fastderivs = 1;  // the option --fastderivs, set by main before the records are reset
  lt::load("uinput in 0\nr R1 1k in out\nc C1 100n out gnd\nuoutput out\nnoisy all\n"
           "param R1 100 10k\nmininputnoise out 10 1000 1\nfit " + dir.file("d.dat") + " abs abs\n");
  setup_count();
  fit_setup();
  // One parameter forces true derivatives, but --fastderivs still asks for fast ones: the
  // arrays of input-referred noise fitting are there for them.
  EXPECT_EQ(kx.truederivs, 1);
  EXPECT_NE(datatf, nullptr);
  EXPECT_NE(datatfp, nullptr);
  EXPECT_NE(datatfm, nullptr);

  fitpoint p;
  for (double v : p.par) ASSERT_EQ(v, 0);
  EXPECT_EQ(p.unmod, 0);
  EXPECT_EQ(p.limitpen, 0);
  EXPECT_EQ(p.mininputpen, 0);
  EXPECT_EQ(p.minnoisepen, 0);
  EXPECT_EQ(p.f, 0);
  EXPECT_EQ(p.rmsnoise, 0);

  // Inside the limits the cost below in.punish_min keeps every bit.
  getallparam(&p);
  ssq(&p, SSQ_FIT);
  EXPECT_NEAR(p.unmod, chi2, 1e-6 * chi2);
  ASSERT_LT(p.unmod, in.punish_min);
  EXPECT_EQ(p.limitpen, p.unmod);
  EXPECT_EQ(fitprog.nfunc, 1);

  // Twice the maximum: e = alpha (v/max - 1) = 1.57/0.1, factor exp(e) - e - e^2/2.
  p.par[0] = std::log(20e3);
  ssq(&p, SSQ_FIT);
  const double e = 15.7, factor = std::exp(e) - e - e * e / 2;
  ASSERT_GT(p.unmod, in.punish_min);
  EXPECT_NEAR(p.limitpen, p.unmod * factor, 1e-9 * p.limitpen);
  EXPECT_NEAR(circ.rlist[0].val, 20e3, 1e-10);

  // The constraint mode leaves the limit slot alone and stores the raw mininput sum (0).
  p.limitpen = 12345;
  ssq(&p, SSQ_CONSTRAINTS);
  EXPECT_EQ(p.limitpen, 12345);
  EXPECT_EQ(p.mininputpen, 0);
  EXPECT_EQ(fitprog.nfunc, 3);
}

// A weight of 0 times an infinite residual is not a number: ssq stores +inf, the cost that
// every optimiser ranks worst, and counts the residuals of the other points.
TEST(Ssq, CostThatIsNotANumberIsStoredAsInfinite) {
  kt::TempDir dir;
  kt::write_file(dir.file("d.dat"), "100 -6.6 -1\n200 -6.6 -2\n400 -6.6 -4 0\n800 -6.7 -7\n");
  lt::load("iir 48k\na0 0.1\na1 0.2\na2 -0.0669\nb1 -0.5\nparam a2 -1 1e300 lin\nfit " +
           dir.file("d.dat") + " dbdeg rel\n");
  setup_count();
  fit_setup();
  fitpoint p;
  getallparam(&p);
  ssq(&p, SSQ_FIT);
  EXPECT_TRUE(std::isfinite(p.f));
  EXPECT_EQ(p.nresid, 3);
  // a2 = 1e300: |H|^2 overflows at every point, and 0 times inf at the third
  p.par[0] = 1e300 / kx.param[0].size;
  ssq(&p, SSQ_FIT);
  EXPECT_TRUE(std::isnan(p.unmod));
  EXPECT_EQ(p.f, HUGE_VAL);
  EXPECT_EQ(p.nresid, 3);
}

}  // namespace
