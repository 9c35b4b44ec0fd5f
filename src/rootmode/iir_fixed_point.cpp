// Fixed-point IIR simulation and maximal input: runs the filter of root (integer numerators
// root.anum/bnum over the denominators root.aden/bden) in 32-bit integer arithmetic with a sine,
// tracks how much of its 16-bit and 32-bit range every quantity uses, and writes the table
// circ.basename + ".iirmax" with its plots. Reads root and the frequency axis of circ.

#include "rootmode/iir_fixed_point.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/checked_file.h"
#include "core/messages.h"
#include "core/numbers.h"
#include "core/records.h"
#include "rootmode/iir_rounding.h"

namespace {

// Limits of the maximal-input table: samples of one frequency point, and the samples simulated
// for the whole axis (every point is simulated several times; about 4 million a second).
constexpr int IIRMAX_POINT_SAMPLES = 100000;
constexpr double IIRMAX_SAMPLES = 4e7;
constexpr long double IM_2PI = 6.283185307179586476925286766559L;
constexpr double IM_PCT16 = 0.0030518509475997192;   // 100/32767
constexpr double IM_PCT32 = 4.656612875245797e-08;   // 100/2147483647
constexpr double IM_DEG = 57.29577951308232;
constexpr double IM_SQRT_HALF = 0.707106781186545;

// State of one simulation, zeroed at its start: x[0] the newest input; y the outputs (times D in
// the common form).
struct iirsim_state {
  int32_t x[MAXAB];
  int32_t y[MAXAB];
};

// Smallest and largest value of one class (16-bit or 32-bit) with the quantity that set it.
struct im_range {
  long double lo = 1, hi = -1;
  char loname[24] = "<(unused)>";
  char hiname[24] = "<(unused)>";
};

// The two classes of one tracked drive; null in a drive without tracking.
struct im_trackers {
  im_range r16, r32;
};

// 32-bit two's-complement arithmetic without undefined behaviour.
inline int32_t im_wrap(int64_t v) { return (int32_t)(uint32_t)(uint64_t)v; }
inline int32_t im_add(int32_t a, int32_t b) { return im_wrap((int64_t)a + b); }
inline int32_t im_sub(int32_t a, int32_t b) { return im_wrap((int64_t)a - b); }
inline int32_t im_mul(int32_t a, int32_t b) { return im_wrap((int64_t)a * b); }
inline int32_t im_div(int32_t a, int32_t b) { return im_wrap((int64_t)a / b); }  // toward zero

// Widens r to take v; a new low or high end is named by fmt with idx (at most 23 characters).
void im_see(im_range &r, long double v, const char *fmt, int idx) {
  if (v < r.lo) {
    r.lo = v;
    snprintf(r.loname, sizeof r.loname, fmt, idx);
  }
  if (v > r.hi) {
    r.hi = v;
    snprintf(r.hiname, sizeof r.hiname, fmt, idx);
  }
}

// One step of the fixed-point filter with the new input in s.x[0]; returns the output sample and
// shifts both histories. Tracks every quantity into t when t is not null.
int32_t im_step(iirsim_state &s, int Da, int Db, bool common, im_trackers *t) {
  const int na = root.na, nb = root.nb;
  if (t) im_see(t->r16, s.x[0], "in[%d]", 0);
  // the numerator sum, the same in both forms
  int32_t sa = 0;
  for (int i = 0; i < na; ++i) {
    const int32_t p = im_mul(root.anum[i], s.x[i]);
    if (t) {
      im_see(t->r32, (long double)root.anum[i] * s.x[i], "proda[%d]", i);
      im_see(t->r32, (long double)sa + p, "suma[%d]", i);
    }
    sa = im_add(sa, p);
  }
  int32_t out;
  if (common) {
    const int32_t D = Da;
    int32_t acc = sa;
    for (int j = 1; j < nb; ++j) {
      const int32_t q = im_div(s.y[j], D);
      const int32_t p = im_mul(root.bnum[j], q);
      if (t) {
        im_see(t->r16, (double)s.y[j] / D, "divb[%d]", j);
        im_see(t->r32, (long double)root.bnum[j] * q, "prodb[%d]", j);
        im_see(t->r32, (long double)acc - p, "sumb[%d]", j);
      }
      acc = im_sub(acc, p);
    }
    s.y[0] = acc;
    out = im_div(acc, D);
  } else {
    int32_t sb = 0;
    for (int j = 1; j < nb; ++j) {
      const int32_t p = im_mul(root.bnum[j], s.y[j]);
      if (t) {
        im_see(t->r32, (long double)root.bnum[j] * s.y[j], "prodb[%d]", j);
        im_see(t->r32, (long double)sb + p, "sumb[%d]", j);
      }
      sb = im_add(sb, p);
    }
    if (t) {
      im_see(t->r16, (double)sa / Da, "diva[%d]", 0);
      im_see(t->r16, (double)sb / Db, "divb[%d]", 0);
    }
    s.y[0] = im_sub(im_div(sa, Da), im_div(sb, Db));
    out = s.y[0];
    if (t) im_see(t->r16, out, "out[%d]", 0);
  }
  for (int i = na - 1; i >= 1; --i) s.x[i] = s.x[i - 1];
  for (int j = nb - 1; j >= 1; --j) s.y[j] = s.y[j - 1];
  return out;
}

// Last sample index (int)(8 fs/f), -1 when f gives none (f <= 0 or too many samples).
int im_last(double f, double factor) {
  const long double n = factor * (long double)root.fsamp / f;
  if (!(f > 0) || !(n >= 0) || n > 2147483647.0L) return -1;
  return (int)n;
}

// Input sample amp sin(2 pi f k/fs), rounded to the nearest integer (32-bit).
int32_t im_input(long double sine, double amp) { return im_wrap(std::llround(amp * sine)); }

long double im_sine(double f, int k) { return sinl(IM_2PI * f * k / root.fsamp); }
long double im_cosine(double f, int k) { return cosl(IM_2PI * f * k / root.fsamp); }

// Usage percentages of a range: the larger end (the maximum on a tie) and its name.
double im_usage(const im_range &r, double pct, const char **name) {
  const double lo = (double)(fabsl(r.lo) * pct), hi = (double)(fabsl(r.hi) * pct);
  if (lo > hi) {
    *name = r.loname;
    return lo;
  }
  *name = r.hiname;
  return hi;
}

// Largest usage of t's 16-bit and 32-bit ranges, in percent of each class's full scale.
double im_largest(const im_trackers &t) {
  const char *dummy;
  return std::max(im_usage(t.r16, IM_PCT16, &dummy), im_usage(t.r32, IM_PCT32, &dummy));
}

// Fatal: the axis would simulate `total` samples (`pre` "at least " for a lower bound).
[[noreturn]] void im_too_many(const char *pre, long double total) {
  fatal2("iirmax: the frequency axis needs %s%.3Lg simulated samples, more than %g: fewer or "
         "higher frequencies, please",
         pre, total, IIRMAX_SAMPLES);
}

// Euclidean norm of a pair.
double im_norm(double x, double y) { return std::sqrt(x * x + y * y); }

}  // namespace

void iirsim(int Da, int Db, double f, double amp, double *result) {
  const int N = im_last(f, 8), K0 = im_last(f, 4);
  if (N < 0) {
    result[0] = result[1] = std::nan("");
    return;
  }
  const bool common = root.commonden != 0;
  iirsim_state s;
  memset(&s, 0, sizeof s);
  long double C = 0, S = 0;
  for (int k = 0; k <= N; ++k) {
    const long double sn = im_sine(f, k);
    s.x[0] = im_input(sn, amp);
    const int32_t out = im_step(s, Da, Db, common, nullptr);
    if (k >= K0) {
      C += out * im_cosine(f, k);
      S += out * sn;
    }
  }
  const long double norm = (long double)amp * (N - K0 + 1) / 2;
  result[0] = (double)(C / norm);
  result[1] = (double)(S / norm);
}

long double iirmaxest(int Da, int Db, double f) {
  const int N = im_last(f, 8);
  im_trackers t;
  const bool common = root.commonden != 0;
  iirsim_state s;
  memset(&s, 0, sizeof s);
  for (int k = 0; k <= N; ++k) {
    s.x[0] = im_input(im_sine(f, k), 10000);
    im_step(s, Da, Db, common, &t);
  }
  return 950000.0L / im_largest(t);
}

double iirmaxone(int Da, int Db, double f, double amp, FILE *fp) {
  const int N = im_last(f, 8), K0 = im_last(f, 4);
  std::vector<int> op((size_t)std::max(N, 0) + 1);
  assert(op.data() != nullptr);
  im_trackers t;
  const bool common = root.commonden != 0;
  iirsim_state s;
  memset(&s, 0, sizeof s);
  long double C = 0, S = 0;
  for (int k = 0; k <= N; ++k) {
    const double sn = (double)im_sine(f, k);
    s.x[0] = im_input(sn, amp);
    op[k] = im_step(s, Da, Db, common, &t);
    if (k >= K0) {
      C += op[k] * im_cosine(f, k);
      S += op[k] * (long double)sn;
    }
  }
  // gain, phase and distortion
  double e = std::nan(""), d = std::nan("");
  if (N >= 0) {
    const long double norm = (long double)amp * (N - K0 + 1) / 2;
    e = (double)(S / norm);
    d = (double)(C / norm);
  }
  const double h = std::sqrt(e * e + d * d);
  const double phase = std::atan2(d, e) * IM_DEG;
  double g = std::nan("");
  if (N >= 0 && N >= K0) {
    long double sq = 0;
    for (int k = K0; k <= N; ++k) {
      const long double r = op[k] - amp * (e * im_sine(f, k) + d * im_cosine(f, k));
      sq += r * r;
    }
    g = 100 * (double)sqrtl(sq / (N - K0 + 1));
  }
  const double dist = g / (amp * IM_SQRT_HALF * h);
  // the row
  const char *n16, *n32;
  const double u16 = im_usage(t.r16, IM_PCT16, &n16), u32 = im_usage(t.r32, IM_PCT32, &n32);
  fprintf(fp, "%10g %10g %8.4f ", 20 * std::log10(h), phase, dist);
  fprintf(fp, "%5.2f %5.2f %c %8s %8s\n", u16, u32, '#', n16, n32);
  return amp * 95 / std::max(u16, u32);
}

bool iirmax() {
  const int na = root.na, nb = root.nb;
  const std::string name = std::string(circ.basename) + ".iirmax";
  cf_file out;
  if (const int err = cf_open(&out, name.c_str(), CF_OUTPUT))
    fatal2("cannot open '%s': %s", name.c_str(), strerror(err));
  FILE *fp = out.fp;
  // denominators
  for (int i = 1; i < na; ++i)
    if (root.aden[i] != root.aden[0]) {
      warning1("iirmax: denominator of a[%d]=%d differs from %d", i, root.aden[i], root.aden[0]);
      cf_commit(&out, CF_FATAL);
      return false;
    }
  for (int j = 2; j < nb; ++j)
    if (root.bden[j] != root.bden[1]) {
      warning1("iirmax: denominator of b[%d]=%d differs from %d", j, root.bden[j], root.bden[1]);
      cf_commit(&out, CF_FATAL);
      return false;
    }
  const int Da = na > 0 ? root.aden[0] : 0, Db = nb > 1 ? root.bden[1] : 0;
  if (Da == 0 || Db == 0) {
    warning("iirmax: coefficients a0 and b1 need integer fractions n/d, no table");
    cf_commit(&out, CF_FATAL);
    return false;
  }
  // the fractions must still be the coefficients: a fit without rounding moves the values only
  for (int k = 0; k < na + nb; ++k) {
    const bool isa = k < na;
    const int i = isa ? k : k - na;
    if (!isa && i == 0) continue;  // b0 is 1
    if (!iirr_fraction_holds(isa, i)) {
      const double v = isa ? root.a[i] : root.b[i];
      const int num = isa ? root.anum[i] : root.bnum[i], den = isa ? root.aden[i] : root.bden[i];
      warning2("iirmax: %c[%d] = %g is not its integer fraction %d/%d (changed by the fit); no table",
               isa ? 'a' : 'b', i, v, num, den);
      fclose(fp);
      return false;
    }
  }
  root.commonden = Da == Db;
  // the axis
  double lo, hi;
  if (!axis_ends(&lo, &hi)) fatal("freq instruction missing (computel:ftype)");
  const int n = circ.fsteps;
  if (n == 0) fatal("iirmax: circ.fsteps=0");
  const double h = (hi - lo) / n;
  const bool logaxis = circ.ftype == AX_LOG;
  std::vector<double> d1((size_t)n + 1), d2((size_t)n + 1), fr((size_t)n + 1);
  assert(d1.data() != nullptr);
  assert(d2.data() != nullptr);
  double u = lo;
  for (int i = 0; i <= n; ++i, u += h) fr[i] = logaxis ? std::exp(u) : u;
  // every point simulates 8 fsamp/f samples: for the estimate, at the estimate, once per halving
  // of the amplitude and for the row. Points that need more than IIRMAX_POINT_SAMPLES are
  // skipped, and the whole axis may simulate at most IIRMAX_SAMPLES: checked before the
  // estimates with the three runs that every point makes, after them with the halvings.
  long double total = 0;
  int nskip = 0;
  for (int i = 0; i <= n; ++i) {
    if (!(fr[i] > 0)) continue;
    const long double need = 8 * (long double)root.fsamp / fr[i];
    if (need > IIRMAX_POINT_SAMPLES) {
      fr[i] = 0;
      ++nskip;
    } else {
      total += need;
    }
  }
  if (nskip > 0)
    warning2("iirmax: %d frequencies below %g Hz skipped (more than %d samples each)", nskip,
             8 * root.fsamp / IIRMAX_POINT_SAMPLES, IIRMAX_POINT_SAMPLES);
  if (3 * total > IIRMAX_SAMPLES) im_too_many("at least ", 3 * total);
  // first pass: estimate (d2) and smallest usable amplitude (d1) per point; a point at or below
  // 0 Hz has no samples and no row
  printf("Estimating maximal input signal...");
  fflush(stdout);
  long double E = 9e99L;
  total = 0;
  for (int i = 0; i <= n; ++i) {
    const double f = fr[i];
    if (!(f > 0)) continue;
    const long double est = iirmaxest(Da, Db, f);
    E = std::min(E, est);
    d2[i] = (double)est;
    const double halvings = d2[i] >= 2 && std::isfinite(d2[i]) ? std::floor(std::log2(d2[i])) : 0;
    total += (3 + halvings) * (8 * (long double)root.fsamp / f);
  }
  if (total > IIRMAX_SAMPLES) im_too_many("", total);
  for (int i = 0; i <= n; ++i) {
    const double f = fr[i];
    if (!(f > 0)) continue;
    const long double est = d2[i];
    double R[2], r[2];
    iirsim(Da, Db, f, (double)est, R);
    const double Rn = im_norm(R[0], R[1]);
    double a = (double)est, prev = 0, amin = 1;
    while (a / 2 >= 1 && std::isfinite(a)) {  // an unused filter (est infinite) has no minimum
      iirsim(Da, Db, f, a / 2, r);
      const double dev = 100 * im_norm(r[0] - R[0], r[1] - R[1]) / Rn;
      if (dev > 29.3) {
        amin = a + (29.3 - prev) * (a / 2 - a) / (dev - prev);
        break;
      }
      prev = dev;
      a /= 2;
    }
    d1[i] = amin;
  }
  printf("<<< estimated max input = %g >>>\n", (double)E);
  fflush(stdout);
  fprintf(fp, "# Estimated maximal input signal = %g\n", (double)E);
  // second pass: the rows at the overall estimate
  double M = (double)E;
  for (int i = 0; i <= n; ++i) {
    const double f = fr[i];
    if (!(f > 0)) continue;
    fprintf(fp, "%8g %8g %8g ", f, d1[i], d2[i]);
    M = std::min(M, iirmaxone(Da, Db, f, (double)E, fp));
  }
  printf("<<< max input = %g >>>\n", M);
  fprintf(fp, "# Maximal input signal = %g\n", M);
  cf_commit(&out, CF_FATAL);
  return true;
}
