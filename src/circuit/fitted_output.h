// The fitted output: which computed value of the circuit is compared with the measured data,
// and its value at one frequency.
#pragma once

#include <complex>

#include "core/records.h"

// Chooses the fitted output into kx.functype, kx.ifit1, kx.ifit2, kx.iopfit and kx.ot; with
// `announce` nonzero the choice is given as a warning. In pole-zero mode copies root.ot and
// widens the phase range of the plot by the data. Fatal when a kind refuses the data type.
void first_setup(int announce);
// The fitted output at f (Hz) into *h. The circuit matrix must be filled and factored for f in
// the mode of the output; solves it itself (transposed for the noise kinds 6 and 7). Circuit
// mode only: the fit evaluates a pole-zero model itself.
void first(double f, std::complex<double> *h);
// True when the fitted output comes from the forward solution (kinds 1 to 5 and 8, not the noise
// kinds FO_NOISE and FO_NOISESUM); first_solved then gives it from the solution already in spa_x, as first would.
bool first_forward();
void first_solved(double f, std::complex<double> *h);
// True when first_solved may run on a worker thread while this thread goes on: the kind reads
// only the solution and records that stay fixed during a pass, and never ends the run with a
// fatal error (a message from a worker would come out of order): FO_UOUT, FO_IOUT, FO_OPDIFF
// and FO_OPSTAB.
bool first_on_worker();
// Largest input signal at f from the forward solution: the smallest of every op-amp's umax r/|Vo|,
// imax r/|Io| and sr r/(2 pi f |Vo|) for the reference amplitude r; 9e99 without op-amps.
double first_maxinput(double f, double r);
// Noise power density at the noise output at f from the transposed solution: every noisy
// resistor and op-amp source.
double minnoise_sum(double f);
