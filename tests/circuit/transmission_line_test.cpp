// Transmission lines at the ends of their range: no shunt admittance at 0 Hz, and attenuation
// so large that e^(-theta) underflows. Truths are the closed forms of the line.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <string>

#include "test_util.h"

namespace {

using cplx = std::complex<double>;

// Rows of kex run on `input` (status 0 required).
std::vector<std::vector<double>> run_rows(const std::string &input) {
  kt::TempDir run;
  kt::write_file(run.file("t.kex"), input);
  const kt::RunResult r =
      kt::run_kex({"-s", "1", "t.kex"}, run.path(), {{"TAVO_DIR", kt::quiet_tavo_dir()}});
  EXPECT_EQ(r.status, 0) << r.err;
  return kt::table_rows(kt::read_file(run.file("t.out")));
}

TEST(TransmissionLine, MatchedLosslessLineFromZeroHertzDelaysTheSignal) {
  // 50 Ohm source, 2 m of 50 Ohm line (100 pF/m), 50 Ohm load: V(out) = e^(-j w tau) / 2 with
  // tau = len z0 c; at 0 Hz the line is a wire
  const auto rows = run_rows(
      "uinput src\nr RS 50 src in\ntr T1 2 50 100p 0 0 0 in gnd out gnd\nr RL 50 out gnd\n"
      "uoutput out:re:im\nfreq lin 0 1M 2\n");
  ASSERT_EQ(rows.size(), 3u);
  const double tau = 2 * 50 * 100e-12;
  for (const auto &row : rows) {
    SCOPED_TRACE(row[0]);
    const cplx want = 0.5 * std::exp(cplx(0, -2 * M_PI * row[0] * tau));
    EXPECT_NEAR(row[1], want.real(), 1e-9);
    EXPECT_NEAR(row[2], want.imag(), 1e-9);
  }
}

TEST(TransmissionLine, LineTooLongForItsAttenuationDecouplesItsPorts) {
  // r = 1e12 Ohm/m: Re theta is far above 745 at 500 MHz and 1 GHz. The input sees Z0, the
  // output nothing; at 0 Hz the series resistance divides.
  const double r = 1e12, c = 100e-12, l = 50.0 * 50.0 * c;
  const auto rows = run_rows(
      "uinput src\nr RS 50 src in\ntr T1 1 50 100p 1e12 0 0 in gnd out gnd\nr RL 50 out gnd\n"
      "uoutput in:re:im out:re:im\nfreq lin 0 1G 2\n");
  ASSERT_EQ(rows.size(), 3u);
  // V(out) is V(in) less the drop along the line: its error is that of V(in), about 1e-16
  EXPECT_NEAR(rows[0][1], (r + 50) / (r + 100), 1e-10);
  EXPECT_NEAR(rows[0][3], 50 / (r + 100), 1e-15);
  for (size_t k = 1; k < rows.size(); ++k) {
    SCOPED_TRACE(rows[k][0]);
    const double w = 2 * M_PI * rows[k][0];
    const cplx z0 = std::sqrt(cplx(r, w * l) / cplx(0, w * c));
    const cplx vin = z0 / (50.0 + z0);
    EXPECT_NEAR(rows[k][1], vin.real(), 1e-9);
    EXPECT_NEAR(rows[k][2], vin.imag(), 1e-9);
    EXPECT_EQ(rows[k][3], 0);
    EXPECT_EQ(rows[k][4], 0);
  }
}

}  // namespace
