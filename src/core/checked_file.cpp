// Checked writing of the run's files: identity by device and inode, the inputs an output may not
// replace, the claim of an output by trying what the end of the run does, new scratch files of
// unique names committed over their targets, checked flush and close, the held result table, and
// the removal of the scratch files on a signal. Writes only its own tables below.

#include "core/checked_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/messages.h"

// Files the run reads, noted by cf_note_input as they are opened.
struct cf_input {
  int fd;                 // its descriptor when noted
  struct stat st;         // device, inode, size and modification time when noted
  std::string what, name;
};
static std::vector<cf_input> cf_inputs;

// Outputs claimed by cf_claim_output, in claim order.
struct cf_output {
  std::string what, name;
};
static std::vector<cf_output> cf_outputs;

// The run's scratch files, a fixed table so that the signal handler reads it without locks: it
// removes every entry whose `live` is set. Each cf_file that has a scratch file owns one entry.
struct cf_slot {
  volatile sig_atomic_t live;  // `part` in `dirfd` holds this run's file: a signal removes it
  int dirfd;                   // the folder of the scratch file, owned by the entry
  char part[32];               // the scratch file's own name
  bool busy;                   // the entry is in use
  int fd;                      // the scratch file's descriptor, under fp
  FILE *fp;                    // a stream over fd that notes the first failed write; null once closed
  int err;                     // errno of the first failed write, sync or close, 0 none
  bool sync;                   // the file is synced to the disk before it is closed
};
constexpr int CF_MAXFILES = 32;
static cf_slot cf_slots[CF_MAXFILES];
// Scratch names made by this process so far: part of each new name.
static unsigned long cf_nscratch = 0;
// The umask of the process, read once before the first file is made; -1 before.
static int cf_umask = -1;

// The result table: its name (set by cf_hold_output), the held text (until cf_release_output),
// then the file it is written to (open while cf_table.fp is set).
cf_hooks cf_hook;
static std::string cf_table_name;
static FILE *cf_held = nullptr;
static cf_file cf_table;
// The fatal error under way is the table's own write failure, which its message names.
static bool cf_table_failed = false;
// The run's results (rows, fit report) have begun in the table (cf_note_results).
static bool cf_table_results = false;
// cf_at_exit is registered.
static bool cf_exit_set = false;
// The thread that makes the scratch files (the one that called cf_catch_signals) by its kernel
// id: a signal that reaches another thread is handed on to it.
static pid_t cf_run_tid = 0;

// ---- paths -------------------------------------------------------------------------------------

// Folder and own name of `path` ("." for a name without a folder).
static void cf_split(const std::string &path, std::string *dir, std::string *base) {
  const size_t slash = path.rfind('/');
  *dir = slash == std::string::npos ? std::string(".")
         : slash == 0               ? std::string("/")
                                    : path.substr(0, slash);
  *base = slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file that writing `name` reaches: symbolic links followed one by one (also a dangling one,
// whose target is then the file to make), at most 40 of them.
static std::string cf_follow(const char *name) {
  std::string path = name;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    char to[PATH_MAX];
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    const ssize_t n = readlink(path.c_str(), to, sizeof to - 1);
    if (n <= 0) break;
    const std::string link(to, n);
    const size_t slash = path.rfind('/');
    path = link[0] == '/' || slash == std::string::npos ? link : path.substr(0, slash + 1) + link;
  }
  return path;
}

// `name` with its directory part resolved; the name itself when the directory does not resolve.
static std::string cf_resolved(const char *name) {
  std::string dir, base;
  cf_split(name, &dir, &base);
  char real[PATH_MAX];
  if (!realpath(dir.c_str(), real)) return name;
  return std::string(real) + "/" + base;
}

// ---- identity ----------------------------------------------------------------------------------

bool cf_same_file(const char *a, const char *b) {
  struct stat sa, sb;
  const bool ea = stat(a, &sa) == 0, eb = stat(b, &sb) == 0;
  if (ea && eb) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  if (ea != eb) return false;
  return cf_resolved(a) == cf_resolved(b);
}

bool cf_same_as_open(const char *name, FILE *fp) {
  struct stat sn, sf;
  if (stat(name, &sn) != 0 || fstat(fileno(fp), &sf) != 0) return false;
  return sn.st_dev == sf.st_dev && sn.st_ino == sf.st_ino;
}

// The noted input that the file of `st` is, or null.
static const cf_input *cf_input_of(const struct stat &st) {
  for (const cf_input &i : cf_inputs)
    if (i.st.st_dev == st.st_dev && i.st.st_ino == st.st_ino) return &i;
  return nullptr;
}

void cf_note_input(FILE *fp, const char *what, const char *name) {
  cf_input i{fileno(fp), {}, what, name};
  if (fstat(i.fd, &i.st) != 0) return;
  cf_inputs.push_back(i);
}

bool cf_same_stamp(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

bool cf_input_unchanged(FILE *fp, const char *name) {
  struct stat open_now, name_now;
  if (fstat(fileno(fp), &open_now) != 0 || (name && stat(name, &name_now) != 0)) return false;
  for (const cf_input &i : cf_inputs)
    if (i.fd == fileno(fp) && i.st.st_dev == open_now.st_dev && i.st.st_ino == open_now.st_ino)
      return cf_same_stamp(i.st, open_now) && (!name || cf_same_stamp(i.st, name_now));
  return false;
}

// ---- scratch files -------------------------------------------------------------------------------

// Mode of a plain create: 0666 less the umask.
static mode_t cf_create_mode() {
  if (cf_umask < 0) {  // read before any worker thread makes files (none does)
    const mode_t m = umask(022);
    umask(m);
    cf_umask = (int)m;
  }
  return 0666 & ~(mode_t)cf_umask;
}

// Stream functions over a scratch file's descriptor that note the errno of the first failure.
static ssize_t cf_cookie_write(void *cookie, const char *buf, size_t n) {
  cf_slot &s = *(cf_slot *)cookie;
  size_t done = 0;
  while (done < n) {
    const ssize_t w = write(s.fd, buf + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (!s.err) s.err = w < 0 ? errno : EIO;
      return -1;
    }
    done += (size_t)w;
  }
  return (ssize_t)n;
}
static int cf_cookie_seek(void *cookie, off64_t *pos, int whence) {
  const off_t at = lseek(((cf_slot *)cookie)->fd, *pos, whence);
  if (at < 0) return -1;
  *pos = at;
  return 0;
}
static int cf_cookie_close(void *cookie) {
  cf_slot &s = *(cf_slot *)cookie;
  if (s.sync && fsync(s.fd) != 0 && !s.err) s.err = errno;
  const int r = close(s.fd);
  if (r != 0 && !s.err) s.err = errno;
  s.fd = -1;
  s.fp = nullptr;
  return r;
}

static void cf_at_exit();

// Registers cf_at_exit once, before the first file is made or held.
static void cf_set_exit() {
  if (cf_exit_set) return;
  cf_exit_set = true;
  atexit(cf_at_exit);
}

// The signals that end a run by default and remove its scratch files first.
static const int cf_ending_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGXFSZ};

// The set of cf_ending_signals.
static sigset_t cf_ending_set() {
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : cf_ending_signals) sigaddset(&set, sig);
  return set;
}

// Also while a scratch file is made or removed, so that the handler never misses a file that
// exists.
void cf_block_signals(sigset_t *old) {
  const sigset_t set = cf_ending_set();
  pthread_sigmask(SIG_BLOCK, &set, old);
}

// The next scratch name: "_kex" + the process id and a counter in base 36 + ".part", so that runs
// side by side never pick the same name.
static std::string cf_scratch_name() {
  static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string name = "_kex";
  for (unsigned long v = (unsigned long)getpid(); v; v /= 36) name += digits[v % 36];
  name += '_';
  unsigned long n = cf_nscratch++;
  do {
    name += digits[n % 36];
    n /= 36;
  } while (n);
  return name + ".part";
}

// Flushes and closes a stream: 0 when every write and the close succeeded, else the errno of the
// first failure (EIO when none was set).
static int cf_finish(FILE *fp) {
  errno = 0;
  int err = fflush(fp) != 0 || ferror(fp) ? (errno ? errno : EIO) : 0;
  if (fclose(fp) != 0 && !err) err = errno ? errno : EIO;
  return err;
}

// Closes slot k's stream when open: 0 when its text is complete, else the errno of the first
// failure.
static int cf_slot_close(int k) {
  cf_slot &s = cf_slots[k];
  if (!s.fp) return s.err;
  const int err = cf_finish(s.fp);
  s.fp = nullptr;
  if (err && !s.err) s.err = err;
  return s.err;
}

// Frees slot k and closes its folder; removes its file unless `keep` (only while its scratch
// name holds the run's own file: after an exchange it may hold another's).
static void cf_slot_drop(int k, bool keep) {
  cf_slot &s = cf_slots[k];
  cf_slot_close(k);
  sigset_t old;
  cf_block_signals(&old);
  const bool ours = s.live;
  s.live = 0;
  if (!keep && ours) unlinkat(s.dirfd, s.part, 0);
  close(s.dirfd);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  s.busy = false;
}

// Makes f a new scratch file for the target `path` (not followed when a link): 0, or the errno.
static int cf_make(cf_file *f, const std::string &path) {
  int k = 0;
  while (k < CF_MAXFILES && cf_slots[k].busy) ++k;
  if (k == CF_MAXFILES) return EMFILE;
  cf_create_mode();
  cf_set_exit();
  std::string dir, base;
  cf_split(path, &dir, &base);
  const int dirfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return errno;
  cf_slot &s = cf_slots[k];
  sigset_t old;
  cf_block_signals(&old);
  int fd = -1;
  for (int tries = 0; fd < 0 && tries < 100; ++tries) {
    snprintf(s.part, sizeof s.part, "%s", cf_scratch_name().c_str());
    fd = openat(dirfd, s.part, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd >= 0) {
    s.dirfd = dirfd;
    s.live = 1;
  }
  const int err = errno;
  f->taken = false;
  if (fd >= 0) fstat(fd, &f->made);
  f->seen = fd >= 0 && fstatat(dirfd, base.c_str(), &f->seen_st, AT_SYMLINK_NOFOLLOW) == 0;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (fd < 0) {
    close(dirfd);
    return err;
  }
  s.busy = true;
  s.fd = fd;
  s.err = 0;
  s.sync = false;
  s.fp = fopencookie(&s, "w", {nullptr, cf_cookie_write, cf_cookie_seek, cf_cookie_close});
  if (!s.fp) {
    const int err = errno;
    close(fd);
    s.fd = -1;
    cf_slot_drop(k, false);
    return err;
  }
  f->fp = s.fp;
  f->dirfd = dirfd;
  f->scratch = dir + "/" + s.part;
  f->target = path;
  f->slot = k;
  return 0;
}

// Closes f's stream (synced first when f->sync): 0 when its text is complete, else the errno of
// the first failure.
static int cf_close_file(cf_file *f) {
  FILE *fp = f->fp;
  f->fp = nullptr;
  if (f->slot >= 0) {
    cf_slots[f->slot].sync = f->sync;
    return cf_slot_close(f->slot);
  }
  return fp ? cf_finish(fp) : 0;
}

int cf_close_text(cf_file *f) {
  const int err = cf_close_file(f);
  if (cf_hook.after_close) cf_hook.after_close();
  return err;
}

int cf_descriptor(const cf_file *f) {
  return f->slot >= 0 && cf_slots[f->slot].fp ? cf_slots[f->slot].fd : -1;
}

// Ends f: closes it and frees its scratch entry, which keeps its file only when `keep`.
static void cf_free_scratch(cf_file *f, bool keep) {
  cf_close_file(f);
  if (f->slot >= 0) cf_slot_drop(f->slot, keep);
  f->slot = -1;
  f->dirfd = -1;
}

// True when `name` exists and is no regular file (a device such as /dev/null, a fifo): written
// in place, since nothing can be renamed over it.
static bool cf_in_place(const char *name) {
  struct stat st;
  return stat(name, &st) == 0 && !S_ISREG(st.st_mode);
}

// ---- the claim ---------------------------------------------------------------------------------

// What stops a write of an output: nothing, the file itself, its folder, the sticky rule.
enum { CFW_OK, CFW_FILE, CFW_FOLDER, CFW_STICKY };

// Whether `name` can be written as the end of the run writes it (see cf_check_writable): CFW_OK,
// or what stops it with *err the reason and *folder the folder concerned. With `follow` links are
// followed to the file they lead to (an output); without, a link at the name is what a rename
// replaces (a file of exactly this name), and only a regular file there is tried for writing.
static int cf_write_check(const char *name, bool protect, int *err, std::string *folder,
                          bool follow = true) {
  *err = 0;
  struct stat st;
  const int looked = follow ? stat(name, &st) : lstat(name, &st);
  if (looked != 0 && errno != ENOENT) return *err = errno, CFW_FILE;
  if (looked == 0 && S_ISDIR(st.st_mode)) return *err = EISDIR, CFW_FILE;
  if (looked == 0 && follow && !S_ISREG(st.st_mode)) {  // a device or fifo, written in place
    if (protect && faccessat(AT_FDCWD, name, W_OK, AT_EACCESS) != 0) return *err = errno, CFW_FILE;
    return CFW_OK;
  }
  // try it: open for writing, without emptying it (a link or fifo at exactly the name is
  // replaced by the rename, not written)
  if (looked == 0 && protect && S_ISREG(st.st_mode)) {
    const int fd = open(name, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
    if (fd < 0) return *err = errno, CFW_FILE;
    close(fd);
  }
  const std::string target = follow ? cf_follow(name) : std::string(name);
  std::string base;
  cf_split(target, folder, &base);
  const long namemax = pathconf(folder->c_str(), _PC_NAME_MAX);
  if (base.empty() || (namemax > 0 && base.size() > (size_t)namemax) ||
      (namemax < 0 && errno == ENAMETOOLONG))
    return *err = ENAMETOOLONG, CFW_FILE;
  // try it: a new file made and removed in the folder
  cf_file trial;
  *err = cf_make(&trial, target);
  if (*err) return *err == ENOENT || *err == ENOTDIR ? CFW_FILE : CFW_FOLDER;
  cf_free_scratch(&trial, false);
  // the sticky rule: in a folder with the sticky bit, only the owner of a file (or of the
  // folder, or root) may rename over it
  struct stat ft, dt;
  const uid_t me = geteuid();
  if (me != 0 && lstat(target.c_str(), &ft) == 0 && stat(folder->c_str(), &dt) == 0 &&
      (dt.st_mode & S_ISVTX) && ft.st_uid != me && dt.st_uid != me)
    return *err = EPERM, CFW_STICKY;
  return CFW_OK;
}

static void cf_drop_held();

// cf_check_writable, with links followed or not (see cf_write_check).
static void cf_writable_or_fatal(const char *name, bool protect, bool follow) {
  int err;
  std::string folder;
  const int why = cf_write_check(name, protect, &err, &folder, follow);
  if (why == CFW_OK) return;
  cf_drop_held();
  if (why == CFW_FOLDER)
    fatal3("cannot open '%s': no new file can be made in its folder '%s': %s", name,
           folder.c_str(), strerror(err));
  if (why == CFW_STICKY)
    fatal2("cannot open '%s': it belongs to another user in the sticky folder '%s', so it cannot "
           "be replaced",
           name, folder.c_str());
  fatal2("cannot open '%s': %s", name, strerror(err));
}

void cf_check_writable(const char *name, bool protect) { cf_writable_or_fatal(name, protect, true); }

void cf_refuse(const char *text) {
  cf_drop_held();
  fatal(text);
}

// Refuses `name`, the output `what`, when it is the input i or the output clash (either may be
// null): drops the held table first.
static void cf_refuse_clash(const char *name, const char *what, const cf_input *i,
                            const cf_output *clash) {
  if (i || clash) cf_drop_held();
  if (i)
    fatal(strformat("%s '%s' is the same file as %s '%s': it would be replaced", what, name,
                    i->what.c_str(), i->name.c_str())
              .c_str());
  if (clash)
    fatal(strformat("%s '%s' is the same file as %s '%s': one would replace the other", what,
                    name, clash->what.c_str(), clash->name.c_str())
              .c_str());
}

void cf_claim_name(const char *name, const char *what, bool note) {
  struct stat st;
  const cf_input *i = stat(name, &st) == 0 ? cf_input_of(st) : nullptr;
  const cf_output *clash = nullptr;
  for (const cf_output &o : cf_outputs)
    if (!clash && cf_same_file(name, o.name.c_str())) clash = &o;
  cf_refuse_clash(name, what, i, clash);
  if (note) cf_outputs.push_back({what, name});
}

// Refuses the table's name when a fifo stands at it (links followed), without opening it: nothing
// would read it, and the run would wait forever in its open.
static void cf_refuse_fifo_table(const char *name) {
  struct stat st;
  if (stat(name, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  cf_drop_held();
  fatal1("cannot open '%s': it is a fifo, and the output file must be a file or a device", name);
}

void cf_claim_output(const char *name, const char *what, bool protect) {
  if (cf_table_name == name) cf_refuse_fifo_table(name);
  cf_claim_name(name, what, false);
  cf_check_writable(name, protect);
  cf_outputs.push_back({what, name});
}

// True when the paths a and b name one entry of one folder (its device and inode, and the same
// own name), whatever file the entry holds.
static bool cf_same_entry(const std::string &a, const std::string &b) {
  std::string da, db, ba, bb;
  cf_split(a, &da, &ba);
  cf_split(b, &db, &bb);
  struct stat fa, fb;
  return ba == bb && stat(da.c_str(), &fa) == 0 && stat(db.c_str(), &fb) == 0 &&
         fa.st_dev == fb.st_dev && fa.st_ino == fb.st_ino;
}

void cf_claim_exact(const char *name, const char *what) {
  // The rename replaces the entry `name`, not the file it holds: a file there that the run reads
  // (a hard link of the input, the input's earlier text saved by another run) or a link to one
  // stays whole. Refused are only the entries that an input is replaced at or an output written
  // to.
  const cf_input *i = nullptr;
  for (const cf_input &in : cf_inputs)
    if (!i && cf_same_entry(cf_follow(in.name.c_str()), name)) i = &in;
  const cf_output *clash = nullptr;
  for (const cf_output &o : cf_outputs)
    if (!clash && cf_same_entry(cf_follow(o.name.c_str()), name)) clash = &o;
  cf_refuse_clash(name, what, i, clash);
  // first the folder and the sticky rule, whose message says more, then the write
  cf_writable_or_fatal(name, false, false);
  cf_writable_or_fatal(name, true, false);
  cf_outputs.push_back({what, name});
}

// ---- files the run makes ------------------------------------------------------------------------

[[noreturn]] static void cf_write_failed(const char *name, int err) {
  cf_table_failed = cf_table_name == name;  // no other output has its name
  fatal2("cannot write '%s': %s", name, strerror(err ? err : EIO));
}

// Opens *f for the output `name` (see cf_open), with the claim's trial first when `check`.
static int cf_open_output(cf_file *f, const char *name, bool check) {
  f->name = name;
  f->mode_of = cf_mode_of::target;
  if (cf_in_place(name)) {
    f->target = name;
    f->fp = fopen(name, "w");
    return f->fp ? 0 : errno;
  }
  int err = 0;
  std::string folder;
  if (check && cf_write_check(name, true, &err, &folder) != CFW_OK) return err;
  return cf_make(f, cf_follow(name));
}

int cf_open(cf_file *f, const char *name, cf_how how) {
  if (how == CF_OUTPUT) return cf_open_output(f, name, true);
  f->name = name;
  f->mode_of = cf_mode_of::create;
  return cf_make(f, name);
}

// The own name of f's target in its folder.
static std::string cf_target_base(const cf_file *f) {
  std::string dir, base;
  cf_split(f->target, &dir, &base);
  return base;
}

// True when `st` is the file seen at f's target when f was opened: its device and inode, with
// the size and modification time it had then (a file written in place meanwhile is another).
static bool cf_is_seen(const cf_file *f, const struct stat &st) {
  return f->seen && cf_same_stamp(st, f->seen_st);
}

// ---- the checked exchange ------------------------------------------------------------------------

cf_swap_result cf_exchange(cf_file *f, bool (*wanted)(int dirfd, const char *name, const void *ctx),
                           const void *ctx, const cf_exchange_hooks *hooks) {
  static const cf_exchange_hooks none;
  if (!hooks) hooks = &none;
  assert(f->slot >= 0 && !f->fp);
  cf_slot &s = cf_slots[f->slot];
  const int dirfd = f->dirfd;
  const char *part = s.part;
  const std::string base = cf_target_base(f);
  // no handler may remove the scratch name while it holds the file that came out
  const cf_signals_blocked blocked;
  if (hooks->before) hooks->before();
  struct stat mine;  // f's own file, which its scratch name must still hold
  if (fstatat(dirfd, part, &mine, AT_SYMLINK_NOFOLLOW) != 0) return {cf_swap::refused, errno};
  if (mine.st_dev != f->made.st_dev || mine.st_ino != f->made.st_ino) {
    f->taken = true;
    return {cf_swap::refused, ESTALE};
  }
  if (hooks->fail_errno) return {cf_swap::refused, hooks->fail_errno};
  if (renameat2(dirfd, part, dirfd, base.c_str(), RENAME_EXCHANGE) != 0)
    return {cf_swap::refused, errno};
  s.live = 0;
  const bool keep = wanted(dirfd, part, ctx);
  if (hooks->after) hooks->after();
  if (keep) return {cf_swap::done, 0};
  // back. A save at the name meanwhile takes the name from f's file, which is gone then, and
  // comes out at the exchange back: it goes back in turn, so that the name holds the newest save
  // and the earlier one stays under the scratch name.
  dev_t want_dev = mine.st_dev;  // what must come out of the name: f's file, or the earlier save
  ino_t want_ino = mine.st_ino;  // that a later one pushed out
  int err = EAGAIN;
  for (int tries = 0; tries < 8; ++tries) {
    struct stat going, out;
    if (fstatat(dirfd, part, &going, AT_SYMLINK_NOFOLLOW) != 0) {
      err = errno;
      break;
    }
    if (hooks->before_back) hooks->before_back();
    if (hooks->back_errno) {
      err = hooks->back_errno;
      break;
    }
    if (renameat2(dirfd, part, dirfd, base.c_str(), RENAME_EXCHANGE) != 0) {
      err = errno;
      break;
    }
    if (fstatat(dirfd, part, &out, AT_SYMLINK_NOFOLLOW) != 0) {
      err = errno;
      break;
    }
    if (out.st_dev == want_dev && out.st_ino == want_ino) {
      if (tries > 0) return {cf_swap::newer, ESTALE};
      s.live = 1;
      return {cf_swap::refused, EEXIST};
    }
    want_dev = going.st_dev;
    want_ino = going.st_ino;
  }
  return {cf_swap::stuck, err};
}

// What cf_move may replace: any file at the target; none (a target made meanwhile stays); only
// the file seen when f was opened (another file that took its place stays).
enum class cf_replace { any, unless_made, only_seen };

// For cf_exchange: true when `name` in dirfd is the file seen at the target of the cf_file
// `ctx` when that was opened.
static bool cf_is_seen_at(int dirfd, const char *name, const void *ctx) {
  struct stat st;
  return fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         cf_is_seen((const cf_file *)ctx, st);
}

// Gives f's scratch file, still open, its mode through its descriptor: the target's (a regular
// file's, links followed), a plain create's or the given one, of which only the permission bits:
// a set-id or sticky bit is never copied from a file the run did not make. 0, or the errno.
static int cf_give_final_mode(const cf_file *f) {
  const int fd = cf_descriptor(f);
  if (fd < 0) return 0;
  mode_t mode = f->mode_of == cf_mode_of::given ? f->mode : cf_create_mode();
  struct stat st;
  if (f->mode_of == cf_mode_of::target &&
      fstatat(f->dirfd, cf_target_base(f).c_str(), &st, 0) == 0 && S_ISREG(st.st_mode))
    mode = st.st_mode;
  return fchmod(fd, mode & 0777) == 0 ? 0 : errno;
}

// Renames the closed scratch file of f over its target as `rule` allows, once its name (not
// followed) is seen to hold the file made for f: 0, EEXIST where the rule keeps the file at the
// target (also where the file seen has gone), ESTALE with f->taken set where another file stands
// at the scratch name (a link another user swapped in goes nowhere), or the errno. Where the file
// system has no exchange or no-replace rename, the target is looked at before a plain rename.
// *state (unless null) gets where the checked exchange left the files: after cf_swap::newer or
// cf_swap::stuck another's file is under f's scratch name.
static int cf_move(cf_file *f, cf_replace rule = cf_replace::any, cf_swap *state = nullptr) {
  const std::string base = cf_target_base(f);
  struct stat st;
  const char *part = cf_slots[f->slot].part;
  if (cf_hook.before_move) cf_hook.before_move();
  if (fstatat(f->dirfd, part, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_dev != f->made.st_dev ||
      st.st_ino != f->made.st_ino) {
    f->taken = true;
    return ESTALE;
  }
  if (rule == cf_replace::unless_made) {
    if (renameat2(f->dirfd, part, f->dirfd, base.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    if (faccessat(f->dirfd, base.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  }
  if (rule == cf_replace::only_seen) {
    const cf_signals_blocked blocked;  // until the file that came out is removed
    const cf_swap_result r = cf_exchange(f, cf_is_seen_at, f, &cf_hook.exchange);
    if (r.state == cf_swap::done) {
      unlinkat(f->dirfd, part, 0);
      return 0;
    }
    if (state) *state = r.state;
    if (r.state != cf_swap::refused) return r.err;
    if (r.err == ENOENT) return EEXIST;  // the file seen has gone meanwhile
    if (r.err != EINVAL && r.err != ENOSYS) return r.err;
    // no exchange here: the look, then the rename
    if (fstatat(f->dirfd, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !cf_is_seen(f, st))
      return EEXIST;
  }
  return renameat(f->dirfd, part, f->dirfd, base.c_str()) != 0 ? errno : 0;
}

// Closes f (*werr: 0, or the errno of the first failed write or close) and, when its text is
// complete, gives it its mode and renames it over its target: 0 once renamed, else the errno
// that stopped it (*werr when the rename was not tried). A file in place is only closed.
static int cf_rename(cf_file *f, int *werr) {
  const int merr = cf_give_final_mode(f);
  *werr = cf_close_file(f);
  if (cf_hook.after_close) cf_hook.after_close();
  if (f->slot < 0 || *werr) return *werr;
  return merr ? merr : cf_move(f);
}

// The refusal of a commit of f whose scratch name held another file.
[[noreturn]] static void cf_taken_failed(const cf_file *f) {
  fatal2("cannot replace '%s': its new text '%s' was replaced by another file (the previous file "
         "is unchanged)",
         f->target.c_str(), f->scratch.c_str());
}

int cf_commit(cf_file *f, cf_onfail onfail) {
  int werr;
  const int rerr = cf_rename(f, &werr);
  cf_free_scratch(f, (f->slot >= 0 && rerr == 0) || (onfail == CF_KEEP && !werr));
  const int err = werr ? werr : rerr;
  if (err && onfail == CF_FATAL) {
    if (werr) cf_write_failed(f->name.c_str(), err);
    if (f->taken) cf_taken_failed(f);
    fatal2("cannot replace '%s': %s (the previous file is unchanged)", f->target.c_str(),
           strerror(err));
  }
  return err;
}

int cf_keep(cf_file *f) {
  const int err = cf_close_file(f);
  if (cf_hook.after_close) cf_hook.after_close();
  cf_free_scratch(f, err == 0);
  return err;
}

void cf_flush(cf_file *f) {
  errno = 0;
  if (fflush(f->fp) == 0 && !ferror(f->fp)) return;
  const int err = errno;
  cf_write_failed(f->name.c_str(), f->slot >= 0 && cf_slots[f->slot].err ? cf_slots[f->slot].err : err);
}

int cf_copy(FILE *src, cf_file *f) {
  rewind(src);
  char buf[8192];
  size_t n;
  errno = 0;
  int err = 0;
  while (!err && (n = fread(buf, 1, sizeof buf, src)) > 0)
    if (fwrite(buf, 1, n, f->fp) != n) err = errno ? errno : EIO;
  if (!err && ferror(src)) return errno ? errno : EIO;
  return err && f->slot >= 0 && cf_slots[f->slot].err ? cf_slots[f->slot].err : err;
}

// True for the files that cf_open_append opens: a regular file or a character device.
static bool cf_appendable(const struct stat &st) { return S_ISREG(st.st_mode) || S_ISCHR(st.st_mode); }

FILE *cf_open_append(const char *name) {
  struct stat st;
  if (stat(name, &st) == 0 && !cf_appendable(st)) {
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return nullptr;
  }
  // no wait in the open should a fifo be made at the name meanwhile
  const int fd = open(name, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  const int flags = fcntl(fd, F_GETFL);
  FILE *fp = nullptr;
  if (fstat(fd, &st) != 0 || !cf_appendable(st))
    errno = EINVAL;
  else if (flags != -1 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0)
    fp = fdopen(fd, "a");
  if (!fp) {
    const int err = errno;
    close(fd);
    errno = err;
  }
  return fp;
}

void cf_close(FILE *fp, const char *name) {
  const int err = cf_finish(fp);
  if (err) cf_write_failed(name, err);
}

// ---- the result table ----------------------------------------------------------------------------

// Drops the held text: nothing has been made for it. Before a fatal refusal of the claim.
static void cf_drop_held() {
  if (!cf_held) return;
  fclose(cf_held);
  cf_held = nullptr;
}

// Commits the opened table: 0, or the errno of the first failure.
static int cf_table_finish() {
  if (!cf_table.fp) return 0;
  int werr;
  const int rerr = cf_rename(&cf_table, &werr);
  cf_free_scratch(&cf_table, cf_table.slot >= 0 && rerr == 0);
  return werr ? werr : rerr;
}

// The error line of a failed run in its table: "#*** Error: " and the message, each further line
// of the message a "#" line too, so that the table stays a file of rows and "#" lines.
static std::string cf_error_line(const char *text) {
  std::string line = "#*** Error: ";
  for (const char *p = text; *p; ++p) {
    line += *p;
    if (*p == '\n') line += '#';
  }
  return line + "\n";
}

// True when the look at f's target made when f was opened found no file there, or an empty one
// that is no file the run reads: the only tables that a failed run without results may replace.
static bool cf_seen_new_or_empty(const cf_file *f) {
  if (!f->seen) return true;
  return S_ISREG(f->seen_st.st_mode) && f->seen_st.st_size == 0 && !cf_input_of(f->seen_st);
}

// Ends the open table of a run that stops without its normal end: `error` is the fatal message
// (null at an end without one). The table's text takes the place of the file at its name only
// where the run's results had begun (cf_note_results), or where that file was new or empty at
// the look made when the table was opened, the same look that the move then checks: by an
// exchange kept only when what came out is the file seen, or a rename that replaces nothing where
// there was none. It ends with the error line, so that a table of a failed run never reads as a
// complete one. Otherwise the scratch file goes and the file at the name stays. Returns what the
// fatal message adds ("" when nothing).
static std::string cf_table_settle(const char *error) {
  if (!cf_table.fp) return "";
  outfp = nullptr;
  const bool place = cf_table_results || cf_table.slot < 0 || cf_seen_new_or_empty(&cf_table);
  if (place && error) fputs(cf_error_line(error).c_str(), cf_table.fp);
  const int merr = place ? cf_give_final_mode(&cf_table) : 0;
  const int werr = cf_close_file(&cf_table);
  if (cf_table.slot < 0) return "";  // written in place
  cf_swap state = cf_swap::refused;
  const int rerr =
      !place || werr ? 0
      : merr         ? merr
                     : cf_move(&cf_table,
                               cf_table.seen ? cf_replace::only_seen : cf_replace::unless_made, &state);
  const std::string scratch = cf_table.scratch;
  // kept where it was renamed, or where its scratch name holds another run's table now
  cf_free_scratch(&cf_table, place && !werr && rerr == 0);
  const char *name = cf_table_name.c_str();
  if (!place) return "";
  if (werr && !cf_table_failed)
    return strformat("; the output file '%s' could not be written (%s): it is left as it was",
                     name, strerror(werr));
  if (werr) return "";
  if (state == cf_swap::newer)
    return strformat("; the output file '%s' was replaced twice by other runs meanwhile: the "
                     "newer table is left at its name, the earlier one is in '%s', and this "
                     "run's rows are gone",
                     name, scratch.c_str());
  if (state == cf_swap::stuck)
    return strformat("; the output file '%s' was replaced by another run meanwhile, and its table "
                     "could not be put back (%s): it is in '%s', this run's rows are in '%s'",
                     name, strerror(rerr), scratch.c_str(), name);
  if (rerr == EEXIST)
    return strformat("; the output file '%s' was replaced by another run meanwhile: it is left as "
                     "it is, without this run's rows", name);
  if (cf_table.taken)
    return strformat("; the output file '%s' is left as it was: its new text '%s' was replaced "
                     "by another file",
                     name, cf_table.scratch.c_str());
  if (rerr)
    return strformat("; the output file '%s' could not be replaced (%s): it is left as it was",
                     name, strerror(rerr));
  return "";
}

// For fatal_settle after the claim: the table of a failed run.
static std::string cf_settle_failed(const char *error) { return cf_table_settle(error); }

static std::string cf_settle_held_failed(const char *error);

// Writes the held text, with the error line of `error` (null: none), into the table by
// cf_table_settle, which takes it only where the table is new or empty; drops it otherwise.
static void cf_settle_held_text(const char *error) {
  if (!cf_held) return;
  FILE *held = cf_held;
  cf_held = nullptr;
  if (fatal_settle == cf_settle_held_failed) fatal_settle = nullptr;
  // never a fifo, whose open would wait for a reader
  struct stat st;
  const bool fifo = stat(cf_table_name.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
  if (fifo || fflush(held) != 0 || ferror(held) ||
      cf_open_output(&cf_table, cf_table_name.c_str(), false) != 0) {
    fclose(held);
    return;
  }
  cf_table_results = false;
  const int err = cf_copy(held, &cf_table);
  fclose(held);
  if (err) {  // nothing half-written takes the table's place
    cf_close_file(&cf_table);
    cf_free_scratch(&cf_table, false);
    return;
  }
  cf_table_settle(error);
}

// For fatal_settle before the claim: the held text of an early error.
static std::string cf_settle_held_failed(const char *error) {
  cf_settle_held_text(error);
  return "";
}

FILE *cf_hold_output(const char *name) {
  cf_table_name = name;
  if (!cf_in_place(name)) cf_check_writable(name, true);
  FILE *held = tmpfile();
  if (!held) fatal1("kx.c cannot open tempfile: %s", strerror(errno));
  cf_held = held;
  cf_set_exit();
  fatal_settle = cf_settle_held_failed;
  return held;
}

FILE *cf_release_output(FILE *held) {
  assert(held && held == cf_held);
  fatal_settle = nullptr;
  cf_refuse_fifo_table(cf_table_name.c_str());  // one made at the name since the claim
  if (fflush(held) != 0 || ferror(held))
    fatal("cannot write a temporary file: is the temporary directory full?");
  cf_held = nullptr;
  cf_table_results = false;
  const int oerr = cf_open_output(&cf_table, cf_table_name.c_str(), false);
  fatal_settle = cf_settle_failed;
  if (oerr) {
    fclose(held);
    fatal2("cannot open '%s': %s", cf_table_name.c_str(), strerror(oerr));
  }
  const int err = cf_copy(held, &cf_table);
  fclose(held);
  if (err) cf_write_failed(cf_table_name.c_str(), err);
  cf_flush(&cf_table);
  return cf_table.fp;
}

void cf_flush_table() { cf_flush(&cf_table); }

void cf_note_results() { cf_table_results = true; }

void cf_close_table() {
  assert(outfp && !cf_held);
  outfp = nullptr;
  fatal_settle = nullptr;
  const int err = cf_table_finish();
  if (cf_table.taken) cf_taken_failed(&cf_table);
  if (err) cf_write_failed(cf_table_name.c_str(), err);
}

void cf_settle_held() { cf_settle_held_text(nullptr); }

// At the end of the process: a held text settles, a table still open (an end without a fatal
// error, which ends it before its message) is ended by cf_table_settle, every other scratch file
// goes.
static void cf_at_exit() {
  cf_settle_held();
  cf_table_settle(nullptr);
  for (int k = 0; k < CF_MAXFILES; ++k)
    if (cf_slots[k].busy) cf_slot_drop(k, false);
}

// ---- signals -------------------------------------------------------------------------------------

// In the run's thread: removes the live scratch files, then the signal, whose action is the
// default again, ends the process once the handler returns. In another thread (a library's,
// started before main with no signal blocked): the run's thread may be making or exchanging a
// file with the signals blocked, so the signal is handed on to it, where it waits until they are
// unblocked. Async-signal-safe calls only (raw system calls, sigaction, unlinkat, raise).
static void cf_on_signal(int sig) {
  const int saved = errno;
  if ((pid_t)syscall(SYS_gettid) != cf_run_tid &&
      syscall(SYS_tgkill, (pid_t)getpid(), cf_run_tid, sig) == 0) {
    errno = saved;
    return;
  }
  struct sigaction dfl;
  memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigaction(sig, &dfl, nullptr);
  for (int k = 0; k < CF_MAXFILES; ++k)
    if (cf_slots[k].live) unlinkat(cf_slots[k].dirfd, cf_slots[k].part, 0);
  raise(sig);
  errno = saved;
}

void cf_catch_signals() {
  cf_create_mode();
  cf_run_tid = (pid_t)syscall(SYS_gettid);
  for (const int sig : cf_ending_signals) {
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = cf_on_signal;
    sa.sa_mask = cf_ending_set();
    sigaction(sig, &sa, nullptr);
  }
}
