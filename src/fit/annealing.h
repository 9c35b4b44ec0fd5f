// Simulated annealing over the fit parameters.
#pragma once

#include "fit/fit.h"
// How annealing ended, always with its "D_out" line: the moving average of the chain means
// settled below in.dsa_eps, or its measure is not a number (a schedule that no longer cools, a
// first chain mean of 0).
enum dsa_outcome { DSA_SETTLED, DSA_FROZEN };
// Direct-search simulated annealing from a population of (n + 1) in.dsa_len random points.
// p (out): the best member of the final population, all slots; its entry values play no part.
// Draws from the run's generator; writes the "Dinit", "D_T0", "DSA" and "D_out" status lines,
// and the warning "Negative t0 set to 500" before "D_T0" when the start temperature is not a
// positive number.
dsa_outcome dsa(fitpoint *p);
