// Checked files: identity of two names, replacement of a file only once the new one is complete,
// scratch files that are always new, the byte copy, the check of an output before it is written,
// the target an output's claim holds, what an output may be, the signals on the way of the
// checked exchange, and the fatal error of a write that fails.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "core/checked_file.h"
#include "core/messages.h"
#include "test_util.h"

namespace {

unsigned mode_of(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(CfSameFile, NamesAreComparedByDeviceAndInodeNotByText) {
  kt::TempDir d;
  const std::string dir = d.path();
  kt::write_file(d.file("a.kex"), "a\n");
  kt::write_file(d.file("o.kex"), "a\n");  // same bytes, another file
  ASSERT_EQ(link(d.file("a.kex").c_str(), d.file("h.kex").c_str()), 0);
  ASSERT_EQ(symlink("a.kex", d.file("s.kex").c_str()), 0);
  ASSERT_EQ(mkdir(d.file("sub").c_str(), 0755), 0);
  struct Case {
    const char *name;
    std::string a, b;
    bool same;
  } cases[] = {
      {"same text", dir + "/a.kex", dir + "/a.kex", true},
      {"dot segment", dir + "/a.kex", dir + "/./a.kex", true},
      {"parent segment", dir + "/a.kex", dir + "/sub/../a.kex", true},
      {"hard link", dir + "/a.kex", dir + "/h.kex", true},
      {"symbolic link", dir + "/s.kex", dir + "/a.kex", true},
      {"equal bytes, other file", dir + "/a.kex", dir + "/o.kex", false},
      {"neither exists, same place", dir + "/n.gnu", dir + "/sub/../n.gnu", true},
      {"neither exists, other names", dir + "/n.gnu", dir + "/m.gnu", false},
      {"one exists", dir + "/a.kex", dir + "/sub/a.kex", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cf_same_file(c.a.c_str(), c.b.c_str()), c.same);
    EXPECT_EQ(cf_same_file(c.b.c_str(), c.a.c_str()), c.same);
  }
}

TEST(CfReplace, OldFileStaysUntilTheNewOneIsCompleteAndKeepsItsMode) {
  struct Case {
    const char *name;
    const char *written;  // the name handed to cf_open
    bool link;            // written is a symbolic link to f.txt
  } cases[] = {{"plain file", "f.txt", false}, {"through a symbolic link", "l.txt", true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    kt::TempDir d;
    kt::write_file(d.file("f.txt"), "old\n");
    ASSERT_EQ(chmod(d.file("f.txt").c_str(), 0600), 0);
    if (c.link) {
      ASSERT_EQ(symlink("f.txt", d.file("l.txt").c_str()), 0);
    }
    const std::string name = d.file(c.written);
    cf_file f;
    ASSERT_EQ(cf_open(&f, name.c_str(), CF_OUTPUT), 0);
    fputs("new text\n", f.fp);
    fflush(f.fp);
    EXPECT_EQ(kt::read_file(d.file("f.txt")), "old\n");
    EXPECT_EQ(cf_commit(&f, CF_FATAL), 0);
    EXPECT_EQ(f.fp, nullptr);
    EXPECT_EQ(kt::read_file(d.file("f.txt")), "new text\n");
    EXPECT_EQ(mode_of(d.file("f.txt")), 0600u);
    EXPECT_FALSE(kt::file_exists(d.file("f.txt.part")));
    if (c.link) {
      EXPECT_TRUE(std::filesystem::is_symlink(d.file("l.txt")));
    }
  }
}

TEST(CfReplace, ScratchFilesAreNewFilesWhateverLiesAtTheOldNames) {
  kt::TempDir d, elsewhere;
  const std::string victim = elsewhere.file("victim");
  kt::write_file(victim, "victim\n");
  // the fixed name of earlier scratch files, as a link to a file elsewhere and as a fifo
  ASSERT_EQ(symlink(victim.c_str(), d.file("f.txt.part").c_str()), 0);
  ASSERT_EQ(mkfifo(d.file("g.txt.part").c_str(), 0644), 0);
  // a name of 255 bytes, which leaves no room for a longer name beside it
  const std::string longest = std::string(251, 'n') + ".txt";
  std::set<std::string> names;
  for (const std::string &name : {std::string("f.txt"), std::string("g.txt"), longest}) {
    SCOPED_TRACE(name);
    cf_file f;
    const int err = cf_open(&f, d.file(name).c_str(), CF_OUTPUT);
    ASSERT_EQ(err, 0) << strerror(err);
    const std::string scratch = f.scratch;
    EXPECT_LT(std::filesystem::path(scratch).filename().string().size(), 32u);
    EXPECT_TRUE(names.insert(scratch).second) << "a scratch name used twice: " << scratch;
    fputs("new\n", f.fp);
    cf_commit(&f, CF_FATAL);
    EXPECT_EQ(kt::read_file(d.file(name)), "new\n");
    EXPECT_FALSE(kt::file_exists(scratch));
  }
  EXPECT_EQ(kt::read_file(victim), "victim\n");
  EXPECT_TRUE(std::filesystem::is_symlink(d.file("f.txt.part")));
}

// How a file is opened and what a failed commit does are types of their own: neither is taken
// for the other, nor a bare number for either.
static_assert(!std::is_convertible_v<cf_how, cf_onfail>);
static_assert(!std::is_convertible_v<cf_onfail, cf_how>);
static_assert(!std::is_convertible_v<int, cf_onfail> && !std::is_convertible_v<int, cf_how>);

TEST(CfCommit, KeptTextStaysUnderItsOwnNameAndTheTargetIsUntouched) {
  kt::TempDir d;
  kt::write_file(d.file("in.kex"), "old\n");
  cf_file f;
  ASSERT_EQ(cf_open(&f, d.file("in.kex").c_str(), CF_EXACT), 0);
  const std::string scratch = f.scratch;
  fputs("new\n", f.fp);
  EXPECT_EQ(cf_keep(&f), 0);
  EXPECT_EQ(kt::read_file(scratch), "new\n");
  EXPECT_EQ(kt::read_file(d.file("in.kex")), "old\n");
  // and a commit gives the new text the mode asked for
  cf_file g;
  ASSERT_EQ(cf_open(&g, d.file("in.kex").c_str(), CF_EXACT), 0);
  fputs("newer\n", g.fp);
  cf_give_mode(&g, 0600);
  EXPECT_EQ(cf_commit(&g, CF_REMOVE), 0);
  EXPECT_EQ(kt::read_file(d.file("in.kex")), "newer\n");
  EXPECT_EQ(mode_of(d.file("in.kex")), 0600u);
}

// A target that cannot be replaced (a folder stands at its name): the folder stays, and the
// scratch file goes, stays under its own name, or goes with a fatal error naming the target.
TEST(CfCommitDeathTest, TheChoiceOnFailureDecidesWhatBecomesOfTheScratchFile) {
  struct Case {
    const char *name;
    cf_onfail onfail;
    bool kept;
  } cases[] = {{"remove", CF_REMOVE, false}, {"keep", CF_KEEP, true}, {"fatal", CF_FATAL, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    kt::TempDir d;
    ASSERT_EQ(mkdir(d.file("out").c_str(), 0755), 0);
    cf_file f;
    ASSERT_EQ(cf_open(&f, d.file("out").c_str(), CF_EXACT), 0);
    fputs("text\n", f.fp);
    if (c.onfail == CF_FATAL) {
      EXPECT_EXIT(cf_commit(&f, CF_FATAL), testing::ExitedWithCode(1),
                  "cannot replace '.*/out': Is a directory \\(the previous file is unchanged\\)");
      // the dying child removed the scratch file before this process's copy of the record goes
      EXPECT_FALSE(kt::file_exists(f.scratch));
      cf_commit(&f, CF_REMOVE);
    } else {
      EXPECT_EQ(cf_commit(&f, c.onfail), EISDIR);
    }
    EXPECT_EQ(f.fp, nullptr);
    EXPECT_TRUE(std::filesystem::is_directory(d.file("out")));
    EXPECT_EQ(kt::file_exists(f.scratch), c.kept);
    if (c.kept) {
      EXPECT_EQ(kt::read_file(f.scratch), "text\n");
    }
  }
}

TEST(CfScratch, MadeReadableByTheUserAloneAndGivenTheModeOfAPlainCreateAtTheRename) {
  kt::TempDir d;
  struct umask_guard {
    mode_t old;
    ~umask_guard() { umask(old); }
  } guard{umask(022)};
  cf_file f;
  ASSERT_EQ(cf_open(&f, d.file("new.txt").c_str(), CF_OUTPUT), 0);
  EXPECT_EQ(mode_of(f.scratch), 0600u);
  fputs("text\n", f.fp);
  EXPECT_EQ(cf_commit(&f, CF_FATAL), 0);
  EXPECT_EQ(mode_of(d.file("new.txt")), 0644u);
  cf_file g;
  ASSERT_EQ(cf_open(&g, d.file("other.txt").c_str(), CF_EXACT), 0);
  EXPECT_EQ(cf_commit(&g, CF_REMOVE), 0);
  EXPECT_EQ(mode_of(d.file("other.txt")), 0644u);
}

// The scratch file of the commit under way, swapped for a link to g_victim by the hook.
cf_file *g_committed = nullptr;
std::string g_victim;
void swap_for_victim() {
  const std::string link = g_committed->scratch + ".new";
  if (symlink(g_victim.c_str(), link.c_str()) != 0 ||
      rename(link.c_str(), g_committed->scratch.c_str()) != 0)
    abort();
}

TEST(CfCommit, ModeGoesThroughTheOpenFileAndAnotherFileAtTheScratchNameIsNotMoved) {
  kt::TempDir d, elsewhere;
  g_victim = elsewhere.file("victim");
  kt::write_file(g_victim, "victim\n");
  ASSERT_EQ(chmod(g_victim.c_str(), 0600), 0);
  kt::write_file(d.file("f.txt"), "old\n");
  ASSERT_EQ(chmod(d.file("f.txt").c_str(), 06777), 0);
  // a link put at the scratch name between its close and its rename: refused, nothing followed
  cf_file f;
  ASSERT_EQ(cf_open(&f, d.file("f.txt").c_str(), CF_OUTPUT), 0);
  fputs("new\n", f.fp);
  g_committed = &f;
  cf_hook.after_close = swap_for_victim;
  EXPECT_EQ(cf_commit(&f, CF_REMOVE), ESTALE);
  cf_hook.after_close = nullptr;
  EXPECT_TRUE(f.taken);
  // the link is another's, not the run's own file: it stays where it was put
  EXPECT_TRUE(std::filesystem::is_symlink(f.scratch));
  std::filesystem::remove(f.scratch);
  EXPECT_EQ(kt::read_file(g_victim), "victim\n");
  EXPECT_EQ(mode_of(g_victim), 0600u);
  EXPECT_EQ(kt::read_file(d.file("f.txt")), "old\n");
  EXPECT_EQ(mode_of(d.file("f.txt")), 06777u);
  // left alone, the commit copies the old file's permission bits, not its set-id and sticky bits
  cf_file g;
  ASSERT_EQ(cf_open(&g, d.file("f.txt").c_str(), CF_OUTPUT), 0);
  fputs("new\n", g.fp);
  EXPECT_EQ(cf_commit(&g, CF_REMOVE), 0);
  EXPECT_FALSE(g.taken);
  EXPECT_EQ(kt::read_file(d.file("f.txt")), "new\n");
  EXPECT_EQ(mode_of(d.file("f.txt")), 0777u);
}

// ---- the held table in a child process: the claim, the release and the end of a table -----------

// Names in `dir` that begin with "_kex" (scratch files).
std::vector<std::string> scratch_in(const std::string &dir) {
  std::vector<std::string> found;
  for (const auto &e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().rfind("_kex", 0) == 0) found.push_back(e.path().filename());
  return found;
}

// The name the hooks below act on, and the file a link there leads to.
std::string g_name, g_elsewhere;
// Puts a link to g_elsewhere in the place of g_name, as another user who may write the folder can.
void link_at_name() {
  const std::string link = g_name + ".link";
  if (symlink(g_elsewhere.c_str(), link.c_str()) != 0 || rename(link.c_str(), g_name.c_str()) != 0)
    abort();
}
// Puts a fifo in the place of g_name.
void fifo_at_name() {
  const std::string fifo = g_name + ".fifo";
  if (mkfifo(fifo.c_str(), 0666) != 0 || rename(fifo.c_str(), g_name.c_str()) != 0) abort();
}

// The table `name` claimed and written with one row, then committed, in this process (a child):
// the held table lives once per process.
void write_table(const std::string &name) {
  outfp = cf_hold_output(name.c_str());
  cf_claim_output(name.c_str(), "output file");
  outfp = cf_release_output(outfp);
  fputs("1 2\n", outfp);
  cf_close_table();
}

TEST(CfClaimDeathTest, AnOutputIsWrittenWhereItsClaimFoundItWhateverLinkComesLater) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child writes into the test's folder
  // a link put at the output's name after its claim, or before its move, leads nowhere: the
  // run's file of that name elsewhere stays, and the output lands at the name
  struct Case {
    const char *name;
    void (**hook)();
    bool table;
  } cases[] = {
      {"table, after the claim", &cf_hook.before_open, true},
      {"table, before the move", &cf_hook.before_move, true},
      {"output, after the claim", &cf_hook.before_open, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    kt::TempDir d, elsewhere;
    g_name = d.file("t.out");
    g_elsewhere = elsewhere.file("notes");
    kt::write_file(g_elsewhere, "the runner's notes\n");
    EXPECT_EXIT(
        {
          alarm(60);
          *c.hook = link_at_name;
          if (c.table) {
            write_table(g_name);
          } else {
            cf_claim_output(g_name.c_str(), "gnuplot file");
            cf_file f;
            if (cf_open(&f, g_name.c_str(), CF_OUTPUT) != 0) abort();
            fputs("1 2\n", f.fp);
            cf_commit(&f, CF_FATAL);
          }
          exit(0);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_EQ(kt::read_file(g_elsewhere), "the runner's notes\n");
    EXPECT_FALSE(std::filesystem::is_symlink(g_name));
    EXPECT_EQ(kt::read_file(g_name), "1 2\n");
    EXPECT_EQ(scratch_in(d.path()), std::vector<std::string>{});
  }
}

TEST(CfClaimDeathTest, AFifoMadeAtAnOutputAfterItsClaimIsRefusedWithoutAWait) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child writes into the test's folder
  // nothing reads the fifo: an open that waited for a reader would never end (the alarm ends it)
  for (const bool table : {true, false}) {
    SCOPED_TRACE(table ? "the table" : "another output");
    kt::TempDir d;
    g_name = d.file("t.out");
    EXPECT_EXIT(
        {
          alarm(20);
          cf_hook.before_open = fifo_at_name;
          if (table) write_table(g_name);
          cf_claim_output(g_name.c_str(), "gnuplot file");
          cf_file f;
          cf_open(&f, g_name.c_str(), CF_OUTPUT);
          exit(0);
        },
        testing::ExitedWithCode(1),
        "cannot open '.*/t.out': it is a fifo, and the output file must be a file or a device");
    struct stat st;
    ASSERT_EQ(lstat(g_name.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(scratch_in(d.path()), std::vector<std::string>{});
  }
}

// Writes another text into g_name in place: the file the table's claim saw is no longer there.
void write_in_place() {
  FILE *fp = fopen(g_name.c_str(), "w");
  if (!fp || fputs("another run's table, longer\n", fp) < 0 || fclose(fp) != 0) abort();
}
void raise_term() { raise(SIGTERM); }

TEST(CfSignalsDeathTest, TheCheckedExchangeOfAFailedRunsTableRunsToItsEndBeforeASignal) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child writes into the test's folder
  // The ending signals are blocked from before the exchange until what came out has its place: a
  // signal just after the exchange ends the run once the old table is removed, and one just
  // before an exchange back once the run's own table is back under its scratch name, where the
  // handler removes it. Neither leaves a scratch file, nor removes another's.
  struct Case {
    const char *name;
    bool changed;  // the table is written in place before the exchange: it goes back
    const char *left;
  } cases[] = {
      {"a signal after the exchange", false, "1 2\n#*** Error: stop\n"},
      {"a signal before the exchange back", true, "another run's table, longer\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    kt::TempDir d;
    g_name = d.file("t.out");
    kt::write_file(g_name, "an older table\n");
    EXPECT_EXIT(
        {
          alarm(60);
          cf_catch_signals();
          if (c.changed) {
            cf_hook.exchange.before = write_in_place;
            cf_hook.exchange.before_back = raise_term;
          } else {
            cf_hook.exchange.after = raise_term;
          }
          outfp = cf_hold_output(g_name.c_str());
          cf_claim_output(g_name.c_str(), "output file");
          outfp = cf_release_output(outfp);
          fputs("1 2\n", outfp);
          cf_note_results();
          fatal("stop");
        },
        testing::KilledBySignal(SIGTERM), "");
    EXPECT_EQ(kt::read_file(g_name), c.left);
    EXPECT_EQ(scratch_in(d.path()), std::vector<std::string>{});
  }
}

TEST(CfInputUnchanged, SizeTimeAndTheFileTheNameNames) {
  struct Case {
    const char *name;
    const char *change;  // "append", "rename", "touch" or nothing
    bool by_name, open_only;  // cf_input_unchanged with the name, and with null
  } cases[] = {
      {"untouched", "", true, true},
      {"a line appended in place", "append", false, false},
      {"a new file renamed over the name", "rename", false, true},
      {"written again with the same size", "touch", false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    kt::TempDir d;
    const std::string name = d.file("in.kex");
    kt::write_file(name, "r r1 1k a b\n");
    struct timespec old[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, name.c_str(), old, 0), 0);
    FILE *fp = fopen(name.c_str(), "r");
    ASSERT_NE(fp, nullptr);
    cf_note_input(fp, "input file", name.c_str());
    if (!strcmp(c.change, "append")) {
      FILE *a = fopen(name.c_str(), "a");
      fputs("r r2 1k a b\n", a);
      fclose(a);
    } else if (!strcmp(c.change, "rename")) {
      kt::write_file(d.file("new.kex"), "r r1 1k a b\n");
      ASSERT_EQ(rename(d.file("new.kex").c_str(), name.c_str()), 0);
    } else if (!strcmp(c.change, "touch")) {
      kt::write_file(name, "r r9 1k a b\n");
    }
    EXPECT_EQ(cf_input_unchanged(fp, name.c_str()), c.by_name);
    EXPECT_EQ(cf_input_unchanged(fp, nullptr), c.open_only);
    fclose(fp);
  }
}

TEST(CfCheckWritableDeathTest, OutputsThatCannotBeMadeAreRefusedWithTheReason) {
  kt::TempDir d;
  ASSERT_EQ(mkdir(d.file("sub").c_str(), 0755), 0);
  kt::write_file(d.file("sub/x.gnu"), "");
  struct Case {
    const char *name;
    std::string file, reason;
  } cases[] = {
      {"missing folder", d.file("nodir/x.gnu"), "No such file or directory"},
      {"name too long", d.file(std::string(256, 'n')), "File name too long"},
      {"a folder", d.file("sub"), "Is a directory"},
      {"folder is a file", d.file("sub/x.gnu/y"), "Not a directory"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(cf_check_writable(c.file.c_str(), true), testing::ExitedWithCode(1),
                "cannot open '.*': " + c.reason);
  }
  cf_check_writable(d.file("sub/x.gnu").c_str(), true);  // returns
  cf_check_writable(d.file("sub/new.gnu").c_str(), true);
}

TEST(CfCopy, BytesAndModeOrNothing) {
  kt::TempDir d;
  std::string bytes = "line\n";
  bytes += std::string(20000, '\0') + "end";  // more than one buffer, with zero bytes
  kt::write_file(d.file("src"), bytes);
  FILE *src = fopen(d.file("src").c_str(), "rb");
  ASSERT_NE(src, nullptr);
  fgetc(src);  // the copy starts from the beginning wherever the stream stands
  cf_file dst;
  ASSERT_EQ(cf_open(&dst, d.file("dst").c_str(), CF_EXACT), 0);
  EXPECT_EQ(cf_copy(src, &dst), 0);
  cf_give_mode(&dst, 0440);
  EXPECT_EQ(cf_commit(&dst, CF_REMOVE), 0);
  EXPECT_EQ(kt::read_file(d.file("dst")), bytes);
  EXPECT_EQ(mode_of(d.file("dst")), 0440u);
  // a directory in the way: refused, the directory and its file stay, nothing beside is left
  ASSERT_EQ(mkdir(d.file("dir").c_str(), 0755), 0);
  kt::write_file(d.file("dir/keep"), "keep");
  cf_file in_dir;
  ASSERT_EQ(cf_open(&in_dir, d.file("dir").c_str(), CF_EXACT), 0);
  EXPECT_EQ(cf_copy(src, &in_dir), 0);
  cf_give_mode(&in_dir, 0644);
  EXPECT_NE(cf_commit(&in_dir, CF_REMOVE), 0);
  EXPECT_EQ(kt::read_file(d.file("dir/keep")), "keep");
  fclose(src);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(d.path()),
                          std::filesystem::directory_iterator()),
            3);  // src, dst, dir
}

TEST(CfCloseDeathTest, FailedWriteIsFatalNamingTheFile) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        FILE *fp = fopen("/dev/full", "w");
        fputs("a result row\n", fp);
        cf_close(fp, "/dev/full");
      },
      testing::ExitedWithCode(1), "\\*\\*\\* Error: cannot write '/dev/full': No space left on device");
  // the file beside a device is the device itself, and its error is seen as well
  EXPECT_EXIT(
      {
        cf_file f;
        if (cf_open(&f, "/dev/full", CF_OUTPUT) == 0) {
          fputs("a plot command\n", f.fp);
          cf_commit(&f, CF_FATAL);
        }
      },
      testing::ExitedWithCode(1), "cannot write '/dev/full'");
}

}  // namespace
