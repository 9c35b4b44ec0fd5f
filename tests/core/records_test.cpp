// Tests of the run records: the starting values init_globals gives circ, root and kx, and the
// labels of limiting quantities, noise sources, poles and zeros.

#include "lang_util.h"
#include "core/numbers.h"
#include "core/random.h"
#include "core/records.h"

namespace {

// The fields main sets before init_globals are set by hand, a circuit is loaded to fill the
// records, and then init_globals must clear the run state while leaving those fields and the
// basename as they were.
TEST(Records, InitGlobalsGivesTheStartingValuesAndKeepsWhatMainSet) {
  // what main sets before init_globals
  circ.perl1 = 1;
  circ.noprogress = 1;
  circ.exp = 0;
  kx.dsa = 1;
  kx.cmdline = "\"kex t \"";
  // a run's worth of filled records
  lt::load(
      "r r1 1k a b\nop u1 ONEPOLE a b c\nuinput a\nuoutput a\nioutput r1\nzin\nmaxinput\n"
      "freq log 1 1k 10\ngnuterm png\n");
  // These assertions show that the load really filled the records, so the zeros checked below come
  // from init_globals and not from untouched globals.
  ASSERT_EQ(circ.nr, 1);
  ASSERT_EQ(circ.fsteps, 10);
  init_globals(5);

  EXPECT_EQ(circ.perl1, 1);
  EXPECT_EQ(circ.noprogress, 1);
  EXPECT_STREQ(circ.basename, "t");
  EXPECT_EQ(kx.dsa, 1);
  EXPECT_EQ(kx.cmdline, "\"kex t \"");
  EXPECT_EQ(in.ncomment, 0);

  EXPECT_EQ(circ.cmode, 0);
  EXPECT_EQ(circ.rmode, 0);
  EXPECT_EQ(circ.nr + circ.nc + circ.nl + circ.nm + circ.ntr + circ.nop, 0);
  EXPECT_EQ(circ.nnode, 0);
  EXPECT_EQ(circ.ncomp, 0);
  EXPECT_EQ(circ.nfdep, 0);
  EXPECT_EQ(nname, 0);
  EXPECT_EQ(circ.uinput, -2);
  EXPECT_EQ(circ.iinput, -2);
  EXPECT_EQ(circ.inode2, -1);
  EXPECT_EQ(circ.impdefault, 0);
  EXPECT_EQ(circ.factor, 1);
  EXPECT_EQ(circ.factorsign, 1);
  EXPECT_EQ(circ.fsteps, -1);
  EXPECT_EQ(circ.ftype, -1);
  EXPECT_EQ(circ.fsource, 0);
  EXPECT_EQ(circ.nuout + circ.niout + circ.nopdiff + circ.nopstab, 0);
  EXPECT_EQ(circ.zin.index, 0);
  EXPECT_EQ(circ.maxinput, 0);
  EXPECT_EQ(circ.noisenode, -2);
  EXPECT_EQ(circ.noisecomp, -2);
  EXPECT_EQ(circ.noisemode, 0);
  EXPECT_EQ(circ.compmode, -1);
  EXPECT_EQ(circ.inputmode, -1);
  EXPECT_EQ(circ.ngnuterm, 0);
  EXPECT_EQ(circ.fit + circ.nsens + circ.nmargin + circ.noisesum, 0);
  for (int c : circ.otypecount) EXPECT_EQ(c, 0);

  EXPECT_EQ(root.npole + root.nzero + root.na + root.nb, 0);
  EXPECT_EQ(root.factor, 1);
  EXPECT_EQ(root.factorsign, 1);
  EXPECT_EQ(root.ffactor, 1);
  EXPECT_EQ(root.fsamp, 1);
  EXPECT_EQ(root.delay, 0);
  EXPECT_EQ(root.iirstablim, 0.995);
  EXPECT_EQ(root.lastpole, -1);
  EXPECT_EQ(root.lastzero, -1);
  EXPECT_EQ(root.ot.notype, 2);
  EXPECT_EQ(root.ot.otype[0], OT_DB);
  EXPECT_EQ(root.ot.otype[1], OT_DEG);
  EXPECT_EQ(root.rndgen, 0);
  for (int i = 0; i < MAXAB; ++i) EXPECT_EQ(root.a[i] + root.b[i] + root.aflag[i] + root.bflag[i], 0);

  EXPECT_EQ(kx.nparam, 0);
  EXPECT_EQ(kx.ndata, 0);
  EXPECT_EQ(kx.minmargin, 15);
  EXPECT_EQ(kx.nminmargin, 0);
  EXPECT_EQ(kx.iopfit, -1);
  EXPECT_EQ(kx.mininput + kx.minnoise + kx.eagle + kx.hasminmax, 0);

  // The running extremes start inverted, with the maxima at -9e99 and the minima at 9e99.
  EXPECT_EQ(phasemax, -9e99);
  EXPECT_EQ(linmax, -9e99);
  EXPECT_EQ(phasemin, 9e99);
  EXPECT_EQ(linmin, 9e99);

  // the generator is seeded: the same seed gives the same draws
  const long double first = mt_uniform();
  // Calling init_globals again with the same argument restarts the generator, so the first draw
  // repeats.
  init_globals(5);
  EXPECT_EQ(mt_uniform(), first);
  // These globals are shared by every test in the process, so the flags main would set are cleared
  // again here.
  circ.perl1 = circ.noprogress = 0;
  kx.dsa = 0;
}

// Index 0 picks the first resistor (rfb) and the first op-amp (u7) of the loaded circuit.
TEST(Records, LabelsOfSourcesAndRoots) {
  lt::load("r rfb 10k a b\nop u7 ONEPOLE a b c\n");
  // Each label is computed when the array is built, after the load above.
  const struct {
    char *got;
    const char *want;
  } cases[] = {
      {itform(1, 0), "Umax(u7)"},
      {itform(2, 0), "Imax(u7)"},
      {itform(3, 0), "SR(u7)"},
      {ntform(1, 0), "R(rfb)"},
      {ntform(2, 0), "OP:U (u7)"},
      {ntform(3, 0), "OP:I+ (u7)"},
      {ntform(4, 0), "OP:I- (u7)"},
  };
  for (const auto &c : cases) EXPECT_STREQ(c.got, c.want);
  // A first field of 1 gives the real form and 2 gives the Q form, so 4700 becomes "4.7 kHz
  // (real)".
  pzentry real{1, 4700, 0, 0, 1}, pair{2, 2.5e6, 0.707, 0, 1};
  EXPECT_STREQ(pzform(&real), "4.7 kHz (real)");
  EXPECT_STREQ(pzform(&pair), "2.5 MHz (Q=0.707)");
  // A first field of 3 is neither form, so pzform exits with status 1 and names pzp->d.
  pzentry bad{3, 1, 1, 0, 1};
  EXPECT_EXIT(pzform(&bad), testing::ExitedWithCode(1), "Error: pzform pzp->d");
  // itform takes types 1 to 3 and ntform takes 1 to 4, so 4 and 0 fall outside their ranges and
  // each ends the process.
  EXPECT_EXIT(itform(4, 0), testing::ExitedWithCode(1), "Error: itform:type");
  EXPECT_EXIT(ntform(0, 0), testing::ExitedWithCode(1), "Error: ntform:type");
}

}  // namespace
