// IIR start file from an analog pole-zero model: coefficients a and b of a digital filter whose
// Taylor coefficients at s = 0 match those of the model's numerator and denominator, written
// with fit instructions into a new input file.
#pragma once

#include <cstdio>

// Converts the pole-zero model of root (run mode 3) into the input file circ.basename + "_iir.kex"
// for an IIR fit at root.fsamp to this run's result table `outname`; `infp` is the open input
// file, copied as comments (it is rewound and read to its end). Prints the file name on standard
// output and sets circ.rmode to 1. Fatal: a singular matching matrix, more than 51 coefficients,
// a file that cannot be opened.
void root2iir(const char *outname, FILE *infp);
// Solves the n x n system a x = x (a row-major, its rows scaled on return) by gauss_jordan with
// one step of refinement; x is replaced by the solution. Reports large residuals ("rms0=%g ",
// "rms1=%g\n") on standard output.
void linsolve(long double *a, int n, long double *x);
// Gauss-Jordan elimination with full pivoting: a (n x n, row-major, n <= 51) is replaced by its
// inverse, x by the solution of a x = x. A singular matrix is fatal "Gauss-Jordan failed".
void gauss_jordan(long double *a, int n, long double *x);
