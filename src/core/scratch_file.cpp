// Files the run makes: new scratch files of unique names beside their targets, written through
// streams that note the first failure, committed over their targets (or kept, or removed), the
// one checked exchange, checked flush and close, the trial of a claim, and the removal of the
// scratch files at the end of the process. Calls the identity of files and the signals below it,
// nothing above. Writes only its own table of scratch files below, whose live names it hands the
// signal handler.

#include "core/scratch_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "core/checked_file_internal.h"
#include "core/file_identity.h"
#include "core/messages.h"
#include "core/run_signals.h"

// The run's scratch files, a fixed table: each cf_file that has a scratch file owns one entry.
// Their names are a table of their own, which the signal handler reads without locks: it removes
// every name whose `live` is set while it holds the file made for it.
struct cf_slot {
  bool busy;  // the entry is in use
  int fd;     // the scratch file's descriptor, under fp
  FILE *fp;   // a stream over fd that notes the first failed write; null once closed
  int err;    // errno of the first failed write, sync or close, 0 none
  bool sync;  // the file is synced to the disk before it is closed
};
constexpr int CF_MAXFILES = 32;
static cf_slot cf_slots[CF_MAXFILES];
// The scratch names of the entries: `live` while the name holds the run's own file; the folder's
// descriptor is owned by the entry.
static cf_live_name cf_names[CF_MAXFILES];
// Scratch names made by this process so far: part of each new name.
static unsigned long cf_nscratch = 0;
// The umask of the process, read once before the first file is made; -1 before.
static int cf_umask = -1;

cf_hooks cf_hook;
// The name whose failed write is the fatal error under way, which its message names.
static std::string cf_failed_write;
// cf_scratch_at_exit is registered.
static bool cf_exit_set = false;

// ---- scratch files -------------------------------------------------------------------------------

// Mode of a plain create: 0666 less the umask.
mode_t cf_create_mode() {
  if (cf_umask < 0) {
    // from /proc where it says it, so that the umask never changes for a moment
    if (FILE *fp = fopen("/proc/self/status", "r")) {
      char line[256];
      unsigned m;
      while (cf_umask < 0 && fgets(line, sizeof line, fp))
        if (sscanf(line, "Umask: %o", &m) == 1) cf_umask = (int)(m & 0777);
      fclose(fp);
    }
  }
  if (cf_umask < 0) {  // no thread of the run makes files meanwhile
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

int cf_finish(FILE *fp) {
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

// Frees slot k and closes its folder; removes its file unless `keep`, and then only while its
// scratch name holds the run's own file (after an exchange it may hold another's, and another
// user may have put a link there).
static void cf_slot_drop(int k, bool keep) {
  cf_slot &s = cf_slots[k];
  cf_live_name &n = cf_names[k];
  cf_slot_close(k);
  sigset_t old;
  cf_block_signals(&old);
  const bool ours = n.live;
  n.live = 0;
  if (!keep && ours) cf_remove_own(n);
  close(n.dirfd);
  n.dirfd = -1;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  s.busy = false;
}

// At the end of the process: every scratch file still in the table goes (a kept one stays).
static void cf_scratch_at_exit() {
  for (int k = 0; k < CF_MAXFILES; ++k)
    if (cf_slots[k].busy) cf_slot_drop(k, false);
}

void cf_remove_scratch_at_exit() {
  if (cf_exit_set) return;
  cf_exit_set = true;
  atexit(cf_scratch_at_exit);
}

int cf_make(cf_file *f, const cf_target &t) {
  int k = 0;
  while (k < CF_MAXFILES && cf_slots[k].busy) ++k;
  if (k == CF_MAXFILES) return EMFILE;
  cf_create_mode();
  cf_remove_scratch_at_exit();
  const int dirfd = fcntl(t.dirfd, F_DUPFD_CLOEXEC, 0);
  if (dirfd < 0) return errno;
  cf_slot &s = cf_slots[k];
  cf_live_name &n = cf_names[k];
  sigset_t old;
  cf_block_signals(&old);
  cf_watch_names(cf_names, CF_MAXFILES);
  int fd = -1;
  for (int tries = 0; fd < 0 && tries < 100; ++tries) {
    snprintf(n.name, sizeof n.name, "%s", cf_scratch_name().c_str());
    fd = openat(dirfd, n.name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  const int err = errno;
  f->taken = false;
  if (fd >= 0 && fstat(fd, &f->made) == 0) {
    n.dirfd = dirfd;
    n.dev = f->made.st_dev;
    n.ino = f->made.st_ino;
    n.live = 1;
  }
  f->seen = fd >= 0 && fstatat(dirfd, t.base.c_str(), &f->seen_st, AT_SYMLINK_NOFOLLOW) == 0;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (fd < 0 || !n.live) {
    if (fd >= 0) close(fd);  // (no fstat of an open file fails)
    close(dirfd);
    return fd < 0 ? err : EIO;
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
  f->scratch = (t.dir == "/" ? "" : t.dir) + "/" + n.name;
  f->target = t.path();
  f->slot = k;
  return 0;
}

// Closes f's stream (synced first when f->sync): 0 when its text is complete, else the errno of
// the first failure.
int cf_close_file(cf_file *f) {
  FILE *fp = f->fp;
  f->fp = nullptr;
  if (f->slot >= 0) {
    cf_slots[f->slot].sync = f->sync;
    return cf_slot_close(f->slot);
  }
  return fp ? cf_finish(fp) : 0;
}

int cf_close_text(cf_file *f) {
  const bool open = f->fp != nullptr;
  const int err = cf_close_file(f);
  if (open && cf_hook.after_close) cf_hook.after_close();
  return err;
}

int cf_descriptor(const cf_file *f) {
  return f->slot >= 0 && cf_slots[f->slot].fp ? cf_slots[f->slot].fd : -1;
}

int cf_reader(const cf_file *f) {
  const int fd = cf_descriptor(f);
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  char self[48];
  snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  return open(self, O_RDONLY | O_CLOEXEC | O_NOCTTY);
}

void cf_free_scratch(cf_file *f, bool keep) {
  cf_close_file(f);
  if (f->slot >= 0) cf_slot_drop(f->slot, keep);
  f->slot = -1;
  f->dirfd = -1;
}

// ---- the trial of a claim -----------------------------------------------------------------------

cf_trial cf_try_target(const cf_target &t, bool protect, bool follow) {
  cf_trial r;
  r.folder = t.dir;
  const char *base = t.base.c_str();
  struct stat st;
  const bool looked = fstatat(t.dirfd, base, &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (!looked && errno != ENOENT) return r.err = errno, r.why = CFW_FILE, r;
  if (looked && S_ISDIR(st.st_mode)) return r.err = EISDIR, r.why = CFW_FILE, r;
  // what is there is opened as every output is: a device is written in place, anything but a
  // regular file refused; a link or fifo at exactly the name is what a rename replaces
  const bool regular = looked && S_ISREG(st.st_mode);
  if (looked && (follow || regular) && (protect || !regular)) {
    const int fd = cf_open_file_or_device(t.dirfd, base, O_WRONLY | O_NOFOLLOW, 0, &st);
    if (fd < 0 && errno == EINVAL) return r.kind = st.st_mode, r.why = CFW_KIND, r;
    if (fd < 0) return r.err = errno, r.why = CFW_FILE, r;
    close(fd);
    if (S_ISCHR(st.st_mode)) return r;
  }
  const long namemax = fpathconf(t.dirfd, _PC_NAME_MAX);
  if (t.base.empty() || (namemax > 0 && t.base.size() > (size_t)namemax))
    return r.err = ENAMETOOLONG, r.why = CFW_FILE, r;
  // a new file made and removed in the folder
  cf_file trial;
  if ((r.err = cf_make(&trial, t)) != 0)
    return r.why = r.err == ENOENT || r.err == ENOTDIR ? CFW_FILE : CFW_FOLDER, r;
  cf_free_scratch(&trial, false);
  // the sticky rule: in a folder with the sticky bit, only the owner of a file (or of the
  // folder, or root) may rename over it
  struct stat ft, dt;
  const uid_t me = geteuid();
  if (me != 0 && fstatat(t.dirfd, base, &ft, AT_SYMLINK_NOFOLLOW) == 0 && fstat(t.dirfd, &dt) == 0 &&
      (dt.st_mode & S_ISVTX) && ft.st_uid != me && dt.st_uid != me)
    return r.err = EPERM, r.why = CFW_STICKY, r;
  return r;
}

// ---- files the run makes ------------------------------------------------------------------------

[[noreturn]] void cf_write_failed(const char *name, int err) {
  cf_failed_write = name;
  fatal2("cannot write '%s': %s", name, strerror(err ? err : EIO));
}

[[noreturn]] void cf_refuse_kind(const char *name, mode_t kind) {
  fatal3("cannot open '%s': it is %s, and the output file must be a file or a %sdevice", name,
         cf_kind_name(kind), S_ISBLK(kind) ? "character " : "");
}

int cf_open_output(cf_file *f, const char *name, bool check, mode_t *kind) {
  f->name = name;
  f->mode_of = cf_mode_of::target;
  *kind = 0;
  // the target that the claim found, never looked up by the name again; else found now
  cf_target found;
  const cf_target *t = cf_held_target(name, false);
  if (!t) {
    if (const int err = cf_reach(name, true, &found)) {
      *kind = cf_unreached_kind(name, err);
      return *kind ? EINVAL : err;
    }
    if (check) {
      const cf_trial r = cf_try_target(found, true, true);
      if (r.why == CFW_KIND) return *kind = r.kind, EINVAL;
      if (r.why != CFW_OK) return r.err;
    }
    t = &found;
  }
  if (cf_hook.before_open) cf_hook.before_open();
  // a device is written in place, a regular file (or nothing, or a link swapped in since, which
  // the rename replaces) through a scratch file; anything else is refused
  struct stat st;
  if (fstatat(t->dirfd, t->base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode) &&
      !S_ISLNK(st.st_mode)) {
    const int fd = cf_open_file_or_device(t->dirfd, t->base.c_str(), O_WRONLY | O_NOFOLLOW, 0, &st);
    if (fd < 0 && errno == EINVAL) return *kind = st.st_mode, EINVAL;
    if (fd < 0 && errno != ENOENT && errno != ELOOP) return errno;
    if (fd >= 0 && S_ISCHR(st.st_mode)) {
      f->target = t->path();
      if ((f->fp = fdopen(fd, "w"))) return 0;
      const int err = errno;
      close(fd);
      return err;
    }
    if (fd >= 0) close(fd);
  }
  return cf_make(f, *t);
}

int cf_open(cf_file *f, const char *name, cf_how how) {
  int err;
  if (how == CF_OUTPUT) {
    mode_t kind;
    err = cf_open_output(f, name, true, &kind);
    if (kind) cf_refuse_kind(name, kind);
  } else {
    f->name = name;
    f->mode_of = cf_mode_of::create;
    cf_target found;
    const cf_target *t = cf_held_target(name, true);
    err = t ? 0 : cf_reach(name, false, &found);
    if (!err) err = cf_make(f, t ? *t : found);
  }
  if (!err && f->slot >= 0 && cf_hook.after_open) cf_hook.after_open(f);
  return err;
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
  // the caller's block: from the exchange until what came out has its place no handler may run
  assert(f->slot >= 0 && !f->fp && cf_signals_are_blocked());
  cf_live_name &s = cf_names[f->slot];
  const int dirfd = f->dirfd;
  const char *part = s.name;
  const std::string base = cf_target_base(f);
  if (hooks->before) hooks->before();
  struct stat mine;  // f's own file, which its scratch name must still hold
  if (fstatat(dirfd, part, &mine, AT_SYMLINK_NOFOLLOW) != 0 || !cf_same_inode(mine, f->made)) {
    f->taken = true;  // gone or another file: as cf_move's own look finds it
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

// For cf_exchange: true when `name` in dirfd is the file seen at the target of the cf_file
// `ctx` when that was opened.
static bool cf_is_seen_at(int dirfd, const char *name, const void *ctx) {
  struct stat st;
  return fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         cf_is_seen((const cf_file *)ctx, st);
}

// Gives f's scratch file, still open, its mode through its descriptor: the target's (a regular
// file's at the target's own name, not followed), a plain create's or the given one, of which only the permission bits:
// a set-id or sticky bit is never copied from a file the run did not make. 0, or the errno.
int cf_give_final_mode(const cf_file *f) {
  const int fd = cf_descriptor(f);
  if (fd < 0) return 0;
  mode_t mode = f->mode_of == cf_mode_of::given ? f->mode : cf_create_mode();
  struct stat st;
  if (f->mode_of == cf_mode_of::target &&
      fstatat(f->dirfd, cf_target_base(f).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(st.st_mode))
    mode = st.st_mode;
  return fchmod(fd, mode & 0777) == 0 ? 0 : errno;
}

// Renames the closed scratch file of f over its target as `rule` allows, once its name (not
// followed) is seen to hold the file made for f: 0, EEXIST where the rule keeps the file at the
// target (also where the file seen has gone), ESTALE with f->taken set where another file stands
// at the scratch name (a link another user swapped in goes nowhere), or the errno. Where the file
// system has no exchange or no-replace rename, the target is looked at before a plain rename.
// *state (unless null) gets where the checked exchange left the files: after cf_swap::newer or
// cf_swap::stuck another's file is under f's scratch name. The one block of the ending signals
// on the way of a checked exchange of f: from before the exchange until the file that came out is
// removed, or f's own file is back under its scratch name, so that a signal meanwhile neither
// removes another's file nor leaves one behind.
int cf_move(cf_file *f, cf_replace rule, cf_swap *state) {
  const std::string base = cf_target_base(f);
  struct stat st;
  const char *part = cf_names[f->slot].name;
  if (cf_hook.before_move) cf_hook.before_move();
  if (fstatat(f->dirfd, part, &st, AT_SYMLINK_NOFOLLOW) != 0 || !cf_same_inode(st, f->made)) {
    f->taken = true;
    return ESTALE;
  }
  if (rule == cf_replace::unless_made) {
    if (renameat2(f->dirfd, part, f->dirfd, base.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    if (faccessat(f->dirfd, base.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  }
  if (rule == cf_replace::only_seen) {
    const cf_signals_blocked blocked;
    const cf_swap_result r = cf_exchange(f, cf_is_seen_at, f, &cf_hook.exchange);
    if (r.state == cf_swap::done) {
      if (cf_is_seen_at(f->dirfd, part, f)) unlinkat(f->dirfd, part, 0);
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
  *werr = cf_close_text(f);
  if (f->slot < 0 || *werr) return *werr;
  return merr ? merr : cf_move(f);
}

// The refusal of a commit of f whose scratch name held another file.
[[noreturn]] void cf_taken_failed(const cf_file *f) {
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
  const int err = cf_close_text(f);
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

FILE *cf_open_append(const char *name) {
  struct stat st;
  const int fd = cf_open_file_or_device(AT_FDCWD, name, O_WRONLY | O_APPEND | O_CREAT, 0666, &st);
  if (fd < 0) return nullptr;
  FILE *fp = fdopen(fd, "a");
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

bool cf_write_failed_for(const std::string &name) { return cf_failed_write == name; }

