// COBYLA: the fit under the parameter limits (and the input-limit and noise-bound constraints)
// as inequality constraints.
#pragma once

#include "fit/fit.h"

// Runs COBYLA from p (in: the fit's current point, evaluated; out: the COBYLA result evaluated
// by ssq mode 0, or p unchanged when that result costs more). Writes the "Pow" and "Pout"
// status lines and the warning "cobyla result ignored"; fatal under --powell2 without minnoise.
void powell(fitpoint *p);
