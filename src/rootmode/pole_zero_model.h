// Pole-zero mode: the value of the model of `root` at one frequency, the result rows of the
// root-mode sweep, and the model multiplied out into polynomials in the Laplace variable.
#pragma once

#include <complex>
#include <cstdio>
#include <vector>

#include "core/records.h"

// Coefficients of the polynomials of the IIR start conversion and the noise-generator design.
constexpr int MAXPOLY = 51;
// Polynomial in s (rad/s), ascending powers, extended precision; the products below size it by
// the model's degree and return its count.
typedef std::vector<long double> pzpoly;

// H(f) of the model in root (poles, zeros, factor, frequency factor, delay, a and b
// coefficients) at f in Hz. Reads root and circ.rmode only, so that a fit may call it after
// writing new values; an invalid pole or zero kind or mode is fatal.
std::complex<double> compute_one_root(double f);
// The model's value at f as the sweep and the fit use it: H(f), or with root.rndgen 2 the real
// magnitude folded with its aliases, sqrt of |H(f)|^2 plus |H(k fs - f)|^2 + |H(k fs + f)|^2 for
// k = 1 .. 5 (fs = root.rndgenfsamp), summed in that order in extended precision.
std::complex<double> compute_root_value(double f);
// One result row of the root-mode sweep at f: with nostore 0 one value per output type of
// root.ot at resptr, which advances, and the plot trackers widened. Always keeps f and H as the
// reference of the next group delay.
void compute_root_point(double f, int nostore);
// The root-mode sweep: allocates restab and fills it over the frequency axis of circ.
void computer();
// Products of the pole (zero) factors in input order, times b0..b(nb-1) (a0..a(na-1)) as a
// polynomial in s when that list is not empty, into c, which holds exactly the returned number
// of coefficients. Factor, sign and delay are not included.
int poleprod(pzpoly &c);
int zeroprod(pzpoly &c);
