// Full disks: every file on a full device, a file system that fills during the run, a full
// temporary directory, a full disk during the backup and during the table's rows. The user's
// files stay byte for byte and no scratch file is left.

#include <sys/resource.h>

#include "file_safety_util.h"

namespace {

using namespace fsafe;

// ---- write errors -------------------------------------------------------------------------------

TEST(WriteError, EveryFileOnAFullDeviceEndsTheRunWithStatusOne) {
  struct Case {
    const char *name;
    std::vector<std::string> args;
    const char *tail, *ini;
    bool table_written;  // x.out holds the complete result table
  } cases[] = {
      {"result table", {"t.kex", "/dev/full", "g.gnu"}, "", "", false},
      {"gnuplot file", {"t.kex", "x.out", "/dev/full"}, "", "", true},
      {"EAGLE script", {"t.kex", "x.out"}, "eagle /dev/full\n", "", false},
      {"rewritten input", {"t.kex", "x.out"}, "rewrite /dev/full\n", "", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RunDir d(c.ini);
    const std::string text = model(c.tail);
    kt::write_file(d.file("t.kex"), text);
    const kt::RunResult r = d.run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot write '/dev/full'"), std::string::npos) << r.err;
    EXPECT_EQ(kt::read_file(d.file("t.kex")), text);
    if (c.table_written) {
      EXPECT_EQ(kt::table_rows(kt::read_file(d.file("x.out"))).size(), 21u);
    }
  }
}

TEST(WriteError, AFitLogThatCannotBeWrittenCostsItsLineNotTheRun) {
  // the log is only appended to: its line that cannot be written is a warning that names it,
  // and the run writes its table and replaces its input
  struct Case {
    const char *name, *ini;
    bool link;  // tavofit.log is a symbolic link to /dev/full
    const char *log;
  } cases[] = {{"logfilename /dev/full", "logfilename /dev/full\n", false, "/dev/full"},
               {"tavofit.log linked to /dev/full", "", true, "tavofit.log"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RunDir d(c.ini);
    const std::string text = model("rewrite same\n");
    kt::write_file(d.file("t.kex"), text);
    if (c.link) {
      ASSERT_EQ(symlink("/dev/full", d.file("tavofit.log").c_str()), 0);
    }
    const kt::RunResult r = d.run({"t.kex"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(std::string("** cannot write the fit log '") + c.log +
                         "' (No space left on device): this fit's line is not in it\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(kt::table_rows(kt::read_file(d.file("t.out"))).size(), 21u);
    expect_rewritten(kt::read_file(d.file("t.kex")), text);
    EXPECT_EQ(kt::read_file(d.file("_saved.kex")), text);
  }
}

TEST(WriteError, FileSystemThatFillsLeavesTheInputByteForByte) {
  struct Case {
    const char *name;
    bool input_in_fs;                // t.kex (rewrite same) and d.dat on the full file system
    const char *out_in_fs, *gnu_in_fs;  // result table and gnuplot file there
    const char *message;
  } cases[] = {
      {"rewrite of the input", true, "", "", "cannot write 't.kex': No space left on device"},
      {"result table", false, "t.out", "", "t.out': No space left on device"},
      {"gnuplot file", false, "", "t.gnu", "t.gnu': No space left on device"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RunDir d;
    d.add_settings("logfilename " + d.file("fit.log") + "\n");
    FullFs fs(d.file("fs"));
    if (!fs.mounted) GTEST_SKIP() << fs.why << " (needs root)";
    const std::string home = c.input_in_fs ? fs.path : d.dir.path();
    const std::string text = model(c.input_in_fs ? "rewrite same\n" : "");
    kt::write_file(home + "/t.kex", text);
    kt::write_file(home + "/d.dat", data_text());
    const std::string out = *c.out_in_fs ? fs.path + "/t.out" : d.file("x.out");
    const std::string gnu = *c.gnu_in_fs ? fs.path + "/t.gnu" : d.file("x.gnu");
    // the complete table of an earlier run: a run that fails before its rows leaves it
    const std::string earlier = "# an earlier run's complete table\n";
    if (c.input_in_fs) kt::write_file(out, earlier);
    fs.fill();
    const kt::RunResult r = d.run({"t.kex", out, gnu}, home);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(kt::read_file(home + "/t.kex"), text);
    if (c.input_in_fs) {
      EXPECT_EQ(kt::read_file(out), earlier);
    }
    for (const auto &e : std::filesystem::directory_iterator(fs.path))
      EXPECT_NE(e.path().extension(), ".part") << "half-written file left: " << e.path();
  }
}

// ---- a full temporary directory ----------------------------------------------------------------

// Shell commands that mount a small file system of `options` over /tmp in this mount namespace
// and mount back, from the old /tmp kept under `dir`, the folders of the sources and of kex that
// lie in /tmp (a checkout there), so that only the temporary files meet the small space.
std::string tmp_mount(const std::string &dir, const std::string &options) {
  std::vector<std::string> tops;
  for (const std::string &path : {std::string(KEX_SOURCE_DIR), std::string(KEX_BINARY)}) {
    if (path.rfind("/tmp/", 0) != 0) continue;
    const std::string top = path.substr(0, path.find('/', 5));
    if (std::find(tops.begin(), tops.end(), top) == tops.end()) tops.push_back(top);
  }
  std::string cmd = "mkdir -p '" + dir + "/old' && mount --bind /tmp '" + dir + "/old' && ";
  cmd += "mount -t tmpfs -o " + options + " tmpfs /tmp";
  for (const std::string &top : tops)
    cmd += " && mkdir '" + top + "' && mount --bind '" + dir + "/old" + top.substr(4) + "' '" + top + "'";
  return cmd;
}

TEST(TemporarySpace, FullTemporaryDirectoryEndsTheRunWithItsMessage) {
  // A private mount namespace with a 64 KiB file system over /tmp, filled up to `free` KiB: the
  // run directory lies outside /tmp, so that only the temporary files meet the full space.
  char tmpl[] = "/var/tmp/kexfull.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  kt::write_file(dir + "/kex.ini", kt::read_file(kt::quiet_tavo_dir() + "/kex.ini"));
  kt::write_file(dir + "/d.dat", data_text());
  kt::write_file(dir + "/t.kex", model());
  const kt::RunResult probe = kt::run_program(
      "/usr/bin/unshare", {"unshare", "-m", "--propagation", "private", "sh", "-c",
                           "mount -t tmpfs -o size=64k tmpfs /tmp"},
      dir);
  if (probe.status != 0) {
    std::filesystem::remove_all(dir);
    GTEST_SKIP() << "no private mount namespace with a tmpfs here: " << probe.err;
  }
  int failed = 0;
  for (int free = 0; free <= 12; ++free) {
    SCOPED_TRACE(std::to_string(free) + " KiB free");
    std::remove((dir + "/t.out").c_str());
    const std::string script = tmp_mount(dir, "size=64k") + " && head -c " +
                               std::to_string((64 - free) * 1024) +
                               " /dev/zero >/tmp/fill 2>/dev/null; exec \"$0\" -s 1 --noprogress t.kex";
    const kt::RunResult r = kt::run_program(
        "/usr/bin/unshare",
        {"unshare", "-m", "--propagation", "private", "sh", "-c", script, KEX_BINARY}, dir,
        {{"TAVO_DIR", dir}});
    const std::string table = kt::read_file(dir + "/t.out");
    if (r.status == 0) {
      // a complete table: the fit report's last words are there
      EXPECT_NE(table.find("#R1 ="), std::string::npos) << table;
      EXPECT_NE(table.find("Final"), std::string::npos) << table;
    } else {
      ++failed;
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find("cannot write a temporary file: is the temporary directory full?"),
                std::string::npos)
          << r.err;
    }
  }
  EXPECT_GT(failed, 0) << "the temporary directory never ran full";
  // no room for one more file: the first temporary file fails, with the system's reason, and
  // the result table that the run had just made goes again
  std::remove((dir + "/t.out").c_str());
  const kt::RunResult r = kt::run_program(
      "/usr/bin/unshare",
      {"unshare", "-m", "--propagation", "private", "sh", "-c",
       tmp_mount(dir, "size=64k,nr_inodes=16") + " && for i in $(seq 16); do touch /tmp/f$i; done "
       "2>/dev/null; exec \"$0\" -s 1 t.kex", KEX_BINARY},
      dir, {{"TAVO_DIR", dir}});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("kx.c cannot open tempfile: No space left on device"), std::string::npos)
      << r.err;
  EXPECT_FALSE(kt::file_exists(dir + "/t.out"));
  std::filesystem::remove_all(dir);
}

// ---- the older backup --------------------------------------------------------------------------

TEST(Backup, FullDiskDuringTheBackupKeepsTheOlderOneAndTheNewText) {
  RunDir d;
  FullFs fs(d.file("fs"));
  if (!fs.mounted) GTEST_SKIP() << fs.why << " (needs root)";
  // the run works in the full file system, where the backup goes; its input and outputs are
  // elsewhere
  d.add_settings("logfilename " + d.file("fit.log") + "\n");
  const std::string text = model("rewrite same\n");
  kt::write_file(d.file("t.kex"), text);
  kt::write_file(fs.path + "/d.dat", data_text());
  const std::string older = "an older backup, " + std::string(100, 'x') + "\n";
  kt::write_file(fs.path + "/_saved.kex", older);
  fs.fill();
  const kt::RunResult r = d.run({d.file("t.kex"), d.file("x.out"), d.file("x.gnu")}, fs.path);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot save the input file '" + d.file("t.kex") +
                       "' as '_saved.kex' (No space left on device): the input file and the "
                       "earlier '_saved.kex' are unchanged"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out.find("Original saved as"), std::string::npos) << r.out;
  EXPECT_EQ(kt::read_file(fs.path + "/_saved.kex"), older);
  EXPECT_EQ(kt::read_file(d.file("t.kex")), text);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.err, m, std::regex("the rewritten text is in '([^']*)'"))) << r.err;
  expect_rewritten(kt::read_file(m[1]), text);
  EXPECT_EQ(leftovers(fs.path), std::vector<std::string>{});
}

// ---- the rows of the table on a full disk ------------------------------------------------------

TEST(WriteError, FullDiskDuringTheRowsLeavesTheOldTable) {
  // a table of some 200 kB on a file system with 64 kB left: the rows meet the full disk, the
  // run ends with the system's reason and the old table stays as it was; a fit that replaces
  // its input leaves that as it was too, since the input is replaced only with the table
  for (const char *tail : {"", "rewrite same\n"}) {
    SCOPED_TRACE(tail);
    RunDir d;
    FullFs fs(d.file("fs"));
    if (!fs.mounted) GTEST_SKIP() << fs.why << " (needs root)";
    kt::write_file(fs.path + "/t.out", "an older table\n");
    {
      std::ofstream keep(fs.path + "/filler");
      keep << std::string(192 * 1024, 'x');
    }
    std::string text = model(tail);
    text.replace(text.find("freq log 10 100k 20"), 19, "freq log 10 100k 4000");
    kt::write_file(d.file("t.kex"), text);
    const kt::RunResult r = d.run({"t.kex", fs.path + "/t.out", d.file("t.gnu")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("t.out': No space left on device\n"), std::string::npos) << r.err;
    EXPECT_EQ(kt::read_file(fs.path + "/t.out"), "an older table\n");
    EXPECT_EQ(leftovers(fs.path), std::vector<std::string>{});
    EXPECT_EQ(kt::read_file(d.file("t.kex")), text);
    EXPECT_FALSE(kt::file_exists(d.file("_saved.kex")));
    EXPECT_EQ(scratch_files(d.dir.path()), std::vector<std::string>{});
  }
}

TEST(WriteError, FileSizeLimitDuringTheRowsLeavesTheOldTable) {
  // the same table under a file-size limit of 64 kB: with SIGXFSZ ignored the write fails with
  // its reason, else the signal ends the run; either way the old table stays
  struct Case {
    const char *name, *trap;
    int status;
    const char *message;
  } cases[] = {
      {"SIGXFSZ ignored", "trap '' XFSZ; ", 1, "t.out': File too large\n"},
      {"SIGXFSZ by default", "", 128 + SIGXFSZ, ""},
  };
  struct rlimit core, none;
  getrlimit(RLIMIT_CORE, &core);
  none = {0, core.rlim_max};
  setrlimit(RLIMIT_CORE, &none);  // no core file from the signal
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RunDir d;
    kt::write_file(d.file("t.out"), "an older table\n");
    std::string text = model();
    text.replace(text.find("freq log 10 100k 20"), 19, "freq log 10 100k 4000");
    kt::write_file(d.file("t.kex"), text);
    const kt::RunResult r = kt::run_program(
        "/bin/sh",
        {"sh", "-c", std::string(c.trap) + "ulimit -f 128; exec \"$0\" -s 1 --noprogress t.kex",
         KEX_BINARY},
        d.dir.path(), {{"TAVO_DIR", d.tavo.path()}});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(kt::read_file(d.file("t.out")), "an older table\n");
    EXPECT_EQ(scratch_files(d.dir.path()), std::vector<std::string>{});
  }
  setrlimit(RLIMIT_CORE, &core);
}

TEST(WriteError, LastLinesThatCannotBeWrittenAtALateErrorAreNamedInItsMessage) {
  // A pole in the right half-plane: the noise-generator step after the sweep writes a warning
  // into the table and stops the run. Under a file-size limit that the rows just fit (SIGXFSZ
  // ignored) the warning cannot be written: the old table stays and the message says why.
  RunDir d;
  kt::write_file(d.file("z.kex"), "pole -1k\nfactor 3\nfreq log 10 100k 10\nrndgen 20k\n");
  ASSERT_EQ(d.run({"z.kex"}).status, 1);
  const std::string whole = kt::read_file(d.file("z.out"));
  const std::string last = "#** writing C code to 'z_rndgen.c'\n"
                           "#*** Error: rndgen: pole 1 lies right of the imaginary axis: an unstable "
                           "model has no stationary noise\n";
  ASSERT_EQ(kt::table_rows(whole).size(), 11u);
  ASSERT_EQ(whole.substr(whole.size() - last.size()), last);
  kt::write_file(d.file("z.out"), "an older table\n");
  const kt::RunResult r = kt::run_program(
      "/usr/bin/python3",
      {"python3", "-c",
       "import os, resource, signal, sys\n"
       "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
       "n = int(sys.argv[1])\n"
       "resource.setrlimit(resource.RLIMIT_FSIZE, (n, n))\n"
       "os.execv(sys.argv[2], sys.argv[2:])\n",
       std::to_string(whole.size() - last.size()), KEX_BINARY, "-s", "1", "--noprogress", "z.kex"},
      d.dir.path(), {{"TAVO_DIR", d.tavo.path()}});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("an unstable model has no stationary noise; the output file 'z.out' could "
                       "not be written (File too large): it is left as it was\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(kt::read_file(d.file("z.out")), "an older table\n");
  EXPECT_EQ(scratch_files(d.dir.path()), std::vector<std::string>{});
}

}  // namespace
