// Real polynomial root finder: Jenkins and Traub's three-stage algorithm for real polynomials,
// ACM TOMS Algorithm 493 (1975), with its steps, tests, constants and precision split: the
// polynomial, K polynomials, shifts, roots and error bounds are doubles; the machine constants,
// scaling magnitudes, root-modulus bound, shift rotation and the fixed-shift convergence
// measures are floats. Reads and writes only its arguments and the working storage below.

#include "rootmode/polynomial_roots.h"

#include <cfloat>
#include <cmath>

// Working storage, 0-based, RPOLY_MAXDEG + 1 entries, written by every call of rpoly and valid
// only during it: the polynomial p and its quotient qp by the current quadratic (or linear)
// factor, the K polynomial k, its quotient qk, the saved K polynomial svk, and temp, which holds
// the K polynomial of the start of an attempt and the magnitudes of the Cauchy polynomial.
static double rp_p[RPOLY_MAXDEG + 1], rp_qp[RPOLY_MAXDEG + 1], rp_k[RPOLY_MAXDEG + 1],
    rp_qk[RPOLY_MAXDEG + 1], rp_svk[RPOLY_MAXDEG + 1], rp_temp[RPOLY_MAXDEG + 1];
static float rp_pt[RPOLY_MAXDEG + 1];

// Scalars shared by the stages, written by rpoly and its subroutines during one call:
// current shift s = sr + j si and quadratic z^2 + u z + v; quotient remainders a, b (of p) and
// c, d (of k); the scalars of calcsc; the roots found (small szr + j szi, large lzr + j lzi).
static double rp_sr, rp_si, rp_u, rp_v, rp_a, rp_b, rp_c, rp_d, rp_a1, rp_a3, rp_a7, rp_e,
    rp_f, rp_g, rp_h, rp_szr, rp_szi, rp_lzr, rp_lzi;
// Machine constants (set by every call): precision eta, and the relative errors of addition
// (are) and multiplication (mre).
static float rp_eta, rp_are, rp_mre;
// Current degree n of the polynomial and its number of coefficients nn = n + 1.
static int rp_n, rp_nn;

// Types of the scalars of calcsc: formulas divided by c (1), by d (2), or the quadratic is
// almost a factor of K (3).
enum { RP_BYC = 1, RP_BYD = 2, RP_NEARFACTOR = 3 };

// base^l for an integer l (the scaling factor).
static double rpoly_ipow(double base, int l) {
  double r = 1;
  double x = l < 0 ? 1 / base : base;
  for (unsigned m = l < 0 ? -(unsigned)l : (unsigned)l; m; m >>= 1) {
    if (m & 1) r *= x;
    x *= x;
  }
  return r;
}

// Divides p[0 .. nn-1] by z^2 + u z + v into the quotient q (same size) with the remainder
// coefficients in *a and *b: p = q' (z^2 + u z + v) + b (z + u) + a, q'= q[0 .. nn-3].
static void rpoly_quad_div(int nn, double u, double v, const double *p, double *q, double *a,
                           double *b) {
  double bb = p[0];
  q[0] = bb;
  double aa = p[1] - u * bb;
  q[1] = aa;
  for (int i = 2; i < nn; ++i) {
    const double cc = p[i] - u * aa - v * bb;
    q[i] = cc;
    bb = aa;
    aa = cc;
  }
  *a = aa;
  *b = bb;
}

// Roots of a z^2 + b1 z + c: the smaller (sr + j si) and the larger (lr + j li), with the
// discriminant formed so that it cannot overflow.
static void rpoly_quad_roots(double a, double b1, double c, double *sr, double *si, double *lr,
                             double *li) {
  if (a == 0) {
    *sr = b1 != 0 ? -c / b1 : 0;
    *lr = 0;
    *si = *li = 0;
    return;
  }
  if (c == 0) {
    *sr = 0;
    *lr = -b1 / a;
    *si = *li = 0;
    return;
  }
  const double b = b1 / 2;
  double e, d;
  if (std::fabs(b) >= std::fabs(c)) {
    e = 1 - (a / b) * (c / b);
    d = std::sqrt(std::fabs(e)) * std::fabs(b);
  } else {
    e = c < 0 ? -a : a;
    e = b * (b / std::fabs(c)) - e;
    d = std::sqrt(std::fabs(e)) * std::sqrt(std::fabs(c));
  }
  if (e >= 0) {
    // real roots
    if (b >= 0) d = -d;
    *lr = (-b + d) / a;
    *sr = *lr != 0 ? (c / *lr) / a : 0;
    *si = *li = 0;
    return;
  }
  // complex conjugate roots
  *sr = -b / a;
  *lr = *sr;
  *si = std::fabs(d / a);
  *li = -*si;
}

// The scalars of the next K polynomial: divides K by the current quadratic into qk (remainder
// c, d) and returns the type RP_BYC, RP_BYD or RP_NEARFACTOR, with e .. h, a1, a3, a7 for it.
static int rpoly_calc_scalars() {
  const int n = rp_n;
  rpoly_quad_div(n, rp_u, rp_v, rp_k, rp_qk, &rp_c, &rp_d);
  if (std::fabs(rp_c) <= std::fabs(rp_k[n - 1]) * 100. * rp_eta &&
      std::fabs(rp_d) <= std::fabs(rp_k[n - 2]) * 100. * rp_eta)
    return RP_NEARFACTOR;
  if (std::fabs(rp_d) >= std::fabs(rp_c)) {
    rp_e = rp_a / rp_d;
    rp_f = rp_c / rp_d;
    rp_g = rp_u * rp_b;
    rp_h = rp_v * rp_b;
    rp_a3 = (rp_a + rp_g) * rp_e + rp_h * (rp_b / rp_d);
    rp_a1 = rp_b * rp_f - rp_a;
    rp_a7 = (rp_f + rp_u) * rp_a + rp_h;
    return RP_BYD;
  }
  rp_e = rp_a / rp_c;
  rp_f = rp_d / rp_c;
  rp_g = rp_u * rp_e;
  rp_h = rp_v * rp_b;
  rp_a3 = rp_a * rp_e + (rp_h / rp_c + rp_g) * rp_b;
  rp_a1 = rp_b - rp_a * (rp_d / rp_c);
  rp_a7 = rp_a + rp_g * rp_d + rp_h * rp_f;
  return RP_BYC;
}

// The next K polynomial from the quotients qp, qk and the scalars of type `type`.
static void rpoly_next_k(int type) {
  const int n = rp_n;
  if (type == RP_NEARFACTOR) {
    // unscaled form
    rp_k[0] = 0;
    rp_k[1] = 0;
    for (int i = 2; i < n; ++i) rp_k[i] = rp_qk[i - 2];
    return;
  }
  const double temp = type == RP_BYC ? rp_b : rp_a;
  if (std::fabs(rp_a1) > std::fabs(temp) * rp_eta * 10.) {
    // scaled form
    rp_a7 /= rp_a1;
    rp_a3 /= rp_a1;
    rp_k[0] = rp_qp[0];
    rp_k[1] = rp_qp[1] - rp_a7 * rp_qp[0];
    for (int i = 2; i < n; ++i) rp_k[i] = rp_a3 * rp_qk[i - 2] - rp_a7 * rp_qp[i - 1] + rp_qp[i];
    return;
  }
  // a1 nearly zero: special form
  rp_k[0] = 0;
  rp_k[1] = -rp_a7 * rp_qp[0];
  for (int i = 2; i < n; ++i) rp_k[i] = rp_a3 * rp_qk[i - 2] - rp_a7 * rp_qp[i - 1];
}

// New estimate (*uu, *vv) of the quadratic factor from the current K polynomial and the scalars
// of type `type`; 0, 0 when the quadratic is almost a factor of K or the estimate is undefined.
static void rpoly_new_estimate(int type, double *uu, double *vv) {
  const int n = rp_n, nn = rp_nn;
  if (type != RP_NEARFACTOR) {
    double a4, a5;
    if (type == RP_BYD) {
      a4 = (rp_a + rp_g) * rp_f + rp_h;
      a5 = (rp_f + rp_u) * rp_c + rp_v * rp_d;
    } else {
      a4 = rp_a + rp_u * rp_b + rp_h * rp_f;
      a5 = rp_c + (rp_u + rp_v * rp_f) * rp_d;
    }
    const double b1 = -rp_k[n - 1] / rp_p[nn - 1];
    const double b2 = -(rp_k[n - 2] + b1 * rp_p[n - 1]) / rp_p[nn - 1];
    const double c1 = rp_v * b2 * rp_a1;
    const double c2 = b1 * rp_a7;
    const double c3 = b1 * b1 * rp_a3;
    const double c4 = c1 - c2 - c3;
    const double temp = a5 + b1 * a4 - c4;
    if (temp != 0) {
      *uu = rp_u - (rp_u * (c3 + c2) + rp_v * (b1 * rp_a1 + b2 * rp_a7)) / temp;
      *vv = rp_v * (1. + c4 / temp);
      return;
    }
  }
  *uu = 0;
  *vv = 0;
}

// Variable-shift iteration for a quadratic factor, from z^2 + uu z + vv. Returns 2 with the two
// roots in szr, szi, lzr, lzi when it converged, else 0 (at most 20 steps).
static int rpoly_quad_shift(double uu, double vv) {
  const int n = rp_n, nn = rp_nn;
  bool tried = false;
  double omp = 0, relstp = 0;
  rp_u = uu;
  rp_v = vv;
  int j = 0;
  for (;;) {
    rpoly_quad_roots(1., rp_u, rp_v, &rp_szr, &rp_szi, &rp_lzr, &rp_lzi);
    // real roots that are neither close to each other nor nearly opposite: not this stage
    if (std::fabs(std::fabs(rp_szr) - std::fabs(rp_lzr)) > .01 * std::fabs(rp_lzr)) return 0;
    // the polynomial's value by quadratic synthetic division
    rpoly_quad_div(nn, rp_u, rp_v, rp_p, rp_qp, &rp_a, &rp_b);
    const double mp = std::fabs(rp_a - rp_szr * rp_b) + std::fabs(rp_szi * rp_b);
    // a rigorous bound on the rounding error of that value
    const double zm = std::sqrt(std::fabs(rp_v));
    double ee = 2. * std::fabs(rp_qp[0]);
    const double t = -rp_szr * rp_b;
    for (int i = 1; i < n; ++i) ee = ee * zm + std::fabs(rp_qp[i]);
    ee = ee * zm + std::fabs(rp_a + t);
    ee = (5. * rp_mre + 4. * rp_are) * ee -
         (5. * rp_mre + 2. * rp_are) * (std::fabs(rp_a + t) + std::fabs(rp_b) * zm) +
         2. * rp_are * std::fabs(t);
    // converged when the value is below 20 times the bound
    if (mp <= 20. * ee) return 2;
    ++j;
    if (j > 20) return 0;
    if (j >= 2 && !(relstp > .01 || mp < omp || tried)) {
      // a cluster stalls the convergence: five fixed-shift steps with a u, v close to it
      if (relstp < rp_eta) relstp = rp_eta;
      relstp = std::sqrt(relstp);
      rp_u = rp_u - rp_u * relstp;
      rp_v = rp_v + rp_v * relstp;
      rpoly_quad_div(nn, rp_u, rp_v, rp_p, rp_qp, &rp_a, &rp_b);
      for (int i = 0; i < 5; ++i) rpoly_next_k(rpoly_calc_scalars());
      tried = true;
      j = 0;
    }
    omp = mp;
    // next K polynomial and the new u, v
    rpoly_next_k(rpoly_calc_scalars());
    double ui, vi;
    rpoly_new_estimate(rpoly_calc_scalars(), &ui, &vi);
    // vi 0: the iteration does not converge
    if (vi == 0) return 0;
    relstp = std::fabs((vi - rp_v) / vi);
    rp_u = ui;
    rp_v = vi;
  }
}

// Variable-shift iteration for a real root from *sss. Returns 1 with the root in szr, szi when it
// converged, else 0 (at most 10 steps); *iflag 1 (and *sss the last iterate) signals a cluster
// of roots near the real axis, for which a quadratic iteration should follow.
static int rpoly_real_shift(double *sss, int *iflag) {
  const int n = rp_n, nn = rp_nn;
  double omp = 0;
  double s = *sss, t = 0;
  *iflag = 0;
  int j = 0;
  for (;;) {
    // p at s, with the quotient in qp
    double pv = rp_p[0];
    rp_qp[0] = pv;
    for (int i = 1; i < nn; ++i) {
      pv = pv * s + rp_p[i];
      rp_qp[i] = pv;
    }
    const double mp = std::fabs(pv);
    // a rigorous bound on the error of that value
    const double ms = std::fabs(s);
    double ee = (rp_mre / (rp_are + rp_mre)) * std::fabs(rp_qp[0]);
    for (int i = 1; i < nn; ++i) ee = ee * ms + std::fabs(rp_qp[i]);
    // converged when the value is below 20 times the bound
    if (mp <= 20. * ((rp_are + rp_mre) * ee - rp_mre * mp)) {
      rp_szr = s;
      rp_szi = 0;
      return 1;
    }
    ++j;
    if (j > 10) return 0;
    if (j >= 2 && !(std::fabs(t) > .001 * std::fabs(s - t) || mp <= omp)) {
      // a cluster of roots near the real axis
      *iflag = 1;
      *sss = s;
      return 0;
    }
    omp = mp;
    // t, the next K polynomial and the new iterate
    double kv = rp_k[0];
    rp_qk[0] = kv;
    for (int i = 1; i < n; ++i) {
      kv = kv * s + rp_k[i];
      rp_qk[i] = kv;
    }
    if (std::fabs(kv) > std::fabs(rp_k[n - 1]) * 10. * rp_eta) {
      // scaled form: K at s is not zero
      t = -pv / kv;
      rp_k[0] = rp_qp[0];
      for (int i = 1; i < n; ++i) rp_k[i] = t * rp_qk[i - 1] + rp_qp[i];
    } else {
      rp_k[0] = 0;
      for (int i = 1; i < n; ++i) rp_k[i] = rp_qk[i - 1];
    }
    kv = rp_k[0];
    for (int i = 1; i < n; ++i) kv = kv * s + rp_k[i];
    t = 0;
    if (std::fabs(kv) > std::fabs(rp_k[n - 1]) * 10. * rp_eta) t = -pv / kv;
    s += t;
  }
}

// Fixed-shift stage with the shift of sr, si, u, v for at most l2 steps; hands over to the
// variable-shift iterations once the shift sequences converge. Returns the number of roots found
// (0, 1 or 2), which stand in szr, szi (and lzr, lzi).
static int rpoly_fixed_shift(int l2) {
  const int n = rp_n, nn = rp_nn;
  float betav = .25f, betas = .25f;
  float oss = (float)rp_sr, ovv = (float)rp_v, otv = 0, ots = 0;
  // the polynomial's value by synthetic division
  rpoly_quad_div(nn, rp_u, rp_v, rp_p, rp_qp, &rp_a, &rp_b);
  int type = rpoly_calc_scalars();
  for (int j = 1; j <= l2; ++j) {
    // next K polynomial and the estimate of v
    rpoly_next_k(type);
    type = rpoly_calc_scalars();
    double ui, vi;
    rpoly_new_estimate(type, &ui, &vi);
    const float vv = (float)vi;
    // estimate of s
    float ss = 0;
    if (rp_k[n - 1] != 0) ss = (float)(-rp_p[nn - 1] / rp_k[n - 1]);
    float tv = 1, ts = 1;
    if (j != 1 && type != RP_NEARFACTOR) {
      // relative measures of convergence of the s and v sequences
      if (vv != 0) tv = std::fabs((vv - ovv) / vv);
      if (ss != 0) ts = std::fabs((ss - oss) / ss);
      // when decreasing, the product of the two latest measures
      const float tvv = tv < otv ? tv * otv : 1.f;
      const float tss = ts < ots ? ts * ots : 1.f;
      const bool vpass = tvv < betav, spass = tss < betas;
      if (spass || vpass) {
        // keep the state before iterating
        const double svu = rp_u, svv = rp_v;
        for (int i = 0; i < n; ++i) rp_svk[i] = rp_k[i];
        double s = ss;
        // the iteration of the faster converging sequence first; each failure tightens its own
        // criterion and hands over to the other one when that was not tried yet
        bool vtry = false, stry = false;
        enum { QUAD, REAL, RESTORE } step = spass && (!vpass || tss < tvv) ? REAL : QUAD;
        for (;;) {
          if (step == QUAD) {
            const int nz = rpoly_quad_shift(ui, vi);
            if (nz > 0) return nz;
            vtry = true;
            betav *= .25f;
            if (stry || !spass) {
              step = RESTORE;
              continue;
            }
            for (int i = 0; i < n; ++i) rp_k[i] = rp_svk[i];
            step = REAL;
          } else if (step == REAL) {
            int iflag;
            const int nz = rpoly_real_shift(&s, &iflag);
            if (nz > 0) return nz;
            stry = true;
            betas *= .25f;
            if (iflag == 0) {
              step = RESTORE;
              continue;
            }
            // almost a double real root: a quadratic iteration
            ui = -(s + s);
            vi = s * s;
            step = QUAD;
          } else {
            rp_u = svu;
            rp_v = svv;
            for (int i = 0; i < n; ++i) rp_k[i] = rp_svk[i];
            // a quadratic iteration when not tried and the v sequence converges
            if (!(vpass && !vtry)) break;
            step = QUAD;
          }
        }
        // the second stage goes on: qp and the scalars anew
        rpoly_quad_div(nn, rp_u, rp_v, rp_p, rp_qp, &rp_a, &rp_b);
        type = rpoly_calc_scalars();
      }
    }
    ovv = vv;
    oss = ss;
    otv = tv;
    ots = ts;
  }
  return 0;
}

int rpoly(const double *op, int *degree, double *zeror, double *zeroi, int *fail) {
  // machine constants
  const float base = 2;
  rp_eta = 2.22045e-16f;
  const float infin = 1e38f;
  const float smalno = 1e-38f;
  rp_are = rp_eta;
  rp_mre = rp_eta;
  const float lo = smalno / rp_eta;
  // the shift starts at 45 degrees and turns by 94 degrees per attempt
  float xx = 0.70710678f, yy = -xx;
  const float cosr = -0.069756474f, sinr = 0.99756405f;

  *fail = 0;
  const int deg = *degree;
  // leading coefficient 0 (or a degree out of range): nothing to do
  if (deg < 0 || deg > RPOLY_MAXDEG || op[0] == 0) {
    *fail = 1;
    *degree = 0;
    return 0;
  }
  // a coefficient that is no finite number would keep the bound's iteration going for ever
  for (int i = 0; i <= deg; ++i)
    if (!std::isfinite(op[i])) {
      *fail = 2;
      *degree = 0;
      return 0;
    }
  int n = deg, nn = n + 1;
  // roots at the origin
  while (op[nn - 1] == 0) {
    const int j = deg - n;
    zeror[j] = 0;
    zeroi[j] = 0;
    --nn;
    --n;
  }
  for (int i = 0; i < nn; ++i) rp_p[i] = op[i];

  for (;;) {
    // a linear or quadratic rest
    if (n <= 2) {
      if (n < 1) return 0;
      if (n == 2) {
        rpoly_quad_roots(rp_p[0], rp_p[1], rp_p[2], &zeror[deg - 2], &zeroi[deg - 2],
                         &zeror[deg - 1], &zeroi[deg - 1]);
        return 0;
      }
      zeror[deg - 1] = -rp_p[1] / rp_p[0];
      zeroi[deg - 1] = 0;
      return 0;
    }
    rp_n = n;
    rp_nn = nn;
    // largest and smallest nonzero magnitude
    float max = 0, min = infin;
    for (int i = 0; i < nn; ++i) {
      const float x = (float)std::fabs(rp_p[i]);
      if (x > max) max = x;
      if (x != 0 && x < min) min = x;
    }
    // scale by a power of the base when the coefficients are very large or very small
    float sc = lo / min;
    bool scale;
    if (sc > 1) {
      scale = !(infin / sc < max);
    } else {
      scale = !(max < 10);
      if (scale && sc == 0) sc = smalno;
    }
    if (scale) {
      const int l = (int)(std::log(sc) / std::log(base) + .5f);
      const double factor = rpoly_ipow((double)base, l);
      if (factor != 1.) {
        for (int i = 0; i < nn; ++i) rp_p[i] *= factor;
      }
    }
    // lower bound bnd of the root moduli: Newton on the Cauchy polynomial
    // the scaled magnitudes must be floats: beyond FLT_MAX the bound would be no number
    for (int i = 0; i < nn; ++i) {
      if (!(std::fabs(rp_p[i]) <= FLT_MAX)) {
        *fail = 2;
        *degree = deg - n;
        return 0;
      }
      rp_pt[i] = (float)std::fabs(rp_p[i]);
    }
    rp_pt[nn - 1] = -rp_pt[nn - 1];
    float x = std::exp((std::log(-rp_pt[nn - 1]) - std::log(rp_pt[0])) / (float)n);
    if (rp_pt[n - 1] != 0) {
      const float xm = -rp_pt[nn - 1] / rp_pt[n - 1];
      if (xm < x) x = xm;
    }
    for (;;) {
      const float xm = x * .1f;
      float ff = rp_pt[0];
      for (int i = 1; i < nn; ++i) ff = ff * xm + rp_pt[i];
      if (!(ff > 0)) break;  // also when ff is no number
      x = xm;
    }
    float dx = x;
    while (std::fabs(dx / x) > .005f) {
      float ff = rp_pt[0], df = ff;
      for (int i = 1; i < n; ++i) {
        ff = ff * x + rp_pt[i];
        df = df * x + ff;
      }
      ff = ff * x + rp_pt[nn - 1];
      dx = ff / df;
      x -= dx;
    }
    const float bnd = x;
    if (!std::isfinite(bnd)) {
      *fail = 2;
      *degree = deg - n;
      return 0;
    }
    // the scaled derivative is the first K polynomial
    for (int i = 1; i < n; ++i) rp_k[i] = (double)(n - i) * rp_p[i] / (double)n;
    rp_k[0] = rp_p[0];
    const double aa = rp_p[nn - 1], bb = rp_p[n - 1];
    bool zerok = rp_k[n - 1] == 0;
    // five K steps without shift
    for (int jj = 0; jj < 5; ++jj) {
      const double cc = rp_k[n - 1];
      if (!zerok) {
        // scaled form: K at 0 is not zero
        const double t = -aa / cc;
        for (int j = n - 1; j >= 1; --j) rp_k[j] = t * rp_k[j - 1] + rp_p[j];
        rp_k[0] = rp_p[0];
        zerok = std::fabs(rp_k[n - 1]) <= std::fabs(bb) * rp_eta * 10.;
      } else {
        for (int j = n - 1; j >= 1; --j) rp_k[j] = rp_k[j - 1];
        rp_k[0] = 0;
        zerok = rp_k[n - 1] == 0;
      }
    }
    for (int i = 0; i < n; ++i) rp_temp[i] = rp_k[i];
    // up to 20 attempts with the shift turned by 94 degrees each
    int nz = 0;
    for (int cnt = 1; cnt <= 20 && nz == 0; ++cnt) {
      const float xxx = cosr * xx - sinr * yy;
      yy = sinr * xx + cosr * yy;
      xx = xxx;
      rp_sr = bnd * xx;
      rp_si = bnd * yy;
      rp_u = -2.0 * rp_sr;
      rp_v = (double)bnd * bnd;
      nz = rpoly_fixed_shift(20 * cnt);
      if (nz == 0) {
        // failed: back to the K polynomial of the attempt's start
        for (int i = 0; i < n; ++i) rp_k[i] = rp_temp[i];
      }
    }
    if (nz == 0) {
      *fail = 1;
      *degree = deg - n;
      return 0;
    }
    // store the roots and deflate
    const int j = deg - n;
    zeror[j] = rp_szr;
    zeroi[j] = rp_szi;
    nn -= nz;
    n = nn - 1;
    for (int i = 0; i < nn; ++i) rp_p[i] = rp_qp[i];
    if (nz == 2) {
      zeror[j + 1] = rp_lzr;
      zeroi[j + 1] = rp_lzi;
    }
  }
}
