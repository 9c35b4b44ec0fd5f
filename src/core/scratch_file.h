// Files the run makes, written so that no failure passes unseen: new scratch files beside their
// targets, renamed over them once complete, the one checked exchange for a file that may only
// replace the file seen, and checked flush and close.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdio>
#include <string>

// Test hooks of one checked exchange (cf_exchange), all unset in the program: the exchange fails
// with fail_errno (EINVAL: a file system without it), each exchange back with back_errno; before
// runs just before the exchange, after just after it and the check of what came out,
// before_back before each exchange back.
struct cf_exchange_hooks {
  int fail_errno = 0;
  int back_errno = 0;
  void (*before)() = nullptr;
  void (*after)() = nullptr;
  void (*before_back)() = nullptr;
};
// Test hooks, all unset in the program: before_move runs when a scratch file is about to take
// the place of its target, after the run has looked at the target; after_close runs when a
// scratch file that is to be committed or kept has just been closed; exchange are the hooks of
// the result table's checked exchange; before_open runs when an output is about to be opened at
// the target its claim found, before the look at what stands there; after_open runs when cf_open
// has just made the scratch file of its cf_file, before anything is written into it.
struct cf_file;
struct cf_hooks {
  void (*before_move)() = nullptr;
  void (*after_close)() = nullptr;
  cf_exchange_hooks exchange;
  void (*before_open)() = nullptr;
  void (*after_open)(const cf_file *f) = nullptr;
};
extern cf_hooks cf_hook;

// ---- files the run makes: calls that return 0 or an errno -------------------------------------
// The write-beside rule: a file the run makes is written into a new scratch file in the folder of
// its target and renamed over the target once complete, so that the old file stays until then. A
// scratch file is created 0600 with O_CREAT|O_EXCL|O_NOFOLLOW under a short unique name ("_kex",
// process id, counter, ".part"); it gets its mode at the rename. Until then a signal or the end
// of the process removes it. A character device at the target (/dev/null) is written in place;
// anything else that is no regular file (a fifo, a socket) is refused. The caller holds the
// record from cf_open to cf_commit or cf_keep.

// Whose mode the commit gives the file.
enum class cf_mode_of {
  target,  // the target's own (a plain create's when it is new)
  create,  // a plain create's: 0666 less the umask
  given,   // cf_file::mode
};
struct cf_file {
  FILE *fp = nullptr;   // the stream to write; null once committed or kept
  int dirfd = -1;       // the folder of the target and of the scratch file; -1 when in place
  std::string scratch;  // the scratch file: the folder as given, "/", its own name; "" in place
  std::string target;   // the file the commit replaces (the file the name reaches, for an output)
  std::string name;     // the name as given, for messages
  cf_mode_of mode_of = cf_mode_of::target;  // whose mode the commit gives
  mode_t mode = 0;      // the mode given when mode_of is cf_mode_of::given
  bool seen = false;    // the target existed when the file was opened, as seen_st
  struct stat seen_st = {};
  struct stat made = {};  // the scratch file as made: its name must hold this device and inode
  bool taken = false;   // another file stood at the scratch name when it was to be moved
  int slot = -1;        // its entry in the table of scratch files that a signal removes
  bool sync = false;    // its text is synced to the disk when it is closed
  cf_file() = default;
  cf_file(const cf_file &) = delete;  // one holder, so that one commit ends it
  cf_file &operator=(const cf_file &) = delete;
};
// Gives f the mode `mode` at its commit (its permission bits: no set-id or sticky bit).
inline void cf_give_mode(cf_file *f, mode_t mode) {
  f->mode_of = cf_mode_of::given;
  f->mode = mode;
}
// How cf_open treats the name: CF_OUTPUT, an output (written at the file its claim found, links
// followed as the kernel follows them, never looked up again; refused with the claim's reason
// when not claimed; a character device written in place; commit keeps the target's mode);
// CF_EXACT, exactly this name (a link there is replaced, not followed; commit gives a plain
// create's mode).
enum cf_how { CF_OUTPUT, CF_EXACT };
// Opens *f for `name`: 0, or the errno of the failure (nothing is made then). An output that is
// neither a regular file nor a character device is opened without a wait and refused: fatal
// "cannot open '<name>': it is a fifo, and the output file must be a file or a device".
int cf_open(cf_file *f, const char *name, cf_how how);
// What cf_commit does when the file cannot become its target (the target is unchanged): removes
// the scratch file, keeps it under its own name when its text is complete (f->scratch, no longer
// removed at exit), or removes it and ends the run with "cannot write '<name>': <reason>" (or
// "cannot replace '<target>': <reason> (the previous file is unchanged)" when the rename fails).
enum cf_onfail { CF_REMOVE, CF_KEEP, CF_FATAL };
// Gives f its mode through its descriptor, closes it (checked) and renames it over its target,
// once its name (not followed) is seen to hold the file made for it: 0, or the errno of the
// first failure (ESTALE with f->taken set when another file stands at the scratch name), after
// the choice `onfail` (CF_FATAL: does not return on a failure). A mode copied from the target
// keeps only its permission bits: no set-id or sticky bit of a file the run did not make.
int cf_commit(cf_file *f, cf_onfail onfail);
// Closes f and leaves it under its own name, not renamed: 0, or (the file removed) the errno of
// the write or close that failed.
int cf_keep(cf_file *f);
// Copies `src` from its start into f: 0, or the errno of the first failure (EIO when none).
int cf_copy(FILE *src, cf_file *f);
// Opens `name` for appending (made 0666 less the umask when absent) only when it is a regular
// file or a character device (/dev/null), without waiting in the open (a fifo made at the name
// meanwhile): the stream, or null with errno set (EINVAL for a fifo, a socket, a block device).
FILE *cf_open_append(const char *name);
// The descriptor of f's open scratch file, -1 when none: a mode or owner is given through it,
// never through the scratch name, where another file may stand by then.
int cf_descriptor(const cf_file *f);
// A new read-only descriptor of f's open scratch file (close-on-exec; the caller closes it),
// opened through the descriptor the file is written by, never through a name: after the commit
// it still reads the file the run made, whatever its name holds by then. -1 with errno when
// none can be had (EBADF when f writes in place or is closed). What f's stream holds is read
// only once flushed (cf_flush).
int cf_reader(const cf_file *f);
// Closes f's stream (synced first when f->sync) and keeps its scratch file, for cf_exchange: 0,
// or the errno of the first failed write, sync or close.
int cf_close_text(cf_file *f);

// ---- the checked exchange ------------------------------------------------------------------------
// Where the files are after cf_exchange.
enum class cf_swap {
  done,     // f's file at the target's name, the file that came out under f's scratch name
  refused,  // nothing moved, or moved back: f's file under its scratch name, the other at the name
  newer,    // a second save took the name while the first went back: the newest save is at the
            // name, the first one under f's scratch name; f's file is gone
  stuck,    // an exchange back failed: the file that came out is under f's scratch name, f's
            // file (or a save made meanwhile) at the name
};
struct cf_swap_result {
  cf_swap state;
  // done: 0. refused: EEXIST (another file came out and went back), ENOENT (no file at the
  // name), EINVAL or ENOSYS (no exchange on this file system), ESTALE (another file at f's
  // scratch name) or the exchange's errno. newer:
  // ESTALE. stuck: the errno of the exchange back.
  int err;
};
// Exchanges the closed scratch file of f (cf_close_text) with the file at its target's name
// (renameat2 RENAME_EXCHANGE) and keeps the exchange only when `wanted` holds for what came out,
// under f's scratch name in the folder f->dirfd; otherwise exchanges back, again while each
// exchange back brings out a file saved at the name meanwhile (at most 8 times), so that the
// newest save stays at the name. Nothing is exchanged (ESTALE, f->taken set) when f's scratch
// name no longer holds the file made for f. The caller blocks the ending signals
// (cf_signals_blocked) from before the call until it has put what came out in its place: from
// the exchange on, f's scratch name holds another's file, which no handler may remove and none
// may leave behind. f's scratch name is removed at a signal or at the end (and by a release
// without keeping) only while it holds f's own file. `hooks` may be null.
cf_swap_result cf_exchange(cf_file *f, bool (*wanted)(int dirfd, const char *name, const void *ctx),
                           const void *ctx, const cf_exchange_hooks *hooks);

// ---- calls that end the process on a failure ---------------------------------------------------
// Flushes f; fatal "cannot write '<name>': <reason>" when a write failed. f stays open.
void cf_flush(cf_file *f);
// Flushes the stream `fp` the run opened itself and closes it; fatal "cannot write '%s': <reason>"
// naming `name` when a write or the close failed.
void cf_close(FILE *fp, const char *name);
// Flushes and closes a stream: 0 when every write and the close succeeded, else the errno of the
// first failure (EIO when none was set). For a file whose failed write costs only a warning.
int cf_finish(FILE *fp);
