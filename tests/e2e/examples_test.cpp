// The shipped examples in examples/, run as a user runs them: copied into a fresh directory,
// with the repository's own kex.ini and opamp.lib (so gnuplot really draws), and each result
// checked against a truth computed here: closed forms of the circuits, the values the data
// files were made from, the generated C files compiled with cc and run.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

using cd = std::complex<double>;
constexpr double kPi = 3.14159265358979323846;

// A run directory holding copies of the named files of examples/.
struct ExampleRun {
  kt::TempDir dir;
  explicit ExampleRun(std::initializer_list<const char *> files) {
    for (const char *f : files)
      std::filesystem::copy_file(kt::source_path(std::string("examples/") + f), dir.file(f));
  }
  // kex with the shipped settings, the root solver of the vector fit on the search path.
  kt::RunResult kex(const std::vector<std::string> &args) const {
    const char *path = getenv("PATH");
    return kt::run_kex(args, dir.path(),
                       {{"TAVO_DIR", kt::source_path("")},
                        {"PATH", kt::source_path("scripts") + ":" + (path ? path : "/usr/bin:/bin")}});
  }
  kt::RunResult sh(const std::string &cmd) const {
    return kt::run_program("/bin/sh", {"sh", "-c", cmd}, dir.path());
  }
  std::string read(const std::string &name) const { return kt::read_file(dir.file(name)); }
};

// Whether the file is a PNG picture (its eight-byte signature) of some size.
bool is_png(const std::string &path) {
  const std::string s = kt::read_file(path);
  return s.size() > 100 && s.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0;
}

// A number as kex prints it with an SI prefix: "73.72u", "209.071 MHz", "1.5k".
double si_number(const std::string &text) {
  char *end = nullptr;
  double v = strtod(text.c_str(), &end);
  while (*end == ' ') ++end;
  static const std::map<char, double> prefix = {{'f', 1e-15}, {'p', 1e-12}, {'n', 1e-9},
                                                {'u', 1e-6},  {'m', 1e-3},  {'k', 1e3},
                                                {'M', 1e6},   {'G', 1e9}};
  auto it = prefix.find(*end);
  if (it != prefix.end()) v *= it->second;
  return v;
}

// Frequency (log interpolation) at which column col of the table first falls to level.
double crossing(const std::vector<std::vector<double>> &rows, size_t col, double level) {
  for (size_t j = 1; j < rows.size(); ++j) {
    const double a = rows[j - 1][col] - level, b = rows[j][col] - level;
    if (a >= 0 && b < 0) {
      const double t = a / (a - b);
      return std::exp(std::log(rows[j - 1][0]) + t * (std::log(rows[j][0]) - std::log(rows[j - 1][0])));
    }
  }
  return NAN;
}

// Solves the complex n x n system a x = b by Gaussian elimination with partial pivoting.
std::vector<cd> solve(std::vector<std::vector<cd>> a, std::vector<cd> b) {
  const size_t n = b.size();
  for (size_t k = 0; k < n; ++k) {
    size_t p = k;
    for (size_t i = k + 1; i < n; ++i)
      if (std::abs(a[i][k]) > std::abs(a[p][k])) p = i;
    std::swap(a[k], a[p]);
    std::swap(b[k], b[p]);
    for (size_t i = k + 1; i < n; ++i) {
      const cd m = a[i][k] / a[k][k];
      for (size_t j = k; j < n; ++j) a[i][j] -= m * a[k][j];
      b[i] -= m * b[k];
    }
  }
  std::vector<cd> x(n);
  for (size_t i = n; i-- > 0;) {
    cd s = b[i];
    for (size_t j = i + 1; j < n; ++j) s -= a[i][j] * x[j];
    x[i] = s / a[i][i];
  }
  return x;
}

// ---- the Sallen-Key low-pass of sallenkey*.kex -------------------------------------------

struct SallenKey {
  double rs = 10, r1 = 11.3e3, r2 = 11.3e3, c1 = 20e-9, c2 = 10e-9;
  // Ideal op-amp: H = 1/(1 + s c2 (r1 + r2) + s^2 r1 r2 c1 c2).
  cd h(double f) const {
    const cd s(0, 2 * kPi * f);
    return 1.0 / (1.0 + s * c2 * (r1 + r2) + s * s * r1 * r2 * c1 * c2);
  }
};

// Open-loop gain of the model FAST of opamp.lib: a0 = 30k, gbw = 200M, a pole pair at 400M
// with Q = 0.8, a zero at 1G and a delay of 500 ps.
cd fast_gain(double f) {
  const double a0 = 30e3, gbw = 200e6, fp = 400e6, qp = 0.8, fz = 1e9, delay = 500e-12;
  cd a = a0 / cd(1, f * a0 / gbw);
  a *= cd(1, f / fz);
  a /= cd(1 - (f / fp) * (f / fp), f / (fp * qp));
  return a * std::exp(cd(0, -2 * kPi * f * delay));
}

// Loop gain of u1 in the Sallen-Key filter: the op-amp's output driven by 1 V, the source
// replaced by its resistance; L = A(f) (V(p) - V(out)).
cd sallenkey_loop(const SallenKey &c, double f) {
  const cd jw(0, 2 * kPi * f);
  // unknowns V(in), V(m), V(p); V(out) = 1
  std::vector<std::vector<cd>> a = {
      {1 / c.rs + 1 / c.r1, -1 / c.r1, 0},
      {-1 / c.r1, 1 / c.r1 + 1 / c.r2 + jw * c.c1, -1 / c.r2},
      {0, -1 / c.r2, 1 / c.r2 + jw * c.c2}};
  const std::vector<cd> b = {0, jw * c.c1, 0};
  const std::vector<cd> v = solve(a, b);
  return fast_gain(f) * (v[2] - 1.0);
}

TEST(Examples, LowPassesAreThreeDbDownAtTheirClosedFormCorners) {
  const SallenKey sk;
  // Unity-gain Sallen-Key: |H|^2 = 1/((1-x^2)^2 + x^2/Q^2), x = f/f0; 1/2 at the root u = x^2
  // of u^2 + (1/Q^2 - 2) u - 1 = 0.
  const double f0 = 1 / (2 * kPi * std::sqrt(sk.r1 * sk.r2 * sk.c1 * sk.c2));
  const double q = std::sqrt(sk.r1 * sk.r2 * sk.c1 * sk.c2) / (sk.c2 * (sk.r1 + sk.r2));
  const double bq = 1 / (q * q) - 2;
  const double u = (-bq + std::sqrt(bq * bq + 4)) / 2;
  const struct {
    const char *file, *table, *png;
    double f3db;
  } cases[] = {
      {"lowpass.kex", "lowpass.out", "lowpass.png", 1 / (2 * kPi * 1e3 * 100e-9)},
      {"sallenkey.kex", "sallenkey.out", "sallenkey.png", f0 * std::sqrt(u)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.file);
    ExampleRun run({c.file});
    const kt::RunResult r = run.kex({"-s", "1", c.file});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto rows = kt::table_rows(run.read(c.table));
    ASSERT_GT(rows.size(), 100u);
    const double f3 = crossing(rows, 1, 10 * std::log10(0.5));
    EXPECT_NEAR(f3, c.f3db, 2e-3 * c.f3db);
    EXPECT_TRUE(is_png(run.dir.file(c.png)));
  }
}

TEST(Examples, SallenKeyPhaseMarginMatchesTheLoopGain) {
  const SallenKey sk;
  // The 0 dB crossing of |L| above 1 MHz, by bisection in log f.
  double lo = 1e6, hi = 1e10;
  ASSERT_GT(std::abs(sallenkey_loop(sk, lo)), 1);
  ASSERT_LT(std::abs(sallenkey_loop(sk, hi)), 1);
  for (int i = 0; i < 200; ++i) {
    const double mid = std::sqrt(lo * hi);
    (std::abs(sallenkey_loop(sk, mid)) > 1 ? lo : hi) = mid;
  }
  const double fc = std::sqrt(lo * hi);
  // The phase of L followed continuously from about 180 degrees at low frequency.
  double prev = std::arg(sallenkey_loop(sk, 1e-3)) * 180 / kPi;
  double tracked = prev < 0 ? prev + 360 : prev;
  for (double lf = std::log(1e-3);; lf += 1e-3) {
    const double f = std::min(std::exp(lf), fc);
    const double p = std::arg(sallenkey_loop(sk, f)) * 180 / kPi;
    double d = p - prev;
    while (d > 180) d -= 360;
    while (d < -180) d += 360;
    tracked += d;
    prev = p;
    if (f == fc) break;
  }

  ExampleRun run({"sallenkey.kex"});
  const kt::RunResult r = run.kex({"-s", "1", "sallenkey.kex"});
  ASSERT_EQ(r.status, 0) << r.err;
  // "# unity gain (%g dB) at <frequency> : phase = %+.3f degrees" in the loop-gain file
  const std::string m0 = run.read("sallenkey.m0");
  const size_t at = m0.find("# unity gain");
  ASSERT_NE(at, std::string::npos);
  const std::string line = m0.substr(at, m0.find('\n', at) - at);
  const size_t pf = line.find(") at "), pc = line.find(" : phase = ");
  ASSERT_TRUE(pf != std::string::npos && pc != std::string::npos) << line;
  const double f = si_number(line.substr(pf + 5, pc - pf - 5));
  const double margin = std::atof(line.c_str() + pc + 11);
  EXPECT_NEAR(f, fc, 1e-4 * fc);
  EXPECT_NEAR(margin, tracked, 0.01);
  EXPECT_NE(r.err.find("op-amp u1 phase margin"), std::string::npos);
  EXPECT_TRUE(is_png(run.dir.file("sallenkey@.png")));
}

TEST(Examples, SallenKeyNoiseOfEachSourceBelowTheCorner) {
  const SallenKey sk;
  ExampleRun run({"sallenkey_noise.kex"});
  const kt::RunResult r = run.kex({"-s", "1", "sallenkey_noise.kex"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto rows = kt::table_rows(run.read("sallenkey_noise.out"));
  ASSERT_FALSE(rows.empty());
  const auto &row = rows[0];  // 10 Hz: the output follows p with a gain of 1 - 1e-8
  ASSERT_EQ(row.size(), 6u);  // f, r1, r2, u1 voltage, u1 current at +, sum
  const double f = row[0], k = 1.380649e-23, t = 298.15;
  ASSERT_DOUBLE_EQ(f, 10);
  const double vr1 = std::sqrt(4 * k * t * sk.r1), vr2 = std::sqrt(4 * k * t * sk.r2);
  const double vu = 4e-9 * std::sqrt(1 + 1e3 / f);                                 // FAST: un, uc
  const double vi = 2e-12 * std::sqrt(1 + 10e3 / f) * (sk.rs + sk.r1 + sk.r2);     // FAST: in, ic
  const double want[] = {vr1, vr2, vu, vi, std::sqrt(vr1 * vr1 + vr2 * vr2 + vu * vu + vi * vi)};
  for (int i = 0; i < 5; ++i) EXPECT_NEAR(row[i + 1], want[i], 1e-3 * want[i]) << "column " << i + 2;
  EXPECT_NE(r.out.find("noise by OP:I+ (u1) dominates"), std::string::npos);
  EXPECT_TRUE(is_png(run.dir.file("sallenkey_noise.png")));
}

TEST(Examples, SallenKeySensitivitiesMatchTheClosedForm) {
  ExampleRun run({"sallenkey_sens.kex"});
  const kt::RunResult r = run.kex({"-s", "1", "sallenkey_sens.kex"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Report rows: name abs_rms abs_max f unit rel_rms rel_max f unit
  std::map<std::string, std::vector<double>> got;
  std::vector<std::string> order;
  std::istringstream in(r.out.substr(r.out.find("Sensitivity Analysis:")));
  std::string line;
  std::getline(in, line);
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string name, f1, u1, f2, u2;
    double ar, am, rr, rm;
    if (!(ls >> name >> ar >> am >> f1 >> u1 >> rr >> rm >> f2 >> u2)) break;
    got[name] = {ar, am, rr, rm};
    order.push_back(name);
  }
  ASSERT_EQ(order.size(), 4u);
  // The same quantities from the ideal closed form on the same axis: 101 points from
  // 100 Hz to 10 kHz, equally spaced in ln f; derivatives by central differences.
  const char *names[] = {"r1", "r2", "c1", "c2"};
  std::map<std::string, std::vector<double>> want;
  for (int e = 0; e < 4; ++e) {
    double asum = 0, amax = 0, rsum = 0, rmax = 0;
    for (int j = 0; j <= 100; ++j) {
      const double f = std::exp(std::log(100.0) + j * (std::log(1e4) - std::log(100.0)) / 100);
      SallenKey up, down;
      double *pu[] = {&up.r1, &up.r2, &up.c1, &up.c2}, *pd[] = {&down.r1, &down.r2, &down.c1, &down.c2};
      const double eps = 1e-6;
      *pu[e] *= 1 + eps;
      *pd[e] *= 1 - eps;
      const cd a = (up.h(f) - down.h(f)) / (2 * eps);
      const cd rel = a / SallenKey().h(f);
      asum += std::norm(a);
      amax = std::max(amax, std::abs(a));
      rsum += std::norm(rel);
      rmax = std::max(rmax, std::abs(rel));
    }
    want[names[e]] = {std::sqrt(asum / 101), amax, std::sqrt(rsum / 101), rmax};
  }
  for (const char *n : names) {
    SCOPED_TRACE(n);
    ASSERT_EQ(got.count(n), 1u);
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(got[n][k], want[n][k], 2e-3 * want[n][k]) << k;
  }
  // Sorted by the largest relative sensitivity.
  for (size_t i = 1; i < order.size(); ++i) EXPECT_GE(got[order[i - 1]][3], got[order[i]][3]);
  EXPECT_EQ(order[0], "c2");
  EXPECT_TRUE(is_png(run.dir.file("sallenkey_sens.png")));
}

TEST(Examples, FitFindsThePartsTheDataWereMadeFrom) {
  ExampleRun run({"rlc_fit.kex", "rlc-measured.dat"});
  const kt::RunResult r = run.kex({"-s", "1", "rlc_fit.kex"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Report lines in the table file: "#name = value +- error (percent%)"
  const std::map<std::string, double> truth = {{"l1", 10e-3}, {"c1", 100e-9}, {"rl", 100}};
  int found = 0;
  for (const std::string &line : kt::split_lines(run.read("rlc_fit.out"))) {
    const size_t eq = line.find(" = "), pm = line.find(" +- ");
    if (line.size() < 2 || line[0] != '#' || eq == std::string::npos || pm == std::string::npos)
      continue;
    const std::string name = line.substr(1, eq - 1);
    if (!truth.count(name)) continue;
    SCOPED_TRACE(line);
    ++found;
    const double v = std::atof(line.c_str() + eq + 3);
    const double err = si_number(line.substr(pm + 4, line.find(" (", pm) - pm - 4));
    const double t = truth.at(name);
    EXPECT_GT(err, 0);
    EXPECT_LT(err, 0.02 * t);                // the data determine each part to 2 %
    EXPECT_LE(std::fabs(v - t), 2 * err);    // and the value lies within two errors
  }
  EXPECT_EQ(found, 3);
  EXPECT_TRUE(is_png(run.dir.file("rlc_fit.png")));
  EXPECT_NE(run.read("tavofit.log").find("Final"), std::string::npos);
}

TEST(Examples, IirFilterFromPoleZeroModelRunsAsCompiledC) {
  ExampleRun run({"lowpass_iir.kex"});
  kt::RunResult r = run.kex({"-s", "1", "lowpass_iir.kex"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(kt::file_exists(run.dir.file("lowpass_iir_iir.kex")));
  r = run.kex({"-s", "1", "lowpass_iir_iir.kex"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("filter is STABLE"), std::string::npos);
  EXPECT_NE(run.read("lowpass_iir_iir.kex").find("### fitted"), std::string::npos);
  EXPECT_TRUE(is_png(run.dir.file("lowpass_iir.png")));
  EXPECT_TRUE(is_png(run.dir.file("lowpass_iir_iir.png")));

  // Three sines at 48 kHz, one per channel of the sample program.
  const double fs = 48e3, freqs[3] = {300, 1000, 3000};
  const int n = 9600;
  std::string samples;
  for (int k = 0; k < n; ++k) {
    char buf[128];
    snprintf(buf, sizeof buf, "%.17g %.17g %.17g\n", std::sin(2 * kPi * freqs[0] * k / fs),
             std::sin(2 * kPi * freqs[1] * k / fs), std::sin(2 * kPi * freqs[2] * k / fs));
    samples += buf;
  }
  kt::write_file(run.dir.file("in.txt"), samples);
  r = run.sh("cc -O -o filt lowpass_iir_iir.c -lm && ./filt < in.txt > filtered.txt");
  ASSERT_EQ(r.status, 0) << r.err;
  // Output line m belongs to input sample 210 + 10 m (the first 200 skipped, then every 10th);
  // a least-squares sine and cosine at the known frequency give gain and phase.
  const auto rows = kt::table_rows(run.read("filtered.txt"));
  ASSERT_GT(rows.size(), 900u);
  for (int ch = 0; ch < 3; ++ch) {
    SCOPED_TRACE(freqs[ch]);
    double ss = 0, sc = 0, cc = 0, ys = 0, yc = 0;
    for (size_t m = 50; m < rows.size(); ++m) {
      const double w = 2 * kPi * freqs[ch] * (210.0 + 10.0 * m) / fs;
      const double s = std::sin(w), c = std::cos(w), y = rows[m][ch];
      ss += s * s, sc += s * c, cc += c * c, ys += y * s, yc += y * c;
    }
    const double det = ss * cc - sc * sc;
    const double a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;  // y = a sin + b cos
    const cd got(a, b);  // gain |got|, phase arg(got)
    const double x = freqs[ch] / 1e3, q = 0.7071;
    const cd want = 1.0 / cd(1 - x * x, x / q);  // the analog model: pole 1k 0.7071
    EXPECT_NEAR(std::abs(got), std::abs(want), 5e-3 * std::abs(want));
    EXPECT_NEAR(std::arg(got) * 180 / kPi, std::arg(want) * 180 / kPi, 0.5);
  }
}

// Whether Debian's mpsolve, behind scripts/unisolve, is installed.
bool have_mpsolve() { return kt::run_program("/bin/sh", {"sh", "-c", "command -v mpsolve"}, "/").status == 0; }

// Impedance of the loudspeaker model that speaker-z.dat was made from.
cd speaker_z(double f) {
  const double re = 6.2, le = 0.45e-3, rm = 28, lm = 18e-3, cm = 470e-6;
  const cd s(0, 2 * kPi * f);
  return re + s * le + 1.0 / (1 / rm + 1.0 / (s * lm) + s * cm);
}

TEST(Examples, VectorFitModelReproducesTheImpedanceData) {
  if (!have_mpsolve()) GTEST_SKIP() << "mpsolve is not installed";
  ExampleRun run({"speaker_vfit.kex", "speaker-z.dat"});
  kt::RunResult r = run.kex({"-s", "1", "speaker_vfit.kex"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string model = run.read("speaker_vfit_vfit.kex");
  ASSERT_FALSE(model.empty());

  // The model as its lines state it: factor, poles and zeros ("pole f [q]"), delay, by the
  // pole-zero formulas of the manual (x = f, real: 1 + j x/p, pair: 1 - x^2/p^2 + j x/(p q)).
  double factor = 1, delay = 0;
  std::vector<std::vector<double>> poles, zeros;
  for (const std::string &line : kt::split_lines(model)) {
    std::istringstream ls(line.substr(0, line.find('#')));
    std::string kw;
    ls >> kw;
    std::vector<double> v;
    double x;
    while (ls >> x) v.push_back(x);
    if (kw == "pole") poles.push_back(v);
    if (kw == "zero") zeros.push_back(v);
    if (kw == "factor") factor = v.at(0);
    if (kw == "delay") delay = v.at(0);
  }
  ASSERT_EQ(poles.size(), 1u);  // the speaker's resonance
  auto term = [](const std::vector<double> &pz, double f) {
    return pz.size() == 1 ? cd(1, f / pz[0]) : cd(1 - f * f / (pz[0] * pz[0]), f / (pz[0] * pz[1]));
  };
  auto h = [&](double f) {
    cd v = factor * std::exp(cd(0, -2 * kPi * f * delay));
    for (const auto &p : poles) v /= term(p, f);
    for (const auto &z : zeros) v *= term(z, f);
    return v;
  };
  // Against the measured points (0.2 % noise) and the noiseless impedance.
  const auto data = kt::table_rows(run.read("speaker-z.dat"));
  ASSERT_EQ(data.size(), 121u);
  double sum = 0;
  for (const auto &d : data) {
    const cd meas(d[1], d[2]);
    const double dev = std::abs(h(d[0]) - meas) / std::abs(meas);
    sum += dev * dev;
    EXPECT_LT(std::abs(h(d[0]) - speaker_z(d[0])) / std::abs(speaker_z(d[0])), 5e-3) << d[0];
  }
  EXPECT_LT(std::sqrt(sum / data.size()), 5e-3);

  // kex runs the generated model: its table (dB, degrees) follows the impedance.
  r = run.kex({"-s", "1", "speaker_vfit_vfit.kex"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto rows = kt::table_rows(run.read("speaker_vfit_vfit.out"));
  ASSERT_GT(rows.size(), 100u);
  for (const auto &row : rows) {
    const cd z = speaker_z(row[0]);
    EXPECT_NEAR(row[1], 20 * std::log10(std::abs(z)), 0.05) << row[0];
    EXPECT_NEAR(row[2], std::arg(z) * 180 / kPi, 0.3) << row[0];
  }
  EXPECT_TRUE(is_png(run.dir.file("speaker_vfit_vfit.png")));
}

// Vector fitting on a search path without mpsolve (or without unisolve itself): the run ends
// with exit status 1 and says in words what is missing, with unisolve's exit code.
TEST(Examples, VectorFitWithoutTheSolverSaysWhatToInstall) {
  const struct {
    const char *name;
    bool unisolve;  // scripts/ on the search path
    std::vector<std::string> messages;
  } cases[] = {
      {"no mpsolve", true,
       {"mpsolve not found: install the Debian package mpsolve\n",
        "\n*** Error: vfit: the polynomial solver unisolve failed (exit code 1): the zeros are "
        "missing\n"}},
      {"no unisolve", false,
       {"\n*** Error: vfit: the polynomial solver unisolve was not found on the search path: "
        "'cmake --install' puts it beside kex\n"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ExampleRun run({"speaker_vfit.kex", "speaker-z.dat"});
    // a search path of the tools the wrapper uses, without mpsolve
    kt::TempDir bin;
    for (const char *tool : {"awk", "sed", "grep"})
      std::filesystem::create_symlink(std::string("/usr/bin/") + tool, bin.file(tool));
    const std::string path = (c.unisolve ? kt::source_path("scripts") + ":" : "") + bin.path();
    const kt::RunResult r = kt::run_kex({"-s", "1", "speaker_vfit.kex"}, run.dir.path(),
                                        {{"TAVO_DIR", kt::source_path("")}, {"PATH", path}});
    EXPECT_EQ(r.status, 1) << r.err;
    for (const std::string &m : c.messages) EXPECT_NE(r.err.find(m), std::string::npos) << r.err;
  }
}

// The packages that scripts/example.sh installs (the words of its apt-get install line).
std::vector<std::string> setup_packages() {
  const std::string script = kt::read_file(kt::source_path("scripts/example.sh"));
  const size_t at = script.find("apt-get install -y");
  if (at == std::string::npos) return {};
  std::vector<std::string> words;
  std::string w;
  for (size_t i = at + 18; i < script.size(); ++i) {
    const char ch = script[i];
    if (ch == '\\' && i + 1 < script.size() && script[i + 1] == '\n') {
      ++i;
      continue;
    }
    if (ch == '\n') break;
    if (ch == ' ' || ch == '\t') {
      if (!w.empty()) words.push_back(w);
      w.clear();
    } else {
      w += ch;
    }
  }
  if (!w.empty()) words.push_back(w);
  return words;
}

// The set-up installs what every shipped example needs: gnuplot for every run's plot, mpsolve
// for a vector fit, GMP's header for a noise generator's C file, a C compiler for the C files,
// perl for a line that needs preprocessing; each need found from the examples' own lines.
TEST(Examples, SetUpInstallsWhatEveryExampleNeeds) {
  const std::vector<std::string> packages = setup_packages();
  ASSERT_FALSE(packages.empty()) << "no apt-get install line in scripts/example.sh";
  const struct {
    const char *package;
    bool (*needs)(const std::string &line);
  } needs[] = {
      {"gnuplot-nox", [](const std::string &) { return true; }},
      {"mpsolve", [](const std::string &l) { return l.rfind("vfit ", 0) == 0; }},
      {"libgmp-dev", [](const std::string &l) { return l.rfind("rndgen", 0) == 0; }},
      {"g++", [](const std::string &l) { return l.rfind("rndgen", 0) == 0 || l.rfind("iir ", 0) == 0; }},
      {"perl", [](const std::string &l) { return l.find('$') != std::string::npos; }},
  };
  int examples = 0;
  for (const auto &entry : std::filesystem::directory_iterator(kt::source_path("examples"))) {
    if (entry.path().extension() != ".kex") continue;
    ++examples;
    for (const std::string &line : kt::split_lines(kt::read_file(entry.path().string()))) {
      if (line.empty() || line[0] == '#') continue;
      for (const auto &n : needs) {
        if (!n.needs(line)) continue;
        EXPECT_NE(std::find(packages.begin(), packages.end(), n.package), packages.end())
            << entry.path().filename() << " needs " << n.package << " for '" << line << "'";
      }
    }
  }
  EXPECT_GE(examples, 7);
}

TEST(Examples, NoiseGeneratorGivesTheVarianceAndCorrelationOfItsSpectrum) {
  ExampleRun run({"noisegen.kex", "random.c"});
  kt::RunResult r = run.kex({"-s", "1", "noisegen.kex"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(is_png(run.dir.file("noisegen.png")));
  r = run.sh("cc -O -o noisegen noisegen_rndgen.c random.c -lgmp -lm && ./noisegen 400000 > noise.txt");
  ASSERT_EQ(r.status, 0) << r.err;
  const auto rows = kt::table_rows(run.read("noise.txt"));
  ASSERT_EQ(rows.size(), 400000u);
  double m = 0;
  for (const auto &x : rows) m += x[0];
  m /= rows.size();
  double v = 0, c1 = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    v += (rows[i][0] - m) * (rows[i][0] - m);
    if (i) c1 += (rows[i][0] - m) * (rows[i - 1][0] - m);
  }
  const double rho = c1 / v;
  v /= rows.size();
  // The spectrum k^2/((1-x^2)^2 + x^2/Q^2), x = f/f0: variance k^2 f0 pi Q/2; the sampled
  // process at lag T = 1/fs has the correlation e^(-z w0 T) (cos(wd T) + z/sqrt(1-z^2) sin(wd T))
  // with z = 1/(2Q) and wd = w0 sqrt(1 - z^2).
  const double k = 1e-3, f0 = 1e3, q = 0.7071, fs = 20e3;
  const double var = k * k * f0 * kPi * q / 2;
  const double z = 1 / (2 * q), w0 = 2 * kPi * f0, wd = w0 * std::sqrt(1 - z * z), t = 1 / fs;
  const double corr = std::exp(-z * w0 * t) * (std::cos(wd * t) + z / std::sqrt(1 - z * z) * std::sin(wd * t));
  EXPECT_NEAR(v, var, 0.04 * var);
  EXPECT_NEAR(rho, corr, 0.005);
  EXPECT_NEAR(m, 0, 0.02 * std::sqrt(var));
}

}  // namespace
