// Runs of one input side by side: the lock of a replaced input, a file system without flock,
// another user's lock file, an input that changes under a run, rewrites of one and of two inputs
// at once, two runs that write one table.

#include "file_safety_util.h"

namespace {

using namespace fsafe;

// ---- runs side by side -------------------------------------------------------------------------


// The model with `rewrite same`, made about 2 kB long by comment lines that name it.
std::string long_model(const std::string &name) {
  std::string text = "# model " + name + "\n";
  for (int i = 0; i < 40; ++i) text += "# note " + std::to_string(i) + " of the model " + name + " for the test\n";
  return text + model("rewrite same\n");
}

// The text that a run alone makes of input `text` (named `name`) with `rewrite same`.
std::string rewritten_alone(const std::string &name, const std::string &text) {
  RunDir d;
  kt::write_file(d.file(name), text);
  const kt::RunResult r = d.run({name});
  EXPECT_EQ(r.status, 0) << r.err;
  return kt::read_file(d.file(name));
}

// Runs the argument lists side by side in d and returns their results.
std::vector<kt::RunResult> run_side_by_side(RunDir &d, const std::vector<std::vector<std::string>> &runs) {
  std::vector<kt::RunResult> results(runs.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < runs.size(); ++i)
    threads.emplace_back([&, i]() { results[i] = d.run(runs[i]); });
  for (std::thread &t : threads) t.join();
  return results;
}

TEST(SideBySide, RewritesOfTwoInputsInOneFolderKeepEachInputsOwnText) {
  const std::string a = long_model("a"), b = long_model("b");
  const std::string new_a = rewritten_alone("a.kex", a), new_b = rewritten_alone("b.kex", b);
  expect_rewritten(new_a, a);
  expect_rewritten(new_b, b);
  ASSERT_NE(new_a, a);
  RunDir d;
  int a_last = 0, b_last = 0;
  for (int pair = 0; pair < 200; ++pair) {
    SCOPED_TRACE("pair " + std::to_string(pair));
    kt::write_file(d.file("a.kex"), a);
    kt::write_file(d.file("b.kex"), b);
    const auto r = run_side_by_side(d, {{"a.kex"}, {"b.kex"}});
    for (const kt::RunResult &x : r) {
      ASSERT_EQ(x.status, 0) << x.err;
      ASSERT_NE(x.out.find("Original saved as '_saved.kex'"), std::string::npos) << x.out;
    }
    ASSERT_EQ(kt::read_file(d.file("a.kex")), new_a);
    ASSERT_EQ(kt::read_file(d.file("b.kex")), new_b);
    // the backup is the original of the run that saved last, whole
    const std::string saved = kt::read_file(d.file("_saved.kex"));
    ASSERT_TRUE(saved == a || saved == b) << saved;
    (saved == a ? a_last : b_last)++;
    ASSERT_EQ(leftovers(d.dir.path()), std::vector<std::string>{});
  }
  std::printf("last backup: a %d times, b %d times\n", a_last, b_last);
}

TEST(SideBySide, RewritesOfOneInputAtOnceLoseNoText) {
  // Two runs of one input: a run that finds the input replaced by the other one after it read it
  // replaces nothing and keeps its text under the name its message gives; no text is lost.
  const std::string orig = long_model("t");
  const std::string once = rewritten_alone("t.kex", orig), twice = rewritten_alone("t.kex", once);
  expect_rewritten(once, orig);
  RunDir d;
  int refused = 0;
  for (int pair = 0; pair < 40; ++pair) {
    SCOPED_TRACE("pair " + std::to_string(pair));
    kt::write_file(d.file("t.kex"), orig);
    const auto r = run_side_by_side(d, {{"t.kex", "o1.out"}, {"t.kex", "o2.out"}});
    // what each run read shows in its listing: R1 starts at 1k in the original, at the fitted
    // 2.2k in a text that the other run had already rewritten
    std::vector<std::string> read_by_done;
    int done = 0;
    for (int i = 0; i < 2; ++i) {
      if (r[i].status == 0) {
        const std::string table = kt::read_file(d.file(i == 0 ? "o1.out" : "o2.out"));
        const bool read_orig = table.find("# 0 R1 min=100 max=100k start=1000\n") != std::string::npos;
        ASSERT_NE(read_orig, table.find("# 0 R1 min=100 max=100k start=2.2k\n") != std::string::npos);
        ++done;
        ASSERT_NE(r[i].out.find("Original saved as '_saved.kex'"), std::string::npos);
        read_by_done.push_back(read_orig ? orig : once);
        continue;
      }
      ++refused;
      ASSERT_EQ(r[i].status, 1) << r[i].err;
      std::smatch m;
      ASSERT_TRUE(std::regex_search(r[i].err, m,
                                    std::regex("the input file changed while the run was fitting: "
                                               "'t.kex' is left as it is now, this run's text is in '([^']*)'")))
          << r[i].err;
      const std::string kept = m[1];
      EXPECT_EQ(kt::read_file(kept), once) << "only a run that read the original finds it replaced";
      std::remove(kept.c_str());
    }
    ASSERT_GE(done, 1);
    ASSERT_FALSE(done == 2 && read_by_done[0] == orig && read_by_done[1] == orig)
        << "both runs read the original and both replaced the input: the first one's text is lost";
    const std::string now = kt::read_file(d.file("t.kex")), saved = kt::read_file(d.file("_saved.kex"));
    ASSERT_TRUE(now == once || now == twice);
    ASSERT_TRUE(saved == read_by_done[0] || saved == read_by_done.back())
        << "a backup that no run read:\n" << saved;
    ASSERT_EQ(leftovers(d.dir.path()), std::vector<std::string>{});
  }
  std::printf("runs that found the input replaced: %d\n", refused);
}

// ---- the lock of a replaced input ------------------------------------------------------------

TEST(Lock, ARunWaitsForTheLockBeforeItTouchesTheInput) {
  RunDir d;
  const std::string text = model("rewrite same\n");
  kt::write_file(d.file("t.kex"), text);
  ASSERT_EQ(chmod(d.file("t.kex").c_str(), 0640), 0);
  HeldLock lock(d.dir.path());
  ASSERT_GE(lock.fd, 0);
  Background run({"-s", "1", "--noprogress", "t.kex"}, d.dir.path(), {{"TAVO_DIR", d.tavo.path()}});
  ASSERT_TRUE(run.wait_until([&] { return run.waits_for_lock(); }))
      << "the run ended without waiting for the lock:\n" << run.wait().err;
  // while it waits: the input and the backup untouched, its scratch files readable by it alone
  EXPECT_EQ(kt::read_file(d.file("t.kex")), text);
  EXPECT_FALSE(kt::file_exists(d.file("_saved.kex")));
  const auto scratch = scratch_files(d.dir.path());
  EXPECT_FALSE(scratch.empty());
  for (const std::string &name : scratch) EXPECT_EQ(mode_of(d.file(name)), 0600u) << name;
  lock.release();
  const kt::RunResult r = run.wait();
  EXPECT_EQ(r.status, 0) << r.err;
  expect_rewritten(kt::read_file(d.file("t.kex")), text);
  EXPECT_EQ(kt::read_file(d.file("_saved.kex")), text);
  // a replaced file keeps its mode, a new one gets the mode of a plain create
  EXPECT_EQ(mode_of(d.file("t.kex")), 0640u);
  EXPECT_EQ(mode_of(d.file("t.out")), 0666u & ~current_umask());
  EXPECT_EQ(mode_of(d.file("t.gnu")), 0666u & ~current_umask());
  EXPECT_EQ(scratch_files(d.dir.path()), std::vector<std::string>{});
}

// ---- an input that changes under a run ---------------------------------------------------------

TEST(InputChanged, NothingIsReplacedAndTheRunsTextIsKept) {
  // The run stops at the end of its fit, where it opens the EAGLE script, a fifo; the test then
  // changes what the input's name names, and lets the run go on.
  struct Case {
    const char *name;
    bool link;  // t.kex is a symbolic link to a.kex
    std::function<void(RunDir &)> change;
    const char *now;  // the text t.kex names afterwards
  } cases[] = {
      {"an editor saves by rename", false,
       [](RunDir &d) {
         kt::write_file(d.file("t.kex.new"), "# the user's newer text\n");
         ASSERT_EQ(rename(d.file("t.kex.new").c_str(), d.file("t.kex").c_str()), 0);
       },
       "# the user's newer text\n"},
      {"the link is pointed at another variant", true,
       [](RunDir &d) {
         ASSERT_EQ(unlink(d.file("t.kex").c_str()), 0);
         ASSERT_EQ(symlink("b.kex", d.file("t.kex").c_str()), 0);
       },
       "# variant b\n"},
      {"a line is appended in place", false,
       [](RunDir &d) {
         std::ofstream f(d.file("t.kex"), std::ios::app);
         f << "r Rnew 1k out gnd\n";
       },
       "+r Rnew 1k out gnd\n"},
  };
  if (kt::read_file("/proc/self/wchan").empty()) GTEST_SKIP() << "no /proc/<pid>/wchan here";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RunDir d;
    const std::string text = model("rewrite same\neagle e.scr\n");
    kt::write_file(d.file(c.link ? "a.kex" : "t.kex"), text);
    kt::write_file(d.file("b.kex"), "# variant b\n");
    if (c.link) {
      ASSERT_EQ(symlink("a.kex", d.file("t.kex").c_str()), 0);
    }
    const StoppedTerminal term;
    ASSERT_FALSE(term.name.empty()) << "no terminal to stop the run at";
    ASSERT_EQ(symlink(term.name.c_str(), d.file("e.scr").c_str()), 0);
    Background run({"-s", "1", "--noprogress", "t.kex"}, d.dir.path(),
                   {{"TAVO_DIR", d.tavo.path()}});
    ASSERT_TRUE(run.wait_until([&] { return run.waits_at_terminal(); })) << run.wait().err;
    c.change(d);
    term.start();
    const kt::RunResult r = run.wait();
    EXPECT_EQ(r.status, 1) << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.err, m,
                                  std::regex("the input file changed while the run was fitting: "
                                             "'[^']*' is left as it is now, this run's text is in '([^']*)'")))
        << r.err;
    // made from what the run read; a line appended in place was read again and is copied
    std::string kept = kt::read_file(m[1]);
    if (*c.now == '+') {
      ASSERT_TRUE(kept.size() > strlen(c.now + 1) && kept.substr(kept.size() - strlen(c.now + 1)) == c.now + 1) << kept;
      kept.resize(kept.size() - strlen(c.now + 1));
    }
    expect_rewritten(kept, text);
    EXPECT_EQ(r.out.find("Original saved as"), std::string::npos) << r.out;
    const std::string now = *c.now == '+' ? text + (c.now + 1) : c.now;
    EXPECT_EQ(kt::read_file(d.file("t.kex")), now);
    EXPECT_FALSE(kt::file_exists(d.file("_saved.kex")));
    if (c.link) {
      EXPECT_EQ(kt::read_file(d.file("a.kex")), text);
      EXPECT_EQ(std::filesystem::read_symlink(d.file("t.kex")), "b.kex");
    }
    std::remove(std::string(m[1]).c_str());
    EXPECT_EQ(scratch_files(d.dir.path()), std::vector<std::string>{});
  }
}

// ---- other users' lock files -------------------------------------------------------------------

TEST(Lock, AnotherUsersLockFileLocksNobodyOut) {
  const std::string why_not = cannot_run_as_nobody();
  if (!why_not.empty()) GTEST_SKIP() << why_not;
  RunDir d;
  const std::string text = model("rewrite same\n");
  kt::write_file(d.file("t.kex"), text);
  kt::write_file(d.file("_saved.kex.lock"), "");  // root's, 0644 under the umask 022
  ASSERT_EQ(chmod(d.file("_saved.kex.lock").c_str(), 0644), 0);
  ASSERT_EQ(chmod(d.dir.path().c_str(), 01777), 0);
  ASSERT_EQ(chmod(d.tavo.path().c_str(), 0755), 0);
  ASSERT_EQ(chown(d.file("t.kex").c_str(), nobody()->pw_uid, nobody()->pw_gid), 0);
  const kt::RunResult r = run_as_nobody({"t.kex"}, d.dir.path(), d.tavo.path());
  EXPECT_EQ(r.status, 0) << r.err;
  expect_rewritten(kt::read_file(d.file("t.kex")), text);
  EXPECT_EQ(kt::read_file(d.file("_saved.kex")), text);
}

// ---- two runs of one table ----------------------------------------------------------------------

TEST(ResultTable, TwoRunsOfOneInputLeaveOneRunsWholeTable) {
  // two runs that write different tables (numbers with and without SI prefixes) into t.out
  const std::vector<std::string> a{"-s", "1", "--noprogress", "t.kex"},
      b{"-s", "1", "--noprogress", "-e", "t.kex"};
  RunDir d;
  kt::write_file(d.file("t.kex"), model());
  ASSERT_EQ(d.run({"t.kex"}).status, 0);
  const std::string alone_a = masked(kt::read_file(d.file("t.out")));
  ASSERT_EQ(kt::run_kex(b, d.dir.path(), {{"TAVO_DIR", d.tavo.path()}}).status, 0);
  const std::string alone_b = masked(kt::read_file(d.file("t.out")));
  ASSERT_NE(alone_a, alone_b);
  for (int pair = 0; pair < 20; ++pair) {
    SCOPED_TRACE("pair " + std::to_string(pair));
    kt::RunResult ra, rb;
    std::thread ta([&] { ra = kt::run_kex(a, d.dir.path(), {{"TAVO_DIR", d.tavo.path()}}); });
    std::thread tb([&] { rb = kt::run_kex(b, d.dir.path(), {{"TAVO_DIR", d.tavo.path()}}); });
    ta.join();
    tb.join();
    ASSERT_EQ(ra.status, 0) << ra.err;
    ASSERT_EQ(rb.status, 0) << rb.err;
    const std::string table = masked(kt::read_file(d.file("t.out")));
    ASSERT_TRUE(table == alone_a || table == alone_b) << table;
    ASSERT_EQ(scratch_files(d.dir.path()), std::vector<std::string>{});
  }
}

// ---- a refused run and the table of the run that replaced its input ----------------------------

TEST(ResultTable, ARefusedRunLeavesTheTableOfTheRunThatSucceeded) {
  // Run B of t.kex stops at the end of its fit, where it writes the EAGLE script to a terminal
  // whose output is stopped. Run A of
  // the same input from another folder rewrites t.kex and writes the table t.out meanwhile. B
  // then finds its input replaced and is refused: A's table stays whole. B made no rows, so that
  // it leaves any table with a text; its messages would go only where it found no table, and
  // there its message says why they do not.
  if (kt::read_file("/proc/self/wchan").empty()) GTEST_SKIP() << "no /proc/<pid>/wchan here";
  for (const bool older : {false, true}) {
    SCOPED_TRACE(older ? "an older table at the start" : "no table at the start");
    RunDir d;
    kt::TempDir other;
    kt::write_file(other.file("d.dat"), data_text());
    const std::string text = model("rewrite same\neagle e.scr\n");
    kt::write_file(d.file("t.kex"), text);
    if (older) kt::write_file(d.file("t.out"), "an older table\n");
    const StoppedTerminal term;
    ASSERT_FALSE(term.name.empty()) << "no terminal to stop the run at";
    ASSERT_EQ(symlink(term.name.c_str(), d.file("e.scr").c_str()), 0);
    Background b({"-s", "1", "--noprogress", "t.kex"}, d.dir.path(), {{"TAVO_DIR", d.tavo.path()}});
    ASSERT_TRUE(b.wait_until([&] { return b.waits_at_terminal(); })) << b.wait().err;
    const kt::RunResult a =
        kt::run_kex({"-s", "2", "--noprogress", d.file("t.kex"), d.file("t.out")}, other.path(),
                    {{"TAVO_DIR", d.tavo.path()}});
    ASSERT_EQ(a.status, 0) << a.err;
    const std::string table = kt::read_file(d.file("t.out"));
    ASSERT_NE(table.find("#R1 ="), std::string::npos) << table;
    term.start();
    const kt::RunResult r = b.wait();
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err.find("; the output file 't.out' was replaced by another run meanwhile: it is "
                         "left as it is, without this run's rows\n") != std::string::npos,
              !older)
        << r.err;
    EXPECT_EQ(kt::read_file(d.file("t.out")), table);
    std::smatch m;  // the refused run's text, kept under the name its message gives
    if (std::regex_search(r.err, m, std::regex("this run's text is in '([^']*)'")))
      std::remove(std::string(m[1]).c_str());
    EXPECT_EQ(scratch_files(d.dir.path()), std::vector<std::string>{});
  }
}

}  // namespace
