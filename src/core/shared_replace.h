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
// runs never wait for each other. A lock file that the run makes is made readable by everyone
// (it holds nothing); an existing one is opened read-only and never given a mode (a hard link of
// any file may stand at its name). A lock that another run holds is waited for at most a minute,
// said at once on standard error ("waiting for '<lock>', held by another run"); then the
// replacement is refused. Where a lock file cannot be opened, or flock is missing (a networked
// file system without its lock service), the run warns once for that file and goes on without
// it.

// Test hooks, all zero in the program: flock_errno makes every flock fail with that errno;
// exchange_errno makes the exchange fail with it (EINVAL: a file system without the exchange);
// rename_errno makes the rename that replaces the input where there is no exchange fail with it;
// at_ready runs when the new text is complete, right after the fit, before shr_ready looks at
// the input; at_start when the replacement begins at the end of the run (its table complete),
// before the locks; before_swap runs between the
// compare and the exchange (or the rename); after_swap just after the exchange and the check of
// what came out, before that is moved on or back; before_swap_back before each exchange that
// puts a file saved at the input's name back; before_rename just before the rename that replaces
// the input where there is no exchange, after the compare; lock_wait_ms, when above 0, is the
// bound of the wait for a lock that another run holds, in milliseconds; folder_synced runs after
// each sync of a folder, with its descriptor.
struct shr_hooks {
  int flock_errno;
  int exchange_errno;
  int rename_errno;
  void (*at_ready)();
  void (*at_start)();
  void (*before_swap)();
  void (*before_swap_back)();
  void (*after_swap)();
  void (*before_rename)();
  int lock_wait_ms;
  void (*folder_synced)(int dirfd);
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

// Once the new text of the input `name` (open as `fp`) is complete in `text`, long before the
// replacement (shr_replace) at the run's end: flushes it (a write error is fatal, cf_flush),
// refuses (shr_refuse_changed) an input that is no longer the text read already, so that a change
// during the fit ends the run before its results, and warns "'remove _saved.kex' failed" where
// there is no "_saved.kex" yet (the system's own message).
void shr_ready(FILE *fp, const char *name, cf_file *text);
// Replaces the input `name` (open as `fp`, claimed by shr_claim and shr_claim_locks) by the
// complete text of `text`, a scratch file opened with cf_open(CF_EXACT) for the file the name
// reaches. The text gets the input's permissions (and its owner, where the runner may give it)
// through its descriptor, so that also a text kept on a refusal has them, and is synced. Under
// the locks the file at the input's name is compared with the text read (as shr_read_unchanged);
// the text is exchanged with the file at the input's name by cf_exchange, which keeps the
// exchange only when what came out is the text read; that file is then renamed to "_saved.kex"
// in the working folder, never removed, so that a write into it by a program that held it open
// lands there; it is acted on through the descriptor its check read, and renamed only while its
// name still holds it (else "_saved.kex" is a copy of the text read, with a warning). Where the
// working folder is on another file system, "_saved.kex" is a copy of the text read made before
// the exchange (through a file renamed over it), and the file that came out is removed. Where
// the file system has no exchange (EINVAL, ENOSYS) the copy and the compare are followed by the
// move of the layer (cf_commit), which renames the text only while its name holds it. The
// folders are synced after the renames. Once replaced, calls `then` (unless null: the commit of
// the run's table) at once, with every signal still blocked, then prints "Replacing fitted
// parameters ..." and returns 0. Otherwise returns an errno (ESTALE when the input changed,
// EWOULDBLOCK when a lock stayed another run's beyond the bound) with *why the whole message to
// end the run with: no file that anyone saved at the input's name has been unlinked, a file moved
// is named, the text stays under the name *why gives, and an earlier "_saved.kex" is unchanged
// unless the refusal came after the compare. A write error of `text` is fatal (cf_flush), with
// the input as it was.
int shr_replace(FILE *fp, const char *name, cf_file *text, std::string *why,
                void (*then)() = nullptr);
