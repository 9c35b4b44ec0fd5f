// Files the run writes, written so that no failure passes unseen and no file the run reads is
// replaced: identity of files by device and inode, outputs claimed by trying what the end of the
// run does, new scratch files (0600, unique names) renamed over their targets, checked close with
// the errno of the first failed write, the result table held back until the claim and written
// beside like every other output, and the run's scratch files removed on SIGINT, SIGTERM, SIGHUP.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>

// ---- identity of files ------------------------------------------------------------------------
// True when the two names are the same file: same device and inode when both exist, else the
// same path once the directory part is resolved.
bool cf_same_file(const char *a, const char *b);
// True when `name` exists and is the file open in `fp`.
bool cf_same_as_open(const char *name, FILE *fp);
// Notes that the run reads the file open in `fp` (its device, inode, size and modification time
// now), so that no output of the run may replace it; `what` ("input file", "data file", ...) and
// `name` are used in messages.
void cf_note_input(FILE *fp, const char *what, const char *name);
// True when the input noted for `fp` is as it was noted: the open file has its size and
// modification time, and `name` (unless null) still names that file (device, inode, size,
// modification time).
bool cf_input_unchanged(FILE *fp, const char *name);

// ---- the claim of the outputs -----------------------------------------------------------------
// Fatal ("... is the same file as ...") when `name`, an output of the run described by `what`,
// is a file the run reads or an output claimed before; else fatal as cf_check_writable; else
// notes it as claimed. A refusal drops the held result table first, so that it makes nothing.
void cf_claim_output(const char *name, const char *what, bool protect = true);
// Fatal "cannot open '%s': <reason>" unless the run can write `name` the way it will at its end:
// a new file made and removed again in the folder of the file `name` names (links followed), a
// name the folder takes, no folder at `name`, not another user's file in a sticky folder, and
// (when `protect`) an existing file that the user may open for writing. Drops the held table.
void cf_check_writable(const char *name, bool protect);

// A refusal of the claim found elsewhere: drops the held result table, then fatal with `text`.
[[noreturn]] void cf_refuse(const char *text);

// ---- streams ----------------------------------------------------------------------------------
// Flushes `fp` and closes it; fatal "cannot write '%s': <reason>" naming `name` when a write or
// the close failed (the reason of the first failure).
void cf_close(FILE *fp, const char *name);
// Flushes `fp`; fatal as cf_close when a write failed. The stream stays open.
void cf_flush(FILE *fp, const char *name);
// Copies `src` from its start into `dst`: 0, or the errno of the first failure (EIO when none
// was set).
int cf_copy_into(FILE *src, FILE *dst);

// ---- scratch files ----------------------------------------------------------------------------
// A scratch file is new: created 0600 with O_CREAT|O_EXCL|O_NOFOLLOW under a short unique name
// ("_kex" + process id + counter + ".part") in the folder of its target. Until it is renamed or
// kept, a signal or the end of the process removes it.

// Opens a scratch file that will replace `name` (beside the file a symbolic link names, so the
// link stays), or `name` itself when that is no regular file (a device, a fifo); null, errno set,
// when it cannot be made or when `name` exists and may not be written. Finish with cf_replace.
FILE *cf_open_beside(const char *name);
// Closes what cf_open_beside opened (fatal "cannot write '%s'" naming `name` on a write error:
// the scratch file goes) and renames it over its target with the target's mode, or with the
// mode of a plain create (0666 less the umask) for a new file; fatal when the rename fails.
void cf_replace(FILE *fp, const char *name);
// A scratch file for `target` (a link of that name is not followed); null, errno set, when it
// cannot be made.
FILE *cf_open_scratch(const char *target);
// True when `fp` is a scratch file of cf_open_beside or cf_open_scratch (not a device in place).
bool cf_is_scratch(FILE *fp);
// The path of scratch file `fp`: the folder of its target and its own name.
std::string cf_scratch_path(FILE *fp);
// What cf_commit_scratch does with a scratch file that cannot become its target.
enum { CF_REMOVE = 0, CF_KEEP = 1 };
// Closes scratch file `fp` (checked), gives it `mode` (0: the mode of a plain create) and renames
// it over its target: 0, or the errno of the first failure. On failure the target is unchanged
// and the scratch file is removed (CF_REMOVE), or, with CF_KEEP and its text complete, stays
// under its own name, no longer removed at exit.
int cf_commit_scratch(FILE *fp, mode_t mode, int onfail);
// cf_commit_scratch with the mode of a plain create; fatal "cannot write '%s': <reason>" naming
// `name` when it fails.
void cf_put_scratch(FILE *fp, const char *name);
// Closes scratch file `fp` and leaves it under its own name (cf_scratch_path), not renamed; when
// a write or the close failed it is removed instead. False then.
bool cf_keep_scratch(FILE *fp);

// ---- the result table -------------------------------------------------------------------------
// Checks that the table `name` can be written (fatal as cf_check_writable) and returns a
// temporary stream that receives the table's first text; nothing is made before the claim.
FILE *cf_hold_output(const char *name);
// Opens the table (a scratch file beside it, or the device itself), writes the held text into it
// and returns its stream; the held stream is closed. Fatal naming the table on a write error.
FILE *cf_release_output(FILE *held);
// Closes the released table `outfp`, renames it over the old table and sets outfp to null; fatal
// naming the table when a write or the rename failed.
void cf_close_table();
// Writes a held text in place of the table when the claim would accept it (no file the run
// reads, and absent, empty or a table of this program), else drops it; does nothing when no text
// is held. Runs at the end of the process; the hand-off to the preprocessor calls it before the
// process image is replaced.
void cf_settle_held();

// Removes the run's scratch files on SIGINT, SIGTERM and SIGHUP, then ends the process by the
// signal; a signal that the run inherited as ignored stays ignored. Once, at the start of a run.
void cf_catch_signals();
