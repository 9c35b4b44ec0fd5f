// Tests of the fixed-point IIR simulation and the maximal-input table: pure gains, whose maximal
// input is 95 % of the 16-bit range over the gain; a one-pole low-pass simulated here in integer
// arithmetic for its gain and phase; unequal denominators; and the "iirmax" instruction.

#include <cmath>
#include <cstdint>
#include <string>

#include "lang_util.h"
#include "core/messages.h"
#include "core/records.h"
#include "rootmode/iir_fixed_point.h"

namespace {

const double PI = 3.14159265358979323846;

kt::RunResult run_iir(const std::string &text, kt::TempDir &dir) {
  kt::write_file(dir.file("t.kex"), text);
  return kt::run_kex({"-s", "1", "t.kex"}, dir.path(), {{"TAVO_DIR", kt::quiet_tavo_dir()}});
}

// The number after `key` in text.
double value_after(const std::string &text, const std::string &key) {
  const size_t p = text.find(key);
  return p == std::string::npos ? NAN : std::stod(text.substr(p + key.size()));
}

TEST(IirMax, APureGainMayUse95PercentOfThe16BitRange) {
  const struct {
    const char *name;
    const char *coef;
    double gain;
    const char *name16, *name32;
  } cases[] = {
      {"common denominator 1, gain 2", "a0 2/1\nb1 0/1\n", 2, "divb[1]", "proda[0]"},
      {"separate denominators 4 and 2, gain 3", "a0 12/4\nb1 0/2\n", 3, "diva[0]", "proda[0]"},
      {"pass-through", "a0 1/1\nb1 0/1\n", 1, "in[0]", "proda[0]"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    kt::TempDir dir;
    const kt::RunResult r =
        run_iir(std::string("iir 1000\n") + c.coef + "iirmax\nfreq lin 250 250.0000001 1\n", dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const double truth = 0.95 * 32767 / c.gain;  // at fs/4 the input reaches its amplitude
    EXPECT_NEAR(value_after(r.out, "<<< estimated max input = "), truth, 1e-5 * truth) << r.out;
    const std::string table = kt::read_file(dir.file("t.iirmax"));
    EXPECT_NEAR(value_after(table, "# Estimated maximal input signal = "), truth, 1e-5 * truth);
    const auto rows = kt::table_rows(table);
    ASSERT_EQ(rows.size(), 2u) << table;
    EXPECT_EQ(rows[0][0], 250);
    // halving from the estimate never loses 29.3 % before the amplitude falls below 2
    EXPECT_EQ(rows[0][1], 1);
    EXPECT_NEAR(rows[0][2], truth, 1e-5 * truth);
    // the odd count of 17 analysed samples at fs/4 holds 8 peaks: |H| x 16/17; the input
    // rounded to integers adds up to 0.5/E
    EXPECT_NEAR(rows[0][3], 20 * std::log10(c.gain * 16 / 17), 20 * std::log10(1 + 0.5 / truth));
    EXPECT_NEAR(rows[0][4], 0, 1e-6);
    // worst 16-bit usage at the estimate: 95 %
    EXPECT_NEAR(rows[0][6], 95, 0.01);
    EXPECT_NE(table.find(strformat("# %8s %8s\n", c.name16, c.name32)), std::string::npos)
        << table;
    EXPECT_TRUE(kt::file_exists(dir.file("t.iimgnu")));
    EXPECT_NE(kt::read_file(dir.file("t.iimgnu")).find("'t.iirmax'"), std::string::npos);
  }
}

// (A linear axis with a step of 100 Hz gives the frequencies exactly, as N depends on them.)
// Gain (dB) and phase (degrees) of y = (64 x - (-192) (Y/256)) / 256, Y the accumulator of the
// step before, run here in integer arithmetic at amplitude amp over the drive of the table.
void one_pole_reference(double f, double fs, double amp, double *db, double *deg) {
  const int N = (int)(8 * fs / f), K0 = (int)(4 * fs / f);
  int64_t ylast = 0;
  double C = 0, S = 0;
  for (int k = 0; k <= N; ++k) {
    const double s = std::sin(2 * PI * f * k / fs), co = std::cos(2 * PI * f * k / fs);
    const int64_t x = std::llround(amp * s);
    const int64_t acc = 64 * x + 192 * (ylast / 256);
    ylast = acc;
    const int64_t out = acc / 256;
    if (k >= K0) {
      C += out * co;
      S += out * s;
    }
  }
  const double norm = amp * (N - K0 + 1) / 2;
  *db = 20 * std::log10(std::hypot(C / norm, S / norm));
  *deg = std::atan2(C / norm, S / norm) * 180 / PI;
}

TEST(IirMax, OnePoleLowPassMatchesAnIntegerSimulation) {
  kt::TempDir dir;
  const kt::RunResult r =
      run_iir("iir 1000\na0 64/256\nb1 -192/256\niirmax\nfreq lin 50 450 4\n", dir);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string table = kt::read_file(dir.file("t.iirmax"));
  const double E = value_after(table, "# Estimated maximal input signal = ");
  const auto rows = kt::table_rows(table);
  ASSERT_EQ(rows.size(), 5u) << table;
  for (const auto &row : rows) {
    SCOPED_TRACE(row[0]);
    double db, deg;
    one_pole_reference(row[0], 1000, E, &db, &deg);
    EXPECT_NEAR(row[3], db, 2e-3);
    EXPECT_NEAR(row[4], deg, 2e-2);
    // the input dominates: the estimate is about 95 % of 32767 over the input peak of 10000
    EXPECT_GE(row[2], 31128.6);
    EXPECT_LE(row[1], row[2]);
  }
  EXPECT_LE(value_after(table, "# Maximal input signal = "), E);
}

TEST(IirMax, UnequalOrMissingDenominatorsWriteNoTable) {
  const struct {
    const char *coef, *message;
  } cases[] = {
      {"a0 1/4\na1 1/4\na2 1/8\nb1 0/1\n", "** iirmax: denominator of a[2]=8 differs from 4\n"},
      {"a0 1/4\nb1 1/8\nb2 1/16\n", "** iirmax: denominator of b[2]=16 differs from 8\n"},
      {"a0 0.5\nb1 0.25\n", "** iirmax: coefficients a0 and b1 need integer fractions n/d"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.coef);
    kt::TempDir dir;
    const kt::RunResult r =
        run_iir(std::string("iir 1000\n") + c.coef + "iirmax\nfreq lin 250 250.0000001 1\n", dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(kt::read_file(dir.file("t.iirmax")), "");
    EXPECT_FALSE(kt::file_exists(dir.file("t.iimgnu")));
  }
}

TEST(IirMax, InstructionTakesNoArguments) {
  lt::load("iir 1000\niirmax\n");
  EXPECT_EQ(root.iirmax, 1);
  EXPECT_EQ(circ.rmode, 2);
  EXPECT_NE(lt::load_err("iir 1000\niirmax now\n").find("text 'now' ignored."), std::string::npos);
}

}  // namespace
