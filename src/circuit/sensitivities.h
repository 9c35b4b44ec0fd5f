// Sensitivities: how strongly the one computed output depends on every component value,
// transmission-line parameter, source impedance and, on request, op-amp model value.
#pragma once

#include <complex>

#include "core/records.h"

// Builds circ.sensp in circuit mode and sets circ.nsens to its length. Needs first_setup (the
// output it evaluates) and circ.compmode. Fatal when op-amps differ under 'sens sameop', when
// the run computes more than one output, or when memory runs out. With nothing to perturb it
// warns and sets circ.nsens to 0 (no sensitivity steps, no report).
void setup_csens();
// The same list for the pole-zero model (factor, ffactor, delay, poles, zeros, coefficients);
// nothing computes these sensitivities, which a warning says. An empty list warns as
// setup_csens does.
void setup_rsens();
// Sensitivity step of one sweep point at f (Hz): perturbs every entry up and down by
// in.sens_eps, refills and refactors the matrix in `mode` (op-amp iop under test in mode 3),
// evaluates `first` and adds to the entry's sums. x0 is the point's value of the output; j the
// point index (used in noise mode for refertf). Allocates nothing; leaves the matrix marked as
// holding no sweep point (spa_invalidate) and every value as it was.
void sens_step(double f, int j, std::complex<double> x0, int mode, int iop);
// Finishes the sums (rms over the circ.fsteps + 1 points, roots of the maxima), sorts the list
// by circ.senssort and writes the report into msgtmp.
void print_sens();
