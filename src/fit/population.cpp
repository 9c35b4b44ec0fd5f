// Point sets of the population optimisers: random points inside the parameter limits and the
// order by cost. Reads kx; draws from the run's generator; evaluates points by ssq.

#include "fit/population.h"

#include <algorithm>
#include <cmath>

#include "core/random.h"
#include "core/records.h"

double random_point(fitpoint *p) {
  const int n = kx.nparam;
  for (int i = 0; i < n; ++i) {
    const fitparam &pa = kx.param[i];
    p->par[i] = pa.tmin + (double)mt_uniform() * (pa.tmax - pa.tmin);
  }
  ssq(p, SSQ_FIT);
  return p->f;
}

int setcomp(const fitpoint &a, const fitpoint &b) {
  if (a.f < b.f) return -1;
  if (a.f > b.f) return 1;
  // a cost that is not a number ranks after every number (ssq stores none; a copied point may)
  const bool an = std::isnan(a.f), bn = std::isnan(b.f);
  if (an != bn) return an ? 1 : -1;
  return 0;
}

void pop_sort(fitpoint *pts, int n) {
  std::stable_sort(pts, pts + n, [](const fitpoint &a, const fitpoint &b) { return setcomp(a, b) < 0; });
}
