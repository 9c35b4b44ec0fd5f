// The replacement of a shared file, called as the rewrite calls it (the input noted and claimed,
// its locks opened, a new text beside it), with a change made at each moment the protocol has to
// meet: when the replacement begins (after the fit) and between the compare and the exchange;
// with the exchange and without it. And the lock files of an input in another folder.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "core/checked_file.h"
#include "core/shared_replace.h"
#include "test_util.h"

namespace {

const char *const TEXT = "the text read\nsecond line\n";
const char *const NEW = "the new text\n";

// The change that the hook makes, in the folder of the input: set before the child is forked.
std::function<void()> g_change;
void change_now() { g_change(); }

unsigned mode_of_file(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Gives `path` a modification time of its own (2020-01-01), as a later write would.
void set_old_time(const std::string &path) {
  const struct timespec t[2] = {{1577836800, 0}, {1577836800, 0}};
  utimensat(AT_FDCWD, path.c_str(), t, 0);
}

// Names in `dir`, sorted.
std::vector<std::string> names_in(const std::string &dir) {
  std::vector<std::string> names;
  for (const auto &e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// In a child, in `dir`: `input` (t.kex there by default) read as a run's input, claimed and
// locked, then replaced by NEW with `hooks`. Returns the child's status (shr_replace's value);
// *why gets its message.
int replace_in_child(const std::string &dir, const shr_hooks &hooks, std::string *why,
                     const std::string &input = "t.kex") {
  kt::TempDir capture;
  const std::string why_file = capture.file("why");
  fflush(stdout);
  fflush(stderr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int quiet = open(capture.file("out").c_str(), O_WRONLY | O_CREAT, 0600);
    if (quiet < 0 || dup2(quiet, 1) < 0 || dup2(quiet, 2) < 0 || chdir(dir.c_str()) != 0) _exit(120);
    const char *name = input.c_str();
    FILE *fp = fopen(name, "r");
    if (!fp) _exit(121);
    cf_note_input(fp, "input file", name);
    shr_claim(name, fp);
    shr_claim_locks(name);
    char real[PATH_MAX];
    cf_file text;
    if (!realpath(name, real) || cf_open(&text, real, CF_EXACT) != 0) _exit(122);
    text.name = name;
    fputs(NEW, text.fp);
    shr_hook = hooks;
    std::string message;
    const int r = shr_replace(fp, name, &text, &message);
    kt::write_file(why_file, message);
    fflush(stdout);
    exit(r);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  *why = kt::read_file(why_file);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(ShrReplace, ASaveAtTheInputsNameIsNeverLostAndTheSameBytesAreReplaced) {
  struct Change {
    const char *name;
    std::function<void(const std::string &dir)> make;
    bool replaced;        // the same bytes as read: replaced as usual
    const char *now;      // the text at t.kex after a refusal; "->" a link to orig.kex, "" none
  } changes[] = {
      {"nothing", [](const std::string &) {}, true, ""},
      {"rename-save of a new text",
       [](const std::string &d) {
         kt::write_file(d + "/t.kex~", "the user's text\n");
         rename((d + "/t.kex~").c_str(), (d + "/t.kex").c_str());
       },
       false, "the user's text\n"},
      {"a copy of the same bytes renamed over it",
       [](const std::string &d) {
         kt::write_file(d + "/t.kex~", TEXT);
         rename((d + "/t.kex~").c_str(), (d + "/t.kex").c_str());
       },
       true, ""},
      {"touch", [](const std::string &d) { set_old_time(d + "/t.kex"); }, true, ""},
      {"the same bytes written in place",
       [](const std::string &d) {
         kt::write_file(d + "/t.kex", TEXT);
         set_old_time(d + "/t.kex");
       },
       true, ""},
      {"a line appended in place",
       [](const std::string &d) { kt::write_file(d + "/t.kex", std::string(TEXT) + "third\n"); },
       false, "the text read\nsecond line\nthird\n"},
      {"a symbolic link to the file read",
       [](const std::string &d) {
         rename((d + "/t.kex").c_str(), (d + "/orig.kex").c_str());
         symlink("orig.kex", (d + "/t.kex").c_str());
       },
       false, "->"},
      {"removed", [](const std::string &d) { unlink((d + "/t.kex").c_str()); }, false, ""},
  };
  struct Moment {
    const char *name;
    bool at_start;
  } moments[] = {{"when the replacement begins", true}, {"between compare and exchange", false}};
  for (const int no_exchange : {0, EINVAL})
    for (const Moment &m : moments)
      for (const Change &c : changes) {
        SCOPED_TRACE(std::string(c.name) + ", " + m.name + (no_exchange ? ", no exchange" : ""));
        kt::TempDir d;
        kt::write_file(d.file("t.kex"), TEXT);
        ASSERT_EQ(chmod(d.file("t.kex").c_str(), 0640), 0);
        kt::write_file(d.file("_saved.kex"), "earlier\n");
        const std::string dir = d.path();
        g_change = [&c, dir] { c.make(dir); };
        shr_hooks hooks = {};
        hooks.exchange_errno = no_exchange;
        (m.at_start ? hooks.at_start : hooks.before_swap) = change_now;
        std::string why;
        const int r = replace_in_child(d.path(), hooks, &why);
        std::vector<std::string> expected{"_saved.kex", "_saved.kex.lock", "t.kex"};
        if (c.replaced) {
          EXPECT_EQ(r, 0) << why;
          EXPECT_EQ(kt::read_file(d.file("t.kex")), NEW);
          EXPECT_EQ(mode_of_file(d.file("t.kex")), 0640u);
          EXPECT_EQ(kt::read_file(d.file("_saved.kex")), TEXT);
        } else {
          EXPECT_EQ(r, ESTALE);
          std::smatch k;
          ASSERT_TRUE(std::regex_match(why, k, std::regex("the input file changed while the run was "
                                                          "fitting: 't.kex' is left as it is now, "
                                                          "this run's text is in '.*/([^/']*)'")))
              << why;
          EXPECT_EQ(kt::read_file(d.file(k[1])), NEW);
          expected.push_back(k[1]);
          if (!strcmp(c.now, "->")) {
            EXPECT_EQ(std::filesystem::read_symlink(d.file("t.kex")), "orig.kex");
            EXPECT_EQ(kt::read_file(d.file("orig.kex")), TEXT);
            expected.push_back("orig.kex");
          } else if (*c.now) {
            EXPECT_EQ(kt::read_file(d.file("t.kex")), c.now);
          } else {
            EXPECT_FALSE(kt::file_exists(d.file("t.kex")));
            expected.erase(std::find(expected.begin(), expected.end(), "t.kex"));
          }
          // the backup is the file that comes out of the exchange: a refusal leaves the earlier
          // one; without the exchange it is a copy made before the last compare
          EXPECT_EQ(kt::read_file(d.file("_saved.kex")),
                    m.at_start || !no_exchange ? "earlier\n" : TEXT);
        }
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(names_in(d.path()), expected);
      }
}

// The folders that a child synced, one line each: device and inode, and 1 when "_saved.kex"
// stood in the folder at the sync. Set before the child is forked.
std::string g_sync_log;
void note_sync(int dirfd) {
  struct stat st, saved;
  if (fstat(dirfd, &st) != 0) return;
  const bool has_saved = fstatat(dirfd, "_saved.kex", &saved, AT_SYMLINK_NOFOLLOW) == 0;
  const std::string line = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + " " +
                           (has_saved ? "1" : "0") + "\n";
  const int fd = open(g_sync_log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0 && write(fd, line.data(), line.size()) == (ssize_t)line.size()) close(fd);
}

TEST(ShrReplace, AWorkingFolderOnAnotherFileSystemIsSyncedAfterTheBackupIsRenamedThere) {
  // the backup is a copy renamed into the working folder, a small tmpfs here: that folder is
  // synced after the rename, so that a power cut cannot bring back the new input beside an
  // earlier backup
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
  kt::TempDir in, base;
  const std::string work = base.file("work");
  ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
  if (mount("tmpfs", work.c_str(), "tmpfs", 0, "size=256k") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
  struct Unmount {
    std::string path;
    ~Unmount() { umount(path.c_str()); }
  } unmount{work};
  kt::write_file(in.file("t.kex"), TEXT);
  g_sync_log = base.file("syncs");
  shr_hooks hooks = {};
  hooks.folder_synced = note_sync;
  std::string why;
  EXPECT_EQ(replace_in_child(work, hooks, &why, in.file("t.kex")), 0) << why;
  EXPECT_EQ(kt::read_file(in.file("t.kex")), NEW);
  EXPECT_EQ(kt::read_file(work + "/_saved.kex"), TEXT);
  struct stat st;
  ASSERT_EQ(stat(work.c_str(), &st), 0);
  const std::string synced = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + " 1";
  const std::vector<std::string> syncs = kt::split_lines(kt::read_file(g_sync_log));
  EXPECT_NE(std::find(syncs.begin(), syncs.end(), synced), syncs.end())
      << kt::read_file(g_sync_log);
}

TEST(ShrClaimLocks, AnInputInAnotherFolderIsLockedThereAndInTheWorkingFolder) {
  kt::TempDir work, shared;
  kt::write_file(shared.file("t.kex"), TEXT);
  const pid_t pid = fork();
  if (pid == 0) {
    umask(077);
    FILE *fp = fopen(shared.file("t.kex").c_str(), "r");
    if (!fp || chdir(work.path().c_str()) != 0) _exit(2);
    cf_note_input(fp, "input file", "t.kex");
    shr_claim(shared.file("t.kex").c_str(), fp);
    shr_claim_locks(shared.file("t.kex").c_str());
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (const std::string &lock : {work.file("_saved.kex.lock"), shared.file("_saved.kex.lock")}) {
    SCOPED_TRACE(lock);
    struct stat st;
    ASSERT_EQ(stat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);  // readable by everyone under the umask 077
    EXPECT_EQ(st.st_size, 0);
  }
}

}  // namespace
