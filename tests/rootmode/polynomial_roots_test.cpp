// Tests of the real polynomial root finder: polynomials multiplied out from known roots (real,
// complex pairs, multiple roots, roots at the origin), random polynomials against numpy.roots,
// and the failure returns.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "rootmode/polynomial_roots.h"
#include "test_util.h"
#include "core/records.h"

namespace {

using cd = std::complex<double>;

// Coefficients (descending powers, leading 1) of the product of (z - r) over the roots, each
// complex root standing for its conjugate pair too; in long double.
std::vector<double> from_roots(const std::vector<cd> &roots) {
  std::vector<long double> c{1};
  auto mul = [&](std::vector<long double> f) {  // f: descending
    std::vector<long double> r(c.size() + f.size() - 1, 0);
    for (size_t i = 0; i < c.size(); ++i)
      for (size_t j = 0; j < f.size(); ++j) r[i + j] += c[i] * f[j];
    c = r;
  };
  for (cd r : roots) {
    if (r.imag() == 0) {
      mul({1, -(long double)r.real()});
    } else {
      const long double re = r.real(), im = r.imag();
      mul({1, -2 * re, re * re + im * im});
    }
  }
  return std::vector<double>(c.begin(), c.end());
}

// The roots with every complex entry followed by its conjugate.
std::vector<cd> expand(const std::vector<cd> &roots) {
  std::vector<cd> all;
  for (cd r : roots) {
    all.push_back(r);
    if (r.imag() != 0) all.push_back(std::conj(r));
  }
  return all;
}

// Runs rpoly on op; expects success and returns the roots.
std::vector<cd> solve(const std::vector<double> &op) {
  int degree = (int)op.size() - 1, fail = -1;
  std::vector<double> zr(op.size()), zi(op.size());
  EXPECT_EQ(rpoly(op.data(), &degree, zr.data(), zi.data(), &fail), 0);
  EXPECT_EQ(fail, 0);
  EXPECT_EQ(degree, (int)op.size() - 1);
  std::vector<cd> z;
  for (int i = 0; i < degree; ++i) z.emplace_back(zr[i], zi[i]);
  return z;
}

// Every expected root is matched by a distinct found root within tol x max(1, |root|).
void expect_same_multiset(std::vector<cd> got, const std::vector<cd> &want, double tol) {
  ASSERT_EQ(got.size(), want.size());
  for (cd w : want) {
    auto best = std::min_element(got.begin(), got.end(), [&](cd a, cd b) {
      return std::abs(a - w) < std::abs(b - w);
    });
    EXPECT_LE(std::abs(*best - w), tol * std::max(1.0, std::abs(w))) << "root " << w;
    got.erase(best);
  }
}

struct RootCase {
  const char *name;
  std::vector<cd> roots;  // complex entries stand for their conjugate pairs
  double tol;
};

TEST(Rpoly, FindsKnownRootsAsAMultiset) {
  std::vector<cd> unit20, mixed30;
  for (int k = 0; k < 10; ++k) unit20.push_back(std::polar(0.9, (k + 0.5) * M_PI / 10));
  for (int k = 0; k < 10; ++k) mixed30.push_back(std::polar(0.5 + 0.05 * k, 0.3 * k + 0.2));
  for (int k = 0; k < 10; ++k) mixed30.push_back(cd(-0.95 + 0.2 * k, 0));
  const RootCase cases[] = {
      {"one real root", {{0.5, 0}}, 1e-15},
      {"two real roots", {{2, 0}, {-3, 0}}, 1e-14},
      {"complex pair", {{0.6, 0.374165738677}}, 1e-14},
      {"real roots spread over decades", {{1e-3, 0}, {0.1, 0}, {10, 0}, {1e3, 0}, {-5, 0}}, 1e-12},
      {"pairs and reals", {{-1, 2}, {0.3, -0.7}, {4, 0}, {-0.2, 0}, {0, 1.5}}, 1e-12},
      {"double real root", {{1.5, 0}, {1.5, 0}, {-0.5, 0}}, 1e-7},
      {"triple real root", {{0.7, 0}, {0.7, 0}, {0.7, 0}, {3, 0}}, 3e-5},
      {"double complex pair", {{0.2, 0.9}, {0.2, 0.9}, {-1, 0}}, 1e-6},
      {"twenty roots of radius 0.9", unit20, 1e-9},
      {"degree 30, pairs and reals", mixed30, 1e-7},
  };
  for (const RootCase &c : cases) {
    SCOPED_TRACE(c.name);
    expect_same_multiset(solve(from_roots(c.roots)), expand(c.roots), c.tol);
  }
}

TEST(Rpoly, RootsAtTheOriginComeFirst) {
  // (z^2 + 1)(z - 2) z^3
  const std::vector<double> op{1, -2, 1, -2, 0, 0, 0};
  const std::vector<cd> z = solve(op);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(z[i], cd(0, 0));
  expect_same_multiset({z.begin() + 3, z.end()}, {{0, 1}, {0, -1}, {2, 0}}, 1e-14);
  expect_same_multiset(solve({1, 0, 0}), {{0, 0}, {0, 0}}, 0);
}

TEST(Rpoly, QuadraticGivesItsPairInConsecutiveEntries) {
  const std::vector<cd> z = solve({1, 0, 1});
  ASSERT_EQ(z.size(), 2u);
  EXPECT_EQ(z[0], std::conj(z[1]));
  EXPECT_NEAR(std::abs(z[0].imag()), 1, 1e-15);
  EXPECT_EQ(z[0].real(), 0);
  expect_same_multiset(solve({1, -0.5}), {{0.5, 0}}, 0);
}

TEST(Rpoly, RefusesAZeroLeadingCoefficientAndTooHighADegree) {
  std::vector<double> op(102, 1.0), zr(102), zi(102);
  const struct {
    const char *name;
    int degree;
    double lead;
  } cases[] = {{"leading coefficient 0", 3, 0.0}, {"degree 101", 101, 1.0}, {"negative degree", -1, 1.0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    op[0] = c.lead;
    int degree = c.degree, fail = 0;
    rpoly(op.data(), &degree, zr.data(), zi.data(), &fail);
    EXPECT_EQ(fail, 1);
    EXPECT_EQ(degree, 0);
  }
  // degree 100 itself is allowed: z^100 - 0.5 has roots of modulus 0.5^(1/100) (a hundred roots
  // of one modulus: deflation costs digits)
  std::vector<double> top(101, 0.0);
  top[0] = 1, top[100] = -0.5;
  const std::vector<cd> z = solve(top);
  for (cd r : z) EXPECT_NEAR(std::abs(r), std::pow(0.5, 0.01), 1e-3);
}

// Coefficients that no finite number holds, or that the single-precision scaling magnitudes
// cannot hold, end the call with code 2 (the bound's iteration would otherwise never end).
TEST(Rpoly, RefusesCoefficientsBeyondItsScaling) {
  const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
  const struct {
    const char *name;
    std::vector<double> op;
  } cases[] = {
      {"1e80 as constant term", {1, 0, 0, 1e80}},
      {"1e-80 lead, 1 constant", {1e-80, 0, 0, 1}},
      {"1e300 in the middle", {1, 2, 1e300, 3, 4}},
      {"nan", {1, nan, 1}},
      {"inf", {1, 1, inf}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> zr(c.op.size()), zi(c.op.size());
    int degree = (int)c.op.size() - 1, fail = 0;
    rpoly(c.op.data(), &degree, zr.data(), zi.data(), &fail);
    EXPECT_EQ(fail, 2);
    EXPECT_EQ(degree, 0);
  }
  // within the scaling: z^3 + 1e30 has the roots of modulus 1e10
  const std::vector<cd> z = solve({1, 0, 0, 1e30});
  ASSERT_EQ(z.size(), 3u);
  for (cd r : z) EXPECT_NEAR(std::abs(r), 1e10, 1e-3);
}

TEST(Rpoly, AgreesWithNumpyOnRandomPolynomials) {
  std::mt19937 gen(12345);
  std::uniform_real_distribution<double> u(-1, 1);
  for (int degree : {3, 7, 12, 20}) {
    SCOPED_TRACE(degree);
    std::vector<double> op(degree + 1);
    for (double &c : op) c = u(gen);
    std::ostringstream list;
    list.precision(17);
    for (double c : op) list << c << ",";
    kt::TempDir dir;
    const kt::RunResult r = kt::run_program(
        "/usr/bin/python3",
        {"python3", "-c",
         "import numpy\nfor z in numpy.roots([" + list.str() + "]): print(repr(z.real), repr(z.imag))"},
        dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<cd> want;
    std::istringstream in(r.out);
    double re, im;
    while (in >> re >> im) want.emplace_back(re, im);
    ASSERT_EQ((int)want.size(), degree);
    expect_same_multiset(solve(op), want, 1e-9);
  }
}

}  // namespace
