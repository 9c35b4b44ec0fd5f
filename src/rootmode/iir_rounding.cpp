// Integer rounding of IIR coefficients: for denominators near the largest that keep the
// numerators within root.maxa/maxb and for every choice of rounding each scaled coefficient down
// or up, the candidate of lowest cost becomes root's coefficients and integer forms. A candidate
// with a numerator beyond its bound, or that leaves a logarithmic fit parameter at zero or below,
// is not scored; coefficients that are not all finite are kept as they are.

#include "rootmode/iir_rounding.h"

#include <algorithm>
#include <cassert>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "core/messages.h"
#include "core/records.h"
#include "core/string_pool.h"

namespace {

// Copies of the fitted coefficients; every candidate is formed from them. Valid during one search.
double iirr_a[MAXAB], iirr_b[MAXAB];
// Coefficients that a logarithmic fit parameter varies (true: the rounded value must stay above
// zero). Set at the start of every search.
bool iirr_apos[MAXAB], iirr_bpos[MAXAB];

// floor(D c) plus 1 when up, as a double (any integer within an int bound is exact). D c is a
// double product, so that a decimal coefficient such as 0.3 under D = 100 gives 30 (its double is
// a little below 0.3, the exact product below 30).
double iirr_num(long D, double c, bool up) { return std::floor((double)D * c) + (up ? 1 : 0); }

// True when the numerators of c[from .. n-1] under D with rounding bits `mask` (bit i - from for
// c[i]) are at most max in magnitude, and above zero where pos[i] is set.
bool iirr_within(long D, const double *c, const bool *pos, int from, int n, uint32_t mask,
                 int max) {
  for (int i = from; i < n; ++i) {
    const double num = iirr_num(D, c[i], (mask >> (i - from)) & 1);
    if (std::fabs(num) > max || (pos[i] && num <= 0)) return false;
  }
  return true;
}

// Writes the candidate (Da, amask, Db, bmask) into root.a and root.b.
void iirr_form(long Da, uint32_t amask, long Db, uint32_t bmask) {
  const double ra = 1.0 / (double)Da, rb = 1.0 / (double)Db;
  for (int i = 0; i < root.na; ++i) root.a[i] = iirr_num(Da, iirr_a[i], (amask >> i) & 1) * ra;
  for (int j = 1; j < root.nb; ++j)
    root.b[j] = iirr_num(Db, iirr_b[j], (bmask >> (j - 1)) & 1) * rb;
}

// Index of the first of c[0 .. n-1] that is no finite number; -1 when all are.
int iirr_first_nonfinite(const double *c, int n) {
  for (int i = 0; i < n; ++i)
    if (!std::isfinite(c[i])) return i;
  return -1;
}

// Marks in iirr_apos and iirr_bpos the coefficients of logarithmic fit parameters.
void iirr_mark_positive() {
  for (int i = 0; i < MAXAB; ++i) iirr_apos[i] = iirr_bpos[i] = false;
  for (int k = 0; k < kx.nparam; ++k) {
    const double *t = kx.param[k].target;
    if (kx.param[k].lin) continue;
    if (t >= root.a && t < root.a + MAXAB) iirr_apos[t - root.a] = true;
    if (t >= root.b && t < root.b + MAXAB) iirr_bpos[t - root.b] = true;
  }
}

// Largest denominator whose numerators stay within max for coefficients c[from .. n-1].
long iirr_den(const double *c, int from, int n, int max) {
  long double s = 0;
  for (int i = from; i < n; ++i) s += fabsl((long double)c[i]);
  if (s < 1) s = 1;
  return (long)floorl((long double)max / s);
}

// One result line: warning and a pool copy in root.roundmsg.
void iirr_report(const char *fmt, int idx, double v, int num, long den) {
  char text[512];
  snprintf(text, sizeof text, fmt, idx, v, num, (int)den);
  warning(text);
  if (root.nroundmsg < MAXROUNDMSG) root.roundmsg[root.nroundmsg++] = pool_strdup(text);
}

}  // namespace

// Most candidates that the rounding search may score.
constexpr double IIRR_MAXEVAL = 1048576;
// Most candidates times data points that the search may spend (a few seconds of cost passes); the
// search stops there with the best candidate so far.
constexpr double IIRR_MAXWORK = 16777216;

void iirr_check_size() {
  if (!root.iirround) return;
  const int na = root.na, nb = root.nb;
  // denominators tried: 2 step + 1 each, the b side once with a common denominator
  const int stepa = root.commonden ? std::max(root.stepa, root.stepb) : root.stepa;
  const double nda = 2.0 * std::max(stepa, 0) + 1;
  const double ndb = root.commonden ? 1 : 2.0 * std::max(root.stepb, 0) + 1;
  const double n = nda * ndb * std::ldexp(1.0, na + std::max(nb - 1, 0));
  if (n > IIRR_MAXEVAL)
    fatal3("iirround: %d a- and %d b-coefficients with these steps give %.3g candidates, more than "
           "%.0f: fewer coefficients or smaller steps, please",
           na, std::max(nb - 1, 0), n, IIRR_MAXEVAL);
}

void iirr_search(double (*cost)(), int npoints) {
  const int na = root.na, nb = root.nb;
  assert(na < 32 && nb < 33);
  root.b[0] = 1;
  for (int i = 0; i < na; ++i) iirr_a[i] = root.a[i];
  for (int j = 0; j < nb; ++j) iirr_b[j] = root.b[j];
  // a coefficient that is no finite number has no integer form (nor a denominator)
  const int ia = iirr_first_nonfinite(iirr_a, na), ib = iirr_first_nonfinite(iirr_b, nb);
  if (ia >= 0 || ib >= 0) {
    warning2("iirround: coefficient %c%d is not a finite number; coefficients kept",
             ia >= 0 ? 'a' : 'b', ia >= 0 ? ia : ib);
    return;
  }
  iirr_mark_positive();
  const long Da = iirr_den(iirr_a, 0, na, root.maxa), Db = iirr_den(iirr_b, 1, nb, root.maxb);
  // denominators stay ints, as root.aden and root.bden are
  long alo = std::max(1L, Da - root.stepa), ahi = std::min<long>(Da + root.stepa, INT_MAX);
  long blo = std::max(1L, Db - root.stepb), bhi = std::min<long>(Db + root.stepb, INT_MAX);
  if (root.commonden) {
    if (Db < Da) alo = blo, ahi = bhi;
    blo = bhi = 0;  // Db follows Da
  }
  if (alo > ahi || (!root.commonden && blo > bhi)) {
    warning("iirround: no denominator keeps the numerators within the bounds; coefficients kept");
    return;
  }
  // masks of 2^na and 2^(nb-1) candidates (one b mask without b entries)
  const uint64_t namask = (uint64_t)1 << na, nbmask = nb > 1 ? (uint64_t)1 << (nb - 1) : 1;
  double best = 9e99;
  long bestDa = 0, bestDb = 0;
  uint32_t bestam = 0, bestbm = 0;
  long scored = 0;
  // the work bound in candidates: each one is a cost pass over npoints data points
  const long maxscored = std::max(1L, (long)(IIRR_MAXWORK / std::max(npoints, 1)));
  bool stopped = false;
  for (long da = alo; da <= ahi && !stopped; ++da)
    for (uint64_t am = 0; am < namask && !stopped; ++am) {
      if (!iirr_within(da, iirr_a, iirr_apos, 0, na, (uint32_t)am, root.maxa)) continue;
      for (long db = root.commonden ? da : blo; db <= (root.commonden ? da : bhi) && !stopped; ++db)
        for (uint64_t bm = 0; bm < nbmask; ++bm) {
          if (!iirr_within(db, iirr_b, iirr_bpos, 1, nb, (uint32_t)bm, root.maxb)) continue;
          if (scored == maxscored) {
            stopped = true;
            break;
          }
          ++scored;
          iirr_form(da, (uint32_t)am, db, (uint32_t)bm);
          const double c = cost();
          if (c < best) {
            best = c;
            bestDa = da, bestDb = db, bestam = (uint32_t)am, bestbm = (uint32_t)bm;
            printf("%10d %10u %10d %10u %10g\n", (int)da, bestam, (int)db, bestbm, c);
          }
        }
    }
  if (stopped)
    warning2("iirround: search stopped at its bound of %.0f candidates times data points, after "
             "%ld candidates of %d points each; the best of them is taken",
             IIRR_MAXWORK, scored, std::max(npoints, 1));
  if (bestDa == 0) {
    if (scored == 0)
      warning("iirround: no candidate keeps every numerator within its bound and every "
              "logarithmic parameter above 0; coefficients kept");
    else
      warning("iirround: no candidate could be scored; coefficients kept");
    for (int i = 0; i < na; ++i) root.a[i] = iirr_a[i];
    for (int j = 1; j < nb; ++j) root.b[j] = iirr_b[j];
    return;
  }
  // the best candidate, every numerator within an int bound
  long sum = 0;
  for (int i = 0; i < na; ++i) {
    const int num = (int)iirr_num(bestDa, iirr_a[i], (bestam >> i) & 1);
    root.anum[i] = num;
    root.aden[i] = (int)bestDa;
    root.aflag[i] |= ABF_FRACTION;
    root.a[i] = (double)num * (1.0 / (double)bestDa);
    iirr_report("a%d %20.10g # %d/%d", i, root.a[i], num, bestDa);
    sum += std::abs(num);
  }
  printf("# abssum=%ld\n", sum);
  sum = 0;
  for (int j = 1; j < nb; ++j) {
    const int num = (int)iirr_num(bestDb, iirr_b[j], (bestbm >> (j - 1)) & 1);
    root.bnum[j] = num;
    root.bden[j] = (int)bestDb;
    root.bflag[j] |= ABF_FRACTION;
    root.b[j] = (double)num * (1.0 / (double)bestDb);
    iirr_report("b%d %20.10g # %d/%d", j, root.b[j], num, bestDb);
    sum += std::abs(num);
  }
  printf("# abssum=%ld\n", sum);
}


bool iirr_fraction_holds(bool isa, int i) {
  const double v = isa ? root.a[i] : root.b[i];
  const int num = isa ? root.anum[i] : root.bnum[i], den = isa ? root.aden[i] : root.bden[i];
  return ((isa ? root.aflag[i] : root.bflag[i]) & ABF_FRACTION) && std::fabs(v * den - num) <= 1e-9;
}
