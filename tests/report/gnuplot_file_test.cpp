// The gnuplot command file of a run: axes, curves and terminals, checked line by line against
// what the result table and the settings call for; and a real gnuplot drawing it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <filesystem>
#include <string>
#include <vector>

#include "test_util.h"
#include "core/plot_command.h"
#include "core/records.h"

namespace {

// Settings with a file terminal first, then a screen terminal "x11" and a postscript terminal.
const char *const INI =
    "gnucommand \"true %s\"\n"
    "gnuterm png\n set terminal png\n suffix png\nend\n"
    "gnuterm x11\nend\n"
    "gnuterm ps\n set terminal postscript\nend\n";

struct Plot {
  kt::RunResult r;
  std::string gnu;                         // the command file
  std::vector<std::vector<double>> rows;  // the result table
};

Plot run_plot(const std::string &text, const std::string &ini = INI) {
  kt::TempDir dir;
  kt::write_file(dir.file("kex.ini"), ini);
  if (kt::file_exists(kt::source_path("opamp.lib")))
    kt::write_file(dir.file("opamp.lib"), kt::read_file(kt::source_path("opamp.lib")));
  kt::write_file(dir.file("t.kex"), text);
  Plot p;
  p.r = kt::run_kex({"-s", "1", "t.kex"}, dir.path(), {{"TAVO_DIR", dir.path()}});
  p.gnu = kt::read_file(dir.file("t.gnu"));
  p.rows = kt::table_rows(kt::read_file(dir.file("t.out")));
  return p;
}

bool has_line(const std::string &text, const std::string &line) {
  for (const auto &l : kt::split_lines(text))
    if (l == line) return true;
  return false;
}

std::string g(double v) {
  char buf[64];
  snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

const char *const RC = "uinput in\nr r1 1k in out\nc c1 100n out gnd\n";

TEST(GnuFile, XRangeLinearBelowADecadeLogarithmicAbove) {
  Plot narrow = run_plot(std::string(RC) + "uoutput out\nfreq log 10 50 10\n");
  ASSERT_EQ(narrow.r.status, 0) << narrow.r.err;
  EXPECT_TRUE(has_line(narrow.gnu, "set xrange[" + g(10 - 40 * 0.05) + ":" + g(50 + 40 * 0.05) + "]"))
      << narrow.gnu;
  EXPECT_FALSE(has_line(narrow.gnu, "set logscale x"));
  Plot wide = run_plot(std::string(RC) + "uoutput out\nfreq log 10 100k 10\n");
  ASSERT_EQ(wide.r.status, 0) << wide.r.err;
  const double e = std::pow(10.0, 4 * 0.05);
  const std::vector<std::string> lines = kt::split_lines(wide.gnu);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "reset");
  EXPECT_EQ(lines[1], "set logscale x");
  EXPECT_EQ(lines[2], "set xrange[" + g(10 / e) + ":" + g(1e5 * e) + "]");
}

TEST(GnuFile, XRangeOfAFallingAxisRunsTheSameWay) {
  // widened outwards as the axis runs: from the high end down to the low one
  const double e = std::pow(10.0, 4 * 0.05);
  const struct {
    const char *freq;
    bool logscale;
    double from, to;
  } cases[] = {{"freq log 100k 10 8\n", true, 1e5 * e, 10 / e},
               {"freq log 50 10 8\n", false, 50 + 40 * 0.05, 10 - 40 * 0.05},
               {"freq lin 1k 100 9\n", false, 1000 + 900 * 0.05, 100 - 900 * 0.05}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.freq);
    Plot p = run_plot(std::string(RC) + "uoutput out\n" + c.freq);
    ASSERT_EQ(p.r.status, 0) << p.r.err;
    EXPECT_EQ(has_line(p.gnu, "set logscale x"), c.logscale) << p.gnu;
    EXPECT_TRUE(has_line(p.gnu, "set xrange[" + g(c.from) + ":" + g(c.to) + "]")) << p.gnu;
  }
}

// The phase axis from the table's own phase values, rounded by the span's rule.
TEST(GnuFile, PhaseAxisRoundedFromTheWrittenPhases) {
  struct Case {
    std::string text;
  } cases[] = {
      {std::string(RC) + "uoutput out:db:deg\nfreq log 10 100k 20\n"},             // 0 to -90
      {std::string(RC) + "uoutput out:deg\nfreq log 10 30 5\n"},                   // a few degrees
      {"uinput in\nr r1 1k in a\nc c1 100n a gnd\nr r2 1k a b\nc c2 100n b gnd\nr r3 1k b c\n"
       "c c3 100n c gnd\nuoutput c:deg\nfreq log 10 1M 20\n"},                       // 0 to -270 as (-180, 180]
      {std::string(RC) + "uoutput out:deg\nfreq log 1k 3k 5\n"},                   // between 15 and 90
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    Plot p = run_plot(c.text);
    ASSERT_EQ(p.r.status, 0) << p.r.err;
    const size_t col = p.rows[0].size() - 1;  // the deg column is the last one
    double lo = 1e99, hi = -1e99;
    for (const auto &row : p.rows) {
      lo = std::min(lo, row[col]);
      hi = std::max(hi, row[col]);
    }
    const double s = hi - lo;
    double m;
    int step, minor;
    if (s <= 5) m = 5, step = 1, minor = 10;
    else if (s <= 15) m = 15, step = 5, minor = 5;
    else if (s <= 90) m = 45, step = 15, minor = 3;
    else if (s <= 180) m = 90, step = 15, minor = 3;
    else m = 90, step = 45, minor = 3;
    const double a = std::floor(lo / m) * m, b = std::ceil(hi / m) * m;
    EXPECT_TRUE(has_line(p.gnu, "set y2tics " + g(a) + "," + std::to_string(step) + "," + g(b))) << p.gnu;
    EXPECT_TRUE(has_line(p.gnu, "set my2tics " + std::to_string(minor)));
    EXPECT_TRUE(has_line(p.gnu, "set y2range [" + g(a) + ":" + g(b) + "]"));
  }
}

TEST(GnuFile, OneOutputTwoCurvesOnTheFirstTerminal) {
  Plot p = run_plot(std::string(RC) + "uoutput out:db:deg\nfreq log 10 100k 10\n");
  ASSERT_EQ(p.r.status, 0) << p.r.err;
  const std::string tail =
      "set nolog y\n"
      "set output 't.png'\n"
      "set terminal png\n"
      "plot\\\n"
      "'t.out' using ($1):($2) axes x1y1 title 'U(out) [V/V] dB ' w l lt 1 lw 2,\\\n"
      "'t.out' using ($1):($3) axes x1y2 title 'U(out) [V/V] Phase ' w l lt 2 lw 2\n";
  ASSERT_GE(p.gnu.size(), tail.size());
  EXPECT_EQ(p.gnu.substr(p.gnu.size() - tail.size()), tail) << p.gnu;
  EXPECT_TRUE(has_line(p.gnu, "set ylabel \"dB \""));
}

TEST(GnuFile, CurvesInTheirOrderWithTheirColumns) {
  Plot p = run_plot(
      "uinput in\nr r1 1k in m\nr r2 10k m out\nop u1 GENERIC gnd m out\n"
      "uoutput out:abs\nioutput r1:re\nopdiff u1:im\nfreq log 10 1M 10\n");
  ASSERT_EQ(p.r.status, 0) << p.r.err;
  const std::string plot =
      "plot\\\n"
      "'t.out' using ($1):($2) axes x1y1 title 'U(out) [V/V] Abs ' w l lt 1 lw 2,\\\n"
      "'t.out' using ($1):($4) axes x1y1 title 'OpDiff(u1) [V/V] Im' w l lt 2 lw 2,\\\n"
      "'t.out' using ($1):($3) axes x1y1 title 'I(r1) [A/V] Re ' w l lt 3 lw 2\n";
  EXPECT_NE(p.gnu.find(plot), std::string::npos) << p.gnu;
  EXPECT_TRUE(has_line(p.gnu, "set ylabel \"Re Im Abs \""));
  EXPECT_TRUE(has_line(p.gnu, "set nolog y"));
  EXPECT_FALSE(has_line(p.gnu, "set y2range [")) << "no phase column, no phase axis";
}

TEST(GnuFile, FurtherTerminalsReplot) {
  Plot p = run_plot(std::string(RC) + "uoutput out:abs\nfreq log 10 100k 10\ngnuterm x11\ngnuterm ps\n");
  ASSERT_EQ(p.r.status, 0) << p.r.err;
  const std::string tail =
      "'t.out' using ($1):($2) axes x1y1 title 'U(out) [V/V] Abs ' w l lt 1 lw 2\n"
      "set output 't.ps'\n"
      "set terminal postscript\n"
      "replot\n";
  ASSERT_GE(p.gnu.size(), tail.size());
  EXPECT_EQ(p.gnu.substr(p.gnu.size() - tail.size()), tail) << p.gnu;
  EXPECT_TRUE(has_line(p.gnu, "set output \"/dev/null\"")) << "x11 writes no file";
  EXPECT_TRUE(has_line(p.gnu, "set log y")) << "only an abs column: logarithmic y";
  EXPECT_EQ(p.gnu.find("pause"), std::string::npos);
}

TEST(GnuFile, ScreenTerminalOtherThanX11Pauses) {
  const std::string ini = std::string("gnucommand \"true %s\"\ngnuterm wxt\nend\n");
  Plot p = run_plot(std::string(RC) + "uoutput out:abs\nfreq log 10 100k 10\n", ini);
  ASSERT_EQ(p.r.status, 0) << p.r.err;
  EXPECT_TRUE(has_line(p.gnu, "pause -1 \"Hit return to continue\""));
}

TEST(GnuFile, WithoutAnyTerminalThereIsNoPlot) {
  Plot p = run_plot(std::string(RC) + "uoutput out\nfreq log 10 100k 10\n", "gnucommand \"true %s\"\n");
  EXPECT_EQ(p.r.status, 0) << p.r.err;
  EXPECT_NE(p.r.err.find("** kex.ini defines no gnuplot terminal: no plot\n"), std::string::npos) << p.r.err;
  EXPECT_EQ(p.gnu, "");
  EXPECT_EQ(p.rows.size(), 11u) << "the table is complete all the same";
}

// The shipped settings, the real gnuplot: the run ends with a picture.
TEST(GnuFile, RealGnuplotDrawsTheShippedExample) {
  kt::TempDir dir;
  kt::write_file(dir.file("lowpass.kex"), kt::read_file(kt::source_path("examples/lowpass.kex")));
  kt::RunResult r = kt::run_kex({"-s", "1", "lowpass.kex"}, dir.path(), {{"TAVO_DIR", kt::source_path("")}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(" calling gnuplot with gnuplot lowpass.gnu\n"), std::string::npos) << r.out;
  const std::string png = kt::read_file(dir.file("lowpass.png"));
  ASSERT_GT(png.size(), 1000u);
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
}

// A run whose files are named with a blank, with the command format quoting the name or not:
// the real gnuplot finds the command file and draws the picture.
TEST(GnuFile, RealGnuplotRunsOnAFileNamedWithABlank) {
  const char *const formats[] = {"gnuplot %s", "gnuplot '%s'", "gnuplot \"%s\""};
  for (const char *format : formats) {
    SCOPED_TRACE(format);
    kt::TempDir dir;
    kt::write_file(dir.file("kex.ini"),
                   std::string("gnucommand ") + format + "\ngnuterm png\n set terminal png\n suffix png\nend\n");
    kt::write_file(dir.file("my run.kex"), std::string(RC) + "uoutput out\nfreq log 10 100k 20\n");
    const kt::RunResult r = kt::run_kex({"-s", "1", "my run.kex"}, dir.path(), {{"TAVO_DIR", dir.path()}});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(kt::file_exists(dir.file("my run.png"))) << r.out << r.err;
    const std::string png = kt::read_file(dir.file("my run.png"));
    ASSERT_GT(png.size(), 1000u);
    EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  }
}

// A name as the label text gnuplot reads back: `print` of the quoted string gives the name as
// written, with no command run for a backquote, and " noenhanced" follows exactly when the name
// holds enhanced-text markup.
TEST(GnuLabel, GnuplotReadsTheNameBackAsWritten) {
  const struct {
    const char *text;
    bool noenhanced;
  } cases[] = {{"U(out) [V/V] dB ", false}, {"U(v_out) [V/V] dB ", true},
               {"a^b@c&d~e{f}", true},      {"say \"hi\"", false},
               {"back\\slash \\n", true},  {"it's", false},
               {"U(`touch X`) ''", false},  {"@a $HOME \"`touch X`\"", true},
               {"'", false},                {"''@a'''x'", true},
               {"a\\'@a\\", true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    const std::string label = gnu_label(c.text);
    const std::string tail = " noenhanced";
    const bool has = label.size() > tail.size() && label.compare(label.size() - tail.size(), tail.size(), tail) == 0;
    EXPECT_EQ(has, c.noenhanced) << label;
    const std::string quoted = has ? label.substr(0, label.size() - tail.size()) : label;
    kt::TempDir dir;
    kt::write_file(dir.file("p.gp"), "set print \"-\"\na = \"macro\"\nprint " + quoted + "\n");
    const kt::RunResult r = kt::run_program("/usr/bin/gnuplot", {"gnuplot", "p.gp"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::string(c.text) + "\n");
    EXPECT_FALSE(kt::file_exists(dir.file("X")));
  }
}

// A file name as gnuplot reads it from a plot file: the data file of that name, whatever command,
// pipe, data block, pseudo-file or home folder its text would mean to gnuplot, and no command run.
TEST(GnuName, GnuplotReadsTheFileOfThatName) {
  const char *const names[] = {"`touch X`.dat", "<touch X", "|touch X", "it's \"q\".dat", "-",
                               "+",            "$d",       "~/x",      "@a $HOME.dat",   "d/<x"};
  for (const char *name : names) {
    SCOPED_TRACE(name);
    kt::TempDir dir;
    std::filesystem::create_directory(dir.file("~"));
    std::filesystem::create_directory(dir.file("d"));
    kt::write_file(dir.file(name), "1 2\n2 3\n3 4.5\n");
    kt::write_file(dir.file("p.gp"), "set print \"-\"\nstats " + gnu_file(name) +
                                         " using 2 nooutput\nprint STATS_sum\n");
    const kt::RunResult r = kt::run_program("/usr/bin/gnuplot", {"gnuplot", "p.gp"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "9.5\n");
    EXPECT_FALSE(kt::file_exists(dir.file("X")));
  }
  EXPECT_EQ(gnu_file("/tmp/<x"), "'/tmp/<x'") << "an absolute name is a file to gnuplot";
  EXPECT_EQ(gnu_path("|x"), "./|x");
  EXPECT_EQ(gnu_path("a|x"), "a|x");
}

// A name with a line end or another control character cannot go into a gnuplot file: gnuplot
// would run the part after a line end as a command line of its own.
TEST(GnuName, ControlCharactersAreRefused) {
  EXPECT_EXIT(gnu_file("n\nsystem 'touch X'\n#.out"), testing::ExitedWithCode(1),
              "\\*\\*\\* Error: file name 'n\\\\nsystem 'touch X'\\\\n#.out' holds a line end or another "
              "control character, which a gnuplot file cannot carry");
  EXPECT_EXIT(gnu_label("U(a\rb)"), testing::ExitedWithCode(1), "title 'U\\(a\\\\rb\\)' holds a line end");
  EXPECT_EXIT(gnu_check_name("plot picture", "p\x01.png"), testing::ExitedWithCode(1),
              "plot picture 'p\\\\x01.png' holds a line end");
  EXPECT_EXIT(gnu_label("del\x7f"), testing::ExitedWithCode(1), "title 'del\\\\x7f' holds");
}

// The gnuplot string at line[*i] as gnuplot reads it: single-quoted pieces and the piece "\047"
// (a single quote) joined by "."; *i ends after it. False when no string starts there.
bool read_string(const std::string &line, size_t *i, std::string *text) {
  text->clear();
  for (bool first = true;; first = false) {
    size_t at = *i;
    if (!first) {
      if (at >= line.size() || line[at] != '.') return true;
      ++at;
    }
    if (line.compare(at, 6, "\"\\047\"") == 0) {
      *text += '\'';
      *i = at + 6;
    } else if (at < line.size() && line[at] == '\'') {
      const size_t end = line.find('\'', at + 1);
      if (end == std::string::npos) return false;
      *text += line.substr(at + 1, end - at - 1);
      *i = end + 1;
    } else {
      return !first;
    }
  }
}

// The strings of a gnuplot command line that are titles or labels, each with the word after it,
// read as gnuplot reads them.
struct Label {
  std::string text, next;
};
std::vector<Label> labels_of(const std::string &line) {
  std::vector<Label> out;
  static const char *const keys[] = {"title ", "set xlabel ", "set ylabel ", "set y2label "};
  for (const char *key : keys) {
    for (size_t at = line.find(key); at != std::string::npos; at = line.find(key, at + 1)) {
      size_t i = at + std::string(key).size();
      Label l;
      if (!read_string(line, &i, &l.text)) continue;
      const size_t w = line.find_first_not_of(' ', i);
      if (w != std::string::npos) l.next = line.substr(w, line.find_first_of(" ,\\", w) - w);
      out.push_back(l);
    }
  }
  return out;
}

// Runs named with underscores (input file, nodes, components, op-amp, data file), with the
// shipped kex.ini and the real gnuplot: every gnuplot file kex writes carries each name as
// written, marked noenhanced where it holds markup, and gnuplot draws a PNG picture from it.
TEST(GnuFile, NamesWithUnderscoresPrintAsWritten) {
  // measured data of the RC low-pass (1 kOhm, 100 nF) and of the IIR filter 0.25/(1 - 0.75/z)
  std::string rc_data, iir_data;
  for (int k = 0; k <= 20; ++k) {
    const double f = 10 * std::pow(1e4, k / 20.0);
    const std::complex<double> h = 1.0 / std::complex<double>(1, 2 * M_PI * f * 1e3 * 100e-9);
    rc_data += g(f) + " " + g(20 * std::log10(std::abs(h))) + " " + g(std::arg(h) * 180 / M_PI) + "\n";
  }
  for (int k = 0; k <= 10; ++k) {
    const double f = 20 + 43 * k;
    const std::complex<double> h = 0.25 / (1.0 - 0.75 * std::exp(std::complex<double>(0, -2 * M_PI * f / 1000)));
    iir_data += g(f) + " " + g(20 * std::log10(std::abs(h))) + " " + g(std::arg(h) * 180 / M_PI) + "\n";
  }
  const char *const circuit = "uinput v_in\nr r_1 1k v_in v_out\nc c_1 100n v_out gnd\n";
  const struct {
    const char *name, *input, *data;
    std::vector<std::string> files, names;
  } cases[] = {
      {"transfer function, margin and fit", "my_run.kex", rc_data.c_str(),
       {"my_run.gnu", "my_run.mgn"},
       {"U(v_out) [V/V] dB ", "I(r_1) [A/V] Phase ", "meas_data.dat dB ", "u_1 dB",
        "Op-amp stability 'my_run'"}},
      {"noise", "my_noise.kex", nullptr, {"my_noise.gnu"},
       {"Noise at node v_out [V/sqrt(Hz)]", "RNoise(r_1)"}},
      {"IIR test plots", "my_iir.kex", iir_data.c_str(), {"my_iir.gnu", "my_iir.iirgnu", "my_iir.iimgnu"},
       {"meas_data.dat dB ", "meas_data.dat abs", "meas_data.dat db"}},
  };
  const std::string texts[] = {
      std::string(circuit) + "op u_1 FAST v_out o_p o_p\nuoutput v_out\nioutput r_1\n"
                             "margin u_1 plot\nparam c_1 10n 1u\nfit meas_data.dat dbdeg rel\n",
      std::string(circuit) + "noise v_out r_1 sum\nfreq log 10 10k 20\n",
      "iir 1000\na0 64/256\nb1 -192/256\nparam b1 -0.99 0.5 lin\nfreq lin 50 450 4\niirmax\n"
      "fit meas_data.dat dbdeg abs\n"};
  for (size_t n = 0; n < std::size(cases); ++n) {
    const auto &c = cases[n];
    SCOPED_TRACE(c.name);
    kt::TempDir dir;
    kt::write_file(dir.file(c.input), texts[n]);
    if (c.data) kt::write_file(dir.file("meas_data.dat"), c.data);
    const kt::RunResult r =
        kt::run_kex({"-s", "1", "-0", c.input}, dir.path(), {{"TAVO_DIR", kt::source_path("")}});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> found;
    for (const std::string &file : c.files) {
      SCOPED_TRACE(file);
      const std::string gnu = kt::read_file(dir.file(file));
      ASSERT_FALSE(gnu.empty());
      std::string picture;
      for (const std::string &line : kt::split_lines(gnu)) {
        size_t at = 11;
        if (line.rfind("set output ", 0) == 0) {
          ASSERT_TRUE(read_string(line, &at, &picture)) << line;
        }
        for (const Label &l : labels_of(line)) {
          found.push_back(l.text);
          const bool markup = l.text.find_first_of("_^@&~{}\\") != std::string::npos;
          EXPECT_EQ(l.next == "noenhanced", markup) << line;
        }
      }
      // gnuplot, run here once more, draws the file's picture without a complaint
      ASSERT_FALSE(picture.empty());
      std::filesystem::remove(dir.file(picture));
      const kt::RunResult gp = kt::run_program("/usr/bin/gnuplot", {"gnuplot", file}, dir.path());
      EXPECT_EQ(gp.status, 0);
      EXPECT_EQ(gp.err, "");
      const std::string png = kt::read_file(dir.file(picture));
      ASSERT_GT(png.size(), 1000u) << picture;
      EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
    }
    for (const std::string &name : c.names)
      EXPECT_NE(std::find(found.begin(), found.end(), name), found.end()) << name;
  }
}

}  // namespace
