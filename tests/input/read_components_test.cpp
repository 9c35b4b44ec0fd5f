// Tests of the component instructions and of the names, nodes and numbering of the equation
// variables of a circuit.

#include <cctype>

#include "lang_util.h"
#include "core/messages.h"
#include "core/names.h"
#include "core/records.h"

namespace {

using kt::RunResult;
using lt::error_text;
using lt::load;
using lt::run_text;

std::string upper_copy(std::string s) {
  // The cast to unsigned char keeps toupper's argument in range for characters with the high bit
  // set.
  for (char &c : s) c = (char)toupper((unsigned char)c);
  return s;
}

// Two capacitors, one coil, a transmission line T, one op-amp and three resistors; four nodes.
const char *const numbering_circuit =
    "r ra 1k n1 gnd\n"
    "c c1 1n n1 n2\n"
    "tr T 1 50 100p 0 0 0 n2 gnd n3 gnd\n"
    "op u1 ONEPOLE n3 n4 n4\n"
    "l l1 1u n2 gnd\n"
    "r rb 2k n3 gnd\n"
    "c c2 2n n4 gnd\n"
    "r rc 3k n4 n1\n";

// Frequency-dependent variables come first: capacitors, then coils, then two currents per line,
// then op-amps. Resistors follow, then nodes, and last Iin. That gives 2 + 1 + 2 + 1 = 6
// frequency-dependent variables and 9 components.
TEST(Numbering, EquationVariablesFollowTheComponentOrder) {
  load(numbering_circuit);
  EXPECT_EQ(circ.nnode, 4);
  EXPECT_EQ(circ.nfdep, 2 + 1 + 2 + 1);
  EXPECT_EQ(circ.ncomp, 9);
  const struct {
    const char *shortname, *longname;
    int var;
  } vars[] = {
      {"c1", "C:c1", 0},     {"c2", "C:c2", 1},      {"l1", "L:l1", 2},
      {"Tin", "TR:T:in", 3}, {"Tout", "TR:T:out", 4}, {"u1", "OP:u1", 5},
      {"ra", "R:ra", 6},     {"rb", "R:rb", 7},      {"rc", "R:rc", 8},
      {"n1", "node:n1", 9},  {"n2", "node:n2", 10},  {"n3", "node:n3", 11},
      {"n4", "node:n4", 12}, {"Iin", "Iin", 13},
  };
  // Every variable's short and long name is checked. Component names must also be found by compnr2
  // in upper case. Node names are checked through nodenr, offset by ncomp.
  for (const auto &v : vars) {
    SCOPED_TRACE(v.shortname);
    EXPECT_STREQ(compname(v.var), v.shortname);
    EXPECT_STREQ(compnamelong(v.var), v.longname);
    if (v.var < circ.ncomp) {
      EXPECT_EQ(compnr2(v.shortname), v.var);
      EXPECT_EQ(compnr2(upper_copy(v.shortname).c_str()), v.var);
    } else if (v.var < circ.ncomp + circ.nnode) {
      EXPECT_EQ(circ.ncomp + nodenr(v.shortname), v.var);
    }
  }
  // compnr numbers a line by its own index, and the rest after both its currents
  EXPECT_EQ(compnr("T"), 3);
  EXPECT_EQ(compnr("u1"), 5);
  EXPECT_EQ(compnr("RC"), 8);
  // A node name, or an empty name, is not a component and gives -1 from compnr. An unknown name
  // also gives -1 from compnr2.
  EXPECT_EQ(compnr("n1"), -1);
  EXPECT_EQ(compnr(""), -1);
  EXPECT_EQ(compnr2("nothing"), -1);
  // A node's label carries its index in parentheses. n3 is the third node, index 2.
  EXPECT_STREQ(circ.nodelist[2].label, "n3(2)");
  // Giving compnr2 the bare line name "t" ends the run, matched regardless of case. Index 14 lies
  // past Iin (13), and -1 lies before the first variable, so both are refused.
  EXPECT_EXIT(compnr2("t"), testing::ExitedWithCode(1),
              "to specify a transmission line current, use 'Tin' or 'Tout' instead of 'T'");
  EXPECT_EXIT(compname(14), testing::ExitedWithCode(1), "Error: compname");
  EXPECT_EXIT(compnamelong(-1), testing::ExitedWithCode(1), "Error: compnamelong");
}

TEST(Names, GroundNumericNodesAndDuplicates) {
  // Ground is matched in any case and gets no node. The numeric node "0" is warned about. The
  // capacitor and resistor sharing the name R1 are warned about, as are resistor "a" and node "a".
  // "1a" is read as the number 1 and still becomes a node.
  const std::string err = lt::load_err("r r1 1k a GND\nr r2 1k 0 Gnd\nc R1 1n a gnd\nr a 1k a 1a\n");
  EXPECT_EQ(circ.nnode, 3);  // a, 0, 1a; ground has no node
  EXPECT_EQ(circ.rlist[0].node2, -1);
  EXPECT_EQ(nodenr("gNd"), -1);
  EXPECT_EQ(nodenr("0"), 1);
  EXPECT_EQ(nodenr("b"), -2);
  // Capacitors come before resistors in the numbering, so the capacitor named R1 gets variable 0.
  EXPECT_EQ(compnr("R1"), 0) << "the capacitor is found first";
  // Each distinct name is listed once: r1, a, r2, 0 and 1a. Repeating R1 or a does not add to the
  // count.
  EXPECT_EQ(nname, 5);  // r1 a r2 0 1a: the second R1 and a are not listed again
  const std::string expected =
      "** nodename '0' is numeric; may cause confusion, please avoid.\n"
      "** WARNING: name 'R1' already used. This may cause confusion.\n"
      "** WARNING: name 'a' already used. This may cause confusion.\n"
      "** In number '1a': Don't know how to handle 'a', read as 1\n"
      "** nodename '1a' is numeric; may cause confusion, please avoid.\n";
  EXPECT_EQ(err, expected);
}

TEST(Names, The103rdNodeIsRefused) {
  std::string text;
  // Fifty resistors on their own pairs of nodes give 100 nodes. The last line adds two more,
  // reaching MAXNODE.
  for (int i = 0; i < 50; ++i) text += strformat("r r%d 1k a%d b%d\n", i, i, i);
  text += "r r50 1k a50 n2345678901234\n";
  load(text);
  EXPECT_EQ(circ.nnode, MAXNODE);
  // The label holds the longest name here together with its index, 101.
  EXPECT_STREQ(circ.nodelist[101].label, "n2345678901234(101)") << "the longest name and number";
  // Nodes are numbered in order of first use: a0 b0 a1 b1 a2 b2 a3, which puts a3 at index 6.
  EXPECT_EQ(nodenr2("a3"), 6);
  // Once the table is full, any new node name ends the run. That holds both through nodenr2 and
  // through a component line.
  EXPECT_EXIT(nodenr2("new"), testing::ExitedWithCode(1), "Error: too many nodes");
  EXPECT_EXIT(load(text + "c c1 1n a0 new\n"), testing::ExitedWithCode(1), "Error: too many nodes");
}

TEST(Components, ValuesNodesAndCounts) {
  load(
      "r r1 4.7k a b\n"
      "R r2 -1 b gnd\n"
      "c c1 100n a gnd\n"
      "C0805 c2 1u b gnd\n"
      "l l1 10m a b\n"
      "l l2 1m b gnd\n"
      "m k1 0 l1 l2\n"
      "M k2 1 L2 l1\n"
      "tr t1 0 50 100p 0 1f 0 a gnd b gnd\n"
      "tr t2 2 75 60p 0.5 0 1M a gnd b gnd\n");
  // The resistor value -1 is stored as given. Units are scaled, so 4.7k becomes 4700, 100n stays
  // as is and 1u becomes 1e-6.
  ASSERT_EQ(circ.nr, 2);
  EXPECT_EQ(circ.rlist[0].val, 4700);
  EXPECT_EQ(circ.rlist[0].node1, 0);
  EXPECT_EQ(circ.rlist[0].node2, 1);
  EXPECT_EQ(circ.rlist[1].val, -1) << "no test of sign or size";
  ASSERT_EQ(circ.nc, 2);
  EXPECT_EQ(circ.clist[0].c0805, 0);
  EXPECT_EQ(circ.clist[1].c0805, 4);
  EXPECT_DOUBLE_EQ(circ.clist[1].val, 1e-6);
  ASSERT_EQ(circ.nl, 2);
  ASSERT_EQ(circ.nm, 2);
  EXPECT_EQ(circ.mlist[0].value, 0);
  EXPECT_EQ(circ.mlist[1].value, 1);
  // The coil names in an M line are matched regardless of case. The second mutual names L2 first,
  // so coil1 is the index of l2 (1) and coil2 that of l1 (0).
  EXPECT_EQ(circ.mlist[1].coil1, 1);
  EXPECT_EQ(circ.mlist[1].coil2, 0);
  ASSERT_EQ(circ.ntr, 2);
  const tline &t1 = circ.trlist[0], &t2 = circ.trlist[1];
  // t1's g of 1f is below eqsmall, so it is stored as 0 and the line is not lossy. t2 has r 0.5,
  // so it is lossy and keeps fg.
  EXPECT_EQ(t1.lossy, 0) << "g below eqsmall";
  EXPECT_EQ(t1.g, 0);
  EXPECT_EQ(t1.len, 0);
  EXPECT_EQ(t2.lossy, 1);
  EXPECT_EQ(t2.r, 0.5);
  EXPECT_EQ(t2.fg, 1e6);
  EXPECT_EQ(t2.node[0], 0);
  // The gnd terminals of a line are stored as -1, like any other ground connection.
  EXPECT_EQ(t2.node[1], -1);
  EXPECT_EQ(t2.node[2], 1);
  // There are 2 capacitors, 2 coils and 2 lines of 2 currents each, giving 8 frequency-dependent
  // variables. The 2 resistors bring the total to 10.
  EXPECT_EQ(circ.nfdep, 2 + 2 + 4);
  EXPECT_EQ(circ.ncomp, 2 + 2 + 4 + 2);
  EXPECT_EQ(circ.nnode, 2);
}

TEST(Components, SyntaxErrors) {
  const struct {
    const char *line;
    const char *msg;
  } cases[] = {
      {"r r1 1k a", "\n expected 'name val node1 node2'"},
      {"r r1 x a b", "\n expected 'name val node1 node2'"},
      {"c c1 nan a b", "\n expected 'name val node1 node2'"},
      {"c0805 c1 0 a b", "\n c0805 capacitance must be positive"},
      {"l l1 inf a b", "\n expected 'name val node1 node2'"},
      {"m k1 0.5 l1", "\n expected 'name value coil1 coil2'"},
      {"m k1 x l1 l2", "\n expected 'name value coil1 coil2'"},
      {"tr t1 1 50 1p 0 0 a b c d e", "\n expected     'name len z0 c r g fg node1 node2 node3 node4'"},
      {"tr t1 1 50 1p 0 0 0 b c d", "\n expected     'name len z0 c r g fg node1 node2 node3 node4'"},
      {"op u1 ONEPOLE a b gnd", "\n the output of an op-amp cannot be 'gnd'"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    // The message quotes the line with a trailing blank, followed by the specific complaint. A NaN
    // or infinite value is refused like a word.
    lt::expect_fatal(std::string(c.line) + "\n", "input line '" + std::string(c.line) + " ':" + c.msg);
  }
}

TEST(Components, ValueChecksOfMutualsAndLines) {
  const std::string coils = "l l1 1m a gnd\nl l2 1m b gnd\n";
  const struct {
    std::string text;
    std::string err;
  } cases[] = {
      {coils + "m k1 1.0001 l1 l2\n",
       "line m k1 1.0001 l1 l2 :\nmutual inductance coupling factor must be between 0 and 1"},
      {coils + "m k1 -0.1 l1 l2\n",
       "line m k1 -0.1 l1 l2 :\nmutual inductance coupling factor must be between 0 and 1"},
      {coils + "m k1 0.5 l2 L2\n", "coils may not be identical in line m k1 0.5 l2 L2 "},
      {coils + "m k1 0.5 l1 l3\nl l3 1m c gnd\n", "coil 'l3' not found in line 'm k1 0.5 l1 l3 '"},
      {coils + "m k1 0.5 lx l2\n", "coil 'lx' not found in line 'm k1 0.5 lx l2 '"},
      {"tr t 1 0 1p 0 0 0 a b c d\n", "line tr t 1 0 1p 0 0 0 a b c d :\n 'z0' must be positive"},
      {"tr t 1 50 0 0 0 0 a b c d\n", "line tr t 1 50 0 0 0 0 a b c d :\n 'c' must be positive"},
      // positive, but below the small-value limit eqsmall (1e-13 by default)
      {"tr t 1 1e-14 1p 0 0 0 a b c d\n",
       "line tr t 1 1e-14 1p 0 0 0 a b c d :\n 'z0' must be at least 1e-13, the small-value limit "
       "eqsmall of kex.ini"},
      {"tr t 1 50 5e-14 0 0 0 a b c d\n",
       "line tr t 1 50 5e-14 0 0 0 a b c d :\n 'c' must be at least 1e-13, the small-value limit "
       "eqsmall of kex.ini"},
      {"tr t -1 50 1p 0 0 0 a b c d\n", "line tr t -1 50 1p 0 0 0 a b c d :\n 'len' must be nonnegative"},
      {"tr t 1 50 1p -1 0 0 a b c d\n", "line tr t 1 50 1p -1 0 0 a b c d :\n 'r' must be nonnegative"},
      {"tr t 1 50 1p 0 -1 0 a b c d\n", "line tr t 1 50 1p 0 -1 0 a b c d :\n 'g' must be nonnegative"},
      {"tr t 1 50 1p 0 0 -1 a b c d\n", "line tr t 1 50 1p 0 0 -1 a b c d :\n 'fg' must be nonnegative"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    lt::expect_fatal(c.text, c.err);
  }
}

// A value whose reciprocal is not finite (below about 5.6e-309 in magnitude) is refused with its
// name: the circuit equations divide by it. 0 stays a value the reader takes.
TEST(Components, ValuesOfNoFiniteReciprocal) {
  const struct {
    std::string text;
    std::string err;
  } cases[] = {
      {"r r1 1e-310 a gnd\n",
       "input line 'r r1 1e-310 a gnd ':\n the value of 'r1' is too small: its reciprocal is not finite"},
      {"c c1 -1e-310 a gnd\n",
       "input line 'c c1 -1e-310 a gnd ':\n the value of 'c1' is too small: its reciprocal is not "
       "finite"},
      {"c0805 c1 4e-320 a gnd\n",
       "input line 'c0805 c1 4e-320 a gnd ':\n the value of 'c1' is too small: its reciprocal is "
       "not finite"},
      {"l l1 1e-309 a gnd\n",
       "input line 'l l1 1e-309 a gnd ':\n the value of 'l1' is too small: its reciprocal is not "
       "finite"},
      {"tr t 1e-310 50 1p 0 0 0 a b c d\n",
       "line tr t 1e-310 50 1p 0 0 0 a b c d :\n 'len' is too small: its reciprocal is not finite"},
      {"op u1 ONEPOLE a b c un=1e-310\n",
       "OpAmp model 'ONEPOLE': 'un' is too small: its reciprocal is not finite in override "
       "'un=1e-310'"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    lt::expect_fatal(c.text, c.err);
  }
  // Zero is accepted, as is 1e-308 (reciprocal 1e308, which is finite) and 1e308 itself.
  lt::load("r r1 0 a gnd\nc c1 0 a gnd\nl l1 1e-308 a gnd\nr r2 1e308 a gnd\n");
  EXPECT_EQ(circ.nr, 2);
  EXPECT_EQ(circ.nc, 1);
  EXPECT_EQ(circ.nl, 1);
}

TEST(Components, TableLimits) {
  const struct {
    const char *fmt;  // one component with index %d (two nodes per line, few distinct)
    int limit;
    const char *prefix;  // lines before
    const char *msg;
  } cases[] = {
      {"r r%d 1k a b\n", MAXR, "", "too many R's"},
      {"c c%d 1n a b\n", MAXC, "", "too many C's"},
      {"c0805 c%d 1n a b\n", MAXC, "", "too many C's"},
      {"l l%d 1m a b\n", MAXL, "", "too many L's"},
      {"m k%d 0.5 la lb\n", MAXM, "l la 1m a b\nl lb 1m b gnd\n", "too many M's"},
      {"tr t%d 1 50 1p 0 0 0 a gnd b gnd\n", MAXTR, "", "too many TR's"},
      {"op u%d ONEPOLE a b c\n", MAXOP, "", " too many OP's"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.fmt);
    std::string text = c.prefix;
    for (int i = 0; i < c.limit; ++i) text += strformat(c.fmt, i);
    // Exactly `limit` components must load. The load runs in a death-test child that exits with 0
    // on success, so the filled tables do not affect the parent.
    EXPECT_EXIT(
        {
          lt::load(text);
          exit(0);
        },
        testing::ExitedWithCode(0), "");
    const std::string last = strformat(c.fmt, c.limit);
    // One more line ends the run. The error must quote that line with its newline replaced by a
    // blank. On failure only the last 300 characters of stderr are printed.
    RunResult r = run_text(text + last);
    EXPECT_EQ(r.status, 1);
    const std::string line = last.substr(0, last.size() - 1) + " ";
    EXPECT_NE(r.err.find(error_text("input line '" + line + "':\n" + c.msg)), std::string::npos)
        << r.err.substr(r.err.size() > 300 ? r.err.size() - 300 : 0);
  }
}

TEST(Components, OpAmpLine) {
  testing::internal::CaptureStdout();
  const std::string err = lt::load_err(
      "op u1 ONEPOLE inp inm out\n"
      "op u2 onepole inm gnd out gbw=3M sr=2M\n"
      "op u3 ONEPOLE inp inm out2 word\n");
  fflush(stdout);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(circ.nop, 3);
  const opampentry &u1 = circ.oplist[0], &u2 = circ.oplist[1];
  EXPECT_STREQ(u1.type, "ONEPOLE");
  EXPECT_EQ(u1.nodep, 0);
  EXPECT_EQ(u1.nodem, 1);
  EXPECT_EQ(u1.nodeo, 2);
  EXPECT_EQ(u2.nodem, -1);
  EXPECT_EQ(u2.gbw, 3e6);
  EXPECT_EQ(u2.stat[OPV_GBW], OPSRC_OVERRIDE);
  EXPECT_EQ(u2.sr, 2e6);
  EXPECT_EQ(u1.gbw, 1e6);
  EXPECT_EQ(u1.stat[OPV_GBW], OPSRC_LIBRARY);
  EXPECT_EQ(circ.ncomp, 3);
  // Each op-amp takes one frequency-dependent variable. With no other components, both ncomp and
  // nfdep are 3.
  EXPECT_EQ(circ.nfdep, 3);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "** line 'op u3 ONEPOLE inp inm out2 word ' : 'word ' ignored\n");

  // A missing output node ends the run. The expected stderr starts with the parsed fields printed
  // before the error.
  RunResult r = run_text("op u1 ONEPOLE a b\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, lt::path_line() +
                       "nstring=4 nread=0\nname=|u1|\ntype=|ONEPOLE|\nnp=|a|\nnm=|b|\n" +
                       error_text("input line 'op u1 ONEPOLE a b ':\n expected 'op name type "
                                  "node+ node- nodeout'"));
}

}  // namespace
