// The run set-up: refusals and warnings of combinations of requests, the default terminal and
// the electrical-rule check, each seen in a whole run.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_util.h"
#include "core/records.h"

namespace {

// Writes text as t.kex in a fresh temporary directory and runs kex -s 1 there, with TAVO_DIR
// pointing at tavo so that kex.ini is read from that folder; the quiet settings are the default.
kt::RunResult run(const std::string &text, const std::string &tavo = kt::quiet_tavo_dir()) {
  kt::TempDir dir;
  kt::write_file(dir.file("t.kex"), text);
  return kt::run_kex({"-s", "1", "t.kex"}, dir.path(), {{"TAVO_DIR", tavo}});
}

// A low-pass: a voltage input at in, 1k in series and 100n to ground. It names no output mode and
// no axis, so each case adds only what it needs.
const char *const RC = "uinput in\nr r1 1k in out\nc c1 100n out gnd\n";
// A logarithmic axis from 10 Hz to 1 kHz in 4 steps, which yields 5 rows.
const char *const AXIS = "freq log 10 1k 4\n";

TEST(Setup, RefusedCombinations) {
  struct Case {
    std::string text, error;
  } cases[] = {
      {std::string(RC) + "uoutput out\n", "missing 'freq' instruction"},
      {"r r1 1k in out\nc c1 100n out gnd\nuoutput out\n" + std::string(AXIS),
       "either 'uinput' or 'iinput' must be given"},
      {std::string(RC) + AXIS, "no output mode"},
      {std::string(RC) + "uoutput out:gdel in:gdel\n" + AXIS, "only one group delay supported at this time."},
      {"uinput in\nr r1 1k in m\nr r2 10k m out\nop u1 GENERIC gnd m out\nuoutput out\nopstab u1\n" +
           std::string(AXIS),
       "modes TF and OPSTAB not allowed together"},
      {std::string(AXIS), "the input file holds neither a circuit nor a pole-zero model"},
  };
  // Each case must end with status 1, and its message must stand between a newline before "***
  // Error: " and a newline after, so it is matched as a whole line.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    kt::RunResult r = run(c.text);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("\n*** Error: " + c.error + "\n"), std::string::npos) << r.err;
  }
}

TEST(Setup, DoubtfulCombinationsWarn) {
  struct Case {
    std::string outputs;
    std::vector<std::string> warnings;
  } cases[] = {
      {"uoutput out:db:abs\n", {"Plot of 'dB' together with 'Re', 'Im' or 'Abs' not recommended"}},
      {"uoutput out:re\n", {}},
      {"uoutput out:db:gdel\n", {"Plot of 'dB' together with 'gdel' or 'pdel' not recommended"}},
      {"uoutput out:gdel:pdel\n", {"*** phase delay not debugged, needs proper sign and phasetracking"}},
      {"uoutput out:db:pdel\n",
       {"Plot of 'dB' together with 'gdel' or 'pdel' not recommended",
        "*** phase delay not debugged, needs proper sign and phasetracking"}},
      {"uoutput out:db\nmaxinput\n",
       {"'maxinput' is plotted as absolute value, makes not much sense with dB values"}},
  };
  // Standard error is compared as a whole. The kex.ini path line of the quiet settings comes
  // first, then each listed warning in order, each prefixed with "** ". An empty list means no
  // warning at all.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.outputs);
    kt::RunResult r = run(std::string(RC) + c.outputs + AXIS);
    EXPECT_EQ(r.status, 0) << r.err;
    std::string want = "** Path to kex.ini is " + kt::quiet_tavo_dir() + "/kex.ini\n";
    for (const auto &w : c.warnings) want += "** " + w + "\n";
    EXPECT_EQ(r.err, want);
  }
}

TEST(Setup, OutputsWithoutTypesHaveNoColumn) {
  kt::TempDir dir;
  kt::write_file(dir.file("t.kex"), std::string(RC) + "uoutput out:re\nopdiff\nzin abs\n" + AXIS);
  kt::RunResult r = kt::run_kex({"-s", "1", "t.kex"}, dir.path(), {{"TAVO_DIR", kt::quiet_tavo_dir()}});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto rows = kt::table_rows(kt::read_file(dir.file("t.out")));
  // The 4-step axis gives 5 rows. Three columns are expected: the frequency, Re of out and |Zin|,
  // because opdiff names no type.
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].size(), 3u) << "frequency, Re U(out), |Zin|";
}

TEST(Setup, DefaultTerminalNamesItsPlotFiles) {
  kt::TempDir tavo;
  // The gnucommand "true %s" leaves the plot command doing nothing, while gnuterm and suffix
  // choose svg for the plot file.
  kt::write_file(tavo.file("kex.ini"), "gnucommand \"true %s\"\ngnuterm svg\nsuffix svg\nend\n");
  kt::TempDir dir;
  kt::write_file(dir.file("my.run.kex"), std::string(RC) + "uoutput out\n" + AXIS);
  kt::RunResult r = kt::run_kex({"-s", "1", "my.run.kex"}, dir.path(), {{"TAVO_DIR", tavo.path()}});
  ASSERT_EQ(r.status, 0) << r.err;
  // The plot file takes the input's name without ".kex", keeping the inner dot of my.run.
  EXPECT_NE(kt::read_file(dir.file("my.run.gnu")).find("set output 'my.run.svg'\n"), std::string::npos);
}

TEST(Setup, ElectricalRuleCheckNamesLooseNodes) {
  // r2 is the only component at stub, so only stub carries fewer than two currents; in and out
  // must stay unnamed.
  kt::RunResult r = run("uinput in\nr r1 1k in out\nc c1 100n out gnd\nr r2 1k out stub\nuoutput out\n" +
                        std::string(AXIS));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("** ** ERC Warning : node 'stub' less than 2 currents\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("node 'out' less"), std::string::npos);
  EXPECT_EQ(r.err.find("node 'in' less"), std::string::npos);
}

}  // namespace
