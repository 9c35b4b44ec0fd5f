// COBYLA against Powell's published code: every point that the core evaluates, their number,
// and the returned point, objective and largest constraint violation agree with a reference run
// of the published Fortran (SciPy's COBYLA, Debian's python3-scipy, run by /usr/bin/python3)
// from the same start with the same RHOBEG, RHOEND, MAXFUN and constraints in the same order.
//
// The reference replays the values: the core's run records every evaluation (point, objective,
// constraints) with all digits, and the reference's k-th evaluation is answered with the k-th
// recorded values. Both runs thus see identical numbers as long as their points agree, so any
// difference in the sequence of points is a difference of the algorithms; the first point that
// differs is reported. Whole kex fits run in a child process (kx_main after fork) with the core's
// evaluations watched through cob_hooks.eval; closed-form problems run the core directly
// through cobyla_solve.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "fit_util.h"
#include "global_util.h"
#include "core/records.h"
#include "app/run.h"
#include "fit/cobyla.h"
#include "test_util.h"

namespace {

// The evaluations of one run of the core, and its end.
struct Trace {
  int n = 0, m = 0;
  std::vector<std::vector<double>> x, con;
  std::vector<double> f;
  bool ended = false;
  cobyla_outcome end;
  std::vector<double> xend;  // the returned point
};

std::string numbers(const double *v, int k) {
  std::string s;
  for (int i = 0; i < k; ++i) {
    s += ' ';
    s += ft::exact(v[i]);
  }
  return s;
}

// "E n m x... f con..." for an evaluation, "R nfvals f maxcv x..." for the end.
std::string eval_row(int n, int m, const double *x, double f, const double *con) {
  std::string s = "E ";
  s += std::to_string(n);
  s += ' ';
  s += std::to_string(m);
  s += numbers(x, n);
  s += numbers(&f, 1);
  s += numbers(con, m);
  return s + "\n";
}

std::string end_row(int n, const double *x, const cobyla_outcome &e) {
  const double fm[2] = {e.f, e.maxcv};
  std::string s = "R ";
  s += std::to_string(e.nfvals);
  s += numbers(fm, 2);
  s += numbers(x, n);
  return s + "\n";
}

Trace parse_trace(const std::string &text) {
  Trace t;
  for (const std::string &line : kt::split_lines(text)) {
    std::istringstream is(line);
    std::string tag;
    is >> tag;
    if (tag == "E") {
      is >> t.n >> t.m;
      std::vector<double> x(t.n), c(t.m);
      double f = 0;
      for (double &v : x) is >> v;
      is >> f;
      for (double &v : c) is >> v;
      t.x.push_back(x);
      t.f.push_back(f);
      t.con.push_back(c);
    } else if (tag == "R") {
      t.ended = true;
      is >> t.end.nfvals >> t.end.f >> t.end.maxcv;
      double v;
      while (is >> v) t.xend.push_back(v);
    }
  }
  return t;
}

// The reference run: SciPy's COBYLA from the table's first point, its k-th objective call
// answered with the table's k-th objective and its constraint calls with the constraints of
// the same row (SciPy evaluates the objective first, then the constraints at the same point;
// it also calls the constraints once at the start to count them). Prints the points it asked
// for ("P ...") and its result ("R nfev fun maxcv x..."), or "X" when it asked for more points
// than the table holds.
const char *REPLAY_PY = R"PY(import sys
import numpy as np
from scipy.optimize import minimize

rhobeg, rhoend, maxfun = float(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3])
X, F, C = [], [], []
for line in open('trace.txt'):
    w = line.split()
    n, m = int(w[1]), int(w[2])
    X.append([float(v) for v in w[3:3 + n]])
    F.append(float(w[3 + n]))
    C.append([float(v) for v in w[4 + n:4 + n + m]])

class RanOut(Exception):
    pass

seen = []
def fun(x):
    seen.append(list(x))
    if len(seen) > len(F):
        raise RanOut()
    return F[len(seen) - 1]

def cons(x):
    return np.array(C[max(len(seen) - 1, 0)])

def out(tag, vals):
    print(tag + ' ' + ' '.join(repr(float(v)) for v in vals))

try:
    r = minimize(fun, np.array(X[0]), method='COBYLA', constraints=[{'type': 'ineq', 'fun': cons}],
                 options={'rhobeg': rhobeg, 'tol': rhoend, 'maxiter': maxfun})
    for p in seen:
        out('P', p)
    out('R', [r.nfev, r.fun, r.maxcv] + list(r.x))
except RanOut:
    for p in seen:
        out('P', p)
    print('X ran out of recorded evaluations')
)PY";

struct Reference {
  std::vector<std::vector<double>> x;
  bool ended = false;
  int nfev = 0;
  double f = 0, maxcv = 0;
  std::vector<double> xend;
  std::string text;  // what the script printed, for failure messages
};

Reference reference(const Trace &t, double rhobeg, double rhoend, int maxfun) {
  kt::TempDir dir;
  std::string table;
  for (size_t k = 0; k < t.x.size(); ++k) table += eval_row(t.n, t.m, t.x[k].data(), t.f[k], t.con[k].data());
  kt::write_file(dir.file("trace.txt"), table);
  kt::write_file(dir.file("replay.py"), REPLAY_PY);
  const kt::RunResult py = kt::run_program(
      "/usr/bin/python3", {"python3", "replay.py", ft::exact(rhobeg), ft::exact(rhoend), std::to_string(maxfun)},
      dir.path());
  Reference ref;
  ref.text = py.out.substr(0, 2000) + py.err;
  EXPECT_EQ(py.status, 0) << py.err;
  for (const std::string &line : kt::split_lines(py.out)) {
    std::istringstream is(line);
    std::string tag;
    is >> tag;
    std::vector<double> v;
    double d;
    while (is >> d) v.push_back(d);
    if (tag == "P") ref.x.push_back(v);
    if (tag == "R" && v.size() >= 3) {
      ref.ended = true;
      ref.nfev = (int)v[0];
      ref.f = v[1];
      ref.maxcv = v[2];
      ref.xend.assign(v.begin() + 3, v.end());
    }
  }
  return ref;
}

// a and b agree to 1e-10 relative.
bool same(double a, double b) { return std::fabs(a - b) <= 1e-10 * std::max(std::fabs(a), std::fabs(b)); }

bool same(const std::vector<double> &a, const std::vector<double> &b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!same(a[i], b[i])) return false;
  return true;
}

std::string show(const std::vector<double> &v) {
  std::string s;
  for (double d : v) {
    s += ' ';
    s += ft::exact(d);
  }
  return s;
}

// The whole comparison: every point, their number, and the end.
void expect_same_run(const Trace &t, double rhobeg, double rhoend, int maxfun) {
  ASSERT_TRUE(t.ended) << "the core did not return";
  ASSERT_FALSE(t.x.empty());
  const Reference ref = reference(t, rhobeg, rhoend, maxfun);
  const size_t common = std::min(t.x.size(), ref.x.size());
  size_t k = 0;
  while (k < common && same(t.x[k], ref.x[k])) ++k;
  EXPECT_EQ(k, common) << "the paths part at evaluation " << k + 1 << ":\n  kex      " << show(t.x[k])
                       << "\n  reference" << show(ref.x[k]);
  EXPECT_EQ(t.x.size(), ref.x.size()) << "evaluations";
  ASSERT_TRUE(ref.ended) << ref.text;
  EXPECT_EQ(t.end.nfvals, (int)t.x.size());
  EXPECT_EQ(t.end.nfvals, ref.nfev);
  EXPECT_TRUE(same(t.end.f, ref.f)) << "F " << ft::exact(t.end.f) << " vs " << ft::exact(ref.f);
  EXPECT_TRUE(same(t.end.maxcv, ref.maxcv)) << "MAXCV " << ft::exact(t.end.maxcv) << " vs " << ft::exact(ref.maxcv);
  EXPECT_TRUE(same(t.xend, ref.xend)) << "result" << show(t.xend) << "\n vs" << show(ref.xend);
}

// ---- Whole kex fits

// Runs kex (kx_main, in a child process) on t.kex = `text` with the extra files and arguments,
// and returns the evaluations of its COBYLA core; res gets the run's exit status and output,
// report the output file t.out (which holds the fit report).
Trace traced_fit(const std::string &text, const std::map<std::string, std::string> &files,
                 const std::vector<std::string> &args, kt::RunResult *res, std::string *report) {
  kt::TempDir dir;
  kt::write_file(dir.file("t.kex"), text);
  for (const auto &f : files) kt::write_file(dir.file(f.first), f.second);
  const std::string tavo = kt::quiet_tavo_dir(), trace = dir.file("trace.txt");
  const std::string out = dir.file("stdout"), err = dir.file("stderr");
  fflush(stdout);
  fflush(stderr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // as kt::run_program: no standard input, no terminal, the test's environment less the
    // user's identity and display, the quiet kex.ini
    const int in = open("/dev/null", O_RDONLY);
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    FILE *fp = fopen(trace.c_str(), "w");
    if (in < 0 || o < 0 || e < 0 || !fp || chdir(dir.path().c_str()) != 0) _exit(126);
    dup2(in, 0);
    dup2(o, 1);
    dup2(e, 2);
    setsid();
    for (const char *k : {"USER", "LOGNAME", "DISPLAY"}) unsetenv(k);
    setenv("TAVO_DIR", tavo.c_str(), 1);
    cob_hooks.eval = [fp](int n, int m, const double *x, double f, const double *con) {
      fputs(eval_row(n, m, x, f, con).c_str(), fp);
      fflush(fp);
    };
    cob_hooks.end = [fp](int n, const double *x, const cobyla_outcome &e) {
      fputs(end_row(n, x, e).c_str(), fp);
      fflush(fp);
    };
    std::vector<std::string> all = {"kex"};
    all.insert(all.end(), args.begin(), args.end());
    all.push_back("t.kex");
    std::vector<char *> argv;
    for (auto &s : all) argv.push_back(s.data());
    argv.push_back(nullptr);
    const int rc = kx_main((int)all.size(), argv.data());  // ends by exit() on the usual paths
    fflush(nullptr);
    _exit(rc);
  }
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  res->status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  res->out = kt::read_file(out);
  res->err = kt::read_file(err);
  *report = kt::file_exists(dir.file("t.out")) ? kt::read_file(dir.file("t.out")) : "";
  return parse_trace(kt::file_exists(trace) ? kt::read_file(trace) : "");
}

const std::vector<std::string> COBYLA_ONLY = {"-s", "1", "-n", "--powell", "--nosimplex", "--nomarq"};

// A whole fit with the default settings (RHOBEG 0.5, RHOEND 1e-4, MAXFUN 10000): its n and m,
// the reference comparison, and the "Pout" line of the fit report showing the core's end.
Trace fit_against_reference(const std::string &text, const std::map<std::string, std::string> &files,
                            const std::vector<std::string> &args, int n, int m, kt::RunResult *r) {
  std::string report;
  const Trace t = traced_fit(text, files, args, r, &report);
  EXPECT_EQ(r->status, 0) << r->err;
  EXPECT_EQ(t.n, n);
  EXPECT_EQ(t.m, m);
  expect_same_run(t, 0.5, 1e-4, 10000);
  char pout[128];
  snprintf(pout, sizeof pout, "NFVALS = %d F = %g MAXCV = %g", t.end.nfvals, t.end.f, t.end.maxcv);
  EXPECT_NE(report.find(std::string(" Pout ")), std::string::npos) << report;
  EXPECT_NE(report.find(std::string(pout) + "\n"), std::string::npos) << pout << "\n" << report;
  return t;
}

// R1 and C1 of an RC low-pass both free against the noiseless data of R1 = 2.2k, C1 = 100n:
// four bound constraints, and a valley along R1 C1 = const.
TEST(CobylaReference, RcFitWithBounds) {
  kt::RunResult r;
  fit_against_reference("uinput in\nr R1 1k in out\nc C1 47n out gnd\nuoutput out\nparam R1 100 100k\n"
                        "param C1 1n 1u\nfit d.dat dbdeg abs\n",
                        {{"d.dat", gt::data_file(gt::problems()[0])}}, COBYLA_ONLY, 2, 4, &r);
}

// The series RLC of the global-search tests (truth L1 = 22m, R1 = 470) with L1 limited to
// 1m..10m: the optimum lies on the upper limit of L1.
TEST(CobylaReference, OptimumOnABound) {
  const gt::Problem &p = gt::problems()[1];
  kt::RunResult r;
  const Trace t = fit_against_reference(
      "uinput in\nr Rs 50 in a\nl L1 5m a b\nc C1 220n b out\nr R1 1k out gnd\nuoutput out\n"
      "param L1 1m 10m\nparam R1 100 10k\nfit d.dat dbdeg abs\n",
      {{"d.dat", gt::data_file(p)}}, COBYLA_ONLY, 2, 4, &r);
  ASSERT_EQ(t.xend.size(), 2u);
  EXPECT_NEAR(t.xend[0], std::log(10e-3), 1e-6);  // internal coordinate: ln L1
}

// The input limit as a nonlinear constraint after the two bounds of RL (the unity follower of
// the COBYLA tests: mininput 8 needs RL >= 600, the data pull RL down to 300).
TEST(CobylaReference, MininputConstraint) {
  const double d = 300.0 / 1300;
  std::string data;
  for (double f : {100.0, 1e3, 3e3, 1e4}) data += ft::exact(f) + " " + ft::exact(d) + "\n";
  kt::RunResult r;
  fit_against_reference(
      "uinput in\nop U1 GENERIC in out out a0=1e12 gbw=1e18 umax=10 imax=5m sr=1e6\nr RS 1k out x\n"
      "r RL 1k x gnd\nuoutput x\nparam RL 100 10k\nmininput 1k 10k 8\nfit d.dat abs abs\n",
      {{"d.dat", data}}, COBYLA_ONLY, 1, 3, &r);
}

// --powell2: the noise ratio minimised under the four bounds and the bound on the fit cost
// (the divider of the COBYLA tests with both resistors free), m = 2n + 1.
TEST(CobylaReference, Powell2NoiseFit) {
  kt::RunResult r;
  fit_against_reference("uinput in 0\nr R1 10k in out\nr R2 10k out gnd\nuoutput out\nnoisy all\n"
                        "param R1 1k 100k\nparam R2 1k 100k\nminnoise out 100 1000 1n\nfit d.dat abs abs\n",
                        {{"d.dat", "50 0.5\n100 0.5\n300 0.5\n700 0.5\n1000 0.5\n5000 0.5\n"}},
                        {"-s", "1", "-n", "--powell2", "--nosimplex", "--nomarq"}, 2, 5, &r);
}

// ---- Closed-form problems on the core

using Fn = std::function<double(const double *x, double *con)>;

// Runs the core on fn from x0 and compares the run with the reference.
void expect_same_solve(int n, int m, std::vector<double> x0, double rhobeg, double rhoend, int maxfun, const Fn &fn) {
  Trace t;
  t.n = n;
  t.m = m;
  const Fn rec = [&](const double *x, double *con) {
    const double f = fn(x, con);
    t.x.emplace_back(x, x + n);
    t.f.push_back(f);
    t.con.emplace_back(con, con + m);
    return f;
  };
  t.end = cobyla_solve(n, m, x0.data(), rhobeg, rhoend, maxfun, rec);
  t.ended = true;
  t.xend = x0;
  expect_same_run(t, rhobeg, rhoend, maxfun);
}

// Powell's hexagon (1994, problem 10): the largest area of a hexagon of unit diameter; nine
// variables, fourteen constraints, and an optimum where x8 = 0 and many constraints meet.
double hexagon(const double *x, double *con) {
  con[0] = 1 - x[2] * x[2] - x[3] * x[3];
  con[1] = 1 - x[8] * x[8];
  con[2] = 1 - x[4] * x[4] - x[5] * x[5];
  con[3] = 1 - x[0] * x[0] - (x[1] - x[8]) * (x[1] - x[8]);
  con[4] = 1 - (x[0] - x[4]) * (x[0] - x[4]) - (x[1] - x[5]) * (x[1] - x[5]);
  con[5] = 1 - (x[0] - x[6]) * (x[0] - x[6]) - (x[1] - x[7]) * (x[1] - x[7]);
  con[6] = 1 - (x[2] - x[4]) * (x[2] - x[4]) - (x[3] - x[5]) * (x[3] - x[5]);
  con[7] = 1 - (x[2] - x[6]) * (x[2] - x[6]) - (x[3] - x[7]) * (x[3] - x[7]);
  con[8] = 1 - x[6] * x[6] - (x[7] - x[8]) * (x[7] - x[8]);
  con[9] = x[0] * x[3] - x[1] * x[2];
  con[10] = x[2] * x[8];
  con[11] = -x[4] * x[8];
  con[12] = x[4] * x[7] - x[5] * x[6];
  con[13] = x[8];
  return -0.5 * (x[0] * x[3] - x[1] * x[2] + x[2] * x[8] - x[4] * x[8] + x[4] * x[7] - x[5] * x[6]);
}

struct Closed {
  const char *name;
  int n, m;
  Fn fn;
};

// Powell's ten test problems of 1994, each from x = 1 with RHOBEG 0.5 and RHOEND 1e-6.
const std::vector<Closed> &powell_problems() {
  static const std::vector<Closed> list = {
      {"simple quadratic", 2, 0,
       [](const double *x, double *) { return 10 * (x[0] + 1) * (x[0] + 1) + x[1] * x[1]; }},
      {"2D unit circle", 2, 1,
       [](const double *x, double *c) {
         c[0] = 1 - x[0] * x[0] - x[1] * x[1];
         return x[0] * x[1];
       }},
      {"3D ellipsoid", 3, 1,
       [](const double *x, double *c) {
         c[0] = 1 - x[0] * x[0] - 2 * x[1] * x[1] - 3 * x[2] * x[2];
         return x[0] * x[1] * x[2];
       }},
      {"weak Rosenbrock", 2, 0,
       [](const double *x, double *) {
         return (x[0] * x[0] - x[1]) * (x[0] * x[0] - x[1]) + (1 + x[0]) * (1 + x[0]);
       }},
      {"intermediate Rosenbrock", 2, 0,
       [](const double *x, double *) {
         return 10 * (x[0] * x[0] - x[1]) * (x[0] * x[0] - x[1]) + (1 + x[0]) * (1 + x[0]);
       }},
      {"Fletcher's Q", 2, 2,
       [](const double *x, double *c) {
         c[0] = x[1] - x[0] * x[0];
         c[1] = 1 - x[0] * x[0] - x[1] * x[1];
         return -x[0] - x[1];
       }},
      {"Fletcher's Q2", 3, 3,
       [](const double *x, double *c) {
         c[0] = 5 * x[0] - x[1] + x[2];
         c[1] = x[2] - x[0] * x[0] - x[1] * x[1] - 4 * x[1];
         c[2] = x[2] - 5 * x[0] - x[1];
         return x[2];
       }},
      {"Rosen-Suzuki", 4, 3,
       [](const double *x, double *c) {
         c[0] = 8 - x[0] * x[0] - x[1] * x[1] - x[2] * x[2] - x[3] * x[3] - x[0] + x[1] - x[2] + x[3];
         c[1] = 10 - x[0] * x[0] - 2 * x[1] * x[1] - x[2] * x[2] - 2 * x[3] * x[3] + x[0] + x[3];
         c[2] = 5 - 2 * x[0] * x[0] - x[1] * x[1] - x[2] * x[2] - 2 * x[0] + x[1] + x[3];
         return x[0] * x[0] + x[1] * x[1] + 2 * x[2] * x[2] + x[3] * x[3] - 5 * x[0] - 5 * x[1] - 21 * x[2] +
                7 * x[3];
       }},
      {"Hock-Schittkowski 100", 7, 4,
       [](const double *x, double *c) {
         c[0] = 127 - 2 * x[0] * x[0] - 3 * std::pow(x[1], 4) - x[2] - 4 * x[3] * x[3] - 5 * x[4];
         c[1] = 282 - 7 * x[0] - 3 * x[1] - 10 * x[2] * x[2] - x[3] + x[4];
         c[2] = 196 - 23 * x[0] - x[1] * x[1] - 6 * x[5] * x[5] + 8 * x[6];
         c[3] = -4 * x[0] * x[0] - x[1] * x[1] + 3 * x[0] * x[1] - 2 * x[2] * x[2] - 5 * x[5] + 11 * x[6];
         return (x[0] - 10) * (x[0] - 10) + 5 * (x[1] - 12) * (x[1] - 12) + std::pow(x[2], 4) +
                3 * (x[3] - 11) * (x[3] - 11) + 10 * std::pow(x[4], 6) + 7 * x[5] * x[5] + std::pow(x[6], 4) -
                4 * x[5] * x[6] - 10 * x[5] - 8 * x[6];
       }},
      {"hexagon", 9, 14, hexagon},
  };
  return list;
}

TEST(CobylaReference, PowellsTestProblems) {
  for (const Closed &p : powell_problems()) {
    SCOPED_TRACE(p.name);
    expect_same_solve(p.n, p.m, std::vector<double>(p.n, 1.0), 0.5, 1e-6, 10000, p.fn);
  }
}

// The evaluation limit ends the run with the best vertex.
TEST(CobylaReference, EvaluationLimit) {
  const Closed &p = powell_problems()[4];  // intermediate Rosenbrock needs about 2000
  for (int maxfun : {3, 4, 57}) {
    SCOPED_TRACE(maxfun);
    expect_same_solve(p.n, p.m, {1.0, 1.0}, 0.5, 1e-6, maxfun, p.fn);
  }
}

// Five linear constraints meet at (1, 1), the optimum of -x - y.
TEST(CobylaReference, DegenerateVertex) {
  expect_same_solve(2, 5, {-1, 0.5}, 0.5, 1e-6, 10000, [](const double *x, double *con) {
    con[0] = 1 - x[0];
    con[1] = 1 - x[1];
    con[2] = 2 - x[0] - x[1];
    con[3] = 3 - 2 * x[0] - x[1];
    con[4] = 3 - x[0] - 2 * x[1];
    return -x[0] - x[1];
  });
}

// Random problems: 2 to 7 variables, 1 to 12 linear constraints (half of them with a quadratic
// term), a quadratic or nearly linear objective, from 0, down to RHOEND 1e-8. Many end with
// constraints active at rounding-level violations, where the rounding tests and the active-set
// exchanges of TRSTLP decide the path.
TEST(CobylaReference, RandomConstrainedProblems) {
  for (int seed = 0; seed < 48; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(-1, 1);
    const int n = 2 + seed % 6, m = 1 + (seed / 6) % 12;
    std::vector<double> g(n * m), c(m), q(n), h(n);
    for (double &v : g) v = u(gen);
    for (double &v : c) v = 0.3 * u(gen) + (seed % 3 == 0 ? 0.0 : 0.5);
    for (double &v : q) v = 2 * u(gen);
    for (double &v : h) v = 1 + u(gen);
    const bool quadratic = seed % 2;
    expect_same_solve(n, m, std::vector<double>(n, 0.0), 0.5, 1e-8, 5000, [&](const double *x, double *con) {
      for (int k = 0; k < m; ++k) {
        double s = c[k];
        for (int i = 0; i < n; ++i) s += g[k * n + i] * x[i];
        if (quadratic && k % 2) s -= 0.3 * x[k % n] * x[k % n];
        con[k] = s;
      }
      double f = 0;
      for (int i = 0; i < n; ++i) f += h[i] * (x[i] - q[i]) * (x[i] - q[i]);
      return quadratic ? f : -x[0] - 0.5 * x[1] + 0.1 * f;
    });
  }
}

// Linear problems whose start is the best vertex of the first simplex, so that the first
// trust-region step is TRSTLP's answer for chosen gradients and violations: here violations
// of 1e-15 at most (stage one and the rounding tests at their limits) and of order one, then
// thirty more evaluations.
TEST(CobylaReference, LinearProblemsFromTheBestVertex) {
  for (double scale : {1e-15, 3.0}) {
    for (int seed = 0; seed < 30; ++seed) {
      SCOPED_TRACE(std::to_string(scale) + " " + std::to_string(seed));
      std::mt19937 gen(seed);
      std::uniform_real_distribution<double> u(-1, 1);
      const int n = 2 + seed % 5, m = 1 + (seed / 5) % 10;
      std::vector<double> h(n * m), c(m), g(n);
      for (double &v : h) v = u(gen);
      for (double &v : c) v = scale * u(gen);
      for (double &v : g) v = 0.55 + 0.45 * u(gen);
      expect_same_solve(n, m, std::vector<double>(n, 0.0), 0.5, 1e-6, n + 32, [&](const double *x, double *con) {
        for (int k = 0; k < m; ++k) {
          double s = c[k];
          for (int i = 0; i < n; ++i) s += h[k * n + i] * x[i];
          con[k] = s;
        }
        double f = 0;
        for (int i = 0; i < n; ++i) f += g[i] * x[i];
        return f;
      });
    }
  }
}

}  // namespace
