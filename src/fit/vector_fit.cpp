// Vector fitting: pole relocation, residue fit and the generated input file (see vector_fit.h).
#include "fit/vector_fit.h"

#include <fcntl.h>
#include <gmp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/lapack.h"
#include "core/checked_file.h"
#include "core/messages.h"
#include "core/numbers.h"
#include "core/random.h"
#include "core/records.h"
#include "input/data_file.h"
#include "rootmode/polynomial_roots.h"

VfitState vf;

using cplx = std::complex<double>;
static const double TWO_PI = 6.283185307179586;
static const char BACK32[] = "\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b";

// Hands the K points (f in Hz, value, weight; kept by pointer, not copied) to vf and sets
// vf.fmin and vf.fmax.
void vfit_set_data(int K, const double *f, const cplx *y, const double *w) {
  vf.K = K, vf.f = f, vf.y = y, vf.w = w;
  vf.fmin = 9e99, vf.fmax = -9e99;
  for (int k = 0; k < K; k++) {
    if (f[k] < vf.fmin) vf.fmin = f[k];
    if (f[k] > vf.fmax) vf.fmax = f[k];
  }
}

// Poles i and i+1 of vf: the pair -0.01 w -/+ j w for w = 2 pi g (g in Hz), marked as a pair.
static void put_pair(int i, double g) {
  double w = TWO_PI * g;
  vf.pole[i] = cplx(-0.01 * w, -w), vf.cindex[i] = VP_PAIR1;
  vf.pole[i + 1] = cplx(-0.01 * w, w), vf.cindex[i + 1] = VP_PAIR2;
}

void vfit_initial_poles(double fmin, double fmax, int mode) {
  assert(mode >= VI_REAL_LIN && mode <= VI_PAIR_LOG_RND2);
  bool pairs = mode == VI_PAIR_LIN || mode == VI_PAIR_LOG || mode >= VI_PAIR_LIN_RND;
  bool logs = mode == VI_REAL_LOG || mode == VI_PAIR_LOG || mode >= VI_PAIR_LOG_RND;
  bool rnd = mode >= VI_REAL_LIN_RND;
  double a = logs ? std::log(fmin) : fmin, b = logs ? std::log(fmax) : fmax;
  int n = vf.npole, m = pairs ? n / 2 + n % 2 : n;  // positions
  auto pos = [&](int i) {
    double g = rnd ? a + (double)mt_uniform() * (b - a) : (m > 1 ? a + i * (b - a) / (m - 1) : a);
    return logs ? std::exp(g) : g;
  };
  int i = 0, q = 0;
  if (pairs)
    for (; i + 1 < n; i += 2) put_pair(i, pos(q++));
  for (; i < n; i++) vf.pole[i] = -TWO_PI * pos(q++), vf.cindex[i] = VP_REAL;
}

// Basis function j at s.
static cplx phi(int j, cplx s) {
  const cplx I(0, 1);
  if (vf.cindex[j] == VP_REAL) return 1.0 / (s - vf.pole[j]);
  if (vf.cindex[j] == VP_PAIR1) return 1.0 / (s - vf.pole[j]) + 1.0 / (s - std::conj(vf.pole[j]));
  cplx p = vf.pole[j - 1];
  return I / (s - p) - I / (s - std::conj(p));
}

int vfitsol1(const double *a, const double *b, int m, int n, double *x, int drop) {
  std::vector<double> A(a, a + (size_t)m * n), B(b, b + m), nrm(n);
  for (int j = 0; j < n; j++) {
    double s = 0;
    for (int i = 0; i < m; i++) s += A[(size_t)j * m + i] * A[(size_t)j * m + i];
    nrm[j] = std::sqrt(s);
    if (nrm[j] > 0)
      for (int i = 0; i < m; i++) A[(size_t)j * m + i] /= nrm[j];
  }
  int mm = m - drop, nn = n - drop, one = 1, lwork = 4 * mm * nn, info = 0;
  if (lwork < 1) lwork = 1;
  std::vector<double> work(lwork);
  if (mm < nn) fatal2("vfit: %d equations for %d unknowns: too few data points", mm, nn);
  if (!all_finite(A.data(), A.size()) || !all_finite(B.data(), B.size()))
    fatal("vfit: the least-squares system is not finite (data or poles out of range)");
  dgels_("N", &mm, &nn, &one, A.data(), &m, B.data(), &m, work.data(), &lwork, &info, 1);
  if (info < 0) fatal1("vfit: dgels refused argument %d", -info);
  if (info > 0) {
    if (!vf.rankinfo) vf.rankinfo = info;
    return info;
  }
  for (int j = 0; j < nn; j++) x[j] = nrm[j] > 0 ? B[j] / nrm[j] : 0;
  return 0;
}

// Ends the run where the least-squares system lost its rank and no fit of fewer poles is there
// to keep.
[[noreturn]] static void vfit_rank_lost() {
  fatal1("vfit: the least-squares system has no full rank (dgels info=%d): too few distinct "
         "data points for the number of poles, or weights that swamp the others",
         vf.rankinfo);
}

void eigval1(const double *h, int n, cplx *ev) {
  std::vector<double> A(h, h + (size_t)n * n), wr(n), wi(n), work(34 * n);
  int sdim = 0, lwork = 34 * n, info = 0, ldvs = 1;
  double vs = 0;
  if (!all_finite(A.data(), A.size())) fatal("vfit: the pole matrix is not finite");
  dgees_("N", "N", nullptr, &n, A.data(), &n, &sdim, wr.data(), wi.data(), &vs, &ldvs, work.data(),
         &lwork, nullptr, &info, 1, 1);
  if (info != 0) {
    for (int i = 0; i < n; i++) {
      for (int j = 0; j < n; j++) printf("%12g ", A[(size_t)j * n + i]);
      printf("\n");
    }
    fatal1("vfit: the eigenvalues of the pole matrix were not found (dgees info=%d)", info);
  } else if (work[0] < 34 * n) {
    fatal("vfit: dgees needs a larger work array");
  }
  for (int i = 0; i < n; i++) ev[i] = cplx(wr[i], wi[i]);
}

int vfit_newpoles() {
  int K = vf.K, N = vf.npole, m = 2 * K + 1, n = 2 * N + 3;
  std::vector<double> A((size_t)m * n, 0.0), b(m, 0.0), x(n, 0.0);
  auto at = [&](int i, int j) -> double & { return A[(size_t)j * m + i]; };
  double Y = 0;
  std::vector<double> S(N, 0.0);
  for (int k = 0; k < K; k++) {
    cplx s(0, TWO_PI * vf.f[k]), y = vf.y[k];
    double sw = std::sqrt(vf.w[k]);
    Y += vf.w[k] * std::norm(y);
    auto put = [&](int j, cplx v) { at(k, j) = sw * v.real(), at(K + k, j) = sw * v.imag(); };
    for (int j = 0; j < N; j++) {
      cplx p = phi(j, s);
      S[j] += p.real();
      put(j, p), put(N + 2 + j, -y * p);
    }
    put(N, 1.0), put(N + 1, s), put(2 * N + 2, -y);
  }
  Y = std::sqrt(Y);
  for (int j = 0; j < N; j++) at(2 * K, N + 2 + j) = Y / K * S[j];
  at(2 * K, 2 * N + 2) = Y;
  b[2 * K] = Y;
  if (const int info = vfitsol1(A.data(), b.data(), m, n, x.data(), 0)) return info;
  double dt = x[n - 1];
  double ad = std::fabs(dt);
  if (ad < 1e-8 || ad > 1e8) {
    dt = ad < 1e-12 ? 1 : ad < 1e-8 ? std::copysign(1e-8, dt) : std::copysign(1e8, dt);
    for (int i = 0; i < 2 * K; i++) b[i] = -dt * at(i, n - 1);
    b[2 * K] = 0;
    if (const int info = vfitsol1(A.data(), b.data(), m, n, x.data(), 1)) return info;
  }
  vf.dtilde = dt;
  std::vector<double> H((size_t)N * N, 0.0);
  auto h = [&](int i, int j) -> double & { return H[(size_t)j * N + i]; };
  for (int i = 0; i < N; i++) {
    if (vf.cindex[i] == VP_REAL)
      h(i, i) = vf.pole[i].real();
    else if (vf.cindex[i] == VP_PAIR1) {
      double a = vf.pole[i].real(), bb = vf.pole[i].imag();
      h(i, i) = a, h(i, i + 1) = bb, h(i + 1, i) = -bb, h(i + 1, i + 1) = a;
    }
  }
  for (int i = 0; i < N; i++) {
    double beta = vf.cindex[i] == VP_REAL ? 1 : vf.cindex[i] == VP_PAIR1 ? 2 : 0;
    for (int j = 0; j < N; j++) h(i, j) -= x[N + 2 + j] * beta / dt;
  }
  eigval1(H.data(), N, vf.pole);
  for (int i = 0; i < N; i++)
    if (vf.pole[i].real() > 0) vf.pole[i] = cplx(-vf.pole[i].real(), vf.pole[i].imag());
  for (int i = 0; i < N; i++) {
    if (vf.pole[i].imag() != 0 && i + 1 < N)
      vf.cindex[i] = VP_PAIR1, vf.cindex[i + 1] = VP_PAIR2, i++;
    else
      vf.cindex[i] = VP_REAL;
  }
  return 0;
}

double vfit_residuals(int final) {
  int K = vf.K, N = vf.npole, m = 2 * K, n = N + 2;
  std::vector<double> A((size_t)m * n, 0.0), b(m), x(n);
  for (int k = 0; k < K; k++) {
    cplx s(0, TWO_PI * vf.f[k]);
    double sw = std::sqrt(vf.w[k]);
    auto put = [&](int j, cplx v) {
      A[(size_t)j * m + k] = sw * v.real(), A[(size_t)j * m + K + k] = sw * v.imag();
    };
    for (int j = 0; j < N; j++) put(j, phi(j, s));
    put(N, 1.0), put(N + 1, s);
    b[k] = sw * vf.y[k].real(), b[K + k] = sw * vf.y[k].imag();
  }
  if (vfitsol1(A.data(), b.data(), m, n, x.data(), 0)) return NAN;
  vf.d = x[N], vf.e = x[N + 1];
  if (final) printf("d = %.18g\ne = %.18g\n", vf.d, vf.e);
  double rmax = 0, rmin = 9e99;
  for (int j = 0; j < N; j++) {
    if (vf.cindex[j] == VP_REAL)
      vf.res[j] = x[j];
    else if (vf.cindex[j] == VP_PAIR1)
      vf.res[j] = cplx(x[j], x[j + 1]);
    else
      vf.res[j] = std::conj(vf.res[j - 1]);
    double a = std::abs(vf.res[j]);
    if (a > rmax) rmax = a;
    if (a < rmin) rmin = a;
  }
  vf.resratio = N ? rmax / rmin : -1;
  double S = 0, worst = -9e99;
  for (int i = 0; i < m; i++) {
    double r = b[i];
    for (int j = 0; j < n; j++) r -= A[(size_t)j * m + i] * x[j];
    S += r * r;
    if (r * r > worst) worst = r * r, vf.fmax = vf.f[i % K];
  }
  if (final) {
    printf("\n\n");
    for (int j = 0; j < N; j++) {
      if (vf.cindex[j] == VP_PAIR2) {
        vf.c2i[j] = vf.c2i[j - 1];
      } else {
        int j2 = vf.cindex[j] == VP_PAIR1 ? j + 1 : j;
        double c = 0;
        for (int i = 0; i < m; i++) {
          double r = b[i];
          for (int q = 0; q < n; q++)
            if (q < j || q > j2) r -= A[(size_t)q * m + i] * x[q];
          c += r * r;
        }
        vf.c2i[j] = c;
      }
      printf("c2i[%d]=%.15g\n", j, vf.c2i[j] - S);
    }
    vfit_zeroes(vf.res, vf.d, vf.e);
  }
  if (S < vf.bestssq) vf.bestssq = S, vf.bestnpole = N;
  if (final) {
    cf_file out;
    if (const int err = cf_open(&out, "bestfit.dat", CF_OUTPUT))
      fatal1("cannot open bestfit.dat: %s", strerror(err));
    FILE *fp = out.fp;
    for (int k = 0; k < K; k++) {
      cplx mo = vfit_model(vf.f[k]);
      fprintf(fp, "%g %g %g %g %g %g\n", vf.f[k], 10 * std::log10(std::norm(vf.y[k])),
              std::arg(vf.y[k]) * 57.29577951308232, 10 * std::log10(std::norm(mo)),
              std::arg(mo) * 57.29577951308232,
              vf.ap_phase ? vf.ap_phase[k] * 57.29577951308232 : 0.0);
    }
    cf_commit(&out, CF_FATAL);
  }
  return S;
}

// Largest distance from a pole of p1 (not the second of a pair) to the nearest such pole of p2,
// relative to the pole's magnitude; 0 when n1 is 0.
static double qdist_one(int n1, const cplx *p1, const int *c1, int n2, const cplx *p2,
                        const int *c2) {
  double worst = 0;
  for (int i = 0; i < n1; i++) {
    if (c1[i] == VP_PAIR2) continue;
    assert(p1[i].imag() >= 0);
    double best = 9e99;
    for (int j = 0; j < n2; j++)
      if (c2[j] != VP_PAIR2 && std::abs(p1[i] - p2[j]) < best) best = std::abs(p1[i] - p2[j]);
    double r = best / std::abs(p1[i]);
    if (r > worst) worst = r;
  }
  return worst;
}

double qdist(int n, const cplx *p1, const int *c1, const cplx *p2, const int *c2) {
  return std::max(qdist_one(n, p1, c1, n, p2, c2), qdist_one(n, p2, c2, n, p1, c1));
}

double vfit_iterate() {
  int N = vf.npole;
  cplx prev[100], bestp[100];
  int prevc[100], bestc[100];
  vf.niter = 0;
  vf.rankinfo = 0;
  double best = 9e99;
  for (;;) {
    double S = vfit_newpoles() ? NAN : vfit_residuals();
    if (vf.rankinfo) {
      if (vf.final) vfit_rank_lost();
      return NAN;
    }
    double D = vf.niter == 0 ? 1 : qdist(N, vf.pole, vf.cindex, prev, prevc);
    for (int i = 0; i < N; i++) prev[i] = vf.pole[i], prevc[i] = vf.cindex[i];
    vf.niter++;
    // The first round's set is kept whatever its S (a cost of 9e99 and more, or NaN), so that a
    // set is always there to copy back; a NaN best gives way to any number.
    if (vf.niter == 1 || best > S || (std::isnan(best) && !std::isnan(S))) {
      for (int i = 0; i < N; i++) bestp[i] = vf.pole[i], bestc[i] = vf.cindex[i];
      if (vf.ofp) {
        printf("%s%3d %11g %12g %3d", BACK32, N, vf.bestssq, 0.0, vf.niter);
        fflush(stdout);
      }
      best = S;
    }
    if (D < 1e-5 || vf.niter > 199) break;
  }
  if (vf.ofp) {
    printf("%s%3d %11g %12g %3d", BACK32, N, vf.bestssq, 0.0, vf.niter);
    fflush(stdout);
  }
  for (int i = 0; i < N; i++) vf.pole[i] = bestp[i], vf.cindex[i] = bestc[i];
  if (!vf.final) return best;
  const double S = vfit_residuals(1);
  if (vf.rankinfo) vfit_rank_lost();
  return S;
}

std::complex<double> vfit_model(double f) {
  cplx s(0, TWO_PI * f), r = vf.d + s * vf.e;
  for (int j = 0; j < vf.npole; j++) r += vf.res[j] / (s - vf.pole[j]);
  return r;
}

// ---- driver ----

// The fit that the degree loop keeps for a loss of rank at a higher degree: the fit of the lowest
// residual sum of squares so far, where a higher degree counts as better only when it lowers the
// sum by more than the rounding of the data (1e-24 of their weighted sum of squares): beyond an
// exact fit, more poles only fit rounding.
struct vfit_kept {
  int npole = -1;  // -1: none yet
  double ssq = 0;
  std::complex<double> pole[100];
  int cindex[100] = {};
  // Keeps the poles of degree N in vf.pole (their residual sum of squares S) where they are the
  // better fit.
  void offer(int N, double S) {
    double Y2 = 0;
    for (int k = 0; k < vf.K; k++) Y2 += vf.w[k] * std::norm(vf.y[k]);
    if (npole >= 0 && !(S < ssq - 1e-24 * Y2) && !std::isnan(ssq)) return;
    npole = N, ssq = S;
    for (int i = 0; i < N; i++) pole[i] = vf.pole[i], cindex[i] = vf.cindex[i];
  }
};

// After a loss of rank at a degree above one that fitted: the poles of the kept fit back into
// vf, a warning that names the degree kept; returns that degree.
static int vfit_keep_fitted(const vfit_kept &kept) {
  warning2("vfit: the least-squares system has no full rank at %d poles (dgels info=%d): the "
           "fit of %d poles is kept",
           vf.npole, vf.rankinfo, kept.npole);
  vf.rankinfo = 0;
  for (int i = 0; i < kept.npole; i++) vf.pole[i] = kept.pole[i], vf.cindex[i] = kept.cindex[i];
  return kept.npole;
}

void vfit() {
  int K = kx.ndata;
  std::string name = std::string(circ.basename) + "_vfit.kex";
  cf_file out;
  if (const int err = cf_open(&out, name.c_str(), CF_OUTPUT))
    fatal2("cannot open '%s': %s", name.c_str(), strerror(err));
  vf.ofp = out.fp;
  std::vector<double> f(K), w(K), ap(K, 0.0);
  std::vector<cplx> y(K);
  for (int k = 0; k < K; k++)
    f[k] = kx.d[k].f, w[k] = kx.d[k].w, y[k] = cplx(kx.d[k].re, kx.d[k].im);
  vf.ap_phase = ap.data();
  vfit_set_data(K, f.data(), y.data(), w.data());
  int jumps = 0;
  double prev = 0, a = 0;
  for (int k = 0; k < K; k++) {
    a = std::atan2(y[k].imag(), y[k].real());
    if (a - prev > M_PI) jumps++;
    prev = a;
  }
  double last = a - 2 * M_PI * jumps;
  if (vf.fmin <= 0) fatal("f <= 0 not allowed in vfit");
  vf.maxdelay = 3 * last / (-2 * M_PI * vf.fmax);
  printf("vfit: %d data points from %g to %g Hz\n", K, vf.fmin, vf.fmax);
  printf("vfit: %d jumps max phase=%g degrees max delay=%g sec\n", jumps, last * 57.29577951308232,
         vf.maxdelay);
  vf.bestssq = 9e99;
  cf_file deg;
  if (const int err = cf_open(&deg, "degree0.dat", CF_OUTPUT))
    fatal1("cannot open degree0.dat: %s", strerror(err));
  // A point of weight 0 adds rows of zeros: the pole identification has 2U + 1 equations of use
  // for 2N + 3 unknowns, U the points of a weight above 0.
  const int usable = data_weighted_points();  // at least 1: the data reader refuses fewer
  const char *which = usable < K ? "data points of a weight above 0" : "data points";
  if (usable - 1 < circ.vfitmindeg)
    fatal3("vfit: %d %s are too few for %d poles", usable, which, circ.vfitmindeg);
  if (circ.vfitmaxdeg > usable - 1) {
    warning2("vfit: %d %s determine at most %d poles: maximum degree lowered", usable, which,
             usable - 1);
    circ.vfitmaxdeg = usable - 1;
  }
  int N = circ.vfitmindeg;
  vf.npole = N;
  vfit_initial_poles(vf.fmin, vf.fmax, VI_PAIR_LOG_RND);
  printf("vfit from %d to %d\n", circ.vfitmindeg, circ.vfitmaxdeg);
  vfit_kept kept;
  while (N <= circ.vfitmaxdeg) {
    vf.final = 0;
    vf.npole = N;
    double S = vfit_iterate();
    printf("\n");
    if (vf.rankinfo) {
      if (kept.npole < 0) vfit_rank_lost();
      N = vfit_keep_fitted(kept);
      break;
    }
    kept.offer(N, S);
    fprintf(deg.fp, "%d %g %g\n", N, S, vf.resratio);
    if (N < circ.vfitmaxdeg) {
      printf("%d poles: adding complex pole at %g Hz\n", N, vf.fmax);
      double wf = TWO_PI * vf.fmax;
      vf.pole[N] = cplx(-0.01 * wf, -wf), vf.cindex[N] = VP_PAIR1;
      vf.pole[N + 1] = cplx(-0.01 * wf, wf), vf.cindex[N + 1] = VP_PAIR2;
    }
    N += 2;
  }
  if (N > circ.vfitmaxdeg) N -= 2;
  vf.npole = N;
  printf("\n %d poles\n", N);
  vf.final = 1;
  vfit_iterate();
  printf("\n");
  cf_commit(&deg, CF_FATAL);
  vf.ap_phase = nullptr;
  static const char *const types[] = {" **ft_invalid** ", "reim", "dbdeg", "absdeg", "db", "abs"};
  static const char *const weights[] = {" **wt_invalid** ", "abs", "rel", "semi", "sdev"};
  int ft = kx.filetype >= FT_NONE && kx.filetype <= FT_ABS ? kx.filetype : FT_NONE;
  int fw = kx.fileweight >= FW_NONE && kx.fileweight <= FW_SDEV ? kx.fileweight : FW_NONE;
  fprintf(vf.ofp, "fit %s %s %s\n", kx.datafile, types[ft], weights[fw]);
  fprintf(vf.ofp, "rewrite samebetter\n");
  cf_commit(&out, CF_FATAL);
  vf.ofp = nullptr;
  cf_close_table();
  do_exit(0);  // standard output checked as at the end of any run
}

// ---- result: poles, zeros, factor, delay ----

namespace {
// Kinds of a result line (vfres::type), also the index of its word in the listing.
enum { VR_FACTOR = 0, VR_POLE = 1, VR_ZERO = 2, VR_ALLPASS = 3, VR_DELAY = 4 };

struct vfres {
  int type, nroot;  // VR_ kind; nroot 1 or 2
  double f, q, absres, c2i;
};

int cmpf(const vfres &a, const vfres &b) { return a.f < b.f ? -1 : a.f > b.f ? 1 : 0; }

// Listing order of results: poles and zeros by f, then delays, factors and all-passes, each by f.
// Negative, 0 or positive.
int vfit_rescmp(const vfres &a, const vfres &b) {
  if (a.type == VR_ALLPASS) return b.type == VR_ALLPASS ? cmpf(a, b) : 1;
  if (b.type == VR_ALLPASS) return -1;
  if (a.type == VR_FACTOR) return b.type == VR_FACTOR ? cmpf(a, b) : 1;
  if (b.type == VR_FACTOR) return -1;
  if (a.type == VR_DELAY) return b.type == VR_DELAY ? cmpf(a, b) : 1;
  if (b.type == VR_DELAY) return -1;
  return cmpf(a, b);
}

const int PMAX = 102;

// out = p * q; returns the coefficient count.
int vfit_polyprod(mpf_t *p, int np, mpf_t *q, int nq, mpf_t *out) {
  mpf_t t;
  mpf_init(t);
  for (int i = 0; i < np + nq - 1; i++) mpf_set_ui(out[i], 0);
  for (int i = 0; i < np; i++)
    for (int j = 0; j < nq; j++) mpf_mul(t, p[i], q[j]), mpf_add(out[i + j], out[i + j], t);
  mpf_clear(t);
  return np + nq - 1;
}

// acc += p entry by entry (coefficient 0 first); entries of acc from na on must be initialised.
// Returns max(na, np); fatal beyond 100 entries.
int vfit_polyselfadd(mpf_t *acc, int na, mpf_t *p, int np) {
  if (np > 100 || na > 100) fatal("mpf_polyprod : polynomial too long");
  for (int i = 0; i < np; i++) {
    if (i < na)
      mpf_add(acc[i], acc[i], p[i]);
    else
      mpf_set(acc[i], p[i]);
  }
  return std::max(na, np);
}
}  // namespace

double vfit_slope(int n, const double *x, const double *y, const double *w) {
  if (n < 1) return std::nan("");
  double sw = 0, sx = 0, sy = 0, sxy = 0, sxx = 0;
  for (int i = 0; i < n; i++)
    sw += w[i], sx += w[i] * x[i], sy += w[i] * y[i], sxy += w[i] * x[i] * y[i],
        sxx += w[i] * x[i] * x[i];
  return (sw * sxy - sx * sy) / (sw * sxx - sx * sx);
}

// Ends the run where a root finder could not give the zeros of the numerator: a model without
// its zeros is no model to write. `why` names the finder and how it failed.
[[noreturn]] static void vfz_zeros_missing(const std::string &why) {
  fatal1("vfit: %s: the zeros are missing", why.c_str());
}

// The program `name` in the first folder of the search path (PATH) that holds it as a file it
// may run: its path, or "" when none does. Only absolute folders count: an empty entry or "."
// names the working folder, where another user may have put a program of that name.
static std::string vfit_find_program(const char *name) {
  const char *path = getenv("PATH");
  const std::string folders = path ? path : "";
  for (size_t at = 0; at <= folders.size();) {
    size_t end = folders.find(':', at);
    if (end == std::string::npos) end = folders.size();
    const std::string folder = folders.substr(at, end - at);
    at = end + 1;
    if (folder.empty() || folder[0] != '/') continue;
    const std::string file = folder + "/" + name;
    struct stat st;
    if (stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(file.c_str(), X_OK) == 0)
      return file;
  }
  return "";
}

void vfit_run_unisolve(int in, int out) {
  const std::string program = vfit_find_program("unisolve");
  if (program.empty())
    fatal("vfit: the polynomial solver unisolve was not found on the search path: "
          "'cmake --install' puts it beside kex");
  const char *const args[] = {"unisolve", "-Ga", "-Sa", "-M-", "-Ob", "-o20", nullptr};
  int report[2];  // the child writes the errno of a failed exec here
  if (pipe2(report, O_CLOEXEC) != 0)
    fatal1("vfit: the polynomial solver unisolve could not be started: %s", strerror(errno));
  struct sigaction child_default = {}, child_was;
  child_default.sa_handler = SIG_DFL;  // its end is waited for here, not reaped unseen
  sigaction(SIGCHLD, &child_default, &child_was);
  sigset_t old;
  cf_block_signals(&old);  // no handler of the run in the child
  const pid_t pid = fork();
  if (pid == 0) {
    cf_child_signals(&old);
    // descriptors above 2 first, so that neither dup2 overwrites the other's source
    const int a = fcntl(in, F_DUPFD_CLOEXEC, 3), b = fcntl(out, F_DUPFD_CLOEXEC, 3);
    if (a >= 0 && b >= 0 && dup2(a, 0) == 0 && dup2(b, 1) == 1)
      execv(program.c_str(), (char *const *)args);
    const int err = errno;
    if (write(report[1], &err, sizeof err) < 0) {
    }
    _exit(127);
  }
  const int fork_err = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  close(report[1]);
  if (pid < 0) {
    close(report[0]);
    sigaction(SIGCHLD, &child_was, nullptr);
    fatal1("vfit: the polynomial solver unisolve could not be started: %s", strerror(fork_err));
  }
  int exec_err = 0;
  ssize_t got;
  while ((got = read(report[0], &exec_err, sizeof exec_err)) < 0 && errno == EINTR) {
  }
  close(report[0]);
  int status = 0;
  pid_t done;
  while ((done = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  const int wait_err = errno;
  sigaction(SIGCHLD, &child_was, nullptr);
  if (got == (ssize_t)sizeof exec_err)
    fatal2("vfit: the polynomial solver unisolve ('%s') could not be started: %s",
           program.c_str(), strerror(exec_err));
  if (done != pid)
    fatal1("vfit: the end of the polynomial solver unisolve could not be awaited: %s",
           strerror(wait_err));
  if (WIFSIGNALED(status))
    vfz_zeros_missing(strformat("the polynomial solver unisolve was ended by signal %d",
                                WTERMSIG(status)));
  if (WEXITSTATUS(status) != 0)
    vfz_zeros_missing(strformat("the polynomial solver unisolve failed (exit code %d)",
                                WEXITSTATUS(status)));
}

// ---- the zeros of the fitted model -----------------------------------------------------------

// The GMP work of vfit_zeroes at 2048 bits: each real pole or pair of poles as a factor num/den
// (numerator of degree 0 or 1, denominator of degree 1 or 2, coefficient 0 first), their
// constant terms' product D0, the numerator of the sum in acc and two scratch polynomials.
// Initialised on construction, cleared on destruction.
struct vfz_work {
  mpf_t num[100][2], den[100][3], acc[PMAX], cur[PMAX], prod[PMAX], D0, t;
  int nn[100], nd[100];
  int nf = 0;  // factors
  vfz_work() {
    mpf_set_default_prec(2048);
    for (int i = 0; i < 100; i++) {
      for (auto &v : num[i]) mpf_init(v);
      for (auto &v : den[i]) mpf_init(v);
    }
    for (int i = 0; i < PMAX; i++) mpf_init(acc[i]), mpf_init(cur[i]), mpf_init(prod[i]);
    mpf_init_set_ui(D0, 1);
    mpf_init(t);
  }
  ~vfz_work() {
    for (int i = 0; i < 100; i++) {
      for (auto &v : num[i]) mpf_clear(v);
      for (auto &v : den[i]) mpf_clear(v);
    }
    for (int i = 0; i < PMAX; i++) mpf_clear(acc[i]), mpf_clear(cur[i]), mpf_clear(prod[i]);
    mpf_clear(D0), mpf_clear(t);
  }
  vfz_work(const vfz_work &) = delete;
  vfz_work &operator=(const vfz_work &) = delete;
};

// GMP ends the process on a double that is not finite and on a division by 0: every value is
// tested before it is converted (here), every divisor before it divides. Fatal on a pole,
// residue or constant term that is not finite.
static void vfz_check_finite(const cplx *r, double d, double e) {
  bool finite = std::isfinite(d) && std::isfinite(e);
  for (int j = 0; j < vf.npole; j++) {
    const cplx p = vf.pole[j], rr = r[j];
    finite = finite && std::isfinite(std::norm(p)) && std::isfinite(std::norm(rr)) &&
             std::isfinite(2 * (rr.real() * p.real() + rr.imag() * p.imag()));
  }
  if (!finite)
    fatal("vfit: the fitted poles, residues or constant terms are not finite: the data's "
          "weights or values span too wide a range");
}

// The factors of w from the poles and residues r: r/(s - p) of a real pole, and of a pair the
// sum of its two terms over (s - p)(s - p*); D0 the product of their constant terms.
static void vfz_factors(vfz_work &w, const cplx *r) {
  int &nf = w.nf;
  for (int j = 0; j < vf.npole; j++) {
    assert(vf.cindex[j] >= VP_REAL && vf.cindex[j] <= VP_PAIR2);
    cplx p = vf.pole[j], rr = r[j];
    if (vf.cindex[j] == VP_REAL) {
      mpf_set_d(w.num[nf][0], rr.real()), w.nn[nf] = 1;
      mpf_set_d(w.den[nf][0], -p.real()), mpf_set_ui(w.den[nf][1], 1), w.nd[nf] = 2;
      mpf_mul(w.D0, w.D0, w.den[nf][0]);
      nf++;
    } else if (vf.cindex[j] == VP_PAIR1) {
      mpf_set_d(w.num[nf][0], -2 * (rr.real() * p.real() + rr.imag() * p.imag()));
      mpf_set_d(w.num[nf][1], 2 * rr.real()), w.nn[nf] = 2;
      mpf_set_d(w.den[nf][0], std::norm(p)), mpf_set_d(w.den[nf][1], -2 * p.real());
      mpf_set_ui(w.den[nf][2], 1), w.nd[nf] = 3;
      mpf_mul(w.D0, w.D0, w.den[nf][0]);
      nf++;
    }
  }
}

// The numerator of the model over the product of the denominators into w.acc: each factor's
// numerator times the other denominators, then [d, e] times all of them; coefficients up to
// Y - 1 = npole + 1, zero beyond those the products reach.
static void vfz_numerator(vfz_work &w, double d, double e, int Y) {
  const int nf = w.nf;
  int na = 0;
  for (int i = 0; i <= nf; i++) {
    int nc;
    if (i < nf) {
      nc = w.nn[i];
      for (int q = 0; q < nc; q++) mpf_set(w.cur[q], w.num[i][q]);
    } else {
      nc = 2;
      mpf_set_d(w.cur[0], d), mpf_set_d(w.cur[1], e);
    }
    for (int k = 0; k < nf; k++) {
      if (k == i) continue;
      nc = vfit_polyprod(w.cur, nc, w.den[k], w.nd[k], w.prod);
      for (int q = 0; q < nc; q++) mpf_set(w.cur[q], w.prod[q]);
    }
    if (na == 0) {
      for (int q = 0; q < nc; q++) mpf_set(w.acc[q], w.cur[q]);
      na = nc;
    } else
      na = vfit_polyselfadd(w.acc, na, w.cur, nc);
  }
  for (int q = na; q < Y; q++) mpf_set_ui(w.acc[q], 0);
}

// The model's gain at s = 0 into vf.factor, and the numerator divided by its constant term;
// fatal where there is no finite, nonzero gain.
static void vfz_gain(vfz_work &w, int Y) {
  if (mpf_sgn(w.D0) == 0)
    fatal("vfit: a fitted pole lies at s = 0, where the model has no finite gain");
  if (mpf_sgn(w.acc[0]) == 0)
    fatal("vfit: the fitted model is 0 at s = 0 (data of value 0, or weights that leave "
          "nothing to fit): it has no gain there to take as the factor");
  mpf_div(w.t, w.acc[0], w.D0);
  vf.factor = mpf_get_d(w.t);
  if (!std::isfinite(vf.factor) || vf.factor == 0)
    fatal("vfit: the gain at s = 0 of the fitted model is beyond the range of a double");
  for (int q = 1; q < Y; q++) mpf_div(w.acc[q], w.acc[q], w.acc[0]);
  mpf_set_ui(w.acc[0], 1);
}

// The frequency scale of the numerator (the geometric mean of its coefficients' growth), which
// divides coefficient q by scale^q; both forms printed. Returns the scale.
static double vfz_scale(vfz_work &w, int Y) {
  double L = 0;
  for (int q = 1; q < Y; q++) {
    long ex;
    double m = mpf_get_d_2exp(&ex, w.acc[q]);
    if (std::fabs(m) <= 1e-300)
      L += std::log(1e-300);
    else
      L += std::log(std::fabs(m)) + ex * std::log(2.0);
  }
  double scale = std::exp(2 * L / (Y * (Y - 1.0)));
  if (!std::isfinite(scale) || scale == 0)
    fatal("vfit: the coefficients of the numerator span too wide a range for its scale");
  for (int q = 0; q < Y; q++) gmp_printf("%Fg*s^%d ", w.acc[q], q);
  printf("\n");
  mpf_set_d(w.t, 1);
  mpf_set_d(w.cur[0], scale);
  for (int q = 1; q < Y; q++) mpf_mul(w.t, w.t, w.cur[0]), mpf_div(w.acc[q], w.acc[q], w.t);
  for (int q = 0; q < Y; q++) gmp_printf("%Fg*s^%d ", w.acc[q], q);
  printf("\n");
  return scale;
}

// The files of the polynomial solver: the polynomial it reads and the zeros it writes, new files
// of this run's own, so that runs side by side in one folder, or a link at poly.in or poly.out,
// never mix or redirect them. The solver gets their descriptors, never their names (another
// user may put a link at a scratch name at any time); both are put in place under their names
// once the zeros are listed.
struct vfz_files {
  cf_file in, out;
};

// The zeros of the scaled numerator of degree `degree` (vanishing leading coefficients already
// dropped) into zr, zi: rpoly's first, then MPSolve's (unisolve), through the files `io`.
// Fatal when either fails.
static void vfz_roots(vfz_work &w, int degree, std::vector<double> &zr, std::vector<double> &zi,
                      vfz_files &io) {
  std::vector<double> op(degree + 1);
  for (int q = 0; q <= degree; q++) op[q] = mpf_get_d(w.acc[degree - q]);
  if (!all_finite(op.data(), op.size()))
    fatal("vfit: the scaled numerator has coefficients beyond the range of a double");
  if (degree == 0) return;
  int fail = 0, nfound = degree;
  rpoly(op.data(), &nfound, zr.data(), zi.data(), &fail);
  if (fail)
    vfz_zeros_missing(strformat("the root finder rpoly failed (ifail=%d, %d of %d zeros found)",
                                fail, nfound, degree));
  for (int q = 0; q < degree; q++) printf("%d %g %g\n", q, zr[q], zi[q]);
  printf("\n");
  if (const int err = cf_open(&io.in, "poly.in", CF_EXACT))
    fatal1("cannot open 'poly.in': %s", strerror(err));
  fprintf(io.in.fp, "drf\n80\n%d\n", degree);
  for (int q = 0; q <= degree; q++) gmp_fprintf(io.in.fp, "%.80Fg\n", w.acc[q]);
  cf_flush(&io.in);
  if (const int err = cf_open(&io.out, "poly.out", CF_EXACT))
    fatal1("cannot open 'poly.out': %s", strerror(err));
  const int in = cf_reader(&io.in);
  if (in < 0) fatal1("cannot read back 'poly.in': %s", strerror(errno));
  fprintf(stderr, "calling MPSolve (unisolve) ...");
  vfit_run_unisolve(in, cf_descriptor(&io.out));
  close(in);
  fprintf(stderr, "done,\n");
  const int out = cf_reader(&io.out);
  FILE *fp = out < 0 ? nullptr : fdopen(out, "r");
  if (!fp) fatal1("cannot read back 'poly.out': %s", strerror(errno));
  for (int q = 0; q < degree; q++) {
    double a = 0, b = 0;
    if (fscanf(fp, "%lg %lg", &a, &b) != 2 || !std::isfinite(a) || !std::isfinite(b))
      fatal2("vfit: unisolve gave %d of the %d zeros", q, degree);
    zr[q] = a, zi[q] = b;
    printf("%d %.18g %.18g\n", q, a, b);
  }
  fclose(fp);
}

// The poles (with residues r) and the zeros zr + j zi of the numerator scaled by `scale` into
// res; a zero in the right half-plane also as an all-pass.
static void vfz_poles_zeros(const cplx *r, int degree, const std::vector<double> &zr,
                            const std::vector<double> &zi, double scale, std::vector<vfres> &res) {
  for (int j = 0; j < vf.npole; j++) {
    cplx p = vf.pole[j];
    if (p.imag() != 0) {
      res.push_back({VR_POLE, 2, std::abs(p) / TWO_PI, std::abs(p) / (-2 * p.real()),
                     std::abs(r[j]), vf.c2i[j]});
      j++;
    } else
      res.push_back({VR_POLE, 1, -p.real() / TWO_PI, 0, std::abs(r[j]), vf.c2i[j]});
  }
  for (int q = 0; q < degree; q++) {
    cplx z(zr[q], zi[q]);
    if (z.imag() != 0) {
      vfres v{VR_ZERO, 2, std::abs(z) / (TWO_PI * scale), std::abs(z) / (-2 * z.real()), 0, 0};
      if (z.real() > 0) v.q = -v.q;
      res.push_back(v);
      if (z.real() > 0) res.push_back({VR_ALLPASS, 2, v.f, v.q, 0, 0});
      q++;
    } else {
      vfres v{VR_ZERO, 1, -z.real() / (TWO_PI * scale), 0, 0, 0};
      if (z.real() > 0) v.f = -v.f;
      res.push_back(v);
      if (z.real() > 0) res.push_back({VR_ALLPASS, 1, v.f, 0, 0, 0});
    }
  }
}

// The phase of the all-passes in res at every data frequency (into vf.ap_phase when kept),
// unwrapped; the delay of its slope, printed, into res when positive.
static void vfz_allpass_delay(std::vector<vfres> &res) {
  int K = vf.K;
  std::vector<double> ph(K), one(K, 1.0);
  for (int k = 0; k < K; k++) {
    double J = 0, f = vf.f[k];
    for (auto &v : res) {
      if (v.type != VR_ALLPASS) continue;
      if (v.nroot == 1) {
        double x = f / v.f;
        J += std::arg(cplx(1 - x * x, -2 * x) / (1 + x * x));
      } else {
        double u = 1 - f * f / (v.f * v.f), w = f / (v.f * v.q);
        J += std::arg(cplx(u * u - w * w, -2 * u * w) / (u * u + w * w));
      }
    }
    if (vf.factor < 0) J += M_PI;
    while (J > M_PI) J -= 2 * M_PI;
    while (J < -M_PI) J += 2 * M_PI;
    if (vf.ap_phase) vf.ap_phase[k] = J;
    ph[k] = J;
  }
  int count = 0;
  std::vector<double> un(K);
  for (int k = 0; k < K; k++) {
    if (k > 0 && ph[k] - ph[k - 1] > M_PI) count--;
    if (k > 0 && ph[k] - ph[k - 1] < -M_PI) count++;
    un[k] = ph[k] + 2 * M_PI * count;
  }
  double del = vfit_slope(K, vf.f, un.data(), one.data()) * -0.15915494309189535;
  printf("delay from allpass = %g\n", del);
  if (del > 0) res.push_back({VR_DELAY, 1, del, 0, 0, 0});
}

// res in listing order on standard output, and, when vf.ofp is open, as input lines with their
// param lines.
static void vfz_list(std::vector<vfres> &res) {
  std::stable_sort(res.begin(), res.end(),
                   [](const vfres &a, const vfres &b) { return vfit_rescmp(a, b) < 0; });
  static const char *const tn[] = {"factor", "pole", "zero", "allpass", "delay"};
  for (auto &v : res) {
    printf("\n%s %.15g ", tn[v.type], v.f);
    if (v.nroot == 2) printf("%.15g ", v.q);
  }
  printf("\n");
  if (!vf.ofp) return;
  int np = 0, nz = 0;
  for (auto &v : res) {
    if (v.type == VR_POLE || v.type == VR_ZERO) {
      const char *w = v.type == VR_POLE ? "pole" : "zero";
      int &c = v.type == VR_POLE ? np : nz;
      fprintf(vf.ofp, "%s %.15g ", w, v.f);
      if (v.nroot == 2) fprintf(vf.ofp, "%.15g ", v.q);
      fprintf(vf.ofp, " # name = %s%d\n", w, c);
      fprintf(vf.ofp, "param %s%d:f %.5g %.5g\n", w, c, 0.1 * std::fabs(v.f),
              10 * std::fabs(v.f));
      if (v.nroot == 2)
        fprintf(vf.ofp, "param %s%d:q %.5g %.5g\n", w, c, 0.1 * std::fabs(v.q),
                10 * std::fabs(v.q));
      fprintf(vf.ofp, "\n");
      c++;
    } else if (v.type == VR_DELAY) {
      fprintf(vf.ofp, "delay %.15g\nparam delay %.5g %.5g\n\n", v.f, 1e-5 * std::fabs(v.f),
              1e5 * std::fabs(v.f));
    } else if (v.type == VR_FACTOR) {
      fprintf(vf.ofp, "factor %.15g\nparam factor %.5g %.5g\n\n", v.f, 1e-5 * std::fabs(v.f),
              1e5 * std::fabs(v.f));
    } else if (v.type != VR_ALLPASS)
      fatal("vf.res[i].type");
  }
}

void vfit_zeroes(const cplx *r, double d, double e) {
  const int N = vf.npole, Y = N + 2;
  vfz_work w;
  std::vector<vfres> res;
  vfz_check_finite(r, d, e);
  vfz_factors(w, r);
  vfz_numerator(w, d, e, Y);
  vfz_gain(w, Y);
  res.push_back({VR_FACTOR, 1, vf.factor, 0, 0, 0});
  const double scale = vfz_scale(w, Y);
  // drop vanishing leading coefficients (e = 0 and the like)
  int degree = Y - 1;
  while (degree > 0 && mpf_sgn(w.acc[degree]) == 0) degree--;
  std::vector<double> zr(degree + 1), zi(degree + 1);
  vfz_files io;
  vfz_roots(w, degree, zr, zi, io);
  printf("f(s) = \\");
  for (int j = 0; j < N; j++)
    printf("(%.16g + i * %.16g)/(s-(%.16g + i * %.16g)) +\\\n", r[j].real(), r[j].imag(),
           vf.pole[j].real(), vf.pole[j].imag());
  printf("0");
  vfz_poles_zeros(r, degree, zr, zi, scale, res);
  vfz_allpass_delay(res);
  vfz_list(res);
  if (degree > 0)  // the solver's files are made for a numerator of positive degree
    for (cf_file *f : {&io.in, &io.out}) cf_commit(f, CF_FATAL);
}
