// The cost function in this process, on one fit set up through the program's own path (the
// circuit matrix can be made once per process): the limit penalty against its formula and its
// bit-exact absence, the constraint mode, fresh points, and the input-referred noise arrays; a
// cost that is not a number; each data type's residual, which Marquardt shares, against the
// cost's term.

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

// ---- one residual for the cost and Marquardt ----------------------------------------------

// A data file of one fit and each point's term, computed here from the closed form of the RC
// low-pass (R1 = 1k, C1 = 100n) under "factor -2": H = -2 / (1 + j 2 pi f R1 C1).
struct TermCase {
  const char *name, *format, *data;
  int nresid;  // points that add a residual: every weighted one but the kept bounds
};

std::complex<double> rc_scaled(double f) { return -2.0 / std::complex<double>(1, 2 * PI * f * 1e-4); }

// The term of point d (type as the data file gives it) against the closed form.
double closed_term(const datapoint &d) {
  const std::complex<double> h = rc_scaled(d.f);
  const double a = std::abs(h);
  switch (d.type) {
    case DP_MAG: return d.w * (a - d.re) * (a - d.re);
    case DP_COMPLEX: return d.w * std::norm(h - std::complex<double>(d.re, d.im));
    case DP_UPPER: return a > d.re ? d.w * (a - d.re) * (a - d.re) : 0;
    case DP_LOWER: return a < d.re ? d.w * (a - d.re) * (a - d.re) : 0;
  }
  ADD_FAILURE() << "type " << d.type;
  return 0;
}

void PrintTo(const TermCase &c, std::ostream *os) { *os << c.name; }

class FitTerm : public testing::TestWithParam<TermCase> {};

// The residual that fit_residual forms from the scaled response (fit_scaled), squared and times
// the weight, is each point's term: the closed form's, and summed in data order the cost's
// weighted squared residuals bit for bit. |H| is 1.99 at 100 Hz, 1.69 at 1k, 1.25 at 2k, 0.61
// at 5k and 0.31 at 10k: each bound kind once violated and once kept.
TEST_P(FitTerm, SquaredResidualTimesWeightIsTheCostsTerm) {
  const TermCase &c = GetParam();
  kt::TempDir dir;
  kt::write_file(dir.file("d.dat"), c.data);
  lt::load_err("uinput in\nr R1 1k in out\nc C1 100n out gnd\nuoutput out\nfactor -2\n"
               "param R1 100 10k\nfit " + dir.file("d.dat") + " " + c.format + " abs\n");
  setup_count();
  fit_setup();
  fitpoint p;
  getallparam(&p);
  ssq(&p, SSQ_FIT);
  ASSERT_EQ(fit_factor(), -2.0);
  double sum = 0;
  for (int i = 0; i < kx.ndata; ++i) {
    const datapoint &d = kx.d[i];
    SCOPED_TRACE(d.f);
    fitprog.fit_lastf = -1;
    fit_prepare(circ.compmode, d.f, kx.iopfit);
    std::complex<double> h;
    fit_value(d.f, &h);
    const std::complex<double> hs = fit_scaled(h, 1.0, fit_factor());
    EXPECT_NEAR(std::abs(hs - rc_scaled(d.f)), 0, 1e-12);
    const std::complex<double> r = fit_residual(d, hs);
    const double term = d.w * (r.real() * r.real() + r.imag() * r.imag());
    EXPECT_NEAR(term, closed_term(d), 1e-12 * (1 + closed_term(d)));
    EXPECT_EQ(term, fit_term(d, hs));
    sum += term;
  }
  EXPECT_EQ(sum, p.unmod);
  EXPECT_EQ(p.nresid, c.nresid);
}

INSTANTIATE_TEST_SUITE_P(
    DataTypes, FitTerm,
    testing::Values(
        TermCase{"MagnitudeAndBounds", "abs",
                 "100 1.5 2\n1000 1.2 max 3\n2000 1.5 max 4\n5000 0.8 min 5\n10000 0.2 min 6\n", 3},
        TermCase{"Complex", "reim", "100 -1.9 0.2 2\n1000 -1.5 0.9 3\n10000 -0.1 0.3 1\n", 3}),
    [](const testing::TestParamInfo<TermCase> &i) { return std::string(i.param.name); });

}  // namespace
