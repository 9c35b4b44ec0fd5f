// Levenberg-Marquardt step of the fit with its two derivative routines.
#pragma once

#include "fit/fit.h"

// One Marquardt step from p (already evaluated): derivatives as the options and p's penalties
// ask, then Brent's search over ln lambda for the cheapest trial. A cheaper trial replaces p
// and writes a status line ("Marqf", "Marqt" or "Line"). Returns 0, or the linear solver's
// nonzero INFO when a trial failed (p unchanged). Sets fitprog.derivmode.
int marquardt(fitpoint *p);
// Fast (Gauss-Newton) derivatives at p from the fitted values at x_i +- in.deriv_h: fills
// fit_curv and fit_grad, advances nfunc by 2 kx.nparam (4 kx.nparam in the input-referred
// noise fit). Leaves the records holding p; touches the circuit matrix, datatfp, datatfm.
void derivs2(const fitpoint *p);
// True derivatives at p by differences of the cost (1 + 2n evaluations, 4 per pair more):
// fills fit_grad and fit_curv. With `test` set, a negative diagonal element stops it after the
// diagonal (off-diagonal elements then zero) and it returns 1; else 0.
int hessian_true(const fitpoint *p, int test);
