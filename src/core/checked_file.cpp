// Checked writing of the run's files: identity by device and inode, the inputs an output may not
// replace, whether an output can be written at all, checked flush and close, new scratch files of
// unique names renamed over their targets, and the held result table. Writes only its own tables
// below; reports failures through the fatal routines.

#include "core/checked_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/messages.h"

// Files the run reads, noted by cf_note_input as they are opened.
struct cf_input {
  dev_t dev;
  ino_t ino;
  std::string what, name;
};
static std::vector<cf_input> cf_inputs;

// Outputs claimed by cf_claim_output, in claim order.
struct cf_output {
  std::string what, name;
};
static std::vector<cf_output> cf_outputs;

// The held result table: set by cf_hold_output, cleared by cf_release_output; created says
// that the hold made the file.
static FILE *cf_held = nullptr;
static int cf_held_fd = -1;
static std::string cf_held_name;
static bool cf_held_created = false;

// Drops the held text; a file that the hold made is removed again. Before a fatal clash, so
// that the clash leaves every file as it was.
static void cf_drop_held() {
  if (!cf_held) return;
  fclose(cf_held);
  close(cf_held_fd);
  cf_held = nullptr;
  cf_held_fd = -1;
  if (cf_held_created) remove(cf_held_name.c_str());
}

// ---- identity ----------------------------------------------------------------------------------

// Folder and own name of `path` ("." for a name without a folder).
static void cf_split(const std::string &path, std::string *dir, std::string *base) {
  const size_t slash = path.rfind('/');
  *dir = slash == std::string::npos ? std::string(".")
         : slash == 0               ? std::string("/")
                                    : path.substr(0, slash);
  *base = slash == std::string::npos ? path : path.substr(slash + 1);
}

// `name` with its directory part resolved; the name itself when the directory does not resolve.
static std::string cf_resolved(const char *name) {
  std::string dir, base;
  cf_split(name, &dir, &base);
  char real[PATH_MAX];
  if (!realpath(dir.c_str(), real)) return name;
  return std::string(real) + "/" + base;
}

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

// The noted input that `name` is, or null.
static const cf_input *cf_input_of(const char *name) {
  struct stat st;
  if (stat(name, &st) != 0) return nullptr;
  for (const cf_input &i : cf_inputs)
    if (i.dev == st.st_dev && i.ino == st.st_ino) return &i;
  return nullptr;
}

void cf_note_input(FILE *fp, const char *what, const char *name) {
  struct stat st;
  if (fstat(fileno(fp), &st) != 0) return;
  cf_inputs.push_back({st.st_dev, st.st_ino, what, name});
}

void cf_claim_output(const char *name, const char *what, bool protect) {
  const cf_input *i = cf_input_of(name);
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
  fatal2("cannot write '%s': %s", name, err ? strerror(err) : "write error");
}

void cf_flush(FILE *fp, const char *name) {
  errno = 0;
  if (fflush(fp) != 0 || ferror(fp)) cf_write_failed(name, errno);
}

// Flushes and closes fp; -1 when every write and the close succeeded, else the errno of the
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

void cf_close(FILE *fp, const char *name) {
  const int err = cf_finish(fp);
  if (err >= 0) cf_write_failed(name, err);
}

// ---- scratch files beside a target --------------------------------------------------------------

// A scratch file: a new file under a short unique name in the folder of its target, reached
// through an open descriptor of that folder, so that neither the target's name length nor the
// path length limits it and no link or fifo of a fixed name is followed.
struct cf_scratch {
  FILE *fp;          // its stream, null once it is closed
  int dirfd;         // the folder of the target and of the scratch file
  std::string part;    // name of the scratch file in that folder
  std::string base;    // name of the target in that folder
  std::string path;    // the folder of the target and the scratch file's own name
};
// Scratch files not yet renamed over their target; removed when the process ends first (a
// fatal error), so that no half-written file stays behind.
static std::vector<cf_scratch> cf_scratches;
// Scratch names made by this process so far: part of each new name.
static unsigned long cf_nscratch = 0;

static void cf_remove_scratches() {
  for (const cf_scratch &s : cf_scratches) unlinkat(s.dirfd, s.part.c_str(), 0);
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

// Creates a new scratch file beside the target `path` (not followed when a link) and notes it;
// its index in cf_scratches, or -1 with errno set.
static int cf_scratch_open(const std::string &path) {
  std::string dir, base;
  cf_split(path, &dir, &base);
  const int dirfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return -1;
  int fd = -1;
  std::string part;
  for (int tries = 0; fd < 0 && tries < 100; ++tries) {
    part = cf_scratch_name();
    fd = openat(dirfd, part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  FILE *fp = fd < 0 ? nullptr : fdopen(fd, "w");
  if (!fp) {
    const int err = errno;
    if (fd >= 0) {
      close(fd);
      unlinkat(dirfd, part.c_str(), 0);
    }
    close(dirfd);
    errno = err;
    return -1;
  }
  if (cf_scratches.empty()) atexit(cf_remove_scratches);
  cf_scratches.push_back({fp, dirfd, part, base, dir + "/" + part});
  return (int)cf_scratches.size() - 1;
}

// Index in cf_scratches of the scratch file open as `fp`, or -1.
static int cf_scratch_of(FILE *fp) {
  for (size_t i = 0; i < cf_scratches.size(); ++i)
    if (cf_scratches[i].fp == fp) return (int)i;
  return -1;
}

// Forgets scratch file k; removes it from its folder unless `keep`.
static void cf_scratch_drop(int k, bool keep) {
  cf_scratch &s = cf_scratches[k];
  if (s.fp) fclose(s.fp);
  if (!keep) unlinkat(s.dirfd, s.part.c_str(), 0);
  close(s.dirfd);
  cf_scratches.erase(cf_scratches.begin() + k);
}

// Closes scratch file k (checked), gives it `mode` unless that is 0, and renames it over its
// target; 0, or the errno of the first failure (EIO for a write error without one). On failure
// the target is unchanged and the scratch file is removed, unless `keep` and its text is
// complete: it then stays under its own name.
static int cf_scratch_commit(int k, mode_t mode, bool keep) {
  cf_scratch &s = cf_scratches[k];
  int err = cf_finish(s.fp);
  s.fp = nullptr;
  const bool complete = err < 0;
  if (complete) {
    err = 0;
    if ((mode && fchmodat(s.dirfd, s.part.c_str(), mode, 0) != 0) ||
        renameat(s.dirfd, s.part.c_str(), s.dirfd, s.base.c_str()) != 0)
      err = errno;
  }
  if (err == 0 && !complete) err = EIO;
  cf_scratch_drop(k, err == 0 || (keep && complete));
  return err;
}

// True when `name` exists and is no regular file (a device such as /dev/null): written in
// place, since nothing can be renamed over it.
static bool cf_in_place(const char *name) {
  struct stat st;
  return stat(name, &st) == 0 && !S_ISREG(st.st_mode);
}

// The file that replacing `name` replaces: the one a symbolic link names, else `name`.
static std::string cf_link_target(const char *name) {
  struct stat st;
  char real[PATH_MAX];
  if (lstat(name, &st) == 0 && S_ISLNK(st.st_mode) && realpath(name, real)) return real;
  return name;
}

// Mode bits of the existing regular file `name`, or 0.
static mode_t cf_mode_of(const std::string &name) {
  struct stat st;
  return stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? st.st_mode & 07777 : 0;
}

// 0 when `name` can be written as an output, else the reason (an errno): its folder is missing
// or takes no new files, its own name is too long for the folder, it is a folder, or (when
// `protect`) it exists and the user may not write it.
static int cf_write_check(const char *name, bool protect) {
  struct stat st;
  if (stat(name, &st) == 0) {
    if (S_ISDIR(st.st_mode)) return EISDIR;
    if (protect && faccessat(AT_FDCWD, name, W_OK, AT_EACCESS) != 0) return errno;
    if (!S_ISREG(st.st_mode)) return 0;  // a device or fifo, written in place
  } else if (errno != ENOENT) {
    return errno;
  }
  std::string dir, base;
  cf_split(cf_link_target(name), &dir, &base);
  if (faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return errno;
  const long namemax = pathconf(dir.c_str(), _PC_NAME_MAX);
  if (base.empty() || (namemax > 0 && base.size() > (size_t)namemax)) return ENAMETOOLONG;
  return 0;
}

void cf_check_writable(const char *name, bool protect) {
  const int err = cf_write_check(name, protect);
  if (err) {
    cf_drop_held();
    fatal2("cannot open '%s': %s", name, strerror(err));
  }
}

FILE *cf_open_beside(const char *name) {
  if (cf_in_place(name)) return fopen(name, "w");
  errno = cf_write_check(name, true);
  if (errno) return nullptr;
  const int k = cf_scratch_open(cf_link_target(name));
  return k < 0 ? nullptr : cf_scratches[k].fp;
}

void cf_replace(FILE *fp, const char *given) {
  const int k = cf_scratch_of(fp);
  if (k < 0) {
    cf_close(fp, given);
    return;
  }
  const std::string target = cf_link_target(given);
  errno = 0;
  const bool bad = fflush(fp) != 0 || ferror(fp);
  if (bad) {
    const int err = errno;
    cf_scratch_drop(k, false);
    cf_write_failed(given, err);
  }
  const int err = cf_scratch_commit(k, cf_mode_of(target), false);
  if (err)
    fatal2("cannot replace '%s': %s (the previous file is unchanged)", target.c_str(),
           strerror(err));
}

FILE *cf_open_scratch(const char *target) {
  const int k = cf_scratch_open(target);
  return k < 0 ? nullptr : cf_scratches[k].fp;
}

std::string cf_scratch_path(FILE *fp) {
  const int k = cf_scratch_of(fp);
  assert(k >= 0);
  return cf_scratches[k].path;
}

int cf_commit_scratch(FILE *fp, mode_t mode, bool keep) {
  const int k = cf_scratch_of(fp);
  assert(k >= 0);
  return cf_scratch_commit(k, mode, keep);
}

void cf_put_scratch(FILE *fp, const char *name) {
  const int err = cf_commit_scratch(fp, 0, false);
  if (err) fatal2("cannot write '%s': %s", name, strerror(err));
}

void cf_keep_scratch(FILE *fp) {
  const int k = cf_scratch_of(fp);
  assert(k >= 0);
  const bool complete = cf_finish(fp) < 0;
  cf_scratches[k].fp = nullptr;
  cf_scratch_drop(k, complete);
}

bool cf_copy_stream(FILE *src, const char *dst, mode_t mode) {
  const int k = cf_scratch_open(dst);
  if (k < 0) return false;
  FILE *out = cf_scratches[k].fp;
  rewind(src);
  char buf[8192];
  size_t n;
  bool ok = true;
  while (ok && (n = fread(buf, 1, sizeof buf, src)) > 0) ok = fwrite(buf, 1, n, out) == n;
  int err = errno;
  if (ok && ferror(src)) {
    ok = false;
    err = EIO;
  }
  if (!ok) {
    cf_scratch_drop(k, false);
    errno = err;
    return false;
  }
  errno = cf_scratch_commit(k, mode, false);
  return errno == 0;
}

// ---- the held result table ---------------------------------------------------------------------

// Empties the held file and writes the held text into it; returns its stream (null when it
// cannot be made). Clears the held state first, so that a fatal error inside does not come back.
static FILE *cf_write_held() {
  FILE *held = cf_held;
  const int fd = cf_held_fd;
  cf_held = nullptr;
  cf_held_fd = -1;
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ftruncate(fd, 0) != 0) {
    fclose(held);
    close(fd);
    return nullptr;
  }
  FILE *out = fdopen(fd, "w");
  if (!out) {
    fclose(held);
    close(fd);
    return nullptr;
  }
  rewind(held);
  char buf[8192];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, held)) > 0)
    if (fwrite(buf, 1, n, out) != n) break;
  fclose(held);
  return out;
}

void cf_settle_held() {
  if (!cf_held) return;
  if (!cf_held_created) {
    cf_drop_held();
    return;
  }
  struct stat st;
  if (fstat(cf_held_fd, &st) == 0)
    for (const cf_input &i : cf_inputs)
      if (i.dev == st.st_dev && i.ino == st.st_ino) return;
  if (FILE *out = cf_write_held()) fclose(out);
}

// Opens the output file `name` for writing without emptying it; *created says that this call
// made it (a dangling symbolic link counts: the file it names is made). -1 with errno set.
static int cf_open_output(const char *name, bool *created) {
  *created = true;
  int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd >= 0 || errno != EEXIST) return fd;
  *created = false;
  fd = open(name, O_WRONLY | O_CLOEXEC);
  if (fd >= 0 || errno != ENOENT) return fd;
  *created = true;
  return open(name, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
}

FILE *cf_hold_output(const char *name) {
  bool created = false;
  const int fd = cf_open_output(name, &created);
  if (fd < 0) fatal2("cannot open '%s': %s", name, strerror(errno));
  FILE *held = tmpfile();
  if (!held) {
    const int err = errno;
    close(fd);
    if (created) remove(name);
    fatal1("kx.c cannot open tempfile: %s", strerror(err));
  }
  cf_held = held;
  cf_held_fd = fd;
  cf_held_name = name;
  cf_held_created = created;
  atexit(cf_settle_held);
  return held;
}

FILE *cf_release_output(FILE *held) {
  assert(held && held == cf_held);
  if (fflush(held) != 0 || ferror(held))
    fatal("cannot write a temporary file: is the temporary directory full?");
  const std::string name = cf_held_name;
  FILE *out = cf_write_held();
  if (!out) cf_write_failed(name.c_str(), errno);
  cf_flush(out, name.c_str());
  return out;
}

void cf_close_table() {
  assert(outfp && !cf_held);
  FILE *fp = outfp;
  outfp = nullptr;
  cf_close(fp, cf_held_name.c_str());
}
