// Checked writing of the run's files: identity by device and inode, the inputs an output may not
// replace, the claim of an output by trying what the end of the run does, checked flush and close,
// new scratch files of unique names renamed over their targets, the held result table, and the
// removal of the scratch files on a signal. Writes only its own tables below; reports failures
// through the fatal routines.

#include "core/checked_file.h"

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

// One file the run makes: a scratch file beside its target. A fixed table, so that the signal
// handler reads it without locks: it removes every entry whose `live` is set.
struct cf_file {
  volatile sig_atomic_t live;  // `part` exists in `dirfd` and is this run's: a signal removes it
  int dirfd;                   // the folder of the target and of the scratch file
  char part[32];               // the scratch file's own name
  bool busy;                   // the entry is in use
  int fd;                      // the scratch file's descriptor, under fp
  FILE *fp;                    // a stream over fd that notes the first failed write; null once closed
  int err;                     // errno of the first failed write or close, 0 none
  std::string base;            // the target's name in dirfd
  std::string path;            // the folder as given and the scratch file's name, for messages
};
constexpr int CF_MAXFILES = 32;
static cf_file cf_files[CF_MAXFILES];
// Scratch names made by this process so far: part of each new name.
static unsigned long cf_nscratch = 0;
// The umask of the process, read once before the first file is made; -1 before.
static int cf_umask = -1;

// The result table: its name (set by cf_hold_output), the held text (until cf_release_output),
// then the entry of its scratch file in cf_files or the device it is written to.
static std::string cf_table_name;
static FILE *cf_held = nullptr;
static int cf_table = -1;
static FILE *cf_table_dev = nullptr;
// cf_at_exit is registered.
static bool cf_exit_set = false;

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

// True when a and b are one file of one size and modification time.
static bool cf_same_stamp(const struct stat &a, const struct stat &b) {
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
  cf_file &f = *(cf_file *)cookie;
  size_t done = 0;
  while (done < n) {
    const ssize_t w = write(f.fd, buf + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (!f.err) f.err = w < 0 ? errno : EIO;
      return -1;
    }
    done += (size_t)w;
  }
  return (ssize_t)n;
}
static int cf_cookie_seek(void *cookie, off64_t *pos, int whence) {
  const off_t at = lseek(((cf_file *)cookie)->fd, *pos, whence);
  if (at < 0) return -1;
  *pos = at;
  return 0;
}
// Also the end of a stream that a caller closes with fclose: the entry forgets it then.
static int cf_cookie_close(void *cookie) {
  cf_file &f = *(cf_file *)cookie;
  const int r = close(f.fd);
  if (r != 0 && !f.err) f.err = errno;
  f.fd = -1;
  f.fp = nullptr;
  return r;
}

static void cf_at_exit();

// Blocks SIGINT, SIGTERM and SIGHUP in this thread while a scratch file is made or removed, so
// that the handler never misses a file that exists; the old mask goes into *old.
static void cf_hold_signals(sigset_t *old) {
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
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

// Creates a new scratch file for the target `path` (not followed when a link); its entry in
// cf_files, or -1 with errno set.
static int cf_scratch_open(const std::string &path) {
  int k = 0;
  while (k < CF_MAXFILES && cf_files[k].busy) ++k;
  if (k == CF_MAXFILES) {
    errno = EMFILE;
    return -1;
  }
  cf_create_mode();
  if (!cf_exit_set) {
    cf_exit_set = true;
    atexit(cf_at_exit);
  }
  std::string dir, base;
  cf_split(path, &dir, &base);
  const int dirfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return -1;
  cf_file &f = cf_files[k];
  sigset_t old;
  cf_hold_signals(&old);
  int fd = -1;
  for (int tries = 0; fd < 0 && tries < 100; ++tries) {
    snprintf(f.part, sizeof f.part, "%s", cf_scratch_name().c_str());
    fd = openat(dirfd, f.part, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd >= 0) {
    f.dirfd = dirfd;
    f.live = 1;
  }
  const int err = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (fd < 0) {
    close(dirfd);
    errno = err;
    return -1;
  }
  f.busy = true;
  f.fd = fd;
  f.err = 0;
  f.base = base;
  f.path = dir + "/" + f.part;
  f.fp = fopencookie(&f, "w", {nullptr, cf_cookie_write, cf_cookie_seek, cf_cookie_close});
  if (!f.fp) {
    const int err = errno;
    f.live = 0;
    unlinkat(dirfd, f.part, 0);
    close(fd);
    close(dirfd);
    f.busy = false;
    errno = err;
    return -1;
  }
  return k;
}

// Entry in cf_files of the scratch file open as `fp`, or -1.
static int cf_scratch_of(FILE *fp) {
  for (int k = 0; k < CF_MAXFILES; ++k)
    if (cf_files[k].busy && cf_files[k].fp == fp) return k;
  return -1;
}

// Flushes and closes a stream; -1 when every write and the close succeeded, else the errno of the
// first failure (0 when none was set).
static int cf_finish(FILE *fp) {
  errno = 0;
  bool bad = fflush(fp) != 0 || ferror(fp);
  int err = errno;
  if (fclose(fp) != 0 && !bad) {
    bad = true;
    err = errno;
  }
  return bad ? err : -1;
}

// Closes scratch entry k's stream when open: 0 when its text is complete, else the errno of the
// first failure (EIO when none was noted).
static int cf_scratch_close(int k) {
  cf_file &f = cf_files[k];
  if (!f.fp) return f.err;
  const int err = cf_finish(f.fp);
  f.fp = nullptr;
  if (err >= 0 && !f.err) f.err = err ? err : EIO;
  return f.err;
}

// Forgets scratch entry k; removes the file unless `keep`.
static void cf_scratch_drop(int k, bool keep) {
  cf_file &f = cf_files[k];
  cf_scratch_close(k);
  sigset_t old;
  cf_hold_signals(&old);
  f.live = 0;
  if (!keep) unlinkat(f.dirfd, f.part, 0);
  close(f.dirfd);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  f.busy = false;
}

// The one commit: closes scratch entry k (checked), gives it `mode` (0: the mode of a plain
// create) and renames it over its target; 0, or the errno of the first failure. On failure the
// target is unchanged and the scratch file is removed, or kept (CF_KEEP) when its text is complete.
static int cf_commit(int k, mode_t mode, int onfail) {
  cf_file &f = cf_files[k];
  int err = cf_scratch_close(k);
  const bool complete = err == 0;
  if (complete && (fchmodat(f.dirfd, f.part, mode ? mode : cf_create_mode(), 0) != 0 ||
                   renameat(f.dirfd, f.part, f.dirfd, f.base.c_str()) != 0))
    err = errno;
  cf_scratch_drop(k, err == 0 || (onfail == CF_KEEP && complete));
  return err;
}

// Mode bits of the existing regular file `name`, or 0.
static mode_t cf_mode_of(const std::string &name) {
  struct stat st;
  return stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? st.st_mode & 07777 : 0;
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
// or what stops it with *err the reason and *folder the folder concerned.
static int cf_write_check(const char *name, bool protect, int *err, std::string *folder) {
  *err = 0;
  struct stat st;
  if (stat(name, &st) == 0) {
    if (S_ISDIR(st.st_mode)) return *err = EISDIR, CFW_FILE;
    if (!S_ISREG(st.st_mode)) {  // a device or fifo, written in place
      if (protect && faccessat(AT_FDCWD, name, W_OK, AT_EACCESS) != 0) return *err = errno, CFW_FILE;
      return CFW_OK;
    }
    if (protect) {  // try it: open for writing, without emptying it
      const int fd = open(name, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      if (fd < 0) return *err = errno, CFW_FILE;
      close(fd);
    }
  } else if (errno != ENOENT) {
    return *err = errno, CFW_FILE;
  }
  const std::string target = cf_follow(name);
  std::string base;
  cf_split(target, folder, &base);
  const long namemax = pathconf(folder->c_str(), _PC_NAME_MAX);
  if (base.empty() || (namemax > 0 && base.size() > (size_t)namemax) ||
      (namemax < 0 && errno == ENAMETOOLONG))
    return *err = ENAMETOOLONG, CFW_FILE;
  // try it: a new file made and removed in the folder
  const int k = cf_scratch_open(target);
  if (k < 0) {
    *err = errno;
    return *err == ENOENT || *err == ENOTDIR ? CFW_FILE : CFW_FOLDER;
  }
  cf_scratch_drop(k, false);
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

void cf_check_writable(const char *name, bool protect) {
  int err;
  std::string folder;
  const int why = cf_write_check(name, protect, &err, &folder);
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

void cf_refuse(const char *text) {
  cf_drop_held();
  fatal(text);
}

void cf_claim_output(const char *name, const char *what, bool protect) {
  struct stat st;
  const cf_input *i = stat(name, &st) == 0 ? cf_input_of(st) : nullptr;
  const cf_output *clash = nullptr;
  for (const cf_output &o : cf_outputs)
    if (!clash && cf_same_file(name, o.name.c_str())) clash = &o;
  if (i || clash) cf_drop_held();
  if (i)
    fatal(strformat("%s '%s' is the same file as %s '%s': it would be replaced", what, name,
                    i->what.c_str(), i->name.c_str())
              .c_str());
  if (clash)
    fatal(strformat("%s '%s' is the same file as %s '%s': one would replace the other", what,
                    name, clash->what.c_str(), clash->name.c_str())
              .c_str());
  cf_check_writable(name, protect);
  cf_outputs.push_back({what, name});
}

// ---- checked close and replacement ---------------------------------------------------------------

[[noreturn]] static void cf_write_failed(const char *name, int err) {
  fatal2("cannot write '%s': %s", name, strerror(err ? err : EIO));
}

void cf_flush(FILE *fp, const char *name) {
  errno = 0;
  if (fflush(fp) == 0 && !ferror(fp)) return;
  const int k = cf_scratch_of(fp);
  cf_write_failed(name, k >= 0 && cf_files[k].err ? cf_files[k].err : errno);
}

void cf_close(FILE *fp, const char *name) {
  const int k = cf_scratch_of(fp);
  if (k >= 0) {
    const int err = cf_scratch_close(k);
    cf_scratch_drop(k, false);
    if (err) cf_write_failed(name, err);
    return;
  }
  const int err = cf_finish(fp);
  if (err >= 0) cf_write_failed(name, err);
}

int cf_copy_into(FILE *src, FILE *dst) {
  rewind(src);
  char buf[8192];
  size_t n;
  errno = 0;
  while ((n = fread(buf, 1, sizeof buf, src)) > 0)
    if (fwrite(buf, 1, n, dst) != n) return errno ? errno : EIO;
  if (ferror(src)) return errno ? errno : EIO;
  return 0;
}

FILE *cf_open_beside(const char *name) {
  if (cf_in_place(name)) return fopen(name, "w");
  int err;
  std::string folder;
  if (cf_write_check(name, true, &err, &folder) != CFW_OK) {
    errno = err;
    return nullptr;
  }
  const int k = cf_scratch_open(cf_follow(name));
  return k < 0 ? nullptr : cf_files[k].fp;
}

void cf_replace(FILE *fp, const char *given) {
  const int k = cf_scratch_of(fp);
  if (k < 0) {
    cf_close(fp, given);
    return;
  }
  const int werr = cf_scratch_close(k);
  if (werr) {
    cf_scratch_drop(k, false);
    cf_write_failed(given, werr);
  }
  const std::string target = cf_follow(given);
  const int err = cf_commit(k, cf_mode_of(target), CF_REMOVE);
  if (err)
    fatal2("cannot replace '%s': %s (the previous file is unchanged)", target.c_str(),
           strerror(err));
}

FILE *cf_open_scratch(const char *target) {
  const int k = cf_scratch_open(target);
  return k < 0 ? nullptr : cf_files[k].fp;
}

bool cf_is_scratch(FILE *fp) { return cf_scratch_of(fp) >= 0; }

std::string cf_scratch_path(FILE *fp) {
  const int k = cf_scratch_of(fp);
  assert(k >= 0);
  return cf_files[k].path;
}

int cf_commit_scratch(FILE *fp, mode_t mode, int onfail) {
  const int k = cf_scratch_of(fp);
  assert(k >= 0);
  return cf_commit(k, mode, onfail);
}

void cf_put_scratch(FILE *fp, const char *name) {
  const int err = cf_commit_scratch(fp, 0, CF_REMOVE);
  if (err) fatal2("cannot write '%s': %s", name, strerror(err));
}

bool cf_keep_scratch(FILE *fp) {
  const int k = cf_scratch_of(fp);
  assert(k >= 0);
  const bool complete = cf_scratch_close(k) == 0;
  cf_scratch_drop(k, complete);
  return complete;
}

// ---- the result table ----------------------------------------------------------------------------

// Drops the held text: nothing has been made for it. Before a fatal refusal of the claim.
static void cf_drop_held() {
  if (!cf_held) return;
  fclose(cf_held);
  cf_held = nullptr;
}

// Opens the table: its device in place, else a scratch file beside the file its name reaches.
// The stream, or null with errno set.
static FILE *cf_table_open() {
  if (cf_in_place(cf_table_name.c_str())) {
    cf_table_dev = fopen(cf_table_name.c_str(), "w");
    return cf_table_dev;
  }
  cf_table = cf_scratch_open(cf_follow(cf_table_name.c_str()));
  return cf_table < 0 ? nullptr : cf_files[cf_table].fp;
}

// Closes the opened table and renames it over the old one: 0, or the errno of the first failure.
// With `always`, a table whose writes failed is renamed too (what was written stays).
static int cf_table_finish(bool always) {
  if (cf_table_dev) {
    FILE *fp = cf_table_dev;
    cf_table_dev = nullptr;
    const int err = cf_finish(fp);
    return err < 0 ? 0 : err ? err : EIO;
  }
  if (cf_table < 0) return 0;
  const int k = cf_table;
  cf_table = -1;
  const int werr = cf_scratch_close(k);
  if (werr && !always) {
    cf_scratch_drop(k, false);
    return werr;
  }
  cf_files[k].err = 0;
  const int err = cf_commit(k, cf_mode_of(cf_follow(cf_table_name.c_str())), CF_REMOVE);
  return werr ? werr : err;
}

FILE *cf_hold_output(const char *name) {
  cf_table_name = name;
  if (!cf_in_place(name)) cf_check_writable(name, true);
  FILE *held = tmpfile();
  if (!held) fatal1("kx.c cannot open tempfile: %s", strerror(errno));
  cf_held = held;
  if (!cf_exit_set) {
    cf_exit_set = true;
    atexit(cf_at_exit);
  }
  return held;
}

FILE *cf_release_output(FILE *held) {
  assert(held && held == cf_held);
  if (fflush(held) != 0 || ferror(held))
    fatal("cannot write a temporary file: is the temporary directory full?");
  cf_held = nullptr;
  const std::string name = cf_table_name;
  FILE *out = cf_table_open();
  if (!out) {
    const int err = errno;
    fclose(held);
    fatal2("cannot open '%s': %s", name.c_str(), strerror(err));
  }
  const int err = cf_copy_into(held, out);
  fclose(held);
  if (err) {
    const int k = cf_scratch_of(out);
    cf_write_failed(name.c_str(), k >= 0 && cf_files[k].err ? cf_files[k].err : err);
  }
  cf_flush(out, name.c_str());
  return out;
}

void cf_close_table() {
  assert(outfp && !cf_held);
  outfp = nullptr;
  const int err = cf_table_finish(false);
  if (err) cf_write_failed(cf_table_name.c_str(), err);
}

// True when `name` is a table that the held text may replace: absent, empty, or a text of this
// program (its banner lines, or messages only); never a file the run reads.
static bool cf_table_accepted(const char *name) {
  struct stat st;
  if (stat(name, &st) != 0) return errno == ENOENT;
  if (cf_input_of(st) || S_ISDIR(st.st_mode)) return false;
  if (!S_ISREG(st.st_mode) || st.st_size == 0) return true;
  FILE *fp = fopen(name, "r");
  if (!fp) return false;
  std::string line;
  bool ours = false, first = true;
  while (!ours && read_whole_line(fp, &line) == LINE_READ) {
    ours = line.rfind("#TAVO analog circuit simulation ", 0) == 0 ||
           (first && line.rfind("#** ", 0) == 0);
    first = false;
  }
  fclose(fp);
  return ours;
}

void cf_settle_held() {
  if (!cf_held) return;
  FILE *held = cf_held;
  cf_held = nullptr;
  if (fflush(held) != 0 || ferror(held) || !cf_table_accepted(cf_table_name.c_str())) {
    fclose(held);
    return;
  }
  FILE *out = cf_table_open();
  if (out) cf_copy_into(held, out);
  fclose(held);
  if (out) cf_table_finish(false);
}

// At the end of the process: a held text settles, a table still open (a fatal error late in the
// run) keeps the rows written so far, every other scratch file goes.
static void cf_at_exit() {
  cf_settle_held();
  if (cf_table >= 0 || cf_table_dev) {
    outfp = nullptr;
    cf_table_finish(true);
  }
  for (int k = 0; k < CF_MAXFILES; ++k)
    if (cf_files[k].busy) cf_scratch_drop(k, false);
}

// ---- signals -------------------------------------------------------------------------------------

// Removes the live scratch files (unlinkat only: async-signal-safe), then the signal, whose
// action is the default again (SA_RESETHAND), ends the process once the handler returns.
static void cf_on_signal(int sig) {
  const int saved = errno;
  for (int k = 0; k < CF_MAXFILES; ++k)
    if (cf_files[k].live) unlinkat(cf_files[k].dirfd, cf_files[k].part, 0);
  raise(sig);
  errno = saved;
}

void cf_catch_signals() {
  cf_create_mode();
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = cf_on_signal;
    sigemptyset(&sa.sa_mask);
    for (const int other : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&sa.sa_mask, other);
    sa.sa_flags = SA_RESETHAND;
    sigaction(sig, &sa, nullptr);
  }
}
