// Helpers of the tests of the global optimisers (annealing, random search): noiseless data of
// closed-form circuits, the fits over them, the reference generator of the run's random numbers
// and the values shown in status lines.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <functional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "fit_util.h"
#include "lang_util.h"
#include "circuit/run_setup.h"
#include "core/random.h"
#include "core/records.h"
#include "fit/fit.h"

namespace gt {

using ft::cplx;

// RC low-pass, R1 = 2.2k, C1 = 100n.
inline cplx rc(double f, double r1) { return 1.0 / cplx(1, 2 * ft::PI * f * r1 * 100e-9); }
// Rs = 50 in series with L1 and C1 = 220n into R1 to ground.
inline cplx rlc(double f, double l1, double r1) {
  const double w = 2 * ft::PI * f;
  return r1 / (cplx(50 + r1, w * l1) + 1.0 / cplx(0, w * 220e-9));
}

// One fit of noiseless data: the input (without its fit line), the model of the parameters in
// the order of their lines, the true values, their limits, and the weight of every point.
struct Problem {
  const char *name, *input;
  cplx (*h)(double f, const std::vector<double> &v);
  std::vector<double> truth, min, max;
  double weight;
};

inline const std::vector<Problem> &problems() {
  static const std::vector<Problem> list = {
      {"RC", "uinput in\nr R1 1k in out\nc C1 100n out gnd\nuoutput out\nparam R1 100 100k\n",
       [](double f, const std::vector<double> &v) { return rc(f, v[0]); }, {2200}, {100}, {100e3}, 1},
      // weighted, so that the absolute end test of the random search lies far below the cost
      {"RLC", "uinput in\nr Rs 50 in a\nl L1 10m a b\nc C1 220n b out\nr R1 1k out gnd\nuoutput out\n"
              "param L1 1m 100m\nparam R1 100 10k\n",
       [](double f, const std::vector<double> &v) { return rlc(f, v[0], v[1]); }, {22e-3, 470}, {1e-3, 100},
       {100e-3, 10e3}, 1e6},
  };
  return list;
}

const int NPOINTS = 25;
inline double point_f(int i) { return 10 * std::pow(1e4, (double)i / (NPOINTS - 1)); }

// The dbdeg data file of a problem at its true values, with its weight column.
inline std::string data_file(const Problem &p) {
  std::string text;
  for (int i = 0; i < NPOINTS; ++i) {
    const cplx v = p.h(point_f(i), p.truth);
    text += ft::exact(point_f(i)) + " " + ft::exact(20 * std::log10(std::abs(v))) + " " +
            ft::exact(std::arg(v) * 180 / ft::PI) + " " + ft::exact(p.weight) + "\n";
  }
  return text;
}

// The cost of values v against the noiseless data: weighted squared complex residuals.
inline double cost(const Problem &p, const std::vector<double> &v) {
  double s = 0;
  for (int i = 0; i < NPOINTS; ++i) s += p.weight * std::norm(p.h(point_f(i), v) - p.h(point_f(i), p.truth));
  return s;
}

// Runs kex with `args` on the problem's fit.
inline ft::Run run(const Problem &p, const std::vector<std::string> &args) {
  return ft::run(std::string(p.input) + "fit d.dat dbdeg abs\n", {{"d.dat", data_file(p)}}, args);
}

// The report's status lines with word `word`.
inline std::vector<std::string> lines_of(const std::string &out, const std::string &word) {
  std::vector<std::string> res;
  const std::regex status("^# +[0-9]+ +" + word + " .*");
  for (const std::string &l : kt::split_lines(out))
    if (std::regex_match(l, status)) res.push_back(l);
  return res;
}

// The report's status lines of every word, in order.
inline std::vector<std::string> status_lines(const std::string &out) { return lines_of(out, "[A-Za-z_0-9]+"); }

// The parameter values shown in a status line ("1.027k", "48.28m"), after the cost.
inline std::vector<double> shown_values(const std::string &line) {
  std::istringstream is(line);
  std::string hash, nfunc, word, cost, tok;
  is >> hash >> nfunc >> word >> cost;
  std::vector<double> res;
  const std::string prefixes = "fpnumkMG";
  const double scale[] = {1e-15, 1e-12, 1e-9, 1e-6, 1e-3, 1e3, 1e6, 1e9};
  while (is >> tok) {
    char *end;
    double v = std::strtod(tok.c_str(), &end);
    if (end == tok.c_str()) break;
    const size_t k = *end ? prefixes.find(*end) : std::string::npos;
    if (k != std::string::npos) v *= scale[k];
    res.push_back(v);
  }
  return res;
}

// The point of lowest closed-form cost among `count` points drawn from the reference generator
// with `seed`, every coordinate log-uniform between its limits, drawn point by point.
inline std::vector<double> best_of_draws(const Problem &p, uint32_t seed, size_t count) {
  std::mt19937 ref = kt::reference_generator(seed);
  const size_t n = p.truth.size();
  std::vector<double> best;
  double fbest = 9e99;
  for (size_t m = 0; m < count; ++m) {
    std::vector<double> v(n);
    for (size_t i = 0; i < n; ++i) {
      const double u = (double)((long double)ref() / 4294967296.0L);
      v[i] = std::exp(std::log(p.min[i]) + u * (std::log(p.max[i]) - std::log(p.min[i])));
    }
    const double c = cost(p, v);
    if (c < fbest) fbest = c, best = v;
  }
  return best;
}

// The fitted values of a run of the optimiser alone (within tol relative) and of the whole fit
// after it (within 1e-5) against problem k's truth; neither names the optimiser unavailable.
inline void expect_recovered(size_t k, const ft::Run &alone, const ft::Run &whole, double tol) {
  const Problem &p = problems()[k];
  const std::vector<std::string> names = {k == 0 ? "R1" : "L1", "R1"};
  for (size_t i = 0; i < p.truth.size(); ++i) {
    EXPECT_NEAR(ft::fitted(alone, names[i]), p.truth[i], tol * p.truth[i]) << names[i];
    EXPECT_NEAR(ft::fitted(whole, names[i]), p.truth[i], 1e-5 * p.truth[i]) << names[i];
  }
  EXPECT_EQ(alone.r.err.find("not available"), std::string::npos);
}

// Runs with `option` and seeds 5, 5 and 6: the same seed gives the same status lines, another
// seed other ones.
inline void expect_same_seed_same_run(const char *option) {
  const Problem &p = problems()[1];
  const ft::Run a = run(p, {"-s", "5", option});
  const ft::Run b = run(p, {"-s", "5", option});
  const ft::Run c = run(p, {"-s", "6", option});
  ASSERT_EQ(a.r.status, 0) << a.r.err;
  const auto sa = status_lines(a.out);
  ASSERT_GT(sa.size(), 4u);
  EXPECT_EQ(sa, status_lines(b.out));
  EXPECT_NE(sa, status_lines(c.out));
}

// ---- a problem's fit in this process ----------------------------------------------------------

// Problem p's fit read and set up in this process, through the program's own path, with the
// run's generator seeded with `seed`: ready for an optimiser. Status lines never wait for the
// clock (no lastbest file). Every matrix before it, and its own at its end, is dropped
// (ft::drop_fit).
struct Here {
  kt::TempDir dir;
  explicit Here(const Problem &p, uint32_t seed) {
    ft::drop_fit();
    kt::write_file(dir.file("d.dat"), data_file(p));
    testing::internal::CaptureStderr();
    lt::load(std::string(p.input) + "fit " + dir.file("d.dat") + " dbdeg abs\n");
    setup_count();
    fit_setup();
    testing::internal::GetCapturedStderr();
    in.printtime = 1e9;
    fitprog.t_lastbest = time(nullptr);
    mt_seed(seed);
  }
  ~Here() { ft::drop_fit(); }
  Here(const Here &) = delete;
  Here &operator=(const Here &) = delete;
  // The user's values of point q (exp of a logarithmic parameter's coordinate).
  static std::vector<double> values(const fitpoint &q) {
    std::vector<double> v;
    for (int i = 0; i < kx.nparam; ++i) v.push_back(fit_showvalue(q.par[i], i));
    return v;
  }
  // The fit report's status lines so far, each without its evaluation count.
  static std::vector<std::string> status() {
    FILE *rep = fitprog.reportfp;
    fflush(rep);
    const long at = ftell(rep);
    rewind(rep);
    std::string text;
    for (int ch; (ch = fgetc(rep)) != EOF;) text += (char)ch;
    fseek(rep, at, SEEK_SET);
    std::vector<std::string> res;
    const std::regex line("^ *[0-9]+ +([A-Za-z_0-9]+ .*)");
    std::smatch m;
    for (const std::string &l : kt::split_lines(text))
      if (std::regex_match(l, m, line)) res.push_back(m[1].str());
    return res;
  }
};

// Runs `search` twice in this process on the RLC problem, each time from seed 5 and an
// evaluation count of 0: the second shows the same status lines as the first (at least
// `lines` of them), since each search prints from its own mark of the best cost last shown.
inline void expect_own_marks(const std::function<void(fitpoint *)> &search, size_t lines) {
  Here here(problems()[1], 5);
  std::vector<std::vector<std::string>> shown;
  for (int k = 0; k < 2; ++k) {
    mt_seed(5);
    fitprog.nfunc = 0;
    const size_t before = Here::status().size();
    fitpoint best;
    search(&best);
    const std::vector<std::string> all = Here::status();
    shown.emplace_back(all.begin() + before, all.end());
  }
  ASSERT_GE(shown[0].size(), lines);
  EXPECT_EQ(shown[1], shown[0]);
}

}  // namespace gt
