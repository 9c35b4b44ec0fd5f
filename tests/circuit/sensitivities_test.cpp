// Tests of the sensitivity report: absolute and relative sensitivities over whole runs against
// closed forms (RC networks, with and without a circuit factor, a series RC impedance, thermal
// noise of a low-pass, op-amp followers, a matched transmission line), the central difference with a coarse in.sens_eps, the sorted
// report in every order, the refusals and the near-zero warning.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "test_util.h"
#include "core/records.h"

namespace {

using cd = std::complex<double>;
using Row = std::vector<double>;

const double PI = 3.14159265358979323846;
const cd J(0, 1);

// ---- running kex and reading the report ---------------------------------------------------------

struct SensLine {
  std::string name;
  double abs_rms, abs_max, abs_f, rel_rms, rel_max, rel_f;
  bool abs_tie = false, rel_tie = false;  // expected values: another point comes within 1e-6
};

struct SensRun {
  kt::RunResult r;
  std::string out;                 // the output file
  std::vector<Row> rows;           // the result table
  std::vector<std::string> lines;  // report lines in the output file, without "#", after the title
  std::string title;               // the report's title line
};

// Runs kex -s 1 t.kex on `text`; `ini` is appended to the quiet kex.ini.
SensRun run_sens(const std::string &text, const std::string &ini = "") {
  kt::TempDir tavo;
  std::string dir = kt::quiet_tavo_dir();
  if (!ini.empty()) {
    kt::write_file(tavo.file("kex.ini"), kt::read_file(dir + "/kex.ini") + ini);
    kt::write_file(tavo.file("opamp.lib"), kt::read_file(dir + "/opamp.lib"));
    dir = tavo.path();
  }
  kt::TempDir run;
  kt::write_file(run.file("t.kex"), text);
  SensRun s;
  s.r = kt::run_kex({"-s", "1", "t.kex"}, run.path(), {{"TAVO_DIR", dir}});
  if (!kt::file_exists(run.file("t.out"))) return s;
  s.out = kt::read_file(run.file("t.out"));
  s.rows = kt::table_rows(s.out);
  bool in_report = false;
  for (const std::string &l : kt::split_lines(s.out)) {
    if (l.rfind("#Sensitivity Analysis", 0) == 0) {
      s.title = l.substr(1);
      in_report = true;
    } else if (in_report) {
      if (l.size() < 2 || l[0] != '#' || l[1] == '#') break;
      s.lines.push_back(l.substr(1));
    }
  }
  return s;
}

// A frequency as fform writes it: "%g", a blank, an SI prefix and "Hz".
double parse_freq(const std::string &num, const std::string &unit) {
  static const std::map<char, double> prefix = {{'f', 1e-15}, {'p', 1e-12}, {'n', 1e-9},
                                                {'u', 1e-6},  {'m', 1e-3},  {'k', 1e3},
                                                {'M', 1e6},   {'G', 1e9}};
  const double v = std::stod(num);
  return unit == "Hz" ? v : v * prefix.at(unit[0]);
}

// The rows of the table report (the first line is the header).
std::vector<SensLine> parse_table(const SensRun &s) {
  std::vector<SensLine> res;
  for (size_t i = 1; i < s.lines.size(); ++i) {
    char name[64], f1[32], u1[32], f2[32], u2[32];
    SensLine e;
    const int n = sscanf(s.lines[i].c_str(), "%63s %lf %lf %31s %31s %lf %lf %31s %31s", name,
                         &e.abs_rms, &e.abs_max, f1, u1, &e.rel_rms, &e.rel_max, f2, u2);
    EXPECT_EQ(n, 9) << s.lines[i];
    if (n != 9) break;
    e.name = name;
    e.abs_f = parse_freq(f1, u1);
    e.rel_f = parse_freq(f2, u2);
    res.push_back(e);
  }
  return res;
}

// ---- truths --------------------------------------------------------------------------------------

// One entry: its name and its absolute sensitivity dy/dv * v at f (row: the table row of f);
// without a function only the name is checked.
struct Truth {
  std::string name;
  std::function<cd(double f, const Row &row)> a;
};

// The sums of one entry over the rows, as the report gives them.
SensLine expected(const Truth &t, const std::vector<Row> &rows,
                  const std::function<cd(double, const Row &)> &h, bool noise) {
  SensLine e{t.name, 0, -1, 0, 0, -1, 0};
  for (const Row &row : rows) {
    const double f = row[0];
    const cd a = t.a(f, row);
    const cd r = noise ? cd(a.real() / h(f, row).real(), 0) : a / h(f, row);
    const double a2 = std::norm(a), r2 = std::norm(r);
    e.abs_rms += a2;
    e.rel_rms += r2;
    if (a2 > e.abs_max) e.abs_max = a2, e.abs_f = f;
    if (r2 > e.rel_max) e.rel_max = r2, e.rel_f = f;
  }
  // a maximum that other points nearly reach has no definite frequency
  for (const Row &row : rows) {
    const double f = row[0];
    const cd a = t.a(f, row);
    const cd r = noise ? cd(a.real() / h(f, row).real(), 0) : a / h(f, row);
    if (f != e.abs_f && std::norm(a) >= e.abs_max * (1 - 1e-6)) e.abs_tie = true;
    if (f != e.rel_f && std::norm(r) >= e.rel_max * (1 - 1e-6)) e.rel_tie = true;
  }
  const double n = (double)rows.size();
  e.abs_rms = std::sqrt(e.abs_rms / n);
  e.rel_rms = std::sqrt(e.rel_rms / n);
  e.abs_max = std::sqrt(e.abs_max);
  e.rel_max = std::sqrt(e.rel_max);
  return e;
}

// Printed with five digits ("%#.5g"): relative 1e-4, or `floor` for values that are 0.
void expect_value(double got, double want, double floor, const char *what) {
  EXPECT_NEAR(got, want, 1e-4 * std::fabs(want) + floor) << what;
}

// ---- circuits ------------------------------------------------------------------------------------

const double R = 1e3, C = 100e-9;  // the low-pass
cd lowpass(double f, double r, double c) { return 1.0 / (1.0 + J * 2.0 * PI * f * r * c); }
cd lowpass_da(double f) {  // d/dR * R = d/dC * C
  const cd x = J * 2.0 * PI * f * R * C;
  return -x / ((1.0 + x) * (1.0 + x));
}

// The GENERIC op-amp of the repository's library: one pole, A = a0 gbw / (gbw + j f a0).
const double A0 = 200e3, GBW = 1e6;
cd opgain(double f) { return A0 * GBW / (GBW + J * f * A0); }
// dA/da0 * a0 and dA/dgbw * gbw.
cd opgain_da0(double f) { return opgain(f) * GBW / (GBW + J * f * A0); }
cd opgain_dgbw(double f) { return opgain(f) * (J * f * A0) / (GBW + J * f * A0); }
cd follower(double f) { return opgain(f) / (1.0 + opgain(f)); }
cd follower_dA(double f) { return 1.0 / ((1.0 + opgain(f)) * (1.0 + opgain(f))); }

struct Case {
  const char *name;
  std::string text;
  std::string ini;                              // added to kex.ini
  std::function<cd(double, const Row &)> h;     // the output x0 at f
  std::vector<Truth> entries;                   // in list order
  bool noise;                                   // real parts only
  double floor;                                 // tolerance of values that are 0
};

cd zero(double, const Row &) { return 0; }

TEST(Sens, ReportMatchesClosedForms) {
  const double RS = 100, CS = 1e-6, RN = 10e3, CN = 10e-9;
  // noise of the low-pass RN, CN at its output: v = sqrt(4kTR)/|1 + jx|, x = 2 pi f RN CN
  auto xn2 = [=](double f) { const double x = 2 * PI * f * RN * CN; return x * x; };
  const std::string lp = "r r1 1k in out\nc c1 100n out gnd\nuinput in 0\n";
  const std::string island = "r rz 1k x gnd\nr ry 2k x gnd\n";  // no path to the output
  const Case cases[] = {
      {"RC low-pass, voltage output", lp + "uoutput out\nsens\nfreq log 100 100k 6\n", "",
       [](double f, const Row &) { return lowpass(f, R, C); },
       {{"r1", [](double f, const Row &) { return lowpass_da(f); }},
        {"c1", [](double f, const Row &) { return lowpass_da(f); }}},
       false, 1e-12},
      {"RC low-pass times a circuit factor 3", lp + "uoutput out\nfactor 3\nsens\nfreq log 100 100k 6\n", "",
       [](double f, const Row &) { return 3.0 * lowpass(f, R, C); },
       {{"r1", [](double f, const Row &) { return 3.0 * lowpass_da(f); }},
        {"c1", [](double f, const Row &) { return 3.0 * lowpass_da(f); }}},
       false, 1e-12},
      {"divider times a circuit factor -4: output -2",
       "r r1 1k in out\nr r2 1k out gnd\nuinput in 0\nuoutput out\nfactor -4\nsens\nfreq log 100 1k 2\n", "",
       [](double, const Row &) { return cd(-2, 0); },
       {{"r1", [](double, const Row &) { return cd(-4 * -0.25, 0); }},  // d/dR1 * R1 = -R1 R2/(R1 + R2)^2
        {"r2", [](double, const Row &) { return cd(-4 * 0.25, 0); }}},
       false, 1e-9},
      {"central difference with sens_eps 0.1", lp + "uoutput out\nsens\nfreq lin 500 5k 9\n",
       "sens_eps 0.1\n", [](double f, const Row &) { return lowpass(f, R, C); },
       {{"r1", [](double f, const Row &) { return (lowpass(f, 1.1 * R, C) - lowpass(f, 0.9 * R, C)) / 0.2; }},
        {"c1", [](double f, const Row &) { return (lowpass(f, R, 1.1 * C) - lowpass(f, R, 0.9 * C)) / 0.2; }}},
       false, 1e-12},
      {"current into R through a series C: proportional to R",
       "iinput in\nc c1 100n in mid\nr r1 1k mid gnd\n" + island + "uoutput mid\nsens rel\nfreq log 10 10k 3\n",
       "", [](double, const Row &) { return cd(R, 0); },
       {{"r1", [](double, const Row &) { return cd(R, 0); }},
        {"rz", zero}, {"ry", zero}, {"c1", zero}},
       false, 1e-9},
      {"input impedance of a series RC",
       "uinput in 0\nr r1 100 in mid\nc c1 1u mid gnd\nzin\nsens absmax\nfreq log 10 100k 8\n", "",
       [=](double f, const Row &) { return RS + 1.0 / (J * 2.0 * PI * f * CS); },
       {{"r1", [=](double, const Row &) { return cd(RS, 0); }},
        {"c1", [=](double f, const Row &) { return -1.0 / (J * 2.0 * PI * f * CS); }}},
       false, 1e-9},
      {"noise of a low-pass at its output",
       "r r1 10k in out\nc c1 10n out gnd\nuinput in 0\nnoise out r1\nsens\nfreq log 100 100k 6\n",
       "", [](double, const Row &row) { return cd(row[1], 0); },
       {{"r1", [=](double f, const Row &row) { return cd(row[1] * (0.5 - xn2(f) / (1 + xn2(f))), 0); }},
        {"c1", [=](double f, const Row &row) { return cd(-row[1] * xn2(f) / (1 + xn2(f)), 0); }},
        {"zin", zero}},
       true, 1e-20},
      {"noise of a low-pass referred to the input",
       "r r1 10k in out\nc c1 10n out gnd\nuinput in 0\ninputnoise out r1\nsens\nfreq log 100 100k 6\n",
       "", [](double, const Row &row) { return cd(row[1], 0); },
       {{"r1", [=](double f, const Row &row) { return cd(row[1] * (0.5 - xn2(f) / (1 + xn2(f))), 0); }},
        {"c1", [=](double f, const Row &row) { return cd(-row[1] * xn2(f) / (1 + xn2(f)), 0); }},
        {"zin", zero}},
       true, 1e-20},
      {"follower, every op-amp value",
       "op u1 GENERIC in out out\nr rl 10k out gnd\nuinput in 0\nuoutput out\nsens allop\n"
       "freq log 100 10M 5\n",
       "", [](double f, const Row &) { return follower(f); },
       {{"rl", zero},
        {"u1:a0", [](double f, const Row &) { return follower_dA(f) * opgain_da0(f); }},
        {"u1:gbw", [](double f, const Row &) { return follower_dA(f) * opgain_dgbw(f); }},
        {"u1:delay", zero}},
       false, 1e-9},
      {"two followers in cascade, op-amps together",
       "op u1 GENERIC in mid mid\nop u2 GENERIC mid out out\nr rl 10k out gnd\nuinput in 0\n"
       "uoutput out\nsens sameop\nfreq log 100 10M 5\n",
       "", [](double f, const Row &) { return follower(f) * follower(f); },
       {{"rl", zero},
        {"allop:a0", [](double f, const Row &) { return 2.0 * follower(f) * follower_dA(f) * opgain_da0(f); }},
        {"allop:gbw", [](double f, const Row &) { return 2.0 * follower(f) * follower_dA(f) * opgain_dgbw(f); }},
        {"allop:delay", zero}},
       false, 1e-9},
      {"matched lossless transmission line",
       "r rs 50 in a\nr rl 50 b gnd\ntr t1 1 50 100p 0 0 0 a gnd b gnd\nuinput in 0\nuoutput b\n"
       "sens\nfreq log 1M 10M 4\n",
       "", [](double f, const Row &) { return 0.5 * std::exp(-J * 2.0 * PI * f * 5e-9); },
       {{"rs", [](double f, const Row &) { return -0.25 * std::exp(-J * 2.0 * PI * f * 5e-9); }},
        {"rl", [](double f, const Row &) { return 0.25 * std::exp(-J * 2.0 * PI * f * 5e-9); }},
        {"t1:len", [](double f, const Row &) {
           const double b = 2 * PI * f * 5e-9;  // beta len = w z0 c len
           return -J * b * 0.5 * std::exp(-J * b);
         }},
        {"t1:z0", nullptr}, {"t1:c", nullptr}, {"t1:r", zero}, {"t1:g", zero}, {"t1:fg", zero}},
       false, 1e-9},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const SensRun s = run_sens(c.text, c.ini);
    ASSERT_EQ(s.r.status, 0) << s.r.err;
    ASSERT_FALSE(s.rows.empty());
    EXPECT_EQ(s.title, "Sensitivity Analysis:");
    const std::vector<SensLine> got = parse_table(s);
    ASSERT_EQ(got.size(), c.entries.size());
    // every column is padded to its width: header and rows are equally long
    for (const std::string &l : s.lines) EXPECT_EQ(l.size(), s.lines[0].size()) << l;
    // the report also stands on standard output, without "#"
    for (const std::string &l : s.lines) EXPECT_NE(s.r.out.find(l + "\n"), std::string::npos) << l;
    for (const Truth &t : c.entries) {
      SCOPED_TRACE(t.name);
      auto it = std::find_if(got.begin(), got.end(), [&](const SensLine &g) { return g.name == t.name; });
      ASSERT_NE(it, got.end());
      if (!t.a) continue;
      const SensLine want = expected(t, s.rows, c.h, c.noise);
      expect_value(it->abs_rms, want.abs_rms, c.floor, "abs rms");
      expect_value(it->abs_max, want.abs_max, c.floor, "abs max");
      expect_value(it->rel_rms, want.rel_rms, c.floor, "rel rms");
      expect_value(it->rel_max, want.rel_max, c.floor, "rel max");
      if (!want.abs_tie) {
        EXPECT_NEAR(it->abs_f / want.abs_f, 1, 1e-5);
      }
      if (!want.rel_tie) {
        EXPECT_NEAR(it->rel_f / want.rel_f, 1, 1e-5);
      }
    }
  }
}

TEST(Sens, SweepValuesAreThoseOfTheUnperturbedCircuit) {
  struct TableCase {
    const char *name;
    std::string text;
    std::function<cd(double)> h;
  };
  const TableCase cases[] = {
      {"RC low-pass", "r r1 1k in out\nc c1 100n out gnd\nuinput in 0\nuoutput out:re:im\nsens\n"
                      "freq log 100 100k 12\n",
       [](double f) { return lowpass(f, R, C); }},
      {"follower", "op u1 GENERIC in out out\nr rl 10k out gnd\nuinput in 0\nuoutput out:re:im\n"
                   "sens allop\nfreq log 100 10M 12\n",
       follower},
  };
  for (const TableCase &c : cases) {
    SCOPED_TRACE(c.name);
    const SensRun s = run_sens(c.text);
    ASSERT_EQ(s.r.status, 0) << s.r.err;
    ASSERT_EQ(s.rows.size(), 13u);
    for (const Row &row : s.rows) {
      const cd want = c.h(row[0]);
      EXPECT_NEAR(row[1], want.real(), 1e-9 * std::abs(want)) << row[0];
      EXPECT_NEAR(row[2], want.imag(), 1e-9 * std::abs(want)) << row[0];
    }
  }
}

// ---- the order of the report -----------------------------------------------------------------------

// A divider r1 over r2 || c1, and an island of two resistors that the output does not see.
const double R1 = 1e3, R2 = 3e3, C1 = 100e-9;
const std::string divider =
    "r r1 1k in out\nr r2 3k out gnd\nr rz 1k x gnd\nr ry 2k x gnd\nc c1 100n out gnd\n"
    "uinput in 0\nuoutput out\nfreq log 100 100k 6\n";

cd div_h(double f) {
  const cd z2 = 1.0 / (1.0 / R2 + J * 2.0 * PI * f * C1);
  return z2 / (R1 + z2);
}

// dH/dv * v of the divider's entries in list order: r1, r2, rz, ry, c1.
std::vector<cd> div_a(double f) {
  const cd z2 = 1.0 / (1.0 / R2 + J * 2.0 * PI * f * C1);
  const cd dz = R1 / ((R1 + z2) * (R1 + z2));  // dH/dZ2
  return {-R1 * z2 / ((R1 + z2) * (R1 + z2)), dz * z2 * z2 / R2, 0, 0,
          dz * (-J * 2.0 * PI * f * C1 * z2 * z2)};
}

TEST(Sens, RowsSortedByTheChosenColumnLargestFirstTiesInListOrder) {
  const char *names[] = {"r1", "r2", "rz", "ry", "c1"};
  struct OrderCase {
    const char *word;
    std::vector<std::string> header;  // its words
  };
  const OrderCase orders[] = {
      {"abs", {"Name", "ABS_RMS", "Abs_max", "at", "Rel_rms", "Rel_max", "at"}},
      {"absmax", {"Name", "Abs_rms", "ABS_MAX", "at", "Rel_rms", "Rel_max", "at"}},
      {"rel", {"Name", "Abs_rms", "Abs_max", "at", "REL_RMS", "Rel_max", "at"}},
      {"relmax", {"Name", "Abs_rms", "Abs_max", "at", "Rel_rms", "REL_MAX", "at"}},
  };
  for (size_t k = 0; k < std::size(orders); ++k) {
    const OrderCase &o = orders[k];
    SCOPED_TRACE(o.word);
    const SensRun s = run_sens(divider + "sens " + o.word + "\n");
    ASSERT_EQ(s.r.status, 0) << s.r.err;
    ASSERT_FALSE(s.lines.empty());
    std::vector<std::string> words;
    char w[7][32];
    ASSERT_EQ(sscanf(s.lines[0].c_str(), "%31s %31s %31s %31s %31s %31s %31s", w[0], w[1], w[2],
                     w[3], w[4], w[5], w[6]),
              7);
    for (auto &x : w) words.push_back(x);
    EXPECT_EQ(words, o.header);
    // the expected keys from the closed forms, then a stable descending order
    std::vector<std::pair<double, std::string>> key;
    for (int i = 0; i < 5; ++i) {
      const Truth t{names[i], [i](double f, const Row &) { return div_a(f)[i]; }};
      const SensLine e = expected(t, s.rows, [](double f, const Row &) { return div_h(f); }, false);
      const double keys[] = {e.abs_rms, e.abs_max, e.rel_rms, e.rel_max};
      key.push_back({keys[k], names[i]});
    }
    std::stable_sort(key.begin(), key.end(),
                     [](const auto &a, const auto &b) { return a.first > b.first; });
    const std::vector<SensLine> got = parse_table(s);
    ASSERT_EQ(got.size(), 5u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(got[i].name, key[i].second) << i;
    EXPECT_EQ(got[3].name, "rz");  // two zeros keep the list order
    EXPECT_EQ(got[4].name, "ry");
  }
}

TEST(Sens, OrderRealGivesTheRealPartAtTheHighestFrequency) {
  const SensRun s = run_sens(divider + "sens real\n");
  ASSERT_EQ(s.r.status, 0) << s.r.err;
  EXPECT_EQ(s.title, "Sensitivity Analysis at highest frequency 100 kHz:");
  const std::vector<cd> a = div_a(100e3);
  std::vector<std::pair<double, std::string>> want = {
      {a[0].real(), "r1"}, {a[1].real(), "r2"}, {0, "rz"}, {0, "ry"}, {a[4].real(), "c1"}};
  std::stable_sort(want.begin(), want.end(), [](const auto &x, const auto &y) {
    return std::fabs(x.first) > std::fabs(y.first);
  });
  ASSERT_EQ(s.lines.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    char name[64];
    double v;
    ASSERT_EQ(sscanf(s.lines[i].c_str(), "%63s %lf", name, &v), 2) << s.lines[i];
    EXPECT_EQ(name, want[i].second);
    EXPECT_NEAR(v, want[i].first, 1e-5 * std::fabs(want[i].first) + 1e-12) << name;
  }
}

// ---- refusals and the near-zero warning ------------------------------------------------------------

TEST(Sens, RefusesWhatItCannotCompute) {
  struct Refusal {
    const char *name;
    std::string text;
    const char *message;
  };
  const std::string lp = "r r1 1k in out\nc c1 100n out gnd\nuinput in 0\n";
  const Refusal cases[] = {
      {"two voltage outputs", lp + "uoutput out\nuoutput in\nsens\nfreq log 100 1k 2\n",
       "only ONE computed output allowed for sensitivity calculations"},
      {"a voltage output and zin", lp + "uoutput out\nzin\nsens\nfreq log 100 1k 2\n",
       "only ONE computed output allowed for sensitivity calculations"},
      {"noise of a source and the sum", lp + "noise out r1 sum\nsens\nfreq log 100 1k 2\n",
       "only ONE computed output allowed for sensitivity calculations"},
      {"op-amps of different types with sameop",
       "op u1 GENERIC in mid mid\nop u2 LOWNOISE mid out out\nr rl 10k out gnd\nuinput in 0\n"
       "uoutput out\nsens sameop\nfreq log 100 1k 2\n",
       "All op-amps must be the same type with 'sens sameop'"},
  };
  for (const Refusal &c : cases) {
    SCOPED_TRACE(c.name);
    const SensRun s = run_sens(c.text);
    EXPECT_EQ(s.r.status, 1);
    EXPECT_NE(s.r.err.find(std::string("\n*** Error: ") + c.message + "\n"), std::string::npos)
        << s.r.err;
  }
}

TEST(Sens, OutputOfZeroWarnsPerEntryAndKeepsTheAbsoluteValue) {
  // a balanced bridge: the op-amp's input difference is 0 at every point, its derivative is not
  const SensRun s = run_sens(
      "r r1 1k in p\nr r2 1k p gnd\nr r3 1k in m\nr r4 1k m gnd\nop u1 GENERIC p m o\n"
      "r rl 10k o gnd\nuinput in 0\nopdiff u1\nsens\nfreq lin 100 300 1\n");
  ASSERT_EQ(s.r.status, 0) << s.r.err;
  for (const char *f : {"100 Hz", "300 Hz"}) {
    const std::string w = std::string("Division by near zero at f=") + f +
                          ", relative sensitivity invalid\n";
    size_t n = 0;
    for (size_t p = s.r.err.find("** " + w); p != std::string::npos; p = s.r.err.find("** " + w, p + 1))
      ++n;
    EXPECT_EQ(n, 5u) << f;  // one per entry: r1 r2 r3 r4 rl
    EXPECT_NE(s.out.find("#** " + w), std::string::npos) << f;
  }
  const std::vector<SensLine> got = parse_table(s);
  ASSERT_EQ(got.size(), 5u);
  for (const SensLine &e : got) {
    SCOPED_TRACE(e.name);
    const double want = e.name == "rl" ? 0 : 0.25;  // R1 R2 / (R1 + R2)^2
    expect_value(e.abs_rms, want, 1e-9, "abs rms");
    expect_value(e.abs_max, want, 1e-9, "abs max");
    EXPECT_EQ(e.rel_rms, e.abs_rms);
    EXPECT_EQ(e.rel_max, e.abs_max);
  }
}

}  // namespace
