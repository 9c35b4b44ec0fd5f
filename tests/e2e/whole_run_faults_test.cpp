// Whole runs at the edges of the fit: a global search that can no longer improve, costs that are
// not finite, a cost above every fixed mark, and an integer rounding with a large data file. Each
// run ends, without an assertion or a signal, in exit status 0 with finite numbers (and the
// warning that says how a search ended) or in status 1 with its message.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "test_util.h"

namespace {

using cplx = std::complex<double>;
constexpr double PI = 3.14159265358979323846;

// An RC low-pass, R = 1k or fitted, C = 100n, the voltage at out fitted to d.dat.
std::string rc_fit(const std::string &range) {
  return "uinput in\nr r1 1k in out\nc c1 100n out gnd\nuoutput out\nparam r1 " + range +
         "\nfit d.dat dbdeg abs\n";
}

// "f dB degrees" lines of h at n frequencies from f1 to f2, logarithmically spaced, with `digits`
// significant digits; `tail(k)` is appended to line k.
template <class H, class Tail>
std::string db_deg_lines(int n, double f1, double f2, int digits, H h, Tail tail) {
  std::string text;
  char line[160];
  for (int k = 0; k < n; ++k) {
    const double f = f1 * std::pow(f2 / f1, (double)k / (n - 1));
    const cplx v = h(f);
    snprintf(line, sizeof line, "%.*g %.*g %.*g%s\n", digits, f, digits,
             20 * std::log10(std::abs(v)), digits, std::arg(v) * 180 / PI, tail(k).c_str());
    text += line;
  }
  return text;
}

// The RC low-pass with its corner at 1 kHz: R = 1/(2 pi f0 C) = 1591.549... Ohm for C = 100n.
cplx rc_1k(double f) { return 1.0 / cplx(1, f / 1000); }

// The IIR filter (0.1 + 0.2 z^-1 - 0.0669 z^-2)/(1 - 0.5 z^-1) at 48 kHz.
cplx iir_48k(double f) {
  const cplx zi = std::exp(cplx(0, -2 * PI * f / 48000));
  return (0.1 + 0.2 * zi - 0.0669 * zi * zi) / (1.0 - 0.5 * zi);
}

std::string no_tail(int) { return ""; }

// Eight points of the 1 kHz low-pass.
std::string rc_data() { return db_deg_lines(8, 100, 10000, 6, rc_1k, no_tail); }

struct WholeRunCase {
  const char *name;
  std::string input;                 // f.kex
  std::string data;                  // d.dat
  std::vector<std::string> args;     // options before the file names
  int status;                        // 0 or 1
  std::string message;               // a line of standard error that must appear
  double r1;                         // the fitted r1 in Ohm, when not 0
};

// The value of a report line "r1 =  1.5915494309k +- ...": a number with an SI prefix.
double reported_value(const std::string &out, const std::string &name) {
  std::string key = "\n";
  key += name;
  key += " = ";
  const size_t at = out.find(key);
  if (at == std::string::npos) return NAN;
  const char *s = out.c_str() + at + key.size();
  char *end;
  double v = strtod(s, &end);
  switch (*end) {
    case 'k': v *= 1e3; break;
    case 'M': v *= 1e6; break;
    case 'm': v *= 1e-3; break;
    case 'u': v *= 1e-6; break;
    default: break;
  }
  return v;
}

TEST(WholeRunFaults, EachRunEndsWithFiniteNumbersOrItsMessage) {
  const std::string iir_fit =
      "iir 48k\na0 0.1\na1 0.2\na 2 -66.9m\nb1 -0.5\nparam a2 4.9e-324 1e300 lin\n"
      "fit d.dat dbdeg rel\n";
  // one point of weight 0: 0 times an infinite residual is not a number
  const std::string iir_data =
      db_deg_lines(8, 100, 10000, 6, iir_48k, [](int k) { return std::string(k == 3 ? " 0" : ""); });
  // weights of 1e300 on 2 of 40 exact points: costs near the largest double
  const std::string heavy40 = db_deg_lines(
      40, 10, 1e5, 17, rc_1k, [](int k) { return std::string(k == 5 || k == 30 ? " 1e300" : " 1"); });
  // one exact point at the corner with weight 1e120: a cost far above 9e99 at the start
  char corner[96];
  snprintf(corner, sizeof corner, "1000 %.17g -45 1e120\n", 20 * std::log10(std::sqrt(0.5)));
  // 2^15 x 2^5 = 2^20 rounding candidates, each scored over 201 points
  std::string many = "iir 48k\n";
  char coef[32];
  for (int i = 0; i < 15; ++i) {
    snprintf(coef, sizeof coef, "a%d 0.01\n", i);
    many += coef;
  }
  for (int j = 1; j <= 5; ++j) {
    snprintf(coef, sizeof coef, "b%d 0.01\n", j);
    many += coef;
  }
  many += "param a0 0.001 1\niirround 1000 0\nfit d.dat dbdeg abs\n";
  const std::string iir201 = db_deg_lines(
      201, 10, 20000, 8, [](double f) { return (0.1 + 0.1 * std::exp(cplx(0, -2 * PI * f / 48000))) /
                                            (1.0 - 0.5 * std::exp(cplx(0, -2 * PI * f / 48000))); },
      no_tail);
  const double r_truth = 1 / (2 * PI * 1000 * 100e-9);
  const std::string random_start =
      "** the random start found no point of finite cost: the fit goes on from the start values";
  const WholeRunCase cases[] = {
      // the optimum lies past the upper bound: every trial of a frozen set is rejected
      {"random search near a bound", rc_fit("100 1000"), rc_data(), {"-c", "-s", "2"}, 0,
       "** CRS stopped: the set is frozen, 1000 trials in a row left its costs unchanged", 0},
      {"cost not a number, random start", iir_fit, iir_data, {"-r", "-s", "1"}, 0, random_start, 0},
      {"cost not a number, random start without simplex", iir_fit, iir_data,
       {"-r", "--nosimplex", "-s", "1"}, 0, random_start, 0},
      {"cost not a number, annealing", iir_fit, iir_data, {"-d", "-s", "1"}, 0,
       "** simulated annealing found no point of finite cost: the fit goes on from the start values",
       0},
      {"cost not a number, random search", iir_fit, iir_data, {"-c", "-s", "1"}, 0,
       "** the controlled random search found no point of finite cost: the fit goes on from the "
       "start values",
       0},
      {"cost not a number, random search and COBYLA", iir_fit, iir_data,
       {"-c", "-p", "--nosimplex", "-s", "1"}, 0, "", 0},
      {"cost not a number, COBYLA", iir_fit, iir_data, {"-p", "-s", "1"}, 0, "", 0},
      {"weights of 1e300, COBYLA", rc_fit("100 10k"), heavy40, {"-p", "-s", "1"}, 0, "", r_truth},
      {"weights of 1e300, COBYLA without simplex", rc_fit("100 10k"), heavy40,
       {"-p", "--nosimplex", "-s", "1"}, 0, "", r_truth},
      {"cost above 9e99", rc_fit("100 10k"), rc_data() + corner, {"-s", "1"}, 0, "", r_truth},
      {"cost above 9e99, Marquardt alone", rc_fit("100 10k"), rc_data() + corner,
       {"--nosimplex", "-s", "1"}, 0, "", r_truth},
      {"integer rounding of 2^20 candidates over 201 points", many, iir201, {"-s", "1"}, 0,
       "** iirround: search stopped at its bound of 16777216 candidates times data points, after "
       "83468 candidates of 201 points each; the best of them is taken",
       0},
  };
  for (const WholeRunCase &c : cases) {
    SCOPED_TRACE(c.name);
#ifdef KEX_EMULATED
    // the rounding runs to its fixed bound of work, about 2 s here and minutes under the
    // emulator: its logic is the same on every platform
    if (c.input == many) continue;
#endif
    kt::TempDir run;
    kt::write_file(run.file("f.kex"), c.input);
    kt::write_file(run.file("d.dat"), c.data);
    // the run must end: a search that never does fails here instead of hanging the suite
    std::vector<std::string> args = {"timeout", "120", KEX_BINARY, "--noprogress"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("f.kex");
    const kt::RunResult r =
        kt::run_program("/usr/bin/timeout", args, run.path(), {{"TAVO_DIR", kt::quiet_tavo_dir()}});
    EXPECT_EQ(r.status, c.status) << r.err;
    if (r.status != c.status) continue;
    EXPECT_EQ(r.err.find("Assertion"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
    if (!c.message.empty()) {
      EXPECT_NE(r.err.find(c.message + "\n"), std::string::npos) << r.err;
    }
    if (c.status != 0) continue;
    // finite numbers: the final cost and every value of the table
    const size_t at = r.out.find("Final chi^2=");
    EXPECT_NE(at, std::string::npos) << r.out;
    if (at == std::string::npos) continue;
    EXPECT_TRUE(std::isfinite(strtod(r.out.c_str() + at + 12, nullptr))) << r.out.substr(at, 40);
    const auto rows = kt::table_rows(kt::read_file(run.file("f.out")));
    EXPECT_FALSE(rows.empty());
    bool finite = true;
    for (const auto &row : rows)
      for (double v : row) finite = finite && std::isfinite(v);
    EXPECT_TRUE(finite);
    if (c.r1 != 0) {
      EXPECT_NEAR(reported_value(r.out, "r1"), c.r1, 1e-6 * c.r1);
    }
  }
}

// Data at a single frequency make an axis of one point, which has no curve to plot: no gnuplot
// file and no plot program, a warning that says so, and a table whose banner names no gnuplot
// file; the fit itself runs (r1 = 1/(2 pi f C tan 45 degrees) from one exact point at 1 kHz).
TEST(WholeRunFaults, DataAtOneFrequencyMakeNoPlotAndTheBannerSaysNoneIsWritten) {
  kt::TempDir run;
  kt::write_file(run.file("f.kex"), rc_fit("100 10k"));
  char point[64];
  snprintf(point, sizeof point, "1000 %.17g -45\n", 20 * std::log10(std::sqrt(0.5)));
  kt::write_file(run.file("d.dat"), point);
  const kt::RunResult r = kt::run_kex({"--noprogress", "-s", "1", "f.kex"}, run.path(),
                                      {{"TAVO_DIR", kt::quiet_tavo_dir()}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("** the frequency axis has a single point: no plot, 'f.gnu' is not "
                       "written\n"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(kt::file_exists(run.file("f.gnu")));
  EXPECT_EQ(r.out.find("calling gnuplot"), std::string::npos) << r.out;
  const std::string table = kt::read_file(run.file("f.out"));
  EXPECT_NE(table.find("\n#  Input file f.kex, Output file f.out\n"), std::string::npos) << table;
  EXPECT_EQ(table.find("Gnuplot file"), std::string::npos) << table;
  const auto rows = kt::table_rows(table);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], 1000);
  EXPECT_NEAR(reported_value(r.out, "r1"), 1 / (2 * PI * 1000 * 100e-9), 1e-3);
}

}  // namespace
