// Vector fitting of measured complex data (kx.d): relaxed pole relocation (sigma fit plus
// eigenvalues, Gustavsen and Semlyen 1999) and residue fit of f(s) = sum c_j phi_j(s) + d + e s,
// then poles, zeros, factor and delay written as a new input file.
// The points are handed in through vfit_set_data (vfit does it from kx.d).
#pragma once

#include <complex>
#include <cstdio>

struct VfitState {
  double fmin = 9e99, fmax = -9e99;  // data range; fmax: after each residue fit, worst point
  std::complex<double> pole[100];
  int cindex[100] = {};  // 0 real, 1 first of a conjugate pair, 2 second
  int npole = 0;
  double bestssq = 9e99;
  int bestnpole = 0;
  double dtilde = 0;  // constant term of sigma of the latest relocation, after its limits
  int niter = 0;
  double resratio = -1;           // largest / smallest residue magnitude, -1 without poles
  double d = 0, e = 0;            // constant and s terms of the latest residue fit
  std::complex<double> res[100];  // residues of the latest residue fit
  // the points: K of them, frequency, value, weight (not owned)
  int K = 0;
  const double *f = nullptr, *w = nullptr;
  const std::complex<double> *y = nullptr;
  int final = 0;               // 1 during the final pass
  double maxdelay = 0;         // delay estimate from the data's phase
  double c2i[100] = {};        // per pole: sum of squares with its term left out (final pass)
  double factor = 0;           // gain at s = 0 of the fitted function
  double *ap_phase = nullptr;  // all-pass phase per point
  std::FILE *ofp = nullptr;    // the generated input file
  int rankinfo = 0;  // dgels info of the first least-squares system without full rank, 0 none
};
extern VfitState vf;

void vfit_set_data(int K, const double *f, const std::complex<double> *y, const double *w);
// First vf.npole poles by mode 1..8 (real/pairs, linear/log, spaced/random via mt_uniform).
void vfit_initial_poles(double fmin, double fmax, int mode);
// Relocations until converged; the best poles stay in vf.pole; the final pass ends with the
// final residue fit. NaN, vf.rankinfo set, where a least-squares system lost its rank (fatal in
// the final pass).
double vfit_iterate();
// One relocation: 0, or the dgels info where its least-squares system lost its rank (vf.pole
// unchanged then).
int vfit_newpoles();
// Residue fit for the current poles; its residual sum of squares (NaN where the system lost its
// rank). final: also the per-pole c2i values, the pole-zero result (vfit_zeroes) and
// "bestfit.dat".
double vfit_residuals(int final = 0);
// The whole vector fit of the measured data kx.d: degree loop, final pass, generated input
// file "<base>_vfit.kex"; ends the process.
[[noreturn]] void vfit();
// Pole-residue form to poles, zeros, factor and delay, written into vf.ofp.
void vfit_zeroes(const std::complex<double> *r, double d, double e);
// Weighted least-squares slope of y over x; NaN when n < 1.
double vfit_slope(int n, const double *x, const double *y, const double *w);
double qdist(int n, const std::complex<double> *p1, const int *c1, const std::complex<double> *p2,
             const int *c2);
// Column-scaled least squares of m x n column-major a (the last `drop` rows and columns left out):
// 0, or dgels's info where the system has no full rank (x unchanged; the first such info is
// kept in vf.rankinfo).
int vfitsol1(const double *a, const double *b, int m, int n, double *x, int drop);
void eigval1(const double *h, int n, std::complex<double> *ev);
// Runs the polynomial solver unisolve (found in an absolute folder of the search path) without a
// shell, with the options of the vector fit: its standard input the descriptor `in` (a
// polynomial file, read from its current offset), its standard output the descriptor `out`. Waits
// for it; fatal when it cannot be found or started, when a signal ends it or its exit code is not
// 0 (its own message on standard error says why).
void vfit_run_unisolve(int in, int out);
// The fitted model at frequency f (Hz).
std::complex<double> vfit_model(double f);
