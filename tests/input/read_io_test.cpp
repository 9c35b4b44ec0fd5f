// Tests of the input, output, frequency-axis and terminal instructions.

#include <vector>

#include "lang_util.h"
#include "core/numbers.h"
#include "core/messages.h"
#include "core/names.h"
#include "core/records.h"

namespace {

using kt::RunResult;
using lt::error_text;
using lt::load;
using lt::load_err;
using lt::run_text;

// Three nodes a, b, c (numbers 0, 1, 2), resistors r1, r2, op-amp u1 with output c.
const std::string circuit =
    "r r1 1k a b\n"
    "r r2 1k b gnd\n"
    "op u1 ONEPOLE gnd b c\n";

// Returns an output's type codes as a vector, copying the first notype entries of otype. This lets
// a whole list be compared at once.
std::vector<int> types(const outdesc &od) { return {od.otype, od.otype + od.notype}; }

TEST(Inputs, VoltageInputFormsInTheirOrder) {
  // A token after the node is tried as an impedance first. If it is not a number, that read is
  // warned about and the token is taken as the second node. Without an impedance, the value is 50
  // and impdefault is 1.
  const std::string atod_b = "** atod: couldn't read number from 'b' (in 'uinput a b ')\n";
  const struct {
    const char *line;
    int node, node2;
    double imp;
    int impdefault;
    std::string warnings;
  } cases[] = {
      {"uinput a b 600", 0, 1, 600, 0, ""},
      {"uinput a 1k", 0, -1, 1000, 0, ""},
      {"uinput a b", 0, 1, 50, 1, atod_b},
      {"uinput a", 0, -1, 50, 1, ""},
      {"uinput a b c", 0, 1, 50, 1,
       "** atod: couldn't read number from 'c' (in 'uinput a b c ')\n"
       "** atod: couldn't read number from 'b' (in 'uinput a b c ')\n"
       "** line 'uinput a b c ': text 'c' ignored.\n"},
      {"uinput a 75 x", 0, -1, 75, 0,
       "** atod: couldn't read number from 'x' (in 'uinput a 75 x ')\n"
       "** line 'uinput a 75 x ': text 'x' ignored.\n"},
      {"uinput a b 1k z", 0, 1, 1000, 0, "** line 'uinput a b 1k z ': text 'z' ignored.\n"},
      {"uinput new gnd", 3, -1, 50, 1,
       "** atod: couldn't read number from 'gnd' (in 'uinput new gnd ')\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    const std::string err = load_err(circuit + c.line + "\n");
    EXPECT_EQ(err, c.warnings);
    // A voltage input sets uinput and inode to the same node and leaves iinput at -2. "uinput new
    // gnd" creates node 3, and its gnd second node is stored as -1.
    EXPECT_EQ(circ.uinput, c.node);
    EXPECT_EQ(circ.inode, c.node);
    EXPECT_EQ(circ.inode2, c.node2);
    EXPECT_EQ(circ.iinput, -2);
    EXPECT_EQ(circ.impedance, c.imp);
    EXPECT_EQ(circ.impdefault, c.impdefault);
  }
  // a node named by digits only is taken as the impedance
  load("r r1 1k a 12\nuinput a 12\n");
  EXPECT_EQ(circ.inode2, -1);
  EXPECT_EQ(circ.impedance, 12);
}

TEST(Inputs, CurrentInput) {
  // A current input sets iinput and leaves uinput at -2. It has no second node, and without an
  // impedance it too falls back to 50.
  load(circuit + "iinput b 1M\n");
  EXPECT_EQ(circ.iinput, 1);
  EXPECT_EQ(circ.inode, 1);
  EXPECT_EQ(circ.inode2, -1);
  EXPECT_EQ(circ.uinput, -2);
  EXPECT_EQ(circ.impedance, 1e6);
  EXPECT_EQ(circ.impdefault, 0);
  load(circuit + "iinput b\n");
  EXPECT_EQ(circ.impedance, 50);
  EXPECT_EQ(circ.impdefault, 1);
}

TEST(Inputs, Refusals) {
  const struct {
    const char *text;
    const char *err;
  } cases[] = {
      {"uinput\n", "input line 'uinput ':\n expected 'node [node2] [impedance]'"},
      {"iinput\n", "input line 'iinput ':\n expected 'node [impedance]'"},
      {"uinput a\nuinput b\n", "input line 'uinput b ':\nmore than one input"},
      {"uinput a\niinput b\n", "input line 'iinput b ':\nmore than one input"},
      {"uinput gnd a\n", "input line 'uinput gnd a ':\n the input node cannot be 'gnd'"},
      {"iinput GND 1k\n", "input line 'iinput GND 1k ':\n the input node cannot be 'gnd'"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    lt::expect_fatal(c.text, c.err);
  }
}

TEST(Outputs, VoltageOutputsWithTypes) {
  // gnd and unknown nodes are skipped with a note. A node named again keeps its first slot and
  // takes the new types, so b stays first with only gdel. A node given without types gets db and
  // deg.
  const std::string err = load_err(circuit +
                                   "uoutput b:db:DEG+ a\n"
                                   "uoutput gnd nowhere c:re\tb:gdel\n");
  ASSERT_EQ(circ.nuout, 3);
  EXPECT_EQ(circ.uout[0].index, 1);
  EXPECT_EQ(types(circ.uout[0]), (std::vector<int>{OT_GDEL}));
  EXPECT_EQ(circ.uout[1].index, 0);
  EXPECT_EQ(types(circ.uout[1]), (std::vector<int>{OT_DB, OT_DEG}));
  EXPECT_EQ(circ.uout[2].index, 2);
  EXPECT_EQ(types(circ.uout[2]), (std::vector<int>{OT_RE}));
  EXPECT_EQ(err,
                     "** uoutput: node 'gnd' not found\n"
                     "** uoutput: node 'nowhere' not found\n"
                     "** WARNING: 'uoutput' for b already set\n");

  // "all" lists every node in node order. Type names are matched regardless of case.
  const std::string err2 = load_err(circuit + "uoutput all:abs b:im:re:deg-:pdel:Db\n");
  ASSERT_EQ(circ.nuout, 3);
  for (int n = 0; n < 3; ++n) EXPECT_EQ(circ.uout[n].index, n);
  EXPECT_EQ(types(circ.uout[0]), (std::vector<int>{OT_ABS}));
  EXPECT_EQ(types(circ.uout[1]), (std::vector<int>{OT_IM, OT_RE, OT_DEGNEG, OT_PDEL, OT_DB}));
  EXPECT_EQ(err2, "** WARNING: 'uoutput' for b already set\n");

  // allop lists each op-amp's output. Both op-amps drive c, so index 2 appears twice, and no
  // warning is expected for it.
  load(circuit + "op u2 ONEPOLE a b c\nuoutput allop:deg\n");
  ASSERT_EQ(circ.nuout, 2);
  EXPECT_EQ(circ.uout[0].index, 2);
  EXPECT_EQ(circ.uout[1].index, 2);
  EXPECT_EQ(types(circ.uout[1]), (std::vector<int>{OT_DEG}));
}

TEST(Outputs, CurrentOutputs) {
  load(circuit + "tr t1 1 50 1p 0 0 0 a gnd b gnd\n" +
       "ioutput t1out:abs iin r2 iin:re u1\n");
  // variables: t1in 0, t1out 1, u1 2, r1 3, r2 4; nodes 5..7; Iin 8
  ASSERT_EQ(circ.niout, 5);
  // The expected indices are t1out 1, Iin 8, r2 4, Iin 8 and u1 2. Iin may be listed twice, and
  // the expected stderr has no warning for that.
  const int want[] = {1, 8, 4, 8, 2};
  for (int j = 0; j < 5; ++j) EXPECT_EQ(circ.iout[j].index, want[j]);
  EXPECT_EQ(types(circ.iout[0]), (std::vector<int>{OT_ABS}));
  EXPECT_EQ(types(circ.iout[3]), (std::vector<int>{OT_RE}));

  // "all" lists the three components. R1, named again in a different case, keeps its slot and
  // takes im.
  const std::string err = load_err(circuit + "ioutput all R1:im\n");
  ASSERT_EQ(circ.niout, 3);
  EXPECT_EQ(circ.iout[2].index, 2);
  EXPECT_EQ(types(circ.iout[1]), (std::vector<int>{OT_IM}));
  EXPECT_EQ(err, "** WARNING: 'ioutput' for R1 already set\n");

  load(circuit + "ioutput allop:db\n");
  ASSERT_EQ(circ.niout, 1);
  EXPECT_EQ(circ.iout[0].index, 0);

  // A line's current must be named with its in or out suffix. A node name is refused outright in
  // ioutput.
  EXPECT_EXIT(load(circuit + "tr t1 1 50 1p 0 0 0 a gnd b gnd\nioutput t1\n"),
              testing::ExitedWithCode(1), "use 't1in' or 't1out' instead of 't1'");
  EXPECT_EXIT(load(circuit + "ioutput a\n"), testing::ExitedWithCode(1),
              "Token 'a' in 'ioutput' unrecognized \\(component expected\\)");
}

TEST(Outputs, TypeListsAreCheckedAndBounded) {
  // A zin line with no types gets db and deg. A later zin line replaces the types, and both blank
  // and ':' separate them.
  load(circuit + "zin\n");
  EXPECT_EQ(circ.zin.index, 1);
  EXPECT_EQ(types(circ.zin), (std::vector<int>{OT_DB, OT_DEG}));
  load(circuit + "zin re IM\nzin abs:gdel\n");
  EXPECT_EQ(types(circ.zin), (std::vector<int>{OT_ABS, OT_GDEL}));
  // Six types exceed the five allowed. An unknown type name ends the run.
  EXPECT_EXIT(load(circuit + "uoutput a:db:dB:deg:deg:abs:re\n"), testing::ExitedWithCode(1),
              "too many output types in ':db:dB:deg:deg:abs:re' \\(at most 5\\)");
  EXPECT_EXIT(load(circuit + "uoutput a:dbb\n"), testing::ExitedWithCode(1),
              "expected, 'dbb' found.");
}

TEST(Outputs, OpAmpDifferenceAndStability) {
  const std::string three = circuit + "op u2 ONEPOLE a b c\nop u3 ONEPOLE a b c\n";
  // U2 is found regardless of case. Naming it again warns and brings back the default db and deg.
  const std::string err = load_err(three + "opdiff u2:re u3\nopdiff U2\n");
  EXPECT_EQ(circ.nopdiff, 2);
  EXPECT_EQ(circ.oplist[0].opdiff.index, 0);
  EXPECT_EQ(circ.oplist[1].opdiff.index, 1);
  EXPECT_EQ(types(circ.oplist[1].opdiff), (std::vector<int>{OT_DB, OT_DEG}));
  EXPECT_EQ(err, "** WARNING: 'opdiff' for u2 already set\n");

  // Each opstab line prints the obsolete note. A line with no names also reports that nothing was
  // set.
  const std::string err2 = load_err(three + "opstab all:abs\nopstab\n");
  EXPECT_EQ(circ.nopstab, 3);
  EXPECT_EQ(types(circ.oplist[2].opstab), (std::vector<int>{OT_ABS}));
  const std::string obsolete = "** 'opstab' is obsolete. Please try 'margin' instead.\n";
  EXPECT_EQ(err2, obsolete + obsolete + "** nothing set in 'opstab '\n");

  EXPECT_EXIT(load(three + "opstab r1\n"), testing::ExitedWithCode(1),
              "Token 'r1' in 'opstab' unrecognized \\(op-amp name expected\\)");

  // opdiff takes 24 items, opstab 25
  std::string ops = "r r1 1k a b\n", items;
  for (int i = 0; i < 25; ++i) {
    ops += strformat("op u%d ONEPOLE a b c\n", i);
    items += strformat(" u%d", i);
  }
  load(ops + "opstab" + items + "\n");
  EXPECT_EQ(circ.nopstab, 25);
  EXPECT_EXIT(load(ops + "opdiff" + items + "\n"), testing::ExitedWithCode(1),
              "too many items in line 'opdiff u0");
}

TEST(Outputs, LargestInputAndSignal) {
  load(circuit + "maxinput\n");
  EXPECT_EQ(circ.maxinput, 1);
  // The maxinput field records which form was given: 1 for maxinput, 2 for a node and 3 for a
  // component. maxindex is the index of the node or component.
  load(circuit + "maxsignal c\n");
  EXPECT_EQ(circ.maxinput, 2);
  EXPECT_EQ(circ.maxindex, 2);
  load(circuit + "maxsignal r2\n");
  EXPECT_EQ(circ.maxinput, 3);
  EXPECT_EQ(circ.maxindex, 2);  // u1 0, r1 1, r2 2
  const struct {
    const char *text;
    const char *err;
  } cases[] = {
      {"maxinput\nmaxsignal a\n", "line 'maxsignal a ':\nmaxinput/maxsignal already set."},
      {"maxsignal a\nmaxinput\n", "line 'maxinput ':\nmaxinput/maxsignal already set."},
      {"maxsignal\n", "input line 'maxsignal ':\n nodename/compname expected instead of ''\n"},
      {"maxsignal gnd\n", "input line 'maxsignal gnd ':\n 'maxsignal' at 'gnd' is not possible"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    lt::expect_fatal(circuit + c.text, c.err);
  }
}

TEST(Axis, FrequencyLines) {
  load("freq lin 100 1k 9\n");
  // A linear axis is stored as ftype 1, and the line sets fsource to 1.
  EXPECT_EQ(circ.ftype, 1);
  EXPECT_EQ(circ.fmin, 100);
  EXPECT_EQ(circ.fmax, 1000);
  EXPECT_EQ(circ.fsteps, 9);
  EXPECT_EQ(circ.fsource, 1);

  // Repeated freq lines are noted, yet their values still replace the earlier ones. "1e3" is read
  // only as 1, so the last line leaves 1 to 2 Hz in one step.
  const std::string err = load_err("freq LOG 10 100k 200\nfreq xyz 1 2 0\nfreq lin 1 2 1e3\n");
  EXPECT_EQ(circ.ftype, 1);
  EXPECT_EQ(circ.fmin, 1);
  EXPECT_EQ(circ.fmax, 2);
  EXPECT_EQ(circ.fsteps, 1);
  EXPECT_EQ(err,
                     "** input line 'freq xyz 1 2 0 ': Frequency already defined\n"
                     "** input line 'freq lin 1 2 1e3 ': Frequency already defined\n"
                     "** line 'freq lin 1 2 1e3 ': text 'e3' ignored.\n");

  const struct {
    const char *text;
    const char *err;
  } cases[] = {
      {"freq linear 1 10 5\n", "input line 'freq linear 1 10 5 ':\n expected 'freq lin/log fmin fmax fsteps'\n"},
      {"freq lin 1 10\n", "input line 'freq lin 1 10 ':\n expected 'freq lin/log fmin fmax fsteps'\n"},
      {"freq lin 1 x 10\n", "input line 'freq lin 1 x 10 ':\n expected 'freq lin/log fmin fmax fsteps'\n"},
      {"freq abc 1 10 5\n", "input line 'freq abc 1 10 5 ':\n expected 'freq lin/log fmin fmax steps'\n"},
      {"freq lin 1 10 -1\n", "input line 'freq lin 1 10 -1 ':\n expected steps<0 illegal'\n"},
      {"freq log -1 10 5\n", "input line 'freq log -1 10 5 ':\n Negative frequency illegal with log scale'\n"},
      {"freq log 0 10 5\n", "input line 'freq log 0 10 5 ':\n Frequency 0 illegal with log scale\n"},
      {"freq log 1 10 5\nfreq xxx 10 0 5\n", "input line 'freq xxx 10 0 5 ':\n Frequency 0 illegal with log scale\n"},
      // steps from a frequency to itself: one point repeated, whose group delay has no step
      {"freq lin 1k 1k 3\n", "input line 'freq lin 1k 1k 3 ':\n freq: the start and the end are equal"},
      {"freq log 1k 1k 1\n", "input line 'freq log 1k 1k 1 ':\n freq: the start and the end are equal"},
      // steps below the doubles' spacing: points repeat a frequency (a log axis gave -nan)
      {"freq log 1000 1000.0000000000002 3\n",
       "input line 'freq log 1000 1000.0000000000002 3 ':\n freq: the start and the end are too "
       "close for 3 steps: points of the axis would be one frequency"},
      {"freq lin 1e15 1.0000000000000002e15 400\n",
       "input line 'freq lin 1e15 1.0000000000000002e15 400 ':\n freq: the start and the end are "
       "too close for 400 steps: points of the axis would be one frequency"},
      {"freq lin 1e-310 1k 3\n",
       "input line 'freq lin 1e-310 1k 3 ':\n the frequency 1e-310 Hz is too small: its reciprocal is "
       "not finite"},
      {"freq log 1 4e-320 3\n",
       "input line 'freq log 1 4e-320 3 ':\n the frequency 3.99996e-320 Hz is too small: its "
       "reciprocal is not finite"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    lt::expect_fatal(c.text, c.err);
  }
  // one point: 0 steps from a frequency to itself
  load("freq lin 1k 1k 0\n");
  EXPECT_EQ(circ.fmin, 1000);
  EXPECT_EQ(circ.fmax, 1000);
  EXPECT_EQ(circ.fsteps, 0);
}

TEST(Axis, PlotTerminals) {
  // kex.ini of the fixture: png (file, suffix png), x11 (screen), eps (file, suffix ps)
  const std::string err = load_err(
      "gnuterm png\n"
      "gnuterm PNG plot.png\n"
      "gnuterm eps out.eps extra\n"
      "gnuterm x11 name\n"
      "gnuterm nosuch\ngnuterm averylongterminalname\n");
  ASSERT_EQ(circ.ngnuterm, 4);
  EXPECT_EQ(circ.gnutermidx[0], 0);
  // A file terminal without a name gets a name from the fixture's suffix, plus a second name with
  // '@' before the suffix. A screen terminal has no file name.
  EXPECT_STREQ(circ.gnutermfile[0], "t.png");
  EXPECT_STREQ(circ.gnutermfile2[0], "t@.png");
  EXPECT_STREQ(circ.gnutermfile[1], "plot.png");
  EXPECT_EQ(circ.gnutermidx[2], 2);
  EXPECT_STREQ(circ.gnutermfile[2], "t.ps");
  EXPECT_STREQ(circ.gnutermfile2[2], "t@.ps");
  EXPECT_EQ(circ.gnutermidx[3], 1);
  EXPECT_EQ(circ.gnutermfile[3], nullptr);
  EXPECT_EQ(err,
                     "** line 'gnuterm eps out.eps extra ': text 'extra' ignored.\n"
                     "** line 'gnuterm x11 name ': text 'name' ignored.\n"
                     "** Line 'gnuterm nosuch ':\nGNUPLOT Terminal 'nosuch' not found in kex.ini\n"
                     "** Line 'gnuterm averylongterminalname ':\n"
                     "GNUPLOT Terminal 'averylongterminalname' not found in kex.ini\n");
  std::string eleven;
  // Eleven terminals end the run.
  for (int i = 0; i < 11; ++i) eleven += "gnuterm x11\n";
  EXPECT_EXIT(load(eleven), testing::ExitedWithCode(1), "too many gnuplot terminals");
}

TEST(NoiseSources, ATokenOfAnyLengthStaysOneSource) {
  // The letters after an op-amp's name may run past the 80 characters of a word: the source
  // list is split at blanks, tabs and newlines only.
  const std::string letters(100, 'u');
  const struct {
    std::string line;
    int noise;  // the op-amp's voltage noise has a column of its own
  } cases[] = {
      {"noise c r1 u1:" + letters, 1},
      {"noise c r1\nnoisy u1:" + letters, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    const std::string err = load_err(circuit + c.line + "\n");
    EXPECT_EQ(err, "");
    const opampentry &op = circ.oplist[0];
    EXPECT_EQ(op.noisy[0], 1);
    EXPECT_EQ(op.noise[0], c.noise);
    // The current-noise entries 1 and 2 must stay unset: the long suffix must not be split into
    // further sources.
    EXPECT_EQ(op.noisy[1] + op.noisy[2] + op.noise[1] + op.noise[2], 0);
    EXPECT_EQ(circ.rlist[0].noise, 1);
  }
}

}  // namespace
