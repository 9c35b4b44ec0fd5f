// Identity of files and the claim of the outputs: files compared by device and inode, the inputs
// the run reads, and the claim of each output before the fit by trying what the end of the run
// will do to it.
#pragma once

#include <sys/stat.h>

#include <cstdio>

// ---- identity of files ------------------------------------------------------------------------
// True when the two names are the same file: same device and inode when both exist, else the
// same path once the directory part is resolved.
bool cf_same_file(const char *a, const char *b);
// True when a and b are one file: the same device and inode.
inline bool cf_same_inode(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}
// True when a and b are one file (device and inode) of one size and modification time.
bool cf_same_stamp(const struct stat &a, const struct stat &b);
// True when `name` exists and is the file open in `fp`.
bool cf_same_as_open(const char *name, FILE *fp);
// Notes that the run reads the file open in `fp` (its device, inode, size and modification time
// now), so that no output may replace it; `what` ("input file", ...) and `name` go in messages.
void cf_note_input(FILE *fp, const char *what, const char *name);
// True when the input noted for `fp` is as noted: the open file has its size and modification
// time, and `name` (unless null) still names that file with that size and time.
bool cf_input_unchanged(FILE *fp, const char *name);

// ---- the claim: calls that end the process on a failure --------------------------------------
// Each failure is fatal (exit status 1) with the message given; the call returns only on success.

// The claim. Before the fit, each output is claimed by trying what the end of the run will do to
// it: a new file is made and removed again in the folder of the file its name reaches (links
// followed), the name must fit that folder, no folder may stand at it, a file of another user in
// a sticky folder is refused, and (with `protect`) an existing file must open for writing. An
// output that is a file the run reads, or an output claimed before, is refused ("... is the same
// file as ..."). Every refusal drops the held result table first, so that a refusal makes nothing.
void cf_claim_output(const char *name, const char *what, bool protect = true);
// The claim of a file that a rename replaces at exactly the name `name`, in the working folder or
// the folder named: a link there is replaced, not followed, so that the claim looks at the link
// itself (a dangling one is no reason to refuse), not at what it points to; an existing regular
// file must open for writing. Refusals and note as cf_claim_output.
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
