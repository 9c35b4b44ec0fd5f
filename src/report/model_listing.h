// Listing of the parsed model: what the run understood of its input, written once per run into
// the temporary file that already holds the banner (later copied into the output file as "#"
// lines), and the output-type words of an output.
#pragma once

#include <cstdio>

#include "core/records.h"

// The listing of the completed model into fp: in circuit mode components, nodes, frequency axis
// and scales, noise set-up, inputs and outputs, fit settings and plot terminals; in pole-zero
// mode the pole-zero model, the frequency axis and the fit settings; nothing in neither mode.
// Reads circ, root, kx, in and runseed; fatal on inconsistent records (codes out of range).
void dumpall(FILE *fp);
// The words of od's output types into fp, each with a leading blank (" dB", " Degrees", ...);
// a code outside 1 .. 9 is fatal "otypename".
void dumpotypes(const outdesc *od, FILE *fp);
