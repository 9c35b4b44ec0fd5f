// All roots of a polynomial with real coefficients: the three-stage algorithm of Jenkins and
// Traub for real polynomials (ACM TOMS Algorithm 493, 1975). Library-like: returns codes in its
// arguments, never prints or exits. Not re-entrant: its working storage is module-level.
#pragma once

constexpr int RPOLY_MAXDEG = 100;  // largest degree of a polynomial

// Roots of op[0] z^degree + op[1] z^(degree-1) + ... + op[degree] (descending powers, op[0] the
// leading coefficient) into zeror[0 .. degree-1] (real parts) and zeroi[0 .. degree-1]
// (imaginary parts). Returns 0 always; the result is in *fail and *degree:
//   *fail 0: all *degree roots found.
//   *fail 1, *degree 0: op[0] is exactly 0, the degree is negative or above RPOLY_MAXDEG;
//     nothing was done.
//   *fail 1, *degree reduced: the iteration gave up; *degree roots stand in the first entries.
//   *fail 2, *degree reduced: a coefficient is no finite number (*degree 0), or the coefficients
//     span more than the single-precision scaling magnitudes hold (above FLT_MAX after scaling,
//     or a root-modulus bound that is no number); *degree roots stand in the first entries.
// Order: one root 0 per trailing zero coefficient, then the roots in the order the iterations
// find them (the two roots of a quadratic factor in consecutive entries), last those of the
// remaining linear or quadratic quotient. Allocates nothing.
int rpoly(const double *op, int *degree, double *zeror, double *zeroi, int *fail);
