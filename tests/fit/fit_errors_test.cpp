// Tests of the fit report's parameter errors away from the plain case: a circuit factor (given
// or fitted), magnitude-only points in a file with phases, bound points the model satisfies and
// linear parameters, each against SciPy's least squares of the same model and residuals with
// s2 (J^T J)^-1; too few data for errors; the eigen-analysis of a single parameter.

#include <gtest/gtest.h>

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

// SciPy's least squares of `model` (a Python expression in f and the parameters `names`) to
// the points, in the fit's coordinates (ln of a logarithmic parameter, the value of a linear
// one), residuals as the cost forms them (complex, magnitude, or a bound's violation, else 0);
// then s2 = chi^2/(points - parameters) and C = (J^T J)^-1 with a central-difference Jacobian.
// Per parameter: its value and its error, absolute (linear) or exp(sigma) - 1 (logarithmic).
struct Reference {
  std::vector<double> value, err;
};

Reference scipy_fit(const std::vector<Point> &pts, const std::vector<std::string> &names,
                    const std::vector<bool> &lin, const std::vector<double> &start, const std::string &model) {
  kt::TempDir dir;
  std::string p;
  for (const Point &q : pts)
    p += ft::exact(q.f) + " " + std::to_string(q.kind) + " " + ft::exact(q.v.real()) + " " +
         ft::exact(q.v.imag()) + "\n";
  kt::write_file(dir.file("pts.dat"), p);
  std::string args, linv, x0;
  for (size_t i = 0; i < names.size(); ++i) {
    args += (i ? ", " : "") + names[i];
    linv += std::string(i ? ", " : "") + (lin[i] ? "True" : "False");
    x0 += (i ? ", " : "") + (lin[i] ? ft::exact(start[i]) : ft::exact(std::log(start[i])));
  }
  kt::write_file(dir.file("ref.py"),
                 "import numpy as np\n"
                 "from scipy.optimize import least_squares\n"
                 "P = np.loadtxt('pts.dat', ndmin=2)\n"
                 "f, kind, y = P[:, 0], P[:, 1], P[:, 2] + 1j * P[:, 3]\n"
                 "lin = np.array([" + linv + "])\n"
                 "def model(f, " + args + "):\n"
                 "    return " + model + "\n"
                 "def res(x):\n"
                 "    h = model(f, *np.where(lin, x, np.exp(x)))\n"
                 "    a = np.abs(h)\n"
                 "    r = []\n"
                 "    for k in range(len(f)):\n"
                 "        if kind[k] == 2: r += [h[k].real - y[k].real, h[k].imag - y[k].imag]\n"
                 "        elif kind[k] == 1: r += [a[k] - y[k].real]\n"
                 "        elif kind[k] == 3: r += [max(0.0, a[k] - y[k].real)]\n"
                 "        else: r += [min(0.0, a[k] - y[k].real)]\n"
                 "    return np.array(r)\n"
                 "s = least_squares(res, np.array([" + x0 + "]), method='lm', xtol=1e-15, ftol=1e-15,\n"
                 "                  gtol=1e-15)\n"
                 "x = s.x\n"
                 "J = np.zeros((len(res(x)), len(x)))\n"
                 "for i in range(len(x)):\n"
                 "    h = 1e-6 * max(1.0, abs(x[i]))\n"
                 "    xp, xm = x.copy(), x.copy()\n"
                 "    xp[i] += h\n"
                 "    xm[i] -= h\n"
                 "    J[:, i] = (res(xp) - res(xm)) / (2 * h)\n"
                 "s2 = np.sum(res(x)**2) / (len(f) - len(x))\n"
                 "sig = np.sqrt(np.diag(np.linalg.inv(J.T @ J)) * s2)\n"
                 "v = np.where(lin, x, np.exp(x))\n"
                 "e = np.where(lin, sig, np.exp(sig) - 1)\n"
                 "print(' '.join('%.17g' % t for t in list(v) + list(e)))\n");
  const kt::RunResult py = kt::run_program("/usr/bin/python3", {"python3", "ref.py"}, dir.path());
  EXPECT_EQ(py.status, 0) << py.err;
  Reference ref;
  std::istringstream in(py.out);
  for (size_t i = 0; i < names.size(); ++i) ref.value.push_back(NAN), in >> ref.value.back();
  for (size_t i = 0; i < names.size(); ++i) ref.err.push_back(NAN), in >> ref.err.back();
  return ref;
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
    const Reference ref = scipy_fit(c.pts, c.names, c.lin, c.start, c.model);
    const ft::Run r = ft::run(c.text + "fit d.dat dbdeg abs\n", {{"d.dat", data}}, {"-s", "1", "--fastderivs"});
    ASSERT_EQ(r.r.status, 0) << r.r.err;
    EXPECT_EQ(r.out.find("singular"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("influence"), std::string::npos) << r.out;
    for (size_t i = 0; i < c.names.size(); ++i) {
      SCOPED_TRACE(c.names[i]);
      double v, pct;
      std::string err;
      if (!report_pm(r, c.names[i], &v, &err, &pct)) {
        ADD_FAILURE() << "no error line\n" << r.out;
        continue;
      }
      EXPECT_NEAR(v, ref.value[i], 1e-5 * std::fabs(ref.value[i]));
      // the error in four digits, its percentage in three
      const double rel = c.lin[i] ? ref.err[i] / std::fabs(ref.value[i]) : ref.err[i];
      const double abserr = c.lin[i] ? ref.err[i] : ref.err[i] * std::fabs(ref.value[i]);
      EXPECT_NEAR(std::fabs(prefixed_value(err)), abserr, 2e-3 * abserr) << err;
      EXPECT_NEAR(pct, 100 * rel, 6e-3 * 100 * rel);
    }
  }
}

TEST(FitErrors, TooFewDataGiveValuesWithoutErrors) {
  // One magnitude m at f fixes R1 exactly: |H| = 1/sqrt(1 + x^2), x = 2 pi f R1 C1.
  const double f = 1000, m = 0.5;
  const double r1 = std::sqrt(1 / (m * m) - 1) / (2 * PI * f * C1);
  struct Case {
    const char *name;
    std::string params;
  } cases[] = {{"as many data as parameters", "param R1 100 100k\n"},
               {"fewer data than parameters", "param R1 100 100k\nparam C1 1n 1u\n"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const ft::Run r = ft::run("uinput in\nr R1 1k in out\nc C1 100n out gnd\nuoutput out\n" + c.params +
                                  "fit d.dat abs abs\n",
                              {{"d.dat", ft::exact(f) + " " + ft::exact(m) + "\n"}});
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
