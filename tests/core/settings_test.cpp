// The settings record: defaults, the reading of kex.ini and its search along TAVO_DIR.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/messages.h"
#include "core/settings.h"
#include "test_util.h"
#include "core/numbers.h"
#include "core/records.h"

namespace {

// Writes `text` as kex.ini into a fresh directory named by TAVO_DIR, reads it and returns what
// went to standard error, less the line that names the path found.
class Init : public ::testing::Test {
protected:
  kt::TempDir dir;
  std::string load(const std::string &text) {
    kt::write_file(dir.file("kex.ini"), text);
    setenv("TAVO_DIR", dir.path().c_str(), 1);
    testing::internal::CaptureStderr();
    read_init();
    std::string err = testing::internal::GetCapturedStderr();
    const std::string path = "** Path to kex.ini is " + dir.file("kex.ini") + "\n";
    EXPECT_EQ(err.rfind(path, 0), 0u) << err;
    if (err.rfind(path, 0) == 0) err.erase(0, path.size());
    return err;
  }
  // A kex.ini line whose value lies outside its key's range (`allowed`): read here, it warns (the
  // caller checks that the setting kept its default); a whole run of `input` (files: name and
  // text) with `flags` under that kex.ini gives the same warning and ends with status 0.
  void expect_refused(const std::string &line, const std::string &allowed,
                      const std::string &input,
                      const std::vector<std::pair<std::string, std::string>> &files,
                      const std::vector<std::string> &flags) {
    const std::string warning = "** Init file KEX.INI: value out of range in line '" + line +
                                "' (must be " + allowed + "), default used\n";
    EXPECT_EQ(load(line + "\n"), warning);
    kt::write_file(dir.file("kex.ini"), "gnucommand \"true %s\"\n" + line + "\n");
    for (const auto &f : files) kt::write_file(dir.file(f.first), f.second);
    kt::write_file(dir.file("t.kex"), input);
    std::vector<std::string> args = {"-s", "1"};
    args.insert(args.end(), flags.begin(), flags.end());
    args.push_back("t.kex");
    const kt::RunResult r = kt::run_kex(args, dir.path(), {{"TAVO_DIR", dir.path()}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(warning), std::string::npos) << r.err;
    last_err = r.err;
  }
  std::string last_err;  // standard error of the last run of expect_refused
  void SetUp() override { outfp = nullptr; }
  void TearDown() override { unsetenv("TAVO_DIR"); }
};

// A fit of one resistor to three points of an RC low-pass, and its data file.
const char *const FIT_INPUT = "uinput in\nr R1 1k in out\nc C1 100n out gnd\nuoutput out\n"
                              "param R1 100 100k\nfit d.dat dbdeg abs\nfreq log 10 10k 3\n";
const char *const FIT_DATA = "100 -0.0017 -3.6\n1000 -1.44 -32.1\n10000 -16.1 -80.9\n";

TEST_F(Init, CommentsAndEmptyLinesLeaveEveryDefault) {
  EXPECT_EQ(load("# nothing here\n\n   \t# indented comment\n\r\n"), "");
  struct Case {
    const char *key;
    double value, def;
  } cases[] = {
      {"pstep", in.pstep, 0.5},          {"eqsmall", in.eqsmall, 1e-13},
      {"temperature", in.temperature, 25}, {"punish_beta", in.punish_beta, 0.1},
      {"deriv_h", in.deriv_h, 3e-6},     {"sim_endtol", in.sim_endtol, 5e-7},
      {"mar_lammax", in.mar_lammax, 1e5}, {"spa_reorder", in.spa_reorder, 10},
      {"dsa_len", (double)in.dsa_len, 6}, {"crs_maxo2", (double)in.crs_maxo2, 200},
      {"cobyla_maxfun", (double)in.cobyla_maxfun, 10000},
      {"marg_fmax", in.marg_fmax, 1e11}, {"marg_endgain", in.marg_endgain, -20},
      {"marg_allocsize", (double)in.marg_allocsize, 100},
      {"c0805_rb", in.c0805_rb, -12.6},  {"pt", (double)in.pt, 1},
      {"xextra", in.xextra, 0.05},       {"rnd_mpf_prec", (double)in.rnd_mpf_prec, 2048},
      {"rnd_gaussj_small", in.rnd_gaussj_small, 1e-300},
      {"rnd_mathprec", (double)in.rnd_mathprec, 40},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(c.value, c.def);
  }
  EXPECT_EQ(in.gnucommand, "gnuplot %s");
  EXPECT_EQ(in.perlcommand, "perl");
  EXPECT_EQ(in.kexperl, "pkex");
  EXPECT_EQ(in.oplibname, "opamp.lib");
  EXPECT_EQ(in.logfilename, "tavofit.log");
  EXPECT_EQ(in.ncomment, 1);
  EXPECT_STREQ(in.comment[0], "#");
  EXPECT_EQ(in.ngnuterm, 0);
}

TEST_F(Init, KeyRunOnIntoMoreLettersStillMatches) {
  EXPECT_EQ(load("pstep1\n"), "");
  EXPECT_EQ(in.pstep, 1);
}

TEST_F(Init, ValuesOfTheKeyTestOrder) {
  EXPECT_EQ(load("PSTEP 1\ntemperature 27 # lab\ndsa_len 7.9\nps 2\nmarg_f0 10m\n"
                 "  Eval_Small\t2k\n"),
            "");
  EXPECT_EQ(in.pstep, 1);
  EXPECT_EQ(in.temperature, 27);
  EXPECT_EQ(in.dsa_len, 7);
  EXPECT_EQ(in.ps, 2);
  EXPECT_EQ(in.marg_f0, 0.01);
  EXPECT_EQ(in.eval_small, 2000);
}

TEST_F(Init, UnreadableValuesKeepTheirDefaults) {
  struct Case {
    const char *line;
    std::string warnings;
  } cases[] = {
      {"pstep=1",
       "** atod: couldn't read number from '=1' (in 'Init filepstep=1')\n"
       "** Init file KEX.INI: Couldn't read number from\n'pstep=1'\nDefault used\n"},
      {"dsa_len x", "** Init file KEX.INI: Couldn't read integer from\n'dsa_len x'\nDefault used\n"},
      {"dsa_len 99999999999",
       "** Init file KEX.INI: Couldn't read integer from\n'dsa_len 99999999999'\nDefault used\n"},
      {"punish_beta 0",
       "** Init file KEX.INI: Couldn't read number from\n'punish_beta 0'\nDefault used\n"},
      {"punish_beta -1",
       "** Init file KEX.INI: Couldn't read number from\n'punish_beta -1'\nDefault used\n"},
      {"frobnicate 1", "** Init file KEX.INI: input line 'frobnicate 1': missing keyword\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(load(std::string(c.line) + "\n"), c.warnings);
    EXPECT_EQ(in.pstep, 0.5);
    EXPECT_EQ(in.dsa_len, 6);
    EXPECT_EQ(in.punish_beta, 0.1);
  }
}

TEST_F(Init, ValuesNoComputationCanUseKeepTheirDefaults) {
  struct Case {
    const char *line;
    const char *allowed;
    const void *field;
    double def;
    bool isint;
  } cases[] = {
      {"mar_lammin 0", "above 0", &in.mar_lammin, 1e-5, false},
      {"mar_lammin -1", "above 0", &in.mar_lammin, 1e-5, false},
      {"mar_lammax 0", "above 0", &in.mar_lammax, 1e5, false},
      {"deriv_h 0", "above 0 and at most 0.1", &in.deriv_h, 3e-6, false},
      {"sim_startlen 1e308", "above 0 and at most 10", &in.sim_startlen, 0.4, false},
      {"sim_lenfact 0", "above 1 and at most 1e6", &in.sim_lenfact, 3.3, false},
      {"sim_tolfact 1", "above 1 and at most 1e6", &in.sim_tolfact, 8, false},
      {"rnd_mpf_digits -1", "from 0 to 20000", &in.rnd_mpf_digits, 80, true},
      {"rnd_mpf_prec 1000000000", "from 1 to 65536", &in.rnd_mpf_prec, 2048, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(load(std::string(c.line) + "\n"),
              std::string("** Init file KEX.INI: value out of range in line '") + c.line +
                  "' (must be " + c.allowed + "), default used\n");
    const double v = c.isint ? *static_cast<const int *>(c.field)
                             : *static_cast<const double *>(c.field);
    EXPECT_EQ(v, c.def);
  }
  // values inside the ranges are taken
  EXPECT_EQ(load("mar_lammin 1e-3\nmar_lammax 1e3\nrnd_mpf_digits 0\nsim_lenfact 1.5\n"), "");
  EXPECT_EQ(in.mar_lammin, 1e-3);
  EXPECT_EQ(in.mar_lammax, 1e3);
  EXPECT_EQ(in.rnd_mpf_digits, 0);
  EXPECT_EQ(in.sim_lenfact, 1.5);
  // the lambda range must not be empty
  EXPECT_EQ(load("mar_lammin 10\nmar_lammax 1\n"),
            "** Init file KEX.INI: mar_lammin must be below mar_lammax, defaults used\n");
  EXPECT_EQ(in.mar_lammin, 1e-5);
  EXPECT_EQ(in.mar_lammax, 1e5);
}

// Population sizes that the annealing and the random search cannot work with are refused when
// the init file is read, so that a fit with these optimisers runs on the defaults.
TEST_F(Init, PopulationSizesOutsideTheirRangeKeepTheirDefaults) {
  struct Case {
    const char *line, *allowed, *flag;
    const int *field;
    int def;
  } cases[] = {
      {"crs_len 1", "from 2 to 1000000", "-c", &in.crs_len, 10},
      {"crs_len 2000000000", "from 2 to 1000000", "-c", &in.crs_len, 10},
      {"dsa_len 0", "from 1 to 1000000", "-d", &in.dsa_len, 6},
      {"dsa_floatavg 0", "from 1 to 1000000", "-d", &in.dsa_floatavg, 8},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    expect_refused(c.line, c.allowed, FIT_INPUT, {{"d.dat", FIT_DATA}}, {c.flag});
    EXPECT_EQ(*c.field, c.def);  // read by the last load, before the run
  }
}

// The Marquardt steps of a fit repeat while each gains at least mar_reptol; a value of 0 or less
// would repeat them for ever once the fit has converged, and is refused.
TEST_F(Init, MarquardtRepetitionNeedsAPositiveGain) {
  for (const char *line : {"mar_reptol 0", "mar_reptol -1"}) {
    SCOPED_TRACE(line);
    expect_refused(line, "above 0", FIT_INPUT, {{"d.dat", FIT_DATA}}, {});
    EXPECT_EQ(in.mar_reptol, 0.001);
  }
}

// The step control of the phase-margin search redoes a step while the phase or gain change
// exceeds its limit divided by the safety factor: limits of 0 or less, or a factor outside 0 to
// 1, would redo it for ever, and are refused.
TEST_F(Init, MarginStepControlNeedsPositiveLimits) {
  struct Case {
    const char *line, *allowed;
    const double *field;
    double def;
  } cases[] = {
      {"marg_dphi 0", "above 0", &in.marg_dphi, 5},
      {"marg_ddb -1", "above 0", &in.marg_ddb, 2},
      {"marg_maxstep 0", "above 0", &in.marg_maxstep, 0.3},
      {"marg_safety 1.01", "from 0 to 1", &in.marg_safety, 0.8},
      {"marg_safety -1", "from 0 to 1", &in.marg_safety, 0.8},
  };
  const std::string input = "uinput in\nr r1 1k in m\nr r2 10k m out\nc c1 10p m out\n"
                            "op u1 OP1 gnd m out\nuoutput out\nmargin u1\nfreq log 10 10M 5\n";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    expect_refused(c.line, c.allowed, input, {{"opamp.lib", "name = OP1\na0 = 1e5\ngbw = 1M\n"}},
                   {});
    EXPECT_EQ(*c.field, c.def);
    EXPECT_NE(last_err.find("** op-amp u1 phase margin"), std::string::npos) << last_err;
  }
}

TEST_F(Init, StringValues) {
  struct Case {
    const char *line;
    std::string value, warnings;
  } cases[] = {
      {"gnucommand gnuplot -persist %s", "gnuplot -persist %s", ""},
      {"gnucommand 'gnuplot %s' # x", "gnuplot %s", ""},
      {"gnucommand \"gnuplot 'a' %s\" tail", "gnuplot 'a' %s", ""},
      {"gnucommand gnuplot %s   # kept", "gnuplot %s   # kept", ""},
      {"gnucommand \"gnuplot %s", "gnuplot %s",
       "** Init file KEX.INI: unmatched quote (\") in line 'gnucommand \"gnuplot %s'\n"},
      {"gnucommand 'gnuplot %s", "gnuplot %s",
       "** Init file KEX.INI: unmatched quote (') in line 'gnucommand 'gnuplot %s'\n"},
      {"gnucommand   ", "", "** Init file KEX.INI: emtpy string in line 'gnucommand   '\n"},
      {"gnucommand \"a\"\r\ngnucommand b", "b", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(load(std::string(c.line) + "\n"), c.warnings);
    EXPECT_EQ(in.gnucommand, c.value);
  }
}

TEST_F(Init, CommentStrings) {
  EXPECT_EQ(load("comment //\ncomment \";\"\n"), "");
  ASSERT_EQ(in.ncomment, 3);
  EXPECT_STREQ(in.comment[0], "#");
  EXPECT_STREQ(in.comment[1], "//");
  EXPECT_STREQ(in.comment[2], ";");
}

TEST_F(Init, TerminalBlocks) {
  EXPECT_EQ(load("gnuterm eps\n  set terminal postscript eps\n  set size 0.5 # half\nEND\n"
                 "gnuterm png\nset terminal png\n  suffix  png\nendless\n"
                 "gnuterm wxt\nend\n"),
            "");
  ASSERT_EQ(in.ngnuterm, 3);
  EXPECT_STREQ(in.gnuterm[0].name, "eps");
  EXPECT_EQ(in.gnuterm[0].file, 1);
  EXPECT_STREQ(in.gnuterm[0].suffix, "ps");
  EXPECT_STREQ(in.gnuterm[0].commands, "set terminal postscript eps\nset size 0.5 # half\n");
  EXPECT_STREQ(in.gnuterm[1].name, "png");
  EXPECT_EQ(in.gnuterm[1].file, 1);
  EXPECT_STREQ(in.gnuterm[1].suffix, "png");
  EXPECT_STREQ(in.gnuterm[1].commands, "set terminal png\n");
  EXPECT_STREQ(in.gnuterm[2].name, "wxt");
  EXPECT_EQ(in.gnuterm[2].file, 0);
  EXPECT_EQ(in.gnuterm[2].suffix, nullptr);
  EXPECT_EQ(in.gnuterm[2].commands, nullptr);
}

TEST_F(Init, TerminalBlockWithoutEndTakesTheRest) {
  EXPECT_EQ(load("gnuterm x11\nset a\npstep 2\n"), "** Init file KEX.INI: Gnuterm: 'END' missing\n");
  ASSERT_EQ(in.ngnuterm, 1);
  EXPECT_STREQ(in.gnuterm[0].commands, "set a\npstep 2\n");
  EXPECT_EQ(in.pstep, 0.5);
}

TEST_F(Init, FatalLines) {
  std::string eleven;
  for (int i = 0; i < 10; ++i) eleven += "comment c" + std::to_string(i) + "\n";
  std::string terms;
  for (int i = 0; i < 11; ++i) terms += "gnuterm t" + std::to_string(i) + "\nend\n";
  struct Case {
    std::string text, message;
  } cases[] = {
      {eleven, "reading init file: too many COMMENT lines"},
      {"comment ''\n", "line 'comment ''': COMMENT with zero length"},
      {terms, "Too many gnuplot terminals"},
      {"gnuterm   # x\n", "gnuplot terminal name expected in '# x'"},
      {"gnuterm\n", "gnuplot terminal name expected in ''"},
      {"gnuterm png\nsuffix   \nend\n", "gnuplot suffix expected in ''"},
      {"gnuterm png\nsuffix\nend\n", "gnuplot suffix expected in ''"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.message);
    kt::write_file(dir.file("kex.ini"), c.text);
    setenv("TAVO_DIR", dir.path().c_str(), 1);
    EXPECT_EXIT(read_init(), testing::ExitedWithCode(1), "\\*\\*\\* Error: " + kt::regex_escape(c.message) + "\n$");
  }
}

// ---- search along TAVO_DIR ------------------------------------------------------------------

TEST_F(Init, SearchTakesTheFirstDirectoryHoldingTheFile) {
  kt::TempDir a, b;
  kt::write_file(b.file("kex.ini"), "pstep 2\n");
  const std::string list = ":" + a.path() + "::" + b.path() + ":";
  setenv("TAVO_DIR", list.c_str(), 1);
  testing::internal::CaptureStderr();
  read_init();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "** Path to kex.ini is " + b.file("kex.ini") + "\n");
  EXPECT_EQ(in.pstep, 2);
  kt::write_file(a.file("kex.ini"), "pstep 3\n");
  testing::internal::CaptureStderr();
  read_init();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "** Path to kex.ini is " + a.file("kex.ini") + "\n");
  EXPECT_EQ(in.pstep, 3);
}

TEST_F(Init, SearchFailureNamesTheLastPathAndTheList) {
  kt::TempDir a, b;
  const std::string list = a.path() + ":" + b.path();
  setenv("TAVO_DIR", list.c_str(), 1);
  EXPECT_EXIT(read_init(), testing::ExitedWithCode(1),
              "^\\*\\* Couldn't open file '" + kt::regex_escape(b.file("kex.ini")) + "'\\.\n" +
                  "\\*\\* Searchpath is TAVO_DIR=" + kt::regex_escape(list) + "\n$");
  setenv("TAVO_DIR", "::", 1);
  EXPECT_EXIT(read_init(), testing::ExitedWithCode(1),
              "^\\*\\* Couldn't open file 'kex\\.ini'\\.\n\\*\\* Searchpath is TAVO_DIR=::\n$");
}

// Without TAVO_DIR the working directory comes first, then /usr/local/opt/tavo.
TEST(InitSearch, WithoutTavoDirWorkingDirectoryThenFixedDirectory) {
  kt::TempDir d;
  kt::write_file(d.file("t.kex"), "uinput a\nr r1 1k a gnd\nuoutput a\nfreq lin 1 2 1\n");
  kt::write_file(d.file("kex.ini"), "gnucommand \"true %s\"\n");
  ASSERT_EQ(chmod(d.file("kex.ini").c_str(), 0644), 0);  // the runner's own whatever the umask
  kt::RunResult r = kt::run_kex({"-s", "1", "t.kex"}, d.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("** Path to kex.ini is kex.ini\n"), std::string::npos) << r.err;

  std::remove(d.file("kex.ini").c_str());
  r = kt::run_kex({"-s", "1", "t.kex"}, d.path());
  if (kt::file_exists("/usr/local/opt/tavo/kex.ini")) {
    EXPECT_NE(r.err.find("** Path to kex.ini is /usr/local/opt/tavo/kex.ini\n"), std::string::npos);
  } else {
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("** Couldn't open file '/usr/local/opt/tavo/kex.ini'. Consider setting "
                         "TAVO_DIR\n"),
              std::string::npos)
        << r.err;
  }
}

// ---- whose kex.ini the working folder gives ----------------------------------------------------

// A kex.ini in the working folder, with its mode and owner.
struct WorkingIni {
  mode_t mode;
  bool other;       // given to another user
  const char *why;  // the reason it is skipped; null when it is taken
};

// A run without TAVO_DIR in a folder holding kex.ini as `c` says, whose gnucommand leaves a mark
// when it runs: the runner's own file, writable by no other, is taken; any other is skipped
// with a warning that names it, and the search goes on to /usr/local/opt/tavo.
void expect_working_ini(const WorkingIni &c) {
  SCOPED_TRACE(testing::Message() << std::oct << c.mode << (c.other ? " of another user" : ""));
  kt::TempDir d;
  kt::write_file(d.file("t.kex"), "uinput a\nr r1 1k a gnd\nuoutput a\nfreq lin 1 2 1\n");
  kt::write_file(d.file("kex.ini"), "gnucommand \"touch ran; true %s\"\ngnuterm png\nend\n");
  ASSERT_EQ(chmod(d.file("kex.ini").c_str(), c.mode), 0);
  if (c.other) {
    ASSERT_TRUE(kt::give_to_other_user(d.file("kex.ini")));
  }
  const kt::RunResult r = kt::run_kex({"-s", "1", "t.kex"}, d.path());
  if (!c.why) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("** Path to kex.ini is kex.ini\n"), std::string::npos) << r.err;
    EXPECT_TRUE(kt::file_exists(d.file("ran")));
    return;
  }
  EXPECT_EQ(r.err.rfind(kt::not_own_warning("kex.ini", c.why), 0), 0u) << r.err;
  EXPECT_EQ(r.err.find("Path to kex.ini is kex.ini"), std::string::npos) << r.err;
  EXPECT_FALSE(kt::file_exists(d.file("ran")));
  if (!kt::file_exists("/usr/local/opt/tavo/kex.ini")) {
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("** Couldn't open file '/usr/local/opt/tavo/kex.ini'."), std::string::npos)
        << r.err;
  }
}

TEST(InitSearch, WorkingFolderIniOnlyWhenNoOtherMayWriteIt) {
  const WorkingIni cases[] = {
      {0644, false, nullptr},
      {0600, false, nullptr},
      {0664, false, "writable by group or others"},
      {0620, false, "writable by group or others"},
      {0646, false, "writable by group or others"},
  };
  for (const WorkingIni &c : cases) expect_working_ini(c);
}

TEST(InitSearch, WorkingFolderIniOfAnotherUserIsSkipped) {
  kt::TempDir probe;
  kt::write_file(probe.file("f"), "");
  if (!kt::give_to_other_user(probe.file("f")))
    GTEST_SKIP() << "skipped for want of a second user: only root can give a file to another";
  const WorkingIni cases[] = {
      {0644, true, "owned by user 65534"},
      {0600, true, "owned by user 65534"},
  };
  for (const WorkingIni &c : cases) expect_working_ini(c);
}

}  // namespace
