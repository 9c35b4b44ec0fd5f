// Files the run writes, written so that no failure passes unseen and no file the run reads is
// replaced: identity of files by device and inode, checked close, write-beside-and-rename through
// new scratch files of unique names, and the result table held back until every output of the
// run has been checked against its inputs.
#pragma once

#include <sys/types.h>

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
// is a file the run reads or an output claimed before; else fatal as cf_check_writable when it
// cannot be written, else notes it as claimed. A refusal first drops the held result table (and
// removes its file when the hold made it), so that it leaves every file as it was.
void cf_claim_output(const char *name, const char *what, bool protect = true);
// Fatal "cannot open '%s': <reason>" when `name` cannot be written: its folder is missing or takes
// no new files, its own name is too long, it is a folder, or (when `protect`) it exists and the
// user may not write it. Drops the held result table first, as cf_claim_output.
void cf_check_writable(const char *name, bool protect);

// Flushes `fp` and closes it; fatal naming `name` when a write or the close failed.
void cf_close(FILE *fp, const char *name);
// Flushes `fp`; fatal naming `name` when a write failed. The stream stays open.
void cf_flush(FILE *fp, const char *name);

// Opens a new scratch file beside `name` that will replace it, or `name` itself when that is no
// regular file (a device); null, errno set, when it cannot be made or when `name` exists and the
// user may not write it. A symbolic link stays: the file it names is the one replaced. Finish
// with cf_replace.
FILE *cf_open_beside(const char *name);
// Closes the file beside `name` (fatal naming it on a write error; the file beside is removed),
// gives it the mode of the file it replaces, if any, and renames it over `name`: the old file
// stays until the new one is complete. A file beside that is never renamed goes at exit.
void cf_replace(FILE *fp, const char *name);

// A new scratch file in the folder of `target` (a link of that name is not followed), created
// under a short unique name with O_CREAT|O_EXCL|O_NOFOLLOW; null, errno set, when it cannot be
// made. It goes at exit unless cf_commit_scratch renames it or keeps it.
FILE *cf_open_scratch(const char *target);
// The path of scratch file `fp`: the folder of its target and its own name.
std::string cf_scratch_path(FILE *fp);
// Closes scratch file `fp` (checked), gives it `mode` unless that is 0 and renames it over its
// target: 0, or the errno of the first failure (EIO for a write error without one). On failure
// the target is unchanged; the scratch file is removed, unless `keep` and its text is complete.
int cf_commit_scratch(FILE *fp, mode_t mode, bool keep);
// cf_commit_scratch with the mode it was made with; fatal "cannot write '%s': <reason>" naming
// `name` when it fails.
void cf_put_scratch(FILE *fp, const char *name);
// Closes scratch file `fp` and leaves it under its own name, not renamed; when a write or the
// close failed it is removed instead.
void cf_keep_scratch(FILE *fp);
// Copies `src` from its start into `dst` through a scratch file renamed over it, with `mode`;
// false (errno set, `dst` untouched, no scratch file left) when anything fails.
bool cf_copy_stream(FILE *src, const char *dst, mode_t mode);

// The result table held back: opens `name` for writing without emptying it, creating it when
// missing (fatal "cannot open '%s': <reason>"), and returns a temporary stream that receives the
// table's first text, so that nothing is written to `name` before the run's outputs are
// checked. When the process ends while the text is held (a fatal error), the text goes into the
// file only when this run created it and it is no file the run reads; a file that existed
// before stays as it was.
FILE *cf_hold_output(const char *name);
// Empties the held file, writes the held text into it and returns the stream of the file
// itself; the held stream is closed. Fatal naming the file on a write error.
FILE *cf_release_output(FILE *held);
// Closes the released result table `outfp` and sets it to null; fatal naming its file when a
// write failed.
void cf_close_table();
// Writes a held text into its file and closes it when this run created the file and it is no
// file the run reads, else drops the text; does nothing when no text is held. Runs at the end of the process; the hand-off to the
// preprocessor calls it before the process image is replaced.
void cf_settle_held();
