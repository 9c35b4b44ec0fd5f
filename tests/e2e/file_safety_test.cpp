// The user's files under faults: rewrite targets that name the input by another path, full
// devices and file systems, a backup that cannot be made, outputs that meet an input or each
// other, comment strings that look like instructions, a run that dies after its sweep, runs side
// by side in one folder, links and fifos in the way, early errors, a full temporary directory,
// write-protected outputs, long names, missing folders and closed standard streams; the lock of
// a replaced input, signals, an input that changes under a run, other users' files and a file
// system without flock.
// Every check is on the files afterwards, byte for byte.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <functional>

#include <regex>
#include <sstream>
#include <thread>

#include <cerrno>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

using cplx = std::complex<double>;
const double PI = 3.14159265358979323846;

// dbdeg data of R1 = 2.2k in series, R2 = 10k parallel C1 = 47n to ground, 25 points.
std::string data_text() {
  std::string text;
  for (int i = 0; i < 25; ++i) {
    const double f = 10 * std::pow(1e4, i / 24.0);
    const cplx zp = 10e3 / cplx(1, 2 * PI * f * 10e3 * 47e-9);
    const cplx v = zp / (2200.0 + zp);
    char line[128];
    snprintf(line, sizeof line, "%.17g %.17g %.17g\n", f, 20 * std::log10(std::abs(v)),
             std::arg(v) * 180 / PI);
    text += line;
  }
  return text;
}

// A fit of that divider from the data file d.dat; `tail` ends it.
std::string model(const std::string &tail = "") {
  return "# RC divider\nuinput in\n  r R1 1k in out   # series\n\tc C1 10n out gnd\n"
         "r R2 5k out gnd\n\nuoutput out\nfreq log 10 100k 20\nparam R1 100 100k\n"
         "rparam R2 2.2e7\nparam C1 1n 1u\nfit d.dat dbdeg abs\n" +
         tail;
}

// Every entry of `dir` by name: a file with its bytes, a link as "-> target".
std::map<std::string, std::string> snapshot(const std::string &dir) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> files;
  for (const auto &e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename();
    if (e.is_symlink())
      files[name] = "-> " + fs::read_symlink(e.path()).string();
    else if (e.is_regular_file())
      files[name] = kt::read_file(e.path());
    else
      files[name] = "<other>";
  }
  return files;
}

int count_of(const std::string &text, const std::string &what) {
  int n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

unsigned mode_of(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A run directory with t.kex (or other files) and d.dat, and the quiet settings followed by
// `ini_extra` in a settings folder of its own.
struct RunDir {
  kt::TempDir dir;
  kt::TempDir tavo;
  explicit RunDir(const std::string &ini_extra = "") {
    kt::write_file(dir.file("d.dat"), data_text());
    kt::write_file(tavo.file("kex.ini"),
                   kt::read_file(kt::quiet_tavo_dir() + "/kex.ini") + ini_extra);
    const std::string lib = kt::quiet_tavo_dir() + "/opamp.lib";
    if (kt::file_exists(lib)) kt::write_file(tavo.file("opamp.lib"), kt::read_file(lib));
  }
  std::string file(const std::string &name) const { return dir.file(name); }
  void add_settings(const std::string &extra) {
    kt::write_file(tavo.file("kex.ini"), kt::read_file(tavo.file("kex.ini")) + extra);
  }
  kt::RunResult run(const std::vector<std::string> &args, const std::string &cwd = "") {
    std::vector<std::string> all{"-s", "1", "--noprogress"};
    all.insert(all.end(), args.begin(), args.end());
    return kt::run_kex(all, cwd.empty() ? dir.path() : cwd, {{"TAVO_DIR", tavo.path()}});
  }
};

// The lines of a correctly rewritten model: the three component lines carry fitted values, every
// other line is as it was.
void expect_rewritten(const std::string &text, const std::string &original) {
  const auto got = kt::split_lines(text), was = kt::split_lines(original);
  ASSERT_EQ(got.size(), was.size()) << text;
  int fitted = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i].find("### fitted") != std::string::npos) {
      ++fitted;  // the same instruction, from its keyword on
      const size_t k = was[i].find_first_not_of(" \t");
      ASSERT_NE(k, std::string::npos);
      EXPECT_EQ(got[i][0], was[i][k]);
    } else {
      EXPECT_EQ(got[i], was[i]);
    }
  }
  EXPECT_EQ(fitted, 3) << text;
}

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
      {"fit log file", {"t.kex", "x.out"}, "", "logfilename /dev/full\n", false},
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

// A small tmpfs mounted on a directory, filled up; unmounted when the object goes.
struct FullFs {
  std::string path;
  bool mounted = false;
  std::string why;
  explicit FullFs(const std::string &where) : path(where) {
    mkdir(path.c_str(), 0755);
    if (mount("tmpfs", path.c_str(), "tmpfs", 0, "size=256k") != 0) {
      why = std::string("cannot mount a tmpfs here: ") + strerror(errno);
      return;
    }
    mounted = true;
  }
  // Fills what is left with one file.
  void fill() const {
    FILE *fp = fopen((path + "/filler").c_str(), "w");
    if (!fp) return;
    setvbuf(fp, nullptr, _IONBF, 0);
    const std::string block(4096, 'x');
    while (fwrite(block.data(), 1, block.size(), fp) == block.size()) {
    }
    fclose(fp);
  }
  ~FullFs() {
    if (mounted) umount(path.c_str());
  }
};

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
    fs.fill();
    const kt::RunResult r = d.run({"t.kex", out, gnu}, home);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(kt::read_file(home + "/t.kex"), text);
    for (const auto &e : std::filesystem::directory_iterator(fs.path))
      EXPECT_NE(e.path().extension(), ".part") << "half-written file left: " << e.path();
  }
}

// ---- outputs that meet an input or each other ---------------------------------------------------

TEST(OutputClash, RefusedBeforeAnyFileIsWritten) {
  const std::string margin =
      "op u1 GENERIC in m out\nr rl 10k out gnd\nr rm 1 out m\nuinput in 0\nmargin u1 plot\n"
      "uoutput out\nfreq log 1k 1M 2\n";
  struct Case {
    const char *name;
    std::map<std::string, std::string> files;
    std::vector<std::string> args;
    bool ini_here;  // kex.ini is in the run directory (TAVO_DIR)
    const char *message;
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
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RunDir d;
    for (const auto &[name, text] : c.files) kt::write_file(d.file(name), text);
    if (*c.hard_link) {
      const std::string l = c.hard_link, name = l.substr(0, l.find('=')), to = l.substr(l.find('=') + 1);
      ASSERT_EQ(link(d.file(to).c_str(), d.file(name).c_str()), 0);
    }
    std::map<std::string, std::string> env{{"TAVO_DIR", d.tavo.path()}};
    if (c.ini_here) {
      kt::write_file(d.file("kex.ini"), kt::read_file(d.tavo.file("kex.ini")));
      env["TAVO_DIR"] = d.dir.path();
    }
    const auto before = snapshot(d.dir.path());
    std::vector<std::string> args{"-s", "1", "--noprogress"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const kt::RunResult r = kt::run_kex(args, d.dir.path(), env);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(snapshot(d.dir.path()), before);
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
}

// ---- runs side by side -------------------------------------------------------------------------

// Scratch files left in `dir` (names ending in ".part").
std::vector<std::string> leftovers(const std::string &dir) {
  std::vector<std::string> found;
  for (const auto &e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename();
    if (name.size() > 5 && name.substr(name.size() - 5) == ".part") found.push_back(name);
  }
  return found;
}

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

// ---- write protection ----------------------------------------------------------------------------

TEST(WriteProtection, ReadOnlyOutputsAreRefusedForEveryOutput) {
  // kex without arguments ends with its usage and status 1, when it can run as nobody at all
  const kt::RunResult probe = kt::run_program(
      "/usr/bin/setpriv",
      {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", KEX_BINARY}, "/");
  if (probe.status != 1)
    GTEST_SKIP() << "cannot run kex as the user nobody here (status " << probe.status
                 << "): " << probe.err;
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
    ASSERT_EQ(chmod(d.file(c.protect).c_str(), 0444), 0);
    const auto before = snapshot(d.dir.path());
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
  EXPECT_EQ(kt::table_rows(kt::read_file(d.file(out))).size(), 21u);
  EXPECT_NE(kt::read_file(d.file(gnu)).find("plot"), std::string::npos);
  expect_rewritten(kt::read_file(d.file("t.kex")), text);

  // a path of 4,092 bytes to the gnuplot file: folders of 200 bytes, then the name
  std::string rel;
  while (d.dir.path().size() + 1 + rel.size() + 201 + 16 < 4092) {
    rel += std::string(200, 'f') + "/";
    ASSERT_EQ(mkdir(d.file(rel).c_str(), 0755), 0);
  }
  const std::string longgnu = rel + std::string(4092 - d.dir.path().size() - 1 - rel.size() - 4, 'p') + ".gnu";
  ASSERT_EQ(d.file(longgnu).size(), 4092u);
  kt::write_file(d.file("t.kex"), text);
  r = d.run({"t.kex", "y.out", d.file(longgnu)});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(kt::file_exists(d.file(longgnu)));
  EXPECT_EQ(leftovers(d.file(rel)), std::vector<std::string>{});

  // a gnuplot file in a folder that does not exist: refused before the fit and the rewrite
  kt::write_file(d.file("t.kex"), text);
  std::filesystem::remove(d.file("_saved.kex"));
  const auto before = snapshot(d.dir.path());
  r = d.run({"t.kex", "z.out", "nodir/x.gnu"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot open 'nodir/x.gnu': No such file or directory"), std::string::npos)
      << r.err;
  EXPECT_EQ(r.out.find("Final"), std::string::npos) << "the fit ran:\n" << r.out;
  EXPECT_EQ(snapshot(d.dir.path()), before);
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

// ---- runs in the background -----------------------------------------------------------------

extern "C" char **environ;

// A kex run started in the background in `cwd` (standard output and error into files of its own),
// so that the test can watch it, hold a lock against it and signal it; killed if never waited for.
class Background {
public:
  Background(const std::vector<std::string> &args, const std::string &cwd,
             const std::map<std::string, std::string> &env) {
    std::map<std::string, std::string> envmap;
    for (char **e = environ; *e; ++e) {
      const std::string kv = *e;
      const size_t eq = kv.find('=');
      if (eq != std::string::npos) envmap[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const char *k : {"USER", "LOGNAME", "TAVO_DIR", "DISPLAY"}) envmap.erase(k);
    for (const auto &[k, v] : env) envmap[k] = v;
    std::vector<std::string> envs, argv{KEX_BINARY};
    for (const auto &[k, v] : envmap) envs.push_back(k + "=" + v);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char *> envp, argp;
    for (auto &e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (auto &a : argv) argp.push_back(a.data());
    argp.push_back(nullptr);
    const std::string out = capture_.file("stdout"), err = capture_.file("stderr");
    pid_ = fork();
    if (pid_ == 0) {
      const int in = open("/dev/null", O_RDONLY);
      const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (in < 0 || o < 0 || e < 0 || chdir(cwd.c_str()) != 0) _exit(126);
      dup2(in, 0);
      dup2(o, 1);
      dup2(e, 2);
      execve(KEX_BINARY, argp.data(), envp.data());
      _exit(127);
    }
  }
  ~Background() {
    if (pid_ > 0 && !ended()) kill(pid_, SIGKILL);
    if (pid_ > 0 && !done_) waitpid(pid_, &status_, 0);
  }
  pid_t pid() const { return pid_; }
  // True once the run has ended (it is reaped then).
  bool ended() {
    if (!done_ && waitpid(pid_, &status_, WNOHANG) == pid_) done_ = true;
    return done_;
  }
  // Waits until `ready` holds (true) or the run has ended (false); a run that neither ends nor
  // gets ready within two minutes is killed (false), so that the suite never hangs on it.
  bool wait_until(const std::function<bool()> &ready) {
    for (int waited = 0; !ended(); waited += 5) {
      if (ready()) return true;
      if (waited >= 120000) {
        kill(pid_, SIGKILL);
        return false;
      }
      usleep(5000);
    }
    return false;
  }
  kt::RunResult wait() {
    if (!done_) waitpid(pid_, &status_, 0);
    done_ = true;
    kt::RunResult r;
    r.status = WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
    r.out = kt::read_file(capture_.file("stdout"));
    r.err = kt::read_file(capture_.file("stderr"));
    return r;
  }
  // True while the run waits for a flock that another process holds (/proc/locks shows the
  // request with "->").
  bool waits_for_lock() const {
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
      std::istringstream is(line);
      std::vector<std::string> tok;
      std::string t;
      while (is >> t) tok.push_back(t);
      if (tok.size() > 5 && tok[1] == "->" && tok[2] == "FLOCK" && tok[5] == std::to_string(pid_))
        return true;
    }
    return false;
  }
  // True while the run waits in the open of a fifo for its other end.
  bool waits_at_fifo() const {
    return kt::read_file("/proc/" + std::to_string(pid_) + "/wchan") == "wait_for_partner";
  }

private:
  kt::TempDir capture_;
  pid_t pid_ = -1;
  int status_ = 0;
  bool done_ = false;
};

// The lock of a replaced input held by the test: flock on _saved.kex.lock in `dir` until the
// object goes or release() is called.
struct HeldLock {
  int fd;
  explicit HeldLock(const std::string &dir) {
    fd = open((dir + "/_saved.kex.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0 && flock(fd, LOCK_EX) != 0) release();
  }
  void release() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  ~HeldLock() { release(); }
};

// Names in `dir` that begin with "_kex" (scratch files of a run).
std::vector<std::string> scratch_files(const std::string &dir) {
  std::vector<std::string> found;
  for (const auto &e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename();
    if (name.rfind("_kex", 0) == 0) found.push_back(name);
  }
  return found;
}

mode_t current_umask() {
  const mode_t m = umask(022);
  umask(m);
  return m;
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

// ---- signals -----------------------------------------------------------------------------------

TEST(Signal, EachSignalWhileARunWaitsForTheLockLeavesNoScratchFile) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    RunDir d;
    const std::string text = model("rewrite same\n");
    kt::write_file(d.file("t.kex"), text);
    HeldLock lock(d.dir.path());
    ASSERT_GE(lock.fd, 0);
    Background run({"-s", "1", "--noprogress", "t.kex"}, d.dir.path(),
                   {{"TAVO_DIR", d.tavo.path()}});
    ASSERT_TRUE(run.wait_until([&] { return run.waits_for_lock(); })) << run.wait().err;
    EXPECT_FALSE(scratch_files(d.dir.path()).empty());
    ASSERT_EQ(kill(run.pid(), sig), 0);
    const kt::RunResult r = run.wait();
    EXPECT_EQ(r.status, 128 + sig) << r.err;
    EXPECT_EQ(scratch_files(d.dir.path()), std::vector<std::string>{});
    EXPECT_EQ(kt::read_file(d.file("t.kex")), text);
    EXPECT_FALSE(kt::file_exists(d.file("_saved.kex")));
  }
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
    ASSERT_EQ(mkfifo(d.file("e.scr").c_str(), 0644), 0);
    Background run({"-s", "1", "--noprogress", "t.kex"}, d.dir.path(),
                   {{"TAVO_DIR", d.tavo.path()}});
    ASSERT_TRUE(run.wait_until([&] { return run.waits_at_fifo(); })) << run.wait().err;
    c.change(d);
    {  // the other end of the fifo, read to its end
      std::ifstream script(d.file("e.scr"));
      std::string all((std::istreambuf_iterator<char>(script)), std::istreambuf_iterator<char>());
    }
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

// ---- refusals before the fit, other users' files -----------------------------------------------

// The user nobody, or null when there is none.
const struct passwd *nobody() { return getpwnam("nobody"); }

// Runs kex as nobody (through setpriv) with `args` in `dir`.
kt::RunResult run_as_nobody(const std::vector<std::string> &args, const std::string &dir,
                            const std::string &tavo) {
  std::vector<std::string> all{"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                               KEX_BINARY, "-s", "1", "--noprogress"};
  all.insert(all.end(), args.begin(), args.end());
  return kt::run_program("/usr/bin/setpriv", all, dir, {{"TAVO_DIR", tavo}});
}

// Why kex cannot be run as nobody here, or "" when it can (root is needed to switch).
std::string cannot_run_as_nobody() {
  if (geteuid() != 0 || !nobody()) return "needs root and the user nobody";
  const kt::RunResult probe = kt::run_program(
      "/usr/bin/setpriv",
      {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", KEX_BINARY}, "/");
  if (probe.status != 1) return "cannot run kex as the user nobody here: " + probe.err;
  return "";
}

TEST(OutputClaim, WhatTheEndWouldRefuseIsRefusedBeforeTheFit) {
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
         kt::write_file(d.file("x.gnu"), "root's plot\n");
         chmod(d.file("x.gnu").c_str(), 0666);
       },
       {"t.kex", "x.out", "x.gnu"},
       "cannot open 'x.gnu': it belongs to another user in the sticky folder '.'"},
      {"output folder the user cannot write", true,
       [](RunDir &d) { mkdir(d.file("ro").c_str(), 0755); }, {"t.kex", "x.out", "ro/x.gnu"},
       "cannot open 'ro/x.gnu': no new file can be made in its folder 'ro': Permission denied"},
      {"writable table in a folder the user cannot write", true,
       [](RunDir &d) {
         mkdir(d.file("ro").c_str(), 0755);
         kt::write_file(d.file("ro/plain.out"), "an older table\n");
         chmod(d.file("ro/plain.out").c_str(), 0666);
       },
       {"t.kex", "ro/plain.out"},
       "cannot open 'ro/plain.out': no new file can be made in its folder 'ro': Permission denied"},
  };
  const std::string why_not = cannot_run_as_nobody();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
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
      ASSERT_EQ(chmod(d.dir.path().c_str(), 01777), 0);
      ASSERT_EQ(chmod(d.tavo.path().c_str(), 0755), 0);
      ASSERT_EQ(chown(d.file("t.kex").c_str(), nobody()->pw_uid, nobody()->pw_gid), 0);
    }
    const auto before = snapshot(d.dir.path());
    r = c.as_nobody ? run_as_nobody(c.args, d.dir.path(), d.tavo.path()) : d.run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("Final"), std::string::npos) << "the fit ran:\n" << r.out;
    const auto after = snapshot(d.dir.path());
    EXPECT_TRUE(after == before) << "files made or changed by the refused run";
    for (const auto &[name, text] : after)
      EXPECT_TRUE(before.count(name) && before.at(name) == text) << "changed: " << name;
  }
  if (!why_not.empty()) GTEST_SKIP() << why_not;
}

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

// ---- the result table --------------------------------------------------------------------------

// `text` with the banner's identity line ("user@host date") and the run time masked.
std::string masked(const std::string &text) {
  std::string out;
  for (const std::string &line : kt::split_lines(text))
    out += (line.find('@') != std::string::npos && line.find(" 20") != std::string::npos ? "<id>" : line) + "\n";
  return out;
}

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

TEST(EarlyError, AfterAGoodRunTheTableHoldsThisRunsMessages) {
  RunDir d;
  kt::write_file(d.file("t.kex"), model());
  ASSERT_EQ(d.run({"t.kex"}).status, 0);
  ASSERT_EQ(kt::table_rows(kt::read_file(d.file("t.out"))).size(), 21u);
  kt::write_file(d.file("t.kex"), model("frobnicate 3\n"));
  const kt::RunResult r = d.run({"t.kex"});
  EXPECT_EQ(r.status, 1);
  // the run's warnings as "#" lines, and nothing of the earlier table
  std::string warnings;
  for (const std::string &line : kt::split_lines(r.err))
    if (line.rfind("** ", 0) == 0) warnings += "#" + line + "\n";
  ASSERT_FALSE(warnings.empty()) << r.err;
  EXPECT_EQ(kt::read_file(d.file("t.out")), warnings);
}

TEST(ResultTable, ADanglingLinkStaysWhenTheRunIsRefusedAndLeadsToTheTableOtherwise) {
  RunDir d;
  ASSERT_EQ(mkdir(d.file("results").c_str(), 0755), 0);
  ASSERT_EQ(symlink("results/run7.out", d.file("t.out").c_str()), 0);
  kt::write_file(d.file("t.kex"), model());
  // refused: the gnuplot file would replace the input
  kt::RunResult r = d.run({"t.kex", "t.out", "t.kex"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("is the same file as input file"), std::string::npos) << r.err;
  EXPECT_EQ(std::filesystem::read_symlink(d.file("t.out")), "results/run7.out");
  EXPECT_FALSE(kt::file_exists(d.file("results/run7.out")));
  // a good run writes the table where the link points
  r = d.run({"t.kex", "t.out"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(std::filesystem::read_symlink(d.file("t.out")), "results/run7.out");
  EXPECT_EQ(kt::table_rows(kt::read_file(d.file("results/run7.out"))).size(), 21u);
}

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

TEST(WriteError, FullDiskDuringTheRowsGivesTheSystemsReason) {
  // a table of some 200 kB on a file system with 64 kB left: the rows meet the full disk
  RunDir d;
  FullFs fs(d.file("fs"));
  if (!fs.mounted) GTEST_SKIP() << fs.why << " (needs root)";
  kt::write_file(d.file("t.kex"), model());
  {
    std::ofstream keep(fs.path + "/filler");
    keep << std::string(192 * 1024, 'x');
  }
  std::string text = model();
  text.replace(text.find("freq log 10 100k 20"), 19, "freq log 10 100k 4000");
  kt::write_file(d.file("t.kex"), text);
  const kt::RunResult r = d.run({"t.kex", fs.path + "/t.out", d.file("t.gnu")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("t.out': No space left on device"), std::string::npos) << r.err;
}

}  // namespace
