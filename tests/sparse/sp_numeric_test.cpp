// Numbers of the sparse package against dense LAPACK solves (dgesv, zgesv) of the same matrices:
// random matrices through KLU's sequence (factor, refactor with the same values, refactor with
// changed values, a new ordering after removing the fill-ins), the kept-order pass with its
// "Reordering" line, the thresholds, and the twin preorder on a circuit's equations.
#include "sparse/spmatrix.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <complex>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

using cplx = std::complex<double>;

extern "C" {
void dgesv_(const int *n, const int *nrhs, double *a, const int *lda, int *ipiv, double *b,
            const int *ldb, int *info);
void zgesv_(const int *n, const int *nrhs, cplx *a, const int *lda, int *ipiv, cplx *b,
            const int *ldb, int *info);
}

namespace {

struct Entry {
  int row, col;  // 1-based
};

// A matrix given by its pattern and values, real (imaginary parts ignored) or complex.
struct Problem {
  int n = 0;
  std::vector<Entry> pat;
  std::vector<cplx> val;
};

// Dense solution of A x = b (or A^T x = b) by LAPACK; b and x 0-based.
std::vector<cplx> lapackSolve(const Problem &p, bool complex, bool transposed,
                              const std::vector<cplx> &b) {
  const int n = p.n, one = 1;
  int info = 0;
  std::vector<int> ipiv(n);
  std::vector<cplx> a(static_cast<size_t>(n) * n);
  for (size_t e = 0; e < p.pat.size(); ++e) {
    int r = p.pat[e].row - 1, c = p.pat[e].col - 1;
    if (transposed) std::swap(r, c);
    a[static_cast<size_t>(c) * n + r] += p.val[e];
  }
  if (complex) {
    std::vector<cplx> x = b;
    zgesv_(&n, &one, a.data(), &n, ipiv.data(), x.data(), &n, &info);
    EXPECT_EQ(info, 0);
    return x;
  }
  std::vector<double> ar(a.size()), xr(n);
  for (size_t i = 0; i < a.size(); ++i) ar[i] = a[i].real();
  for (int i = 0; i < n; ++i) xr[i] = b[i].real();
  dgesv_(&n, &one, ar.data(), &n, ipiv.data(), xr.data(), &n, &info);
  EXPECT_EQ(info, 0);
  return std::vector<cplx>(xr.begin(), xr.end());
}

// The package's matrix for a problem, with the element pointers taken once.
struct Sparse {
  spMatrix *m = nullptr;
  bool complex = false;
  std::vector<spElement *> el;

  Sparse(const Problem &p, bool cx) : complex(cx) {
    int err = -1;
    m = spNewMatrix(p.n, cx, &err);
    EXPECT_EQ(err, SPE_OK);
    for (const Entry &e : p.pat) el.push_back(spElementAt(m, e.row, e.col));
    fill(p);
  }
  ~Sparse() { spFreeMatrix(m); }
  Sparse(const Sparse &) = delete;
  Sparse &operator=(const Sparse &) = delete;

  // Clears and writes the values through the kept pointers, as a client refills per point.
  void fill(const Problem &p) {
    spZeroMatrix(m);
    for (size_t e = 0; e < el.size(); ++e) {
      el[e]->re += p.val[e].real();
      if (complex) el[e]->im += p.val[e].imag();
    }
  }

  std::vector<cplx> solve(const std::vector<cplx> &b, bool transposed, bool inplace = false) {
    const int n = spMatrixSize(m);
    std::vector<double> in(2 * (n + 1), 0.0), out(2 * (n + 1), -7.0);
    for (int i = 1; i <= n; ++i) {
      if (complex) {
        in[2 * i] = b[i - 1].real();
        in[2 * i + 1] = b[i - 1].imag();
      } else {
        in[i] = b[i - 1].real();
      }
    }
    double *dst = inplace ? in.data() : out.data();
    if (transposed)
      spTransposedSolve(m, in.data(), dst);
    else
      spSolveSystem(m, in.data(), dst);
    std::vector<cplx> x(n);
    for (int i = 1; i <= n; ++i) x[i - 1] = complex ? cplx(dst[2 * i], dst[2 * i + 1]) : dst[i];
    return x;
  }
};

double relDiff(const std::vector<cplx> &x, const std::vector<cplx> &ref) {
  double num = 0.0, den = 0.0;
  for (size_t i = 0; i < x.size(); ++i) {
    num = std::max(num, std::abs(x[i] - ref[i]));
    den = std::max(den, std::abs(ref[i]));
  }
  return den > 0.0 ? num / den : num;
}

std::vector<cplx> randomVector(int n, std::mt19937 &rng) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<cplx> b(n);
  for (cplx &x : b) x = cplx(u(rng), u(rng));
  return b;
}

// Random pattern of the given density plus entries (i, perm(i)) that outweigh the rest of their
// row and column, so that the matrix is regular and well conditioned whatever its size. perm is
// the identity unless permuted. Pivots from these entries keep the growth small; a threshold that
// admits the others (1e-3 admits a pivot a thousand times smaller than its column) may not.
Problem randomProblem(int n, double density, bool permuted, unsigned seed) {
  std::mt19937 rng(seed);
  const double weight = 2.0 + 2.0 * n * density;
  std::uniform_real_distribution<double> u(-1.0, 1.0), coin(0.0, 1.0), heavy(weight, 1.5 * weight);
  std::vector<int> perm(n);
  for (int i = 0; i < n; ++i) perm[i] = i + 1;
  if (permuted) std::shuffle(perm.begin(), perm.end(), rng);
  std::set<std::pair<int, int>> seen;
  Problem p;
  p.n = n;
  for (int i = 1; i <= n; ++i) {
    const double sign = coin(rng) < 0.5 ? -1.0 : 1.0;
    p.pat.push_back({i, perm[i - 1]});
    p.val.push_back(cplx(sign * heavy(rng), u(rng)));
    seen.insert({i, perm[i - 1]});
  }
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j)
      if (coin(rng) < density && seen.insert({i, j}).second) {
        p.pat.push_back({i, j});
        p.val.push_back(cplx(u(rng), u(rng)));
      }
  // Creation order should not matter: shuffle it.
  std::vector<size_t> order(p.pat.size());
  for (size_t e = 0; e < order.size(); ++e) order[e] = e;
  std::shuffle(order.begin(), order.end(), rng);
  Problem q;
  q.n = n;
  for (size_t e : order) {
    q.pat.push_back(p.pat[e]);
    q.val.push_back(p.val[e]);
  }
  return q;
}

// Checks the solve and the transposed solve of the factored matrix against LAPACK.
void expectSolvesMatch(Sparse &s, const Problem &p, std::mt19937 &rng, const char *stage) {
  SCOPED_TRACE(stage);
  const std::vector<cplx> b = randomVector(p.n, rng);
  EXPECT_LE(relDiff(s.solve(b, false), lapackSolve(p, s.complex, false, b)), 1e-10);
  EXPECT_LE(relDiff(s.solve(b, true), lapackSolve(p, s.complex, true, b)), 1e-10);
}

// Heavy entries on a permutation are ordered with the relative threshold 0.1, those on the
// diagonal with the stored default 1e-3 (diagonal pivots are then always acceptable).
struct RandomCase {
  int n;
  double density;
  bool permuted;
};

const RandomCase kRandomCases[] = {
    {1, 1.0, false},    {2, 1.0, true},      {3, 0.5, true},     {5, 0.3, false},
    {8, 1.0, true},     {10, 0.2, false},    {20, 0.1, true},    {40, 0.5, true},
    {40, 0.3, false},   {60, 0.05, true},    {100, 0.02, false}, {100, 0.1, true},
    {200, 0.01, true},  {300, 0.005, false}, {300, 0.02, true},  {300, 0.01, false},
};

TEST(SparseSolve, RandomMatricesFollowLapackThroughFactorRefactorAndReorder) {
  for (const RandomCase &c : kRandomCases) {
    for (int complex = 0; complex <= 1; ++complex) {
      SCOPED_TRACE("n=" + std::to_string(c.n) + " density=" + std::to_string(c.density) +
                   (c.permuted ? " permuted" : "") + (complex ? " complex" : " real"));
      const unsigned seed = 1000u * c.n + static_cast<unsigned>(c.density * 1000) + complex;
      std::mt19937 rng(seed);
      Problem p = randomProblem(c.n, c.density, c.permuted, seed);
      Sparse s(p, complex);

      // Factor: the first ordering (its threshold is kept for the later ones).
      ASSERT_EQ(spReorderFactor(s.m, nullptr, c.permuted ? 0.1 : -1.0, 0.0, 1), SPE_OK);
      expectSolvesMatch(s, p, rng, "first ordering");
      const std::vector<cplx> b = randomVector(p.n, rng);
      const std::vector<cplx> x0 = s.solve(b, false);

      // Refactor with the same values: the kept order repeats the same arithmetic.
      s.fill(p);
      ASSERT_EQ(spFactor(s.m), SPE_OK);
      const std::vector<cplx> x1 = s.solve(b, false);
      EXPECT_EQ(x0, x1);
      EXPECT_EQ(s.solve(b, false, true), x1);
      expectSolvesMatch(s, p, rng, "refactor, same values");

      // Refactor with changed values in the kept order.
      std::uniform_real_distribution<double> scale(0.8, 1.25);
      for (cplx &v : p.val) v *= scale(rng);
      s.fill(p);
      ASSERT_EQ(spFactor(s.m), SPE_OK);
      expectSolvesMatch(s, p, rng, "refactor, changed values");

      // Without fill-ins the next factorisation orders anew, counting the rhs entries.
      const int clients = spCountElements(s.m) - spCountFillins(s.m);
      spRemoveFillins(s.m);
      EXPECT_EQ(spCountFillins(s.m), 0);
      EXPECT_EQ(spCountElements(s.m), clients);
      s.fill(p);
      std::vector<double> rhs(2 * (p.n + 1), 0.0);
      rhs[complex ? 2 : 1] = 1.0;
      ASSERT_EQ(spReorderFactor(s.m, rhs.data(), -1.0, 0.0, 1), SPE_OK);
      expectSolvesMatch(s, p, rng, "new ordering after removing fill-ins");
    }
  }
}

// The bits of every element value (by columns, rows increasing) and of a solution.
std::vector<uint64_t> valueBits(Sparse &s, const std::vector<cplx> &x) {
  std::vector<uint64_t> bits;
  auto add = [&](double v) { bits.push_back(std::bit_cast<uint64_t>(v)); };
  for (int col = 1; col <= spMatrixSize(s.m); ++col) {
    for (const spElement *e = s.m->colhead[col]; e; e = e->cnext) {
      add(e->re);
      if (s.complex) add(e->im);
    }
  }
  for (const cplx &v : x) {
    add(v.real());
    add(v.imag());
  }
  return bits;
}

// spFactor runs the elimination over the flat plan; spReorderFactor in a kept order runs it over
// the element lists (sp_order.cpp). With the same values both must give the same bits in every
// element and the same solutions, signed zeros included: some entries get an exactly zero real
// or imaginary part, so that the complex products meet zero parts (a real matrix ignores them).
TEST(SparseRefactor, FlatEliminationMatchesTheElementListsBitForBit) {
  struct Case {
    int n;
    double density;
    bool permuted;
  };
  const Case cases[] = {{6, 1.0, true},     {30, 0.3, false},  {40, 0.8, true},  {60, 0.1, true},
                        {120, 0.05, false}, {200, 0.02, true}, {300, 0.01, true}};
  for (const Case &c : cases) {
    for (int complex = 0; complex <= 1; ++complex) {
      SCOPED_TRACE("n=" + std::to_string(c.n) + " density=" + std::to_string(c.density) +
                   (complex ? " complex" : " real"));
      const unsigned seed = 77u * c.n + complex;
      std::mt19937 rng(seed);
      Problem p = randomProblem(c.n, c.density, c.permuted, seed);
      Sparse s(p, complex);
      ASSERT_EQ(spReorderFactor(s.m, nullptr, c.permuted ? 0.1 : -1.0, 0.0, 1), SPE_OK);

      // New values in the kept order; the heavy entries (real part 2 or more, the others have
      // parts below 1) and the pivots keep both parts.
      std::uniform_real_distribution<double> scale(0.8, 1.25), coin(0.0, 1.0);
      std::set<const spElement *> pivots;
      for (int k = 1; k <= c.n; ++k) pivots.insert(s.m->diagel[k]);
      for (size_t e = 0; e < p.val.size(); ++e) {
        cplx &v = p.val[e];
        if (std::abs(v.real()) >= 2.0) continue;
        v *= scale(rng);
        const double r = coin(rng);
        if (r > 0.3 || pivots.count(s.el[e])) continue;
        v = r < 0.15 ? cplx(v.real(), 0.0) : cplx(0.0, v.imag());
      }
      const std::vector<cplx> b = randomVector(p.n, rng);

      s.fill(p);
      testing::internal::CaptureStdout();
      // A relative threshold so small that every nonzero kept pivot passes it, as in spFactor.
      ASSERT_EQ(spReorderFactor(s.m, nullptr, 1e-300, 0.0, 1), SPE_OK);
      ASSERT_EQ(testing::internal::GetCapturedStdout(), "");  // the kept order, no new ordering
      const std::vector<uint64_t> lists = valueBits(s, s.solve(b, false));
      const std::vector<uint64_t> listsT = valueBits(s, s.solve(b, true));

      s.fill(p);
      ASSERT_EQ(spFactor(s.m), SPE_OK);
      EXPECT_TRUE(valueBits(s, s.solve(b, false)) == lists);
      EXPECT_TRUE(valueBits(s, s.solve(b, true)) == listsT);
      expectSolvesMatch(s, p, rng, "flat refactor");
    }
  }
}

// Two points refactored and solved in lockstep give, bit for bit, what each gives alone: factors,
// solutions and the index of a zero pivot, whichever of the two meets it. Values as above, with
// exactly zero real or imaginary parts among them. Both work from a copy of the plan, after the
// matrix itself has been ordered anew.
TEST(SparseRefactor, PairsInLockstepGiveTheBitsOfSinglePoints) {
  struct Case {
    int n;
    double density;
    bool permuted;
    int zero;  // 0 none, 1 a zero first pivot in a, 2 in b
  };
  const Case cases[] = {{6, 1.0, true, 0},    {30, 0.3, false, 0}, {40, 0.8, true, 2},
                        {60, 0.1, true, 1},   {120, 0.05, false, 0}, {300, 0.01, true, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE("n=" + std::to_string(c.n) + " zero=" + std::to_string(c.zero));
    const unsigned seed = 91u * c.n;
    std::mt19937 rng(seed);
    Problem p = randomProblem(c.n, c.density, c.permuted, seed);
    Sparse s(p, true);
    ASSERT_EQ(spReorderFactor(s.m, nullptr, c.permuted ? 0.1 : -1.0, 0.0, 1), SPE_OK);
    spPlanCopy plan;
    ASSERT_EQ(spCopyPlan(s.m, &plan), 1);
    const int nv = spValueCount(&plan), nf = spFactorCount(&plan);
    ASSERT_GT(nv, 0);
    std::vector<double> values[2];
    Problem qs[2] = {p, p};
    std::uniform_real_distribution<double> scale(0.8, 1.25), coin(0.0, 1.0);
    for (int pt = 0; pt < 2; ++pt) {
      Problem &q = qs[pt];
      for (size_t e = 0; e < q.val.size(); ++e) {
        cplx &v = q.val[e];
        if (s.el[e] == s.m->diagel[1] && c.zero == pt + 1) v = 0.0;
        if (std::abs(v.real()) >= 2.0) continue;
        v *= scale(rng);
        const double r = coin(rng);
        if (r < 0.1) v = cplx(v.real(), 0.0);
        else if (r < 0.2) v = cplx(0.0, v.imag());
      }
      s.fill(q);
      values[pt].assign(nv, 0.0);
      ASSERT_EQ(spGatherInto(s.m, values[pt].data()), 1);
    }
    const int n = spMatrixSize(s.m);
    // the matrix moves on to another order; the copy keeps the old one
    spRemoveFillins(s.m);
    s.fill(qs[1]);
    ASSERT_LT(spReorderFactor(s.m, nullptr, 1.0, 0.0, 0), SPE_ZEROPIV);
    std::vector<double> rhs(2 * (n + 1), 0.0);
    for (double &x : rhs) x = coin(rng);
    std::vector<double> f1[2], sol1[2], work(2 * (n + 1));
    int bad1[2];
    for (int pt = 0; pt < 2; ++pt) {
      f1[pt].assign(nf, 0.0);
      sol1[pt].assign(2 * (n + 1), 0.0);
      bad1[pt] = spRefactorInto(&plan, values[pt].data(), f1[pt].data());
      if (!bad1[pt]) spSolveInto(&plan, f1[pt].data(), work.data(), rhs.data(), sol1[pt].data());
    }
    EXPECT_EQ(bad1[0], c.zero == 1 ? 1 : 0);
    EXPECT_EQ(bad1[1], c.zero == 2 ? 1 : 0);
    std::vector<double> f2(2 * nf, 0.0), w2(4 * (n + 1));
    int badb = -1;
    const int bada =
        spRefactorInto2(&plan, values[0].data(), values[1].data(), f2.data(), &badb);
    EXPECT_EQ(bada, bad1[0]);
    EXPECT_EQ(badb, bad1[1]);
    if (bada || badb) {
      // each point's own factors, a's in the first half, b's in the second
      if (!bada) {
        EXPECT_EQ(std::memcmp(f2.data(), f1[0].data(), nf * sizeof(double)), 0);
      }
      if (!badb) {
        EXPECT_EQ(std::memcmp(f2.data() + nf, f1[1].data(), nf * sizeof(double)), 0);
      }
      continue;
    }
    // side by side: pair m of a's factors at 4m, of b's at 4m + 2
    std::vector<double> fa(nf), fb(nf);
    for (int m = 0; m < nf / 2; ++m) {
      fa[2 * m] = f2[4 * m];
      fa[2 * m + 1] = f2[4 * m + 1];
      fb[2 * m] = f2[4 * m + 2];
      fb[2 * m + 1] = f2[4 * m + 3];
    }
    EXPECT_EQ(std::memcmp(fa.data(), f1[0].data(), nf * sizeof(double)), 0);
    EXPECT_EQ(std::memcmp(fb.data(), f1[1].data(), nf * sizeof(double)), 0);
    std::vector<double> sa(2 * (n + 1), 0.0), sb(2 * (n + 1), 0.0);
    spSolveInto2(&plan, f2.data(), w2.data(), rhs.data(), sa.data(), sb.data());
    EXPECT_EQ(std::memcmp(sa.data() + 2, sol1[0].data() + 2, 2 * n * sizeof(double)), 0);
    EXPECT_EQ(std::memcmp(sb.data() + 2, sol1[1].data() + 2, 2 * n * sizeof(double)), 0);
    {
      // forward steps that one point skips and the other makes: b's L factors zero and a single
      // 1 on the right, so that below its row only a's work vector fills
      std::vector<double> unit(2 * (n + 1), 0.0), gb = f1[1], g2(2 * nf);
      unit[2 * (1 + (int)(rng() % n))] = 1.0;
      std::fill(gb.begin() + plan.lv, gb.end(), 0.0);
      for (int m = 0; m < nf / 2; ++m) {
        std::copy_n(f1[0].data() + 2 * m, 2, g2.data() + 4 * m);
        std::copy_n(gb.data() + 2 * m, 2, g2.data() + 4 * m + 2);
      }
      std::vector<double> one_a(2 * (n + 1), 0.0), one_b = one_a, two_a = one_a, two_b = one_a;
      spSolveInto(&plan, f1[0].data(), work.data(), unit.data(), one_a.data());
      spSolveInto(&plan, gb.data(), work.data(), unit.data(), one_b.data());
      spSolveInto2(&plan, g2.data(), w2.data(), unit.data(), two_a.data(), two_b.data());
      EXPECT_EQ(std::memcmp(two_a.data() + 2, one_a.data() + 2, 2 * n * sizeof(double)), 0);
      EXPECT_EQ(std::memcmp(two_b.data() + 2, one_b.data() + 2, 2 * n * sizeof(double)), 0);
    }
    // and both follow LAPACK's solution of their own matrix
    std::vector<cplx> b(n), xa(n), xb(n);
    for (int i = 1; i <= n; ++i) {
      b[i - 1] = cplx(rhs[2 * i], rhs[2 * i + 1]);
      xa[i - 1] = cplx(sa[2 * i], sa[2 * i + 1]);
      xb[i - 1] = cplx(sb[2 * i], sb[2 * i + 1]);
    }
    EXPECT_LE(relDiff(xa, lapackSolve(qs[0], true, false, b)), 1e-10);
    EXPECT_LE(relDiff(xb, lapackSolve(qs[1], true, false, b)), 1e-10);
  }
}

// A plan copied over the copy of another order of the same matrix (the copy rewrites only the
// entries that differ) equals a fresh copy of the new order.
TEST(SparseRefactor, CopyOverAnOlderCopyEqualsAFreshCopy) {
  for (int n : {12, 40, 90}) {
    SCOPED_TRACE(n);
    const unsigned seed = 17u * n;
    std::mt19937 rng(seed);
    Problem p = randomProblem(n, 0.2, true, seed);
    Sparse s(p, true);
    ASSERT_EQ(spReorderFactor(s.m, nullptr, -1.0, 0.0, 1), SPE_OK);
    spPlanCopy over;
    ASSERT_EQ(spCopyPlan(s.m, &over), 1);
    const spPlanCopy first = over;
    // other values and a strict threshold: another pivot order
    std::uniform_real_distribution<double> scale(0.01, 100.0);
    for (cplx &v : p.val) v *= scale(rng);
    spRemoveFillins(s.m);
    s.fill(p);
    ASSERT_LT(spReorderFactor(s.m, nullptr, 1.0, 0.0, 0), SPE_ZEROPIV);
    spPlanCopy fresh;
    ASSERT_EQ(spCopyPlan(s.m, &fresh), 1);
    ASSERT_EQ(spCopyPlan(s.m, &over), 1);
    EXPECT_TRUE(first.tgt != fresh.tgt || first.rowmap != fresh.rowmap ||
                first.colmap != fresh.colmap)
        << "the second order is the first";
    EXPECT_EQ(over.n, fresh.n);
    EXPECT_EQ(over.nu, fresh.nu);
    EXPECT_EQ(over.nl, fresh.nl);
    EXPECT_EQ(over.dg, fresh.dg);
    EXPECT_EQ(over.uv, fresh.uv);
    EXPECT_EQ(over.lv, fresh.lv);
    EXPECT_TRUE(over.lp == fresh.lp);
    EXPECT_TRUE(over.up == fresh.up);
    EXPECT_TRUE(over.ucol == fresh.ucol);
    EXPECT_TRUE(over.loff == fresh.loff);
    EXPECT_TRUE(over.tgt == fresh.tgt);
    EXPECT_TRUE(over.rowmap == fresh.rowmap);
    EXPECT_TRUE(over.colmap == fresh.colmap);
  }
}

// A tridiagonal matrix with a dominant diagonal keeps the identity order; a43 chosen large makes
// the kept pivot of step 3 fail the relative test.
Problem tridiagonal(int n, double a43) {
  Problem p;
  p.n = n;
  for (int i = 1; i <= n; ++i) {
    p.pat.push_back({i, i});
    p.val.push_back(cplx(4.0, 0.5));
    if (i > 1) {
      p.pat.push_back({i, i - 1});
      p.val.push_back(i == 4 ? cplx(a43, 0.0) : cplx(1.0, -0.25));
      p.pat.push_back({i - 1, i});
      p.val.push_back(cplx(1.0, 0.25));
    }
  }
  return p;
}

// The internal-to-external maps of m's order.
std::vector<int> orderOf(const spMatrix *m) {
  std::vector<int> o(m->int2ext_row + 1, m->int2ext_row + m->n + 1);
  o.insert(o.end(), m->int2ext_col + 1, m->int2ext_col + m->n + 1);
  return o;
}

// A matrix ordered ahead and brought back to a saved order refactors, and orders anew, bit for
// bit as one that never left it: the same order, fill-ins, factors and solutions, for a kept
// order with fill-ins and for one without (whose next ordering first tries the kept pivots).
TEST(SparseOrderState, RestoredOrderRefactorsAndOrdersAsIfNothingHappened) {
  struct Case {
    int n;
    double density;  // 0: tridiagonal, ordered without fill-ins
  };
  const Case cases[] = {{8, 0.0}, {30, 0.15}, {60, 0.05}, {150, 0.02}};
  for (const Case &c : cases) {
    SCOPED_TRACE("n=" + std::to_string(c.n));
    const unsigned seed = 53u * c.n;
    std::mt19937 rng(seed);
    const Problem p = c.density ? randomProblem(c.n, c.density, true, seed) : tridiagonal(c.n, 1.0);
    // Values of later points: v1 refactored in the kept order, v2 ordered at, and `ahead`, which
    // forces another order: small heavy entries, or a large a43.
    std::uniform_real_distribution<double> scale(0.8, 1.25);
    Problem v1 = p, v2 = p, ahead = c.density ? p : tridiagonal(c.n, 1e3);
    for (size_t e = 0; e < p.val.size(); ++e) {
      v1.val[e] *= scale(rng);
      v2.val[e] *= scale(rng);
      if (c.density && std::abs(p.val[e].real()) >= 2.0) ahead.val[e] *= 1e-4;
    }
    const std::vector<cplx> b = randomVector(p.n, rng);
    auto order_at = [](Sparse &s, const Problem &q) {
      spRemoveFillins(s.m);
      s.fill(q);
      return spReorderFactor(s.m, nullptr, 0.1, 0.0, 1);
    };

    Sparse ref(p, true), back(p, true);
    ASSERT_EQ(spReorderFactor(ref.m, nullptr, 0.1, 0.0, 1), SPE_OK);
    ASSERT_EQ(spReorderFactor(back.m, nullptr, 0.1, 0.0, 1), SPE_OK);
    spOrderState saved;
    spSaveOrder(back.m, &saved);
    const std::vector<int> first = orderOf(back.m);
    const int fills = spCountFillins(back.m);
    EXPECT_EQ(c.density == 0.0, fills == 0);
    testing::internal::CaptureStdout();
    EXPECT_LT(order_at(back, ahead), SPE_ZEROPIV);
    testing::internal::GetCapturedStdout();
    ASSERT_NE(orderOf(back.m), first);  // the test needs another order ahead
    ASSERT_EQ(spRestoreOrder(back.m, &saved), SPE_OK);
    EXPECT_EQ(orderOf(back.m), first);
    EXPECT_EQ(spCountFillins(back.m), fills);

    ref.fill(v1);
    back.fill(v1);
    ASSERT_EQ(spFactor(ref.m), SPE_OK);
    ASSERT_EQ(spFactor(back.m), SPE_OK);
    EXPECT_TRUE(valueBits(back, back.solve(b, false)) == valueBits(ref, ref.solve(b, false)));
    EXPECT_TRUE(valueBits(back, back.solve(b, true)) == valueBits(ref, ref.solve(b, true)));
    expectSolvesMatch(back, v1, rng, "restored order, refactored");

    testing::internal::CaptureStdout();
    EXPECT_LT(order_at(ref, v2), SPE_ZEROPIV);
    const std::string refout = testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    EXPECT_LT(order_at(back, v2), SPE_ZEROPIV);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), refout);
    EXPECT_EQ(orderOf(back.m), orderOf(ref.m));
    EXPECT_EQ(spCountFillins(back.m), spCountFillins(ref.m));
    EXPECT_TRUE(valueBits(back, back.solve(b, false)) == valueBits(ref, ref.solve(b, false)));
    expectSolvesMatch(back, v2, rng, "restored order, ordered anew");
  }
}

// The 3 x 3 complex matrix of the refinement's tests at well-behaved values, ordered, with its
// right-hand side b (and as a package vector, rhs).
struct TinyPivotCase {
  Problem p;
  std::unique_ptr<Sparse> s;
  std::vector<cplx> b = {{1, 0}, {0, -1}, {0.5, 0.25}};
  std::vector<double> rhs = std::vector<double>(8, 0.0);

  TinyPivotCase() {
    p.n = 3;
    p.pat = {{1, 1}, {1, 2}, {2, 1}, {2, 2}, {2, 3}, {3, 2}, {3, 3}, {1, 3}};
    p.val = {{4, 1}, {1, 0}, {1, 0}, {3, -1}, {1, 0}, {1, 0}, {2, 1}, {0.5, 0.5}};
    s = std::make_unique<Sparse>(p, true);
    EXPECT_EQ(spReorderFactor(s->m, nullptr, -1.0, 0.0, 1), SPE_OK);
    for (int i = 1; i <= 3; ++i) {
      rhs[2 * i] = b[i - 1].real();
      rhs[2 * i + 1] = b[i - 1].imag();
    }
  }

  // Values of order 1 but at the element of the kept first pivot, which gets pivot (1, 2).
  Problem tiny(double pivot) const {
    const int r1 = s->m->int2ext_row[1], c1 = s->m->int2ext_col[1];
    Problem q = p;
    q.val = {{2, 1}, {1, -1}, {1, 1}, {1, 2}, {3, 0}, {2, -1}, {1, 1}, {2, 0.5}};
    for (size_t e = 0; e < q.pat.size(); ++e)
      if (q.pat[e].row == r1 && q.pat[e].col == c1) q.val[e] = {pivot, 2 * pivot};
    return q;
  }

  // The package's solve of the factors held (transposed or not) into x.
  void solve(bool transposed, std::vector<double> &x) const {
    if (transposed)
      spTransposedSolve(s->m, rhs.data(), x.data());
    else
      spSolveSystem(s->m, rhs.data(), x.data());
  }
};

std::vector<cplx> asVector3(const std::vector<double> &x) {
  return std::vector<cplx>{{x[2], x[3]}, {x[4], x[5]}, {x[6], x[7]}};
}

// A 3 x 3 complex matrix ordered at well-behaved values, then refactored in the kept order at
// values that make its first pivot tiny: the solutions go wrong by many digits. The check finds
// them and the refinement brings them to the dense solution; a sound solution is left alone.
TEST(SparseRefine, KeptOrderWithATinyPivotIsRefinedToTheDenseSolution) {
  TinyPivotCase tc;
  Sparse &s = *tc.s;
  const Problem &p = tc.p;
  const std::vector<cplx> &b = tc.b;
  const std::vector<double> &rhs = tc.rhs;
  auto as_vector = asVector3;
  std::vector<double> x(8, 0.0);
  spSolveSystem(s.m, rhs.data(), x.data());
  EXPECT_EQ(spRefine(s.m, rhs.data(), x.data(), 0), -1);  // the ordering's factors: not checked

  // the element of the first pivot gets a tiny value, the others values of order 1
  const Problem q = tc.tiny(1e-13);
  for (const bool transposed : {false, true}) {
    SCOPED_TRACE(transposed ? "transposed" : "plain");
    s.fill(q);
    ASSERT_EQ(spFactor(s.m), SPE_OK);
    const std::vector<cplx> want = lapackSolve(q, true, transposed, b);
    tc.solve(transposed, x);
    EXPECT_GT(relDiff(as_vector(x), want), 1e-6);  // the fault the check is for
    double berr = -1;
    EXPECT_GT(spRefine(s.m, rhs.data(), x.data(), transposed, &berr), 0);
    EXPECT_EQ(berr, 0.0);  // the refined solution passes
    EXPECT_LE(relDiff(as_vector(x), want), 1e-14);
  }

  // over a copy of the plan, as worker threads refine: the same bits
  spPlanCopy copy;
  ASSERT_EQ(spCopyPlan(s.m, &copy), 1);
  s.fill(q);
  std::vector<double> values(spValueCount(&copy)), factors(spFactorCount(&copy)), work(8);
  std::vector<double> rwork(spRefineWorkCount(3)), y(8, 0.0);
  ASSERT_EQ(spGatherInto(s.m, values.data()), 1);
  ASSERT_EQ(spRefactorInto(&copy, values.data(), factors.data()), 0);
  spSolveInto(&copy, factors.data(), work.data(), rhs.data(), y.data());
  const int qsteps = spRefineInto(&copy, values.data(), factors.data(), work.data(),
                                  rwork.data(), rhs.data(), y.data());
  EXPECT_GT(qsteps, 0);
  ASSERT_EQ(spFactor(s.m), SPE_OK);
  spSolveSystem(s.m, rhs.data(), x.data());
  spRefine(s.m, rhs.data(), x.data(), 0);
  EXPECT_EQ(y, x);

  // two points at once, as a worker checks a pair: the point that needs refining and one that
  // passes, in either place, each with the bits and steps of its check on its own. Each point is
  // judged by its own scale |A| |x| + |b|: the partner is a point of the ordering's values, of
  // the scale of the refined one, or one near a cancellation, whose solution is some 1e12 times
  // larger, so that the refined point judged by its partner's scale (or the partner by the
  // refined one's) would come out otherwise.
  struct Partner {
    const char *name;
    Problem values;
    double size;  // the largest |x_i| of its solution, about
  };
  Problem near = p;  // a33 where det A is 1e-12 of its a33 term, the other pivots kept
  {
    auto det = [&](cplx a33) {
      std::vector<cplx> a(9);
      for (size_t e = 0; e < p.pat.size(); ++e)
        a[3 * (p.pat[e].row - 1) + (p.pat[e].col - 1)] += p.val[e];
      a[8] = a33;
      return a[0] * (a[4] * a[8] - a[5] * a[7]) - a[1] * (a[3] * a[8] - a[5] * a[6]) +
             a[2] * (a[3] * a[7] - a[4] * a[6]);
    };
    const cplx d0 = det(0.0), c33 = det(1.0) - d0;
    for (size_t e = 0; e < p.pat.size(); ++e)
      if (p.pat[e].row == 3 && p.pat[e].col == 3) near.val[e] = -d0 / c33 * (1.0 + 1e-12);
  }
  const Partner partners[] = {{"ordering's values", p, 1.0}, {"near a cancellation", near, 1e12}};
  std::vector<double> pairwork(spRefinePairWorkCount(3)), pairfactors(2 * factors.size()),
      pairsolve(16);
  for (const Partner &partner : partners) {
    SCOPED_TRACE(partner.name);
    s.fill(partner.values);
    std::vector<double> pvalues(values.size()), pfactors(factors.size()), z(8, 0.0);
    ASSERT_EQ(spGatherInto(s.m, pvalues.data()), 1);
    ASSERT_EQ(spRefactorInto(&copy, pvalues.data(), pfactors.data()), 0);
    spSolveInto(&copy, pfactors.data(), work.data(), rhs.data(), z.data());
    EXPECT_EQ(spRefineInto(&copy, pvalues.data(), pfactors.data(), work.data(), rwork.data(),
                           rhs.data(), z.data()),
              0);
    const std::vector<cplx> dense = lapackSolve(partner.values, true, false, b);
    EXPECT_LE(relDiff(as_vector(z), dense), 1e-3);
    double size = 0;
    for (const cplx &v : dense) size = std::max(size, std::abs(v));
    EXPECT_GT(size, partner.size / 10);
    EXPECT_LT(size, partner.size * 10);
    for (const bool swapped : {false, true}) {
      SCOPED_TRACE(swapped ? "passing point first" : "refined point first");
      std::vector<double> ya(8, 0.0), yb(8, 0.0);
      const double *va = values.data(), *vb = pvalues.data();
      if (swapped) std::swap(va, vb);
      int bad_b = -1;
      ASSERT_EQ(spRefactorInto2(&copy, va, vb, pairfactors.data(), &bad_b), 0);
      ASSERT_EQ(bad_b, 0);
      spSolveInto2(&copy, pairfactors.data(), pairsolve.data(), rhs.data(), ya.data(), yb.data());
      int steps_b = -1;
      const int steps_a =
          spRefineInto2(&copy, va, vb, pairfactors.data(), work.data(), pairwork.data(),
                        rhs.data(), ya.data(), yb.data(), &steps_b);
      EXPECT_EQ(swapped ? steps_b : steps_a, qsteps);
      EXPECT_EQ(swapped ? steps_a : steps_b, 0);
      EXPECT_EQ(swapped ? yb : ya, y);
      EXPECT_EQ(swapped ? ya : yb, z);
    }
  }

  // back at the values of the ordering, the first solution passes and stays as it is
  s.fill(p);
  ASSERT_EQ(spFactor(s.m), SPE_OK);
  spSolveSystem(s.m, rhs.data(), x.data());
  const std::vector<double> solved = x;
  EXPECT_EQ(spRefine(s.m, rhs.data(), x.data(), 0), 0);
  EXPECT_EQ(x, solved);
  EXPECT_LE(relDiff(as_vector(x), lapackSolve(p, true, false, b)), 1e-15);
}

// Pivots far tinier than refinement with the kept factors can mend: their solutions still fail
// the check after it, and the verdict says so with the backward error left, on one point, over
// a plan copy and for a pair (either place), where the solution used to go on silently with a
// relative error of 3.5e-9 (pivot 1e-24) or 0.71 (1e-100). Ordered anew at their own values,
// the same points pass and meet the dense solution. (The transposed solve at 1e-100 happens to
// be mended by refinement.)
TEST(SparseRefine, AFailedCheckIsReportedAndANewOrderMendsIt) {
  struct Case {
    double pivot;
    std::vector<bool> transposed;
  };
  for (const Case &c : {Case{1e-24, {false, true}}, Case{1e-100, {false}}}) {
    const double pivot = c.pivot;
    for (const bool transposed : c.transposed) {
      SCOPED_TRACE(testing::Message() << "pivot " << pivot << (transposed ? " transposed" : ""));
      TinyPivotCase tc;
      const Problem q = tc.tiny(pivot);
      const std::vector<cplx> want = lapackSolve(q, true, transposed, tc.b);
      tc.s->fill(q);
      ASSERT_EQ(spFactor(tc.s->m), SPE_OK);
      std::vector<double> x(8, 0.0);
      tc.solve(transposed, x);
      double berr = 0;
      spRefine(tc.s->m, tc.rhs.data(), x.data(), transposed, &berr);
      EXPECT_GT(berr, SP_CHECK_TOL);
      EXPECT_GT(relDiff(asVector3(x), want), 1e-12);  // what the verdict stands for

      // a new order at these values, its factors refactored as a client does: passes
      tc.s->fill(q);
      ASSERT_EQ(spReorderFactor(tc.s->m, nullptr, -1.0, 0.0, 1), SPE_OK);
      tc.s->fill(q);
      ASSERT_EQ(spFactor(tc.s->m), SPE_OK);
      tc.solve(transposed, x);
      spRefine(tc.s->m, tc.rhs.data(), x.data(), transposed, &berr);
      EXPECT_EQ(berr, 0.0);
      EXPECT_LE(relDiff(asVector3(x), want), 1e-14);
    }
    // the worker's forms over the kept order's plan give the same verdict
    SCOPED_TRACE(testing::Message() << "pivot " << pivot << ", plan copy");
    TinyPivotCase tc;
    spPlanCopy copy;
    ASSERT_EQ(spCopyPlan(tc.s->m, &copy), 1);
    std::vector<double> tiny(spValueCount(&copy)), sound(tiny.size());
    tc.s->fill(tc.tiny(pivot));
    ASSERT_EQ(spGatherInto(tc.s->m, tiny.data()), 1);
    tc.s->fill(tc.tiny(1));
    ASSERT_EQ(spGatherInto(tc.s->m, sound.data()), 1);
    std::vector<double> factors(spFactorCount(&copy)), work(16), y(8, 0.0);
    std::vector<double> rwork(spRefinePairWorkCount(3));
    ASSERT_EQ(spRefactorInto(&copy, tiny.data(), factors.data()), 0);
    spSolveInto(&copy, factors.data(), work.data(), tc.rhs.data(), y.data());
    double berr = 0;
    spRefineInto(&copy, tiny.data(), factors.data(), work.data(), rwork.data(), tc.rhs.data(),
                 y.data(), &berr);
    EXPECT_GT(berr, SP_CHECK_TOL);
    std::vector<double> pairfactors(2 * factors.size());
    for (const bool swapped : {false, true}) {
      const double *va = swapped ? sound.data() : tiny.data();
      const double *vb = swapped ? tiny.data() : sound.data();
      int bad_b = -1, steps_b = -1;
      ASSERT_EQ(spRefactorInto2(&copy, va, vb, pairfactors.data(), &bad_b), 0);
      ASSERT_EQ(bad_b, 0);
      std::vector<double> ya(8, 0.0), yb(8, 0.0);
      spSolveInto2(&copy, pairfactors.data(), work.data(), tc.rhs.data(), ya.data(), yb.data());
      double pair[2] = {-1, -1};
      spRefineInto2(&copy, va, vb, pairfactors.data(), work.data(), rwork.data(), tc.rhs.data(),
                    ya.data(), yb.data(), &steps_b, pair);
      EXPECT_EQ(pair[swapped ? 1 : 0], berr);
      EXPECT_EQ(pair[swapped ? 0 : 1], 0.0);
    }
  }
}

TEST(SparseKeptOrder, PrintsReorderingExactlyWhenAKeptPivotFailsTheRelativeTest) {
  struct Case {
    const char *name;
    double a43;
    const char *out;
  };
  const Case cases[] = {
      {"same pattern, pivots fine", 1.5, ""},
      {"step 3 fails", 1e6, "Reordering,  Step = 3\n"},
  };
  for (int complex = 0; complex <= 1; ++complex) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.name) + (complex ? " complex" : " real"));
      std::mt19937 rng(7);
      Problem p = tridiagonal(6, 1.0);
      Sparse s(p, complex);
      ASSERT_EQ(spReorderFactor(s.m, nullptr, -1.0, 0.0, 1), SPE_OK);
      ASSERT_EQ(spCountFillins(s.m), 0);
      for (int i = 1; i <= 6; ++i) ASSERT_EQ(s.m->int2ext_row[i], i);

      // No fill-ins: removing them keeps the order, and the next ordering starts in it.
      spRemoveFillins(s.m);
      Problem q = tridiagonal(6, c.a43);
      s.fill(q);
      testing::internal::CaptureStdout();
      const int rc = spReorderFactor(s.m, nullptr, -1.0, 0.0, 1);
      EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
      ASSERT_EQ(rc, SPE_OK);
      expectSolvesMatch(s, q, rng, "after the kept-order pass");

      // spFactor never prints and keeps the order it has.
      s.fill(q);
      testing::internal::CaptureStdout();
      EXPECT_EQ(spFactor(s.m), SPE_OK);
      EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
      expectSolvesMatch(s, q, rng, "spFactor");
    }
  }
}

TEST(SparseKeptOrder, SpFactorAcceptsAnyNonzeroPivot) {
  // [[4, 1], [1, 4]] is ordered on its diagonal; then a11 = 1e-9 fails any relative test,
  // but spFactor takes it: the stored reciprocal is 1e9.
  Problem p{2, {{1, 1}, {1, 2}, {2, 1}, {2, 2}}, {4.0, 1.0, 1.0, 4.0}};
  for (int complex = 0; complex <= 1; ++complex) {
    SCOPED_TRACE(complex ? "complex" : "real");
    Sparse s(p, complex);
    ASSERT_EQ(spFactor(s.m), SPE_OK);
    Problem q = p;
    q.val[0] = 1e-9;
    s.fill(q);
    testing::internal::CaptureStdout();
    EXPECT_EQ(spFactor(s.m), SPE_OK);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_DOUBLE_EQ(s.el[0]->re, 1e9);
    EXPECT_EQ(s.m->int2ext_row[1], 1);
    const std::vector<cplx> b = {1.0, 2.0};
    EXPECT_LE(relDiff(s.solve(b, false), lapackSolve(q, complex, false, b)), 1e-6);
  }
}

TEST(SparseThresholds, ArgumentsOutsideTheirRangeKeepTheStoredValues) {
  Problem p{2, {{1, 1}, {2, 2}}, {2.0, 3.0}};
  Sparse s(p, false);
  struct Case {
    double rel, abs, wantrel, wantabs;
  };
  const Case cases[] = {{-1.0, -1.0, 1e-3, 0.0}, {0.0, 0.25, 1e-3, 0.25}, {2.0, -1.0, 1e-3, 0.25},
                        {0.5, 0.0, 0.5, 0.0},    {1.0, -2.0, 1.0, 0.0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.rel) + " " + std::to_string(c.abs));
    s.fill(p);
    spReorderFactor(s.m, nullptr, c.rel, c.abs, 1);
    EXPECT_EQ(s.m->relthr, c.wantrel);
    EXPECT_EQ(s.m->absthr, c.wantabs);
  }
}

TEST(SparseThresholds, PivotsBelowTheAbsoluteThresholdGiveSmallPivotAndStillSolve) {
  Problem p{3, {{1, 1}, {2, 2}, {3, 3}, {1, 3}, {3, 2}}, {0.5, 0.25, 0.125, 0.1, 0.2}};
  for (int complex = 0; complex <= 1; ++complex) {
    SCOPED_TRACE(complex ? "complex" : "real");
    std::mt19937 rng(3);
    Sparse s(p, complex);
    EXPECT_EQ(spReorderFactor(s.m, nullptr, -1.0, 1.0, 1), SPE_SMALLPIV);
    EXPECT_EQ(spGetError(s.m), SPE_SMALLPIV);
    expectSolvesMatch(s, p, rng, "small pivots");
  }
}

// Equations of a voltage source at node a, R1 from a to b and R2 from b to ground, numbered as a
// circuit's: I(R1) 1, I(R2) 2, V(a) 3, V(b) 4, Iin 5. Node columns have empty diagonals and hold
// +-1 pairs with the branch rows; the input's diagonal exists with the value 0.
Problem divider() {
  Problem p;
  p.n = 5;
  p.pat = {{1, 1}, {1, 3}, {3, 1}, {1, 4}, {4, 1}, {2, 2}, {2, 4}, {4, 2}, {5, 5}, {5, 3}, {3, 5}};
  p.val = {1.5, -1.0, -1.0, 1.0, 1.0, 0.5, -1.0, -1.0, 0.0, 1.0, 1.0};
  return p;
}

TEST(SparseTwins, PreorderMovesPlusMinusOnePairsOntoEmptyDiagonals) {
  for (int complex = 0; complex <= 1; ++complex) {
    SCOPED_TRACE(complex ? "complex" : "real");
    std::mt19937 rng(5);
    Problem p = divider();
    Sparse s(p, complex);
    spPreorderTwins(s.m);
    // Column 3 has two twins and no column has one: it is exchanged with its first (row 1);
    // the next pass finds column 4 with the single twin (4, 2) left.
    const int wantcol[] = {0, 3, 4, 1, 2, 5};
    for (int i = 1; i <= 5; ++i) {
      EXPECT_EQ(s.m->int2ext_col[i], wantcol[i]) << i;
      EXPECT_EQ(s.m->int2ext_row[i], i);
      ASSERT_NE(s.m->diagel[i], nullptr) << i;
    }
    for (int i = 1; i <= 4; ++i) EXPECT_EQ(s.m->diagel[i]->re, -1.0) << i;
    EXPECT_EQ(s.m->oddswap, 0);
    EXPECT_EQ(s.m->isreordered, 1);

    ASSERT_EQ(spFactor(s.m), SPE_OK);
    expectSolvesMatch(s, p, rng, "after the preorder");

    // Once ordered, the preorder does nothing.
    int before[6];
    std::memcpy(before, s.m->int2ext_col, sizeof before);
    spPreorderTwins(s.m);
    EXPECT_EQ(std::memcmp(before, s.m->int2ext_col, sizeof before), 0);
  }
}

TEST(SparseTwins, SingleTwinsAreExchangedInOnePass) {
  // A current source's node pair: column 2 has one twin, (1, 2) with (2, 1).
  Problem p{3, {{1, 1}, {1, 2}, {2, 1}, {3, 3}, {2, 3}}, {2.0, 1.0, -1.0, 4.0, 0.5}};
  std::mt19937 rng(9);
  Sparse s(p, true);
  spPreorderTwins(s.m);
  EXPECT_EQ(s.m->int2ext_col[1], 2);
  EXPECT_EQ(s.m->int2ext_col[2], 1);
  EXPECT_EQ(s.m->oddswap, 1);
  EXPECT_EQ(s.m->diagel[1], s.el[1]);
  EXPECT_EQ(s.m->diagel[2], s.el[2]);
  ASSERT_EQ(spFactor(s.m), SPE_OK);
  expectSolvesMatch(s, p, rng, "after the preorder");
}

}  // namespace
