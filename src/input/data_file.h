// Measured-data reader: the file of a "fit" or "vfit" line into kx.d, sorted by frequency, with
// weights, the minnoise bandwidth shares and, without a "freq" line, the frequency axis.
#pragma once

#include <cstdio>

#include "core/records.h"

// Reads the open data file from its start (a byte-order mark there taken as absent, with a
// warning) into kx.d and kx.ndata (kx.filetype, kx.fileweight and kx.datafile set by the
// caller); every fault in the file is fatal, and so are data without a point of weight above 0.
void read_data(FILE *fp);
// The number of points of kx.d with a weight above 0: the points that count in a fit.
int data_weighted_points();
// Weight of one point: `n` is 1 when the line had a weight column w, else 0; y2 is the point's
// squared magnitude. `line` names the line in warnings.
double weight(const char *line, int n, double w, double y2);
// Order of two data points by frequency: negative, zero or positive.
int cmp_freq(const datapoint &a, const datapoint &b);
