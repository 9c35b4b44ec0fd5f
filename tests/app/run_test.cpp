// The run driver, run as a program: file names, usage, options, seed, banners, the output file,
// the hand-off to the preprocessor and the gnuplot call.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "core/messages.h"
#include "core/settings.h"
#include "test_util.h"
#include "core/plot_command.h"
#include "core/records.h"
#include "report/result_table.h"

namespace {

using kt::RunResult;

// A small circuit that runs from end to end.
const char *const CIRCUIT = "uinput in\nr r1 1k in out\nc c1 1u out gnd\nuoutput out\nfreq lin 10 100 2\n";

// A run directory holding the input file t.kex and kex.ini with a harmless gnucommand.
class Run : public ::testing::Test {
protected:
  // Each TEST_F builds a new fixture, so every test gets its own empty directory, and the runs use
  // it as their working directory.
  kt::TempDir dir;
  // SetUp fills in TAVO_DIR with the run directory so the program finds the kex.ini written there;
  // tests may add entries (USER below), and each later run() picks them up.
  std::map<std::string, std::string> env{{"TAVO_DIR", ""}};
  // The gnucommand "true %s" makes the gnuplot step run a shell command that exits 0 without
  // drawing, so runs can finish with status 0.
  void SetUp() override {
    env["TAVO_DIR"] = dir.path();
    kt::write_file(dir.file("kex.ini"), "gnucommand \"true %s\"\ngnuterm png\nsuffix png\nend\n");
    kt::write_file(dir.file("t.kex"), CIRCUIT);
  }
  // Every test goes through this call, so relative names such as "t.kex" resolve inside dir and
  // the same env map is handed to each run.
  RunResult run(const std::vector<std::string> &args) { return kt::run_kex(args, dir.path(), env); }
  // Runs that succeed write this line to stderr after any option announcements, so several tests
  // compare stderr against announcements plus this line.
  std::string path_line() const { return "** Path to kex.ini is " + dir.file("kex.ini") + "\n"; }
};

// The "user@host date" line of a banner.
bool is_identity_line(const std::string &line) {
  // Only a line holding both '@' and " 20" counts, as in "unknown@host ... 20xx"; banner lines
  // without the user@host part fail the test.
  return line.find('@') != std::string::npos && line.find(" 20") != std::string::npos;
}

// The output and gnuplot names come from the input name with its last extension cut, e.g.
// "a.b.kex" gives "a.b.out" and "T.KEX" gives "T.out".
TEST_F(Run, FileNamesFromOneTwoOrThreeArguments) {
  kt::write_file(dir.file("a.b.kex"), CIRCUIT);
  kt::write_file(dir.file("T.KEX"), CIRCUIT);
  kt::write_file(dir.file("n.kex"), CIRCUIT);
  // The dot in "dir.x" checks that only the last path component's extension is cut, giving
  // "dir.x/in.gnu" rather than "dir.gnu".
  mkdir(dir.file("dir.x").c_str(), 0755);
  kt::write_file(dir.file("dir.x/in.kex"), CIRCUIT);
  struct Case {
    std::vector<std::string> args;
    std::string in, out, gnu;
  } cases[] = {
      {{"t.kex"}, "t.kex", "t.out", "t.gnu"},
      {{"t"}, "t.kex", "t.out", "t.gnu"},
      {{"a.b.kex"}, "a.b.kex", "a.b.out", "a.b.gnu"},
      {{"T.KEX"}, "T.KEX", "T.out", "T.gnu"},
      {{"t.kex", "out.dat"}, "t.kex", "out.dat", "t.gnu"},
      {{"dir.x/in.kex", "out.dat"}, "dir.x/in.kex", "out.dat", "dir.x/in.gnu"},
      {{"./n.kex", "out.dat"}, "./n.kex", "out.dat", "./n.gnu"},
      {{"t.kex", "o.dat", "p.plt"}, "t.kex", "o.dat", "p.plt"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args[0]);
    // A fixed seed goes in front of the file arguments, so no clock seed is printed and runs stay
    // comparable.
    std::vector<std::string> args = {"-s", "1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    // The banner names all three files in one line, with the defaults filled in where arguments
    // were left out.
    EXPECT_NE(r.out.find("  Input file " + c.in + ", Output file " + c.out + ", Gnuplot file " +
                         c.gnu + "\n"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(kt::file_exists(dir.file(c.out)));
  }
}

// Both the empty list and the four-argument list must give the same usage on stderr and nothing on
// stdout.
TEST_F(Run, UsageForZeroOrFourFileArguments) {
  for (auto args : {std::vector<std::string>{}, std::vector<std::string>{"a", "b", "c", "d"}}) {
    SCOPED_TRACE(args.size());
    RunResult r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    std::vector<std::string> lines = kt::split_lines(r.err);
    // The 19 lines are three banner lines, one blank line, then the 15 lines of rest.
    ASSERT_EQ(lines.size(), 19u) << r.err;
    EXPECT_EQ(lines[0], "TAVO analog circuit simulation 1.96 (Jul  3 2008) kex");
    // The usage banner shows '*' for each file, since no files were chosen.
    EXPECT_EQ(lines[1], "  Input file *, Output file *, Gnuplot file *");
    EXPECT_TRUE(is_identity_line(lines[2])) << lines[2];
    EXPECT_EQ(lines[3], "");
    const char *rest[] = {
        "Options:",
        "-c   --crs       Use Controlled Random Search algorithm",
        "-d   --dsa       Use Direct Search Simulated Annealing algorithm",
        "-0   --nofit     Skip fit, but plot everything with starting values",
        "-n   --noplot    Skip plot (for batch mode operation)",
        "-e   --exp       exponential notation in output ('1.4e4' instead of '14k')",
        "-r   --random    Randomize starting values",
        "-s x --seed=x    Use the integer x as random seed",
        "-p   --powell    Use Powell's COBYLA2 algorithm (not recommended)",
        "--noprogress     Don't print number of function evaluations",
        "(--nosimplex, --nomarq, --truederivs, --fastderivs, --powell2) modify fit",
        "",
        "*** Error: usage: kex [options] infile [outfile [gnufile]]",
        "           usage: kex [options] basename",
        "",
    };
    // rest starts at index 4, just after the three banner lines and the blank line.
    for (size_t i = 0; i < std::size(rest); ++i) EXPECT_EQ(lines[4 + i], rest[i]);
  }
}

TEST_F(Run, ExclusiveOptionsAreFatalAfterTheOutputFileExists) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-c", "-d", "t.kex"}, "\n*** Error: '-c' and '-d' mutually exclusive.\n"},
      {{"--crs", "--dsa", "t.kex"}, "\n*** Error: '-c' and '-d' mutually exclusive.\n"},
      {{"--truederivs", "--fastderivs", "t.kex"}, "\n*** Error: '-t' and '-f' mutually exclusive.\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.message);
    // Removing t.out first means its presence after the run shows that this failing run created
    // it.
    std::remove(dir.file("t.out").c_str());
    std::vector<std::string> args = {"-s", "1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = run(args);
    EXPECT_EQ(r.status, 1);
    // stderr holds only the error, with no path line, so the conflict is reported before kex.ini
    // is read.
    EXPECT_EQ(r.err, c.message);
    EXPECT_TRUE(kt::file_exists(dir.file("t.out")));
  }
}

// --noprogress, -e and --perl1 are accepted but never announced, while each of the other options
// given adds one "Option" line.
TEST_F(Run, EveryOptionIsAnnouncedInOrder) {
  RunResult r = run({"-s", "1", "--nosimplex", "--nomarq", "-d", "-p", "--powell2", "--truederivs",
                     "-r", "-0", "--noprogress", "-e", "--perl1", "-n", "t.kex"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string announced =
      "** Option 'only Marquardt' set.\n"
      "** Option 'only Simplex' set.\n"
      "** Option 'use DSA' set.\n"
      "** Option 'use Powell (COBYLA)' set.\n"
      "** Option 'use alternative Powell (COBYLA)' set. Experimental!\n"
      "** Option 'use true derivatives' set.\n"
      "** Option 'randomize' set.\n"
      "** Option 'no fit' set.\n"
      "** Option 'no plot' set.\n";
  // The announcements come first and the kex.ini path line last.
  EXPECT_EQ(r.err, announced + path_line());
  // CRS and fast derivatives need a second run, because they exclude -d and --truederivs from the
  // first.
  r = run({"-s", "1", "-c", "--fastderivs", "t.kex"});
  EXPECT_EQ(r.err, "** Option 'use CRS' set.\n** Option 'use fast derivatives' set.\n" + path_line());
}

// With -n the output file gets the stderr warnings and the banner as '#' lines, exactly 7 of them.
TEST_F(Run, NoplotOutputHoldsWarningsAndBanner) {
  RunResult r = run({"-s", "1", "-n", "t.kex"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = kt::split_lines(kt::read_file(dir.file("t.out")));
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], "#** Option 'no plot' set.");
  // The path line loses its trailing newline and gains the '#' prefix.
  EXPECT_EQ(lines[1], "#" + path_line().substr(0, path_line().size() - 1));
  EXPECT_EQ(lines[2], "#TAVO analog circuit simulation 1.96 (Jul  3 2008) kex");
  EXPECT_EQ(lines[3], "#  Input file t.kex, Output file t.out, Gnuplot file t.gnu");
  EXPECT_TRUE(is_identity_line(lines[4]));
  EXPECT_EQ(lines[5], "#");
  EXPECT_EQ(lines[6], "#");
  EXPECT_EQ(r.out.find("time used"), std::string::npos) << "the run ends before its time is taken";
}

// No USER entry is passed, so the login name falls back to "unknown"; the host comes from
// gethostname.
TEST_F(Run, BannerOnStdoutWithLoginNameFallbacks) {
  RunResult r = run({"-s", "1", "t.kex"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The buffer starts empty, so if gethostname fails the expected prefix becomes "unknown@ ".
  char host[512] = "";
  gethostname(host, sizeof host);
  std::vector<std::string> lines = kt::split_lines(r.out);
  ASSERT_GE(lines.size(), 6u) << r.out;
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[1], "TAVO analog circuit simulation 1.96 (Jul  3 2008) kex");
  EXPECT_EQ(lines[2], "  Input file t.kex, Output file t.out, Gnuplot file t.gnu");
  // rfind(x, 0) == 0 checks a prefix: the identity line must start with "unknown@<host> ".
  EXPECT_EQ(lines[3].rfind(std::string("unknown@") + host + " ", 0), 0u) << lines[3];
  EXPECT_EQ(lines[4], "");
  EXPECT_NE(r.out.find("\ntime used: "), std::string::npos);
  // The new entry reaches the next run through env, and the login name then replaces "unknown".
  env["USER"] = "alice";
  r = run({"-s", "1", "t.kex"});
  EXPECT_NE(r.out.find(std::string("\nalice@") + host + " "), std::string::npos) << r.out;
}

// Without -s, --perl1 still prints the "seed=" line and nothing else; with -s 3 stdout is empty.
TEST_F(Run, Perl1SilencesBannerAndRunTimeButNotTheSeed) {
  RunResult r = run({"--perl1", "t.kex"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = kt::split_lines(r.out);
  ASSERT_EQ(lines.size(), 1u) << r.out;
  EXPECT_EQ(lines[0].rfind("seed=", 0), 0u);
  r = run({"--perl1", "-s", "3", "t.kex"});
  EXPECT_EQ(r.out, "");
}

TEST_F(Run, SeedFromClockOrCommandLine) {
  // The same reduction of the clock is taken just before and just after the run, so a clock seed
  // must fall between the two values unless a day boundary came in between.
  const long before = (long)((time(nullptr) % 2147483647) % 86400);
  RunResult r = run({"t.kex"});
  const long after = (long)((time(nullptr) % 2147483647) % 86400);
  ASSERT_EQ(r.out.rfind("seed=", 0), 0u) << r.out;
  // substr(5) skips the "seed=" prefix before parsing the number.
  const long seed = std::stol(r.out.substr(5));
  EXPECT_LT(seed, 86400);
  if (after >= before) {  // not across midnight
    EXPECT_GE(seed, before);
    EXPECT_LE(seed, after);
  }
  // a seed given is the fit listing's, none (4294967295, a bare --seed) is the clock's, printed
  kt::write_file(dir.file("f.kex"), std::string(CIRCUIT) + "param r1 100 10k\nfit d.dat db abs\n");
  kt::write_file(dir.file("d.dat"), "10 -0.01\n100 -0.5\n");
  struct Case {
    std::vector<std::string> args;
    bool printed;
    std::string listed;
  } cases[] = {
      {{"-s", "7"}, false, "7"},
      {{"-s", "12"}, false, "12"},
      {{"--seed=7"}, false, "7"},
      {{"-s", "0"}, false, "0"},
      {{"-s", "4294967294"}, false, "4294967294"},
      {{"--seed=4294967295"}, true, ""},
      {{"--seed"}, true, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args.back());
    std::vector<std::string> args = c.args;
    args.push_back("t.kex");
    r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    // A seed is printed on stdout only when none was given, which includes 4294967295 and a bare
    // --seed.
    EXPECT_EQ(r.out.rfind("seed=", 0) == 0, c.printed) << r.out;
    // stderr holds only the path line, so no seed value, not even 0 or the largest, gives a
    // warning.
    EXPECT_EQ(r.err, path_line());
    args.back() = "f.kex";
    args.push_back("-0");
    r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    // When printed, the listed seed must equal the printed one, e.g. stdout "seed=123..." expects
    // "#random seed=123" in f.out.
    const std::string listed = c.printed ? std::to_string(std::stol(r.out.substr(5))) : c.listed;
    EXPECT_NE(kt::read_file(dir.file("f.out")).find("\n#random seed=" + listed + "\n"),
              std::string::npos);
  }
}

// A seed that is not an unsigned integer the generator takes ends the run before anything is
// read or written, as the other option errors do.
TEST_F(Run, SeedThatIsNoUnsignedIntegerIsRefused) {
  // The texts cover letters, a trailing suffix, both signs, a leading space, the empty string, a
  // fraction, hex, one past 4294967295 and a number past any 64-bit range.
  const char *const texts[] = {"abc", "12abc", "-5", "+5", " 7", "", "1.5", "0x10",
                               "4294967296", "99999999999999999999999"};
  for (const char *text : texts) {
    for (const bool shortform : {true, false}) {
      SCOPED_TRACE(std::string(shortform ? "-s " : "--seed=") + text);
      const std::vector<std::string> args =
          shortform ? std::vector<std::string>{"-s", text, "t.kex"}
                    : std::vector<std::string>{std::string("--seed=") + text, "t.kex"};
      const RunResult r = run(args);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, std::string("\n*** Error: option 'seed': could not read '") + text +
                           "' as unsigned: the seed is a whole number from 0 to 4294967295\n");
      EXPECT_EQ(r.out, "");
      // Unlike the exclusive-option errors, a bad seed stops the run before t.out is created.
      EXPECT_FALSE(kt::file_exists(dir.file("t.out")));
    }
  }
}

// Two runs with seed 7 must agree on stdout, stderr and the output file, apart from the identity
// line that carries the date.
TEST_F(Run, SameSeedSameRun) {
  RunResult a = run({"-s", "7", "-n", "t.kex"});
  std::string out_a = kt::read_file(dir.file("t.out"));
  RunResult b = run({"-s", "7", "-n", "t.kex"});
  std::string out_b = kt::read_file(dir.file("t.out"));
  // The lambda keeps every line except identity lines, which it replaces with "<id>", so any other
  // difference still fails.
  auto mask = [](std::string text) {
    std::string res;
    for (const auto &l : kt::split_lines(text)) res += (is_identity_line(l) ? "<id>" : l) + "\n";
    return res;
  };
  EXPECT_EQ(mask(a.out), mask(b.out));
  EXPECT_EQ(a.err, b.err);
  EXPECT_EQ(mask(out_a), mask(out_b));
}

// Exit status is 1 whether the input is missing or the output's directory is, and the system error
// text follows the name.
TEST_F(Run, FilesThatCannotBeOpened) {
  RunResult r = run({"-s", "1", "missing.kex"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "\n*** Error: cannot open 'missing.kex': No such file or directory\n");
  r = run({"-s", "1", "t.kex", "nodir/t.out"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "\n*** Error: cannot open 'nodir/t.out': No such file or directory\n");
}

TEST_F(Run, OutputFileThatIsTheInputFileIsRefused) {
  const std::string text = std::string("# keep me\n") + CIRCUIT;
  kt::write_file(dir.file("t.kex"), text);
  // The symlink has a name of its own, so the sameness check has to compare the files themselves
  // rather than their names.
  ASSERT_EQ(symlink(dir.file("t.kex").c_str(), dir.file("link.out").c_str()), 0);
  // The input text must stay unchanged in all three cases, including its "# keep me" first line.
  for (auto out : {"t.kex", "./t.kex", "link.out"}) {
    SCOPED_TRACE(out);
    RunResult r = run({"-s", "1", "t.kex", out});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string("\n*** Error: input file 't.kex' and output file '") + out +
                         "' are the same file\n");
    EXPECT_EQ(kt::read_file(dir.file("t.kex")), text);
  }
}

// ---- hand-off to the preprocessor ------------------------------------------------------------

class Perl : public Run {
protected:
  // The base SetUp runs first, then kex.ini is replaced by one that names fakeperl and the pkex
  // script and has no gnuterm lines.
  void SetUp() override {
    Run::SetUp();
    // A stand-in for perl that records its arguments, one a line.
    kt::write_file(dir.file("fakeperl"), "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > args.txt\n");
    // Mode 0755 lets the script be executed as the perl command.
    chmod(dir.file("fakeperl").c_str(), 0755);
    kt::write_file(dir.file("kex.ini"), "perlcommand " + dir.file("fakeperl") +
                                            "\nkexperl pkex\ngnucommand \"true %s\"\n");
  }
};

TEST_F(Perl, LinesNeedingPreprocessingHandTheRunOver) {
  struct Case {
    std::string line;
  } cases[] = {{"abc12: r1 a b 1k"}, {"  x1+: text"}, {"7: go"}, {"r1 a b $val"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    std::remove(dir.file("args.txt").c_str());
    std::remove(dir.file("p.out").c_str());  // held text goes only into a table the run made
    kt::write_file(dir.file("p.kex"), "# start\nr r1 1k a b\n" + c.line + "\n");
    // The --exp after the file name shows that options keep their given place in the arguments
    // handed to perl.
    RunResult r = run({"-s", "3", "--noprogress", "p.kex", "--exp"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(kt::read_file(dir.file("args.txt")),
              dir.file("pkex") + "\n-s\n3\n--noprogress\np\n--exp\n")
        << "the script beside kex.ini, then the arguments as given, with the one file argument "
           "cut to its base name";
    // Leading blanks are cut from the line quoted in the warning, so "  x1+: text" is shown as
    // "x1+: text".
    const std::string warn = "Line '" + c.line.substr(c.line.find_first_not_of(' ')) +
                             "':\nInput file seems to need preprocessing, calling perl...\n\n";
    EXPECT_EQ(r.err, path_line() + "** " + warn);
    // Written before the hand-off and flushed: nothing is lost with the process image.
    EXPECT_NE(kt::read_file(dir.file("p.out")).find("#** " + warn), std::string::npos);
    // The banner reaches stdout before the hand-off, so it survives it.
    EXPECT_NE(r.out.find("TAVO analog circuit simulation"), std::string::npos);
  }
}

// A '$' after '#' is treated as comment, so neither line triggers a hand-off and args.txt never
// appears.
TEST_F(Perl, CommentedDollarNeedsNoPreprocessing) {
  kt::write_file(dir.file("p.kex"), std::string("# $x\nr r2 1k in gnd # costs $5\n") + CIRCUIT);
  RunResult r = run({"-s", "3", "p.kex"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(kt::file_exists(dir.file("args.txt")));
}

// Under --perl1 the need is reported and then ends the run, and perl is never called.
TEST_F(Perl, SecondNeedUnderPerl1IsFatal) {
  kt::write_file(dir.file("p.kex"), "lbl1: r1 a b 1k\n");
  RunResult r = run({"-s", "3", "--perl1", "p.kex"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, path_line() +
                       "** Line 'lbl1: r1 a b 1k':\nInput file seems to need preprocessing, calling "
                       "perl...\n\n\n*** Error: kex was already called by perl, preprocessing error\n");
  EXPECT_FALSE(kt::file_exists(dir.file("args.txt")));
}

// The kex.ini is replaced whole, so only the perlcommand setting is in effect.
TEST_F(Perl, MissingPerlIsFatal) {
  kt::write_file(dir.file("kex.ini"), "perlcommand /nonexistent/perl\n");
  kt::write_file(dir.file("p.kex"), "lbl1: r1 a b 1k\n");
  RunResult r = run({"-s", "3", "p.kex"});
  EXPECT_EQ(r.status, 1);
  // find rather than equality, because stderr also holds the path and preprocessing lines before
  // the error.
  EXPECT_NE(r.err.find("\n*** Error: could not call PERL ('/nonexistent/perl')\n"), std::string::npos)
      << r.err;
}

// ---- the gnuplot call ------------------------------------------------------------------------

// gnuplot runs on a command file through the command formed from the shipped kex.ini, with its
// first terminal, and leaves a real picture; a file name stays one argument to the shell.
TEST(GnuplotCall, ShippedSettingsDrawAPicture) {
  // This test has no fixture: it reads the shipped kex.ini in this process, into the global in.
  kt::TempDir dir;
  setenv("TAVO_DIR", kt::source_path("").c_str(), 1);
  // stderr from read_init is captured and thrown away so it doesn't mix into the test output.
  testing::internal::CaptureStderr();
  read_init();
  testing::internal::GetCapturedStderr();
  // Unsetting TAVO_DIR keeps later tests in this process from inheriting the source path.
  unsetenv("TAVO_DIR");
  ASSERT_GT(in.ngnuterm, 0);
  const gnutermdef &term = in.gnuterm[0];
  // The picture is named plot.<suffix> from the first terminal, and the test needs that terminal
  // to have file set to 1 and a suffix.
  ASSERT_EQ(term.file, 1);
  ASSERT_NE(term.suffix, nullptr);
  const std::string picture = dir.file(std::string("plot.") + term.suffix);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // gnu_command gets a relative name, so the working directory is moved to dir and restored at the
  // end.
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  // The space, semicolon, quote and $( ) in these names must reach gnuplot as one file name; if
  // the shell split them, a "pwned" file would appear.
  for (std::string name : {"plain.gnu", "with blank.gnu", "a;touch pwned.gnu", "q'uote$(touch pwned).gnu"}) {
    SCOPED_TRACE(name);
    std::remove(picture.c_str());
    // Each command file directs output to the picture, adds the terminal's own commands and plots
    // one curve.
    kt::write_file(dir.file(name), "set output \"" + picture + "\"\n" + term.commands +
                                       "plot sin(x)\n");
    const std::string cmd = gnu_command(name.c_str());
    EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
    const std::string png = kt::read_file(picture);
    ASSERT_GT(png.size(), 8u);
    // Only a file that starts with the PNG signature passes, so an empty or text output fails.
    EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
    EXPECT_FALSE(kt::file_exists(dir.file("pwned")));
  }
  ASSERT_EQ(chdir(cwd), 0);
}

}  // namespace
