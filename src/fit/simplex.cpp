// Nelder-Mead simplex (Nelder and Mead 1965, in the form of Press et al., Numerical Recipes,
// amoeba): reflection, expansion, contraction and shrink of kx.nparam + 1 vertices evaluated
// by ssq, with the no-progress, evaluation-limit and span end tests. Reads kx and in; draws
// from the run's generator for the start simplex; writes status lines.

#include "fit/simplex.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdio>
#include <vector>

#include "core/messages.h"
#include "core/random.h"
#include "core/records.h"
#include "fit/population.h"

void startvectors(int n, fitpoint *points, int randomise) {
  assert(n <= MAXPARAM);
  int axis[MAXPARAM];
  for (int i = 0; i < n; ++i) axis[i] = i;
  double c = 1;
  if (randomise) {
    // Random permutation: the j-th of the remaining axes (kept ascending) is taken next.
    int rest[MAXPARAM];
    for (int i = 0; i < n; ++i) rest[i] = i;
    for (int k = 0; k < n; ++k) {
      const int j = (int)mt_below(n - k);
      axis[k] = rest[j];
      std::copy(rest + j + 1, rest + n - k, rest + j);
    }
    if (mt_below(2) == 1) c = -1;
  }
  for (int i = 0; i < n; ++i) {
    const int b = randomise == 1 ? axis[i] : i;
    const double d = std::sqrt((double)(n + 1) * (n - i) / ((double)n * (n + 1 - i)));
    for (int v = 0; v < i; ++v) points[v].par[b] = 0;
    points[i].par[b] = c * d;
    for (int v = i + 1; v <= n; ++v) points[v].par[b] = c * d / (i - n);
  }
}

// Work state of one simplex call.
struct splx_state {
  int n;
  fitpoint *pts;      // n + 1 vertices
  double psum[MAXPARAM];
  fitpoint trial;
};

// Largest distance between two vertices.
static double splx_span(const splx_state &s) {
  double span2 = 0;
  for (int a = 0; a <= s.n; ++a)
    for (int b = a + 1; b <= s.n; ++b) {
      double d2 = 0;
      for (int j = 0; j < s.n; ++j) {
        const double d = s.pts[a].par[j] - s.pts[b].par[j];
        d2 += d * d;
      }
      span2 = std::max(span2, d2);
    }
  return std::sqrt(span2);
}

// s.psum[j]: the sum of coordinate j over the n + 1 vertices.
static void splx_psum(splx_state &s) {
  for (int j = 0; j < s.n; ++j) {
    double sum = 0;
    for (int v = 0; v <= s.n; ++v) sum += s.pts[v].par[j];
    s.psum[j] = sum;
  }
}

// Moves vertex ihi through the centroid of the others by fac; accepts the trial when better.
static double splx_try(splx_state &s, int ihi, double fac) {
  const int n = s.n;
  fitpoint &w = s.pts[ihi];
  const double a1 = (1 - fac) / n, a2 = a1 - fac;
  for (int j = 0; j < n; ++j) s.trial.par[j] = s.psum[j] * a1 - w.par[j] * a2;
  ssq(&s.trial, SSQ_FIT);
  const double ytry = s.trial.f;
  if (ytry < w.f) {
    for (int j = 0; j < n; ++j) s.psum[j] += s.trial.par[j] - w.par[j];
    w = s.trial;
  }
  // The kept sums drift only by rounding.
  for (int j = 0; j < n; ++j) {
    double sum = 0, pmax = 0;
    for (int v = 0; v <= n; ++v) {
      sum += s.pts[v].par[j];
      pmax = std::max(pmax, std::fabs(s.pts[v].par[j]));
    }
    if (std::fabs(sum - s.psum[j]) / pmax > 1e-10)
      printf("\n*** j=%d psum=%g testpsum=%g pmax[j]=%g diff=%g\n", j, s.psum[j], sum, pmax,
             s.psum[j] - sum);
  }
  return ytry;
}

// a and b agree within a relative 1e-10 (of the larger magnitude, at least 1e-10).
static bool splx_same(double a, double b) {
  return std::fabs(a - b) / std::max({std::fabs(a), std::fabs(b), 1e-10}) < 1e-10;
}

// Orders the n + 1 vertices of s by cost, lowest first; equal costs keep their order.
static void splx_sort(splx_state &s) { pop_sort(s.pts, s.n + 1); }

// Simplex steps on the n + 1 evaluated vertices of s until the relative cost spread (floor
// in.sim_tolmin) or the span after a contraction is below tol, or after 2500 n evaluations.
static splx_outcome splx_run(splx_state &s, double tol) {
  const int n = s.n;
  const long nfunc0 = fitprog.nfunc;
  splx_psum(s);
  double prevbest = 9e99, prevsum = 9e99, lastprint = 9e99;
  char text[64];
  for (;;) {
    splx_sort(s);
    const double y0 = s.pts[0].f, yn = s.pts[n].f;
    double sum = 0;
    for (int v = 0; v <= n; ++v) sum += s.pts[v].f;
    if (splx_same(y0, prevbest) && splx_same(sum, prevsum)) {
      if (n == 1) return SPLX_NO_PROGRESS;
      warning("no progress in simplex");
    }
    if (fitprog.nfunc - nfunc0 > 2500L * n) return SPLX_EVAL_LIMIT;
    prevbest = y0;
    // convergence
    const double spread = 2 * std::fabs(yn - y0) / std::max(in.sim_tolmin, std::fabs(yn) + std::fabs(y0));
    if (spread < tol) {
      snprintf(text, sizeof text, "span=%.3g", splx_span(s));
      print_status(&s.pts[0], "Sout", text, 0);
      return SPLX_SPREAD;
    }
    if (y0 < lastprint) {
      lastprint = 0.9 * y0;
      snprintf(text, sizeof text, "span=%.3g", splx_span(s));
      print_status(&s.pts[0], "Splx", text, 0);
    }
    double ytry = splx_try(s, n, -1);
    if (ytry <= y0) {
      splx_try(s, n, 2);
    } else if (ytry >= s.pts[n - 1].f) {
      const double ysave = s.pts[n].f;
      ytry = splx_try(s, n, 0.5);
      const double span = splx_span(s);
      if (span < tol) {
        snprintf(text, sizeof text, "span=%.3g < %g", span, tol);
        print_status(&s.pts[0], "Sout", text, 0);
        return SPLX_SPAN;
      }
      if (ytry >= ysave) {
        for (int v = 1; v <= n; ++v) {
          for (int j = 0; j < n; ++j) s.pts[v].par[j] = 0.5 * (s.pts[v].par[j] + s.pts[0].par[j]);
          ssq(&s.pts[v], SSQ_FIT);
        }
        splx_psum(s);
        lastprint = 9e99;
      }
    }
    prevsum = sum;
  }
}

splx_outcome simplex(fitpoint *p0, double len, double tol) {
  const int n = kx.nparam;
  const fitpoint psave = *p0;
  std::vector<fitpoint> pts(n + 1);
  splx_state s;
  s.n = n;
  s.pts = pts.data();
  startvectors(n, s.pts, 1);
  for (int v = 0; v <= n; ++v) {
    for (int j = 0; j < n; ++j) s.pts[v].par[j] = len * s.pts[v].par[j] + p0->par[j];
    ssq(&s.pts[v], SSQ_FIT);
  }
  const splx_outcome end = splx_run(s, tol);
  if (s.pts[0].f < p0->f) *p0 = s.pts[0];
  assert(p0->f <= psave.f);
  return end;
}
