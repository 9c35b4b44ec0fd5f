// What the parts of the checked-file layer share with one another and with no caller, by the part
// that holds it, lowest first: a part calls only the parts listed before it (signals and identity
// at the bottom, then the scratch files; the claim and the held table, on top, share nothing).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <csignal>
#include <string>

struct cf_file;      // core/scratch_file.h, which the parts below it do not include
enum class cf_swap;

// ---- live names (run_signals.cpp) -----------------------------------------------------------------
// A scratch name as the signal handler sees it: removed while `live` is set, and then only while
// the name (not followed) holds the file of device `dev` and inode `ino` that the run made.
struct cf_live_name {
  volatile sig_atomic_t live;
  int dirfd;  // the folder of the name
  dev_t dev;
  ino_t ino;
  char name[32];
};
// Hands the signal handler the list of `n` names that it removes (the scratch files' table).
void cf_watch_names(cf_live_name *names, int n);
// Removes the name of `e` only while it holds the file of e.dev and e.ino: true when removed.
// Async-signal-safe: the handler's rule, and every other removal of a scratch name.
bool cf_remove_own(const cf_live_name &e);

// ---- identity and targets (file_identity.cpp) -----------------------------------------------------
// Folder and own name of `path` ("." for a name without a folder).
void cf_split(const std::string &path, std::string *dir, std::string *base);
// Files the run reads, noted by cf_note_input as they are opened.
struct cf_input {
  int fd;          // its descriptor when noted
  struct stat st;  // device, inode, size and modification time when noted
  std::string what, name;
};
// The noted input that the file of `st` is, or null.
const cf_input *cf_input_of(const struct stat &st);
// Where a file is written: its folder, held open from the look that found it, and its own name
// there; `dir` names the folder in messages. Closes the folder when it goes.
struct cf_target {
  int dirfd = -1;
  std::string dir, base;
  cf_target() = default;
  cf_target(cf_target &&o) noexcept : dirfd(o.dirfd), dir(std::move(o.dir)), base(std::move(o.base)) {
    o.dirfd = -1;
  }
  cf_target &operator=(cf_target &&o) noexcept;
  cf_target(const cf_target &) = delete;
  cf_target &operator=(const cf_target &) = delete;
  ~cf_target();
  // The path of the file for messages: the folder as found, "/", the own name.
  std::string path() const;
};
// Finds where writing `name` lands: with `follow`, the file that its links lead to (also a
// dangling one's, which is then the file to make), each link followed only where the kernel
// follows it too (its own link rules: a link it refuses to follow is refused, EACCES) and the
// kernel's own look at `name` finding that very file before and after; without, exactly `name`
// in its folder (a link there is what a rename replaces). Folders on the way are followed by the
// kernel. 0, or the errno (EAGAIN where the name kept changing while it was looked at).
int cf_reach(const char *name, bool follow, cf_target *t);
// After cf_reach failed with `err` for an output: the kind of what `name` reaches where the walk
// cannot hold it open and it is no file an output may be (a pipe or socket behind a link of
// /proc, such as /dev/stdout), else 0.
mode_t cf_unreached_kind(const char *name, int err);
// The rule for every file the run writes in place or tries at a claim: opens `base` in `dirfd`
// with `flags` (O_NONBLOCK, O_NOCTTY and O_CLOEXEC added: no wait in the open of a fifo) and
// keeps the descriptor, O_NONBLOCK cleared, only when its own fstat (into *st) finds a regular
// file or a character device: the descriptor, or -1 with errno, EINVAL with st->st_mode the kind
// found where it is anything else (a fifo, also one without a reader, a socket, a block device).
int cf_open_file_or_device(int dirfd, const char *base, int flags, mode_t mode, struct stat *st);
// What an entry of mode `kind` is, for messages: "a fifo", "a socket", "a block device", ...
const char *cf_kind_name(mode_t kind);
// Outputs noted by the claim, in claim order: the name as given, what it is, and the target the
// claim found and holds (dirfd -1 for a name only checked); `exact` for a claim of the exact name.
struct cf_output {
  std::string what, name;
  cf_target target;
  bool exact = false;
};
// Notes an output, so that no later output may be it and an open of `name` writes to `target`.
void cf_note_output(const char *name, const char *what, cf_target target, bool exact);
// The output claimed before that is the same file as `name`, or null.
const cf_output *cf_output_clash(const char *name);
// The input or output whose entry is the one at t (its folder and own name), or null each.
void cf_entry_clash(const cf_target &t, const cf_input **input, const cf_output **output);
// The target that the claim holds for `name` opened exactly (`exact`) or as an output, or null.
const cf_target *cf_held_target(const char *name, bool exact);

// ---- scratch files (scratch_file.cpp) -------------------------------------------------------------
// Mode of a plain create: 0666 less the umask, read once.
mode_t cf_create_mode();
// Makes f a new scratch file in t's folder for t's own name: 0, or the errno.
int cf_make(cf_file *f, const cf_target &t);
// Closes f's stream (synced first when f->sync): 0 when its text is complete, else the errno of
// the first failure.
int cf_close_file(cf_file *f);
// Ends f: closes it and frees its scratch entry, which keeps its file only when `keep` (and
// removes it only while its name holds the run's own file).
void cf_free_scratch(cf_file *f, bool keep);
// The trial of a claim: nothing stops the write (CFW_OK), or what does: the file itself (with
// `err`), its folder (with `err` and `folder`), the sticky rule, or its kind (`kind`: it is no
// regular file nor character device).
enum { CFW_OK, CFW_FILE, CFW_FOLDER, CFW_STICKY, CFW_KIND };
struct cf_trial {
  int why = CFW_OK;
  int err = 0;
  mode_t kind = 0;
  std::string folder;
};
// Tries what the end of the run will do to the target t (see cf_claim_output); `follow` when t
// is where an output's links lead (a device there is written in place), else t's name is
// replaced by a rename whatever stands there; `protect`: an existing file must open for writing.
cf_trial cf_try_target(const cf_target &t, bool protect, bool follow);
// Opens *f for the output `name` (see cf_open) at the target the claim holds, or at the one found
// now with the claim's trial first when `check`: 0, or the errno; *kind (with EINVAL) the kind of
// a file that is no regular file nor character device, which is not opened.
int cf_open_output(cf_file *f, const char *name, bool check, mode_t *kind);
// Ends the run: "cannot open '<name>': it is a fifo, and the output file must be a file or a
// device" (or what else `kind` is).
[[noreturn]] void cf_refuse_kind(const char *name, mode_t kind);
// Gives f's scratch file, still open, its mode through its descriptor: 0, or the errno.
int cf_give_final_mode(const cf_file *f);
// What cf_move may replace: any file at the target; none (a target made meanwhile stays); only
// the file seen when f was opened (another file that took its place stays).
enum class cf_replace { any, unless_made, only_seen };
// Renames the closed scratch file of f over its target as `rule` allows (see scratch_file.cpp):
// 0, EEXIST where the rule keeps the file at the target, ESTALE with f->taken set, or the errno;
// *state (unless null) gets where the checked exchange left the files.
int cf_move(cf_file *f, cf_replace rule = cf_replace::any, cf_swap *state = nullptr);
// Ends the run: "cannot write '<name>': <reason>", noted as the failed write under way.
[[noreturn]] void cf_write_failed(const char *name, int err);
// True when the fatal error under way is the failed write of `name`.
bool cf_write_failed_for(const std::string &name);
// The refusal of a commit of f whose scratch name held another file.
[[noreturn]] void cf_taken_failed(const cf_file *f);
// Registers, once, the removal of every scratch file at the end of the process.
void cf_remove_scratch_at_exit();
