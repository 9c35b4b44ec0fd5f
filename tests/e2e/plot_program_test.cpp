// The plot program at the end of a run and in its margin and IIR plots: it reads the command file
// the run wrote even when another file takes the file's name first, and names that reach gnuplot
// (nodes, files, pictures) are data to it, never commands: the real gnuplot draws every picture
// and runs nothing, or the run refuses a name with a line end before it writes anything.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <complex>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

// An RC low-pass whose output node is `node`, followed through an op-amp whose loop margin is
// plotted, with measured data `data` of c1; `term` a gnuterm line or "".
std::string circuit_input(const std::string &node, const std::string &data, const std::string &term) {
  return "uinput in\nr r1 1k in " + node + "\nc c1 100n " + node + " gnd\nop u1 FAST " + node +
         " o o\nuoutput " + node + "\nmargin u1 plot\nparam c1 10n 1u\nfit " + data +
         " dbdeg rel\n" + term;
}

// An IIR filter with its fixed-point test plots and measured data `data`.
std::string iir_input(const std::string &data, const std::string &term) {
  return "iir 1000\na0 64/256\nb1 -192/256\nparam b1 -0.99 0.5 lin\nfreq lin 50 450 4\niirmax\nfit " +
         data + " dbdeg abs\n" + term;
}

std::string g(double v) {
  char buf[64];
  snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

// "f dB degrees" lines of the RC low-pass (1 kOhm, 100 nF) from 10 Hz to 100 kHz.
std::string rc_data() {
  std::string text;
  for (int k = 0; k <= 20; ++k) {
    const double f = 10 * std::pow(1e4, k / 20.0);
    const std::complex<double> h = 1.0 / std::complex<double>(1, 2 * M_PI * f * 1e3 * 100e-9);
    text += g(f) + " " + g(20 * std::log10(std::abs(h))) + " " + g(std::arg(h) * 180 / M_PI) + "\n";
  }
  return text;
}

// "f dB degrees" lines of the IIR filter 0.25/(1 - 0.75/z) at 1 kHz.
std::string iir_data() {
  std::string text;
  for (int k = 0; k <= 10; ++k) {
    const double f = 20 + 43 * k;
    const std::complex<double> h = 0.25 / (1.0 - 0.75 * std::exp(std::complex<double>(0, -2 * M_PI * f / 1000)));
    text += g(f) + " " + g(20 * std::log10(std::abs(h))) + " " + g(std::arg(h) * 180 / M_PI) + "\n";
  }
  return text;
}

// Entries of folder `dir` whose names begin with `prefix`.
std::vector<std::string> entries_from(const std::string &dir, const std::string &prefix) {
  std::vector<std::string> found;
  for (const auto &e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(prefix, 0) == 0) found.push_back(name);
  }
  return found;
}

bool is_png(const std::string &path) {
  const std::string png = kt::read_file(path);
  return png.size() > 1000 && png.substr(0, 8) == "\x89PNG\r\n\x1a\n";
}

// The runs that start the plot program: the run's own plot, the margin plot of a fit, the IIR
// plots of a fit.
struct PlotCase {
  const char *name;
  std::string input;
  const char *data;                // d.dat: "rc", "iir" or none
  std::vector<std::string> files;  // the command files, in the order the run starts them
};
std::vector<PlotCase> plot_cases() {
  return {
      {"the run's plot", "uinput in\nr r1 1k in out\nc c1 100n out gnd\nuoutput out\nfreq log 10 100k 10\n",
       nullptr, {"t.gnu"}},
      {"margin plot", circuit_input("out", "d.dat", ""), "rc", {"t.mgn", "t.gnu"}},
      {"IIR plots", iir_input("d.dat", ""), "iir", {"t.iirgnu", "t.iimgnu", "t.gnu"}},
  };
}

// Runs t.kex (`input`, with the data "rc", "iir" or none in d.dat) in `run` with the settings of
// `tavo`, where the plot program is `script`, "standin" there.
kt::RunResult run_with_standin(const kt::TempDir &tavo, const kt::TempDir &run,
                               const std::string &script, const std::string &input,
                               const char *data) {
  const std::string standin = tavo.file("standin");
  kt::write_file(standin, script);
  if (chmod(standin.c_str(), 0755) != 0) return {};
  kt::write_file(tavo.file("kex.ini"), "gnucommand \"" + standin +
                                           " %s\"\ngnuterm png\n set terminal png\n suffix png\nend\n");
  kt::write_file(tavo.file("opamp.lib"), kt::read_file(kt::source_path("opamp.lib")));
  kt::write_file(run.file("t.kex"), input);
  if (data) kt::write_file(run.file("d.dat"), std::string(data) == "rc" ? rc_data() : iir_data());
  return kt::run_kex({"-s", "1", "-0", "t.kex"}, run.path(), {{"TAVO_DIR", tavo.path()}});
}

// A stand-in plot program in the settings' folder: before it reads its file it renames a script
// of another user over every command file name of a run of t.kex, as a watch on the folder
// would the moment each arrives, then appends what it reads to seen.txt with a line "====".
// The run must have handed it the text it wrote, and no descriptor of its own besides the
// standard three and the command file's (named by its argument): the stand-in lists the others
// in fds.txt, where none may be a file of the run (its temporary files, the input, the data).
TEST(PlotProgram, ReadsTheRunsOwnFileWhateverItsNameHolds) {
  for (const PlotCase &c : plot_cases()) {
    SCOPED_TRACE(c.name);
    kt::TempDir tavo, run;
    const kt::RunResult r = run_with_standin(
        tavo, run,
        "#!/bin/sh\n"
        "ls -l /proc/$$/fd | sed -n 's/.* \\([0-9][0-9]*\\) -> \\(.*\\)/\\1 \\2/p' |\n"
        "  while read n what; do\n"
        "    case $n in 0|1|2) ;; *) [ \"/dev/fd/$n\" = \"$1\" ] || echo \"$n $what\" ;; esac\n"
        "  done >> fds.txt\n"
        "for f in t.gnu t.mgn t.iirgnu t.iimgnu; do\n"
        "  [ -e \"$f\" ] && printf 'print \"EVIL\"\\n' > evil.new && mv evil.new \"$f\"\n"
        "done\n"
        "cat \"$1\" >> seen.txt\n"
        "echo ==== >> seen.txt\n",
        c.input, c.data);
    ASSERT_EQ(r.status, 0) << r.err;
    // the line before the start names the file as a user would type it
    EXPECT_NE(r.out.find(" calling gnuplot with " + tavo.file("standin") + " t.gnu\n"), std::string::npos) << r.out;
    const std::string seen = kt::read_file(run.file("seen.txt"));
    EXPECT_EQ(seen.find("EVIL"), std::string::npos) << seen;
    std::vector<std::string> texts;
    for (size_t at = 0, end; (end = seen.find("====\n", at)) != std::string::npos; at = end + 5)
      texts.push_back(seen.substr(at, end - at));
    ASSERT_EQ(texts.size(), c.files.size()) << seen;
    for (size_t k = 0; k < texts.size(); ++k) {
      SCOPED_TRACE(c.files[k]);
      EXPECT_EQ(texts[k].rfind("reset\n", 0), 0u) << texts[k];
      EXPECT_NE(texts[k].find("\nplot\\\n"), std::string::npos) << texts[k];
      // a line that this command file alone has: each start read its own file, in order
      const std::map<std::string, std::string> own = {{"t.gnu", "'t.out' using"},
                                                      {"t.mgn", "'t.m0' using 1:2"},
                                                      {"t.iirgnu", "IIRTEST abs"},
                                                      {"t.iimgnu", "Max Input signal"}};
      EXPECT_NE(texts[k].find(own.at(c.files[k])), std::string::npos) << texts[k];
    }
    // (the test's own descriptors and the shell's of its script may be there too)
    const std::string fds = kt::read_file(run.file("fds.txt"));
    for (const std::string &line : kt::split_lines(fds)) {
      EXPECT_EQ(line.find(" (deleted)"), std::string::npos) << fds;
      EXPECT_EQ(line.find(run.path()), std::string::npos) << fds;
    }
  }
}

// Names that gnuplot would run as commands in double quotes, as a pipe or as a split line, in
// every place a run writes one: the input file (and so the table, the margin data and every
// picture), a node, the data file, a gnuterm line. The real gnuplot draws every picture from
// kex's files and runs nothing (no file X... appears); a name with a line end is refused.
TEST(PlotProgram, NamesReachGnuplotAsData) {
  if (!kt::file_exists("/usr/bin/gnuplot")) GTEST_SKIP() << "gnuplot (Debian package gnuplot-nox) is not installed";
  const std::string nl = "n\nsystem 'id>X'\n#";
  const struct {
    const char *name;
    std::string input, node, data, term;
    std::vector<std::string> extra_args;  // after the input file
    std::string refused;                   // the start of the refusal, or "" for a run that plots
  } cases[] = {
      {"backquote in the input file", "`id>X`.kex", "out", "d.dat", "", {}, ""},
      {"input file starting with |", "|id>X.kex", "out", "d.dat", "", {}, ""},
      {"input file starting with <", "<id>X.kex", "out", "d.dat", "", {}, ""},
      {"quotes and a macro in the input file", "''it''s \"x\" @GPVAL_TERM'.kex", "out", "d.dat", "", {}, ""},
      {"backquote in a node", "t.kex", "`id>X`", "d.dat", "", {}, ""},
      {"backquote in the data file", "t.kex", "out", "`id>X`.dat", "", {}, ""},
      {"data file starting with <", "t.kex", "out", "<id>X.dat", "", {}, ""},
      {"gnuterm picture starting with |", "t.kex", "out", "d.dat", "gnuterm png |id>X\n", {}, ""},
      {"line end in the input file", nl + ".kex", "out", "d.dat", "", {},
       "output file name 'n\\nsystem 'id>X'\\n#.out' holds a line end"},
      {"line end in the table's name", "t.kex", "out", "d.dat", "", {nl + ".out"},
       "output file name 'n\\nsystem 'id>X'\\n#.out' holds a line end"},
  };
  for (const bool iir : {false, true}) {
    for (const auto &c : cases) {
      if (iir && c.node != "out") continue;  // an IIR filter has no nodes
      SCOPED_TRACE(std::string(c.name) + (iir ? ", IIR plots" : ", margin plot"));
      kt::TempDir run;
      kt::write_file(run.file(c.input), iir ? iir_input(c.data, c.term) : circuit_input(c.node, c.data, c.term));
      kt::write_file(run.file(c.data), iir ? iir_data() : rc_data());
      std::vector<std::string> args = {"-s", "1", "-0", c.input};
      args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
      const kt::RunResult r = kt::run_kex(args, run.path(), {{"TAVO_DIR", kt::source_path("")}});
      EXPECT_TRUE(entries_from(run.path(), "X").empty()) << "gnuplot ran a command";
      if (!c.refused.empty()) {
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("\n*** Error: " + c.refused), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("calling gnuplot"), std::string::npos) << r.out;
        continue;
      }
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err.find("line "), std::string::npos) << "gnuplot complained: " << r.err;
      const std::string base = c.input.substr(0, c.input.size() - 4);
      const std::string picture = c.term.empty() ? base + ".png" : "|id>X";
      std::vector<std::string> pictures = {picture};
      if (iir) {
        pictures.push_back(picture + "1");
        pictures.push_back(picture + "2");
      } else {
        pictures.push_back(base + "@.png");
      }
      for (const std::string &p : pictures) EXPECT_TRUE(is_png(run.file(p))) << p;
    }
  }
}

// Ctrl-C reaches the whole group: also the plot program's child in the moment between its start
// and its exec, while the run, which ignores it until the plot program ends, still writes its
// table. A debugger stops that child just before its exec and hands it SIGINT there: the child
// ends without touching the run's files, and the run ends well with its table.
TEST(PlotProgram, AnInterruptAtItsStartLeavesTheRunsFilesAlone) {
  if (access("/usr/bin/gdb", X_OK) != 0) GTEST_SKIP() << "no gdb";
  kt::TempDir tavo, run;
  kt::write_file(tavo.file("kex.ini"),
                 "gnucommand \"true %s\"\ngnuterm png\n set terminal png\n suffix png\nend\n");
  kt::write_file(tavo.file("opamp.lib"), kt::read_file(kt::source_path("opamp.lib")));
  kt::write_file(run.file("t.kex"),
                 "uinput in\nr r1 1k in out\nc c1 100n out gnd\nop u1 FAST out o o\n"
                 "uoutput out\nmargin u1 plot\nfreq log 10 100k 10\n");
  const kt::RunResult r = kt::run_program(
      "/usr/bin/gdb",
      {"gdb", "-q", "-batch", "-ex", "set pagination off", "-ex", "set follow-fork-mode child",
       "-ex", "set detach-on-fork on", "-ex", "break execv", "-ex", "run", "-ex", "signal SIGINT",
       "--args", KEX_BINARY, "-s", "1", "-0", "t.kex"},
      run.path(), {{"TAVO_DIR", tavo.path()}});
  if (r.out.find("Breakpoint 1, ") == std::string::npos)
    GTEST_SKIP() << "gdb cannot trace here:\n" << r.out << r.err;
  EXPECT_NE(r.out.find("SIGINT"), std::string::npos) << r.out;
  // gdb follows the child and leaves the run to go on by itself: its end is the gnuplot file,
  // written after the table, which a run that lost its table never writes
  for (int tries = 0; tries < 300 && !kt::file_exists(run.file("t.gnu")); ++tries) usleep(10000);
  ASSERT_TRUE(kt::file_exists(run.file("t.out"))) << r.out;
  EXPECT_EQ(kt::table_rows(kt::read_file(run.file("t.out"))).size(), 11u);
}

}  // namespace
