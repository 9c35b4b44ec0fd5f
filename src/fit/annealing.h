// Simulated annealing over the fit parameters, and the uniform random point inside their limits
// that annealing, controlled random search and the driver's random start use.
#pragma once

#include "fit/fit.h"

// A uniform random point inside [tmin, tmax] of every parameter: one mt_uniform per coordinate
// in parameter order, then the point is evaluated by ssq (SSQ_FIT). Returns its cost.
double random_point(fitpoint *p);
// Direct-search simulated annealing from a population of (n + 1) in.dsa_len random points.
// p (out): the best member of the final population, all slots; its entry values play no part.
// Draws from the run's generator; writes the "Dinit", "D_T0", "DSA" and "D_out" status lines.
void dsa(fitpoint *p);
