// Refactoring in the kept pivot order (spFactor) over the flat plan of the kept elimination, and
// the building of that plan after an ordering. Reads the element values the client wrote, leaves
// the factors both in the elements and in the plan's value slots (which the solves read).
// Method: left-looking column LU; per column a dense work vector (direct addressing) or updates
// straight into the value slots through precomputed targets (indirect), chosen once per matrix.
#include "spmatrix.h"

#include <cassert>
#include <cstdlib>

void spFreePlan(spMatrix *m) {
  spPlan &pl = m->plan;
  std::free(pl.lp);
  std::free(pl.lrow);
  std::free(pl.lel);
  std::free(pl.up);
  std::free(pl.ucol);
  std::free(pl.uel);
  std::free(pl.ucp);
  std::free(pl.ucrow);
  std::free(pl.ucq);
  std::free(pl.del);
  std::free(pl.ip);
  std::free(pl.itgt);
  std::free(pl.pos);
  std::free(pl.lu);
  pl = spPlan{};
}

// Storage for count entries of size bytes each (at least one, so that null means failure).
static void *spAllocArray(std::size_t count, std::size_t size) {
  return std::malloc(size * (count > 0 ? count : 1));
}

// Chooses per column whether refactoring uses the dense work vector (direct) or the precomputed
// targets (indirect), from Nc elements in the column and No updates it receives. Over the flat
// plan an indirect update costs what a direct one does and saves scattering and gathering the
// column, so direct addressing serves only the columns whose target map would be large.
static void spChoosePartition(spMatrix *m) {
  const spPlan &pl = m->plan;
  for (int j = 1; j <= m->n; ++j) {
    const int nm = pl.ucp[j + 1] - pl.ucp[j];
    const int nc = nm + 1 + pl.lp[j + 1] - pl.lp[j];
    long long no = 0;
    for (int t = pl.ucp[j]; t < pl.ucp[j + 1]; ++t) {
      const int i = pl.ucrow[t];
      no += pl.lp[i + 1] - pl.lp[i];
    }
    m->cdirect[j] = m->rdirect[j] = no > 8LL * nc;
  }
  m->partdone = 1;
}

// Update targets of the indirect columns: for each U entry (i, j) in row order and each L entry
// (r, i), the offset in lu (twice the slot) of (r, j). The structure is closed under elimination,
// so (r, j) exists.
static int spMapIndirect(spMatrix *m) {
  spPlan &pl = m->plan;
  const int n = m->n;
  const int *direct = m->cplx ? m->cdirect : m->rdirect;
  int total = 0;
  for (int j = 1; j <= n; ++j) {
    pl.ip[j] = total;
    if (direct[j]) continue;
    for (int t = pl.ucp[j]; t < pl.ucp[j + 1]; ++t) {
      const int i = pl.ucrow[t];
      total += pl.lp[i + 1] - pl.lp[i];
    }
  }
  pl.ip[n + 1] = total;
  pl.itgt = static_cast<int *>(spAllocArray(total, sizeof(int)));
  if (!pl.itgt) return SPE_NOMEM;
  const int ubase = n + 1, lbase = n + 1 + pl.nu;
  for (int r = 0; r <= n; ++r) pl.pos[r] = -1;
  for (int j = 1; j <= n; ++j) {
    if (direct[j]) continue;
    for (int t = pl.ucp[j]; t < pl.ucp[j + 1]; ++t) pl.pos[pl.ucrow[t]] = ubase + pl.ucq[t];
    pl.pos[j] = j;
    for (int p = pl.lp[j]; p < pl.lp[j + 1]; ++p) pl.pos[pl.lrow[p]] = lbase + p;
    int x = pl.ip[j];
    for (int t = pl.ucp[j]; t < pl.ucp[j + 1]; ++t) {
      const int i = pl.ucrow[t];
      for (int p = pl.lp[i]; p < pl.lp[i + 1]; ++p) {
        assert(pl.pos[pl.lrow[p]] >= 0);
        pl.itgt[x++] = 2 * pl.pos[pl.lrow[p]];
      }
    }
    for (int t = pl.ucp[j]; t < pl.ucp[j + 1]; ++t) pl.pos[pl.ucrow[t]] = -1;
    pl.pos[j] = -1;
    for (int p = pl.lp[j]; p < pl.lp[j + 1]; ++p) pl.pos[pl.lrow[p]] = -1;
  }
  return SPE_OK;
}

int spBuildPlan(spMatrix *m) {
  assert(m->haverows && m->havework);
  const int n = m->n;
  spFreePlan(m);
  spPlan &pl = m->plan;
  int nu = 0, nl = 0;
  for (int j = 1; j <= n; ++j) {
    for (const spElement *e = m->colhead[j]; e; e = e->cnext) {
      if (e->row < j) ++nu;
      if (e->row > j) ++nl;
    }
  }
  pl.nu = nu;
  pl.nl = nl;
  pl.lp = static_cast<int *>(spAllocArray(n + 2, sizeof(int)));
  pl.lrow = static_cast<int *>(spAllocArray(nl, sizeof(int)));
  pl.lel = static_cast<spElement **>(spAllocArray(nl, sizeof(spElement *)));
  pl.up = static_cast<int *>(spAllocArray(n + 2, sizeof(int)));
  pl.ucol = static_cast<int *>(spAllocArray(nu, sizeof(int)));
  pl.uel = static_cast<spElement **>(spAllocArray(nu, sizeof(spElement *)));
  pl.ucp = static_cast<int *>(spAllocArray(n + 2, sizeof(int)));
  pl.ucrow = static_cast<int *>(spAllocArray(nu, sizeof(int)));
  pl.ucq = static_cast<int *>(spAllocArray(nu, sizeof(int)));
  pl.del = static_cast<spElement **>(spAllocArray(n + 1, sizeof(spElement *)));
  pl.ip = static_cast<int *>(spAllocArray(n + 2, sizeof(int)));
  pl.pos = static_cast<int *>(spAllocArray(n + 1, sizeof(int)));
  pl.lu = static_cast<double *>(spAllocArray(2 * (n + 1 + nu + nl), sizeof(double)));
  if (!(pl.lp && pl.lrow && pl.lel && pl.up && pl.ucol && pl.uel && pl.ucp && pl.ucrow && pl.ucq &&
        pl.del && pl.ip && pl.pos && pl.lu)) {
    spFreePlan(m);
    return SPE_NOMEM;
  }

  // L by columns and the diagonal.
  int p = 0;
  pl.lp[0] = 0;
  pl.del[0] = nullptr;
  for (int j = 1; j <= n; ++j) {
    pl.lp[j] = p;
    pl.del[j] = m->diagel[j];
    assert(pl.del[j] && pl.del[j]->row == j && pl.del[j]->col == j);
    for (spElement *e = m->colhead[j]; e; e = e->cnext) {
      if (e->row <= j) continue;
      pl.lrow[p] = e->row;
      pl.lel[p++] = e;
    }
  }
  pl.lp[n + 1] = p;

  // U by rows, then the same entries by columns (rows visited in order keep each column sorted).
  int q = 0;
  pl.up[0] = 0;
  for (int i = 1; i <= n; ++i) {
    pl.up[i] = q;
    for (spElement *e = m->rowhead[i]; e; e = e->rnext) {
      if (e->col <= i) continue;
      pl.ucol[q] = e->col;
      pl.uel[q++] = e;
    }
  }
  pl.up[n + 1] = q;
  for (int j = 0; j <= n + 1; ++j) pl.ucp[j] = 0;
  for (int t = 0; t < nu; ++t) ++pl.ucp[pl.ucol[t] + 1];
  for (int j = 1; j <= n + 1; ++j) pl.ucp[j] += pl.ucp[j - 1];
  for (int j = 0; j <= n; ++j) pl.pos[j] = pl.ucp[j];
  for (int i = 1; i <= n; ++i) {
    for (int t = pl.up[i]; t < pl.up[i + 1]; ++t) {
      const int slot = pl.pos[pl.ucol[t]]++;
      pl.ucrow[slot] = i;
      pl.ucq[slot] = t;
    }
  }

  if (!m->partdone) spChoosePartition(m);
  if (spMapIndirect(m) != SPE_OK) {
    spFreePlan(m);
    return SPE_NOMEM;
  }
  pl.cplx = m->cplx;
  pl.ok = 1;
  return SPE_OK;
}

void spLoadPlan(spMatrix *m) {
  spPlan &pl = m->plan;
  const int n = m->n;
  double *lu = pl.lu;
  double *uv = lu + 2 * (n + 1), *lv = uv + 2 * pl.nu;
  for (int k = 1; k <= n; ++k) {
    lu[2 * k] = pl.del[k]->re;
    lu[2 * k + 1] = pl.del[k]->im;
  }
  for (int q = 0; q < pl.nu; ++q) {
    uv[2 * q] = pl.uel[q]->re;
    uv[2 * q + 1] = pl.uel[q]->im;
  }
  for (int p = 0; p < pl.nl; ++p) {
    lv[2 * p] = pl.lel[p]->re;
    lv[2 * p + 1] = pl.lel[p]->im;
  }
}

// Complex refactorisation over the plan; 0, or the internal index of the first zero pivot.
static int spRefactorComplex(spMatrix *m) {
  const int n = m->n;
  const spPlan &pl = m->plan;
  const int *lp = pl.lp, *lrow = pl.lrow, *ucp = pl.ucp, *ucrow = pl.ucrow, *ucq = pl.ucq;
  const int *ip = pl.ip, *itgt = pl.itgt, *direct = m->cdirect;
  spElement *const *lel = pl.lel, *const *uel = pl.uel, *const *del = pl.del;
  double *const lu = pl.lu;               // slot s at lu[2s], lu[2s+1]
  double *const uv = lu + 2 * (n + 1);    // U entry q
  double *const lv = uv + 2 * pl.nu;      // L entry p
  double *const w = m->work;              // 1-based by internal row
  for (int j = 1; j <= n; ++j) {
    const int t0 = ucp[j], t1 = ucp[j + 1], p0 = lp[j], p1 = lp[j + 1];
    double dr, di;
    if (direct[j]) {
      for (int t = t0; t < t1; ++t) {
        const spElement *e = uel[ucq[t]];
        w[2 * ucrow[t]] = e->re;
        w[2 * ucrow[t] + 1] = e->im;
      }
      w[2 * j] = del[j]->re;
      w[2 * j + 1] = del[j]->im;
      for (int p = p0; p < p1; ++p) {
        w[2 * lrow[p]] = lel[p]->re;
        w[2 * lrow[p] + 1] = lel[p]->im;
      }
      for (int t = t0; t < t1; ++t) {
        const int i = ucrow[t], q = ucq[t];
        const double xr = w[2 * i], xi = w[2 * i + 1], rr = lu[2 * i], ri = lu[2 * i + 1];
        const double ur = xr * rr - xi * ri, ui = xr * ri + xi * rr;
        uv[2 * q] = uel[q]->re = ur;
        uv[2 * q + 1] = uel[q]->im = ui;
        for (int p = lp[i]; p < lp[i + 1]; ++p) {
          const double lr = lv[2 * p], li = lv[2 * p + 1];
          double *s = w + 2 * lrow[p];
          s[0] -= ur * lr - ui * li;
          s[1] -= ur * li + ui * lr;
        }
      }
      dr = w[2 * j];
      di = w[2 * j + 1];
      if (spMagnitude(dr, di) == 0.0) return j;
      for (int p = p0; p < p1; ++p) {
        lv[2 * p] = lel[p]->re = w[2 * lrow[p]];
        lv[2 * p + 1] = lel[p]->im = w[2 * lrow[p] + 1];
      }
    } else {
      for (int t = t0; t < t1; ++t) {
        const int q = ucq[t];
        uv[2 * q] = uel[q]->re;
        uv[2 * q + 1] = uel[q]->im;
      }
      lu[2 * j] = del[j]->re;
      lu[2 * j + 1] = del[j]->im;
      for (int p = p0; p < p1; ++p) {
        lv[2 * p] = lel[p]->re;
        lv[2 * p + 1] = lel[p]->im;
      }
      int x = ip[j];
      for (int t = t0; t < t1; ++t) {
        const int i = ucrow[t], q = ucq[t];
        const double xr = uv[2 * q], xi = uv[2 * q + 1], rr = lu[2 * i], ri = lu[2 * i + 1];
        const double ur = xr * rr - xi * ri, ui = xr * ri + xi * rr;
        uv[2 * q] = uel[q]->re = ur;
        uv[2 * q + 1] = uel[q]->im = ui;
        for (int p = lp[i]; p < lp[i + 1]; ++p) {
          const double lr = lv[2 * p], li = lv[2 * p + 1];
          double *s = lu + itgt[x++];
          s[0] -= ur * lr - ui * li;
          s[1] -= ur * li + ui * lr;
        }
      }
      dr = lu[2 * j];
      di = lu[2 * j + 1];
      if (spMagnitude(dr, di) == 0.0) return j;
      for (int p = p0; p < p1; ++p) {
        lel[p]->re = lv[2 * p];
        lel[p]->im = lv[2 * p + 1];
      }
    }
    double rr, ri;
    spReciprocal(dr, di, &rr, &ri);
    lu[2 * j] = del[j]->re = rr;
    lu[2 * j + 1] = del[j]->im = ri;
  }
  return 0;
}

// Real refactorisation over the plan (real parts only); 0, or the index of the first zero pivot.
static int spRefactorReal(spMatrix *m) {
  const int n = m->n;
  const spPlan &pl = m->plan;
  const int *lp = pl.lp, *lrow = pl.lrow, *ucp = pl.ucp, *ucrow = pl.ucrow, *ucq = pl.ucq;
  const int *ip = pl.ip, *itgt = pl.itgt, *direct = m->rdirect;
  spElement *const *lel = pl.lel, *const *uel = pl.uel, *const *del = pl.del;
  double *const lu = pl.lu;
  double *const uv = lu + 2 * (n + 1);
  double *const lv = uv + 2 * pl.nu;
  double *const w = m->work;
  for (int j = 1; j <= n; ++j) {
    const int t0 = ucp[j], t1 = ucp[j + 1], p0 = lp[j], p1 = lp[j + 1];
    double d;
    if (direct[j]) {
      for (int t = t0; t < t1; ++t) w[2 * ucrow[t]] = uel[ucq[t]]->re;
      w[2 * j] = del[j]->re;
      for (int p = p0; p < p1; ++p) w[2 * lrow[p]] = lel[p]->re;
      for (int t = t0; t < t1; ++t) {
        const int i = ucrow[t], q = ucq[t];
        const double u = w[2 * i] * lu[2 * i];
        uv[2 * q] = uel[q]->re = u;
        for (int p = lp[i]; p < lp[i + 1]; ++p) w[2 * lrow[p]] -= u * lv[2 * p];
      }
      d = w[2 * j];
      if (d == 0.0) return j;
      for (int p = p0; p < p1; ++p) lv[2 * p] = lel[p]->re = w[2 * lrow[p]];
    } else {
      for (int t = t0; t < t1; ++t) uv[2 * ucq[t]] = uel[ucq[t]]->re;
      lu[2 * j] = del[j]->re;
      for (int p = p0; p < p1; ++p) lv[2 * p] = lel[p]->re;
      int x = ip[j];
      for (int t = t0; t < t1; ++t) {
        const int i = ucrow[t], q = ucq[t];
        const double u = uv[2 * q] * lu[2 * i];
        uv[2 * q] = uel[q]->re = u;
        for (int p = lp[i]; p < lp[i + 1]; ++p) lu[itgt[x++]] -= u * lv[2 * p];
      }
      d = lu[2 * j];
      if (d == 0.0) return j;
      for (int p = p0; p < p1; ++p) lel[p]->re = lv[2 * p];
    }
    lu[2 * j] = del[j]->re = 1.0 / d;
  }
  return 0;
}

int spFactor(spMatrix *m) {
  assert(m && m->magic == SP_MAGIC);
  if (m->needorder) return spReorderFactor(m, nullptr, 0.0, 0.0, 1);
  if ((!m->plan.ok || m->plan.cplx != m->cplx) && spBuildPlan(m) != SPE_OK) {
    m->err = SPE_NOMEM;
    return m->err;
  }
  const int bad = m->cplx ? spRefactorComplex(m) : spRefactorReal(m);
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
