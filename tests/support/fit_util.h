// Helpers of the fit tests: whole kex runs on an input text and data files in a fresh
// directory, the numbers a fit run reports, SciPy's least squares of the same model, and a
// fresh start for a fit set up in this process.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdlib>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "circuit/circuit_equations.h"
#include "circuit/tf_workers.h"
#include "core/records.h"
#include "test_util.h"

namespace ft {

using cplx = std::complex<double>;
const double PI = 3.14159265358979323846;

// Frees what a fit set up earlier in this process holds and the next set-up would lose or
// misuse: the worker threads' plans and the circuit matrix (the next one makes its own, and no
// plan of the old matrix is used on it), and the data points.
inline void drop_fit() {
  tfw_shutdown();
  if (spa_matrix) spFreeMatrix(spa_matrix);
  spa_matrix = nullptr;
  spamade = 0;
  free(kx.d);
  kx.d = nullptr;
  kx.ndata = 0;
}

// What a run left behind.
struct Run {
  kt::RunResult r;
  std::string out;  // the output file t.out
  std::string log;  // the fit log file
  std::string gnu;  // the plot file t.gnu
  size_t png = 0;   // size of the picture t.png that gnuplot drew, 0 when none
};

// Runs kex -s 1 (or `args` first) on t.kex = `text` with the extra files `files` (name, text),
// with the quiet settings (or the kex.ini text `ini`).
inline Run run(const std::string &text, const std::map<std::string, std::string> &files = {},
               const std::vector<std::string> &args = {"-s", "1"}, const std::string &ini = "") {
  kt::TempDir dir;
  kt::write_file(dir.file("t.kex"), text);
  for (const auto &f : files) kt::write_file(dir.file(f.first), f.second);
  std::string tavo = kt::quiet_tavo_dir();
  if (!ini.empty()) {
    kt::write_file(dir.file("kex.ini"), ini);
    tavo = dir.path();
  }
  std::vector<std::string> all = args;
  all.push_back("t.kex");
  Run res;
  res.r = kt::run_kex(all, dir.path(), {{"TAVO_DIR", tavo}});
  if (kt::file_exists(dir.file("t.out"))) res.out = kt::read_file(dir.file("t.out"));
  if (kt::file_exists(dir.file("tavofit.log"))) res.log = kt::read_file(dir.file("tavofit.log"));
  if (kt::file_exists(dir.file("t.gnu"))) res.gnu = kt::read_file(dir.file("t.gnu"));
  if (kt::file_exists(dir.file("t.png"))) res.png = kt::read_file(dir.file("t.png")).size();
  return res;
}

// The number after `key` in `text` (first occurrence); NaN when absent.
inline double number_after(const std::string &text, const std::string &key) {
  const size_t at = text.find(key);
  if (at == std::string::npos) return NAN;
  return std::strtod(text.c_str() + at + key.size(), nullptr);
}

// Final cost of a fit run, from its standard output.
inline double final_chi2(const Run &r) { return number_after(r.r.out, "Final chi^2="); }

// Fitted value of parameter `name` from the report in the output file ("#name = value").
inline double fitted(const Run &r, const std::string &name) {
  return number_after(r.out, "\n#" + name + " = ");
}

// The fatal message at the end of standard error.
inline std::string fatal_text(const kt::RunResult &r) {
  const size_t at = r.err.rfind("\n*** Error: ");
  return at == std::string::npos ? "" : r.err.substr(at + 12);
}

// A number with all its digits.
inline std::string exact(double v) {
  char buf[64];
  snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

// A dbdeg file of h at n frequencies from f1 to f2 (logarithmic); every other point (the
// second, fourth, ...) times 1 + off.
inline std::string dbdeg_file(cplx (*h)(double), int n, double f1, double f2, double off = 0) {
  std::string text;
  for (int i = 0; i < n; ++i) {
    const double f = f1 * std::pow(f2 / f1, (double)i / (n - 1));
    const cplx v = h(f) * (i % 2 ? 1 + off : 1.0);
    text += exact(f) + " " + exact(20 * std::log10(std::abs(v))) + " " + exact(std::arg(v) * 180 / PI) + "\n";
  }
  return text;
}

// One point of a least-squares reference: kind 1 magnitude, 2 complex, 3 upper bound, 4 lower
// bound (as the data points' types); a magnitude or bound in v's real part, linear.
struct LsqPoint {
  double f;
  int kind;
  cplx v;
};

// A parameter of a least-squares reference: its name in the model, its coordinate (the fit's:
// the logarithm, or for a linear one the value over |start|, 1 when it starts at 0) and the
// start of the search.
struct LsqParam {
  std::string name;
  bool lin;
  double start;
};

// SciPy's answer, per parameter in the order given: the value and its error, absolute for a
// linear parameter, exp(sigma) - 1 for a logarithmic one; the correlations; the points with a
// residual at the optimum. NaN and -1 when SciPy fails (a test failure then).
struct LsqResult {
  std::vector<double> value, err;
  std::vector<std::vector<double>> corr;
  int counted = -1;
};

// SciPy's least_squares (method 'lm') of `model`, a Python expression in the frequencies f (an
// array) and the parameters (by name, or as the array x), to the points, with the residuals the
// cost forms: real and imaginary part of a complex point, the magnitude's difference, a bound's
// violation (else 0). Then, in the fit's coordinates, s2 = chi^2/(points counted - parameters),
// counting a bound only while violated, C = (J^T J)^-1 with a central-difference Jacobian,
// sigma = sqrt(s2 C_ii) and the correlations C_ij / sqrt(C_ii C_jj).
inline LsqResult scipy_least_squares(const std::vector<LsqPoint> &pts,
                                     const std::vector<LsqParam> &params, const std::string &model) {
  kt::TempDir dir;
  std::string text;
  for (const LsqPoint &q : pts)
    text += exact(q.f) + " " + std::to_string(q.kind) + " " + exact(q.v.real()) + " " +
            exact(q.v.imag()) + "\n";
  kt::write_file(dir.file("pts.dat"), text);
  std::string names, lin, scale, u0;
  for (const LsqParam &p : params) {
    const double sc = p.start != 0 ? std::fabs(p.start) : 1.0;
    names += p.name + ", ";
    lin += p.lin ? "True, " : "False, ";
    scale += exact(p.lin ? sc : 1.0) + ", ";
    u0 += exact(p.lin ? p.start / sc : std::log(p.start)) + ", ";
  }
  kt::write_file(dir.file("lsq.py"),
                 "import numpy as np\n"
                 "from scipy.optimize import least_squares\n"
                 "P = np.loadtxt('pts.dat', ndmin=2)\n"
                 "f, kind, y = P[:, 0], P[:, 1], P[:, 2] + 1j * P[:, 3]\n"
                 "lin = np.array([" + lin + "])\n"
                 "scale = np.array([" + scale + "])\n"
                 "def model(f, x):\n"
                 "    " + names + "= x\n"
                 "    return " + model + "\n"
                 "def values(u):\n"
                 "    return np.array([u[i] * scale[i] if lin[i] else np.exp(u[i]) for i in range(len(u))])\n"
                 "def res(u):\n"
                 "    h = model(f, values(u)) * np.ones(len(f))\n"
                 "    a = np.abs(h)\n"
                 "    r = []\n"
                 "    for k in range(len(f)):\n"
                 "        if kind[k] == 2: r += [h[k].real - y[k].real, h[k].imag - y[k].imag]\n"
                 "        elif kind[k] == 1: r += [a[k] - y[k].real]\n"
                 "        elif kind[k] == 3: r += [max(0.0, a[k] - y[k].real)]\n"
                 "        else: r += [min(0.0, a[k] - y[k].real)]\n"
                 "    return np.array(r)\n"
                 "s = least_squares(res, np.array([" + u0 + "]), method='lm', xtol=1e-15, ftol=1e-15,\n"
                 "                  gtol=1e-15)\n"
                 "u = s.x\n"
                 "J = np.zeros((len(res(u)), len(u)))\n"
                 "for i in range(len(u)):\n"
                 "    h = 1e-6 * max(1.0, abs(u[i]))\n"
                 "    up, um = u.copy(), u.copy()\n"
                 "    up[i] += h\n"
                 "    um[i] -= h\n"
                 "    J[:, i] = (res(up) - res(um)) / (2 * h)\n"
                 "a = np.abs(model(f, values(u)) * np.ones(len(f)))\n"
                 "counted = np.sum(kind <= 2) + np.sum((kind == 3) & (a > y.real)) + np.sum((kind == 4) & (a < y.real))\n"
                 "s2 = np.sum(res(u)**2) / (counted - len(u))\n"
                 "C = np.linalg.inv(J.T @ J)\n"
                 "sig = np.sqrt(np.diag(C) * s2)\n"
                 "err = np.where(lin, sig * scale, np.exp(sig) - 1)\n"
                 "r = C / np.sqrt(np.outer(np.diag(C), np.diag(C)))\n"
                 "out = list(values(u)) + list(err) + [counted] + list(r.flatten())\n"
                 "print(' '.join('%.17g' % t for t in out))\n");
  const kt::RunResult py = kt::run_program("/usr/bin/python3", {"python3", "lsq.py"}, dir.path());
  EXPECT_EQ(py.status, 0) << py.err;
  const size_t n = params.size();
  LsqResult res;
  res.value.assign(n, NAN);
  res.err.assign(n, NAN);
  res.corr.assign(n, std::vector<double>(n, NAN));
  if (py.status != 0) return res;
  std::istringstream in(py.out);
  for (double &v : res.value) in >> v;
  for (double &v : res.err) in >> v;
  double counted = -1;
  in >> counted;
  res.counted = (int)counted;
  for (std::vector<double> &row : res.corr)
    for (double &v : row) in >> v;
  EXPECT_TRUE(in) << py.out;
  return res;
}

}  // namespace ft
