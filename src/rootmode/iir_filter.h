// IIR filter tools of pole-zero mode: the stability report of the denominator after the sweep,
// the stability penalty and the DC-gain constraint of the fit, and the C file of the filter.
#pragma once

#include <cstdio>

// Stability report of the denominator 1, b1 .. b(nb-1) of root: one warning per root and the
// verdict (nothing when root.nb <= 0; a failure of the root finder is a warning and ends the
// report without verdict and C file); then, with root.cfile, write_iir_c(infp).
void iir_stability(FILE *infp);
// Stability penalty of the fit: 0 when every denominator root lies within root.iirstablim, else
// exp(4 atan(4 s)) with s the sum of the moduli beyond the limit (at most exp(2 pi)); 5 with a
// warning when the root finder fails. Reads root only.
long double iir_stabpenalty();
// Sets root.a[0] so that H(z = 1) equals root.iirdcgain_val, with b0 taken as 1.
void iir_dcgain();
// Writes the C file root.cfn of the filter in root (single-channel function, multi-channel
// function with a sample main program, tables under PLOTONLY); the "#/*" lines of infp (read
// from its start) come first. A file that cannot be opened is fatal.
void write_iir_c(FILE *infp);
