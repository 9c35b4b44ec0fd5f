// Brent's derivative-free minimisation of a function of one variable on an interval.
#pragma once

// Cost of x into *fx; returning false stops the search at once.
using brent_fn = bool (*)(double x, void *ctx, double *fx);

// Minimum of f on [a, b] by Brent's localmin: started at a + 0.381966011250105 (b - a),
// parabolic steps when acceptable, golden-section steps otherwise, never closer than
// tol = eps |x| + t to an evaluated point; stops when |x - m| <= 2 tol - (b - a)/2 for the
// interval's midpoint m. *xbest receives the x of the lowest cost found. Returns false when f
// stopped the search (*xbest then undefined).
bool brent_localmin(double a, double b, double eps, double t, brent_fn f, void *ctx, double *xbest);
