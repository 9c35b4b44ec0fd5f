// Refactoring in the kept pivot order (spFactor) over the flat plan of the kept elimination, and
// the building of that plan after an ordering. Reads the element values the client wrote, leaves
// the factors both in the elements and in the plan's value slots (which the solves read).
// Method: the elimination of the ordering (sp_order.cpp) replayed over arrays: step k takes the
// reciprocal of pivot k, scales row k of U by it and subtracts u*l from every element it reaches,
// found through a precomputed target offset. Every element thus receives the same updates in the
// same order with the same arithmetic as in the ordering: the factors are the same bit for bit.
// The updates of one step are independent of each other, so they overlap in the processor.
#include <algorithm>
#include <cassert>
#include <cstdlib>

#include "sparse/spmatrix.h"

void spFreePlan(spMatrix *m) {
  spPlan &pl = m->plan;
  std::free(pl.lp);
  std::free(pl.loff);
  std::free(pl.lel);
  std::free(pl.up);
  std::free(pl.ucol);
  std::free(pl.uel);
  std::free(pl.del);
  std::free(pl.tgt);
  std::free(pl.lu);
  std::free(pl.av);
  std::free(pl.ap);
  std::free(pl.arow);
  std::free(pl.tp);
  std::free(pl.tcol);
  std::free(pl.trow);
  std::free(pl.toff);
  std::free(pl.acol);
  std::free(pl.ael);
  std::free(pl.aoff);
  std::free(pl.ucp);
  std::free(pl.ucrow);
  std::free(pl.ucq);
  std::free(pl.base);
  std::free(pl.pos);
  pl = spPlan{};
}

// Makes *p hold count entries (at least one): reallocated when grow is set or there is no
// array yet, else kept; false when memory runs out.
template <typename T>
static bool spReserve(T **p, long long count, bool grow) {
  if (!grow && *p) return true;
  void *q = std::realloc(*p, sizeof(T) * static_cast<std::size_t>(count > 0 ? count : 1));
  if (!q) return false;
  *p = static_cast<T *>(q);
  return true;
}

// Makes every array of the plan hold what n, nu, nl and the values need; false when memory
// runs out.
static bool spReservePlan(spPlan &pl, int n, int nu, int nl, long long nvalues) {
  const bool gn = n + 2 > pl.capn, gu = nu > pl.capu, gl = nl > pl.capl, gv = nvalues > pl.caplu;
  if (!(spReserve(&pl.lp, n + 2, gn) && spReserve(&pl.up, n + 2, gn) &&
        spReserve(&pl.ap, n + 2, gn) && spReserve(&pl.arow, n + 1, gn) &&
        spReserve(&pl.tp, n + 2, gn) && spReserve(&pl.tcol, n + 1, gn) &&
        spReserve(&pl.del, n + 1, gn) &&
        spReserve(&pl.ucp, n + 2, gn) && spReserve(&pl.pos, n + 1, gn) &&
        spReserve(&pl.loff, nl, gl) && spReserve(&pl.lel, nl, gl) &&
        spReserve(&pl.ucol, nu, gu) && spReserve(&pl.uel, nu, gu) &&
        spReserve(&pl.ucrow, nu, gu) && spReserve(&pl.ucq, nu, gu) &&
        spReserve(&pl.base, nu, gu) && spReserve(&pl.lu, nvalues, gv)))
    return false;
  if (gn) pl.capn = n + 2;
  if (gu) pl.capu = nu;
  if (gl) pl.capl = nl;
  if (gv) pl.caplu = nvalues;
  return true;
}

// Offsets in lu of the targets of every update, in the order of the elimination. Column c of the
// factors is visited once: its slots are noted by row in pos, then every U entry (k, c) maps the
// rows r of L column k to the slot of (r, c), which exists as the structure is closed under
// elimination. ucp/ucrow/ucq: U by columns (row and row-ordered position of each entry).
static void spMapTargets(spPlan &pl, int n, const int *ucp, const int *ucrow, const int *ucq,
                         long long *base, long long *pos) {
  const long long uvoff = pl.uv - pl.lu, lvoff = pl.lv - pl.lu;
  long long total = 0;
  for (int k = 1; k <= n; ++k) {
    for (int q = pl.up[k]; q < pl.up[k + 1]; ++q) {
      base[q] = total;
      total += pl.lp[k + 1] - pl.lp[k];
    }
  }
  for (int r = 0; r <= n; ++r) pos[r] = -1;
  for (int c = 1; c <= n; ++c) {
    for (int t = ucp[c]; t < ucp[c + 1]; ++t) pos[ucrow[t]] = uvoff + 2LL * ucq[t];
    pos[c] = 4LL * c;
    for (int p = pl.lp[c]; p < pl.lp[c + 1]; ++p) pos[pl.loff[p] / 2] = lvoff + 4LL * p;
    for (int t = ucp[c]; t < ucp[c + 1]; ++t) {
      const int k = ucrow[t];
      unsigned *x = pl.tgt + base[ucq[t]];
      for (int p = pl.lp[k]; p < pl.lp[k + 1]; ++p) {
        assert(pos[pl.loff[p] / 2] >= 0);
        *x++ = static_cast<unsigned>(pos[pl.loff[p] / 2]);
      }
    }
    for (int t = ucp[c]; t < ucp[c + 1]; ++t) pos[ucrow[t]] = -1;
    pos[c] = -1;
    for (int p = pl.lp[c]; p < pl.lp[c + 1]; ++p) pos[pl.loff[p] / 2] = -1;
  }
}

int spBuildPlan(spMatrix *m) {
  assert(m->haverows && m->havework);
  const int n = m->n;
  spPlan &pl = m->plan;
  pl.ok = 0;
  pl.avok = 0;
  int nu = 0, nl = 0;
  for (int j = 1; j <= n; ++j) {
    for (const spElement *e = m->colhead[j]; e; e = e->cnext) {
      if (e->row < j) ++nu;
      if (e->row > j) ++nl;
    }
  }
  const long long nvalues = 4LL * (n + 1) + 2LL * nu + 4LL * nl;
  assert(nvalues <= 0xffffffffLL);  // offsets in lu are unsigned
  if (!spReservePlan(pl, n, nu, nl, nvalues)) {
    spFreePlan(m);
    return SPE_NOMEM;
  }
  pl.nu = nu;
  pl.nl = nl;
  int *const ucp = pl.ucp, *const ucrow = pl.ucrow, *const ucq = pl.ucq;
  long long *const base = pl.base, *const pos = pl.pos;
  pl.dg = pl.lu;
  pl.uv = pl.dg + 4 * (n + 1);
  pl.lv = pl.uv + 2 * nu;
  for (int k = 0; k < 4; ++k) pl.dg[k] = 0.0;  // index 0, never read

  // L by columns and the diagonal.
  int p = 0;
  pl.lp[0] = 0;
  pl.del[0] = nullptr;
  for (int j = 1; j <= n; ++j) {
    pl.lp[j] = p;
    pl.del[j] = m->diagel[j];
    assert(pl.del[j] && pl.del[j]->row == j && pl.del[j]->col == j);
    pl.del[j]->slot = 2 * (j - 1);
    for (spElement *e = m->colhead[j]; e; e = e->cnext) {
      if (e->row <= j) continue;
      pl.loff[p] = 2u * static_cast<unsigned>(e->row);
      e->slot = 2 * (n + nu + p);
      pl.lel[p++] = e;
    }
  }
  pl.lp[n + 1] = p;

  // U by rows, then the same entries by columns (rows visited in order keep each column sorted).
  int q = 0;
  long long updates = 0;
  pl.up[0] = 0;
  for (int i = 1; i <= n; ++i) {
    pl.up[i] = q;
    for (spElement *e = m->rowhead[i]; e; e = e->rnext) {
      if (e->col <= i) continue;
      pl.ucol[q] = e->col;
      e->slot = 2 * (n + q);
      pl.uel[q++] = e;
      updates += pl.lp[i + 1] - pl.lp[i];
    }
  }
  pl.up[n + 1] = q;
  for (int j = 0; j <= n + 1; ++j) ucp[j] = 0;
  for (int t = 0; t < nu; ++t) ++ucp[pl.ucol[t] + 1];
  for (int j = 1; j <= n + 1; ++j) ucp[j] += ucp[j - 1];
  for (int j = 0; j <= n; ++j) pos[j] = ucp[j];
  for (int i = 1; i <= n; ++i) {
    for (int t = pl.up[i]; t < pl.up[i + 1]; ++t) {
      const long long slot = pos[pl.ucol[t]]++;
      ucrow[slot] = i;
      ucq[slot] = t;
    }
  }

  if (!spReserve(&pl.tgt, updates, updates > pl.capt)) {
    spFreePlan(m);
    return SPE_NOMEM;
  }
  if (updates > pl.capt) pl.capt = updates;
  spMapTargets(pl, n, ucp, ucrow, ucq, base, pos);

  // The client's elements by rows, with the offsets of their values; the rows go in the order
  // of their numbers of entries (ties by internal row), so that the check's loop over the
  // entries of a row runs as often as for the row before it nearly everywhere, which the
  // processor foresees. ucp counts, then places, the rows of each length.
  int na = 0, longest = 0;
  for (int i = 1; i <= n; ++i) {
    int len = 0;
    for (const spElement *e = m->rowhead[i]; e; e = e->rnext) len += !e->fill;
    na += len;
    pl.ap[i] = len;
    if (len > longest) longest = len;
  }
  const bool ga = na > pl.capa;
  int *const first = pl.ucp;  // n + 2 >= longest + 2 counters, free once the targets are mapped
  std::fill(first, first + longest + 2, 0);
  if (!(spReserve(&pl.acol, na, ga) && spReserve(&pl.ael, na, ga) && spReserve(&pl.aoff, na, ga) &&
        spReserve(&pl.trow, na, ga) && spReserve(&pl.toff, na, ga) &&
        spReserve(&pl.av, 2LL * na, ga))) {
    spFreePlan(m);
    return SPE_NOMEM;
  }
  if (ga) pl.capa = na;
  pl.na = na;
  for (int i = 1; i <= n; ++i) ++first[pl.ap[i] + 1];
  for (int len = 1; len <= longest + 1; ++len) first[len] += first[len - 1];
  for (int i = 1; i <= n; ++i) pl.arow[++first[pl.ap[i]]] = i;  // 1-based places
  int a = 0;
  for (int k = 1; k <= n; ++k) {
    const int i = pl.arow[k];
    pl.ap[k] = a;
    pl.arow[k] = m->int2ext_row[i];
    for (spElement *e = m->rowhead[i]; e; e = e->rnext) {
      if (e->fill) continue;
      pl.acol[a] = m->int2ext_col[e->col];
      pl.ael[a] = e;
      pl.aoff[a++] = static_cast<unsigned>(e->slot);
    }
  }
  pl.ap[n + 1] = a;
  // The same entries by external columns, the rows of A^T, for the check of a transposed solve:
  // ucp counts, then places, the entries of each column.
  int *const next = pl.ucp;
  std::fill(next, next + n + 2, 0);
  for (int e = 0; e < na; ++e) ++next[pl.acol[e] + 1];
  for (int j = 1; j <= n + 1; ++j) next[j] += next[j - 1];
  for (int j = 1; j <= n + 1; ++j) {
    pl.tp[j] = next[j];
    if (j <= n) pl.tcol[j] = j;
  }
  for (int k = 1; k <= n; ++k)
    for (int e = pl.ap[k]; e < pl.ap[k + 1]; ++e) {
      const int t = next[pl.acol[e]]++;
      pl.trow[t] = pl.arow[k];
      pl.toff[t] = 2u * static_cast<unsigned>(e);
    }
  pl.ok = 1;
  return SPE_OK;
}

// Second pair (-im, re) of the quadruple of a pivot or an L entry whose first pair is (re, im).
static inline void spCompleteQuad(double *v) {
  v[2] = -v[1];
  v[3] = v[0];
}

// A buffer of values laid out as the plan's lu: where its pivots, U and L start.
struct spValueView {
  double *lu, *dg, *uv, *lv;
};

static spValueView spViewValues(const spPlan &pl, double *lu) {
  return {lu, lu + (pl.dg - pl.lu), lu + (pl.uv - pl.lu), lu + (pl.lv - pl.lu)};
}

static spValueView spViewValues(const spPlanCopy &c, double *lu) {
  return {lu, lu + c.dg, lu + c.uv, lu + c.lv};
}

// The steps of a kept elimination as the refactorisation reads them, from a plan or its copy.
struct spSteps {
  int n;
  const int *lp, *up;
  const unsigned *tgt;
};

static spSteps spStepsOf(const spMatrix *m) {
  return {m->n, m->plan.lp, m->plan.up, m->plan.tgt};
}

static spSteps spStepsOf(const spPlanCopy &c) { return {c.n, c.lp.data(), c.up.data(), c.tgt.data()}; }

// Copies the client's values (or, after an ordering, the factors) from the elements into the
// value buffer vv.
static void spGatherValues(const spPlan &pl, const spValueView &vv, int n, int cplx) {
  // Locals: a store through a double pointer could otherwise be taken to change pl.
  double *const dg = vv.dg, *const uv = vv.uv, *const lv = vv.lv;
  spElement *const *del = pl.del, *const *uel = pl.uel, *const *lel = pl.lel;
  const int nu = pl.nu, nl = pl.nl;
  if (cplx) {
    for (int k = 1; k <= n; ++k) spStoreLanes(dg + 4 * k, spLoadLanes(&del[k]->re));
    for (int q = 0; q < nu; ++q) spStoreLanes(uv + 2 * q, spLoadLanes(&uel[q]->re));
    for (int p = 0; p < nl; ++p) spStoreLanes(lv + 4 * p, spLoadLanes(&lel[p]->re));
    return;
  }
  for (int k = 1; k <= n; ++k) {
    dg[4 * k] = del[k]->re;
    dg[4 * k + 1] = 0.0;
  }
  for (int q = 0; q < nu; ++q) {
    uv[2 * q] = uel[q]->re;
    uv[2 * q + 1] = 0.0;
  }
  for (int p = 0; p < nl; ++p) {
    lv[4 * p] = lel[p]->re;
    lv[4 * p + 1] = 0.0;
  }
}

void spLoadPlan(spMatrix *m) {
  const spPlan &pl = m->plan;
  spGatherValues(pl, spViewValues(pl, pl.lu), m->n, m->cplx);
  for (int k = 1; k <= m->n; ++k) spCompleteQuad(pl.dg + 4 * k);
  for (int p = 0; p < pl.nl; ++p) spCompleteQuad(pl.lv + 4 * p);
}

// Complex refactorisation over the steps st, on the values in vv; with el (the plan of the
// matrix) the values are gathered from the elements first and the factors go back into them
// too, else nothing but vv is touched. 0, or the internal index of the first zero pivot.
static int spRefactorComplex(const spSteps &st, const spValueView &vv, const spPlan *el) {
  const int n = st.n;
  const int *lp = st.lp, *up = st.up;
  const bool store = el != nullptr;
  spElement *const *lel = store ? el->lel : nullptr, *const *uel = store ? el->uel : nullptr,
                   *const *del = store ? el->del : nullptr;
  double *const lu = vv.lu, *const dg = vv.dg, *const uv = vv.uv, *const lv = vv.lv;
  if (store) {
    spGatherValues(*el, vv, n, 1);
    // the client's values, kept for the check of the solutions in the order it reads them
    double *const av = el->av;
    spElement *const *ael = el->ael;
    for (int e = 0, na = el->na; e < na; ++e) spStoreLanes(av + 2 * e, spLoadLanes(&ael[e]->re));
  }
  const unsigned *x = st.tgt;
  for (int k = 1; k <= n; ++k) {
    // Quadruples are completed in registers and stored as pairs, so that they are read back
    // from the stores.
    double *d = dg + 4 * k;
    if (spMagnitude(d[0], d[1]) == 0.0) return k;
    double rr, ri;
    spReciprocal(d[0], d[1], &rr, &ri);
    const spLanes r01 = {rr, ri}, r23 = {-ri, rr};  // spCompleteQuad's pairs
    spStoreLanes(d, r01);
    spStoreLanes(d + 2, r23);
    if (store) spStoreLanes(&del[k]->re, r01);
    const int p0 = lp[k], p1 = lp[k + 1];
    for (int p = p0; p < p1; ++p) {
      const spLanes l = spLoadLanes(lv + 4 * p);
      spStoreLanes(lv + 4 * p + 2, spLanes{-l[1], l[0]});
      if (store) spStoreLanes(&lel[p]->re, l);
    }
    // u = x * (pivot k)^-1: per lane xr*rr + xi*(-ri), exactly xr*rr - xi*ri, and xr*ri + xi*rr.
    for (int q = up[k]; q < up[k + 1]; ++q) {
      const spLanes xq = spLoadLanes(uv + 2 * q);
      const spLanes xr = {xq[0], xq[0]}, xi = {xq[1], xq[1]};
      const spLanes u = xr * r01 + xi * r23;
      spStoreLanes(uv + 2 * q, u);
      if (store) spStoreLanes(&uel[q]->re, u);
      // s = s - u*l, per lane s.re - (ur*lr + ui*(-li)), exactly s.re - (ur*lr - ui*li), and
      // s.im - (ur*li + ui*lr).
      const spLanes br = {u[0], u[0]}, bi = {u[1], u[1]};
      // Two at a time: the targets of one step are distinct elements.
      const double *l = lv + 4 * p0;
      const unsigned *end = x + (p1 - p0);
      for (; end - x >= 2; x += 2, l += 8) {
        double *s0 = lu + x[0], *s1 = lu + x[1];
        const spLanes v0 = spLoadLanes(s0) - (br * spLoadLanes(l) + bi * spLoadLanes(l + 2));
        const spLanes v1 = spLoadLanes(s1) - (br * spLoadLanes(l + 4) + bi * spLoadLanes(l + 6));
        spStoreLanes(s0, v0);
        spStoreLanes(s1, v1);
      }
      if (x < end) {
        double *s0 = lu + *x++;
        spStoreLanes(s0, spLoadLanes(s0) - (br * spLoadLanes(l) + bi * spLoadLanes(l + 2)));
      }
    }
  }
  return 0;
}

// Real refactorisation over the plan (real parts only); 0, or the index of the first zero pivot.
static int spRefactorReal(spMatrix *m) {
  const int n = m->n;
  const spPlan &pl = m->plan;
  const int *lp = pl.lp, *up = pl.up;
  spElement *const *lel = pl.lel, *const *uel = pl.uel, *const *del = pl.del;
  double *const lu = pl.lu, *const dg = pl.dg, *const uv = pl.uv, *const lv = pl.lv;
  spGatherValues(pl, spViewValues(pl, pl.lu), n, 0);
  const unsigned *x = pl.tgt;
  for (int k = 1; k <= n; ++k) {
    if (dg[4 * k] == 0.0) return k;
    dg[4 * k] = del[k]->re = 1.0 / dg[4 * k];
    const int p0 = lp[k], p1 = lp[k + 1];
    for (int p = p0; p < p1; ++p) lel[p]->re = lv[4 * p];
    for (int q = up[k]; q < up[k + 1]; ++q) {
      const double u = uv[2 * q] * dg[4 * k];
      uv[2 * q] = uel[q]->re = u;
      const double *l = lv + 4 * p0;
      for (const unsigned *end = x + (p1 - p0); x < end; ++x, l += 4) lu[*x] -= u * l[0];
    }
  }
  return 0;
}

int spFactor(spMatrix *m) {
  assert(m && m->magic == SP_MAGIC);
  if (m->needorder) return spReorderFactor(m, nullptr, 0.0, 0.0, 1);
  if (!m->plan.ok && spBuildPlan(m) != SPE_OK) {
    m->err = SPE_NOMEM;
    return m->err;
  }
  const int bad = m->cplx ? spRefactorComplex(spStepsOf(m), spViewValues(m->plan, m->plan.lu), &m->plan)
                          : spRefactorReal(m);
  m->plan.avok = m->cplx && !bad;
  if (bad) {
    m->singrow = m->int2ext_row[bad];
    m->singcol = m->int2ext_col[bad];
    m->err = SPE_ZEROPIV;
    return m->err;
  }
  m->isfactored = 1;
  m->err = SPE_OK;
  return SPE_OK;
}

// Makes v hold src[0..n), writing only the entries that differ: where a copy repeats the one
// before, the threads that read it keep their cached lines.
template <typename T>
static void spKeepOrCopy(std::vector<T> *v, const T *src, std::size_t n) {
  if (v->size() != n) {
    v->assign(src, src + n);
    return;
  }
  T *d = v->data();
  for (std::size_t i = 0; i < n; ++i)
    if (d[i] != src[i]) d[i] = src[i];
}

int spHasPlan(const spMatrix *m) { return m->cplx && !m->needorder && m->plan.ok; }

int spCopyPlan(const spMatrix *m, spPlanCopy *c) {
  const spPlan &pl = m->plan;
  if (!spHasPlan(m)) {
    c->n = 0;
    return 0;
  }
  const int n = m->n;
  c->n = n;
  c->nu = pl.nu;
  c->nl = pl.nl;
  c->dg = pl.dg - pl.lu;
  c->uv = pl.uv - pl.lu;
  c->lv = pl.lv - pl.lu;
  spKeepOrCopy(&c->lp, pl.lp, n + 2);
  spKeepOrCopy(&c->up, pl.up, n + 2);
  spKeepOrCopy(&c->ucol, pl.ucol, pl.nu);
  spKeepOrCopy(&c->loff, pl.loff, pl.nl);
  long long updates = 0;
  for (int k = 1; k <= n; ++k)
    updates += (long long)(pl.up[k + 1] - pl.up[k]) * (pl.lp[k + 1] - pl.lp[k]);
  spKeepOrCopy(&c->tgt, pl.tgt, (std::size_t)updates);
  spKeepOrCopy(&c->rowmap, m->int2ext_row, n + 1);
  spKeepOrCopy(&c->colmap, m->int2ext_col, n + 1);
  spKeepOrCopy(&c->ap, pl.ap, n + 2);
  spKeepOrCopy(&c->arow, pl.arow, n + 1);
  spKeepOrCopy(&c->acol, pl.acol, pl.na);
  spKeepOrCopy(&c->aoff, pl.aoff, pl.na);
  return 1;
}

int spValueCount(const spPlanCopy *c) { return c->n ? 2 * (c->n + c->nu + c->nl) : 0; }

int spFactorCount(const spPlanCopy *c) { return c->n ? (int)c->lv + 4 * c->nl : 0; }

int spGatherInto(spMatrix *m, double *values) {
  assert(m && m->magic == SP_MAGIC);
  if (!m->cplx || m->needorder || !m->plan.ok) return 0;
  const spPlan &pl = m->plan;
  spElement *const *del = pl.del, *const *uel = pl.uel, *const *lel = pl.lel;
  const int n = m->n, nu = pl.nu, nl = pl.nl;
  double *v = values;
  for (int k = 1; k <= n; ++k, v += 2) spStoreLanes(v, spLoadLanes(&del[k]->re));
  for (int q = 0; q < nu; ++q, v += 2) spStoreLanes(v, spLoadLanes(&uel[q]->re));
  for (int p = 0; p < nl; ++p, v += 2) spStoreLanes(v, spLoadLanes(&lel[p]->re));
  return 1;
}

// Copies gathered values (spGatherInto's order) into the factor buffer vv, where
// spGatherValues puts them.
static void spPlaceValues(const spPlanCopy &c, const double *values, const spValueView &vv) {
  const double *v = values;
  for (int k = 1; k <= c.n; ++k, v += 2) spStoreLanes(vv.dg + 4 * k, spLoadLanes(v));
  for (int q = 0; q < c.nu; ++q, v += 2) spStoreLanes(vv.uv + 2 * q, spLoadLanes(v));
  for (int p = 0; p < c.nl; ++p, v += 2) spStoreLanes(vv.lv + 4 * p, spLoadLanes(v));
}

int spRefactorInto(const spPlanCopy *c, const double *values, double *factors) {
  const spValueView vv = spViewValues(*c, factors);
  spPlaceValues(*c, values, vv);
  return spRefactorComplex(spStepsOf(*c), vv, nullptr);
}

// The factors of two points in one buffer (spRefactorInto2): each pair of doubles of the one-point
// buffer, the value of one place, is followed by the same pair of the second point, so that the
// offset of every place doubles and the lanes of a 32-byte register hold both points' values of
// it. Pair m of a at 4m, of b at 4m + 2.
static void spPlaceValuesPair(const spPlanCopy &c, const double *va, const double *vb,
                              double *pair) {
  double *const dg = pair + 2 * c.dg, *const uv = pair + 2 * c.uv, *const lv = pair + 2 * c.lv;
  auto put = [&](double *at) {
    spStoreLanes(at, spLoadLanes(va));
    spStoreLanes(at + 2, spLoadLanes(vb));
    va += 2;
    vb += 2;
  };
  for (int k = 1; k <= c.n; ++k) put(dg + 8 * k);
  for (int q = 0; q < c.nu; ++q) put(uv + 4 * q);
  for (int p = 0; p < c.nl; ++p) put(lv + 8 * p);
}

// Two complex refactorisations over the plan in lockstep in the two-point buffer (dg, uv, lv and
// lu where spViewValues has them, offsets doubled): lane by lane the operations of
// spRefactorComplex. False, with the buffer spoilt, when either meets a zero pivot. Quadruples
// are completed in registers and stored whole, so that they are read back from the store.
SP_WIDE_CLONES static bool spRefactorPair(const spSteps &st, double *lu, double *dg, double *uv,
                                          double *lv) {
  const int n = st.n;
  const int *lp = st.lp, *up = st.up;
  const unsigned *x = st.tgt;
  for (int k = 1; k <= n; ++k) {
    double *d = dg + 8 * k;
    if (spMagnitude(d[0], d[1]) == 0.0 || spMagnitude(d[2], d[3]) == 0.0) return false;
    double rar, rai, rbr, rbi;  // the reciprocal pivots of a and b
    spReciprocal(d[0], d[1], &rar, &rai);
    spReciprocal(d[2], d[3], &rbr, &rbi);
    const spQuad r01 = {rar, rai, rbr, rbi}, r23 = SP_QUAD_SECOND(r01);
    SP_QUAD(d) = r01;
    SP_QUAD(d + 4) = r23;
    const int p0 = lp[k], p1 = lp[k + 1];
    for (int p = p0; p < p1; ++p) {
      double *l = lv + 8 * p;
      SP_QUAD(l + 4) = SP_QUAD_SECOND(SP_CQUAD(l));
    }
    for (int q = up[k]; q < up[k + 1]; ++q) {
      const spQuad xq = SP_CQUAD(uv + 4 * q);
      const spQuad u = SP_QUAD_RE(xq) * r01 + SP_QUAD_IM(xq) * r23;
      SP_QUAD(uv + 4 * q) = u;
      const spQuad br = SP_QUAD_RE(u), bi = SP_QUAD_IM(u);
      const double *l = lv + 8 * p0;
      for (const unsigned *end = x + (p1 - p0); x < end; ++x, l += 8) {
        double *s = lu + 2 * (size_t)*x;
        SP_QUAD(s) = SP_CQUAD(s) - (br * SP_CQUAD(l) + bi * SP_CQUAD(l + 4));
      }
    }
  }
  return true;
}

int spRefactorInto2(const spPlanCopy *c, const double *values_a, const double *values_b,
                    double *factors, int *bad_b) {
  spPlaceValuesPair(*c, values_a, values_b, factors);
  if (spRefactorPair(spStepsOf(*c), factors, factors + 2 * c->dg, factors + 2 * c->uv,
                     factors + 2 * c->lv)) {
    *bad_b = 0;
    return 0;
  }
  double *const fb = factors + spFactorCount(c);
  *bad_b = spRefactorInto(c, values_b, fb);
  return spRefactorInto(c, values_a, factors);
}

int spValueSlot(const spMatrix *m, const spElement *e) {
  const spPlan &pl = m->plan;
  if (!pl.ok || !m->cplx || m->needorder) return -1;
  const int n = m->n, r = e->row, c = e->col;
  if (r < 1 || r > n || c < 1 || c > n) return -1;
  // the slot the building of the plan noted, if e is the element there
  const int k = e->slot / 2;
  if (r == c) return k == r - 1 && pl.del[r] == e ? e->slot : -1;
  if (r < c) return k >= n && k < n + pl.nu && pl.uel[k - n] == e ? e->slot : -1;
  return k >= n + pl.nu && k < n + pl.nu + pl.nl && pl.lel[k - n - pl.nu] == e ? e->slot : -1;
}
