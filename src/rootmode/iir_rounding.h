// Integer rounding of the IIR coefficients of root after a fit: searches denominators and the
// rounding direction of every coefficient for the lowest cost.
#pragma once

// Rounds root.a[0 .. na-1] and root.b[1 .. nb-1] to integer fractions (b0 set to 1) scored by the
// fit's cost in mode 2 (ssq); writes the values, root.anum/aden/bnum/bden, the fraction bits and
// root.roundmsg; result lines as warnings. The fit driver calls it once after the fit, with the
// best fitted coefficients in root.
void iir_round();
// The same search scored by `cost`, which reads the candidate now in root.a and root.b. An empty
// denominator range gives a warning and keeps the fitted coefficients.
void iirr_search(double (*cost)());
