// Tests of the noise-generator design against closed forms: a one-pole model, whose transition,
// covariance factors and weight have simple expressions; a third-order model, whose factors must
// satisfy the stationary covariance recursion P = E P E^T + Q and whose output variance must equal
// the integral of |H(f)|^2 over f; and a simulation of the one-pole generator whose variance and
// lag-one autocorrelation match the one-pole process. The generated C file, compiled with the
// system's cc and a stand-in for random.c, gives noise with the variance of the spectrum, and its
// multiple-precision generator repeats the long double one's samples; the instruction's file
// names and refusals.

#include <gmp.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <complex>
#include <random>
#include <vector>

#include "rootmode/noise_generator.h"
#include "lang_util.h"
#include "test_util.h"
#include "core/records.h"

namespace {

const double PI = 3.14159265358979323846;

struct Design {
  int n = 0, m = 0;
  std::vector<double> E, Tinit, Tprop, W;  // E row-major n x n; T packed lower; W m+1
};

// Runs the design for the poles and zeros given, with the magnitude factor k, at fsamp.
Design design(const std::vector<pzentry> &poles, const std::vector<pzentry> &zeros, double k,
              double fsamp, int normalize1, int normalize2) {
  in.rnd_mpf_prec = 512;
  in.rnd_matexptol = 1e-120;
  in.rnd_matexp_maxit = 3000;
  in.rnd_gaussj_small = 1e-300;
  in.rnd_logmin = 1e-40;
  in.rnd_normalize1 = normalize1;
  in.rnd_normalize2 = normalize2;
  in.rnd_debug = 0;
  mpf_set_default_prec(in.rnd_mpf_prec);
  mpf_pzpoly num, den;
  for (int i = 0; i < MAXPOLY; i++) {
    mpf_init(num[i]);
    mpf_init(den[i]);
  }
  std::vector<mpf_t> E(MAXPOLY * MAXPOLY), Ti(1326), Tp(1326);
  for (auto &v : E) mpf_init(v);
  for (auto &v : Ti) mpf_init(v);
  for (auto &v : Tp) mpf_init(v);
  const int nn = mpf_pzprod(num, (int)zeros.size(), zeros.data(), 0, nullptr);
  const int nd = mpf_pzprod(den, (int)poles.size(), poles.data(), 0, nullptr);
  mpf_t kf, dt;
  mpf_init_set_d(kf, k);
  for (int i = 0; i < nn; i++) mpf_mul(num[i], num[i], kf);
  mpf_init_set_d(dt, 1.0 / fsamp);
  Design d;
  d.n = nd - 1;
  d.m = nn - 1;
  rnd_design(d.n, den, d.m, num, dt, E.data(), Ti.data(), Tp.data());
  const int n2 = d.n * (d.n + 1) / 2;
  for (int i = 0; i < d.n * d.n; i++) d.E.push_back(mpf_get_d(E[i]));
  for (int i = 0; i < n2; i++) {
    d.Tinit.push_back(mpf_get_d(Ti[i]));
    d.Tprop.push_back(mpf_get_d(Tp[i]));
  }
  for (int i = 0; i <= d.m; i++) d.W.push_back(mpf_get_d(num[i]));
  mpf_clear(kf);
  mpf_clear(dt);
  for (auto &v : E) mpf_clear(v);
  for (auto &v : Ti) mpf_clear(v);
  for (auto &v : Tp) mpf_clear(v);
  for (int i = 0; i < MAXPOLY; i++) {
    mpf_clear(num[i]);
    mpf_clear(den[i]);
  }
  return d;
}

pzentry real(double f) { return pzentry{1, f, 0, 0, 1}; }
pzentry pair(double f, double q) { return pzentry{2, f, q, 0, 1}; }

// Full matrix L L^T from a packed lower factor.
std::vector<double> gram(const std::vector<double> &L, int n) {
  auto at = [&](int i, int j) { return j <= i ? L[i * (i + 1) / 2 + j] : 0.0; };
  std::vector<double> P(n * n, 0.0);
  for (int i = 0; i < n; i++)
    for (int j = 0; j < n; j++)
      for (int k = 0; k < n; k++) P[i * n + j] += at(i, k) * at(j, k);
  return P;
}

// The integral over f >= 0 of |H(f)|^2 for the third-order model of these tests,
// H = k (1 + s/(2 pi 5k)) / ((1 + s/(2 pi 800)) (1 + s c/2.5 + s^2 c^2)), c = 1/(2 pi 3k):
// the midpoint rule on N steps of theta in (0, pi/2), f = F tan(theta).
double third_order_power(double k, int N) {
  auto h2 = [&](double f) {
    const std::complex<double> s(0, 2 * PI * f);
    std::complex<double> h = k * (1.0 + s / (2 * PI * 5000));
    h /= 1.0 + s / (2 * PI * 800);
    const double c = 1 / (2 * PI * 3000);
    h /= 1.0 + s * c / 2.5 + s * s * c * c;
    return std::norm(h);
  };
  const double F = 2000;
  double integral = 0;
  for (int i = 0; i < N; i++) {
    const double th = (i + 0.5) * (PI / 2) / N;
    const double c = std::cos(th);
    integral += h2(F * std::tan(th)) * F / (c * c);
  }
  return integral * ((PI / 2) / N);
}

TEST(RndgenDesign, OnePoleMatchesItsClosedForms) {
  const double f0 = 1000, fs = 20000, k = 3;
  const double w0 = 2 * PI * f0;
  const Design d = design({real(f0)}, {}, k, fs, 1, 0);
  ASSERT_EQ(d.n, 1);
  ASSERT_EQ(d.m, 0);
  const double e = std::exp(-w0 / fs);
  EXPECT_NEAR(d.E[0], e, 1e-14);
  EXPECT_NEAR(d.Tinit[0], std::sqrt(1 / (2 * w0)), 1e-14 * std::sqrt(1 / (2 * w0)));
  EXPECT_NEAR(d.Tprop[0], std::sqrt((1 - e * e) / (2 * w0)), 1e-13 * d.Tprop[0]);
  EXPECT_NEAR(d.W[0], k * w0 / std::sqrt(2.0), 1e-13 * d.W[0]);
  // Output variance: the integral of K^2 / (1 + (f/f0)^2) over f >= 0 is K^2 pi f0 / 2.
  const double var = d.W[0] * d.W[0] * d.Tinit[0] * d.Tinit[0];
  EXPECT_NEAR(var, k * k * PI * f0 / 2, 1e-12 * var);
}

TEST(RndgenDesign, ThirdOrderFactorsAreStationaryAndGiveTheVarianceOfTheSpectrum) {
  for (int norm1 = 0; norm1 <= 1; norm1++) {
    const double fs = 50000, k = 0.5;
    const std::vector<pzentry> poles = {real(800), pair(3000, 2.5)};
    const std::vector<pzentry> zeros = {real(5000)};
    const Design d = design(poles, zeros, k, fs, norm1, norm1);
    ASSERT_EQ(d.n, 3);
    ASSERT_EQ(d.m, 1);
    const int n = 3;
    const std::vector<double> P = gram(d.Tinit, n), Q = gram(d.Tprop, n);
    // P = E P E^T + Q.
    for (int i = 0; i < n; i++)
      for (int j = 0; j < n; j++) {
        double s = Q[i * n + j];
        for (int a = 0; a < n; a++)
          for (int b = 0; b < n; b++) s += d.E[i * n + a] * P[a * n + b] * d.E[j * n + b];
        EXPECT_NEAR(s, P[i * n + j], 1e-10 * std::sqrt(P[i * n + i] * P[j * n + j]))
            << "norm1 " << norm1 << " i " << i << " j " << j;
      }
    // Output variance W^T P W against the integral of |H(f)|^2, f = F tan(theta).
    std::vector<double> w(n, 0.0);
    for (int i = 0; i <= d.m; i++) w[i] = d.W[i];
    double var = 0;
    for (int i = 0; i < n; i++)
      for (int j = 0; j < n; j++) var += w[i] * P[i * n + j] * w[j];
    const double integral = third_order_power(k, 400000);
    EXPECT_NEAR(var, integral, 1e-6 * integral) << "norm1 " << norm1;
  }
}

TEST(RndgenDesign, SixthOrderFactorsAreStationary) {
  // Three complex pairs: "Matrix D" has 21 unknowns and its entries span several pool blocks.
  const Design d = design({pair(1000, 0.7), pair(2000, 1.5), pair(5000, 3)}, {real(3000)}, 1.5,
                          100000, 1, 1);
  ASSERT_EQ(d.n, 6);
  const int n = 6;
  const std::vector<double> P = gram(d.Tinit, n), Q = gram(d.Tprop, n);
  for (int i = 0; i < n; i++)
    for (int j = 0; j < n; j++) {
      double s = Q[i * n + j];
      for (int a = 0; a < n; a++)
        for (int b = 0; b < n; b++) s += d.E[i * n + a] * P[a * n + b] * d.E[j * n + b];
      EXPECT_NEAR(s, P[i * n + j], 1e-9 * std::sqrt(P[i * n + i] * P[j * n + j])) << i << " " << j;
    }
  // Entries of the initial factor with i + j odd are exactly zero.
  for (int i = 0; i < n; i++)
    for (int j = 0; j <= i; j++)
      if ((i + j) % 2) {
        EXPECT_EQ(d.Tinit[i * (i + 1) / 2 + j], 0.0);
      }
}

TEST(RndgenDesign, SimulatedOnePoleNoiseHasTheProcessVarianceAndCorrelation) {
  const double f0 = 500, fs = 8000, k = 2;
  const Design d = design({real(f0)}, {}, k, fs, 1, 0);
  std::mt19937_64 gen(12345);
  std::normal_distribution<double> nd(0, 1);
  double y = d.Tinit[0] * nd(gen);
  const int N = 400000;
  double s2 = 0, s11 = 0, prev = d.W[0] * y;
  for (int i = 0; i < N; i++) {
    y = d.E[0] * y + d.Tprop[0] * nd(gen);
    const double out = d.W[0] * y;
    s2 += out * out;
    s11 += out * prev;
    prev = out;
  }
  const double var = s2 / N, rho = s11 / s2;
  const double truth = k * k * PI * f0 / 2;
  EXPECT_NEAR(var, truth, 0.03 * truth);
  EXPECT_NEAR(rho, std::exp(-2 * PI * f0 / fs), 0.01);
}

}  // namespace

namespace {

// A stand-in for the companion random.c: xorshift64* and the Box-Muller transform; the seed
// restarts the stream (0 keeps a fixed one, so that the main's time seed is ignored).
const char *random_c =
    "#include <math.h>\n"
    "static unsigned long long st = 88172645463325252ULL;\n"
    "static int have = 0;\n"
    "static double spare;\n"
    "void frandseed (long iseed) { (void)iseed; st = 88172645463325252ULL; have = 0; }\n"
    "static double u01 (void) {\n"
    "  st ^= st >> 12; st ^= st << 25; st ^= st >> 27;\n"
    "  return ((st * 2685821657736338717ULL) >> 11) * (1.0 / 9007199254740992.0) + 1e-300; }\n"
    "double nrand0 (void) {\n"
    "  double r, t;\n"
    "  if (have) { have = 0; return spare; }\n"
    "  r = sqrt (-2.0 * log (u01 ())); t = 6.283185307179586 * u01 ();\n"
    "  spare = r * sin (t); have = 1; return r * cos (t); }\n";

// The driver: N samples of the long double generator, then, from the restarted stream, M of the
// multiple-precision one, each on its own line with a tag.
const char *driver_c =
    "#include <stdio.h>\n"
    "double t_random (void);\n"
    "double t_random_mp (void);\n"
    "void frandseed (long);\n"
    "int main (void) {\n"
    "  int i;\n"
    "  frandseed (0);\n"
    "  for (i = 0; i < NS; i++) printf (\"%.17g\\n\", t_random ());\n"
    "  frandseed (0);\n"
    "  for (i = 0; i < NM; i++) printf (\"m %.17g\\n\", t_random_mp ());\n"
    "  return 0; }\n";

struct Samples {
  std::vector<double> ld, mp;
};

// Runs kex on the model, compiles the generated file with the stand-in and the driver, runs it.
Samples generate(const std::string &model, int ns, int nm) {
  kt::TempDir dir;
  kt::write_file(dir.file("t.kex"), model);
  const kt::RunResult r =
      kt::run_kex({"-s", "1", "t.kex"}, dir.path(), {{"TAVO_DIR", kt::quiet_tavo_dir()}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("writing C code to 't_rndgen.c'"), std::string::npos) << r.err;
  kt::write_file(dir.file("random.c"), random_c);
  kt::write_file(dir.file("driver.c"), driver_c);
  const std::string cmd = "cd '" + dir.path() + "' && cc -O -Dmain=gen_main -c t_rndgen.c -o g.o" +
                          " && cc -O -DNS=" + std::to_string(ns) + " -DNM=" + std::to_string(nm) +
                          " g.o random.c driver.c -o gen -lgmp -lm && ./gen > samples.txt";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  Samples s;
  for (const std::string &line : kt::split_lines(kt::read_file(dir.file("samples.txt")))) {
    if (line.empty()) continue;
    if (line[0] == 'm')
      s.mp.push_back(std::stod(line.substr(2)));
    else
      s.ld.push_back(std::stod(line));
  }
  return s;
}

double variance(const std::vector<double> &x) {
  double s = 0;
  for (double v : x) s += v * v;
  return s / x.size();
}

TEST(RndgenCFile, OnePoleNoiseHasTheVarianceAndCorrelationOfTheProcess) {
  const double f0 = 1000, fs = 20000, k = 3;
  const Samples s = generate("pole 1k\nfactor 3\nfreq log 10 100k 10\nrndgen 20k\n", 300000, 2000);
  ASSERT_EQ(s.ld.size(), 300000u);
  ASSERT_EQ(s.mp.size(), 2000u);
  const double var = variance(s.ld), truth = k * k * PI * f0 / 2;
  EXPECT_NEAR(var, truth, 0.03 * truth);
  double c1 = 0;
  for (size_t i = 1; i < s.ld.size(); i++) c1 += s.ld[i] * s.ld[i - 1];
  EXPECT_NEAR(c1 / (s.ld.size() - 1) / var, std::exp(-2 * PI * f0 / fs), 0.01);
  // The multiple-precision generator, fed the same normal numbers, gives the same samples.
  for (size_t i = 0; i < s.mp.size(); i++) EXPECT_NEAR(s.mp[i], s.ld[i], 1e-12 * std::sqrt(truth));
}

TEST(RndgenCFile, ThirdOrderNoiseHasTheVarianceOfTheSpectrum) {
  const Samples s = generate(
      "pole 800\npole 3k 2.5\nzero 5k\nfactor 0.5\nfreq log 10 100k 10\nrndgen 50k\n", 400000, 500);
  ASSERT_EQ(s.ld.size(), 400000u);
  const double integral = third_order_power(0.5, 200000);
  EXPECT_NEAR(variance(s.ld), integral, 0.03 * integral);
  for (size_t i = 0; i < s.mp.size(); i++)
    EXPECT_NEAR(s.mp[i], s.ld[i], 1e-12 * std::sqrt(integral));
}

// The rms comments of the generated code hold the root of a factor row's sum of squares also
// where that sum is beyond the range of a double: the rows (1e200) and (3e200, 4e200) have the
// rms 1e200 and 5e200, and the weighted terms |E| rms and |W| rms follow from them.
TEST(RndgenCFile, RmsCommentsOfFactorsBeyondTheRangeOfADouble) {
  lt::load("");
  mpf_set_default_prec(512);
  const double ti[3] = {1e200, 3e200, 4e200}, tp[3] = {2e200, 0, 1e-300}, e[4] = {0.5, 0, 0, 2};
  mpf_t Ti[3], Tp[3], E[4], W[2];
  for (int i = 0; i < 3; i++) mpf_init_set_d(Ti[i], ti[i]), mpf_init_set_d(Tp[i], tp[i]);
  for (int i = 0; i < 4; i++) mpf_init_set_d(E[i], e[i]);
  mpf_init_set_d(W[0], 3);
  mpf_init_set_d(W[1], 1);
  FILE *fp = tmpfile();
  ASSERT_NE(fp, nullptr);
  rnd_write_c(fp, 2, 1, W, E, Ti, Tp);
  std::string text;
  rewind(fp);
  for (int ch; (ch = fgetc(fp)) != EOF;) text.push_back((char)ch);
  fclose(fp);
  for (auto &v : Ti) mpf_clear(v);
  for (auto &v : Tp) mpf_clear(v);
  for (auto &v : E) mpf_clear(v);
  for (auto &v : W) mpf_clear(v);
  for (const char *want :
       {"/* rms(y[0]) = 1e+200 */", "/* rms(y[1]) = 5e+200 */", "/* rms(eps[0]) = 2e+200 */",
        "y[0] + /* rms = 5e+199 */", "y[1] ; /* rms = 1e+201 */", "y[0] + /* rms = 3e+200 */"})
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
}

}  // namespace

namespace {

kt::RunResult run_model(const std::string &text, kt::TempDir &dir) {
  kt::write_file(dir.file("t.kex"), text);
  return kt::run_kex({"-s", "1", "t.kex"}, dir.path(), {{"TAVO_DIR", kt::quiet_tavo_dir()}});
}

TEST(RndgenInstruction, AliasWithoutAFileNameWritesTheDefaultFile) {
  kt::TempDir dir;
  const kt::RunResult r = run_model("pole 1k\nfreq log 10 100k 10\nrndgenalias 20k\n", dir);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(kt::file_exists(dir.file("t_rndgen.c")));
}

TEST(RndgenInstruction, AGivenFileNameIsUsed) {
  kt::TempDir dir;
  const kt::RunResult r = run_model("pole 1k\nfreq log 10 100k 10\nrndgen 20k gen.c\n", dir);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(kt::file_exists(dir.file("gen.c")));
  EXPECT_NE(r.err.find("gcc -O -Wall -W gen.c random.c -o gen -lm -lgmp && ./gen 5"),
            std::string::npos);
}

// The input is copied into the file's comment as it reads, without a byte-order mark before it.
TEST(RndgenInstruction, TheInputsCopyHasNoByteOrderMark) {
  kt::TempDir dir;
  const kt::RunResult r =
      run_model("\xEF\xBB\xBFpole 1k\nfreq log 10 100k 10\nrndgen 20k gen.c\n", dir);
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string text = kt::read_file(dir.file("gen.c"));
  EXPECT_NE(text.find("\n   pole 1k\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("\xEF\xBB\xBF"), std::string::npos);
}

// The generated functions are named after the input's own name without its folder, kept to the
// characters of a C identifier: the file compiles wherever the input is.
TEST(RndgenInstruction, FunctionsAreNamedAfterTheInputsOwnName) {
  const struct {
    const char *input, *cfile, *func;
  } cases[] = {
      {"t.kex", "t_rndgen.c", "t_random"},
      {"sub/lp.kex", "sub/lp_rndgen.c", "lp_random"},
      {"sub/lp-2.kex", "sub/lp-2_rndgen.c", "lp2_random"},
      {"2nd_order.kex", "2nd_order_rndgen.c", "kex_2nd_order_random"},
      {"int.kex", "int_rndgen.c", "kex_int_random"},
      {"main.kex", "main_rndgen.c", "kex_main_random"},
      {"123.kex", "123_rndgen.c", "kex_123_random"},
      {"sub/+.kex", "sub/+_rndgen.c", "kex__random"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.input);
    kt::TempDir dir;
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
    kt::write_file(dir.file(c.input), "pole 1k\nfreq log 10 100k 10\nrndgen 20k\n");
    const kt::RunResult r =
        kt::run_kex({"-s", "1", c.input}, dir.path(), {{"TAVO_DIR", kt::quiet_tavo_dir()}});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string text = kt::read_file(dir.file(c.cfile));
    EXPECT_NE(text.find(std::string("double\n") + c.func + " (void)\n"), std::string::npos);
    const kt::RunResult cc = kt::run_program(
        "/bin/sh", {"sh", "-c", std::string("gcc -O -Wall -W -Werror -c -o g.o '") + c.cfile + "'"},
        dir.path());
    EXPECT_EQ(cc.status, 0) << cc.err;
  }
}

// The input's lines and the folders of its name stand in the file's comments as comment text: a
// comment line of the input that ends the C comment and defines a constructor, and folders whose
// names do so. Built as the manual says, with a random.c, the program compiles without a
// warning, prints its samples and nothing else, and holds no symbol of that text.
TEST(RndgenInstruction, InputTextNeverBecomesCode) {
  const struct {
    const char *folder, *input, *cfile, *first;
  } cases[] = {
      {"", "t.kex", "t_rndgen.c",
       "# */ __attribute__((constructor)) static void kexinj (void) "
       "{ __builtin_puts (\"INJECTED\"); } /*\n"},
      {"a*/ int kexinj; ", "a*/ int kexinj; /*t.kex", "a*/ int kexinj; /*t_rndgen.c", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.input) + ": " + c.first);
    kt::TempDir dir;
    if (*c.folder) {
      ASSERT_EQ(mkdir(dir.file("a*").c_str(), 0755), 0);
      ASSERT_EQ(mkdir(dir.file(c.folder).c_str(), 0755), 0);
    }
    kt::write_file(dir.file(c.input),
                   std::string(c.first) + "pole 1k\nfreq log 10 100k 10\nrndgen 20k\n");
    const kt::RunResult r =
        kt::run_kex({"-s", "1", c.input}, dir.path(), {{"TAVO_DIR", kt::quiet_tavo_dir()}});
    EXPECT_EQ(r.status, 0) << r.err;
    kt::write_file(dir.file("random.c"), random_c);
    const kt::RunResult cc = kt::run_program(
        "/bin/sh",
        {"sh", "-c",
         std::string("gcc -O -Wall -W -Werror -o gen '") + c.cfile +
             "' random.c -lgmp -lm && ./gen 3 && nm gen"},
        dir.path());
    EXPECT_EQ(cc.status, 0) << cc.err << kt::read_file(dir.file(c.cfile));
    EXPECT_EQ(cc.out.find("INJECTED"), std::string::npos) << cc.out;
    EXPECT_EQ(cc.out.find("kexinj"), std::string::npos) << cc.out;
    EXPECT_NE(cc.out.find("t_random"), std::string::npos) << cc.out;
  }
}

TEST(RndgenInstruction, RefusedLines) {
  const struct {
    const char *text;
    const char *message;
  } cases[] = {
      {"pole 1k\nfreq log 10 100k 10\nrndgen alias 20k\n", "rndgen alias 20k"},
      {"pole 1k\nfreq log 10 100k 10\nrndgen 0\n", "fsamp must be positive"},
      {"pole 1k\nfreq log 10 100k 10\nrndgen\n", "expected 'rndgen[alias] fsamp [filename]'"},
      {"pole 1k\nfreq log 10 100k 10\nrndgen x\n", "expected 'rndgen[alias] fsamp [filename]'"},
      {"pole 1k\nzero 2k\nfreq log 10 100k 10\nrndgen 20k\n",
       "rndgen: degree of numerator polynomial (zeroes) (now:1) must be\nsmaller than denominator "
       "(poles) (now:1)"},
  };
  for (const auto &c : cases) {
    kt::TempDir dir;
    const kt::RunResult r = run_model(c.text, dir);
    EXPECT_EQ(r.status, 1) << c.text;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.text << r.err;
  }
}

// Models the design cannot take end with an error message and status 1, never with a signal
// from the multiple-precision library (a reciprocal of a subnormal frequency, a division by a
// zero pivot) nor with a bare line of the solver on standard error: a sampling frequency or a
// pole or zero frequency whose reciprocal is not finite, poles too close to 0 Hz for the moment
// equations, and poles on the imaginary axis (s^2 + 1 in the b list) with a pivot limit of 0.
TEST(RndgenInstruction, ModelsTheDesignCannotTakeEndWithAnError) {
  const std::string freq = "freq log 10 100k 10\n";
  const std::string singular =
      "rndgen: the moment equations are singular (rnd_Gauss-Jordan failed 2 icol=0): poles on "
      "the imaginary axis or too close to 0 Hz, or a pivot below rnd_gaussj_small\n";
  const struct {
    const char *name;
    std::string text;
    const char *ini;  // a line added to kex.ini, or null
    std::string message;
  } cases[] = {
      {"fsamp subnormal", "pole 100\n" + freq + "rndgen 1e-320\n", nullptr,
       "input line 'rndgen 1e-320 ':\n fsamp is too small: its reciprocal is not finite\n"},
      // the reader refuses these frequencies before the design sees them
      {"pole subnormal", "pole 1e-320\n" + freq + "rndgen 48k\n", nullptr,
       "input line 'pole 1e-320 ':\n the frequency 9.99989e-321 Hz is too small: its reciprocal "
       "is not finite\n"},
      {"pole of an infinite reciprocal", "pole 1e-309\n" + freq + "rndgen 48k\n", nullptr,
       "input line 'pole 1e-309 ':\n the frequency 1e-309 Hz is too small: its reciprocal is not "
       "finite\n"},
      {"zero subnormal", "pole 10k\nzero 1e-320\npole 1k\nfreq log 1e-300 1e-299 2\nrndgen 48k\n",
       nullptr,
       "input line 'zero 1e-320 ':\n the frequency 9.99989e-321 Hz is too small: its reciprocal "
       "is not finite\n"},
      {"pole near 0 Hz", "pole 1e-308\n" + freq + "rndgen 48k\n", nullptr, singular},
      {"pair near 0 Hz", "pole 1e-140 1\n" + freq + "rndgen 48k\n", nullptr, singular},
      {"poles on the axis, zero pivot", "b0 1\nb1 0\nb2 1\n" + freq + "rndgen 48k\n",
       "rnd_gaussj_small 0", singular},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    kt::TempDir dir;
    std::string tavo = kt::quiet_tavo_dir();
    if (c.ini) {
      kt::write_file(dir.file("kex.ini"),
                     kt::read_file(tavo + "/kex.ini") + "\n" + c.ini + "\n");
      tavo = dir.path();
    }
    kt::write_file(dir.file("t.kex"), c.text);
    const kt::RunResult r = kt::run_kex({"-s", "1", "t.kex"}, dir.path(), {{"TAVO_DIR", tavo}});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("\n*** Error: " + c.message), std::string::npos) << r.err;
  }
}

}  // namespace
