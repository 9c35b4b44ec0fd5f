// Fixed-point simulation of the IIR filter in root (integer numerators over integer
// denominators, 32-bit arithmetic) and the maximal-input table of the "iirmax" instruction.
#pragma once

#include <cstdio>

// Drives the fixed-point filter with amp sin(2 pi f k/fs), k = 0 .. (int)(8 fs/f), and returns in
// result[0], result[1] the correlations C and S of the second half of the output with cos and sin,
// each divided by amp x count/2 (|H| sin phi and |H| cos phi). Da, Db: denominators (Da == Db with
// root.commonden: the common form). Two NaN values when f gives no samples. Reads root only.
void iirsim(int Da, int Db, double f, double amp, double *result);
// Amplitude at which the most used quantity of the filter reaches 95 % of its integer range at
// f, from one tracked drive at amplitude 10000 (3.112865e8 when f gives no samples).
long double iirmaxest(int Da, int Db, double f);
// Drives the filter at amp, writes gain (dB), phase (degrees), distortion (%), the worst 16-bit
// and 32-bit usage (%) and their quantities as the rest of a table row into fp; returns
// amp x 95 / (largest usage percentage).
double iirmaxone(int Da, int Db, double f, double amp, FILE *fp);
// Writes the maximal-input table circ.basename + ".iirmax" over the frequency axis; true when it
// was written (the caller plots it). Sets root.commonden; unequal or zero denominators give a
// warning and no table.
bool iirmax();
