// The user's files under faults: rewrite targets that name the input by another path, full
// devices and file systems, a backup that cannot be made, outputs that meet an input or each
// other, comment strings that look like instructions, and a run that dies after its sweep.
// Every check is on the files afterwards, byte for byte.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace
