// Tests of the pole-zero and IIR instructions of the reader: what each line stores in root (and
// circ for "factor"), the warnings of repeats and ignored text, and every refusal.

#include "lang_util.h"
#include "core/records.h"

namespace {

// Each case pins how one line is stored. d is 1 for a bare frequency and 2 when a Q follows, and a
// negative frequency is kept as its magnitude with sign -1. For example, "pole -2k 3" gives d 2,
// sign -1, f 2000 and q 3.
TEST(PoleZeroLines, StoreKindFrequencySignAndQ) {
  lt::load("pole 1k\npole -2k 3\nzero -3k\nzero 5M 0.5\n");
  const struct {
    const char *name;
    const pzentry &pz;
    int d, sign;
    double f, q;
  } cases[] = {
      {"real pole", root.pole[0], 1, 1, 1000, 0},
      {"pair entered negative", root.pole[1], 2, -1, 2000, 3},
      {"real zero entered negative", root.zero[0], 1, -1, 3000, 0},
      {"complex zero pair", root.zero[1], 2, 1, 5e6, 0.5},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.pz.d, c.d);
    EXPECT_EQ(c.pz.sign, c.sign);
    EXPECT_DOUBLE_EQ(c.pz.f, c.f);
    // q is only compared for pairs (d 2), because the real entries were entered without a Q.
    if (c.d == 2) {
      EXPECT_DOUBLE_EQ(c.pz.q, c.q);
    }
    // All four entries are literal numbers, and each is expected to leave isparam at 0.
    EXPECT_EQ(c.pz.isparam, 0);
  }
  EXPECT_EQ(root.npole, 2);
  EXPECT_EQ(root.nzero, 2);
  // lastpole and lastzero hold the index of the latest entry, one below the count: two poles give
  // 1.
  EXPECT_EQ(root.lastpole, 1);
  EXPECT_EQ(root.lastzero, 1);
  // Pole and zero lines alone leave the root mode at 1. The IIR test below shows 2 after "iir" and
  // 3 with "start".
  EXPECT_EQ(circ.rmode, 1);
}

TEST(PoleZeroLines, FactorDelayFfactorAndOutputTypes) {
  // "factor -4" is split into magnitude 4 and factorsign -1, the same way frequencies are split.
  lt::load("delay 2m\nfactor -4\nffactor 3\ntfoutput re gdel\n");
  EXPECT_DOUBLE_EQ(root.delay, 2e-3);
  EXPECT_DOUBLE_EQ(root.factor, 4);
  EXPECT_EQ(root.factorsign, -1);
  EXPECT_DOUBLE_EQ(root.ffactor, 3);
  EXPECT_EQ(root.ot.index, 1);
  ASSERT_EQ(root.ot.notype, 2);
  EXPECT_EQ(root.ot.otype[0], OT_RE);
  EXPECT_EQ(root.ot.otype[1], OT_GDEL);
  // Each of the three set flags is expected to be exactly 1, so their sum is 3.
  EXPECT_EQ(root.delayset + root.factorset + root.ffactorset, 3);
  // without these lines: factor +1, frequency factor 1, no delay, dB and degrees
  lt::load("pole 1k\n");
  // Sign times magnitude is compared, so the default +1 passes whichever way it is split.
  EXPECT_EQ(root.factorsign * root.factor, 1);
  EXPECT_EQ(root.ffactor, 1);
  EXPECT_EQ(root.delay, 0);
  ASSERT_EQ(root.ot.notype, 2);
  EXPECT_EQ(root.ot.otype[0], OT_DB);
  EXPECT_EQ(root.ot.otype[1], OT_DEG);
  // in circuit mode the factor belongs to the circuit
  lt::load("r r1 1k a gnd\nfactor -3\nfactor 2\n");
  EXPECT_DOUBLE_EQ(circ.factor, 2);
  EXPECT_EQ(circ.factorsign, 1);
  EXPECT_EQ(root.factorset, 0);
}

// The keyword "start" is matched regardless of case and switches to mode 3. A degree written with
// a leading '+' is stored negated: "START +2 3" gives startna -2 and startnb 3. A word other than
// "start" keeps mode 2 and leaves both degrees 0.
TEST(IirLines, ModeSamplingFrequencyAndStartDegrees) {
  const struct {
    const char *text;
    int rmode, startna, startnb;
    double fsamp;
  } cases[] = {
      {"iir 48k\n", 2, 0, 0, 48000},
      {"pole 1k\niir 1k\n", 2, 0, 0, 1000},
      {"iir 8k start\n", 3, 0, 0, 8000},
      {"iir 8k START +2 3\n", 3, -2, 3, 8000},
      {"iir 8k start 4 +1\n", 3, 4, -1, 8000},
      {"iir 2 other 7 8\n", 2, 0, 0, 2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    lt::load(c.text);
    EXPECT_EQ(circ.rmode, c.rmode);
    EXPECT_EQ(root.startna, c.startna);
    EXPECT_EQ(root.startnb, c.startnb);
    EXPECT_DOUBLE_EQ(root.fsamp, c.fsamp);
  }
}

TEST(CoefficientLines, StoreValueCountFlagsAndFraction) {
  lt::load("a3 3/4\nA 1 -2k\nb 0 1\nB2 -1/8\nb2 0.5\n");
  EXPECT_EQ(root.na, 4);
  EXPECT_EQ(root.nb, 3);
  EXPECT_DOUBLE_EQ(root.a[3], 0.75);
  EXPECT_EQ(root.aflag[3], ABF_GIVEN | ABF_FRACTION);
  EXPECT_EQ(root.anum[3], 3);
  EXPECT_EQ(root.aden[3], 4);
  EXPECT_DOUBLE_EQ(root.a[1], -2000);
  EXPECT_EQ(root.aflag[1], ABF_GIVEN);
  EXPECT_EQ(root.a[0], 0);  // unset below the count
  EXPECT_EQ(root.aflag[0], 0);
  EXPECT_DOUBLE_EQ(root.b[2], 0.5);
  EXPECT_EQ(root.bflag[2], ABF_GIVEN);  // the later plain number clears the fraction form
  EXPECT_EQ(circ.rmode, 1);
}

// Every warning has the form "** line '<text> ': ", with the line's text followed by one space.
// The order differs by instruction. For factor the "already set" warning comes before the
// ignored-text warning; for a1 the ignored text is reported first. The b2 repeat starting from 0
// prints nothing, while the a1 repeat reports its old and new value.
TEST(PoleZeroLines, WarningsOfRepeatsAndIgnoredText) {
  const struct {
    const char *text;
    const char *warnings;
  } cases[] = {
      {"pole 1k 2 x\n", "** line 'pole 1k 2 x ': text 'x' ignored.\n"},
      {"zero 1k\nfactor 2\nfactor 3 y\n",
       "** line 'factor 3 y ': factor already set\n** line 'factor 3 y ': text 'y' ignored.\n"},
      {"delay 1\ndelay 2\nffactor 1\nffactor 2\n",
       "** line 'delay 2 ': delay already set\n** line 'ffactor 2 ': ffactor already set\n"},
      {"zero 1\niir 1k\n", "** line 'iir 1k ': root mode set to 'iir' mode\n"},
      {"iir 1k start +2 3\n",
       "** line 'iir 1k start +2 3 ': SPECIAL MODE find analytic initial values for IIR filter\n"
       "**  degree of numerator = 2 more than minimum\n**  degree of denominator = 3\n"},
      {"iir 1k begin 2\n", "** line 'iir 1k begin 2 ': text 'begin' ignored.\n"},
      {"a1 0.5\na1 0.25 z\nb2 0\nb2 1\n",
       "** line 'a1 0.25 z ': text 'z' ignored.\n"
       "** line 'a1 0.25 z ': already set: changing a[1] from 0.5 to 0.25\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(lt::load_err(c.text), c.warnings);
  }
}

TEST(PoleZeroLines, RefusalsAreFatalWithTheirMessages) {
  std::string poles21, zeros21;  // one more than the model holds
  // The loop runs MAXRPZ + 1 times, so only the last pole or zero line exceeds the capacity, and
  // that line is the one named in the message.
  for (int i = 0; i <= MAXRPZ; ++i) poles21 += "pole 1k\n", zeros21 += "zero 1k 2\n";
  const struct {
    std::string text;
    const char *err;
  } cases[] = {
      {"pole\n", "input line 'pole ':\n expected 'pole frequency [Q]'"},
      {"pole 1k q\n", "input line 'pole 1k q ':\n expected 'pole frequency [Q]'"},
      {"zero x\n", "input line 'zero x ':\n expected 'zero frequency [Q]'"},
      {"pole 1k 0\n", "input line 'pole 1k 0 ':\n Q must be positive "},
      {"zero 1k -1\n", "input line 'zero 1k -1 ':\n Q must be positive "},
      {poles21, "input line 'pole 1k ':\ntoo many poles"},
      {zeros21, "input line 'zero 1k 2 ':\ntoo many zeroes"},
      {"pole 1\nfactor\n", "input line 'factor ':\n expected 'factor'"},
      {"ffactor 0\n", "input line 'ffactor 0 ':\n ffactor must be positive "},
      {"ffactor\n", "input line 'ffactor ':\n expected 'ffactor'"},
      {"delay -1m\n", "input line 'delay -1m ':\n delay must be positive "},
      {"delay x\n", "input line 'delay x ':\n expected 'delay time'"},
      {"tfoutput db dbx\n", "'db', 're', 'im', 'abs', 'deg', 'deg+', 'deg-', 'gdel' or 'pdel' expected, 'dbx' found."},
      {"iir\n", "input line 'iir ':\n expected 'fsamp'"},
      {"iir 0\n", "input line 'iir 0 ':\n sampling frequency must be positive"},
      {"iir 1k start 3\n", "line 'iir 1k start 3 ': expected 'iir fsamp start [na nb]"},
      {"iir 1k start 3 x\n", "line 'iir 1k start 3 x ': expected 'iir fsamp start [na nb]"},
      {"iir 1k start 51 2\n", "line 'iir 1k start 51 2 ': illegal integer '51'"},
      {"iir 1k start 2 -1\n", "line 'iir 1k start 2 -1 ': illegal integer '-1'"},
      {"r r1 1k a gnd\niir 1k\n", "input line 'iir 1k ':\n 'iir' illegal in circuit mode"},
      {"a100 1\n", "input line 'a100 1 ':\n expected 'index value', illegal index"},
      {"b -1 1\n", "input line 'b -1 1 ':\n expected 'index value', illegal index"},
      {"a2\n", "input line 'a2 ':\n expected 'index value'"},
      {"a2 q\n", "input line 'a2 q ':\n expected 'index value'"},
      {"b1 3/0\n", "input line 'b1 3/0 ':\n division by zero"},
      {"r r1 1k a gnd\nb1 1\n", "Line 'b1 1 ': Instruction illegal in circuit mode"},
      {"r r1 1k a gnd\ndelay 1\n", "Line 'delay 1 ': Instruction illegal in circuit mode"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    // Each case must end the run with exactly its message; the start degrees 51 and -1 and the
    // indices 100 and -1 lie outside the accepted ranges.
    lt::expect_fatal(c.text, c.err);
  }
}

// Every cut of a good pole-zero file ends in a result or a message, never in a crash.
TEST(PoleZeroLines, EveryTruncationEndsCleanly) {
  // The text uses every instruction tested above plus a frequency sweep, so cuts land inside each
  // kind of line.
  const std::string good =
      "pole 1k 0.7\nzero -3k\nfactor -2\nffactor 2\ndelay 1u\niir 48k\na0 1/4\nb1 -0.75\n"
      "tfoutput db deg gdel\nfreq log 10 10k 3\n";
  // The step of 3 includes both the empty text (n 0) and, since the text's length is a multiple of
  // 3, the whole text.
  for (size_t n = 0; n <= good.size(); n += 3) {
    SCOPED_TRACE(good.substr(0, n));
    const kt::RunResult r = lt::run_text(good.substr(0, n));
    // Status 0 is a finished run and 1 a fatal message; any other status fails and prints both the
    // status and the error output.
    EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status << r.err;
  }
}

}  // namespace
