// Tests of the fit report's parameter errors away from the plain case: a circuit factor (given
// or fitted), magnitude-only points in a file with phases, bound points the model satisfies and
// linear parameters, each against SciPy's least squares of the same model and residuals with
// s2 (J^T J)^-1; too few data for errors; the eigen-analysis of a single parameter.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "fit_util.h"
#include "test_util.h"

namespace {

using ft::cplx;
using ft::PI;

// One measured point: kind 1 magnitude, 2 complex, 3 upper bound, 4 lower bound (magnitudes
// linear), and the line of the kex data file that states it.
struct Point {
  double f;
  int kind;
  cplx v;
  std::string line;
};

// A dbdeg line for point p (phase "undef" for magnitudes and bounds).
std::string dbdeg_line(double f, int kind, cplx v) {
  std::string l = ft::exact(f) + " " + ft::exact(20 * std::log10(std::abs(v))) + " ";
  l += kind == 2 ? ft::exact(std::arg(v) * 180 / PI) : std::string("undef");
  if (kind == 3) l += " max";
  if (kind == 4) l += " min";
  return l + "\n";
}

// SciPy's least squares of `model` (a Python expression in f and the parameters `names`, each
// linear or not and started at `start`) to the points (ft::scipy_least_squares).
ft::LsqResult scipy_fit(const std::vector<Point> &pts, const std::vector<std::string> &names,
                        const std::vector<bool> &lin, const std::vector<double> &start,
                        const std::string &model) {
  std::vector<ft::LsqPoint> points;
  for (const Point &q : pts) points.push_back({q.f, q.kind, q.v});
  std::vector<ft::LsqParam> params;
  for (size_t i = 0; i < names.size(); ++i) params.push_back({names[i], lin[i], start[i]});
  return ft::scipy_least_squares(points, params, model);
}

// Value, error and percentage of "#name = value +- error (pct%)" in the output file; false
// when the line has another form.
bool report_pm(const ft::Run &r, const std::string &name, double *v, std::string *err, double *pct) {
  const std::regex line("\n#" + name + " = +([0-9.e+-]+) \\+- ([^ ]+) \\(([0-9.e+-]+)%\\) ");
  std::smatch m;
  if (!std::regex_search(r.out, m, line)) return false;
  *v = std::stod(m[1].str());
  *err = m[2].str();
  *pct = std::stod(m[3].str());
  return true;
}

// A number written with an SI prefix ("4.7k", "12.3m") back as a double.
double prefixed_value(const std::string &text) {
  char *end;
  const double v = std::strtod(text.c_str(), &end);
  const std::string pre = "fpnumkMG";
  const double scale[] = {1e-15, 1e-12, 1e-9, 1e-6, 1e-3, 1e3, 1e6, 1e9};
  const size_t k = *end ? pre.find(*end) : std::string::npos;
  return k == std::string::npos ? v : v * scale[k];
}

// Checks the "+-" line of parameter `name` in the report of r: the value within vtol (relative)
// of v0, the error within etol of e0 (absolute) and the percentage within ptol of 100 rel0.
// Returns the printed error ("" after a failure when the line is missing).
std::string expect_error_line(const ft::Run &r, const std::string &name, double v0, double e0, double rel0,
                              double vtol, double etol, double ptol) {
  SCOPED_TRACE(name);
  double v, pct;
  std::string err;
  if (!report_pm(r, name, &v, &err, &pct)) {
    ADD_FAILURE() << "no error line\n" << r.out;
    return "";
  }
  EXPECT_NEAR(v, v0, vtol * std::fabs(v0));
  EXPECT_NEAR(std::fabs(prefixed_value(err)), e0, etol * e0) << err;
  EXPECT_NEAR(pct, 100 * rel0, ptol * 100 * rel0);
  return err;
}

const double C1 = 100e-9;
cplx rc(double f, double r) { return 1.0 / cplx(1, 2 * PI * f * r * C1); }

// n frequencies from 100 Hz to 20 kHz, logarithmic.
double freq(int k, int n) { return 100 * std::pow(200.0, (double)k / (n - 1)); }

TEST(FitErrors, AgreeWithLeastSquaresOfTheSameResiduals) {
  const std::string circuit = "uinput in\nr R1 1k in out\nc C1 100n out gnd\nuoutput out\n";
  const std::string rcpy = "1 / (1 + 2j * np.pi * f * R1 * 100e-9)";
  std::mt19937_64 gen(7);
  std::normal_distribution<double> noise(0, 0.01);
  // noisy complex points of g * rc(R = 2200); every third one magnitude-only with `undef`
  auto points = [&](double g, bool undef) {
    std::vector<Point> pts;
    for (int k = 0; k < 24; ++k) {
      const double f = freq(k, 24);
      const cplx v = g * rc(f, 2200) * cplx(1 + noise(gen), noise(gen));
      const int kind = undef && k % 3 == 0 ? 1 : 2;
      pts.push_back({f, kind, kind == 1 ? cplx(std::abs(v), 0) : v, dbdeg_line(f, kind, v)});
    }
    return pts;
  };
  // bounds 3 dB outside the curve, satisfied by every model near the fit
  auto with_bounds = [&](std::vector<Point> pts) {
    for (int k = 0; k < 30; ++k) {
      const double f = freq(k, 30) * 1.01;
      const double a = std::abs(rc(f, 2200));
      pts.push_back({f, 3, a * 1.41, dbdeg_line(f, 3, a * 1.41)});
      pts.push_back({f, 4, a / 1.41, dbdeg_line(f, 4, a / 1.41)});
    }
    return pts;
  };
  struct Case {
    const char *name;
    std::string text;  // before the fit line
    std::vector<Point> pts;
    std::vector<std::string> names;
    std::vector<bool> lin;
    std::vector<double> start;
    std::string model;  // Python
  } cases[] = {
      {"circuit factor 3", circuit + "factor 3\nparam R1 100 100k\n", points(3, false), {"R1"}, {false},
       {1000}, "3 * " + rcpy},
      {"circuit factor -3", circuit + "factor -3\nparam R1 100 100k\n", points(-3, false), {"R1"}, {false},
       {1000}, "-3 * " + rcpy},
      {"circuit factor fitted", circuit + "param R1 100 100k\nparam factor 0.1 10\n", points(2.5, false),
       {"R1", "factor"}, {false, false}, {1000, 1}, "factor * " + rcpy},
      {"magnitude-only points among complex ones", circuit + "param R1 100 100k\n", points(1, true),
       {"R1"}, {false}, {1000}, rcpy},
      {"satisfied bounds", circuit + "param R1 100 100k\n", with_bounds(points(1, false)), {"R1"}, {false},
       {1000}, rcpy},
      {"linear parameter", circuit + "param R1 100 100k lin\n", points(1, false), {"R1"}, {true}, {1000},
       rcpy},
      {"linear and logarithmic", circuit + "param R1 100 100k\nparam factor 0.1 10 lin\n", points(2.5, false),
       {"R1", "factor"}, {false, true}, {1000, 1}, "factor * " + rcpy},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string data;
    for (const Point &p : c.pts) data += p.line;
    const ft::LsqResult ref = scipy_fit(c.pts, c.names, c.lin, c.start, c.model);
    const ft::Run r = ft::run(c.text + "fit d.dat dbdeg abs\n", {{"d.dat", data}}, {"-s", "1", "--fastderivs"});
    ASSERT_EQ(r.r.status, 0) << r.r.err;
    EXPECT_EQ(r.out.find("singular"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("influence"), std::string::npos) << r.out;
    for (size_t i = 0; i < c.names.size(); ++i) {
      // the error in four digits, its percentage in three
      const double rel = c.lin[i] ? ref.err[i] / std::fabs(ref.value[i]) : ref.err[i];
      const double abserr = c.lin[i] ? ref.err[i] : ref.err[i] * std::fabs(ref.value[i]);
      expect_error_line(r, c.names[i], ref.value[i], abserr, rel, 1e-5, 2e-3, 6e-3);
    }
  }
}

// A series RLC band-pass (R1 = 100, L1 = 10m, C1 = 100n, load R2 = 1k) with 63 noisy complex
// points: the errors are scaled by chi^2 over the points that contribute a residual minus the
// parameters. Upper bounds 20 dB above the curve add none, so 0, 10 and 61 of them give the same
// errors; bounds 3 % below the peak are violated at the optimum and count.
TEST(FitErrors, OnlyPointsWithAResidualCount) {
  const std::string circuit = "uinput in\nr R1 100 in a\nl L1 4.7m a b\nc C1 220n b out\nr R2 1k out gnd\n"
                              "uoutput out\nparam L1 1m 100m\nparam C1 10n 1u\n";
  const std::string model = "1e3 / (1100 + 2j * np.pi * f * L1 + 1 / (2j * np.pi * f * C1))";
  auto rlc = [](double f) {
    const cplx s(0, 2 * PI * f);
    return 1e3 / (1100.0 + s * 10e-3 + 1.0 / (s * 100e-9));
  };
  std::mt19937_64 gen(61);
  std::normal_distribution<double> noise(0, 0.01);
  std::vector<Point> data;
  for (int k = 0; k < 63; ++k) {
    const double f = 500 * std::pow(100.0, k / 62.0);
    const cplx v = rlc(f) * cplx(1 + noise(gen), noise(gen));
    data.push_back({f, 2, v, dbdeg_line(f, 2, v)});
  }
  // n upper bounds a factor `above` from the noiseless curve, between 600 Hz and 40 kHz
  auto bounds = [&](int n, double above, double f1, double f2) {
    std::vector<Point> pts = data;
    for (int k = 0; k < n; ++k) {
      const double f = f1 * std::pow(f2 / f1, n > 1 ? (double)k / (n - 1) : 0.0);
      const cplx v = above * std::abs(rlc(f));
      pts.push_back({f, 3, v, dbdeg_line(f, 3, v)});
    }
    std::stable_sort(pts.begin(), pts.end(), [](const Point &a, const Point &b) { return a.f < b.f; });
    return pts;
  };
  struct Case {
    const char *name;
    std::vector<Point> pts;
    int counted;  // points with a residual at the optimum
  } cases[] = {
      {"no bounds", data, 63},
      {"10 satisfied bounds", bounds(10, 10, 600, 40e3), 63},
      {"61 satisfied bounds", bounds(61, 10, 600, 40e3), 63},
      {"4 violated bounds", bounds(4, 0.97, 4.6e3, 5.4e3), 67},
  };
  std::string first_err[2];
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string text;
    for (const Point &p : c.pts) text += p.line;
    const ft::LsqResult ref = scipy_fit(c.pts, {"L1", "C1"}, {false, false}, {4.7e-3, 220e-9}, model);
    EXPECT_EQ(ref.counted, c.counted);
    const ft::Run r = ft::run(circuit + "fit d.dat dbdeg abs\n", {{"d.dat", text}}, {"-s", "1", "--fastderivs"});
    ASSERT_EQ(r.r.status, 0) << r.r.err;
    const char *names[] = {"L1", "C1"};
    for (int i = 0; i < 2; ++i) {
      const std::string err =
          expect_error_line(r, names[i], ref.value[i], ref.err[i] * ref.value[i], ref.err[i], 1e-5, 2e-3, 6e-3);
      // the satisfied bounds change nothing in the printed error
      if (first_err[i].empty()) first_err[i] = err;
      if (std::string(c.name).find("satisfied") != std::string::npos) {
        EXPECT_EQ(err, first_err[i]);
      }
    }
  }
}

// Pole-zero mode, the model a factor F alone (x = ln F) against magnitudes v_k: F is the mean
// of the counted values, s2 = sum (F - v_k)^2 / (N - 1) and sigma = sqrt(s2 / (N F^2)) over the
// N counted points. An upper bound below F is violated and counts like a magnitude; bounds
// that F keeps and points of weight 0 count not at all.
TEST(FitErrors, PoleZeroModeCountsOnlyViolatedBounds) {
  const std::vector<double> mags = {0.9, 1.0, 1.2, 1.1};
  const std::string data = "100 0.9\n1000 1.0\n10000 1.2\n30000 1.1\n";
  struct Case {
    const char *name;
    std::string bounds;
    std::vector<double> violated;  // the values of the violated upper bounds
  } cases[] = {
      {"no bounds", "", {}},
      {"satisfied bounds", "150 10 max\n3000 10 max\n20000 0.01 min\n", {}},
      {"violated bounds", "150 10 max\n200 0.95 max\n5000 0.98 max\n", {0.95, 0.98}},
      {"points of weight 0", "500 5 0\n7000 0.1 0\n", {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> v = mags;
    v.insert(v.end(), c.violated.begin(), c.violated.end());
    const double n = (double)v.size();
    double f = 0, chi2 = 0;
    for (double x : v) f += x / n;
    for (double x : v) chi2 += (f - x) * (f - x);
    const double sigma = std::sqrt(chi2 / (n - 1) / (n * f * f)), rel = std::exp(sigma) - 1;
    const ft::Run r = ft::run("tfoutput db deg\nfactor 0.5\nparam factor 0.1 10\nfit d.dat abs abs\n",
                              {{"d.dat", data + c.bounds}});
    ASSERT_EQ(r.r.status, 0) << r.r.err;
    expect_error_line(r, "factor", f, rel * f, rel, 1e-5, 2e-3, 6e-3);
  }
}

TEST(FitErrors, TooFewDataGiveValuesWithoutErrors) {
  // One magnitude m at f fixes R1 exactly: |H| = 1/sqrt(1 + x^2), x = 2 pi f R1 C1.
  const double f = 1000, m = 0.5;
  const double r1 = std::sqrt(1 / (m * m) - 1) / (2 * PI * f * C1);
  struct Case {
    const char *name;
    std::string params;
    std::string bounds;  // bound lines the model keeps, after the one point
  } cases[] = {{"as many data as parameters", "param R1 100 100k\n", ""},
               {"fewer data than parameters", "param R1 100 100k\nparam C1 1n 1u\n", ""},
               {"as many data as parameters beside satisfied bounds", "param R1 100 100k\n",
                "10 2 max\n100 2 max\n1e5 1e-9 min\n"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const ft::Run r = ft::run("uinput in\nr R1 1k in out\nc C1 100n out gnd\nuoutput out\n" + c.params +
                                  "fit d.dat abs abs\n",
                              {{"d.dat", ft::exact(f) + " " + ft::exact(m) + "\n" + c.bounds}});
    ASSERT_EQ(r.r.status, 0) << r.r.err;
    EXPECT_EQ(r.out.find("inf"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(" */ "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(" +- "), std::string::npos) << r.out;
    const std::smatch m1 = [&] {
      std::smatch m;
      std::regex_search(r.out, m, std::regex("\n#Best parameter estimates:\n#R1 = +([0-9.e+-]+) \n"));
      return m;
    }();
    ASSERT_FALSE(m1.empty()) << r.out;
    if (c.params.find("C1") == std::string::npos) {
      EXPECT_NE(r.out.find("#** 1 data points for 1 parameters: no error estimates\n"), std::string::npos)
          << r.out;
      EXPECT_NEAR(std::stod(m1[1].str()), r1, 1e-4 * r1);
    }
  }
}

TEST(FitErrors, OneParameterCurvatureDecidesTheEigenAnalysis) {
  // Magnitudes 1 fitted by a factor F alone, x = ln F: the cost 3 (e^x - 1)^2 has the second
  // derivative 6 e^x (2 e^x - 1), negative below F = 0.5. A model of a factor alone does not
  // depend on its frequency factor at all: curvature 0.
  struct Case {
    const char *name;
    std::string text;
    std::string data;
    std::vector<std::string> want;
  } cases[] = {
      {"no influence", "tfoutput db deg\nfactor 2\nparam ffactor 0.1 10\nfit d.dat db abs\n",
       "100 6.1\n1000 6.0\n10000 5.9\n",
       {"#It seems that parameter 'ffactor' has no influence on the fit.\n"
        "#  Suggestion: disable the 'param ffactor' instruction.\n"}},
      {"negative curvature", "tfoutput db deg\nfactor 0.2\nparam factor 0.01 10\nfit d.dat abs abs\n",
       "100 1\n1000 1\n10000 1\n",
       {"#** There are negative eigenvalues, indicating the minimum has not been reached.  "
        "Re-run the fit from the minimum just found.\n"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const ft::Run r = ft::run(c.text, {{"d.dat", c.data}}, {"-s", "1", "--nofit"});
    ASSERT_EQ(r.r.status, 0) << r.r.err;
    for (const std::string &w : c.want) EXPECT_NE(r.out.find(w), std::string::npos) << r.out;
    // no errors from a curvature that is not positive
    EXPECT_NE(r.out.find("#** covariance matrix singular\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("newcovar"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(" */ "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(" +- "), std::string::npos) << r.out;
  }
}

}  // namespace

namespace {

// A fit of linear parameters: the circuit (holding the start values), the param lines, the
// parameters' names and true values that make the data, the frequency range, and the model in
// Python (a function of f and the array x of the parameters' values).
struct LinModel {
  const char *name;
  std::string circuit, params;
  std::vector<std::string> names;
  std::vector<double> truth;
  double f1, f2;
  std::string python;
};

// Mutual inductance k of two 1 mH coils between 50 Ohm source and load, dots at a and b:
// H = jwM R2 / ((R2 + jwL2)(R1 + jwL1) - (jwM)^2), M = k L.
const char *const COUPLED = "uinput in\nr R1 50 in a\nl L1 1m a gnd\nl L2 1m b gnd\nm K1 0.3 L1 L2\n"
                            "r R2 50 b gnd\nuoutput b\n";
const char *const COUPLED_PY = "(lambda s, M: s * M * 50 / ((50 + s * 1e-3) * (50 + s * 1e-3) - (s * M)**2))"
                               "(2j * np.pi * f, x[0] * 1e-3)";

std::vector<LinModel> lin_models() {
  return {
      {"capacitor 1n", "uinput in\nr R1 10k in out\nc C1 3.3n out gnd\nuoutput out\n", "param C1 100p 100n lin\n",
       {"C1"}, {1e-9}, 1e3, 300e3, "1 / (1 + 2j * np.pi * f * 1e4 * x[0])"},
      {"coupling 0.7", COUPLED, "param K1 0.01 0.99 lin\n", {"K1"}, {0.7}, 500, 100e3, COUPLED_PY},
      {"resistor 2.2k", "uinput in\nr R1 680 in out\nc C1 100n out gnd\nuoutput out\n", "param R1 100 100k lin\n",
       {"R1"}, {2.2e3}, 50, 20e3, "1 / (1 + 2j * np.pi * f * x[0] * 100e-9)"},
      {"resistor 100k", "uinput in\nr R1 330k in out\nc C1 1n out gnd\nuoutput out\n", "param R1 1k 10M lin\n",
       {"R1"}, {1e5}, 100, 30e3, "1 / (1 + 2j * np.pi * f * x[0] * 1e-9)"},
      {"resistor 10M", "uinput in\nr R1 3.3M in out\nc C1 10p out gnd\nuoutput out\n", "param R1 100k 1G lin\n",
       {"R1"}, {1e7}, 100, 30e3, "1 / (1 + 2j * np.pi * f * x[0] * 10e-12)"},
      {"factor -2.5 from 0", "uinput in\nr R1 10k in out\nc C1 10n out gnd\nuoutput out\nfactor 0\n",
       "param factor -10 10 lin\n", {"factor"}, {-2.5}, 100, 30e3, "x[0] / (1 + 2j * np.pi * f * 1e-4)"},
      // R2 / (R1 + R2 + jw R1 R2 C1) with R2 = 100k: the gain fixes R1, the pole C1
      {"resistor 100k and capacitor 1n", "uinput in\nr R1 330k in out\nr R2 100k out gnd\nc C1 4.7n out gnd\nuoutput out\n",
       "param R1 10k 10M lin\nparam C1 100p 100n lin\n", {"R1", "C1"}, {1e5, 1e-9}, 100, 30e3,
       "1e5 / (x[0] + 1e5 + 2j * np.pi * f * x[0] * 1e5 * x[1])"},
  };
}

// The reim data of every model: 20 points of the model at its truth with 1 % complex noise
// (the model evaluated by Python, so that the data do not come from kex), and per model the
// least-squares values and errors of its linear parameters from SciPy, started at the truth
// (ft::scipy_least_squares).
struct LinData {
  std::vector<std::string> data;
  std::vector<std::vector<double>> value, err;
};

LinData lin_references(const std::vector<LinModel> &models) {
  kt::TempDir dir;
  std::string py =
      "import numpy as np\n"
      "rng = np.random.default_rng(23)\n"
      "models = []\n";
  for (const LinModel &m : models) {
    std::string t;
    for (double v : m.truth) t += ft::exact(v) + ", ";
    py += "models.append((np.array([" + t + "]), " + ft::exact(m.f1) + ", " + ft::exact(m.f2) +
          ", lambda f, x: " + m.python + "))\n";
  }
  py +=
      "for k, (t, f1, f2, model) in enumerate(models):\n"
      "    f = f1 * (f2 / f1)**(np.arange(20) / 19)\n"
      "    y = model(f, t) * (1 + 0.01 * rng.standard_normal(20) + 0.01j * rng.standard_normal(20))\n"
      "    with open('d%d.dat' % k, 'w') as fp:\n"
      "        for i in range(20): fp.write('%.17g %.17g %.17g\\n' % (f[i], y[i].real, y[i].imag))\n";
  kt::write_file(dir.file("data.py"), py);
  const kt::RunResult r = kt::run_program("/usr/bin/python3", {"python3", "data.py"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  LinData out;
  for (size_t k = 0; k < models.size(); ++k) {
    const LinModel &m = models[k];
    const std::string file = dir.file(std::string("d") += std::to_string(k) += ".dat");
    out.data.push_back(kt::file_exists(file) ? kt::read_file(file) : "");
    std::vector<ft::LsqPoint> pts;
    for (const std::string &line : kt::split_lines(out.data.back())) {
      std::istringstream is(line);
      double f, re, im;
      is >> f >> re >> im;
      pts.push_back({f, 2, cplx(re, im)});
    }
    std::vector<ft::LsqParam> params;
    for (size_t i = 0; i < m.names.size(); ++i) params.push_back({m.names[i], true, m.truth[i]});
    const ft::LsqResult ref = ft::scipy_least_squares(pts, params, m.python);
    out.value.push_back(ref.value);
    out.err.push_back(ref.err);
  }
  return out;
}

// Linear parameters of any size, started a factor 3 or more from their optimum (or at 0), are
// found by every optimiser (with the default passes after a global search or COBYLA) and get
// the least-squares errors with true and with fast derivatives.
TEST(FitErrors, LinearParametersOfAnySizeWithEveryOptimiser) {
  const std::vector<LinModel> models = lin_models();
  const LinData ref = lin_references(models);
  const std::vector<std::vector<std::string>> optimisers = {{}, {"--nosimplex"}, {"--nomarq"}, {"-d"}, {"-c"}, {"-p"}};
  for (size_t k = 0; k < models.size(); ++k) {
    const LinModel &m = models[k];
    SCOPED_TRACE(m.name);
    for (const std::vector<std::string> &opt : optimisers) {
      for (const char *deriv : {"--truederivs", "--fastderivs"}) {
        std::vector<std::string> args = {"-s", "1", deriv};
        args.insert(args.end(), opt.begin(), opt.end());
        SCOPED_TRACE((opt.empty() ? std::string("default") : opt[0]) + " " + deriv);
        const ft::Run r = ft::run(m.circuit + m.params + "fit d.dat reim abs\n", {{"d.dat", ref.data[k]}}, args);
        ASSERT_EQ(r.r.status, 0) << r.r.err;
        for (size_t i = 0; i < m.names.size(); ++i) {
          const double value = ref.value[k][i], sigma = ref.err[k][i];
          expect_error_line(r, m.names[i], value, sigma, sigma / std::fabs(value), 1e-4, 0.02, 0.02);
        }
      }
    }
  }
}

}  // namespace
