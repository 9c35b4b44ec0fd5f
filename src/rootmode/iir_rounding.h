// Integer rounding of the IIR coefficients of root after a fit: searches denominators and the
// rounding direction of every coefficient for the lowest cost.
#pragma once

// Rounds root.a[0 .. na-1] and root.b[1 .. nb-1] to integer fractions (b0 set to 1), scored by
// `cost`, which reads the candidate now in root.a and root.b (the fit passes its own cost, a pass
// over `npoints` data points); writes the values, root.anum/aden/bnum/bden, the fraction bits and
// root.roundmsg; result lines as warnings. An empty denominator range, or a coefficient that is
// no finite number, gives a warning and keeps the fitted coefficients. The search stops, with a warning, at its bound of IIRR_MAXWORK
// candidates times data points and takes the best candidate scored until then.
void iirr_search(double (*cost)(), int npoints);
// Fatal, before the fit, when the rounding search of root.iirround would score more than
// IIRR_MAXEVAL candidates (two directions per coefficient times the denominators).
void iirr_check_size();
// True when coefficient i of root.a (isa) or root.b holds an integer fraction (the input's or
// the rounding's: the fraction bit with root.anum/aden or root.bnum/bden) that still is its value,
// within 1e-9 of the numerator: a fit, or the DC gain of iirdcgain, may have moved it since.
bool iirr_fraction_holds(bool isa, int i);
