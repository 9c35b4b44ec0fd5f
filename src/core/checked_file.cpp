// Checked writing of the run's files: identity by device and inode, the inputs an output may not
// replace, checked flush and close, write-beside-and-rename, and the held result table.
// Writes only its own tables below; reports failures through the fatal routines.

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

// `name` with its directory part resolved; the name itself when the directory does not resolve.
static std::string cf_resolved(const char *name) {
  const std::string n = name;
  const size_t slash = n.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string(".")
                          : slash == 0               ? std::string("/")
                                                     : n.substr(0, slash);
  const std::string base = slash == std::string::npos ? n : n.substr(slash + 1);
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

void cf_claim_output(const char *name, const char *what) {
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

// Files beside their target that are not yet renamed over it; removed when the process ends
// first (a fatal error), so that no half-written file stays behind.
static std::vector<std::string> cf_parts;

static void cf_remove_parts() {
  for (const std::string &p : cf_parts) remove(p.c_str());
}

// Opens the file `part` beside its target and notes it.
static FILE *cf_open_part(const std::string &part) {
  FILE *fp = fopen(part.c_str(), "w");
  if (!fp) return nullptr;
  if (cf_parts.empty()) atexit(cf_remove_parts);
  cf_parts.push_back(part);
  return fp;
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

FILE *cf_open_beside(const char *name) {
  if (cf_in_place(name)) return fopen(name, "w");
  return cf_open_part(cf_link_target(name) + ".part");
}

void cf_replace(FILE *fp, const char *given) {
  if (cf_in_place(given)) {
    cf_close(fp, given);
    return;
  }
  const std::string target = cf_link_target(given);
  const char *name = target.c_str();
  const std::string part = target + ".part";
  std::erase(cf_parts, part);
  int err = cf_finish(fp);
  if (err >= 0) {
    remove(part.c_str());
    cf_write_failed(given, err);
  }
  struct stat st;
  const bool had = stat(name, &st) == 0;
  if ((had && chmod(part.c_str(), st.st_mode & 07777) != 0) || rename(part.c_str(), name) != 0) {
    err = errno;
    remove(part.c_str());
    fatal2("cannot replace '%s': %s (the previous file is unchanged)", name, strerror(err));
  }
}

bool cf_copy(const char *src, const char *dst) {
  struct stat st;
  FILE *in = fopen(src, "rb");
  if (!in) return false;
  if (fstat(fileno(in), &st) != 0) {
    fclose(in);
    return false;
  }
  const std::string part = std::string(dst) + ".part";
  FILE *out = fopen(part.c_str(), "wb");
  if (!out) {
    fclose(in);
    return false;
  }
  char buf[8192];
  size_t n;
  bool ok = true;
  while (ok && (n = fread(buf, 1, sizeof buf, in)) > 0) ok = fwrite(buf, 1, n, out) == n;
  ok = ok && !ferror(in);
  fclose(in);
  ok = fflush(out) == 0 && !ferror(out) && ok;
  ok = fclose(out) == 0 && ok;
  ok = ok && chmod(part.c_str(), st.st_mode & 07777) == 0 && rename(part.c_str(), dst) == 0;
  if (!ok) {
    const int err = errno;
    remove(part.c_str());
    errno = err;
  }
  return ok;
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
  struct stat st;
  if (fstat(cf_held_fd, &st) == 0)
    for (const cf_input &i : cf_inputs)
      if (i.dev == st.st_dev && i.ino == st.st_ino) return;
  if (FILE *out = cf_write_held()) fclose(out);
}

FILE *cf_hold_output(const char *name) {
  struct stat st;
  cf_held_created = stat(name, &st) != 0;
  const int fd = open(name, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) fatal1("cannot open '%s'", name);
  FILE *held = tmpfile();
  if (!held) fatal("kx.c cannot open tempfile");
  cf_held = held;
  cf_held_fd = fd;
  cf_held_name = name;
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
