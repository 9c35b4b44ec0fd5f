// Sparse matrix structure: creation and release, the element and fill-in pools, lookup and
// insertion of elements, row lists, clearing and removal of fill-ins. Touches only the matrix
// record given; every block the matrix allocates is entered in its allocation list.
#include <cassert>
#include <cstdlib>
#include <new>

#include "sparse/spmatrix.h"

// Every pooled block starts with the link to the previously allocated block; 16 bytes keep the
// payload aligned for doubles and pointers.
constexpr std::size_t SP_POOL_LINK = 16;
constexpr int SP_BLOCK_GROW = 31;  // elements of each block after the first

// Allocates bytes from the system and enters the block in m's allocation list; null on failure.
static void *spPoolAlloc(spMatrix *m, std::size_t bytes) {
  char *raw = static_cast<char *>(std::malloc(SP_POOL_LINK + bytes));
  if (!raw) return nullptr;
  *reinterpret_cast<void **>(raw) = m->pool;
  m->pool = raw;
  return raw + SP_POOL_LINK;
}

// Appends a new fill-in block of count elements to the fill-in block list; false when out of memory.
static bool spAddFillBlock(spMatrix *m, int count) {
  spElement *blk = static_cast<spElement *>(spPoolAlloc(m, sizeof(spElement) * count));
  if (!blk) return false;
  spFillBlock *node = static_cast<spFillBlock *>(spPoolAlloc(m, sizeof(spFillBlock)));
  if (!node) return false;
  node->start = blk;
  node->count = count;
  node->next = nullptr;
  if (m->fbcur)
    m->fbcur->next = node;
  else
    m->fblocks = node;
  m->fbcur = node;
  m->ffree = blk;
  m->nffree = count;
  return true;
}

spMatrix *spNewMatrix(int size, int complex, int *err) {
  if (err) *err = SPE_OK;
  if (size <= 0) {
    if (err) *err = SPE_BADSIZE;
    return nullptr;
  }
  const int nalloc = size > 8 ? size : 8;
  char *raw = static_cast<char *>(std::malloc(SP_POOL_LINK + sizeof(spMatrix)));
  if (!raw) {
    if (err) *err = SPE_NOMEM;
    return nullptr;
  }
  *reinterpret_cast<void **>(raw) = nullptr;
  spMatrix *m = new (raw + SP_POOL_LINK) spMatrix{};
  m->pool = raw;
  m->magic = SP_MAGIC;
  m->cplx = m->wascplx = complex != 0;
  m->needorder = 1;
  m->relthr = SP_DEFAULT_RELTHR;
  m->absthr = 0.0;
  m->n = m->n_ext = size;
  m->nalloc = m->nalloc_ext = nalloc;
  m->maxlower = -1;

  m->diagel = static_cast<spElement **>(std::calloc(nalloc + 1, sizeof(spElement *)));
  m->colhead = static_cast<spElement **>(std::calloc(nalloc + 1, sizeof(spElement *)));
  m->rowhead = static_cast<spElement **>(std::calloc(nalloc + 1, sizeof(spElement *)));
  m->int2ext_col = static_cast<int *>(std::malloc(sizeof(int) * (nalloc + 1)));
  m->int2ext_row = static_cast<int *>(std::malloc(sizeof(int) * (nalloc + 1)));
  bool ok = m->diagel && m->colhead && m->rowhead && m->int2ext_col && m->int2ext_row;
  if (ok) {
    for (int i = 0; i <= nalloc; ++i) m->int2ext_col[i] = m->int2ext_row[i] = i;
    m->efree = static_cast<spElement *>(spPoolAlloc(m, sizeof(spElement) * 8 * nalloc));
    m->nefree = m->efree ? 8 * nalloc : 0;
    ok = m->efree && spAddFillBlock(m, 4 * nalloc);
  }
  if (!ok) {
    spFreeMatrix(m);
    if (err) *err = SPE_NOMEM;
    return nullptr;
  }
  return m;
}

void spFreeMatrix(spMatrix *m) {
  if (!m) return;
  assert(m->magic == SP_MAGIC);
  std::free(m->int2ext_col);
  std::free(m->int2ext_row);
  std::free(m->ext2int_col);
  std::free(m->ext2int_row);
  std::free(m->diagel);
  std::free(m->rowhead);
  std::free(m->colhead);
  std::free(m->mkrow);
  std::free(m->mkcol);
  std::free(m->mkprod);
  std::free(m->work);
  std::free(m->rwork);
  spFreePlan(m);
  // The record itself is the oldest block of the list: read nothing from m after the walk starts.
  void *blk = m->pool;
  while (blk) {
    void *next = *static_cast<void **>(blk);
    std::free(blk);
    blk = next;
  }
}

// An unset element from m's element pool, which grows by SP_BLOCK_GROW when empty; null with
// m->err = SPE_NOMEM when memory runs out.
spElement *spTakeElement(spMatrix *m) {
  if (m->nefree == 0) {
    spElement *blk = static_cast<spElement *>(spPoolAlloc(m, sizeof(spElement) * SP_BLOCK_GROW));
    if (!blk) {
      m->err = SPE_NOMEM;
      return nullptr;
    }
    m->efree = blk;
    m->nefree = SP_BLOCK_GROW;
  }
  --m->nefree;
  return m->efree++;
}

// An unset fill-in: from the block in use, else the next kept block, else a new block of
// SP_BLOCK_GROW; null with m->err = SPE_NOMEM when memory runs out.
spElement *spTakeFillin(spMatrix *m) {
  if (m->nffree == 0) {
    if (m->fbcur && m->fbcur->next) {
      m->fbcur = m->fbcur->next;
      m->ffree = m->fbcur->start;
      m->nffree = m->fbcur->count;
    } else if (!spAddFillBlock(m, SP_BLOCK_GROW)) {
      m->err = SPE_NOMEM;
      return nullptr;
    }
  }
  --m->nffree;
  return m->ffree++;
}

spElement *spInsertElement(spMatrix *m, int row, int col, spElement **place, int fillin) {
  spElement *e;
  if (m->haverows && fillin) {
    e = spTakeFillin(m);
    if (!e) return nullptr;
    ++m->nfill;
  } else {
    e = spTakeElement(m);
    if (!e) return nullptr;
    if (m->haverows) m->needorder = 1;
  }
  e->re = e->im = 0.0;
  e->slot = -2;  // in no plan yet
  e->fill = m->haverows && fillin;
  e->row = row;
  e->col = col;
  e->rnext = nullptr;
  e->tag = nullptr;
  if (row == col) m->diagel[row] = e;
  e->cnext = *place;
  *place = e;
  if (m->haverows) {
    spElement **link = &m->rowhead[row];
    while (*link && (*link)->col < col) link = &(*link)->rnext;
    e->rnext = *link;
    *link = e;
  }
  ++m->nelem;
  m->plan.ok = 0;
  return e;
}

spElement *spSeekInColumn(spMatrix *m, spElement **place, int row, int col, int create) {
  while (*place && (*place)->row < row) place = &(*place)->cnext;
  if (*place && (*place)->row == row) return *place;
  if (!create) return nullptr;
  return spInsertElement(m, row, col, place, 0);
}

spElement *spElementAt(spMatrix *m, int row, int col) {
  assert(m && m->magic == SP_MAGIC);
  if (row < 0 || col < 0 || row > m->n || col > m->n) {
    m->err = SPE_BADSIZE;
    return nullptr;
  }
  if (row == 0 || col == 0) return &m->dummy;
  if (row == col && m->diagel[row]) return m->diagel[row];
  return spSeekInColumn(m, &m->colhead[col], row, col, 1);
}

void spLinkRowLists(spMatrix *m) {
  const int n = m->n;
  for (int i = 1; i <= n; ++i) m->rowhead[i] = nullptr;
  // Columns from the last: pushing onto the front leaves every row sorted by column.
  for (int col = n; col >= 1; --col) {
    for (spElement *e = m->colhead[col]; e; e = e->cnext) {
      e->col = col;
      e->rnext = m->rowhead[e->row];
      m->rowhead[e->row] = e;
    }
  }
  m->haverows = 1;
}

int spAllocWork(spMatrix *m) {
  const int n = m->n;
  if (!m->mkrow) m->mkrow = static_cast<int *>(std::calloc(n + 1, sizeof(int)));
  if (!m->mkcol) m->mkcol = static_cast<int *>(std::calloc(n + 1, sizeof(int)));
  if (!m->mkprod) m->mkprod = static_cast<int *>(std::calloc(n + 2, sizeof(int)));
  if (!m->work) m->work = static_cast<double *>(std::calloc(2 * (n + 1), sizeof(double)));
  if (!m->rwork)
    m->rwork = static_cast<double *>(std::calloc(spRefineWorkCount(n), sizeof(double)));
  if (!(m->mkrow && m->mkcol && m->mkprod && m->work && m->rwork)) {
    m->err = SPE_NOMEM;
    return SPE_NOMEM;
  }
  m->havework = 1;
  return SPE_OK;
}

void spZeroMatrix(spMatrix *m) {
  assert(m && m->magic == SP_MAGIC);
  const bool both = m->cplx || m->wascplx;
  const spPlan &pl = m->plan;
  if (pl.ok) {
    // After an ordering every element is a diagonal, U or L element of the plan: no list walk.
    const int n = m->n;
    for (int k = 1; k <= n; ++k) {
      pl.del[k]->re = 0.0;
      if (both) pl.del[k]->im = 0.0;
    }
    for (int q = 0; q < pl.nu; ++q) {
      pl.uel[q]->re = 0.0;
      if (both) pl.uel[q]->im = 0.0;
    }
    for (int p = 0; p < pl.nl; ++p) {
      pl.lel[p]->re = 0.0;
      if (both) pl.lel[p]->im = 0.0;
    }
  } else {
    for (int col = 1; col <= m->n; ++col) {
      for (spElement *e = m->colhead[col]; e; e = e->cnext) {
        e->re = 0.0;
        if (both) e->im = 0.0;
      }
    }
  }
  m->dummy.re = m->dummy.im = 0.0;
  m->err = SPE_OK;
  m->isfactored = 0;
  m->singrow = m->singcol = 0;
  m->wascplx = m->cplx;
}

// Unlinks every element marked with row 0 from the lists threaded through next, whose heads are
// head[1..n].
static void spUnlinkMarked(spElement **head, int n, spElement *spElement::*next) {
  for (int i = 1; i <= n; ++i) {
    spElement **link = &head[i];
    while (*link) {
      if ((*link)->row == 0)
        *link = (*link)->*next;
      else
        link = &((*link)->*next);
    }
  }
}

void spRemoveFillins(spMatrix *m) {
  assert(m && m->magic == SP_MAGIC);
  if (m->nfill == 0) return;
  const int n = m->n;
  m->needorder = 1;
  m->nelem -= m->nfill;
  m->nfill = 0;
  m->plan.ok = 0;
  // the fill-ins taken: all of the blocks before the one in use, and those handed out of it
  for (spFillBlock *b = m->fblocks; b; b = b->next) {
    const int used = b == m->fbcur ? b->count - m->nffree : b->count;
    for (int i = 0; i < used; ++i) b->start[i].row = 0;
    if (b == m->fbcur) break;
  }
  m->fbcur = m->fblocks;
  m->ffree = m->fbcur->start;
  m->nffree = m->fbcur->count;
  for (int col = 1; col <= n; ++col)
    if (m->diagel[col] && m->diagel[col]->row == 0) m->diagel[col] = nullptr;
  spUnlinkMarked(m->colhead, n, &spElement::cnext);
  spUnlinkMarked(m->rowhead, n, &spElement::rnext);
}
