// The transfer-function sweep on several threads, with the same results as the single-threaded one.
#pragma once

// Worker threads for the transfer-function sweep: wrk_count(4), and 1 for a matrix too small to
// gain from threads unless KEX_WORKERS asks for more. Reads circ.msize.
int tfw_workers();
// Points j = 0..n of the axis in mode circ.compmode (1 or 2) into restab, as the single-threaded
// sweep computes them: abscissa x_j = a + j h accumulated, frequency x_j or exp(x_j) (logaxis),
// progress(percent) after each point. The matrix is ordered at circ.fmin before the call, the
// group-delay pre-point done. Between two orderings `workers` threads refactor and solve while
// this thread fills the matrix and writes each point's outputs in order; orderings, and a point
// whose refactoring fails, run on this thread as in the single-threaded sweep. No sensitivities.
// False, with nothing done, when no thread can be started or the axis has 2^29 points or more.
bool tfw_sweep(double a, double h, int n, bool logaxis, int workers, void (*progress)(double));
