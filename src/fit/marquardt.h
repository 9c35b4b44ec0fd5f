// Levenberg-Marquardt step of the fit with its two derivative routines.
#pragma once

#include "fit/fit.h"

// How a Marquardt step ended: a cheaper trial replaced p, no trial was cheaper (p unchanged), or
// a trial failed in the linear solver (p unchanged) with its nonzero INFO in `info` (else 0).
enum marq_end { MARQ_STEPPED, MARQ_NO_GAIN, MARQ_SINGULAR };
struct marq_outcome {
  marq_end end;
  int info;
};
// One Marquardt step from p (already evaluated): derivatives as the options and p's penalties
// ask, then Brent's search over ln lambda for the cheapest trial. A cheaper trial replaces p
// and writes a status line ("Marqf", "Marqt" or "Line"). Sets fitprog.derivmode.
marq_outcome marquardt(fitpoint *p);
// Fast (Gauss-Newton) derivatives at p from the fitted values at x_i +- in.deriv_h: fills
// fit_curv and fit_grad, advances nfunc by 2 kx.nparam (4 kx.nparam in the input-referred
// noise fit). Leaves the records holding p; touches the circuit matrix, datatfp, datatfm.
void derivs2(const fitpoint *p);
// True derivatives at p by differences of the cost (1 + 2n evaluations, 4 per pair more):
// fills fit_grad and fit_curv. With `test` set, a negative diagonal element stops it after the
// diagonal (off-diagonal elements then zero) and it returns 1; else 0.
int hessian_true(const fitpoint *p, int test);
