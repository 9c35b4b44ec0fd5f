// The claim of the outputs before the fit: outputs that meet an input or each other, write-protected
// outputs, long names and missing folders, what the end of a run would refuse (other users' files
// in shared folders), a fifo at any output, a dangling link named as the table. A refused run
// changes no file.

#include "file_safety_util.h"

namespace {

using namespace fsafe;

// ---- outputs that meet an input or each other ---------------------------------------------------

TEST(OutputClash, RefusedBeforeAnyFileIsWritten) {
  // Model text for the two margin cases, whose expected messages name a margin file and a margin
  // plot file derived from the input's base name. The other cases use model(), with extra lines
  // where a case needs them.
  const std::string margin =
      "op u1 GENERIC in m out\nr rl 10k out gnd\nr rm 1 out m\nuinput in 0\nmargin u1 plot\n"
      "uoutput out\nfreq log 1k 1M 2\n";
  // One refusal: the files written into the run folder first, the arguments that follow the fixed
  // options, and a part of the standard error that must appear.
  struct Case {
    const char *name;
    std::map<std::string, std::string> files;
    std::vector<std::string> args;
    bool ini_here;  // kex.ini is in the run directory (TAVO_DIR)
    const char *message;
    // Only one case sets this. The text splits at the first '=', so "h.out=d.dat" makes h.out a
    // second name for d.dat. The expected message then names 'd.dat', which shows that the clash
    // is found by file identity, not by name. The file after '=' must already exist, or link fails
    // and the ASSERT stops the test.
    const char *hard_link = "";  // "link=file": link made as a hard link to file
  } cases[] = {
      {"gnuplot file named as the input", {{"keep.kex", model()}}, {"keep.kex", "keep.out", "keep.kex"},
       false, "gnuplot file 'keep.kex' is the same file as input file 'keep.kex'"},
      {"plot file from the base name is the input", {{"data.gnu", model()}}, {"data.gnu", "res.out"},
       false, "gnuplot file 'data.gnu' is the same file as input file 'data.gnu'"},
      {"result table and gnuplot file", {{"n.kex", model()}}, {"n.kex", "x.out", "x.out"}, false,
       "gnuplot file 'x.out' is the same file as output file 'x.out'"},
      {"result table named like the plot file", {{"n.kex", model()}}, {"n.kex", "n.gnu"}, false,
       "gnuplot file 'n.gnu' is the same file as output file 'n.gnu'"},
      {"result table is the data file", {{"t.kex", model()}}, {"t.kex", "d.dat"}, false,
       "output file 'd.dat' is the same file as data file 'd.dat'"},
      {"result table is a hard link to the data file", {{"t.kex", model()}}, {"t.kex", "h.out"},
       false, "output file 'h.out' is the same file as data file 'd.dat'", "h.out=d.dat"},
      {"result table is the settings file", {{"t.kex", model()}}, {"t.kex", "kex.ini"}, true,
       "output file 'kex.ini' is the same file as kex.ini"},
      {"margin file is the input", {{"t.m0", margin}}, {"t.m0", "x.out"}, false,
       "margin file 't.m0' is the same file as input file 't.m0'"},
      {"margin plot file is the input", {{"t.mgn", margin}}, {"t.mgn", "x.out"}, false,
       "margin plot file 't.mgn' is the same file as input file 't.mgn'"},
      {"vector-fit result is the input", {{"bestfit.dat", "vfit d.dat dbdeg abs 2 2\n"}},
       {"bestfit.dat", "x.out"}, false, "is the same file as input file 'bestfit.dat'"},
      {"lastbest file is the input", {{"t.tmp", model()}}, {"t.tmp", "x.out"}, false,
       "lastbest file 't.tmp' is the same file as input file 't.tmp'"},
      {"EAGLE script is the input", {{"t.kex", model("eagle t.kex\n")}}, {"t.kex", "x.out"}, false,
       "EAGLE script 't.kex' is the same file as input file 't.kex'"},
      {"IIR C file is the input", {{"t.kex", "iir 1k\na0 1\nb1 -0.5\nfreq lin 0 500 2\ncfile t.kex\n"}},
       {"t.kex", "x.out"}, false, "C file 't.kex' is the same file as input file 't.kex'"},
      {"noise-generator C file is the input",
       {{"t.kex", "pole 1k\nfactor 3\nfreq log 10 100k 10\nrndgen 1M t.kex\n"}}, {"t.kex", "x.out"},
       false, "noise-generator C file 't.kex' is the same file as input file 't.kex'"},
      {"rewrite target is the data file", {{"t.kex", model("rewrite d.dat\n")}}, {"t.kex", "x.out"},
       false, "rewrite file 'd.dat' is the same file as data file 'd.dat'"},
      {"saved copy is the input", {{"_saved.kex", model("rewrite same\n")}},
       {"_saved.kex", "x.out"}, false,
       "saved input file '_saved.kex' is the same file as input file '_saved.kex'"},
      {"picture named as the input", {{"t.kex", model("gnuterm png t.kex\n")}}, {"t.kex", "x.out"},
       false, "plot picture 't.kex' is the same file as input file 't.kex'"},
      {"picture named as the data file", {{"t.kex", model("gnuterm png d.dat\n")}},
       {"t.kex", "x.out"}, false, "plot picture 'd.dat' is the same file as data file 'd.dat'"},
      {"picture of the default terminal is the input", {{"t.png", model()}}, {"t.png", "x.out"},
       false, "plot picture 't.png' is the same file as input file 't.png'"},
  };
  // Each case gets a fresh RunDir, so one case's outputs or links cannot cause another case's
  // refusal.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RunDir d;
    for (const auto &[name, text] : c.files) kt::write_file(d.file(name), text);
    // The empty default makes this false for every case except the hard-link one.
    if (*c.hard_link) {
      const std::string l = c.hard_link, name = l.substr(0, l.find('=')), to = l.substr(l.find('=') + 1);
      ASSERT_EQ(link(d.file(to).c_str(), d.file(name).c_str()), 0);
    }
    std::map<std::string, std::string> env{{"TAVO_DIR", d.tavo.path()}};
    // The settings are copied into the run folder and TAVO_DIR points there. The table argument
    // 'kex.ini' then is the settings file itself, and not just a file with the same name.
    if (c.ini_here) {
      kt::write_file(d.file("kex.ini"), kt::read_file(d.tavo.file("kex.ini")));
      env["TAVO_DIR"] = d.dir.path();
    }
    // The snapshot is taken after all setup, including the hard link and the copied kex.ini. The
    // comparison after the run therefore shows only what the refused run itself made or changed.
    const auto before = snapshot(d.dir.path());
    std::vector<std::string> args{"-s", "1", "--noprogress"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const kt::RunResult r = kt::run_kex(args, d.dir.path(), env);
    // The message is matched as a substring. That is why the vector-fit case gives only the end of
    // its message.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(snapshot(d.dir.path()), before);
  }
}

// ---- write protection ----------------------------------------------------------------------------

TEST(WriteProtection, ReadOnlyOutputsAreRefusedForEveryOutput) {
  // kex without arguments ends with its usage and status 1, when it can run as nobody at all
  const kt::RunResult probe = kt::run_program(
      "/usr/bin/setpriv",
      {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", KEX_BINARY}, "/");
  // Status 1 means kex reached its usage text while running as nobody. Any other status, for
  // example where setpriv lacks the privilege to change user, skips the whole test.
  if (probe.status != 1)
    GTEST_SKIP() << "cannot run kex as the user nobody here (status " << probe.status
                 << "): " << probe.err;
  // The tail is appended to model(). The protect file is made read-only before the run and must be
  // the file named in the refusal.
  struct Case {
    const char *name, *tail, *protect;  // the read-only file, made before the run
  } cases[] = {
      {"result table", "", "x.out"},
      {"gnuplot file", "", "x.gnu"},
      {"rewrite file", "rewrite new.kex\n", "new.kex"},
      {"lastbest file", "", "t.tmp"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RunDir d;
    // a folder that everybody may write, the settings readable by all
    ASSERT_EQ(chmod(d.dir.path().c_str(), 0777), 0);
    ASSERT_EQ(chmod(d.tavo.path().c_str(), 0755), 0);
    kt::write_file(d.file("t.kex"), model(c.tail));
    kt::write_file(d.file(c.protect), "protected\n");
    // Mode 0444 removes write permission for everyone, and nobody is not the owner, so nobody
    // cannot change it back.
    ASSERT_EQ(chmod(d.file(c.protect).c_str(), 0444), 0);
    const auto before = snapshot(d.dir.path());
    // The same three arguments serve every case. The table is x.out and the gnuplot file x.gnu,
    // while t.tmp and new.kex come from the input and its rewrite line.
    const kt::RunResult r = kt::run_program(
        "/usr/bin/setpriv",
        {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", KEX_BINARY, "-s", "1",
         "--noprogress", "t.kex", "x.out", "x.gnu"},
        d.dir.path(), {{"TAVO_DIR", d.tavo.path()}});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(std::string("cannot open '") + c.protect + "': Permission denied"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(snapshot(d.dir.path()), before);
  }
}

// ---- outputs claimed before anything is written ------------------------------------------------

TEST(OutputClaim, LongNamesWorkAndAMissingFolderIsRefusedBeforeTheFit) {
  RunDir d;
  const std::string text = model("rewrite same\n");
  // names of 255 bytes, the longest a folder takes
  const std::string out = std::string(251, 'o') + ".out", gnu = std::string(251, 'g') + ".gnu";
  kt::write_file(d.file("t.kex"), text);
  kt::RunResult r = d.run({"t.kex", out, gnu});
  EXPECT_EQ(r.status, 0) << r.err;
  // 21 rows is the table that model() gives in every successful run of these tests.
  EXPECT_EQ(kt::table_rows(kt::read_file(d.file(out))).size(), 21u);
  EXPECT_NE(kt::read_file(d.file(gnu)).find("plot"), std::string::npos);
  // 'rewrite same' writes the fitted model back over t.kex, and expect_rewritten compares the
  // result with the original text.
  expect_rewritten(kt::read_file(d.file("t.kex")), text);

  // a path of 4,092 bytes to the gnuplot file: folders of 200 bytes, then the name
  std::string rel;
  // Folders of 200 bytes plus '/' are added while another 201 bytes would still leave at least 16
  // for the file name. Example: with a 20-byte run folder, rel grows to 20 folders of 201 bytes,
  // which is 4020.
  while (d.dir.path().size() + 1 + rel.size() + 201 + 16 < 4092) {
    rel += std::string(200, 'f') + "/";
    ASSERT_EQ(mkdir(d.file(rel).c_str(), 0755), 0);
  }
  // The name gets exactly enough 'p's for the whole path to reach 4092. In the example, 4092 - 20
  // - 1 - 4020 - 4 = 47, giving a name of 51 bytes.
  const std::string longgnu = rel + std::string(4092 - d.dir.path().size() - 1 - rel.size() - 4, 'p') + ".gnu";
  // This checks the arithmetic above against the real joined path, since the length of the run
  // folder differs from machine to machine.
  ASSERT_EQ(d.file(longgnu).size(), 4092u);
  kt::write_file(d.file("t.kex"), text);
  r = d.run({"t.kex", "y.out", d.file(longgnu)});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(kt::file_exists(d.file(longgnu)));
  // Writing through the deep path must leave nothing behind in its folder that leftovers()
  // reports.
  EXPECT_EQ(leftovers(d.file(rel)), std::vector<std::string>{});

  // a gnuplot file in a folder that does not exist: refused before the fit and the rewrite
  kt::write_file(d.file("t.kex"), text);
  // The earlier rewrite runs left a saved copy. Removing it means a backup made by the refused run
  // would show as a new file in the snapshot.
  std::filesystem::remove(d.file("_saved.kex"));
  const auto before = snapshot(d.dir.path());
  r = d.run({"t.kex", "z.out", "nodir/x.gnu"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot open 'nodir/x.gnu': No such file or directory"), std::string::npos)
      << r.err;
  // The word "Final" in standard output marks a fit that ran. Its absence shows the refusal came
  // before the fit.
  EXPECT_EQ(r.out.find("Final"), std::string::npos) << "the fit ran:\n" << r.out;
  EXPECT_EQ(snapshot(d.dir.path()), before);
}

// ---- refusals before the fit, other users' files -----------------------------------------------

TEST(OutputClaim, WhatTheEndWouldRefuseIsRefusedBeforeTheFit) {
  // The setup runs after t.kex is written and before any change of modes or owner, so files it
  // makes belong to the test's own user.
  struct Case {
    const char *name;
    bool as_nobody;  // in a sticky folder that everybody may write, t.kex nobody's
    std::function<void(RunDir &)> setup;
    std::vector<std::string> args;
    const char *message;
  } cases[] = {
      {"lock file is a symbolic link", false,
       [](RunDir &d) { symlink(d.file("elsewhere").c_str(), d.file("_saved.kex.lock").c_str()); },
       {"t.kex"}, "cannot use '_saved.kex.lock' as the lock file: it is a symbolic link"},
      {"lock file is a fifo", false,
       [](RunDir &d) { mkfifo(d.file("_saved.kex.lock").c_str(), 0666); }, {"t.kex"},
       "cannot use '_saved.kex.lock' as the lock file: it is a fifo"},
      {"lock file is a folder", false,
       [](RunDir &d) { mkdir(d.file("_saved.kex.lock").c_str(), 0755); }, {"t.kex"},
       "cannot use '_saved.kex.lock' as the lock file: it is a folder"},
      {"another user's backup in a sticky folder", true,
       [](RunDir &d) { kt::write_file(d.file("_saved.kex"), "root's backup\n"); }, {"t.kex"},
       "cannot open '_saved.kex': it belongs to another user in the sticky folder '.'"},
      {"another user's writable output in a sticky folder", true,
       [](RunDir &d) {
         // Written by the test process, x.gnu belongs to the test's user and not to nobody.
         kt::write_file(d.file("x.gnu"), "root's plot\n");
         // Mode 0666 lets nobody write x.gnu. The only ground left for a refusal is the rule about
         // other users' files in a sticky folder.
         chmod(d.file("x.gnu").c_str(), 0666);
       },
       {"t.kex", "x.out", "x.gnu"},
       "cannot open 'x.gnu': it belongs to another user in the sticky folder '.'"},
      {"output folder the user cannot write", true,
       [](RunDir &d) { mkdir(d.file("ro").c_str(), 0755); }, {"t.kex", "x.out", "ro/x.gnu"},
       "cannot open 'ro/x.gnu': no new file can be made in its folder 'ro': Permission denied"},
      {"writable table in a folder the user cannot write", true,
       [](RunDir &d) {
         // The folder ro belongs to the test's user with mode 0755, so nobody cannot create files
         // in it.
         mkdir(d.file("ro").c_str(), 0755);
         kt::write_file(d.file("ro/plain.out"), "an older table\n");
         // The table itself is writable by all, so the expected refusal shows that the folder is
         // checked even when the file could be opened.
         chmod(d.file("ro/plain.out").c_str(), 0666);
       },
       {"t.kex", "ro/plain.out"},
       "cannot open 'ro/plain.out': no new file can be made in its folder 'ro': Permission denied"},
  };
  // An empty result means runs as nobody are possible here. Otherwise it holds the reason they are
  // not.
  const std::string why_not = cannot_run_as_nobody();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Cases that need nobody are reported and passed over, so the cases run by the test's own user
    // still run. The skip at the end then marks the test as partly skipped.
    if (c.as_nobody && !why_not.empty()) {
      std::printf("skipped: %s (%s)\n", c.name, why_not.c_str());
      continue;
    }
    RunDir d;
    const std::string text = model("rewrite same\n");
    kt::write_file(d.file("t.kex"), text);
    c.setup(d);
    kt::RunResult r;
    if (c.as_nobody) {
      // World-writable with the sticky bit (01777). t.kex is handed to nobody so that it is the
      // running user's own input among files of another user.
      ASSERT_EQ(chmod(d.dir.path().c_str(), 01777), 0);
      ASSERT_EQ(chmod(d.tavo.path().c_str(), 0755), 0);
      ASSERT_EQ(chown(d.file("t.kex").c_str(), nobody()->pw_uid, nobody()->pw_gid), 0);
    }
    const auto before = snapshot(d.dir.path());
    // Cases that do not need nobody run as the test's user through RunDir.
    r = c.as_nobody ? run_as_nobody(c.args, d.dir.path(), d.tavo.path()) : d.run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("Final"), std::string::npos) << "the fit ran:\n" << r.out;
    const auto after = snapshot(d.dir.path());
    EXPECT_TRUE(after == before) << "files made or changed by the refused run";
    // The first check only says the snapshots differ. This loop names each file that is new or
    // changed, though a file the run removed shows only in the first check.
    for (const auto &[name, text] : after)
      EXPECT_TRUE(before.count(name) && before.at(name) == text) << "changed: " << name;
  }
  if (!why_not.empty()) GTEST_SKIP() << why_not;
}

TEST(OutputClaim, AnotherUsersFitLogIsNoReasonToRefuse) {
  // the fit log is appended in place, never replaced: a log that the user may not write ends the
  // fit with a warning, one that the user may write gets the line
  const std::string why_not = cannot_run_as_nobody();
  if (!why_not.empty()) GTEST_SKIP() << why_not;
  struct Case {
    const char *name;
    // Folder and log modes are applied after the log is written. The log stays owned by the test's
    // user, so for nobody it is another user's file.
    mode_t folder, log;
    bool writable;  // nobody may open the log for appending
  } cases[] = {
      {"0666 in a sticky folder", 01777, 0666, true},
      {"0644 in a shared folder", 0777, 0644, false},
      {"0644 in a sticky folder", 01777, 0644, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RunDir d;
    const std::string old_log = "root's earlier fit\n";
    kt::write_file(d.file("t.kex"), model());
    kt::write_file(d.file("tavofit.log"), old_log);
    ASSERT_EQ(chmod(d.file("tavofit.log").c_str(), c.log), 0);
    ASSERT_EQ(chmod(d.dir.path().c_str(), c.folder), 0);
    ASSERT_EQ(chmod(d.tavo.path().c_str(), 0755), 0);
    const kt::RunResult r = run_as_nobody({"t.kex"}, d.dir.path(), d.tavo.path());
    // All three cases succeed, since a log that cannot be opened only costs a warning.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(kt::table_rows(kt::read_file(d.file("t.out"))).size(), 21u);
    const std::string log = kt::read_file(d.file("tavofit.log"));
    const bool warned =
        r.err.find("** Couldn't open 'tavofit.log' with mode 'a'") != std::string::npos;
    // Some systems refuse even a writable log that belongs to another user in a sticky folder.
    // Then the warning branch below applies, and the log must stay exactly as it was.
    if (c.writable && !warned) {  // (a system that protects files in sticky folders warns)
      EXPECT_EQ(log.substr(0, old_log.size()), old_log);
      EXPECT_GT(log.size(), old_log.size());
    } else {
      EXPECT_TRUE(warned) << r.err;
      EXPECT_EQ(log, old_log);
    }
  }
}

// True when the watched run ends within `seconds`; else it is killed (false).
bool ends_within(Watched &run, int seconds) {
  // The loop polls every 10 ms, so seconds * 100 polls come to about the given time. For example,
  // 60 seconds means 6000 polls.
  for (int waited = 0; waited < seconds * 100; ++waited) {
    if (run.ended()) return true;
    usleep(10000);
  }
  // SIGKILL ends a run blocked on a fifo open, so the later wait() returns. The false return fails
  // the caller's expectation.
  kill(run.pid(), SIGKILL);
  return false;
}

TEST(OutputClaim, AFifoAsAnyOutputIsRefusedAndOneAsTheFitLogCostsTheLogLine) {
  // nothing reads the fifos: a run that opened one for writing and waited for a reader would
  // never end (the test kills it after a minute then)
  const std::string fifo_refused = "it is a fifo, and the output file must be a file or a device";
  // With cfile, the run writes a C file named t.c, which is the fifo in that case.
  const std::string iir = "iir 1k\na0 1\nb1 -0.5\nfreq lin 0 500 2\ncfile t.c\n";
  const std::string vfit = "vfit d.dat dbdeg abs 2 2\n";
  struct Case {
    const char *name, *fifo;
    std::string input;
    int status;
    std::string message;
  } cases[] = {
      {"result table", "t.out", model(), 1, "*** Error: cannot open 't.out': " + fifo_refused},
      {"result table, an error before the claim", "t.out", model("bad line\n"), 1,
       "*** Error: Line 'bad line '"},
      {"gnuplot file", "t.gnu", model(), 1, "cannot open 't.gnu': " + fifo_refused},
      {"lastbest file", "t.tmp", model(), 1, "cannot open 't.tmp': " + fifo_refused},
      {"C file of cfile", "t.c", iir, 1, "cannot open 't.c': " + fifo_refused},
      {"rewritten input", "t_f.kex", model("rewrite\n"), 1,
       "cannot open 't_f.kex': " + fifo_refused},
      {"vector-fit result", "bestfit.dat", vfit, 1, "cannot open 'bestfit.dat': " + fifo_refused},
      {"vector-fit input file", "t_vfit.kex", vfit, 1,
       "cannot open 't_vfit.kex': " + fifo_refused},
      {"fit log", "tavofit.log", model(), 0, "** Couldn't open 'tavofit.log' with mode 'a'"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RunDir d;
    kt::write_file(d.file("t.kex"), c.input);
    // The fifo exists before the snapshot, so an unchanged snapshot also shows that the fifo was
    // neither replaced nor removed.
    ASSERT_EQ(mkfifo(d.file(c.fifo).c_str(), 0644), 0);
    const auto before = snapshot(d.dir.path());
    // The run starts in the background so that a run blocked at the fifo can be bounded by
    // ends_within instead of hanging the test.
    Background run({"-s", "1", "--noprogress", "t.kex"}, d.dir.path(),
                   {{"TAVO_DIR", d.tavo.path()}});
    EXPECT_TRUE(ends_within(run, 60)) << "the run waits at the fifo";
    // wait() collects the status and output, whether the run ended by itself or was killed.
    const kt::RunResult r = run.wait();
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    struct stat st;
    // lstat checks the name itself, so a fifo that was renamed away and replaced by a file would
    // fail here.
    ASSERT_EQ(lstat(d.file(c.fifo).c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    // Only the fit-log case succeeds. Its table must be complete, while the refused cases must
    // leave the folder as it was.
    if (c.status == 0) {
      EXPECT_EQ(kt::table_rows(kt::read_file(d.file("t.out"))).size(), 21u);
    } else {
      EXPECT_EQ(snapshot(d.dir.path()), before);
    }
  }
}

// /dev/stdout as the table while standard output is a pipe: the name reaches the pipe through a
// link of /proc that no walk can hold open, and the refusal says what it is.
TEST(OutputClaim, StandardOutputAsTheTableIsRefusedAsAFifoWhenItIsAPipe) {
  RunDir d;
  kt::write_file(d.file("t.kex"), model());
  const auto before = snapshot(d.dir.path());
  // kex's standard output goes into a pipe to cat, and 2>&1 sends the error into the same pipe so
  // that it appears in r.out. echo prints kex's own status, because the status of a pipeline is
  // the status of cat.
  const kt::RunResult r = kt::run_program(
      "/bin/sh",
      {"sh", "-c",
       std::string("{ '") + KEX_BINARY +
           "' -s 1 --noprogress t.kex /dev/stdout 2>&1; echo \"status $?\"; } | cat"},
      d.dir.path(), {{"TAVO_DIR", d.tavo.path()}});
  EXPECT_NE(r.out.find("*** Error: cannot open '/dev/stdout': it is a fifo, and the output file "
                       "must be a file or a device"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("status 1"), std::string::npos) << r.out;
  // The refused run must not have made a file in the run folder, for example one named after
  // /dev/stdout.
  EXPECT_EQ(snapshot(d.dir.path()), before);
}

// ---- the result table as a link ----------------------------------------------------------------

TEST(ResultTable, ADanglingLinkStaysWhenTheRunIsRefusedAndLeadsToTheTableOtherwise) {
  RunDir d;
  ASSERT_EQ(mkdir(d.file("results").c_str(), 0755), 0);
  // The relative link t.out points into an empty results folder, so it dangles until a successful
  // run creates the target.
  ASSERT_EQ(symlink("results/run7.out", d.file("t.out").c_str()), 0);
  kt::write_file(d.file("t.kex"), model());
  // refused: the gnuplot file would replace the input
  kt::RunResult r = d.run({"t.kex", "t.out", "t.kex"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("is the same file as input file"), std::string::npos) << r.err;
  // The refusal must keep the link as it was and must not create its target.
  EXPECT_EQ(std::filesystem::read_symlink(d.file("t.out")), "results/run7.out");
  EXPECT_FALSE(kt::file_exists(d.file("results/run7.out")));
  // a good run writes the table where the link points
  r = d.run({"t.kex", "t.out"});
  EXPECT_EQ(r.status, 0) << r.err;
  // After the good run, t.out is still the same link, not a regular file put in its place, and the
  // table lies at the link's target.
  EXPECT_EQ(std::filesystem::read_symlink(d.file("t.out")), "results/run7.out");
  EXPECT_EQ(kt::table_rows(kt::read_file(d.file("results/run7.out"))).size(), 21u);
}

}  // namespace
