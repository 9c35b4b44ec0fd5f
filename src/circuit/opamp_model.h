// The op-amp model: open-loop gain, its inverse and the noise densities of op-amp iop of
// circ.oplist.
#pragma once

#include <complex>

// Open-loop gain A(f) of op-amp iop (0-based) at f in Hz.
std::complex<double> opamp_gain(int iop, double f);
// 1/A(f), computed without a final complex division.
std::complex<double> opamp_invgain(int iop, double f);
// Squared voltage noise density un^2 (1 + uc/f) in V^2/Hz; f below 1e-10 Hz is fatal.
long double op_unoise2(int iop, double f);
// Squared current noise density in^2 (1 + ic/f) in A^2/Hz; f below 1e-10 Hz is fatal.
long double op_inoise2(int iop, double f);
