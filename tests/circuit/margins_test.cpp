// Tests of the op-amp loop gain and phase margins, against loop gains L = -A beta written here
// from the op-amp models of fixtures/loops: the crossings and margins with their warnings, the
// saved loop data, the plot files (also through the real gnuplot), the minmargin penalties, the
// opstab columns, and the "margin" and "sens" instructions.

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "lang_util.h"
#include "circuit/sweep.h"
#include "circuit/margins.h"
#include "circuit/circuit_equations.h"
#include "core/records.h"
#include "circuit/run_setup.h"

namespace {

using cd = std::complex<double>;

const double PI = 3.14159265358979323846;

std::string loops_dir() { return kt::test_path("circuit/fixtures/loops"); }

// The loops' settings with ini_extra appended, and their op-amps, in tavo.
void write_loops_tavo(const kt::TempDir &tavo, const std::string &ini_extra) {
  kt::write_file(tavo.file("kex.ini"), kt::read_file(loops_dir() + "/kex.ini") + ini_extra);
  kt::write_file(tavo.file("opamp.lib"), kt::read_file(loops_dir() + "/opamp.lib"));
}

// ---- the models of fixtures/loops/opamp.lib ---------------------------------------------------

struct Model {
  double a0, gbw;
  std::vector<double> real_poles;
  double zf = 0, zq = 0, pf = 0, pq = 0;  // one complex zero pair and one complex pole pair
};

const Model TWOPOLE{1e5, 1e6, {1e6}};
const Model DEFAULTS{1.5e6, 8e6, {}};
const Model DOUBLE100K{1e5, 1e6, {1e5, 1e5}};
const Model NOTCH{1e5, 1e6, {}, 3e5, 5, 6e5, 5};
const Model ONEPOLE{1e5, 1e6, {}};

// Open-loop gain A(f).
cd gain(const Model &m, double f) {
  cd a = m.a0 / cd(1, f * m.a0 / m.gbw);
  for (double p : m.real_poles) a /= cd(1, f / p);
  if (m.zf > 0) a *= cd(1 - (f / m.zf) * (f / m.zf), f / (m.zf * m.zq));
  if (m.pf > 0) a /= cd(1 - (f / m.pf) * (f / m.pf), f / (m.pf * m.pq));
  return a;
}

// A loop of negative feedback with the fraction beta of the output at the inverting input.
struct Loop {
  Model m;
  double beta;
  cd at(double f) const { return -gain(m, f) * beta; }
  double db(double f) const { return 20 * std::log10(std::abs(at(f))); }
};

// The phase of L in degrees on the branch nearest to `near`.
double phase_near(cd l, double near) {
  double p = std::arg(l) * 180 / PI;
  while (p - near > 180) p -= 360;
  while (p - near < -180) p += 360;
  return p;
}

struct Crossing {
  double f, margin;
};

// Every 0 dB crossing of the loop between 1 mHz and 1 GHz with its phase, followed
// continuously from about 180 degrees at the low end: a fine scan and bisection in log f.
std::vector<Crossing> crossings(const Loop &l) {
  std::vector<Crossing> res;
  const int n = 12 * 2000;
  double fprev = 1e-3, gprev = l.db(fprev), phase = phase_near(l.at(fprev), 180);
  for (int i = 1; i <= n; ++i) {
    const double f = 1e-3 * std::pow(10.0, 12.0 * i / n), g = l.db(f);
    if ((gprev > 0) != (g > 0)) {
      double a = std::log(fprev), b = std::log(f);
      for (int k = 0; k < 200 && b - a > 1e-15; ++k) {
        const double c = (a + b) / 2;
        if ((l.db(std::exp(c)) > 0) == (gprev > 0)) a = c; else b = c;
      }
      const double fc = std::exp((a + b) / 2);
      res.push_back({fc, phase_near(l.at(fc), phase)});
    }
    phase = phase_near(l.at(f), phase);
    fprev = f;
    gprev = g;
  }
  return res;
}

// ---- runs -----------------------------------------------------------------------------------------

struct MarginRun {
  kt::RunResult r;
  std::vector<std::string> warnings;  // standard error lines "** ..." without the path lines
  std::vector<std::vector<double>> data;  // rows of t.m0
  std::string data_text, mgn;
};

MarginRun run_margin(const std::string &text, const std::string &dir = loops_dir()) {
  kt::TempDir run;
  kt::write_file(run.file("t.kex"), text);
  MarginRun m;
  m.r = kt::run_kex({"-s", "1", "t.kex"}, run.path(), {{"TAVO_DIR", dir}});
  for (const std::string &l : kt::split_lines(m.r.err))
    if (l.rfind("** ", 0) == 0 && l.rfind("** Path to ", 0) != 0) m.warnings.push_back(l.substr(3));
  if (kt::file_exists(run.file("t.m0"))) {
    m.data_text = kt::read_file(run.file("t.m0"));
    m.data = kt::table_rows(m.data_text);
  }
  if (kt::file_exists(run.file("t.mgn"))) m.mgn = kt::read_file(run.file("t.mgn"));
  return m;
}

int count(const std::vector<std::string> &lines, const std::string &text) {
  int n = 0;
  for (const std::string &l : lines) n += l == text;
  return n;
}

// A follower (beta 1) or a non-inverting gain-10 stage (beta 0.1) around op-amp u1 of `type`.
std::string loop_text(const std::string &type, double beta) {
  std::string t = "op u1 " + type + " in m out\nr rl 10k out gnd\n";
  t += beta == 1 ? "r rm 1 out m\n" : "r rf 9k out m\nr rg 1k m gnd\n";
  return t + "uinput in 0\nmargin u1 plot\nuoutput out\nfreq log 1k 1M 2\n";
}

struct LoopCase {
  const char *name, *type;
  Loop loop;
  double f_given, f_digits, margin_given;  // the crossing as given, to its last digit; f 0: none
};

const LoopCase loop_cases[] = {
    {"follower, second pole at 1 MHz", "TWOPOLE", {TWOPOLE, 1}, 786.151e3, 1, 51.83},
    {"follower, default model", "DEFAULTS", {DEFAULTS, 1}, 8e6, 1, 90.00},
    {"gain-10 stage", "TWOPOLE", {TWOPOLE, 0.1}, 99.51e3, 10, 84.32},
    {"follower, two poles at 100 kHz", "DOUBLE100K", {DOUBLE100K, 1}, 0, 0, 0},
    {"follower, notch and peak", "NOTCH", {NOTCH, 1}, 0, 0, 0},
};

TEST(Margin, CrossingsAndMarginsOfAnalyticLoops) {
  const std::regex margin_re("op-amp u1 phase margin ([-+0-9.]+) degrees at .*");
  for (const LoopCase &c : loop_cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Crossing> truth = crossings(c.loop);
    ASSERT_FALSE(truth.empty());
    if (c.f_given > 0) {
      ASSERT_EQ(truth.size(), 1u);
      EXPECT_NEAR(truth[0].f, c.f_given, c.f_digits / 2);
      EXPECT_NEAR(truth[0].margin, c.margin_given, 0.005);
    }
    const MarginRun m = run_margin(loop_text(c.type, c.loop.beta));
    ASSERT_EQ(m.r.status, 0) << m.r.err;
    // one margin warning per crossing, in order, each with its stability warnings
    std::vector<double> margins;
    std::smatch sm;
    for (const std::string &w : m.warnings)
      if (std::regex_match(w, sm, margin_re)) margins.push_back(std::stod(sm[1]));
    ASSERT_EQ(margins.size(), truth.size());
    int unstable = 0, weak = 0;
    for (size_t k = 0; k < truth.size(); ++k) {
      EXPECT_NEAR(margins[k], truth[k].margin, 0.006) << k;
      unstable += truth[k].margin < 0;
      weak += truth[k].margin >= 0 && truth[k].margin < 15;
    }
    EXPECT_EQ(count(m.warnings, "Phase margin <0 CIRCUIT UNSTABLE *****"), unstable);
    EXPECT_EQ(count(m.warnings, "Phase margin <15 deg CIRCUIT NOT VERY STABLE **"), weak);
    EXPECT_EQ(count(m.warnings, "Multiple unity gain frequencies CIRCUIT PROBABLY UNSTABLE ****"),
              (int)truth.size() - 1);
    // the saved data: the start at in.marg_f0, every point on the analytic loop with its phase
    // followed continuously, each crossing among them, the end at or above -20 dB
    ASSERT_GT(m.data.size(), 10u);
    EXPECT_EQ(m.data.front()[0], 0.01);
    double phase = 180;
    for (const auto &row : m.data) {
      ASSERT_EQ(row.size(), 3u);
      const cd l = c.loop.at(row[0]);
      phase = phase_near(l, phase);
      EXPECT_NEAR(row[1], c.loop.db(row[0]), 1e-6) << row[0];
      EXPECT_NEAR(row[2], phase, 1e-6) << row[0];
    }
    EXPECT_GE(m.data.back()[1], -20);
    for (const Crossing &t : truth) {
      const std::vector<double> *best = &m.data.front();
      for (const auto &row : m.data)
        if (std::fabs(row[0] - t.f) < std::fabs((*best)[0] - t.f)) best = &row;
      EXPECT_NEAR((*best)[0] / t.f, 1, 1e-6);
      EXPECT_NEAR((*best)[2], t.margin, 0.01);
      EXPECT_NEAR((*best)[1], 0, 1e-4);
    }
    // the crossings in the file's head
    int heads = 0;
    for (const std::string &l : kt::split_lines(m.data_text)) heads += l.rfind("# unity gain (", 0) == 0;
    EXPECT_EQ(heads, (int)truth.size());
  }
}

TEST(Margin, SampleExactlyAtZeroDbIsOneCrossing) {
  // The FLAT model keeps the follower's loop at exactly 0 dB below a few mHz: no start is found,
  // many samples lie at 0 dB, and the gain leaves 0 dB once, downwards, at a phase of 180.
  kt::TempDir tavo;
  write_loops_tavo(tavo, "marg_fmax 1e8\n");
  const MarginRun m = run_margin(loop_text("FLAT", 1), tavo.path());
  ASSERT_EQ(m.r.status, 0) << m.r.err;
  int at_zero = 0;
  for (const auto &row : m.data) at_zero += row[1] == 0;
  EXPECT_GT(at_zero, 10);
  ASSERT_EQ(m.warnings.size(), 3u);
  EXPECT_EQ(m.warnings[0], "failure to locate low frequency limit for u1");
  EXPECT_TRUE(std::regex_match(m.warnings[1],
                               std::regex("op-amp u1 phase margin \\+180\\.00 degrees at .* mHz")))
      << m.warnings[1];
  EXPECT_EQ(m.warnings[2], "margin: gain has not dropped");
}

TEST(Margin, StepToAnInfiniteFrequencyEndsTheSearch) {
  // A first step of e^1e308 leaves the finite frequencies: the search ends with a warning at its
  // start, the run goes on, and the plot spans a decade around the one point it has.
  kt::TempDir tavo;
  write_loops_tavo(tavo, "marg_step0 1e308\n");
  const MarginRun m = run_margin(loop_text("TWOPOLE", 1), tavo.path());
  ASSERT_EQ(m.r.status, 0) << m.r.err;
  ASSERT_EQ(m.data.size(), 1u) << m.data_text;
  const double f = m.data[0][0];
  const Loop loop{TWOPOLE, 1};
  EXPECT_NEAR(m.data[0][1], loop.db(f), 1e-6);
  EXPECT_NEAR(m.data[0][2], phase_near(loop.at(f), 180), 1e-6);
  ASSERT_EQ(m.warnings.size(), 1u) << m.r.err;
  EXPECT_TRUE(std::regex_match(
      m.warnings[0], std::regex("op-amp 'u1': no finite loop gain above .*, margin search ends")))
      << m.warnings[0];
  double fa = 0, fb = 0;
  ASSERT_EQ(sscanf(m.mgn.c_str(), "reset\nset logscale x\nset logscale x2\nset xrange[%lg:%lg]",
                   &fa, &fb),
            2)
      << m.mgn;
  EXPECT_NEAR(fa, f / 10, f * 1e-6);
  EXPECT_NEAR(fb, f * 10, f * 1e-4);
}

// ---- the plot --------------------------------------------------------------------------------------

// u1 a follower with its crossing, u2 a loop of -36 dB at most: no start, no data to plot.
const std::string two_loops =
    "op u1 TWOPOLE in out out\n"
    "op u2 DEFAULTS in m2 o2\n"
    "r rl 10k out gnd\n"
    "r rf 1G o2 m2\n"
    "r rg 10 m2 gnd\n"
    "uinput in 0\n"
    "margin all plot\n"
    "uoutput out\n"
    "freq log 1k 1M 2\n";

TEST(MarginPlot, PlotFileNamesEachLoopWithData) {
  kt::TempDir run;
  kt::write_file(run.file("t.kex"), two_loops);
  const kt::RunResult r = kt::run_kex({"-s", "1", "t.kex"}, run.path(), {{"TAVO_DIR", loops_dir()}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("** failure to locate low frequency limit for u2\n"), std::string::npos);
  EXPECT_NE(r.err.find("** op-amp 'u2': no loop-gain data, left out of the margin plot\n"),
            std::string::npos);
  EXPECT_NE(r.out.find(" calling gnuplot for op-amp stability curve...\n"), std::string::npos);  // a line of its own
  // u2's file holds its head but no data
  EXPECT_TRUE(kt::table_rows(kt::read_file(run.file("t.m1"))).empty());
  const auto data = kt::table_rows(kt::read_file(run.file("t.m0")));
  ASSERT_FALSE(data.empty());
  const std::vector<Crossing> truth = crossings({TWOPOLE, 1});
  ASSERT_EQ(truth.size(), 1u);
  const std::string mgn = kt::read_file(run.file("t.mgn"));
  double fa = 0, fb = 0, pa = 0, pb = 0, fc = 0, pc = 0;
  int lt = 0;
  ASSERT_EQ(sscanf(mgn.c_str(), "reset\nset logscale x\nset logscale x2\nset xrange[%lg:%lg]", &fa, &fb), 2);
  EXPECT_NEAR(fa / data.front()[0], 1, 1e-5);
  EXPECT_NEAR(fb / data.back()[0], 1, 1e-5);
  const size_t y2 = mgn.find("set y2range[");
  ASSERT_NE(y2, std::string::npos);
  ASSERT_EQ(sscanf(mgn.c_str() + y2, "set y2range[%lg:%lg]", &pa, &pb), 2);
  EXPECT_EQ(pb, 185);
  EXPECT_LT(pa, -5 + 1e-9);
  const size_t arrow = mgn.find("set arrow from second ");
  ASSERT_NE(arrow, std::string::npos);
  ASSERT_EQ(sscanf(mgn.c_str() + arrow, "set arrow from second %lg,0 to second %*g,%lg lt %d", &fc, &pc, &lt), 3);
  EXPECT_NEAR(fc / truth[0].f, 1, 1e-5);
  EXPECT_NEAR(pc, truth[0].margin, 0.001);
  EXPECT_EQ(lt, 3);
  EXPECT_NE(mgn.find("set terminal png size 800,600\nset output 't@.png'\nplot\\\n"
                     "'t.m0' using 1:2 axes x1y1 title 'u1 dB' w l lt 2 lw 2,\\\n"
                     "'t.m0' using 1:3 axes x2y2 title 'u1 phase' w l lt 3 lw 2\n"),
            std::string::npos)
      << mgn;
  EXPECT_EQ(mgn.find("t.m1"), std::string::npos);
}

TEST(MarginPlot, GnuplotDrawsThePlotFile) {
  kt::TempDir tavo;
  std::string ini = kt::read_file(loops_dir() + "/kex.ini");
  ini.replace(ini.find("true %s"), 7, "gnuplot %s");
  kt::write_file(tavo.file("kex.ini"), ini);
  kt::write_file(tavo.file("opamp.lib"), kt::read_file(loops_dir() + "/opamp.lib"));
  kt::TempDir run;
  kt::write_file(run.file("t.kex"), two_loops);
  const kt::RunResult r = kt::run_kex({"-s", "1", "t.kex"}, run.path(), {{"TAVO_DIR", tavo.path()}});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(kt::file_exists(run.file("t@.png")));
  EXPECT_EQ(kt::read_file(run.file("t@.png")).substr(1, 3), "PNG");
  const kt::RunResult g = kt::run_program("/usr/bin/gnuplot", {"gnuplot", "t.mgn"}, run.path());
  EXPECT_EQ(g.status, 0) << g.err;
  EXPECT_EQ(g.err, "");
}

// ---- minmargin penalties ------------------------------------------------------------------------

// Reads `text` in this process and sets the run up, as a run does before its fit.
void setup(const std::string &text, const std::string &dir = loops_dir()) {
  testing::internal::CaptureStderr();
  lt::load(text, dir);
  setup_count();
  testing::internal::GetCapturedStderr();
}

// The circuit matrix of this process's set-up; each test sets up its own.
void release_matrix() {
  spFreeMatrix(spa_matrix);
  spa_matrix = nullptr;
  spamade = 0;
}

TEST(MinMargin, PenaltiesOfAnalyticLoops) {
  for (const LoopCase &c : loop_cases) {
    const std::vector<Crossing> truth = crossings(c.loop);
    setup(loop_text(c.type, c.loop.beta));
    for (double wanted : {60.0, 15.0, 150.0}) {
      for (int mult : {0, 1}) {
        SCOPED_TRACE(std::string(c.name) + ", wanted " + std::to_string(wanted) +
                     (mult ? ", mult" : ""));
        double expected = mult ? 0 : 90.0 * ((int)truth.size() - 1);
        for (const Crossing &t : truth) expected += std::max(0.0, wanted - t.margin);
        kx.minmargin = wanted;
        kx.minmarginmult = mult;
        EXPECT_NEAR(minmargin_one(0), expected, 0.01);
      }
    }
    release_matrix();
  }
  // the example of the issue: 60 degrees wanted against +51.83
  setup(loop_text("TWOPOLE", 1));
  kx.minmargin = 60;
  EXPECT_NEAR(minmargin_one(0), 8.17, 0.005);
  release_matrix();
}

TEST(MinMargin, SumOverTheNamedOpAmps) {
  setup("op u1 TWOPOLE in out out\nop u2 NOTCH in o2 o2\nr rl 10k out gnd\nr rl2 10k o2 gnd\n"
        "uinput in 0\nuoutput out\nfreq log 1k 1M 2\n");
  kx.minmargin = 150;
  kx.minmarginmult = 0;
  double expected = 0;
  for (const Loop &l : {Loop{TWOPOLE, 1}, Loop{NOTCH, 1}}) {
    const std::vector<Crossing> truth = crossings(l);
    expected += 90.0 * ((int)truth.size() - 1);
    for (const Crossing &t : truth) expected += std::max(0.0, 150 - t.margin);
  }
  kx.nminmargin = 2;
  kx.iminmargin[0] = 1;
  kx.iminmargin[1] = 0;
  EXPECT_NEAR(minmargin_sum(), expected, 0.02);
  release_matrix();
}

TEST(MinMargin, EachSearchSolvesWithItsOwnOpAmpAndMode) {
  // Searches that start at 5 MHz begin within the reorder factor of where the last one ended:
  // when the op-amp or the compute mode has changed meanwhile, the matrix must be ordered anew
  // with the right-hand side of this op-amp.
  kt::TempDir tavo;
  write_loops_tavo(tavo, "marg_f0 5e6\n");
  setup("op u1 TWOPOLE in out out\nop u2 NOTCH in o2 o2\nr rl 10k out gnd\nr rl2 10k o2 gnd\n"
        "uinput in 0\nuoutput out\nfreq log 1k 1M 2\n",
        tavo.path());
  kx.minmargin = 150;
  kx.minmarginmult = 0;
  double want[2];
  int k = 0;
  for (const Loop &l : {Loop{TWOPOLE, 1}, Loop{NOTCH, 1}}) {
    const std::vector<Crossing> truth = crossings(l);
    want[k] = 90.0 * ((int)truth.size() - 1);
    for (const Crossing &t : truth) want[k] += std::max(0.0, 150 - t.margin);
    ++k;
  }
  double row[4];
  for (int iop : {0, 1, 0, -1, 0, 1}) {
    SCOPED_TRACE(iop);
    if (iop < 0) {
      // a transfer-function point (mode 1) near the searches' frequencies, without columns
      resptr = row;
      tf_point(4e6, 1);
      continue;
    }
    EXPECT_NEAR(minmargin_one(iop), want[iop], 0.01);
  }
  release_matrix();
}

TEST(MinMargin, FailedSearchesGiveFixedPenalties) {
  // no start: a loop of -36 dB at most
  setup("op u2 DEFAULTS in m2 o2\nr rf 1G o2 m2\nr rg 10 m2 gnd\nuinput in 0\nuoutput o2\n"
        "freq log 1k 1M 2\n");
  EXPECT_EQ(minmargin_one(0), 180);
  release_matrix();
  // the gain has not dropped below -20 dB by in.marg_fmax
  kt::TempDir tavo;
  write_loops_tavo(tavo, "marg_fmax 1e5\n");
  setup(loop_text("TWOPOLE", 1), tavo.path());
  kx.minmargin = 15;
  EXPECT_EQ(minmargin_one(0), 180);
  release_matrix();
  // a step that leaves the finite frequencies
  write_loops_tavo(tavo, "marg_step0 1e308\n");
  setup(loop_text("TWOPOLE", 1), tavo.path());
  kx.minmargin = 15;
  EXPECT_EQ(minmargin_one(0), 360);
  release_matrix();
}

// ---- opstab ---------------------------------------------------------------------------------------

TEST(OpStab, FollowerColumnsAreTheOpenLoopGain) {
  kt::TempDir run;
  kt::write_file(run.file("t.kex"),
                 "op u1 ONEPOLE in out out\nr rl 10k out gnd\nuinput in 0\nopstab u1:db:deg:abs\n"
                 "freq log 10 100M 14\n");
  const kt::RunResult r = kt::run_kex({"-s", "1", "t.kex"}, run.path(), {{"TAVO_DIR", loops_dir()}});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto rows = kt::table_rows(kt::read_file(run.file("t.out")));
  ASSERT_EQ(rows.size(), 15u);
  for (const auto &row : rows) {
    SCOPED_TRACE(row[0]);
    ASSERT_EQ(row.size(), 4u);
    // ten digits in the table
    const double f = row[0], a = std::abs(gain(ONEPOLE, f));
    const double db = 20 * std::log10(a), deg = 180 - std::atan(f * 1e5 / 1e6) * 180 / PI;
    EXPECT_NEAR(row[1], db, 1e-9 * std::max(1.0, std::fabs(db)));
    EXPECT_NEAR(row[2], deg, 1e-9 * deg);
    EXPECT_NEAR(row[3] / a, 1, 1e-9);
  }
  lt::expect_fatal("op u1 ONEPOLE in out out\nr rl 10k out gnd\nuinput in 0\nopstab u1:gdel\n"
                   "freq log 10 100M 4\n",
                   "circ.oplist[i].opstab.otype[k]", loops_dir());
}

// ---- the instructions -----------------------------------------------------------------------------

const std::string three_ops =
    "op u1 ONEPOLE a b c\nop u2 ONEPOLE a c d\nop u3 ONEPOLE a d e\nr r1 1k e gnd\n";

// The warnings of reading `text` in this process, without the path lines.
std::string read_warnings(const std::string &text) {
  testing::internal::CaptureStderr();
  lt::load(text, loops_dir());
  std::string res;
  for (const std::string &l : kt::split_lines(testing::internal::GetCapturedStderr()))
    if (l.rfind("** Path to ", 0) != 0) res += l + "\n";
  return res;
}

TEST(ReadMargin, ItemsWarningsAndThePlot) {
  const struct {
    const char *lines;
    std::vector<int> ops;
    int plot;
    std::string warnings;
  } cases[] = {
      {"margin u3 U1\n", {2, 0}, 0, ""},
      {"margin u2 plot\n", {1}, 1, ""},
      {"margin u2\nmargin all\n", {0, 1, 2}, 0,
       "** 'margin' already set for some op-amp. ('margin all')\n"},
      {"margin u2 u2\n", {1}, 0, "** WARNING: 'margin' for u2 already set\n"},
      {"margin plot\n", {}, 1, "** nothing set in 'margin plot '\n"},
      {"margin \n", {}, 0, "** nothing set in 'margin  '\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.lines);
    EXPECT_EQ(read_warnings(three_ops + c.lines), c.warnings);
    EXPECT_EQ(std::vector<int>(circ.imargin, circ.imargin + circ.nmargin), c.ops);
    EXPECT_EQ(circ.margplot, c.plot);
  }
  lt::expect_fatal(three_ops + "margin u1 r1\n",
                   "Token 'r1' in 'margin' unrecognized (op-amp name expected)", loops_dir());
  std::string many = "margin";
  for (int i = 0; i < 26; ++i) many += " u1";
  lt::expect_fatal(three_ops + many + "\n", "too many items in line '" + many + " '", loops_dir());
}

TEST(ReadSens, OptionsAndSortingOrder) {
  const struct {
    const char *lines;
    int allop, sameop, sort;
    std::string warnings;
  } cases[] = {
      {"sens\n", 0, 0, 1, "** line 'sens ': sorting order missing, set to 'abs'\n"},
      {"sens allop relmax\n", 1, 0, 4, ""},
      {"sens rel abs\n", 0, 0, 1, "** line 'sens rel abs ': sorting order already set\n"},
      {"sens SameOp real\nsens sameop\n", 0, 1, 5,
       "** line 'sens sameop ': 'sens' already set\n"
       "** line 'sens sameop ': 'sameop' already set\n"},
      {"sens absmax foo\n", 0, 0, 2, "** line 'sens absmax foo ': text 'foo' ignored\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.lines);
    EXPECT_EQ(read_warnings(three_ops + c.lines), c.warnings);
    EXPECT_EQ(circ.nsens, 1);
    EXPECT_EQ(circ.sensallop, c.allop);
    EXPECT_EQ(circ.senssameop, c.sameop);
    EXPECT_EQ(circ.senssort, c.sort);
  }
  lt::expect_fatal(three_ops + "sens abs rel allop sameop\n",
                   "too many items in line 'sens abs rel allop sameop '", loops_dir());
}

}  // namespace
