// Rewrite of the input file with the fitted values, and the lastbest file of the fit's current
// point. Both read the records (circ, root, kx) and write files only.
#pragma once

#include <cstdio>

#include "fit/fit.h"

// True when the rewrite target names the input itself: its name as given, or the file open as
// infp.
bool rew_names_input(const char *target, const char *inname, FILE *infp);
// Claims, before the fit, what the rewrite at the end will write: a new target as an output;
// for "same" and "samebetter" (or a target that is the input) the input and "_saved.kex", as
// shr_claim does (core/shared_replace). Fatal as cf_claim_output.
void rew_claim(const char *inname, FILE *infp);
// When the rewrite replaces the input: opens the lock files of the replacement (shr_claim_locks),
// after every other output, so that a refusal makes nothing.
void rew_claim_lock(const char *inname, FILE *infp);
// After the fit: copies the input file (`infp`, read again from its start) line by line into
// the target named by circ.rwfile, replacing every line whose value a fit parameter varied by
// a line with the record's value and "### fitted"; a fitted factor, ffactor or delay that no
// line gave gets one ("### fitted (not in input file)") before the first param line; after an
// integer rounding every coefficient but b0 is written with its rounded value ("### rounded"
// where it is no parameter). A value that the reader would refuse (its own checks) is not
// written, with a warning. An axis taken from the data is written in the shortest form that
// reads back as its ends, just before the fit line (appended where none stands), so that the
// next run reads it as its axis. The rewrite's own lines end as the input's first line does. A
// new target gets the banner of `tmpfp` as
// "#" lines first; a target that is the input file (by device and inode) counts as "same". The
// text is written complete into a new file beside its target, which rewrite_commit moves into
// place at the end of the run; a run that ends before leaves neither. "same" and "samebetter"
// replace the input file `inname` through shr_ready now and shr_replace at the commit
// (core/shared_replace), which keeps the input's mode, saves the text read as "_saved.kex" and
// replaces nothing when the input is no longer the text the run read. A line that no longer
// matches the records, or an input changed under a new target, is refused the same way: the
// fatal message "the input file changed while the run was fitting" names where this run's text
// is. Warns and returns when there was no fit or, for "samebetter", no improvement. Leaves tmpfp
// at its end and infp open. Refusals, read and write errors are fatal, with the input file
// unchanged.
void rewrite_input(FILE *infp, FILE *tmpfp, const char *inname);
// At the end of the run, once its table is complete: moves the text of rewrite_input into place
// (the input `inname`, open as `infp`, through shr_replace; a new target by its commit) and calls
// `then` (the table's commit; unless null) right after it, with the ending signals blocked between the two, so
// that a failure comes before both or after both; only `then` when there is no text. A refused
// replacement is fatal with its message (the text kept under the name it gives), after which the
// table ends with its error line.
void rewrite_commit(FILE *infp, const char *inname, void (*then)());
// Writes the fitted values held by the records as instruction lines into basename + ".tmp",
// with the rewrite's line writers, replacing the old file once the new one is complete; a line
// holding a value that the reader would refuse is written as a comment followed by the reason.
// p gives the cost and rms noise of the header. Only during a fit; write errors are fatal.
void lastbest(const fitpoint *p);
