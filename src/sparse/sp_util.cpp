// Further operations on a matrix: accessors, value initialisation through a callback,
// matrix-vector products, norms, pivot ratio, roundoff bound and condition estimate.
// Vectors are 1-based in external numbering; complex ones hold (re, im) pairs.
#include <cassert>
#include <cmath>
#include <cstdlib>

#include "sparse/spmatrix.h"

int spGetError(const spMatrix *m) { return m ? m->err : SPE_NOMEM; }

// External (row, col), 1-based, of the failed pivot after SPE_ZEROPIV or SPE_SINGULAR; else (0, 0).
void spSingularPlace(const spMatrix *m, int *row, int *col) {
  const bool failed = m->err == SPE_ZEROPIV || m->err == SPE_SINGULAR;
  *row = failed ? m->singrow : 0;
  *col = failed ? m->singcol : 0;
}

int spMatrixSize(const spMatrix *m) { return m->n; }
void spMakeReal(spMatrix *m) { m->cplx = 0; }
void spMakeComplex(spMatrix *m) { m->cplx = 1; }
int spCountFillins(const spMatrix *m) { return m->nfill; }
int spCountElements(const spMatrix *m) { return m->nelem; }
void spSetElementTag(spElement *e, void *tag) { e->tag = tag; }
void *spGetElementTag(const spElement *e) { return e->tag; }

int spInitValues(spMatrix *m, spInitFn fn) {
  assert(m && m->magic == SP_MAGIC);
  const int n = m->n;
  if (m->wascplx && !m->cplx)
    for (int j = 1; j <= n; ++j)
      for (spElement *e = m->colhead[j]; e; e = e->cnext) e->im = 0.0;
  for (int j = n; j >= 1; --j) {
    for (spElement *e = m->colhead[j]; e; e = e->cnext) {
      if (!e->tag) {
        e->re = e->im = 0.0;
        continue;
      }
      const int r = fn(e, e->tag, m->int2ext_row[e->row], m->int2ext_col[j]);
      if (r) {
        m->err = SPE_ZEROPIV;
        return r;
      }
    }
  }
  m->dummy.re = m->dummy.im = 0.0;
  m->err = SPE_OK;
  m->isfactored = 0;
  m->singrow = m->singcol = 0;
  m->wascplx = m->cplx;
  return 0;
}

// The row lists and the work vector, made when missing; false when out of memory.
static bool spReadyForProducts(spMatrix *m) {
  if (!m->haverows) spLinkRowLists(m);
  return m->work || spAllocWork(m) == SPE_OK;
}

// y = A x (next = rnext: lines are rows) or y = A^T x (next = cnext: lines are columns): x enters
// the work vector by the numbers of the crossing lines (inmap), each line's sum leaves by outmap.
static void spLineProducts(spMatrix *m, double *y, const double *x, spElement **heads,
                           spElement *spElement::*next, int spElement::*cross, const int *inmap,
                           const int *outmap) {
  const int n = m->n, cplx = m->cplx;
  double *w = m->work;
  for (int j = 1; j <= n; ++j) {
    const int ext = inmap[j];
    w[2 * j] = cplx ? x[2 * ext] : x[ext];
    w[2 * j + 1] = cplx ? x[2 * ext + 1] : 0.0;
  }
  for (int i = 1; i <= n; ++i) {
    double sr = 0.0, si = 0.0;
    for (const spElement *e = heads[i]; e; e = e->*next) {
      const double xr = w[2 * (e->*cross)], xi = w[2 * (e->*cross) + 1];
      if (cplx) {
        sr += e->re * xr - e->im * xi;
        si += e->re * xi + e->im * xr;
      } else {
        sr += e->re * xr;
      }
    }
    const int ext = outmap[i];
    if (cplx) {
      y[2 * ext] = sr;
      y[2 * ext + 1] = si;
    } else {
      y[ext] = sr;
    }
  }
}

void spMatVec(spMatrix *m, double *y, const double *x) {
  assert(m && m->magic == SP_MAGIC);
  if (!spReadyForProducts(m)) return;
  spLineProducts(m, y, x, m->rowhead, &spElement::rnext, &spElement::col, m->int2ext_col,
                 m->int2ext_row);
}

void spMatVecTransposed(spMatrix *m, double *y, const double *x) {
  assert(m && m->magic == SP_MAGIC);
  if (!spReadyForProducts(m)) return;
  spLineProducts(m, y, x, m->colhead, &spElement::cnext, &spElement::row, m->int2ext_row,
                 m->int2ext_col);
}

double spPivotRatio(const spMatrix *m) {
  if (m->err == SPE_ZEROPIV || m->err == SPE_SINGULAR) return 0.0;
  double big = 0.0, small = -1.0;
  for (int k = 1; k <= m->n; ++k) {
    if (!m->diagel[k]) continue;
    const double mag = spElementMag(m->diagel[k], m->cplx);
    if (mag > big) big = mag;
    if (small < 0.0 || mag < small) small = mag;
  }
  if (small <= 0.0) return 0.0;
  return big / small;
}

double spInfNorm(spMatrix *m) {
  assert(m && m->magic == SP_MAGIC);
  if (!m->haverows) spLinkRowLists(m);
  double norm = 0.0;
  for (int i = 1; i <= m->n; ++i) {
    double sum = 0.0;
    for (const spElement *e = m->rowhead[i]; e; e = e->rnext) sum += spElementMag(e, m->cplx);
    if (sum > norm) norm = sum;
  }
  return norm;
}

double spMaxMagnitude(const spMatrix *m) {
  const int n = m->n;
  if (!m->isfactored) {
    double big = 0.0;
    for (int j = 1; j <= n; ++j)
      for (const spElement *e = m->colhead[j]; e; e = e->cnext) {
        const double mag = spElementMag(e, m->cplx);
        if (mag > big) big = mag;
      }
    return big;
  }
  if (m->err == SPE_SINGULAR) return 0.0;
  // Largest pivot or L element, times the largest 1 + sum of U magnitudes of a column.
  double lmax = 0.0, ucol = 0.0;
  for (int j = 1; j <= n; ++j) {
    double usum = 1.0;
    for (const spElement *e = m->colhead[j]; e; e = e->cnext) {
      double mag;
      if (e->row == j) {
        // The diagonal holds the reciprocal pivot.
        if (spElementMag(e, m->cplx) == 0.0) continue;
        double pr, pi = 0.0;
        if (m->cplx)
          spReciprocal(e->re, e->im, &pr, &pi);
        else
          pr = 1.0 / e->re;
        mag = spMagnitude(pr, pi);
      } else {
        mag = spElementMag(e, m->cplx);
      }
      if (e->row < j)
        usum += mag;
      else if (mag > lmax)
        lmax = mag;
    }
    if (usum > ucol) ucol = usum;
  }
  return lmax * ucol;
}

double spRoundoffBound(spMatrix *m, double rho) {
  assert(m && m->magic == SP_MAGIC);
  if (rho < 0.0) rho = spMaxMagnitude(m);
  if (m->maxlower < 0) {
    if (!m->haverows) spLinkRowLists(m);
    int most = 0;
    for (int i = 1; i <= m->n; ++i) {
      int cnt = 0;
      for (const spElement *e = m->rowhead[i]; e && e->col < i; e = e->rnext) ++cnt;
      if (cnt > most) most = cnt;
    }
    m->maxlower = most;
  }
  const double c = m->maxlower;
  const double gear = 1.01 * ((c + 1.0) * m->relthr + 1.0) * (c * c);
  const double reid = 3.01 * m->n;
  return rho * 2.220446e-16 * (gear < reid ? gear : reid);
}

// Entry i of a 1-based vector: modulus and magnitude helpers for the condition estimate.
static double spEntryMag(const double *v, int i, int cplx) {
  return cplx ? spMagnitude(v[2 * i], v[2 * i + 1]) : std::fabs(v[i]);
}

// Hager's estimate of ||A^-1||_inf = ||A^-T||_1 with solves on the factors: y = A^-T x, then
// z = A^-1 sign(y) points to the unit vector that raises the estimate; at most five rounds.
double spConditionEstimate(spMatrix *m, double norm, int *err) {
  assert(m && m->magic == SP_MAGIC);
  *err = m->err;
  if (m->err >= SPE_ZEROPIV || norm == 0.0) return 0.0;
  const int n = m->n, cplx = m->cplx;
  const int len = cplx ? 2 * (n + 1) : n + 1;
  double *v = static_cast<double *>(std::calloc(len, sizeof(double)));  // 1-based, n+1 entries
  if (!v) {
    *err = SPE_NOMEM;
    return 0.0;
  }
  int unit = 0;  // x is e_unit, or all 1/n while 0
  double est = 0.0;
  for (int round = 0; round < 5; ++round) {
    for (int i = 0; i < len; ++i) v[i] = 0.0;
    for (int i = 1; i <= n; ++i)
      if (unit == 0 || i == unit) v[cplx ? 2 * i : i] = unit == 0 ? 1.0 / n : 1.0;
    spTransposedSolve(m, v, v);
    double ynorm = 0.0;
    for (int i = 1; i <= n; ++i) ynorm += spEntryMag(v, i, cplx);
    if (round > 0 && !(ynorm > est)) break;
    est = ynorm;
    for (int i = 1; i <= n; ++i) {
      if (cplx) {
        const double mod = std::hypot(v[2 * i], v[2 * i + 1]);
        v[2 * i] = mod > 0.0 ? v[2 * i] / mod : 1.0;
        v[2 * i + 1] = mod > 0.0 ? v[2 * i + 1] / mod : 0.0;
      } else {
        v[i] = v[i] >= 0.0 ? 1.0 : -1.0;
      }
    }
    spSolveSystem(m, v, v);
    int jmax = 1;
    double zmax = -1.0, ztx = 0.0;
    for (int i = 1; i <= n; ++i) {
      const double mag = spEntryMag(v, i, cplx);
      if (mag > zmax) {
        zmax = mag;
        jmax = i;
      }
      const double zr = cplx ? v[2 * i] : v[i];
      if (unit == 0 || i == unit) ztx += unit == 0 ? zr / n : zr;
    }
    if (!(zmax > ztx) || jmax == unit) break;
    unit = jmax;
  }
  std::free(v);
  if (!(est > 0.0) || !std::isfinite(est)) return 0.0;
  return 1.0 / (norm * est);
}
