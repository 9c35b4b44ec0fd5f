// Identity of files and where a file is written: files compared by device and inode, the inputs
// that the run reads and the outputs it has claimed, the target that writing a name reaches
// (links followed only as the kernel follows them), and the one rule for what an output may be.
// Calls no other part of the checked-file layer. Writes only its own tables of inputs and outputs.

#include "core/file_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/checked_file_internal.h"

static std::vector<cf_input> cf_inputs;
static std::vector<cf_output> cf_outputs;

// ---- paths -------------------------------------------------------------------------------------

void cf_split(const std::string &path, std::string *dir, std::string *base) {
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

// ---- identity ----------------------------------------------------------------------------------

bool cf_same_file(const char *a, const char *b) {
  struct stat sa, sb;
  const bool ea = stat(a, &sa) == 0, eb = stat(b, &sb) == 0;
  if (ea && eb) return cf_same_inode(sa, sb);
  if (ea != eb) return false;
  return cf_resolved(a) == cf_resolved(b);
}

bool cf_same_as_open(const char *name, FILE *fp) {
  struct stat sn, sf;
  if (stat(name, &sn) != 0 || fstat(fileno(fp), &sf) != 0) return false;
  return cf_same_inode(sn, sf);
}

const cf_input *cf_input_of(const struct stat &st) {
  for (const cf_input &i : cf_inputs)
    if (cf_same_inode(i.st, st)) return &i;
  return nullptr;
}

void cf_note_input(FILE *fp, const char *what, const char *name) {
  cf_input i{fileno(fp), {}, what, name};
  if (fstat(i.fd, &i.st) != 0) return;
  cf_inputs.push_back(i);
}

bool cf_same_stamp(const struct stat &a, const struct stat &b) {
  return cf_same_inode(a, b) && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

bool cf_input_unchanged(FILE *fp, const char *name) {
  struct stat open_now, name_now;
  if (fstat(fileno(fp), &open_now) != 0 || (name && stat(name, &name_now) != 0)) return false;
  for (const cf_input &i : cf_inputs)
    if (i.fd == fileno(fp) && cf_same_inode(i.st, open_now))
      return cf_same_stamp(i.st, open_now) && (!name || cf_same_stamp(i.st, name_now));
  return false;
}

// ---- targets -----------------------------------------------------------------------------------

cf_target &cf_target::operator=(cf_target &&o) noexcept {
  if (this != &o) {
    if (dirfd >= 0) close(dirfd);
    dirfd = o.dirfd;
    dir = std::move(o.dir);
    base = std::move(o.base);
    o.dirfd = -1;
  }
  return *this;
}

cf_target::~cf_target() {
  if (dirfd >= 0) close(dirfd);
}

std::string cf_target::path() const { return dir == "." ? base : dir == "/" ? "/" + base : dir + "/" + base; }

// Opens the folder `dir` (relative to `at`) for a target: the kernel follows the links on its way.
static int cf_open_folder(int at, const std::string &dir) {
  return openat(at, dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// The walk of cf_reach: from `name`, each link at the current own name read and its text taken
// from the link's folder, held open, only where the kernel follows that link too.
static int cf_walk(const char *name, bool follow, cf_target *t) {
  std::string path = name, dir, base;
  cf_split(path, &dir, &base);
  int dirfd = cf_open_folder(AT_FDCWD, dir);
  if (dirfd < 0) return errno;
  for (int hops = 0; follow; ++hops) {
    struct stat st;
    if (base.empty() || fstatat(dirfd, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISLNK(st.st_mode))
      break;
    char to[PATH_MAX];
    ssize_t n = 0;
    int err = hops >= 40 ? ELOOP : 0;
    // the kernel's own rule for this link (protected_symlinks): where it will not follow the
    // link, neither does the run
    if (!err && fstatat(dirfd, base.c_str(), &st, 0) != 0 && errno != ENOENT) err = errno;
    if (!err && (n = readlinkat(dirfd, base.c_str(), to, sizeof to - 1)) <= 0)
      err = n < 0 ? errno : ENOENT;
    if (err) {
      close(dirfd);
      return err;
    }
    const std::string link(to, (size_t)n);
    std::string ldir, lbase;
    cf_split(link, &ldir, &lbase);
    const int next = cf_open_folder(link[0] == '/' ? AT_FDCWD : dirfd, ldir);
    err = errno;
    close(dirfd);
    if (next < 0) return err;
    dirfd = next;
    const size_t slash = path.rfind('/');
    path = link[0] == '/' || slash == std::string::npos ? link : path.substr(0, slash + 1) + link;
    cf_split(path, &dir, &base);
  }
  *t = cf_target();
  t->dirfd = dirfd;
  t->dir = dir;
  t->base = base;
  return 0;
}

int cf_reach(const char *name, bool follow, cf_target *t) {
  if (!follow) return cf_walk(name, false, t);
  for (int tries = 0; tries < 3; ++tries) {
    // the kernel's look at the name, before and after the walk, must find the walk's file
    struct stat before, found, after;
    const bool was = stat(name, &before) == 0;
    if (!was && errno != ENOENT) return errno;  // EACCES: a link the kernel will not follow
    if (const int err = cf_walk(name, true, t)) return err;
    const bool there = fstatat(t->dirfd, t->base.c_str(), &found, AT_SYMLINK_NOFOLLOW) == 0;
    const int there_err = errno;
    const bool is = stat(name, &after) == 0;
    if (!is && errno != ENOENT) return errno;
    if (was && there && is && cf_same_inode(before, found) && cf_same_inode(found, after)) return 0;
    if (!was && !there && there_err == ENOENT && !is) return 0;
  }
  *t = cf_target();
  return EAGAIN;
}

mode_t cf_unreached_kind(const char *name, int err) {
  struct stat st;
  if (err != EAGAIN || stat(name, &st) != 0) return 0;
  return S_ISREG(st.st_mode) || S_ISCHR(st.st_mode) || S_ISDIR(st.st_mode) ? 0 : st.st_mode;
}

int cf_open_file_or_device(int dirfd, const char *base, int flags, mode_t mode, struct stat *st) {
  const int fd = openat(dirfd, base, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
  if (fd < 0) {
    // a fifo without a reader, a socket: say what it is
    const int err = errno;
    if (err == ENXIO && fstatat(dirfd, base, st, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISREG(st->st_mode) && !S_ISCHR(st->st_mode)) {
      errno = EINVAL;
      return -1;
    }
    errno = err;
    return -1;
  }
  int err = 0;
  const int fl = fcntl(fd, F_GETFL);
  if (fstat(fd, st) != 0)
    err = errno;
  else if (!S_ISREG(st->st_mode) && !S_ISCHR(st->st_mode))
    err = EINVAL;
  else if (fl == -1 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0)
    err = errno;
  if (!err) return fd;
  close(fd);
  errno = err;
  return -1;
}

const char *cf_kind_name(mode_t kind) {
  if (S_ISFIFO(kind)) return "a fifo";
  if (S_ISSOCK(kind)) return "a socket";
  if (S_ISBLK(kind)) return "a block device";
  if (S_ISDIR(kind)) return "a folder";
  if (S_ISLNK(kind)) return "a symbolic link";
  return "no file";
}

// ---- outputs -----------------------------------------------------------------------------------

void cf_note_output(const char *name, const char *what, cf_target target, bool exact) {
  cf_output o;
  o.what = what;
  o.name = name;
  o.target = std::move(target);
  o.exact = exact;
  cf_outputs.push_back(std::move(o));
}

const cf_output *cf_output_clash(const char *name) {
  for (const cf_output &o : cf_outputs)
    if (cf_same_file(name, o.name.c_str())) return &o;
  return nullptr;
}

// True when a and b are one entry of one folder (its device and inode, and the same own name),
// whatever file the entry holds.
static bool cf_same_entry(const cf_target &a, const cf_target &b) {
  struct stat fa, fb;
  return a.base == b.base && fstat(a.dirfd, &fa) == 0 && fstat(b.dirfd, &fb) == 0 &&
         cf_same_inode(fa, fb);
}

void cf_entry_clash(const cf_target &t, const cf_input **input, const cf_output **output) {
  *input = nullptr;
  *output = nullptr;
  for (const cf_input &in : cf_inputs) {
    cf_target at;
    if (!*input && cf_reach(in.name.c_str(), true, &at) == 0 && cf_same_entry(at, t)) *input = &in;
  }
  for (const cf_output &o : cf_outputs) {
    cf_target found;
    const cf_target *at = o.target.dirfd >= 0 ? &o.target : nullptr;
    if (!at && cf_reach(o.name.c_str(), true, &found) == 0) at = &found;
    if (!*output && at && cf_same_entry(*at, t)) *output = &o;
  }
}

const cf_target *cf_held_target(const char *name, bool exact) {
  for (const cf_output &o : cf_outputs)
    if (o.exact == exact && o.target.dirfd >= 0 && o.name == name) return &o.target;
  return nullptr;
}
