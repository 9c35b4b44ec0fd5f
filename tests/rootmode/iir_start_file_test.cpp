// Tests of the IIR start file: its coefficients against the Taylor matching at s = 0 of
// z^-i = exp(-i s/fsamp) solved in closed form here, its exact layout (date and user masked), the
// start file run as an IIR model against the analog response at low frequencies, and the
// Gauss-Jordan solver against a matrix with a known inverse.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <complex>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "rootmode/iir_start_file.h"
#include "test_util.h"

namespace {

// The name of coefficient j of polynomial `letter` ("a0", "b12").
std::string coef(char letter, size_t j) {
  char buf[32];
  snprintf(buf, sizeof buf, "%c%zu", letter, j);
  return buf;
}


const double PI = 3.14159265358979323846;
using cd = std::complex<double>;

kt::RunResult run_file(kt::TempDir &dir, const std::string &name) {
  return kt::run_kex({"-s", "1", name}, dir.path(), {{"TAVO_DIR", kt::quiet_tavo_dir()}});
}

std::vector<std::string> tokens(const std::string &line) {
  std::istringstream is(line);
  std::vector<std::string> t;
  for (std::string w; is >> w;) t.push_back(w);
  return t;
}

std::string num(double v) {
  char buf[40];
  snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

// Lines equal word by word; words that both read as numbers agree to the relative tolerance.
void expect_line(const std::string &got, const std::string &want, double tol) {
  const auto g = tokens(got), w = tokens(want);
  ASSERT_EQ(g.size(), w.size()) << got << " | " << want;
  for (size_t i = 0; i < g.size(); ++i) {
    char *eg, *ew;
    const double vg = strtod(g[i].c_str(), &eg), vw = strtod(w[i].c_str(), &ew);
    if (*eg == '\0' && *ew == '\0' && eg != g[i].c_str() && ew != w[i].c_str())
      EXPECT_NEAR(vg, vw, tol * std::fabs(vw) + 1e-15) << got << " | " << want;
    else
      EXPECT_EQ(g[i], w[i]) << got << " | " << want;
  }
}

// Range of the parameter lines: span widened by three half-spans (1.5 |v| when all equal).
void range(const std::vector<double> &v, double *lo, double *hi) {
  double mn = v[0], mx = v[0];
  for (double x : v) mn = std::min(mn, x), mx = std::max(mx, x);
  double w = (mx - mn) / 2;
  if (w == 0) w = std::fabs(mn) / 2;
  *lo = mn - 3 * w;
  *hi = mx + 3 * w;
}

struct StartCase {
  const char *name;
  std::string model;      // input file
  std::vector<double> a;  // truth: normalised a0 ..
  std::vector<double> b;  // truth: 1, b1 ..
};

// One real pole at fc, factor k, no degrees: b0 + b1 = 1, -b1/fs = 1/(2 pi fc).
StartCase one_pole(double fc, double fs, double k) {
  const double b1 = -fs / (2 * PI * fc), b0 = 1 - b1;
  return {"one real pole",
          "iir " + std::to_string(fs) + " start\npole " + std::to_string(fc) + "\nfactor " +
              std::to_string(k) + "\nfreq log 1 200 12\n",
          {k / b0},
          {1, b1 / b0}};
}

// A pole pair f0, Q: P = (1, 1/(2 pi f0 Q), 1/(2 pi f0)^2) matched by b0 + b1 e^-x + b2 e^-2x,
// x = s/fs: b0 + b1 + b2 = P0, -(b1 + 2 b2)/fs = P1, (b1 + 4 b2)/(2 fs^2) = P2.
StartCase pole_pair(double f0, double q, double fs) {
  const double p1 = 1 / (2 * PI * f0 * q), p2 = 1 / ((2 * PI * f0) * (2 * PI * f0));
  const double b2 = (2 * fs * fs * p2 + fs * p1) / 2, b1 = -fs * p1 - 2 * b2, b0 = 1 - b1 - b2;
  return {"pole pair",
          "iir " + std::to_string(fs) + " start\npole " + std::to_string(f0) + " " +
              std::to_string(q) + "\nfreq log 1 200 12\n",
          {1 / b0},
          {1, b1 / b0, b2 / b0}};
}

// One pole with degrees +1 +0: na = nz + 1 = 2 matches the numerator 1 by a = (1, 0).
StartCase one_pole_plus_one(double fc, double fs) {
  StartCase c = one_pole(fc, fs, 1);
  c.name = "one real pole, degrees +1 +0";
  c.model = "iir " + std::to_string(fs) + " start +1 +0\npole " + std::to_string(fc) +
            "\nfreq log 1 200 12\n";
  c.a.push_back(0);
  return c;
}

TEST(IirStart, CoefficientsMatchTaylorSeriesAndFileLayout) {
  const StartCase cases[] = {one_pole(100, 10000, 2.5), pole_pair(300, 0.8, 8000),
                             one_pole_plus_one(50, 4000)};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    kt::TempDir dir;
    kt::write_file(dir.file("t.kex"), c.model);
    const kt::RunResult r = run_file(dir, "t.kex");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Filter coefficients written to t_iir.kex\n"), std::string::npos);
    ASSERT_TRUE(kt::file_exists(dir.file("t_iir.kex")));

    std::vector<std::string> want;
    for (const auto &l : kt::split_lines(c.model)) want.push_back("#/* " + l + " */");
    want.push_back("");
    char fsline[40];  // "iir %g" of the sampling frequency
    snprintf(fsline, sizeof fsline, "iir %g", strtod(tokens(c.model)[1].c_str(), nullptr));
    want.push_back(fsline);
    want.push_back("iirstab 0.999");
    for (size_t j = 0; j < c.a.size(); ++j)
      want.push_back(coef('a', j) + " " + num(c.a[j]));
    for (size_t j = 0; j < c.b.size(); ++j)
      want.push_back(coef('b', j) + " " + num(c.b[j]));
    double lo, hi;
    range(c.a, &lo, &hi);
    for (size_t j = 0; j < c.a.size(); ++j)
      want.push_back("param a" + std::to_string(j) + " " + num(lo) + " " + num(hi) + " lin");
    range(std::vector<double>(c.b.begin() + 1, c.b.end()), &lo, &hi);
    for (size_t j = 1; j < c.b.size(); ++j)
      want.push_back("param b" + std::to_string(j) + " " + num(lo) + " " + num(hi) + " lin");
    want.push_back("fit t.out dbdeg rel");
    want.push_back("rewrite samebetter");
    want.push_back("cfile");

    const std::string text = kt::read_file(dir.file("t_iir.kex"));
    const auto got = kt::split_lines(text);
    ASSERT_EQ(got.size(), want.size() + 1) << text;
    EXPECT_TRUE(std::regex_match(got[0], std::regex("#/\\* .+; \"t\\.kex\" \\(.*\\): \\*/")))
        << got[0];
    for (size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE(got[i + 1]);
      if (want[i].rfind("#", 0) == 0 || want[i].empty() || want[i].rfind("iir", 0) == 0 ||
          want[i].rfind("fit", 0) == 0 || want[i].rfind("rewrite", 0) == 0 || want[i] == "cfile")
        EXPECT_EQ(got[i + 1], want[i]);
      else  // coefficients with 16 digits, parameter ranges with 6
        expect_line(got[i + 1], want[i], want[i].rfind("param", 0) == 0 ? 5e-6 : 1e-9);
    }
    // the coefficients are written with 16 significant digits
    EXPECT_NE(text.find("\nb0 1\n"), std::string::npos);
  }
}

TEST(IirStart, DcGainLeavesOutTheA0Parameter) {
  kt::TempDir dir;
  kt::write_file(dir.file("t.kex"), "iir 1k start\npole 10\niirdcgain 2\nfreq lin 1 10 2\n");
  const kt::RunResult r = run_file(dir, "t.kex");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string text = kt::read_file(dir.file("t_iir.kex"));
  EXPECT_NE(text.find("\niirstab 0.999\niirdcgain 2\na0 "), std::string::npos) << text;
  EXPECT_EQ(text.find("param a0"), std::string::npos) << text;
  EXPECT_NE(text.find("\nparam b1 "), std::string::npos) << text;
}

// The input's lines are copied into the start file's comments as they read, without a byte-order
// mark before the first.
TEST(IirStart, TheInputsCopyHasNoByteOrderMark) {
  kt::TempDir dir;
  kt::write_file(dir.file("t.kex"), "\xEF\xBB\xBFiir 1k start\npole 10\nfreq lin 1 10 2\n");
  const kt::RunResult r = run_file(dir, "t.kex");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string text = kt::read_file(dir.file("t_iir.kex"));
  EXPECT_NE(text.find("\n#/* iir 1k start */\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("\xEF\xBB\xBF"), std::string::npos);
}

// The start file, run as an IIR model over the analog run's frequencies, follows the analog
// response where f is small against the sampling frequency.
TEST(IirStart, StartFilterFollowsAnalogModelAtLowFrequencies) {
  const struct {
    const char *name;
    const char *model;
    double tol_db, tol_deg;
  } cases[] = {
      {"one real pole", "iir 20k start\npole 100\nfactor 3\nfreq log 1 100 10\n", 0.1, 1},
      {"pole pair", "iir 20k start\npole 200 0.7\nfreq log 1 100 10\n", 0.1, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    kt::TempDir dir;
    kt::write_file(dir.file("t.kex"), c.model);
    kt::RunResult r = run_file(dir, "t.kex");
    ASSERT_EQ(r.status, 0) << r.err;
    const auto analog = kt::table_rows(kt::read_file(dir.file("t.out")));
    // the IIR model of the start file without its fit instructions, on the same axis
    std::string iir;
    for (const auto &l : kt::split_lines(kt::read_file(dir.file("t_iir.kex")))) {
      if (l.rfind("param", 0) == 0 || l.rfind("fit", 0) == 0 || l.rfind("rewrite", 0) == 0 ||
          l.rfind("cfile", 0) == 0)
        continue;
      iir += l + "\n";
    }
    iir += "freq log 1 100 10\n";
    kt::write_file(dir.file("s.kex"), iir);
    r = run_file(dir, "s.kex");
    ASSERT_EQ(r.status, 0) << r.err;
    const auto digital = kt::table_rows(kt::read_file(dir.file("s.out")));
    ASSERT_EQ(digital.size(), analog.size());
    ASSERT_GT(analog.size(), 5u);
    for (size_t i = 0; i < analog.size(); ++i) {
      ASSERT_EQ(analog[i].size(), 3u);
      ASSERT_EQ(digital[i].size(), 3u);
      EXPECT_DOUBLE_EQ(digital[i][0], analog[i][0]);
      EXPECT_NEAR(digital[i][1], analog[i][1], c.tol_db) << "f=" << analog[i][0];
      EXPECT_NEAR(digital[i][2], analog[i][2], c.tol_deg) << "f=" << analog[i][0];
      if (analog[i][0] <= 10) {  // f <= fs/2000: far closer
        EXPECT_NEAR(digital[i][1], analog[i][1], 0.002) << "f=" << analog[i][0];
        EXPECT_NEAR(digital[i][2], analog[i][2], 0.002) << "f=" << analog[i][0];
      }
    }
  }
}

// The start file's fit reads this run's table by the data type of its columns: fitted, the
// filter's own response H(z) = a0 / (1 + b1 z^-1) follows the analog one-pole model over the
// table. A table that no data type reads is refused before the file is written.
TEST(IirStart, FitLineReadsTheTableColumns) {
  const double fs = 20e3, K = 3, fp = 100;
  const struct {
    const char *tfoutput, *datatype;  // no data type: refused
  } cases[] = {{"", "dbdeg"},         {"tfoutput re im\n", "reim"}, {"tfoutput abs deg+\n", "absdeg"},
               {"tfoutput db\n", "db"}, {"tfoutput abs\n", "abs"},  {"tfoutput re\n", nullptr},
               {"tfoutput deg db\n", nullptr}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.tfoutput);
    kt::TempDir dir;
    kt::write_file(dir.file("t.kex"), std::string("iir 20k start\npole 100\nfactor 3\n") + c.tfoutput +
                                          "freq log 1 100 10\n");
    kt::RunResult r = run_file(dir, "t.kex");
    if (!c.datatype) {
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find("*** Error: iir start: no fit data type reads the output columns of this run;\n"
                           "use 'tfoutput' with db deg, abs deg, re im, db or abs"),
                std::string::npos)
          << r.err;
      EXPECT_FALSE(kt::file_exists(dir.file("t_iir.kex")));
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string start = kt::read_file(dir.file("t_iir.kex"));
    EXPECT_NE(start.find(std::string("\nfit t.out ") + c.datatype + " rel\n"), std::string::npos) << start;
    // the fit of the start file, which rewrites it with the fitted coefficients
    r = run_file(dir, "t_iir.kex");
    ASSERT_EQ(r.status, 0) << r.err;
    double a0 = NAN, b1 = NAN;
    for (const auto &l : kt::split_lines(kt::read_file(dir.file("t_iir.kex")))) {
      if (l.rfind("a0 ", 0) == 0) a0 = std::stod(l.substr(3));
      if (l.rfind("b1 ", 0) == 0) b1 = std::stod(l.substr(3));
    }
    // over the table's frequencies, 1 Hz to 100 Hz; columns read wrongly miss by far more
    for (int i = 0; i <= 10; ++i) {
      const double f = std::pow(10.0, i / 5.0);
      const cd analog = K / cd(1, f / fp);
      const cd digital = a0 / (1.0 + b1 * std::exp(cd(0, -2 * PI * f / fs)));
      EXPECT_NEAR(std::abs(digital), std::abs(analog), 1e-2 * std::abs(analog)) << "f=" << f;
      const bool phase = std::string(c.datatype).find("deg") != std::string::npos || c.datatype[0] == 'r';
      if (phase) {
        EXPECT_NEAR(std::arg(digital), std::arg(analog), 1e-2) << "f=" << f;
      }
    }
  }
}

// Every input line goes into the start file as a "#/*" line and from there into the C file of
// its fit: a comment line of the input that ends the C comment and defines a constructor stays
// comment text there; the filter's program compiles without a warning, runs none of it and holds
// no symbol of it.
TEST(IirStart, InputLinesStayCommentsInTheFiltersCFile) {
  kt::TempDir dir;
  kt::write_file(dir.file("t.kex"),
                 "# */ __attribute__((constructor)) static void kexinj (void) "
                 "{ __builtin_puts (\"INJECTED\"); } /*\n"
                 "iir 20k start\npole 100\nfactor 3\nfreq log 1 100 10\n");
  kt::RunResult r = run_file(dir, "t.kex");
  ASSERT_EQ(r.status, 0) << r.err;
  r = run_file(dir, "t_iir.kex");
  ASSERT_EQ(r.status, 0) << r.err;
  kt::write_file(dir.file("empty.txt"), "");
  const kt::RunResult cc = kt::run_program(
      "/bin/sh",
      {"sh", "-c", "gcc -Wall -Wextra -Werror -o prog t_iir.c && ./prog < empty.txt && nm prog"},
      dir.path());
  ASSERT_EQ(cc.status, 0) << cc.err << kt::read_file(dir.file("t_iir.c"));
  EXPECT_EQ(cc.out.find("INJECTED"), std::string::npos) << cc.out;
  EXPECT_EQ(cc.out.find("kexinj"), std::string::npos) << cc.out;
}

// A line end in the login name cannot make an input line of the start file: it shows as '?' in
// the first comment line.
TEST(IirStart, ALineEndInTheLoginNameStaysInTheCommentLine) {
  if (getlogin() != nullptr) GTEST_SKIP() << "the login name comes from the session, not $USER";
  kt::TempDir dir;
  kt::write_file(dir.file("t.kex"), "iir 20k start\npole 100\nfreq log 1 100 10\n");
  const kt::RunResult r = kt::run_kex({"-s", "1", "t.kex"}, dir.path(),
                                      {{"TAVO_DIR", kt::quiet_tavo_dir()},
                                       {"USER", "me\nfreq lin 1 2 3\rx"}});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> lines = kt::split_lines(kt::read_file(dir.file("t_iir.kex")));
  ASSERT_GT(lines.size(), 2u);
  EXPECT_NE(lines[0].find("\"t.kex\" (me?freq lin 1 2 3?x): */"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1], "#/* iir 20k start */");
}

TEST(IirStartGaussJordan, InvertsAndSolvesAMatrixWithKnownInverse) {
  // A = [[2, 1, 0], [1, 3, 1], [0, 1, 4]], det 18; inverse = adjugate / 18
  long double a[9] = {2, 1, 0, 1, 3, 1, 0, 1, 4};
  const double inv[9] = {11 / 18., -4 / 18., 1 / 18.,  -4 / 18., 8 / 18.,
                         -2 / 18., 1 / 18.,  -2 / 18., 5 / 18.};
  long double x[3] = {3, 5, 5};  // A (1, 1, 1)
  gauss_jordan(a, 3, x);
  for (int i = 0; i < 9; ++i) EXPECT_NEAR((double)a[i], inv[i], 1e-15) << i;
  for (int i = 0; i < 3; ++i) EXPECT_NEAR((double)x[i], 1.0, 1e-15) << i;

  long double b[9] = {0, 1, 0, 0, 0, 1, 1e-3L, 0, 0};  // rows that need pivoting
  long double y[3] = {2, 3, 1e-3L};
  linsolve(b, 3, y);
  EXPECT_NEAR((double)y[0], 1.0, 1e-15);
  EXPECT_NEAR((double)y[1], 2.0, 1e-15);
  EXPECT_NEAR((double)y[2], 3.0, 1e-15);
}

TEST(IirStartGaussJordanDeathTest, SingularMatrixIsFatal) {
  long double a[4] = {1, 2, 2, 4};
  long double x[2] = {1, 2};
  EXPECT_EXIT(gauss_jordan(a, 2, x), testing::ExitedWithCode(1), "Gauss-Jordan failed");
}

}  // namespace
