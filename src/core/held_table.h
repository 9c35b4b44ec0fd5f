// The result table, held in a temporary stream until the claim, then written beside the table and
// committed; what a run that fails leaves of it.
#pragma once

#include <cstdio>

// The result table. Its first text is held in a temporary stream until the claim, so that an
// error before the claim changes no file (see cf_settle_held). cf_hold_output checks the table
// `name` as the claim does and returns that stream. A fifo at the table's name is refused at its
// claim (cf_claim_output) and at its release, and takes no held text: nothing would read it.
FILE *cf_hold_output(const char *name);
// Opens the table as an output (as cf_open, the claim's trial already made), writes the held text
// into it, closes `held` and returns the table's stream.
FILE *cf_release_output(FILE *held);
// Flushes the released table.
void cf_flush_table();
// Notes that the run's results (the sweep's rows, the fit report) follow in the table: a run
// that fails from now on leaves its table, ended by the error line ("#*** Error: ..."), in place
// of the old one; a run that fails before leaves the file at the table's name as it was, unless
// that was new or empty.
void cf_note_results();
// Commits the released table and sets outfp to null.
void cf_close_table();

// Writes a held text in place of the table only when the table is new or empty (and no file the
// run reads), else drops it: an error before the claim leaves every existing file that is not
// empty byte for byte. Nothing when no text is held. Runs at the end of the process; the hand-off
// to the preprocessor calls it before the process image is replaced. A fatal error before the
// claim does the same, with its error line ("#*** Error: ...") after the held text.
// A fatal error after the claim (a table still open) leaves the text written so far, ended by
// the error line, in the table only when the run's results had begun (cf_note_results) or the
// table was new or empty when it was opened, when every line was written and when the table's
// name still leads to the file that was there when the table was opened (or still to none);
// otherwise the table stays as it is, and the fatal message says why where it is not the run's
// choice. Every other scratch file goes.
void cf_settle_held();
