// Written forms of a matrix: the matrix file, vector and statistics files, and a printed picture.
// Reads the matrix record only (the picture also allocates two index arrays). The writers write
// into a stream that the caller opened and closes.
//
// Matrix file, lines in order: with header, the warning "Warning : The following matrix is
// factored in to LU form." (only when data is asked and the values are factors), the label, and
// "n<TAB>complex|real"; then one line per element, column by column and down each column, as
// "row<TAB>col" followed with data by "<TAB>%-.15lg" per part; with header the end line
// "0\t0\t0.0\t0.0", "0\t0\t0.0" or "0\t0". Numbers are internal when reordered, else external.
#include <cassert>
#include <cstdio>
#include <cstdlib>

#include "sparse/spmatrix.h"

// 1 when every write to fp so far succeeded and its buffer reaches the file, else 0.
static int spFlushed(std::FILE *fp) { return std::fflush(fp) == 0 && !std::ferror(fp) ? 1 : 0; }

int spWriteMatrix(spMatrix *m, std::FILE *fp, const char *label, int reordered, int data,
                  int header) {
  assert(m && m->magic == SP_MAGIC);
  const bool cplx = m->cplx;
  if (header) {
    if (data && m->isfactored &&
        std::fprintf(fp, "Warning : The following matrix is factored in to LU form.\n") < 0)
      return 0;
    if (std::fprintf(fp, "%s\n", label) < 0) return 0;
    if (std::fprintf(fp, "%d\t%s\n", m->n, cplx ? "complex" : "real") < 0) return 0;
  }
  for (int j = 1; j <= m->n; ++j) {
    const int col = reordered ? j : m->int2ext_col[j];
    for (const spElement *e = m->colhead[j]; e; e = e->cnext) {
      const int row = reordered ? e->row : m->int2ext_row[e->row];
      int r;
      if (!data)
        r = std::fprintf(fp, "%d\t%d\n", row, col);
      else if (cplx)
        r = std::fprintf(fp, "%d\t%d\t%-.15lg\t%-.15lg\n", row, col, e->re, e->im);
      else
        r = std::fprintf(fp, "%d\t%d\t%-.15lg\n", row, col, e->re);
      if (r < 0) return 0;
    }
  }
  if (header) {
    const char *end = !data ? "0\t0\n" : cplx ? "0\t0\t0.0\t0.0\n" : "0\t0\t0.0\n";
    if (std::fputs(end, fp) < 0) return 0;
  }
  return spFlushed(fp);
}

int spWriteVector(spMatrix *m, std::FILE *fp, const double *vec) {
  assert(m && m->magic == SP_MAGIC);
  for (int i = 1; i <= m->n; ++i) {
    const int r = m->cplx ? std::fprintf(fp, "%-.15lg\t%-.15lg\n", vec[2 * i], vec[2 * i + 1])
                          : std::fprintf(fp, "%-.15lg\n", vec[i]);
    if (r < 0) return 0;
  }
  return spFlushed(fp);
}

int spWriteStats(spMatrix *m, std::FILE *fp, const char *label) {
  assert(m && m->magic == SP_MAGIC);
  const int n = m->n;
  double largest = 0.0, smallest = 0.0;
  for (int j = 1; j <= n; ++j) {
    for (const spElement *e = m->colhead[j]; e; e = e->cnext) {
      const double mag = spElementMag(e, m->cplx);
      if (mag > largest) largest = mag;
      if (mag != 0.0 && (smallest == 0.0 || mag < smallest)) smallest = mag;
    }
  }
  if (!m->isfactored) std::fprintf(fp, "Matrix has not been factored.\n");
  std::fprintf(fp, "|||  Starting new matrix  |||\n");
  std::fprintf(fp, "%s\n", label);
  std::fprintf(fp, m->cplx ? "Matrix is complex.\n" : "Matrix is real.\n");
  std::fprintf(fp, "     Size = %d\n", n);
  std::fprintf(fp, "     Initial number of elements = %d\n", m->nelem - m->nfill);
  std::fprintf(fp, "     Initial average number of elements per row = %lf\n",
               static_cast<double>(m->nelem - m->nfill) / n);
  std::fprintf(fp, "     Fill-ins = %d\n", m->nfill);
  std::fprintf(fp, "     Average number of fill-ins per row = %lf%%\n",
               static_cast<double>(m->nfill) / n);
  std::fprintf(fp, "     Total number of elements = %d\n", m->nelem);
  std::fprintf(fp, "     Average number of elements per row = %lf\n",
               static_cast<double>(m->nelem) / n);
  std::fprintf(fp, "     Density = %lf%%\n",
               static_cast<double>(m->nelem) * 100.0 / (static_cast<double>(n) * n));
  std::fprintf(fp, "     Relative Threshold = %e\n", m->relthr);
  std::fprintf(fp, "     Absolute Threshold = %e\n", m->absthr);
  std::fprintf(fp, "     Largest Element = %e\n", largest);
  std::fprintf(fp, "     Smallest Element = %e\n\n\n", smallest);
  return spFlushed(fp);
}

// Element at internal (row, col), or null; walks the column.
static const spElement *spFindElement(const spMatrix *m, int row, int col) {
  for (const spElement *e = m->colhead[col]; e && e->row <= row; e = e->cnext)
    if (e->row == row) return e;
  return nullptr;
}

void spPrintMatrix(spMatrix *m, int reordered, int data, int header) {
  assert(m && m->magic == SP_MAGIC);
  const int n = m->n;
  // prow/pcol: internal index of each printed row and column, in printed order.
  int *prow = static_cast<int *>(std::calloc(n + 1, sizeof(int)));
  int *pcol = static_cast<int *>(std::calloc(n + 1, sizeof(int)));
  if (!prow || !pcol) {
    std::free(prow);
    std::free(pcol);
    m->err = SPE_NOMEM;
    return;
  }
  int nrows = 0, ncols = 0;
  if (reordered) {
    for (int i = 1; i <= n; ++i) prow[++nrows] = pcol[++ncols] = i;
  } else {
    // External order, empty rows and columns left out: mark the internal rows that hold elements.
    int *inrow = static_cast<int *>(std::calloc(n + 1, sizeof(int)));
    int *byext = static_cast<int *>(std::calloc(n + 1, sizeof(int)));
    if (!inrow || !byext) {
      std::free(inrow);
      std::free(byext);
      std::free(prow);
      std::free(pcol);
      m->err = SPE_NOMEM;
      return;
    }
    for (int j = 1; j <= n; ++j)
      for (const spElement *e = m->colhead[j]; e; e = e->cnext) inrow[e->row] = 1;
    for (int i = 1; i <= n; ++i) byext[m->int2ext_row[i]] = i;
    for (int x = 1; x <= n; ++x)
      if (inrow[byext[x]]) prow[++nrows] = byext[x];
    for (int j = 1; j <= n; ++j) byext[m->int2ext_col[j]] = j;
    for (int x = 1; x <= n; ++x)
      if (m->colhead[byext[x]]) pcol[++ncols] = byext[x];
    std::free(inrow);
    std::free(byext);
  }

  if (header) {
    std::printf("MATRIX SUMMARY\n");
    std::printf("Size of matrix = %1u x %1u.\n", static_cast<unsigned>(n), static_cast<unsigned>(n));
    if (reordered && m->isreordered) std::printf("Matrix has been reordered.\n");
    std::printf(m->isfactored ? "Matrix after factorization:\n" : "Matrix before factorization:\n");
  }
  const int width = header ? 75 : 80;
  const int perblock = data ? (width + 1) / 10 : width;
  double largest = 0.0, smallest = -1.0;
  for (int c0 = 1; c0 <= ncols; c0 += perblock) {
    const int c1 = c0 + perblock - 1 < ncols ? c0 + perblock - 1 : ncols;
    if (data) {
      std::printf("    ");
      for (int c = c0; c <= c1; ++c)
        std::printf(" %9d", reordered ? pcol[c] : m->int2ext_col[pcol[c]]);
      std::printf("\n");
    } else {
      std::printf("Columns %1d to %1d.\n", c0, c1);
    }
    for (int r = 1; r <= nrows; ++r) {
      const int irow = prow[r];
      std::printf("%4d", reordered ? irow : m->int2ext_row[irow]);
      if (!data) std::printf(" ");
      for (int c = c0; c <= c1; ++c) {
        const spElement *e = spFindElement(m, irow, pcol[c]);
        if (e) {
          const double mag = spElementMag(e, m->cplx);
          if (mag > largest) largest = mag;
          if (smallest < 0.0 || mag < smallest) smallest = mag;
        }
        if (!data)
          std::putchar(e ? 'x' : '.');
        else if (e)
          std::printf(" %9.3lg", e->re);
        else
          std::printf("       ...");
      }
      std::printf("\n");
      if (data && m->cplx) {
        std::printf("    ");
        for (int c = c0; c <= c1; ++c) {
          const spElement *e = spFindElement(m, irow, pcol[c]);
          if (e)
            std::printf(" %8.2lgj", e->im);
          else
            std::printf("          ");
        }
        std::printf("\n");
      }
    }
    std::printf("\n");
  }
  std::free(prow);
  std::free(pcol);

  if (header) {
    if (smallest < 0.0) smallest = 0.0;
    double dmax = 0.0, dmin = -1.0;
    for (int k = 1; k <= n; ++k) {
      if (!m->diagel[k]) continue;
      const double mag = spElementMag(m->diagel[k], m->cplx);
      if (mag > dmax) dmax = mag;
      if (dmin < 0.0 || mag < dmin) dmin = mag;
    }
    if (dmin < 0.0) dmin = 0.0;
    std::printf("\nLargest element in matrix = %-1.4lg.\n", largest);
    std::printf("Smallest element in matrix = %-1.4lg.\n", smallest);
    if (m->isfactored) {
      std::printf("\nLargest diagonal element = %-1.4lg.\n", dmax);
      std::printf("Smallest diagonal element = %-1.4lg.\n", dmin);
    } else {
      std::printf("\nLargest pivot element = %-1.4lg.\n", dmax);
      std::printf("Smallest pivot element = %-1.4lg.\n", dmin);
    }
    std::printf("\nDensity = %2.2lf%%.\n",
                static_cast<double>(m->nelem) * 100.0 / (static_cast<double>(n) * n));
    if (!m->needorder) std::printf("Number of fill-ins = %1d.\n", m->nfill);
  }
  std::fflush(stdout);
}
