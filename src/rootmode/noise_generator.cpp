// Noise generator: the design in multiple precision (polynomial products, matrix exponential,
// Cholesky factors, the two linear solvers, the state-space design) reading root and in, and the
// C file with the long double and multiple-precision generators, a sample main and Mathematica
// and Matlab listings of the model.

#include "rootmode/noise_generator.h"

#include <cerrno>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/checked_file.h"
#include "core/messages.h"
#include "core/names.h"
#include "core/numbers.h"
#include "core/records.h"
#include "core/run_info.h"

namespace {

// Packed index of (i, j) in a symmetric or lower-triangular matrix; (i, j) with j > i reads (j, i).
inline int pk(int i, int j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; }

// The logarithm rule: ln|x| from mantissa and binary exponent, ln(in.rnd_logmin) for (near) zero.
double rnd_log(const mpf_t x) {
  long e = 0;
  const double d = mpf_get_d_2exp(&e, x);
  if (std::fabs(d) <= in.rnd_logmin) return std::log(in.rnd_logmin);
  return std::log(std::fabs(d)) + (double)e * std::log(2.0);
}

// r = exp(s) as 2^k e^(s - k ln 2), k = floor(s / ln 2), the power of two applied exactly.
void rnd_exp(mpf_t r, double s) {
  const double k = std::floor(s / std::log(2.0));
  mpf_set_d(r, std::exp(s - k * std::log(2.0)));
  if (k >= 0)
    mpf_mul_2exp(r, r, (mp_bitcnt_t)k);
  else
    mpf_div_2exp(r, r, (mp_bitcnt_t)(-k));
}

// Seconds of wall time since start, for the debug listing's timings.
double rnd_seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Debug listing of the n x n row-major M in braces: each row '{', each entry in fmt (which takes
// the value and then ',' or '}'), then ',' or '}' and a newline. With yscal given, entry (i, j) is
// shown times yscal[j] / yscal[i] (the rescaled transition); scratch holds that product.
void rnd_debug_braces(const mpf_t *M, int n, const char *fmt, const mpf_t *yscal, mpf_t scratch) {
  for (int i = 0; i < n; i++) {
    putchar('{');
    for (int j = 0; j < n; j++) {
      mpf_set(scratch, M[i * n + j]);
      if (yscal) {
        mpf_mul(scratch, scratch, yscal[j]);
        mpf_div(scratch, scratch, yscal[i]);
      }
      gmp_printf(fmt, scratch, j < n - 1 ? ',' : '}');
    }
    printf("%c\n", i < n - 1 ? ',' : '}');
  }
}

// Debug listing of the n x n row-major M as a table: "%.1Fe" entries separated by "&", two
// backslashes after the last column, a row per line; yscal and scratch as in rnd_debug_braces.
void rnd_debug_table(const mpf_t *M, int n, const mpf_t *yscal, mpf_t scratch) {
  for (int i = 0; i < n; i++) {
    for (int j = 0; j < n; j++) {
      mpf_set(scratch, M[i * n + j]);
      if (yscal) {
        mpf_mul(scratch, scratch, yscal[j]);
        mpf_div(scratch, scratch, yscal[i]);
      }
      gmp_printf("%.1Fe%s ", scratch, j < n - 1 ? "&" : "\\\\");
    }
    putchar('\n');
  }
}

// Debug listing of the packed S as a full n x n matrix: rows "{ ", entries "%.13Fg" each followed
// by a blank and ',' or '}', then ',' or '}' and a newline. Above the diagonal a symmetric S reads
// (j, i); a lower-triangular one (symmetric false) shows zero.
void rnd_debug_packed(const mpf_t *S, int n, bool symmetric, mpf_t scratch) {
  for (int i = 0; i < n; i++) {
    printf("{ ");
    for (int j = 0; j < n; j++) {
      if (j > i && !symmetric)
        mpf_set_ui(scratch, 0);
      else
        mpf_set(scratch, S[pk(i, j)]);
      gmp_printf("%.13Fg %c", scratch, j < n - 1 ? ',' : '}');
    }
    printf("%c\n", i < n - 1 ? ',' : '}');
  }
}

// Store of the "Matrix D" entries: blocks of 10, 20, 40, ... entries, cleared all at once.
struct rnd_pool {
  mpf_t *block[24];
  int used[20];
  int size;    // size of the current block
  int inuse;   // entries used in the current block
  int nblock;  // number of blocks
};

// A new initialised entry of p; a full block adds one of twice the size (a line on stdout with
// in.rnd_debug). Never null: allocation failure is fatal.
mpf_t *rnd_matd_get(rnd_pool &p) {
  if (p.inuse >= p.size) {
    p.size *= 2;
    if (in.rnd_debug) printf("new pool #%d: %d\n", p.nblock, p.size);
    p.block[p.nblock] = (mpf_t *)malloc(sizeof(mpf_t) * p.size);
    if (!p.block[p.nblock]) fatal("cannot allocate 'pool' in 'rnd_matd_get'");
    p.used[p.nblock] = 0;
    p.nblock++;
    p.inuse = 0;
  }
  mpf_t *e = &p.block[p.nblock - 1][p.inuse];
  mpf_init(*e);
  p.inuse++;
  p.used[p.nblock - 1] = p.inuse;
  return e;
}

// Enters v into (row, col) of the pointer matrix, creating the entry when absent.
void rnd_matd_add(mpf_t **fill, int a, int row, int col, const mpf_t v, rnd_pool &p) {
  mpf_t *&e = fill[(size_t)row * a + col];
  if (!e) {
    e = rnd_matd_get(p);
    mpf_set(*e, v);
  } else {
    mpf_add(*e, *e, v);
  }
}

// Gaussian elimination with partial pivoting over the pointer matrix; r becomes the solution.
void rnd_matd_solve(mpf_t **fill, int a, mpf_t *r, rnd_pool &p) {
  mpf_t best, mag, f, tmp;
  mpf_inits(best, mag, f, tmp, nullptr);
  for (int c = 0; c < a - 1; c++) {
    int piv = -1;
    mpf_set_ui(best, 0);
    for (int i = c; i < a; i++) {
      mpf_t *e = fill[(size_t)i * a + c];
      if (!e) continue;
      mpf_abs(mag, *e);
      if (mpf_cmp(mag, best) > 0) {
        mpf_set(best, mag);
        piv = i;
      }
    }
    if (piv < 0) fatal("rnd_matd_solve: Matrix D singular.");
    if (piv != c) {
      for (int j = 0; j < a; j++) std::swap(fill[(size_t)piv * a + j], fill[(size_t)c * a + j]);
      mpf_swap(r[piv], r[c]);
    }
    mpf_t *pv = fill[(size_t)c * a + c];
    for (int i = c + 1; i < a; i++) {
      mpf_t *&e = fill[(size_t)i * a + c];
      if (!e) continue;
      mpf_div(f, *e, *pv);
      mpf_neg(f, f);
      e = nullptr;
      for (int j = c + 1; j < a; j++) {
        mpf_t *src = fill[(size_t)c * a + j];
        if (!src) continue;
        mpf_t *&dst = fill[(size_t)i * a + j];
        if (!dst) {
          dst = rnd_matd_get(p);
          mpf_mul(*dst, f, *src);
        } else {
          mpf_mul(tmp, f, *src);
          mpf_add(*dst, *dst, tmp);
        }
      }
      mpf_mul(tmp, f, r[c]);
      mpf_add(r[i], r[i], tmp);
    }
  }
  mpf_t *last = fill[(size_t)(a - 1) * a + (a - 1)];
  if (!last || mpf_sgn(*last) == 0) fatal("rnd_matd_solve: Matrix D singular.");
  mpf_div(r[a - 1], r[a - 1], *last);
  for (int i = a - 2; i >= 0; i--) {
    for (int j = i + 1; j < a; j++) {
      mpf_t *e = fill[(size_t)i * a + j];
      if (!e) continue;
      mpf_mul(tmp, *e, r[j]);
      mpf_sub(r[i], r[i], tmp);
    }
    mpf_div(r[i], r[i], *fill[(size_t)i * a + i]);
  }
  mpf_clears(best, mag, f, tmp, nullptr);
}

}  // namespace

int mpf_polyprod(mpf_t *p1, int n1, mpf_t *p2, int n2, mpf_t *res) {
  const int n = n1 + n2 - 1;
  if (n > MAXPOLY) fatal("mpf_polyprod : polynomial too long");
  // The result may share storage with an operand: accumulate into a scratch copy.
  std::vector<mpf_t> acc(n > 0 ? n : 1);
  for (auto &v : acc) mpf_init(v);
  mpf_t t;
  mpf_init(t);
  for (int i = 0; i < n1; i++)
    for (int j = 0; j < n2; j++) {
      mpf_mul(t, p1[i], p2[j]);
      mpf_add(acc[i + j], acc[i + j], t);
    }
  for (int i = 0; i < n; i++) mpf_set(res[i], acc[i]);
  mpf_clear(t);
  for (auto &v : acc) mpf_clear(v);
  return n;
}

int mpf_pzprod(mpf_t *res, int nentry, const pzentry *list, int ncoef, const double *coef) {
  mpf_t fac[MAXPOLY];
  for (auto &v : fac) mpf_init(v);
  int nres = 1;
  mpf_set_ui(res[0], 1);
  for (int e = 0; e < nentry; e++) {
    const pzentry &pz = list[e];
    const double c = 0.15915494309189535 / pz.f;
    // GMP ends the process on a non-finite double or a division by 0
    if (!(pz.f > 0) || !std::isfinite(c) || (pz.d == PZ_COMPLEX && !(pz.q > 0)))
      fatal2("mpf_pzprod: no factor for f = %g, Q = %g", pz.f, pz.q);
    int nf;
    if (pz.d == PZ_REAL) {
      mpf_set_ui(fac[0], 1);
      mpf_set_d(fac[1], c);
      if (pz.sign < 0) mpf_neg(fac[1], fac[1]);
      nf = 2;
    } else if (pz.d == PZ_COMPLEX) {
      mpf_set_ui(fac[0], 1);
      mpf_set_d(fac[1], c);
      {
        mpf_t q;
        mpf_init_set_d(q, pz.q);
        mpf_div(fac[1], fac[1], q);
        mpf_clear(q);
      }
      if (pz.sign < 0) mpf_neg(fac[1], fac[1]);
      mpf_set_d(fac[2], c);
      mpf_mul(fac[2], fac[2], fac[2]);
      nf = 3;
    } else {
      fatal("mpf_pzprod:pzp->d");
    }
    nres = mpf_polyprod(res, nres, fac, nf, res);
  }
  if (ncoef != 0) {
    if (ncoef > MAXPOLY) fatal("mpf_polyprod : polynomial too long");
    if (!all_finite(coef, (size_t)ncoef)) fatal("mpf_pzprod: a coefficient is not finite");
    for (int i = 0; i < ncoef; i++) mpf_set_d(fac[i], coef[i]);
    nres = mpf_polyprod(res, nres, fac, ncoef, res);
  }
  for (auto &v : fac) mpf_clear(v);
  return nres;
}

void rnd_matrixexp(mpf_t *A, mpf_t *E, int n) {
  const int nn = n * n;
  std::vector<mpf_t> T(nn), T2(nn);
  for (int i = 0; i < nn; i++) {
    mpf_init_set(T[i], A[i]);
    mpf_init(T2[i]);
    mpf_set_ui(E[i], i / n == i % n ? 1 : 0);
  }
  mpf_t tol, mx, mag, s;
  mpf_inits(tol, mx, mag, s, nullptr);
  mpf_set_d(tol, in.rnd_matexptol);
  mpf_set_ui(mx, 0);
  for (int i = 0; i < nn; i++) {
    mpf_abs(mag, T[i]);
    if (mpf_cmp(mag, mx) > 0) mpf_set(mx, mag);
  }
  for (int k = 1;; k++) {
    for (int i = 0; i < nn; i++) mpf_add(E[i], E[i], T[i]);
    if (k > in.rnd_matexp_maxit)
      fatal1("rnd_matrixexp failed to converge in %d iterations. Try higher fsamp.", k);
    if (k >= 2 && mpf_cmp(mx, tol) <= 0) {
      if (in.rnd_debug) printf("rnd_Matrixexp converged after %d iterations\n", k + 1);
      break;
    }
    mpf_set_ui(mx, 0);
    for (int i = 0; i < n; i++)
      for (int j = 0; j < n; j++) {
        mpf_set_ui(s, 0);
        for (int l = 0; l < n; l++) {
          mpf_mul(mag, T[i * n + l], A[l * n + j]);
          mpf_add(s, s, mag);
        }
        mpf_div_ui(T2[i * n + j], s, (unsigned long)(k + 1));
        mpf_abs(mag, T2[i * n + j]);
        if (mpf_cmp(mag, mx) > 0) mpf_set(mx, mag);
      }
    for (int i = 0; i < nn; i++) mpf_swap(T[i], T2[i]);
  }
  mpf_clears(tol, mx, mag, s, nullptr);
  for (int i = 0; i < nn; i++) {
    mpf_clear(T[i]);
    mpf_clear(T2[i]);
  }
}

void chsolve(mpf_t *S, mpf_t *L, int n) {
  mpf_t s, t;
  mpf_inits(s, t, nullptr);
  for (int i = 0; i < n; i++) {
    mpf_set(s, S[pk(i, i)]);
    for (int k = 0; k < i; k++) {
      mpf_mul(t, L[pk(i, k)], L[pk(i, k)]);
      mpf_sub(s, s, t);
    }
    if (mpf_sgn(s) <= 0) {
      gmp_fprintf(stderr, "chsolve: i=%d k=%d sum=%Fg\n", i, i, s);
      fatal("rndgen: the model has no stationary noise (a pole on or right of the imaginary axis, "
            "or too little precision in rnd_mpf_prec)");
    }
    mpf_sqrt(L[pk(i, i)], s);
    for (int j = i + 1; j < n; j++) {
      mpf_set(s, S[pk(j, i)]);
      for (int k = 0; k < i; k++) {
        mpf_mul(t, L[pk(i, k)], L[pk(j, k)]);
        mpf_sub(s, s, t);
      }
      mpf_div(L[pk(j, i)], s, L[pk(i, i)]);
    }
  }
  mpf_clears(s, t, nullptr);
}

void rnd_gauss_jordan(mpf_t *M, int n, mpf_t *r) {
  std::vector<int> indxc(n), indxr(n), ipiv(n, 0);
  mpf_t big, mag, piv, dum, t, small;
  mpf_inits(big, mag, piv, dum, t, small, nullptr);
  mpf_set_d(small, in.rnd_gaussj_small);
  int irow = 0, icol = 0;
  for (int i = 0; i < n; i++) {
    mpf_set_ui(big, 0);
    for (int j = 0; j < n; j++) {
      if (ipiv[j] == 1) continue;
      for (int k = 0; k < n; k++) {
        if (ipiv[k] == 0) {
          mpf_abs(mag, M[j * n + k]);
          if (mpf_cmp(mag, big) >= 0) {
            mpf_set(big, mag);
            irow = j;
            icol = k;
          }
        } else if (ipiv[k] > 1) {
          fatal3("rndgen: the moment equations are singular (rnd_Gauss-Jordan failed 1 i=%d j=%d "
                 "k=%d)",
                 i, j, k);
        }
      }
    }
    ipiv[icol]++;
    if (irow != icol) {
      for (int l = 0; l < n; l++) mpf_swap(M[irow * n + l], M[icol * n + l]);
      mpf_swap(r[irow], r[icol]);
    }
    indxr[i] = irow;
    indxc[i] = icol;
    mpf_abs(mag, M[icol * n + icol]);
    if (mpf_cmp(mag, small) < 0 || mpf_sgn(mag) == 0)
      fatal1("rndgen: the moment equations are singular (rnd_Gauss-Jordan failed 2 icol=%d): "
             "poles on the imaginary axis or too close to 0 Hz, or a pivot below rnd_gaussj_small",
             icol);
    mpf_set(piv, M[icol * n + icol]);
    mpf_set_ui(M[icol * n + icol], 1);
    for (int l = 0; l < n; l++) mpf_div(M[icol * n + l], M[icol * n + l], piv);
    mpf_div(r[icol], r[icol], piv);
    for (int ll = 0; ll < n; ll++) {
      if (ll == icol) continue;
      mpf_set(dum, M[ll * n + icol]);
      mpf_set_ui(M[ll * n + icol], 0);
      for (int l = 0; l < n; l++) {
        mpf_mul(t, M[icol * n + l], dum);
        mpf_sub(M[ll * n + l], M[ll * n + l], t);
      }
      mpf_mul(t, r[icol], dum);
      mpf_sub(r[ll], r[ll], t);
    }
  }
  for (int l = n - 1; l >= 0; l--)
    if (indxr[l] != indxc[l])
      for (int k = 0; k < n; k++) mpf_swap(M[k * n + indxr[l]], M[k * n + indxc[l]]);
  mpf_clears(big, mag, piv, dum, t, small, nullptr);
}

void rnd_matd(int n, int a, mpf_t *b, mpf_t *r) {
  mpf_t **fill = (mpf_t **)calloc((size_t)a * a, sizeof(mpf_t *));
  if (!fill) fatal("cannot allocate 'fill' in 'rnd_matd'");
  rnd_pool p{};
  p.size = 10;
  p.block[0] = (mpf_t *)malloc(sizeof(mpf_t) * p.size);
  if (!p.block[0]) fatal("cannot allocate 'pool' in 'rnd_matd_get'");
  p.nblock = 1;
  p.inuse = 0;
  p.used[0] = 0;
  mpf_t one, mb;
  mpf_init_set_ui(one, 1);
  mpf_init(mb);
  for (int i = 0; i < n; i++)
    for (int k = i; k < n; k++) {
      const int row = k * (k + 1) / 2 + i;
      for (int j = 0; j < n; j++) {
        mpf_neg(mb, b[j]);
        // A_c Q: row i of A_c against column k of Q.
        if (j == i + 1)
          rnd_matd_add(fill, a, row, pk(k, j), one, p);
        else if (i == n - 1)
          rnd_matd_add(fill, a, row, pk(k, j), mb, p);
        // Q A_c^T: row i of Q against row k of A_c.
        if (j == k + 1)
          rnd_matd_add(fill, a, row, pk(i, j), one, p);
        else if (k == n - 1)
          rnd_matd_add(fill, a, row, pk(i, j), mb, p);
      }
    }
  mpf_clear(one);
  mpf_clear(mb);
  rnd_matd_solve(fill, a, r, p);
  for (int bl = 0; bl < p.nblock; bl++) {
    for (int e = 0; e < p.used[bl]; e++) mpf_clear(p.block[bl][e]);
    free(p.block[bl]);
  }
  free(fill);
}

void rnd_design(int n, mpf_t *den, int m, mpf_t *num, mpf_t dt, mpf_t *E, mpf_t *Tinit,
                mpf_t *Tprop) {
  const int n2 = n * (n + 1) / 2;
  const bool debug = in.rnd_debug != 0;
  if (debug) {
    printf("n=%d n2=%d\n", n, n2);
    fflush(stdout);
  }
  mpf_t t;
  mpf_init(t);
  // Normalise.
  mpf_sqrt_ui(t, 2);
  mpf_mul(t, t, den[n]);
  for (int i = 0; i <= m; i++) mpf_div(num[i], num[i], t);
  for (int i = 0; i < n; i++) mpf_div(den[i], den[i], den[n]);
  mpf_set_ui(den[n], 1);
  if (debug) {
    for (int i = 0; i <= n; i++) gmp_printf("b[%d]=%F.30g \n", i, den[i]);
    putchar('\n');
    for (int i = 0; i <= m; i++) gmp_printf("a[%d]=%F.30g \n", i, num[i]);
    putchar('\n');
  }
  // Companion matrix scaled by dt.
  std::vector<mpf_t> A(n * n), M1(n * n), rhs(n), chmat1(n2), sol2(n2), yscal(n);
  for (auto &v : A) mpf_init(v);
  for (auto &v : M1) mpf_init(v);
  for (auto &v : rhs) mpf_init(v);
  for (auto &v : chmat1) mpf_init(v);
  for (auto &v : sol2) mpf_init(v);
  for (auto &v : yscal) mpf_init_set_ui(v, 1);
  for (int i = 0; i + 1 < n; i++) mpf_set(A[i * n + i + 1], dt);
  for (int j = 0; j < n; j++) {
    mpf_mul(A[(n - 1) * n + j], dt, den[j]);
    mpf_neg(A[(n - 1) * n + j], A[(n - 1) * n + j]);
  }
  if (debug) {
    printf("\nMatrix A:\n { ");
    rnd_debug_braces(A.data(), n, "%.17Fg%c ", nullptr, t);
  }
  // Transition matrix.
  const auto expstart = std::chrono::steady_clock::now();
  rnd_matrixexp(A.data(), E, n);
  if (debug) {
    printf("matrixexp %.6f seconds\n", rnd_seconds_since(expstart));
    printf("\nMatrix A exp:\n { ");
    rnd_debug_braces(E, n, "%.17Fg%c ", nullptr, t);
    printf("\nMatrix A exp:\n");
    rnd_debug_table(E, n, nullptr, t);
  }
  // State scaling.
  if (in.rnd_normalize1)
    for (int i = 0; i < n; i++) {
      double s = 0;
      for (int j = 0; j < n; j++)
        if (j != i) s += rnd_log(E[i * n + j]) - rnd_log(E[j * n + i]);
      rnd_exp(yscal[i], s / (2.0 * n));
      if (debug) gmp_printf("yscal[%d] = %Fg\n", i, yscal[i]);
    }
  if (debug) {
    printf("\nMatrix A exp rescaled:\n { ");
    rnd_debug_braces(E, n, "%10.6Fg%c ", yscal.data(), t);
    printf("\nMatrix A exp rescaled:\n");
    rnd_debug_table(E, n, yscal.data(), t);
  }
  // "Matrix 1": the moments m0 .. m(n-1).
  for (int r = 0; r < n; r++) {
    if (r % 2 == 0) {
      for (int q = 0; 2 * q <= n; q++) {
        const int col = r / 2 + q;
        if (col >= n) break;
        mpf_set(M1[r * n + col], den[2 * q]);
        if ((r / 2 + q) % 2) mpf_neg(M1[r * n + col], M1[r * n + col]);
      }
    } else {
      for (int q = 0; 2 * q + 1 <= n; q++) {
        const int col = (r + 1) / 2 + q;
        if (col >= n) break;
        mpf_set(M1[r * n + col], den[2 * q + 1]);
        if (((r + 1) / 2 + q + 1) % 2) mpf_neg(M1[r * n + col], M1[r * n + col]);
      }
    }
  }
  mpf_set_d(rhs[n - 1], 0.5);
  if (debug) {
    printf("\nMatrix 1:\n");
    for (int r = 0; r < n; r++) {
      for (int c = 0; c < n; c++) gmp_printf("%8Fg ", M1[r * n + c]);
      gmp_printf(" = %8Fg\n", rhs[r]);
    }
  }
  rnd_gauss_jordan(M1.data(), n, rhs.data());
  if (debug)
    for (int k = 0; k < n; k++) gmp_printf("m%d = %Fg\n", k, rhs[k]);
  // Stationary covariance of the continuous state.
  for (int i = 0; i < n; i++)
    for (int j = 0; j <= i; j++) {
      if ((i + j) % 2) continue;
      mpf_set(chmat1[pk(i, j)], rhs[(i + j) / 2]);
      if (((i - j) / 2) % 2) mpf_neg(chmat1[pk(i, j)], chmat1[pk(i, j)]);
    }
  if (debug) {
    printf("\nchmat1=\n{");
    rnd_debug_packed(chmat1.data(), n, true, t);
  }
  // Initial-state factor.
  chsolve(chmat1.data(), Tinit, n);
  if (debug) {
    printf("\nchol decomp 1:\n{");
    rnd_debug_packed(Tinit, n, false, t);
  }
  // Right-hand side of the one-step covariance.
  for (int i = 0; i < n; i++)
    for (int j = 0; j <= i; j++) mpf_mul(sol2[pk(i, j)], E[j * n + n - 1], E[i * n + n - 1]);
  mpf_sub_ui(sol2[pk(n - 1, n - 1)], sol2[pk(n - 1, n - 1)], 1);
  // One-step covariance and its factor.
  const auto matdstart = std::chrono::steady_clock::now();
  rnd_matd(n, n2, den, sol2.data());
  if (debug) {
    printf("new_mat_d %.6f seconds\n", rnd_seconds_since(matdstart));
    for (int i = 0; i < n; i++)
      for (int j = 0; j <= i; j++)
        gmp_printf("i=%d j=%d sol2[%d] = %Fg\n", i, j, pk(i, j), sol2[pk(i, j)]);
  }
  chsolve(sol2.data(), Tprop, n);
  if (debug) {
    printf("\nchol decomp 2:\n");
    for (int i = 0; i < n; i++) {
      for (int j = 0; j <= i; j++) gmp_printf("%8Fg ", Tprop[pk(i, j)]);
      putchar('\n');
    }
  }
  // State scaling.
  for (int i = 0; i < n; i++) {
    for (int j = 0; j <= i; j++) {
      mpf_div(Tinit[pk(i, j)], Tinit[pk(i, j)], yscal[i]);
      mpf_div(Tprop[pk(i, j)], Tprop[pk(i, j)], yscal[i]);
    }
    for (int j = 0; j < n; j++) {
      mpf_mul(E[i * n + j], E[i * n + j], yscal[j]);
      mpf_div(E[i * n + j], E[i * n + j], yscal[i]);
    }
  }
  for (int i = 0; i <= m; i++) mpf_mul(num[i], num[i], yscal[i]);
  // Global scaling.
  if (in.rnd_normalize2) {
    double g[3];
    double sum = 0;
    int cnt = 0;
    for (int i = 0; i < n2; i++)
      if (mpf_sgn(Tinit[i]) != 0) {
        sum += rnd_log(Tinit[i]);
        cnt++;
      }
    g[0] = cnt ? sum / cnt : 0;
    sum = 0;
    for (int i = 0; i < n2; i++) sum += rnd_log(Tprop[i]);
    g[1] = sum / n2;
    sum = 0;
    for (int i = 0; i <= m; i++) sum += rnd_log(num[i]);
    g[2] = -sum / (m + 1);
    double lo = 9e99, hi = -9e99;
    for (double v : g) {
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    rnd_exp(t, (lo + hi) / 2);
    if (debug) {
      printf("chsol geom. mean = %g (%d values)\n", std::exp(g[0]), cnt);
      printf("chsol2 geom. mean = %g (%d values)\n", std::exp(g[1]), n2);
      printf("1/b geom. mean = %g (%d values)\n", std::exp(g[2]), m + 1);
      printf("min=%g max=%g shift=%g\n", std::exp(lo), std::exp(hi), std::exp((lo + hi) / 2));
      gmp_printf("y global scaling factor = %Fg\n", t);
    }
    for (int i = 0; i < n2; i++) {
      mpf_div(Tinit[i], Tinit[i], t);
      mpf_div(Tprop[i], Tprop[i], t);
    }
    for (int i = 0; i <= m; i++) mpf_mul(num[i], num[i], t);
  }
  for (auto &v : A) mpf_clear(v);
  for (auto &v : M1) mpf_clear(v);
  for (auto &v : rhs) mpf_clear(v);
  for (auto &v : chmat1) mpf_clear(v);
  for (auto &v : sol2) mpf_clear(v);
  for (auto &v : yscal) mpf_clear(v);
  mpf_clear(t);
}

// ---- the C file ------------------------------------------------------------------------------

namespace {

// Mathematica text of one value.
void mpf_mathstr(const mpf_t v, std::string &out) {
  if (mpf_sgn(v) == 0) {
    out.assign(1, '0');
    return;
  }
  mp_exp_t e = 0;
  mpf_t a;
  mpf_init(a);
  mpf_abs(a, v);
  char *digits = mpf_get_str(nullptr, &e, 10, (size_t)in.rnd_mathprec, a);
  mpf_clear(a);
  out.clear();
  if (mpf_sgn(v) < 0) out.push_back('-');
  out.append("0.");
  out += digits;
  void (*freefunc)(void *, size_t) = nullptr;
  mp_get_memory_functions(nullptr, nullptr, &freefunc);
  freefunc(digits, strlen(digits) + 1);
  char buf[64];
  if (e < 0)
    snprintf(buf, sizeof buf, "*10^(%ld)", (long)e);
  else if (e >= 2)
    snprintf(buf, sizeof buf, "*10^%ld", (long)e);
  else if (e == 1)
    snprintf(buf, sizeof buf, "*10");
  else
    buf[0] = 0;
  out += buf;
}

// Writes one Mathematica matrix (n x n) whose entries come from get(i, j); triangular: zeros and
// entries above the diagonal as "0 " with "," separators (the triangular factors).
template <class F>
void math_matrix(FILE *fp, int n, F get, bool triangular) {
  std::string s;
  for (int i = 0; i < n; i++) {
    fputc('{', fp);
    for (int j = 0; j < n; j++) {
      const bool last = j == n - 1;
      if (triangular && (j > i || mpf_sgn(*get(i, j)) == 0)) {
        fprintf(fp, "0 %s", last ? "}" : ",");
      } else {
        mpf_mathstr(*get(i, j), s);
        fprintf(fp, "%s %s", s.c_str(), last ? "}" : ",\n");
      }
    }
    fputs(i == n - 1 ? "};" : ",\n", fp);
  }
}

// r = the rms of row i of the packed lower L: the root of the sum of squares in double precision,
// rounded to a double; in full precision where that sum is beyond the range of a double.
void rnd_row_rms(mpf_t r, const mpf_t *L, int i) {
  double sum = 0;
  for (int j = 0; j <= i; j++) {
    const double v = mpf_get_d(L[pk(i, j)]);
    sum += v * v;
  }
  if (std::isfinite(sum)) {
    mpf_set_d(r, std::sqrt(sum));
    return;
  }
  mpf_t t;
  mpf_init(t);
  mpf_set_ui(r, 0);
  for (int j = 0; j <= i; j++) {
    mpf_mul(t, L[pk(i, j)], L[pk(i, j)]);
    mpf_add(r, r, t);
  }
  mpf_sqrt(r, r);
  mpf_clear(t);
}

}  // namespace

void rnd_write_c(FILE *fp, int n, int m, mpf_t *W, mpf_t *E, mpf_t *Tinit, mpf_t *Tprop) {
  // the functions and variables are named after the input's own name, as C and Matlab take it
  const std::string cname = c_name_of_base(circ.basename);
  const char *B = cname.c_str();
  const int n2 = n * (n + 1) / 2;
  std::vector<mpf_t> rms_y(n), rms_eps(n);
  for (int i = 0; i < n; i++) {
    mpf_init(rms_y[i]);
    mpf_init(rms_eps[i]);
    rnd_row_rms(rms_y[i], Tinit, i);
    rnd_row_rms(rms_eps[i], Tprop, i);
  }
  mpf_t r;
  mpf_init(r);
  // Long double generator.
  fprintf(fp, "#include <stdio.h>\n#include <math.h>\n#include <time.h>\n\n");
  fprintf(fp, "double nrand0 (void);\nvoid frandseed (long iseed);\n\n");
  fprintf(fp, "double\n%s_random (void)\n{\n  static int first = 1;\n", B);
  fprintf(fp, "  static long double y[%d];\n  static long double ynew[%d];\n", n, n);
  fprintf(fp, "  double rvec[%d];\n  long double eps[%d];\n  int i;\n\n", n, n);
  fprintf(fp, "  if (first)\n    {\n      for (i = 0; i < %d; i++)\n        rvec[i] = nrand0 ();\n", n);
  for (int i = 0; i < n; i++) {
    fprintf(fp, "      y[%d] = \n", i);
    for (int j = 0; j <= i; j++) {
      if (j < i && mpf_sgn(Tinit[pk(i, j)]) == 0) continue;
      gmp_fprintf(fp, "         %30.23FeL  * rvec[%d]%c\n", Tinit[pk(i, j)], j, j == i ? ';' : '+');
    }
    gmp_fprintf(fp, "          /* rms(y[%d]) = %Fg */\n", i, rms_y[i]);
  }
  fprintf(fp, "      first = 0;\n    }\n");
  fprintf(fp, "  else\n    {\n      for (i = 0; i < %d; i++)\n        rvec[i] = nrand0();\n", n);
  for (int i = 0; i < n; i++) {
    fprintf(fp, "      eps[%d] = \n", i);
    for (int j = 0; j <= i; j++)
      gmp_fprintf(fp, "         %30.23FeL * rvec[%d]%c\n", Tprop[pk(i, j)], j, j == i ? ';' : '+');
    gmp_fprintf(fp, "         /* rms(eps[%d]) = %Fg */\n", i, rms_eps[i]);
  }
  for (int i = 0; i < n; i++) {
    gmp_fprintf(fp, "      ynew[%d] = eps[%d] +                          /* rms = %Fg */\n", i, i,
                rms_eps[i]);
    for (int k = 0; k < n; k++) {
      mpf_abs(r, E[i * n + k]);
      mpf_mul(r, r, rms_y[k]);
      gmp_fprintf(fp, "        %30.23FeL * y[%d] %c /* rms = %Fg */\n", E[i * n + k], k,
                  k == n - 1 ? ';' : '+', r);
    }
  }
  fprintf(fp, "      for (i = 0; i < %d; i++)\n        y[i] = ynew[i];\n    }\n", n);
  fprintf(fp, "    return \n");
  for (int i = 0; i <= m; i++) {
    mpf_abs(r, W[i]);
    mpf_mul(r, r, rms_y[i]);
    gmp_fprintf(fp, "        %30.23FeL * y[%d] %c /* rms = %Fg */\n", W[i], i, i == m ? ';' : '+', r);
  }
  fprintf(fp, "}\n\n");
  // Multiple-precision generator.
  fprintf(fp, "#include <stdio.h>\n#include <math.h>\n#include <time.h>\n#include <gmp.h>\n\n");
  fprintf(fp, "double nrand0 (void);\nvoid frandseed (long iseed);\n\n");
  fprintf(fp, "static mpf_t k1[%d];\nstatic mpf_t k2[%d];\nstatic mpf_t k3[%d];\nstatic mpf_t k4[%d];\n",
          n2, n2, n * n, m + 1);
  fprintf(fp, "static mpf_t y[%d];\nstatic mpf_t ynew[%d];\nstatic mpf_t eps[%d];\n", n, n, n);
  fprintf(fp, "static mpf_t temp;\nstatic mpf_t sum;\n\n");
  fprintf(fp, "void\n%s_random_mp_clear (void)\n{\n  int i;\n", B);
  const struct {
    const char *name;
    int size;
  } arrays[] = {{"k1", n2}, {"k2", n2}, {"k3", n * n}, {"k4", m + 1}, {"y", n}, {"ynew", n}, {"eps", n}};
  for (const auto &a : arrays)
    fprintf(fp, "  for (i = 0; i < %d; i++)\n    mpf_clear(%s[i]);\n", a.size, a.name);
  fprintf(fp, "  mpf_clear(temp);\n  mpf_clear(sum);\n}\n\n");
  fprintf(fp, "double\n%s_random_mp (void)\n{\n  static int first = 1;\n  double rvec[%d];\n", B, n);
  fprintf(fp, "  int i, j;\n\n  if (first)\n    {\n      mpf_set_default_prec (%d);\n", in.rnd_mpf_outprec);
  for (const char *nm : {"y", "ynew", "eps"})
    fprintf(fp, "      for (i = 0; i < %d; i++)\n        mpf_init(%s[i]);\n", n, nm);
  fprintf(fp, "      mpf_init(temp);\n      mpf_init(sum);\n");
  auto constant = [&](const char *k, int idx, const mpf_t v) {
    fprintf(fp, "      mpf_init_set_str(%s[%d], \"", k, idx);
    mpf_out_str(fp, 10, (size_t)in.rnd_mpf_digits, v);
    fprintf(fp, "\", 10);\n");
  };
  for (int i = 0; i < n2; i++)
    if (mpf_sgn(Tinit[i]) != 0) constant("k1", i, Tinit[i]);
  for (int i = 0; i < n2; i++) constant("k2", i, Tprop[i]);
  for (int i = 0; i < n * n; i++) constant("k3", i, E[i]);
  for (int i = 0; i <= m; i++) constant("k4", i, W[i]);
  fprintf(fp, "      for (i = 0; i < %d; i++)\n        rvec[i] = nrand0();\n", n);
  fprintf(fp, "      mpf_set_d(y[0], rvec[0]);\n      mpf_mul(y[0], y[0], k1[0]);\n\n");
  if (n >= 2) fprintf(fp, "      mpf_set_d(y[1], rvec[1]);\n      mpf_mul(y[1], y[1], k1[2]);\n\n");
  for (int i = 2; i < n; i++) {
    bool firstterm = true;
    for (int j = 0; j <= i; j++) {
      if (j < i && mpf_sgn(Tinit[pk(i, j)]) == 0) continue;
      if (firstterm) {
        fprintf(fp, "      mpf_set_d(y[%d], rvec[%d]);\n      mpf_mul(y[%d], y[%d], k1[%d]);\n", i, j, i, i,
                pk(i, j));
        firstterm = false;
      } else {
        fprintf(fp, "      mpf_set_d(temp, rvec[%d]);\n      mpf_mul(temp, temp, k1[%d]);\n", j, pk(i, j));
        fprintf(fp, "      mpf_add(y[%d], y[%d], temp);\n", i, i);
      }
    }
    fprintf(fp, "\n");
  }
  fprintf(fp, "      first = 0;\n    }\n");
  fprintf(fp, "  else\n    {\n      for (i = 0; i < %d; i++)\n        rvec[i] = nrand0();\n", n);
  for (int h = 0; h < n; h++) {
    fprintf(fp, "      mpf_set_d(eps[%d], rvec[%d]);\n", h, 0);
    fprintf(fp, "      mpf_mul(eps[%d], eps[%d], k2[%d]);\n", h, h, h * (h + 1) / 2);
    for (int j = 1; j <= h; j++) {
      fprintf(fp, "      mpf_set_d(temp, rvec[%d]);\n", j);
      fprintf(fp, "      mpf_mul(temp, temp, k2[%d]);\n", h * (h + 1) / 2 + j);
      fprintf(fp, "      mpf_add(eps[%d], eps[%d], temp);\n", h, h);
    }
    fprintf(fp, "\n");
  }
  fprintf(fp, "      for (i = 0; i < %d; i++)\n        {\n    \t  mpf_set(ynew[i], eps[i]);\n", n);
  fprintf(fp, "    \t  for (j = 0; j < %d; j++)\n    \t    {\n", n);
  fprintf(fp, "    \t      mpf_mul(temp, k3[%d*i+j], y[j]);\n", n);
  fprintf(fp, "    \t      mpf_add(ynew[i], ynew[i], temp);\n    \t    }\n    \t}\n");
  fprintf(fp, "      for (i = 0; i < %d; i++)\n    \tmpf_set(y[i], ynew[i]);\n    }\n\n", n);
  fprintf(fp, "    mpf_mul(sum, y[0], k4[0]);\n    for (i = 1; i < %d; i++)\n      {\n", m + 1);
  fprintf(fp, "        mpf_mul(temp, y[i], k4[i]);\n        mpf_add(sum, sum, temp);\n      }\n");
  fprintf(fp, "    return mpf_get_d(sum);\n}\n\n");
  // Sample main.
  fprintf(fp, "int\nmain (int argc, char **argv)\n{\n  int i, n;\n");
  fprintf(fp, "  if (argc != 2 || sscanf (argv[1], \"%%d\", &n) != 1)\n    n = 20;\n");
  fprintf(fp, "  frandseed(time(0));\n  for (i = 0; i < n; i++)\n    {\n");
  fprintf(fp, "      printf (\"%%23.16g\\n\", %s_random ());\n", B);
  fprintf(fp, "    /* printf (\"%%23.16g\\n\", %s_random_mp ()); */\n", B);
  fprintf(fp, "      if ((i %% 1000) == 0)\n        fprintf (stderr, \"%%d \", i);\n");
  fprintf(fp, "    }\n  /* %s_random_mp_clear (); */\n  return 0;\n}\n\n", B);
  // Mathematica listing.
  fprintf(fp, "\n/* Mathematica Format:");
  fprintf(fp, "\n\nprop = {\n");
  math_matrix(fp, n, [&](int i, int j) { return &E[i * n + j]; }, false);
  fprintf(fp, "\n\ntrinit = {\n");
  math_matrix(fp, n, [&](int i, int j) { return &Tinit[pk(i, j)]; }, true);
  fprintf(fp, "\n\ntrprop = {\n");
  math_matrix(fp, n, [&](int i, int j) { return &Tprop[pk(i, j)]; }, true);
  fprintf(fp, "\n\nweights = {\n");
  std::string s;
  for (int i = 0; i < n; i++) {
    const bool last = i == n - 1;
    if (i <= m && mpf_sgn(W[i]) != 0) {
      mpf_mathstr(W[i], s);
      fprintf(fp, "%s %s", s.c_str(), last ? "};\n" : ",\n");
    } else {
      fprintf(fp, "0 %s", last ? "};\n" : ",");
    }
  }
  fprintf(fp, "\nNeeds[\"Statistics`NormalDistribution`\"];\n");
  fprintf(fp, "rvec := RandomArray[NormalDistribution[0.0, 1.0], %d];\n", n);
  fprintf(fp, "ymem = 0;\nystart := trinit.rvec;\nyprop[y_] := prop.y+trprop.rvec\n");
  fprintf(fp, "x := Module[{},\nIf[Length[ymem] != %d, ymem=ystart, ymem=yprop[ymem]];\n", n);
  fprintf(fp, "weights.ymem];\n\nTable[x, {10}]\n*/\n");
  // Matlab listing.
  fprintf(fp, "\n/* Matlab Format:");
  mpf_t z;
  mpf_init(z);
  auto matlab = [&](const char *what, auto get) {
    fprintf(fp, "\n\n%s_%s = zeros(%d,%d);\n", B, what, n, n);
    for (int i = 0; i < n; i++)
      for (int j = 0; j < n; j++) gmp_fprintf(fp, "%s_%s(%d,%d) = %.20Fe;\n", B, what, i + 1, j + 1, *get(i, j));
  };
  matlab("E", [&](int i, int j) { return &E[i * n + j]; });
  matlab("Tinit", [&](int i, int j) { return j > i ? &z : &Tinit[pk(i, j)]; });
  matlab("Tprop", [&](int i, int j) { return j > i ? &z : &Tprop[pk(i, j)]; });
  fprintf(fp, "\n\n%s_Weights = zeros(%d,1);\n", B, n);
  for (int i = 0; i < n; i++) gmp_fprintf(fp, "%s_Weights(%d) = %.20Fe;\n", B, i + 1, i <= m ? W[i] : z);
  fprintf(fp, "*/\n");
  mpf_clear(z);
  mpf_clear(r);
  for (auto &v : rms_y) mpf_clear(v);
  for (auto &v : rms_eps) mpf_clear(v);
}

// Degree in s of the product of n poles or zeros.
static int rnd_pz_degree(const pzentry *list, int n) {
  int d = 0;
  for (int i = 0; i < n; ++i) d += list[i].d;  // PZ_REAL and PZ_COMPLEX are their degrees
  return d;
}

// Fatal when the rms of the generator's output, sum W[i] y[i] over i <= m with y = Tinit times
// unit normal numbers (Tinit packed lower, n x n), is beyond the range of a double: its samples,
// doubles, would be infinite. A variance beyond a double with an rms within it gives finite
// samples, so the rms is what is bounded.
static void rnd_check_variance(int n, int m, const mpf_t *W, const mpf_t *Tinit) {
  mpf_t var, s, t;
  mpf_init(var);
  mpf_init(s);
  mpf_init(t);
  for (int j = 0; j <= m && j < n; j++) {
    mpf_set_ui(s, 0);
    for (int i = j; i <= m && i < n; i++) {
      mpf_mul(t, W[i], Tinit[pk(i, j)]);
      mpf_add(s, s, t);
    }
    mpf_mul(s, s, s);
    mpf_add(var, var, s);
  }
  mpf_sqrt(var, var);  // the rms
  const bool finite = mpf_cmp_d(var, DBL_MAX) <= 0;
  mpf_clear(var);
  mpf_clear(s);
  mpf_clear(t);
  if (!finite)
    fatal1("rndgen: the variance of the noise is not finite (beyond the range of a double): the "
           "factor %g is too large",
           root.factor);
}

// Refuses an entry of list that the design cannot take: a frequency that is not above 0 or whose
// reciprocal is not finite (1/(2 pi f) is a coefficient), a pair's Q that is not above 0. kind
// ("pole" or "zero") and the 1-based position name the entry in the message.
static void rnd_check_entries(const pzentry *list, int n, const char *kind) {
  for (int i = 0; i < n; ++i) {
    const pzentry &pz = list[i];
    if (!(pz.f > 0))
      fatal3("rndgen: %s %d has the frequency %g Hz: the design needs one above 0", kind, i + 1,
             pz.f);
    if (!std::isfinite(1 / pz.f))
      fatal3("rndgen: the frequency of %s %d, %g Hz, is too small: its reciprocal is not finite",
             kind, i + 1, pz.f);
    if (pz.d == PZ_COMPLEX && !(pz.q > 0))
      fatal3("rndgen: %s %d has Q = %g: the design needs one above 0", kind, i + 1, pz.q);
  }
}

void rndgen_write(FILE *infp) {
  const char *cname = root.rndgencfile;
  cf_file out;
  if (const int err = cf_open(&out, cname, CF_OUTPUT))
    fatal2("cannot open '%s': %s", cname, strerror(err));
  FILE *fp = out.fp;
  mpf_set_default_prec((mp_bitcnt_t)in.rnd_mpf_prec);
  mpf_pzpoly num, den;
  for (int i = 0; i < MAXPOLY; i++) {
    mpf_init(num[i]);
    mpf_init(den[i]);
  }
  std::vector<mpf_t> E(MAXPOLY * MAXPOLY), Tinit(MAXPOLY * (MAXPOLY + 1) / 2),
      Tprop(MAXPOLY * (MAXPOLY + 1) / 2);
  for (auto &v : E) mpf_init(v);
  for (auto &v : Tinit) mpf_init(v);
  for (auto &v : Tprop) mpf_init(v);
  mpf_t dt, f;
  mpf_init(dt);
  mpf_init(f);
  // Compile hint; the program name is the file name without its ".c".
  const size_t len = strlen(cname);
  std::string prog(cname);
  if (len > 2) prog.resize(len - 2);
  warning1("writing C code to '%s'", cname);
  fprintf(stderr, "\nsuggested compile command:");
  fprintf(stderr, "\ngcc -O -Wall -W %s random.c -o %s -lm -lgmp && ./%s 5\n", cname, prog.c_str(),
          prog.c_str());
  // Header; the names and the input's lines stand inside comments as comment text.
  const std::string cname_text = c_comment_text(cname), prog_text = c_comment_text(prog);
  fprintf(fp, "/*\ngcc -O -Wall -W %s random.c -o %s -lm -lgmp && ./%s 5\n*/\n\n",
          cname_text.c_str(), prog_text.c_str(), prog_text.c_str());
  fprintf(fp, "%s\n", cbanner.c_str());
  fprintf(fp, "/*\n");
  rewind_text(infp);
  char buf[512];
  while (fgets(buf, 511, infp)) fprintf(fp, "   %s", c_comment_text(buf).c_str());
  fprintf(fp, "\n TAVO internal parameters:\n");
  fprintf(fp, "   internal MPF precision: %d bits (RND_MPF_PREC) [approx. %d decimal digits]\n",
          in.rnd_mpf_prec, (int)(in.rnd_mpf_prec * 0.301029995663981));
  fprintf(fp, "   convergence criterion for Matrix exponential: %g (RND_MATEXPTOL)\n", in.rnd_matexptol);
  fprintf(fp, "   rescaling of state vector 1: %s (RND_NORMALIZE1)\n", in.rnd_normalize1 ? "YES" : "NO");
  fprintf(fp, "   rescaling of state vector 2: %s (RND_NORMALIZE2)\n", in.rnd_normalize2 ? "YES" : "NO");
  fprintf(fp, "   precision of constants for MPF version: %d decimal digits (RND_MPF_DIGITS)\n",
          in.rnd_mpf_digits);
  fprintf(fp, "   precision of constants for Mathematica version: %d decimal digits (RND_MATHPREC)\n",
          in.rnd_mathprec);
  fprintf(fp, "*/\n\n");
  fflush(fp);
  // Every value that reaches GMP as a double must be finite, and every divisor non-zero.
  const double period = 1.0 / root.rndgenfsamp;
  if (!(root.rndgenfsamp > 0) || !std::isfinite(period))
    fatal1("rndgen: the sampling frequency %g Hz has no finite sample period", root.rndgenfsamp);
  mpf_set_d(dt, period);
  rnd_check_entries(root.pole, root.npole, "pole");
  rnd_check_entries(root.zero, root.nzero, "zero");
  if (!std::isfinite(root.factor)) fatal("rndgen: the factor is not finite");
  // The model's polynomials and the degree check.
  const int nn = mpf_pzprod(num, root.nzero, root.zero, root.na, root.a);
  const int nd = mpf_pzprod(den, root.npole, root.pole, root.nb, root.b);
  mpf_set_d(f, root.factor);
  for (int i = 0; i < nn; i++) mpf_mul(num[i], num[i], f);
  if (nn >= nd)
    fatal2("rndgen: degree of numerator polynomial (zeroes) (now:%d) must be\nsmaller than denominator "
           "(poles) (now:%d)",
           nn - 1, nd - 1);
  // the design divides by the highest denominator coefficient, and needs the poles on the left
  if (mpf_sgn(den[nd - 1]) == 0)
    fatal1("rndgen: the highest denominator coefficient (b%d) is 0",
           nd - 1 - rnd_pz_degree(root.pole, root.npole));
  for (int i = 0; i < root.npole; ++i)
    if (root.pole[i].sign < 0)
      fatal1("rndgen: pole %d lies right of the imaginary axis: an unstable model has no "
             "stationary noise",
             i + 1);
  // Design and C file.
  rnd_design(nd - 1, den, nn - 1, num, dt, E.data(), Tinit.data(), Tprop.data());
  rnd_check_variance(nd - 1, nn - 1, num, Tinit.data());
  rnd_write_c(fp, nd - 1, nn - 1, num, E.data(), Tinit.data(), Tprop.data());
  mpf_clear(dt);
  mpf_clear(f);
  for (auto &v : E) mpf_clear(v);
  for (auto &v : Tinit) mpf_clear(v);
  for (auto &v : Tprop) mpf_clear(v);
  for (int i = 0; i < MAXPOLY; i++) {
    mpf_clear(num[i]);
    mpf_clear(den[i]);
  }
  cf_commit(&out, CF_FATAL);
}
