// COBYLA: parameter limits and the input limit kept as constraints, the status lines of a run
// and the refusal of --powell2 without a noise target. The recovery of noiseless closed-form
// fits, alone and after the polish, is in the optimisers' table (optimisers_test).

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "global_util.h"
#include "core/records.h"

namespace {

// The text after the status word in a report status line ("RHO-> ..." or "NFVALS = ...").
std::string status_text(const std::string &line) {
  const size_t at = line.find(line.find(" Pow ") != std::string::npos ? "RHO->" : "NFVALS");
  return at == std::string::npos ? "" : line.substr(at);
}

// Every reduction of the trust radius shows a "Pow" line: from cobyla_rho0 = 0.5 halved down to
// cobyla_rho1 = 1e-4 (the last halving stops at 1.5 x 1e-4). "Pout" counts the start, the
// evaluations of COBYLA and the one of its result.
TEST(Powell, StatusLinesFollowTheTrustRadius) {
  const ft::Run r = gt::run(gt::problems()[0], {"-s", "1", "--powell", "--nosimplex", "--nomarq"});
  ASSERT_EQ(r.r.status, 0) << r.r.err;
  const auto pow = gt::lines_of(r.out, "Pow");
  ASSERT_EQ(pow.size(), 12u);  // 0.5 / 2^12 < 1.5e-4 < 0.5 / 2^11
  double rho = 0.5;
  for (size_t i = 0; i < pow.size(); ++i) {
    rho = i + 1 < pow.size() ? rho / 2 : 1e-4;  // printed with six digits
    EXPECT_NEAR(ft::number_after(status_text(pow[i]), "RHO-> "), rho, 5e-6 * rho) << pow[i];
    EXPECT_NE(pow[i].find(" PARMU = 0 MAXCV = 0"), std::string::npos) << pow[i];
  }
  const auto pout = gt::lines_of(r.out, "Pout");
  ASSERT_EQ(pout.size(), 1u);
  const double nfvals = ft::number_after(pout[0], "NFVALS = ");
  EXPECT_EQ(std::strtol(pout[0].c_str() + 1, nullptr, 10), (long)nfvals + 2) << pout[0];
  EXPECT_NE(pout[0].find("MAXCV = 0"), std::string::npos) << pout[0];
}

// The limits are constraints: from a start above the upper limit the fit of the RC data
// (truth 2.2k) ends exactly at the limit 1.5k, with the closed-form cost there.
TEST(Powell, LimitIsAConstraint) {
  const gt::Problem &p = gt::problems()[0];
  const ft::Run r = ft::run("uinput in\nr R1 3k in out\nc C1 100n out gnd\nuoutput out\nparam R1 100 1.5k\n"
                            "fit d.dat dbdeg abs\n",
                            {{"d.dat", gt::data_file(p)}}, {"-s", "1", "--powell", "--nosimplex", "--nomarq"});
  ASSERT_EQ(r.r.status, 0) << r.r.err;
  EXPECT_NEAR(ft::fitted(r, "R1"), 1500, 1e-6 * 1500);
  const double c = gt::cost(p, {1500});
  EXPECT_NEAR(ft::final_chi2(r), c, 1e-6 * c);
}

// The input limit is a constraint: a unity follower drives RS = 1k and RL in series with at most
// 5 mA, so the largest input is 5m (1k + RL) (umax 10 V and sr/(2 pi f) >= 15.9 V stay above
// it below 10 kHz) and mininput 8 needs RL >= 600. The data |H| = RL/(1k + RL) of RL = 300 pull
// RL down: the constrained fit ends at 600 with the cost sum (600/1600 - 300/1300)^2.
TEST(Powell, MininputIsAConstraint) {
  const double d = 300.0 / 1300;
  std::string data;
  for (double f : {100.0, 1e3, 3e3, 1e4}) data += ft::exact(f) + " " + ft::exact(d) + "\n";
  const ft::Run r = ft::run(
      "uinput in\nop U1 GENERIC in out out a0=1e12 gbw=1e18 umax=10 imax=5m sr=1e6\nr RS 1k out x\n"
      "r RL 1k x gnd\nuoutput x\nparam RL 100 10k\nmininput 1k 10k 8\nfit d.dat abs abs\n",
      {{"d.dat", data}}, {"-s", "1", "--powell", "--nosimplex", "--nomarq"});
  ASSERT_EQ(r.r.status, 0) << r.r.err;
  EXPECT_NEAR(ft::fitted(r, "RL"), 600, 1e-3 * 600);
  const double c = 4 * std::pow(600.0 / 1600 - d, 2);
  EXPECT_NEAR(ft::final_chi2(r), c, 1e-3 * c);
}

// --powell2 minimises the rms noise over the target under the bound cobyla2_ssqlim = 1 on the
// fit cost. A 10k/10k divider fitted to six points of |H| = 0.5 with R1 free: the noise of
// R1 || R2 over 100..1000 Hz falls with R1, so COBYLA ends where 6 (h - 0.5)^2 = 1, at
// h = R2/(R1 + R2) = 0.5 + 1/sqrt(6). That point costs more than the start (cost 0 plus the
// noise penalty) under every penalty, so the start is kept with its warning.
TEST(Powell, Powell2MinimisesNoiseUnderACostBound) {
  const double h = 0.5 + 1 / std::sqrt(6.0);
  const double r1 = 10e3 * (1 / h - 1), par = r1 * 10e3 / (r1 + 10e3);
  const double ratio = std::sqrt(5.52264e-23 * (25 + 273.16) * par * (1000 - 100)) / 1e-9;
  const ft::Run r = ft::run(
      "uinput in 0\nr R1 10k in out\nr R2 10k out gnd\nuoutput out\nnoisy all\nparam R1 1k 100k\n"
      "minnoise out 100 1000 1n\nfit d.dat abs abs\n",
      {{"d.dat", "50 0.5\n100 0.5\n300 0.5\n700 0.5\n1000 0.5\n5000 0.5\n"}},
      {"-s", "1", "--powell2", "--nosimplex", "--nomarq"});
  ASSERT_EQ(r.r.status, 0) << r.r.err;
  const auto pout = gt::lines_of(r.out, "Pout");
  ASSERT_EQ(pout.size(), 1u);
  EXPECT_NEAR(ft::number_after(pout[0], " F = "), ratio, 1e-3 * ratio) << pout[0];
  const std::vector<double> shown = gt::shown_values(pout[0]);
  ASSERT_EQ(shown.size(), 2u) << pout[0];  // rms noise and R1
  EXPECT_NEAR(shown[1], r1, 1e-3 * r1) << pout[0];
  EXPECT_NE(r.r.err.find("** cobyla result ignored\n"), std::string::npos) << r.r.err;
  EXPECT_NE(r.out.find("\n#R1 = 10.0000000000k "), std::string::npos);  // the start value
}

TEST(Powell, Powell2NeedsANoiseTarget) {
  const gt::Problem &p = gt::problems()[0];
  const ft::Run r = gt::run(p, {"-s", "1", "--powell2"});
  EXPECT_EQ(r.r.status, 1);
  EXPECT_EQ(ft::fatal_text(r.r), "option 'p2' can only be used with 'minnoise' or 'mininputnoise'\n");
}

}  // namespace
