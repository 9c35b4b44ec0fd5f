// Replacement of a shared file (the input that a rewrite replaces): the claim of the input and of
// "_saved.kex", the lock files, the compare with the text read, the backup, the exchange of the
// new text with the file at the input's name and the text kept on a refusal. Writes its own
// state below, the input, "_saved.kex" and the lock files.

#include "core/shared_replace.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/messages.h"

shr_hooks shr_hook = {};

// The backup of a replaced input, in the working folder, and the lock file of a folder.
static const char *const SHR_SAVED = "_saved.kex";
static const char *const SHR_LOCK = "_saved.kex.lock";

// The text the run read, noted by shr_claim: whether a note was made, whether it is known (the
// open file had not changed since it was opened, and its bytes were read whole), its stamp
// (device, inode, size, modification time, mode and owner) and its bytes.
static bool shr_noted = false;
static bool shr_known = false;
static struct stat shr_st;
static std::string shr_bytes;

// A lock file: its name for messages, its descriptor (-1 when none could be opened), its
// folder's device and inode (the order of taking), and whether the run goes on without it.
struct shr_lockfile {
  std::string name;
  int fd;
  dev_t dev;
  ino_t ino;
  bool unlocked;
};
// The lock files of the replacement, in the order they are taken; set by shr_claim_locks.
static shr_lockfile shr_locks[2];
static int shr_nlocks = 0;

// ---- the text read ---------------------------------------------------------------------------

// Reads the whole regular file open as fd (st its fstat) from its start into *bytes: true when
// every byte of its size was read.
static bool shr_read_all(int fd, const struct stat &st, std::string *bytes) {
  bytes->assign((size_t)st.st_size, '\0');
  size_t done = 0;
  while (done < bytes->size()) {
    const ssize_t n = pread(fd, bytes->data() + done, bytes->size() - done, (off_t)done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += (size_t)n;
  }
  char more;
  return pread(fd, &more, 1, (off_t)done) == 0;
}

// True when the file open as fd is the text read: a regular file of exactly the noted bytes. The
// bytes are compared even where the stamp is the noted one: a tool that puts the modification
// time back (touch -r, cp -p, rsync -t) or two writes in one tick of a coarse clock make a
// changed file of the same stamp.
static bool shr_fd_is_read(int fd) {
  struct stat st;
  if (!shr_known || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != shr_st.st_size)
    return false;
  std::string now;
  return shr_read_all(fd, st, &now) && now == shr_bytes;
}

// A descriptor of `name` in the folder dirfd when that is a regular file (not followed when a
// link) that is the text read, else -1.
static int shr_open_read(int dirfd, const char *name) {
  struct stat st;
  if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return -1;
  const int fd = openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0 && !shr_fd_is_read(fd)) {
    close(fd);
    return -1;
  }
  return fd;
}

// True when `name` in the folder dirfd is a regular file (not followed when a link) that is the
// text read.
static bool shr_name_is_read(int dirfd, const char *name) {
  const int fd = shr_open_read(dirfd, name);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// True when `name` in the folder dirfd, not followed, is the file open as fd.
static bool shr_name_holds(int dirfd, const char *name, int fd) {
  struct stat at, st;
  return fstatat(dirfd, name, &at, AT_SYMLINK_NOFOLLOW) == 0 && fstat(fd, &st) == 0 &&
         cf_same_inode(at, st);
}

bool shr_read_unchanged(FILE *fp) {
  if (!shr_noted) return cf_input_unchanged(fp, nullptr);
  return shr_fd_is_read(fileno(fp));
}

// ---- the claim -------------------------------------------------------------------------------

// Closes the lock files of an earlier claim in this process.
static void shr_drop_locks() {
  for (int i = 0; i < shr_nlocks; ++i)
    if (shr_locks[i].fd >= 0) close(shr_locks[i].fd);
  shr_nlocks = 0;
}

void shr_claim(const char *name, FILE *fp) {
  shr_drop_locks();
  // a file the runner could not open for writing is not the runner's to replace, even where the
  // folder allows the rename
  struct stat st;
  if (stat(name, &st) == 0 && S_ISREG(st.st_mode)) {
    const int fd = open(name, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0)
      close(fd);
    else if (errno == EACCES || errno == EPERM || errno == EROFS)
      cf_refuse(strformat("the input file '%s' is read-only (or another user's): not replaced",
                          name).c_str());
  }
  cf_check_writable(name, false);  // its folder, its name, the sticky rule
  // the backup, renamed over whatever is at its name (a link there is replaced)
  cf_claim_exact(SHR_SAVED, "saved input file");
  // the text read: the open file as it was opened, read whole
  shr_noted = true;
  struct stat after;
  const int fd = fileno(fp);
  shr_known = fstat(fd, &shr_st) == 0 && S_ISREG(shr_st.st_mode) &&
              cf_input_unchanged(fp, nullptr) && shr_read_all(fd, shr_st, &shr_bytes) &&
              fstat(fd, &after) == 0 && cf_same_stamp(after, shr_st);
}

// flock on `fd`, or the failure that shr_hook.flock_errno asks for.
static int shr_flock(int fd, int op) {
  if (shr_hook.flock_errno) {
    errno = shr_hook.flock_errno;
    return -1;
  }
  return flock(fd, op);
}

// True for the errors of a file system that has no flock (a networked one without its lock
// service): the run goes on without that lock.
static bool shr_no_flock(int err) { return err == ENOLCK || err == EOPNOTSUPP || err == ENOSYS; }

// The warning, once for the lock file l, that the run goes on without it: `what` ("cannot lock",
// "cannot open the lock file") failed with err.
static void shr_go_unlocked(shr_lockfile *l, const char *what, int err) {
  if (l->unlocked) return;
  l->unlocked = true;
  warning(strformat("%s '%s' (%s): runs side by side in this folder are not kept apart", what,
                    l->name.c_str(), strerror(err)).c_str());
}

// Refuses the lock file `name` of mode `mode`, which is no regular file, saying what it is.
[[noreturn]] static void shr_refuse_lock(const std::string &name, mode_t mode) {
  const char *what = S_ISLNK(mode) ? "a symbolic link" : S_ISFIFO(mode) ? "a fifo"
                     : S_ISDIR(mode) ? "a folder" : S_ISSOCK(mode) ? "a socket" : "a device";
  cf_refuse(strformat("cannot use '%s' as the lock file: it is %s", name.c_str(), what).c_str());
}

// Opens the lock file l (made when absent, readable by everyone whatever the umask: it holds
// nothing; an existing one read-only, which flock needs no more than, and never given a mode)
// and tries flock on it.
static void shr_open_lock(shr_lockfile *l) {
  const char *name = l->name.c_str();
  struct stat st;
  if (lstat(name, &st) == 0 && !S_ISREG(st.st_mode)) shr_refuse_lock(l->name, st.st_mode);
  int fd = -1;
  bool made = false;  // the create succeeded: the file is this run's own
  for (int tries = 0; fd < 0 && tries < 3; ++tries) {
    fd = open(name, O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    made = fd >= 0;
    if (fd >= 0 || errno != EEXIST) break;
    fd = open(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0 || errno != ENOENT) break;
  }
  if (fd < 0 && errno == ELOOP) shr_refuse_lock(l->name, S_IFLNK);
  if (fd < 0) {
    shr_go_unlocked(l, "cannot open the lock file", errno);
    return;
  }
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) shr_refuse_lock(l->name, st.st_mode);
  // the lock file made now, readable by everyone whatever the umask (where that fails other
  // users' runs warn and go on without it); an existing one keeps its mode, since a hard link of
  // any file of the runner's may stand at the name
  if (made && (st.st_mode & 0444) != 0444) fchmod(fd, (st.st_mode & 0777) | 0444);
  l->fd = fd;
  // whether flock works here at all: a shared lock tried and given back at once
  if (shr_flock(fd, LOCK_SH | LOCK_NB) == 0)
    flock(fd, LOCK_UN);
  else if (shr_no_flock(errno))
    shr_go_unlocked(l, "cannot lock", errno);
  else if (errno != EWOULDBLOCK && errno != EINTR)
    cf_refuse(strformat("cannot lock '%s': %s", name, strerror(errno)).c_str());
}

void shr_claim_locks(const char *name) {
  shr_drop_locks();
  // the folder of the file the name reaches, where the replacement happens
  char real[PATH_MAX];
  std::string dir = realpath(name, real) ? real : name;
  const size_t slash = dir.rfind('/');
  dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
  struct stat ds = {}, ws = {};
  const bool have_dir = stat(dir.c_str(), &ds) == 0, have_work = stat(".", &ws) == 0;
  shr_locks[shr_nlocks++] = {SHR_LOCK, -1, ws.st_dev, ws.st_ino, false};
  if (!have_work || !have_dir || ds.st_dev != ws.st_dev || ds.st_ino != ws.st_ino)
    shr_locks[shr_nlocks++] = {(dir == "/" ? "" : dir) + "/" + SHR_LOCK, -1, ds.st_dev,
                               ds.st_ino, false};
  if (shr_nlocks == 2 && std::make_pair(shr_locks[1].dev, shr_locks[1].ino) <
                             std::make_pair(shr_locks[0].dev, shr_locks[0].ino))
    std::swap(shr_locks[0], shr_locks[1]);
  for (int i = 0; i < shr_nlocks; ++i) shr_open_lock(&shr_locks[i]);
}

// ---- the locks ---------------------------------------------------------------------------------

// Gives back the locks taken.
static void shr_unlock() {
  for (int i = 0; i < shr_nlocks; ++i)
    if (shr_locks[i].fd >= 0 && !shr_locks[i].unlocked) flock(shr_locks[i].fd, LOCK_UN);
}

// The bound of the wait for a lock that another run holds, in milliseconds: a minute.
static int shr_lock_bound_ms() { return shr_hook.lock_wait_ms > 0 ? shr_hook.lock_wait_ms : 60000; }

// Milliseconds on the monotonic clock.
static long long shr_now_ms() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

// Takes the lock of l, tried without waiting first. While another run holds it (a run stopped by
// Ctrl-Z in its replacement holds it for ever), says so once on standard error ("waiting for
// '<lock>', held by another run") and tries again at growing intervals up to the bound. 0, or
// the errno of the failure: EWOULDBLOCK when the bound has passed.
static int shr_take(const shr_lockfile &l) {
  const long long start = shr_now_ms(), bound = shr_lock_bound_ms();
  long long pause_ms = 1;
  for (bool said = false;;) {
    if (shr_flock(l.fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return errno;
    if (!said) {
      // standard error alone: the table is complete by now, and what follows is its end
      fprintf(stderr, "** waiting for '%s', held by another run\n", l.name.c_str());
      said = true;
    }
    const long long left = start + bound - shr_now_ms();
    if (left <= 0) return EWOULDBLOCK;
    usleep((useconds_t)(std::min(pause_ms, left) * 1000));
    pause_ms = std::min(pause_ms * 2, 100LL);
  }
}

// Takes the locks in their order, each within its bound (shr_take); they go at shr_unlock or the
// end of the process. 0, or the errno of the failure (EWOULDBLOCK: held by another run beyond the
// bound) with *which the lock file's name (the locks taken are given back then); where flock is
// missing, warns (once) and goes on without.
static int shr_lock(std::string *which) {
  struct stat first;
  for (int i = 0; i < shr_nlocks; ++i) {
    shr_lockfile &l = shr_locks[i];
    if (l.fd < 0 || l.unlocked) continue;
    // one file reached from both folders (a hard link) is locked once
    struct stat st;
    if (i == 1 && shr_locks[0].fd >= 0 && fstat(shr_locks[0].fd, &first) == 0 &&
        fstat(l.fd, &st) == 0 && st.st_dev == first.st_dev && st.st_ino == first.st_ino)
      continue;
    const int err = shr_take(l);
    if (!err) continue;
    if (shr_no_flock(err)) {
      shr_go_unlocked(&l, "cannot lock", err);
      continue;
    }
    *which = l.name;
    shr_unlock();
    return err;
  }
  return 0;
}

// ---- the replacement ---------------------------------------------------------------------------

// For cf_exchange: true when `name` in dirfd is the text read. The descriptor that the check read
// goes into the int at `ctx` (one kept there before is closed), so that what came out is acted
// on through it, never through its name again.
static bool shr_is_read_at(int dirfd, const char *name, const void *ctx) {
  int *kept = static_cast<int *>(const_cast<void *>(ctx));
  if (*kept >= 0) close(*kept);
  *kept = shr_open_read(dirfd, name);
  return *kept >= 0;
}

// Gives the text open in `text` the input's owner and group where the runner may (root, or a
// group the runner is in; else it stays the runner's) and the input's permissions, through its
// descriptor: also a text kept on a refusal is the user's. 0, or the errno of the mode.
static int shr_give_owner(cf_file *text) {
  const int fd = cf_descriptor(text);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) return EBADF;
  if ((st.st_uid != shr_st.st_uid || st.st_gid != shr_st.st_gid) &&
      fchown(fd, shr_st.st_uid, shr_st.st_gid) != 0 && st.st_gid != shr_st.st_gid)
    if (fchown(fd, (uid_t)-1, shr_st.st_gid) != 0) {
      // not a group of the runner's: the text stays in the runner's group
    }
  return fchmod(fd, shr_st.st_mode & 0777) == 0 ? 0 : errno;
}

// The refusal of a changed input: keeps `text` under its own name and sets *why; ESTALE.
static int shr_changed(const char *target, cf_file *text, std::string *why) {
  const std::string kept = text->scratch;
  if (const int err = cf_keep(text))
    *why = strformat("the input file changed while the run was fitting: '%s' is left as it is "
                     "now, and this run's text could not be written (%s)",
                     target, strerror(err));
  else
    *why = strformat("the input file changed while the run was fitting: '%s' is left as it is "
                     "now, this run's text is in '%s'",
                     target, kept.c_str());
  return ESTALE;
}

void shr_refuse_changed(const char *target, cf_file *text) {
  if (text->scratch.empty())
    fatal1("the input file changed while the run was fitting: '%s' is not complete", target);
  if (shr_known) shr_give_owner(text);
  std::string why;
  shr_changed(target, text, &why);
  fatal(why.c_str());
}

// Syncs the folder dirfd, so that a rename in it outlasts a power cut.
static void shr_sync_folder(int dirfd) {
  fsync(dirfd);
  if (shr_hook.folder_synced) shr_hook.folder_synced(dirfd);
}

// Writes the text read into "_saved.kex" (through a file renamed over it, so that an earlier
// backup stays until the new one is complete, synced before the rename, its folder after), with
// the input's owner where the runner may and its permissions: 0, or the errno.
static int shr_save_copy() {
  cf_file saved;
  int err = cf_open(&saved, SHR_SAVED, CF_EXACT);
  if (err) return err;
  const int work = fcntl(saved.dirfd, F_DUPFD_CLOEXEC, 0);  // synced after the rename
  saved.sync = true;
  fwrite(shr_bytes.data(), 1, shr_bytes.size(), saved.fp);  // checked by the commit
  shr_give_owner(&saved);
  cf_give_mode(&saved, shr_st.st_mode & 0777);
  err = cf_commit(&saved, CF_REMOVE);
  if (work >= 0) {
    if (!err) shr_sync_folder(work);
    close(work);
  }
  return err;
}

// True when the folder dirfd and the working folder, where "_saved.kex" is, are one file system,
// so that the file that comes out of the exchange can be renamed to "_saved.kex".
static bool shr_saved_by_rename(int dirfd) {
  struct stat d, w;
  return fstat(dirfd, &d) == 0 && stat(".", &w) == 0 && d.st_dev == w.st_dev;
}

// The file that came out of the exchange, the text read, open as `old` (the descriptor its check
// read) and under `part` in dirfd (`path` for messages): renamed to "_saved.kex" where
// `by_rename`, so that a late write into it by a program that holds it open lands in the backup;
// else removed, "_saved.kex" being a copy made before. Either only while `part` (not followed)
// still holds it: another file that took the name (a link that another user renamed there) is
// left alone, and "_saved.kex" is then a copy of the text read, with a warning. 0, or the errno
// with *why the message.
static int shr_keep_old(const char *name, int dirfd, const char *part, int old,
                        const std::string &path, bool by_rename, std::string *why) {
  if (!shr_name_holds(dirfd, part, old)) {
    const int err = by_rename ? shr_save_copy() : 0;
    if (err) {
      *why = strformat("the input file '%s' is replaced, but its earlier text could not be saved "
                       "as '%s' (%s): '%s', which held it, was replaced by another file",
                       name, SHR_SAVED, strerror(err), path.c_str());
      return err;
    }
    warning(strformat("the input file '%s' is replaced; '%s', which held its earlier text, was "
                      "replaced by another file, left as it is: '%s' is a copy of the text read",
                      name, path.c_str(), SHR_SAVED).c_str());
    return 0;
  }
  if (!by_rename) {
    unlinkat(dirfd, part, 0);
    shr_sync_folder(dirfd);
    return 0;
  }
  // the user's own file, whose text stays as read; only a set-id or sticky bit, which no backup
  // needs, is taken from it, through the descriptor checked
  struct stat st;
  if (fstat(old, &st) == 0 && (st.st_mode & 07000)) fchmod(old, st.st_mode & 0777);
  if (renameat(dirfd, part, AT_FDCWD, SHR_SAVED) == 0) {
    shr_sync_folder(dirfd);
    const int cwd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (cwd >= 0) {
      shr_sync_folder(cwd);
      close(cwd);
    }
    return 0;
  }
  int err = errno;
  if (err == EXDEV && (err = shr_save_copy()) == 0) {  // one device, two mounts
    if (shr_name_holds(dirfd, part, old)) unlinkat(dirfd, part, 0);
    shr_sync_folder(dirfd);
    return 0;
  }
  *why = strformat("the input file '%s' is replaced, but its earlier text could not be saved as "
                   "'%s' (%s): it is in '%s'",
                   name, SHR_SAVED, strerror(err), path.c_str());
  return err;
}

// Keeps `text` under its own name `kept` and says where it is: "the rewritten text is in
// '<kept>'", or, when its last writes failed (the file is removed then), that it could not be
// written.
static std::string shr_keep_text(cf_file *text, const std::string &kept) {
  if (const int err = cf_keep(text))
    return strformat("the rewritten text could not be written (%s)", strerror(err));
  return strformat("the rewritten text is in '%s'", kept.c_str());
}

// shr_swap with `dirfd` the folder of the input (its own descriptor), `part` the text's own
// name there and `base` the input's.
static int shr_swap_in(const char *name, cf_file *text, const std::string &kept, bool by_rename,
                       int dirfd, const std::string &part, const std::string &base,
                       std::string *why) {
  int err = cf_close_text(text);  // checked and synced
  if (err) {
    cf_keep(text);  // removes it
    *why = strformat("cannot write '%s': %s", text->name.c_str(), strerror(err));
    return err;
  }
  const cf_exchange_hooks hooks = {shr_hook.exchange_errno, 0, shr_hook.before_swap,
                                   shr_hook.after_swap, shr_hook.before_swap_back};
  int old = -1;  // what came out, as its check read it
  const cf_swap_result r = cf_exchange(text, shr_is_read_at, &old, &hooks);
  if (r.state == cf_swap::done) {
    cf_keep(text);  // its scratch name holds the text read now, which goes on
    err = shr_keep_old(name, dirfd, part.c_str(), old, kept, by_rename, why);
    close(old);
    return err;
  }
  if (old >= 0) close(old);
  if (r.state == cf_swap::newer) {
    cf_keep(text);
    *why = strformat("the input file changed while the run was fitting, and was saved again at "
                     "its end: '%s' is left as it is now, an earlier save of it is in '%s', "
                     "and this run's text is gone",
                     name, kept.c_str());
    return ESTALE;
  }
  if (r.state == cf_swap::stuck) {
    cf_keep(text);
    *why = strformat("the input file changed while the run was fitting, and the file saved as "
                     "'%s' could not be put back (%s): it is in '%s', this run's text is in '%s'",
                     name, strerror(r.err), kept.c_str(), name);
    return r.err;
  }
  // what came out went back, or nothing was exchanged
  if (r.err == EEXIST || r.err == ENOENT) return shr_changed(name, text, why);
  if (!text->taken && (r.err == EINVAL || r.err == ENOSYS)) {
    // no exchange on this file system: the copy, the compare, then the rename, which removes
    // the file read (a late write into it is lost here)
    if (by_rename && (err = shr_save_copy()) != 0) {
      *why = strformat("cannot save the input file '%s' as '%s' (%s): the input file is "
                       "unchanged, the rewritten text is in '%s'",
                       name, SHR_SAVED, strerror(err), kept.c_str());
      cf_keep(text);
      return err;
    }
    by_rename = false;
    if (!shr_name_is_read(dirfd, base.c_str())) return shr_changed(name, text, why);
    if (shr_hook.before_rename) shr_hook.before_rename();
    // the layer's move, which renames the text only while its name still holds it; kept under
    // its name otherwise
    err = shr_hook.rename_errno ? shr_hook.rename_errno : cf_commit(text, CF_KEEP);
    if (!err) {
      shr_sync_folder(dirfd);
      return 0;
    }
  } else {
    err = r.err;
  }
  cf_keep(text);
  if (text->taken) {  // another file at the text's name: it goes nowhere
    *why = strformat("cannot replace the input file '%s': its new text '%s' was replaced by "
                     "another file: it is unchanged%s",
                     name, kept.c_str(),
                     by_rename ? "" : strformat(", a copy is in '%s'", SHR_SAVED).c_str());
    return ESTALE;
  }
  const std::string copy = by_rename ? "" : strformat("a copy is in '%s', ", SHR_SAVED);
  *why = strformat("cannot replace the input file '%s' (%s): it is unchanged, %sthe rewritten "
                   "text is in '%s'",
                   name, strerror(err), copy.c_str(), kept.c_str());
  return err;
}

// The part of shr_replace from the compare on, with every signal blocked by the caller, so that
// no handler runs while a file is out of its place. `kept` is the text's name for messages;
// `by_rename` says how "_saved.kex" is made (see shr_keep_old).
static int shr_swap(const char *name, cf_file *text, const std::string &kept, bool by_rename,
                    std::string *why) {
  const std::string part = text->scratch.substr(text->scratch.rfind('/') + 1);
  const std::string base = text->target.substr(text->target.rfind('/') + 1);
  const int dirfd = fcntl(text->dirfd, F_DUPFD_CLOEXEC, 0);  // the text's goes with its entry
  if (dirfd < 0) {
    const int err = errno;
    *why = strformat("cannot replace the input file '%s' (%s): it is unchanged, %s", name,
                     strerror(err), shr_keep_text(text, kept).c_str());
    return err;
  }
  const int err = shr_swap_in(name, text, kept, by_rename, dirfd, part, base, why);
  close(dirfd);
  return err;
}

void shr_ready(FILE *fp, const char *name, cf_file *text) {
  if (shr_hook.at_ready) shr_hook.at_ready();
  cf_flush(text);  // a write error removes the new text: the input stays as it was
  const std::string base = text->target.substr(text->target.rfind('/') + 1);
  if (!shr_read_unchanged(fp) || !shr_name_is_read(text->dirfd, base.c_str()))
    shr_refuse_changed(name, text);
  // The system's own message, kept although nothing is removed any more: it stood for the
  // removal of the old backup, which failed exactly when there was none.
  struct stat st;
  if (lstat(SHR_SAVED, &st) != 0) warning1("'remove %s' failed", SHR_SAVED);
}

int shr_replace(FILE *fp, const char *name, cf_file *text, std::string *why, void (*then)()) {
  assert(shr_noted && !text->scratch.empty());
  if (shr_hook.at_start) shr_hook.at_start();
  const std::string kept = text->scratch;
  cf_flush(text);  // a write error removes the new text: the input stays as it was
  text->sync = true;
  std::string which;
  int err = shr_lock(&which);
  // the text, readable by the runner alone until now, gets the input's permissions, also where it
  // is kept
  const int merr = shr_known ? shr_give_owner(text) : 0;
  if (err) {
    const std::string reason =
        err == EWOULDBLOCK ? strformat("held by another run, given up after %g seconds",
                                       shr_lock_bound_ms() / 1000.0)
                           : std::string(strerror(err));
    *why = strformat("cannot lock '%s' (%s): the input file '%s' is unchanged, %s", which.c_str(),
                     reason.c_str(), name, shr_keep_text(text, kept).c_str());
    return err;
  }
  if (merr) {
    shr_unlock();
    *why = strformat("cannot replace the input file '%s' (%s): it is unchanged, %s", name,
                     strerror(merr), shr_keep_text(text, kept).c_str());
    return merr;
  }
  const std::string base = text->target.substr(text->target.rfind('/') + 1);
  if (!shr_read_unchanged(fp) || !shr_name_is_read(text->dirfd, base.c_str())) {
    shr_unlock();
    return shr_changed(name, text, why);
  }
  struct stat st;
  const bool had_saved = lstat(SHR_SAVED, &st) == 0;
  // "_saved.kex": the file that comes out of the exchange where that can be renamed there, else
  // a copy of the text read made first
  const bool by_rename = shr_saved_by_rename(text->dirfd);
  if (!by_rename && (err = shr_save_copy()) != 0) {
    shr_unlock();
    const std::string unchanged =
        had_saved ? strformat("the input file and the earlier '%s' are", SHR_SAVED)
                  : std::string("the input file is");
    *why = strformat("cannot save the input file '%s' as '%s' (%s): %s unchanged, %s", name,
                     SHR_SAVED, strerror(err), unchanged.c_str(), shr_keep_text(text, kept).c_str());
    return err;
  }
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  err = shr_swap(name, text, kept, by_rename, why);
  // the run's other result right after the input, so that no signal ends the run between them
  if (!err && then) then();
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (!err) {
    printf("Replacing fitted parameters in input file '%s'.\n Original saved as '%s'.\n", name,
           SHR_SAVED);
    flush_stdout();
  }
  shr_unlock();
  return err;
}
