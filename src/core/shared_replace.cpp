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

// True when the file open as fd is the text read: the noted stamp, or exactly the noted bytes.
static bool shr_fd_is_read(int fd) {
  struct stat st;
  if (!shr_known || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (cf_same_stamp(st, shr_st)) return true;
  std::string now;
  return st.st_size == shr_st.st_size && shr_read_all(fd, st, &now) && now == shr_bytes;
}

// True when `name` in the folder dirfd is a regular file (not followed when a link) that is the
// text read.
static bool shr_name_is_read(int dirfd, const char *name) {
  struct stat st;
  if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return false;
  const int fd = openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  const bool same = shr_fd_is_read(fd);
  close(fd);
  return same;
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
  // the backup: first the folder and the sticky rule, whose message says more, then the write
  cf_claim_output(SHR_SAVED, "saved input file", false);
  cf_check_writable(SHR_SAVED, true);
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
// nothing; an existing one read-only, which flock needs no more than) and tries flock on it.
static void shr_open_lock(shr_lockfile *l) {
  const char *name = l->name.c_str();
  struct stat st;
  if (lstat(name, &st) == 0 && !S_ISREG(st.st_mode)) shr_refuse_lock(l->name, st.st_mode);
  int fd = -1;
  for (int tries = 0; fd < 0 && tries < 3; ++tries) {
    fd = open(name, O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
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
  // the runner's own lock file, made now or under a narrow umask before, readable by everyone;
  // where that fails other users' runs warn and go on without it
  if (st.st_uid == geteuid() && (st.st_mode & 0444) != 0444) fchmod(fd, (st.st_mode & 0777) | 0444);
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

// Takes the locks in their order, waiting while another run holds one; they go at shr_unlock or
// the end of the process. 0, or the errno of the failure with *which the lock file's name (the
// locks taken are given back then); where flock is missing, warns (once) and goes on without.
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
    while (shr_flock(l.fd, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      if (shr_no_flock(errno)) {
        shr_go_unlocked(&l, "cannot lock", errno);
        break;
      }
      const int err = errno;
      *which = l.name;
      shr_unlock();
      return err;
    }
  }
  return 0;
}

// ---- the replacement ---------------------------------------------------------------------------

// The exchange of two names in the folder dirfd, or the failure that shr_hook.exchange_errno asks
// for.
static int shr_exchange(int dirfd, const char *a, const char *b) {
  if (shr_hook.exchange_errno) {
    errno = shr_hook.exchange_errno;
    return -1;
  }
  return renameat2(dirfd, a, dirfd, b, RENAME_EXCHANGE);
}

// The rename of `from` over `to` in the folder dirfd, or the failure that shr_hook.rename_errno
// asks for.
static int shr_rename(int dirfd, const char *from, const char *to) {
  if (shr_hook.rename_errno) {
    errno = shr_hook.rename_errno;
    return -1;
  }
  return renameat(dirfd, from, dirfd, to);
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
  std::string why;
  shr_changed(target, text, &why);
  fatal(why.c_str());
}

// Writes the text read into "_saved.kex" (through a file renamed over it, so that an earlier
// backup stays until the new one is complete), with the input's mode: 0, or the errno.
static int shr_save(bool *had_saved) {
  struct stat st;
  *had_saved = lstat(SHR_SAVED, &st) == 0;
  // The system's own message, kept although nothing is removed any more: it stood for the
  // removal of the old backup, which failed exactly when there was none.
  if (!*had_saved) warning1("'remove %s' failed", SHR_SAVED);
  cf_file saved;
  const int err = cf_open(&saved, SHR_SAVED, CF_EXACT);
  if (err) return err;
  fwrite(shr_bytes.data(), 1, shr_bytes.size(), saved.fp);  // checked by the commit
  if (const mode_t mode = shr_st.st_mode & 07777) cf_give_mode(&saved, mode);
  return cf_commit(&saved, CF_REMOVE);
}

// Gives the open file fd the input's owner where the runner may (root, or a group the runner is
// in; else it stays the runner's), then the input's permission bits (no set-id or sticky bit of a
// file the run did not make): 0, or the errno of the mode.
static int shr_give_mode(int fd) {
  struct stat st;
  if (fstat(fd, &st) == 0 && (st.st_uid != shr_st.st_uid || st.st_gid != shr_st.st_gid) &&
      fchown(fd, shr_st.st_uid, shr_st.st_gid) != 0 && st.st_gid != shr_st.st_gid)
    fchown(fd, (uid_t)-1, shr_st.st_gid);  // may fail: kept so
  return fchmod(fd, shr_st.st_mode & 0777) == 0 ? 0 : errno;
}

// Puts the file saved at the input's name during the exchange, now under `part`, back at `base`,
// where this run's text (`mine`) is, by an exchange. An editor that saves again meanwhile takes
// the name from this run's text, which is gone then, and its save comes out at the exchange
// back: it goes back in turn, so that the name holds the newest save and the earlier one stays
// under `part`, which *why names. ESTALE, or the errno of a failed exchange.
static int shr_put_back(const char *name, cf_file *text, int dirfd, const std::string &part,
                        const std::string &base, const struct stat &mine, std::string *why) {
  dev_t want_dev = mine.st_dev;  // what must come out of the name: this run's text, or the
  ino_t want_ino = mine.st_ino;  // earlier save that a later one pushed out
  int err = EAGAIN;
  for (int tries = 0; tries < 8; ++tries) {
    struct stat going, out;
    if (fstatat(dirfd, part.c_str(), &going, AT_SYMLINK_NOFOLLOW) != 0) {
      err = errno;
      break;
    }
    if (shr_hook.before_swap_back) shr_hook.before_swap_back();
    if (renameat2(dirfd, part.c_str(), dirfd, base.c_str(), RENAME_EXCHANGE) != 0 ||
        fstatat(dirfd, part.c_str(), &out, AT_SYMLINK_NOFOLLOW) != 0) {
      err = errno;
      break;
    }
    if (out.st_dev == want_dev && out.st_ino == want_ino) {
      if (tries == 0) return shr_changed(name, text, why);
      *why = strformat("the input file changed while the run was fitting, and was saved again at "
                       "its end: '%s' is left as it is now, an earlier save of it is in '%s', "
                       "and this run's text is gone",
                       name, text->scratch.c_str());
      return ESTALE;
    }
    want_dev = going.st_dev;
    want_ino = going.st_ino;
  }
  *why = strformat("the input file changed while the run was fitting, and the file saved as '%s' "
                   "could not be put back (%s): it is in '%s', this run's text is in '%s'",
                   name, strerror(err), text->scratch.c_str(), name);
  return err;
}

// The part of shr_replace from the kept text on, with every signal blocked, so that no handler
// runs while the file at the input's name is out under the text's name. `kept` is the text's
// name for messages; `part` its own name and `base` the input's in dirfd.
static int shr_swap(const char *name, cf_file *text, int dirfd, const std::string &kept,
                    std::string *why) {
  std::string part, base;
  part = text->scratch.substr(text->scratch.rfind('/') + 1);
  base = text->target.substr(text->target.rfind('/') + 1);
  // owner and mode through the open file: what stands at its name later gets neither
  const int merr = shr_give_mode(cf_descriptor(text));
  int err = cf_keep(text);  // closed and checked; no longer removed at the end or at a signal
  if (err) {
    *why = strformat("cannot write '%s': %s", text->name.c_str(), strerror(err));
    return err;
  }
  const std::string failed = "cannot replace the input file '%s' (%s): it is unchanged, a copy "
                             "is in '%s', the rewritten text is in '%s'";
  if (merr) {
    *why = strformat(failed.c_str(), name, strerror(merr), SHR_SAVED, kept.c_str());
    return merr;
  }
  if (shr_hook.before_swap) shr_hook.before_swap();
  struct stat mine;  // this run's text, which must still be the file made for it
  if (fstatat(dirfd, part.c_str(), &mine, AT_SYMLINK_NOFOLLOW) != 0 ||
      mine.st_dev != text->made.st_dev || mine.st_ino != text->made.st_ino) {
    *why = strformat("cannot replace the input file '%s': its new text '%s' was replaced by "
                     "another file: it is unchanged, a copy is in '%s'",
                     name, kept.c_str(), SHR_SAVED);
    return ESTALE;
  }
  bool exchanged = shr_exchange(dirfd, part.c_str(), base.c_str()) == 0;
  if (!exchanged && errno == ENOENT) return shr_changed(name, text, why);  // removed meanwhile
  if (!exchanged && (errno == EINVAL || errno == ENOSYS)) {
    // no exchange on this file system: the compare, then the rename
    if (!shr_name_is_read(dirfd, base.c_str())) return shr_changed(name, text, why);
    if (shr_rename(dirfd, part.c_str(), base.c_str()) == 0) return 0;
  }
  if (!exchanged) {
    err = errno;
    *why = strformat(failed.c_str(), name, strerror(err), SHR_SAVED, kept.c_str());
    return err;
  }
  // what came out is the text read, or a file saved at the name meanwhile: that goes back
  if (!shr_name_is_read(dirfd, part.c_str()))
    return shr_put_back(name, text, dirfd, part, base, mine, why);
  unlinkat(dirfd, part.c_str(), 0);  // the text read, which "_saved.kex" holds
  return 0;
}

// Keeps `text` under its own name `kept` and says where it is: "the rewritten text is in
// '<kept>'", or, when its last writes failed (the file is removed then), that it could not be
// written.
static std::string shr_keep_text(cf_file *text, const std::string &kept) {
  if (const int err = cf_keep(text))
    return strformat("the rewritten text could not be written (%s)", strerror(err));
  return strformat("the rewritten text is in '%s'", kept.c_str());
}

int shr_replace(FILE *fp, const char *name, cf_file *text, std::string *why) {
  assert(shr_noted && !text->scratch.empty());
  if (shr_hook.at_start) shr_hook.at_start();
  const std::string kept = text->scratch;
  cf_flush(text);  // a write error removes the new text: the input stays as it was
  std::string which;
  int err = shr_lock(&which);
  if (err) {
    *why = strformat("cannot lock '%s' (%s): the input file '%s' is unchanged, %s", which.c_str(),
                     strerror(err), name, shr_keep_text(text, kept).c_str());
    return err;
  }
  const int dirfd = fcntl(text->dirfd, F_DUPFD_CLOEXEC, 0);
  const std::string base = text->target.substr(text->target.rfind('/') + 1);
  if (dirfd < 0 || !shr_read_unchanged(fp) || !shr_name_is_read(dirfd, base.c_str())) {
    if (dirfd >= 0) close(dirfd);
    shr_unlock();
    return shr_changed(name, text, why);
  }
  bool had_saved = false;
  err = shr_save(&had_saved);
  if (err) {
    close(dirfd);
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
  err = shr_swap(name, text, dirfd, kept, why);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  close(dirfd);
  if (!err) {
    printf("Replacing fitted parameters in input file '%s'.\n Original saved as '%s'.\n", name,
           SHR_SAVED);
    flush_stdout();
  }
  shr_unlock();
  return err;
}
