// Marquardt: the fast and true derivatives of one fit set up in this process against the
// closed-form Jacobian of its circuit, their evaluation counts, and whole runs of Marquardt
// alone that recover the parameters of noiseless data, with the status words of each derivative
// kind and the singular step of a parameter without influence.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <string>
#include <vector>

#include "lang_util.h"
#include "fit_util.h"
#include "circuit/sweep.h"
#include "fit/fit.h"
#include "fit/marquardt.h"
#include "core/records.h"
#include "circuit/run_setup.h"

namespace {

using ft::cplx;
const double PI = ft::PI;

// R1 in series, R2 parallel C1 to ground: H = Zp/(R1 + Zp), Zp = R2/(1 + jw R2 C1), and its
// derivatives by ln R1, ln C1, ln R2 (the order of the param lines below). H is a first-order
// low-pass: J has rank 2, which the derivatives do not mind.
struct Rrc {
  double r1, c1, r2;
  cplx h(double f) const { return zp(f) / (r1 + zp(f)); }
  cplx zp(double f) const { return r2 / cplx(1, 2 * PI * f * r2 * c1); }
  void jac(double f, cplx j[3]) const {
    const cplx z = zp(f), s(0, 2 * PI * f * r2 * c1), dhdz = r1 / ((r1 + z) * (r1 + z));
    j[0] = -r1 * z / ((r1 + z) * (r1 + z));
    j[1] = dhdz * (-s * z / (1.0 + s));
    j[2] = dhdz * (z / (1.0 + s));
  }
};

TEST(Marquardt, DerivativesAgainstTheClosedFormJacobian) {
  const Rrc m{2.2e3, 47e-9, 10e3};
  const double fs[] = {100, 300, 1000, 3000, 10000};
  // reim data: the model off by 1e-4 (real) and -2e-4 (imaginary) at every point
  kt::TempDir dir;
  std::string data;
  std::vector<cplx> y;
  for (double f : fs) {
    const cplx v = m.h(f) + cplx(1e-4, -2e-4);
    data += ft::exact(f) + " " + ft::exact(v.real()) + " " + ft::exact(v.imag()) + "\n";
    y.push_back(v);
  }
  kt::write_file(dir.file("d.dat"), data);
  lt::load("uinput in\nr R1 2.2k in out\nc C1 47n out gnd\nr R2 10k out gnd\nuoutput out\n"
           "param R1 100 100k\nparam C1 1n 1u\nparam R2 100 1M\nfit " + dir.file("d.dat") +
           " reim abs\n");
  setup_count();
  fit_setup();
  const int n = 3;
  ASSERT_EQ(kx.nparam, n);

  // alpha = J^T J and beta = -J^T r (real and imaginary parts), weight 1
  double alpha[3][3] = {}, beta[3] = {};
  for (size_t k = 0; k < y.size(); ++k) {
    cplx j[3];
    m.jac(fs[k], j);
    const cplx r = m.h(fs[k]) - y[k];
    for (int a = 0; a < n; ++a) {
      beta[a] -= (std::conj(r) * j[a]).real();
      for (int b = 0; b < n; ++b) alpha[a][b] += (std::conj(j[a]) * j[b]).real();
    }
  }
  double amax = 0;
  for (auto &row : alpha)
    for (double v : row) amax = std::max(amax, std::fabs(v));

  fitpoint p;
  getallparam(&p);
  ssq(&p, SSQ_FIT);
  struct Case {
    const char *name;
    bool fast;
    long evals;        // 2n fast; 1 + 2n + 4 n(n - 1)/2 true
    double curvtol;    // relative to the largest element; true ones add r times H''
  } cases[] = {{"fast", true, 6, 1e-8}, {"true", false, 19, 1e-3}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const long nf = fitprog.nfunc;
    if (c.fast) {
      derivs2(&p);
    } else {
      EXPECT_EQ(hessian_true(&p, 1), 0);
    }
    EXPECT_EQ(fitprog.nfunc - nf, c.evals);
    for (int a = 0; a < n; ++a) {
      EXPECT_NEAR(fit_grad[a], beta[a], 1e-5 * std::fabs(beta[a]) + 1e-12) << a;
      for (int b = a; b < n; ++b)
        EXPECT_NEAR(fit_curv[fit_packed(a, b)], alpha[a][b], c.curvtol * amax) << a << "," << b;
    }
    // the records hold p again after the fast derivatives
    if (c.fast) {
      EXPECT_DOUBLE_EQ(circ.rlist[0].val, 2.2e3);
    }
  }

  // A step from a displaced start lowers the cost and keeps the point inside its limits.
  p.par[0] = std::log(3e3);
  ssq(&p, SSQ_FIT);
  const double before = p.f;
  ASSERT_EQ(marquardt(&p).end, MARQ_STEPPED);
  EXPECT_LT(p.f, before);
  EXPECT_EQ(fitprog.derivmode, DM_FAST);
}

// ---- whole runs ----------------------------------------------------------------------------


cplx rc22(double f) { return 1.0 / cplx(1, 2 * PI * f * 2200 * 100e-9); }
// Rs = 50 in series with L1 = 22m, C1 = 220n into R1 = 470 to ground.
cplx rlc(double f) {
  const double w = 2 * PI * f;
  return 470.0 / (cplx(50 + 470, w * 22e-3) + 1.0 / cplx(0, w * 220e-9));
}

// The status words of a run's report, in order.
std::vector<std::string> words(const std::string &out) {
  static const std::regex status("^# +[0-9]+ +(Start|Splx|Sout|Marqf|Marqt|Line|Moutf|Moutt|Final) .*");
  std::vector<std::string> res;
  std::smatch m;
  for (const std::string &l : kt::split_lines(out))
    if (std::regex_match(l, m, status)) res.push_back(m[1].str());
  return res;
}

TEST(Marquardt, AloneRecoversNoiselessParameters) {
  const char *rc = "uinput in\nr R1 1k in out\nc C1 100n out gnd\nuoutput out\nparam R1 100 100k\n";
  const char *rlcin = "uinput in\nr Rs 50 in a\nl L1 10m a b\nc C1 100n b out\nr R1 1k out gnd\n"
                      "uoutput out\nparam R1 10 100k\nparam L1 1m 1\nparam C1 1n 10u\n";
  struct Case {
    const char *name, *input;
    cplx (*h)(double);
    std::vector<std::string> args;
    const char *step, *out;  // status words of the steps and of the cycle's end
    std::vector<std::pair<std::string, double>> want;
  } cases[] = {
      {"one parameter: true derivatives", rc, rc22, {}, "Marqt", "Moutt", {{"R1", 2200}}},
      {"one parameter with --fastderivs", rc, rc22, {"--fastderivs"}, "Marqf", "Moutf", {{"R1", 2200}}},
      {"three parameters: fast derivatives", rlcin, rlc, {}, "Marqf", "Moutf",
       {{"R1", 470}, {"L1", 22e-3}, {"C1", 220e-9}}},
      {"three parameters with --truederivs", rlcin, rlc, {"--truederivs"}, "Marqt", "Moutt",
       {{"R1", 470}, {"L1", 22e-3}, {"C1", 220e-9}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"-s", "1", "--nosimplex"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ft::Run r = ft::run(std::string(c.input) + "fit d.dat dbdeg abs\n",
                              {{"d.dat", ft::dbdeg_file(c.h, 25, 200, 30e3)}}, args);
    ASSERT_EQ(r.r.status, 0) << r.r.err;
    // the fit ends once the cost is below mar_quickout (1e-6): residuals of about 2e-4
    for (const auto &w : c.want) EXPECT_NEAR(ft::fitted(r, w.first), w.second, 1e-3 * w.second) << w.first;
    // Marquardt steps (a gradient line step may come first), then the cycle's end; a cost
    // below mar_quickout (1e-6) ends the fit right after it.
    const std::vector<std::string> w = words(r.out);
    ASSERT_GE(w.size(), 4u) << r.out;
    EXPECT_EQ(w.front(), "Start");
    EXPECT_EQ(w[w.size() - 2], c.out);
    EXPECT_EQ(w.back(), "Final");
    for (size_t k = 1; k + 2 < w.size(); ++k) EXPECT_TRUE(w[k] == c.step || w[k] == "Line") << w[k];
    EXPECT_EQ(w[w.size() - 3], c.step);
    EXPECT_LT(ft::final_chi2(r), 1e-6);
    EXPECT_EQ(r.r.err.find("Marquardt :"), std::string::npos) << r.r.err;
  }
}

// The whole run: the driver's warning, and the report's advice on the parameter.
TEST(Marquardt, ParameterWithoutInfluenceMakesTheStepSingular) {
  // R9 closes no loop: its current is 0 and the output does not depend on it. The fast
  // curvature matrix has a zero row and column, the damped system stays singular.
  const ft::Run r = ft::run(
      "uinput in\nr R1 1k in out\nc C1 100n out gnd\nr R9 1k x gnd\nuoutput out\n"
      "param R1 100 100k\nparam R9 100 100k\nfit d.dat dbdeg abs\n",
      {{"d.dat", ft::dbdeg_file(rc22, 25, 10, 100e3)}}, {"-s", "1", "--nosimplex"});
  ASSERT_EQ(r.r.status, 0) << r.r.err;
  EXPECT_NE(r.r.err.find("** Marquardt : Matrix singular (info="), std::string::npos) << r.r.err;
  EXPECT_NE(r.out.find("#It seems that parameter 'R9' has no influence on the fit.\n"
                       "#  Suggestion: disable the 'param R9' instruction.\n"),
            std::string::npos) << r.out;
  EXPECT_NE(r.out.find("#** covariance matrix singular\n"), std::string::npos);
  EXPECT_NE(r.out.find("\n#Best parameter estimates:\n#R1 = "), std::string::npos);
  EXPECT_EQ(r.out.find(" +- "), std::string::npos);
  EXPECT_EQ(r.out.find("Correlation matrix"), std::string::npos);
}

// In this process: a parameter without influence (R9 closes no loop) gives the step a singular
// system, which the step returns with the solver's INFO, the point as it was.
TEST(Marquardt, ParameterWithoutInfluenceEndsTheStepSingular) {
  ft::drop_fit();  // the matrix and plans of a fit before this one
  kt::TempDir dir;
  kt::write_file(dir.file("d.dat"), ft::dbdeg_file(rc22, 25, 10, 100e3));
  lt::load("uinput in\nr R1 1k in out\nc C1 100n out gnd\nr R9 1k x gnd\nuoutput out\n"
           "param R1 100 100k\nparam R9 100 100k\nfit " + dir.file("d.dat") + " dbdeg abs\n");
  setup_count();
  fit_setup();
  in.printtime = 1e9;
  fitprog.t_lastbest = time(nullptr);
  fitpoint p;
  getallparam(&p);
  ssq(&p, SSQ_FIT);
  const fitpoint start = p;
  const marq_outcome end = marquardt(&p);
  EXPECT_EQ(end.end, MARQ_SINGULAR);
  EXPECT_GT(end.info, 0);
  EXPECT_EQ(p.f, start.f);
  EXPECT_EQ(p.par[0], start.par[0]);
  ft::drop_fit();
}

// A curvature matrix without a positive eigenvalue, or with entries that are not finite, is
// singular for the report; one that is not finite gets a warning that the errors cannot be
// estimated and reaches no LAPACK call; no NaN reaches the report.
TEST(Marquardt, CurvatureThatIsZeroOrNotFiniteIsSingular) {
  kt::TempDir dir;
  kt::write_file(dir.file("d.dat"), "100 0.9 -0.1\n1000 0.5 -0.5\n10000 0.1 -0.3\n");
  lt::load("uinput in\nr R1 2.2k in out\nc C1 47n out gnd\nuoutput out\nparam R1 100 100k\n"
           "param C1 1n 1u\nfit " + dir.file("d.dat") + " reim abs\n");
  setup_count();
  fit_setup();
  const struct {
    const char *name;
    double value;
    const char *warning;
  } cases[] = {
      {"zero", 0, ""},  // singular; every parameter is advised as without influence
      {"not a number", NAN,
       "** curvature matrix not finite: the parameter errors cannot be estimated\n"},
      {"infinite", INFINITY,
       "** curvature matrix not finite: the parameter errors cannot be estimated\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    for (double &v : fit_curv) v = c.value;
    FILE *rep = tmpfile();
    ASSERT_NE(rep, nullptr);
    fitprog.reportfp = rep;
    testing::internal::CaptureStderr();
    EXPECT_EQ(eigenanalysis(), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warning);
    rewind(rep);
    std::string text;
    for (int ch; (ch = fgetc(rep)) != EOF;) text += (char)ch;
    fclose(rep);
    EXPECT_EQ(text.find("nan"), std::string::npos) << text;
  }
}

}  // namespace
