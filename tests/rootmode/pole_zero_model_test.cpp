// Tests of the pole-zero model and the root-mode sweep: the model value against closed forms of
// poles, zeros, delays and IIR filters, every output type of whole runs, and the pole and zero
// products in s against the same closed forms.

#include <cmath>
#include <complex>
#include <functional>

#include "lang_util.h"
#include "rootmode/pole_zero_model.h"
#include "core/messages.h"
#include "core/records.h"

namespace {

using cld = std::complex<long double>;
const long double PI = 3.141592653589793238462643383279502884L;
const cld J(0, 1);

// Closed forms of the model in the tests: a factor over a sum of known terms.
cld real_pole(long double f, long double fp) { return 1.0L / (1.0L + J * f / fp); }
cld pair_pole(long double f, long double fp, long double q) {
  return 1.0L / (1.0L - f * f / (fp * fp) + J * f / (fp * q));
}
// H(e^{jwT}) of an IIR filter A(z^-1)/B(z^-1), from its coefficients.
cld iir(const std::vector<long double> &a, const std::vector<long double> &b, long double f,
        long double fs) {
  const cld zinv = std::exp(-J * (2 * PI * f / fs));
  cld num = 0, den = 0, zk = 1;
  for (long double c : a) num += c * zk, zk *= zinv;
  zk = 1;
  for (long double c : b) den += c * zk, zk *= zinv;
  return num / den;
}

struct ModelCase {
  const char *name;
  const char *text;                   // input file read through the program's own reader
  std::function<cld(long double)> h;  // closed form at f in Hz
};

TEST(ComputeOneRoot, MatchesClosedFormsOfPolesZerosDelaysAndFilters) {
  const std::vector<long double> sm_a{0.25L}, sm_b{1, -0.75L};
  const std::vector<long double> bq_a{0.2L, 0.4L, 0.2L}, bq_b{1, -0.5L, 0.3L};
  const ModelCase cases[] = {
      {"one real pole with a factor", "pole 1k\nfactor 3\n",
       [](long double f) { return 3.0L * real_pole(f, 1000); }},
      {"complex pole pair", "pole 2k 5\n", [](long double f) { return pair_pole(f, 2000, 5); }},
      {"pole entered negative: phase rises", "pole -1k\n",
       [](long double f) { return 1.0L / (1.0L - J * f / 1000.0L); }},
      {"zero, complex pair and a negative factor", "zero 500\npole 1k 0.7\nfactor -2\n",
       [](long double f) { return -2.0L * (1.0L + J * f / 500.0L) * pair_pole(f, 1000, 0.7L); }},
      {"frequency factor scales poles and delay", "pole 1k\nffactor 2\ndelay 1m\n",
       [](long double f) {
         return real_pole(f / 2, 1000) * std::exp(-J * (2 * PI * (f / 2) * 1e-3L));
       }},
      {"coefficients in s in root mode", "a0 1\na1 1u\nb0 1\nb1 1m\n",
       [](long double f) {
         const cld s = J * (2 * PI * f);
         return (1.0L + s * 1e-6L) / (1.0L + s * 1e-3L);
       }},
      {"one-pole smoother", "iir 48k\na0 1/4\nb0 1\nb1 -0.75\n",
       [&](long double f) { return iir(sm_a, sm_b, f, 48000); }},
      {"biquad with a pole on top", "iir 10k\na0 0.2\na1 0.4\na2 0.2\nb0 1\nb1 -1/2\nb2 0.3\npole 3k\n",
       [&](long double f) { return iir(bq_a, bq_b, f, 10000) * real_pole(f, 3000); }},
  };
  for (const ModelCase &c : cases) {
    SCOPED_TRACE(c.name);
    lt::load(c.text);
    for (double f : {0.0, 1.0, 317.0, 1000.0, 2000.0, 4999.0, 12345.0}) {
      const std::complex<double> got = compute_one_root(f);
      const cld want = c.h(f);
      const long double err = std::abs(cld(got.real(), got.imag()) - want);
      EXPECT_LE(err, 1e-13L * std::abs(want) + 1e-300L) << "f=" << f;
    }
  }
}

// ---- whole runs -------------------------------------------------------------------------------

// Rows of a run of `text` (kex -s 1 t.kex with the quiet settings); the run must succeed.
std::vector<std::vector<double>> run_rows(const std::string &text, std::string *err = nullptr) {
  kt::TempDir run;
  kt::write_file(run.file("t.kex"), text);
  const kt::RunResult r =
      kt::run_kex({"-s", "1", "t.kex"}, run.path(), {{"TAVO_DIR", kt::quiet_tavo_dir()}});
  EXPECT_EQ(r.status, 0) << r.err;
  if (err) *err = r.err;
  return kt::table_rows(kt::read_file(run.file("t.out")));
}

const double DEG = 180 / 3.14159265358979323846;

struct RunCase {
  const char *name;
  const char *text;
  int nrow;
  std::function<std::vector<double>(double f)> cols;  // expected values after the frequency
  double tol;                                         // relative, and absolute near 0
};

TEST(Computer, EveryOutputTypeOfTheTableFollowsTheClosedForm) {
  auto h1 = [](double f) { return std::complex<double>(real_pole(f / 2, 1000)); };
  const RunCase cases[] = {
      {"a factor of -2 alone", "tfoutput\nfactor 2\nfactor -2\nfreq log 10 100k 4\n", 5,
       [](double) { return std::vector<double>{20 * std::log10(2.0), 180}; }, 1e-9},
      {"real pole, ffactor 2: magnitudes and phases", "pole 1k\nffactor 2\ntfoutput db abs deg+ deg- re\nfreq lin 0 4k 4\n", 5,
       [&](double f) {
         const auto h = h1(f);
         const double ph = std::arg(h) * DEG;
         return std::vector<double>{20 * std::log10(std::abs(h)), std::abs(h),
                                    ph < 0 ? ph + 360 : ph, ph > 0 ? ph - 360 : ph, h.real()};
       },
       1e-9},
      {"delay 1 ms with ffactor 2: phase, phase delay and group delay",
       "delay 1m\nffactor 2\ntfoutput deg pdel gdel im\nfreq lin 100 900 4\n", 5,
       [](double f) {
         return std::vector<double>{-360 * (f / 2) * 1e-3, 0.5e-3, 0.5e-3,
                                    -std::sin(2 * M_PI * (f / 2) * 1e-3)};
       },
       1e-9},
      {"IIR a0 1, b1 -0.5 at fsamp 1", "iir 1\na0 1\nb0 1\nb1 -0.5\ntfoutput re im\nfreq lin 0 0.5 1\n", 2,
       [](double f) {
         const auto h = iir({1}, {1, -0.5L}, f, 1);
         return std::vector<double>{(double)h.real(), (double)h.imag()};
       },
       1e-9},
      {"IIR smoother, b0 forced to 1, log axis of one point",
       "iir 48k\nb0 3\nb1 -0.75\na0 0.25\nfreq log 1k 1k 0\n", 1,
       [](double f) {
         const auto h = iir({0.25L}, {1, -0.75L}, f, 48000);
         return std::vector<double>{20 * std::log10((double)std::abs(h)), (double)(std::arg(h)) * DEG};
       },
       1e-9},
  };
  for (const RunCase &c : cases) {
    SCOPED_TRACE(c.name);
    const auto rows = run_rows(c.text);
    ASSERT_EQ((int)rows.size(), c.nrow);
    for (const auto &row : rows) {
      const std::vector<double> want = c.cols(row[0]);
      ASSERT_EQ(row.size(), want.size() + 1);
      for (size_t k = 0; k < want.size(); ++k)
        EXPECT_NEAR(row[k + 1], want[k], c.tol * (std::fabs(want[k]) + 1e-6))
            << "f=" << row[0] << " column " << k + 2;
    }
  }
}

TEST(Computer, GroupDelayOfTheFirstRowComparesWithThePrePoint) {
  // Group delay of a real pole at fp: tau(f) = (1/(2 pi fp)) / (1 + (f/fp)^2); the first row's
  // difference quotient spans 0.9999 fmin to fmin.
  const auto rows = run_rows("pole 1k\ntfoutput gdel\nfreq lin 1k 2k 1\n");
  ASSERT_EQ(rows.size(), 2u);
  auto phase = [](double f) { return -std::atan(f / 1000.0); };
  const double first = -(phase(1000) - phase(999.9)) / (2 * M_PI * 0.1);
  const double second = -(phase(2000) - phase(1000)) / (2 * M_PI * 1000);
  EXPECT_NEAR(rows[0][1], first, 1e-9 * first);
  EXPECT_NEAR(rows[1][1], second, 1e-9 * second);
  EXPECT_NEAR(rows[0][1], 1 / (2 * M_PI * 1000) / 2, 1e-4 * first);
}

// On a logarithmic axis from 1 Hz the first row compares with 0.9999 Hz, as the circuit sweep
// does: every row holds the secant -(phi(f) - phi(fprev)) / (2 pi (f - fprev)) of the exact phase.
// The first row's group delay compares with a point just beside the first one: 0.9999 times it,
// or a ten-thousandth of a step above an axis that starts at 0 Hz (of 1 Hz for a single point
// there).
TEST(Computer, GroupDelayOfTheFirstRowOfAnAxisFromOneHertzOrZero) {
  const auto lowpass = [](double f) { return 1.0 / std::complex<double>(1, f / 1000); };
  const auto iir = [](double f) {
    return 0.1 / (1.0 - 0.5 * std::exp(std::complex<double>(0, -2 * M_PI * f / 48000)));
  };
  const struct {
    const char *name, *text;
    double first, before;
    std::function<std::complex<double>(double)> h;
  } cases[] = {
      {"pole-zero, log from 1 Hz", "pole 1k\ntfoutput db deg gdel\nfreq log 1 100k 5\n", 1, 0.9999,
       lowpass},
      {"iir, log from 1 Hz", "iir 48k\na0 0.1\nb1 -0.5\ntfoutput db deg gdel\nfreq log 1 10k 4\n", 1,
       0.9999, iir},
      {"pole-zero, lin from 0 Hz", "pole 1k\ntfoutput db deg gdel\nfreq lin 0 1k 4\n", 0, 0.025,
       lowpass},
      {"iir, lin from 0 Hz", "iir 48k\na0 0.1\nb1 -0.5\ntfoutput db deg gdel\nfreq lin 0 8k 4\n", 0,
       0.2, iir},
      {"pole-zero, one point at 0 Hz", "pole 1k\ntfoutput db deg gdel\nfreq lin 0 1k 0\n", 0, 1e-4,
       lowpass},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto rows = run_rows(c.text);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0][0], c.first);
    double fprev = c.before;
    for (const auto &row : rows) {
      const double f = row[0];
      const double want = -std::arg(c.h(f) / c.h(fprev)) / (2 * M_PI * (f - fprev));
      ASSERT_EQ(row.size(), 4u);
      EXPECT_NEAR(row[3], want, 1e-7 * std::fabs(want)) << "f=" << f;
      fprev = f;
    }
  }
}

TEST(Computer, AnIirRunWarnsWhenB0IsForcedAndListsTheModel) {
  kt::TempDir run;
  kt::write_file(run.file("t.kex"), "pole 1k\niir 1k\nb0 2\nb1 0.5\nfreq lin 0 1 1\n");
  const kt::RunResult r =
      kt::run_kex({"-s", "1", "t.kex"}, run.path(), {{"TAVO_DIR", kt::quiet_tavo_dir()}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("** line 'iir 1k ': root mode set to 'iir' mode\n"), std::string::npos);
  EXPECT_NE(r.err.find("** IIR mode: b0 forced to 1 (was 2)\n"), std::string::npos);
  const std::string out = kt::read_file(run.file("t.out"));
  EXPECT_NE(out.find("#*** IIR MODE (Calculating recursive digital filter) ***"), std::string::npos);
  const auto rows = kt::table_rows(out);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_NEAR(rows[0][1], 20 * std::log10(1 / 1.5), 1e-8);  // H(0) = 1/(1 + 0.5)
  EXPECT_TRUE(kt::file_exists(run.file("t.gnu")));
}

// ---- polynomial products ----------------------------------------------------------------------

// c evaluated at s = j 2 pi f.
cld poly_at(const pzpoly c, int n, long double f) {
  cld s = J * (2 * PI * f), v = 0, sk = 1;
  for (int k = 0; k < n; ++k) v += c[k] * sk, sk *= s;
  return v;
}

TEST(PzProducts, PairAtOneOverTwoPiWithQOneIsOneOneOne) {
  lt::load("pole 0.15915494309189533577 1\n");
  pzpoly c;
  ASSERT_EQ(poleprod(c), 3);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR((double)c[k], 1.0, 1e-15);
}

TEST(PzProducts, EvaluateToTheModelFactorsAtJ2PiF) {
  const struct {
    const char *name;
    const char *text;
    int npole, nzero;  // expected counts
    std::function<cld(long double)> den, num;
  } cases[] = {
      {"poles and zeros with ffactor 3", "pole 1k\npole 5k 2\nzero -300\nzero 20k 0.5\nffactor 3\n",
       4, 4,
       [](long double f) { return 1.0L / (real_pole(f / 3, 1000) * pair_pole(f / 3, 5000, 2)); },
       [](long double f) { return (1.0L - J * (f / 3) / 300.0L) / pair_pole(f / 3, 20000, 0.5L); }},
      {"coefficient lists multiply in s unscaled", "pole 1k\na0 2\na1 1m\nb0 1\nb1 1u\nb2 1n\nffactor 2\n",
       4, 2,
       [](long double f) {
         const cld s = J * (2 * PI * f);
         return (1.0L / real_pole(f / 2, 1000)) * (1.0L + s * 1e-6L + s * s * 1e-9L);
       },
       [](long double f) { return 2.0L + J * (2 * PI * f) * 1e-3L; }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    lt::load(c.text);
    pzpoly p, z;
    ASSERT_EQ(poleprod(p), c.npole);
    ASSERT_EQ(zeroprod(z), c.nzero);
    for (long double f : {0.0L, 10.0L, 999.0L, 4321.0L, 60000.0L}) {
      EXPECT_LE(std::abs(poly_at(p, c.npole, f) - c.den(f)), 1e-15L * std::abs(c.den(f))) << f;
      EXPECT_LE(std::abs(poly_at(z, c.nzero, f) - c.num(f)), 1e-15L * std::abs(c.num(f))) << f;
    }
  }
}

TEST(PzProducts, SizedByTheDegreeOfTheModel) {
  // 30 pairs, 10 real poles and b0 .. b60: 1 + 60 + 10 + 60 = 131 coefficients, whose value at
  // s0 is the product of the factors times B(s0), formed here directly (b_i = 1e-3^i keeps the
  // terms of B from cancelling).
  std::string text;
  for (int i = 0; i < 30; ++i) text += strformat("pole %d %g\n", 100 + 37 * i, 0.3 + 0.1 * i);
  for (int i = 0; i < 10; ++i) text += strformat("pole %d\n", 1000 + 100 * i);
  for (int i = 0; i <= 60; ++i) text += strformat("b%d %.17g\n", i, std::pow(1e-3, i));
  lt::load(text);
  pzpoly c;
  ASSERT_EQ(poleprod(c), 131);
  ASSERT_EQ(c.size(), 131u);
  const cld s0(0, 2 * PI * 137);
  cld want = 1;
  for (int i = 0; i < 30; ++i) {
    const long double w = 2 * PI * (100 + 37 * i), q = 0.3L + 0.1L * i;
    want *= 1.0L + s0 / (w * q) + s0 * s0 / (w * w);
  }
  for (int i = 0; i < 10; ++i) want *= 1.0L + s0 / (2 * PI * (1000 + 100 * i));
  cld b = 0, got = 0;
  for (int i = 60; i >= 0; --i) b = b * s0 + (long double)std::pow(1e-3, i);
  want *= b;
  for (int i = 130; i >= 0; --i) got = got * s0 + c[i];
  EXPECT_LT(std::abs(got - want), 1e-12L * std::abs(want));
  // the numerator alone: the a list as it stands
  lt::load("pole 1k\na0 1\na1 2\n");
  ASSERT_EQ(zeroprod(c), 2);
  EXPECT_EQ(c[0], 1);
  EXPECT_EQ(c[1], 2);
}

}  // namespace
