// The circuit sweep: the result table in memory, the transfer-function, noise and op-amp
// stability points.
#pragma once

#include <complex>
#include <cstdio>

#include "core/records.h"

// Result table: circ.fsteps + 1 rows of circ.ncol doubles, row-major; column 1 the frequency.
extern double *restab;
// Next value of restab to write; every output routine advances it by one per value.
extern double *resptr;
// Writes v through resptr and widens the plot trackers: phase values (types 2 to 4) the phase
// range, every other value the linear range.
inline void put_value(double v, bool phase) {
  *resptr++ = v;
  if (phase) {
    if (v < phasemin) phasemin = v;
    if (v > phasemax) phasemax = v;
  } else {
    if (v < linmin) linmin = v;
    if (v > linmax) linmax = v;
  }
}
// Run messages of the sweep (input limits, dominant noise sources, sensitivities); null when the
// run has none of them.
extern FILE *msgtmp;
// Frequency of the last ordering of the circuit matrix, shared by the sweep's point routines.
extern double forder;
// |H|^2 from the input to the noise output per point, for input-referred noise; else null.
extern double *refertf;


// The circuit sweep: phase margins first, then every point into restab; the run messages (and
// the sensitivity report) into msgtmp.
void compute();
// Whole percents done of an op-amp stability sweep after point j of 0..n of its k-th op-amp
// (0-based) of nstab.
double stab_percent(int k, int j, int n, int nstab);
// One transfer-function point at f (mode 1 or 2); flag 1 marks the group-delay pre-point.
void tf_point(double f, int flag);
// The transfer-function columns of one point through resptr; x0 gets the first output's value.
void output_tf(double f, std::complex<double> *x0, int flag);
// Noise columns of point j at f (mode 4); opstab columns of op-amp iop at f (mode 3).
void noise_point(double f, int j);
void output_noise(double f, std::complex<double> *x0, int j);
void opstab_point(double f, int iop);
void output_opstab(int iop, double f, std::complex<double> *x0);
// |H|^2 from the input to the noise output at f.
long double compute_refertf(double f);
// Allocates restab; fatal "makespace1" when it exists, and a message with the table's size when
// memory runs out.
void makespace();
