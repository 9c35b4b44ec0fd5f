// Vector fitting core on data made from known rational functions: the fit must find their poles
// and reproduce the data.

#include <fcntl.h>
#include <gmp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "fit_util.h"
#include "core/checked_file.h"
#include "core/messages.h"
#include "fit/vector_fit.h"
#include "test_util.h"
#include "core/random.h"

namespace {

using cplx = std::complex<double>;
const double TWO_PI = 6.283185307179586;

struct Data {
  std::vector<double> f, w;
  std::vector<cplx> y;
};

// K log-spaced points from f1 to f2 of h(s).
template <class H>
Data make(H h, double f1, double f2, int K) {
  Data d;
  for (int k = 0; k < K; k++) {
    double f = f1 * std::pow(f2 / f1, k / (K - 1.0));
    d.f.push_back(f), d.w.push_back(1), d.y.push_back(h(cplx(0, TWO_PI * f)));
  }
  return d;
}

// Fits with n poles from random log-spaced starting pairs; returns the sum of squares.
double fit(const Data &d, int n) {
  mt_seed(5489);
  vfit_set_data((int)d.f.size(), d.f.data(), d.y.data(), d.w.data());
  vf.npole = n;
  vf.bestssq = 9e99;
  vfit_initial_poles(vf.fmin, vf.fmax, 7);
  vfit_iterate();
  return vfit_residuals();
}

// Relative distance of the fitted poles to the nearest expected pole, worst case.
double pole_err(const std::vector<cplx> &want) {
  double worst = 0;
  for (int i = 0; i < vf.npole; i++) {
    double best = 9e99;
    for (cplx p : want) best = std::min(best, std::abs(vf.pole[i] - p) / std::abs(p));
    worst = std::max(worst, best);
  }
  return worst;
}

TEST(Vfit, TwoRealPolesAndAZero) {
  const double p1 = -TWO_PI * 100, p2 = -TWO_PI * 10e3, z = -TWO_PI * 1e3;
  auto h = [&](cplx s) { return 5e6 * (s - z) / ((s - p1) * (s - p2)); };
  Data d = make(h, 1, 1e6, 61);
  double S = fit(d, 2);
  EXPECT_LT(S, 1e-16);
  EXPECT_LT(pole_err({p1, p2}), 1e-8);
  EXPECT_EQ(vf.cindex[0], 0);
  EXPECT_EQ(vf.cindex[1], 0);
  EXPECT_NEAR(vf.e, 0, 1e-12);
  for (size_t k = 0; k < d.f.size(); k++)
    EXPECT_LT(std::abs(vfit_model(d.f[k]) - d.y[k]), 1e-8 * std::abs(d.y[k]));
}

TEST(Vfit, ComplexPairWithDirectTerm) {
  const cplx p(-TWO_PI * 50, TWO_PI * 2e3);
  auto h = [&](cplx s) { return 3.0 + 1e4 * s / ((s - p) * (s - std::conj(p))); };
  Data d = make(h, 10, 1e5, 81);
  double S = fit(d, 2);
  EXPECT_LT(S, 1e-16);
  EXPECT_LT(pole_err({p, std::conj(p)}), 1e-8);
  EXPECT_EQ(vf.cindex[0], 1);
  EXPECT_EQ(vf.cindex[1], 2);
  EXPECT_GT(vf.pole[0].imag(), 0);
  EXPECT_NEAR(vf.d, 3, 1e-8);
  // residue of the pair: 1e4 p / (p - conj p)
  cplx r = 1e4 * p / (p - std::conj(p));
  EXPECT_LT(std::abs(vf.res[0] - r) / std::abs(r), 1e-8);
}

TEST(Vfit, RightHalfPlanePoleIsMirrored) {
  // an unstable real pole in the data: the fit keeps its poles in the left half plane
  const double p1 = TWO_PI * 300;
  auto h = [&](cplx s) { return 1e3 / (s - p1); };
  Data d = make(h, 1, 1e5, 41);
  fit(d, 1);
  EXPECT_LE(vf.pole[0].real(), 0);
  EXPECT_NEAR(vf.pole[0].real(), -p1, 1e-3 * p1);
}

TEST(Vfit, InitialPolesByMode) {
  vf.npole = 5;
  vfit_initial_poles(10, 1000, 4);  // two log-spaced pairs and a real pole
  EXPECT_EQ(vf.cindex[0], 1);
  EXPECT_EQ(vf.cindex[1], 2);
  EXPECT_EQ(vf.cindex[4], 0);
  EXPECT_NEAR(vf.pole[0].imag(), -TWO_PI * 10, 1e-9);
  EXPECT_NEAR(vf.pole[0].real(), -0.01 * TWO_PI * 10, 1e-9);
  EXPECT_NEAR(vf.pole[2].imag(), -TWO_PI * 100, 1e-9);
  EXPECT_NEAR(vf.pole[4].real(), -TWO_PI * 1000, 1e-6);
  vf.npole = 3;
  vfit_initial_poles(1, 3, 1);  // linear, equally spaced real poles
  EXPECT_NEAR(vf.pole[1].real(), -TWO_PI * 2, 1e-12);
}

TEST(Vfit, Qdist) {
  cplx a[2] = {cplx(-1, 10), cplx(-1, -10)}, b[2] = {cplx(-1, 11), cplx(-1, -11)};
  int c[2] = {1, 2};
  EXPECT_NEAR(qdist(2, a, c, b, c), 1 / std::abs(a[0]), 1e-12);
  EXPECT_EQ(qdist(2, a, c, a, c), 0);
}

// Whether Debian's mpsolve, behind scripts/unisolve, is installed.
bool have_mpsolve() {
  const char *path = getenv("PATH");
  std::string rest = path ? path : "";
  size_t at = 0;
  while (at <= rest.size()) {
    size_t end = rest.find(':', at);
    if (end == std::string::npos) end = rest.size();
    if (kt::file_exists(rest.substr(at, end - at) + "/mpsolve")) return true;
    at = end + 1;
  }
  return false;
}

// Every "<word> <number>" line of a generated input file, in order.
std::vector<std::pair<std::string, double>> entries(const std::string &text) {
  std::vector<std::pair<std::string, double>> r;
  for (const auto &line : kt::split_lines(text)) {
    char w[32];
    double v;
    if (sscanf(line.c_str(), "%31s %lg", w, &v) == 2) r.push_back({w, v});
  }
  return r;
}

// The whole run: a vfit line on data of 5e6 (s - z)/((s - p1)(s - p2)) writes an input file
// with the poles at 100 Hz and 10 kHz, the zero at 1 kHz and the gain at s = 0; that file,
// run through kex, fits the same data with a vanishing cost from its start.
TEST(Vfit, WholeRunWritesAnInputFileThatReproducesTheData) {
  const double p1 = -TWO_PI * 100, p2 = -TWO_PI * 10e3, z = -TWO_PI * 1e3;
  auto h = [&](cplx s) { return 5e6 * (s - z) / ((s - p1) * (s - p2)); };
  Data d = make(h, 1, 1e6, 61);
  std::string data;
  for (size_t k = 0; k < d.f.size(); k++)
    data +=
        ft::exact(d.f[k]) + " " + ft::exact(d.y[k].real()) + " " + ft::exact(d.y[k].imag()) + "\n";
  kt::TempDir dir;
  kt::write_file(dir.file("d.dat"), data);
  kt::write_file(dir.file("t.kex"), "vfit d.dat reim abs 2 2\n");
  if (!have_mpsolve()) GTEST_SKIP() << "mpsolve (Debian package mpsolve) is not installed";
  const char *path = getenv("PATH");
  std::map<std::string, std::string> env{
      {"TAVO_DIR", kt::quiet_tavo_dir()},
      {"PATH", kt::source_path("scripts") + ":" + (path ? path : "/usr/bin:/bin")}};
  kt::RunResult r = kt::run_kex({"-s", "1", "t.kex"}, dir.path(), env);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("vfit: 61 data points from 1 to 1e+06 Hz"), std::string::npos);
  EXPECT_NE(r.out.find("vfit: 0 jumps"), std::string::npos);
  ASSERT_TRUE(kt::file_exists(dir.file("t_vfit.kex")));
  std::string gen = kt::read_file(dir.file("t_vfit.kex"));
  auto e = entries(gen);
  // poles and zeros sorted by frequency: 100 Hz pole, 1 kHz zero, 10 kHz pole first
  ASSERT_GE(e.size(), 3u);
  EXPECT_EQ(e[0].first, "pole");
  EXPECT_NEAR(e[0].second, 100, 1e-6);
  EXPECT_EQ(e[1].first, "zero");
  EXPECT_NEAR(e[1].second, 1e3, 1e-6);
  EXPECT_EQ(e[2].first, "pole");
  EXPECT_NEAR(e[2].second, 1e4, 1e-4);
  double factor = NAN;
  for (auto &x : e)
    if (x.first == "factor") factor = x.second;
  EXPECT_NEAR(factor, std::abs(h(0)), 1e-9 * std::abs(h(0)));
  EXPECT_NE(gen.find("\nfit d.dat reim abs\nrewrite samebetter\n"), std::string::npos);
  EXPECT_EQ(kt::split_lines(kt::read_file(dir.file("degree0.dat"))).size(), 1u);
  EXPECT_EQ(kt::split_lines(kt::read_file(dir.file("bestfit.dat"))).size(), d.f.size());
  // the generated file as an input of its own
  kt::RunResult g = kt::run_kex({"-s", "1", "t_vfit.kex"}, dir.path(), env);
  ASSERT_EQ(g.status, 0) << g.err;
  double chi2 = ft::number_after(g.out, "Final chi^2=");
  EXPECT_LT(chi2, 1e-12);
}

// Degrees 1 to 4 on a resonance: degrees 1 and 3 are fitted, the final pass uses 3 poles and finds
// the pair; the same seed gives the same file.
TEST(Vfit, DegreeLoopAndSameSeedSameResult) {
  const cplx p(-TWO_PI * 50, TWO_PI * 2e3);
  auto h = [&](cplx s) { return 1e4 * s / ((s - p) * (s - std::conj(p))); };
  Data d = make(h, 10, 1e5, 81);
  std::string data;
  for (size_t k = 0; k < d.f.size(); k++)
    data += ft::exact(d.f[k]) + " " + ft::exact(d.y[k].real()) + " " +
            ft::exact(d.y[k].imag()) + "\n";
  if (!have_mpsolve()) GTEST_SKIP() << "mpsolve (Debian package mpsolve) is not installed";
  const char *path = getenv("PATH");
  std::map<std::string, std::string> env{
      {"TAVO_DIR", kt::quiet_tavo_dir()},
      {"PATH", kt::source_path("scripts") + ":" + (path ? path : "/usr/bin:/bin")}};
  std::string first;
  for (int round = 0; round < 2; round++) {
    kt::TempDir dir;
    kt::write_file(dir.file("d.dat"), data);
    kt::write_file(dir.file("t.kex"), "vfit d.dat reim abs 1 4\n");
    kt::RunResult r = kt::run_kex({"-s", "7", "t.kex"}, dir.path(), env);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("vfit from 1 to 4\n"), std::string::npos);
    EXPECT_NE(r.out.find("\n 3 poles\n"), std::string::npos);
    EXPECT_EQ(kt::split_lines(kt::read_file(dir.file("degree0.dat"))).size(), 2u);
    std::string gen = kt::read_file(dir.file("t_vfit.kex"));
    // the pair: f = |p| / 2 pi, q = |p| / (-2 Re p)
    bool found = false;
    for (const auto &line : kt::split_lines(gen)) {
      double f, q;
      if (sscanf(line.c_str(), "pole %lg %lg", &f, &q) == 2 &&
          std::fabs(f - std::abs(p) / TWO_PI) < 1e-6 * f)
        found = std::fabs(q - std::abs(p) / (-2 * p.real())) < 1e-6 * q;
    }
    EXPECT_TRUE(found) << gen;
    if (round == 0) first = gen;
    else EXPECT_EQ(gen, first);
  }
}

// The environment of a vector-fit run: the quiet settings and the unisolve wrapper on the path.
std::map<std::string, std::string> vfit_env() {
  const char *path = getenv("PATH");
  return {{"TAVO_DIR", kt::quiet_tavo_dir()},
          {"PATH", kt::source_path("scripts") + ":" + (path ? path : "/usr/bin:/bin")}};
}

// At the default degrees (1 to 50) the final model has 49 poles and about 50 zeros, each with its
// parameter lines: kex reads the generated file back, and its model reproduces the measured
// data (noisy by 1e-3 of the value) to the noise: chi^2 far below the data's sum of squares.
TEST(Vfit, DefaultDegreesWriteAFileThatReadsBack) {
  const double p1 = -TWO_PI * 100, p2 = -TWO_PI * 10e3, z = -TWO_PI * 1e3;
  auto h = [&](cplx s) { return 5e6 * (s - z) / ((s - p1) * (s - p2)); };
  Data d = make(h, 1, 1e6, 61);
  std::mt19937_64 gen(1);
  std::normal_distribution<double> noise(0, 1e-3);
  std::string data;
  double sum2 = 0;
  for (size_t k = 0; k < d.f.size(); k++) {
    const cplx y = d.y[k] * cplx(1 + noise(gen), noise(gen));
    sum2 += std::norm(y);
    data += ft::exact(d.f[k]) + " " + ft::exact(y.real()) + " " + ft::exact(y.imag()) + "\n";
  }
  if (!have_mpsolve()) GTEST_SKIP() << "mpsolve (Debian package mpsolve) is not installed";
  const std::map<std::string, std::string> env = vfit_env();
  kt::TempDir dir;
  kt::write_file(dir.file("d.dat"), data);
  kt::write_file(dir.file("t.kex"), "vfit d.dat reim abs\n");
  kt::RunResult r = kt::run_kex({"-s", "1", "t.kex"}, dir.path(), env);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\n 49 poles\n"), std::string::npos) << r.out;
  const std::string gen_file = kt::read_file(dir.file("t_vfit.kex"));
  int poles = 0, zeros = 0;
  for (const auto &l : kt::split_lines(gen_file)) {
    poles += l.rfind("pole ", 0) == 0;
    zeros += l.rfind("zero ", 0) == 0;
  }
  EXPECT_GE(poles, 25);  // 49 poles, a pair in one line
  EXPECT_GE(zeros, 25);
  kt::RunResult g = kt::run_kex({"-s", "1", "--nofit", "t_vfit.kex"}, dir.path(), env);
  ASSERT_EQ(g.status, 0) << g.err;
  const double chi2 = ft::number_after(g.out, "Final chi^2=");
  EXPECT_LT(chi2, 1e-5 * sum2);
}

TEST(Vfit, Instruction) {
  kt::TempDir dir;
  kt::write_file(dir.file("d.dat"), "10 1 0\n20 1 0\n");
  auto run = [&](const std::string &line) {
    kt::write_file(dir.file("t.kex"), line + "\n");
    return kt::run_kex({"-s", "1", "t.kex"}, dir.path(), {{"TAVO_DIR", kt::quiet_tavo_dir()}});
  };
  kt::RunResult r = run("vfit d.dat db abs");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Vector fitting only works for complex data with phase."),
            std::string::npos);
  r = run("vfit d.dat reim");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("expected 'filename reim|dbdeg|absdeg abs|rel|semi|sdev'"),
            std::string::npos);
  r = run("vfit d.dat reim abs\nvfit d.dat reim abs");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("only one 'vfit' line allowed"), std::string::npos);
}

// Degrees that the line or the data cannot carry: refused at the line, unreadable ones keep
// their defaults, and the maximum is lowered to what the data points determine.
TEST(Vfit, DegreesTheDataCanCarry) {
  kt::TempDir dir;
  kt::write_file(dir.file("d.dat"), "10 1 -0.1\n100 0.5 -0.5\n1000 0.01 -0.1\n");
  const char *path = getenv("PATH");
  const std::map<std::string, std::string> env{
      {"TAVO_DIR", kt::quiet_tavo_dir()},
      {"PATH", kt::source_path("scripts") + ":" + (path ? path : "/usr/bin:/bin")}};
  auto run = [&](const std::string &line) {
    kt::write_file(dir.file("t.kex"), line + "\n");
    return kt::run_kex({"-s", "1", "t.kex"}, dir.path(), env);
  };
  const struct {
    const char *line;
    const char *err;
  } refused[] = {
      {"vfit d.dat reim abs 1 99", "\n*** Error: input line 'vfit d.dat reim abs 1 99 ':\n maximum "
                                   "degree 99 above 98\n"},
      {"vfit d.dat reim abs 3 4", "\n*** Error: vfit: 3 data points are too few for 3 poles\n"},
      {"vfit d.dat reim abs 2x", "** line 'vfit d.dat reim abs 2x ': minimum degree '2x' is no "
                                 "whole number, 1 taken\n"},
  };
  for (const auto &c : refused) {
    SCOPED_TRACE(c.line);
    const kt::RunResult r = run(c.line);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;
  }
  if (!have_mpsolve()) GTEST_SKIP() << "mpsolve (Debian package mpsolve) is not installed";
  const kt::RunResult r = run("vfit d.dat reim abs 1 x");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("** line 'vfit d.dat reim abs 1 x ': maximum degree 'x' is no whole "
                       "number, 50 taken\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("** vfit: 3 data points determine at most 2 poles: maximum degree "
                       "lowered\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.out.find("vfit from 1 to 2\n"), std::string::npos) << r.out;
  EXPECT_TRUE(kt::file_exists(dir.file("t_vfit.kex")));
}

// The wrapper around mpsolve passes only roots on: an error text of mpsolve, a failure or a
// count of roots other than the degree ends it with status 1 and a message.
TEST(Vfit, UnisolveWrapperPassesOnlyRootsOn) {
  kt::TempDir dir;
  kt::write_file(dir.file("poly.in"), "drf\n80\n2\n2\n-3\n1\n");
  const struct {
    const char *name;
    const char *fake;  // the mpsolve of the run
    int status;
    const char *out, *err;
  } cases[] = {
      {"two roots", "echo '0.1e1 0.e-41'; echo '0.2e1 0.e0'", 0,
       "1.00000000000000000000e+00 0\n2.00000000000000000000e+00 0\n", ""},
      {"an error text of two words", "echo 'Segmentation fault'", 1, "",
       "unisolve: 0 roots for a polynomial of degree 2 in 'poly.in'\n"},
      {"one root short", "echo '0.1e1 0.e-41'", 1, "",
       "unisolve: 1 roots for a polynomial of degree 2 in 'poly.in'\n"},
      {"a failure", "echo '0.1e1 0'; echo '0.2e1 0'; exit 3", 1, "",
       "unisolve: mpsolve failed on 'poly.in' (status 3)\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    kt::write_file(dir.file("mpsolve"), std::string("#!/bin/sh\n") + c.fake + "\n");
    chmod(dir.file("mpsolve").c_str(), 0755);
    const kt::RunResult r = kt::run_program(
        "/bin/bash", {"bash", kt::source_path("scripts/unisolve"), "-Ga", "-M-", "poly.in"},
        dir.path(), {{"PATH", dir.path() + ":/usr/bin:/bin"}});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

// Two vector fits side by side in one folder, with poly.in and poly.out links to files of the
// user's: each run finds its own zero (1 kHz or 3 kHz) from its own polynomial, the linked files
// stay as they were, and poly.in and poly.out end as plain files of one run.
TEST(Vfit, RunsSideBySideKeepTheirOwnPolynomialFiles) {
  if (!have_mpsolve()) GTEST_SKIP() << "mpsolve (Debian package mpsolve) is not installed";
  const double p1 = -TWO_PI * 100, p2 = -TWO_PI * 10e3;
  const std::map<std::string, std::string> env = vfit_env();
  kt::TempDir dir;
  const double zero_hz[2] = {1e3, 3e3};
  for (int i = 0; i < 2; i++) {
    const double z = -TWO_PI * zero_hz[i];
    Data d = make([&](cplx s) { return 5e6 * (s - z) / ((s - p1) * (s - p2)); }, 1, 1e6, 61);
    std::string data;
    for (size_t k = 0; k < d.f.size(); k++)
      data += ft::exact(d.f[k]) + " " + ft::exact(d.y[k].real()) + " " +
              ft::exact(d.y[k].imag()) + "\n";
    const std::string name = i ? "b" : "a";
    kt::write_file(dir.file(name + ".dat"), data);
    kt::write_file(dir.file(name + ".kex"), "vfit " + name + ".dat reim abs 2 2\n");
  }
  kt::write_file(dir.file("mine.in"), "keep in\n");
  kt::write_file(dir.file("mine.out"), "keep out\n");
  ASSERT_EQ(symlink("mine.in", dir.file("poly.in").c_str()), 0);
  ASSERT_EQ(symlink("mine.out", dir.file("poly.out").c_str()), 0);
  for (int round = 0; round < 6; round++) {
    SCOPED_TRACE(round);
    kt::RunResult r[2];
    std::thread other([&] { r[1] = kt::run_kex({"-s", "1", "b.kex"}, dir.path(), env); });
    r[0] = kt::run_kex({"-s", "1", "a.kex"}, dir.path(), env);
    other.join();
    for (int i = 0; i < 2; i++) {
      ASSERT_EQ(r[i].status, 0) << r[i].err;
      const auto e = entries(kt::read_file(dir.file(i ? "b_vfit.kex" : "a_vfit.kex")));
      ASSERT_GE(e.size(), 3u);
      EXPECT_EQ(e[1].first, "zero");
      EXPECT_NEAR(e[1].second, zero_hz[i], 1e-6 * zero_hz[i]);
    }
  }
  EXPECT_EQ(kt::read_file(dir.file("mine.in")), "keep in\n");
  EXPECT_EQ(kt::read_file(dir.file("mine.out")), "keep out\n");
  for (const char *name : {"poly.in", "poly.out"}) {
    struct stat st;
    ASSERT_EQ(lstat(dir.file(name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
  }
  EXPECT_EQ(kt::split_lines(kt::read_file(dir.file("poly.out"))).size(), 3u);
}

// Data that leave nothing to fit end with an error message and status 1, never with a signal
// from the multiple-precision library: every weight 0 (the fitted model is then 0 and the gain
// at s = 0 divides by it), and too few points of a weight above 0 for the degree.
TEST(VfitWeights, DataWithoutEnoughWeightAreRefused) {
  const struct {
    const char *name, *data, *line, *message;
  } cases[] = {
      {"two points of weight 0", "10 1 0.5 0\n100 1 0.5 0\n", "vfit d.dat reim abs",
       "\n*** Error: data file 'd.dat': every data point has the weight 0: there is nothing to "
       "fit\n"},
      {"four points of weight 0", "10 1 0.5 0\n100 1 0.5 0\n1e3 0.5 0.2 0\n2e3 0.2 -0.4 0\n",
       "vfit d.dat dbdeg rel 1 2",
       "\n*** Error: data file 'd.dat': every data point has the weight 0: there is nothing to "
       "fit\n"},
      {"one point of weight above 0", "10 1 0.5 0\n100 1 0.5 1\n1e3 0.5 0.2 0\n",
       "vfit d.dat reim abs",
       "\n*** Error: vfit: 1 data points of a weight above 0 are too few for 1 poles\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    kt::TempDir dir;
    kt::write_file(dir.file("d.dat"), c.data);
    kt::write_file(dir.file("t.kex"), std::string(c.line) + "\n");
    const kt::RunResult r = kt::run_kex({"-s", "1", "t.kex"}, dir.path(), vfit_env());
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

// One weight of 1e300 swamps the other points: the run ends with status 0 and finite numbers,
// and the fitted model goes through the swamped point (the bestfit.dat columns: f, measured dB
// and degrees, model dB and degrees), here 1 + 0.5j at 10 Hz.
TEST(VfitWeights, AWeightThatSwampsTheRestIsFitted) {
  if (!have_mpsolve()) GTEST_SKIP() << "mpsolve (Debian package mpsolve) is not installed";
  kt::TempDir dir;
  kt::write_file(dir.file("d.dat"), "10 1 0.5 1e300\n100 1 0.5 1\n1000 0.5 0.2 1\n");
  kt::write_file(dir.file("t.kex"), "vfit d.dat reim abs\n");
  const kt::RunResult r = kt::run_kex({"-s", "1", "t.kex"}, dir.path(), vfit_env());
  ASSERT_EQ(r.status, 0) << r.err;
  const auto rows = kt::table_rows(kt::read_file(dir.file("bestfit.dat")));
  ASSERT_EQ(rows.size(), 3u);
  for (const auto &row : rows)
    for (double v : row) EXPECT_TRUE(std::isfinite(v));
  ASSERT_EQ(rows[0].size(), 6u);
  EXPECT_NEAR(rows[0][3], 10 * std::log10(1.25), 1e-4);
  EXPECT_NEAR(rows[0][4], std::atan2(0.5, 1) * 180 / M_PI, 1e-3);
  const std::string gen = kt::read_file(dir.file("t_vfit.kex"));
  EXPECT_EQ(gen.find("nan"), std::string::npos) << gen;
  EXPECT_EQ(gen.find("inf"), std::string::npos) << gen;
  EXPECT_NE(gen.find("\nfactor "), std::string::npos) << gen;
}

// The conversion to poles and zeros tests what GMP would end the process on: a pole at s = 0
// (the product of the poles divides the gain at s = 0), a model that is 0 at s = 0 (its
// constant term divides the numerator), and a residue that is not finite.
TEST(VfitWeights, ModelsWithoutAGainAtZeroEndWithAnError) {
  const double f = 10, w = 1;
  const cplx y(1, 0);
  const struct {
    const char *name;
    cplx pole, residue;
    double d;
    const char *message;
  } cases[] = {
      {"pole at 0", cplx(0, 0), cplx(1, 0), 1, "vfit: a fitted pole lies at s = 0"},
      {"model 0", cplx(-10, 0), cplx(0, 0), 0, "vfit: the fitted model is 0 at s = 0"},
      {"residue infinite", cplx(-10, 0), cplx(INFINITY, 0), 1,
       "vfit: the fitted poles, residues or constant terms are not finite"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    vfit_set_data(1, &f, &y, &w);
    vf.npole = 1;
    vf.pole[0] = c.pole;
    vf.cindex[0] = 0;
    vf.ofp = nullptr;
    const cplx r[1] = {c.residue};
    EXPECT_EXIT(vfit_zeroes(r, c.d, 0), testing::ExitedWithCode(1),
                kt::regex_escape(c.message));
  }
}

// A numerator whose coefficients the root finder cannot scale into single precision ends the run
// as a failed polynomial solver does, before any model line: poles -1 and -1, residues 1 and
// 1 + 1e-10, d = -2 and e = 1 give 1e-10 - s + s^3, whose s^1 and s^3 terms, scaled to the
// geometric mean, lie 1e93 apart.
TEST(VfitWeights, ARootFinderFailureEndsWithAnError) {
  const double f = 10, w = 1;
  const cplx y(1, 0);
  vfit_set_data(1, &f, &y, &w);
  vf.npole = 2;
  vf.pole[0] = vf.pole[1] = cplx(-1, 0);
  vf.cindex[0] = vf.cindex[1] = 0;
  vf.ofp = nullptr;
  const cplx r[2] = {cplx(1, 0), cplx(1 + 1e-10, 0)};
  EXPECT_EXIT(vfit_zeroes(r, -2, 1), testing::ExitedWithCode(1),
              kt::regex_escape("*** Error: vfit: the root finder rpoly failed (ifail=2, 0 of 3 zeros "
                               "found): the zeros are missing"));
}

// 80 points of 1/(1 + jf/1k) from 10 Hz to 100 kHz with all their digits: one pole fits them
// exactly, and a higher degree, which has only rounding left to fit, loses the rank of its
// least-squares system (at a degree that depends on the seed). The run keeps the fit of one
// pole, says so, and writes the pole of the function, 1 kHz, with its gain at s = 0, 1.
TEST(Vfit, ExactDataKeepTheDegreeThatFittedThem) {
  if (!have_mpsolve()) GTEST_SKIP() << "mpsolve (Debian package mpsolve) is not installed";
  std::string data;
  for (int k = 0; k < 80; k++) {
    const double f = 10 * std::pow(1e4, k / 79.0);
    const cplx y = 1.0 / cplx(1, f / 1e3);
    data += ft::exact(f) + " " + ft::exact(y.real()) + " " + ft::exact(y.imag()) + "\n";
  }
  const std::regex kept("\\*\\* vfit: the least-squares system has no full rank at ([0-9]+) poles "
                        "\\(dgels info=[0-9]+\\): the fit of 1 poles is kept\n");
  for (const char *seed : {"1", "2"}) {
    SCOPED_TRACE(seed);
    kt::TempDir dir;
    kt::write_file(dir.file("d.dat"), data);
    kt::write_file(dir.file("t.kex"), "vfit d.dat reim abs\n");
    const kt::RunResult r = kt::run_kex({"-s", seed, "t.kex"}, dir.path(), vfit_env());
    ASSERT_EQ(r.status, 0) << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.err, m, kept)) << r.err;
    EXPECT_GT(std::stoi(m[1]), 1);
    EXPECT_NE(r.out.find("\n 1 poles\n"), std::string::npos);
    std::vector<double> poles, factors;
    for (const auto &[word, value] : entries(kt::read_file(dir.file("t_vfit.kex")))) {
      if (word == "pole") poles.push_back(value);
      if (word == "factor") factors.push_back(value);
    }
    ASSERT_EQ(poles.size(), 1u);
    EXPECT_NEAR(poles[0], 1e3, 1e-9 * 1e3);
    ASSERT_EQ(factors.size(), 1u);
    EXPECT_NEAR(factors[0], 1, 1e-9);
    EXPECT_EQ(kt::split_lines(kt::read_file(dir.file("degree0.dat"))).front().rfind("1 ", 0), 0u);
  }
}

// What the link that another user renames over a scratch file of the polynomial solver names,
// and the name of the file whose scratch file it takes.
std::string g_link_to, g_link_at;
void link_at_solver_file(const cf_file *f) {
  if (f->name == g_link_at && !kt::link_over(f->scratch, g_link_to)) _exit(123);
}

// Another user who may write the folder renames a link to a private file of root's over the
// scratch file of poly.in or of poly.out just after the run made it. The solver reads the run's
// own polynomial and writes into the run's own file, so that the linked file stays as it was and
// the zeros listed are the model's: 1 + r1/(s - p1) + r2/(s - p2) with poles at 100 Hz and
// 10 kHz and residues that put its zeros at 1 kHz and 3 kHz. The run then ends saying that the
// text of that file was replaced.
TEST(VfitSolver, ALinkSwappedInForItsFilesReachesNoOtherFile) {
  if (!have_mpsolve()) GTEST_SKIP() << "mpsolve (Debian package mpsolve) is not installed";
  const double p1 = -TWO_PI * 100, p2 = -TWO_PI * 10e3, z1 = -TWO_PI * 1e3, z2 = -TWO_PI * 3e3;
  // (s - p1)(s - p2) + r1 (s - p2) + r2 (s - p1) = (s - z1)(s - z2)
  const double sum = p1 + p2 - z1 - z2, cross = p1 * p2 - z1 * z2;  // r1 + r2, r1 p2 + r2 p1
  const double r1 = (cross - sum * p1) / (p2 - p1);
  const cplx res[2] = {r1, sum - r1};
  const std::string path = vfit_env().at("PATH");
  for (const char *name : {"poly.in", "poly.out"}) {
    SCOPED_TRACE(name);
    kt::TempDir dir, elsewhere;
    const std::string secret = elsewhere.file("secret"), printed = elsewhere.file("stdout");
    kt::write_file(secret, "root's own text\n");
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
    g_link_to = secret, g_link_at = name;
    const double f = 10, w = 1;
    const cplx y(1, 0);
    vfit_set_data(1, &f, &y, &w);
    vf.npole = 2;
    vf.pole[0] = p1, vf.pole[1] = p2;
    vf.cindex[0] = vf.cindex[1] = 0;
    vf.ofp = nullptr;
    EXPECT_EXIT(
        {
          if (chdir(dir.path().c_str()) != 0 || !freopen(printed.c_str(), "w", stdout)) _exit(124);
          setenv("PATH", path.c_str(), 1);
          cf_hook.after_open = link_at_solver_file;
          vfit_zeroes(res, 1, 0);
          exit(0);
        },
        testing::ExitedWithCode(1),
        "cannot replace '" + kt::regex_escape(name) +
            "': its new text '[^']*' was replaced by another file");
    EXPECT_EQ(kt::read_file(secret), "root's own text\n");
    struct stat st;
    EXPECT_EQ(stat(secret.c_str(), &st) == 0 ? st.st_mode & 07777 : 0, 0600u);
    std::vector<double> zeros;
    for (const auto &[word, value] : entries(kt::read_file(printed)))
      if (word == "zero") zeros.push_back(value);
    EXPECT_EQ(zeros.size(), 2u) << kt::read_file(printed);
    if (zeros.size() != 2) continue;
    EXPECT_NEAR(zeros[0], 1e3, 1e-9 * 1e3);
    EXPECT_NEAR(zeros[1], 3e3, 1e-9 * 3e3);
  }
}

// The solver is a program of an absolute folder of the search path, started without a shell: a
// unisolve in the working folder (PATH holding "." and an empty entry) is never run, and a file
// there that cannot run ends the run with the reason.
TEST(VfitSolver, OnlyAProgramOfAnAbsoluteFolderIsRun) {
  const double p1 = -TWO_PI * 100, p2 = -TWO_PI * 10e3, z = -TWO_PI * 1e3;
  Data d = make([&](cplx s) { return 5e6 * (s - z) / ((s - p1) * (s - p2)); }, 1, 1e6, 61);
  std::string data;
  for (size_t k = 0; k < d.f.size(); k++)
    data += ft::exact(d.f[k]) + " " + ft::exact(d.y[k].real()) + " " + ft::exact(d.y[k].imag()) +
            "\n";
  const struct {
    const char *name, *folder, *program, *message;
  } cases[] = {
      {"in the working folder", ".", "#!/bin/sh\necho ran > ran\n",
       "\n*** Error: vfit: the polynomial solver unisolve was not found on the search path"},
      {"a file that cannot run", "bin", "\x7f" "ELF, but no program\n",
       "') could not be started: Exec format error\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    kt::TempDir dir;
    kt::write_file(dir.file("d.dat"), data);
    kt::write_file(dir.file("t.kex"), "vfit d.dat reim abs 2 2\n");
    mkdir(dir.file("bin").c_str(), 0755);
    const std::string program = dir.file(std::string(c.folder) + "/unisolve");
    kt::write_file(program, c.program);
    ASSERT_EQ(chmod(program.c_str(), 0755), 0);
    const std::string folder = c.folder[0] == '.' ? "." : dir.file(c.folder);
    const kt::RunResult r = kt::run_kex({"-s", "1", "t.kex"}, dir.path(),
                                        {{"TAVO_DIR", kt::quiet_tavo_dir()},
                                         {"PATH", ":" + folder + ":/usr/bin:/bin"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(kt::file_exists(dir.file("ran")));
    EXPECT_FALSE(kt::file_exists(dir.file("t_vfit.kex")));
  }
}

// A polynomial of degree 50 in the file form of poly.in: 25 pairs of zeros, magnitudes from 0.2
// to 3 and damping from 0.01 to 1 drawn by a fixed generator, their product computed exactly
// (4096 bits) and written with 80 digits.
std::string degree50_polynomial(std::vector<std::complex<double>> *zeros) {
  std::mt19937_64 gen(3);
  auto uniform = [&](double a, double b) { return a + (b - a) * ((gen() >> 11) * 0x1.0p-53); };
  mpf_t c[51], t, u, q0, q1;
  for (auto &v : c) mpf_init2(v, 4096);
  for (mpf_t *v : {&t, &u, &q0, &q1}) mpf_init2(*v, 4096);
  mpf_set_ui(c[0], 1);
  for (int n = 0; n < 50; n += 2) {  // c, of degree n, times s^2 + q1 s + q0
    const double r = uniform(0.2, 3), damping = uniform(0.01, 1);
    const std::complex<double> z(-damping * r, r * std::sqrt(1 - damping * damping));
    zeros->push_back(z), zeros->push_back(std::conj(z));
    mpf_set_d(q0, r), mpf_mul(q0, q0, q0);  // r^2
    mpf_set_d(q1, 2 * r), mpf_set_d(t, damping), mpf_mul(q1, q1, t);  // 2 damping r
    for (int k = n + 2; k >= 0; k--) {
      mpf_set_ui(t, 0);
      if (k <= n) mpf_mul(t, c[k], q0);
      if (k >= 1 && k - 1 <= n) mpf_mul(u, c[k - 1], q1), mpf_add(t, t, u);
      if (k >= 2) mpf_add(t, t, c[k - 2]);
      mpf_set(c[k], t);
    }
  }
  std::string text = "drf\n80\n50\n";
  for (auto &v : c) {
    char *digits = nullptr;
    gmp_asprintf(&digits, "%.80Fg\n", v);
    text += digits;
    free(digits);
  }
  for (auto &v : c) mpf_clear(v);
  for (mpf_t *v : {&t, &u, &q0, &q1}) mpf_clear(*v);
  return text;
}

// The solver, as the vector fit starts it, gives the zeros of one polynomial of degree 50 to the
// last digit on every run (mpsolve's several threads made the last digits differ from run to
// run), so that a vector fit repeats.
TEST(VfitSolver, GivesTheSameZerosOnEveryRun) {
  if (!have_mpsolve()) GTEST_SKIP() << "mpsolve (Debian package mpsolve) is not installed";
  kt::TempDir dir;
  std::vector<std::complex<double>> want;
  kt::write_file(dir.file("poly.in"), degree50_polynomial(&want));
  const char *was = getenv("PATH");
  const std::string old_path = was ? was : "";
  setenv("PATH", vfit_env().at("PATH").c_str(), 1);
  std::string first;
  for (int run = 0; run < 8; run++) {
    SCOPED_TRACE(run);
    const std::string zeros = dir.file("zeros" + std::to_string(run));
    const int in = open(dir.file("poly.in").c_str(), O_RDONLY | O_CLOEXEC);
    const int out = open(zeros.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(in, 0);
    ASSERT_GE(out, 0);
    vfit_run_unisolve(in, out);
    close(in);
    close(out);
    const std::string text = kt::read_file(zeros);
    ASSERT_EQ(kt::split_lines(text).size(), 50u) << text;
    if (run == 0) {
      // the zeros of the factors s^2 + 2 damping r s + r^2 that made the polynomial
      first = text;
      std::vector<std::complex<double>> got;
      for (const std::string &line : kt::split_lines(text)) {
        double re = 0, im = 0;
        ASSERT_EQ(sscanf(line.c_str(), "%lf %lf", &re, &im), 2) << line;
        got.emplace_back(re, im);
      }
      for (const std::complex<double> &z : want) {
        double nearest = HUGE_VAL;
        for (const std::complex<double> &g : got) nearest = std::min(nearest, std::abs(g - z));
        EXPECT_LT(nearest, 1e-9 * std::abs(z)) << z;  // the solver's approximate goal
      }
    } else {
      EXPECT_EQ(text, first);
    }
  }
  setenv("PATH", old_path.c_str(), 1);
}

}  // namespace
