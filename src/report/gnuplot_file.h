// gnuplot command files: the plot of the result table (with the measured data of a fit) and
// the two plots of the fixed-point IIR test.
#pragma once

#include <cstdio>

// Writes the command file of the run into fp; gnuplot reads the result table `outname`.
void gnufile(FILE *fp, const char *outname);
// Writes and runs the IIR test plot (base.iirgnu) and the maximal-input plot (base.iimgnu) of
// the table file `tabname`.
void iirgnu(const char *tabname);
