// Runs that stop: an early error with a file named as the table, a run that dies after its sweep,
// a late error after another run has replaced the table, closed standard streams and a standard
// output that cannot be written.

#include "file_safety_util.h"

namespace {

using namespace fsafe;

// ---- early errors ------------------------------------------------------------------------------

TEST(EarlyError, FilesNamedAsTheOutputStayAsTheyWere) {
  struct Case {
    const char *name;
    std::string text;     // of t.kex
    const char *output;   // "lib" for the op-amp library of the settings folder
    bool no_settings;     // TAVO_DIR names a folder without kex.ini
  } cases[] = {
      {"unknown instruction, data file", model("frobnicate 3\n"), "d.dat", false},
      {"no kex.ini, data file", model(), "d.dat", true},
      {"line for the preprocessor, data file", model("r1 a b $x\n"), "d.dat", false},
      {"unknown instruction, op-amp library", model("frobnicate 3\n"), "lib", false},
      {"line for the preprocessor, op-amp library", model("r1 a b $x\n"), "lib", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RunDir d("perlcommand /bin/true\n");
    kt::write_file(d.file("t.kex"), c.text);
    kt::TempDir empty;
    const std::string out = !strcmp(c.output, "lib") ? d.tavo.file("opamp.lib") : d.file(c.output);
    if (!kt::file_exists(out)) kt::write_file(out, "* a library\n");
    const std::string before = kt::read_file(out), tavo_before = kt::read_file(d.tavo.file("kex.ini"));
    const kt::RunResult r =
        kt::run_kex({"-s", "1", "--noprogress", "t.kex", out}, d.dir.path(),
                    {{"TAVO_DIR", c.no_settings ? empty.path() : d.tavo.path()}});
    // a fatal error before the outputs are checked, or the hand-over to the preprocessor
    const bool handed = std::string(c.name).find("preprocessor") != std::string::npos;
    EXPECT_EQ(r.status, handed ? 0 : 1) << r.err;
    EXPECT_EQ(kt::read_file(out), before);
    EXPECT_EQ(kt::read_file(d.file("t.kex")), c.text);
    EXPECT_EQ(kt::read_file(d.tavo.file("kex.ini")), tavo_before);
  }
}

// ---- an early error and an existing table ------------------------------------------------------

TEST(EarlyError, AnErrorBeforeTheClaimLeavesEveryFileWithATextAsItWas) {
  // Before the fit line is read nothing tells a table from a data file named as the table: an
  // existing file with a text stays byte for byte, a new or empty table gets the run's messages,
  // ended by the error line where there is one (a missing kex.ini ends the run with its warnings).
  RunDir good;
  kt::write_file(good.file("t.kex"), model());
  ASSERT_EQ(good.run({"t.kex"}).status, 0);
  const std::string table = kt::read_file(good.file("t.out"));
  ASSERT_EQ(kt::table_rows(table).size(), 21u);
  struct Case {
    const char *name;
    std::string text;                // of t.kex
    std::vector<std::string> args;   // options before t.kex and the table
    bool no_settings;                // TAVO_DIR names a folder without kex.ini
    const char *before;              // the table's text before the run; null: no table
    bool messages;                   // the table holds the run's messages afterwards
  } cases[] = {
      {"bad line before the fit line, a table kept as data", "frobnicate 3\n" + model(), {}, false,
       table.c_str(), false},
      {"no kex.ini, a table kept as data", model(), {}, true, table.c_str(), false},
      {"-c -d, a table kept as data", model(), {"-c", "-d"}, false, table.c_str(), false},
      {"bad line, a text of another program", "frobnicate 3\n" + model(), {}, false,
       "1 2 3\n", false},
      {"bad line, a new table", "frobnicate 3\n" + model(), {}, false, nullptr, true},
      {"bad line, an empty table", "frobnicate 3\n" + model(), {}, false, "", true},
      {"no kex.ini, a new table", model(), {}, true, nullptr, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RunDir d;
    kt::TempDir empty;
    kt::write_file(d.file("t.kex"), c.text);
    if (c.before) kt::write_file(d.file("m.out"), c.before);
    std::vector<std::string> args{"-s", "1", "--noprogress"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"t.kex", "m.out"});
    const kt::RunResult r =
        kt::run_kex(args, d.dir.path(),
                    {{"TAVO_DIR", c.no_settings ? empty.path() : d.tavo.path()}});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(kt::read_file(d.file("t.kex")), c.text);
    if (!c.messages) {
      EXPECT_EQ(kt::read_file(d.file("m.out")), c.before);
      continue;
    }
    // the run's warnings as "#" lines
    std::string warnings;
    for (const std::string &line : kt::split_lines(r.err))
      if (line.rfind("** ", 0) == 0) warnings += "#" + line + "\n";
    ASSERT_FALSE(warnings.empty()) << r.err;
    // a bad line ends the table with its error; a missing kex.ini only with its warnings
    const std::string error = error_line(r.err);
    if (!c.no_settings) {
      ASSERT_NE(error.find("frobnicate 3"), std::string::npos) << r.err;
    }
    EXPECT_EQ(kt::read_file(d.file("m.out")), warnings + error);
  }
}

// ---- a run that dies after its sweep -----------------------------------------------------------

TEST(ResultTable, RowsComputedBeforeALaterStepStopsTheRunAreInTheFile) {
  // a pole in the right half-plane: the noise-generator step after the sweep stops the run
  RunDir d;
  kt::write_file(d.file("z.kex"), "pole -1k\nfactor 3\nfreq log 10 100k 10\nrndgen 20k\n");
  const kt::RunResult r = d.run({"z.kex"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_FALSE(kt::file_exists(d.file("z_rndgen.c")));
  const std::string table = kt::read_file(d.file("z.out"));
  EXPECT_EQ(kt::table_rows(table).size(), 11u) << "status " << r.status << "\n" << r.err;
  // the table of a failed run never reads as a complete one: it ends with the error
  const std::string error = "#*** Error: rndgen: pole 1 lies right of the imaginary axis: an unstable "
                            "model has no stationary noise\n";
  ASSERT_EQ(error_line(r.err), error) << r.err;
  EXPECT_EQ(table.substr(table.size() - std::min(table.size(), error.size())), error);
}

// ---- closed standard streams ---------------------------------------------------------------------

TEST(StandardStreams, ClosedOnesLeaveTheTableClean) {
  for (const char *closed : {"<&- >&-", ">&-", "<&- >&- 2>&-"}) {
    SCOPED_TRACE(closed);
    RunDir d;
    kt::write_file(d.file("t.kex"), model());
    const kt::RunResult r = kt::run_program(
        "/bin/sh",
        {"sh", "-c", std::string("exec \"$0\" -s 1 --noprogress t.kex ") + closed, KEX_BINARY},
        d.dir.path(), {{"TAVO_DIR", d.tavo.path()}});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string table = kt::read_file(d.file("t.out"));
    EXPECT_EQ(kt::table_rows(table).size(), 21u);
    for (const std::string &line : kt::split_lines(table)) {
      if (line.empty() || line[0] == '#') continue;
      EXPECT_TRUE(line.find_first_not_of("0123456789.e+- ") == std::string::npos)
          << "not a row of numbers: " << line;
    }
  }
}

// ---- a standard output that cannot be written ---------------------------------------------------

TEST(StandardStreams, StandardOutputThatCannotBeWrittenEndsWithStatusOne) {
  RunDir d;
  kt::write_file(d.file("t.kex"), model());
  const kt::RunResult r = kt::run_program(
      "/bin/sh", {"sh", "-c", "exec \"$0\" -s 1 t.kex >/dev/full", KEX_BINARY}, d.dir.path(),
      {{"TAVO_DIR", d.tavo.path()}});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot write standard output: No space left on device"), std::string::npos)
      << r.err;
}

}  // namespace
