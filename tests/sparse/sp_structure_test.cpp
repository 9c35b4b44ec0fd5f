// Structure of the sparse package and its edge cases with closed-form answers: creation, element
// lookup, clearing, fill-in removal, 1 x 1, diagonal, permuted diagonal and singular matrices,
// the matrix and vector files (byte-exact), products, and the further operations.
#include "sparse/spmatrix.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// A matrix freed on every path of a test.
struct Mat {
  spMatrix *m;
  Mat(int n, int complex) {
    int err = -1;
    m = spNewMatrix(n, complex, &err);
    EXPECT_EQ(err, SPE_OK);
  }
  ~Mat() { spFreeMatrix(m); }
  Mat(const Mat &) = delete;
  Mat &operator=(const Mat &) = delete;
  spElement *at(int r, int c, double re, double im = 0.0) {
    spElement *e = spElementAt(m, r, c);
    e->re = re;
    e->im = im;
    return e;
  }
};

// A stream into memory that the writers write into; text() is what they wrote so far.
struct MemText {
  char *buf = nullptr;
  size_t len = 0;
  FILE *fp = open_memstream(&buf, &len);
  MemText() = default;
  MemText(const MemText &) = delete;
  MemText &operator=(const MemText &) = delete;
  std::string text() {
    fflush(fp);
    return std::string(buf, len);
  }
  ~MemText() {
    fclose(fp);
    free(buf);
  }
};

TEST(SparseCreate, SizeBelowOneIsRefusedAndSmallSizesGetEightSlots) {
  for (int size : {0, -1}) {
    int err = -1;
    EXPECT_EQ(spNewMatrix(size, 1, &err), nullptr);
    EXPECT_EQ(err, SPE_BADSIZE);
  }
  for (int size : {1, 7, 8, 9}) {
    Mat a(size, 0);
    EXPECT_EQ(a.m->nalloc, size > 8 ? size : 8);
    EXPECT_EQ(spMatrixSize(a.m), size);
    EXPECT_EQ(a.m->needorder, 1);
    EXPECT_EQ(a.m->relthr, 1e-3);
    EXPECT_EQ(spGetError(a.m), SPE_OK);
  }
  EXPECT_EQ(spGetError(nullptr), SPE_NOMEM);
}

TEST(SparseElements, LookupGivesOneElementPerPlaceAndTheDummyForRowOrColumnZero) {
  Mat a(4, 1);
  spElement *e = spElementAt(a.m, 3, 2);
  EXPECT_EQ(spElementAt(a.m, 3, 2), e);
  EXPECT_EQ(spElementAt(a.m, 2, 2), spElementAt(a.m, 2, 2));
  EXPECT_EQ(spCountElements(a.m), 2);
  spElement *d1 = spElementAt(a.m, 3, 0), *d2 = spElementAt(a.m, 0, 3);
  EXPECT_EQ(d1, d2);
  EXPECT_EQ(spCountElements(a.m), 2);
  d1->re = 5.0;
  d1->im = 6.0;
  spZeroMatrix(a.m);
  EXPECT_EQ(d1->re, 0.0);
  EXPECT_EQ(d1->im, 0.0);

  for (auto rc : {std::pair{5, 1}, std::pair{1, 5}, std::pair{-1, 1}, std::pair{1, -2}}) {
    a.m->err = SPE_OK;
    EXPECT_EQ(spElementAt(a.m, rc.first, rc.second), nullptr);
    EXPECT_EQ(spGetError(a.m), SPE_BADSIZE);
  }
  EXPECT_EQ(spCountElements(a.m), 2);
}

TEST(SparseElements, ListsStaySortedWhateverTheCreationOrder) {
  Mat a(5, 0);
  const int places[][2] = {{4, 2}, {1, 2}, {5, 5}, {3, 2}, {2, 5}, {1, 5}, {5, 2}, {2, 1}, {2, 3}};
  for (const auto &p : places) spElementAt(a.m, p[0], p[1]);
  spLinkRowLists(a.m);
  for (int j = 1; j <= 5; ++j) {
    int last = 0;
    for (const spElement *e = a.m->colhead[j]; e; e = e->cnext) {
      EXPECT_GT(e->row, last);
      EXPECT_EQ(e->col, j);
      last = e->row;
    }
  }
  int count = 0;
  for (int i = 1; i <= 5; ++i) {
    int last = 0;
    for (const spElement *e = a.m->rowhead[i]; e; e = e->rnext, ++count) {
      EXPECT_EQ(e->row, i);
      EXPECT_GT(e->col, last);
      last = e->col;
    }
  }
  EXPECT_EQ(count, 9);
}

TEST(SparseElements, ElementsAndFillinsBeyondTheFirstBlocksComeFromFurtherBlocks) {
  // A full 12 x 12 holds more than the first block's 8 x 12 elements and needs no fill-in.
  const int n = 12;
  Mat a(n, 0);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) a.at(i, j, i == j ? n + 1.0 : 1.0 / (i + j));
  EXPECT_EQ(spCountElements(a.m), n * n);
  EXPECT_EQ(spFactor(a.m), SPE_OK);
  EXPECT_EQ(spCountFillins(a.m), 0);

  // An arrow whose corner (1, 1) is the only pivot passing the relative threshold 0.5 fills the
  // whole 59 x 59 rest: 59 * 58 fill-ins, far beyond the first fill-in block of 4 x 60.
  // x = (1, ..., 1) solves it for b = (100 + 59, 1 + 1e-3, ...).
  const int m = 60;
  Mat b(m, 0);
  b.at(1, 1, 100.0);
  for (int i = 2; i <= m; ++i) {
    b.at(i, 1, 1.0);
    b.at(1, i, 1.0);
    b.at(i, i, 1e-3);
  }
  ASSERT_EQ(spReorderFactor(b.m, nullptr, 0.5, 0.0, 1), SPE_OK);
  EXPECT_EQ(spCountFillins(b.m), (m - 1) * (m - 2));
  EXPECT_EQ(spCountElements(b.m), 3 * m - 2 + (m - 1) * (m - 2));
  std::vector<double> rhs(m + 1, 1.0 + 1e-3), x(m + 1);
  rhs[1] = 100.0 + (m - 1);
  spSolveSystem(b.m, rhs.data(), x.data());
  for (int i = 1; i <= m; ++i) EXPECT_NEAR(x[i], 1.0, 1e-10) << i;
}

TEST(SparseZero, ClearsImaginaryPartsOnlyWhenTheMatrixIsOrWasComplex) {
  Mat a(2, 0);
  spElement *e = a.at(1, 1, 3.0, 7.0);
  spZeroMatrix(a.m);
  EXPECT_EQ(e->re, 0.0);
  EXPECT_EQ(e->im, 7.0);  // a real matrix that was never complex leaves them

  Mat c(2, 1);
  spElement *f = c.at(1, 1, 3.0, 7.0);
  spMakeReal(c.m);
  spZeroMatrix(c.m);  // complex at the last clearing: both parts
  EXPECT_EQ(f->im, 0.0);
  f->im = 2.0;
  spZeroMatrix(c.m);
  EXPECT_EQ(f->im, 2.0);
  EXPECT_EQ(c.m->cplx, 0);
  spMakeComplex(c.m);
  EXPECT_EQ(c.m->cplx, 1);
}

TEST(SparseFillins, RemovalRestoresTheClientElementsAndForcesANewOrder) {
  // The full arrow of 3 orders without fill-in; with tiny (2, 2), (3, 3) and the relative
  // threshold 0.5, the pivot (1, 1) comes first and (2, 3), (3, 2) fill in.
  for (double corner : {1.0, 1e-3}) {
    SCOPED_TRACE(corner);
    Mat a(3, 0);
    // Pointers are taken once: after ordering, numbers given to spElementAt are internal.
    std::vector<std::pair<spElement *, double>> vals;
    vals.push_back({a.at(1, 1, 10.0), 10.0});
    for (int i = 2; i <= 3; ++i) {
      vals.push_back({a.at(1, i, 1.0), 1.0});
      vals.push_back({a.at(i, 1, 1.0), 1.0});
      vals.push_back({a.at(i, i, corner), corner});
    }
    spRemoveFillins(a.m);  // before any ordering: nothing to remove
    EXPECT_EQ(a.m->needorder, 1);
    ASSERT_EQ(spReorderFactor(a.m, nullptr, 0.5, 0.0, 1), SPE_OK);
    const int fills = corner == 1.0 ? 0 : 2;
    EXPECT_EQ(spCountFillins(a.m), fills);
    EXPECT_EQ(spCountElements(a.m), 7 + fills);
    EXPECT_EQ(a.m->needorder, 0);
    spRemoveFillins(a.m);
    EXPECT_EQ(spCountFillins(a.m), 0);
    EXPECT_EQ(spCountElements(a.m), 7);
    EXPECT_EQ(a.m->needorder, fills ? 1 : 0);

    // Refilled, the next spFactor orders again (reusing the fill-in blocks) and solves A 1 = b.
    spZeroMatrix(a.m);
    for (auto &[e, v] : vals) e->re = v;
    ASSERT_EQ(spFactor(a.m), SPE_OK);
    EXPECT_EQ(spCountFillins(a.m), fills);
    std::vector<double> rhs = {0, 12.0, 1.0 + corner, 1.0 + corner}, x(4);
    spSolveSystem(a.m, rhs.data(), x.data());
    for (int i = 1; i <= 3; ++i) EXPECT_NEAR(x[i], 1.0, 1e-13) << i;
  }
}

// Solves a real or complex system given as 1-based pairs; returns x as 1-based (re, im) pairs.
std::vector<double> solvePairs(spMatrix *m, std::vector<double> rhs) {
  const int n = spMatrixSize(m);
  std::vector<double> in(2 * (n + 1)), out(2 * (n + 1));
  for (int i = 1; i <= n; ++i) {
    if (m->cplx) {
      in[2 * i] = rhs[2 * i];
      in[2 * i + 1] = rhs[2 * i + 1];
    } else {
      in[i] = rhs[2 * i];
    }
  }
  spSolveSystem(m, in.data(), out.data());
  std::vector<double> x(2 * (n + 1));
  for (int i = 1; i <= n; ++i) {
    x[2 * i] = m->cplx ? out[2 * i] : out[i];
    x[2 * i + 1] = m->cplx ? out[2 * i + 1] : 0.0;
  }
  return x;
}

TEST(SparseSmall, OneByOneFactorsToItsReciprocalAndFailsOnZero) {
  for (int complex = 0; complex <= 1; ++complex) {
    SCOPED_TRACE(complex ? "complex" : "real");
    Mat a(1, complex);
    spElement *e = a.at(1, 1, 4.0, complex ? 3.0 : 0.0);
    ASSERT_EQ(spFactor(a.m), SPE_OK);
    // 1 / (4 + 3j) = (4 - 3j) / 25
    EXPECT_DOUBLE_EQ(e->re, complex ? 0.16 : 0.25);
    EXPECT_DOUBLE_EQ(e->im, complex ? -0.12 : 0.0);
    std::vector<double> x = solvePairs(a.m, {0, 0, 2.0, 1.0});
    EXPECT_DOUBLE_EQ(x[2], complex ? 0.44 : 0.5);      // (2 + j) / (4 + 3j) = 0.44 - 0.08j
    EXPECT_DOUBLE_EQ(x[3], complex ? -0.08 : 0.0);

    // Zero value: refactoring in the kept order gives 2, a new ordering 3; place (1, 1).
    spZeroMatrix(a.m);
    EXPECT_EQ(spFactor(a.m), SPE_ZEROPIV);
    int r = -1, c = -1;
    spSingularPlace(a.m, &r, &c);
    EXPECT_EQ(r, 1);
    EXPECT_EQ(c, 1);
    EXPECT_EQ(spPivotRatio(a.m), 0.0);

    Mat z(1, complex);
    z.at(1, 1, 0.0);
    EXPECT_EQ(spFactor(z.m), SPE_SINGULAR);
    spSingularPlace(z.m, &r, &c);
    EXPECT_EQ(r, 1);
    EXPECT_EQ(c, 1);
  }
}

TEST(SparsePrint, SummaryHeadLinesFollowEachOther) {
  Mat a(2, 0);
  a.at(1, 1, 2.0);
  a.at(2, 2, 4.0);
  testing::internal::CaptureStdout();
  spPrintMatrix(a.m, 0, 1, 1);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("MATRIX SUMMARY\nSize of matrix = 2 x 2.\n", 0), 0u) << out;
}

TEST(SparseSmall, DiagonalOrdersWithoutExchangeOrFillin) {
  for (int complex = 0; complex <= 1; ++complex) {
    SCOPED_TRACE(complex ? "complex" : "real");
    const int n = 6;
    Mat a(n, complex);
    for (int i = n; i >= 1; --i) a.at(i, i, i, complex ? -1.0 : 0.0);
    ASSERT_EQ(spFactor(a.m), SPE_OK);
    EXPECT_EQ(spCountFillins(a.m), 0);
    for (int i = 1; i <= n; ++i) {
      EXPECT_EQ(a.m->int2ext_row[i], i);
      EXPECT_EQ(a.m->int2ext_col[i], i);
    }
    std::vector<double> rhs(2 * (n + 1));
    for (int i = 1; i <= n; ++i) rhs[2 * i] = 2.0 * i;
    std::vector<double> x = solvePairs(a.m, rhs);
    for (int i = 1; i <= n; ++i) {
      // 2i / (i - j) = 2i (i + j) / (i^2 + 1) when complex
      const double den = complex ? i * i + 1.0 : i;
      EXPECT_NEAR(x[2 * i], complex ? 2.0 * i * i / den : 2.0, 1e-15);
      EXPECT_NEAR(x[2 * i + 1], complex ? 2.0 * i / den : 0.0, 1e-15);
    }
  }
}

TEST(SparseSmall, PermutedDiagonalSolvesInExternalNumbering) {
  const int n = 7, perm[] = {0, 3, 7, 1, 6, 2, 5, 4};  // element (i, perm[i])
  for (int complex = 0; complex <= 1; ++complex) {
    SCOPED_TRACE(complex ? "complex" : "real");
    Mat a(n, complex);
    for (int i = 1; i <= n; ++i) a.at(i, perm[i], 0.5 * i);
    ASSERT_EQ(spFactor(a.m), SPE_OK);
    EXPECT_EQ(spCountFillins(a.m), 0);
    std::vector<double> rhs(2 * (n + 1));
    for (int i = 1; i <= n; ++i) rhs[2 * i] = 1.0 + i;
    std::vector<double> x = solvePairs(a.m, rhs);
    for (int i = 1; i <= n; ++i) EXPECT_DOUBLE_EQ(x[2 * perm[i]], (1.0 + i) / (0.5 * i)) << i;

    // Transposed: x[i] = b[perm[i]] / a_i; the same vector in and out.
    std::vector<double> v(2 * (n + 1));
    for (int i = 1; i <= n; ++i) v[complex ? 2 * i : i] = 1.0 + i;
    spTransposedSolve(a.m, v.data(), v.data());
    for (int i = 1; i <= n; ++i)
      EXPECT_DOUBLE_EQ(v[complex ? 2 * i : i], (1.0 + perm[i]) / (0.5 * i)) << i;
  }
}

TEST(SparseSmall, SingularMatricesGiveCodeThreeAndTheirPlace) {
  struct Case {
    const char *name;
    std::vector<std::array<double, 3>> el;  // row, col, value
    int row, col;
  };
  const Case cases[] = {
      {"zero on the diagonal", {{1, 1, 1.0}, {2, 2, 0.0}, {3, 3, 3.0}}, 2, 2},
      {"rank one", {{1, 1, 1.0}, {1, 2, 2.0}, {2, 1, 2.0}, {2, 2, 4.0}}, 2, 2},
      // Column 2 is empty: after (1, 1) and (2, 3) position 3 holds external row 3, column 2.
      {"empty column", {{1, 1, 1.0}, {2, 1, 1.0}, {3, 3, 2.0}, {2, 3, 1.0}}, 3, 2},
  };
  for (const Case &c : cases) {
    for (int complex = 0; complex <= 1; ++complex) {
      SCOPED_TRACE(std::string(c.name) + (complex ? " complex" : " real"));
      Mat a(3, complex);
      for (const auto &e : c.el) a.at(static_cast<int>(e[0]), static_cast<int>(e[1]), e[2]);
      EXPECT_EQ(spFactor(a.m), SPE_SINGULAR);
      EXPECT_EQ(spGetError(a.m), SPE_SINGULAR);
      int r = 0, col = 0;
      spSingularPlace(a.m, &r, &col);
      EXPECT_EQ(r, c.row);
      EXPECT_EQ(col, c.col);
      EXPECT_EQ(spPivotRatio(a.m), 0.0);
      int err = -1;
      EXPECT_EQ(spConditionEstimate(a.m, 1.0, &err), 0.0);
      EXPECT_EQ(err, SPE_SINGULAR);
    }
  }
}

struct FileCase {
  const char *name;
  int complex, factor, reordered, data, header;
  const char *want;
};

TEST(SparseFile, MatrixFileIsByteExact) {
  // Real: [[2, 1], [4, 3]] factors in place to 1/2, u = 1/2, l = 4, 1/(3 - 2) = 1.
  // Complex: a permuted pair (1, 2) = 2j, (2, 1) = 1/3 + 1e-20j, ordered by exchanging rows.
  const FileCase cases[] = {
      {"real values", 0, 0, 0, 1, 1,
       "TAVO debugging output\n2\treal\n1\t1\t2\n2\t1\t4\n1\t2\t1\n2\t2\t3\n0\t0\t0.0\n"},
      {"real factors", 0, 1, 0, 1, 1,
       "Warning : The following matrix is factored in to LU form.\n"
       "TAVO debugging output\n2\treal\n1\t1\t0.5\n2\t1\t4\n1\t2\t0.5\n2\t2\t1\n0\t0\t0.0\n"},
      {"real structure of factors", 0, 1, 0, 0, 1,
       "TAVO debugging output\n2\treal\n1\t1\n2\t1\n1\t2\n2\t2\n0\t0\n"},
      {"real, no header", 0, 1, 1, 1, 0, "1\t1\t0.5\n2\t1\t4\n1\t2\t0.5\n2\t2\t1\n"},
      {"complex values", 1, 0, 0, 1, 1,
       "TAVO debugging output\n2\tcomplex\n2\t1\t0.333333333333333\t1e-20\n1\t2\t0\t2\n"
       "0\t0\t0.0\t0.0\n"},
      {"complex factors, external", 1, 1, 0, 1, 1,
       "Warning : The following matrix is factored in to LU form.\n"
       "TAVO debugging output\n2\tcomplex\n2\t1\t3\t-9e-20\n1\t2\t0\t-0.5\n0\t0\t0.0\t0.0\n"},
      {"complex factors, internal", 1, 1, 1, 1, 1,
       "Warning : The following matrix is factored in to LU form.\n"
       "TAVO debugging output\n2\tcomplex\n1\t1\t3\t-9e-20\n2\t2\t0\t-0.5\n0\t0\t0.0\t0.0\n"},
  };
  for (const FileCase &c : cases) {
    SCOPED_TRACE(c.name);
    Mat a(2, c.complex);
    if (c.complex) {
      a.at(1, 2, 0.0, 2.0);
      a.at(2, 1, 1.0 / 3.0, 1e-20);
    } else {
      a.at(1, 1, 2.0);
      a.at(2, 1, 4.0);
      a.at(1, 2, 1.0);
      a.at(2, 2, 3.0);
    }
    if (c.factor) {
      ASSERT_EQ(spFactor(a.m), SPE_OK);
    }
    MemText out;
    EXPECT_EQ(spWriteMatrix(a.m, out.fp, "TAVO debugging output", c.reordered, c.data, c.header),
              1);
    EXPECT_EQ(out.text(), c.want);
  }
}

TEST(SparseFile, FailedWritesReturnZeroAndLeaveTheStreamOpen) {
  Mat a(2, 1);
  a.at(1, 1, 1.0, 2.0);
  a.at(2, 2, 3.0, 4.0);
  const std::vector<double> v = {0, 0, 1, 2, 3, 4};
  // /dev/full accepts the open and fails every write that reaches it: each writer says so,
  // however small its text (the buffer is flushed), and leaves the stream to its caller
  FILE *full = fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  EXPECT_EQ(spWriteMatrix(a.m, full, "x", 0, 1, 1), 0);
  clearerr(full);
  EXPECT_EQ(spWriteMatrix(a.m, full, "x", 0, 0, 0), 0);
  clearerr(full);
  EXPECT_EQ(spWriteVector(a.m, full, v.data()), 0);
  clearerr(full);
  EXPECT_EQ(spWriteStats(a.m, full, "x"), 0);
  EXPECT_EQ(fclose(full), 0) << "the stream is still the caller's to close";
}

TEST(SparseFile, VectorFileHasOneLinePerEntry) {
  Mat c(2, 1), r(2, 0);
  const std::vector<double> cv = {0, 0, 0.1, -2, 1.0 / 3.0, 1e300};
  const std::vector<double> rv = {0, 0.25, -1e-7};
  MemText out;
  EXPECT_EQ(spWriteVector(c.m, out.fp, cv.data()), 1);
  EXPECT_EQ(spWriteVector(r.m, out.fp, rv.data()), 1);
  EXPECT_EQ(out.text(), "0.1\t-2\n0.333333333333333\t1e+300\n0.25\n-1e-07\n");
  EXPECT_EQ(spWriteStats(r.m, out.fp, "stats"), 1);
  const std::string all = out.text();
  EXPECT_NE(all.find("Matrix has not been factored.\n|||  Starting new matrix  |||\nstats\n"
                     "Matrix is real.\n     Size = 2\n"),
            std::string::npos);
}

TEST(SparseProducts, MatVecWorksBeforeAnyOrderingAndInExternalNumbering) {
  // A = [[1+j, 2], [0, 3-2j]] gives A x and A^T x in closed form.
  Mat a(2, 1);
  a.at(1, 1, 1.0, 1.0);
  a.at(1, 2, 2.0);
  a.at(2, 2, 3.0, -2.0);
  ASSERT_EQ(a.m->work, nullptr);
  const std::vector<double> x = {0, 0, 1.0, 1.0, 2.0, 0.0};  // (1+j, 2)
  std::vector<double> y(6, -1.0);
  spMatVec(a.m, y.data(), x.data());
  EXPECT_EQ(y[2], 4.0);  // (1+j)^2 + 4 = 4 + 2j
  EXPECT_EQ(y[3], 2.0);
  EXPECT_EQ(y[4], 6.0);  // 2 (3 - 2j)
  EXPECT_EQ(y[5], -4.0);
  spMatVecTransposed(a.m, y.data(), x.data());
  EXPECT_EQ(y[2], 0.0);  // (1+j)^2
  EXPECT_EQ(y[3], 2.0);
  EXPECT_EQ(y[4], 8.0);  // 2 (1+j) + 2 (3-2j) = 8 - 2j
  EXPECT_EQ(y[5], -2.0);

  EXPECT_EQ(spInfNorm(a.m), 5.0);  // row 2: |3| + |-2|
  EXPECT_EQ(spMaxMagnitude(a.m), 5.0);
  ASSERT_EQ(spFactor(a.m), SPE_OK);  // the row lists made by the product do not disturb it
  std::vector<double> s = solvePairs(a.m, {0, 0, 4.0, 2.0, 6.0, -4.0});
  EXPECT_NEAR(s[2], 1.0, 1e-15);
  EXPECT_NEAR(s[3], 1.0, 1e-15);
  EXPECT_NEAR(s[4], 2.0, 1e-15);
  EXPECT_NEAR(s[5], 0.0, 1e-15);
}

TEST(SparseFurther, NormsBoundsAndConditionOfADiagonalMatrix) {
  // diag(1, 4, -8): pivots 1, 4, -8; rcond in the infinity norm = 1 / (8 * 1).
  Mat a(3, 0);
  a.at(1, 1, 1.0);
  a.at(2, 2, 4.0);
  a.at(3, 3, -8.0);
  const double norm = spInfNorm(a.m);
  EXPECT_EQ(norm, 8.0);
  ASSERT_EQ(spFactor(a.m), SPE_OK);
  EXPECT_EQ(spPivotRatio(a.m), 8.0);  // stored 1, 1/4, 1/8
  EXPECT_EQ(spMaxMagnitude(a.m), 8.0);
  int err = -1;
  EXPECT_DOUBLE_EQ(spConditionEstimate(a.m, norm, &err), 0.125);
  EXPECT_EQ(err, SPE_OK);
  // No element left of the diagonal: c = 0, so min(0, 3.01 n) = 0.
  EXPECT_EQ(spRoundoffBound(a.m, -1.0), 0.0);
  EXPECT_EQ(a.m->maxlower, 0);
}

int setTagged(spElement *e, void *tag, int row, int col) {
  e->re = *static_cast<double *>(tag) + 10 * row + col;
  return 0;
}
int refuse(spElement *, void *, int, int) { return 7; }

TEST(SparseFurther, InitValuesZeroesUntaggedAndCallsBackForTagged) {
  Mat a(2, 0);
  double base = 0.5;
  spElement *t = a.at(2, 1, 9.0);
  spElement *u = a.at(1, 1, 9.0);
  spSetElementTag(t, &base);
  EXPECT_EQ(spGetElementTag(t), &base);
  EXPECT_EQ(spInitValues(a.m, setTagged), 0);
  EXPECT_EQ(t->re, 21.5);
  EXPECT_EQ(u->re, 0.0);
  EXPECT_EQ(spInitValues(a.m, refuse), 7);
  EXPECT_EQ(spGetError(a.m), SPE_ZEROPIV);
}

TEST(SparseFurther, PrintedPictureShowsTheStructure) {
  Mat a(3, 0);
  a.at(1, 1, 1.0);
  a.at(3, 1, 2.0);
  a.at(2, 3, 3.0);
  testing::internal::CaptureStdout();
  spPrintMatrix(a.m, 0, 0, 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Columns 1 to 2.\n   1 x.\n   2 .x\n   3 x.\n\n");
}

}  // namespace
