// Replacement of a shared file: the input file that a rewrite replaces with its fitted text, in a
// folder that other runs, editors and other users share. The whole protocol is here: the claim
// of the input and of its backup "_saved.kex", the locks, the compare with the text read, the
// exchange, the backup and the text kept when the replacement is refused.
#pragma once

#include <cstdio>
#include <string>

#include "core/checked_file.h"

// ---- the lock ---------------------------------------------------------------------------------
// A replacement must not interleave with another run's: it holds an advisory flock on the lock
// file "_saved.kex.lock" in the folder of the input (the file its name reaches, links followed),
// where the replacement happens, and on the one in the working folder, where "_saved.kex" is,
// when the two folders differ; both in the order of the folders' device and inode, so that two
// runs never wait for each other. A lock file is made readable by everyone (it holds nothing);
// another user's is opened read-only. Where a lock file cannot be opened, or flock is missing (a
// networked file system without its lock service), the run warns once for that file and goes on
// without it.

// Test hooks, all zero in the program: flock_errno makes every flock fail with that errno;
// exchange_errno makes the exchange fail with it (EINVAL: a file system without the exchange);
// rename_errno makes the rename that replaces the input where there is no exchange fail with it;
// at_start runs when the replacement begins, before the locks; before_swap runs between the
// compare and the exchange (or the rename); after_swap just after the exchange and the check of
// what came out, before that is moved on or back; before_swap_back before each exchange that
// puts a file saved at the input's name back.
struct shr_hooks {
  int flock_errno;
  int exchange_errno;
  int rename_errno;
  void (*at_start)();
  void (*before_swap)();
  void (*before_swap_back)();
  void (*after_swap)();
};
extern shr_hooks shr_hook;

// Claims, before the fit, what shr_replace will do to the input `name`, open as `fp`: notes the
// text the run read (the open file's device, inode, size, modification time and bytes); refuses
// (fatal, dropping the held result table) an input the runner could not open for writing ("the
// input file '%s' is read-only (or another user's): not replaced"), an input whose folder takes
// no new file or is sticky against the runner, and a "_saved.kex" that the rename of the old
// input cannot replace (cf_claim_exact: a link there is replaced, not followed). Once per run.
void shr_claim(const char *name, FILE *fp);
// Opens the lock files of the input `name` (claimed by shr_claim), after every other claim so
// that no refusal follows a lock file it makes: fatal when one is a link, a fifo, a folder or
// another file that is no regular file; warns and goes on without one that cannot be opened or
// locked. They stay open to the end of the run.
void shr_claim_locks(const char *name);

// True when the file open as `fp` holds the text noted by shr_claim: exactly the bytes noted,
// whatever its stamp. Without a note, the stamp of cf_note_input.
bool shr_read_unchanged(FILE *fp);

// Keeps the text of `text` under its own name (a file written in place stays as it is) and ends
// the run: "the input file changed while the run was fitting: '<target>' is left as it is now,
// this run's text is in '<kept name>'".
[[noreturn]] void shr_refuse_changed(const char *target, cf_file *text);

// Replaces the input `name` (open as `fp`, claimed by shr_claim and shr_claim_locks) by the
// complete text of `text`, a scratch file opened with cf_open(CF_EXACT) for the file the name
// reaches. The text gets the input's permissions (and its owner, where the runner may give it)
// through its descriptor, so that also a text kept on a refusal has them, and is synced. Under
// the locks the file at the input's name is compared with the text read (as shr_read_unchanged);
// the text is exchanged with the file at the input's name by cf_exchange, which keeps the
// exchange only when what came out is the text read; that file is then renamed to "_saved.kex"
// in the working folder, never removed, so that a write into it by a program that held it open
// lands there. Where the working folder is on another file system, "_saved.kex" is a copy of the
// text read made before the exchange (through a file renamed over it), and the file that came
// out is removed. Where the file system has no exchange (EINVAL, ENOSYS) the copy and the
// compare are followed by a rename. The folders are synced after the renames. Prints "Replacing
// fitted parameters ..." and returns 0 once replaced. Otherwise returns an errno (ESTALE when
// the input changed) with *why the whole message to end the run with: no file that anyone saved
// at the input's name has been unlinked, a file moved is named, the text stays under the name
// *why gives, and an earlier "_saved.kex" is unchanged unless the refusal came after the compare.
// A write error of `text` is fatal (cf_flush), with the input as it was.
int shr_replace(FILE *fp, const char *name, cf_file *text, std::string *why);
