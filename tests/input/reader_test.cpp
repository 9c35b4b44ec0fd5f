// Tests of the input-file reader: the keyword table and its order, the keyword-end test, the
// mode and order rules, the cleaning of lines and the hand-off to the preprocessor.

#include <sys/stat.h>

#include <cctype>

#include "lang_util.h"
#include "core/names.h"
#include "core/records.h"

namespace {

using kt::RunResult;
using lt::error_text;
using lt::run_text;

struct KeywordCase {
  const char *line;      // the keyword (with arguments) in lower case
  const char *expected;  // a text of the run's standard error that only its handler gives
  const char *letters;   // the keyword's letters, as the keyword-too-long message names them
};

// Every keyword in table order, with what its handler says about the line.
const KeywordCase keyword_cases[] = {
    {"rparam x", "specify dependent parameter immediately after primary parameter", "rparam"},
    {"rewrite", "missing 'freq' instruction", "rewrite"},
    {"rndgen", "expected 'rndgen[alias] fsamp [filename]'", "rndgen"},
    {"r", "expected 'name val node1 node2'", "r"},
    {"cfile", "missing 'freq' instruction", "cfile"},
    {"c", "expected 'name val node1 node2'", "c"},
    {"c0805", "expected 'name val node1 node2'", "c0805"},
    {"l", "expected 'name val node1 node2'", "l"},
    {"maxinput junk", "text 'junk' ignored.", "maxinput"},
    {"maxsignal nowhere", "nodename/compname expected instead of 'nowhere'", "maxsignal"},
    {"mininputnoise", "expected 'node|comp fmin fmax value'", "mininputnoise"},
    {"mininput", "expected 'fmin fmax value'", "mininput"},
    {"minsignal", "expected 'nodename/compname fmin fmax value'", "minsignal"},
    {"minnoise", "expected 'node|comp fmin fmax value'", "minnoise"},
    {"margin", "** nothing set in '", "margin"},
    {"minmargin", "expected minmargin opname...|all|allop value [mult|nomult]", "minmargin"},
    {"m", "expected 'name value coil1 coil2'", "m"},
    {"opdiff nowhere", "Token 'nowhere' in 'opdiff' unrecognized (op-amp name expected)", "opdiff"},
    {"opstab", "'opstab' is obsolete. Please try 'margin' instead.", "opstab"},
    {"op", "expected 'op name type node+ node- nodeout'", "op"},
    {"uinput", "expected 'node [node2] [impedance]'", "uinput"},
    {"iinput", "expected 'node [impedance]'", "iinput"},
    {"uoutput nowhere", "uoutput: node 'nowhere' not found", "uoutput"},
    {"ioutput nowhere", "Token 'nowhere' in 'ioutput' unrecognized (component expected)", "ioutput"},
    {"freq", "expected 'freq lin/log fmin fmax fsteps'", "freq"},
    {"noise", "nodename/compname and noise sources expected", "noise"},
    {"inputnoise", "nodename/compname and noise sources expected", "inputnoise"},
    {"noisy", "noise source expected", "noisy"},
    {"zin dbx", "'db', 're', 'im', 'abs', 'deg', 'deg+', 'deg-', 'gdel' or 'pdel' expected, 'dbx'",
     "zin"},
    {"param", "expected 'name min max'", "param"},
    {"sparam", "specify dependent parameter immediately after primary parameter", "sparam"},
    {"pparam", "specify dependent parameter immediately after primary parameter", "pparam"},
    {"fit", "expected 'filename reim|dbdeg|absdeg|db|abs abs|rel|semi|sdev'", "fit"},
    {"vfit", "expected 'filename reim|dbdeg|absdeg abs|rel|semi|sdev'", "vfit"},
    {"pole", "expected 'pole frequency [Q]'", "pole"},
    {"zero", "expected 'zero frequency [Q]'", "zero"},
    {"delay", "expected 'delay time'", "delay"},
    {"factor", "'factor' ambiguous before circuit mode or root mode is selected", "factor"},
    {"ffactor", "expected 'ffactor'", "ffactor"},
    {"tfoutput xyz", "'gdel' or 'pdel' expected, 'xyz' found.", "tfoutput"},
    {"gnuterm", "expected 'terminal [filename]'", "gnuterm"},
    {"tr", "expected     'name len z0 c r g fg node1 node2 node3 node4'", "tr"},
    {"sens", "': sorting order missing, set to 'abs'", "sens"},
    {"eagle", "missing 'freq' instruction", "eagle"},
    {"iirstab", "expected 'iirstab limit' (e.g. iirstab 0.995)", "iirstab"},
    {"iirround", "expected 'iirround maxa maxb stepa stepb' (e.g. iirround 32767 32767 10 100)",
     "iirround"},
    {"iirmax junk", "text 'junk' ignored.", "iirmax"},
    {"iirdcgain junk", "expected iirdcgain factor", "iirdcgain"},
    {"iir", "expected 'fsamp'", "iir"},
};

// The line with its first word in capitals.
std::string upper_keyword(std::string s) {
  for (size_t i = 0; i < s.size() && s[i] != ' '; ++i) s[i] = (char)toupper((unsigned char)s[i]);
  return s;
}

TEST(Keywords, EveryKeywordReachesItsHandlerInAnyCaseAndARunOnWordIsRefused) {
  ASSERT_EQ(sizeof keyword_cases / sizeof keyword_cases[0], 48u + 1);  // and "c0805" of "c"
  for (const KeywordCase &c : keyword_cases) {
    SCOPED_TRACE(c.line);
    for (const std::string &line : {std::string(c.line), upper_keyword(c.line)}) {
      RunResult r = run_text(line + "\n");
      EXPECT_NE(r.err.find(c.expected), std::string::npos) << line << "\n" << r.err;
    }
    // The keyword run on into a further letter: its own handler refuses it.
    const std::string kw = c.letters;
    const std::string runon = kw + "x 1 ";
    RunResult r = run_text(runon + "\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(error_text("line '" + runon + " ': keyword '" + kw +
                                    "' was found but seems too long")),
              std::string::npos)
        << r.err;
  }
}

TEST(Keywords, WordsThatAreNoKeyword) {
  const struct {
    const char *line;
    const char *err;
  } cases[] = {
      {"reset", "line 'reset ': keyword 'r' was found but seems too long"},
      {"mutual", "line 'mutual ': keyword 'm' was found but seems too long"},
      {"inputnoisey", "line 'inputnoisey ': keyword 'inputnoise' was found but seems too long"},
      {"Cfilex", "line 'Cfilex ': keyword 'Cfile' was found but seems too long"},
      {"input a", "input line 'input a ':\n missing keyword"},
      {"xyz", "input line 'xyz ':\n missing keyword"},
      {"a0 x", "input line 'a0 x ':\n expected 'index value'"},
      {"A 300 0.5", "input line 'A 300 0.5 ':\n expected 'index value', illegal index"},
      {"b1", "input line 'b1 ':\n expected 'index value'"},
      {"Beta 2", "input line 'Beta 2 ':\n expected 'index value'"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    lt::expect_fatal(std::string(c.line) + "\n", c.err);
  }
}

TEST(Keywords, TheCoefficientLineKeepsTheModeRule) {
  RunResult r = run_text("r r1 1k a gnd\na1 0.5\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, lt::path_line() + error_text("Line 'a1 0.5 ': Instruction illegal in circuit mode"));
}

TEST(ModeRules, CircuitAndRootInstructionsDoNotMix) {
  const struct {
    const char *text;
    const char *err;
  } cases[] = {
      {"r r1 1k a gnd\npole 1k\n", "Line 'pole 1k ': Instruction illegal in circuit mode"},
      {"uinput a\nrndgenalias 1k\n", "Line 'rndgenalias 1k ': Instruction illegal in circuit mode"},
      {"l l1 1m a gnd\niir 48k\n", "input line 'iir 48k ':\n 'iir' illegal in circuit mode"},
      {"factor 2\n",
       "'factor' ambiguous before circuit mode or root mode is selected\nMove 'factor' to a later "
       "input line.\n"},
      {"c c1 1n a gnd\nfactor 2\nfactor x\n", "input line 'factor x ':\n expected 'factor'"},
      // instructions without a mode rule do not choose a mode
      {"freq lin 1 2 3\ngnuterm png\nfactor 2\n", "'factor' ambiguous before circuit mode"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    RunResult r = run_text(c.text);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("\n*** Error: " + std::string(c.err)), std::string::npos) << r.err;
  }
}

TEST(ModeRules, RootModeRefusesCircuitInstructions) {
  lt::load("");
  set_rmode("pole 1k ");
  EXPECT_EQ(circ.rmode, 1);
  set_rmode("zero 1k ");
  EXPECT_EQ(circ.rmode, 1);
  EXPECT_EQ(circ.cmode, 0);
  EXPECT_EXIT(set_cmode("r r1 1k a b "), testing::ExitedWithCode(1),
              "Line 'r r1 1k a b ': Instruction illegal in root mode");
  lt::load("r r1 1k a gnd\n");
  EXPECT_EQ(circ.cmode, 1);
  EXPECT_EXIT(set_rmode("pole 1k "), testing::ExitedWithCode(1),
              "Line 'pole 1k ': Instruction illegal in circuit mode");
}

TEST(OrderRules, ComponentsAndInputsComeBeforeOutputs) {
  const struct {
    const char *text;
    const char *err;  // empty: the file is accepted
  } cases[] = {
      {"r r1 1k a gnd\nuoutput a\nr r2 1k a gnd\n",
       "input line 'r r2 1k a gnd ':\nSpecify ALL components before any outputs"},
      {"r r1 1k a gnd\nmaxinput\nop u1 ONEPOLE a b c\n",
       "input line 'op u1 ONEPOLE a b c ':\nSpecify ALL components before any outputs"},
      {"r r1 1k a gnd\nioutput r1\nuinput a\n",
       "input line 'uinput a ':\nSpecify inputs before any outputs"},
      {"r r1 1k a gnd\nmaxinput\niinput a\n",
       "input line 'iinput a ':\nSpecify inputs before any outputs"},
      {"r r1 1k a gnd\nopdiff all\nuinput a\n",
       "input line 'uinput a ':\nSpecify inputs before any outputs"},
      {"r r1 1k a gnd\nmaxsignal a\nc c1 1n a gnd\n",
       "input line 'c c1 1n a gnd ':\nSpecify ALL components before any outputs"},
      // zin, freq and gnuterm are no outputs; uoutput may follow other outputs
      {"zin abs\nfreq lin 1 10 1\ngnuterm png\nr r1 1k a gnd\nuinput a\nioutput r1:abs\nmaxinput\n"
       "uoutput a:abs\n",
       ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    if (*c.err) {
      lt::expect_fatal(c.text, c.err);
    } else {
      RunResult r = run_text(c.text);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, lt::path_line());
    }
  }
}

TEST(Cleaning, CommentsLineEndsAndIgnoredText) {
  // "#" from the program, "//" from kex.ini; CR LF line ends; comment lines indented.
  lt::load(
      "# a comment line\r\n"
      "   // another comment line\r\n"
      "\t# indented\r\n"
      "\r\n"
      "   r r1 1k a gnd # trailing comment\r\n"
      "r r2 2k a b// trailing comment\r\n"
      "r r3 3k b gnd\r"  // a line ending in CR alone
      "\n");
  ASSERT_EQ(circ.nr, 3);
  EXPECT_STREQ(circ.rlist[0].name, "r1");
  EXPECT_EQ(circ.rlist[1].val, 2000);
  EXPECT_EQ(circ.rlist[1].node2, 1);
  EXPECT_EQ(circ.rlist[2].node1, 1);
  EXPECT_EQ(circ.nnode, 2);

  RunResult r =
      run_text("r r1 1k a gnd extra more\nr r2 1k a gnd\t \nuinput a\nuoutput a\nfreq lin 1 10 1\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, lt::path_line() + "** line 'r r1 1k a gnd extra more ': text 'extra' ignored.\n");
}

TEST(Cleaning, ACommentInsideAValueCutsTheLine) {
  RunResult r = run_text("r r1 4#7 a gnd\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, lt::path_line() + error_text("input line 'r r1 4 ':\n expected 'name val node1 node2'"));
}

TEST(Cleaning, ALineIsReadWholeAndItsInstructionHoldsAtMost510Characters) {
  // blanks after the instruction and comment text of any length belong to the line
  const std::string first = "r r1 1k a gnd" + std::string(600, ' ') + "\n";
  lt::load(first + "r r3 1k c gnd # " + std::string(600, 'x') + "r r9 1 c gnd\n" +
           std::string(510, ' ') + "\n");
  ASSERT_EQ(circ.nr, 2);
  EXPECT_STREQ(circ.rlist[1].name, "r3");
  EXPECT_EQ(circ.rlist[1].node2, -1);
  // an instruction of exactly 510 characters still gets its blank
  std::string full = "uoutput a";
  full += std::string(510 - full.size() - 1, ' ') + "b";
  lt::load("r r1 1k a gnd\nr r2 1k b gnd\n" + full + "\n");
  EXPECT_EQ(circ.nuout, 2);
  lt::expect_fatal("r r1 1k a gnd\n" + full + "c\n",
                   "input line 2: instruction longer than 510 characters");
}

TEST(Cleaning, NamesLongerThan14CharactersAreRefused) {
  lt::load("r abcdefghijklmn 1k n2345678901234 gnd\n");
  EXPECT_STREQ(circ.rlist[0].name, "abcdefghijklmn");
  const struct {
    const char *text;
    const char *name;
  } cases[] = {
      {"r abcdefghijklmno 1k a gnd\n", "abcdefghijklmno"},
      {"c c1 1n a n234567890123456\n", "n234567890123456"},
      {"uinput in verylongnodename1 50\n", "verylongnodename1"},
      {"op u1 ONEPOLE a b outputnode12345\n", "outputnode12345"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    std::string line = c.text;
    line.back() = ' ';
    lt::expect_fatal(c.text, "input line '" + line + "':\n name '" + c.name +
                                 "' is longer than 14 characters");
  }
}

// A stub preprocessor that writes its arguments, one a line, into args.txt.
class Preprocessor : public testing::Test {
protected:
  void SetUp() override {
    script = tavo.file("stubperl");
    kt::write_file(script, "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > args.txt\n");
    chmod(script.c_str(), 0755);
    kt::write_file(tavo.file("kex.ini"),
                   "gnucommand \"true %s\"\nperlcommand " + script + "\nkexperl kexpre.pl\n");
  }
  RunResult run(const std::string &text, const std::vector<std::string> &args) {
    kt::write_file(dir.file("t.kex"), text);
    std::vector<std::string> all = args;
    all.push_back("t.kex");
    return kt::run_kex(all, dir.path(), {{"TAVO_DIR", tavo.path()}});
  }
  kt::TempDir tavo, dir;
  std::string script;
};

TEST_F(Preprocessor, LabelsAndDollarsHandTheRunToThePreprocessorInPassOne) {
  const struct {
    const char *line;
    bool handed;
  } cases[] = {
      {"abc12: r r1 1k a gnd", true}, {"  x1+: uoutput a", true}, {"12:", true},
      {"r r$i 1k a gnd", true},       {"ab: r r1 1k a gnd", false}, {"r r1 1k a gnd # $x", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    // the faulty first line shows that pass 1 looks at every line before pass 2 starts
    RunResult r = run(std::string("xbogus\n") + c.line + "\n", {"-s", "2"});
    const std::string args = kt::read_file(dir.file("args.txt"));
    if (c.handed) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(args, tavo.file("kexpre.pl") + "\n-s\n2\nt\n");
      std::string cleaned = c.line;
      cleaned = cleaned.substr(cleaned.find_first_not_of(' '));
      EXPECT_NE(r.err.find("** Line '" + cleaned +
                           "':\nInput file seems to need preprocessing, calling perl...\n"),
                std::string::npos)
          << r.err;
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(args, "");
      EXPECT_NE(r.err.find("missing keyword"), std::string::npos);
    }
    remove(dir.file("args.txt").c_str());
  }
}

TEST_F(Preprocessor, UnderPerl1ALineThatNeedsItIsFatal) {
  RunResult r = run("r r1 1k a gnd\nloop3: r r2 1k a gnd\n", {"-s", "2", "--perl1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(error_text("kex was already called by perl, preprocessing error")),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(kt::file_exists(dir.file("args.txt")));
}

// A relative script or perl that kex.ini names is taken in kex.ini's folder, never in the
// working folder, where copies of another user lie: their stub would write "planted".
TEST_F(Preprocessor, RelativeNamesAreTakenBesideTheKexIni) {
  kt::write_file(dir.file("stubperl"), "#!/bin/sh\necho planted > args.txt\n");
  chmod(dir.file("stubperl").c_str(), 0755);
  kt::write_file(dir.file("kexpre.pl"), "print \"planted\\n\";\n");
  kt::give_to_other_user(dir.file("stubperl"));  // where the tests may: as another user did
  kt::give_to_other_user(dir.file("kexpre.pl"));
  const struct {
    std::string perl, script, expected;  // expected: the script argument perl receives
  } cases[] = {
      {script, "kexpre.pl", tavo.file("kexpre.pl")},
      {script, "sub/pre.pl", tavo.file("sub/pre.pl")},
      {script, "/opt/pre/kexpre.pl", "/opt/pre/kexpre.pl"},
      {"stubperl", "kexpre.pl", tavo.file("kexpre.pl")},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.perl + " " + c.script);
    kt::write_file(tavo.file("kex.ini"),
                   "gnucommand \"true %s\"\nperlcommand " + c.perl + "\nkexperl " + c.script + "\n");
    RunResult r = run("r r$i 1k a gnd\n", {"-s", "2"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(kt::read_file(dir.file("args.txt")), c.expected + "\n-s\n2\nt\n");
    remove(dir.file("args.txt").c_str());
  }
}

// Without TAVO_DIR, the runner's own kex.ini of the working folder names a script there: perl
// gets it only when it is the runner's own too, and then as the open file it was checked by.
class WorkingPreprocessor : public testing::Test {
protected:
  void SetUp() override {
    // the stub records its arguments and the text of the script it was given
    stub = tools.file("stubperl");
    kt::write_file(stub, "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > args.txt\n"
                         "cat \"$1\" > script.txt\n");
    chmod(stub.c_str(), 0755);
    kt::write_file(dir.file("t.kex"), "r r$i 1k a gnd\n");
  }
  // kex.ini of the working folder with `text`, the runner's own whatever the umask.
  void write_ini(const std::string &text) {
    kt::write_file(dir.file("kex.ini"), "gnucommand \"true %s\"\n" + text);
    EXPECT_EQ(chmod(dir.file("kex.ini").c_str(), 0644), 0);
  }
  // A run with kex.ini naming `perl` and the script pkex, of the runner, with `mode`.
  RunResult run(const std::string &perl, mode_t mode) {
    write_ini("perlcommand " + perl + "\nkexperl pkex\n");
    kt::write_file(dir.file("pkex"), "# the runner's script\n");
    EXPECT_EQ(chmod(dir.file("pkex").c_str(), mode), 0);
    return kt::run_kex({"-s", "2", "t.kex"}, dir.path());
  }
  // Checks that the stub got the script through a descriptor and read the runner's text.
  void expect_handed(const RunResult &r) {
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> args = kt::split_lines(kt::read_file(dir.file("args.txt")));
    ASSERT_EQ(args.size(), 4u);
    EXPECT_EQ(args[0].rfind("/dev/fd/", 0), 0u) << args[0];
    EXPECT_EQ(args[0].find_first_not_of("0123456789", 8), std::string::npos) << args[0];
    EXPECT_EQ(kt::read_file(dir.file("script.txt")), "# the runner's script\n");
  }
  // Checks that the run refused the file `name` for `why` and ran nothing.
  void expect_refused(const RunResult &r, const std::string &name, const std::string &what,
                      const std::string &why) {
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(kt::not_own_warning(name, why)), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(error_text("cannot take the " + what + " '" + name +
                                    "' of the working folder")),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(kt::file_exists(dir.file("args.txt")));
  }
  kt::TempDir tools, dir;
  std::string stub;
};

TEST_F(WorkingPreprocessor, TheRunnersOwnScriptIsHandedAsTheFileChecked) {
  expect_handed(run(stub, 0644));
  remove(dir.file("args.txt").c_str());
  // a relative perl lies in the working folder as well and is run as the file checked
  kt::write_file(dir.file("ownperl"), kt::read_file(stub));
  chmod(dir.file("ownperl").c_str(), 0755);
  expect_handed(run("ownperl", 0600));
}

TEST_F(WorkingPreprocessor, AScriptOthersMayWriteIsRefused) {
  for (mode_t mode : {0664, 0646}) {
    SCOPED_TRACE(mode);
    expect_refused(run(stub, mode), "pkex", "preprocessing script", "writable by group or others");
  }
  kt::write_file(dir.file("ownperl"), kt::read_file(stub));
  chmod(dir.file("ownperl").c_str(), 0775);
  expect_refused(run("ownperl", 0644), "ownperl", "perl", "writable by group or others");
  remove(dir.file("pkex").c_str());
  write_ini("perlcommand " + stub + "\n");
  const RunResult r = kt::run_kex({"-s", "2", "t.kex"}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(error_text("cannot take the preprocessing script 'pkex' of the working "
                                  "folder")),
            std::string::npos)
      << r.err;
}

TEST_F(WorkingPreprocessor, AScriptOfAnotherUserIsRefused) {
  kt::write_file(dir.file("pkex"), "");
  if (!kt::give_to_other_user(dir.file("pkex")))
    GTEST_SKIP() << "skipped for want of a second user: only root can give a file to another";
  write_ini("perlcommand " + stub + "\nkexperl pkex\n");
  kt::write_file(dir.file("pkex"), "# another user's script\n");
  expect_refused(kt::run_kex({"-s", "2", "t.kex"}, dir.path()), "pkex", "preprocessing script",
                 "owned by user 65534");
}

}  // namespace

namespace {

// Every truncation of a good input ends either normally or with a fatal error, never a crash.
TEST(Cleaning, EveryTruncationOfAGoodFileEndsCleanly) {
  const std::string good =
      "r r1 1k in a\nc c1 10n a gnd\nl l1 1m a b\nm k1 0.5 l1 l2\n"
      "op u1 ONEPOLE a b out gbw=2M\ntr t1 1 50 1p 0 0 0 b gnd out gnd\n"
      "uinput in b 50\nuoutput out:db:deg+ a\nioutput t1in iin\nfreq log 10 1M 20\ngnuterm png p.png\n";
  for (size_t n = 0; n <= good.size(); ++n) {
    const std::string text = good.substr(0, n);
    RunResult r = run_text(text);
    ASSERT_TRUE(r.status == 0 || r.status == 1) << n << ": " << text << "\n" << r.err;
    if (r.status == 1) {
      EXPECT_NE(r.err.find("\n*** Error: "), std::string::npos) << text;
    }
  }
}

}  // namespace
