// Whole runs on bad input: every fault a user can write ends in one clear message and exit
// status 1 (no signal, no sanitizer report, no assertion); doubtful settings warn, keep their
// default and the run gives finite results.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

// An RC low-pass fitted to a data file d.dat (dB and degrees).
const char *const RC_FIT =
    "uinput in\nr R1 1k in out\nc C1 100n out gnd\nuoutput out:db:deg\nfreq log 10 100k 5\n"
    "param R1 100 10k\nfit d.dat dbdeg abs\n";
// Data of that low-pass, R1 = 1k, at three frequencies.
const char *const RC_DATA = "100 -0.0017 -3.6\n1000 -1.44 -32.1\n10000 -16.1 -80.9\n";
// A largest gain change per step far below what any step can keep: every step of a margin search
// is a jump, as where the loop gain is lost in rounding.
const char *const MARGIN_JUMPS = "marg_ddb 1e-12\n";
// An op-amp whose output feeds its own + input: its loop gain jumps at every step of the margin
// search.
const char *const MARGIN_CREEP =
    "op u1 GENERIC out m out\niinput in\nr r1 1 m gnd\nr r2 10k m gnd\nc c1 1u in m\n"
    "l l1 131m out m\nuoutput out\nmargin u1\nfreq log 10 1k 3\n";
// The warning of a sens line in pole-zero or IIR mode.
const char *const PZ_SENS =
    "'sens': sensitivities are computed in circuit mode only: a pole-zero or IIR model gets no "
    "sensitivity report";
const char *const RC_SWEEP =
    "uinput in\nr R1 1k in out\nc C1 100n out gnd\nuoutput out:db:deg\n";

struct BadCase {
  const char *name;
  std::string input;            // input.kex
  std::string data;             // d.dat, when not empty
  std::string ini;              // lines added to the test's kex.ini, when not empty
  std::vector<std::string> args;  // options before the file names
  std::string message;          // the text after "*** Error: "
};

// A directory with the quiet kex.ini plus `extra` lines, and the repository's opamp.lib.
std::string tavo_with(const kt::TempDir &dir, const std::string &extra) {
  if (extra.empty()) return kt::quiet_tavo_dir();
  const std::string base = kt::quiet_tavo_dir();
  kt::write_file(dir.file("kex.ini"), kt::read_file(base + "/kex.ini") + extra);
  if (kt::file_exists(base + "/opamp.lib"))
    kt::write_file(dir.file("opamp.lib"), kt::read_file(base + "/opamp.lib"));
  return dir.path();
}

kt::RunResult run_case(const kt::TempDir &run, const kt::TempDir &tavo, const std::string &input,
                       const std::string &data, const std::string &ini,
                       std::vector<std::string> args, const std::string &outname = "input.out") {
  kt::write_file(run.file("input.kex"), input);
  if (!data.empty()) kt::write_file(run.file("d.dat"), data);
  args.insert(args.begin(), {"-s", "1"});
  args.push_back("input.kex");
  args.push_back(outname);
  return kt::run_kex(args, run.path(), {{"TAVO_DIR", tavo_with(tavo, ini)}});
}

// No report of a sanitizer or an assertion in a run's standard error.
void expect_clean(const std::string &err) {
  EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
  EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
  EXPECT_EQ(err.find("Assertion"), std::string::npos) << err;
}

TEST(BadInput, EachFaultEndsInItsMessageAndStatusOne) {
  const std::string longtail(493, 'a');
  const BadCase cases[] = {
      // measured-data files
      {"nan value in data", RC_FIT, "100 nan 0\n1000 -1.44 -32.1\n", "", {},
       "data file 'd.dat', line 1: '100 nan 0':\n number not finite or out of range"},
      {"inf phase in data", RC_FIT, "100 0 inf\n", "", {},
       "data file 'd.dat', line 1: '100 0 inf':\n number not finite or out of range"},
      {"1e999 weight in data", RC_FIT, "100 0 0 1e999\n", "", {},
       "data file 'd.dat', line 1: '100 0 0 1e999':\n number not finite or out of range"},
      {"nan value under --nofit", RC_FIT, "# f dB deg\n100 nan 0\n", "", {"--nofit"},
       "data file 'd.dat', line 2: '100 nan 0':\n number not finite or out of range"},
      {"negative weight in data", RC_FIT, "100 -0.0017 -3.6 -1\n", "", {},
       "data file 'd.dat', line 1: '100 -0.0017 -3.6 -1':\n negative weight"},
      {"3800 dB in data", RC_FIT, "10 3800 0\n", "", {},
       "data file 'd.dat', line 1: '10 3800 0':\n value too large"},
      {"negative frequency in data", RC_FIT, "-100 -0.0017 -3.6\n", "", {},
       "data file 'd.dat', line 1: '-100 -0.0017 -3.6':\n negative frequency"},
      {"frequency beyond 1e20 Hz in data", RC_FIT, "1e21 -0.0017 -3.6\n", "", {},
       "data file 'd.dat', line 1: '1e21 -0.0017 -3.6':\n frequency above 1e20 Hz"},
      {"frequency of no finite reciprocal in data", RC_FIT, "1e-310 -0.0017 -3.6\n", "", {},
       "data file 'd.dat', line 1: '1e-310 -0.0017 -3.6':\n frequency too small: its reciprocal is "
       "not finite"},
      // 1e308 times the root of about 1571 (the noise of this pole at 48 kHz) is beyond a double
      {"noise generator of an infinite variance", "pole 1k\nfactor 1e308\nfreq log 10 1k 2\nrndgen 48k\n",
       "", "", {},
       "rndgen: the variance of the noise is not finite (beyond the range of a double): the factor "
       "1e+308 is too large"},
      {"iirround bound of 0", "iir 48k\na0 1/4\nb1 1/2\niirround 0 1\nfreq log 10 100 2\n", "", "", {},
       "input line 'iirround 0 1 ':\n iirround: the bound 0 is below 1"},
      {"iirround bound of 0.5", "iir 48k\na0 1/4\nb1 1/2\niirround 100 0.5 1 1\nfreq log 10 100 2\n",
       "", "", {}, "input line 'iirround 100 0.5 1 1 ':\n iirround: the bound 0.5 is below 1"},
      {"data line beyond 64 KB", RC_FIT, std::string(70000, 'x'), "", {}, "data file 'd.dat', line 1: longer than 65536 characters"},
      {"NUL byte in data", RC_FIT, std::string("100 -0.0017 -3.6\n10\0 0 0\n", 26), "", {},
       "data file 'd.dat', line 2: holds a NUL byte, not text"},
      // the input file
      {"pole at 0 Hz", "pole 0\ntfoutput db\nfreq log 10 100k 5\n", "", "", {},
       "input line 'pole 0 ':\n a pole at 0 Hz is not allowed"},
      {"zero at 0 Hz", "zero 0 2\ntfoutput db\nfreq log 10 100k 5\n", "", "", {},
       "input line 'zero 0 2 ':\n a zero at 0 Hz is not allowed"},
      {"instruction beyond 510 characters",
       "uinput in\nr R1 1k in out   " + longtail + "r R9 1 out gnd\nc C1 100n out gnd\n", "", "",
       {}, "input line 2: instruction longer than 510 characters"},
      {"line beyond 64 KB", "uinput in\n" + std::string(70000, ' ') + "\n", "", "", {},
       "input line 2: longer than 65536 characters"},
      {"NUL byte in the input", std::string("uinput in\nr R1 1k in\0out\n", 25), "", "", {},
       "input line 2: holds a NUL byte, not text"},
      {"param with min equal to max", std::string(RC_SWEEP) + "freq log 10 1k 5\nparam R1 2k 2k\n",
       "", "", {}, "input line 'param R1 2k 2k ':\n min must be below max"},
      {"linear param with min equal to max",
       std::string(RC_SWEEP) + "freq log 10 1k 5\nparam R1 2k 2k lin\n", "", "", {},
       "input line 'param R1 2k 2k lin ':\n min must be below max"},
      {"frequency steps beyond the limit",
       std::string(RC_SWEEP) + "freq log 10 100k 2147483647\n", "", "", {},
       "input line 'freq log 10 100k 2147483647 ':\n at most 1000000 frequency steps"},
      {"negative frequency on a linear axis", std::string(RC_SWEEP) + "freq lin -10 100 5\n", "",
       "", {}, "input line 'freq lin -10 100 5 ':\n negative frequency illegal"},
      {"maximal-input table of too many samples", "iir 48k\na0 1/4\nb1 1/2\niirmax\nfreq lin 4 5 100\n",
       "", "", {},
       "iirmax: the frequency axis needs 1.47e+08 simulated samples, more than 4e+07: fewer or "
       "higher frequencies, please"},
      // 41 points of 85,000 samples, each simulated 3 + 14 times (halving 1.6e4 down to 1)
      {"maximal-input table of too many simulated samples",
       "iir 48k\na0 1/32767\nb1 1/2\niirmax\nfreq lin 4 5 40\n", "", "", {},
       "iirmax: the frequency axis needs 5.97e+07 simulated samples, more than 4e+07: fewer or "
       "higher frequencies, please"},
      {"maximal-input table of too many samples to estimate",
       "iir 48k\na0 1/4\nb1 1/2\niirmax\nfreq log 4 5 1000\n", "", "", {},
       "iirmax: the frequency axis needs at least 2.58e+08 simulated samples, more than 4e+07: "
       "fewer or higher frequencies, please"},
      {"noise generator with a zero highest denominator coefficient",
       "pole 1k\nb0 1\nb1 1\nb2 0\nrndgen 10k\ntfoutput db\nfreq log 10 100 2\n", "", "", {},
       "rndgen: the highest denominator coefficient (b2) is 0"},
      {"noise generator with an unstable pole",
       "pole -1\nrndgen 10k\ntfoutput db\nfreq log 10 100 2\n", "", "", {},
       "rndgen: pole 1 lies right of the imaginary axis: an unstable model has no stationary "
       "noise"},
      {"noise generator with unstable coefficients",
       "pole 1k 0.7\nb0 1\nb1 -1\nrndgen 10k\ntfoutput db\nfreq log 10 100 2\n", "", "", {},
       "rndgen: the model has no stationary noise (a pole on or right of the imaginary axis, or "
       "too little precision in rnd_mpf_prec)"},
      {"noise generator after iir", "iir 48k\na0 1/4\nb1 1/2\nrndgen 10k\nfreq log 10 100 2\n", "",
       "", {},
       "input line 'rndgen 10k ':\n 'rndgen' needs a model in s, not the z-domain coefficients of "
       "'iir'"},
      {"iir after a noise generator", "rndgen 10k\niir 48k\na0 1/4\nb1 1/2\nfreq log 10 100 2\n", "",
       "", {},
       "input line 'iir 48k ':\n 'rndgen' needs a model in s, not the z-domain coefficients of "
       "'iir'"},
      {"transmission line of 1e308 Ohm",
       "uinput in\nr R1 50 in a\ntr T1 1 1e308 100p 0 0 0 a gnd out gnd\nr R2 50 out gnd\n"
       "uoutput out:re\nfreq lin 1 2 1\n",
       "", "", {},
       "line tr T1 1 1e308 100p 0 0 0 a gnd out gnd :\n 'z0' above 1e30 is out of range"},
      {"phase margin of a shorted loop",
       "op u1 GENERIC in m out\nr rl 10k out gnd\nr rf 9k out m\nr R3 0 m gnd\nuinput in 0\n"
       "margin u1\nuoutput out\nfreq log 1k 1M 2\n",
       "", "", {},
       "phase margin of op-amp 'u1': its loop gain is zero (is the loop or the output shorted, by "
       "a resistor of 0 Ohm for example?)"},
      {"integer rounding of too many coefficients",
       "iir 48k\nfreq log 10 1k 5\na0 0.01\na1 0.01\na2 0.01\na3 0.01\na4 0.01\na5 0.01\na6 0.01\na7 0.01\na8 0.01\na9 0.01\na10 0.01\na11 0.01\na12 0.01\na13 0.01\na14 0.01\na15 0.01\na16 0.01\na17 0.01\na18 0.01\na19 0.01\na20 0.01\nb1 -0.5\nparam a0 0.001 1\niirround 1000 0\n"
       "fit d.dat dbdeg abs\n",
       RC_DATA, "", {},
       "iirround: 21 a- and 1 b-coefficients with these steps give 4.19e+06 candidates, more than "
       "1048576: fewer coefficients or smaller steps, please"},
      // a later line sets the start value of a logarithmic parameter where its logarithm is no
      // number
      {"logarithmic coefficient set below 0 after its param line",
       "iir 48k\na0 0.1\nb1 -0.5\nb2 0.1\nparam b2 1e-5 1\nb2 -0.2\niirround 255 2\n"
       "fit d.dat dbdeg abs\n",
       RC_DATA, "", {},
       "input line 'b2 -0.2 ':\n sets b2 to -0.2, but line 'param b2 1e-5 1 ' made it a "
       "logarithmic parameter, whose value must be above 0"},
      {"logarithmic factor set to 0 after its param line",
       "pole 1k\nfactor 2\nparam factor 0.1 10\nfactor 0\nfit d.dat dbdeg abs\n", RC_DATA, "", {},
       "input line 'factor 0 ':\n sets factor to 0, but line 'param factor 0.1 10 ' made it a "
       "logarithmic parameter, whose value must be above 0"},
      {"frequency beyond 1e20 Hz on the axis", std::string(RC_SWEEP) + "freq log 10 1e308 5\n", "",
       "", {}, "input line 'freq log 10 1e308 5 ':\n frequency above 1e20 Hz illegal"},
      {"pole on the axis", "b1 -1\ntfoutput db\nfreq lin 0 2 3\n", "", "", {},
       "the model has a pole at 0 Hz on the frequency axis: its value there is not a number"},
      {"value beyond the doubles without a pole", "zero 1\nzero 1\nzero 1\nfactor 1e295\nfreq log 1 1G 20\n",
       "", "", {},
       "the value of the model overflows at 31622.7766 Hz: its magnitude there is beyond the largest "
       "number (about 1.8e308)"},
      {"sensitivities of a circuit with nothing to perturb and a floating node",
       "uinput in\nop u1 FAST p out out\nuoutput out:db:deg\nsens relmax\nfreq log 100 10k 10\n",
       "", "", {},
       "the circuit equations are singular at 100 Hz: a node or a loop that the components do not "
       "determine (a node without a path to ground, a loop of sources or of 0 Ohm) or a component "
       "value out of range"},
  };
  for (const BadCase &c : cases) {
    SCOPED_TRACE(c.name);
    kt::TempDir run, tavo;
    const kt::RunResult r = run_case(run, tavo, c.input, c.data, c.ini, c.args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("\n*** Error: " + c.message + "\n"), std::string::npos) << r.err;
    expect_clean(r.err);
  }
}

// The number at `at` in text (digits, point, exponent), empty where none stands there.
std::string number_at(const std::string &text, size_t at) {
  const size_t end = text.find_first_not_of("0123456789.e+-", at);
  return text.substr(at, (end == std::string::npos ? text.size() : end) - at);
}

// True when err holds the line "** " + warning, where "<f>" in warning stands for any number: a
// frequency that the rounding of a search decides, not its rule.
bool has_warning(const std::string &err, const std::string &warning) {
  const size_t at = warning.find("<f>");
  if (at == std::string::npos) return err.find("** " + warning + "\n") != std::string::npos;
  const std::string head = "** " + warning.substr(0, at), tail = warning.substr(at + 3) + "\n";
  for (size_t p = err.find(head); p != std::string::npos; p = err.find(head, p + 1)) {
    const std::string f = number_at(err, p + head.size());
    if (!f.empty() && err.compare(p + head.size() + f.size(), tail.size(), tail) == 0) return true;
  }
  return false;
}

// Requests that cannot be met in full: status 0, the whole table, the warning that says why, and
// less than a megabyte of messages (a search that crept on would write gigabytes).
TEST(BadInput, EachRequestThatCannotBeMetWarnsAndTheTableFollows) {
  const struct {
    const char *name;
    std::string input;
    size_t rows;          // rows of the result table
    std::string warning;  // the text after "** "
    std::string data = RC_DATA;
    std::string ini = "";  // lines added to kex.ini
  } cases[] = {
      {"sensitivities of a circuit without a component value",
       "uinput in\nop u1 FAST in out out\nuoutput out:db:deg\nsens relmax\nfreq log 100 10k 2\n", 3,
       "'sens': no value to perturb, no sensitivity report"},
      {"sensitivities of an IIR model without coefficients", "iir 10\nsens\nfreq lin 100 300 4\n",
       5, "'sens': no value to perturb, no sensitivity report"},
      {"sensitivities of an empty pole-zero model", "tfoutput abs\nsens\nfreq log 10 1k 3\n", 4,
       "'sens': no value to perturb, no sensitivity report"},
      // sensitivities and the rounding where they compute nothing
      {"sensitivities of a pole-zero model",
       "pole 1k 0.7\nzero 5k\nfactor 2\nsens relmax\nfreq log 10 10k 3\n", 4, PZ_SENS},
      {"sensitivities of an IIR model", "iir 48k\na0 0.1\nb1 -0.9\nsens abs\nfreq log 10 10k 3\n",
       4, PZ_SENS},
      {"iirround without a fit",
       "iir 48k\na0 0.1\nb1 -0.9\niirround 32767 10\nfreq log 10 10k 3\n", 4,
       "iirround: no 'fit' line, nothing is rounded: the coefficients of an IIR filter are rounded "
       "after its fit"},
      {"iirround in the analog model of an IIR start file",
       "pole 1k\ntfoutput db deg\niir 48k start\niirround 100 1\nfreq log 10 10k 3\n", 4,
       "iirround: the analog model of 'iir ... start' is not rounded, and the IIR start file gets "
       "no iirround line: add one there to round the coefficients that its fit gives"},
      {"iirround of a fit without coefficients",
       "pole 1k\ntfoutput db deg\nfreq log 10 10k 3\nparam pole0:f 100 10k\niirround 100 1\n"
       "fit d.dat dbdeg abs\n",
       4,
       "iirround: no coefficient lines (a0, b1, ...), nothing is rounded: the coefficients of an IIR "
       "filter are rounded after its fit"},
      // flat data: b1 = 0 fits best, but a logarithmic b1 keeps the smallest positive fraction,
      // 1/32766 = 3.051944088e-05
      {"iirround of a logarithmic parameter near 0",
       "iir 48k\na0 1\nb1 1u\niirround 32767 10\nparam b1 1n 1u\nfreq log 100 10k 3\n"
       "fit d.dat dbdeg abs\n",
       4, "b1      3.051944088e-05 # 1/32766", "100 0 0\n1000 0 0\n10000 0 0\n"},
      {"iirround of a coefficient beyond the integer range",
       "iir 48k\na0 1e20\nb1 0.5\niirround 32767 1\nparam b1 0.1 0.9\nfreq log 100 10k 3\nfit d.dat dbdeg abs\n", 4,
       "iirround: no candidate keeps every numerator within its bound and every logarithmic "
       "parameter above 0; coefficients kept"},
      {"iirround of a coefficient above its bound",
       "iir 48k\na0 40000\nb1 0.5\niirround 32767 1\nparam b1 0.1 0.9\nfreq log 100 10k 3\nfit d.dat dbdeg abs\n", 4,
       "iirround: no candidate keeps every numerator within its bound and every logarithmic "
       "parameter above 0; coefficients kept"},
      {"stability of a coefficient beyond single precision", "iir 1k\nb3 1e80\nfreq lin 0 1k 1\n", 2,
       "stability unknown: the denominator coefficients span too wide a range for the root finder"},
      {"phase margin of an op-amp that feeds its own + input",
       MARGIN_CREEP,
       4,
       "op-amp 'u1': margin search ends at <f> fHz: 1000 steps in a row below in.marg_minstep "
       "(the loop gain jumps at every step)",
       RC_DATA, MARGIN_JUMPS},
      // steps at the smallest step between ordinary ones: bounded by the number of steps
      {"phase margin of a loop that creeps",
       "iinput in\ntr t1 3.1 55.7m 26.7M 98.4p 89.9e-8 22.9 out gnd in gnd\nc c1 75.4n out out\n"
       "op u1 FAST n1 out n2\nr r1 55.2 n3 n1\nc c2 58.1e12 gnd n2\nc c3 85.3e-5 out n1\n"
       "r r2 19.9G n1 n2\nuoutput out:re:im\nmargin u1\nfreq lin 0 8.323e+05 5\n",
       6, "op-amp 'u1': margin search ends at <f> fHz after 20000 steps", RC_DATA,
       MARGIN_JUMPS},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    kt::TempDir run, tavo;
    const kt::RunResult r = run_case(run, tavo, c.input, c.data, c.ini, {});
    EXPECT_EQ(r.status, 0) << r.err.substr(0, 2000);
    EXPECT_TRUE(has_warning(r.err, c.warning)) << r.err.substr(0, 2000);
    expect_clean(r.err);
    const std::string out = kt::read_file(run.file("input.out"));
    EXPECT_EQ(kt::table_rows(out).size(), c.rows);
    EXPECT_LT(out.size() + r.err.size() + r.out.size(), 1000000u);
  }
}

// A noise generator whose variance is beyond a double but whose rms is not gives finite samples:
// it is written, and its output's rms is 1e300 times that of the factor 1 design (about
// sqrt(pi 1000 / 2): the integral of 1 / (1 + (f/1k)^2) over f >= 0).
TEST(BadInput, NoiseGeneratorOfAnRmsWithinADoubleIsWritten) {
  kt::TempDir run, tavo;
  const kt::RunResult r =
      run_case(run, tavo, "pole 1k\nfactor 1e300\nfreq log 10 1k 2\nrndgen 48k\n", "", "", {});
  expect_clean(r.err);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string c = kt::read_file(run.file("input_rndgen.c"));
  const size_t at = c.rfind("/* rms = ");
  ASSERT_NE(at, std::string::npos) << c;
  const double rms = std::strtod(c.c_str() + at + 9, nullptr);
  EXPECT_NEAR(rms, 1e300 * std::sqrt(1571.0), 0.01e300 * std::sqrt(1571.0)) << c;
}

// The creeping search of an op-amp that feeds its own + input: the warnings of its first step at
// the smallest step once, the end of the search, then the count of the steps left out up to
// where it ended.
TEST(BadInput, MarginSearchWarnsOnceForItsStepsAtTheSmallestStep) {
  kt::TempDir run, tavo;
  const kt::RunResult r = run_case(
      run, tavo,
      MARGIN_CREEP, "", MARGIN_JUMPS, {});
  ASSERT_EQ(r.status, 0) << r.err.substr(0, 2000);
  // the first step's warnings (the sizes of its jumps are rounding noise), then the end and the
  // count of the steps left out
  const size_t first = r.err.find("** in.marg_minstep\n** op-amp 'u1': ");
  ASSERT_NE(first, std::string::npos) << r.err.substr(0, 2000);
  const std::string ends = " fHz\n** op-amp 'u1': margin search ends at ";
  const size_t end = r.err.find(ends, first);
  ASSERT_NE(end, std::string::npos) << r.err.substr(0, 2000);
  const std::string f = number_at(r.err, end + ends.size());
  ASSERT_FALSE(f.empty()) << r.err.substr(0, 2000);
  const std::string rest =
      f + " fHz: 1000 steps in a row below in.marg_minstep (the loop gain jumps at every step)\n"
      "** op-amp 'u1': the warnings of in.marg_minstep above repeated at 999 more steps up to " +
      f + " fHz\n";
  EXPECT_EQ(r.err.compare(end + ends.size(), rest.size(), rest), 0) << r.err.substr(0, 2000);
  EXPECT_EQ(r.err.find("in.marg_minstep\n"), r.err.rfind("in.marg_minstep\n"));
}

TEST(BadInput, SettingsNoFitCanUseWarnAndTheFitRunsOn) {
  const struct {
    const char *ini;
    std::vector<std::string> args;
    const char *warning;
  } cases[] = {
      {"mar_lammin 0\n", {}, "** Init file KEX.INI: value out of range in line 'mar_lammin 0'"},
      {"mar_lammin -1\n", {"--nofit"}, "** Init file KEX.INI: value out of range in line 'mar_lammin -1'"},
      {"mar_lammax 0\n", {}, "** Init file KEX.INI: value out of range in line 'mar_lammax 0'"},
      {"deriv_h 0\n", {"--nofit"}, "** Init file KEX.INI: value out of range in line 'deriv_h 0'"},
      {"sim_startlen 1e308\n", {}, "** Init file KEX.INI: value out of range in line 'sim_startlen 1e308'"},
      {"eqsmall -1\n", {}, "** Init file KEX.INI: value out of range in line 'eqsmall -1'"},
      {"findroot_itmax 0\n", {}, "** Init file KEX.INI: value out of range in line 'findroot_itmax 0'"},
      {"sim_lenfact 0\n", {}, "** Init file KEX.INI: value out of range in line 'sim_lenfact 0'"},
      // few uphill moves against a low acceptance ratio: the start temperature is no number
      {"dsa_chi0 0.1\n", {"--dsa"}, "** Negative t0 set to 500"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.ini);
    kt::TempDir run, tavo;
    const kt::RunResult r = run_case(run, tavo, RC_FIT, RC_DATA, c.ini, c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
    expect_clean(r.err);
    EXPECT_EQ(r.out.find("nan"), std::string::npos) << r.out;
    const auto rows = kt::table_rows(kt::read_file(run.file("input.out")));
    ASSERT_EQ(rows.size(), 6u);
    for (const auto &row : rows)
      for (double v : row) EXPECT_TRUE(std::isfinite(v));
  }
}

TEST(BadInput, MaximalInputSkipsFrequenciesThatNeedTooManySamples) {
  kt::TempDir run, tavo;
  const kt::RunResult r =
      run_case(run, tavo, "iir 48k\na0 1/4\nb1 1/2\niirmax\nfreq lin 1 5 2\n", "", "", {});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("** iirmax: 2 frequencies below 3.84 Hz skipped (more than 100000 samples "
                       "each)\n"),
            std::string::npos)
      << r.err;
  // the row of 5 Hz alone
  const auto rows = kt::table_rows(kt::read_file(run.file("input.iirmax")));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], 5);
}

// A zero pivot in the kept order (a capacitor at 0 Hz) leads to a new order, as it does going up.
TEST(BadInput, DescendingSweepToZeroHertz) {
  kt::TempDir run, tavo;
  const kt::RunResult r = run_case(run, tavo, std::string(RC_SWEEP) + "freq lin 10 0 30\n", "", "", {});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto rows = kt::table_rows(kt::read_file(run.file("input.out")));
  ASSERT_EQ(rows.size(), 31u);
  for (const auto &row : rows) {
    SCOPED_TRACE(row[0]);
    const double w = 2 * M_PI * row[0] * 1e3 * 100e-9;
    EXPECT_NEAR(row[1], -10 * std::log10(1 + w * w), 1e-9);
    EXPECT_NEAR(row[2], -std::atan(w) * 180 / M_PI, 1e-8);
  }
}

// As many parameters as data points leave no degree of freedom: the report says that the errors
// cannot be estimated instead of printing them as inf or NaN.
TEST(BadInput, FitReportWithoutDegreesOfFreedomSaysSo) {
  kt::TempDir run, tavo;
  const kt::RunResult r = run_case(run, tavo, RC_FIT, "1000 -1.44 -32.1\n", "", {});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find(" parameters: no error estimates\n"), std::string::npos)
      << r.err;
  const std::string out = kt::read_file(run.file("input.out"));
  EXPECT_EQ(out.find("nan"), std::string::npos) << out;
  EXPECT_EQ(out.find("inf"), std::string::npos) << out;
}

TEST(BadInput, CommentTextOfAnyLengthIsNotExecuted) {
  kt::TempDir run, tavo;
  const std::string input = std::string("uinput in\nr R1 1k in out # ") + std::string(493, 'a') +
                            "r R9 1 out gnd\nc C1 100n out gnd\nuoutput out:db\nfreq log 10 100 1\n";
  const kt::RunResult r = run_case(run, tavo, input, "", "", {});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto rows = kt::table_rows(kt::read_file(run.file("input.out")));
  ASSERT_EQ(rows.size(), 2u);
  // RC low-pass alone: |H(10 Hz)| = 1/sqrt(1 + (2 pi 10 1e-4)^2); R9 would pull it far down
  const double w = 2 * M_PI * 10 * 1e3 * 100e-9;
  EXPECT_NEAR(rows[0][1], -10 * std::log10(1 + w * w), 1e-8);
}

// Comment lines longer than any buffer, with words that name an instruction beyond column 510:
// the rewritten input holds every line unchanged but the fitted resistor's.
TEST(BadInput, RewriteCopiesLongCommentsUnchanged) {
  const std::string pad(509, 'a');
  std::vector<std::string> comments;
  for (const char *tail : {"rx", "l1 1 a b", "m1 0.5 l1 l2", "tr t1", "op u1", "pole 1k",
                           "zero 1k", "a5 1", "b7 1"})
    comments.push_back("#" + pad + tail);
  std::string input = "c C2 1p out gnd # " + pad + "r R9 1 out gnd\n" + RC_FIT + "rewrite rw.kex\n";
  for (const std::string &c : comments) input += c + "\n";
  kt::TempDir run, tavo;
  const kt::RunResult r = run_case(run, tavo, input, RC_DATA, "", {});
  ASSERT_EQ(r.status, 0) << r.err.substr(0, 2000);
  expect_clean(r.err);
  // the rewritten file: the run's banner as comments, then the input line by line
  std::vector<std::string> got = kt::split_lines(kt::read_file(run.file("rw.kex")));
  const std::vector<std::string> want = kt::split_lines(input);
  while (!got.empty() && got.size() > want.size()) got.erase(got.begin());
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].substr(0, 40));
    if (want[i].rfind("r R1 ", 0) == 0)
      EXPECT_NE(got[i].find("### fitted"), std::string::npos) << got[i];
    else
      EXPECT_EQ(got[i], want[i]);
  }
}

TEST(BadInput, InputFileThatCannotBeReadAsText) {
  kt::TempDir run;
  std::filesystem::create_directory(run.file("dir.x"));
  struct Case {
    const char *name;
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {"a directory", {"dir.x", "o.out"}, "input file 'dir.x' is a directory"},
      {"endless zero bytes", {"/dev/zero", "o.out"}, "input line 1: longer than 65536 characters"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const kt::RunResult r = kt::run_kex(c.args, run.path(), {{"TAVO_DIR", kt::quiet_tavo_dir()}});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("\n*** Error: " + c.message + "\n"), std::string::npos) << r.err;
  }
}

// A run whose four text files (input, data file, opamp.lib, kex.ini) each begin with a line that
// counts: the fitted resistor, which the rewrite writes anew, an op-amp model of its own and a
// kex.ini key first. `bom` is the file (by name) that starts with a UTF-8 byte-order mark, ""
// for none.
kt::RunResult run_with_mark(const kt::TempDir &run, const std::string &bom) {
  const std::string mark = "\xEF\xBB\xBF";
  const auto put = [&](const std::string &name, const std::string &text) {
    kt::write_file(run.file(name), (name == bom ? mark : "") + text);
  };
  put("input.kex",
      "r R1 1k in m\nuinput in\nc C1 100n m gnd\nop u1 TESTOP m out out\n"
      "uoutput out:db:deg\nfreq log 10 100k 5\nparam R1 100 10k\nfit d.dat dbdeg abs\n"
      "rewrite rw.kex\n");
  put("d.dat", RC_DATA);
  put("opamp.lib",
      "name = TESTOP\na0 = 1M\ngbw = 10M\nun = 5n\nuc = 10\nin = 1p\nic = 10\ndelay = 0\n"
      "umax = 10\nimax = 10m\nsr = 10M\n");
  put("kex.ini", "temperature 27\n" + kt::read_file(kt::quiet_tavo_dir() + "/kex.ini"));
  return kt::run_kex({"-s", "1", "--nofit", "input.kex"}, run.path(),
                     {{"TAVO_DIR", run.path()}});
}

// The lines of `text` that do not start with `skip` or `skip2`.
std::vector<std::string> lines_without(const std::string &text, const std::string &skip,
                                       const std::string &skip2) {
  std::vector<std::string> kept;
  for (const std::string &l : kt::split_lines(text))
    if (l.rfind(skip, 0) != 0 && l.rfind(skip2, 0) != 0) kept.push_back(l);
  return kept;
}

TEST(BadInput, ByteOrderMarkAtTheStartOfAFileIsReadAsAbsent) {
  kt::TempDir plain;
  const kt::RunResult want = run_with_mark(plain, "");
  ASSERT_EQ(want.status, 0) << want.err;
  const auto want_rows = kt::table_rows(kt::read_file(plain.file("input.out")));
  ASSERT_EQ(want_rows.size(), 6u);
  const size_t chi = want.out.find("Final chi^2=");
  ASSERT_NE(chi, std::string::npos) << want.out;
  const std::string want_chi = want.out.substr(chi, want.out.find('\n', chi) - chi);
  const auto want_rewritten = lines_without(kt::read_file(plain.file("rw.kex")), "#", "#");
  ASSERT_EQ(want_rewritten.at(0).rfind("r R1 ", 0), 0u);
  EXPECT_NE(want_rewritten[0].find("### fitted"), std::string::npos);
  const struct {
    const char *file;
    const char *warning;
  } cases[] = {
      {"input.kex", "input file 'input.kex' starts with a byte-order mark: ignored"},
      {"d.dat", "data file 'd.dat' starts with a byte-order mark: ignored"},
      {"opamp.lib", "op-amp library 'opamp.lib' starts with a byte-order mark: ignored"},
      {"kex.ini", "init file 'kex.ini' starts with a byte-order mark: ignored"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.file);
    kt::TempDir run;
    const kt::RunResult r = run_with_mark(run, c.file);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string table = kt::read_file(run.file("input.out"));
    EXPECT_EQ(kt::table_rows(table), want_rows);
    EXPECT_NE(r.out.find(want_chi + "\n"), std::string::npos) << r.out;
    EXPECT_EQ(lines_without(kt::read_file(run.file("rw.kex")), "#", "#"), want_rewritten);
    // the one warning more, on standard error and in the table, and no other change
    const std::string warning = std::string("** ") + c.warning;
    EXPECT_NE(table.find("#" + warning + "\n"), std::string::npos) << table;
    EXPECT_EQ(lines_without(r.err, "** Path to ", warning),
              lines_without(want.err, "** Path to ", warning))
        << r.err;
  }
}

TEST(BadInput, RewriteSameKeepsTheByteOrderMarkOfTheInput) {
  kt::TempDir run;
  const std::string mark = "\xEF\xBB\xBF";
  kt::write_file(run.file("input.kex"),
                 mark + "r R1 2k in out\nuinput in\nc C1 100n out gnd\nuoutput out:db:deg\n"
                        "freq log 10 100k 5\nparam R1 100 10k\nfit d.dat dbdeg abs\nrewrite same\n");
  kt::write_file(run.file("d.dat"), RC_DATA);
  const kt::RunResult r =
      kt::run_kex({"-s", "1", "input.kex"}, run.path(), {{"TAVO_DIR", kt::quiet_tavo_dir()}});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string text = kt::read_file(run.file("input.kex"));
  ASSERT_EQ(text.rfind(mark + "r R1 ", 0), 0u) << text;
  const std::string first = text.substr(0, text.find('\n'));
  EXPECT_NE(first.find("### fitted"), std::string::npos) << first;
  char *unit;
  double r1 = std::strtod(first.c_str() + mark.size() + 5, &unit);
  if (*unit == 'k') r1 *= 1e3;
  EXPECT_NEAR(r1, 1000, 20) << first;  // the data's 1k
}

}  // namespace
