// Files the run writes, written so that no failure passes unseen and no file the run reads is
// replaced: identity of files by device and inode, checked close, write-beside-and-rename, and
// the result table held back until every output of the run has been checked against its inputs.
#pragma once

#include <cstdio>
#include <string>

// True when the two names are the same file: same device and inode when both exist, else the
// same path once the directory part is resolved.
bool cf_same_file(const char *a, const char *b);
// True when `name` exists and is the file open in `fp`.
bool cf_same_as_open(const char *name, FILE *fp);

// Notes that the run reads the file open in `fp`, so that no output of the run may replace
// it; `what` ("input file", "data file", ...) and `name` are used in messages.
void cf_note_input(FILE *fp, const char *what, const char *name);
// Fatal ("... is the same file as ...") when `name`, an output of the run described by `what`,
// is a file the run reads or an output claimed before; else notes it as claimed. A clash first
// drops the held result table (and removes its file when the hold made it), so that it
// leaves every file as it was.
void cf_claim_output(const char *name, const char *what);

// Flushes `fp` and closes it; fatal naming `name` when a write or the close failed.
void cf_close(FILE *fp, const char *name);
// Flushes `fp`; fatal naming `name` when a write failed. The stream stays open.
void cf_flush(FILE *fp, const char *name);

// Opens the file beside `name` ("<name>.part") that will replace it, or `name` itself when that
// is no regular file (a device); null when it cannot be made. A symbolic link stays: the file
// it names is the one replaced. Finish with cf_replace.
FILE *cf_open_beside(const char *name);
// Closes the file beside `name` (fatal naming it on a write error; the file beside is removed),
// gives it the mode of the file it replaces, if any, and renames it over `name`: the old file
// stays until the new one is complete. A file beside that is never renamed goes at exit.
void cf_replace(FILE *fp, const char *name);
// Copies the bytes of file `src` into `dst`, written beside it and renamed over it, with the
// mode of `src`; false (errno set, `dst` untouched) when anything fails.
bool cf_copy(const char *src, const char *dst);

// The result table held back: creates `name` without emptying it (fatal "cannot open '%s'") and
// returns a temporary stream that receives the table's first text, so that nothing is written to
// `name` before the run's outputs are checked. When the process ends while the text is held
// (a fatal error), the text goes into the file unless the file is one the run reads.
FILE *cf_hold_output(const char *name);
// Empties the held file, writes the held text into it and returns the stream of the file
// itself; the held stream is closed. Fatal naming the file on a write error.
FILE *cf_release_output(FILE *held);
// Closes the released result table `outfp` and sets it to null; fatal naming its file when a
// write failed.
void cf_close_table();
// Writes a held text into its file and closes it, unless the file is one the run reads; does
// nothing when no text is held. Runs at the end of the process; the hand-off to the
// preprocessor calls it before the process image is replaced.
void cf_settle_held();
