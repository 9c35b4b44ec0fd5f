// The listing of the parsed model: whole runs of small circuits whose listing in the output file
// is known line by line, and, in this process, the pole-zero listing of models set into root
// and the output-type words.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/records.h"
#include "core/messages.h"
#include "report/model_listing.h"
#include "core/settings.h"
#include "test_util.h"
#include "core/run_info.h"
#include "core/names.h"

namespace {

using Lines = std::vector<std::string>;

// The folder every run_listing run gets as TAVO_DIR, so kex takes its settings from here;
// DEFAULT_TERMINAL below is the terminal block those settings yield for t.kex when the input names
// no terminal.
std::string fixture_dir() { return kt::test_path("report/fixtures/dump"); }

// printf into a string.
std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
// vsnprintf cuts a result longer than 511 characters to fit the 512-byte buffer, so each expected
// line built with fmt must stay below that length.
std::string fmt(const char *f, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, f);
  vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  return buf;
}

// A value with SI prefix and unit ("%g <prefix><unit>") and the short number form ("%.4g<prefix>").
std::string val(double mantissa, const char *prefix, const char *unit) {
  // For example, val(2, "M", "Hz") gives "2 MHz" and val(0, "", "s") gives "0 s", with a blank
  // between number and prefix.
  return fmt("%g %s%s", mantissa, prefix, unit);
}
// Unlike val there is no blank and no unit: num4(1.5, "M") gives "1.5M", and num4(250, "m") gives
// "250m"; %.4g keeps at most four significant digits.
std::string num4(double mantissa, const char *prefix) { return fmt("%.4g%s", mantissa, prefix); }

// The tag after each op-amp parameter in the listing. In the whole-circuit test, u2 PLAIN carries
// DEFAULT_MARK on a0 and on every noise and limit value. u1 TESTAMP carries LIBRARY_MARK on its
// model values and OVERRIDE_MARK on gbw, which its op line sets with gbw=2M. Both op-amps show
// delay with DEFAULT_MARK.
const char *const DEFAULT_MARK = "***DEFAULT   ";
// A single blank, so a library value differs from a value with no tag only by this one trailing
// space.
const char *const LIBRARY_MARK = " ";
const char *const OVERRIDE_MARK = "*OVR*  ";

// The default terminal of the fixture's kex.ini for a run of t.kex.
const Lines DEFAULT_TERMINAL = {
    "1 GNUPLOT terminals:",
    " no.0 (kex.ini no.0) file=1  filenames='t.png', 't@.png' ",
    " command=set terminal png size 640,480",
};

// One kex run and the listing taken from its output file; listing stays empty when the run fails
// or the banner cannot be found.
struct Listed {
  kt::RunResult r;
  Lines listing;  // the "#" lines after the banner, without their "#"
};

// Runs kex -s 1 (plus `args`) on `text` as t.kex, with `files` written beside it, and takes
// the listing out of t.out: it starts after the banner's four lines.
Listed run_listing(const std::string &text, const std::vector<std::pair<std::string, std::string>> &files = {},
                const std::vector<std::string> &args = {}) {
  Listed run;
  kt::TempDir dir;
  kt::write_file(dir.file("t.kex"), text);
  for (const auto &f : files) kt::write_file(dir.file(f.first), f.second);
  // "-s 1" fixes the random seed, which the fit block lists as "random seed=1". Extra arguments
  // such as "-0" follow it, and the input file name always comes last.
  std::vector<std::string> all{"-s", "1"};
  all.insert(all.end(), args.begin(), args.end());
  all.push_back("t.kex");
  // Each run gets its own temporary folder, but TAVO_DIR points at the shared fixture folder, so
  // every test sees the same settings.
  run.r = kt::run_kex(all, dir.path(), {{"TAVO_DIR", fixture_dir()}});
  // On failure the listing is left empty; callers assert the status first, so the error text is
  // what gets reported.
  if (run.r.status != 0) return run;
  const Lines lines = kt::split_lines(kt::read_file(dir.file("t.out")));
  // i scans for the banner's first line. find(...) > 1 skips any line where the banner text is
  // absent (npos) or starts later than position 1. Position 1 allows the case where a lone "#"
  // from the sweep messages is joined to the banner line.
  size_t i = 0;
  // the sweep's messages end with a lone "#" that the banner's first line continues
  while (i < lines.size() && lines[i].find("#TAVO analog circuit simulation ") > 1) ++i;
  // The banner takes lines i to i+3, and the listing starts at i+4. When fewer lines exist, the
  // failure is recorded and the early return keeps the indexing in range.
  EXPECT_LT(i + 3, lines.size());
  if (i + 3 >= lines.size()) return run;
  EXPECT_EQ(lines[i + 3], "#") << "the banner ends with an empty line";
  // Each listing line keeps everything after its leading "#", so an empty string in the wanted
  // lines stands for a bare "#".
  for (size_t j = i + 4; j < lines.size(); ++j) {
    EXPECT_EQ(lines[j].substr(0, 1), "#") << "every listing line is a comment: " << lines[j];
    run.listing.push_back(lines[j].substr(1));
  }
  return run;
}

// The lines of `all` from the first one equal to `first` up to, not including, the first one
// after it that begins with `stop` (to the end when `stop` is empty).
Lines section(const Lines &all, const std::string &first, const std::string &stop) {
  // If `first` never occurs, i runs to the end and the result is empty. For example,
  // section(listing, "random seed=1", "") returns that line and everything after it.
  Lines out;
  size_t i = 0;
  while (i < all.size() && all[i] != first) ++i;
  for (; i < all.size(); ++i) {
    // The out.empty() test makes the first line always kept, even when it itself begins with
    // `stop`.
    if (!out.empty() && !stop.empty() && all[i].rfind(stop, 0) == 0) break;
    out.push_back(all[i]);
  }
  return out;
}

void expect_lines(const Lines &got, const Lines &want) {
  for (size_t i = 0; i < want.size() || i < got.size(); ++i) {
    SCOPED_TRACE(fmt("line %zu", i));
    EXPECT_EQ(i < got.size() ? got[i] : "<none>", i < want.size() ? want[i] : "<none>");
  }
}

// ---- a whole circuit listing ----------------------------------------------------------------

TEST(Dump, CircuitListingHasEveryBlockInOrder) {
  // One component of each kind, every output kind and two terminals. The wanted listing shows each
  // block in a fixed order: capacitors, coils, mutual inductance, line, op-amps, resistors, then
  // nodes in order of first use. The terminals appear in the order the input gives them, each with
  // the index of its kex.ini entry, and "my.png" takes the place of the settings' first file name.
  const std::string text =
      "uinput in ref 600\n"
      "c c1 20n in a\n"
      "c0805 c2 80n a gnd\n"
      "l l1 1m a b\n"
      "l l2 4m b gnd\n"
      "m k1 0.25 l1 l2\n"
      "tr t1 2 75 50p 10m 1u 1M b gnd c gnd\n"
      "op u1 TESTAMP c m o gbw=2M\n"
      "op u2 PLAIN o o2 o2\n"
      "r r1 2k m o\n"
      "r r2 8k m gnd\n"
      "r r3 4k ref gnd\n"
      "uoutput o:db:deg+ o2:re:im:abs\n"
      "ioutput r1:deg- t1out:pdel iin:gdel\n"
      "zin abs\n"
      "maxsignal r2\n"
      "opdiff u1:db\n"
      "margin u2 u1\n"
      "freq lin 1k 10k 9\n"
      "gnuterm dumb\n"
      "gnuterm png my.png\n";
  const Listed run = run_listing(text);
  ASSERT_EQ(run.r.status, 0) << run.r.err;
  // Scales: geometric means of 2k, 8k, 4k Ohm and of 20n, 80n F, so rscale 4k, cscale 40n,
  // lscale = cscale rscale^2 = 640m, iscale = 1/rscale = 250u, fscale = 1/(rscale cscale) = 6.25k.
  const Lines want = {
      "2 capacitors:",
      fmt("  0 c1 %s in a ", val(20, "n", "F").c_str()),
      fmt("  1 c2 %s a GND C0805", val(80, "n", "F").c_str()),
      "2 coils:",
      fmt("  0 l1 %s a b", val(1, "m", "H").c_str()),
      fmt("  1 l2 %s b GND", val(4, "m", "H").c_str()),
      "1 mutual inductance:",
      fmt("  0 k1 %s l1 l2", num4(250, "m").c_str()),
      "1 transmission line:",
      fmt("  0 t1 len=%s z0=%s c=%s r=%s g=%s fg=%s b GND c GND", val(2, "", "m").c_str(),
          val(75, "", "Ohm").c_str(), val(50, "p", "F/m").c_str(), val(10, "m", "Ohm/m").c_str(),
          val(1, "u", "S/m").c_str(), val(1, "M", "Hz").c_str()),
      "2 op-amps:",
      fmt("  0 u1 TESTAMP '+'=c '-'=m 'out'=o a0=%s%sgbw=%s%s", num4(100, "k").c_str(), LIBRARY_MARK,
          val(2, "M", "Hz").c_str(), OVERRIDE_MARK),
      fmt("       un=%s%suc=%s%sin=%s%sic=%s%s", val(10, "n", "V/sqrt(Hz)").c_str(), LIBRARY_MARK,
          val(100, "", "Hz").c_str(), LIBRARY_MARK, val(1, "p", "A/sqrt(Hz)").c_str(), LIBRARY_MARK,
          val(1, "k", "Hz").c_str(), LIBRARY_MARK),
      fmt("       umax=%s%simax=%s%ssr=%s%sdelay=%s%s", val(10, "", "V").c_str(), LIBRARY_MARK,
          val(20, "m", "A").c_str(), LIBRARY_MARK, fmt("%g V/us", 2.0).c_str(), LIBRARY_MARK,
          val(0, "", "s").c_str(), DEFAULT_MARK),
      fmt("       pole at %s (real)%s       zero at %s (Q=%g)%s", val(5, "M", "Hz").c_str(),
          LIBRARY_MARK, val(20, "M", "Hz").c_str(), 0.5, LIBRARY_MARK),
      // the model without poles and zeros has no fourth line
      fmt("  1 u2 PLAIN '+'=o '-'=o2 'out'=o2 a0=%s%sgbw=%s%s", num4(1.5, "M").c_str(), DEFAULT_MARK,
          val(3, "M", "Hz").c_str(), LIBRARY_MARK),
      fmt("       un=%s%suc=%s%sin=%s%sic=%s%s", val(3.2, "n", "V/sqrt(Hz)").c_str(), DEFAULT_MARK,
          val(2.7, "", "Hz").c_str(), DEFAULT_MARK, val(400, "f", "A/sqrt(Hz)").c_str(), DEFAULT_MARK,
          val(140, "", "Hz").c_str(), DEFAULT_MARK),
      fmt("       umax=%s%simax=%s%ssr=%s%sdelay=%s%s", val(12, "", "V").c_str(), DEFAULT_MARK,
          val(20, "m", "A").c_str(), DEFAULT_MARK, fmt("%g V/us", 1.0).c_str(), DEFAULT_MARK,
          val(0, "", "s").c_str(), DEFAULT_MARK),
      "3 resistors:",
      fmt("  0 r1 %s m o", val(2, "k", "Ohm").c_str()),
      fmt("  1 r2 %s m GND", val(8, "k", "Ohm").c_str()),
      fmt("  2 r3 %s ref GND", val(4, "k", "Ohm").c_str()),
      "8 nodes:",
      "  0 in",
      "  1 ref",
      "  2 a",
      "  3 b",
      "  4 c",
      "  5 m",
      "  6 o",
      "  7 o2",
      fmt("Linear frequency scale from %s to %s in 9 steps.", val(1, "k", "Hz").c_str(),
          val(10, "k", "Hz").c_str()),
      "Resistor scale factor is " + val(4, "k", "Ohm"),
      "Capacitor scale factor is " + val(40, "n", "F"),
      "Inductance scale factor is " + val(640, "m", "H"),
      "Voltage scale factor is " + val(1, "", "V"),
      "Current scale factor is " + val(250, "u", "A"),
      "Frequency scale factor is " + val(6.25, "k", "Hz"),
      "Floating voltage input between nodes in and ref, impedance " + val(600, "", "Ohm"),
      "OUTPUT 2 voltage outputs:",
      "  0 node: o dB Degrees(>0)",
      "  1 node: o2 Real Imag Abs",
      "OUTPUT 3 current outputs:",
      "  0 R:r1 Degrees(<0)",
      "  1 TR:t1:out phase delay",
      "  2 Iin group delay",
      "OUTPUT input impedance Zin: Abs",
      "OUTPUT maximum current through r2 [absolute value]",
      "OUTPUT 1 op-amp differential voltage:",
      "  u1 dB",
      "EXTRA OUTPUT 2 op-amp phase margins:",
      "  u2  u1",
      "2 GNUPLOT terminals:",
      " no.0 (kex.ini no.1) file=0 ",
      " command=set terminal dumb",
      "set size 1,1",
      " no.1 (kex.ini no.0) file=1  filenames='my.png', 't@.png' ",
      " command=set terminal png size 640,480",
      "",  // the lone "#" after the copied text
  };
  // The comparison covers the whole listing, so a block that is added, dropped or moved fails at
  // the line where it diverges.
  expect_lines(run.listing, want);
}

TEST(Dump, SingleEntriesTakeNoPluralButVoltageOutputsAlwaysDo) {
  const std::string text =
      "uinput in 75\nr r1 4k in out\nc c1 40n out gnd\nuoutput out:db\nioutput r1:abs\n"
      "maxinput\nfreq log 10 100k 4\n";
  const Listed run = run_listing(text);
  ASSERT_EQ(run.r.status, 0) << run.r.err;
  // A single component takes a singular header, while the voltage output header stays plural even
  // for one output. The capacitor line ends in a blank where the case name would go, as c1 above;
  // c2 in the first test filled it with C0805. The scales are the same as in the first test:
  // rscale 4k and cscale 40n give lscale = 40n·(4k)² = 640m and fscale = 1/(4k·40n) = 6.25k.
  Lines want = {
      "1 capacitor:",
      fmt("  0 c1 %s out GND ", val(40, "n", "F").c_str()),
      "1 resistor:",
      fmt("  0 r1 %s in out", val(4, "k", "Ohm").c_str()),
      "2 nodes:",
      "  0 in",
      "  1 out",
      fmt("Logarithmic frequency scale from %s to %s in 4 steps.", val(10, "", "Hz").c_str(),
          val(100, "k", "Hz").c_str()),
      "Resistor scale factor is " + val(4, "k", "Ohm"),
      "Capacitor scale factor is " + val(40, "n", "F"),
      "Inductance scale factor is " + val(640, "m", "H"),
      "Voltage scale factor is " + val(1, "", "V"),
      "Current scale factor is " + val(250, "u", "A"),
      "Frequency scale factor is " + val(6.25, "k", "Hz"),
      "Voltage input at node in, impedance " + val(75, "", "Ohm"),
      "OUTPUT 1 voltage outputs:",
      "  0 node: out dB",
      "OUTPUT 1 current output:",
      "  0 R:r1 Abs",
      "OUTPUT maximum input signal [absolute value]",
  };
  // The input names no terminal, so the fixture's default one is listed, followed by the lone "#"
  // that ends the copied text.
  want.insert(want.end(), DEFAULT_TERMINAL.begin(), DEFAULT_TERMINAL.end());
  want.push_back("");
  expect_lines(run.listing, want);
}

// ---- inputs, outputs and the noise set-up ---------------------------------------------------

TEST(Dump, InputOutputAndNoiseBlocks) {
  struct Case {
    const char *name;
    std::string text;
    Lines want;  // the lines between the scale factors and the terminals
  } cases[] = {
      {"maxsignal at a node",
       "uinput in\nr r1 1k in o\nc c1 1u o gnd\nuoutput o\nmaxsignal o\nfreq lin 1k 2k 1\n",
       {"Voltage input at node in, impedance " + val(50, "", "Ohm"), "OUTPUT 1 voltage outputs:",
        "  0 node: o dB Degrees", "OUTPUT maximum signal at node o [absolute value]"}},
      {"op-amp stability",
       "uinput in 1k\nop u1 PLAIN gnd m o\nr r1 1k in m\nr r2 1k m o\nopstab u1:db:deg\n"
       "freq lin 1k 2k 1\n",
       {"Voltage input at node in, impedance " + val(1, "k", "Ohm"),
        "OUTPUT 1 op-amp stability function:", "  u1 dB Degrees"}},
      // the current noise at the grounded + input is dropped; r2 is noisy without a column
      {"noise at a node",
       "uinput in 0\nop u1 TESTAMP gnd m o\nr r1 1k in m\nr r2 10k m o\nnoise o r1 u1 sum\n"
       "noisy r2\nfreq log 10 1k 2\n",
       {"Noise is computed at node o for (nnoise=4, nnoisy=4) :", "  r1 r2 u1(U) u1(I-) ",
        "Voltage input at node in, impedance " + val(0, "", "Ohm"),
        "OUTPUT 4 noise voltages caused by:", "r1 u1(0) u1(2) sum "}},
      {"input-referred noise through a component",
       "iinput in 1k\nop u1 TESTAMP gnd m o\nr r1 1k in m\nr r2 10k m o\ninputnoise r2 r1\n"
       "freq log 10 1k 2\n",
       {"Noise is computed through component R:r2 for (nnoise=1, nnoisy=1) :", "  r1 ",
        "Noise is INPUT-REFERRED to current input at node in.",
        "Current input into node in, impedance " + val(1, "k", "Ohm"),
        "OUTPUT 1 noise current caused by:", "r1 ", " Noise is REFERRED TO THE INPUT."}},
  };
  // Each case compares only its own middle block: the lines after "Frequency scale factor is" up
  // to the default terminal header. Each input's text omits gnuterm lines, so that header is
  // always the stop mark.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Listed run = run_listing(c.text);
    ASSERT_EQ(run.r.status, 0) << run.r.err;
    size_t i = 0;
    while (i < run.listing.size() && run.listing[i].rfind("Frequency scale factor is ", 0) != 0) ++i;
    Lines got;
    for (++i; i < run.listing.size() && run.listing[i] != DEFAULT_TERMINAL[0]; ++i)
      got.push_back(run.listing[i]);
    expect_lines(got, c.want);
  }
}

// ---- fit settings -------------------------------------------------------------------------------

const char *const FIT_CIRCUIT =
    "uinput in\nr r1 4k in m\nr r2 10k m o\nr r3 100 p gnd\nr r4 1k p gnd\nc c1 100n o gnd\n"
    "op u1 TESTAMP p m o\nuoutput o\nfreq log 100 10k 20\n";

// Every parameter's start value is its value in FIT_CIRCUIT: r2 10k, r1 4k, c1 100n. Each data
// file has four points, hence " 4 data points were read". The cases cover every data type and
// weighting word.
TEST(Dump, FitBlockListsDataParametersAndConstraints) {
  // Frequency and dB per line, the two columns the "db" data type reads.
  const std::string db_data = "1000 -20\n2000 -20\n4000 -20\n8000 -20\n";
  struct Case {
    const char *name;
    std::string lines;  // after the circuit
    std::string data;
    Lines want;         // from the seed line on
  } cases[] = {
      // sparam sets r3 = r2, pparam r4 = 0.5 r2, rparam c1 = 1m / r2 (unchanged); the minsignal
      // line is continued by the minnoise header; minnoise points 2k and 4k in [1.5k, 5k]
      // share the band as 2k+4k)/2 - 1.5k and 5k - (2k+4k)/2
      {"dependents, minsignal at a node, minnoise, minmargin",
       "noisy all\nparam r2 1k 100k\nsparam r3\npparam r4 0.5\nrparam c1 1m\n"
       "param r1 100 10k lin\nminsignal o 1k 5k 2\nminnoise o 1.5k 5k 1u\nminmargin u1 45 mult\n"
       "fit d.dat db rel\n",
       db_data,
       {"random seed=1", "FITTING: Data File d.dat", " Data Type: dB Weighting: Relative",
        " 4 data points were read from file 'd.dat'", "2 parameters:",
        fmt(" 0 r2 min=%s max=%s start=%s", num4(1, "k").c_str(), num4(100, "k").c_str(),
            num4(10, "k").c_str()),
        "   dependent identical parameter r3 = r2",
        fmt("   dependent proportional parameter r4 = %s * r2", num4(500, "m").c_str()),
        fmt("   dependent reverse proportional parameter c1 = %s / r2", num4(1, "m").c_str()),
        fmt(" 1 r1 min=%s max=%s start=%s LINEAR", num4(100, "").c_str(), num4(10, "k").c_str(),
            num4(4, "k").c_str()),
        "Additional constraint ('minsignal'):",
        fmt("  maxsignal > %s for %s <= f <= %s", num4(2, "").c_str(), val(1, "k", "Hz").c_str(),
            val(5, "k", "Hz").c_str()),
        fmt(" at node oAdditional noise optimization ('minnoise') at node o, value %s:",
            val(1, "u", "V").c_str()),
        fmt("   for %s <= f <= %s", val(1.5, "k", "Hz").c_str(), val(5, "k", "Hz").c_str()),
        " index        frequency      bandwidth",
        fmt("  %4d %16s %16s", 1, val(2, "k", "Hz").c_str(), val(1.5, "k", "Hz").c_str()),
        fmt("  %4d %16s %16s", 2, val(4, "k", "Hz").c_str(), val(2, "k", "Hz").c_str()),
        "Additional constraint 1 op-amp phase margin:",
        fmt("  u1  Minimum Value %g degrees, multiple crossings allowed", 45.0),
        DEFAULT_TERMINAL[0]}},
      {"mininput",
       "param c1 10n 1u\nmininput 1k 5k 0.5\nfit d.dat abs semi\n",
       "1000 0.1\n2000 0.1\n4000 0.1\n8000 0.1\n",
       {"random seed=1", "FITTING: Data File d.dat", " Data Type: Abs Weighting: Semi-relative",
        " 4 data points were read from file 'd.dat'", "1 parameter:",
        fmt(" 0 c1 min=%s max=%s start=%s", num4(10, "n").c_str(), num4(1, "u").c_str(),
            num4(100, "n").c_str()),
        "Additional constraint ('mininput'):",
        fmt("  maxinput > %s for %s <= f <= %s", num4(500, "m").c_str(), val(1, "k", "Hz").c_str(),
            val(5, "k", "Hz").c_str()),
        DEFAULT_TERMINAL[0]}},
      // the line naming the component is continued by the terminal header
      {"minsignal through a component, no margin constraint",
       "param r1 100 10k\nminsignal r2 1k 5k 1m\nfit d.dat reim abs\n",
       "1000 0.1 0\n2000 0.1 0\n4000 0.1 0\n8000 0.1 0\n",
       {"random seed=1", "FITTING: Data File d.dat", " Data Type: ReIm Weighting: Absolute",
        " 4 data points were read from file 'd.dat'", "1 parameter:",
        fmt(" 0 r1 min=%s max=%s start=%s", num4(100, "").c_str(), num4(10, "k").c_str(),
            num4(4, "k").c_str()),
        "Additional constraint ('minsignal'):",
        fmt("  maxsignal > %s for %s <= f <= %s", num4(1, "m").c_str(), val(1, "k", "Hz").c_str(),
            val(5, "k", "Hz").c_str()),
        " through component r2" + DEFAULT_TERMINAL[0]}},
      {"dbdeg and sdev words", "param r1 100 10k\nfit d.dat dbdeg sdev\n",
       "1000 -20 0 1\n2000 -20 0 1\n4000 -20 0 1\n8000 -20 0 1\n",
       {"random seed=1", "FITTING: Data File d.dat", " Data Type: dBDeg Weighting: Standard Deviation",
        " 4 data points were read from file 'd.dat'", "1 parameter:",
        fmt(" 0 r1 min=%s max=%s start=%s", num4(100, "").c_str(), num4(10, "k").c_str(),
            num4(4, "k").c_str()),
        DEFAULT_TERMINAL[0]}},
      {"absdeg word", "param r1 100 10k\nfit d.dat absdeg abs\n",
       "1000 0.1 0\n2000 0.1 0\n4000 0.1 0\n8000 0.1 0\n",
       {"random seed=1", "FITTING: Data File d.dat", " Data Type: AbsDeg Weighting: Absolute",
        " 4 data points were read from file 'd.dat'", "1 parameter:",
        fmt(" 0 r1 min=%s max=%s start=%s", num4(100, "").c_str(), num4(10, "k").c_str(),
            num4(4, "k").c_str()),
        DEFAULT_TERMINAL[0]}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // -0: the fit stops at its start point, whose values the listing shows
    const Listed run = run_listing(std::string(FIT_CIRCUIT) + c.lines, {{"d.dat", c.data}}, {"-0"});
    ASSERT_EQ(run.r.status, 0) << run.r.err;
    // section starts at the seed line, which comes only from a fit.
    Lines got = section(run.listing, "random seed=1", "");
    if (got.size() > c.want.size()) got.resize(c.want.size());
    expect_lines(got, c.want);
  }
}

TEST(Dump, NoFitMeansNoFitBlock) {
  // FIT_CIRCUIT alone has no fit line. With no fit, the listing has no seed line even though
  // run_listing always passes "-s 1".
  const Listed run = run_listing(std::string(FIT_CIRCUIT));
  ASSERT_EQ(run.r.status, 0) << run.r.err;
  for (const std::string &l : run.listing) {
    EXPECT_EQ(l.find("random seed"), std::string::npos) << l;
    EXPECT_EQ(l.find("FITTING"), std::string::npos) << l;
  }
}

// ---- pole-zero listing, in this process ------------------------------------------------------

// The listing of the records as they are now, as lines.
Lines dump_now() {
  // dumpall writes to a FILE, so its output goes through a temporary file and is read back in
  // 256-byte chunks. If tmpfile fails, the failure is recorded and an empty list is returned,
  // which the callers' size checks then report.
  FILE *fp = tmpfile();
  EXPECT_NE(fp, nullptr);
  if (!fp) return {};
  dumpall(fp);
  rewind(fp);
  std::string text;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, fp)) > 0) text.append(buf, n);
  fclose(fp);
  return kt::split_lines(text);
}

// In these tests, d is 1 for a real root and 2 for a pair, and sign -1 mirrors the frequency. The
// fourth field is left 0.
pzentry pz(int d, double f, double q, int sign) { return pzentry{d, f, q, 0, sign}; }

// A line "<prefix><number>" whose number is within a relative 1e-15 of `want`.
void expect_number_line(const std::string &got, const std::string &prefix, long double want) {
  ASSERT_EQ(got.substr(0, prefix.size()), prefix) << got;
  const long double x = strtold(got.c_str() + prefix.size(), nullptr);
  // The 1e-300 term keeps the bound above zero, so a zero `want` is matched only by a value within
  // 1e-300 of it.
  EXPECT_NEAR((double)x, (double)want, 1e-15 * std::fabs((double)want) + 1e-300) << got;
}

// A line "<prefix><a> + i* <b>" with both numbers within a relative 1e-15.
void expect_pair_line(const std::string &got, const std::string &prefix, double re, double im) {
  // The line must read "<prefix><re> + i*<im>". A missing " + i*" stops the check before the
  // second number is read. There is no absolute term, so a zero re or im must be matched exactly.
  ASSERT_EQ(got.substr(0, prefix.size()), prefix) << got;
  const char *p = got.c_str() + prefix.size();
  char *end;
  const double x = strtod(p, &end);
  ASSERT_EQ(std::string(end).substr(0, 5), " + i*") << got;
  const double y = strtod(end + 5, nullptr);
  EXPECT_NEAR(x, re, 1e-15 * std::fabs(re)) << got;
  EXPECT_NEAR(y, im, 1e-15 * std::fabs(im)) << got;
}

TEST(DumpRoot, PoleZeroModelWithItsPolynomials) {
  // root and circ are shared by every test in this process, so each DumpRoot test calls
  // init_globals(1) before setting only the fields it needs.
  init_globals(1);
  // rmode 1 lists "*** ROOT MODE ***", rmode 2 lists the IIR block of IirFilterCoefficients, and
  // with neither the listing is empty.
  circ.rmode = 1;
  root.ot.notype = 2;
  root.ot.otype[0] = OT_DB;
  root.ot.otype[1] = OT_DEG;
  root.npole = 2;
  root.pole[0] = pz(1, 1000, 0, 1);
  root.pole[1] = pz(2, 2000, 2, 1);
  root.nzero = 1;
  root.zero[0] = pz(1, 500, 0, -1);  // entered as -500 Hz
  root.factor = 2;
  // Listed together as "overall factor -2", and used as the numerator's constant a0 = -2.
  root.factorsign = -1;
  root.delay = 1e-3;
  // ftype 2 is listed as a logarithmic scale here, and ftype 1 as a linear one in the IIR test.
  circ.ftype = 2;
  circ.fmin = 10;
  circ.fmax = 1e5;
  circ.fsteps = 50;
  const Lines got = dump_now();
  // 27 lines: 7 head lines, 4 omega lines (the pair takes two), delay, factor, then the numerator
  // header with a0 and a1, the denominator header with b0 to b3, the dc-removed header with a'0 to
  // a'3, and the frequency line. 7+4+2+3+5+5+1 = 27.
  ASSERT_EQ(got.size(), 27u);

  const Lines head = {
      "*** ROOT MODE ***",
      "Output is: dB Degrees",
      "2 poles:",
      "  pole0 real pole at f=" + val(1, "k", "Hz"),
      "  pole1 complex pole pair at f=" + val(2, "k", "Hz") + fmt(" Q=%g", 2.0),
      "1 zero:",
      "  zero0 real zero at f=" + val(-500, "", "Hz"),
  };
  expect_lines(Lines(got.begin(), got.begin() + 7), head);

  // angular frequencies w = -2 pi sign f; a pair at w/(2Q) +- i sqrt(w^2 - (w/(2Q))^2)
  const double w0 = -2 * M_PI * 1000, w1 = -2 * M_PI * 2000, wz = 2 * M_PI * 500;
  // With Q = 2, w1/(2Q) = w1/4. For w1 = -2π·2000 ≈ -12566, re1 ≈ -3142 and im1 ≈ 12167, listed as
  // the conjugate pair on the next two lines.
  const double re1 = w1 / 4, im1 = std::sqrt(w1 * w1 - re1 * re1);
  expect_number_line(got[7], "  pole0 real pole at omega=", w0);
  expect_pair_line(got[8], "  pole1 complex pole at omega=", re1, im1);
  expect_pair_line(got[9], "  pole1 complex pole at omega=", re1, -im1);
  // The zero was entered with sign -1, so its omega -2π·(-1)·500 is positive, 2π·500.
  expect_number_line(got[10], "  zero0 real zero at omega=", wz);

  EXPECT_EQ(got[11], "delay time " + val(1, "m", "s"));
  EXPECT_EQ(got[12], "overall factor " + num4(-2, ""));

  // numerator -2 (1 + s/(2 pi (-500))); denominator (1 + s/w0') (1 + s/(w1' Q) + s^2/w1'^2)
  // with w0' = 2 pi 1000, w1' = 2 pi 2000
  const long double pi = 3.14159265358979323846264338327950288L;
  // a1 = -2/(2π·(-500)) = 2/(1000π) ≈ 6.366e-4. long double matches the precision of the %30.20Lg
  // output.
  const long double a[2] = {-2, -2 / (2 * pi * -500)};
  const long double t0 = 1 / (2 * pi * 1000), t1 = 1 / (2 * pi * 2000 * 2),
                    t2 = 1 / ((2 * pi * 2000) * (2 * pi * 2000));
  // The product (1 + t0 s)(1 + t1 s + t2 s²) gives b1 = t0 + t1, b2 = t2 + t0 t1 and b3 = t0 t2.
  const long double b[4] = {1, t0 + t1, t2 + t0 * t1, t0 * t2};
  EXPECT_EQ(got[13], "   Product of 'zero'es: numerator polynomial degree 1:");
  for (int i = 0; i < 2; ++i) expect_number_line(got[14 + i], fmt("      a%d ", i), a[i]);
  EXPECT_EQ(got[16], "   Product of 'pole's: denominator polynomial degree 3:");
  for (int i = 0; i < 4; ++i) expect_number_line(got[17 + i], fmt("      b%d ", i), b[i]);
  // dc gain g = a0/b0 = -2 removed: a_i - g b_i
  EXPECT_EQ(got[21], "   numerator polynomial with dc gain removed degree 3:");
  // a'0 = a0 - g·b0 = -2 - (-2)(1) = 0, listed as an exact 0. The numerator is padded to the
  // denominator's degree 3.
  EXPECT_EQ(got[22], fmt("      a'0 %30.20Lg", 0.0L));
  // a'i = a_i - g·b_i = a_i + 2 b_i, with a2 and a3 zero since the numerator has degree 1.
  for (int i = 1; i < 4; ++i)
    expect_number_line(got[22 + i], fmt("      a'%d ", i), (i < 2 ? a[i] : 0) + 2 * b[i]);
  // every coefficient is right-aligned in 30 columns after its label
  for (int i : {14, 15, 17, 18, 19, 20})
    EXPECT_EQ(got[i].size(), std::string("      a0 ").size() + 30) << got[i];
  for (int i = 22; i < 26; ++i) EXPECT_EQ(got[i].size(), std::string("      a'0 ").size() + 30) << got[i];
  // no scale factors outside circuit mode
  EXPECT_EQ(got[26], fmt("Logarithmic frequency scale from %s to %s in 50 steps.", val(10, "", "Hz").c_str(),
                         val(100, "k", "Hz").c_str()));
}

TEST(DumpRoot, PairsAreListedByTheRootsOfTheirQuadratic) {
  // A pair at f with Q is s^2 + s w0/Q + w0^2 = 0, w0 = 2 pi f (sign +1; the mirror image for
  // sign -1): complex roots for Q > 0.5, two real ones below.
  const struct {
    const char *name;
    double f, q;
    int sign;
  } cases[] = {{"Q 2", 1000, 2, 1}, {"Q 0.3", 1000, 0.3, 1}, {"Q 0.1, negative frequency", 250, 0.1, -1},
               {"Q 0.49", 4000, 0.49, 1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    init_globals(1);
    circ.rmode = 1;
    root.ot.notype = 1;
    root.ot.otype[0] = OT_DB;
    root.npole = 1;
    root.pole[0] = pz(2, c.f, c.q, c.sign);
    root.nzero = 1;
    root.zero[0] = pz(2, c.f, c.q, c.sign);
    const Lines got = dump_now();
    ASSERT_GT(got.size(), 9u);
    // For Q 2, disc = w0²(1/4 - 4) < 0, which gives a complex pair. For Q 0.49, 1/0.49² ≈ 4.165 >
    // 4, which gives two real roots just past the boundary. Sign -1 flips b and so mirrors the
    // roots.
    const double w0 = 2 * M_PI * c.f, b = c.sign * w0 / c.q, disc = b * b - 4 * w0 * w0;
    for (const char *word : {"pole", "zero"}) {
      // The head takes six lines ("*** ROOT MODE ***", "Output is", "1 pole:", the pole line, "1
      // zero:", the zero line). The pole's two omega lines are therefore at 6 and 7, and the
      // zero's at 8 and 9.
      const int at = word[0] == 'p' ? 6 : 8;
      if (disc < 0) {
        const double re = -b / 2, im = std::sqrt(-disc) / 2;
        expect_pair_line(got[at], fmt("  %s0 complex %s at omega=", word, word), re, im);
        expect_pair_line(got[at + 1], fmt("  %s0 complex %s at omega=", word, word), re, -im);
      } else {
        // the larger root first, each to a relative 1e-15 of the larger one's magnitude
        const double r1 = (-b + std::sqrt(disc)) / 2, r2 = (-b - std::sqrt(disc)) / 2;
        for (int k = 0; k < 2; ++k) {
          const std::string prefix = fmt("  %s0 real %s at omega=", word, word);
          ASSERT_EQ(got[at + k].substr(0, prefix.size()), prefix) << got[at + k];
          const double x = std::stod(got[at + k].substr(prefix.size()));
          EXPECT_NEAR(x, k == 0 ? r1 : r2, 1e-14 * std::max(std::fabs(r1), std::fabs(r2))) << got[at + k];
        }
      }
    }
    // Low Q and Q close to 0.5 must still give numbers, not NaN from a square root of a negative
    // value.
    for (const std::string &l : got) EXPECT_EQ(l.find("nan"), std::string::npos) << l;
  }
}

TEST(DumpRoot, IirFilterCoefficients) {
  init_globals(1);
  // IIR mode lists the sampling frequency and the coefficient lists, not poles and zeros.
  circ.rmode = 2;
  root.fsamp = 48000;
  root.ot.notype = 1;
  root.ot.otype[0] = OT_ABS;
  root.na = 2;
  root.a[0] = 0.5;
  root.a[1] = 0.5;
  root.nb = 2;
  // b[0] is listed as "fixed at 1 for IIR filter". Each coefficient is printed with %.10f after
  // scaling to an SI prefix, so 0.5 appears as 500.0000000000m.
  root.b[0] = 1;
  root.b[1] = -0.25;
  circ.ftype = 1;
  // A linear scale may start at 0 Hz, listed as "0 Hz".
  circ.fmin = 0;
  circ.fmax = 24000;
  circ.fsteps = 100;
  // products of the bare coefficient lists; g = 0.5, a'1 = 0.5 - (-0.25)(0.5) = 0.625
  const Lines want = {
      "*** IIR MODE (Calculating recursive digital filter) ***",
      " sampling frequency = " + val(48, "k", "Hz"),
      "Output is: Abs",
      "2 numerator coefficients:",
      fmt("  a[0] = %.10f%s", 500.0, "m"),
      fmt("  a[1] = %.10f%s", 500.0, "m"),
      "2 denominator coefficients:",
      fmt("  b[0] = %.10f%s fixed at 1 for IIR filter", 1.0, ""),
      fmt("  b[1] = %.10f%s", -250.0, "m"),
      " NOTE: these are denominator coefficients, invert in feedback adder",
      "   Product of 'zero'es: numerator polynomial degree 1:",
      fmt("      a0 %30.20Lg", 0.5L),
      fmt("      a1 %30.20Lg", 0.5L),
      "   Product of 'pole's: denominator polynomial degree 1:",
      fmt("      b0 %30.20Lg", 1.0L),
      fmt("      b1 %30.20Lg", -0.25L),
      "   numerator polynomial with dc gain removed degree 1:",
      fmt("      a'0 %30.20Lg", 0.0L),
      fmt("      a'1 %30.20Lg", 0.625L),
      fmt("Linear frequency scale from %s to %s in 100 steps.", val(0, "", "Hz").c_str(),
          val(24, "k", "Hz").c_str()),
  };
  // The polynomials are the bare lists: a0 = 0.5 and b0 = 1 give g = 0.5, so a'0 = 0.
  expect_lines(dump_now(), want);
}

TEST(DumpRoot, NeitherModeListsNothingAndAnUnsetAxisIsNamed) {
  init_globals(1);
  // After init_globals(1) neither rmode nor cmode is set, and dumpall writes nothing.
  EXPECT_TRUE(dump_now().empty());
  circ.rmode = 1;
  root.ot.notype = 1;
  root.ot.otype[0] = OT_RE;
  // With no frequency settings, the last line is a warning in place of the scale line.
  const Lines want = {"*** ROOT MODE ***", "Output is: Real", "WARNING : No frequency given"};
  expect_lines(dump_now(), want);
}

TEST(DumpCircuit, EmptyCircuitStillNamesItsNodesAndTerminals) {
  // no run reaches the listing without a node (an input needs one): the records alone
  init_globals(1);
  // Circuit mode with no components: the node count and the terminal header are still written.
  circ.cmode = 1;
  const Lines got = dump_now();
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[0], "0 nodes:");
  // The warning follows the node header directly, and the terminal header is always the last line.
  EXPECT_EQ(got[1], "WARNING : No frequency given");
  EXPECT_EQ(got.back(), "0 GNUPLOT terminals:");
}

// ---- names and type words --------------------------------------------------------------------

TEST(Dump, OutputTypeWords) {
  const struct {
    int code;
    const char *word;
  } cases[] = {{OT_DB, " dB"},          {OT_DEG, " Degrees"},     {OT_DEGPOS, " Degrees(>0)"},
               {OT_DEGNEG, " Degrees(<0)"}, {OT_RE, " Real"},     {OT_IM, " Imag"},
               {OT_ABS, " Abs"},        {OT_PDEL, " phase delay"}, {OT_GDEL, " group delay"}};
  // notype 2 with the same code twice shows that each word carries its own leading blank and that
  // nothing separates or ends them, e.g. " dB dB".
  for (const auto &c : cases) {
    SCOPED_TRACE(c.word);
    outdesc od{};
    od.notype = 2;
    od.otype[0] = c.code;
    od.otype[1] = c.code;
    FILE *fp = tmpfile();
    ASSERT_NE(fp, nullptr);
    dumpotypes(&od, fp);
    rewind(fp);
    char buf[64] = {};
    // At most 63 bytes are read, and only the n read are compared, so the zeroed tail of buf plays
    // no part.
    const size_t n = fread(buf, 1, sizeof buf - 1, fp);
    fclose(fp);
    EXPECT_EQ(std::string(buf, n), std::string(c.word) + c.word);
  }
}

TEST(Dump, UndefinedNodeAndTypeCodeAreFatal) {
  init_globals(1);
  // Nodes are indexed 0 to nnode-1. Below, -1 prints as "GND" and every other index outside that
  // range exits.
  circ.nnode = 2;
  strcpy(circ.nodelist[0].name, "a");
  strcpy(circ.nodelist[1].name, "b");
  EXPECT_STREQ(nodeprint(-1), "GND");
  EXPECT_STREQ(nodeprint(1), "b");
  EXPECT_EXIT(nodeprint(2), testing::ExitedWithCode(1), "\\*\\*\\* Error: nodeprint: node undefined");
  EXPECT_EXIT(nodeprint(-2), testing::ExitedWithCode(1), "\\*\\*\\* Error: nodeprint: node undefined");
  outdesc od{};
  od.notype = 1;
  // EXPECT_EXIT runs the call in a child process, so its writes to stdout and its exit leave this
  // process untouched.
  od.otype[0] = 10;
  EXPECT_EXIT(dumpotypes(&od, stdout), testing::ExitedWithCode(1), "\\*\\*\\* Error: otypename");
}

}  // namespace
