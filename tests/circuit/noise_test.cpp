// Tests of the noise sweep: resistor thermal noise and op-amp voltage and current noise at a
// node or through a component, referred to a voltage or current input, against closed forms
// (4kTR, dividers, the op-amp's closed-loop gain) and against ngspice's noise analysis; the
// dominant-source messages; the "noise", "inputnoise" and "noisy" instructions.

#include <cmath>
#include <complex>
#include <functional>
#include <string>
#include <vector>

#include "lang_util.h"
#include "core/numbers.h"
#include "core/messages.h"
#include "core/names.h"
#include "core/records.h"

namespace {

using cd = std::complex<double>;

const double PI = 3.14159265358979323846;
const double FOURKT = 5.52264e-23 * (25 + 273.16);  // 4kT at the fixtures' 25 degrees Celsius

std::string loops_dir() { return kt::test_path("circuit/fixtures/loops"); }

// Thermal noise density of R, V/sqrt(Hz).
double vnoise(double r) { return std::sqrt(FOURKT * r); }
cd zc(double c, double f) { return cd(0, -1 / (2 * PI * f * c)); }
cd par(cd a, cd b) { return a * b / (a + b); }

struct NoiseRun {
  kt::RunResult r;
  std::string out;
  std::vector<std::vector<double>> rows;
};

NoiseRun run_noise(const std::string &text) {
  kt::TempDir run;
  kt::write_file(run.file("t.kex"), text);
  NoiseRun n;
  n.r = kt::run_kex({"-s", "1", "t.kex"}, run.path(), {{"TAVO_DIR", loops_dir()}});
  if (kt::file_exists(run.file("t.out"))) {
    n.out = kt::read_file(run.file("t.out"));
    n.rows = kt::table_rows(n.out);
  }
  return n;
}

// ---- the non-inverting stage -------------------------------------------------------------------
// Source resistor rs from the input to +, rg from - to ground, rf from the output to -, op-amp u1
// of model ONEPOLE: a0 1e5, gbw 1 MHz, un 10 nV/sqrt(Hz), in 2 pA/sqrt(Hz), no 1/f corners.
const double RS = 1e3, RG = 1e3, RF = 9e3, A0 = 1e5, GBW = 1e6, UN = 10e-9, IN = 2e-12;

const std::string stage =
    "r rs 1k in p\n"
    "r rg 1k m gnd\n"
    "r rf 9k out m\n"
    "op u1 ONEPOLE p m out\n"
    "uinput in 0\n";

// The densities at the output: rs, rg, rf, U, I+, I-, and the sum.
std::vector<double> stage_noise(double f) {
  const cd a = A0 / cd(1, f * A0 / GBW);
  const double beta = RG / (RG + RF);
  const double t = std::abs(a / (1.0 + a * beta));  // from a source in series with +
  std::vector<double> v = {vnoise(RS) * t, vnoise(RG) * t * RF / (RG + RF), vnoise(RF) * t * beta,
                           UN * t, IN * RS * t, IN * RG * RF / (RG + RF) * t};
  double sum = 0;
  for (double x : v) sum += x * x;
  v.push_back(std::sqrt(sum));
  return v;
}

struct ClosedFormCase {
  const char *name;
  std::string text;
  std::function<std::vector<double>(double)> columns;  // the expected columns at f
};

TEST(Noise, ColumnsMatchClosedForms) {
  const double R = 10e3, C = 10e-9, R2 = 2e3, C2 = 100e-9, ZS = 1e9;
  const ClosedFormCase cases[] = {
      {"RC low-pass, noise at the output",
       "r r1 10k in out\nc c1 10n out gnd\nuinput in 0\nnoise out r1 sum\nfreq log 100 100k 6\n",
       [=](double f) {
         const double v = vnoise(R) / std::abs(cd(1, 2 * PI * f * R * C));
         return std::vector<double>{v, v};
       }},
      {"RC low-pass, referred to the input",
       "r r1 10k in out\nc c1 10n out gnd\nuinput in 0\ninputnoise out r1 sum\nfreq log 100 100k 6\n",
       [=](double) { return std::vector<double>{vnoise(R), vnoise(R)}; }},
      {"non-inverting stage", stage + "noise out all sum\nfreq log 10 10M 6\n", stage_noise},
      {"current through a component",
       "r r1 10k in mid\nr r2 2k mid gnd\nc c1 100n mid gnd\nuinput in 0\nnoise r2 allr sum\n"
       "freq log 10 100k 8\n",
       [=](double f) {
         // r1's noise drives mid through r1; r2's drives its own loop through r1 || c1
         const cd zp = par(R2, zc(C2, f));
         const double i1 = vnoise(R) * std::abs(zp / (R + zp)) / R2;
         const double i2 = vnoise(R2) / std::abs(R2 + par(R, zc(C2, f)));
         return std::vector<double>{i1, i2, std::hypot(i1, i2)};
       }},
      {"current input, referred to the input",
       "r r1 10k in gnd\nc c1 1n in gnd\niinput in 1G\ninputnoise in r1 sum\nfreq log 100 1M 5\n",
       [=](double f) {
         // the noise sees the source impedance, the transfer function the ideal source
         const cd zq = par(ZS, zc(1e-9, f));
         const double v = vnoise(R) * std::abs(zq / (R + zq)) / std::abs(par(R, zc(1e-9, f)));
         return std::vector<double>{v, v};
       }},
  };
  for (const ClosedFormCase &c : cases) {
    SCOPED_TRACE(c.name);
    const NoiseRun n = run_noise(c.text);
    ASSERT_EQ(n.r.status, 0) << n.r.err;
    ASSERT_FALSE(n.rows.empty());
    for (const auto &row : n.rows) {
      SCOPED_TRACE(row[0]);
      const std::vector<double> want = c.columns(row[0]);
      ASSERT_EQ(row.size(), want.size() + 1);
      for (size_t k = 0; k < want.size(); ++k) EXPECT_NEAR(row[k + 1] / want[k], 1, 2e-9) << k;
    }
  }
}

// ---- parity with ngspice --------------------------------------------------------------------------

// The stage for ngspice: the op-amp as a transconductance a0 into 1 S || C (its pole at
// gbw/a0) and a unit buffer; its noise sources as 1 Ohm resistors whose thermal noise voltage
// drives a voltage source in series with + and current sources into + and -. Only the source
// numbered `only` (0 to 5 as the columns) is noisy; -1 keeps all.
std::string spice_stage(int only) {
  auto quiet = [&](int k) { return only >= 0 && only != k ? " noisy=0" : ""; };
  const double g1 = 1 / std::sqrt(FOURKT);  // per V/sqrt(Hz) of a 1 Ohm resistor's noise
  char buf[2048];
  snprintf(buf, sizeof buf,
           "non-inverting stage\n"
           "V1 in 0 DC 0 AC 1\n"
           "Rs in p 1k%s\nRg m 0 1k%s\nRf out m 9k%s\n"
           "Eu pi p nu 0 %.15g\nRu nu 0 1%s\n"
           "Gp 0 p np 0 %.15g\nRp np 0 1%s\n"
           "Gm 0 m nm 0 %.15g\nRm nm 0 1%s\n"
           "G1 0 y pi m %.15g\nGr y 0 y 0 1\nCy y 0 %.15g\nEo out 0 y 0 1\n"
           ".options temp=25.01\n"
           ".control\nnoise v(out) V1 dec 2 10 10Meg\nsetplot noise1\nwrdata nd.txt onoise_spectrum\n"
           ".endc\n.end\n",
           quiet(0), quiet(1), quiet(2), UN * g1, quiet(3), IN * g1, quiet(4), IN * g1, quiet(5),
           A0, A0 / (2 * PI * GBW));
  return buf;
}

TEST(Noise, NonInvertingStageMatchesNgspice) {
  const NoiseRun n = run_noise(stage + "noise out all sum\nfreq log 10 10M 12\n");
  ASSERT_EQ(n.r.status, 0) << n.r.err;
  ASSERT_EQ(n.rows.size(), 13u);
  kt::TempDir dir;
  for (int k = 0; k <= 6; ++k) {
    SCOPED_TRACE(k);
    const auto spice = kt::run_ngspice(spice_stage(k < 6 ? k : -1), dir.path(), "nd.txt");
    ASSERT_EQ(spice.size(), n.rows.size());
    for (size_t j = 0; j < spice.size(); ++j) {
      EXPECT_NEAR(spice[j][0] / n.rows[j][0], 1, 1e-9);
      EXPECT_NEAR(n.rows[j][k + 1] / spice[j][1], 1, 1e-5) << n.rows[j][0];
    }
  }
}

// ---- dominant sources ------------------------------------------------------------------------------

TEST(Noise, DominantSourceMessages) {
  // r1 (100k) dominates while c1 is open; r2 (1k) takes over once c1 conducts
  const double R1 = 100e3, R2 = 1e3, C = 1e-9;
  const NoiseRun n =
      run_noise("r r1 100k in out\nc c1 1n out x\nr r2 1k x gnd\nuinput in 0\nnoise out r1 r2\n"
                "freq log 10 10M 30\n");
  ASSERT_EQ(n.r.status, 0) << n.r.err;
  std::vector<std::string> expected;
  int last = 0;
  for (const auto &row : n.rows) {
    const double f = row[0];
    const cd z = zc(C, f) + R2;
    const double p1 = std::norm(vnoise(R1) * z / (R1 + z));
    const double p2 = std::norm(vnoise(R2) * R1 / (R1 + z));
    EXPECT_NEAR(row[1] / std::sqrt(p1), 1, 2e-9);
    EXPECT_NEAR(row[2] / std::sqrt(p2), 1, 2e-9);
    const int dom = p2 > p1 ? 2 : 1;
    if (dom != last)
      expected.push_back(std::string("#from ") + fform(f) + " onwards noise by R(r" +
                         std::to_string(dom) + ") dominates.");
    last = dom;
  }
  ASSERT_EQ(expected.size(), 2u);
  std::vector<std::string> got;
  for (const std::string &l : kt::split_lines(n.out))
    if (l.rfind("#from ", 0) == 0) got.push_back(l);
  EXPECT_EQ(got, expected);
  // the same messages on standard output
  EXPECT_NE(n.r.out.find(expected[1].substr(1) + "\n"), std::string::npos);
}

// ---- the instructions -----------------------------------------------------------------------------

// r1, r2, op-amps u1 and u12 (u1 is the beginning of u12's name); nodes a, b, c, d.
const std::string circuit =
    "r r1 1k a b\nr r2 1k b gnd\nop u1 ONEPOLE a b c\nop u12 ONEPOLE a c d\n";

// The noise marks as text: per resistor "name=<noisy><noise>", per op-amp
// "name=<noisy u + -><noise u + ->", then the sum, the point and the input flag.
std::string marks() {
  std::string s;
  for (int i = 0; i < circ.nr; ++i)
    s += strformat("%s=%d%d ", circ.rlist[i].name, circ.rlist[i].noisy, circ.rlist[i].noise);
  for (int i = 0; i < circ.nop; ++i) {
    const opampentry &op = circ.oplist[i];
    s += strformat("%s=%d%d%d%d%d%d ", op.name, op.noisy[0], op.noisy[1], op.noisy[2], op.noise[0],
                   op.noise[1], op.noise[2]);
  }
  return s + strformat("sum=%d mode=%d node=%d comp=%d input=%d", circ.noisesum, circ.noisemode,
                       circ.noisenode, circ.noisecomp, circ.inputnoise);
}

TEST(ReadNoise, SourcesPointsAndWarnings) {
  const std::string ignored_x = "** OP Noise specification 'u', '+' or '-' expected, 'x' found.\n";
  const struct {
    const char *lines;
    std::string marks, warnings;
  } cases[] = {
      {"noise b r1 u1:u\n", "r1=11 r2=00 u1=100100 u12=000000 sum=0 mode=1 node=1 comp=-2 input=0",
       ""},
      {"noise b sum\n", "r1=00 r2=00 u1=000000 u12=000000 sum=1 mode=1 node=1 comp=-2 input=0", ""},
      {"noise c all:+-\n",
       "r1=11 r2=11 u1=011011 u12=011011 sum=0 mode=1 node=2 comp=-2 input=0", ""},
      {"noise b allop:x\n", "r1=00 r2=00 u1=000000 u12=000000 sum=0 mode=1 node=1 comp=-2 input=0",
       ignored_x},
      {"noise r2 U12 ALLR\n",
       "r1=11 r2=11 u1=000000 u12=111111 sum=0 mode=2 node=-2 comp=3 input=0", ""},
      {"inputnoise b u1:-x+\n",
       "r1=00 r2=00 u1=011011 u12=000000 sum=0 mode=1 node=1 comp=-2 input=1",
       "** OP Noise specification 'u', '+' or '-' expected, 'x+' found.\n"},
      {"noisy allop u1:q r9\nnoise b r2 sum\n",
       "r1=00 r2=11 u1=111000 u12=111000 sum=1 mode=1 node=1 comp=-2 input=0",
       "** OP Noise specification 'u', '+' or '-' expected, 'q' found.\n"
       "** noise source expected, 'r9' ignored\n"},
      {"noisy all sum\nnoise a u12:+\n",
       "r1=10 r2=10 u1=111000 u12=111010 sum=0 mode=1 node=0 comp=-2 input=0",
       "** noise source expected, 'sum' ignored\n"},
      {"noise d u1x\n", "r1=00 r2=00 u1=000000 u12=000000 sum=0 mode=1 node=3 comp=-2 input=0",
       "** noise source expected, 'u1x' ignored\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.lines);
    testing::internal::CaptureStderr();
    lt::load(circuit + c.lines, loops_dir());
    std::string warnings;
    for (const std::string &l : kt::split_lines(testing::internal::GetCapturedStderr()))
      if (l.rfind("** Path to ", 0) != 0) warnings += l + "\n";
    EXPECT_EQ(warnings, c.warnings);
    EXPECT_EQ(marks(), c.marks);
  }
}

TEST(ReadNoise, Refusals) {
  const struct {
    const char *line, *err;
  } cases[] = {
      // ground has no variable to take the noise at
      {"noise gnd r1", "input line 'noise gnd r1 ':\n noise at 'gnd' is not possible"},
      {"inputnoise GND r1", "input line 'inputnoise GND r1 ':\n noise at 'gnd' is not possible"},
      {"noise b", "input line 'noise b ':\n noise source expected"},
      {"noisy", "input line 'noisy ':\n noise source expected"},
      {"noise", "input line 'noise ':\n nodename/compname and noise sources expected"},
      {"noise b r1\nnoise a r2", "input line 'noise a r2 ':\n noisenode/noisecomp already set."},
      {"noise zz r1", "input line 'noise zz r1 ':\n nodename/compname expected instead of 'zz'\n"},
      {"noisex b r1", "line 'noisex b r1 ': keyword 'noise' was found but seems too long"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    lt::expect_fatal(circuit + c.line + "\n", c.err, loops_dir());
  }
}

}  // namespace
