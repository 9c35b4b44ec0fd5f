// Identity of files and the claim of the outputs: files compared by device and inode, the inputs
// that the run reads and no output may replace, and the claim of each output before the fit by
// trying what the end of the run will do to it. Writes only its own tables of inputs and outputs.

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

// The noted input that the file of `st` is, or null.
static const cf_input *cf_input_of(const struct stat &st) {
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

// ---- the claim ---------------------------------------------------------------------------------

// Whether `name` can be written as the end of the run writes it (see cf_check_writable): CFW_OK,
// or what stops it with *err the reason and *folder the folder concerned. With `follow` links are
// followed to the file they lead to (an output); without, a link at the name is what a rename
// replaces (a file of exactly this name), and only a regular file there is tried for writing.
int cf_write_check(const char *name, bool protect, int *err, std::string *folder, bool follow) {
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

void cf_claim_output(const char *name, const char *what, bool protect) {
  cf_refuse_fifo_table(name);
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
         cf_same_inode(fa, fb);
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

bool cf_is_input(const struct stat &st) { return cf_input_of(st) != nullptr; }
