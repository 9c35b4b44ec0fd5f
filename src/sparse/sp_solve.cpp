// Forward and transposed solves with the LU factors held in the flat plan of the matrix record.
// Vectors are 1-based; the right-hand side is copied into the work vector first, so it may be the
// solution vector too. Hot: no allocation, no list walking.
#include <algorithm>
#include <cassert>

#include "sparse/spmatrix.h"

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
  const int *lp, *up, *ucol;   // L by columns, U by rows
  const unsigned *loff;        // 2 * the row of each L entry
  const int *rowmap, *colmap;  // external row and column of each internal index
  const double *dg, *uv, *lv;  // pivot quadruples, U pairs, L quadruples (see spPlan)
  double *w;                   // work vector, 1-based by internal index
};

// The plan's factor arrays and m's permutations as the solves read them (pointers, no copy).
static spFactors spViewFactors(spMatrix *m) {
  const spPlan &pl = m->plan;
  return {m->n, pl.lp, pl.up, pl.ucol, pl.loff, m->int2ext_row, m->int2ext_col, pl.dg, pl.uv,
          pl.lv, m->work};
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

// Forward step i of a complex solve: w_i scaled by its pivot, then the L entries p0..p1-1 of
// column i updated; nothing when w_i is zero.
static inline void spForwardStep(double *w, int i, const double *dg, const double *lv,
                                 const unsigned *loff, int p0, int p1) {
  double *wi = w + 2 * i;
  if (wi[0] == 0.0 && wi[1] == 0.0) return;
  spScale(wi, dg + 4 * i);
  const double xr = wi[0], xi = wi[1];
  for (int p = p0; p < p1; ++p) {
    // x*l with the swapped pair of l: xr*lr + xi*(-li) is exactly lr*xr - li*xi.
    double *s = w + loff[p];
    const double *l = lv + 4 * p;
    s[0] -= xr * l[0] + xi * l[2];
    s[1] -= xr * l[1] + xi * l[3];
  }
}

// A x = b with the factors f; cplx as the matrix's.
static void spSolveWith(const spFactors &f, int cplx, const double *rhs, double *sol) {
  const int n = f.n;
  const int *lp = f.lp, *up = f.up, *ucol = f.ucol;
  const unsigned *loff = f.loff;
  const int *rowmap = f.rowmap, *colmap = f.colmap;
  const double *dg = f.dg, *uv = f.uv, *lv = f.lv;
  double *w = f.w;
  if (cplx) {
    for (int i = 1; i <= n; ++i) {
      w[2 * i] = rhs[2 * rowmap[i]];
      w[2 * i + 1] = rhs[2 * rowmap[i] + 1];
    }
    for (int i = 1; i <= n; ++i) spForwardStep(w, i, dg, lv, loff, lp[i], lp[i + 1]);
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
      const double x = w[2 * i] * dg[4 * i];
      w[2 * i] = x;
      for (int p = lp[i]; p < lp[i + 1]; ++p) w[loff[p]] -= lv[4 * p] * x;
    }
    for (int i = n; i >= 1; --i) {
      double x = w[2 * i];
      for (int q = up[i]; q < up[i + 1]; ++q) x -= uv[2 * q] * w[2 * ucol[q]];
      w[2 * i] = x;
    }
    for (int i = 1; i <= n; ++i) sol[colmap[i]] = w[2 * i];
  }
}

void spSolveSystem(spMatrix *m, const double *rhs, double *sol) {
  if (!spSolvable(m, sol)) return;
  spSolveWith(spViewFactors(m), m->cplx, rhs, sol);
}

// The factors of a plan copy as the solves read them, with the caller's work vector.
static spFactors spViewFactors(const spPlanCopy *c, const double *factors, double *work) {
  return {c->n,           c->lp.data(),     c->up.data(),     c->ucol.data(),
          c->loff.data(), c->rowmap.data(), c->colmap.data(), factors + c->dg,
          factors + c->uv, factors + c->lv,  work};
}

void spSolveInto(const spPlanCopy *c, const double *factors, double *work, const double *rhs,
                 double *sol) {
  spSolveWith(spViewFactors(c, factors, work), 1, rhs, sol);
}

// A^T x = b with the factors f; cplx as the matrix's.
static void spTransposedSolveWith(const spFactors &f, int cplx, const double *rhs, double *sol) {
  const int n = f.n;
  const int *lp = f.lp, *up = f.up, *ucol = f.ucol;
  const unsigned *loff = f.loff;
  const int *rowmap = f.rowmap, *colmap = f.colmap;
  const double *dg = f.dg, *uv = f.uv, *lv = f.lv;
  double *w = f.w;
  if (cplx) {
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
      for (int p = lp[i]; p < lp[i + 1]; ++p) spSubProduct(wi, lv + 4 * p, w + loff[p]);
      spScale(wi, dg + 4 * i);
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
      for (int p = lp[i]; p < lp[i + 1]; ++p) x -= lv[4 * p] * w[loff[p]];
      w[2 * i] = x * dg[4 * i];
    }
    for (int i = 1; i <= n; ++i) sol[rowmap[i]] = w[2 * i];
  }
}

void spTransposedSolve(spMatrix *m, const double *rhs, double *sol) {
  if (!spSolvable(m, sol)) return;
  spTransposedSolveWith(spViewFactors(m), m->cplx, rhs, sol);
}

void spSolveInto2(const spPlanCopy *c, const double *factors_a, const double *factors_b,
                  double *work_a, double *work_b, const double *rhs, double *sol_a,
                  double *sol_b) {
  const int n = c->n;
  const int *lp = c->lp.data(), *up = c->up.data(), *ucol = c->ucol.data();
  const unsigned *loff = c->loff.data();
  const int *rowmap = c->rowmap.data(), *colmap = c->colmap.data();
  const double *dga = factors_a + c->dg, *uva = factors_a + c->uv, *lva = factors_a + c->lv;
  const double *dgb = factors_b + c->dg, *uvb = factors_b + c->uv, *lvb = factors_b + c->lv;
  double *wa = work_a, *wb = work_b;
  for (int i = 1; i <= n; ++i) {
    wa[2 * i] = wb[2 * i] = rhs[2 * rowmap[i]];
    wa[2 * i + 1] = wb[2 * i + 1] = rhs[2 * rowmap[i] + 1];
  }
  for (int i = 1; i <= n; ++i) {
    spForwardStep(wa, i, dga, lva, loff, lp[i], lp[i + 1]);
    spForwardStep(wb, i, dgb, lvb, loff, lp[i], lp[i + 1]);
  }
  for (int i = n; i >= 1; --i) {
    for (int q = up[i]; q < up[i + 1]; ++q) {
      spSubProduct(wa + 2 * i, uva + 2 * q, wa + 2 * ucol[q]);
      spSubProduct(wb + 2 * i, uvb + 2 * q, wb + 2 * ucol[q]);
    }
  }
  for (int i = 1; i <= n; ++i) {
    sol_a[2 * colmap[i]] = wa[2 * i];
    sol_a[2 * colmap[i] + 1] = wa[2 * i + 1];
    sol_b[2 * colmap[i]] = wb[2 * i];
    sol_b[2 * colmap[i] + 1] = wb[2 * i + 1];
  }
}

// ---- check and refinement of a solution

// The client's entries of A as the check reads them: by internal rows (ap), with the external
// column of each (acol) and its value, pair e of av, or at offset aoff[e] of av where aoff is
// given (the values of a plan copy, in spGatherInto's order); the external row of each internal
// one.
struct spSystem {
  int n;
  const int *ap, *acol;
  const unsigned *aoff;
  const int *rowmap;
  const double *av;
};

// The refinement's work array: |A| |x| + |b| by external number for a transposed residual,
// the residual and correction (pairs), the best x so far (pairs) and x as the check multiplies
// by it (spXTerms, eight doubles each): spRefineWorkCount(n) doubles.
struct spRefineArrays {
  double *s, *r, *best, *xt;
};

static spRefineArrays spRefineSplit(double *rwork, int n) {
  const int len = n + 1;
  return {rwork, rwork + len, rwork + 3 * len, rwork + 5 * len};
}

// omega raised to the componentwise backward error of a row, |r| / s, where that is larger:
// infinite for a nonzero residual where s is 0, and for NaN. Divides only when it raises.
static inline void spRaiseError(double rr, double ri, double s, double *omega) {
  const double mag = spMagnitude(rr, ri);
  if (mag <= *omega * s) return;
  const double e = mag / s;
  *omega = e == e ? e : HUGE_VAL;
}

// Each x_j (external numbering) as eight doubles at xt + 8j: (re, im), (-im, re) and its
// magnitude twice (two unused), so that a*x is two products of lanes and |a| |x| one.
static void spXTerms(int n, const double *x, double *xt) {
  for (int j = 1; j <= n; ++j) {
    const double xr = x[2 * j], xc = x[2 * j + 1], xm = spMagnitude(xr, xc);
    double *t = xt + 8 * j;
    spStoreLanes(t, spLanes{xr, xc});
    spStoreLanes(t + 2, spLanes{-xc, xr});
    spStoreLanes(t + 4, spLanes{xm, xm});
  }
}

// |re|, |im| of a pair of lanes: the sign bits cleared.
static inline spLanes spAbsLanes(spLanes v) {
  typedef long long spBits __attribute__((vector_size(16)));
  const spBits mask = {0x7fffffffffffffffLL, 0x7fffffffffffffffLL};
  return (spLanes)((spBits)v & mask);
}

// The rows of r = b - A x and their componentwise backward error, returned. Values in pairs (byoffset false) or at a.aoff. Per entry, lane by lane:
// sum -= ar*(xr, xc) + ai*(-xc, xr), exactly (ar*xr - ai*xc, ar*xc + ai*xr), and
// mag += (|ar|, |ai|) * |x|, from b and |b| by lanes.
template <bool byoffset>
static double spRowResidual(const spSystem &a, const double *rhs, const double *xt, double *r) {
  const int n = a.n;
  const int *ap = a.ap, *acol = a.acol, *rowmap = a.rowmap;
  const unsigned *aoff = a.aoff;
  const double *av = a.av;
  double omega = 0.0;
  for (int i = 1; i <= n; ++i) {
    const int ri = rowmap[i];
    const spLanes be = spLoadLanes(rhs + 2 * ri);
    spLanes sum = be, mag = spAbsLanes(be);
    for (int e = ap[i], end = ap[i + 1]; e < end; ++e) {
      const double *p = byoffset ? av + aoff[e] : av + 2 * e;
      const double *t = xt + 8 * acol[e];
      const spLanes vr = {p[0], p[0]}, vi = {p[1], p[1]};
      sum -= vr * spLoadLanes(t) + vi * spLoadLanes(t + 2);
      mag += spAbsLanes(spLoadLanes(p)) * spLoadLanes(t + 4);
    }
    spRaiseError(sum[0], sum[1], mag[0] + mag[1], &omega);
    spStoreLanes(r + 2 * ri, sum);
  }
  return omega;
}

// The residual w.r = b - op(A) x (op(A) = A, or A^T when trans; vectors in external numbering)
// and its componentwise backward error, which is returned.
static double spResidual(const spSystem &a, bool trans, const double *rhs, const double *x,
                         const spRefineArrays &w) {
  const int n = a.n;
  const int *ap = a.ap, *acol = a.acol, *rowmap = a.rowmap;
  const unsigned *aoff = a.aoff;
  const double *av = a.av;
  if (!trans) {
    spXTerms(n, x, w.xt);
    return aoff ? spRowResidual<true>(a, rhs, w.xt, w.r) : spRowResidual<false>(a, rhs, w.xt, w.r);
  }
  // the columns of A are the rows of A^T: the sums are scattered, by external column
  double omega = 0.0;
  double *const s = w.s, *const r = w.r;
  for (int j = 1; j <= n; ++j) {
    r[2 * j] = rhs[2 * j];
    r[2 * j + 1] = rhs[2 * j + 1];
    s[j] = spMagnitude(rhs[2 * j], rhs[2 * j + 1]);
  }
  for (int i = 1; i <= n; ++i) {
    const double *ye = x + 2 * rowmap[i];
    const double yr = ye[0], yc = ye[1];
    const double ym = spMagnitude(ye[0], ye[1]);
    for (int e = ap[i]; e < ap[i + 1]; ++e) {
      const double *v = aoff ? av + aoff[e] : av + 2 * e;
      const int j = acol[e];
      const double ar = v[0], ai = v[1];
      r[2 * j] -= ar * yr - ai * yc;
      r[2 * j + 1] -= ar * yc + ai * yr;
      s[j] += spMagnitude(v[0], v[1]) * ym;
    }
  }
  for (int j = 1; j <= n; ++j) spRaiseError(r[2 * j], r[2 * j + 1], s[j], &omega);
  return omega;
}

// The check and refinement of spRefine with factors f and entries a.
static int spRefineWith(const spFactors &f, const spSystem &a, bool trans, const double *rhs,
                        double *sol, double *rwork) {
  const int len = 2 * (a.n + 1);
  const spRefineArrays w = spRefineSplit(rwork, a.n);
  double best = HUGE_VAL;  // the error of w.best, once it holds an x
  int steps = 0;
  for (;;) {
    const double omega = spResidual(a, trans, rhs, sol, w);  // the first: the check
    if (!(omega < best)) {  // no better than the best x: back to it
      if (steps > 0) std::copy(w.best + 2, w.best + len, sol + 2);
      break;
    }
    best = omega;
    if (omega <= SP_CHECK_TOL) break;
    std::copy(sol + 2, sol + len, w.best + 2);
    if (steps == SP_REFINE_MAX) break;
    if (trans)
      spTransposedSolveWith(f, 1, w.r, w.r);
    else
      spSolveWith(f, 1, w.r, w.r);
    for (int i = 2; i < len; ++i) sol[i] += w.r[i];
    ++steps;
  }
  return steps;
}

int spRefine(spMatrix *m, const double *rhs, double *sol, int transposed) {
  assert(m && m->magic == SP_MAGIC);
  const spPlan &pl = m->plan;
  if (!m->cplx || !pl.ok || !pl.avok || !m->isfactored) return -1;
  const spSystem a = {m->n, pl.ap, pl.acol, nullptr, m->int2ext_row, pl.av};
  return spRefineWith(spViewFactors(m), a, transposed != 0, rhs, sol, m->rwork);
}

int spRefineInto(const spPlanCopy *c, const double *values, const double *factors, double *work,
                 double *rwork, const double *rhs, double *sol) {
  const spSystem a = {c->n, c->ap.data(), c->acol.data(), c->aoff.data(), c->rowmap.data(), values};
  return spRefineWith(spViewFactors(c, factors, work), a, false, rhs, sol, rwork);
}
