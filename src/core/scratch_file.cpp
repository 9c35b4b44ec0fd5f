// Files the run makes: new scratch files of unique names beside their targets, written through
// streams that note the first failure, committed over their targets (or kept, or removed), the
// one checked exchange, checked flush and close, and the removal of the scratch files at the end
// of the process. Writes only its own table of scratch files below.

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

cf_hooks cf_hook;
// The name whose failed write is the fatal error under way, which its message names.
static std::string cf_failed_write;
// cf_scratch_at_exit is registered.
static bool cf_exit_set = false;

// ---- paths -------------------------------------------------------------------------------------

// Folder and own name of `path` ("." for a name without a folder).
void cf_split(const std::string &path, std::string *dir, std::string *base) {
  const size_t slash = path.rfind('/');
  *dir = slash == std::string::npos ? std::string(".")
         : slash == 0               ? std::string("/")
                                    : path.substr(0, slash);
  *base = slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file that writing `name` reaches: symbolic links followed one by one (also a dangling one,
// whose target is then the file to make), at most 40 of them.
std::string cf_follow(const char *name) {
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

// ---- scratch files -------------------------------------------------------------------------------

// Mode of a plain create: 0666 less the umask.
mode_t cf_create_mode() {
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

void cf_unlink_live_scratch() {
  for (int k = 0; k < CF_MAXFILES; ++k)
    if (cf_slots[k].live) unlinkat(cf_slots[k].dirfd, cf_slots[k].part, 0);
}

// Makes f a new scratch file for the target `path` (not followed when a link): 0, or the errno.
int cf_make(cf_file *f, const std::string &path) {
  int k = 0;
  while (k < CF_MAXFILES && cf_slots[k].busy) ++k;
  if (k == CF_MAXFILES) return EMFILE;
  cf_create_mode();
  cf_remove_scratch_at_exit();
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

int cf_read_descriptor(const cf_file *f) {
  const int fd = cf_descriptor(f);
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  const std::string own = "/proc/self/fd/" + std::to_string(fd);
  return open(own.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
}

// Ends f: closes it and frees its scratch entry, which keeps its file only when `keep`.
void cf_free_scratch(cf_file *f, bool keep) {
  cf_close_file(f);
  if (f->slot >= 0) cf_slot_drop(f->slot, keep);
  f->slot = -1;
  f->dirfd = -1;
}

// True when `name` exists and is no regular file (a device such as /dev/null, a fifo): written
// in place, since nothing can be renamed over it.
bool cf_in_place(const char *name) {
  struct stat st;
  return stat(name, &st) == 0 && !S_ISREG(st.st_mode);
}

// ---- files the run makes ------------------------------------------------------------------------

[[noreturn]] void cf_write_failed(const char *name, int err) {
  cf_failed_write = name;
  fatal2("cannot write '%s': %s", name, strerror(err ? err : EIO));
}

// Opens *f for the output `name` (see cf_open), with the claim's trial first when `check`.
int cf_open_output(cf_file *f, const char *name, bool check) {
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
  int err;
  if (how == CF_OUTPUT) {
    err = cf_open_output(f, name, true);
  } else {
    f->name = name;
    f->mode_of = cf_mode_of::create;
    err = cf_make(f, name);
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
  assert(f->slot >= 0 && !f->fp);
  cf_slot &s = cf_slots[f->slot];
  const int dirfd = f->dirfd;
  const char *part = s.part;
  const std::string base = cf_target_base(f);
  // no handler may remove the scratch name while it holds the file that came out
  const cf_signals_blocked blocked;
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
// file's, links followed), a plain create's or the given one, of which only the permission bits:
// a set-id or sticky bit is never copied from a file the run did not make. 0, or the errno.
int cf_give_final_mode(const cf_file *f) {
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
int cf_move(cf_file *f, cf_replace rule, cf_swap *state) {
  const std::string base = cf_target_base(f);
  struct stat st;
  const char *part = cf_slots[f->slot].part;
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

bool cf_write_failed_for(const std::string &name) { return cf_failed_write == name; }

