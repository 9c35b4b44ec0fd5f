// The replacement of a shared input by whole runs (`rewrite same`): a file saved at the input's
// name at the moment of the exchange survives, a failed replacement names the file that holds
// the text, a table takes another's place only as the run saw it, the lock lies in the input's
// folder (and the working folder's) and is taken in one order, a file system without flock, and
// the claim of other users' files as an unprivileged user. The runs go through the program's own
// run body in a forked child, which sets the test hooks (and drops to the user nobody) first.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/run.h"
#include "core/checked_file.h"
#include "core/messages.h"
#include "core/shared_replace.h"
#include "file_safety_util.h"
#include "test_util.h"

namespace {

using fsafe::flocks_of;
using fsafe::HeldLock;

// dbdeg data of the low-pass R1 = 2.2k, C1 = 10n at 25 frequencies from 10 Hz to 100 kHz.
std::string lowpass_data() {
  std::string text;
  for (int i = 0; i < 25; ++i) {
    const double f = 10 * std::pow(1e4, i / 24.0);
    const std::complex<double> h = 1.0 / std::complex<double>(1, 2 * M_PI * f * 2200 * 10e-9);
    char line[128];
    snprintf(line, sizeof line, "%.17g %.17g %.17g\n", f, 20 * std::log10(std::abs(h)),
             std::arg(h) * 180 / M_PI);
    text += line;
  }
  return text;
}

// The fit of R1 from d.dat (in the input's folder, `data` from the working folder), replacing the
// input; `note` makes texts of several inputs differ.
std::string lowpass(const std::string &note = "", const std::string &data = "d.dat") {
  return "# low-pass " + note + "\nuinput in\n  r R1 1k in out\nc C1 10n out gnd\nuoutput out\n"
         "freq log 10 100k 20\nparam R1 100 100k\nfit " + data + " dbdeg abs\nrewrite same\n";
}

// True when `text` is `was` with its line of R1 alone replaced by the fitted one (R1 = 2.2k).
bool is_rewritten(const std::string &text, const std::string &was) {
  std::string pattern;
  int fitted = 0;
  for (const std::string &line : kt::split_lines(was)) {
    const bool r1 = line.find_first_not_of(" ") == line.find("r R1 ");
    fitted += r1;
    pattern += r1 ? "r R1 2\\.[12][0-9]*k in out ### fitted\n" : kt::regex_escape(line) + "\n";
  }
  return fitted == 1 && std::regex_match(text, std::regex(pattern));
}

unsigned mode_of(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A working folder and a settings folder of the quiet settings, both open to every user.
struct Folders {
  kt::TempDir dir, tavo;
  Folders() {
    kt::write_file(tavo.file("kex.ini"), kt::read_file(kt::quiet_tavo_dir() + "/kex.ini"));
    chmod(tavo.path().c_str(), 0755);
    kt::write_file(dir.file("d.dat"), lowpass_data());
    chmod(dir.file("d.dat").c_str(), 0644);
  }
  std::string file(const std::string &name) const { return dir.file(name); }
};

// What a run in a child changes at a hook: set before the child is forked.
std::function<void()> g_at_hook;
void call_hook() { g_at_hook(); }

// Exit status of the child, given to _exit once the run's own exit handlers have run.
int g_child_status = 1;
void child_exited() { _exit(g_child_status); }

// How a child runs: its hooks, the user it runs as (null: the test's own), its umask, and what
// it does before the run (null: nothing).
struct ChildSetup {
  shr_hooks hooks = {};
  cf_hooks cf = {};
  const struct passwd *user = nullptr;
  mode_t umask = 022;
  void (*before_run)() = nullptr;
};

// A kex run through kx_run in a forked child, in `cwd` with `tavo` as TAVO_DIR, standard output
// and error into files of its own; killed if never waited for.
class Child : public fsafe::Watched {
public:
  Child(const std::vector<std::string> &args, const std::string &cwd, const std::string &tavo,
        const ChildSetup &setup = ChildSetup()) {
    const std::string out = out_file(), err = err_file();
    fflush(stdout);
    fflush(stderr);
    pid_ = fork();
    if (pid_ != 0) return;
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int in = open("/dev/null", O_RDONLY);
    if (o < 0 || e < 0 || in < 0 || dup2(in, 0) < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(126);
    closefrom(3);  // no lock that the test holds stays open in the run
    if (setup.user && (setgroups(0, nullptr) != 0 || setresgid(setup.user->pw_gid, setup.user->pw_gid,
                                                               setup.user->pw_gid) != 0 ||
                       setresuid(setup.user->pw_uid, setup.user->pw_uid, setup.user->pw_uid) != 0))
      _exit(125);
    if (chdir(cwd.c_str()) != 0) _exit(124);
    umask(setup.umask);
    setenv("TAVO_DIR", tavo.c_str(), 1);
    shr_hook = setup.hooks;
    cf_hook = setup.cf;
    atexit(child_exited);  // after the run's own handlers, which it registers later
    if (setup.before_run) setup.before_run();
    std::vector<std::string> all{"kex", "-s", "1", "--noprogress"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int status = kx_run((int)all.size(), argv.data(), run_limits());
    fflush(stdout);
    g_child_status = status;
    exit(status);
  }
};

kt::RunResult run_child(const std::vector<std::string> &args, const std::string &cwd,
                        const std::string &tavo, const ChildSetup &setup = ChildSetup()) {
  Child c(args, cwd, tavo, setup);
  return c.wait();
}

// The name of the kept text in a message "... <lead> '<name>'".
std::string named_after(const std::string &err, const std::string &lead) {
  std::smatch m;
  if (!std::regex_search(err, m, std::regex(kt::regex_escape(lead) + " '([^']*)'"))) return "";
  return m[1];
}

// ---- the exchange ------------------------------------------------------------------------------

// Sets the hook's change: an editor's rename-save of `text` at t.kex in d.
void editor_saves_at_hook(const Folders &d, const std::string &text) {
  g_at_hook = [&d, text] {
    kt::write_file(d.file(".t.kex.swp"), text);
    rename(d.file(".t.kex.swp").c_str(), d.file("t.kex").c_str());
  };
}

TEST(Exchange, AFileSavedAtTheInputsNameAtTheMomentOfTheReplacementSurvives) {
  // an editor's rename-save between the compare and the exchange: with the exchange it comes
  // out again and goes back; where the file system has none, the compare before the rename
  // finds it. SIGTERM just after the exchange waits until the save has gone back, then ends the
  // run; the run's text stays under its own name.
  struct Case {
    const char *name;
    int no_exchange;
    bool signal;
  } cases[] = {{"exchange", 0, false},
               {"no exchange (EINVAL)", EINVAL, false},
               {"no exchange (ENOSYS)", ENOSYS, false},
               {"SIGTERM after the exchange", 0, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Folders d;
    const std::string text = lowpass();
    kt::write_file(d.file("t.kex"), text);
    editor_saves_at_hook(d, "# the user's newer text\n");
    ChildSetup setup;
    setup.hooks.before_swap = call_hook;
    setup.hooks.exchange_errno = c.no_exchange;
    if (c.signal) setup.hooks.after_swap = [] { raise(SIGTERM); };
    const kt::RunResult r = run_child({"t.kex"}, d.dir.path(), d.tavo.path(), setup);
    EXPECT_EQ(r.status, c.signal ? 128 + SIGTERM : 1) << r.err;
    EXPECT_EQ(kt::read_file(d.file("t.kex")), "# the user's newer text\n");
    std::string kept =
        named_after(r.err, "the input file changed while the run was fitting: 't.kex' is left as "
                           "it is now, this run's text is in");
    if (c.signal) {  // ended before its message: the one scratch file left
      const std::vector<std::string> left = fsafe::scratch_files(d.dir.path());
      ASSERT_EQ(left.size(), 1u);
      kept = d.file(left[0]);
    }
    ASSERT_FALSE(kept.empty()) << r.err;
    EXPECT_TRUE(is_rewritten(kt::read_file(kept), text)) << kt::read_file(kept);
    EXPECT_EQ(r.out.find("Original saved"), std::string::npos);
    std::remove(kept.c_str());
  }
}

TEST(Exchange, ASecondSaveWhileTheFirstGoesBackKeepsTheNewestAtTheInputsName) {
  // a save between the compare and the exchange comes out and goes back; a second save just
  // before it goes back takes the name from this run's text: the newest save ends at the
  // input's name, the first one under the name the message gives
  Folders d;
  kt::write_file(d.file("t.kex"), lowpass());
  editor_saves_at_hook(d, "# the user's first save\n");
  static Folders *folders;
  folders = &d;
  ChildSetup setup;
  setup.hooks.before_swap = call_hook;
  setup.hooks.before_swap_back = [] {
    static bool saved = false;
    if (saved) return;
    saved = true;
    kt::write_file(folders->file(".t.kex.swp"), "# the user's second save\n");
    rename(folders->file(".t.kex.swp").c_str(), folders->file("t.kex").c_str());
  };
  const kt::RunResult r = run_child({"t.kex"}, d.dir.path(), d.tavo.path(), setup);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(kt::read_file(d.file("t.kex")), "# the user's second save\n");
  const std::string earlier = named_after(r.err, "an earlier save of it is in");
  ASSERT_FALSE(earlier.empty()) << r.err;
  EXPECT_EQ(kt::read_file(earlier), "# the user's first save\n");
  EXPECT_NE(r.err.find("and this run's text is gone"), std::string::npos) << r.err;
  std::remove(earlier.c_str());
  EXPECT_EQ(fsafe::scratch_files(d.dir.path()), std::vector<std::string>{});
}

TEST(Exchange, AWriteIntoTheOldInputAfterTheExchangeLandsInTheBackup) {
  // A program holds the input open (an append from a script, an editor writing in place) and
  // writes just after the exchange: the file it writes is the one that came out, which becomes
  // "_saved.kex" by a rename, so that the text is kept there.
  Folders d;
  const std::string text = lowpass();
  kt::write_file(d.file("t.kex"), text);
  static int held = -1;
  static std::string input;
  input = d.file("t.kex");
  ChildSetup setup;
  setup.hooks.at_start = [] { held = open(input.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC); };
  setup.hooks.after_swap = [] {
    if (held >= 0 && write(held, "# written late\n", 15) == 15) close(held);
  };
  const kt::RunResult r = run_child({"t.kex"}, d.dir.path(), d.tavo.path(), setup);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(is_rewritten(kt::read_file(d.file("t.kex")), text));
  EXPECT_EQ(kt::read_file(d.file("_saved.kex")), text + "# written late\n");
  EXPECT_EQ(fsafe::scratch_files(d.dir.path()), std::vector<std::string>{});
}

TEST(Exchange, ASameSizeEditWhoseTimeIsPutBackIsAChange) {
  // an edit in place of the same size, with the times put back (touch -r, cp -p, rsync -t): the
  // stamp is the one read, the bytes are not; the run keeps its text, with the input's mode
  Folders d;
  const std::string text = lowpass();
  std::string edited = text;
  edited.replace(edited.find("low-pass"), 8, "LOW-PASS");
  kt::write_file(d.file("t.kex"), text);
  ASSERT_EQ(chmod(d.file("t.kex").c_str(), 0664), 0);
  static std::string input, with;
  input = d.file("t.kex");
  with = edited;
  ChildSetup setup;
  setup.hooks.at_start = [] {
    struct stat st;
    if (stat(input.c_str(), &st) != 0) return;
    const int fd = open(input.c_str(), O_WRONLY);
    if (fd < 0) return;
    if (pwrite(fd, with.data(), with.size(), 0) == (ssize_t)with.size()) {
      const struct timespec times[2] = {st.st_atim, st.st_mtim};
      futimens(fd, times);
    }
    close(fd);
  };
  const kt::RunResult r = run_child({"t.kex"}, d.dir.path(), d.tavo.path(), setup);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(kt::read_file(d.file("t.kex")), edited);
  EXPECT_FALSE(kt::file_exists(d.file("_saved.kex")));
  const std::string kept = named_after(r.err, "this run's text is in");
  ASSERT_FALSE(kept.empty()) << r.err;
  EXPECT_TRUE(is_rewritten(kt::read_file(kept), text));
  EXPECT_EQ(mode_of(kept), 0664u);  // the user's text, with the input's mode
  std::remove(kept.c_str());
}

TEST(Exchange, ADanglingLinkAtTheBackupsNameIsReplacedByTheBackup) {
  // the claim looks at what the save does: the link is replaced, not followed
  Folders d;
  const std::string text = lowpass();
  kt::write_file(d.file("t.kex"), text);
  ASSERT_EQ(symlink("nowhere/old.kex", d.file("_saved.kex").c_str()), 0);
  const kt::RunResult r = run_child({"t.kex"}, d.dir.path(), d.tavo.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(is_rewritten(kt::read_file(d.file("t.kex")), text));
  struct stat st;
  ASSERT_EQ(lstat(d.file("_saved.kex").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(kt::read_file(d.file("_saved.kex")), text);
}

TEST(Exchange, AFailedReplacementLeavesTheInputAndNamesTheFileThatHoldsTheText) {
  // with the exchange the backup is what comes out of it, so that a failed exchange makes none;
  // without, the backup is a copy made before the rename
  struct Case {
    const char *name;
    int exchange_errno, rename_errno;
    bool copy;  // "_saved.kex" holds a copy of the text read
  } cases[] = {{"exchange fails", EIO, 0, false},
               {"rename fails where there is no exchange", EINVAL, EIO, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Folders d;
    const std::string text = lowpass();
    kt::write_file(d.file("t.kex"), text);
    ChildSetup setup;
    setup.hooks.exchange_errno = c.exchange_errno;
    setup.hooks.rename_errno = c.rename_errno;
    const kt::RunResult r = run_child({"t.kex"}, d.dir.path(), d.tavo.path(), setup);
    EXPECT_EQ(r.status, 1);
    const std::string kept =
        named_after(r.err, std::string("cannot replace the input file 't.kex' (Input/output "
                                       "error): it is unchanged, ") +
                               (c.copy ? "a copy is in '_saved.kex', " : "") +
                               "the rewritten text is in");
    ASSERT_FALSE(kept.empty()) << r.err;
    EXPECT_TRUE(is_rewritten(kt::read_file(kept), text)) << kt::read_file(kept);
    EXPECT_EQ(kt::read_file(d.file("t.kex")), text);
    EXPECT_EQ(kt::file_exists(d.file("_saved.kex")), c.copy);
    if (c.copy) {
      EXPECT_EQ(kt::read_file(d.file("_saved.kex")), text);
    }
    std::remove(kept.c_str());
  }
}

// The names of the scratch files in `dir` whose text holds `part`.
std::vector<std::string> scratch_holding(const std::string &dir, const std::string &part) {
  std::vector<std::string> found;
  for (const std::string &name : fsafe::scratch_files(dir))
    if (kt::read_file(dir + "/" + name).find(part) != std::string::npos) found.push_back(name);
  return found;
}

// The folder, a file of another's and the text read of the run of a test below, for its hooks.
std::string g_dir, g_other, g_text;

TEST(Exchange, TheFileThatCameOutIsSavedOnlyWhileItsNameStillHoldsIt) {
  // just after the exchange another user renames a hard link of a set-user-id program over the
  // name that holds the old input: the program keeps its mode and its name, the link stays
  // where it was put, and the backup is a copy of the text read
  Folders d;
  const std::string text = lowpass();
  kt::write_file(d.file("t.kex"), text);
  const std::string program = "#!/bin/sh\necho a program\n";
  g_dir = d.dir.path();
  g_other = d.file("prog");
  g_text = text;
  kt::write_file(g_other, program);
  ASSERT_EQ(chmod(g_other.c_str(), 04755), 0);
  ChildSetup setup;
  setup.hooks.after_swap = [] {
    for (const std::string &name : scratch_holding(g_dir, g_text))
      if (kt::read_file(g_dir + "/" + name) == g_text &&
          (link(g_other.c_str(), (g_dir + "/prog.new").c_str()) != 0 ||
           rename((g_dir + "/prog.new").c_str(), (g_dir + "/" + name).c_str()) != 0))
        _exit(123);
  };
  const kt::RunResult r = run_child({"t.kex"}, d.dir.path(), d.tavo.path(), setup);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(mode_of(g_other), 04755u);
  EXPECT_EQ(kt::read_file(g_other), program);
  struct stat prog, saved;
  ASSERT_EQ(stat(g_other.c_str(), &prog), 0);
  EXPECT_EQ(prog.st_nlink, 2u);  // its link, left under the scratch name
  ASSERT_EQ(lstat(d.file("_saved.kex").c_str(), &saved), 0);
  EXPECT_NE(saved.st_ino, prog.st_ino);
  EXPECT_EQ(kt::read_file(d.file("_saved.kex")), text);
  EXPECT_NE(r.err.find("was replaced by another file, left as it is: '_saved.kex' is a copy"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(is_rewritten(kt::read_file(d.file("t.kex")), text));
}

TEST(Exchange, WithoutTheExchangeAFileSwappedInForTheNewTextIsNotMoved) {
  // where the file system has no exchange, another user renames a file of their own over the
  // new text's name just before the rename: the input stays, and the run fails
  Folders d;
  const std::string text = lowpass();
  kt::write_file(d.file("t.kex"), text);
  g_dir = d.dir.path();
  ChildSetup setup;
  setup.hooks.exchange_errno = EINVAL;
  setup.hooks.before_rename = [] {
    for (const std::string &name : scratch_holding(g_dir, "### fitted")) {
      kt::write_file(g_dir + "/other.new", "# another user's text\n");
      if (rename((g_dir + "/other.new").c_str(), (g_dir + "/" + name).c_str()) != 0) _exit(123);
    }
  };
  const kt::RunResult r = run_child({"t.kex"}, d.dir.path(), d.tavo.path(), setup);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("' was replaced by another file: it is unchanged, a copy is in '_saved.kex'"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(kt::read_file(d.file("t.kex")), text);
  EXPECT_EQ(kt::read_file(d.file("_saved.kex")), text);
  EXPECT_EQ(r.out.find("Replacing fitted parameters"), std::string::npos) << r.out;
}

// ---- the lock --------------------------------------------------------------------------------

// A pole in the right half-plane: the noise-generator step after the sweep stops the run with
// its rows in the table.
const char *const UNSTABLE = "pole -1k\nfactor 3\nfreq log 10 100k 10\nrndgen 20k\n";
const char *const UNSTABLE_ERROR = "#*** Error: rndgen: pole 1 lies right of the imaginary axis: an unstable "
                                   "model has no stationary noise\n";

TEST(FailedRun, ATableThatAnotherRunPutsInPlaceAtTheLastMomentStays) {
  // A late fatal error: the run's rows, ended by the error line, would become the table, but
  // another run's table takes its place just before the move. Where the run found a table, the
  // exchange finds another file coming out and swaps it back; where it found none, the rename
  // replaces nothing. Neither leaves a file out of its place at a signal after the exchange, and
  // an exchange back that fails says where the other table is.
  struct Case {
    const char *name;
    bool older;          // t.out holds an older table when the run starts
    int back_errno;      // the exchange back fails with it
    bool signal;         // SIGTERM just after the exchange
    const char *message;  // the end of the run's message ("" where it is ended by the signal)
  } cases[] = {
      {"a table found: exchanged back", true, 0, false,
       "; the output file 't.out' was replaced by another run meanwhile: it is left as it is, "
       "without this run's rows\n"},
      {"no table found: the rename replaces nothing", false, 0, false,
       "; the output file 't.out' was replaced by another run meanwhile: it is left as it is, "
       "without this run's rows\n"},
      {"SIGTERM after the exchange", true, 0, true, ""},
      {"the exchange back fails", true, EIO, false,
       "; the output file 't.out' was replaced by another run meanwhile, and its table could not "
       "be put back (Input/output error): it is in '"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Folders d;
    kt::write_file(d.file("z.kex"), UNSTABLE);
    if (c.older) kt::write_file(d.file("t.out"), "# an older table\n");
    g_at_hook = [&d] {
      if (outfp) return;  // a file committed on the way, not the failed run's table
      kt::write_file(d.file("o.new"), "# another run's table\n");
      rename(d.file("o.new").c_str(), d.file("t.out").c_str());
    };
    ChildSetup setup;
    setup.cf.before_move = call_hook;
    setup.cf.exchange.back_errno = c.back_errno;
    if (c.signal) setup.cf.exchange.after = [] { raise(SIGTERM); };
    const kt::RunResult r = run_child({"z.kex", "t.out"}, d.dir.path(), d.tavo.path(), setup);
    EXPECT_EQ(r.status, c.signal ? 128 + SIGTERM : 1) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    if (c.back_errno) {
      // this run's rows are at the name, the other table under the name the message gives
      const std::string table = kt::read_file(d.file("t.out"));
      EXPECT_EQ(kt::table_rows(table).size(), 11u);
      EXPECT_EQ(table.substr(table.size() - strlen(UNSTABLE_ERROR)), UNSTABLE_ERROR);
      std::string other = named_after(r.err, "could not be put back (Input/output error): it is in");
      ASSERT_FALSE(other.empty()) << r.err;
      if (other[0] != '/') other = d.file(other);  // named from the run's folder
      EXPECT_EQ(kt::read_file(other), "# another run's table\n");
      std::remove(other.c_str());
    } else {
      EXPECT_EQ(kt::read_file(d.file("t.out")), "# another run's table\n");
    }
    EXPECT_EQ(fsafe::scratch_files(d.dir.path()), std::vector<std::string>{});
  }
}

TEST(FailedRun, ATableIsLeftAsItWasByARunWithoutRowsAndEndsWithTheErrorWhereItHasThem) {
  // The user adds a note to the input while its fit runs: the run is refused and made no rows,
  // so that the complete table of the run before stays byte for byte; a new or empty table gets
  // the refused run's messages and its error line. A run that fails after its rows leaves them,
  // ended by its error line.
  Folders d;
  const std::string text = lowpass();
  kt::write_file(d.file("t.kex"), text);
  kt::RunResult r = run_child({"t.kex"}, d.dir.path(), d.tavo.path());
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string complete = kt::read_file(d.file("t.out"));
  ASSERT_EQ(kt::table_rows(complete).size(), 21u);
  static Folders *folders;
  folders = &d;
  for (const char *before : {"complete", "none", "empty"}) {
    SCOPED_TRACE(before);
    kt::write_file(d.file("t.kex"), text);
    std::remove(d.file("_saved.kex").c_str());
    if (!strcmp(before, "complete")) kt::write_file(d.file("t.out"), complete);
    if (!strcmp(before, "none")) std::remove(d.file("t.out").c_str());
    if (!strcmp(before, "empty")) kt::write_file(d.file("t.out"), "");
    ChildSetup setup;
    setup.hooks.at_ready = [] {
      std::ofstream note(folders->file("t.kex"), std::ios::app);
      note << "# a note\n";
    };
    r = run_child({"t.kex"}, d.dir.path(), d.tavo.path(), setup);
    EXPECT_EQ(r.status, 1) << r.err;
    const std::string kept = named_after(r.err, "this run's text is in");
    ASSERT_FALSE(kept.empty()) << r.err;
    std::remove(kept.c_str());
    const std::string table = kt::read_file(d.file("t.out"));
    if (!strcmp(before, "complete")) {
      EXPECT_EQ(table, complete);
    } else {
      EXPECT_TRUE(kt::table_rows(table).empty()) << table;
      EXPECT_EQ(table.substr(table.size() - std::min(table.size(), fsafe::error_line(r.err).size())),
                fsafe::error_line(r.err));
      EXPECT_NE(fsafe::error_line(r.err).find("the input file changed"), std::string::npos);
    }
  }
  // rows, then the error
  kt::write_file(d.file("z.kex"), UNSTABLE);
  kt::write_file(d.file("t.out"), complete);
  r = run_child({"z.kex", "t.out"}, d.dir.path(), d.tavo.path());
  EXPECT_EQ(r.status, 1) << r.err;
  const std::string table = kt::read_file(d.file("t.out"));
  EXPECT_EQ(kt::table_rows(table).size(), 11u);
  EXPECT_EQ(table.substr(table.size() - strlen(UNSTABLE_ERROR)), UNSTABLE_ERROR);
}

TEST(EarlyError, TextWrittenIntoAnEmptyTableAtTheLastMomentStays) {
  // a bad line ends the run before its claim: its messages may go into the empty table only
  // while it is still empty; a text written into it in place just after the run looked at it
  // stays
  Folders d;
  kt::write_file(d.file("t.kex"), "r r1 1k in\n");
  kt::write_file(d.file("t.out"), "");
  g_at_hook = [&d] {
    FILE *fp = fopen(d.file("t.out").c_str(), "a");
    fputs("# the user's text\n", fp);
    fclose(fp);
  };
  ChildSetup setup;
  setup.cf.before_move = call_hook;
  const kt::RunResult r = run_child({"t.kex"}, d.dir.path(), d.tavo.path(), setup);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("*** Error:"), std::string::npos) << r.err;
  EXPECT_EQ(kt::read_file(d.file("t.out")), "# the user's text\n");
  EXPECT_EQ(fsafe::scratch_files(d.dir.path()), std::vector<std::string>{});
}

// ---- scratch files that another user takes over -------------------------------------------------

// The scratch files in `dir` whose text begins with `head`.
std::vector<std::string> scratch_beginning(const std::string &dir, const std::string &head) {
  std::vector<std::string> found;
  for (const std::string &name : fsafe::scratch_files(dir))
    if (kt::read_file(dir + "/" + name).rfind(head, 0) == 0) found.push_back(name);
  return found;
}

// Puts a symbolic link to `to` at the name of the one scratch file in `dir` whose text begins
// with `head`, by a rename, as another user who may write the folder can; once per run.
std::string g_swapped;  // the scratch name taken, "" before
void swap_scratch_for_link(const std::string &dir, const std::string &head, const std::string &to) {
  if (!g_swapped.empty()) return;
  const std::vector<std::string> found = scratch_beginning(dir, head);
  if (found.size() != 1) return;
  g_swapped = found[0];
  const std::string link = dir + "/link.new";
  if (symlink(to.c_str(), link.c_str()) != 0 || rename(link.c_str(), (dir + "/" + g_swapped).c_str()) != 0)
    _exit(123);
}

TEST(TakenScratch, ALinkSwappedInForAScratchFileLeavesItsTargetAsItWasAndFailsTheRun) {
  // a scratch file lies in the folder while the run ends it: another user who may write the
  // folder swaps it for a link to a private file between its close and its rename; the run
  // gives that file no mode, puts no link in place of the user's file and fails
  struct Case {
    const char *name;
    std::string text;  // t.kex
    const char *head;  // the start of the text of the scratch file taken
    const char *file;  // the file that stays as it was
  } cases[] = {
      {"result table", "r r1 1k in out\nc c1 10n out gnd\nuinput in\nuoutput out\n"
                       "freq log 10 100k 20\n", "", "t.out"},
      {"rewritten input", lowpass(), "# low-pass", "t.kex"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Folders d;
    kt::TempDir elsewhere;
    const std::string victim = elsewhere.file("notes");
    kt::write_file(victim, "private notes\n");
    ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
    kt::write_file(d.file("t.kex"), c.text);
    kt::write_file(d.file("t.out"), "# an older table\n");
    ASSERT_EQ(chmod(d.file("t.kex").c_str(), 0664), 0);
    ASSERT_EQ(chmod(d.file("t.out").c_str(), 0664), 0);
    const std::string before = kt::read_file(d.file(c.file));
    g_swapped.clear();
    g_at_hook = [&] { swap_scratch_for_link(d.dir.path(), c.head, victim); };
    ChildSetup setup;
    setup.cf.after_close = call_hook;
    const kt::RunResult r = run_child({"t.kex"}, d.dir.path(), d.tavo.path(), setup);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(g_swapped + "' was replaced by another file"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("Original saved"), std::string::npos);
    EXPECT_EQ(kt::read_file(victim), "private notes\n");
    EXPECT_EQ(mode_of(victim), 0600u);
    struct stat st;
    ASSERT_EQ(lstat(d.file(c.file).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(kt::read_file(d.file(c.file)), before);
    EXPECT_EQ(st.st_mode & 07777, 0664u);
  }
}

TEST(TakenScratch, NoSetIdOrStickyBitIsCopiedFromAFileTheRunDidNotMake) {
  // an old table, or an input, with set-user-id, set-group-id and sticky bits: what replaces it
  // gets its mode without them, the backup of the input too
  Folders d;
  const std::string text = lowpass();
  kt::write_file(d.file("t.kex"), text);
  kt::write_file(d.file("t.out"), "# an older table\n");
  ASSERT_EQ(chmod(d.file("t.kex").c_str(), 07755), 0);
  ASSERT_EQ(chmod(d.file("t.out").c_str(), 06777), 0);
  const kt::RunResult r = run_child({"t.kex"}, d.dir.path(), d.tavo.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(is_rewritten(kt::read_file(d.file("t.kex")), text));
  EXPECT_EQ(mode_of(d.file("t.out")), 0777u);
  EXPECT_EQ(mode_of(d.file("t.kex")), 0755u);
  EXPECT_EQ(mode_of(d.file("_saved.kex")), 0755u);
}

// ---- a signal that reaches a thread the run did not start ----------------------------------------

// Starts a thread that stands in for a library's (a BLAS started before main): it blocks no
// signal and waits.
void start_library_thread() {
  std::thread([] {
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    for (;;) pause();
  }).detach();
}

// True when `sig` is pending for the calling thread alone (its SigPnd line).
bool pending_for_this_thread(int sig) {
  std::ifstream status("/proc/thread-self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("SigPnd:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16) >> (sig - 1) & 1;
  return false;
}

// Sends the process SIGTERM from the run's thread while it blocks every signal (around the
// exchange): the kernel hands it to the library's thread. Waits until it is handed on to this
// thread, a few seconds at most (where /proc shows no thread's own signals).
void terminate_the_process() {
  kill(getpid(), SIGTERM);
  for (int waited = 0; waited < 5000 && !pending_for_this_thread(SIGTERM); ++waited) usleep(1000);
}

TEST(Signal, ASignalThatReachesALibrarysThreadEndsTheRunWithoutAScratchFileLeft) {
  Folders d;
  const std::string text = lowpass();
  kt::write_file(d.file("t.kex"), text);
  ChildSetup setup;
  setup.before_run = start_library_thread;
  setup.hooks.before_swap = terminate_the_process;
  const kt::RunResult r = run_child({"t.kex"}, d.dir.path(), d.tavo.path(), setup);
  EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
  EXPECT_EQ(fsafe::scratch_files(d.dir.path()), std::vector<std::string>{});
  // the exchange, begun with the signals blocked, was done before the signal ended the run, and
  // the table, committed right after it, too
  EXPECT_TRUE(is_rewritten(kt::read_file(d.file("t.kex")), text)) << kt::read_file(d.file("t.kex"));
  EXPECT_EQ(kt::read_file(d.file("_saved.kex")), text);
  EXPECT_EQ(kt::table_rows(kt::read_file(d.file("t.out"))).size(), 21u);
}

TEST(Lock, FileSystemWithoutFlockWarnsOnceAndGoesOnUnlocked) {
  for (const int err : {ENOLCK, EOPNOTSUPP, ENOSYS}) {
    SCOPED_TRACE(strerror(err));
    Folders d;
    const std::string text = lowpass();
    kt::write_file(d.file("t.kex"), text);
    ChildSetup setup;
    setup.hooks.flock_errno = err;
    const kt::RunResult r = run_child({"t.kex"}, d.dir.path(), d.tavo.path(), setup);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string warning = std::string("** cannot lock '_saved.kex.lock' (") + strerror(err) +
                                "): runs side by side in this folder are not kept apart\n";
    size_t n = 0;
    for (size_t p = r.err.find(warning); p != std::string::npos; p = r.err.find(warning, p + 1)) ++n;
    EXPECT_EQ(n, 1u) << r.err;
    EXPECT_TRUE(is_rewritten(kt::read_file(d.file("t.kex")), text));
    EXPECT_EQ(kt::read_file(d.file("_saved.kex")), text);
  }
}

TEST(Lock, ARunFromAnotherFolderWaitsForTheLockInTheInputsFolder) {
  Folders shared, work;
  const std::string text = lowpass("", shared.file("d.dat"));
  kt::write_file(shared.file("t.kex"), text);
  HeldLock lock(shared.dir.path());
  ASSERT_GE(lock.fd, 0);
  Child run({shared.file("t.kex")}, work.dir.path(), work.tavo.path());
  ASSERT_TRUE(run.wait_until([&] { return run.waits_for_lock(); }))
      << "the run ended without waiting for the lock:\n" << run.wait().err;
  EXPECT_EQ(kt::read_file(shared.file("t.kex")), text);
  lock.release();
  const kt::RunResult r = run.wait();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(is_rewritten(kt::read_file(shared.file("t.kex")), text));
  EXPECT_EQ(kt::read_file(work.file("_saved.kex")), text);  // the backup in the working folder
  EXPECT_TRUE(kt::file_exists(work.file("_saved.kex.lock")));
}

TEST(Lock, TheLocksOfTwoFoldersAreTakenInOneOrder) {
  // a run in folder a of an input in b, and one in b of an input in a, need both locks: while the
  // test holds the first of the order, both wait for it and neither holds the other
  Folders a, b;
  struct stat sa, sb;
  ASSERT_EQ(stat(a.dir.path().c_str(), &sa), 0);
  ASSERT_EQ(stat(b.dir.path().c_str(), &sb), 0);
  const bool a_first = std::make_pair(sa.st_dev, sa.st_ino) < std::make_pair(sb.st_dev, sb.st_ino);
  const std::string ta = lowpass("a", a.file("d.dat")), tb = lowpass("b", b.file("d.dat"));
  kt::write_file(a.file("t.kex"), ta);
  kt::write_file(b.file("t.kex"), tb);
  HeldLock lock(a_first ? a.dir.path() : b.dir.path());
  ASSERT_GE(lock.fd, 0);
  Child in_a({b.file("t.kex")}, a.dir.path(), a.tavo.path());
  Child in_b({a.file("t.kex")}, b.dir.path(), b.tavo.path());
  ASSERT_TRUE(in_a.wait_until([&] { return in_a.waits_for_lock(); })) << in_a.wait().err;
  ASSERT_TRUE(in_b.wait_until([&] { return in_b.waits_for_lock(); })) << in_b.wait().err;
  // neither holds a lock while it waits, else a deadlock (/proc/locks is read in pieces, so that
  // a listing that changes meanwhile may show an entry twice: only what is held counts)
  const auto holds = [](pid_t pid) {
    const std::vector<std::string> f = flocks_of(pid);
    return std::count(f.begin(), f.end(), "held");
  };
  ASSERT_EQ(holds(in_a.pid()), 0);
  ASSERT_EQ(holds(in_b.pid()), 0);
  lock.release();
  const kt::RunResult ra = in_a.wait(), rb = in_b.wait();
  EXPECT_EQ(ra.status, 0) << ra.err;
  EXPECT_EQ(rb.status, 0) << rb.err;
  EXPECT_TRUE(is_rewritten(kt::read_file(a.file("t.kex")), ta));
  EXPECT_TRUE(is_rewritten(kt::read_file(b.file("t.kex")), tb));
}

TEST(Lock, ALockHeldByAnotherProcessIsWaitedForWithinItsBoundThenTheRunGivesUp) {
  // another process holds the lock (as `flock -x _saved.kex.lock sleep ...`, or a run stopped by
  // Ctrl-Z within its replacement): the run says at once that it waits, gives up at the bound
  // (shortened here), keeps its text under the name its message gives and writes its table
  Folders d;
  const std::string text = lowpass();
  kt::write_file(d.file("t.kex"), text);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t holder = fork();
  if (holder == 0) {
    const int fd = open(d.file("_saved.kex.lock").c_str(), O_RDONLY | O_CREAT, 0644);
    if (fd < 0 || flock(fd, LOCK_EX) != 0 || write(ready[1], "x", 1) != 1) _exit(1);
    for (;;) pause();
  }
  close(ready[1]);
  char got = 0;
  ASSERT_EQ(read(ready[0], &got, 1), 1);
  close(ready[0]);
  ChildSetup setup;
  setup.hooks.lock_wait_ms = 300;
  Child run({"t.kex"}, d.dir.path(), d.tavo.path(), setup);
  bool ended = false;
  for (int waited = 0; waited < 15000 && !(ended = run.ended()); waited += 10) usleep(10000);
  if (!ended) kill(run.pid(), SIGKILL);
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  ASSERT_TRUE(ended) << "the run still waited for the lock after 15 seconds";
  const kt::RunResult r = run.wait();
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("** waiting for '_saved.kex.lock', held by another run\n"), std::string::npos)
      << r.err;
  const std::string kept =
      named_after(r.err, "cannot lock '_saved.kex.lock' (held by another run, given up after "
                         "0.3 seconds): the input file 't.kex' is unchanged, the rewritten text is in");
  ASSERT_FALSE(kept.empty()) << r.err;
  EXPECT_TRUE(is_rewritten(kt::read_file(kept), text));
  EXPECT_EQ(kt::read_file(d.file("t.kex")), text);
  EXPECT_FALSE(kt::file_exists(d.file("_saved.kex")));
  // the table, with its rows, ends with the error line
  const std::string table = kt::read_file(d.file("t.out"));
  EXPECT_EQ(kt::table_rows(table).size(), 21u);
  const std::string last = fsafe::error_line(r.err);
  ASSERT_FALSE(last.empty());
  EXPECT_EQ(table.substr(table.size() - std::min(table.size(), last.size())), last);
  std::remove(kept.c_str());
}

TEST(Lock, AFileLinkedAtTheLockFilesNameKeepsItsMode) {
  // another user hard-links a private file of the runner's as the lock file: the run locks it
  // and gives it no mode (it makes only a lock file that is absent readable by everyone)
  for (const unsigned mode : {0600u, 0660u}) {
    SCOPED_TRACE(mode);
    Folders d;
    const std::string text = lowpass();
    kt::write_file(d.file("t.kex"), text);
    ASSERT_EQ(mkdir(d.file("private").c_str(), 0700), 0);
    const std::string notes = d.file("private/notes");
    kt::write_file(notes, "private notes\n");
    ASSERT_EQ(chmod(notes.c_str(), mode), 0);
    ASSERT_EQ(link(notes.c_str(), d.file("_saved.kex.lock").c_str()), 0);
    const kt::RunResult r = run_child({"t.kex"}, d.dir.path(), d.tavo.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(mode_of(notes), mode);
    EXPECT_EQ(kt::read_file(notes), "private notes\n");
    EXPECT_TRUE(is_rewritten(kt::read_file(d.file("t.kex")), text));
  }
}

TEST(Lock, RunsOfOneInputFromTwoFoldersLoseNoFit) {
  // Both runs read the input; without the exchange (a networked file system) only the lock in
  // the input's folder keeps them apart. Either the second replaces the first one's text (it
  // read that text), or it is refused and keeps its own.
  Folders shared, u1, u2;
  const std::string orig = lowpass("", shared.file("d.dat"));
  int refused = 0;
  for (int pair = 0; pair < 20; ++pair) {
    SCOPED_TRACE("pair " + std::to_string(pair));
    kt::write_file(shared.file("t.kex"), orig);
    ChildSetup setup;
    setup.hooks.exchange_errno = EINVAL;
    Child c1({shared.file("t.kex"), "o.out"}, u1.dir.path(), u1.tavo.path(), setup);
    Child c2({shared.file("t.kex"), "o.out"}, u2.dir.path(), u2.tavo.path(), setup);
    const kt::RunResult r[2] = {c1.wait(), c2.wait()};
    const std::string now = kt::read_file(shared.file("t.kex"));
    std::vector<std::string> read_by_done;
    for (int i = 0; i < 2; ++i) {
      const Folders &u = i == 0 ? u1 : u2;
      if (r[i].status == 0) {
        read_by_done.push_back(kt::read_file(u.file("_saved.kex")));
        continue;
      }
      ++refused;
      ASSERT_EQ(r[i].status, 1) << r[i].err;
      const std::string kept = named_after(
          r[i].err, "is left as it is now, this run's text is in");
      ASSERT_FALSE(kept.empty()) << r[i].err;
      EXPECT_TRUE(is_rewritten(kt::read_file(kept), orig));
      std::remove(kept.c_str());
    }
    ASSERT_FALSE(read_by_done.empty());
    if (read_by_done.size() == 2) {  // one of them read the other's text
      ASSERT_NE(read_by_done[0], read_by_done[1]) << "both replaced the text they read: a fit is lost";
      EXPECT_TRUE(is_rewritten(now, read_by_done[0]) || is_rewritten(now, read_by_done[1]));
    } else {
      EXPECT_TRUE(is_rewritten(now, orig)) << now;
    }
  }
  std::printf("runs refused: %d\n", refused);
}

// ---- other users' files --------------------------------------------------------------------

// The user nobody, or null when the test cannot switch to it (only root can).
const struct passwd *nobody() { return geteuid() == 0 ? getpwnam("nobody") : nullptr; }

TEST(Claim, FilesTheUserCouldNotWriteAreNotReplacedAndOthersLockFilesServe) {
  const struct passwd *user = nobody();
  if (!user) GTEST_SKIP() << "needs root and the user nobody";
  struct Case {
    const char *name;
    std::function<void(Folders &)> setup;  // t.kex is nobody's 0644 unless the setup changes it
    const char *message;                    // "" when the run replaces the input
    const char *warning;
  } cases[] = {
      {"another user's input, writable folder",
       [](Folders &d) { chown(d.file("t.kex").c_str(), 0, 0); }, 
       "the input file 't.kex' is read-only (or another user's): not replaced", ""},
      {"the user's own read-only input", [](Folders &d) { chmod(d.file("t.kex").c_str(), 0444); },
       "the input file 't.kex' is read-only (or another user's): not replaced", ""},
      {"another user's backup, writable folder",
       [](Folders &d) { kt::write_file(d.file("_saved.kex"), "root's backup\n"); },
       "cannot open '_saved.kex': Permission denied", ""},
      {"another user's lock file that cannot be opened",
       [](Folders &d) {
         kt::write_file(d.file("_saved.kex.lock"), "");
         chmod(d.file("_saved.kex.lock").c_str(), 0600);
       },
       "", "** cannot open the lock file '_saved.kex.lock' (Permission denied): runs side by side "
           "in this folder are not kept apart\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Folders d;
    ASSERT_EQ(chmod(d.dir.path().c_str(), 0777), 0);
    const std::string text = lowpass();
    kt::write_file(d.file("t.kex"), text);
    ASSERT_EQ(chmod(d.file("t.kex").c_str(), 0644), 0);
    ASSERT_EQ(chown(d.file("t.kex").c_str(), user->pw_uid, user->pw_gid), 0);
    c.setup(d);
    ChildSetup setup;
    setup.user = user;
    const kt::RunResult r = run_child({"t.kex"}, d.dir.path(), d.tavo.path(), setup);
    if (*c.message) {
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
      EXPECT_EQ(r.out.find("Final"), std::string::npos) << "the fit ran:\n" << r.out;
      EXPECT_EQ(kt::read_file(d.file("t.kex")), text);
      EXPECT_FALSE(kt::file_exists(d.file("t.out")));
    } else {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
      EXPECT_TRUE(is_rewritten(kt::read_file(d.file("t.kex")), text));
    }
  }
}

TEST(Claim, LockFileIsReadableByEveryoneWhateverTheUmask) {
  const struct passwd *user = nobody();
  if (!user) GTEST_SKIP() << "needs root and the user nobody";
  Folders d;
  ASSERT_EQ(chmod(d.dir.path().c_str(), 01777), 0);
  const std::string text = lowpass("", d.file("d.dat"));
  kt::write_file(d.file("r.kex"), lowpass());
  ChildSetup narrow;
  narrow.umask = 077;
  kt::RunResult r = run_child({"r.kex"}, d.dir.path(), d.tavo.path(), narrow);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(mode_of(d.file("_saved.kex.lock")), 0644u);
  // nobody's run in the folder takes root's lock file; root's backup in the sticky folder is
  // not nobody's to replace, so nobody's run works in a folder of its own
  ASSERT_EQ(mkdir(d.file("n").c_str(), 0755), 0);
  ASSERT_EQ(chown(d.file("n").c_str(), user->pw_uid, user->pw_gid), 0);
  kt::write_file(d.file("t.kex"), text);
  ASSERT_EQ(chown(d.file("t.kex").c_str(), user->pw_uid, user->pw_gid), 0);
  ChildSetup as_nobody;
  as_nobody.user = user;
  r = run_child({"../t.kex", "t.out"}, d.file("n"), d.tavo.path(), as_nobody);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("lock"), std::string::npos) << r.err;
  EXPECT_TRUE(is_rewritten(kt::read_file(d.file("t.kex")), text));
}

TEST(Claim, RootsRunKeepsTheOwnerAndModeOfAnotherUsersInput) {
  // the backup is the user's file renamed where the working folder is the input's file system,
  // and a copy given the input's owner and mode where it is another one (a small tmpfs)
  const struct passwd *user = nobody();
  if (!user) GTEST_SKIP() << "needs root and the user nobody";
  for (const bool elsewhere : {false, true}) {
    SCOPED_TRACE(elsewhere ? "working folder on another file system" : "the input's folder");
    Folders d;
    fsafe::FullFs fs(d.file("fs"));
    if (elsewhere && !fs.mounted) GTEST_SKIP() << fs.why;
    ASSERT_EQ(chmod(d.dir.path().c_str(), 01777), 0);
    const std::string text = lowpass("", elsewhere ? d.file("d.dat") : "d.dat");
    kt::write_file(d.file("t.kex"), text);
    ASSERT_EQ(chown(d.file("t.kex").c_str(), user->pw_uid, user->pw_gid), 0);
    ASSERT_EQ(chmod(d.file("t.kex").c_str(), 0666), 0);
    const std::string work = elsewhere ? fs.path : d.dir.path();
    const kt::RunResult r =
        run_child({d.file("t.kex"), d.file("t.out")}, work, d.tavo.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(is_rewritten(kt::read_file(d.file("t.kex")), text));
    struct stat st;
    ASSERT_EQ(stat(d.file("t.kex").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, user->pw_uid);
    EXPECT_EQ(st.st_gid, user->pw_gid);
    EXPECT_EQ(st.st_mode & 07777, 0666u);
    // the backup is the user's text, and the user's file
    const std::string saved = work + "/_saved.kex";
    EXPECT_EQ(kt::read_file(saved), text);
    ASSERT_EQ(stat(saved.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, user->pw_uid);
    EXPECT_EQ(st.st_gid, user->pw_gid);
    EXPECT_EQ(st.st_mode & 07777, 0666u);
  }
}

}  // namespace
