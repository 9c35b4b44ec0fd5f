// Op-amp models: loading a model from the op-amp library, overrides of the op line, and the
// model's open-loop gain, inverse gain and noise densities.
#pragma once

#include <complex>

#include "core/records.h"

// Loads the model op->type from the op-amp library (in.oplibname along TAVO_DIR, opened at
// the first call and rewound at every call) into op: defaults first, then the library's
// values, poles and zeros. Values left at their default (but the delay) are noted on standard
// output. A missing type, a malformed line or a non-positive a0, gbw, frequency or Q is fatal.
void oplib_read_model(opampentry *op);
// Applies the override tokens "key=value", "pole<i>:f=", "pole<i>:q=", "zero<i>:f=",
// "zero<i>:q=" of `rest` (the text after the op line's nodes) to op, marking each value set
// as overridden; a token that sets nothing is noted on standard output.
void read_op_override(const char *rest, opampentry *op);
// The listing's mark for an origin code: 1 "***DEFAULT   ", 2 " ", 3 "*OVR*  ".
const char *op_srcname(int code);

// Open-loop gain A(f) of op-amp iop (0-based) at f in Hz.
std::complex<double> opamp_gain(int iop, double f);
// 1/A(f), computed without a final complex division.
std::complex<double> opamp_invgain(int iop, double f);
// Squared voltage noise density un^2 (1 + uc/f) in V^2/Hz; f below 1e-10 Hz is fatal.
long double op_unoise2(int iop, double f);
// Squared current noise density in^2 (1 + ic/f) in A^2/Hz; f below 1e-10 Hz is fatal.
long double op_inoise2(int iop, double f);
