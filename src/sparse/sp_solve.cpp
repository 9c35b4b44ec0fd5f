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
// column i updated; nothing when w_i is zero. SF: the spacing of the factors, 1 in a one-point
// buffer, 2 for one point of a two-point buffer (spRefactorInto2), whose pairs alternate with
// the other point's; SW likewise that of the work vector.
template <int SF = 1, int SW = 1>
static inline void spForwardStep(double *w, int i, const double *dg, const double *lv,
                                 const unsigned *loff, int p0, int p1) {
  double *wi = w + 2 * SW * i;
  if (wi[0] == 0.0 && wi[1] == 0.0) return;
  spScale(wi, dg + 4 * SF * i);
  const double xr = wi[0], xi = wi[1];
  for (int p = p0; p < p1; ++p) {
    // x*l with the swapped pair of l: xr*lr + xi*(-li) is exactly lr*xr - li*xi.
    double *s = w + SW * loff[p];
    const double *l = lv + 4 * SF * p;
    s[0] -= xr * l[0] + xi * l[2 * SF];
    s[1] -= xr * l[1] + xi * l[2 * SF + 1];
  }
}

// A x = b with the factors f (spaced S, as SF of spForwardStep); cplx as the matrix's.
template <int S = 1>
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
    for (int i = 1; i <= n; ++i) spForwardStep<S, 1>(w, i, dg, lv, loff, lp[i], lp[i + 1]);
    for (int i = n; i >= 1; --i)
      for (int q = up[i]; q < up[i + 1]; ++q)
        spSubProduct(w + 2 * i, uv + 2 * S * q, w + 2 * ucol[q]);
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

// The factors of point `lane` (0 or 1) of a two-point buffer, as the solves with S = 2 read them.
static spFactors spViewLane(const spPlanCopy *c, const double *factors, int lane, double *work) {
  return {c->n,           c->lp.data(),     c->up.data(),     c->ucol.data(),
          c->loff.data(), c->rowmap.data(), c->colmap.data(), factors + 2 * c->dg + 2 * lane,
          factors + 2 * c->uv + 2 * lane, factors + 2 * c->lv + 2 * lane, work};
}

// spSolveInto2 in the work vector w of pairs (a, b) by internal index: lane by lane the
// operations of spSolveWith.
SP_WIDE_CLONES static void spSolvePair(const spFactors &f, double *w, const double *rhs,
                                       double *sol_a, double *sol_b) {
  const int n = f.n;
  const int *lp = f.lp, *up = f.up, *ucol = f.ucol;
  const int *rowmap = f.rowmap, *colmap = f.colmap;
  const unsigned *loff = f.loff;
  const double *dg = f.dg, *uv = f.uv, *lv = f.lv;
  for (int i = 1; i <= n; ++i) {
    const spLanes b = spLoadLanes(rhs + 2 * rowmap[i]);
    SP_QUAD(w + 4 * i) = __builtin_shufflevector(b, b, 0, 1, 0, 1);
  }
  for (int i = 1; i <= n; ++i) {
    double *wi = w + 4 * i;
    const bool za = wi[0] == 0.0 && wi[1] == 0.0, zb = wi[2] == 0.0 && wi[3] == 0.0;
    if (za || zb) {
      // a step that one point skips: each on its own, in its own lanes (w by pairs of pairs)
      if (!za) spForwardStep<2, 2>(w, i, dg, lv, loff, lp[i], lp[i + 1]);
      if (!zb) spForwardStep<2, 2>(w + 2, i, dg + 2, lv + 2, loff, lp[i], lp[i + 1]);
      continue;
    }
    // x * pivot^-1 as spScale: xr*(dr, di) + xi*(-di, dr), the second pair of the quadruple
    const spQuad x = SP_CQUAD(wi);
    const double *q = dg + 8 * i;
    const spQuad y = SP_QUAD_RE(x) * SP_CQUAD(q) + SP_QUAD_IM(x) * SP_CQUAD(q + 4);
    SP_QUAD(wi) = y;
    const spQuad yr = SP_QUAD_RE(y), yi = SP_QUAD_IM(y);
    for (int p = lp[i]; p < lp[i + 1]; ++p) {
      double *s = w + 2 * (size_t)loff[p];
      const double *l = lv + 8 * p;
      SP_QUAD(s) = SP_CQUAD(s) - (yr * SP_CQUAD(l) + yi * SP_CQUAD(l + 4));
    }
  }
  for (int i = n; i >= 1; --i) {
    spQuad x = SP_CQUAD(w + 4 * i);
    for (int q = up[i]; q < up[i + 1]; ++q) {
      // spSubProduct: (ur*yr - ui*yi, ur*yi + ui*yr), the difference as the sum with -ui*yi
      const spQuad u = SP_CQUAD(uv + 4 * q), y = SP_CQUAD(w + 4 * ucol[q]);
      const spQuad t = SP_QUAD_RE(u) * y;
      const spQuad v = SP_QUAD_IM(u) * __builtin_shufflevector(y, y, 1, 0, 3, 2);
      x -= t + SP_QUAD_NEG_RE(v);
    }
    SP_QUAD(w + 4 * i) = x;
    spStoreLanes(sol_a + 2 * colmap[i], __builtin_shufflevector(x, x, 0, 1));
    spStoreLanes(sol_b + 2 * colmap[i], __builtin_shufflevector(x, x, 2, 3));
  }
}

void spSolveInto2(const spPlanCopy *c, const double *factors, double *work, const double *rhs,
                  double *sol_a, double *sol_b) {
  spSolvePair(spViewLane(c, factors, 0, work), work, rhs, sol_a, sol_b);
}

// ---- check and refinement of a solution

// The client's entries of A as the check reads them: by rows in the plan's order for it (ap),
// with the external column of each (acol) and its value, pair e of av, or at offset aoff[e] of
// av where aoff is given (the values of a plan copy, in spGatherInto's order); the external
// number of each row (arow).
struct spSystem {
  int n;
  const int *ap, *acol;
  const unsigned *aoff;
  const int *arow;
  const double *av;
};

// The refinement's work array: the residual and correction (pairs), the best x so far (pairs)
// and x as the check multiplies by it (spXTerms): spRefineWorkCount(n) doubles. For two points
// at once (spRefineInto2) the x of both (spXTerms2), or the arrays of one:
// spRefinePairWorkCount(n) doubles.
struct spRefineArrays {
  double *r, *best, *xt;
};

static spRefineArrays spRefineSplit(double *rwork, int n) {
  const int len = n + 1;
  return {rwork, rwork + 2 * len, rwork + 4 * len};
}

// omega raised to the componentwise backward error of a row, |r| / s, where that is larger:
// infinite for a nonzero residual where s is 0, and for NaN. Divides only when it raises.
static inline void spRaiseError(double rr, double ri, double s, double *omega) {
  const double mag = spMagnitude(rr, ri);
  if (mag <= *omega * s) return;
  const double e = mag / s;
  *omega = e == e ? e : HUGE_VAL;
}

// Each x_j (external numbering) as six doubles at xt + 6j: (re, re), (im, im) and its magnitude
// twice, so that a value pair (ar, ai) times each is two lanes of a x and |a| |x| one product.
static void spXTerms(int n, const double *x, double *xt) {
  for (int j = 1; j <= n; ++j) {
    const double xr = x[2 * j], xc = x[2 * j + 1], xm = spMagnitude(xr, xc);
    double *t = xt + 6 * j;
    spStoreLanes(t, spLanes{xr, xr});
    spStoreLanes(t + 2, spLanes{xc, xc});
    spStoreLanes(t + 4, spLanes{xm, xm});
  }
}

// The x-terms of two solutions a and b side by side, twelve doubles at xt + 12j: the lanes of
// spXTerms of a, then those of b, for each of the three.
SP_WIDE_CLONES static void spXTerms2(int n, const double *xa, const double *xb, double *xt) {
  for (int j = 1; j <= n; ++j) {
    const spQuad x =
        __builtin_shufflevector(spLoadLanes(xa + 2 * j), spLoadLanes(xb + 2 * j), 0, 1, 2, 3);
    const spQuad re = SP_QUAD_RE(x), im = SP_QUAD_IM(x);
    double *t = xt + 12 * j;
    SP_QUAD(t) = re;
    SP_QUAD(t + 4) = im;
    SP_QUAD(t + 8) = SP_QUAD_ABS(re) + SP_QUAD_ABS(im);
  }
}

// |re|, |im| of a pair of lanes: the sign bits cleared.
static inline spLanes spAbsLanes(spLanes v) {
  typedef long long spBits __attribute__((vector_size(16)));
  const spBits mask = {0x7fffffffffffffffLL, 0x7fffffffffffffffLL};
  return (spLanes)((spBits)v & mask);
}

// The rows of r = b - A x, of x as spXTerms gave it into xt, and whether each passes the check,
// |r_i| <= SP_CHECK_TOL (|A| |x| + |b|)_i, into *pass. With keep, r goes into r and the
// componentwise backward error is returned; without, neither is kept (0 returned). Values in
// pairs (byoffset false) or at a.aoff. Per entry, lane by lane: sq sums (ar xr, ai xr, ar xi,
// ai xi), the value pair twice times the first four x-terms, and mag (|ar|, |ai|) |x|;
// spRowResidual2 forms every number of a row's end by the same operations. The body of the
// cloned kernels below, inlined into each.
template <bool byoffset, bool keep>
__attribute__((always_inline)) static inline double spRowResidualBody(const spSystem &a,
                                                                      const double *rhs,
                                                                      const double *xt, double *r,
                                                                      bool *pass) {
  const int n = a.n;
  const int *ap = a.ap, *acol = a.acol, *arow = a.arow;
  const unsigned *aoff = a.aoff;
  const double *av = a.av;
  double omega = 0.0;
  bool ok = true;
  for (int i = 1; i <= n; ++i) {
    spQuad sq = {0.0, 0.0, 0.0, 0.0};
    spLanes mag = {0.0, 0.0};
    for (int e = ap[i], end = ap[i + 1]; e < end; ++e) {
      const spLanes v = spLoadLanes(byoffset ? av + aoff[e] : av + 2 * e);
      const double *t = xt + 6 * acol[e];
      sq += __builtin_shufflevector(v, v, 0, 1, 0, 1) * SP_CQUAD(t);
      mag += spAbsLanes(v) * spLoadLanes(t + 4);
    }
    const spLanes sr = __builtin_shufflevector(sq, sq, 0, 1);
    const spLanes si = __builtin_shufflevector(sq, sq, 2, 3);
    const int ri = arow[i];
    const double *b = rhs + 2 * ri;
    const double rr = b[0] - (sr[0] - si[1]), rc = b[1] - (sr[1] + si[0]);
    const double s = (mag[0] + std::fabs(b[0])) + (mag[1] + std::fabs(b[1]));
    ok &= spMagnitude(rr, rc) <= SP_CHECK_TOL * s;
    if (keep) {
      r[2 * ri] = rr;
      r[2 * ri + 1] = rc;
      spRaiseError(rr, rc, s, &omega);
    }
  }
  *pass = ok;
  return omega;
}

// spRowResidualBody for each kind, in 32-byte registers where the processor has them.
template <bool byoffset, bool keep>
static double spRowResidual(const spSystem &a, const double *rhs, const double *xt, double *r,
                            bool *pass);
#define SP_ROW_RESIDUAL(byoffset, keep)                                                        \
  template <>                                                                                  \
  SP_WIDE_CLONES double spRowResidual<byoffset, keep>(const spSystem &a, const double *rhs,    \
                                                      const double *xt, double *r, bool *pass) { \
    return spRowResidualBody<byoffset, keep>(a, rhs, xt, r, pass);                             \
  }
SP_ROW_RESIDUAL(false, false)
SP_ROW_RESIDUAL(false, true)
SP_ROW_RESIDUAL(true, false)
SP_ROW_RESIDUAL(true, true)
#undef SP_ROW_RESIDUAL

// The pass of spRowResidual<true, false> for two points at once, values va and vb at a.aoff,
// x-terms of spXTerms2, into pass[0] and pass[1]. Each lane computes what spRowResidual's does,
// the row's end included: the lanes hold (re, im) of a and of b.
SP_WIDE_CLONES static void spRowResidual2(const spSystem &a, const double *va, const double *vb,
                                          const double *rhs, const double *xt, bool *pass) {
  const int n = a.n;
  const int *ap = a.ap, *acol = a.acol, *arow = a.arow;
  const unsigned *aoff = a.aoff;
  spQuadBits ok = {-1, -1, -1, -1};
  for (int i = 1; i <= n; ++i) {
    spQuad sr = {0.0, 0.0, 0.0, 0.0}, si = sr, mag = sr;
    for (int e = ap[i], end = ap[i + 1]; e < end; ++e) {
      // the pairs of a and b side by side, joined in registers (not through memory)
      const spQuad v = __builtin_shufflevector(spLoadLanes(va + aoff[e]), spLoadLanes(vb + aoff[e]),
                                               0, 1, 2, 3);
      const double *t = xt + 12 * acol[e];
      sr += v * SP_CQUAD(t);
      si += v * SP_CQUAD(t + 4);
      mag += SP_QUAD_ABS(v) * SP_CQUAD(t + 8);
    }
    const spLanes b2 = spLoadLanes(rhs + 2 * arow[i]);
    const spQuad b = __builtin_shufflevector(b2, b2, 0, 1, 0, 1);
    // A x: (srr - sii, sri + sir) of each point, the subtraction as the addition of -sii
    const spQuad ax = sr + SP_QUAD_SECOND(si);
    const spQuad rabs = SP_QUAD_ABS(b - ax), sabs = mag + SP_QUAD_ABS(b);
    // (|rr| + |ri|, s) of a, then of b
    const spQuad rs = __builtin_shufflevector(rabs, sabs, 0, 4, 2, 6) +
                      __builtin_shufflevector(rabs, sabs, 1, 5, 3, 7);
    const spQuad ss = __builtin_shufflevector(rs, rs, 1, 1, 3, 3);
    ok &= rs <= SP_CHECK_TOL * ss;  // lanes 0 and 2 count; NaN fails
  }
  pass[0] = ok[0] != 0;
  pass[1] = ok[2] != 0;
}

// The check of x against the system a (A^T's rows where a holds them; vectors in external
// numbering): *pass, every row passed (spRowResidual). With keep, also the residual into w.r and
// its componentwise backward error, returned.
static double spResidual(const spSystem &a, const double *rhs, const double *x,
                         const spRefineArrays &w, bool keep, bool *pass) {
  spXTerms(a.n, x, w.xt);
  if (keep)
    return a.aoff ? spRowResidual<true, true>(a, rhs, w.xt, w.r, pass)
                  : spRowResidual<false, true>(a, rhs, w.xt, w.r, pass);
  return a.aoff ? spRowResidual<true, false>(a, rhs, w.xt, nullptr, pass)
                : spRowResidual<false, false>(a, rhs, w.xt, nullptr, pass);
}

// The check and refinement of spRefine with factors f (spaced S, as spSolveWith) and entries a
// (those of A^T when trans): the number of steps made; into *berr (when given) the verdict, 0
// where the x kept passes, else its componentwise backward error.
template <int S = 1>
static int spRefineWith(const spFactors &f, const spSystem &a, bool trans, const double *rhs,
                        double *sol, double *rwork, double *berr) {
  const spRefineArrays w = spRefineSplit(rwork, a.n);
  if (berr) *berr = 0.0;
  // Nearly every point passes: first the pass alone. A transposed solve of a kept order fails
  // far more often (its pivots were chosen for A): its residual at once.
  bool pass = false;
  if (!trans) {
    spResidual(a, rhs, sol, w, false, &pass);
    if (pass) return 0;
  }
  double omega = spResidual(a, rhs, sol, w, true, &pass);
  if (pass) return 0;
  const int len = 2 * (a.n + 1);
  double best = HUGE_VAL;  // the error of w.best, once it holds an x
  int steps = 0;
  for (;;) {
    if (!(omega < best)) {  // no better than the best x (which failed): back to it
      if (steps > 0) std::copy(w.best + 2, w.best + len, sol + 2);
      break;
    }
    best = omega;
    if (pass) break;
    std::copy(sol + 2, sol + len, w.best + 2);
    if (steps == SP_REFINE_MAX) break;
    if (trans)
      spTransposedSolveWith(f, 1, w.r, w.r);  // one-point factors only
    else
      spSolveWith<S>(f, 1, w.r, w.r);
    for (int i = 2; i < len; ++i) sol[i] += w.r[i];
    ++steps;
    omega = spResidual(a, rhs, sol, w, true, &pass);
  }
  if (berr && !pass) *berr = best;
  return steps;
}

int spRefine(spMatrix *m, const double *rhs, double *sol, int transposed, double *berr) {
  assert(m && m->magic == SP_MAGIC);
  const spPlan &pl = m->plan;
  if (berr) *berr = 0.0;
  if (!m->cplx || !pl.ok || !pl.avok || !m->isfactored) return -1;
  const spSystem a = transposed ? spSystem{m->n, pl.tp, pl.trow, pl.toff, pl.tcol, pl.av}
                                : spSystem{m->n, pl.ap, pl.acol, nullptr, pl.arow, pl.av};
  return spRefineWith(spViewFactors(m), a, transposed != 0, rhs, sol, m->rwork, berr);
}

int spRefineInto(const spPlanCopy *c, const double *values, const double *factors, double *work,
                 double *rwork, const double *rhs, double *sol, double *berr) {
  const spSystem a = {c->n, c->ap.data(), c->acol.data(), c->aoff.data(), c->arow.data(), values};
  return spRefineWith(spViewFactors(c, factors, work), a, false, rhs, sol, rwork, berr);
}

int spRefineInto2(const spPlanCopy *c, const double *values_a, const double *values_b,
                  const double *factors, double *work, double *rwork, const double *rhs,
                  double *sol_a, double *sol_b, int *steps_b, double *berr) {
  const int n = c->n;
  spSystem a = {n, c->ap.data(), c->acol.data(), c->aoff.data(), c->arow.data(), values_a};
  bool pass[2];
  spXTerms2(n, sol_a, sol_b, rwork);
  spRowResidual2(a, values_a, values_b, rhs, rwork, pass);
  if (berr) berr[0] = berr[1] = 0.0;
  // a point that fails is checked again on its own (the same numbers, now with its residual and
  // error) and refined with its lanes of the factors
  *steps_b = 0;
  if (!pass[1]) {
    a.av = values_b;
    *steps_b = spRefineWith<2>(spViewLane(c, factors, 1, work), a, false, rhs, sol_b, rwork,
                               berr ? berr + 1 : nullptr);
    a.av = values_a;
  }
  if (pass[0]) return 0;
  return spRefineWith<2>(spViewLane(c, factors, 0, work), a, false, rhs, sol_a, rwork, berr);
}
