// Nelder-Mead simplex on the fit's internal coordinates, and the cost ordering of point sets
// shared by the population optimisers.
#pragma once

#include "fit/fit.h"

// Order by cost: -1 when a.f < b.f, +1 when a.f > b.f, else 0. Every sort by it is stable.
int setcomp(const fitpoint &a, const fitpoint &b);
// Regular simplex of n + 1 unit vertices centred on the origin into coordinates 0..n-1 of
// points[0..n]; with randomise 1 the axes are permuted and the simplex inverted at random
// (n + 1 draws of mt_below).
void startvectors(int n, fitpoint *points, int randomise);
// Minimises the cost from p0 (already evaluated) with a start simplex of size len and relative
// tolerance tol; p0 becomes the best vertex when that is strictly better. Allocates its
// vertices once per call.
void simplex(fitpoint *p0, double len, double tol);
