// Controlled random search over the fit parameters.
#pragma once

#include "fit/fit.h"

// How a controlled random search ended: converged ("C_out"), more than in.crs_maxo2 accepted
// trials in a row, a frozen set (50 trials per member in a row that do not lower the worst
// cost), or 2500 evaluations per member. `count` is the number of the end that has one: the
// trials in a row of a frozen set, the evaluation limit; else 0.
enum crs_end { CRS_CONVERGED, CRS_MAXO2, CRS_FROZEN, CRS_EVAL_LIMIT };
struct crs_outcome {
  crs_end end;
  long count;
};
// Controlled random search from a set of (n + 1) in.crs_len random points.
// p (out): the best member of the final set, all slots; its entry values play no part.
// Draws from the run's generator; writes the "Cinit", "CRS" and "C_out" status lines.
crs_outcome crs(fitpoint *p);
