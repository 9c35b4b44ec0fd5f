// Nelder-Mead simplex on the fit's internal coordinates.
#pragma once

#include "fit/fit.h"

// Regular simplex of n + 1 unit vertices centred on the origin into coordinates 0..n-1 of
// points[0..n]; with randomise 1 the axes are permuted and the simplex inverted at random
// (n + 1 draws of mt_below).
void startvectors(int n, fitpoint *points, int randomise);
// How a simplex search ended: the relative cost spread below tol ("Sout"), the span after a
// contraction below tol ("Sout"), no progress with one parameter, or after 2500 n evaluations.
enum splx_outcome { SPLX_SPREAD, SPLX_SPAN, SPLX_NO_PROGRESS, SPLX_EVAL_LIMIT };
// Minimises the cost from p0 (already evaluated) with a start simplex of size len and relative
// tolerance tol; p0 becomes the best vertex when that is strictly better. With more than one
// parameter, a step without progress warns "no progress in simplex" and goes on. Allocates its
// vertices once per call.
splx_outcome simplex(fitpoint *p0, double len, double tol);
