// Controlled random search (Price 1977) with trials by quadratic interpolation through three
// members and Gaussian local steps around each new best point, on a set kept sorted by cost.
// Ends on convergence, after in.crs_maxo2 accepted trials in a row, on a frozen set and at an
// evaluation limit. Reads kx and in; evaluates points by ssq; draws from the run's generator;
// writes status lines.

#include "fit/random_search.h"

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

// Per member of the set: trials in a row that leave the set's costs as they were (rejected, or
// accepted at the worst cost) before the set counts as frozen, and evaluations of one search.
constexpr long CRS_STALE_PER_MEMBER = 50;
constexpr long CRS_EVALS_PER_MEMBER = 2500;

// Fills the set with random points, sorts it and shows its best member.
static void crs_init(fitpoint *cset, int ncrs) {
  for (int i = 0; i < ncrs; ++i) random_point(&cset[i]);
  pop_sort(cset, ncrs);
  char text[32];
  snprintf(text, sizeof text, "ncrs=%d", ncrs);
  print_status(&cset[0], "Cinit", text, 0);
}

// Vertex of the parabola through (xh, fh), (xa, fa), (xb, fb); xh when they lie on a line.
static double crs_vertex(double xh, double fh, double xa, double fa, double xb, double fb) {
  const double w = (xa - xh) * fb + (xb - xa) * fh + (xh - xb) * fa;
  if (std::fabs(w) <= 1e-12) return xh;
  return 0.5 * ((xa * xa - xh * xh) * fb + (xb * xb - xa * xa) * fh + (xh * xh - xb * xb) * fa) / w;
}

crs_outcome crs(fitpoint *p) {
  const int n = kx.nparam;
  const int ncrs = (n + 1) * in.crs_len;
  std::unique_ptr<fitpoint[]> set(new (std::nothrow) fitpoint[ncrs]);
  if (!set) fatal("memory allocation failed for crs_cset");
  fitpoint *const cset = set.get();
  // the set stays sorted between steps: best first, worst last
  const int ibest = 0, iworst = ncrs - 1;
  assert(ncrs >= 3);  // b and a must find members other than the best and each other
  const long nfunc0 = fitprog.nfunc;
  const long stalemax = CRS_STALE_PER_MEMBER * ncrs, evalmax = CRS_EVALS_PER_MEMBER * ncrs;
  crs_init(cset, ncrs);
  int c = 0, nbest = 0;  // trials since the last rejection; new-best events
  long stale = 0;        // trials in a row that did not lower the worst cost
  fitpoint trial;
  char text[96];
  crs_outcome end = {CRS_CONVERGED, 0};
  double lastprint = 9e99;  // best cost at the last status line of this search
  for (;;) {
    if (c > in.crs_maxo2) {
      end = {CRS_MAXO2, 0};
      break;
    }
    if (stale >= stalemax) {
      end = {CRS_FROZEN, stale};
      break;
    }
    if (fitprog.nfunc - nfunc0 >= evalmax) {
      end = {CRS_EVAL_LIMIT, evalmax};
      break;
    }
    const int h = (int)mt_below(n);
    int b, a;
    do b = (int)mt_below(ncrs);
    while (b == ibest);
    do a = (int)mt_below(ncrs);
    while (a == ibest || a == b);
    const fitpoint &ph = cset[h], &pa = cset[a], &pb = cset[b];
    bool inside = true;
    for (int j = 0; j < n; ++j) {
      const double t = crs_vertex(ph.par[j], ph.f, pa.par[j], pa.f, pb.par[j], pb.f);
      trial.par[j] = t;
      const fitparam &fp = kx.param[j];
      const double slack = fp.lin ? 0 : 1;  // a logarithmic coordinate may pass by a factor e
      // a vertex through infinite costs is not a number: never inside
      if (!(t >= fp.tmin - slack && t <= fp.tmax + slack)) inside = false;
    }
    if (!inside)
      for (int j = 0; j < n; ++j) {
        const fitparam &fp = kx.param[j];
        trial.par[j] = fp.tmin + (double)mt_uniform() * (fp.tmax - fp.tmin);
      }
    ++c;
    ssq(&trial, SSQ_FIT);
    stale = trial.f < cset[iworst].f ? 0 : stale + 1;
    if (trial.f <= cset[iworst].f) {
      // accepted
      bool newbest = trial.f < cset[ibest].f;
      cset[iworst] = trial;
      pop_sort(cset, ncrs);
      if (newbest) {
        ++nbest;
        if (nbest * in.crs_mfact > 0 && in.crs_mmax > 0) {
          int k = 0;
          do {
            for (int j = 0; j < n; ++j)
              trial.par[j] = mt_gauss(cset[ibest].par[j],
                                      in.crs_delta * std::fabs(cset[iworst].par[j] - cset[ibest].par[j]));
            ssq(&trial, SSQ_FIT);
            if (trial.f < cset[iworst].f) {
              newbest = trial.f < cset[ibest].f;
              cset[iworst] = trial;
              pop_sort(cset, ncrs);
              if (newbest) ++nbest;
            }
            ++k;
          } while (!(k >= nbest * in.crs_mfact || k >= in.crs_mmax));
        }
      }
      continue;
    }
    // rejected
    assert(cset[ibest].f <= cset[iworst].f);
    const double fb = cset[ibest].f, spread = cset[iworst].f - fb;
    const bool conv = fitprog.nfunc >= (long)in.crs_mintry * n && spread < in.crs_eps;
    if (fb < lastprint * in.crs_reprint ||
        (fb < lastprint && difftime(time(nullptr), fitprog.t_lastbest) > in.printtime) || conv) {
      snprintf(text, sizeof text, "Deltaf=%g no1=%d no2=%d", spread, 1, c);
      print_status(&cset[ibest], conv ? "C_out" : "CRS", text, 0);
      lastprint = fb;
    }
    if (conv) break;
    c = 0;
  }
  *p = cset[ibest];
  return end;
}
