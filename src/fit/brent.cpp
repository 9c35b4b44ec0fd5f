// Brent's localmin: minimum of a function of one variable on an interval without derivatives,
// golden section with parabolic interpolation (R. P. Brent, Algorithms for Minimization without
// Derivatives, 1973, chapter 5). Reads and writes nothing beyond its arguments.

#include "fit/brent.h"

#include <cmath>

bool brent_localmin(double a, double b, double eps, double t, brent_fn f, void *ctx, double *xbest) {
  const double c = 0.381966011250105;  // (3 - sqrt 5)/2
  double x = a + c * (b - a);
  double w = x, v = x;
  double d = 0, e = 0;
  double fx;
  if (!f(x, ctx, &fx)) return false;
  double fw = fx, fv = fx;
  for (;;) {
    const double m = 0.5 * (a + b);
    const double tol = eps * std::fabs(x) + t;
    const double t2 = 2 * tol;
    if (std::fabs(x - m) <= t2 - 0.5 * (b - a)) break;
    double p = 0, q = 0, r = 0;
    if (std::fabs(e) > tol) {
      // parabola through x, w, v
      r = (x - w) * (fx - fv);
      q = (x - v) * (fx - fw);
      p = (x - v) * q - (x - w) * r;
      q = 2 * (q - r);
      if (q > 0) p = -p;
      q = std::fabs(q);
      r = e;
      e = d;
    }
    if (std::fabs(p) < std::fabs(0.5 * q * r) && p > q * (a - x) && p < q * (b - x)) {
      d = p / q;
      const double u = x + d;
      // not too close to either end
      if (u - a < t2 || b - u < t2) d = x < m ? tol : -tol;
    } else {
      e = (x < m ? b : a) - x;
      d = c * e;
    }
    // never closer than tol to x
    const double u = std::fabs(d) >= tol ? x + d : d > 0 ? x + tol : x - tol;
    double fu;
    if (!f(u, ctx, &fu)) return false;
    if (fu <= fx) {
      if (u < x) b = x; else a = x;
      v = w; fv = fw;
      w = x; fw = fx;
      x = u; fx = fu;
    } else {
      if (u < x) a = u; else b = u;
      if (fu <= fw || w == x) {
        v = w; fv = fw;
        w = u; fw = fu;
      } else if (fu <= fv || v == x || v == w) {
        v = u; fv = fu;
      }
    }
  }
  *xbest = x;
  return true;
}
