// The fit instructions and the parameter targets they name: every target text of both modes
// resolved to the right value (read in this process), the refusals with their messages (whole
// runs), dependents, constraints and their order rules.

#include <gtest/gtest.h>

#include <string>

#include "lang_util.h"
#include "input/reader.h"
#include "core/messages.h"
#include "core/names.h"
#include "core/records.h"

namespace {

// A circuit with one component of every kind; POLEZERO has a complex pole 0, a real pole 1,
// a real zero 0 and a complex zero 1.
const char *const CIRCUIT =
    "uinput in\nc C1 1n in a\nl L1 1m a b\nl L2 2m b gnd\ntr T1 2 50 100p 0 0 0 b gnd x gnd\n"
    "op U1 POLEZERO x y y\nr R1 1k y gnd\nr C2 3k y z\nc C2 2n z gnd\nm M1 0.5 L1 L2\n";

// Each text goes through cmodepar, which returns the address of the record field it names, or null
// when it names none. The case of letters is ignored ("c1", "t1:Z0", "POLE1:F"), and text after a
// colon on a plain component or on factor is ignored ("c1:anything", "FACTOR:xyz").
TEST(ParamTargets, CircuitModeTextsNameTheirValues) {
  // The load fills circ from CIRCUIT, so the references below into its transmission-line and
  // op-amp lists are taken only after it.
  lt::load(CIRCUIT);
  tline &t = circ.trlist[0];
  opampentry &op = circ.oplist[0];
  // want is compared by address, not by value: a text must resolve to that very field of the
  // records.
  struct Case {
    const char *text;
    const double *want;
    int mutual;
  } cases[] = {
      {"factor", &circ.factor, 0},        {"FACTOR:xyz", &circ.factor, 0},
      {"C1", &circ.clist[0].val, 0},      {"c1:anything", &circ.clist[0].val, 0},
      {"L2", &circ.llist[1].val, 0},      {"T1:len", &t.len, 0},
      {"t1:Z0", &t.z0, 0},                {"T1:c", &t.c, 0},
      {"T1:r", &t.r, 0},                  {"T1:g", &t.g, 0},
      {"T1:fg", &t.fg, 0},                {"U1:gbw", &op.gbw, 0},
      {"U1:A0", &op.a0, 0},               {"U1:un", &op.un, 0},
      {"U1:uc", &op.uc, 0},               {"U1:in", &op.in, 0},
      {"U1:ic", &op.ic, 0},               {"U1:delay", &op.delay, 0},
      {"U1:pole0:f", &op.pole[0].f, 0},   {"U1:pole0:q", &op.pole[0].q, 0},
      {"U1:POLE1:F", &op.pole[1].f, 0},   {"U1:zero1:q", &op.zero[1].q, 0},
      {"R1", &circ.rlist[0].val, 0},      {"C2", &circ.clist[1].val, 0},  // capacitor first
      {"m1", &circ.mlist[0].value, 1},    {"in", nullptr, 0},
      {"iin", nullptr, 0},                {"M1:x", nullptr, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    // mutual starts at -1, so every case, refusals included, shows that cmodepar writes it: 1 only
    // for the mutual inductance M1, 0 otherwise.
    int mutual = -1;
    EXPECT_EQ(cmodepar(c.text, &mutual), c.want);
    EXPECT_EQ(mutual, c.mutual);
  }
  // Resolving a text also marks its record as a parameter target, and factor has its own flag.
  EXPECT_TRUE(circ.clist[0].isparam && circ.llist[1].isparam && t.isparam && op.isparam &&
              circ.rlist[0].isparam && circ.mlist[0].isparam && circ.factorisparam);
  // The resistor named C2 stays unmarked, because "C2" resolved to the capacitor of that name.
  EXPECT_FALSE(circ.rlist[1].isparam);
}

// These texts are refused while a whole input is read. Each one is put on a "param" line with
// limits 1 and 10, after an output line, and the run must end with exactly that message.
TEST(ParamTargets, CircuitModeRefusals) {
  struct Case {
    const char *target, *msg;
  } cases[] = {
      {"T1", "'trxyz:len|ind|disp|z0|a0|a1' expected, 'T1' found (missing ':')"},
      {"T1:l", "One of 'len', 'z0', 'c', 'r', 'g', 'fg' expected; l found."},
      {"U1", "opxyz:gbw|a0|pole... etc expected, 'U1' found (missing ':')"},
      {"U1:foo", "One of gbw, a0, un, uc, in, ic, pole.., zero.., delay expected, U1:foo found."},
      {"U1:pole1:q", "real pole 'U1:pole1:q' has no 'Q'"},
      {"U1:zero0:q", "real zero 'U1:zero0:q' has no 'Q'"},
      {"U1:zero0:x", "'zero#:f' or 'zero#:q' expected in U1:zero0:x"},
      {"U1:pole2:f", "illegal pole number in 'U1:pole2:f'"},
      {"U1:polex", "pole number expected in 'U1:polex'"},
      {"U1:pole-1:f", "illegal pole number in 'U1:pole-1:f'"},  // an integer, but below 0
      {"U1:zero:f", "zero number expected in 'U1:zero:f'"},
      {"y", "parameter not found: 'y'"},
      {"Iin", "parameter not found: 'Iin'"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.target);
    lt::expect_fatal(std::string(CIRCUIT) + "uoutput y\nparam " + c.target + " 1 10\n", c.msg);
  }
  // M1 itself resolves; the refusal is of its upper limit 1.5, and the message quotes the line
  // with a trailing blank.
  lt::expect_fatal(std::string(CIRCUIT) + "uoutput y\nparam M1 0.1 1.5\n",
                   "mutual inductance upper limit must be <= 1 in line param M1 0.1 1.5 ");
}

// The pole-zero instructions are not read yet: the model's counts and kinds are set here.
TEST(ParamTargets, RootModeTextsNameTheirValues) {
  // An empty load leaves the pole-zero model bare. In the fields set below, d 1 makes a root real
  // (no Q) and d 2 makes it complex, as the Q refusals of pole0 and zero0 show.
  lt::load("");
  // With three poles, pole0 to pole2 resolve and pole3 is an illegal number.
  root.npole = 3;
  root.pole[0].d = 1;
  root.pole[1].d = 2;
  root.pole[2].d = 2;
  // lastpole is where the short forms go: "pole:f" is rewritten in place to "pole2:f" and resolves
  // to pole[2].
  root.lastpole = 2;
  root.nzero = 1;
  root.zero[0].d = 1;
  // na 2 and nb 1 bound the coefficient indices: a0, a1 and b0 resolve, while a2 is refused.
  root.na = 2;
  root.nb = 1;
  // rmodepar takes the text by reference, so rewritten is the text after the call. warning is its
  // whole standard error output, "" when silent; the warnings quote the text with a trailing
  // blank.
  struct Case {
    const char *text, *rewritten;
    const double *want;
    const char *warning;
  } cases[] = {
      {"pole:f", "pole2:f", &root.pole[2].f, ""},
      {"pole:q", "pole2:q", &root.pole[2].q, ""},
      {"POLE1:Q", "POLE1:Q", &root.pole[1].q, ""},
      {"zero0:f", "zero0:f", &root.zero[0].f, ""},
      {"factor", "factor", &root.factor, ""},
      {"FFactor", "FFactor", &root.ffactor, ""},
      {"delay", "delay", &root.delay, ""},
      {"a1", "a1", &root.a[1], ""},
      {"B0", "B0", &root.b[0], ""},
      {"a0xy", "a0xy", &root.a[0], "** line 'a0xy ': 'xy ' ignored\n"},
      {"zero0:q", "zero0:q", nullptr, "** zero declared as real doesn't have Q in 'zero0:q '\n"},
      {"pole0:q", "pole0:q", nullptr, "** pole declared as real doesn't have Q in 'pole0:q '\n"},
      {"pole3:f", "pole3:f", nullptr, "** illegal number in 'pole3:f '\n"},
      {"polex", "polex", nullptr, "** rmodepar (pole): couldn't read number from 'polex '\n"},
      {"pole1", "pole1", nullptr, "** missing ':' in 'pole1 '\n"},
      {"pole1:x", "pole1:x", nullptr, "** 'x' should be 'f' or 'q'\n"},
      {"a2", "a2", nullptr, "** illegal index number in 'a2 '\n"},
      {"ax", "ax", nullptr, "** rmodepar (a/b): couldn't read index number from 'ax '\n"},
      {"a-1", "a-1", nullptr, "** illegal index number in 'a-1 '\n"},  // read, then refused
      {"b+0", "b+0", &root.b[0], ""},
      {"qwerty", "qwerty", nullptr, ""},
  };
  // "qwerty" returns null without a word here; the refusal of an unknown name comes from the line
  // reader, checked after the loop.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    std::string text = c.text;
    testing::internal::CaptureStderr();
    const double *got = rmodepar(text);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warning);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(text, c.rewritten);
  }
  // Resolving marks the target here too, with isparam flags for roots and ABF_PARAM bits in aflag
  // and bflag for the coefficients.
  EXPECT_TRUE(root.pole[2].isparam && root.pole[1].isparam && root.factorisparam &&
              root.ffactorisparam && root.delayisparam && (root.aflag[1] & ABF_PARAM) &&
              (root.bflag[0] & ABF_PARAM));
  // zero0:f resolved above, so zero[0] is marked as well.
  EXPECT_FALSE(root.zero[0].isparam == 0);
  // Before any pole or zero the short forms are refused, and any other failure ends the line.
  lt::expect_fatal("param pole:f 1 10\n", "parameter 'pole:f' requires previous definition of a pole");
  lt::expect_fatal("param zero:q 1 10\n", "parameter 'zero:q' requires previous definition of a zero");
  lt::expect_fatal("param qwerty 1 10\n", "parameter not found: 'qwerty'");
}

// Only primary lines count in nparam (R1, U1:gbw, L1, T1:z0). The sparam, pparam and rparam lines
// attach as dependents to the param line just before them.
TEST(ParamLines, ParametersAndDependents) {
  lt::load(std::string(CIRCUIT) +
           "uoutput y\nparam R1 100 500\nsparam C2\nparam U1:gbw 1M 10M\npparam U1:a0\n"
           "param L1 1u 10m\nrparam L2 4e-6\nparam T1:z0 10 100 lin\n");
  ASSERT_EQ(kx.nparam, 4);
  const fitparam &r1 = kx.param[0];
  // R1 was 1k, outside 100..500, so it is moved to its maximum.
  EXPECT_EQ(circ.rlist[0].val, 500);  // moved to its maximum
  EXPECT_EQ(circ.clist[1].val, 500);  // sparam: the same value
  // Here max/min is 500/100 = 5. tmin is the logarithm of min, as a non-linear parameter works in
  // logarithmic internal coordinates.
  EXPECT_NEAR(r1.alpha, 1.57 / 0.1, 1e-12);  // max/min > 2
  EXPECT_NEAR(r1.tmin, std::log(100.0), 1e-15);
  const fitparam &gbw = kx.param[1];
  EXPECT_EQ(gbw.deptype[0], DEP_PROP);
  // A pparam without a factor takes the ratio of the values the lines gave, a0 over gbw, before
  // gbw moved into its range.
  EXPECT_NEAR(gbw.depfactor[0], 2e5 / 3e6, 1e-18);  // POLEZERO: a0 / gbw
  // rparam L2 4e-6 follows L1 inversely: L1 stays at 1m (inside 1u..10m), so L2 becomes 4e-6 /
  // 1e-3 = 4e-3.
  EXPECT_EQ(kx.param[2].deptype[0], DEP_REVPROP);
  EXPECT_NEAR(circ.llist[1].val, 4e-6 / 1e-3, 1e-15);
  const fitparam &z0 = kx.param[3];
  // The "lin" word makes T1:z0 linear, and alpha then divides by the span max - min = 100 - 10 =
  // 90.
  EXPECT_EQ(z0.lin, 1);
  EXPECT_NEAR(z0.alpha, 1.57 / (0.1 * 90), 1e-12);
  // A dependent's field is a parameter target too, while C1, named by no line, is not.
  EXPECT_TRUE(is_param_target(&circ.clist[1].val));
  EXPECT_FALSE(is_param_target(&circ.clist[0].val));
}

// Each message quotes the offending line with a trailing blank. A duplicate is found regardless of
// case (R1 then r1), and any line between a primary and its dependent, such as freq, breaks the
// tie.
TEST(ParamLines, Refusals) {
  const std::string c = std::string(CIRCUIT) + "uoutput y\n";
  struct Case {
    const char *lines, *msg;
  } cases[] = {
      {"param R1 1k\n", "input line 'param R1 1k ':\n expected 'name min max'"},
      {"param R1 -1 10\n",
       "input line 'param R1 -1 10 ':\n0 <= min <= max required!\n\t maybe linear parameter "
       "'param R1 -1 10  lin' ?"},
      {"param R1 10 1 lin\n", "input line 'param R1 10 1 lin ':\nmin <= max !"},
      {"param R1 1 10k\nparam r1 1 10k\n", "Line 'param r1 1 10k ':\nparameter r1 already in use"},
      {"param R1 1 10k\nsparam R1\n", "Line 'sparam R1 ':\nparameter R1 already in use"},
      {"sparam R1\n", "specify dependent parameter immediately after primary parameter"},
      {"param R1 1 10k\nfreq log 1 10 5\nsparam C1\n",
       "specify dependent parameter immediately after primary parameter"},
      {"param R1 1 10k\nrparam C1 x\n", "input line 'rparam C1 x ':\n expected 'name factor'"},
      // A factor on a zero value, or an inverse through zero, would put inf into the model.
      {"param T1:r 0 1 lin\npparam T1:g\n",
       "input line 'pparam T1:g ':\n the value of parameter 'T1:r' is 0: no dependent can follow it"},
      {"param T1:r 0 1 lin\nrparam T1:g 2\n",
       "input line 'rparam T1:g 2 ':\n the value of parameter 'T1:r' is 0: no dependent can follow it"},
      {"param R1 -1k 10k lin\nrparam C2 1\n",
       "input line 'rparam C2 1 ':\n the range of linear parameter 'R1' includes 0: 'rparam' "
       "would divide by 0"},
  };
  // Every case is appended to the circuit and its output line, and must end the load with exactly
  // its message.
  for (const auto &k : cases) {
    SCOPED_TRACE(k.lines);
    lt::expect_fatal(c + k.lines, k.msg);
  }
}

// R1 stays at 1k inside 100..5k. pparam C2 without a factor gets 2n / 1k = 2p. rparam L1 2 sets L1
// to 2 / 1k = 0.002, up from 1m, with a warning.
TEST(ParamLines, DependentWarnings) {
  const std::string err = lt::load_err(std::string(CIRCUIT) +
                                       "uoutput y\nparam R1 100 5k\npparam C2\nrparam L1 2\n");
  EXPECT_NE(err.find("** Factor for parameter C2 set to 2.0000000000p\n"), std::string::npos) << err;
  EXPECT_NE(err.find("** parameter L1 changed from 0.001 to 0.002 according to R1\n"),
            std::string::npos) << err;
}

// A primary of value 0 is refused for a pparam without a factor or an rparam. A given factor and
// an sparam are taken, so both dependents count in ndep.
TEST(ParamLines, GivenFactorOnAZeroPrimary) {
  // k x 0 is 0, and the dependent keeps following k times the primary
  const std::string err =
      lt::load_err(std::string(CIRCUIT) + "uoutput y\nparam T1:r 0 1 lin\npparam T1:g 3\nsparam T1:fg\n");
  ASSERT_EQ(kx.nparam, 1);
  const fitparam &pa = kx.param[0];
  ASSERT_EQ(pa.ndep, 2);
  EXPECT_EQ(pa.deptype[0], DEP_PROP);
  EXPECT_EQ(pa.depfactor[0], 3);
  EXPECT_EQ(circ.trlist[0].g, 0);
  EXPECT_EQ(err.find("changed from"), std::string::npos) << err;  // 0 stays 0
}

// The minimum-signal, minimum-noise, phase-margin and fit lines refuse their malformed forms, each
// with the message the run ends on. Ground is refused in either case of letters, and a token that
// only parses as a number ("nan", "0x10") is no op-amp name.
TEST(ConstraintLines, Refusals) {
  const std::string c = std::string(CIRCUIT) + "uoutput y\n";
  struct Case {
    const char *lines, *msg;
  } cases[] = {
      {"mininput 10 100 0\n", "line 'mininput 10 100 0 ': illegal mininput value"},
      {"mininput 10 100\n", "input line 'mininput 10 100 ':\n expected 'fmin fmax value'"},
      {"mininput 10 100 1\nminsignal y 10 100 1\n",
       "line 'minsignal y 10 100 1 ': mininput/minsignal already set"},
      {"minsignal gnd 10 100 1\n", "input line 'minsignal gnd 10 100 1 ':\n 'minsignal' at 'gnd' is not possible"},
      {"minsignal nowhere 10 100 1\n",
       "input line 'minsignal nowhere 10 100 1 ':\n expected 'nodename/compname fmin fmax value'"},
      {"minnoise gnd 10 100 1u\n", "input line 'minnoise gnd 10 100 1u ':\n 'minnoise' at 'gnd' is not possible"},
      {"mininputnoise GND 10 100 1u\n",
       "input line 'mininputnoise GND 10 100 1u ':\n 'mininputnoise' at 'gnd' is not possible"},
      {"noise y R1\nminnoise y 10 100 1u\n",
       "input line 'minnoise y 10 100 1u ':\n noisenode/noisecomp already set."},
      {"minnoise y 10 100 1u\nmininputnoise y 10 100 1u\n",
       "line 'mininputnoise y 10 100 1u ': minnoise already set"},
      {"minmargin U1 R1\n", "Token 'R1' in 'minmargin' unrecognized (op-amp name expected)"},
      {"minmargin U1 1e308\n",
       "input line 'minmargin U1 1e308 ':\n phase margin '1e308' must lie between 0 and 180 degrees"},
      {"minmargin U1 nan\n", "Token 'nan' in 'minmargin' unrecognized (op-amp name expected)"},
      {"minmargin U1 0x10\n", "Token '0x10' in 'minmargin' unrecognized (op-amp name expected)"},
      {"freq log 1 10 5\nfit d.dat db abs\n", "cannot open file 'd.dat': No such file or directory"},
      {"fit d.dat db weight\n", "input line 'fit d.dat db weight ':\n expected 'abs|rel|semi|sdev', found 'weight'"},
      // Data type and weighting are words of 14 characters: a longer one goes on as the next.
      {"fit d.dat dbdegabcdefghijk abs\n",
       "input line 'fit d.dat dbdegabcdefghijk abs ':\n expected 'reim|dbdeg|absdeg|db|abs', found "
       "'dbdegabcdefghi'"},
      {"fit d.dat dB2 abs\n",
       "input line 'fit d.dat dB2 abs ':\n expected 'reim|dbdeg|absdeg|db|abs', found 'dB2'"},
  };
  // Each case follows the circuit and its output line.
  for (const auto &k : cases) {
    SCOPED_TRACE(k.lines);
    lt::expect_fatal(c + k.lines, k.msg);
  }
}

// Both warnings leave the input readable. The minimum-signal instruction names a component here,
// so its index comes from compnr2 and not from the node list.
TEST(ConstraintLines, ValuesAndWarnings) {
  const std::string err = lt::load_err(std::string(CIRCUIT) +
                                       "uoutput y\nminsignal R1 100 10 2\nminnoise z 1 10 0.01\n"
                                       "minmargin all 45 mult\nminmargin 5\n");
  // The value 3 is what the reader stores for minsignal on a component with fmin above fmax.
  EXPECT_EQ(kx.mininput, 3);
  EXPECT_EQ(kx.mininputidx, compnr2("R1"));
  EXPECT_EQ(kx.mininputval, 2);
  EXPECT_EQ(circ.noisemode, 1);
  EXPECT_EQ(circ.noisenode, nodenr("z"));
  EXPECT_EQ(kx.minnoise, 1);
  // "all" gives one entry, as the circuit has one op-amp. The later line, a bare 5, replaces the
  // margin of 45 and warns, while the mult flag of the first line stays.
  EXPECT_EQ(kx.nminmargin, 1);
  EXPECT_EQ(kx.minmargin, 5);
  EXPECT_EQ(kx.minmarginmult, 1);
  EXPECT_NE(err.find("** line 'minsignal R1 100 10 2 ': fmin > fmax -> disabling mininput.\n"),
            std::string::npos) << err;
  EXPECT_NE(err.find("** line 'minnoise z 1 10 0.01 ': funny value 0.01\n"), std::string::npos);
  EXPECT_NE(err.find("** '5' in 'minmargin' was read as value in degrees but seems strange\n"),
            std::string::npos);
}

// "minmargin" names op-amps only: a capacitor of the same name, found first among the
// components, does not hide the op-amp.
TEST(ConstraintLines, MinmarginFindsTheOpampOfASharedName) {
  // The capacitor U2 comes first among the components, yet "u2" (matched regardless of case)
  // resolves to op-amp index 1.
  lt::load_err("uinput in\nc U2 1n in x\nop U1 POLEZERO x y y\nop U2 POLEZERO y z z\n"
               "r R1 1k z gnd\nuoutput z\nminmargin u2 U1\n");
  // The indices keep the order of the line: U2 (index 1) first, then U1 (index 0).
  ASSERT_EQ(kx.nminmargin, 2);
  EXPECT_EQ(kx.iminmargin[0], 1);
  EXPECT_EQ(kx.iminmargin[1], 0);
}

// An op-amp whose name reads as a number ("inf1", "e5") is taken as the op-amp, not as degrees.
TEST(ConstraintLines, MinmarginTakesAnOpampNameBeforeANumber) {
  // Both names would also parse as numbers, yet each is taken as an op-amp (indices 0 and 1), and
  // only the last token, 50, is read as degrees.
  lt::load_err("uinput in\nop inf1 POLEZERO in y y\nop e5 POLEZERO y z z\nr R1 1k z gnd\n"
               "uoutput z\nminmargin inf1 e5 50\n");
  ASSERT_EQ(kx.nminmargin, 2);
  EXPECT_EQ(kx.iminmargin[0], 0);
  EXPECT_EQ(kx.iminmargin[1], 1);
  EXPECT_EQ(kx.minmargin, 50);
}

}  // namespace
