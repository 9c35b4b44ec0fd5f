// The claim of the outputs and the result table: each output claimed before the fit by trying
// what the end of the run will do to it, the table held in a temporary stream until the claim,
// then written beside the table and committed; what a run that fails leaves of it. The highest
// part of the checked-file layer.
#pragma once

#include <cstdio>

// ---- the claim: calls that end the process on a failure --------------------------------------
// Each failure is fatal (exit status 1) with the message given; the call returns only on success.

// The claim. Before the fit, each output is claimed by trying what the end of the run will do to
// it: the file its name reaches is found (links followed as the kernel follows them: a link the
// kernel will not follow is refused) and held, so that the output is written there and its name
// is never looked up again; a new file is made and removed in that folder, the name must fit
// it, no folder may stand at it, a file of another user in a sticky folder is refused, anything
// but a regular file or a character device is refused ("it is a fifo, and the output file must
// be a file or a device"), and (with `protect`) an existing file must open for writing. An
// output that is a file the run reads, or an output claimed before, is refused ("... is the
// same file as ..."). Every refusal drops the held result table first, so that a refusal makes
// nothing.
void cf_claim_output(const char *name, const char *what, bool protect = true);
// The claim of a file that a rename replaces at exactly the name `name`, in the working folder or
// the folder named (held as the claim found it): a link there is replaced, not followed, so that
// the claim looks at the link itself (a dangling one is no reason to refuse), not at what it
// points to; an existing regular file must open for writing. Refusals and note as
// cf_claim_output.
void cf_claim_exact(const char *name, const char *what);
// The claim of a file that the run only appends to or that another program writes in place (the
// fit log, the plot program's pictures): refused only when it is a file the run reads or one of
// its outputs, not tried, since nothing is renamed over it; noted as an output when `note`, so
// that no output claimed later may be it.
void cf_claim_name(const char *name, const char *what, bool note);
// The trial of the claim alone, without noting `name`: fatal "cannot open '%s': <reason>".
void cf_check_writable(const char *name, bool protect);
// A refusal found elsewhere: drops the held result table, then fatal with `text`.
[[noreturn]] void cf_refuse(const char *text);

// ---- the result table --------------------------------------------------------------------------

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
