// The fitted output of a fit: chosen once from the output requests (first_setup) and evaluated
// per data frequency from the solved circuit matrix or, in pole-zero mode, from the model in root
// (first). Writes kx.functype, kx.ifit1, kx.ifit2, kx.iopfit and kx.ot; reads circ, root, the
// op-amp models and the solution.

#include "circuit/fitted_output.h"

#include <algorithm>
#include <cassert>
#include <cmath>

#include "circuit/circuit_equations.h"
#include "circuit/opamp_model.h"
#include "circuit/sweep.h"
#include "core/messages.h"
#include "core/names.h"
#include "core/numbers.h"
#include "core/records.h"
#include "input/reader.h"

using cplx = std::complex<double>;

// Current variable of op-amp i.
static int first_opvar(int i) { return circ.nc + circ.nl + 2 * circ.ntr + i; }

// A node's variable, -1 for ground.
static int first_nodevar(int node) { return node >= 0 ? circ.ncomp + node : -1; }

// The data carry a phase (reim, dbdeg, absdeg).
static bool first_complexdata() {
  return circ.fit && kx.filetype >= FT_REIM && kx.filetype <= FT_ABSDEG;
}

// Warns with text when announce is nonzero; otherwise does nothing.
static void first_say(int announce, const char *text) {
  if (announce) warning(text);
}

// Widens phasemin/phasemax by the phase of every data point in each phase type of kx.ot.
static void first_rootphase() {
  if (!first_complexdata()) return;
  for (int i = 0; i < kx.ndata; ++i) {
    const datapoint &d = kx.d[i];
    for (int k = 0; k < kx.ot.notype; ++k) {
      double v;
      switch (kx.ot.otype[k]) {
        case OT_DEG: v = std::atan2(d.im, d.re) * 57.29577951308232; break;
        case OT_DEGPOS: v = (double)phase_pos(d.re, d.im); break;
        case OT_DEGNEG: v = (double)phase_neg(d.re, d.im); break;
        default: continue;
      }
      if (v < phasemin) phasemin = v;
      if (v > phasemax) phasemax = v;
    }
  }
}

// A one-type magnitude descriptor without an output of its own.
static outdesc first_magdesc() {
  outdesc o{};
  o.index = -1;
  o.notype = 1;
  o.otype[0] = OT_ABS;
  return o;
}

// The first op-amp with an opdiff (stab false, FO_OPDIFF) or opstab (FO_OPSTAB) request: the
// difference of its input voltages.
static void first_opamp(int announce, bool stab) {
  for (int i = 0; i < circ.nop; ++i) {
    const opampentry &op = circ.oplist[i];
    const outdesc &o = stab ? op.opstab : op.opdiff;
    if (!o.index) continue;
    kx.functype = stab ? FO_OPSTAB : FO_OPDIFF;
    kx.iopfit = i;
    kx.ifit1 = first_nodevar(op.nodep);
    kx.ifit2 = first_nodevar(op.nodem);
    kx.ot = o;
    first_say(announce, strformat("Using for fit: %s %s", stab ? "opstab" : "opdiff", op.name).c_str());
    return;
  }
}

// Fitted output of a transfer run: the first uoutput, else ioutput, zin, maxinput, else opdiff.
// Writes kx.functype, ifit1, ifit2, iopfit (opdiff), kx.ot; maxinput with complex data is fatal.
static void first_tf(int announce) {
  if (circ.nuout > 0) {
    const outdesc &o = circ.uout[0];
    kx.functype = FO_UOUT;
    kx.ifit1 = first_nodevar(o.index);
    kx.ot = o;
    first_say(announce, strformat("Using for fit: uoutput %s",
                                  o.index >= 0 ? circ.nodelist[o.index].name : "GND").c_str());
    return;
  }
  if (circ.niout > 0) {
    const outdesc &o = circ.iout[0];
    kx.functype = FO_IOUT;
    kx.ifit1 = o.index;
    kx.ot = o;
    first_say(announce, strformat("Using for fit: ioutput %s", compnamelong(o.index)).c_str());
    return;
  }
  if (circ.zin.index) {
    kx.functype = FO_ZIN;
    kx.ifit1 = circ.ncomp + circ.nnode;
    kx.ifit2 = circ.ncomp + circ.inode;
    kx.ot = circ.zin;
    first_say(announce, "Using for fit: zin");
    return;
  }
  if (circ.maxinput) {
    kx.functype = FO_MAXINPUT;
    kx.ifit1 = kx.ifit2 = -1;
    kx.ot = first_magdesc();
    first_say(announce, "Using for fit: maxinput");
    if (first_complexdata()) fatal("No complex data allowed with 'maxinput' fitting");
    return;
  }
  first_opamp(announce, false);
}

// Fitted output of a noise run: the first noise source of a resistor, else of an op-amp
// (FO_NOISE), else the noise sum (FO_NOISESUM). Writes kx.ot, functype, iopfit, ifit1; complex
// data are fatal.
static void first_noise(int announce) {
  kx.ot = first_magdesc();
  if (first_complexdata()) fatal("No complex data allowed with 'noise' fitting");
  for (int i = 0; i < circ.nr; ++i) {
    if (!circ.rlist[i].noise) continue;
    kx.functype = FO_NOISE;
    first_say(announce, strformat("Using for fit: noise %s", ntform(NS_RES, i)).c_str());
    return;
  }
  for (int i = 0; i < circ.nop; ++i) {
    const opampentry &op = circ.oplist[i];
    for (int k = 0; k < 3; ++k) {  // op.noise[k] is source NS_OPU + k
      if (!op.noise[k]) continue;
      kx.functype = FO_NOISE;
      kx.iopfit = i;
      kx.ifit1 = k == 0 ? first_opvar(i) : first_nodevar(k == 1 ? op.nodep : op.nodem);
      first_say(announce, strformat("Using for fit: noise %s", ntform(NS_OPU + k, i)).c_str());
      return;
    }
  }
  if (circ.noisesum) {
    kx.functype = FO_NOISESUM;
    first_say(announce, "Using for fit: noise sum");
  }
}

void first_setup(int announce) {
  if (!circ.cmode) {
    kx.ot = root.ot;
    first_rootphase();
    return;
  }
  kx.functype = FO_NONE;
  kx.ifit1 = kx.ifit2 = -1;
  switch (circ.compmode) {
    case CM_UINPUT:
    case CM_IINPUT: first_tf(announce); break;
    case CM_STAB:
      assert(circ.nopstab);
      first_opamp(announce, true);
      break;
    case CM_NOISE: first_noise(announce); break;
    default: fatal("first_setup: No function found");
  }
}

double first_maxinput(double f, double r) {
  const int nop = circ.nop, ncomp = circ.ncomp;
  const double us = circ.uoutscale, is = circ.ioutscale;
  const double twopif = 2 * M_PI * f;
  double v = 9e99;
  for (int i = 0; i < nop; ++i) {
    const opampentry &op = circ.oplist[i];
    const double vo = us * std::abs(spa_xval(ncomp + op.nodeo));
    const double io = is * std::abs(spa_xval(first_opvar(i)));
    v = std::min(v, op.umax * r / vo);
    v = std::min(v, op.imax * r / io);
    v = std::min(v, op.sr * r / (twopif * vo));
  }
  return v;
}

// |y[k]|^2 of the transposed solution.
static inline double first_mag2(int k) { return std::norm(spa_xval(k)); }

// Noise density of the one chosen source (FO_NOISE).
static double first_onenoise(double f) {
  for (int i = 0; i < circ.nr; ++i) {
    const resistor &r = circ.rlist[i];
    if (r.noise) return std::sqrt(r.val * circ.rnoisescale * first_mag2(circ.nfdep + i));
  }
  const int iop = kx.iopfit;
  if (iop >= 0) {
    const opampentry &op = circ.oplist[iop];
    if (op.noise[0])
      return std::sqrt((double)op_unoise2(iop, f) * circ.unoisescale * first_mag2(kx.ifit1));
    if (op.noise[1] || op.noise[2])
      return std::sqrt((double)op_inoise2(iop, f) * circ.inoisescale * first_mag2(kx.ifit1));
  }
  fatal("no noise voltage computed in first_noise");
}

// x[a] - x[b] of the solution; an index of -1 (ground) gives 0.
static cplx first_diff(int a, int b) {
  cplx d(0, 0);
  if (a >= 0) d += spa_xval(a);
  if (b >= 0) d -= spa_xval(b);
  return d;
}

bool first_forward() {
  const int t = kx.functype;
  return t == FO_UOUT || t == FO_IOUT || t == FO_ZIN || t == FO_OPDIFF || t == FO_MAXINPUT ||
         t == FO_OPSTAB;
}

bool first_on_worker() {
  // FO_ZIN ends the run on a zero input current, FO_MAXINPUT on an unknown circ.maxinput
  const int t = kx.functype;
  return t == FO_UOUT || t == FO_IOUT || t == FO_OPDIFF || t == FO_OPSTAB;
}

void first_solved(double f, cplx *h) {
  assert(circ.cmode);
  const int ifit1 = kx.ifit1, ifit2 = kx.ifit2;
  switch (kx.functype) {
    case FO_UOUT: *h = spa_xval(ifit1) * circ.uoutscale; return;
    case FO_IOUT: *h = spa_xval(ifit1) * circ.ioutscale; return;
    case FO_ZIN: {
      cplx u = spa_xval(ifit2);
      if (circ.inode2 != -1) u -= spa_xval(circ.ncomp + circ.inode2);
      const cplx iin = spa_xval(ifit1);
      if (iin.real() == 0 && iin.imag() == 0) fatal("zin: input current is zero");
      *h = u / iin * circ.rscale;
      return;
    }
    case FO_OPDIFF: *h = first_diff(ifit1, ifit2) * circ.uoutscale; return;
    case FO_MAXINPUT: {
      double r;
      switch (circ.maxinput) {
        case MX_INPUT: r = 1; break;
        case MX_NODE: r = std::abs(spa_xval(circ.ncomp + circ.maxindex)) * circ.uoutscale; break;
        case MX_COMP: r = std::abs(spa_xval(circ.maxindex)) * circ.ioutscale; break;
        default: fatal("output_tf: circ.maxinput");
      }
      *h = first_maxinput(f, r);
      return;
    }
    case FO_OPSTAB: {
      assert(kx.iopfit >= 0 && kx.iopfit <= circ.nop);
      *h = opamp_gain(kx.iopfit, f) * first_diff(ifit1, ifit2);
      return;
    }
    default: fatal("kx.functype");
  }
}

void first(double f, cplx *h) {
  assert(circ.cmode);
  switch (kx.functype) {
    case FO_NOISE:
      spa_tsolve();
      *h = first_onenoise(f);
      return;
    case FO_NOISESUM:
      spa_tsolve();
      *h = std::sqrt(minnoise_sum(f));
      return;
    case FO_UOUT:
    case FO_IOUT:
    case FO_ZIN:
    case FO_OPDIFF:
    case FO_MAXINPUT:
    case FO_OPSTAB:
      spa_solve();
      first_solved(f, h);
      return;
    default: fatal("kx.functype");
  }
}

double minnoise_sum(double f) {
  const int nr = circ.nr, nop = circ.nop, nfdep = circ.nfdep, ncomp = circ.ncomp;
  double sum = 0;
  for (int i = 0; i < nr; ++i) {
    const resistor &r = circ.rlist[i];
    if (r.noisy) sum += r.val * circ.rnoisescale * std::norm(spa_xval(nfdep + i));
  }
  for (int i = 0; i < nop; ++i) {
    const opampentry &op = circ.oplist[i];
    if (op.noisy[0])
      sum += (double)op_unoise2(i, f) * circ.unoisescale *
             std::norm(spa_xval(circ.nc + circ.nl + 2 * circ.ntr + i));
    if (op.noisy[1])
      sum += (double)op_inoise2(i, f) * circ.inoisescale * std::norm(spa_xval(ncomp + op.nodep));
    if (op.noisy[2])
      sum += (double)op_inoise2(i, f) * circ.inoisescale * std::norm(spa_xval(ncomp + op.nodem));
  }
  return sum;
}

