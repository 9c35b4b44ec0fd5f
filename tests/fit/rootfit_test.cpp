// Whole fit runs of pole-zero and IIR models: poles, Q and factor recovered from noiseless data
// of closed-form transfer functions, an IIR smoother's coefficient recovered under the DC-gain
// rule from H(e^jwT), and the stability penalty raising the cost of an unstable start by
// exp(4 atan(4 s)).

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <regex>
#include <string>
#include <vector>

#include "fit_util.h"

namespace {

using ft::cplx;
const double PI = ft::PI;


// K / (1 + j f/fp), K = 2.5, fp = 1234 Hz.
cplx one_pole(double f) { return 2.5 / cplx(1, f / 1234.0); }

// K / (1 - (f/f0)^2 + j f/(f0 Q)), K = 0.8, f0 = 3000 Hz, Q = 4.5.
cplx pole_pair(double f) {
  const double x = f / 3000.0;
  return 0.8 / cplx(1 - x * x, x / 4.5);
}

// One-pole smoother y[n] = (1 - c) x[n] + c y[n-1], c = 0.9, at fs = 48 kHz:
// H = (1 - c)/(1 - c e^{-jwT}).
cplx smoother(double f) {
  const double c = 0.9, w = 2 * PI * f / 48000.0;
  return (1 - c) / (1.0 - c * std::exp(cplx(0, -w)));
}

TEST(RootFit, RecoversModelFromNoiselessData) {
  struct Case {
    const char *name, *input;
    cplx (*h)(double);
    double f1, f2;
    std::vector<std::pair<std::string, double>> want;
  } cases[] = {
      {"real pole and factor", "pole 500\nfactor 1\nparam pole0:f 10 100k\nparam factor 0.1 100\n",
       one_pole, 10, 100e3, {{"pole0:f", 1234}, {"factor", 2.5}}},
      {"complex pair with Q, short names",
       "pole 2000 1\nfactor 1\nparam pole:f 100 100k\nparam pole:q 0.1 100\nparam factor 0.1 10\n",
       pole_pair, 100, 30e3, {{"pole0:f", 3000}, {"pole0:q", 4.5}, {"factor", 0.8}}},
      {"IIR smoother, a0 from the DC gain", "iir 48000\na0 0.5\nb1 -0.5\niirdcgain\nparam b1 -0.99 0.5 lin\n",
       smoother, 10, 20e3, {{"b1", -0.9}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const ft::Run r = ft::run(std::string(c.input) + "fit d.dat dbdeg abs\n",
                              {{"d.dat", ft::dbdeg_file(c.h, 31, c.f1, c.f2)}});
    ASSERT_EQ(r.r.status, 0) << r.r.err;
    for (const auto &w : c.want)
      EXPECT_NEAR(ft::fitted(r, w.first), w.second, 1e-4 * std::abs(w.second)) << w.first;
    EXPECT_LT(ft::final_chi2(r), 1e-8);
  }
}

// The rounding after a fit is refused before the fit starts.
// After the fit the coefficients are rounded to integer fractions: each reported fraction n/d
// lies within 1/d of the fitted value, and the swept table is the response of the rounded filter.
TEST(RootFit, CoefficientsAreRoundedAfterTheFit) {
  const ft::Run r = ft::run("iir 48000\na0 0.1\nb1 -0.9\niirround 32767 10\nparam b1 -0.99 0.5 lin\n"
                            "fit d.dat dbdeg abs\n",
                            {{"d.dat", ft::dbdeg_file(smoother, 11, 10, 20e3)}});
  ASSERT_EQ(r.r.status, 0) << r.r.err;
  EXPECT_EQ(r.r.err.find("rounded"), std::string::npos) << "no word of a rounding that does nothing";
  double a0 = 0, b1 = 0;
  int found = 0;
  for (const std::string &l : kt::split_lines(r.r.err)) {
    char name[8];
    double v;
    long n, d;
    if (sscanf(l.c_str(), "** %7s %lg # %ld/%ld", name, &v, &n, &d) != 4) continue;
    ASSERT_GT(d, 0);
    ASSERT_LE(d, 32767);
    const double want = std::string(name) == "a0" ? 0.1 : -0.9;
    EXPECT_LE(std::fabs((double)n / d - want), 1.0 / d + 1e-9) << l;
    (std::string(name) == "a0" ? a0 : b1) = (double)n / d;
    ++found;
  }
  ASSERT_EQ(found, 2) << r.r.err;
  const auto rows = kt::table_rows(r.out);
  ASSERT_FALSE(rows.empty());
  for (const auto &row : rows) {
    const double w = 2 * PI * row[0] / 48000.0;
    const cplx h = a0 / (1.0 + b1 * std::exp(cplx(0, -w)));
    EXPECT_NEAR(row[1], 20 * std::log10(std::abs(h)), 1e-8);
    EXPECT_NEAR(row[2], std::arg(h) * 180 / PI, 1e-7);
  }
}

// H = (a (1 + z^-1))/(1 - 0.88 z^-1), a = 0.06, at fs = 48 kHz: a0 and a1 equal.
cplx equal_a(double f) {
  const cplx z1 = std::exp(cplx(0, -2 * PI * f / 48000.0));
  return 0.06 * (1.0 + z1) / (1.0 - 0.88 * z1);
}

// The cost that the rounding printed for the candidate it kept, from the run's standard output
// `out`: the last line of the search before its sums; NaN when there is none.
double kept_cost(const std::string &out) {
  const size_t sums = out.find("# abssum=");
  if (sums == std::string::npos || sums == 0) return NAN;
  const std::vector<std::string> lines = kt::split_lines(out.substr(0, sums - 1));
  double Da, am, Db, bm, kept;
  if (lines.empty() ||
      sscanf(lines.back().c_str(), "%lf %lf %lf %lf %lf", &Da, &am, &Db, &bm, &kept) != 5)
    return NAN;
  return kept;
}

// a1 tied to a0 by sparam: the rounding scores every candidate with a1 following a0, as the
// run then sets it, so that the filter it keeps, which the table holds, is the best of the tied
// fractions n/D, n/D, m/D over its denominators D = 253 .. 257 (a search here over every n and
// m near the fitted values), and the cost it prints for that candidate is that filter's.
TEST(RootFit, RoundingScoresATiedCoefficientAsTheRunSetsIt) {
  const int n = 30;
  const ft::Run r = ft::run("iir 48k\na0 0.0615\na1 0.0615\nb1 -0.877\niirround 255 2\n"
                            "param a0 0 1 lin\nsparam a1\nparam b1 -0.99 0.5 lin\nfit d.dat dbdeg abs\n",
                            {{"d.dat", ft::dbdeg_file(equal_a, n, 10, 10e3)}});
  ASSERT_EQ(r.r.status, 0) << r.r.err;
  // the best tied filter and its cost (weights 1: the squared distance of the complex values)
  double best = INFINITY, ba = 0, bb = 0;
  for (int D = 253; D <= 257; ++D)
    for (int na = 10; na <= 20; ++na)
      for (int nb = -235; nb <= -215; ++nb) {
        const double a = na * (1.0 / D), b = nb * (1.0 / D);
        double cost = 0;
        for (int i = 0; i < n; ++i) {
          const double f = 10 * std::pow(1e3, (double)i / (n - 1));
          const cplx z1 = std::exp(cplx(0, -2 * PI * f / 48000.0));
          cost += std::norm(a * (1.0 + z1) / (1.0 + b * z1) - equal_a(f));
        }
        if (cost < best) best = cost, ba = a, bb = b;
      }
  EXPECT_NEAR(kept_cost(r.r.out), best, 1e-5 * best);
  const auto rows = kt::table_rows(r.out);
  ASSERT_FALSE(rows.empty());
  for (const auto &row : rows) {
    const cplx z1 = std::exp(cplx(0, -2 * PI * row[0] / 48000.0));
    const cplx h = ba * (1.0 + z1) / (1.0 + bb * z1);
    ASSERT_NEAR(row[1], 20 * std::log10(std::abs(h)), 1e-8) << row[0];
    ASSERT_NEAR(row[2], std::arg(h) * 180 / PI, 1e-7) << row[0];
  }
}

// Under iirdcgain the rounding scores each candidate with a0 from the DC-gain rule, as the run
// then sets it: the cost printed for the candidate kept is that of the filter of the C file, with
// denominators of their own for a and b (a0 then no fraction of them).
TEST(RootFit, RoundingScoresA0OfTheDcGainAsTheRunSetsIt) {
  const int n = 30;
  kt::TempDir dir;
  kt::write_file(dir.file("d.dat"), ft::dbdeg_file(equal_a, n, 10, 10e3));
  kt::write_file(dir.file("t.kex"), "iir 48k\na0 0.0615\na1 0.0615\nb1 -0.877\niirdcgain 1\n"
                                    "iirround 300 255 3 3\nparam a1 0 1 lin\n"
                                    "param b1 -0.99 0.5 lin\nfit d.dat dbdeg abs\ncfile\n");
  const kt::RunResult r =
      kt::run_kex({"-s", "1", "t.kex"}, dir.path(), {{"TAVO_DIR", kt::quiet_tavo_dir()}});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string c = kt::read_file(dir.file("t.c"));
  const double a0 = ft::number_after(c, "static const double a0 = ");
  const double a1 = ft::number_after(c, "static const double a1 = ");
  const double b1 = ft::number_after(c, "static const double b1 = ");
  ASSERT_TRUE(std::isfinite(a0) && std::isfinite(a1) && std::isfinite(b1)) << c;
  EXPECT_NEAR(a0 + a1, 1 + b1, 1e-15);  // a DC gain of 1
  double cost = 0;
  for (int i = 0; i < n; ++i) {
    const double f = 10 * std::pow(1e3, (double)i / (n - 1));
    const cplx z1 = std::exp(cplx(0, -2 * PI * f / 48000.0));
    cost += std::norm((a0 + a1 * z1) / (1.0 + b1 * z1) - equal_a(f));
  }
  EXPECT_NEAR(kept_cost(r.out), cost, 1e-5 * cost) << r.out;
}

// One-pole low-pass at fs = 1 kHz: H = 0.25 / (1 - 0.5 e^{-jwT}).
cplx lowpass_1k(double f) { return 0.25 / (1.0 - 0.5 * std::exp(cplx(0, -2 * PI * f / 1000.0))); }

// Gain (dB) and phase (degrees) of the filter y[k] = a0 x[k] - b1 y[k-1] at fs = 1 kHz as the
// maximal-input table measures them: driven from rest by round(amp sin(w k)), k = 0 .. N, and
// correlated with sin and cos over the second half, in floating point.
void one_pole_measured(double a0, double b1, double f, double amp, double *db, double *deg) {
  const double fs = 1000;
  const int N = (int)(8 * fs / f), K0 = (int)(4 * fs / f);
  double y = 0, C = 0, S = 0;
  for (int k = 0; k <= N; ++k) {
    const double s = std::sin(2 * PI * f * k / fs), co = std::cos(2 * PI * f * k / fs);
    y = a0 * (double)std::llround(amp * s) - b1 * y;
    if (k >= K0) C += y * co, S += y * s;
  }
  const double norm = amp * (N - K0 + 1) / 2;
  *db = 20 * std::log10(std::hypot(C / norm, S / norm));
  *deg = std::atan2(C / norm, S / norm) * 180 / PI;
}

// The maximal-input table simulates the filter the run ends with: after rounding, its gain and
// phase are the rounded filter's own response; after a fit without rounding the given fractions
// are out of date and no table is written.
TEST(RootFit, MaximalInputFollowsTheFittedFilter) {
  const struct {
    const char *name, *a0, *round;
    bool table;
  } cases[] = {{"rounded after the fit", "64/256", "iirround 1024 0\n", true},
               {"fitted without rounding", "64/256", "", false},
               // a0 alone is above the bound 1: every denominator from 1 up exceeds it
               {"rounding refused: no denominator within the bound", "2/1", "iirround 1 0\n", false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    kt::TempDir dir;
    kt::write_file(dir.file("d.dat"), ft::dbdeg_file(lowpass_1k, 11, 20, 450));
    kt::write_file(dir.file("t.kex"), std::string("iir 1000\na0 ") + c.a0 + "\nb1 -192/256\n" + c.round +
                                          "param b1 -0.99 0.5 lin\nfreq lin 50 450 4\niirmax\n"
                                          "fit d.dat dbdeg abs\n");
    const kt::RunResult r = kt::run_kex({"-s", "1", "t.kex"}, dir.path(), {{"TAVO_DIR", kt::quiet_tavo_dir()}});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string table = kt::file_exists(dir.file("t.iirmax")) ? kt::read_file(dir.file("t.iirmax")) : "";
    if (!c.table) {
      EXPECT_TRUE(std::regex_search(r.err, std::regex("\\*\\* iirmax: b\\[1\\] = -?0\\.[0-9]+ is not its integer "
                                                     "fraction -192/256 \\(changed by the fit\\); no table\n")))
          << r.err;
      if (c.a0 != std::string("64/256")) {
        EXPECT_NE(r.err.find("** iirround: no denominator keeps the numerators within the bounds; "
                             "coefficients kept\n"),
                  std::string::npos)
            << r.err;
      }
      EXPECT_EQ(table, "");
      continue;
    }
    // the rounded coefficients from their result lines
    double a0 = NAN, b1 = NAN;
    for (const std::string &l : kt::split_lines(r.err)) {
      char name[8];
      double v;
      long n, d;
      if (sscanf(l.c_str(), "** %7s %lg # %ld/%ld", name, &v, &n, &d) == 4 && d > 0)
        (std::string(name) == "a0" ? a0 : b1) = (double)n / d;
    }
    ASSERT_FALSE(std::isnan(a0) || std::isnan(b1)) << r.err;
    EXPECT_NEAR(b1, -0.5, 1.0 / 1024);
    const auto rows = kt::table_rows(table);
    ASSERT_EQ(rows.size(), 5u) << table;
    const double E = ft::number_after(table, "# Estimated maximal input signal = ");
    for (const auto &row : rows) {
      SCOPED_TRACE(row[0]);
      double db, deg;
      one_pole_measured(a0, b1, row[0], E, &db, &deg);
      EXPECT_NEAR(row[3], db, 2e-3);
      EXPECT_NEAR(row[4], deg, 2e-2);
    }
  }
}

TEST(RootFit, IirReportGivesSamplingFrequency) {
  const ft::Run r = ft::run("iir 48000\na0 0.1\nb1 -0.9\nparam b1 -0.99 0.5 lin\nfit d.dat dbdeg abs\n",
                            {{"d.dat", ft::dbdeg_file(smoother, 11, 10, 20e3)}}, {"-s", "1", "--nofit"});
  ASSERT_EQ(r.r.status, 0) << r.r.err;
  EXPECT_NE(r.r.out.find("\nSampling frequency = 48000 Hz\n"), std::string::npos);
}

TEST(RootFit, NegativePoleFrequencyIsWarned) {
  const ft::Run r = ft::run("pole -1234\nfactor 1\nparam factor 0.1 100\nfit d.dat dbdeg abs\n",
                            {{"d.dat", ft::dbdeg_file(one_pole, 11, 10, 100e3)}}, {"-s", "1", "--nofit"});
  ASSERT_EQ(r.r.status, 0) << r.r.err;
  EXPECT_NE(r.r.err.find("Careful: pole0 is at NEGATIVE frequency -1234"), std::string::npos) << r.r.err;
}

// An unstable start: b1 = -1.2 puts the denominator's root at z = 1.2, 0.3 beyond the limit 0.9.
TEST(RootFit, StabilityPenaltyRaisesCostOfUnstableStart) {
  const std::string model = "iir 48000\na0 0.1\nb1 -1.2\nparam b1 -1.5 1 lin\n";
  const std::string data = ft::dbdeg_file(smoother, 11, 10, 20e3);
  const std::vector<std::string> args = {"-s", "1", "--nofit"};
  const ft::Run plain = ft::run(model + "fit d.dat dbdeg abs\n", {{"d.dat", data}}, args);
  const ft::Run stab = ft::run(model + "iirstab 0.9\nfit d.dat dbdeg abs\n", {{"d.dat", data}}, args);
  ASSERT_EQ(plain.r.status, 0) << plain.r.err;
  ASSERT_EQ(stab.r.status, 0) << stab.r.err;
  const double chi2 = ft::final_chi2(plain);
  const double unmod = ft::number_after(stab.r.out, " unmod.=");
  EXPECT_NEAR(unmod, chi2, 1e-5 * chi2);
  const double p = std::exp(4 * std::atan(4 * 0.3));
  EXPECT_NEAR(ft::final_chi2(stab), p + (p + 1) * chi2, 1e-5 * (p + (p + 1) * chi2));
}

// The same start inside the limit costs nothing more.
TEST(RootFit, StabilityPenaltyIsZeroForStableFilter) {
  const std::string model = "iir 48000\na0 0.1\nb1 -0.8\nparam b1 -1.5 1 lin\n";
  const std::string data = ft::dbdeg_file(smoother, 11, 10, 20e3);
  const std::vector<std::string> args = {"-s", "1", "--nofit"};
  const ft::Run plain = ft::run(model + "fit d.dat dbdeg abs\n", {{"d.dat", data}}, args);
  const ft::Run stab = ft::run(model + "iirstab 0.9\nfit d.dat dbdeg abs\n", {{"d.dat", data}}, args);
  ASSERT_EQ(stab.r.status, 0) << stab.r.err;
  EXPECT_EQ(ft::final_chi2(stab), ft::final_chi2(plain));
  EXPECT_EQ(stab.r.out.find(" unmod.="), std::string::npos);
}

}  // namespace
