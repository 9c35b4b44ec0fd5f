// The main road run as a program: circuit input files swept over their frequency axis, the
// result table checked against closed forms computed here and against ngspice's AC analysis.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <string>
#include <vector>

#include "app/run.h"
#include "core/checked_file.h"
#include "lang_util.h"
#include "circuit/sweep.h"
#include "circuit/circuit_equations.h"
#include "test_util.h"
#include "core/messages.h"
#include "core/records.h"
#include "circuit/run_setup.h"

namespace {

using cplx = std::complex<double>;
using Rows = std::vector<std::vector<double>>;
const double PI = 3.14159265358979323846;

struct Sweep {
  kt::RunResult r;
  Rows rows;
  std::string out;  // the output file
};

// Runs kex on `text` as t.kex in a fresh directory with the quiet settings.
Sweep run_circuit(const std::string &text, const std::vector<std::string> &args = {}) {
  kt::TempDir dir;
  kt::write_file(dir.file("t.kex"), text);
  std::vector<std::string> all{"-s", "1"};
  all.insert(all.end(), args.begin(), args.end());
  all.push_back("t.kex");
  Sweep s;
  s.r = kt::run_kex(all, dir.path(), {{"TAVO_DIR", kt::quiet_tavo_dir()}});
  s.out = kt::read_file(dir.file("t.out"));
  s.rows = kt::table_rows(s.out);
  return s;
}

// |got - want| within rel * |want| + abs.
void expect_close(double got, double want, double rel, double abs = 0) {
  EXPECT_NEAR(got, want, rel * std::fabs(want) + abs) << "want " << want;
}

// A number as text with every digit it has.
std::string exact(double v) {
  char buf[64];
  snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

double db(cplx h) { return 10 * std::log10(std::norm(h)); }
double deg(cplx h) { return std::arg(h) * 180 / PI; }

// Checks a table of rows: column 1 the frequency, then the values of `types` of H(f).
void check_types(const Rows &rows, const std::vector<std::string> &types, cplx (*h)(double),
                 double rel, int first_col = 1) {
  for (const auto &row : rows) {
    const double f = row[0];
    const cplx v = h(f);
    SCOPED_TRACE(f);
    for (size_t k = 0; k < types.size(); ++k) {
      const double got = row[first_col + k];
      const std::string &t = types[k];
      if (t == "db") expect_close(got, db(v), rel, 1e-12);
      if (t == "deg") expect_close(got, deg(v), rel, 1e-9);
      if (t == "deg+") expect_close(got, deg(v) < 0 ? deg(v) + 360 : deg(v), rel, 1e-9);
      if (t == "deg-") expect_close(got, deg(v) > 0 ? deg(v) - 360 : deg(v), rel, 1e-9);
      if (t == "re") expect_close(got, v.real(), rel, 1e-15);
      if (t == "im") expect_close(got, v.imag(), rel, 1e-15);
      if (t == "abs") expect_close(got, std::abs(v), rel, 1e-15);
      if (t == "pdel") expect_close(got, -std::arg(v) / (2 * PI * f), rel, 1e-15);
    }
  }
}

// RC low-pass, R = 1k, C = 100n: H = 1 / (1 + j f / fc).
const double RC_R = 1e3, RC_C = 100e-9;
cplx rc_lowpass(double f) { return 1.0 / cplx(1, 2 * PI * f * RC_R * RC_C); }
const char *const RC = "uinput in\nr r1 1k in out\nc c1 100n out gnd\n";

TEST(Sweep, RcLowPassEveryOutputType) {
  Sweep s = run_circuit(std::string(RC) + "uoutput out:db:deg:re:im:abs\nfreq log 10 100k 40\n");
  ASSERT_EQ(s.r.status, 0) << s.r.err;
  ASSERT_EQ(s.rows.size(), 41u);
  for (const auto &row : s.rows) ASSERT_EQ(row.size(), 6u);
  EXPECT_DOUBLE_EQ(s.rows.front()[0], 10);
  expect_close(s.rows.back()[0], 1e5, 1e-12);
  check_types(s.rows, {"db", "deg", "re", "im", "abs"}, rc_lowpass, 1e-9);
}

// The group delay compares each point with the previous one (the first with 0.9999 f0): the
// secant -(phi(f) - phi(fprev)) / (2 pi (f - fprev)) of the exact phase.
void check_gdel(const Rows &rows, size_t col, double fpre) {
  double fprev = fpre;
  for (const auto &row : rows) {
    const double f = row[0];
    const double dphi = std::arg(rc_lowpass(f) / rc_lowpass(fprev));
    expect_close(row[col], -dphi / (2 * PI * (f - fprev)), 1e-7);
    fprev = f;
  }
}

TEST(Sweep, RcLowPassPhaseFormsAndDelays) {
  Sweep s = run_circuit(std::string(RC) + "uoutput out:deg+:deg-:pdel:gdel\nfreq lin 100 10k 99\n");
  ASSERT_EQ(s.r.status, 0) << s.r.err;
  ASSERT_EQ(s.rows.size(), 100u);
  for (size_t j = 0; j < s.rows.size(); ++j) expect_close(s.rows[j][0], 100 + 100.0 * j, 1e-12);
  check_types(s.rows, {"deg+", "deg-", "pdel"}, rc_lowpass, 1e-9);
  check_gdel(s.rows, 4, 0.9999 * 100);
  EXPECT_EQ(s.r.err.find("** Plot of 'dB'"), std::string::npos) << "no dB column, no dB warning";
  EXPECT_NE(s.r.err.find("** *** phase delay not debugged, needs proper sign and phasetracking\n"),
            std::string::npos);
}

// The first point's group delay at 1 Hz (0.9999 Hz before it) and at 0 Hz (a ten-thousandth of a
// step above it: no point lies below 0 Hz).
TEST(Sweep, GroupDelayOfAnAxisFromOneHertzOrZero) {
  Sweep s = run_circuit(std::string(RC) + "uoutput out:gdel\nfreq log 1 1k 30\n");
  ASSERT_EQ(s.r.status, 0) << s.r.err;
  check_gdel(s.rows, 1, 0.9999);
  Sweep z = run_circuit(std::string(RC) + "uoutput out:gdel\nfreq lin 0 1k 10\n");
  ASSERT_EQ(z.r.status, 0) << z.r.err;
  ASSERT_EQ(z.rows.front()[0], 0);
  check_gdel(z.rows, 1, 0.01);
}

TEST(Sweep, CurrentInputIntoParallelRc) {
  // Z = R / (1 + j w R C), R = 1k, C = 1u
  Sweep s = run_circuit("iinput in\nr r1 1k in gnd\nc c1 1u in gnd\nuoutput in:abs:deg\nfreq log 1 1M 30\n");
  ASSERT_EQ(s.r.status, 0) << s.r.err;
  check_types(s.rows, {"abs", "deg"}, [](double f) { return 1e3 / cplx(1, 2 * PI * f * 1e-3); }, 1e-9);
}

TEST(Sweep, InputImpedanceOfSeriesRcWithEitherInput) {
  // Z = R + 1/(j w C), R = 2k, C = 10n
  auto z = [](double f) { return cplx(2e3, -1 / (2 * PI * f * 10e-9)); };
  for (const char *input : {"uinput in", "iinput in"}) {
    SCOPED_TRACE(input);
    Sweep s = run_circuit(std::string(input) + "\nr r1 2k in m\nc c1 10n m gnd\nzin re:im:abs:deg\nfreq log 10 1M 25\n");
    ASSERT_EQ(s.r.status, 0) << s.r.err;
    check_types(s.rows, {"re", "im", "abs", "deg"}, z, 1e-9);
  }
}

TEST(Sweep, CurrentThroughAResistor) {
  // 1 V across 1k + 3k: 0.25 mA through r1 and the input current -0.25 mA into the source.
  Sweep s = run_circuit("uinput in\nr r1 1k in out\nr r2 3k out gnd\nioutput r1:re:im iin:re\nfreq lin 1 2 1\n");
  ASSERT_EQ(s.r.status, 0) << s.r.err;
  for (const auto &row : s.rows) {
    expect_close(row[1], 0.25e-3, 1e-12);
    EXPECT_NEAR(row[2], 0, 1e-18);
    expect_close(std::fabs(row[3]), 0.25e-3, 1e-12);
  }
}

TEST(Sweep, TransformerWithMutualCoupling) {
  // H = 1 / (L1/M + j w (L1 L2 - M^2)/(M R)), M = k sqrt(L1 L2). A second coupling of the same
  // coils is written over the first: the later line's k stands, with the duplicate warning.
  const double L1 = 1e-3, L2 = 4e-3, R = 50;
  const struct {
    const char *name;
    const char *mutuals;
    double k;
    bool duplicate;
  } cases[] = {
      {"one coupling", "m k1 0.9 l1 l2\n", 0.9, false},
      {"the same coupling twice", "m k1 0.7 l1 l2\nm k2 0.7 l1 l2\n", 0.7, true},
      {"a later coupling replaces an earlier one", "m k1 0.3 l1 l2\nm k2 0.7 l2 l1\n", 0.7, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const double M = c.k * std::sqrt(L1 * L2);
    Sweep s = run_circuit(std::string("uinput in\nl l1 1m in gnd\nl l2 4m out gnd\n") + c.mutuals +
                          "r rl 50 out gnd\nuoutput out:re:im:abs\nfreq log 10 1M 30\n");
    ASSERT_EQ(s.r.status, 0) << s.r.err;
    EXPECT_EQ(s.r.err.find("Several pointers to same location") != std::string::npos, c.duplicate) << s.r.err;
    for (const auto &row : s.rows) {
      const double w = 2 * PI * row[0];
      const cplx h = 1.0 / cplx(L1 / M, w * (L1 * L2 - M * M) / (M * R));
      expect_close(row[1], h.real(), 1e-9, 1e-15);
      expect_close(row[2], h.imag(), 1e-9, 1e-15);
      expect_close(row[3], std::abs(h), 1e-9);
    }
  }
}

TEST(Sweep, LosslessTransmissionLineMatchedAndOpen) {
  // len 2 m, z0 50, c 100p/m: beta = 2 pi f z0 c per metre.
  const double len = 2, z0 = 50, c = 100e-12;
  const std::string line = "uinput in\ntr t1 2 50 100p 0 0 0 in gnd out gnd\n";
  Sweep matched = run_circuit(line + "r rl 50 out gnd\nuoutput out:re:im\nfreq lin 1M 100M 40\n");
  ASSERT_EQ(matched.r.status, 0) << matched.r.err;
  for (const auto &row : matched.rows) {
    const cplx h = std::exp(cplx(0, -2 * PI * row[0] * z0 * c * len));
    expect_close(row[1], h.real(), 1e-9, 1e-12);
    expect_close(row[2], h.imag(), 1e-9, 1e-12);
  }
  Sweep open = run_circuit(line + "uoutput out:re:im\nfreq lin 1M 20M 19\n");
  ASSERT_EQ(open.r.status, 0) << open.r.err;
  for (const auto &row : open.rows) {
    const double h = 1 / std::cos(2 * PI * row[0] * z0 * c * len);
    expect_close(row[1], h, 1e-9, 1e-12);
    EXPECT_NEAR(row[2], 0, 1e-9 * std::fabs(h));
  }
}

TEST(Sweep, LossyLineWithoutSkinEffectCorner) {
  // r 1 Ohm/m and g 1 mS/m with fg = 0: the series resistance is r at every frequency.
  const double len = 3, z0 = 75, c = 60e-12, r = 1, g = 1e-3, RL = 100;
  Sweep s = run_circuit("uinput in\ntr t1 3 75 60p 1 1m 0 in gnd out gnd\nr rl 100 out gnd\n"
                        "uoutput out:re:im\nfreq log 1k 100M 30\n");
  ASSERT_EQ(s.r.status, 0) << s.r.err;
  for (const auto &row : s.rows) {
    const double w = 2 * PI * row[0];
    const cplx Z(r, w * z0 * z0 * c), Y(g, w * c);
    const cplx Zc = std::sqrt(Z / Y), gl = std::sqrt(Z * Y) * len;
    // V1 = cosh(gl) V2 + Zc sinh(gl) I2 with I2 = V2 / RL
    const cplx h = 1.0 / (std::cosh(gl) + Zc * std::sinh(gl) / RL);
    expect_close(row[1], h.real(), 1e-8, 1e-12);
    expect_close(row[2], h.imag(), 1e-8, 1e-12);
  }
}

TEST(Sweep, ChipCapacitorImpedanceMinimum) {
  // c0805 with the default settings: Z = exp(rb + ra ln C) + j (w L - 1/(w (Cp + C)))
  const double C = 100e-9, L = 5e-9, Cp = 1.3e-12, ra = -0.54, rb = -12.6;
  const double rs = std::exp(rb + ra * std::log(C));
  const double f0 = 1 / (2 * PI * std::sqrt(L * (C + Cp)));
  Sweep s = run_circuit("iinput in\nc0805 c1 100n in gnd\nuoutput in:abs\nfreq log 1M 100M 200\n");
  ASSERT_EQ(s.r.status, 0) << s.r.err;
  size_t imin = 0;
  for (size_t j = 0; j < s.rows.size(); ++j) {
    const double w = 2 * PI * s.rows[j][0];
    expect_close(s.rows[j][1], std::abs(cplx(rs, w * L - 1 / (w * (Cp + C)))), 1e-9);
    if (s.rows[j][1] < s.rows[imin][1]) imin = j;
  }
  // the smallest sample lies next to the series resonance, where |Z| = rs
  EXPECT_LT(std::fabs(std::log(s.rows[imin][0] / f0)), std::log(100.0) / 200);
  EXPECT_GE(s.rows[imin][1], rs);
}

// The shipped GENERIC model: one pole, a0 = 200k, gbw = 1 MHz.
cplx generic_gain(double f) { return 2e5 / cplx(1, f * 2e5 / 1e6); }

TEST(Sweep, InvertingAmplifierWithTheLibraryModel) {
  Sweep s = run_circuit("uinput in\nr r1 1k in m\nr r2 10k m out\nop u1 GENERIC gnd m out\n"
                        "uoutput out:re:im\nfreq log 10 10M 30\n");
  ASSERT_EQ(s.r.status, 0) << s.r.err;
  for (const auto &row : s.rows) {
    const cplx a = generic_gain(row[0]);
    const cplx h = -10.0 / (1.0 + 11.0 / a);
    expect_close(row[1], h.real(), 1e-9, 1e-12);
    expect_close(row[2], h.imag(), 1e-9, 1e-12);
  }
}

TEST(Sweep, MaximalInputOfNonInvertingAmplifier) {
  // Gain 11 with GENERIC (umax 13 V, sr 0.5 V/us, imax 20 mA): the input is limited by Umax up
  // to sr / (2 pi umax) = 6.12 kHz, then by the slew rate.
  Sweep s = run_circuit("uinput in\nr r1 10k m gnd\nr r2 100k out m\nop u1 GENERIC in m out\n"
                        "maxinput\nfreq log 100 100k 30\n");
  ASSERT_EQ(s.r.status, 0) << s.r.err;
  const double fsr = 5e5 / (2 * PI * 13);
  double first_sr = 0;
  for (const auto &row : s.rows) {
    const double f = row[0];
    const cplx a = generic_gain(f);
    const cplx h = 11.0 / (1.0 + 11.0 / a);
    const double vout = std::abs(h);
    const double iout = std::abs(h) / 110e3;  // into the feedback divider
    const double want = std::min({13 / vout, 5e5 / (2 * PI * f * vout), 20e-3 / iout});
    expect_close(row[1], want, 1e-9);
    if (f > fsr && first_sr == 0) first_sr = f;
  }
  ASSERT_GT(first_sr, 0);
  const std::string umax = "from 100 Hz onwards input is limited by Umax(u1).\n";
  const std::string sr = "onwards input is limited by SR(u1).\n";
  EXPECT_NE(s.out.find("#" + umax), std::string::npos) << s.out;
  EXPECT_NE(s.r.out.find(umax), std::string::npos);
  const size_t at = s.out.find(sr);
  ASSERT_NE(at, std::string::npos) << s.out;
  const size_t from = s.out.rfind("#from ", at) + 6;
  const std::string fshown = s.out.substr(from, s.out.find(' ', from) - from);
  char want[64];
  snprintf(want, sizeof want, "%g", first_sr / 1e3);
  EXPECT_EQ(fshown, want) << "the first point above sr/(2 pi umax), in kHz";
}

TEST(Sweep, MatchesNgspiceOnActiveFilterAndLadder) {
  // A unity-gain Sallen-Key low-pass with the GENERIC op-amp, driving an RLC ladder.
  const std::string kex =
      "uinput in\n"
      "r r1 10k in a\nr r2 10k a b\nc c1 2n a out\nc c2 1n b gnd\nop u1 GENERIC b out out\n"
      "r r3 100 out l1\nl l1 1m l1 l2\nc c3 100n l2 gnd\nl l2 2m l2 l3\nr r4 200 l3 gnd\n"
      "uoutput out:db:deg l3:db:deg\nfreq lin 100 100k 99\n";
  Sweep s = run_circuit(kex);
  ASSERT_EQ(s.r.status, 0) << s.r.err;
  kt::TempDir dir;
  // The op-amp as A(f) = a0 / (1 + j f a0/gbw): a transconductance a0 into 1 Ohm || C, then a
  // unit voltage source at the output.
  const std::string deck =
      "sallen key and ladder\n"
      "V1 in 0 AC 1\n"
      "R1 in a 10k\nR2 a b 10k\nC1 a out 2n\nC2 b 0 1n\n"
      "G1 0 x b out 200000\nRX x 0 1\nCX x 0 " + exact(2e5 / (2 * PI * 1e6)) + "\n"
      "E1 out 0 x 0 1\n"
      "R3 out l1 100\nL1 l1 l2 1m\nC3 l2 0 100n\nL2 l2 l3 2m\nR4 l3 0 200\n"
      ".control\nset numdgt=15\nac lin 100 100 100k\nwrdata ng.txt v(out) v(l3)\n.endc\n.end\n";
  Rows ng = kt::run_ngspice(deck, dir.path(), "ng.txt");
  ASSERT_EQ(ng.size(), s.rows.size());
  for (size_t j = 0; j < ng.size(); ++j) {
    SCOPED_TRACE(s.rows[j][0]);
    expect_close(ng[j][0], s.rows[j][0], 1e-9);
    const cplx vout(ng[j][1], ng[j][2]), vl3(ng[j][4], ng[j][5]);
    EXPECT_NEAR(s.rows[j][1], db(vout), 1e-6);
    EXPECT_NEAR(s.rows[j][2], deg(vout), 1e-6);
    EXPECT_NEAR(s.rows[j][3], db(vl3), 1e-6);
    EXPECT_NEAR(s.rows[j][4], deg(vl3), 1e-6);
  }
}

// ---- every output type from the output's value, bit for bit -------------------------------------

// The value of output type `t` of H at f by the formulas of the output types, in double; prev
// and fprev the value and frequency of the previous point (group delay). With `ext`, the dB
// value keeps |H|^2 in extended precision (the op-amp stability columns).
double type_formula(const std::string &t, cplx h, double f, cplx prev, double fprev, bool ext) {
  const double re = h.real(), im = h.imag(), m2 = re * re + im * im;
  const double d = std::atan2(im, re) * 57.29577951308232;
  if (t == "db") {
    if (!ext) return std::log(m2) * 4.342944819032518;
    const long double lre = re, lim = im;
    return (double)(logl(lre * lre + lim * lim) * 4.342944819032518);
  }
  if (t == "deg") return d;
  if (t == "deg+") return d < 0 ? d + 360 : d;
  if (t == "deg-") return d > 0 ? d - 360 : d;
  if (t == "re") return re;
  if (t == "im") return im;
  if (t == "abs") return std::sqrt(m2);
  if (t == "pdel") return -std::atan2(im, re) * 0.15915494309189535 / f;
  if (t == "gdel") {
    const double pr = (prev.real() * re + prev.imag() * im) / m2;
    const double pi = (prev.imag() * re - prev.real() * im) / m2;
    return std::atan2(pi, pr) * 0.15915494309189535 / (f - fprev);
  }
  ADD_FAILURE() << "no formula for " << t;
  return 0;
}

// The written columns against the formulas applied to the point's reference value x0 (the one
// output's value), which itself follows the closed form h.
TEST(SweepPoint, EveryOutputTypeFollowsItsFormulaBitForBit) {
  const auto lowpass = [](double f) { return rc_lowpass(f); };
  const auto highpass = [](double f) { return 1.0 - rc_lowpass(f); };
  // opstab of an inverting stage, ONEPOLE (a0 1e5, gbw 1 MHz), the 50 Ohm source at its input:
  // H = A(f) (0 - V(m)) with 1 V at the output, V(m) = r1'/(r1' + r2), r1' = 1k + 50.
  const auto loop = [](double f) { return -(1e5 / cplx(1, f * 1e5 / 1e6)) * (1050.0 / 11050.0); };
  struct Case {
    const char *name;
    std::string text;
    std::vector<std::string> types;
    std::function<cplx(double)> h;
    bool opstab;
  } cases[] = {
      {"low-pass, negative phases", std::string(RC) + "uoutput out:db:deg:deg+:deg-:re\n",
       {"db", "deg", "deg+", "deg-", "re"}, lowpass, false},
      {"high-pass, positive phases",
       "uinput in\nc c1 100n in out\nr r1 1k out gnd\nuoutput out:deg:deg+:deg-:im:abs\n",
       {"deg", "deg+", "deg-", "im", "abs"}, highpass, false},
      {"delays", std::string(RC) + "uoutput out:pdel:gdel:db\n", {"pdel", "gdel", "db"}, lowpass,
       false},
      {"op-amp stability",
       "uinput in\nr r1 1k in m\nr r2 10k m out\nop u1 ONEPOLE gnd m out\n"
       "opstab u1:db:deg:deg+:deg-:abs\n",
       {"db", "deg", "deg+", "deg-", "abs"}, loop, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStderr();
    lt::load(c.text + "freq log 10 1M 60\n");
    setup_count();
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(circ.ncol, 1 + (int)c.types.size());
    std::vector<double> row(circ.ncol);
    const int mode = c.opstab ? CM_STAB : circ.compmode;
    const int iop = c.opstab ? 0 : -1;
    // one point: order, solve, write the columns into row; its x0
    auto point = [&](double f, int flag) {
      spa_order(mode, f, iop);
      spa_solve();
      resptr = row.data();
      cplx x0;
      if (c.opstab)
        output_opstab(iop, f, &x0);
      else
        output_tf(f, &x0, flag);
      return x0;
    };
    double fprev = 0.9999 * 10;
    cplx prev = point(fprev, 1);
    for (int j = 0; j <= 60; ++j) {
      const double f = 10 * std::pow(10.0, j / 12.0);
      const cplx x0 = point(f, 0);
      SCOPED_TRACE(f);
      expect_close(x0.real(), c.h(f).real(), 1e-9, 1e-12);
      expect_close(x0.imag(), c.h(f).imag(), 1e-9, 1e-12);
      for (size_t k = 0; k < c.types.size(); ++k)
        EXPECT_EQ(exact(row[k]), exact(type_formula(c.types[k], x0, f, prev, fprev, c.opstab)))
            << c.types[k];
      prev = x0;
      fprev = f;
    }
    spFreeMatrix(spa_matrix);
    spa_matrix = nullptr;
    spamade = 0;
  }
}

// A bridge of five resistors ordered at 1 kOhm each, then refactored in the kept order with r4
// far larger: a kept pivot loses every digit that refinement with those factors could mend. The
// point is ordered anew at its own values, says nothing, and meets the nodal solution (Cramer's
// rule on the node equations of a and b); before, its solution was used as it came.
TEST(SolveVerdict, APointThatFailsItsCheckIsOrderedAnew) {
  for (const double r4 : {1e18}) {
    SCOPED_TRACE(r4);
    testing::internal::CaptureStderr();
    lt::load("uinput in\nr r1 1k in a\nr r2 1k a b\nr r3 1k a gnd\nr r4 1k b gnd\n"
             "r r5 1k in b\nuoutput a:re\nfreq log 10 1M 60\n");
    setup_count();
    testing::internal::GetCapturedStderr();
    spa_order(CM_UINPUT, 1e3, -1);
    circ.rlist[3].val = r4;
    spa_invalidate();
    testing::internal::CaptureStderr();
    spa_fill(CM_UINPUT, 1e3, -1);
    spa_fact();
    const long orderings = spa_orderings();  // the refactor takes the kept order
    spa_solve();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(spa_orderings(), orderings + 1);
    // (g1 + g2 + g3) Va - g2 Vb = g1, -g2 Va + (g2 + g4 + g5) Vb = g5, with 1 V at in
    const double g = 1e-3, g4 = 1 / r4;
    const double a11 = 3 * g, a22 = 2 * g + g4, det = a11 * a22 - g * g;
    const double va = (g * a22 + g * g) / det, vb = (a11 * g + g * g) / det;
    expect_close(spa_xval(circ.ncomp + 1).real(), va, 1e-14);
    expect_close(spa_xval(circ.ncomp + 2).real(), vb, 1e-14);
    spFreeMatrix(spa_matrix);
    spa_matrix = nullptr;
    spamade = 0;
  }
}

// ---- degenerate circuits and the result file ----------------------------------------------------

TEST(Sweep, ContributionsToOnePlaceAreAdded) {
  // A resistor with both ends on one node carries no current and changes nothing; a capacitor of
  // 0 F is open; the divider stays 0.5.
  Sweep s = run_circuit("uinput in\nr r1 1k in out\nr r2 1k out gnd\nr r3 5 out out\nc c1 0 out gnd\n"
                        "uoutput out:re:im\nioutput r3:abs c1:abs\nfreq log 1 1M 6\n");
  ASSERT_EQ(s.r.status, 0) << s.r.err;
  for (const auto &row : s.rows) {
    expect_close(row[1], 0.5, 1e-12);
    EXPECT_NEAR(row[2], 0, 1e-15);
    EXPECT_NEAR(row[3], 0, 1e-15);
    EXPECT_NEAR(row[4], 0, 1e-15);
  }
}

TEST(Sweep, CapacitorsOfEitherSignFollowTheirReactance) {
  // R = 1k in series, C to ground: H = 1 / (1 + j w R C), for a negative C too.
  struct Case {
    const char *c;
    double value;
  } cases[] = {{"100n", 100e-9}, {"-100n", -100e-9}, {"-2.2u", -2.2e-6}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.c);
    Sweep s = run_circuit(std::string("uinput in\nr r1 1k in out\nc c1 ") + c.c +
                          " out gnd\nuoutput out:re:im\nfreq log 10 100k 20\n");
    ASSERT_EQ(s.r.status, 0) << s.r.err;
    for (const auto &row : s.rows) {
      const cplx h = 1.0 / cplx(1, 2 * PI * row[0] * 1e3 * c.value);
      expect_close(row[1], h.real(), 1e-9, 1e-15);
      expect_close(row[2], h.imag(), 1e-9, 1e-15);
    }
  }
}

TEST(Sweep, LinePortsSharingTheirReturnNode) {
  // Both ports return to node r, which a resistor ties to ground: the line still sees V1 = V(in)
  // - V(r) and V2 = V(out) - V(r); matched, V2 = V1 e^{-j beta len}.
  Sweep s = run_circuit("uinput in\ntr t1 1 50 100p 0 0 0 in r out r\nr rl 50 out r\nr rg 1 r gnd\n"
                        "uoutput out:re:im r:re:im\nfreq lin 1M 50M 7\n");
  ASSERT_EQ(s.r.status, 0) << s.r.err;
  for (const auto &row : s.rows) {
    const cplx vout(row[1], row[2]), vr(row[3], row[4]);
    const cplx want = (1.0 - vr) * std::exp(cplx(0, -2 * PI * row[0] * 50 * 100e-12));
    expect_close((vout - vr).real(), want.real(), 1e-9, 1e-12);
    expect_close((vout - vr).imag(), want.imag(), 1e-9, 1e-12);
  }
}

TEST(Sweep, SingularCircuitEndsWithWhatMakesItSingular) {
  for (const char *text : {"uinput in\nr r1 1k a b\nr r2 1k in gnd\nuoutput a\nfreq lin 1 2 1\n",
                           "uinput in in\nr r1 1k in gnd\nuoutput in\nfreq lin 1 2 1\n"}) {
    SCOPED_TRACE(text);
    Sweep s = run_circuit(text);
    EXPECT_EQ(s.r.status, 1);
    EXPECT_NE(s.r.err.find("\n*** Error: the circuit equations are singular at 1 Hz: a node or a "
                           "loop that the components do not determine (a node without a path to "
                           "ground, a loop of sources or of 0 Ohm) or a component value out of "
                           "range\n"),
              std::string::npos)
        << s.r.err;
  }
}

TEST(Sweep, LongValuesGetTheirOwnDiagnosticLine) {
  // 1 V over -8.1e99 Ohm: -1.234567901e-100 A, 17 characters in "%16.10g".
  Sweep s = run_circuit("uinput in\nr r1 -8.1e99 in gnd\nioutput r1:re\nfreq lin 1 2 1\n");
  ASSERT_EQ(s.r.status, 0) << s.r.err;
  std::vector<std::string> lines = kt::split_lines(s.out);
  size_t k = 0;
  while (k < lines.size() && lines[k].rfind("#!!", 0) != 0) ++k;
  ASSERT_LT(k + 1, lines.size()) << s.out;
  char diag[128];
  snprintf(diag, sizeof diag, "#!! %30.20g |%16.10g|", 1 / -8.1e99, 1 / -8.1e99);
  EXPECT_EQ(lines[k], diag);
  char row[128];
  snprintf(row, sizeof row, "%16.10g %16.10g ", 1.0, 1 / -8.1e99);
  EXPECT_EQ(lines[k + 1], row) << "the row itself stays one line";
}

TEST(Sweep, ResultFileLayout) {
  Sweep s = run_circuit(std::string(RC) + "uoutput out:db\nfreq lin 100 1k 9\n");
  ASSERT_EQ(s.r.status, 0) << s.r.err;
  std::vector<std::string> lines = kt::split_lines(s.out);
  // warnings, then the ten rows, then the banner as comment lines
  ASSERT_GE(lines.size(), 12u);
  EXPECT_EQ(lines[0].rfind("#** Path to kex.ini is ", 0), 0u);
  for (int j = 0; j < 10; ++j) {
    char want[64];
    snprintf(want, sizeof want, "%16.10g %16.10g ", 100.0 * (j + 1), db(rc_lowpass(100.0 * (j + 1))));
    EXPECT_EQ(lines[1 + j].substr(0, 17), std::string(want).substr(0, 17));
    EXPECT_EQ(lines[1 + j].size(), 34u);
  }
  EXPECT_EQ(lines[11], "#TAVO analog circuit simulation 1.96 (Jul  3 2008) kex");
}

TEST(Sweep, ZeroStepsPrintEquationsAndSolution) {
  kt::TempDir dir;
  kt::write_file(dir.file("t.kex"), std::string(RC) + "uoutput out\nfreq lin 1k 1k 0\n");
  kt::RunResult r = kt::run_kex({"-s", "1", "t.kex"}, dir.path(), {{"TAVO_DIR", kt::quiet_tavo_dir()}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(kt::file_exists(dir.file("sparse.mat")));
  EXPECT_FALSE(kt::file_exists(dir.file("t.gnu"))) << "no plot without steps";
  // One row at 1 kHz; the solution: V(out) = H(1 kHz), V(in) = 1.
  Rows rows = kt::table_rows(kt::read_file(dir.file("t.out")));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], 1000);
  const cplx h = rc_lowpass(1000);
  char want[128];
  snprintf(want, sizeof want, "U[out]=(%g + %gi)\n", h.real(), h.imag());
  EXPECT_NE(r.out.find(want), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("U[in]=(1 + 0i)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" = (1 + 0i)\n"), std::string::npos) << "the input row's right-hand side";
  EXPECT_NE(r.out.find("U_out"), std::string::npos);
}

TEST(Sweep, UnwritableDebugFileIsFatal) {
  kt::TempDir dir;
  kt::write_file(dir.file("t.kex"), std::string(RC) + "uoutput out\nfreq lin 1k 1k 0\n");
  ASSERT_EQ(mkdir(dir.file("sparse.mat").c_str(), 0755), 0);
  kt::RunResult r = kt::run_kex({"-s", "1", "t.kex"}, dir.path(), {{"TAVO_DIR", kt::quiet_tavo_dir()}});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("\n*** Error: cannot open 'sparse.mat': Is a directory\n"), std::string::npos)
      << r.err;
}

// A link at sparse.mat: the file it names stays as it was, and sparse.mat becomes the run's own
// plain file, read back for the printed equations.
TEST(Sweep, DebugFileReplacesALinkOfItsName) {
  kt::TempDir dir;
  kt::write_file(dir.file("t.kex"), std::string(RC) + "uoutput out\nfreq lin 1k 1k 0\n");
  kt::write_file(dir.file("mine"), "keep\n");
  ASSERT_EQ(symlink("mine", dir.file("sparse.mat").c_str()), 0);
  kt::RunResult r = kt::run_kex({"-s", "1", "t.kex"}, dir.path(), {{"TAVO_DIR", kt::quiet_tavo_dir()}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(kt::read_file(dir.file("mine")), "keep\n");
  struct stat st;
  ASSERT_EQ(lstat(dir.file("sparse.mat").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(kt::read_file(dir.file("sparse.mat")).rfind("TAVO debugging output\n", 0), 0u);
  EXPECT_NE(r.out.find("U_out"), std::string::npos);
}

// What the link that another user renames over the scratch file of sparse.mat names.
std::string g_link_to;
void link_at_debug_file(const cf_file *f) {
  if (f->name == "sparse.mat" && !kt::link_over(f->scratch, g_link_to)) _exit(123);
}

// The printed equations of a zero-step run: the lines that begin with a term.
std::string equations(const std::string &out) {
  std::string lines;
  for (const std::string &line : kt::split_lines(out))
    if (line.rfind("+(", 0) == 0) lines += line + "\n";
  return lines;
}

// Another user who may write the folder renames a link to a private file of root's over the
// scratch file of sparse.mat just after the run made it: the matrix goes into the run's own file
// and is read back from it, so that the linked file (a matrix file too) stays as it was and the
// printed equations are those of a run left alone; the run ends saying that its text was
// replaced.
TEST(Sweep, ALinkSwappedInForTheDebugFileReachesNoOtherFile) {
  kt::TempDir dir, elsewhere;
  const std::string tavo = kt::quiet_tavo_dir();
  kt::write_file(dir.file("t.kex"), std::string(RC) + "uoutput out\nfreq lin 1k 1k 0\n");
  const kt::RunResult alone = kt::run_kex({"-s", "1", "t.kex"}, dir.path(), {{"TAVO_DIR", tavo}});
  ASSERT_EQ(alone.status, 0) << alone.err;
  ASSERT_NE(equations(alone.out), "");
  const std::string secret = elsewhere.file("secret"), printed = elsewhere.file("stdout");
  const std::string theirs = "TAVO debugging output\n1\tcomplex\n1\t1\t7\t7\n0\t0\t0.0\t0.0\n";
  kt::write_file(secret, theirs);
  ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
  g_link_to = secret;
  const auto run = [&] {
    if (chdir(dir.path().c_str()) != 0 || !freopen(printed.c_str(), "w", stdout)) _exit(124);
    setenv("TAVO_DIR", tavo.c_str(), 1);
    cf_hook.after_open = link_at_debug_file;
    std::vector<std::string> args{"kex", "-s", "1", "t.kex"};
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    exit(kx_run((int)args.size(), argv.data(), run_limits()));
  };
  EXPECT_EXIT(run(), testing::ExitedWithCode(1),
      "cannot replace 'sparse.mat': its new text '[^']*' was replaced by another file");
  EXPECT_EQ(kt::read_file(secret), theirs);
  struct stat st;
  ASSERT_EQ(stat(secret.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(equations(kt::read_file(printed)), equations(alone.out));
}

// ---- values deep in a stop band --------------------------------------------------------------

// A band-pass of multiple feedback into a lossy inverting integrator, with op-amps of finite
// gain from fixtures/loops (NOTCH and DEFAULTS): about -190 dB at 10 Hz, where a pivot order
// kept from another frequency grows small pivots.
const char *const STOPBAND =
    "uinput in\n"
    "r ra1 3583 in m1\n"
    "r rb1 1007 m1 gnd\n"
    "c ca1 932.9n m1 o1\n"
    "c cb1 2.237p m1 p1\n"
    "r rc1 4.252 p1 o1\n"
    "op u1 NOTCH gnd p1 o1\n"
    "r ra2 11.51 o1 m2\n"
    "c ca2 14.09u m2 o2\n"
    "r rb2 28.87 m2 o2\n"
    "op u2 DEFAULTS gnd m2 o2\n"
    "uoutput o2:re:im\n";

using cld = std::complex<long double>;

// The transfer of STOPBAND at f in closed form, in extended precision. Each op-amp output is a
// controlled source, so H = H1 H2; an op-amp row reads g V(out) + V(in-) = 0 with g = 1/A.
// Stage 1 (node p1 = -g1 V(o1)): the balance at p1 gives V(m1) = -K V(o1) with
// K = g1 + (1 + g1) / (rc1 Yb), and the balance at m1 then V(o1). Stage 2: the balance at m2.
cplx stopband_h(double fd) {
  const long double f = fd, w = 2 * 3.14159265358979323846264338327950288L * f;
  const cld j(0, 1);
  const cld zero = cld(1 - (f / 300e3L) * (f / 300e3L), f / (300e3L * 5));
  const cld pole = cld(1 - (f / 600e3L) * (f / 600e3L), f / (600e3L * 5));
  const cld g1 = cld(1 / 100e3L, f / 1e6L) * pole / zero;  // NOTCH
  const cld g2 = cld(1 / 1.5e6L, f / 8e6L);                   // DEFAULTS
  const long double ra1 = 3583, rb1 = 1007, ca1 = 932.9e-9L, cb1 = 2.237e-12L, rc1 = 4.252L;
  const long double ra2 = 11.51L, ca2 = 14.09e-6L, rb2 = 28.87L;
  const cld ya = j * w * ca1, yb = j * w * cb1;
  const cld k = g1 + (1.0L + g1) / (rc1 * yb);
  const cld h1 = (1 / ra1) / (g1 * yb - ya - k * (1 / ra1 + 1 / rb1 + ya + yb));
  const cld h2 = -1.0L / (g2 + (1.0L + g2) * (1 / rb2 + j * w * ca2) * ra2);
  const cld h = h1 * h2;
  return {(double)h.real(), (double)h.imag()};
}

TEST(Sweep, StopBandValuesAreExactWhereverTheAxisStarts) {
  // Axes that order at 10 Hz, below it or far below it; every point at a whole frequency is
  // checked, 10 Hz on each axis; the value must not depend on the threads either (the points
  // between two orderings of the longest axis go to the workers).
  const char *const axes[] = {"log 1 1M 6",   "log 10 1M 5",  "lin 10 20 1",
                              "lin 5 10 1",   "log 0.1 1M 7", "log 2.5 40 2",
                              "lin 5 10 500"};
  const std::string loops = kt::test_path("circuit/fixtures/loops");
  for (const char *axis : axes) {
    Rows first;
    for (const char *workers : {"0", "1", "2", "7"}) {
      SCOPED_TRACE(std::string(axis) + ", workers " + workers);
      kt::TempDir dir;
      kt::write_file(dir.file("t.kex"), std::string(STOPBAND) + "freq " + axis + "\n");
      const kt::RunResult r = kt::run_kex({"-s", "1", "t.kex"}, dir.path(),
                                          {{"TAVO_DIR", loops}, {"KEX_WORKERS", workers}});
      ASSERT_EQ(r.status, 0) << r.err;
      const Rows rows = kt::table_rows(kt::read_file(dir.file("t.out")));
      ASSERT_FALSE(rows.empty());
      bool at10 = false;
      for (const auto &row : rows) {
        if (row[0] != std::round(row[0])) continue;
        SCOPED_TRACE(row[0]);
        at10 = at10 || row[0] == 10;
        const cplx want = stopband_h(row[0]), got(row[1], row[2]);
        EXPECT_LE(std::abs(got - want), 1e-9 * std::abs(want)) << "want " << exact(want.real())
                                                               << " " << exact(want.imag());
      }
      EXPECT_TRUE(at10);
      if (first.empty()) first = rows;
      EXPECT_EQ(rows, first);
    }
  }
}

}  // namespace
