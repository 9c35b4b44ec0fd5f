// The gnuplot command file of a run: axes, curves and terminals, checked line by line against
// what the result table and the settings call for; and a real gnuplot drawing it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "test_util.h"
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
      "set output \"t.png\"\n"
      "set terminal png\n"
      "plot\\\n"
      "\"t.out\" using ($1):($2) axes x1y1 title \"U(out) [V/V] dB \" w l lt 1 lw 2,\\\n"
      "\"t.out\" using ($1):($3) axes x1y2 title \"U(out) [V/V] Phase \" w l lt 2 lw 2\n";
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
      "\"t.out\" using ($1):($2) axes x1y1 title \"U(out) [V/V] Abs \" w l lt 1 lw 2,\\\n"
      "\"t.out\" using ($1):($4) axes x1y1 title \"OpDiff(u1) [V/V] Im\" w l lt 2 lw 2,\\\n"
      "\"t.out\" using ($1):($3) axes x1y1 title \"I(r1) [A/V] Re \" w l lt 3 lw 2\n";
  EXPECT_NE(p.gnu.find(plot), std::string::npos) << p.gnu;
  EXPECT_TRUE(has_line(p.gnu, "set ylabel \"Re Im Abs \""));
  EXPECT_TRUE(has_line(p.gnu, "set nolog y"));
  EXPECT_FALSE(has_line(p.gnu, "set y2range [")) << "no phase column, no phase axis";
}

TEST(GnuFile, FurtherTerminalsReplot) {
  Plot p = run_plot(std::string(RC) + "uoutput out:abs\nfreq log 10 100k 10\ngnuterm x11\ngnuterm ps\n");
  ASSERT_EQ(p.r.status, 0) << p.r.err;
  const std::string tail =
      "\"t.out\" using ($1):($2) axes x1y1 title \"U(out) [V/V] Abs \" w l lt 1 lw 2\n"
      "set output \"t.ps\"\n"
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

}  // namespace
