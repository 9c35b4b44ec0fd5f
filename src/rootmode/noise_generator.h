// Design of a coloured-Gaussian-noise generator in multiple precision (GMP mpf_t): a
// continuous-time state-space model in controllable canonical form, driven by white noise of unit
// intensity and discretised exactly at the sample period, so that the one-sided power spectral
// density of its output is |H(f)|^2 of the pole-zero model.
#pragma once

#include <gmp.h>

#include <cstdio>

#include "core/records.h"
#include "rootmode/pole_zero_model.h"  // MAXPOLY

typedef mpf_t mpf_pzpoly[MAXPOLY];       // ascending powers of s

// Product of the factors of the pzentry list (real: [1, c]; pair: [1, c/q, c^2], c = 1/(2 pi f),
// the s coefficient negated for a negative sign) and of the plain polynomial coef[0..ncoef-1].
// Returns the number of coefficients of the result.
int mpf_pzprod(mpf_t *res, int nentry, const pzentry *list, int ncoef, const double *coef);
// res = p1 * p2; returns n1 + n2 - 1. Fatal when the product would exceed MAXPOLY coefficients.
int mpf_polyprod(mpf_t *p1, int n1, mpf_t *p2, int n2, mpf_t *res);
// E = exp(A), n x n row-major, by its Taylor series.
void rnd_matrixexp(mpf_t *A, mpf_t *E, int n);
// Cholesky factor L (packed lower, (i, j) at i(i+1)/2 + j) of the packed symmetric S.
void chsolve(mpf_t *S, mpf_t *L, int n);
// Solves M x = r with full pivoting; r becomes x, M is destroyed.
void rnd_gauss_jordan(mpf_t *M, int n, mpf_t *r);
// Solves A_c Q + Q A_c^T = r for the packed symmetric Q (a = n(n+1)/2 unknowns), A_c the
// companion matrix of the monic b; r becomes Q.
void rnd_matd(int n, int a, mpf_t *b, mpf_t *r);
// The design: den (n+1 coefficients) and num (m+1) are changed in place (num becomes the
// weights); dt the sample period; E (n x n), Tinit and Tprop (packed lower) are written. With
// in.rnd_debug non-zero it lists every stage's coefficients and matrices on standard output.
void rnd_design(int n, mpf_t *den, int m, mpf_t *num, mpf_t dt, mpf_t *E, mpf_t *Tinit,
                mpf_t *Tprop);
// Writes sections after the header of the generator's C file: the long double and
// multiple-precision generators, a sample main, Mathematica and Matlab listings. Does not close fp.
void rnd_write_c(FILE *fp, int n, int m, mpf_t *W, mpf_t *E, mpf_t *Tinit, mpf_t *Tprop);
// Designs the noise generator of the pole-zero model in root and writes root.rndgencfile; infp
// (the input file) is rewound and copied into the file's header. Every failure ends the process.
void rndgen_write(FILE *infp);
