// Rewrite of the input file with fitted values, the EAGLE script and the lastbest file: whole
// runs that fit noiseless data of an RC divider with a closed-form transfer function
// (R1 = 2.2k, R2 = 10k tied to R1 by rparam, C1 = 47n), and the file names of the two
// instructions read in this process.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <complex>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "lang_util.h"
#include "fit_util.h"
#include "core/checked_file.h"
#include "core/messages.h"
#include "core/names.h"
#include "core/numbers.h"
#include "core/records.h"
#include "circuit/run_setup.h"
#include "fit/fit.h"
#include "fit/rewrite.h"

namespace {

using ft::cplx;
const double PI = ft::PI;

// R1 = 2.2k in series, R2 = 10k parallel C1 = 47n to ground.
cplx rrc(double f) {
  const cplx zp = 10e3 / cplx(1, 2 * PI * f * 10e3 * 47e-9);
  return zp / (2200.0 + zp);
}

// dbdeg file of rrc at 25 logarithmic frequencies from 10 Hz to 100 kHz.
std::string data_file() {
  std::string text;
  for (int i = 0; i < 25; ++i) {
    const double f = i == 24 ? 100e3 : 10 * std::pow(1e4, i / 24.0);
    const cplx v = rrc(f);
    text += ft::exact(f) + " " + ft::exact(20 * std::log10(std::abs(v))) + " " +
            ft::exact(std::arg(v) * 180 / PI) + "\n";
  }
  return text;
}

// The model with comments, a blank line and indented lines; `tail` ends it.
std::string model(const std::string &tail, bool freq = true) {
  return std::string("# RC divider\nuinput in\n  r R1 1k in out   # series\n\tc C1 10n out gnd\n"
                     "r R2 5k out gnd\n\nuoutput out\n") +
         (freq ? "freq log 10 100k 20\n" : "") +
         "param R1 100 100k\nrparam R2 2.2e7\nparam C1 1n 1u\nfit d.dat dbdeg abs\n" + tail;
}

// A run directory that stays until the object goes: t.kex, d.dat and, when `ini_extra` is
// given, a kex.ini of the quiet settings followed by it.
struct RunDir {
  kt::TempDir dir;
  std::string tavo;
  RunDir(const std::string &text, const std::string &ini_extra = "") {
    kt::write_file(dir.file("t.kex"), text);
    kt::write_file(dir.file("d.dat"), data_file());
    tavo = kt::quiet_tavo_dir();
    if (!ini_extra.empty()) {
      kt::write_file(dir.file("kex.ini"), kt::read_file(tavo + "/kex.ini") + ini_extra);
      tavo = dir.path();
    }
  }
  kt::RunResult run(std::vector<std::string> args = {}) {
    std::vector<std::string> all{"-s", "1"};
    all.insert(all.end(), args.begin(), args.end());
    all.push_back("t.kex");
    return kt::run_kex(all, dir.path(), {{"TAVO_DIR", tavo}});
  }
  std::string read(const std::string &name) const { return kt::read_file(dir.file(name)); }
  bool exists(const std::string &name) const { return kt::file_exists(dir.file(name)); }
};

// A fitted line: its text before and after the value, the value's SI prefix and scale, and the
// closed-form value.
struct FittedLine {
  const char *before, *after;
  const char *prefix;
  double scale, truth;
};
const FittedLine fitted_lines[] = {
    {"r R1 ", " in out", "k", 1e3, 2200},
    {"c C1 ", " out GND", "n", 1e-9, 47e-9},  // ground as the listing names it
    {"r R2 ", " out GND", "k", 1e3, 10e3},
};

// Checks that `line` is fitted line w ended by `end`: the value in "%.10f" with its prefix,
// within 1e-6 of the closed form.
void expect_fitted(const std::string &line, const FittedLine &w, const std::string &end) {
  const std::regex re(kt::regex_escape(w.before) + "([0-9]+\\.[0-9]{10})" + kt::regex_escape(w.prefix) +
                      kt::regex_escape(w.after + end));
  std::smatch m;
  ASSERT_TRUE(std::regex_match(line, m, re)) << line;
  const double mant = std::stod(m[1].str());
  char form[64];
  snprintf(form, sizeof form, "%.10f%s", mant, w.prefix);
  EXPECT_EQ(m[1].str() + w.prefix, form);
  EXPECT_NEAR(mant * w.scale, w.truth, 1e-6 * w.truth) << line;
}

// Compares the body of a rewritten file (the lines of `input` in order) with `input`: the three
// component lines of fitted_lines replaced, every other line byte for byte; then the lines
// that `appended` names.
void expect_body(const std::vector<std::string> &got, size_t at, const std::string &input,
                 const std::vector<std::string> &appended = {}) {
  const std::vector<std::string> want = kt::split_lines(input);
  ASSERT_EQ(got.size(), at + want.size() + appended.size());
  int k = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i]);
    const std::string &g = got[at + i];
    if (i == 2 || i == 3 || i == 4)
      expect_fitted(g, fitted_lines[k++], " ### fitted");
    else
      EXPECT_EQ(g, want[i]);
  }
  for (size_t i = 0; i < appended.size(); ++i) EXPECT_EQ(got[at + want.size() + i], appended[i]);
}

TEST(Rewrite, NewFileHoldsTheFittedValuesAndCopiesEveryOtherLineByteForByte) {
  const struct {
    const char *name, *line, *target;
  } cases[] = {
      {"default name", "rewrite\n", "t_f.kex"},
      {"name with a blank", "rewrite  fitted model.kex  \n", "fitted model.kex"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string input = model(std::string(c.line) + "eagle\n");
    RunDir d(input);
    const kt::RunResult r = d.run();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(std::string("Rewriting input file with fitted parameters to '") + c.target + "'\n"),
              std::string::npos);
    ASSERT_TRUE(d.exists(c.target));
    EXPECT_EQ(d.read("t.kex"), input);
    const std::vector<std::string> got = kt::split_lines(d.read(c.target));
    // the banner as "#" lines, then the fixed text
    size_t at = 0;
    while (at < got.size() && got[at] != "#Rewritten input file with fitted parameters") ++at;
    ASSERT_LT(at + 1, got.size());
    ASSERT_GE(at, 4u);
    EXPECT_EQ(got[1], "#  Input file t.kex, Output file t.out, Gnuplot file t.gnu");
    for (size_t i = 0; i < at; ++i) EXPECT_EQ(got[i][0], '#') << got[i];
    EXPECT_EQ(got[at - 1], "#");
    EXPECT_EQ(got[at + 1], "#");
    expect_body(got, at + 2, input);
  }
}

TEST(Rewrite, TinyFittedValueReadsBackAsTheSameNumber) {
  // A factor of 4.7e-26 (the limits allowed by parmin 1e-40) fitted to its own magnitude: the
  // rewritten line holds the fitted value, which the report prints with 20 digits.
  std::string data;
  for (const double f : {100.0, 1000.0, 10000.0}) data += ft::exact(f) + " " + ft::exact(20 * std::log10(4.7e-26)) + "\n";
  RunDir d("tfoutput db\nfactor 1e-25\nparam factor 1e-30 1e-20\nfit e.dat db rel\nrewrite r.kex\n",
           "parmin 1e-40\n");
  kt::write_file(d.dir.file("e.dat"), data);
  const kt::RunResult r = d.run();
  ASSERT_EQ(r.status, 0) << r.err;
  const double reported = ft::number_after(d.read("t.out"), "\n#factor = ");
  EXPECT_NEAR(reported, 4.7e-26, 1e-6 * 4.7e-26);
  const std::string text = d.read("r.kex");
  const size_t at = text.find("\nfactor ");
  ASSERT_NE(at, std::string::npos) << text;
  const std::string value = text.substr(at + 8, text.find(' ', at + 8) - at - 8);
  double back = 0;
  ASSERT_EQ(atod(value.c_str(), &back, 1, "test"), 0) << value;
  EXPECT_EQ(back, reported) << value;
}

// The axis line that the rewrite writes for the data of data_file(), from 10 Hz to 100 kHz: a
// logarithmic axis of 400 steps.
const char *const DATA_AXIS = "freq log 10 100k 400 ### from data file\n";

// `input` with `line` inserted before its fit line.
std::string before_fit(const std::string &input, const std::string &line) {
  std::string text = input;
  return text.insert(text.find("fit d.dat"), line);
}

// The frequencies of a table against the axis that the data gave: 401 points from 10 Hz to
// 100 kHz, evenly spaced in log f.
void expect_data_axis(const std::string &table) {
  const std::vector<std::vector<double>> rows = kt::table_rows(table);
  ASSERT_EQ(rows.size(), 401u);
  for (size_t i = 0; i < rows.size(); ++i) {
    const double f = 10 * std::pow(1e4, i / 400.0);
    EXPECT_NEAR(rows[i][0], f, 1e-9 * f) << i;
  }
}

TEST(Rewrite, FrequencyAxisFromTheDataFileStandsBeforeTheFitLine) {
  const std::string input = model("rewrite\n", false);
  RunDir d(input);
  const kt::RunResult r = d.run();
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> got = kt::split_lines(d.read("t_f.kex"));
  size_t at = 0;
  while (at < got.size() && got[at] != "#Rewritten input file with fitted parameters") ++at;
  expect_body(got, at + 2, before_fit(input, DATA_AXIS));
}

// A rewritten file of a fit that took its axis from the data runs again on that axis, without a
// word about it: the freq line comes before the fit line, which would take the axis from the
// data again.
TEST(Rewrite, RewrittenFileRunsOnTheDataAxisWithoutAxisWarnings) {
  const struct {
    const char *line, *base;  // the rewrite line, the base name of the file it writes
  } cases[] = {{"rewrite\n", "t_f"}, {"rewrite same\n", "t"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    RunDir d(model(c.line, false));
    const kt::RunResult r = d.run();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("** Log frequency range with 400 steps set from data file"),
              std::string::npos) << r.err;
    expect_data_axis(d.read("t.out"));
    const kt::RunResult again = kt::run_kex({"-s", "1", std::string(c.base) + ".kex"},
                                            d.dir.path(), {{"TAVO_DIR", d.tavo}});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.err.find("frequency range"), std::string::npos) << again.err;
    EXPECT_EQ(again.err.find("Frequency already defined"), std::string::npos) << again.err;
    expect_data_axis(d.read(std::string(c.base) + ".out"));
  }
}

// The lines that the rewrite writes itself (a new file's banner, the fitted lines, the axis line,
// a value without a line) end as the input's first line ends, LF or CR LF; copied lines keep
// their own; a last line without its end gets the input's before a line that follows it.
TEST(Rewrite, WrittenLinesTakeTheLineEndOfTheInput) {
  const std::string rootmodel =
      "param factor 0.1 10\npole 1k\nfreq log 10 100k 20\nfit d.dat dbdeg abs\nrewrite r.kex";
  const std::string fitted_r1 = "r R1 [0-9.]+k in out ### fitted";
  const struct {
    const char *name;
    std::string input;  // with LF line ends
    bool crlf;          // every line end of the input made CR LF
    const char *target;
    std::vector<std::string> lines;  // patterns of whole lines the target holds in this order
  } cases[] = {
      {"new file, CR LF", model("rewrite\n", false), true, "t_f.kex",
       {"#Rewritten input file with fitted parameters", "#", "# RC divider", "uinput in",
        fitted_r1, "param R1 100 100k", "freq log 10 100k 400 ### from data file",
        "fit d\\.dat dbdeg abs", "rewrite"}},
      {"same file, CR LF", model("rewrite same\n", false), true, "t.kex",
       {"# RC divider", fitted_r1, "freq log 10 100k 400 ### from data file",
        "fit d\\.dat dbdeg abs", "rewrite same"}},
      {"last line without its end, LF", rootmodel, false, "r.kex",
       {"pole 1k", "rewrite r\\.kex", "factor \\S+  ### fitted \\(not in input file\\)"}},
      {"last line without its end, CR LF", rootmodel, true, "r.kex",
       {"pole 1k", "rewrite r\\.kex", "factor \\S+  ### fitted \\(not in input file\\)"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string input =
        c.crlf ? std::regex_replace(c.input, std::regex("\n"), "\r\n") : c.input;
    RunDir d(input);
    const kt::RunResult r = d.run();
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string text = d.read(c.target);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    std::vector<std::string> lines = kt::split_lines(text);
    for (std::string &l : lines) {
      EXPECT_EQ(!l.empty() && l.back() == '\r', c.crlf) << l;
      if (!l.empty() && l.back() == '\r') l.pop_back();
    }
    size_t at = 0;
    for (const std::string &want : c.lines) {
      const std::regex re(want);
      while (at < lines.size() && !std::regex_match(lines[at], re)) ++at;
      EXPECT_LT(at, lines.size()) << "no line " << want << " in order in\n" << text;
    }
  }
}

TEST(Rewrite, SameReplacesTheInputAndKeepsThePreviousOne) {
  for (const char *line : {"rewrite same\n", "rewrite SameBetter\n", "rewrite t.kex\n"}) {
    SCOPED_TRACE(line);
    const std::string input = model(line);
    RunDir d(input);
    const kt::RunResult r = d.run();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Replacing fitted parameters in input file 't.kex'.\n Original saved as '_saved.kex'.\n"),
              std::string::npos);
    EXPECT_NE(r.err.find("** 'remove _saved.kex' failed\n"), std::string::npos) << r.err;
    EXPECT_EQ(std::string(line) == "rewrite t.kex\n",
              r.err.find("** 'rewrite' found identical filename. Please use 'rewrite same'.\n") != std::string::npos);
    EXPECT_FALSE(d.exists("_rewrite.tmp"));
    EXPECT_EQ(d.read("_saved.kex"), input);
    const std::string first = d.read("t.kex");
    expect_body(kt::split_lines(first), 0, input);

    // A second run starts from the rewritten file: its fitted lines are fitted again, and the
    // file it replaces is saved without a warning.
    const kt::RunResult r2 = d.run();
    ASSERT_EQ(r2.status, 0) << r2.err;
    EXPECT_EQ(r2.err.find("'remove _saved.kex' failed"), std::string::npos) << r2.err;
    EXPECT_EQ(d.read("_saved.kex"), first);
    expect_body(kt::split_lines(d.read("t.kex")), 0, input);
  }
}

TEST(Rewrite, ComponentsOfDifferentKindsWithOneNameAreEachFoundAmongTheirOwnKind) {
  // Two components of different kinds named X1 (the reader only warns), far too small or too
  // large to move the fit: every X1 line is copied as it was, the fitted lines carry the closed
  // form, for a new target and for the input itself.
  const struct {
    const char *name, *lines;
  } cases[] = {
      {"r and c", "r X1 1e15 out gnd\nc X1 1e-21 out gnd\n"},
      {"l and c", "l X1 1e-15 out y\nc X1 1e-21 y gnd\n"},
      {"r and l", "l X1 1e-15 out y\nr X1 1e15 y gnd\n"},
      {"tr and c", "tr X1 1e-9 50 1p 0 0 0 out gnd y gnd\nc X1 1e-21 y gnd\n"},
      {"tr and r", "tr X1 1e-9 50 1p 0 0 0 out gnd y gnd\nr X1 1e15 y gnd\n"},
      {"m and r", "l La 1e-15 out y\nl Lb 1e-15 z gnd\nr X1 1e15 y gnd\nm X1 0.5 La Lb\nr Rz 1e15 z gnd\n"},
      {"op and r", "op X1 GENERIC out y y\nr X1 1e15 y gnd\n"},
      {"op and c", "op X1 GENERIC out y y\nc X1 1e-21 y gnd\n"},
  };
  for (const auto &c : cases)
    for (const char *target : {"rewrite\n", "rewrite same\n"}) {
      SCOPED_TRACE(std::string(c.name) + ", " + target);
      std::string input = model(target);
      const std::string after = "r R2 5k out gnd\n";  // the components end there
      input.insert(input.find(after) + after.size(), c.lines);
      RunDir d(input);
      const kt::RunResult r = d.run();
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_NE(r.err.find("name 'X1' already used"), std::string::npos) << r.err;
      if (std::string(target) == "rewrite same\n") {
        expect_body(kt::split_lines(d.read("t.kex")), 0, input);
        continue;
      }
      std::vector<std::string> got = kt::split_lines(d.read("t_f.kex"));
      size_t at = 0;
      while (at < got.size() && got[at] != "#Rewritten input file with fitted parameters") ++at;
      expect_body(got, at + 2, input);
    }
}

TEST(Rewrite, SamebetterWithoutImprovementAndRewriteWithoutFitLeaveEverythingAlone) {
  const struct {
    const char *name, *text;
    std::vector<std::string> args;
    const char *warning;
  } cases[] = {
      {"no improvement", "rewrite samebetter\n", {"-0"}, "** rewrite skipped because no improvement\n"},
      {"no fit", "", {}, "** rewrite skipped, because no fit\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string input = std::string(c.text).empty()
                                  ? "uinput in\nr R1 1k in out\nc C1 10n out gnd\nuoutput out\nfreq log 10 100k 20\nrewrite same\n"
                                  : model(c.text);
    RunDir d(input);
    const kt::RunResult r = d.run(c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
    EXPECT_EQ(d.read("t.kex"), input);
    EXPECT_FALSE(d.exists("_saved.kex"));
    EXPECT_FALSE(d.exists("_rewrite.tmp"));
  }
}

TEST(Eagle, ScriptListsTheFittedPartsThenEveryPart) {
  // "%.4g" of the closed-form values with their prefixes
  char r1[32], r2[32], c1[32];
  snprintf(r1, sizeof r1, "%.4gk", 2200 / 1e3);
  snprintf(r2, sizeof r2, "%.4gk", 10e3 / 1e3);
  snprintf(c1, sizeof c1, "%.4gn", 47e-9 / 1e-9);
  const std::string lines = std::string("VALUE R1 ") + r1 + "\nVALUE R2 " + r2 + "\nVALUE C1 " + c1 + "\n";
  for (const auto &c : {std::pair<const char *, const char *>{"eagle\n", "t.scr"}, {"eagle my parts.scr\t\n", "my parts.scr"}}) {
    SCOPED_TRACE(c.first);
    RunDir d(model(c.first));
    const kt::RunResult r = d.run();
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(d.exists(c.second));
    // the parameter R1 with its dependent R2, C1; a blank line; resistors, then capacitors
    EXPECT_EQ(d.read(c.second), "VALUE R1 " + std::string(r1) + "\nVALUE R2 " + r2 + "\nVALUE C1 " + c1 + "\n\n" + lines);
  }
}

TEST(Lastbest, WrittenWithTheStatusLinesOnceThePrintTimeHasPassed) {
  {
    // printtime -1: every status line writes the file, the last one with the final point.
    RunDir d(model(""), "printtime -1\n");
    const kt::RunResult r = d.run();
    ASSERT_EQ(r.status, 0) << r.err;
    // the "Final" status line on standard output is marked with '*'
    const size_t fin = r.out.find(" Final ");
    ASSERT_NE(fin, std::string::npos);
    const size_t eol = r.out.find('\n', fin);
    EXPECT_EQ(r.out.substr(eol - 2, 2), " *") << r.out;
    ASSERT_TRUE(d.exists("t.tmp"));
    const std::vector<std::string> got = kt::split_lines(d.read("t.tmp"));
    ASSERT_EQ(got.size(), 5u) << d.read("t.tmp");
    EXPECT_TRUE(std::regex_match(got[0], std::regex("# 't\\.tmp' written at [A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] "
                                                    "[0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}")))
        << got[0];
    ASSERT_EQ(got[1].rfind("# ssq = ", 0), 0u);
    EXPECT_LT(std::stod(got[1].substr(8)), 1e-8);
    // resistors, then capacitors, each line ended by a blank
    expect_fitted(got[2], fitted_lines[0], " ");
    expect_fitted(got[3], fitted_lines[2], " ");
    expect_fitted(got[4], fitted_lines[1], " ");
  }
  {
    // The default of 30 seconds is not reached by this short fit.
    RunDir d(model(""));
    const kt::RunResult r = d.run();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(d.exists("t.tmp"));
    EXPECT_EQ(r.out.find(" *\n"), std::string::npos);
  }
}

TEST(OutputFileNames, RestOfTheLineOrTheBaseNameWithItsSuffix) {
  const struct {
    const char *text, *rwfile, *efn;
  } cases[] = {
      {"rewrite\neagle\n", "t_f.kex", "t.scr"},
      {"rewrite \t same\neagle  a b.scr \t\n", "same", "a b.scr"},
      {"REWRITE x.kex\nEagle y\n", "x.kex", "y"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    lt::load(c.text);
    EXPECT_EQ(circ.rewrite, 1);
    EXPECT_STREQ(circ.rwfile, c.rwfile);
    EXPECT_EQ(kx.eagle, 1);
    EXPECT_STREQ(kx.efn, c.efn);
  }
}

}  // namespace

// A pole-zero model: a real pole, a complex pole pair and a real zero, all fitted to noiseless
// data of H = (1 + jf/3k) / ((1 + jf/800) (1 - f^2/2k^2 + jf/(2k 1.5))). The rewritten lines and
// the lastbest lines carry each one's "%.10f" value with its prefix and its name by index.
TEST(Rewrite, PoleAndZeroLinesCarryTheirFittedValuesAndNames) {
  auto h = [](double f) {
    const cplx j(0, 1);
    return (1.0 + j * f / 3e3) /
           ((1.0 + j * f / 800.0) * (cplx(1 - f * f / 4e6, 0) + j * f / (2e3 * 1.5)));
  };
  std::string data;
  for (int i = 0; i <= 30; ++i) {
    const double f = 10 * std::pow(1e4, i / 30.0);
    const cplx v = h(f);
    data += ft::exact(f) + " " + ft::exact(20 * std::log10(std::abs(v))) + " " +
            ft::exact(std::arg(v) * 180 / PI) + "\n";
  }
  RunDir d("pole 1k\npole 2.5k 1\nzero 2k\nfreq log 10 100k 20\nparam pole0:f 100 10k\n"
           "param pole1:f 100 10k\nparam pole1:q 0.3 10\nparam zero0:f 100 10k\n"
           "fit e.dat dbdeg abs\nrewrite r.kex\n",
           "printtime -1\n");
  kt::write_file(d.dir.file("e.dat"), data);
  const kt::RunResult r = d.run();
  ASSERT_EQ(r.status, 0) << r.err;
  const struct {
    const char *name;
    std::string rewritten, last;  // line patterns with the values as groups
    std::vector<double> truth;    // the values of the groups
  } cases[] = {
      {"real pole", "pole ([0-9.]+)  ### fitted \\(name = pole0\\)",
       "pole ([0-9.]+)  # \\(name = pole0\\)", {800}},
      {"complex pole", "pole ([0-9.]+)k ([0-9.]+)  ### fitted \\(name = pole1\\)",
       "pole ([0-9.]+)k ([0-9.]+)  # \\(name = pole1\\)", {2, 1.5}},
      {"real zero", "zero ([0-9.]+)k  ### fitted \\(name = zero0\\)",
       "zero ([0-9.]+)k  # \\(name = zero0\\)", {3}},
  };
  const std::vector<std::string> rewritten = kt::split_lines(d.read("r.kex"));
  const std::vector<std::string> last = kt::split_lines(d.read("t.tmp"));
  ASSERT_GE(last.size(), 5u) << d.read("t.tmp");
  for (size_t k = 0; k < 3; ++k) {
    const auto &c = cases[k];
    SCOPED_TRACE(c.name);
    // the model's lines are the first after the header; lastbest lists poles, then zeros
    size_t at = 0;
    while (at < rewritten.size() && rewritten[at].rfind("#", 0) == 0) ++at;
    ASSERT_LT(at + k, rewritten.size());
    for (const std::string *line : {&rewritten[at + k], &last[2 + k]}) {
      std::smatch m;
      const std::regex re(line == &last[2 + k] ? c.last : c.rewritten);
      ASSERT_TRUE(std::regex_match(*line, m, re)) << *line;
      for (size_t g = 0; g < c.truth.size(); ++g) {
        const std::string v = m[g + 1].str();
        ASSERT_EQ(v.size() - v.find('.'), 11u) << v;  // "%.10f"
        EXPECT_NEAR(std::stod(v), c.truth[g], 1e-4 * c.truth[g]) << v;
      }
    }
  }
}

namespace {

// A stream whose reads fail with EIO, as a disk that fails while the rewrite reads the input
// again; it seeks as asked.
ssize_t failing_read(void *, char *, size_t) {
  errno = EIO;
  return -1;
}
int any_seek(void *, off64_t *pos, int) {
  *pos = 0;
  return 0;
}

// In `dir`: reads `input` as a run does, sets up its fit, and rewrites it from a stream whose
// reads fail; ends the process.
[[noreturn]] void rewrite_failing_input(const std::string &dir, const std::string &input) {
  if (chdir(dir.c_str()) != 0) _exit(2);
  lt::load(input);
  setup_count();
  fit_setup();
  cookie_io_functions_t io = {failing_read, nullptr, any_seek, nullptr};
  FILE *infp = fopencookie(nullptr, "r", io);
  FILE *tmpfp = tmpfile();
  if (!infp || !tmpfp) _exit(2);
  rewrite_input(infp, tmpfp, "t.kex");
  _exit(0);
}

}  // namespace

// The rewrite reads the input a second time: a read error there is fatal before anything is
// renamed, so the input, and the earlier backup, stay as they were and no new text is left.
TEST(RewriteDeathTest, ReadErrorStopsTheRewriteBeforeAnythingIsRenamed) {
  kt::TempDir d;
  const std::string input = "uinput in\nr r1 1k in out\nc c1 100n out gnd\nuoutput out\n"
                            "param r1 100 10k\nfit d.dat dbdeg abs\nrewrite same\n";
  kt::write_file(d.file("t.kex"), input);
  kt::write_file(d.file("_saved.kex"), "earlier\n");
  kt::write_file(d.file("d.dat"), "100 -0.0017 -3.6\n1000 -1.44 -32.1\n10000 -16.1 -80.9\n");
  EXPECT_EXIT(rewrite_failing_input(d.path(), input), testing::ExitedWithCode(1),
              "cannot read the input file 't.kex': Input/output error");
  EXPECT_EQ(kt::read_file(d.file("t.kex")), input);
  EXPECT_EQ(kt::read_file(d.file("_saved.kex")), "earlier\n");
  DIR *dir = opendir(d.path().c_str());
  ASSERT_NE(dir, nullptr);
  while (const dirent *e = readdir(dir))
    EXPECT_NE(std::string(e->d_name).rfind("_kex", 0), 0u) << e->d_name;
  closedir(dir);
}

namespace {

// A fatal error of the rewrite or of the reader while a rewritten file is read back, as an
// exception.
struct ReadBackRefused {};
[[noreturn]] void throw_read_back_refused() { throw ReadBackRefused{}; }

// Frees the measured data of the last input read in this process, which a run frees at its end.
void free_data() {
  free(kx.d);
  kx.d = nullptr;
}

// Rewrites `dir`/t.kex, the input that the records were read from, into the target its rewrite
// line names, from the records as they are. The text of `dir`/out.kex ("" when none); the
// rewrite's standard error in *err.
std::string rewrite_records(const kt::TempDir &dir, std::string *err) {
  // The input on a descriptor of its own: the files noted by earlier calls stay noted, and a new
  // file on a descriptor and inode of theirs would be taken for one of them.
  static int next_fd = 700;
  const int fd = open(dir.file("t.kex").c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(dup2(fd, next_fd), next_fd);
  close(fd);
  FILE *infp = fdopen(next_fd++, "r");
  FILE *tmpfp = tmpfile();
  EXPECT_TRUE(infp && tmpfp);
  cf_note_input(infp, "input file", "t.kex");  // as a run notes the file it reads
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  msg_hooks.fatal = throw_read_back_refused;
  try {
    rewrite_input(infp, tmpfp, "t.kex");
    rewrite_commit(infp, "t.kex", nullptr);
  } catch (const ReadBackRefused &) {
    ADD_FAILURE() << "the rewrite failed";
  }
  msg_hooks.fatal = nullptr;
  testing::internal::GetCapturedStdout();
  *err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err->find("*** Error"), std::string::npos) << *err;
  fclose(infp);
  fclose(tmpfp);
  return kt::file_exists(dir.file("out.kex")) ? kt::read_file(dir.file("out.kex")) : "";
}

// Reads `model` (its lines, then the fit of data of the RC low-pass in `dir`) in this process as
// a run does, sets the first parameter's value to `fitted` as the fit would, and rewrites the
// input into `dir`/out.kex. The rewritten text; the rewrite's standard error in *err.
std::string rewrite_in_process(const kt::TempDir &dir, const std::string &model, double fitted,
                               std::string *err) {
  kt::write_file(dir.file("d.dat"), "100 -0.0017 -3.6\n1000 -1.44 -32.1\n10000 -16.1 -80.9\n");
  const std::string input =
      model + "fit " + dir.file("d.dat") + " dbdeg abs\nrewrite " + dir.file("out.kex") + "\n";
  kt::write_file(dir.file("t.kex"), input);
  free_data();
  lt::load_err(input);
  EXPECT_EQ(kx.nparam, 1);
  *kx.param[0].target = fitted;
  return rewrite_records(dir, err);
}

// Reads `text` back in this process; false when the reader refuses it.
bool read_back(const std::string &text) {
  msg_hooks.fatal = throw_read_back_refused;
  bool ok = true;
  testing::internal::CaptureStderr();
  free_data();
  try {
    lt::load(text);
  } catch (const ReadBackRefused &) {
    ok = false;
  }
  const std::string err = testing::internal::GetCapturedStderr();
  msg_hooks.fatal = nullptr;
  EXPECT_TRUE(ok) << err;
  return ok;
}

// One part of kind `kind` as the records hold it: its nodes (the coils of a mutual inductance)
// and the value the tables' parameters vary.
struct Part {
  std::string nodes;
  double value;
};

std::vector<Part> parts_of(const std::string &kind) {
  std::vector<Part> v;
  auto nodes = [](std::initializer_list<int> n) {
    std::string s;
    for (int k : n) s += std::string(nodeprint(k)) + " ";
    return s;
  };
  if (kind == "r")
    for (int i = 0; i < circ.nr; ++i)
      v.push_back({nodes({circ.rlist[i].node1, circ.rlist[i].node2}), circ.rlist[i].val});
  if (kind == "c")
    for (int i = 0; i < circ.nc; ++i)
      v.push_back({nodes({circ.clist[i].node1, circ.clist[i].node2}), circ.clist[i].val});
  if (kind == "l")
    for (int i = 0; i < circ.nl; ++i)
      v.push_back({nodes({circ.llist[i].node1, circ.llist[i].node2}), circ.llist[i].val});
  if (kind == "m")
    for (int i = 0; i < circ.nm; ++i)
      v.push_back({std::string(circ.llist[circ.mlist[i].coil1].name) + " " +
                       circ.llist[circ.mlist[i].coil2].name,
                   circ.mlist[i].value});
  if (kind == "tr")
    for (int i = 0; i < circ.ntr; ++i) {
      const tline &t = circ.trlist[i];
      v.push_back({nodes({t.node[0], t.node[1], t.node[2], t.node[3]}), t.z0});
    }
  if (kind == "op")
    for (int i = 0; i < circ.nop; ++i) {
      const opampentry &o = circ.oplist[i];
      v.push_back({nodes({o.nodep, o.nodem, o.nodeo}), o.gbw});
    }
  return v;
}

}  // namespace

// Two parts of one kind and one name (the reader warns): the k-th line of the name is written
// from the k-th part, so the rewritten file, read back, is the input's circuit with the first
// part's fitted value; before, both lines became the first part (m: neither was rewritten).
TEST(Rewrite, TwoPartsOfOneKindAndNameEachKeepTheirOwnLine) {
  const struct {
    const char *kind, *lines, *param;
    double fitted;
  } cases[] = {
      {"r", "r X1 1k in out\nr X1 2k out gnd\n", "param X1 100 10k\n", 1234.5},
      {"c", "r R1 1k in out\nc X1 10n in out\nc X1 22n out gnd\n", "param X1 1n 1u\n", 47e-9},
      {"l", "r R1 1k in out\nl X1 1m in out\nl X1 2m out gnd\n", "param X1 1u 1\n", 3.3e-3},
      {"m",
       "r R1 1k in a\nl La 1m a gnd\nl Lb 1m out gnd\nl Lc 2m out gnd\nm X1 0.5 La Lb\n"
       "m X1 0.3 La Lc\n",
       "param X1 0.1 0.9 lin\n", 0.75},
      {"tr", "r R1 50 in a\ntr X1 1 50 100p 0 0 0 a gnd out gnd\ntr X1 2 75 100p 0 0 0 out gnd b gnd\n"
       "r R2 50 b gnd\n",
       "param X1:z0 10 100\n", 62.5},
      {"op", "r R1 1k in m\nop X1 ONEPOLE gnd m out\nr R2 1k out m\nop X1 ONEPOLE out n n\n",
       "param X1:gbw 100k 100M\n", 12.34e6},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.kind);
    const std::string model = std::string("uinput in\n") + c.lines + "uoutput out\n" + c.param;
    kt::TempDir dir;
    free_data();
    lt::load_err(model + "freq log 10 1k 3\n");
    const std::vector<Part> input = parts_of(c.kind);
    ASSERT_EQ(input.size(), 2u);
    std::string err;
    const std::string text = rewrite_in_process(dir, model, c.fitted, &err);
    if (!read_back(text)) continue;
    const std::vector<Part> back = parts_of(c.kind);
    ASSERT_EQ(back.size(), 2u) << text;
    EXPECT_EQ(back[0].nodes, input[0].nodes) << text;
    EXPECT_NEAR(back[0].value, c.fitted, 1e-9 * c.fitted) << text;
    EXPECT_EQ(back[1].nodes, input[1].nodes) << text;
    EXPECT_EQ(back[1].value, input[1].value) << text;
  }
  free_data();
}

// Limits are kept by a penalty, so a fitted value may end past one that the reader enforces: its
// line keeps its value, with a warning that names the parameter and the value, and the file
// reads back; values of any size read back as the value fitted.
TEST(Rewrite, EveryRewrittenFileReadsBack) {
  const std::string rc = "uinput in\nr R1 1k in out\nc C1 100n out gnd\n";
  const struct {
    const char *name;
    std::string model;
    double fitted;
    const char *kept;     // the line kept as it was; null: the value is written
    const char *warning;  // the warning's text after "** "
  } cases[] = {
      {"delay below 0", "pole 1k\ndelay 10n\ntfoutput db\nparam delay 1n 10u lin\n", -65.3636991457e-9,
       "delay 10n",
       "the fitted value -6.53636991457e-08 of 'delay' is not written: it must be above 0; the line "
       "keeps its value"},
      {"coupling above 1",
       rc + "l La 1m in gnd\nl Lb 1m out gnd\nm K1 0.5 La Lb\nuoutput out\nparam K1 0.1 1 lin\n",
       1.0002, "m K1 0.5 La Lb",
       "the fitted value 1.0002 of 'K1' is not written: a coupling factor is between 0 and 1; the "
       "line keeps its value"},
      {"op-amp gbw below 0", rc + "op U1 ONEPOLE gnd out out\nuoutput out\nparam U1:gbw 1 10M lin\n",
       -5, "op U1 ONEPOLE gnd out out",
       "the fitted value -5 of 'U1:gbw' is not written: it must be above 0; the line keeps its "
       "value"},
      {"op-amp gbw of the largest double",
       rc + "op U1 ONEPOLE gnd out out\nuoutput out\nparam U1:gbw 1 1.7976931348623157e308\n",
       1.7976931348623157e308, "op U1 ONEPOLE gnd out out",
       "the fitted value 1.79769313486232e+308 of 'U1:gbw' is not written: its four-digit form is "
       "beyond the largest double; the line keeps its value"},
      {"line impedance below 0",
       rc + "tr T1 1 50 100p 0 0 0 out gnd b gnd\nr R2 50 b gnd\nuoutput out\nparam T1:z0 1 100 lin\n",
       -3, "tr T1 1 50 100p 0 0 0 out gnd b gnd",
       "the fitted value -3 of 'T1:z0' is not written: 'T1:z0' must be positive; the line keeps its "
       "value"},
      {"resistance of no finite reciprocal", rc + "uoutput out\nparam R1 100 10k\n", 1e-310,
       "r R1 1k in out",
       "the fitted value 9.99999999999997e-311 of 'R1' is not written: its reciprocal is not finite; "
       "the line keeps its value"},
      {"resistance of 1e80", rc + "uoutput out\nparam R1 100 1e305\n", 1e80, nullptr, nullptr},
      {"resistance of 1e90", rc + "uoutput out\nparam R1 100 1e305\n", 1e90, nullptr, nullptr},
      {"resistance of 1.25e95", rc + "uoutput out\nparam R1 100 1e305\n", 1.25e95, nullptr, nullptr},
      {"resistance of 1e300", rc + "uoutput out\nparam R1 100 1e305\n", 1e300, nullptr, nullptr},
      {"resistance of the largest double",
       rc + "uoutput out\nparam R1 100 1.7976931348623157e308\n",
       1.7976931348623157e308, nullptr, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    kt::TempDir dir;
    std::string err;
    const std::string text = rewrite_in_process(dir, c.model, c.fitted, &err);
    if (c.kept) {
      EXPECT_NE(text.find(std::string("\n") + c.kept + "\n"), std::string::npos) << text;
      EXPECT_EQ(text.find("### fitted"), std::string::npos) << text;
      EXPECT_NE(err.find(std::string("** ") + c.warning + "\n"), std::string::npos) << err;
    }
    if (!read_back(text) || c.kept) continue;
    ASSERT_EQ(circ.nr, 1);
    EXPECT_NEAR(circ.rlist[0].val, c.fitted, 1e-14 * c.fitted) << text;
    EXPECT_EQ(std::string(nodeprint(circ.rlist[0].node1)) + " " + nodeprint(circ.rlist[0].node2),
              "in out");
  }
  free_data();
}

namespace {

// Frequencies of the data of the round trips below, and where their transfers are compared.
const double RT_FREQS[] = {10, 100, 1e3, 3e3, 10e3, 100e3};

// Reads `text` in this process as a run does and sets its fit up; false (with a failure) when
// the reader refuses it.
bool rt_setup(const std::string &text) {
  ft::drop_fit();
  msg_hooks.fatal = throw_read_back_refused;
  bool ok = true;
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  try {
    lt::load(text);
    setup_count();
    fit_setup();
  } catch (const ReadBackRefused &) {
    ok = false;
  }
  testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  msg_hooks.fatal = nullptr;
  EXPECT_TRUE(ok) << err << text;
  return ok;
}

// The transfer of the model in the records at f, with the values of the fit's parameters set
// from the records as the fit sets them (dependents, the DC gain of iirdcgain).
std::complex<double> rt_transfer(double f) {
  fitpoint p;
  getallparam(&p);
  setallparam(&p);
  std::complex<double> h;
  if (circ.cmode) {
    fitprog.fit_lastf = -1;
    fit_prepare(circ.compmode, f, kx.iopfit);
  }
  fit_value(f, &h);
  return fit_scaled(h, 1.0, fit_factor());
}

// Reads the rewritten `text` back in this process and compares its transfer at the data's
// frequencies with `truth` within `tol` (relative).
void rt_expect_model(const std::string &text, const std::function<cplx(double)> &truth,
                     double tol) {
  if (!rt_setup(text)) return;
  for (const double f : RT_FREQS) {
    const cplx want = truth(f), got = rt_transfer(f);
    EXPECT_LE(std::abs(got - want), tol * std::abs(want)) << "at " << f << " Hz: " << got
                                                          << " instead of " << want << "\n"
                                                          << text;
  }
}

// A fit in this process: `model`, then the fit of data at RT_FREQS and the rewrite into
// `dir`/out.kex, read and set up; the parameters (in kx.param order) set to `fitted` as the fit
// leaves them (with their dependents), and the input rewritten. The rewritten text; the
// rewrite's standard error in *err.
std::string rt_rewrite(const kt::TempDir &dir, const std::string &model,
                       const std::vector<double> &fitted, std::string *err) {
  std::string data;
  for (const double f : RT_FREQS) data += ft::exact(f) + " -1 -10\n";
  kt::write_file(dir.file("d.dat"), data);
  const std::string input =
      model + "fit " + dir.file("d.dat") + " dbdeg abs\nrewrite " + dir.file("out.kex") + "\n";
  kt::write_file(dir.file("t.kex"), input);
  if (!rt_setup(input)) return "";
  EXPECT_EQ(kx.nparam, (int)fitted.size());
  for (int i = 0; i < kx.nparam && i < (int)fitted.size(); ++i) *kx.param[i].target = fitted[i];
  fitpoint p;
  getallparam(&p);
  setallparam(&p);
  return rewrite_records(dir, err);
}

// A real pole (q 0) or a pair at signed frequency p as the model divides by it, at f.
cplx rt_pole(double f, double p, double q = 0) {
  const cplx j(0, 1);
  return q == 0 ? 1.0 + j * f / p : cplx(1 - f * f / (p * p), 0) + j * f / (p * q);
}

}  // namespace

// The rewritten file, read back through the reader, is the fitted model: its transfer at the
// data's frequencies is the closed form of the fitted values to the digits the file holds. A
// factor, ffactor or delay that no line gave is written before the first param line (where a
// pparam or rparam without its factor reads it); a pole fitted below 0 (a right-half-plane root)
// and a delay of 1e-310, both taken by the reader, are written.
TEST(Rewrite, RewrittenFileReadBackIsTheFittedModel) {
  const cplx j(0, 1);
  const double TWO_PI = 2 * PI;
  const std::string rc = "uinput in\nr R1 1k in out\nc C1 47n out gnd\nr R2 10k out gnd\n"
                         "uoutput out\n";
  const struct {
    const char *name;
    std::string model;
    std::vector<double> fitted;  // in parameter order
    std::function<cplx(double)> truth;
    const char *line;  // a line the rewritten file holds
  } cases[] = {
      {"circuit factor without a line", rc + "param R1 100 100k\nparam factor 0.1 10\n",
       {2200, 2},
       [](double f) { return 2.0 * rrc(f); },
       "factor 2.0000000000  ### fitted (not in input file)"},
      {"circuit factor of a dependent without a line",
       rc + "param R1 100 100k\npparam factor 1m\n",
       {2200},
       [](double f) { return 2.2 * rrc(f); },
       "factor 2.2000000000  ### fitted (not in input file)"},
      {"delay without a line", "pole 1k\nparam pole0:f 10 100k\nparam delay 1n 10u\n",
       {800, 2e-6},
       [=](double f) { return std::exp(-j * TWO_PI * f * 2e-6) / rt_pole(f, 800); },
       "delay 2.0000000000u  ### fitted (not in input file)"},
      {"ffactor without a line", "pole 1k\nparam ffactor 0.1 10\n",
       {3},
       [](double f) { return 1.0 / rt_pole(f / 3, 1e3); },
       "ffactor 3.0000000000  ### fitted (not in input file)"},
      {"root factor of a pparam without its factor",
       "pole 1k\nparam pole0:f 10 100k\npparam factor\n",
       {800},
       [](double f) { return 0.8 / rt_pole(f, 800); },
       "factor 800.0000000000m  ### fitted (not in input file)"},
      {"delay of an rparam", "pole 1k\nparam pole0:f 10 100k\nrparam delay 1m\n",
       {800},
       [=](double f) { return std::exp(-j * TWO_PI * f * 1.25e-6) / rt_pole(f, 800); },
       "delay 1.2500000000u  ### fitted (not in input file)"},
      {"ffactor of an sparam", "pole 1k\nfactor 1.5\nparam factor 0.1 10\nsparam ffactor\n",
       {2},
       [](double f) { return 2.0 / rt_pole(f / 2, 1e3); },
       "ffactor 2.0000000000  ### fitted (not in input file)"},
      {"root factor before any mode line", "param factor 0.1 10\npole 1k\n",
       {2},
       [](double f) { return 2.0 / rt_pole(f, 1e3); },
       "factor 2.0000000000  ### fitted (not in input file)"},
      {"pole pair fitted below 0", "pole 1k 0.7\nfactor -1\nparam pole0:f 10 100k lin\n",
       {-66.53},
       [](double f) { return -1.0 / rt_pole(f, -66.53, 0.7); },
       "pole -66.5300000000 700.0000000000m  ### fitted (name = pole0)"},
      {"real zero fitted below 0", "zero 1k\nparam zero0:f 10 100k lin\n",
       {-250},
       [](double f) { return rt_pole(f, -250); },
       "zero -250.0000000000  ### fitted (name = zero0)"},
      {"delay of 1e-310", "pole 1k\ndelay 10n\nparam delay 0 1u lin\n",
       {1e-310},
       [](double f) { return 1.0 / rt_pole(f, 1e3); },
       "delay 9.99999999999997e-311  ### fitted"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    kt::TempDir dir;
    std::string err;
    const std::string text = rt_rewrite(dir, c.model, c.fitted, &err);
    EXPECT_EQ(err.find("** the fitted value"), std::string::npos) << err;
    EXPECT_NE(text.find(std::string("\n") + c.line + "\n"), std::string::npos) << text;
    rt_expect_model(text, c.truth, 1e-9);
  }
  ft::drop_fit();
}

// Integer rounding (iirround) sets every coefficient, not only the fitted ones: the rewritten
// file holds the filter that the run tabled and wrote as C, also where iirdcgain sets a0 from
// the others. Whole runs; the rewritten file is read back here and compared with the closed form
// of the C file's coefficients.
TEST(Rewrite, RoundedFilterIsTheOneWrittenAsC) {
  const double fs = 48e3;
  // data of a0 = a1 = 0.06, b1 = -0.88 (a DC gain of 1)
  std::string data;
  for (int i = 0; i < 30; ++i) {
    const double f = 10 * std::pow(1e3, i / 29.0);
    const cplx z1 = std::exp(cplx(0, -2 * PI * f / fs));
    const cplx h = (0.06 + 0.06 * z1) / (1.0 - 0.88 * z1);
    data += ft::exact(f) + " " + ft::exact(20 * std::log10(std::abs(h))) + " " +
            ft::exact(std::arg(h) * 180 / PI) + "\n";
  }
  const struct {
    const char *name, *lines;
  } cases[] = {
      {"a0 fitted", "param a0 0 1 lin\n"},
      {"a1 fitted with iirdcgain", "iirdcgain\nparam a1 0 1 lin\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    RunDir d(std::string("iir 48k\na0 0.0615\na1 0.0615\nb1 -0.877\niirround 255 2\n") + c.lines +
             "freq log 10 10k 30\nfit e.dat dbdeg abs\nrewrite r.kex\ncfile\n");
    kt::write_file(d.dir.file("e.dat"), data);
    const kt::RunResult r = d.run();
    ASSERT_EQ(r.status, 0) << r.err;
    // the C file's coefficients
    const std::string cfile = d.read("t.c");
    double a0 = ft::number_after(cfile, "static const double a0 = ");
    double a1 = ft::number_after(cfile, "static const double a1 = ");
    double b1 = ft::number_after(cfile, "static const double b1 = ");
    ASSERT_TRUE(std::isfinite(a0) && std::isfinite(a1) && std::isfinite(b1)) << cfile;
    std::string text = d.read("r.kex");
    text = std::regex_replace(text, std::regex("\nfit e\\.dat"), "\nfit " + d.dir.file("e.dat"));
    rt_expect_model(
        text,
        [=](double f) {
          const cplx z1 = std::exp(cplx(0, -2 * PI * f / fs));
          return (a0 + a1 * z1) / (1.0 + b1 * z1);
        },
        1e-9);
  }
  ft::drop_fit();
}

// The axis that the rewrite appends when the data gave it reads back as the data's ends,
// however close they lie (a crystal's 400 Hz at 1 MHz), so that the file reads and its axis
// covers the data.
TEST(Rewrite, AppendedAxisReadsBackAsTheDataEnds) {
  const struct {
    const char *name;
    double f1, f2;
  } cases[] = {
      {"400 Hz at 1 MHz", 1e6, 1.0004e6},
      {"1 kHz at 10 MHz", 9.9995e6, 10.0005e6},
      {"1.64746 MHz", 1.6e6, 1.64746e6},
      {"three decades", 10, 10e3},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string data;
    for (int i = 0; i <= 40; ++i) {
      const double f = i == 40 ? c.f2 : c.f1 + (c.f2 - c.f1) * i / 40;
      const cplx h = 1.0 / rt_pole(f, 1.2e6);
      data += ft::exact(f) + " " + ft::exact(20 * std::log10(std::abs(h))) + " " +
              ft::exact(std::arg(h) * 180 / PI) + "\n";
    }
    RunDir d("pole 1M\nparam pole0:f 100k 10M\nfit e.dat dbdeg abs\nrewrite r.kex\n");
    kt::write_file(d.dir.file("e.dat"), data);
    const kt::RunResult r = d.run();
    ASSERT_EQ(r.status, 0) << r.err;
    std::string text = d.read("r.kex");
    EXPECT_NE(text.find("### from data file\n"), std::string::npos) << text;
    text = std::regex_replace(text, std::regex("\nfit e\\.dat"), "\nfit " + d.dir.file("e.dat"));
    if (!rt_setup(text)) continue;
    EXPECT_EQ(circ.fmin, c.f1) << text;
    EXPECT_EQ(circ.fmax, c.f2) << text;
  }
  ft::drop_fit();
}

// The lastbest file writes its lines with the rewrite's writers: a value that the reader takes
// (a pole below 0) as the rewrite writes it, one that it refuses (a delay below 0) as a comment
// that says why; its other lines read back.
TEST(Lastbest, RefusedValueIsACommentThatSaysWhy) {
  kt::TempDir dir;
  std::string err;
  rt_rewrite(dir, "pole 1k\ndelay 10n\nparam pole0:f 10 100k lin\nparam delay 1n 10u lin\n",
             {-66.53, -65.3636991457e-9}, &err);
  circ.basename = pool_strdup(dir.file("t").c_str());
  fitpoint p{};
  lastbest(&p);
  const std::vector<std::string> got = kt::split_lines(kt::read_file(dir.file("t.tmp")));
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[2], "pole -66.5300000000  # (name = pole0)");
  EXPECT_EQ(got[3], "# delay -65.3636991457n ### the fitted value -6.53636991457e-08 of 'delay' is "
                    "not written: it must be above 0");
  // the lines as a user copies them over the input's
  if (rt_setup(got[2] + "\nfreq log 10 1k 2\nparam pole0:f 10 100k lin\nfit " +
               dir.file("d.dat") + " dbdeg abs\n")) {
    EXPECT_EQ(root.pole[0].sign * root.pole[0].f, -66.53);
  }
  ft::drop_fit();
}
