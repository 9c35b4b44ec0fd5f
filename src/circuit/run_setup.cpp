// Run set-up: completes circ, root and kx after reading (counts, modes, result columns, scales,
// noise temperatures, the circuit matrix) and checks the nodes' connections. Reads in; writes the
// derived fields of the records.

#include "circuit/run_setup.h"

#include <sys/time.h>

#include <cassert>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "circuit/circuit_equations.h"
#include "circuit/fitted_output.h"
#include "circuit/sensitivities.h"
#include "circuit/sweep.h"
#include "core/messages.h"
#include "core/numbers.h"
#include "core/records.h"
#include "core/string_pool.h"


// Counts the columns of one output descriptor into circ.ncol and circ.otypecount.
// Resistor thermal noise: 4 k with k = 1.38066e-23 J/K; T = in.temperature + 273.16.
constexpr double FOURK = 5.52264e-23;

// Adds o's output types to circ.ncol and circ.otypecount; a count outside 0..MAXOTYPE is fatal
// with text `name`, a count of 0 warns with `what` and adds nothing.
static void count_columns(const outdesc &o, const char *name, const char *what) {
  if (o.notype > MAXOTYPE || o.notype < 0) fatal(name);
  if (o.notype == 0) {
    warning1("WARNING: %s: No output type specified", what);
    return;
  }
  circ.ncol += o.notype;
  for (int k = 0; k < o.notype; ++k) circ.otypecount[o.otype[k]]++;
}

// Set-up of a pole-zero or IIR run: forces IIR b0 to 1 and rndgenalias to one dB or abs output
// (warnings; b0 as a parameter is fatal); circ.ncol and otypecount from root.ot; the sensitivities.
static void setup_rootmode() {
  // b0 of an IIR filter is always 1
  if (circ.rmode == RM_IIR && root.nb > 0 && root.b[0] != 1) {
    warning1("IIR mode: b0 forced to 1 (was %g)", root.b[0]);
    root.b[0] = 1;
    if (root.bflag[0] & ABF_PARAM) fatal("IIR mode/fit: b0 is always 1, cannot be parameter");
  }
  // the aliasing noise generator has one output, dB or abs
  if (root.rndgen == RG_ALIAS) {
    if (root.ot.notype != 1) {
      root.ot.notype = 1;
      warning("only one output with rndgenalias");
    }
    if (root.ot.otype[0] != OT_DB && root.ot.otype[0] != OT_ABS) {
      root.ot.otype[0] = OT_ABS;
      warning("output 'abs' set with rndgenalias");
    }
  }
  circ.ncol = root.ot.notype + 1;
  for (int k = 0; k < root.ot.notype; ++k) circ.otypecount[root.ot.otype[k]]++;
  if (circ.nsens) setup_rsens();
}

void setup_terminal() {
  if (circ.ngnuterm == 0 && in.ngnuterm > 0) {
    circ.gnutermidx[0] = 0;
    const gnutermdef &t = in.gnuterm[0];
    if (t.file) {
      const char *suffix = t.suffix ? t.suffix : "";
      circ.gnutermfile[0] = pool_strdup(strformat("%s.%s", circ.basename, suffix).c_str());
      circ.gnutermfile2[0] = pool_strdup(strformat("%s@.%s", circ.basename, suffix).c_str());
    }
    circ.ngnuterm = 1;
  }
}

// The matrix size and the noise sources: circ.nnoisy and circ.nnoise (one more for the noise
// sum), the noise columns; the op-amp noise of an input at ground is off.
static void setup_noise_sources() {
  assert(circ.nfdep == circ.nc + circ.nl + circ.nop + 2 * circ.ntr);
  assert(circ.ncomp == circ.nr + circ.nfdep);
  circ.msize = circ.ncomp + circ.nnode + 1;
  assert(circ.nnoise == 0);
  assert(circ.nnoisy == 0);
  // noise sources
  for (int i = 0; i < circ.nr; ++i) {
    circ.nnoisy += circ.rlist[i].noisy;
    circ.nnoise += circ.rlist[i].noise;
  }
  for (int i = 0; i < circ.nop; ++i) {
    opampentry &op = circ.oplist[i];
    if (op.nodep == -1) op.noisy[1] = op.noise[1] = 0;
    if (op.nodem == -1) op.noisy[2] = op.noise[2] = 0;
    for (int k = 0; k < 3; ++k) {
      circ.nnoisy += op.noisy[k];
      circ.nnoise += op.noise[k];
    }
  }
  if (circ.noisesum) circ.nnoise++;
  circ.ncol = circ.nnoise + 1;
  if (circ.nnoise > 0 && circ.nnoisy == 0) fatal("No noisy components! (Try 'noisy all')");
  if (kx.minnoise && circ.nnoisy == 0) {
    warning("No noisy components! 'minnoise' disabled. (Try 'noisy all')");
    kx.minnoise = 0;
  }
  assert(circ.nnoisy >= circ.nnoise || (circ.nnoisy == circ.nnoise - 1 && circ.noisesum));
}

// The input mode (uinput or iinput) and the compute mode of the outputs asked for.
static void setup_modes() {
  // input mode
  circ.compmode = CM_NONE;
  if (circ.uinput != -2)
    circ.inputmode = CM_UINPUT;
  else if (circ.iinput != -2)
    circ.inputmode = CM_IINPUT;
  else
    fatal("either 'uinput' or 'iinput' must be given");
  // compute mode
  if (circ.nuout > 0 || circ.niout > 0 || circ.zin.index || circ.nopdiff > 0 || circ.maxinput)
    circ.compmode = circ.inputmode;
  if (circ.nopstab > 0) {
    if (circ.compmode != CM_NONE) fatal("modes TF and OPSTAB not allowed together");
    circ.compmode = CM_STAB;
  }
  if (circ.nnoise > 0) {
    if (circ.compmode != CM_NONE) fatal("mode NOISE only alone");
    circ.compmode = CM_NOISE;
  }
  if (circ.compmode == CM_NONE) fatal("no output mode");
  if (circ.impdefault &&
      (circ.compmode == CM_STAB || circ.compmode == CM_NOISE || circ.nmargin > 0))
    warning("The input impedance was not specified and set to 50 Ohm. Make sure this is what you want.");
}

// The result columns of every output, the maximal input's, and warnings on combinations of
// output types.
static void setup_columns() {
  // result columns
  for (int i = 0; i < circ.nuout; ++i) count_columns(circ.uout[i], "circ.uout[i].notype", "uoutput");
  for (int i = 0; i < circ.nop; ++i) {
    const opampentry &op = circ.oplist[i];
    if (op.opdiff.index) count_columns(op.opdiff, "circ.oplist[i].opdiff.notype", "opdiff");
    if (op.opstab.index) count_columns(op.opstab, "circ.oplist[i].opstab.notype", "opstab");
  }
  for (int i = 0; i < circ.niout; ++i) count_columns(circ.iout[i], "circ.iout[i].notype", "ioutput");
  if (circ.zin.index) count_columns(circ.zin, "circ.zin.notype", "zin");
  // maximal input
  if (circ.maxinput) {
    circ.ncol++;
    if (circ.otypecount[OT_DB] > 0)
      warning("'maxinput' is plotted as absolute value, makes not much sense with dB values");
    if (kx.mininput) {
      if (kx.mininputf1 < circ.fmin)
        warning("kx.mininputf1 < circ.fmin Note the NEW syntax: mininput fmin fmax value");
      if (kx.mininputf2 > circ.fmax)
        warning("kx.mininputf2 > circ.fmax Note the NEW syntax: mininput fmin fmax value");
    }
  }
  // type combinations
  const int *tc = circ.otypecount;
  if (tc[OT_DB] && (tc[OT_ABS] || tc[OT_RE] || tc[OT_IM]))
    warning("Plot of 'dB' together with 'Re', 'Im' or 'Abs' not recommended");
  if (tc[OT_DB] && (tc[OT_GDEL] || tc[OT_PDEL]))
    warning("Plot of 'dB' together with 'gdel' or 'pdel' not recommended");
  if (tc[OT_PDEL]) warning("*** phase delay not debugged, needs proper sign and phasetracking");
  if (tc[OT_GDEL] > 1) fatal("only one group delay supported at this time.");
  if (!circ.fit && kx.nparam > 0) warning("parameters specified, but no fit");
}

// The equations' scales and the output scales of voltages and currents.
static void setup_scales() {
  set_scales();
  if (circ.iinput == -2) {
    circ.uoutscale = 1;
    circ.ioutscale = circ.iscale;
  } else {
    circ.uoutscale = 1 / circ.iscale;
    circ.ioutscale = 1;
  }
}

// The noise scales (4kT and the units of the noise output or of the input it is referred to)
// and the scale of input-referred noise in a mininputnoise fit.
static void setup_noise_scales() {
  if (circ.nnoise > 0 || kx.minnoise) {
    // a voltage or a current: the input's when the noise is referred to it, else the noise point's
    const bool volts = circ.inputnoise ? circ.inputmode == CM_UINPUT : circ.noisemode == NM_NODE;
    const bool amps = circ.inputnoise ? circ.inputmode == CM_IINPUT : circ.noisemode == NM_CURRENT;
    const double fourkt = FOURK * (in.temperature + 273.16);
    if (volts) {
      circ.rnoisescale = fourkt;
      circ.unoisescale = 1;
      circ.inoisescale = 1 / (circ.iscale * circ.iscale);
    } else if (amps) {
      circ.rnoisescale = circ.iscale * circ.iscale * fourkt;
      circ.unoisescale = circ.iscale * circ.iscale;
      circ.inoisescale = 1;
    } else {
      fatal(circ.inputnoise ? "circ.inputmode" : "circ.noisemode");
    }
  }
  kx.datatfscale = 1;
  if (kx.mininputnoise) {
    if (circ.noisemode == NM_NODE && circ.inputmode == CM_IINPUT) kx.datatfscale = 1 / circ.iscale;
    if (circ.noisemode == NM_CURRENT && circ.inputmode == CM_UINPUT) kx.datatfscale = circ.iscale;
  }
}

// The circuit matrix, and the table of input gains of input-referred noise.
static void setup_matrix() {
  spa_create();
  spa_get();
  if (circ.nnoise > 0 && circ.inputnoise) {
    if (circ.uinput != -2 && circ.inode2 != -1)
      fatal("input-referred noise for floating voltage input currently not supported.\n"
            "Please report your need for it to the kex developers.");
    assert(refertf == nullptr);
    refertf = static_cast<double *>(calloc(circ.fsteps + 1, sizeof(double)));
    if (!refertf) fatal("malloc refertf");
  }
}

void setup_count() {
  setup_terminal();
  // frequency axis
  if (circ.ftype == AX_NONE && !circ.fit) fatal("missing 'freq' instruction");
  if (circ.rmode != RM_NONE) {
    setup_rootmode();
    return;
  }
  if (!circ.cmode) fatal("the input file holds neither a circuit nor a pole-zero model");
  setup_noise_sources();
  setup_modes();
  setup_columns();
  setup_scales();
  // sensitivities
  if (circ.nsens) {
    first_setup(1);
    setup_csens();
  }
  setup_noise_scales();
  setup_matrix();
}

void erc_check() {
  for (int i = 0; i < circ.nnode; ++i)
    if (circ.nodelist[i].ncurrent <= 1)
      warning1("** ERC Warning : node '%s' less than 2 currents", circ.nodelist[i].name);
}

