// Point sets of the population optimisers (annealing, controlled random search, simplex): random
// points inside the parameter limits, and the order by cost.
#pragma once

#include "fit/fit.h"

// A uniform random point inside [tmin, tmax] of every parameter: one mt_uniform per coordinate
// in parameter order, then the point is evaluated by ssq (SSQ_FIT). Returns its cost.
double random_point(fitpoint *p);
// Order by cost: -1 when a.f < b.f, +1 when a.f > b.f, else 0; a cost that is not a number
// ranks after every number.
int setcomp(const fitpoint &a, const fitpoint &b);
// Sorts the n points pts by setcomp, lowest cost first; equal costs keep their order.
void pop_sort(fitpoint *pts, int n);
