// Markowitz ordering with LU factorisation in place (spReorderFactor), the kept-order pass with its
// relative pivot test, and the twin preorder of modified-nodal equations (spPreorderTwins).
// Works on the element lists of the matrix record; builds the flat plan when an ordering completes.
// Method: Markowitz (1957) pivoting under a relative and an absolute threshold, diagonal first.
#include <algorithm>
#include <cassert>
#include <climits>
#include <cstdio>
#include <utility>
#include <vector>

#include "sparse/spmatrix.h"

// Markowitz product of a row count and a column count, capped below 2^31.
static inline int spProduct(int r, int c) {
  if ((r > SP_LARGEST_SHORT && c != 0) || (c > SP_LARGEST_SHORT && r != 0)) {
    const double fp = static_cast<double>(r) * c;
    return fp >= SP_LARGEST_PRODUCT ? SP_LARGEST_PRODUCT : static_cast<int>(fp);
  }
  return r * c;
}

// Largest magnitude in the column of e, rows k and beyond, e itself left out (0 when none).
static double spLargestOther(const spMatrix *m, const spElement *e, int k) {
  double big = 0.0;
  for (const spElement *x = m->colhead[e->col]; x; x = x->cnext) {
    if (x->row < k || x == e) continue;
    const double mag = spElementMag(x, m->cplx);
    if (mag > big) big = mag;
  }
  return big;
}

// A pivot candidate is acceptable above the absolute threshold and above relthr times the largest
// other element of its column (rows k and beyond).
static bool spAcceptable(const spMatrix *m, const spElement *e, int k) {
  const double mag = spElementMag(e, m->cplx);
  return mag > m->absthr && mag > m->relthr * spLargestOther(m, e, k);
}

// First element of column col in rows k and beyond other than row skip (skip 0: none left out).
static spElement *spFirstInColumn(const spMatrix *m, int col, int k, int skip) {
  for (spElement *e = m->colhead[col]; e; e = e->cnext)
    if (e->row >= k && e->row != skip) return e;
  return nullptr;
}

// First element of row row in columns k and beyond other than column skip.
static spElement *spFirstInRow(const spMatrix *m, int row, int k, int skip) {
  for (spElement *e = m->rowhead[row]; e; e = e->rnext)
    if (e->col >= k && e->col != skip) return e;
  return nullptr;
}

// Markowitz counts and products of rows and columns k..n; rhs (by external row) adds one to the
// count of each row whose entry is nonzero.
static void spCountMarkowitz(spMatrix *m, const double *rhs, int k) {
  const int n = m->n;
  int *mkrow = m->mkrow, *mkcol = m->mkcol, *mkprod = m->mkprod;
  for (int i = k; i <= n; ++i) {
    int cnt = -1;
    for (const spElement *e = m->rowhead[i]; e; e = e->rnext)
      if (e->col >= k) ++cnt;
    if (rhs) {
      const int ext = m->int2ext_row[i];
      if (m->cplx ? (rhs[2 * ext] != 0.0 || rhs[2 * ext + 1] != 0.0) : rhs[ext] != 0.0) ++cnt;
    }
    mkrow[i] = cnt;
    cnt = -1;
    for (const spElement *e = m->colhead[i]; e; e = e->cnext)
      if (e->row >= k) ++cnt;
    mkcol[i] = cnt;
  }
  m->nsingle = 0;
  for (int i = k; i <= n; ++i) {
    mkprod[i] = spProduct(mkrow[i], mkcol[i]);
    if (mkprod[i] == 0) ++m->nsingle;
  }
  m->maxlower = -1;
}

// Singleton search: products scanned from slot n+1 (standing for k) down to k, at most as many
// zeros as there are singletons.
static spElement *spSearchSingletons(spMatrix *m, int k) {
  const int n = m->n;
  int *mkprod = m->mkprod;
  mkprod[n + 1] = mkprod[k];
  mkprod[k - 1] = 0;  // sentinel: ends the scan below k
  int left = m->nsingle--;
  int slot = n + 2;
  while (left-- > 0) {
    while (mkprod[--slot] != 0) {
    }
    if (slot < k) break;
    const int i = slot == n + 1 ? k : slot;
    spElement *d = m->diagel[i];
    if (d) {
      if (spAcceptable(m, d, k)) return d;
      continue;
    }
    if (m->mkcol[i] == 0) {
      spElement *e = spFirstInColumn(m, i, k, 0);
      if (e && spAcceptable(m, e, k)) return e;
      if (m->mkrow[i] != 0) continue;
    }
    spElement *e = spFirstInRow(m, i, k, 0);
    if (e && spAcceptable(m, e, k)) return e;
  }
  ++m->nsingle;
  return nullptr;
}

// Quick diagonal search: the diagonal of smallest product (k first, then n down to k+1); a
// product-1 diagonal with a symmetric pair of smaller neighbours is taken at once.
static spElement *spSearchQuickDiagonal(spMatrix *m, int k) {
  const int n = m->n;
  const int *mkprod = m->mkprod;
  m->mkprod[n + 1] = mkprod[k];
  m->mkprod[k - 1] = -1;
  int minprod = SP_LARGEST_PRODUCT;
  spElement *best = nullptr;
  for (int slot = n + 1; slot > k; --slot) {
    const int i = slot == n + 1 ? k : slot;
    if (mkprod[slot] >= minprod) continue;
    spElement *d = m->diagel[i];
    if (!d) continue;
    const double mag = spElementMag(d, m->cplx);
    if (mag <= m->absthr) continue;
    if (mkprod[slot] == 1) {
      spElement *orow = d->rnext, *ocol = d->cnext;
      if (!orow && !ocol) {
        orow = spFirstInRow(m, i, k, i);
        ocol = spFirstInColumn(m, i, k, i);
      }
      if (orow && ocol && orow->col == ocol->row) {
        const double mr = spElementMag(orow, m->cplx), mc = spElementMag(ocol, m->cplx);
        if (mag >= (mr > mc ? mr : mc)) return d;
      }
    }
    best = d;
    minprod = mkprod[slot];
  }
  if (best && spElementMag(best, m->cplx) > m->relthr * spLargestOther(m, best, k)) return best;
  return nullptr;
}

// Keeps the better of two candidates of a Markowitz search: a smaller product wins; an equal
// product is a tie, won by the smaller ratio. True when the ties reach 5 times the product.
struct spChoice {
  spElement *e = nullptr;
  int prod = SP_LARGEST_PRODUCT;
  double ratio = 0.0;
  long long ties = 0;
};
// Offers e (Markowitz product prod, ratio largest other of its column / |e|) to ch; true when
// the search may stop.
static bool spConsider(spChoice *ch, spElement *e, int prod, double ratio) {
  if (!ch->e || prod < ch->prod) {
    *ch = spChoice{e, prod, ratio, 0};
    return false;
  }
  ++ch->ties;
  if (ratio < ch->ratio) {
    ch->e = e;
    ch->ratio = ratio;
  }
  return ch->ties >= 5LL * ch->prod;
}

// Diagonal search: acceptable diagonals ranked by product, ties by largest-other/magnitude.
static spElement *spSearchDiagonal(spMatrix *m, int k) {
  const int n = m->n;
  const int *mkprod = m->mkprod;
  spChoice ch;
  for (int slot = n + 1; slot > k; --slot) {
    const int i = slot == n + 1 ? k : slot;
    if (mkprod[slot] > ch.prod) continue;
    spElement *d = m->diagel[i];
    if (!d) continue;
    const double mag = spElementMag(d, m->cplx);
    const double other = spLargestOther(m, d, k);
    if (!(mag > m->absthr && mag > m->relthr * other)) continue;
    if (spConsider(&ch, d, mkprod[slot], other / mag)) break;
  }
  return ch.e;
}

// Search of the entire remaining submatrix; with no acceptable element the largest one is taken
// (SPE_SMALLPIV), and with every element zero there is no pivot (SPE_SINGULAR).
static spElement *spSearchEntire(spMatrix *m, int k) {
  const int n = m->n;
  spChoice ch;
  double largest = 0.0;
  spElement *plargest = nullptr;
  for (int c = k; c <= n; ++c) {
    spElement *first = spFirstInColumn(m, c, k, 0);
    double colmax = 0.0;
    for (const spElement *e = first; e; e = e->cnext) {
      const double mag = spElementMag(e, m->cplx);
      if (mag > colmax) colmax = mag;
    }
    if (colmax == 0.0) continue;
    for (spElement *e = first; e; e = e->cnext) {
      const double mag = spElementMag(e, m->cplx);
      if (mag > largest) {
        largest = mag;
        plargest = e;
      }
      const int prod = spProduct(m->mkrow[e->row], m->mkcol[c]);
      if (prod <= ch.prod && mag > m->relthr * colmax && mag > m->absthr)
        if (spConsider(&ch, e, prod, colmax / mag)) return ch.e;
    }
  }
  if (ch.e) return ch.e;
  if (largest == 0.0) {
    m->err = SPE_SINGULAR;
    return nullptr;
  }
  m->err = SPE_SMALLPIV;
  return plargest;
}

// Pivot of step k: a singleton, else with diagpiv a diagonal, else the entire search; sets
// m->pivmeth. Null with SPE_SINGULAR when all is zero; the largest, SPE_SMALLPIV, when none passes.
static spElement *spSearchPivot(spMatrix *m, int k, int diagpiv) {
  spElement *p;
  if (m->nsingle > 0 && (p = spSearchSingletons(m, k))) {
    m->pivmeth = 's';
    return p;
  }
  if (diagpiv) {
    if ((p = spSearchQuickDiagonal(m, k))) {
      m->pivmeth = 'q';
      return p;
    }
    if ((p = spSearchDiagonal(m, k))) {
      m->pivmeth = 'd';
      return p;
    }
  }
  m->pivmeth = 'e';
  return spSearchEntire(m, k);
}

// Exchanges lines i and j, rows or columns: `next` threads the lines being exchanged (rnext for
// rows), `cross` threads the crossing lists that are relinked (cnext for rows); `idx` is the line
// number field that changes (row) and `pos` the position along a line (col). Every crossing list
// stays sorted.
static void spExchangeLines(spElement **crosshead, spElement *a, spElement *b, int i, int j,
                            spElement *spElement::*next, spElement *spElement::*cross,
                            int spElement::*idx, int spElement::*pos) {
  while (a || b) {
    const int pa = a ? a->*pos : INT_MAX, pb = b ? b->*pos : INT_MAX;
    spElement **link = &crosshead[pa < pb ? pa : pb];
    while ((*link)->*idx < i) link = &((*link)->*cross);
    if (pa < pb) {
      // a alone: moves down from place i to place j of its crossing list.
      spElement *an = a->*next;
      *link = a->*cross;
      while (*link && (*link)->*idx < j) link = &((*link)->*cross);
      a->*cross = *link;
      *link = a;
      a->*idx = j;
      a = an;
    } else if (pb < pa) {
      // b alone: moves up to place i, which link addresses.
      spElement *bn = b->*next;
      spElement **lb = link;
      while (*lb != b) lb = &((*lb)->*cross);
      *lb = b->*cross;
      b->*cross = *link;
      *link = b;
      b->*idx = i;
      b = bn;
    } else {
      spElement *an = a->*next, *bn = b->*next;
      if (a->*cross == b) {
        *link = b;
        a->*cross = b->*cross;
        b->*cross = a;
      } else {
        spElement **lb = &(a->*cross);
        while (*lb != b) lb = &((*lb)->*cross);
        spElement *ac = a->*cross, *bc = b->*cross;
        *link = b;
        b->*cross = ac;
        *lb = a;
        a->*cross = bc;
      }
      a->*idx = j;
      b->*idx = i;
      a = an;
      b = bn;
    }
  }
}

// Exchanges internal rows i and j with their lists, Markowitz row counts and external numbers.
static void spSwapRows(spMatrix *m, int i, int j) {
  if (i == j) return;
  if (i > j) std::swap(i, j);
  spExchangeLines(m->colhead, m->rowhead[i], m->rowhead[j], i, j, &spElement::rnext,
                  &spElement::cnext, &spElement::row, &spElement::col);
  std::swap(m->rowhead[i], m->rowhead[j]);
  if (m->havework) std::swap(m->mkrow[i], m->mkrow[j]);
  std::swap(m->int2ext_row[i], m->int2ext_row[j]);
  m->plan.ok = 0;
}

// Exchanges internal columns i and j likewise.
static void spSwapColumns(spMatrix *m, int i, int j) {
  if (i == j) return;
  if (i > j) std::swap(i, j);
  spExchangeLines(m->rowhead, m->colhead[i], m->colhead[j], i, j, &spElement::cnext,
                  &spElement::rnext, &spElement::col, &spElement::row);
  std::swap(m->colhead[i], m->colhead[j]);
  if (m->havework) std::swap(m->mkcol[i], m->mkcol[j]);
  std::swap(m->int2ext_col[i], m->int2ext_col[j]);
  m->plan.ok = 0;
}

// Recomputes the product of index i and moves the singleton count when its zero-ness changed.
static void spReproduct(spMatrix *m, int i, int old) {
  const int p = spProduct(m->mkrow[i], m->mkcol[i]);
  m->mkprod[i] = p;
  if (old == 0 && p != 0) --m->nsingle;
  if (old != 0 && p == 0) ++m->nsingle;
}

// Brings the pivot at internal (r, c) to (k, k), keeping the Markowitz numbers and diagonals.
static void spExchangePivot(spMatrix *m, spElement *piv, int k) {
  const int r = piv->row, c = piv->col;
  m->pivrow = r;
  m->pivcol = c;
  if (r == k && c == k) return;
  int *mkprod = m->mkprod;
  if (r == c) {
    spSwapRows(m, k, r);
    spSwapColumns(m, k, r);
    std::swap(mkprod[k], mkprod[r]);
    std::swap(m->diagel[k], m->diagel[r]);
    return;
  }
  const int oldk = mkprod[k], oldr = mkprod[r], oldc = mkprod[c];
  if (r != k) {
    spSwapRows(m, k, r);
    m->oddswap ^= 1;
    spReproduct(m, r, oldr);
  }
  if (c != k) {
    spSwapColumns(m, k, c);
    m->oddswap ^= 1;
    spReproduct(m, c, oldc);
    m->diagel[c] = spSeekInColumn(m, &m->colhead[c], c, c, 0);
  }
  if (r != k) m->diagel[r] = spSeekInColumn(m, &m->colhead[r], r, r, 0);
  m->diagel[k] = spSeekInColumn(m, &m->colhead[k], k, k, 0);
  spReproduct(m, k, oldk);
}

// Creates the fill-in (r, c) after *place in its column and counts it in row r and column c.
static spElement *spCreateFillin(spMatrix *m, int r, int c, spElement **place) {
  spElement *e = spInsertElement(m, r, c, place, 1);
  if (!e) return nullptr;
  int *mkrow = m->mkrow, *mkcol = m->mkcol;
  if (mkrow[r] == 0 && mkcol[r] != 0) --m->nsingle;
  ++mkrow[r];
  m->mkprod[r] = spProduct(mkrow[r], mkcol[r]);
  if (mkcol[c] == 0 && mkrow[c] != 0) --m->nsingle;
  ++mkcol[c];
  m->mkprod[c] = spProduct(mkrow[c], mkcol[c]);
  return e;
}

// One elimination step with the pivot at (k, k): the pivot becomes its reciprocal, row k right of it
// is scaled by that, and every element of the submatrix below and right is updated s = s - u * l,
// creating fill-ins where the structure has none. Sets SPE_SINGULAR on a zero pivot.
static void spEliminate(spMatrix *m, spElement *piv) {
  const int cplx = m->cplx;
  if (spElementMag(piv, cplx) == 0.0) {
    m->singrow = m->int2ext_row[piv->row];
    m->singcol = m->int2ext_col[piv->col];
    m->err = SPE_SINGULAR;
    return;
  }
  double pr, pi = 0.0;
  if (cplx)
    spReciprocal(piv->re, piv->im, &pr, &pi);
  else
    pr = 1.0 / piv->re;
  piv->re = pr;
  if (cplx) piv->im = pi;
  for (spElement *u = piv->rnext; u; u = u->rnext) {
    if (cplx) {
      const double ur = u->re, ui = u->im;
      u->re = ur * pr - ui * pi;
      u->im = ur * pi + ui * pr;
    } else {
      u->re = u->re * pr;
    }
    spElement *s = u;
    for (const spElement *l = piv->cnext; l; l = l->cnext) {
      const int r = l->row;
      while (s->cnext && s->cnext->row < r) s = s->cnext;
      if (!s->cnext || s->cnext->row != r) {
        if (!spCreateFillin(m, r, u->col, &s->cnext)) {
          m->err = SPE_NOMEM;
          return;
        }
      }
      s = s->cnext;
      if (cplx) {
        s->re -= u->re * l->re - u->im * l->im;
        s->im -= u->re * l->im + u->im * l->re;
      } else {
        s->re -= u->re * l->re;
      }
    }
  }
}

// Markowitz numbers after step k: column k and row k leave the counts of the others.
static void spUpdateMarkowitz(spMatrix *m, const spElement *piv) {
  int *mkrow = m->mkrow, *mkcol = m->mkcol, *mkprod = m->mkprod;
  for (const spElement *l = piv->cnext; l; l = l->cnext) {
    const int r = l->row;
    --mkrow[r];
    mkprod[r] = spProduct(mkrow[r], mkcol[r]);
    if (mkrow[r] == 0) ++m->nsingle;
  }
  for (const spElement *u = piv->rnext; u; u = u->rnext) {
    const int c = u->col;
    --mkcol[c];
    mkprod[c] = spProduct(mkrow[c], mkcol[c]);
    if (mkcol[c] == 0 && mkrow[c] != 0) ++m->nsingle;
  }
}

// The ordering is complete: the order is kept, the factors valid, and the flat plan follows it.
static int spCompleteOrdering(spMatrix *m) {
  m->needorder = 0;
  m->isreordered = 1;
  m->isfactored = 1;
  m->plan.avok = 0;  // the factors are the ordering's: no copy of the values they came from
  if (!m->plan.ok && spBuildPlan(m) != SPE_OK) {
    m->err = SPE_NOMEM;
    return m->err;
  }
  spLoadPlan(m);
  return m->err;
}

int spReorderFactor(spMatrix *m, const double *rhs, double relthr, double absthr, int diagpiv) {
  assert(m && m->magic == SP_MAGIC);
  const int n = m->n;
  m->err = SPE_OK;
  m->plan.avok = 0;
  if (relthr > 0.0 && relthr <= 1.0) m->relthr = relthr;
  if (absthr >= 0.0) m->absthr = absthr;
  int k = 1;
  if (!m->needorder) {
    // The kept order, as long as each pivot passes the relative test against its column.
    assert(m->haverows && m->havework);
    for (; k <= n; ++k) {
      spElement *p = m->diagel[k];
      assert(p);
      double lower = 0.0;
      for (const spElement *l = p->cnext; l; l = l->cnext) {
        const double mag = spElementMag(l, m->cplx);
        if (mag > lower) lower = mag;
      }
      if (!(spElementMag(p, m->cplx) > m->relthr * lower)) {
        std::printf("Reordering,  Step = %1d\n", k);
        break;
      }
      spEliminate(m, p);
      if (m->err >= SPE_ZEROPIV) return m->err;
    }
    if (k > n) return spCompleteOrdering(m);
  } else {
    if (!m->haverows) spLinkRowLists(m);
    if (!m->havework && spAllocWork(m) != SPE_OK) return m->err;
  }

  spCountMarkowitz(m, rhs, k);
  for (; k <= n; ++k) {
    spElement *piv = spSearchPivot(m, k, diagpiv);
    if (!piv) {
      m->singrow = m->int2ext_row[k];
      m->singcol = m->int2ext_col[k];
      m->err = SPE_SINGULAR;
      return m->err;
    }
    spExchangePivot(m, piv, k);
    spEliminate(m, piv);
    if (m->err >= SPE_ZEROPIV) return m->err;
    spUpdateMarkowitz(m, piv);
  }
  return spCompleteOrdering(m);
}

// Counts the twins of column j (at most 2): elements (r, j) and (j, r) whose real parts are +-1.
// The first pair found is returned through t1 (in column j) and t2 (in column r).
static int spCountTwins(spMatrix *m, int j, spElement **t1, spElement **t2) {
  int twins = 0;
  for (spElement *e = m->colhead[j]; e; e = e->cnext) {
    if (std::fabs(e->re) != 1.0) continue;
    const int r = e->row;
    spElement *f = m->colhead[r];
    while (f && f->row < j) f = f->cnext;
    if (!f || f->row != j || std::fabs(f->re) != 1.0) continue;
    e->col = j;
    f->col = r;
    if (++twins == 1) {
      *t1 = e;
      *t2 = f;
    } else {
      break;
    }
  }
  return twins;
}

// Exchanges the columns of a twin pair, making both elements diagonal. Only before the row lists
// exist: the column lists move as a whole.
static void spSwapTwinColumns(spMatrix *m, spElement *t1, spElement *t2) {
  const int j = t1->col, r = t2->col;
  std::swap(m->colhead[j], m->colhead[r]);
  std::swap(m->int2ext_col[j], m->int2ext_col[r]);
  m->diagel[r] = t1;
  m->diagel[j] = t2;
  m->oddswap ^= 1;
  m->plan.ok = 0;
}

void spPreorderTwins(spMatrix *m) {
  assert(m && m->magic == SP_MAGIC);
  if (m->haverows) return;
  const int n = m->n;
  m->isreordered = 1;
  int start = 1;
  bool again;
  do {
    again = false;
    bool swapped = false;
    int noted = 0;
    for (int j = start; j <= n; ++j) {
      if (m->diagel[j]) continue;
      spElement *t1 = nullptr, *t2 = nullptr;
      const int twins = spCountTwins(m, j, &t1, &t2);
      if (twins == 1) {
        spSwapTwinColumns(m, t1, t2);
        swapped = true;
      } else if (twins > 1 && !again) {
        again = true;
        noted = j;
      }
    }
    if (again) {
      if (!swapped) {
        for (int j = noted; j <= n; ++j) {
          if (m->diagel[j]) continue;
          spElement *t1 = nullptr, *t2 = nullptr;
          if (spCountTwins(m, j, &t1, &t2) > 0) spSwapTwinColumns(m, t1, t2);
          break;
        }
      }
      start = noted;
    }
  } while (again);
}

void spSaveOrder(const spMatrix *m, spOrderState *s) {
  assert(m && m->magic == SP_MAGIC && m->haverows);
  const int n = m->n;
  s->n = n;
  s->needorder = m->needorder;
  s->oddswap = m->oddswap;
  s->rowmap.assign(m->int2ext_row, m->int2ext_row + n + 1);
  s->colmap.assign(m->int2ext_col, m->int2ext_col + n + 1);
  // The fill-ins in use are the first nfill of the blocks, in list order (spTakeFillin).
  s->fills.clear();
  int left = m->nfill;
  for (const spFillBlock *b = m->fblocks; b && left > 0; b = b->next)
    for (int i = 0; i < b->count && left > 0; ++i, --left) {
      s->fills.push_back(b->start[i].row);
      s->fills.push_back(b->start[i].col);
    }
}

int spRestoreOrder(spMatrix *m, const spOrderState *s) {
  assert(m && m->magic == SP_MAGIC);
  const int n = m->n;
  if (s->n != n || !m->haverows) return SPE_BADSIZE;
  spRemoveFillins(m);
  // Every element moves to the internal place of its external row and column under s, then
  // the lists are linked anew, sorted as the exchanges keep them.
  std::vector<int> rowto(n + 1), colto(n + 1);
  for (int i = 1; i <= n; ++i) {
    rowto[s->rowmap[i]] = i;
    colto[s->colmap[i]] = i;
  }
  std::vector<spElement *> all;
  all.reserve(m->nelem);
  for (int j = 1; j <= n; ++j)
    for (spElement *e = m->colhead[j]; e; e = e->cnext) {
      e->col = colto[m->int2ext_col[j]];
      all.push_back(e);
    }
  for (spElement *e : all) e->row = rowto[m->int2ext_row[e->row]];
  std::copy(s->rowmap.begin(), s->rowmap.end(), m->int2ext_row);
  std::copy(s->colmap.begin(), s->colmap.end(), m->int2ext_col);
  // Pushing onto the fronts from the largest row (column) on leaves every list sorted.
  std::stable_sort(all.begin(), all.end(), [](const spElement *a, const spElement *b) {
    return a->row != b->row ? a->row > b->row : a->col > b->col;
  });
  for (int i = 1; i <= n; ++i) {
    m->colhead[i] = m->rowhead[i] = nullptr;
    m->diagel[i] = nullptr;
  }
  for (spElement *e : all) {
    e->cnext = m->colhead[e->col];
    m->colhead[e->col] = e;
    if (e->row == e->col) m->diagel[e->row] = e;
  }
  std::stable_sort(all.begin(), all.end(), [](const spElement *a, const spElement *b) {
    return a->col != b->col ? a->col > b->col : a->row > b->row;
  });
  for (spElement *e : all) {
    e->rnext = m->rowhead[e->row];
    m->rowhead[e->row] = e;
  }
  for (std::size_t k = 0; k + 1 < s->fills.size(); k += 2) {
    const int r = s->fills[k], c = s->fills[k + 1];
    spElement **place = &m->colhead[c];
    while (*place && (*place)->row < r) place = &(*place)->cnext;
    if (!spInsertElement(m, r, c, place, 1)) return m->err = SPE_NOMEM;
  }
  m->needorder = s->needorder;
  m->oddswap = s->oddswap;
  m->isfactored = 0;
  m->plan.ok = 0;
  if (!m->needorder && spBuildPlan(m) != SPE_OK) return m->err = SPE_NOMEM;
  return SPE_OK;
}
