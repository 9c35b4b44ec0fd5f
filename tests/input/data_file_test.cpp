// The measured-data reader through whole runs: data files of every type and weighting written
// here from a known circuit, the chi-square a --nofit run reports against the one computed here
// from the same model and data, bounds, comments, "end", zero points, fatal lines, and the
// frequency axis taken from the data.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <string>
#include <vector>

#include "fit_util.h"
#include "core/records.h"

namespace {

using ft::cplx;

// The circuit of every run: an RC low-pass, R1 = 1 kOhm, C1 = 100 nF.
const char *const RC = "uinput in\nr R1 1k in out\nc C1 100n out gnd\nuoutput out\nparam R1 100 100k\n";
cplx model(double f) { return 1.0 / cplx(1, 2 * ft::PI * f * 1e-4); }
// The "measured" response: another pole and a ripple, so that every residual counts.
cplx measured(double f, int i) {
  return 1.0 / cplx(1, 2 * ft::PI * f * 1.3e-4) * (1 + 0.05 * std::sin(1.7 * i));
}

const char *const TYPES[] = {"reim", "dbdeg", "absdeg", "db", "abs"};
const char *const WEIGHTS[] = {"abs", "rel", "semi", "sdev"};

// One data file of type t (0-based) from measured() at 12 frequencies, with a weight column
// when `weighted`; *chi2 gets the cost computed here for weighting w (0-based).
std::string make_file(int t, int w, bool weighted, double *chi2) {
  std::string text;
  *chi2 = 0;
  for (int i = 0; i < 12; ++i) {
    const double f = 20 * std::pow(10.0, i * 3.0 / 11);
    const cplx d = measured(f, i);
    const double col = 0.5 + 0.25 * (i % 5);
    const double mag = std::abs(d), db = 20 * std::log10(mag), deg = std::arg(d) * 180 / ft::PI;
    std::string line = ft::exact(f);
    line += " ";
    switch (t) {
      case 0: line += ft::exact(d.real()) + " " + ft::exact(d.imag()); break;
      case 1: line += ft::exact(db) + " " + ft::exact(deg); break;
      case 2: line += ft::exact(mag) + " " + ft::exact(deg); break;
      case 3: line += ft::exact(db); break;
      case 4: line += ft::exact(mag); break;
    }
    if (weighted) line += ft::exact(col).insert(0, 1, ' ');
    text += line + "\n";
    const double y2 = mag * mag;
    const double c = weighted ? col : 1;
    const double wt[] = {c, c / y2, c / std::sqrt(y2), weighted ? 1 / (col * col) : 1};
    const cplx h = model(f);
    const double r2 = t <= 2 ? std::norm(h - d) : std::pow(std::abs(h) - mag, 2);
    *chi2 += r2 * wt[w];
  }
  return text;
}

TEST(ReadData, ChiSquareOfEveryTypeAndWeighting) {
  for (int t = 0; t < 5; ++t) {
    for (int w = 0; w < 4; ++w) {
      for (bool weighted : {false, true}) {
        SCOPED_TRACE(std::string(TYPES[t]) + " " + WEIGHTS[w] + (weighted ? " weighted" : ""));
        double chi2;
        const std::string data = make_file(t, w, weighted, &chi2);
        const ft::Run r = ft::run(std::string(RC) + "fit d.dat " + TYPES[t] + " " + WEIGHTS[w] + "\n",
                                  {{"d.dat", data}}, {"-s", "1", "--nofit"});
        ASSERT_EQ(r.r.status, 0) << r.r.err;
        EXPECT_NEAR(ft::final_chi2(r), chi2, 1e-5 * chi2);
        EXPECT_EQ(r.r.err.find("interpreted as weight") != std::string::npos, weighted);
        EXPECT_EQ(r.r.err.find("missing weight set to 1") != std::string::npos, w == 3 && !weighted);
      }
    }
  }
}

// Bounds, "undef" phases, weights, CR LF, comments, blank lines and "end" in one dbdeg file.
TEST(ReadData, BoundsCommentsAndEnd) {
  const std::string data =
      "# measured with care\n"
      "10 -0.1 undef max 2\n"     // upper bound below the model: counts, weight 2
      "100 -0.2 -3.6\r\n"         // CR LF
      "\n"
      "  # an indented comment\n"
      "1000 -20 undef min\n"      // lower bound below the model: nothing
      "5000 10 undef min 3\n"     // lower bound above the model: counts, weight 3
      "2000 -5 20 # the rest of a line is a comment\n"
      "end of the data\n"
      "3000 -7 30\n";
  auto m = [](double db) { return std::pow(10.0, db / 20); };
  auto pt = [&](double f, double db, double deg) {
    return std::norm(model(f) - std::polar(m(db), deg * ft::PI / 180));
  };
  const double chi2 = 2 * std::pow(std::abs(model(10)) - m(-0.1), 2) + pt(100, -0.2, -3.6) +
                      3 * std::pow(std::abs(model(5000)) - m(10), 2) + pt(2000, -5, 20);
  const ft::Run r = ft::run(std::string(RC) + "fit d.dat dbdeg abs\n", {{"d.dat", data}},
                            {"-s", "1", "--nofit"});
  ASSERT_EQ(r.r.status, 0) << r.r.err;
  EXPECT_NEAR(ft::final_chi2(r), chi2, 1e-5 * chi2);
  EXPECT_NE(r.r.err.find("** Due to 'end' in data file, all data after f=5000 are ignored.\n"),
            std::string::npos) << r.r.err;
  const size_t note = r.r.err.find("parts of data file are interpreted as weight. Is it ok?");
  ASSERT_NE(note, std::string::npos);
  EXPECT_EQ(r.r.err.find("interpreted as weight", note + 40), std::string::npos);  // once
  // The bounds make the plot draw the data as points, with one arrow per bound.
  EXPECT_NE(r.gnu.find("title 'd.dat dB ' w p pt"), std::string::npos) << r.gnu;
  EXPECT_NE(r.gnu.find("set arrow from 10, above(abs2db("), std::string::npos) << r.gnu;
  EXPECT_NE(r.gnu.find("set arrow from 5000, below(abs2db("), std::string::npos) << r.gnu;
}

TEST(ReadData, ZeroPointsAreSkippedWithAWarning) {
  struct Case {
    const char *type, *zero, *good;
  } cases[] = {
      {"reim", "10 0 0", "20 0 2"},
      {"absdeg", "10 0 45", "20 -0.5 90"},
      {"abs", "10 0", "20 0.5"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.type);
    const ft::Run r = ft::run(std::string(RC) + "freq log 10 100 4\nfit d.dat " + c.type + " abs\n",
                              {{"d.dat", std::string(c.zero) + "\n" + c.good + "\n"}},
                              {"-s", "1", "--nofit"});
    ASSERT_EQ(r.r.status, 0) << r.r.err;
    EXPECT_NE(r.r.err.find(std::string("** Zero data point ignored from line '") + c.zero + "'\n"),
              std::string::npos) << r.r.err;
    EXPECT_EQ(r.r.err.find(std::string("ignored from line '") + c.good), std::string::npos);
  }
  // The good points only: 0 + 2j at 20 Hz, and -0.5 at 90 degrees is (0, -0.5).
  const ft::Run r = ft::run(std::string(RC) + "freq log 10 100 4\nfit d.dat absdeg abs\n",
                            {{"d.dat", "10 0 45\n20 -0.5 90\n"}}, {"-s", "1", "--nofit"});
  const double chi2 = std::norm(model(20) - cplx(0, -0.5));
  EXPECT_NEAR(ft::final_chi2(r), chi2, 1e-5 * chi2);
}

TEST(ReadData, FatalLines) {
  struct Case {
    const char *type, *line, *msg;
  } cases[] = {
      {"reim", "10 1", "data line '10 1':\nCannot read 3 or 4 doubles"},
      {"dbdeg", "10 -3", "data line '10 -3': cannot read 3 items\n"},
      {"dbdeg", "10 -3 abc", "data line '10 -3 abc':\n phase or 'undef' expected, but 'abc' found."},
      {"dbdeg", "10 -3 45 max", "data line '10 -3 45 max': min or max only allowed with 'undef' phase"},
      {"dbdeg", "10 -3 undef max x", "data line '10 -3 undef max x':\n unrecognized text 'x'."},
      {"dbdeg", "10 -3 undef 2 7", "data line '10 -3 undef 2 7':\n unrecognized text '7'."},
      // The sixth token of dbdeg and absdeg, the fifth of db and abs, lies beyond every field;
      // tokens after it are not looked at.
      {"dbdeg", "10 -3 undef max 2 7",
       "data line '10 -3 undef max 2 7':\n unrecognized extra text '7' at end of line"},
      {"absdeg", "10 0.5 undef min 2 x y",
       "data line '10 0.5 undef min 2 x y':\n unrecognized extra text 'x' at end of line"},
      {"absdeg", "10 -0.5 undef", "data line '10 -0.5 undef':illegal negative absolute value."},
      {"abs", "10", "data line '10': cannot read 2 doubles\n"},
      {"abs", "10 -1", "data line '10 -1':illegal negative absolute value."},
      {"db", "10 -3 2 9", "data line '10 -3 2 9':\n unrecognized text '9'."},
      {"db", "10 -3 max 2 9", "data line '10 -3 max 2 9':\n unrecognized extra text '9' at end of line"},
      {"abs", "10 0.5 min 1 2 3", "data line '10 0.5 min 1 2 3':\n unrecognized extra text '2' at end of line"},
      // A number is read as "%lg" reads it: the rest of its word is the next field.
      {"dbdeg", "10 -3dB undef", "data line '10 -3dB undef':\n phase or 'undef' expected, but 'dB' found."},
      {"db", "10 -3dB", "data line '10 -3dB':\n unrecognized text 'dB'."},
      {"dbdeg", "10Hz -3 45", "data line '10Hz -3 45': cannot read 3 items\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    const ft::Run r = ft::run(std::string(RC) + "fit d.dat " + c.type + " abs\n",
                              {{"d.dat", std::string("20 0.5 0.1\n") + c.line + "\n"}});
    EXPECT_EQ(r.r.status, 1);
    EXPECT_EQ(ft::fatal_text(r.r), std::string(c.msg) + "\n") << r.r.err;
  }
  // A dbdeg line of too few fields first names how many were read.
  struct Count {
    const char *line;
    int nd;
  } counts[] = {{"x 1 2", 0}, {"10Hz -3 45", 1}, {"10 -3", 2}};
  for (const Count &c : counts) {
    SCOPED_TRACE(c.line);
    const ft::Run r = ft::run(std::string(RC) + "fit d.dat dbdeg abs\n", {{"d.dat", std::string(c.line) + "\n"}});
    EXPECT_EQ(r.r.status, 1);
    EXPECT_NE(r.r.err.find("nd=" + std::to_string(c.nd) + "\n\n*** Error: data line '" + c.line +
                           "': cannot read 3 items\n"),
              std::string::npos) << r.r.err;
  }
}

// A number that ends inside a word leaves the rest of the word as the next field: "0.5max"
// is an upper bound of 0.5.
TEST(ReadData, NumbersEndWhereScanfEndsThem) {
  const std::string data = "100 0.5max\n1000 0.05min 4\n";
  const double m100 = std::abs(model(100)), m1000 = std::abs(model(1000));
  ASSERT_GT(m100, 0.5);   // above the upper bound: counts
  ASSERT_GT(m1000, 0.05); // above the lower bound: nothing
  const double chi2 = std::pow(m100 - 0.5, 2);
  const ft::Run r = ft::run(std::string(RC) + "fit d.dat abs abs\n", {{"d.dat", data}}, {"-s", "1", "--nofit"});
  ASSERT_EQ(r.r.status, 0) << r.r.err;
  EXPECT_NEAR(ft::final_chi2(r), chi2, 1e-6 * chi2);
  EXPECT_NE(r.r.err.find("interpreted as weight"), std::string::npos);  // the 4 after "min"
}

// Data without a point of weight above 0 leave nothing to fit, whether the axis comes from them
// or from a freq line: no points at all (the file ends before its first point, or every value is
// 0 and ignored), or points whose weights are all 0.
TEST(ReadData, DataWithoutAPointOfWeightAboveZeroAreRefused) {
  const std::string none = "data file 'd.dat': no data points\n";
  const std::string zero =
      "data file 'd.dat': every data point has the weight 0: there is nothing to fit\n";
  const struct {
    const char *name, *data, *message;
  } cases[] = {
      {"end before the first point", "# nothing measured\nend\n10 1\n", none.c_str()},
      {"every value 0", "10 0\n100 0\n", none.c_str()},
      {"every weight 0", "10 1 0\n100 0.5 0\n", zero.c_str()},
  };
  for (const auto &c : cases)
    for (const char *axis : {"", "freq log 10 100 10\n"}) {
      SCOPED_TRACE(std::string(c.name) + (*axis ? " with a freq line" : ""));
      const ft::Run r =
          ft::run(std::string(RC) + axis + "fit d.dat abs abs\n", {{"d.dat", c.data}}, {"-s", "1"});
      EXPECT_EQ(r.r.status, 1);
      EXPECT_EQ(ft::fatal_text(r.r), c.message);
      EXPECT_EQ(r.r.out.find("Final chi^2"), std::string::npos);
    }
}

TEST(ReadData, AxisFromTheData) {
  struct Case {
    const char *name;
    double fmax;
    bool log;
  } cases[] = {{"ratio 9 is linear", 90, false}, {"ratio 9.1 is logarithmic", 91, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = ft::exact(c.fmax) + " 0.1\n10 0.8\n50 0.3\n";
    const ft::Run r = ft::run(std::string(RC) + "fit d.dat abs abs\n", {{"d.dat", data}},
                              {"-s", "1", "--nofit"});
    ASSERT_EQ(r.r.status, 0) << r.r.err;
    const auto rows = kt::table_rows(r.out);
    ASSERT_EQ(rows.size(), 401u);
    for (size_t k = 0; k < rows.size(); k += 50) {
      const double want = c.log ? 10 * std::pow(c.fmax / 10, k / 400.0) : 10 + (c.fmax - 10) * k / 400.0;
      EXPECT_NEAR(rows[k][0], want, 1e-9 * want) << k;
    }
    EXPECT_NE(r.r.err.find(std::string(c.log ? "Log" : "Lin") +
                           " frequency range with 400 steps set from data file"),
              std::string::npos);
  }
}

// Data at one frequency make an axis of that one point, and its group delay is the RC low-pass's
// own, RC / (1 + (w RC)^2), not the quotient of two equal frequencies; a fit runs on it.
TEST(ReadData, OnePointMakesAnAxisOfThatPoint) {
  const double f = 1000, rc = 1e3 * 100e-9, w = 2 * M_PI * f;
  for (const bool fit : {false, true}) {
    SCOPED_TRACE(fit ? "fit" : "no fit");
    const ft::Run r = ft::run(std::string(RC) + "uoutput out:db:gdel\nfit d.dat abs abs\n",
                              {{"d.dat", "1000 0.85\n"}},
                              fit ? std::vector<std::string>{"-s", "1"}
                                  : std::vector<std::string>{"-s", "1", "--nofit"});
    ASSERT_EQ(r.r.status, 0) << r.r.err;
    EXPECT_NE(r.r.err.find("Lin frequency range with 0 steps set from data file"), std::string::npos)
        << r.r.err;
    EXPECT_EQ(r.out.find("nan"), std::string::npos) << r.out;
    const auto rows = kt::table_rows(r.out);
    ASSERT_EQ(rows.size(), 1u) << r.out;
    EXPECT_EQ(rows[0][0], f);
    // columns: f, then out (the fit's output, |H|) and out's dB and group delay
    const double gdel = rows[0].back();
    if (fit)
      EXPECT_GT(gdel, 0);
    else
      EXPECT_NEAR(gdel, rc / (1 + w * rc * w * rc), 1e-4 * rc) << r.out;
  }
}

// Data at two frequencies one double apart are too close for 400 distinct points (the axis
// repeated its frequency, and its group delays were -nan): they make an axis of one point too.
TEST(ReadData, FrequenciesTooCloseForTheStepsMakeAnAxisOfOnePoint) {
  const ft::Run r = ft::run(std::string(RC) + "uoutput out:db:gdel\nfit d.dat abs abs\n",
                            {{"d.dat", "1000 0.85\n1000.0000000000001 0.85\n"}},
                            {"-s", "1", "--nofit"});
  ASSERT_EQ(r.r.status, 0) << r.r.err;
  EXPECT_NE(r.r.err.find("Lin frequency range with 0 steps set from data file"), std::string::npos)
      << r.r.err;
  EXPECT_EQ(r.out.find("nan"), std::string::npos) << r.out;
  EXPECT_EQ(kt::table_rows(r.out).size(), 1u) << r.out;
}

// The one-point axis of a data file is an ordinary sweep, not the zero-step debugging run: it
// claims no debug matrix file, so a data file of that name is read, not refused as an output.
TEST(ReadData, OnePointAxisClaimsNoDebugFile) {
  const ft::Run r = ft::run(std::string(RC) + "uoutput out\nfit sparse.mat abs abs\n",
                            {{"sparse.mat", "1000 0.85\n"}}, {"-s", "1", "--nofit"});
  ASSERT_EQ(r.r.status, 0) << r.r.err;
  EXPECT_EQ(kt::table_rows(r.out).size(), 1u) << r.out;
}

// gnuplot itself draws the measured data with the fitted curve, as points when the data
// carry bounds and as lines otherwise.
TEST(ReadData, GnuplotDrawsTheMeasuredData) {
  const std::string ini = kt::read_file(kt::source_path("kex.ini"));  // gnuplot, png first
  struct Case {
    const char *name, *type, *data, *curve;
  } cases[] = {
      {"complex data", "dbdeg", "10 -0.1 -1\n1000 -2 -30\n10000 -15 -80\n",
       "'d.dat' using ($1):(ww(cplx($2,$3))) axes x1y2 title 'd.dat Phase ' w l lt 2 lw 2,\\\n"},
      {"magnitude data with bounds", "db", "10 -0.1\n1000 -2 max\n10000 -30 min 2\n",
       "'d.dat' using ($1):( ($2)) axes x1y1 title 'd.dat dB ' w p pt 1 ps 1,\\\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const ft::Run r = ft::run(std::string(RC) + "fit d.dat " + c.type + " abs\n", {{"d.dat", c.data}},
                              {"-s", "1", "--nofit"}, ini);
    ASSERT_EQ(r.r.status, 0) << r.r.err;
    EXPECT_NE(r.gnu.find(c.curve), std::string::npos) << r.gnu;
    EXPECT_GT(r.png, 1000u) << r.r.err;
    EXPECT_EQ(r.r.err.find("line "), std::string::npos) << r.r.err;  // no gnuplot complaint
  }
}

}  // namespace
