// Brent's localmin on functions with known minima: where it starts, how close it ends, and a
// stop asked for by the function.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "fit/brent.h"

namespace {

// The function of a case and the points it was asked for.
struct Probe {
  double (*f)(double);
  std::vector<double> xs;
  int stopat = 0;  // refuse evaluation number stopat (1-based), 0 never
};

bool probe_fn(double x, void *ctx, double *fx) {
  Probe *p = static_cast<Probe *>(ctx);
  p->xs.push_back(x);
  if (p->stopat && (int)p->xs.size() == p->stopat) return false;
  *fx = p->f(x);
  return true;
}

TEST(Brent, FindsKnownMinima) {
  struct Case {
    const char *name;
    double (*f)(double);
    double a, b, xmin;
  } cases[] = {
      {"parabola", [](double x) { return (x - 2) * (x - 2) + 1; }, 0, 5, 2},
      {"cosine", [](double x) { return std::cos(x); }, 0, 6.283185307179586, 3.141592653589793},
      {"kink", [](double x) { return std::fabs(x - 0.3); }, -1, 1, 0.3},
      {"minimum at the end", [](double x) { return std::exp(-x); }, -2, 3, 3},
      {"quartic", [](double x) { return std::pow(x + 1.5, 4); }, -11.5, 11.5, -1.5},
  };
  const double eps = std::ldexp(1.0, -26), t = 0.01 / 3;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Probe p{c.f, {}};
    double x = NAN;
    ASSERT_TRUE(brent_localmin(c.a, c.b, eps, t, probe_fn, &p, &x));
    EXPECT_DOUBLE_EQ(p.xs.front(), c.a + 0.381966011250105 * (c.b - c.a));
    // Ends within a few tolerances of the minimum, every point inside [a, b].
    const double tol = eps * std::fabs(c.xmin) + t;
    EXPECT_NEAR(x, c.xmin, 3 * tol);
    for (double u : p.xs) {
      EXPECT_GE(u, c.a);
      EXPECT_LE(u, c.b);
    }
    // No two evaluations closer than the tolerance at the better one.
    for (size_t i = 0; i < p.xs.size(); ++i)
      for (size_t j = i + 1; j < p.xs.size(); ++j)
        EXPECT_GT(std::fabs(p.xs[i] - p.xs[j]), 0.99 * t) << i << " " << j;
    EXPECT_LT(p.xs.size(), 60u);
  }
}

TEST(Brent, StopsWhenTheFunctionRefuses) {
  Probe p{[](double x) { return x * x; }, {}, 3};
  double x = 123;
  EXPECT_FALSE(brent_localmin(-1, 2, std::ldexp(1.0, -26), 0.001, probe_fn, &p, &x));
  EXPECT_EQ(p.xs.size(), 3u);
  Probe first{[](double x) { return x * x; }, {}, 1};
  EXPECT_FALSE(brent_localmin(-1, 2, std::ldexp(1.0, -26), 0.001, probe_fn, &first, &x));
  EXPECT_EQ(first.xs.size(), 1u);
}

}  // namespace
