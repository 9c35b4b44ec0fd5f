// COBYLA: the fit under the parameter limits (and the input-limit and noise-bound constraints)
// as inequality constraints.
#pragma once

#include <functional>

#include "fit/fit.h"

// Runs COBYLA from p (in: the fit's current point, evaluated; out: the COBYLA result evaluated
// by ssq in SSQ_FIT, or p unchanged when that result costs more). Writes the "Pow" and "Pout"
// status lines and the warning "cobyla result ignored"; fatal under --powell2 without minnoise.
void powell(fitpoint *p);

// ---- For tests: the core's evaluations and result, and the core on an objective of one's own.

// How one call of the core ended: the evaluations made, and the objective and the largest
// constraint violation of the point it returned.
struct cobyla_outcome {
  int nfvals = 0;
  double f = 0, maxcv = 0;
};

// Test hooks, all unset in the program: watchers of the core's work for powell.
struct cob_hookset {
  // Called after every evaluation that the core makes for powell: the point (n values), its
  // objective and its m constraint values.
  std::function<void(int n, int m, const double *x, double f, const double *con)> eval;
  // Called when the core returns to powell, with the point it returns (n values).
  std::function<void(int n, const double *x, const cobyla_outcome &end)> end;
};
extern cob_hookset cob_hooks;

// The core (cobyla_ with iprint 0) on fn instead of the fit: fn(x, con) returns the objective
// at x (n values) and stores the m constraint values (each wanted >= 0) in con. x: the start
// on entry, the result on return. Writes no status line.
cobyla_outcome cobyla_solve(int n, int m, double *x, double rhobeg, double rhoend, int maxfun,
                            const std::function<double(const double *x, double *con)> &fn);
