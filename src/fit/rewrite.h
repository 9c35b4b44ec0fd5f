// Rewrite of the input file with the fitted values, and the lastbest file of the fit's current
// point. Both read the records (circ, root, kx) and write files only.
#pragma once

#include <cstdio>

#include "fit/fit.h"

// After the fit: copies the input file (`infp`, read again from its start) line by line into
// the target named by circ.rwfile, replacing every line whose value a fit parameter varied by
// a line with the record's value and "### fitted". A new target gets the banner of `tmpfp` as
// "#" lines first and replaces an old file of its name only once complete; a target that is the
// input file (by device and inode) counts as "same". "same" and "samebetter" replace the input
// file `inname` with its mode kept, once the old one is copied to "_saved.kex". Warns and
// returns when there was no fit or, for "samebetter", no improvement. Leaves tmpfp at its end
// and infp open. Refusals and write errors are fatal, with the input file unchanged.
// True when the rewrite target names the input itself: its name as given, or the file open as
// infp.
bool rew_names_input(const char *target, const char *inname, FILE *infp);
void rewrite_input(FILE *infp, FILE *tmpfp, const char *inname);
// Writes the fitted values held by the records as instruction lines into basename + ".tmp",
// replacing the old file once the new one is complete; p gives the cost and rms noise of the
// header. Only during a fit; refusals and write errors are fatal.
void lastbest(const fitpoint *p);
