// Numbers with SI suffixes (f p n u m k M G), their formatting with prefixes and units, and
// equality within in.eqsmall.
#pragma once

#include <complex>
#include <cstddef>

#include "core/records.h"

// Reads a number with an optional SI suffix (f p n u m k M G) from the start of s into *d.
// Returns 0 when a number was read (garbage after it only warns, naming the value taken), 1 when
// there is none (then *d is 0 and, unless quiet, a warning names `context`). A text that reads
// as not finite ("nan", "inf", "1e999", "1e308k") is no number: every reader would carry it
// into NaN results.
int atod(const char *s, double *d, int quiet, const char *context);
// As atod for readers of several numbers in a row: returns the position after the number, its
// suffix and the following blanks; a text without a number is fatal.
const char *atod2(const char *s, double *d, const char *context);
// Scales *v into [1, 1000) with an SI prefix (prefix: at least 2 bytes); no prefix under --exp.
void si_prefix(double *v, char *prefix);
char *numform(double v);   // "%.10f%s" with prefix, "%.15g" under --exp
char *numform4(double v);  // "%.4g%s"
// Values with prefix and unit, as pool strings.
char *inoiseform(double v);  // A/sqrt(Hz)
char *unoiseform(double v);  // V/sqrt(Hz)
char *iform(double v);       // A
char *uform(double v);       // V
char *tform(double v);       // s
char *fform(double v);       // Hz
char *lform(double v);       // H
char *gpmform(double v);     // S/m
char *cpmform(double v);     // F/m
char *cform(double v);       // F
char *rskinform(double v);   // Ohm/m/sqrt(Hz)
char *rpmform(double v);     // Ohm/m
char *lenform(double v);     // m
char *rform(double v);       // Ohm
char *srform(double v);      // slew rate in V/s, printed in V/us without prefix
char *cxform(double re, double im);
// Label of a quantity that limits the input signal: kind 1 "Umax(name)", 2 "Imax(name)",
// 3 "SR(name)" of op-amp iop (0-based); another kind is fatal.
char *itform(int kind, int iop);
// Label of a noise source: kind 1 "R(name)" of resistor i; 2 "OP:U (name)", 3 "OP:I+ (name)",
// 4 "OP:I- (name)" of op-amp i (0-based); another kind is fatal.
char *ntform(int kind, int i);
// A pole or zero: its frequency in Hz with prefix, then " (real)" or " (Q=q)".
char *pzform(const pzentry *pz);

// Phase of re + j im in degrees, in extended precision: in [0, 360) and in (-360, 0].
long double phase_pos(double re, double im);
long double phase_neg(double re, double im);

// Ends of the frequency axis of circ as abscissas: fmin and fmax on a linear axis, their natural
// logarithms on a logarithmic one; false when the axis has no known type. A sweep walks the
// axis from the first by (b - a) / fsteps, accumulated, each point at e^x or x.
bool axis_ends(double *a, double *b);
// The frequency 0.9999 times the first point of circ's axis: the point before it whose phase the
// first point's group delay compares with; for an axis from 0 Hz a ten-thousandth of its step
// instead (above the first point). The axis must have a type (axis_ends true).
double axis_point_before_first();

// True when all n values of a are finite (a matrix handed to LAPACK must be).
bool all_finite(const double *a, size_t n);

// ---- equality within in.eqsmall -------------------------------------------------------------
bool eq_small(double a, double b);
bool ceq_small(std::complex<double> a, std::complex<double> b);
bool ceq_real(std::complex<double> a, double x);
