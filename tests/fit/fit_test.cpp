// Whole fit runs: parameters recovered from noiseless data of known circuits, a noisy RLC fit
// with its errors and correlations against SciPy's least_squares, reproducible runs from a
// seed, the status, report and log lines with their limit marks, the report's errors,
// correlations and eigen-analysis advice against closed forms, and the cost raised by the
// minnoise, mininput and minmargin constraints as their formulas say.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "fit_util.h"
#include "core/records.h"

namespace {

using ft::cplx;
const double PI = ft::PI;


cplx rc22(double f) { return 1.0 / cplx(1, 2 * PI * f * 2200 * 100e-9); }

// R1 = 2.2k in series, R2 = 10k parallel C1 = 47n to ground.
cplx rrc(double f) {
  const cplx zp = 10e3 / cplx(1, 2 * PI * f * 10e3 * 47e-9);
  return zp / (2200.0 + zp);
}

const char *const RC = "uinput in\nr R1 1k in out\nc C1 100n out gnd\nuoutput out\n";

TEST(Fit, RecoversNoiselessParameters) {
  struct Case {
    const char *name, *input;
    cplx (*h)(double);
    std::vector<std::pair<std::string, double>> want;
  } cases[] = {
      {"RC low-pass", "uinput in\nr R1 1k in out\nc C1 100n out gnd\nuoutput out\nparam R1 100 100k\n",
       rc22, {{"R1", 2200}}},
      {"two parameters and an rparam dependent",
       "uinput in\nr R1 1k in out\nc C1 10n out gnd\nr R2 5k out gnd\nuoutput out\n"
       "param R1 100 100k\nrparam R2 2.2e7\nparam C1 1n 1u\n",
       rrc, {{"R1", 2200}, {"C1", 47e-9}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const ft::Run r = ft::run(std::string(c.input) + "fit d.dat dbdeg abs\n",
                              {{"d.dat", ft::dbdeg_file(c.h, 25, 10, 100e3)}});
    ASSERT_EQ(r.r.status, 0) << r.r.err;
    for (const auto &w : c.want) EXPECT_NEAR(ft::fitted(r, w.first), w.second, 1e-4 * w.second) << w.first;
    EXPECT_LT(ft::final_chi2(r), 1e-8);
  }
}

// Status lines of a run's report (the "#" lines with a status word).
std::vector<std::string> status_lines(const std::string &out) {
  std::vector<std::string> res;
  static const std::regex status("^# +[0-9]+ +(Start|Splx|Sout|Marqf|Marqt|Line|Moutf|Moutt|Final) .*");
  for (const std::string &l : kt::split_lines(out))
    if (std::regex_match(l, status)) res.push_back(l);
  return res;
}

TEST(Fit, SameSeedSameRun) {
  const std::string input =
      "uinput in\nr R1 1k in out\nc C1 10n out gnd\nr R2 5k out gnd\nuoutput out\n"
      "param R1 100 100k\nrparam R2 2.2e7\nparam C1 1n 1u\nfit d.dat dbdeg abs\n";
  const std::map<std::string, std::string> files{{"d.dat", ft::dbdeg_file(rrc, 25, 10, 100e3, 0.01)}};  // no exact fit: the cycles go on
  const ft::Run a = ft::run(input, files, {"-s", "5"});
  const ft::Run b = ft::run(input, files, {"-s", "5"});
  const ft::Run c = ft::run(input, files, {"-s", "6"});
  ASSERT_EQ(a.r.status, 0) << a.r.err;
  const auto sa = status_lines(a.out);
  ASSERT_GT(sa.size(), 5u);
  EXPECT_EQ(sa, status_lines(b.out));
  EXPECT_NE(sa, status_lines(c.out));
  // The log lines agree up to the date that ends them.
  const std::string key = "t.kex \" 5 ";
  ASSERT_NE(a.log.find(key), std::string::npos) << a.log;
  EXPECT_EQ(a.log.substr(0, a.log.find(key)), b.log.substr(0, b.log.find(key)));
}

TEST(Fit, StatusReportAndLogLines) {
  struct Case {
    const char *name, *param;
    char mark;             // limit character of the final value
    const char *reportmark;
    double value, tol;     // final value and its relative tolerance
  } cases[] = {
      {"inside", "param R1 100 100k", ' ', "", 2200, 1e-4},
      {"pinned above its maximum", "param R1 100 1.5k", '^', "> MAX", 1500, 0.1},
      {"pinned below its minimum", "param R1 3k 10k", '_', "< MIN", 3000, 0.1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const ft::Run r = ft::run(std::string(RC) + c.param + "\nfit d.dat dbdeg abs\n",
                              {{"d.dat", ft::dbdeg_file(rc22, 25, 10, 100e3)}});
    ASSERT_EQ(r.r.status, 0) << r.r.err;
    const auto lines = status_lines(r.out);
    ASSERT_GE(lines.size(), 2u);
    // The header, then "Start" with the start value (1k is inside every range here but the
    // last, which moved it to 3k).
    EXPECT_NE(r.out.find("\n#  nfunc  Stat     chi^2         R1 \n#      1 Start "), std::string::npos);
    EXPECT_TRUE(std::regex_match(lines.front(), std::regex("#      1 Start  *[0-9.e+-]+  +(1000 |3k[_ ]) Start")))
        << lines.front();
    const std::regex final(std::string("#  *([0-9]+) Final  *[0-9.e+-]+  +[0-9.]+k") +
                           (c.mark == '^' ? "\\^" : std::string(1, c.mark)) + "  ");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines.back(), m, final)) << lines.back();
    EXPECT_NEAR(ft::fitted(r, "R1"), c.value, c.tol * c.value);
    EXPECT_NE(r.out.find(std::string(" ") + c.reportmark + "\n#\n#Final chi^2="), std::string::npos)
        << r.out;
    // One log line: cost, evaluations, "Final", the value with its mark, the command line and
    // the seed with the date.
    const std::regex log(std::string(" *[0-9.e+-]+ +") + m[1].str() + " Final  *[0-9.]+k" +
                         (c.mark == '^' ? "\\^" : std::string(1, c.mark)) +
                         "\"[^\"]*kex -s 1 t.kex \" 1 [A-Z][a-z][a-z] .*\n");
    EXPECT_TRUE(std::regex_match(r.log, log)) << r.log;
  }
}

TEST(Fit, NofitWritesStartAndReportOnly) {
  const ft::Run r = ft::run(std::string(RC) + "param R1 100 100k\nfit d.dat dbdeg abs\n",
                            {{"d.dat", ft::dbdeg_file(rc22, 25, 10, 100e3)}}, {"-s", "1", "--nofit"});
  ASSERT_EQ(r.r.status, 0) << r.r.err;
  EXPECT_EQ(status_lines(r.out).size(), 1u);
  EXPECT_EQ(r.log, "");
  EXPECT_NEAR(ft::fitted(r, "R1"), 1000, 1e-12);
}

TEST(Fit, RandomStartStaysInsideTheLimits) {
  const ft::Run r = ft::run(std::string(RC) + "param R1 2k 2.5k\nfit d.dat dbdeg abs\n",
                            {{"d.dat", ft::dbdeg_file(rc22, 25, 10, 100e3)}},
                            {"-s", "1", "--random", "--nofit"});
  ASSERT_EQ(r.r.status, 0) << r.r.err;
  const double v = ft::fitted(r, "R1");
  EXPECT_GT(v, 2000);
  EXPECT_LT(v, 2500);
}

// Annealing or random search runs first, then COBYLA, which is refused with a minmargin
// constraint; the cycles follow.
TEST(Fit, OptimisersInTheOrderOfTheDriver) {
  const std::string follower =
      "uinput in 0\nop U1 GENERIC in out out a0=1e5 gbw=1M\nr RL 1k out gnd\nuoutput out\n"
      "param RL 100 10k\n";
  struct Case {
    const char *name, *constraint;
    std::vector<std::string> args, words, seen, absent;
    int status;
  } cases[] = {
      {"annealing, then the Powell refusal", "minmargin U1 45\n", {"--dsa", "--powell"},
       {"Start", "Dinit", "D_T0"}, {"\n*** Error: Sorry, Powell with minmargin not implemented yet\n"},
       {"** COBYLA", "not available"}, 1},
      {"random search, COBYLA", "", {"--crs", "--powell"}, {"Start", "Cinit", "Pout", "Final"},
       {"** Option 'use Powell (COBYLA)' set."}, {"Simulated", "Controlled", "not available"}, 0},
      {"neither without their options", "", {"--nomarq"}, {"Start", "Final"}, {}, {"not available"}, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"-s", "1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ft::Run r = ft::run(follower + c.constraint + "fit d.dat abs abs\n",
                              {{"d.dat", "100 1\n1000 1\n"}}, args);
    EXPECT_EQ(r.r.status, c.status) << r.r.err;
    // the status words on standard output, in order, and none of the other optimiser
    const std::string out = r.r.out;
    size_t at = 0;
    for (const std::string &w : c.words) {
      at = out.find(" " + w + " ", at);
      ASSERT_NE(at, std::string::npos) << w << "\n" << out;
    }
    for (const char *w : {" Dinit ", " Cinit "}) {
      if (std::find(c.words.begin(), c.words.end(), std::string(w).substr(1, 5)) == c.words.end()) {
        EXPECT_EQ(out.find(w), std::string::npos) << w;
      }
    }
    at = 0;
    for (const std::string &w : c.seen) {
      at = r.r.err.find(w, at);
      ASSERT_NE(at, std::string::npos) << w << "\n" << r.r.err;
    }
    for (const std::string &w : c.absent) EXPECT_EQ(r.r.err.find(w), std::string::npos) << r.r.err;
  }
}

// ---- noisy RLC data against SciPy -----------------------------------------------------------

// Rs = 50 in series with L1, C1 into R1 to ground; H = R1 / (Rs + R1 + jwL1 + 1/(jwC1)).
cplx rlc(double f, double r1, double l1, double c1) {
  const double w = 2 * PI * f;
  return r1 / (cplx(50 + r1, w * l1) + 1.0 / cplx(0, w * c1));
}

// Numbers of a report line "#name = value +- error (pct%) " in the output file: the value and
// the percentage; false when absent.
bool report_error(const ft::Run &r, const std::string &name, double *value, double *pct) {
  const std::regex line("\n#" + name + " = +([0-9.e+-]+) \\+- [^ ]+ \\(([0-9.e+-]+)%\\) ");
  std::smatch m;
  if (!std::regex_search(r.out, m, line)) return false;
  *value = std::stod(m[1].str());
  *pct = std::stod(m[2].str());
  return true;
}

// Correlation of row `row` and column `col` (0-based, col < row) from the report's matrix.
double report_corr(const ft::Run &r, const std::string &rowname, int col) {
  const std::regex line("\n# +" + rowname + " +((?:[-0-9.e+]+ +)+)\n");
  std::smatch m;
  if (!std::regex_search(r.out, m, line)) return NAN;
  std::istringstream in(m[1].str());
  double v = NAN;
  for (int k = 0; k <= col; ++k) in >> v;
  return v;
}

TEST(Fit, NoisyRlcAgreesWithScipyLeastSquares) {
  std::mt19937_64 gen(42);
  std::normal_distribution<double> noise(0, 0.003);
  std::string data;
  for (int i = 0; i < 40; ++i) {
    const double f = 200 * std::pow(150.0, i / 39.0);
    const cplx h = rlc(f, 470, 22e-3, 220e-9);
    const double re = h.real() + noise(gen), im = h.imag() + noise(gen);
    data += ft::exact(f) + " " + ft::exact(re) + " " + ft::exact(im) + "\n";
  }
  // The same model and residuals, fitted by SciPy in the same logarithmic coordinates, with
  // relative errors exp(sigma) - 1 and the correlations (L1, R1), (C1, R1), (C1, L1).
  std::vector<ft::LsqPoint> pts;
  for (const std::string &line : kt::split_lines(data)) {
    std::istringstream is(line);
    double f, re, im;
    is >> f >> re >> im;
    pts.push_back({f, 2, cplx(re, im)});
  }
  const ft::LsqResult ref = ft::scipy_least_squares(
      pts, {{"R1", false, 470}, {"L1", false, 22e-3}, {"C1", false, 220e-9}},
      "R1 / (50 + R1 + 2j * np.pi * f * L1 + 1 / (2j * np.pi * f * C1))");
  const double want[9] = {ref.value[0], ref.value[1], ref.value[2],
                          100 * ref.err[0], 100 * ref.err[1], 100 * ref.err[2],
                          ref.corr[1][0], ref.corr[2][0], ref.corr[2][1]};
  const char *names[3] = {"R1", "L1", "C1"};
  struct Case {
    const char *name;
    std::vector<std::string> args;
    const char *derivs;  // kind named by the correlation matrix
    double corrtol;      // true derivatives add the residuals' second derivatives
  } cases[] = {
      {"simplex and Marquardt", {"-s", "1"}, "fast", 2e-5},
      {"Marquardt alone", {"-s", "1", "--nosimplex"}, "fast", 2e-5},
      {"Marquardt alone with true derivatives", {"-s", "1", "--nosimplex", "--truederivs"}, "true", 1e-3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const ft::Run r = ft::run(
        "uinput in\nr Rs 50 in a\nl L1 10m a b\nc C1 100n b out\nr R1 1k out gnd\nuoutput out\n"
        "param R1 10 100k\nparam L1 1m 1\nparam C1 1n 10u\nfit d.dat reim abs\n",
        {{"d.dat", data}}, c.args);
    ASSERT_EQ(r.r.status, 0) << r.r.err;
    for (int i = 0; i < 3; ++i) {
      double v, pct;
      ASSERT_TRUE(report_error(r, names[i], &v, &pct)) << r.out;
      EXPECT_NEAR(v, want[i], 1e-4 * want[i]) << names[i];
      // three digits printed
      EXPECT_NEAR(pct, want[3 + i], 6e-3 * want[3 + i] + c.corrtol * 100) << names[i];
    }
    EXPECT_NE(r.out.find(std::string("#Correlation matrix (using ") + c.derivs + " derivatives):\n"
                         "#            R1      L1      C1 \n#     R1       1 \n"),
              std::string::npos) << r.out;
    EXPECT_NEAR(report_corr(r, "L1", 0), want[6], 6e-4 + c.corrtol);
    EXPECT_NEAR(report_corr(r, "C1", 0), want[7], 6e-4 + c.corrtol);
    EXPECT_NEAR(report_corr(r, "C1", 1), want[8], 6e-4 + c.corrtol);
    // All three pairs exceed 0.95: listed with five digits, |r| descending.
    const size_t at = r.out.find("\n#Strong correlations exist between:\n");
    ASSERT_NE(at, std::string::npos) << r.out;
    const std::vector<std::string> lines = kt::split_lines(r.out.substr(at + 1));
    ASSERT_GE(lines.size(), 5u);
    const std::pair<std::string, double> pairs[] = {
        {"#L1 and R1 : ", want[6]}, {"#C1 and R1 : ", want[7]}, {"#C1 and L1 : ", want[8]}};
    for (const auto &p : pairs) {
      const auto it = std::find_if(lines.begin() + 1, lines.begin() + 4,
                                   [&](const std::string &l) { return l.rfind(p.first, 0) == 0; });
      ASSERT_NE(it, lines.begin() + 4) << p.first << "\n" << r.out;
      EXPECT_NEAR(std::stod(it->substr(p.first.size())), p.second, 1e-5 + c.corrtol) << p.first;
    }
    for (int k = 1; k < 3; ++k)
      EXPECT_GE(std::fabs(ft::number_after(lines[k], " : ")), std::fabs(ft::number_after(lines[k + 1], " : ")));
    EXPECT_EQ(lines[4], "#");
  }
}

// ---- report --------------------------------------------------------------------------------

TEST(FitReport, OneParameterErrorAgainstTheClosedForm) {
  // |H| of the RC low-pass (C1 = 100n) with R1 fitted in logarithmic coordinates to magnitudes
  // off by +-a: J_k = d|H|/d ln R1 = -x^2/(1 + x^2)^1.5 with x = w R1 C1, alpha = sum J_k^2,
  // sigma = sqrt(chi^2/(n - 1)/alpha) at the fitted R1, rel = exp(sigma) - 1.
  struct Case {
    const char *name;
    double a;
    bool factor;  // rel >= 0.5 prints "*/ 1 + rel", else "+- rel v (100 rel %)"
  } cases[] = {{"small errors", 0.002, false}, {"large errors", 0.5, true}};
  const double fs[] = {300, 500, 700, 1000, 1500, 2000};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto mag = [](double f, double r) { return 1 / std::sqrt(1 + std::pow(2 * PI * f * r * 100e-9, 2)); };
    std::string data;
    std::vector<double> y;
    for (int k = 0; k < 6; ++k) {
      y.push_back(std::max(0.05, mag(fs[k], 2200) + (k % 2 ? c.a : -c.a) * (k < 3 ? 1 : 0.5)));
      data += ft::exact(fs[k]) + " " + ft::exact(y.back()) + "\n";
    }
    const ft::Run r = ft::run(std::string(RC) + "param R1 100 100k\nfit d.dat abs abs\n", {{"d.dat", data}},
                              {"-s", "1", "--fastderivs"});
    ASSERT_EQ(r.r.status, 0) << r.r.err;
    const double rv = ft::fitted(r, "R1");
    double chi2 = 0, alpha = 0;
    for (int k = 0; k < 6; ++k) {
      const double x = 2 * PI * fs[k] * rv * 100e-9, j = -x * x / std::pow(1 + x * x, 1.5);
      chi2 += std::pow(mag(fs[k], rv) - y[k], 2);
      alpha += j * j;
    }
    const double rel = std::exp(std::sqrt(chi2 / 5 / alpha)) - 1;
    ASSERT_EQ(rel >= 0.5, c.factor) << rel;
    if (c.factor) {
      const size_t at = r.out.find("\n#R1 = ");
      ASSERT_NE(at, std::string::npos) << r.out;
      const std::string line = r.out.substr(at + 1, r.out.find('\n', at + 1) - at - 1);
      ASSERT_NE(line.find(" */ "), std::string::npos) << line;
      EXPECT_NEAR(ft::number_after(line, " */ "), 1 + rel, 1e-3 * (1 + rel)) << line;
    } else {
      double v, pct;
      ASSERT_TRUE(report_error(r, "R1", &v, &pct)) << r.out;
      EXPECT_NEAR(pct, 100 * rel, 6e-3 * 100 * rel);
    }
    EXPECT_EQ(r.out.find("Correlation matrix"), std::string::npos);
    EXPECT_EQ(r.out.find("Strong correlations"), std::string::npos);
  }
}

TEST(FitReport, CancellingParametersGetTheAdviceAndNoErrors) {
  // R1 and R2 in series at equal values act only through their sum: the curvature matrix is
  // [[a, a], [a, a]], its normalised smallest eigenvalue 0 with the eigenvector (1, -1).
  const ft::Run r = ft::run(
      "uinput in\nr R1 1k in x\nr R2 1k x out\nc C1 100n out gnd\nuoutput out\n"
      "param R1 100 100k\nparam R2 100 100k\nfit d.dat dbdeg abs\n",
      {{"d.dat", ft::dbdeg_file(rc22, 25, 10, 100e3)}}, {"-s", "1", "--nofit"});
  ASSERT_EQ(r.r.status, 0) << r.r.err;
  const std::regex advice(
      "#It seems that the following parameters are strongly correlated:\n"
      "#  R1\\((1|-1)\\) R2\\((1|-1)\\) \n"
      "#  Suggestion: Fix one of them or try: \\(after the 'param R1' instruction\\)\n"
      "#  rparam R2 \\[1000k\\]\n");  // R1 R2 in the four-digit form
  EXPECT_TRUE(std::regex_search(r.out, advice)) << r.out;
  EXPECT_NE(r.out.find("#** covariance matrix singular\n"), std::string::npos) << r.out;
  EXPECT_TRUE(std::regex_search(
      r.out, std::regex("#Best parameter estimates:\n#R1 = +(1000|999\\.9999999999[0-9]*) \n"
                        "#R2 = +(1000|999\\.9999999999[0-9]*) \n#\n#Final chi\\^2=")))
      << r.out;
  EXPECT_EQ(r.out.find("Correlation matrix"), std::string::npos);
  // The eigenvectors go into the report only.
  EXPECT_NE(r.out.find("#Eigenvectors:\n# Eval = "), std::string::npos);
  EXPECT_EQ(r.r.out.find("Eigenvectors"), std::string::npos);
}

// ---- constraints ------------------------------------------------------------------------------

// Penalty form of the constraints.
double lfunc(double v) {
  return v < 1 ? std::exp(2 - 2 / v) : 2 * std::log(v * v + 1) - 2 * std::log(2.0) + 1;
}

// A value written by uform ("%g <prefix>V") back as a number.
double volts(const std::string &text) {
  char *end;
  double v = std::strtod(text.c_str(), &end);
  while (*end == ' ') ++end;
  const std::string pre = "fpnum";
  const double scale[] = {1e-15, 1e-12, 1e-9, 1e-6, 1e-3};
  const size_t k = pre.find(*end);
  return k == std::string::npos ? v : v * scale[k];
}

TEST(FitConstraints, MinnoiseOnAResistorDivider) {
  const double fourkt = 5.52264e-23 * (25 + 273.16);
  const double rms = std::sqrt(fourkt * 5e3 * (1000 - 100));  // R1 || R2 = 5k over 100..1000 Hz
  struct Case {
    const char *name;
    double target, chi2;
  } cases[] = {
      {"target met", 2 * rms, 0},
      {"rms twice the target", rms / 2, lfunc(2 * std::log(2.0)) / 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const ft::Run r = ft::run(
        "uinput in 0\nr R1 10k in out\nr R2 10k out gnd\nuoutput out\nnoisy all\n"
        "param R1 1k 100k\nminnoise out 100 1000 " + ft::exact(c.target) + "\nfit d.dat abs abs\n",
        {{"d.dat", "50 0.5\n100 0.5\n300 0.5\n700 0.5\n1000 0.5\n5000 0.5\n"}},
        {"-s", "1", "--nofit"});
    ASSERT_EQ(r.r.status, 0) << r.r.err;
    const size_t at = r.r.out.find("rms noise=");
    ASSERT_NE(at, std::string::npos) << r.r.out;
    EXPECT_NEAR(volts(r.r.out.substr(at + 10)), rms, 1e-5 * rms);
    EXPECT_NEAR(ft::final_chi2(r), c.chi2, 1e-5 * c.chi2 + 1e-20);
    EXPECT_NE(r.r.err.find("'minnoise' aiming for"), std::string::npos);
    EXPECT_NE(r.r.err.find("in bandwidth 900 Hz (4 points)"), std::string::npos) << r.r.err;
  }
}

TEST(FitConstraints, MininputRaisesTheCost) {
  // A follower with a nearly ideal gain into 1k: the largest input at f is the smallest of
  // umax = 10 V, imax RL = 5 V and sr/(2 pi f).
  const double sr = 1e6;
  const double fs[] = {1e3, 1e4, 1e5};
  double s = 0;
  for (double f : fs) s += std::log(8 / std::min({10.0, 5.0, sr / (2 * PI * f)}));
  const double l = lfunc(2 * s);
  const ft::Run r = ft::run(
      "uinput in\nop U1 GENERIC in out out a0=1e12 gbw=1e18 umax=10 imax=5m sr=1e6\nr RL 1k out gnd\n"
      "uoutput out\nparam RL 100 10k\nmininput 1k 100k 8\nfit d.dat abs abs\n",
      {{"d.dat", "100 1\n1000 1\n10000 1\n100000 1\n"}}, {"-s", "1", "--nofit"});
  ASSERT_EQ(r.r.status, 0) << r.r.err;
  EXPECT_NE(r.r.err.find("Information: 3 data points in 'mininput/minsignal' frequency range, value = 8"),
            std::string::npos) << r.r.err;
  EXPECT_NEAR(ft::final_chi2(r), l, 1e-5 * l);
  EXPECT_NE(r.r.out.find(" with mininput pen.="), std::string::npos);
}

TEST(FitConstraints, MinmarginRaisesTheCost) {
  // A follower with one pole: the loop gain crosses 0 dB once, with the margin
  // 180 - atan(sqrt(a0^2 - 1)) degrees.
  const double a0 = 1e5;
  const double margin = 180 - std::atan(std::sqrt(a0 * a0 - 1)) * 180 / PI;
  const double u = 100 - margin;
  const ft::Run r = ft::run(
      "uinput in 0\nop U1 GENERIC in out out a0=1e5 gbw=1M\nr RL 1k out gnd\n"
      "uoutput out\nparam RL 100 10k\nminmargin U1 100\nfit d.dat abs abs\n",
      {{"d.dat", "100 1\n1000 1\n"}}, {"-s", "1", "--nofit"});
  ASSERT_EQ(r.r.status, 0) << r.r.err;
  const double chi2 = ft::final_chi2(r), unmod = ft::number_after(r.r.out, "unmod.=");
  EXPECT_NEAR(chi2, u + (u + 1) * unmod, 1e-3);
  EXPECT_NE(r.r.out.find(" with minmargin pen.="), std::string::npos);
}

}  // namespace
