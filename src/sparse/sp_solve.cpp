// Forward and transposed solves with the LU factors held in the flat plan of the matrix record.
// Vectors are 1-based; the right-hand side is copied into the work vector first, so it may be the
// solution vector too. Hot: no allocation, no list walking.
#include "spmatrix.h"

#include <cassert>

// Where the factors are not valid (no ordering kept) the solution is set to zero.
static bool spSolvable(spMatrix *m, double *sol) {
  assert(m && m->magic == SP_MAGIC);
  if (m->plan.ok) return true;
  const int len = m->cplx ? 2 * (m->n + 1) : m->n + 1;
  for (int i = 0; i < len; ++i) sol[i] = 0.0;
  return false;
}

// The factors as the solves read them: the plan's arrays and the permutations.
struct spFactors {
  int n;
  const int *lp, *lrow, *up, *ucol;  // L by columns, U by rows
  const int *rowmap, *colmap;        // external row and column of each internal index
  const double *dg, *uv, *lv;        // reciprocal pivots (slot k), U and L values, (re, im)
  double *w;                         // work vector, 1-based by internal index
};

static spFactors spViewFactors(spMatrix *m) {
  const spPlan &pl = m->plan;
  const int n = m->n;
  const double *dg = pl.lu, *uv = dg + 2 * (n + 1);
  return {n, pl.lp, pl.lrow, pl.up, pl.ucol, m->int2ext_row, m->int2ext_col, dg, uv,
          uv + 2 * pl.nu, m->work};
}

// x = x - a * b for complex x, a, b held as (re, im) pairs.
static inline void spSubProduct(double *x, const double *a, const double *b) {
  x[0] -= a[0] * b[0] - a[1] * b[1];
  x[1] -= a[0] * b[1] + a[1] * b[0];
}

// x = x * a for complex x, a.
static inline void spScale(double *x, const double *a) {
  const double xr = x[0], xi = x[1];
  x[0] = xr * a[0] - xi * a[1];
  x[1] = xr * a[1] + xi * a[0];
}

void spSolveSystem(spMatrix *m, const double *rhs, double *sol) {
  if (!spSolvable(m, sol)) return;
  const spFactors f = spViewFactors(m);
  const int n = f.n;
  const int *lp = f.lp, *lrow = f.lrow, *up = f.up, *ucol = f.ucol;
  const int *rowmap = f.rowmap, *colmap = f.colmap;
  const double *dg = f.dg, *uv = f.uv, *lv = f.lv;
  double *w = f.w;
  if (m->cplx) {
    for (int i = 1; i <= n; ++i) {
      w[2 * i] = rhs[2 * rowmap[i]];
      w[2 * i + 1] = rhs[2 * rowmap[i] + 1];
    }
    for (int i = 1; i <= n; ++i) {
      double *wi = w + 2 * i;
      if (wi[0] == 0.0 && wi[1] == 0.0) continue;
      spScale(wi, dg + 2 * i);
      for (int p = lp[i]; p < lp[i + 1]; ++p) spSubProduct(w + 2 * lrow[p], lv + 2 * p, wi);
    }
    for (int i = n; i >= 1; --i)
      for (int q = up[i]; q < up[i + 1]; ++q) spSubProduct(w + 2 * i, uv + 2 * q, w + 2 * ucol[q]);
    for (int i = 1; i <= n; ++i) {
      sol[2 * colmap[i]] = w[2 * i];
      sol[2 * colmap[i] + 1] = w[2 * i + 1];
    }
  } else {
    for (int i = 1; i <= n; ++i) w[2 * i] = rhs[rowmap[i]];
    for (int i = 1; i <= n; ++i) {
      if (w[2 * i] == 0.0) continue;
      const double x = w[2 * i] * dg[2 * i];
      w[2 * i] = x;
      for (int p = lp[i]; p < lp[i + 1]; ++p) w[2 * lrow[p]] -= lv[2 * p] * x;
    }
    for (int i = n; i >= 1; --i) {
      double x = w[2 * i];
      for (int q = up[i]; q < up[i + 1]; ++q) x -= uv[2 * q] * w[2 * ucol[q]];
      w[2 * i] = x;
    }
    for (int i = 1; i <= n; ++i) sol[colmap[i]] = w[2 * i];
  }
}

void spTransposedSolve(spMatrix *m, const double *rhs, double *sol) {
  if (!spSolvable(m, sol)) return;
  const spFactors f = spViewFactors(m);
  const int n = f.n;
  const int *lp = f.lp, *lrow = f.lrow, *up = f.up, *ucol = f.ucol;
  const int *rowmap = f.rowmap, *colmap = f.colmap;
  const double *dg = f.dg, *uv = f.uv, *lv = f.lv;
  double *w = f.w;
  if (m->cplx) {
    for (int i = 1; i <= n; ++i) {
      w[2 * i] = rhs[2 * colmap[i]];
      w[2 * i + 1] = rhs[2 * colmap[i] + 1];
    }
    for (int i = 1; i <= n; ++i) {
      const double *wi = w + 2 * i;
      if (wi[0] == 0.0 && wi[1] == 0.0) continue;
      for (int q = up[i]; q < up[i + 1]; ++q) spSubProduct(w + 2 * ucol[q], uv + 2 * q, wi);
    }
    for (int i = n; i >= 1; --i) {
      double *wi = w + 2 * i;
      for (int p = lp[i]; p < lp[i + 1]; ++p) spSubProduct(wi, lv + 2 * p, w + 2 * lrow[p]);
      spScale(wi, dg + 2 * i);
    }
    for (int i = 1; i <= n; ++i) {
      sol[2 * rowmap[i]] = w[2 * i];
      sol[2 * rowmap[i] + 1] = w[2 * i + 1];
    }
  } else {
    for (int i = 1; i <= n; ++i) w[2 * i] = rhs[colmap[i]];
    for (int i = 1; i <= n; ++i) {
      const double x = w[2 * i];
      if (x == 0.0) continue;
      for (int q = up[i]; q < up[i + 1]; ++q) w[2 * ucol[q]] -= uv[2 * q] * x;
    }
    for (int i = n; i >= 1; --i) {
      double x = w[2 * i];
      for (int p = lp[i]; p < lp[i + 1]; ++p) x -= lv[2 * p] * w[2 * lrow[p]];
      w[2 * i] = x * dg[2 * i];
    }
    for (int i = 1; i <= n; ++i) sol[rowmap[i]] = w[2 * i];
  }
}
