// Pole-zero mode: the model of `root` at one frequency (poles, zeros, factor, frequency factor,
// delay, IIR or s-domain coefficients), the root-mode sweep into restab with every output type,
// and the pole and zero products in s. Reads root and circ; writes restab, resptr and the plot
// trackers. All model arithmetic is extended precision; values leave it as doubles.

#include "rootmode/pole_zero_model.h"

#include <algorithm>
#include <cassert>
#include <cmath>

#include "circuit/sweep.h"
#include "core/messages.h"
#include "core/numbers.h"
#include "core/records.h"

constexpr long double TWOPI = 6.283185307179586476925286766559L;
constexpr long double INV2PI = 0.15915494309189533577L;   // 1/(2 pi)
constexpr long double INV4PI2 = 0.02533029591058444286L;  // 1/(4 pi^2)
constexpr long double RAD2DEG = 57.29577951308232L;
constexpr long double DB_PER_LN = 4.342944819032518L;     // 10 / ln 10: dB of |H|^2 from ln |H|^2
constexpr long double GD_INV2PI = 0.15915494309189535L;   // 1/(2 pi) of the delay outputs

// Group-delay reference: frequency and value of the previous compute_root_point call; written by
// every call, zero at program start and kept across sweeps.
static double rt_gd_f = 0, rt_gd_re = 0, rt_gd_im = 0;

// Extended-precision complex value.
struct rt_cplx {
  long double re, im;
};

// Complex product a b.
static inline rt_cplx rt_mul(rt_cplx a, rt_cplx b) {
  return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}

// a / b as a times the conjugate of b, both parts divided by |b|^2.
static inline rt_cplx rt_div(rt_cplx a, rt_cplx b) {
  const long double m2 = b.re * b.re + b.im * b.im;
  return {(a.re * b.re + a.im * b.im) / m2, (a.im * b.re - a.re * b.im) / m2};
}

// Factor of one pole or zero at the scaled frequency x: 1 + j sign x/p for a real entry,
// (1 - x^2/p^2) + j x/(p q sign) for a complex pair; another kind is fatal `kindmsg`.
static rt_cplx rt_pzfactor(const pzentry &pz, long double x, const char *kindmsg) {
  const long double p = pz.f, sign = pz.sign;
  switch (pz.d) {
    case PZ_REAL: return {1, sign * x / p};
    case PZ_COMPLEX: return {1 - x * x / (p * p), x / (p * (long double)pz.q * sign)};
    default: fatal(kindmsg);
  }
}

// c[0] + c[1] v + ... + c[n-1] v^(n-1) by Horner's rule; n > 0.
static rt_cplx rt_horner(const double *c, int n, rt_cplx v) {
  rt_cplx s = {c[n - 1], 0};
  for (int k = n - 2; k >= 0; --k) {
    s = rt_mul(s, v);
    s.re += c[k];
  }
  return s;
}

std::complex<double> compute_one_root(double f) {
  const long double x = (long double)f / root.ffactor;
  const int npole = root.npole, nzero = root.nzero, na = root.na, nb = root.nb;
  rt_cplx h = {root.factorsign * (long double)root.factor, 0};
  for (int i = 0; i < npole; ++i)
    h = rt_div(h, rt_pzfactor(root.pole[i], x, "compute_one_root:pzp->d"));
  for (int i = 0; i < nzero; ++i)
    h = rt_mul(h, rt_pzfactor(root.zero[i], x, "compute_one_root:pzp->d"));
  // delay at the scaled frequency
  if (root.delay != 0) {
    const long double a = -TWOPI * x * root.delay;
    h = rt_mul(h, {cosl(a), sinl(a)});
  }
  // coefficients in s (root mode) or in z^-1 on the unit circle (IIR mode)
  if (na != 0 || nb != 0) {
    rt_cplx v;
    if (circ.rmode == RM_POLEZERO) {
      v = {0, TWOPI * x};
    } else if (circ.rmode == RM_IIR) {
      const long double w = TWOPI * x / root.fsamp;
      v = {cosl(w), -sinl(w)};
    } else {
      fatal("compute_one_root:circ.rmode");
    }
    if (na != 0) h = rt_mul(h, rt_horner(root.a, na, v));
    if (nb != 0) h = rt_div(h, rt_horner(root.b, nb, v));
  }
  return {(double)h.re, (double)h.im};
}

// |H(f)|^2 of the model, extended precision.
static long double rt_mag2(double f) {
  const std::complex<double> v = compute_one_root(f);
  return (long double)v.real() * v.real() + (long double)v.imag() * v.imag();
}

std::complex<double> compute_root_value(double f) {
  if (root.rndgen != RG_ALIAS) return compute_one_root(f);
  const double fs = root.rndgenfsamp;
  long double s = rt_mag2(f);
  for (int k = 1; k <= 5; ++k) s += rt_mag2(k * fs - f) + rt_mag2(k * fs + f);
  return {(double)sqrtl(s), 0};
}

// True when a divisor of the model (a pole's factor or the denominator of the coefficients) is
// exactly zero at f.
static bool rt_divisor_zero(double f) {
  const long double x = (long double)f / root.ffactor;
  const int npole = root.npole, nb = root.nb;
  for (int i = 0; i < npole; ++i) {
    const rt_cplx d = rt_pzfactor(root.pole[i], x, "compute_one_root:pzp->d");
    if (d.re == 0 && d.im == 0) return true;
  }
  if (nb == 0 || (circ.rmode != RM_POLEZERO && circ.rmode != RM_IIR)) return false;
  rt_cplx v = {0, TWOPI * x};
  if (circ.rmode == RM_IIR) {
    const long double w = TWOPI * x / root.fsamp;
    v = {cosl(w), -sinl(w)};
  }
  const rt_cplx d = rt_horner(root.b, nb, v);
  return d.re == 0 && d.im == 0;
}

// True when the model has a pole at f, or, with alias folding, at a folded frequency of f.
static bool rt_pole_at(double f) {
  if (rt_divisor_zero(f)) return true;
  if (root.rndgen != RG_ALIAS) return false;
  const double fs = root.rndgenfsamp;
  for (int k = 1; k <= 5; ++k)
    if (rt_divisor_zero(k * fs - f) || rt_divisor_zero(k * fs + f)) return true;
  return false;
}

void compute_root_point(double f, int nostore) {
  const std::complex<double> h = compute_root_value(f);
  const double re = h.real(), im = h.imag();
  // a pole on the axis, or a value beyond the doubles: no value to write there
  if (nostore == 0 && !(std::isfinite(re) && std::isfinite(im))) {
    if (rt_pole_at(f))
      fatal1("the model has a pole at %.10g Hz on the frequency axis: its value there is not a "
             "number",
             f);
    fatal1("the value of the model overflows at %.10g Hz: its magnitude there is beyond the "
           "largest number (about 1.8e308)",
           f);
  }
  // one value per output type
  if (nostore == 0) {
    const long double r = re, i = im, m2 = r * r + i * i;
    for (int k = 0; k < root.ot.notype; ++k) {
      const int t = root.ot.otype[k];
      long double v;
      switch (t) {
        case OT_DB: v = logl(m2) * DB_PER_LN; break;
        case OT_DEG: v = atan2l(i, r) * RAD2DEG; break;
        case OT_DEGPOS: v = phase_pos(re, im); break;
        case OT_DEGNEG: v = phase_neg(re, im); break;
        case OT_RE: v = r; break;
        case OT_IM: v = i; break;
        case OT_ABS: v = sqrtl(m2); break;
        case OT_PDEL: v = -atan2l(i, r) * GD_INV2PI * (1 / (long double)f); break;
        case OT_GDEL: {
          // angle of H_prev / H = H_prev conj(H) / |H|^2
          const long double pr = ((long double)rt_gd_re * r + (long double)rt_gd_im * i) / m2;
          const long double pi = ((long double)rt_gd_im * r - (long double)rt_gd_re * i) / m2;
          v = atan2l(pi, pr) / ((long double)f - rt_gd_f) * GD_INV2PI;
          break;
        }
        default: fatal("root.ot.otype[k]");
      }
      put_value((double)v, t >= OT_DEG && t <= OT_DEGNEG);
    }
  }
  rt_gd_f = f;
  rt_gd_re = re;
  rt_gd_im = im;
}

void computer() {
  makespace();
  // axis
  double lo, hi;
  if (!axis_ends(&lo, &hi)) fatal("freq instruction missing (computel:ftype)");
  const bool logaxis = circ.ftype == AX_LOG;
  const int n = circ.fsteps, ncol = circ.ncol;
  const double h = n ? (hi - lo) / n : 0;
  // group-delay pre-point
  if (circ.otypecount[OT_GDEL] != 0)
    compute_root_point(axis_point_before_first(), 1);
  // the rows; the axis value is a running double sum
  double u = lo;
  for (int i = 0; i <= n; ++i, u += h) {
    const double f = logaxis ? std::exp(u) : u;
    assert(restab != nullptr);
    double *row = restab + (size_t)i * ncol;
    row[0] = f;
    resptr = row + 1;
    compute_root_point(f, 0);
  }
}

// ---- polynomial products ----------------------------------------------------------------------

// Product of the factors of n poles or zeros in s, times coef[0 .. ncoef-1] when ncoef > 0, into
// c, sized by the degree; returns the count. A kind other than 1 or 2 is fatal `kindmsg`.
static int rt_pzprod(const pzentry *pz, int n, const double *coef, int ncoef, pzpoly &c,
                     const char *kindmsg) {
  // 1 + 2 per entry (a real one needs 1) + ncoef - 1 bounds the count
  const size_t room = 1 + 2 * (size_t)n + (ncoef > 0 ? (size_t)ncoef - 1 : 0);
  c.assign(room, 0.0L);
  pzpoly old(room);
  c[0] = 1;
  int cnt = 1;
  const long double ff = root.ffactor;
  for (int i = 0; i < n; ++i) {
    std::copy(c.begin(), c.begin() + cnt, old.begin());
    const long double p = pz[i].f, sign = pz[i].sign;
    if (pz[i].d == PZ_REAL) {
      const long double m1 = INV2PI / (p * ff * sign);
      for (int k = 0; k < cnt; ++k) c[k + 1] += old[k] * m1;
      cnt += 1;
    } else if (pz[i].d == PZ_COMPLEX) {
      const long double q = pz[i].q;
      const long double m1 = INV2PI / (ff * p * q * sign);
      const long double m2 = INV4PI2 / ((p * ff) * (p * ff));
      for (int k = 0; k < cnt; ++k) {
        c[k + 1] += old[k] * m1;
        c[k + 2] += old[k] * m2;
      }
      cnt += 2;
    } else {
      fatal(kindmsg);
    }
  }
  if (ncoef > 0) {
    std::copy(c.begin(), c.begin() + cnt, old.begin());
    std::fill(c.begin(), c.end(), 0.0L);
    for (int i = 0; i < ncoef; ++i)
      for (int j = 0; j < cnt; ++j) c[i + j] += (long double)coef[i] * old[j];
    cnt += ncoef - 1;
  }
  c.resize(cnt);
  return cnt;
}

int poleprod(pzpoly &c) {
  return rt_pzprod(root.pole, root.npole, root.b, root.nb, c, "poleprod:pzp->d");
}

int zeroprod(pzpoly &c) {
  return rt_pzprod(root.zero, root.nzero, root.a, root.na, c, "zeroprod:pzp->d");
}
