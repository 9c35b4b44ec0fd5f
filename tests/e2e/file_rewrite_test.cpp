// Rewrites of the input under faults: targets that name the input by another path, a rewrite that
// cannot be completed, comment lines that begin like an instruction, links and fifos at old
// scratch names. Every check is on the files afterwards, byte for byte.

#include "file_safety_util.h"

namespace {

using namespace fsafe;

// ---- rewrite targets that are the input -----------------------------------------------------

TEST(RewriteTarget, InputNamedByAnyPathIsRewrittenInPlaceAndSaved) {
  struct Case {
    const char *name;
    std::string target;  // "$" stands for the run directory
    const char *link;    // "sym" or "hard": l.kex made as that link to t.kex
    unsigned mode;
  } cases[] = {
      {"same string", "t.kex", "", 0644},
      {"dot-slash form", "./t.kex", "", 0644},
      {"absolute path", "$/t.kex", "", 0644},
      {"symbolic link", "l.kex", "sym", 0644},
      {"hard link", "l.kex", "hard", 0644},
      {"same, read-only input", "same", "", 0444},
      {"absolute path, read-only input", "$/t.kex", "", 0440},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RunDir d;
    std::string target = c.target;
    if (target[0] == '$') target = d.dir.path() + target.substr(1);
    const std::string text = model("rewrite " + target + "\n");
    kt::write_file(d.file("t.kex"), text);
    if (!strcmp(c.link, "sym")) {
      ASSERT_EQ(symlink("t.kex", d.file("l.kex").c_str()), 0);
    }
    if (!strcmp(c.link, "hard")) {
      ASSERT_EQ(link(d.file("t.kex").c_str(), d.file("l.kex").c_str()), 0);
    }
    ASSERT_EQ(chmod(d.file("t.kex").c_str(), c.mode), 0);

    const kt::RunResult r = d.run({"t.kex"});
    if (geteuid() != 0 && !(c.mode & 0200)) {
      // an input the runner could not write is not replaced (root may write any file)
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find("is read-only (or another user's): not replaced"), std::string::npos)
          << r.err;
      EXPECT_EQ(kt::read_file(d.file("t.kex")), text);
      continue;
    }
    EXPECT_EQ(r.status, 0) << r.err;
    expect_rewritten(kt::read_file(d.file("t.kex")), text);
    EXPECT_EQ(mode_of(d.file("t.kex")), c.mode);
    EXPECT_EQ(kt::read_file(d.file("_saved.kex")), text);
    EXPECT_FALSE(kt::file_exists(d.file("_rewrite.tmp")));
    if (!strcmp(c.link, "sym")) {
      EXPECT_EQ(std::filesystem::read_symlink(d.file("l.kex")), "t.kex");
    }
    if (!strcmp(c.link, "hard")) {
      EXPECT_EQ(kt::read_file(d.file("l.kex")), text);
    }
    EXPECT_NE(r.out.find("Original saved as '_saved.kex'"), std::string::npos);
  }
}

// ---- rewrites that cannot be completed -------------------------------------------------------

TEST(RewriteTarget, FailureLeavesTheInputAsItWas) {
  struct Case {
    const char *name, *tail;
    bool saved_dir;  // a directory named "_saved.kex" with a file in it
    const char *message;
  } cases[] = {
      {"backup in the way of a folder", "rewrite same\n", true,
       "cannot open '_saved.kex': Is a directory"},
      {"new file on a full device", "rewrite /dev/full\n", false, "cannot write '/dev/full'"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RunDir d;
    const std::string text = model(c.tail);
    kt::write_file(d.file("t.kex"), text);
    if (c.saved_dir) {
      ASSERT_EQ(mkdir(d.file("_saved.kex").c_str(), 0755), 0);
      kt::write_file(d.file("_saved.kex/keep"), "keep\n");
    }
    const kt::RunResult r = d.run({"t.kex"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(kt::read_file(d.file("t.kex")), text);
    EXPECT_EQ(r.out.find("Original saved as"), std::string::npos) << r.out;
    if (c.saved_dir) {
      EXPECT_EQ(kt::read_file(d.file("_saved.kex/keep")), "keep\n");
    }
  }
}

// ---- comment strings of the settings ---------------------------------------------------------

TEST(RewriteTarget, CommentLinesThatBeginLikeAnInstructionAreCopied) {
  RunDir d("comment rem\ncomment ;\n");
  std::string text = model("rewrite new.kex\n");
  text.replace(0, 1, "rem");  // "rem RC divider"
  text += "  rem resistor note\n; a1 b2 coefficients\n";
  kt::write_file(d.file("t.kex"), text);
  const kt::RunResult r = d.run({"t.kex"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string out = kt::read_file(d.file("new.kex"));
  const std::string body = out.substr(out.find("Rewritten input file with fitted parameters\n#\n") +
                                      std::string("Rewritten input file with fitted parameters\n#\n").size());
  expect_rewritten(body, text);
  EXPECT_EQ(count_of(body, "rem RC divider\n"), 1);
  EXPECT_EQ(count_of(body, "  rem resistor note\n; a1 b2 coefficients\n"), 1);
}

// ---- links and fifos in the way of scratch files ------------------------------------------------

TEST(ScratchFile, LinksAndFifosOfOldScratchNamesAreNoTrap) {
  const char *names[] = {"_rewrite.tmp", "x.gnu.part", "_saved.kex.part", "t.tmp.part"};
  const char *kinds[] = {"symbolic link", "dangling link", "hard link", "fifo"};
  for (const char *name : names)
    for (const char *kind : kinds) {
      SCOPED_TRACE(std::string(kind) + " at " + name);
      RunDir d;
      kt::TempDir elsewhere;
      const std::string victim = elsewhere.file("victim"), absent = elsewhere.file("absent");
      kt::write_file(victim, "the victim's text\n");
      const std::string text = model("rewrite same\n");
      kt::write_file(d.file("t.kex"), text);
      kt::write_file(d.file("_saved.kex"), "an older backup\n");
      const std::string at = d.file(name);
      const int made = !strcmp(kind, "symbolic link") ? symlink(victim.c_str(), at.c_str())
                       : !strcmp(kind, "dangling link") ? symlink(absent.c_str(), at.c_str())
                       : !strcmp(kind, "hard link")     ? link(victim.c_str(), at.c_str())
                                                        : mkfifo(at.c_str(), 0644);
      ASSERT_EQ(made, 0);
      d.add_settings("printtime 0\n");  // the lastbest file t.tmp is written
      // a run that hangs on a fifo is stopped and counts as failed
      const kt::RunResult r = kt::run_program(
          "/usr/bin/timeout", {"timeout", "60", KEX_BINARY, "-s", "1", "--noprogress", "t.kex", "x.out", "x.gnu"},
          d.dir.path(), {{"TAVO_DIR", d.tavo.path()}});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(kt::read_file(victim), "the victim's text\n");
      EXPECT_FALSE(kt::file_exists(absent));
      struct stat st;
      ASSERT_EQ(lstat(d.file("t.kex").c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_nlink, 1u);
      expect_rewritten(kt::read_file(d.file("t.kex")), text);
      ASSERT_EQ(lstat(d.file("_saved.kex").c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(kt::read_file(d.file("_saved.kex")), text);
      ASSERT_EQ(lstat(d.file("x.gnu").c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_nlink, 1u);
    }
}

}  // namespace
