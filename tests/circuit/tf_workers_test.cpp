// Sweeps and fits on several threads, and on one thread two points at a time, write byte for
// byte what they write point by point: the same circuits run with KEX_WORKERS=0 and with one or
// several workers, output files, standard error and exit status compared. The sweeps and the
// data cross decades, so the matrix is ordered anew in the middle of them.

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "circuit/circuit_equations.h"
#include "circuit/run_setup.h"
#include "circuit/sweep.h"
#include "circuit/tf_workers.h"
#include "core/records.h"
#include "fit_util.h"
#include "lang_util.h"
#include "test_util.h"

namespace {

struct WorkerRun {
  kt::RunResult r;
  std::string out;  // the output file without its banner line of host and time
};

WorkerRun run_with_workers(const std::string &text, const std::string &workers,
                           const std::string &data = "", const std::string &tavo = "") {
  kt::TempDir dir;
  kt::write_file(dir.file("t.kex"), text);
  if (!data.empty()) kt::write_file(dir.file("d.dat"), data);
  WorkerRun run;
  run.r = kt::run_kex({"-s", "1", "t.kex"}, dir.path(),
                      {{"TAVO_DIR", tavo.empty() ? kt::quiet_tavo_dir() : tavo},
                       {"KEX_WORKERS", workers}});
  for (const auto &line : kt::split_lines(kt::read_file(dir.file("t.out"))))
    if (line.find('@') == std::string::npos) run.out += line + "\n";
  return run;
}

// An op-amp chain with lines and a transformer between its stages: 64 unknowns.
std::string chain() {
  std::string t = "uinput in\n";
  std::string prev = "in";
  for (int s = 1; s <= 6; ++s) {
    const std::string k = std::to_string(s);
    t += "r ri" + k + " " + std::to_string(1000 * s) + " " + prev + " a" + k + "\n";
    t += "c ci" + k + " 1n a" + k + " gnd\n";
    t += "op u" + k + " GENERIC a" + k + " f" + k + " o" + k + "\n";
    t += "r rf" + k + " 10k o" + k + " f" + k + "\nr rg" + k + " 22k f" + k + " gnd\n";
    t += "c cf" + k + " 100p o" + k + " f" + k + "\n";
    prev = "o" + k;
    if (s % 2 == 0) {
      t += "tr t" + k + " 2 50 100p 0 0 0 " + prev + " gnd x" + k + " gnd\n";
      t += "r rt" + k + " 50 x" + k + " gnd\nr rx" + k + " 1k x" + k + " y" + k + "\n";
      prev = "y" + k;
    }
  }
  t += "l la 1m " + prev + " p\nl lb 4m q gnd\nm m1 0.9 la lb\nr rp 10 p gnd\nr rq 2k q gnd\n";
  return t;
}

TEST(TfWorkers, SeveralWorkersWriteWhatOneWrites) {
  const std::string c = chain();
  struct Case {
    const char *name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"log axis over six decades, every output type",
       c + "uoutput o2:db:deg:re:im:abs o6:deg+:deg-:pdel q:db:deg\nioutput rq:abs:db\n"
           "freq log 1 1M 3000\n"},
      {"group delay, input impedance and maximal input with its messages",
       c + "uoutput q:db:gdel\nzin abs:deg\nmaxinput\nfreq log 10 10M 2000\n"},
      {"linear axis", c + "uoutput q:db:deg:re:im\nfreq lin 1k 2M 1500\n"},
      {"every point at nearly one frequency", c + "uoutput q:re:im\nfreq lin 5k 5.0000001k 40\n"},
      {"a small circuit", "uinput in\nr r1 1k in out\nc c1 10n out gnd\nuoutput out:db:deg\n"
                          "freq log 1 100M 700\n"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    const WorkerRun one = run_with_workers(k.text, "0");
    ASSERT_EQ(one.r.status, 0) << one.r.err;
    ASSERT_GT(one.out.size(), 1000u);
    for (const char *w : {"1", "2", "3", "7"}) {
      SCOPED_TRACE(w);
      const WorkerRun many = run_with_workers(k.text, w);
      EXPECT_EQ(many.r.status, one.r.status);
      EXPECT_TRUE(many.out == one.out) << "output files differ";
      EXPECT_EQ(many.r.err, one.r.err);
    }
  }
}

// Below eqsmall a capacitor is an open branch, so the values a fill writes change at that
// frequency; with orderings so rare that one kept order spans it, the points past it no longer
// follow the fill pattern of the order and take the single-threaded path.
TEST(TfWorkers, PointsWhoseFillChangesInsideAnOrderWriteWhatOnePointAtATimeWrites) {
  kt::TempDir tavo;
  kt::write_file(tavo.file("kex.ini"), kt::read_file(kt::quiet_tavo_dir() + "/kex.ini") +
                                           "eqsmall 1000\nspa_reorder 1e9\n");
  kt::write_file(tavo.file("opamp.lib"), kt::read_file(kt::quiet_tavo_dir() + "/opamp.lib"));
  const std::string text =
      "uinput in\nr r1 1k in a\nc c1 10n a gnd\nr r2 1k a b\nc c2 10n b gnd\nl l1 1m b c\n"
      "r r3 2k c gnd\nop u1 GENERIC c f o\nr rf 10k o f\nr rg 10k f gnd\nc cf 100p o f\n"
      "uoutput o:db:deg b:re:im\nfreq log 100 1M 2000\n";
  const WorkerRun one = run_with_workers(text, "0", "", tavo.path());
  ASSERT_EQ(one.r.status, 0) << one.r.err;
  ASSERT_GT(one.out.size(), 1000u);
  for (const char *w : {"1", "3"}) {
    SCOPED_TRACE(w);
    const WorkerRun many = run_with_workers(text, w, "", tavo.path());
    EXPECT_EQ(many.r.status, one.r.status);
    EXPECT_TRUE(many.out == one.out) << "output files differ";
    EXPECT_EQ(many.r.err, one.r.err);
  }
}

// A two-section RC low-pass with a gain of 2, the measured data of the fit below.
ft::cplx rc2(double f) {
  const ft::cplx s(0, 2 * ft::PI * f);
  return 2.0 / ((1.0 + s * 2.2e-5) * (1.0 + s * 1e-6));
}

// Magnitudes of rc2 in dB at n frequencies from f1 to f2: every third point a lower bound, every
// third an upper bound with a weight.
std::string bounded_db_file(int n, double f1, double f2) {
  std::string text;
  for (int i = 0; i < n; ++i) {
    const double f = f1 * std::pow(f2 / f1, (double)i / (n - 1));
    const double db = 20 * std::log10(std::abs(rc2(f)));
    text += ft::exact(f) + " " + ft::exact(db + (i % 3 == 0 ? 0.0 : i % 3 == 1 ? -1.0 : 1.0)) +
            (i % 3 == 1 ? " min\n" : i % 3 == 2 ? " max 0.5\n" : "\n");
  }
  return text;
}

// Real and imaginary parts of rc2 / 2k, as a current into 2 kOhm, at n frequencies.
std::string reim_file(int n, double f1, double f2) {
  std::string text;
  for (int i = 0; i < n; ++i) {
    const double f = f1 * std::pow(f2 / f1, (double)i / (n - 1));
    const ft::cplx v = rc2(f) / 2000.0 * (i % 2 ? 1.02 : 1.0);
    text += ft::exact(f) + " " + ft::exact(v.real()) + " " + ft::exact(v.imag()) + "\n";
  }
  return text;
}

// The worker threads compute each data point's residual where they solve it, and the costs are
// summed in the order of the points: noisy data over six decades give a path of many steps that
// any difference in a cost would change.
TEST(TfWorkers, FitTakesTheSamePathWithSeveralWorkers) {
  const std::string params = "param ri1 100 100k\nparam ci1 100p 1u\n";
  struct Case {
    const char *name;
    std::string text, data;
  };
  const std::vector<Case> cases = {
      {"a node voltage against complex data",
       chain() + "uoutput q\n" + params + "fit d.dat dbdeg abs\n",
       ft::dbdeg_file(rc2, 150, 1, 1e6, 0.02)},
      {"magnitudes with lower and upper bounds and weights",
       chain() + "uoutput q\n" + params + "fit d.dat db abs\n", bounded_db_file(150, 1, 1e6)},
      {"a current against real and imaginary parts",
       chain() + "ioutput rq\n" + params + "fit d.dat reim abs\n", reim_file(120, 1, 1e6)},
      {"an op-amp's input difference",
       chain() + "opdiff u3\n" + params + "fit d.dat dbdeg abs\n",
       ft::dbdeg_file(rc2, 120, 10, 1e6, 0.02)},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    const WorkerRun one = run_with_workers(k.text, "0", k.data);
    ASSERT_EQ(one.r.status, 0) << one.r.err;
    ASSERT_NE(one.out.find("ri1"), std::string::npos) << one.out;
    for (const char *w : {"1", "2", "5"}) {
      SCOPED_TRACE(w);
      const WorkerRun many = run_with_workers(k.text, w, k.data);
      EXPECT_EQ(many.r.status, one.r.status);
      EXPECT_TRUE(many.out == one.out) << "output files differ";
      EXPECT_EQ(many.r.err, one.r.err);
    }
  }
}

// Standard output without the banner line of host and time, the line of the time used, and the
// progress counts that the sweep and the fit show while they run: a run of k backspaces and k
// characters that the next run of backspaces takes back. They are shown every pstep seconds, so
// they come and go with the load of the machine; the lines that stay are kept whole.
std::string tfw_shown_stdout(const std::string &text) {
  std::string kept;
  for (size_t i = 0; i < text.size();) {
    size_t j = i;
    while (j < text.size() && text[j] == '\b') ++j;
    const size_t k = j - i, end = j + k;
    if (k > 0 && end < text.size() && text[end] == '\b' && text.find('\n', j) >= end) {
      i = end;
      continue;
    }
    if (k == 0) ++j;
    kept.append(text, i, j - i);
    i = j;
  }
  std::string out;
  for (const auto &line : kt::split_lines(kept))
    if (line.find('@') == std::string::npos && line.find("time used") == std::string::npos)
      out += line + "\n";
  return out;
}

// A TAVO_DIR of the quiet settings with `ini` added to kex.ini and `lib` to opamp.lib.
void tfw_tavo(const kt::TempDir &dir, const std::string &ini, const std::string &lib) {
  const std::string quiet = kt::quiet_tavo_dir();
  kt::write_file(dir.file("kex.ini"), kt::read_file(quiet + "/kex.ini") + ini);
  kt::write_file(dir.file("opamp.lib"), kt::read_file(quiet + "/opamp.lib") + lib);
}

// An op-amp model `name` of DC gain a0 whose gain is infinite at exactly 1 kHz and finite at
// every other frequency: four pole pairs there of quality 1e100 make 1/A a product far below the
// smallest double.
std::string tfw_opamp_infinite_at_1k(const std::string &name, const std::string &a0) {
  return "\nname = " + name + "\na0 = " + a0 +
         "\ngbw = 1M\nun = 18n\nuc = 20\nin = 10f\nic = 50\ndelay = 0\numax = 13\nimax = 20m\n"
         "sr = 500k\npole = 1k 1e100\npole = 1k 1e100\npole = 1k 1e100\npole = 1k 1e100\n";
}

// The data of a fit at 512, 520, ... 1280 Hz (97 points, 1000 Hz among them): the two-section
// low-pass rc2 in dB and degrees.
std::string tfw_linear_data() {
  std::string text;
  for (int i = 0; i < 97; ++i) {
    const double f = 512 + 8 * i;
    const ft::cplx v = rc2(f);
    text += ft::exact(f) + " " + ft::exact(20 * std::log10(std::abs(v))) + " " +
            ft::exact(std::arg(v) * 180 / ft::PI) + "\n";
  }
  return text;
}

// A run that leaves the kept order where it cannot go on, and what the run point by point
// gives: its exit status and a text that its standard output or standard error holds.
struct TfwRareCase {
  const char *name;
  std::string text, data, ini, lib;  // input, data file, additions to kex.ini and opamp.lib
  int status;
  std::string said;
};

// Runs c with KEX_WORKERS 0 and with 1, 2, 3 and 7 workers, each of these `tries` times (a
// fault of threads shows now and then), and expects every message, file, standard output and
// the exit status to be those of the run point by point.
void tfw_expect_point_by_point(const TfwRareCase &c, int tries) {
  SCOPED_TRACE(c.name);
  kt::TempDir tavo;
  tfw_tavo(tavo, c.ini, c.lib);
  const WorkerRun one = run_with_workers(c.text, "0", c.data, tavo.path());
  ASSERT_EQ(one.r.status, c.status) << one.r.err;
  EXPECT_NE((one.r.out + one.r.err).find(c.said), std::string::npos) << one.r.out << one.r.err;
  const std::string shown = tfw_shown_stdout(one.r.out);
  for (const char *w : {"1", "2", "3", "7"}) {
    for (int t = 0; t < tries; ++t) {
      SCOPED_TRACE(w);
      const WorkerRun many = run_with_workers(c.text, w, c.data, tavo.path());
      EXPECT_EQ(many.r.status, one.r.status);
      EXPECT_TRUE(many.out == one.out) << "output files differ";
      EXPECT_EQ(tfw_shown_stdout(many.r.out), shown);
      EXPECT_EQ(many.r.err, one.r.err);
    }
  }
}

// Falling axes ordered at their first point that cross eqsmall: below it every capacitor is an
// open branch, the entries that tie its current to its nodes are 0, and one of them is a pivot
// of the kept order. The first point below eqsmall meets that zero pivot and orders anew, with
// some 200 points after it.
TEST(TfWorkers, ZeroPivotInsideAKeptOrderWritesWhatOnePointAtATimeWrites) {
  const std::vector<TfwRareCase> cases = {
      {"second-order low-pass and a non-inverting stage, 11 unknowns",
       "uinput in\nr r1 1k in a\nc c1 10n a gnd\nr r2 1k a b\nc c2 10n b gnd\nl l1 1m b c\n"
       "r r3 2k c gnd\nop u1 GENERIC c f o\nr rf 10k o f\nr rg 10k f gnd\nc cf 100p o f\n"
       "uoutput o:db:deg b:re:im\nfreq lin 2m 0 400\n",
       "", "eqsmall 1e-3\n", "", 0, ""},
      {"the chain of 64 unknowns", chain() + "uoutput q:db:deg o2:re:im\nfreq lin 2e-11 0 400\n",
       "", "eqsmall 1e-11\n", "", 0, ""},
  };
  for (const TfwRareCase &c : cases) tfw_expect_point_by_point(c, 1);
}

// An op-amp of DC gain 1e-6 (1/A the pivot of its column, 0 at exactly 1 kHz) whose loop is
// closed through an open op-amp: equations without fill-ins, so that a new order first tries the
// kept one, and a pivot of 0 at 1 kHz makes it say "Reordering,  Step = 5" on standard output.
const char *const TFW_NOFILL = "uinput in\nop u1 WEAK1K in o2 o\nop u2 GENERIC o gnd o2\n";

// An ordering due at exactly 1 kHz (spa_reorder 9.99 from 100 Hz) rejects the kept order there
// and says so, while the points before it have been in flight.
TEST(TfWorkers, ReorderingMessageOfANewOrderComesAsOnePointAtATime) {
  tfw_expect_point_by_point({"ordering at 1 kHz",
                             std::string(TFW_NOFILL) + "uoutput o:db:deg:re:im o2:re:im\n"
                                                       "freq lin 100 2000 1900\n",
                             "", "spa_reorder 9.99\n", tfw_opamp_infinite_at_1k("WEAK1K", "1u"),
                             0, "computing output:  00.0%Reordering,  Step = 5\n"},
                            1);
}

// An op-amp of DC gain 1e-6 in a loop closed through a follower, or through an open op-amp
// (TFW_NOFILL, whose new order says so): 1/A is so large that the kept order takes it as the
// pivot of its column, and at exactly 1 kHz, where the gain is infinite, it is 0 while the
// equations are not singular. That point orders anew, and the points after it up to 2048 Hz
// (and the data after it in a fit) are solved in the new order.
TEST(TfWorkers, ZeroPivotAtOneFrequencyInsideAKeptOrderWritesWhatOnePointAtATimeWrites) {
  const std::string loop = "uinput in\nr ra 1k in a\nr rb 1k o2 a\nop u1 WEAK1K a gnd o\n"
                           "op u2 GENERIC o o2 o2\n";
  const std::string weak = tfw_opamp_infinite_at_1k("WEAK1K", "1u");
  const std::vector<TfwRareCase> cases = {
      {"sweep", loop + "uoutput o:db:deg:re:im\nfreq lin 512 2048 1536\n", "", "", weak, 0, ""},
      {"fit data", loop + "uoutput o\nparam ra 100 100k\nfit d.dat dbdeg abs\n",
       tfw_linear_data(), "", weak, 0, ""},
      {"sweep without fill-ins, with its message",
       std::string(TFW_NOFILL) + "uoutput o:db:deg:re:im o2:re:im\nfreq lin 512 2048 1536\n", "",
       "", weak, 0, "Reordering,  Step = 5\n"},
      {"fit data without fill-ins, with its messages",
       std::string(TFW_NOFILL) + "r rl 10k o gnd\nuoutput o\nparam rl 1k 100k\n"
                                 "fit d.dat dbdeg abs\n",
       tfw_linear_data(), "", weak, 0, "Reordering,  Step = 6\n"},
  };
  for (const TfwRareCase &c : cases) tfw_expect_point_by_point(c, 4);
}

// A badly scaled network: 1 Ohm beside 500 MOhm, a node with nothing but 9 uF to ground, and
// nodes c and d held by nothing but a (their currents are 0, computed as rounding noise). Its
// solutions miss the check at many points even after refinement and a new order at their own
// values, while the rows it writes are accurate.
const char *const TFW_BADLY_SCALED =
    "uinput in\nc c0 8.95232e-06 gnd b\nr r1 137632 c a\nr r2 1444.64 in b\n"
    "r r3 0.132348 c d\nr r4 308.789 in a\nr r5 2.40536e+06 c a\n"
    "r r6 61940.9 a d\nr r7 4.96261e+08 a in\nr rin 1 in a\nuoutput a:re:im b:re:im\n";

// The badly scaled network: the points that workers find failing go to this thread in their
// place, which orders anew only while no order has missed the check at its own point, and the
// warnings name the first ten points, then say that more are not named.
TEST(TfWorkers, SolutionsThatMissTheCheckWriteWhatOnePointAtATimeWrites) {
  const std::string net = std::string(TFW_BADLY_SCALED) + "freq log 10 1G 2000\n";
  const TfwRareCase c = {"badly scaled network", net, "", "", "", 0,
                         "** more solutions miss their check; they are not named one by one\n"};
  tfw_expect_point_by_point(c, 2);
  const WorkerRun one = run_with_workers(net, "0");
  size_t named = 0;
  for (size_t at = 0; (at = one.r.err.find("** the solution at ", at)) != std::string::npos; ++at)
    ++named;
  EXPECT_EQ(named, 10u) << one.r.err;
}

// Orderings of a sweep of `text` computed in a child process with KEX_WORKERS=workers, or -1
// when the child fails.
long tfw_child_orderings(const std::string &text, const char *workers) {
  kt::TempDir dir;
  const std::string file = dir.file("count");
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    setenv("KEX_WORKERS", workers, 1);
    testing::internal::CaptureStderr();
    lt::load(text, kt::quiet_tavo_dir());
    setup_count();
    circ.perl1 = 1;
    const long before = spa_orderings();
    compute();
    const long orderings = spa_orderings() - before;
    testing::internal::GetCapturedStderr();
    kt::write_file(file, std::to_string(orderings));
    fflush(stdout);
    exit(0);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::stol(kt::read_file(file));
}

// Once a new order has missed the check at its own point, the points that miss it in that order
// are not ordered anew. The badly scaled network misses it at some 80 of 201 points, where the
// rule (spa_reorder 10, eight decades) orders a low-pass of the same axis 8 times: it was
// ordered 86 times point by point, 147 to 173 times with workers; now point by point at most
// one ordering for a missed check comes between two of the rule's. With workers an ordering run
// ahead whose own point misses the check is taken back and made again in its place, and a point
// before it that orders anew brings the points after it back: at most 8 orderings per order of
// the rule (62 with two workers or more).
TEST(TfWorkers, PointsThatMissTheCheckInAnOrderThatMissedItAreNotOrderedAnew) {
  const std::string freq = "freq log 10 1G 200\n";
  const long rule = tfw_child_orderings(
      "uinput in\nr r1 1k in out\nc c1 10n out gnd\nuoutput out:db\n" + freq, "0");
  ASSERT_EQ(rule, 8);
  for (const char *w : {"0", "1", "2", "3", "7"}) {
    SCOPED_TRACE(w);
    const long orderings = tfw_child_orderings(TFW_BADLY_SCALED + freq, w);
    EXPECT_GE(orderings, rule);
    EXPECT_LE(orderings, (w[0] == '0' ? 2 : 8) * rule);
  }
}

// At exactly 1 kHz an open op-amp's output follows from no equation: the refactoring in the
// kept order meets a zero pivot there, the new ordering finds the equations singular, and the
// run ends while the points after it are in flight.
TEST(TfWorkers, EquationsSingularAtOneFrequencyEndTheRunAsOnePointAtATimeDoes) {
  const std::string open = "uinput in\nr r1 1k in a\nc c1 10n a gnd\nop u1 RESON1K a gnd o\n"
                           "r rl 10k o gnd\n";
  const std::string lib = tfw_opamp_infinite_at_1k("RESON1K", "200k");
  const std::string said = "*** Error: the circuit equations are singular at 1000 Hz";
  const std::vector<TfwRareCase> cases = {
      {"sweep", open + "uoutput o:db:deg:re:im\nfreq lin 512 2048 1536\n", "", "", lib, 1, said},
      {"fit data", open + "uoutput o\nparam r1 100 100k\nfit d.dat dbdeg abs\n",
       tfw_linear_data(), "", lib, 1, said},
  };
  for (const TfwRareCase &c : cases) tfw_expect_point_by_point(c, 4);
}

// Threads cost about a millisecond to start and gain nothing on a short sweep: by default such a
// sweep stays on one thread, the shorter the larger the circuit. A fit's data pass runs at every
// evaluation: it stays on one thread below 32 points or below 600 for points times
// (unknowns + 8).
// KEX_WORKERS is always obeyed. The default count is 3 here, in place of the processors the load
// shows idle. Each case runs in a child process, where the count is decided afresh.
TEST(TfWorkers, ShortRunsStayOnOneThreadUnlessWorkersAreAsked) {
  struct Case {
    bool fit;             // a fit's data pass of `points` points, else a sweep
    const char *workers;  // KEX_WORKERS, null: not set
    int unknowns, points;
    int want;
  } cases[] = {
      {false, nullptr, 5, 3000, 1},    {false, nullptr, 5, 200001, 3},
      {false, nullptr, 32, 1000, 1},   {false, nullptr, 32, 20001, 3},
      {false, nullptr, 304, 101, 1},   {false, nullptr, 304, 1001, 3},
      {false, "3", 5, 11, 3},          {false, "3", 304, 200001, 3},
      {false, "1", 304, 200001, 1},    {false, "0", 5, 11, 0},
      {true, nullptr, 41, 2001, 3},    {true, nullptr, 41, 31, 1},
      {true, nullptr, 41, 32, 3},      {true, nullptr, 155, 31, 1},
      {true, nullptr, 11, 31, 1},      {true, nullptr, 11, 32, 3},
      {true, nullptr, 5, 46, 1},       {true, nullptr, 5, 47, 3},
      {true, "4", 41, 10, 4},
      {true, "1", 155, 9000, 1},       {true, "0", 155, 9000, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.fit ? "fit, " : "sweep, ") + (c.workers ? c.workers : "unset") +
                 " " + std::to_string(c.unknowns) + " unknowns, " + std::to_string(c.points) +
                 " points");
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (c.workers)
        setenv("KEX_WORKERS", c.workers, 1);
      else
        unsetenv("KEX_WORKERS");
      tfw_hooks.default_workers = 3;
      circ.msize = c.unknowns;
      const int got = c.fit ? tfw_fit_workers(c.points) : tfw_sweep_workers(c.points - 1);
      _exit(got == c.want ? 0 : 10 + got);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the count is " << WEXITSTATUS(status) - 10;
  }
}

// The whole percent an op-amp stability sweep shows after point j of op-amp k (both 0-based) of
// nstab op-amps with n + 1 points each: the points done over all points, rounded down, also
// for sweeps whose 100 times their points pass 2^31. Each percent is worked out by hand.
TEST(SweepProgress, StabilityPercentsOfLongSweepsOfManyOpAmps) {
  struct Case {
    int k, j, n, nstab;
    double want;
  } cases[] = {
      {0, 0, 0, 1, 100},   // 1 point of 1
      {0, 4, 9, 2, 25},    // 5 of 20
      {1, 9, 9, 2, 100},   // 20 of 20
      {0, 2, 9, 3, 10},    // 3 of 30
      {1, 0, 9, 3, 36},    // 11 of 30: 36.7
      {22, 999999, 999999, 23, 100},  // 23,000,000 of 23,000,000
      {22, 0, 999999, 23, 95},        // 22,000,001 of 23,000,000: 95.65
      {11, 499999, 999999, 23, 50},   // 11,500,000 of 23,000,000
      {30, 1999999, 1999999, 31, 100},  // 62,000,000 of 62,000,000
      {30, 0, 1999999, 31, 96},         // 60,000,001 of 62,000,000: 96.77
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.k) + " " + std::to_string(c.j) + " " + std::to_string(c.n));
    EXPECT_EQ(stab_percent(c.k, c.j, c.n, c.nstab), c.want);
  }
}

// Worker threads of this process, as the kernel lists them by name: an emulator or a sanitizer
// may run threads of its own.
int tfw_tasks() {
  DIR *d = opendir("/proc/self/task");
  if (!d) return -1;
  int n = 0;
  while (const dirent *e = readdir(d))
    if (e->d_name[0] != '.' &&
        kt::read_file("/proc/self/task/" + std::string(e->d_name) + "/comm") == "kex-worker\n")
      ++n;
  closedir(d);
  return n;
}

// tfw_tasks once it is `want`, or after ten seconds: a joined thread's task may stay listed a
// moment after the join returns (under qemu longer), and a started thread names itself only once
// it runs, which on a busy machine may be after the sweep that started it.
int tfw_tasks_settled(int want) {
  int n = tfw_tasks();
  for (int i = 0; i < 2000 && n != want; ++i) {
    usleep(5000);
    n = tfw_tasks();
  }
  return n;
}

// A threaded sweep leaves its workers asleep for the next; tfw_shutdown ends and joins them, and
// the next sweep starts them again. In a child process, whose records are its own.
TEST(TfWorkers, ShutdownJoinsEveryWorker) {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setenv("KEX_WORKERS", "3", 1);
    testing::internal::CaptureStderr();
    lt::load(chain() + "uoutput q:db:deg\nfreq log 1 1M 3000\n", kt::quiet_tavo_dir());
    setup_count();
    circ.perl1 = 1;
    const int alone = tfw_tasks();
    compute();
    const int during = tfw_tasks_settled(3);
    tfw_shutdown();
    const int after = tfw_tasks_settled(0);
    free(restab);
    restab = nullptr;
    compute();
    const int again = tfw_tasks_settled(3);
    tfw_shutdown();
    const int last = tfw_tasks_settled(0);
    testing::internal::GetCapturedStderr();
    const bool ok = alone == 0 && during == 3 && after == 0 && again == 3 && last == 0;
    if (!ok) fprintf(stderr, "threads %d %d %d %d %d\n", alone, during, after, again, last);
    fflush(stdout);
    exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The result table of a sweep of `text` (with the settings of `tavo`), computed in a child
// process with KEX_WORKERS=workers (null: unset) and the hooks that `hook` sets, as its bytes;
// "child failed" when the child fails, leaves a hook unused, has started other than `started`
// worker threads (-1: any number), or has solved points without a plan to share other than
// exactly when the no_plan hook asks for it. The child ends through exit, as kex does.
std::string tfw_child_table(const std::string &text, const std::string &tavo, const char *workers,
                            void (*hook)(), int started = -1) {
  kt::TempDir dir;
  const std::string file = dir.file("table");
  const pid_t pid = fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    if (workers)
      setenv("KEX_WORKERS", workers, 1);
    else
      unsetenv("KEX_WORKERS");
    testing::internal::CaptureStderr();
    lt::load(text, tavo);
    setup_count();
    circ.perl1 = 1;
    if (hook) hook();
    const int alone = tfw_tasks();
    compute();
    const int threads = (started < 0 ? tfw_tasks() : tfw_tasks_settled(alone + started)) - alone;
    testing::internal::GetCapturedStderr();
    const bool used = tfw_hooks.failed_orderings == 0 && tfw_hooks.bad_point.load() == -1 &&
                      (started < 0 || threads == started) &&
                      (tfw_hooks.unshared_points > 0) == tfw_hooks.no_plan;
    FILE *fp = fopen(file.c_str(), "wb");
    const size_t n = (size_t)(circ.fsteps + 1) * circ.ncol;
    const bool written = fp && fwrite(restab, sizeof(double), n, fp) == n && fclose(fp) == 0;
    fflush(stdout);
    exit(used && written ? 0 : 1);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return "child failed";
  return kt::read_file(file);
}

// Each recovery path forced by a hook gives the table of the points one at a time, bit for bit:
// an ordering run ahead of points in flight that fails (the matrix goes back to the order they
// use), a point of an order that the matrix has left since that its thread cannot solve (the
// matrix goes back to that order, the points after it are asked again), orders without a plan
// to share (as a real matrix has), fewer worker threads than asked for, and none at all. Each
// case also shows that it took its path: its hook used up, the worker threads it started, and
// points solved without a plan to share only when there was none. An ordering is due every 89
// points of the sweep (spa_reorder 1.5: at point 89, 178, ...), a batch holds 32.
TEST(TfWorkers, RecoveryPathsWriteWhatOnePointAtATimeWrites) {
  kt::TempDir tavo;
  tfw_tavo(tavo, "spa_reorder 1.5\n", "");
  const std::string text = chain() + "uoutput q:db:deg o2:re:im\nfreq log 1 1M 3000\n";
  const std::string plain = tfw_child_table(text, tavo.path(), "0", nullptr);
  ASSERT_EQ(plain.size(), 3001u * 5 * sizeof(double));
  struct Case {
    const char *name, *workers;
    void (*hook)();
    int started;  // worker threads
  } cases[] = {
      {"failed orderings ahead, one worker", "1", [] { tfw_hooks.failed_orderings = 3; }, 0},
      {"failed orderings ahead, three workers", "3", [] { tfw_hooks.failed_orderings = 5; }, 3},
      {"a bad point 3 before an ordering", "1", [] { tfw_hooks.bad_point = 86; }, 0},
      {"a bad point 2 before an ordering", "1", [] { tfw_hooks.bad_point = 87; }, 0},
      {"a bad point just before an ordering", "1", [] { tfw_hooks.bad_point = 88; }, 0},
      {"a bad point just after an ordering", "1", [] { tfw_hooks.bad_point = 90; }, 0},
      {"a bad point, three workers", "3", [] { tfw_hooks.bad_point = 500; }, 3},
      {"no plan to share", "3", [] { tfw_hooks.no_plan = true; }, 3},
      {"one thread of three", "3", [] { tfw_hooks.max_threads = 1; }, 1},
      {"no thread", "3", [] { tfw_hooks.max_threads = 0; }, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string table = tfw_child_table(text, tavo.path(), c.workers, c.hook, c.started);
    EXPECT_EQ(table.size(), plain.size()) << table;
    EXPECT_TRUE(table == plain) << "tables differ";
  }
}

// Without KEX_WORKERS a sweep too short to gain (200 points of 64 unknowns: 14,472 below
// 50,000) stays on one thread, a longer one (4,000 points) takes the default count, here 3 in
// place of the processors the load shows idle: both give the table of the points one at a time.
TEST(TfWorkers, DefaultWorkersWriteWhatOnePointAtATimeWrites) {
  const std::string c = chain() + "uoutput q:db:deg o2:re:im\n";
  struct Case {
    const char *freq;
    int started;
  } cases[] = {{"freq log 1 1M 200\n", 0}, {"freq log 1 1M 4000\n", 3}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.freq);
    const std::string plain = tfw_child_table(c + k.freq, kt::quiet_tavo_dir(), "0", nullptr, 0);
    ASSERT_GT(plain.size(), 1000u) << plain;
    const std::string table = tfw_child_table(c + k.freq, kt::quiet_tavo_dir(), nullptr,
                                              [] { tfw_hooks.default_workers = 3; }, k.started);
    EXPECT_TRUE(table == plain) << table.size();
  }
}

}  // namespace
