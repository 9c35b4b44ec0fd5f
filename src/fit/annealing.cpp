// Direct-search simulated annealing (Ali, Toern and Viitanen 2002): a population inside the
// parameter box, trials by random sampling or by reflection through a centroid, Metropolis
// replacement of the worst member, adaptive cooling and a moving-average stop test.
// Reads kx and in; evaluates points by ssq; draws from the run's generator; writes status lines.

#include "fit/annealing.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <memory>
#include <new>

#include "core/messages.h"
#include "core/random.h"
#include "core/records.h"
#include "fit/population.h"

// Work state of one dsa call, set up on its entry and valid until it returns.
static fitpoint *dsa_dset = nullptr;  // the population, ndsa members
static int *dsa_ilist = nullptr;      // ndsa entries: members not drawn yet
static double *dsa_favg = nullptr;    // in.dsa_floatavg latest chain mean costs, oldest first
static int ndsa = 0;
static int ibest = 0, iworst = 0, icur = 0;  // lowest cost, highest cost, last replaced

// ibest and iworst anew: the first member of strictly lowest and of strictly highest cost.
static void dsa_scan() {
  ibest = iworst = 0;
  for (int i = 1; i < ndsa; ++i) {
    if (dsa_dset[i].f < dsa_dset[ibest].f) ibest = i;
    if (dsa_dset[i].f > dsa_dset[iworst].f) iworst = i;
  }
}

// Fills the population with random points, sorts it and shows its best member.
static void dsa_init(int chainlen) {
  for (int i = 0; i < ndsa; ++i) random_point(&dsa_dset[i]);
  pop_sort(dsa_dset, ndsa);
  ibest = 0;
  iworst = ndsa - 1;
  icur = (ndsa - 1) / 2;
  char text[64];
  snprintf(text, sizeof text, "ndsa=%d chainlen=%d", ndsa, chainlen);
  print_status(&dsa_dset[ibest], "Dinit", text, 0);
}

// A trial point into *trial, evaluated: with probability q a random point, else the reflection
// of one of n + 1 distinct random members through the centroid of the others (never the best
// of them); after ndsa reflections outside the box a random point. Returns the trial's cost.
static double dsa_trial(double q, fitpoint *trial) {
  const int n = kx.nparam, m = n + 1;
  if (mt_uniform() < q) return random_point(trial);
  // m distinct members, drawn from the list of those not yet taken
  assert(kx.nparam + 1 <= ndsa);
  int chosen[MAXPARAM + 1];
  for (int i = 0; i < ndsa; ++i) dsa_ilist[i] = i;
  for (int k = 0; k < m; ++k) {
    const int j = (int)(mt_uniform() * (long double)(ndsa - k));
    chosen[k] = dsa_ilist[j];
    std::copy(dsa_ilist + j + 1, dsa_ilist + ndsa - k, dsa_ilist + j);
  }
  // the lowest cost among them, the first on equal costs
  int lo = 0;
  for (int k = 1; k < m; ++k)
    if (dsa_dset[chosen[k]].f < dsa_dset[chosen[lo]].f) lo = k;
  // reflections
  int fails = 0;
  for (;;) {
    int r;
    do r = (int)(mt_uniform() * (long double)m);
    while (r == lo);
    const fitpoint &x = dsa_dset[chosen[r]];
    bool inside = true;
    for (int j = 0; j < n; ++j) {
      double sum = 0;
      for (int k = 0; k < m; ++k)
        if (k != r) sum += dsa_dset[chosen[k]].par[j];
      const double t = 2 * sum / n - x.par[j];
      trial->par[j] = t;
      if (t < kx.param[j].tmin || t > kx.param[j].tmax) inside = false;
    }
    if (inside) {
      ssq(trial, SSQ_FIT);
      return trial->f;
    }
    if (++fails >= ndsa) return random_point(trial);
  }
}

// Start temperature from trials around the middle member; a trial better than the population's
// best replaces the worst member. Returns T0.
static double dsa_t0() {
  const double fcur = dsa_dset[icur].f;
  double fmin = dsa_dset[ibest].f, s = 0;
  int m1 = 0, m2 = 0;
  bool found = false;
  fitpoint scratch, better;
  for (;;) {
    const double y = dsa_trial(in.dsa_q, &scratch);
    if (y < fcur) {
      ++m1;
    } else {
      ++m2;
      s += std::log(y - fcur);
    }
    if (y < fmin) {
      better = scratch;
      fmin = y;
      found = true;
    }
    if (m2 > in.dsa_minm2 && ((m1 > in.dsa_minm12 && m2 > in.dsa_minm12) || m1 + m2 > in.dsa_maxm)) break;
  }
  // geometric mean of the increases over the log of the acceptance-ratio term
  double t0 = std::exp(s / m2) / std::log(m2 / ((m1 + m2) * in.dsa_chi0 - m1));
  // a logarithm of a ratio at or below 0 (dsa_chi0 below 1, few uphill moves) gives NaN or inf
  if (!(t0 > 0 && std::isfinite(t0))) {
    warning("Negative t0 set to 500");
    t0 = 500;
  }
  if (found) {
    dsa_dset[iworst] = better;
    icur = iworst;
    dsa_scan();
  }
  char text[64];
  snprintf(text, sizeof text, "T0=%g", t0);
  print_status(&dsa_dset[ibest], "D_T0", text, 0);
  return t0;
}

dsa_outcome dsa(fitpoint *p) {
  const int n = kx.nparam, w = in.dsa_floatavg;
  const double q = in.dsa_q, eps = in.dsa_eps;
  const int chainlen = n * in.dsa_chainlen;
  ndsa = (n + 1) * in.dsa_len;
  std::unique_ptr<fitpoint[]> dset(new (std::nothrow) fitpoint[ndsa]);
  if (!dset) fatal("memory allocation failed for dsa_dset");
  std::unique_ptr<int[]> ilist(new (std::nothrow) int[ndsa]);
  if (!ilist) fatal("memory allocation failed for dsa_ilist");
  std::unique_ptr<double[]> favg(new (std::nothrow) double[w]);
  if (!favg) fatal("memory allocation failed for dsa_favg");
  dsa_dset = dset.get();
  dsa_ilist = ilist.get();
  dsa_favg = favg.get();
  dsa_init(chainlen);
  // start temperature
  double t = dsa_t0();
  // annealing: chains of trials, each followed by cooling and the stop test
  int nmeans = 0;
  double avg = 0, prevavg = 0, mean0 = 0, d = 0;
  bool stop = false;
  dsa_outcome end = DSA_SETTLED;
  double lastprint = 9e99;  // best cost at the last status line of this search
  fitpoint trial;
  char text[64];
  for (;;) {
    double sum = 0, sum2 = 0;
    for (int k = 0; k < chainlen; ++k) {
      const double y = dsa_trial(q, &trial);
      const double fw = dsa_dset[iworst].f;
      bool accept = y < fw;
      if (!accept) {
        const long double u = mt_uniform();
        accept = std::exp((fw - y) / t) > u;
      }
      if (accept) {
        dsa_dset[iworst] = trial;
        icur = iworst;
        dsa_scan();
      }
      const double fc = dsa_dset[icur].f;
      sum += fc;
      sum2 += fc * fc;
    }
    // the variance cannot be negative; rounding must not make it so
    const double mean = sum / chainlen;
    const double sigma = std::sqrt(std::max(0.0, sum2 / chainlen - mean * mean));
    const double tn = t / (1 + t * std::log(1 + in.dsa_delta) / (3 * sigma));
    // moving average of the chain means
    if (nmeans < w) {
      dsa_favg[nmeans++] = mean;
      if (nmeans == 1) mean0 = mean;
      double s = 0;
      for (int i = 0; i < nmeans; ++i) s += dsa_favg[i];
      avg = s / nmeans;
    } else {
      std::copy(dsa_favg + 1, dsa_favg + w, dsa_favg);
      dsa_favg[w - 1] = mean;
      double s = 0;
      for (int i = 0; i < w; ++i) s += dsa_favg[i];
      avg = s / w;
      d = tn * (avg - prevavg) / ((t - tn) * mean0);
      // A measure that is not a number (a frozen schedule: no cooling, or a zero first mean)
      // can no longer fall below eps: the search ends there too.
      if (std::fabs(d) < eps) stop = true;
      if (std::isnan(d)) stop = true, end = DSA_FROZEN;
    }
    const double fb = dsa_dset[ibest].f;
    if (fb < lastprint * in.dsa_reprint ||
        (fb < lastprint && difftime(time(nullptr), fitprog.t_lastbest) > in.printtime) || stop) {
      snprintf(text, sizeof text, "T=%g stop=%g", tn, d / eps);
      print_status(&dsa_dset[ibest], stop ? "D_out" : "DSA", text, 0);
      lastprint = fb;
    }
    if (stop) break;
    t = tn;
    prevavg = avg;
  }
  *p = dsa_dset[ibest];
  dsa_dset = nullptr;
  dsa_ilist = nullptr;
  dsa_favg = nullptr;
  return end;
}
