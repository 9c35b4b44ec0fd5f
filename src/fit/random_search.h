// Controlled random search over the fit parameters.
#pragma once

#include "fit/fit.h"

// Controlled random search from a set of (n + 1) in.crs_len random points.
// p (out): the best member of the final set, all slots; its entry values play no part.
// Draws from the run's generator; writes the "Cinit", "CRS" and "C_out" status lines and a
// warning when the search ends at the in.crs_maxo2 limit, on a frozen set (50 trials per member
// in a row that do not lower the worst cost) or at 2500 evaluations per member.
void crs(fitpoint *p);
