// Controlled random search over the fit parameters.
#pragma once

#include "fit/fit.h"

// Controlled random search from a set of (n + 1) in.crs_len random points.
// p (out): the best member of the final set, all slots; its entry values play no part.
// Draws from the run's generator; writes the "Cinit", "CRS" and "C_out" status lines and the
// warning of the in.crs_maxo2 limit.
void crs(fitpoint *p);
