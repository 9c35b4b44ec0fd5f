// Listing of the parsed model into the run's temporary file: components, nodes, axis and
// scales, noise set-up, inputs and outputs, fit settings and plot terminals of a circuit, or
// the pole-zero model with its multiplied-out polynomials. Only reads circ, root, kx, in and
// runseed; every value goes through the value formatters of core/numbers.

#include "report/model_listing.h"

#include <cassert>
#include <cmath>

#include "core/messages.h"
#include "core/names.h"
#include "core/numbers.h"
#include "core/records.h"
#include "core/run_info.h"
#include "input/opamp_library.h"
#include "rootmode/pole_zero_model.h"

// Plural ending of a count: "" for exactly one, else "s".
static const char *dump_plural(int n) { return n == 1 ? "" : "s"; }

// Each code in od->otype[0 .. notype-1] is range-checked before it indexes the nine-word table, so
// code t prints words[t-1]; for example, codes {1, 2} print " dB Degrees". The words come out in
// the descriptor's order, and no line end is added, so the caller ends the line.
void dumpotypes(const outdesc *od, FILE *fp) {
  static const char *const words[] = {" dB",   " Degrees", " Degrees(>0)", " Degrees(<0)", " Real",
                                      " Imag", " Abs",     " phase delay", " group delay"};
  for (int k = 0; k < od->notype; ++k) {
    const int t = od->otype[k];
    if (t < 1 || t > 9) fatal("otypename");
    fputs(words[t - 1], fp);
  }
}

// ---- circuit components and nodes -------------------------------------------------------------

// Every component of circ by kind into fp (index, name, value, nodes; op-amps with the origin of
// each model value, poles and zeros), then the nodes.
static void dump_components(FILE *fp) {
  // The counts are read once. Any kind with a count of zero or less prints neither a header nor
  // rows.
  const int nc = circ.nc, nl = circ.nl, nm = circ.nm, ntr = circ.ntr, nop = circ.nop,
            nr = circ.nr;
  if (nc > 0) {
    // dump_plural gives "1 capacitor:" but "2 capacitors:"; the same pattern heads each kind
    // below.
    fprintf(fp, "%d capacitor%s:\n", nc, dump_plural(nc));
    for (int i = 0; i < nc; ++i) {
      const capacitor &c = circ.clist[i];
      // Without the C0805 flag an empty string is printed, so the row ends in a blank.
      fprintf(fp, "  %d %s %s %s %s %s\n", i, c.name, cform(c.val), nodeprint(c.node1),
              nodeprint(c.node2), c.c0805 ? "C0805" : "");
    }
  }
  if (nl > 0) {
    fprintf(fp, "%d coil%s:\n", nl, dump_plural(nl));
    for (int i = 0; i < nl; ++i) {
      const coil &l = circ.llist[i];
      fprintf(fp, "  %d %s %s %s %s\n", i, l.name, lform(l.val), nodeprint(l.node1),
              nodeprint(l.node2));
    }
  }
  if (nm > 0) {
    fprintf(fp, "%d mutual inductance%s:\n", nm, dump_plural(nm));
    for (int i = 0; i < nm; ++i) {
      const mutual &m = circ.mlist[i];
      // A mutual inductance names its two coils through coil1 and coil2, which are used as indices
      // into circ.llist; they must be valid coil indices.
      fprintf(fp, "  %d %s %s %s %s\n", i, m.name, numform4(m.value), circ.llist[m.coil1].name,
              circ.llist[m.coil2].name);
    }
  }
  if (ntr > 0) {
    fprintf(fp, "%d transmission line%s:\n", ntr, dump_plural(ntr));
    for (int i = 0; i < ntr; ++i) {
      const tline &t = circ.trlist[i];
      // A transmission line has four nodes, printed in node[0] .. node[3] order after its
      // per-length values.
      fprintf(fp, "  %d %s len=%s z0=%s c=%s r=%s g=%s fg=%s %s %s %s %s\n", i, t.name,
              lenform(t.len), rform(t.z0), cpmform(t.c), rpmform(t.r), gpmform(t.g), fform(t.fg),
              nodeprint(t.node[0]), nodeprint(t.node[1]), nodeprint(t.node[2]),
              nodeprint(t.node[3]));
    }
  }
  if (nop > 0) {
    fprintf(fp, "%d op-amp%s:\n", nop, dump_plural(nop));
    for (int i = 0; i < nop; ++i) {
      const opampentry &op = circ.oplist[i];
      const int *st = op.stat;
      // Each model value is followed by op_srcname of its own stat entry, picked by the OPV_
      // constant, so every value shows where it came from. The record spans three lines, each
      // continuation indented by seven blanks.
      fprintf(fp,
              "  %d %s %s '+'=%s '-'=%s 'out'=%s a0=%s%sgbw=%s%s\n       un=%s%suc=%s%sin=%s%sic=%s%s\n"
              "       umax=%s%simax=%s%ssr=%s%sdelay=%s%s\n",
              i, op.name, op.type, nodeprint(op.nodep), nodeprint(op.nodem), nodeprint(op.nodeo),
              numform4(op.a0), op_srcname(st[OPV_A0]), fform(op.gbw), op_srcname(st[OPV_GBW]),
              unoiseform(op.un), op_srcname(st[OPV_UN]), fform(op.uc), op_srcname(st[OPV_UC]),
              inoiseform(op.in), op_srcname(st[OPV_IN]), fform(op.ic), op_srcname(st[OPV_IC]),
              uform(op.umax), op_srcname(st[OPV_UMAX]), iform(op.imax), op_srcname(st[OPV_IMAX]),
              srform(op.sr), op_srcname(st[OPV_SR]), tform(op.delay), op_srcname(st[OPV_DELAY]));
      // the poles and zeros share one line
      for (int k = 0; k < op.npole; ++k)
        fprintf(fp, "       pole at %s%s", pzform(&op.pole[k]), op_srcname(op.polestat[k]));
      // Zeros continue the pole line, since neither loop writes a line end.
      for (int k = 0; k < op.nzero; ++k)
        fprintf(fp, "       zero at %s%s", pzform(&op.zero[k]), op_srcname(op.zerostat[k]));
      // The shared pole/zero line is closed only when something was printed, so an op-amp without
      // poles or zeros adds no empty line.
      if (op.npole + op.nzero > 0) fputs("\n", fp);
    }
  }
  if (nr > 0) {
    fprintf(fp, "%d resistor%s:\n", nr, dump_plural(nr));
    for (int i = 0; i < nr; ++i) {
      const resistor &r = circ.rlist[i];
      fprintf(fp, "  %d %s %s %s %s\n", i, r.name, rform(r.val), nodeprint(r.node1),
              nodeprint(r.node2));
    }
  }
  // Nodes are listed in every circuit listing, even with a count of zero; this header does not use
  // dump_plural.
  const int nnode = circ.nnode;
  fprintf(fp, "%d nodes:\n", nnode);
  for (int i = 0; i < nnode; ++i) fprintf(fp, "  %d %s\n", i, circ.nodelist[i].name);
}

// ---- frequency axis and scales ----------------------------------------------------------------

// The frequency axis into fp (a warning line when there is none); in circuit mode the scales.
static void dump_freq(FILE *fp) {
  // Only AX_LIN and AX_LOG describe an axis. Any other ftype gives a warning line rather than a
  // fatal stop.
  switch (circ.ftype) {
    case AX_LIN:
      fprintf(fp, "Linear frequency scale from %s to %s in %d steps.\n", fform(circ.fmin),
              fform(circ.fmax), circ.fsteps);
      break;
    case AX_LOG:
      fprintf(fp, "Logarithmic frequency scale from %s to %s in %d steps.\n", fform(circ.fmin),
              fform(circ.fmax), circ.fsteps);
      break;
    default: fputs("WARNING : No frequency given\n", fp);
  }
  // Outside circuit mode (the pole-zero listing also calls this) the axis is all that is written.
  if (!circ.cmode) return;
  fprintf(fp, "Resistor scale factor is %s\n", rform(circ.rscale));
  fprintf(fp, "Capacitor scale factor is %s\n", cform(circ.cscale));
  fprintf(fp, "Inductance scale factor is %s\n", lform(circ.lscale));
  // The voltage scale is always printed as the formatted value 1; no circ field is read for it.
  fprintf(fp, "Voltage scale factor is %s\n", uform(1));
  fprintf(fp, "Current scale factor is %s\n", iform(circ.iscale));
  fprintf(fp, "Frequency scale factor is %s\n", fform(circ.fscale));
}

// ---- noise set-up, inputs and outputs ---------------------------------------------------------

static const char *const dump_opsource[3] = {"U", "I+", "I-"};

// The noise set-up into fp: where noise is computed, the noisy sources, input referral; nothing
// without noise outputs or minnoise; an unknown circ.noisemode is fatal.
static void dump_noise_setup(FILE *fp) {
  // Both conditions must fail for the set-up to be skipped: noise outputs alone or minnoise alone
  // is enough to list it.
  if (circ.nnoise <= 0 && !kx.minnoise) return;
  switch (circ.noisemode) {
    case NM_NODE:
      fprintf(fp, "Noise is computed at node %s for (nnoise=%d, nnoisy=%d) :\n  ",
              nodeprint(circ.noisenode), circ.nnoise, circ.nnoisy);
      break;
    case NM_CURRENT:
      fprintf(fp, "Noise is computed through component %s for (nnoise=%d, nnoisy=%d) :\n  ",
              compnamelong(circ.noisecomp), circ.nnoise, circ.nnoisy);
      break;
    default: fatal("noisemode");
  }
  // The names of the noisy sources follow on the line the header left open, each with a trailing
  // blank.
  for (int i = 0; i < circ.nr; ++i)
    if (circ.rlist[i].noisy) fprintf(fp, "%s ", circ.rlist[i].name);
  // Each op-amp has three noise sources, k = 0, 1, 2, named by dump_opsource as U, I+ and I-; only
  // those whose noisy flag is set are named.
  for (int i = 0; i < circ.nop; ++i)
    for (int k = 0; k < 3; ++k)
      if (circ.oplist[i].noisy[k]) fprintf(fp, "%s(%s) ", circ.oplist[i].name, dump_opsource[k]);
  fputs("\n", fp);
  // The input kind is taken from circ.iinput: any value other than -2 gives "current", and -2
  // gives "voltage".
  if (circ.inputnoise || kx.mininputnoise)
    fprintf(fp, "Noise is INPUT-REFERRED to %s input at node %s.\n",
            circ.iinput != -2 ? "current" : "voltage", nodeprint(circ.inode));
}

// One line of op-amp outputs (opdiff or opstab): every op-amp whose descriptor is requested.
static void dump_opoutputs(FILE *fp, bool stab) {
  // Every requested op-amp is appended to one shared line, name first and then its output-type
  // words.
  for (int i = 0; i < circ.nop; ++i) {
    const opampentry &op = circ.oplist[i];
    const outdesc &od = stab ? op.opstab : op.opdiff;
    // Only a descriptor whose index is 1 is listed; other op-amps are skipped.
    if (od.index != 1) continue;
    fprintf(fp, "  %s", op.name);
    dumpotypes(&od, fp);
  }
  // The line is ended once, even when no op-amp matched.
  fputs("\n", fp);
}

// The input (kind, nodes, impedance, factor) and every output request of circ into fp; an
// unknown maxinput or noise mode is fatal.
static void dump_io(FILE *fp) {
  // input and its factor
  if (circ.uinput != -2) {
    // An inode2 other than -1 means the voltage input floats between two nodes. The -2 checks
    // before this branch give a voltage input precedence over a current input.
    if (circ.inode2 != -1)
      fprintf(fp, "Floating voltage input between nodes %s and %s, impedance %s\n",
              nodeprint(circ.inode), nodeprint(circ.inode2), rform(circ.impedance));
    else
      fprintf(fp, "Voltage input at node %s, impedance %s\n", nodeprint(circ.inode),
              rform(circ.impedance));
  } else if (circ.iinput != -2) {
    fprintf(fp, "Current input into node %s, impedance %s\n", nodeprint(circ.inode),
            rform(circ.impedance));
  }
  // The factor is the product of its sign and magnitude, so factorsign -1 with factor 1 gives -1,
  // which is printed; only an exact 1 is left out.
  const double factor = circ.factorsign * circ.factor;
  if (factor != 1) fprintf(fp, " ** input factor %s\n", numform4(factor));
  // voltage and current outputs
  if (circ.nuout > 0) {
    // This header always says "outputs" and does not use dump_plural.
    fprintf(fp, "OUTPUT %d voltage outputs:\n", circ.nuout);
    for (int i = 0; i < circ.nuout; ++i) {
      // For a voltage output, the descriptor's index field is the node being listed.
      fprintf(fp, "  %d node: %s", i, nodeprint(circ.uout[i].index));
      dumpotypes(&circ.uout[i], fp);
      fputs("\n", fp);
    }
  }
  if (circ.niout > 0) {
    fprintf(fp, "OUTPUT %d current output%s:\n", circ.niout, dump_plural(circ.niout));
    for (int i = 0; i < circ.niout; ++i) {
      // For a current output, the index field is the component, printed with its long name.
      fprintf(fp, "  %d %s", i, compnamelong(circ.iout[i].index));
      dumpotypes(&circ.iout[i], fp);
      fputs("\n", fp);
    }
  }
  // input impedance, maximal input
  if (circ.zin.index == 1) {
    fputs("OUTPUT input impedance Zin:", fp);
    dumpotypes(&circ.zin, fp);
    fputs("\n", fp);
  }
  // MX_NONE skips this block. Each known kind prints its own text, and any other value is fatal.
  if (circ.maxinput != MX_NONE) {
    switch (circ.maxinput) {
      case MX_INPUT: fputs("OUTPUT maximum input signal [absolute value]", fp); break;
      case MX_NODE:
        fprintf(fp, "OUTPUT maximum signal at node %s [absolute value]", nodeprint(circ.maxindex));
        break;
      case MX_COMP:
        fprintf(fp, "OUTPUT maximum current through %s [absolute value]", compname(circ.maxindex));
        break;
      default: fatal("dumpio: circ.maxinput");
    }
    fputs("\n", fp);
  }
  // op-amp outputs
  if (circ.nopdiff > 0) {
    fprintf(fp, "OUTPUT %d op-amp differential voltage%s:\n", circ.nopdiff,
            dump_plural(circ.nopdiff));
    dump_opoutputs(fp, false);
  }
  if (circ.nopstab > 0) {
    fprintf(fp, "OUTPUT %d op-amp stability function%s:\n", circ.nopstab, dump_plural(circ.nopstab));
    dump_opoutputs(fp, true);
  }
  // phase margins
  if (circ.nmargin > 0) {
    fprintf(fp, "EXTRA OUTPUT %d op-amp phase margin%s:\n", circ.nmargin, dump_plural(circ.nmargin));
    // imargin holds op-amp indices into circ.oplist; all the names share one line.
    for (int j = 0; j < circ.nmargin; ++j) fprintf(fp, "  %s", circ.oplist[circ.imargin[j]].name);
    fputs("\n", fp);
  }
  // noise outputs
  if (circ.nnoise > 0) {
    const int n = circ.nnoise;
    switch (circ.noisemode) {
      case NM_NODE:
        fprintf(fp, "OUTPUT %d noise voltage%s caused by:\n", n, dump_plural(n));
        break;
      case NM_CURRENT:
        fprintf(fp, "OUTPUT %d noise current%s caused by:\n", n, dump_plural(n));
        break;
      default: fatal("noisemode");
    }
    // Noise outputs use the noise flags, which are separate from the noisy flags listed in the
    // set-up.
    for (int i = 0; i < circ.nr; ++i)
      if (circ.rlist[i].noise) fprintf(fp, "%s ", circ.rlist[i].name);
    // Op-amp sources appear here by their number k (0 to 2), not by the U, I+, I- names.
    for (int i = 0; i < circ.nop; ++i)
      for (int k = 0; k < 3; ++k)
        if (circ.oplist[i].noise[k]) fprintf(fp, "%s(%d) ", circ.oplist[i].name, k);
    // "sum" is added when the summed noise is also an output.
    if (circ.noisesum) fputs("sum ", fp);
    fputs("\n", fp);
    if (circ.inputnoise) fputs(" Noise is REFERRED TO THE INPUT.\n", fp);
  }
}

// ---- fit ---------------------------------------------------------------------------------------

// Listing name of kx.filetype; fatal outside FT_REIM..FT_ABS.
static const char *dump_filetype() {
  switch (kx.filetype) {
    case FT_REIM: return "ReIm";
    case FT_DBDEG: return "dBDeg";
    case FT_ABSDEG: return "AbsDeg";
    case FT_DB: return "dB";
    case FT_ABS: return "Abs";
    default: fatal("kx.filetype");
  }
}

// Listing name of kx.fileweight; fatal outside FW_ABS..FW_SDEV.
static const char *dump_fileweight() {
  switch (kx.fileweight) {
    case FW_ABS: return "Absolute";
    case FW_REL: return "Relative";
    case FW_SEMI: return "Semi-relative";
    case FW_SDEV: return "Standard Deviation";
    default: fatal("kx.fileweight");
  }
}

// The fit set-up into fp when circ.fit: seed (runseed), data file, parameters with dependents,
// and the mininput, minnoise and minmargin constraints; an unknown kind is fatal.
static void dump_fit(FILE *fp) {
  // Without a fit, nothing of this section is written, not even the seed.
  if (!circ.fit) return;
  // seed and data
  fprintf(fp, "random seed=%lu\n", runseed);
  // Both names are looked up before anything is printed, so a bad code stops the run before the
  // FITTING header appears.
  const char *type = dump_filetype();
  const char *weight = dump_fileweight();
  fprintf(fp, "FITTING: Data File %s\n Data Type: %s Weighting: %s\n", kx.datafile, type, weight);
  fprintf(fp, " %d data points were read from file '%s'\n", kx.ndata, kx.datafile);
  // parameters and their dependents
  const int np = kx.nparam;
  // The header appears only when there are parameters; the loop then does nothing for zero.
  if (np > 0) fprintf(fp, "%d parameter%s:\n", np, dump_plural(np));
  for (int i = 0; i < np; ++i) {
    const fitparam &pa = kx.param[i];
    // The start value is read through pa.target, so it shows the target's value at the moment of
    // listing.
    fprintf(fp, " %d %s min=%s max=%s start=%s%s\n", i, pa.name, numform4(pa.min),
            numform4(pa.max), numform4(*pa.target), pa.lin ? " LINEAR" : "");
    for (int j = 0; j < pa.ndep; ++j) {
      // Each dependent is printed with its relation. For example, DEP_REVPROP with depfactor 2
      // prints "R2 = 2 / R1", and DEP_PROP prints "R2 = 2 * R1". Any other code is fatal.
      switch (pa.deptype[j]) {
        case DEP_SAME:
          fprintf(fp, "   dependent identical parameter %s = %s\n", pa.depname[j], pa.name);
          break;
        case DEP_PROP:
          fprintf(fp, "   dependent proportional parameter %s = %s * %s\n", pa.depname[j],
                  numform4(pa.depfactor[j]), pa.name);
          break;
        case DEP_REVPROP:
          fprintf(fp, "   dependent reverse proportional parameter %s = %s / %s\n", pa.depname[j],
                  numform4(pa.depfactor[j]), pa.name);
          break;
        default: fatal("pap->deptype[j]");
      }
    }
  }
  // input constraint; the minsignal forms leave their last line open
  switch (kx.mininput) {
    case MX_NONE: break;
    case MX_INPUT:
      fputs("Additional constraint ('mininput'):\n", fp);
      fprintf(fp, "  maxinput > %s for %s <= f <= %s\n", numform4(kx.mininputval),
              fform(kx.mininputf1), fform(kx.mininputf2));
      break;
    case MX_NODE:
      fputs("Additional constraint ('minsignal'):\n", fp);
      fprintf(fp, "  maxsignal > %s for %s <= f <= %s\n at node %s", numform4(kx.mininputval),
              fform(kx.mininputf1), fform(kx.mininputf2), nodeprint(kx.mininputidx));
      break;
    case MX_COMP:
      fputs("Additional constraint ('minsignal'):\n", fp);
      fprintf(fp, "  maxsignal > %s for %s <= f <= %s\n through component %s",
              numform4(kx.mininputval), fform(kx.mininputf1), fform(kx.mininputf2),
              compname(kx.mininputidx));
      break;
    default: fatal("dumpio: kx.mininput");
  }
  // noise constraint with its data points
  if (kx.minnoise) {
    // The noise mode picks the unit of the minnoise value: a voltage formatter for a node and a
    // current formatter for a component.
    switch (circ.noisemode) {
      case NM_NODE:
        fprintf(fp, "Additional noise optimization ('minnoise') at node %s, value %s:\n ",
                nodeprint(circ.noisenode), uform(kx.minnoiseval));
        break;
      case NM_CURRENT:
        fprintf(fp, "Additional noise optimization ('minnoise') through %s, value %s:\n ",
                compnamelong(circ.noisecomp), iform(kx.minnoiseval));
        break;
      default: fatal("noisemode");
    }
    fprintf(fp, "  for %s <= f <= %s\n", fform(kx.minnoisef1), fform(kx.minnoisef2));
    fputs(" index        frequency      bandwidth\n", fp);
    // Only data points with inminnoise set are listed. Their index is their position among all
    // ndata points, so the numbers can skip.
    for (int i = 0; i < kx.ndata; ++i) {
      const datapoint &d = kx.d[i];
      if (d.inminnoise) fprintf(fp, "  %4d %16s %16s\n", i, fform(d.f), fform(d.bw));
    }
  }
  // phase-margin constraint
  if (kx.nminmargin > 0) {
    fprintf(fp, "Additional constraint %d op-amp phase margin%s:\n", kx.nminmargin,
            dump_plural(kx.nminmargin));
    for (int j = 0; j < kx.nminmargin; ++j) fprintf(fp, "  %s", circ.oplist[kx.iminmargin[j]].name);
    // The minimum margin is printed with %g in degrees, not through a value formatter.
    fprintf(fp, "  Minimum Value %g degrees, multiple crossings %s\n", kx.minmargin,
            kx.minmarginmult ? "allowed" : "not allowed");
  }
}

// ---- plot terminals ----------------------------------------------------------------------------

// The selected gnuplot terminals into fp: kex.ini index, file flag, file names, commands.
static void dump_terminals(FILE *fp) {
  // Each selected terminal is looked up by gnutermidx in in.gnuterm, and that index is printed as
  // its kex.ini number.
  const int n = circ.ngnuterm;
  fprintf(fp, "%d GNUPLOT terminals:\n", n);
  for (int i = 0; i < n; ++i) {
    const int idx = circ.gnutermidx[i];
    const gnutermdef &t = in.gnuterm[idx];
    fprintf(fp, " no.%d (kex.ini no.%d) file=%d ", i, idx, t.file);
    if (t.file) {
      // Every terminal that writes a file must have both of its file names set here.
      assert(circ.gnutermfile[i] && circ.gnutermfile2[i]);
      fprintf(fp, " filenames='%s', '%s' \n", circ.gnutermfile[i], circ.gnutermfile2[i]);
    } else {
      fputs("\n", fp);
    }
    // The command text is printed without a line end of its own.
    if (t.commands) fprintf(fp, " command=%s", t.commands);
  }
}

// ---- pole-zero model ---------------------------------------------------------------------------

constexpr long double DUMP_INV2PI = 0.15915494309189533577L;  // 1/(2 pi)

// Lists of poles or zeros: by frequency, then as angular frequencies (see dump_roots_omega).
static void dump_roots_freq(FILE *fp, const pzentry *pz, int n, const char *word,
                            const char *kindmsg) {
  // A list with no entries prints no header.
  if (n <= 0) return;
  fprintf(fp, "%d %s%s:\n", n, word, dump_plural(n));
  for (int i = 0; i < n; ++i) {
    // The printed frequency carries the root's sign, so sign -1 with f = 1 kHz is shown as a
    // negative frequency.
    const char *f = fform(pz[i].sign * pz[i].f);
    switch (pz[i].d) {
      case PZ_REAL: fprintf(fp, "  %s%d real %s at f=%s\n", word, i, word, f); break;
      case PZ_COMPLEX:
        fprintf(fp, "  %s%d complex %s pair at f=%s Q=%g\n", word, i, word, f, pz[i].q);
        break;
      // A root that is neither real nor a complex pair is fatal, with the caller's message naming
      // the list.
      default: fatal(kindmsg);
    }
  }
}

// w = -2 pi sign f; a pair as w/(2Q) +- i sqrt(w^2 - (w/(2Q))^2), in extended precision, or,
// for Q < 0.5, as its two real roots w/(2Q) +- sqrt((w/(2Q))^2 - w^2).
static void dump_roots_omega(FILE *fp, const pzentry *pz, int n, const char *word,
                             const char *kindmsg) {
  // 2 pi is obtained by inverting the stored 1/(2 pi) in long double.
  const long double twopi = 1 / DUMP_INV2PI;
  for (int i = 0; i < n; ++i) {
    // For sign 1 and f = 1, w = -2 pi, about -6.2832. The minus sign puts roots of positive sign
    // on the negative real side.
    const long double w = -twopi * pz[i].sign * (long double)pz[i].f;
    switch (pz[i].d) {
      case PZ_REAL: fprintf(fp, "  %s%d real %s at omega=%.16g\n", word, i, word, (double)w); break;
      case PZ_COMPLEX: {
        const long double re = w / (2 * (long double)pz[i].q);
        // re^2 > w^2 means |2Q| < 1, an overdamped pair. For Q = 0.25, re = 2w and d = w*sqrt(3);
        // with w = -1 the two real roots are about -0.268 and -3.732.
        if (re * re > w * w) {
          const long double d = sqrtl(re * re - w * w);
          fprintf(fp, "  %s%d real %s at omega=%.16g\n", word, i, word, (double)(re + d));
          fprintf(fp, "  %s%d real %s at omega=%.16g\n", word, i, word, (double)(re - d));
          break;
        }
        // For Q = 1 and w = -1: re = -0.5 and im = sqrt(0.75), about 0.866. Both conjugates are
        // printed.
        const long double im = sqrtl(w * w - re * re);
        fprintf(fp, "  %s%d complex %s at omega=%.16g + i* %.16g\n", word, i, word, (double)re,
                (double)im);
        fprintf(fp, "  %s%d complex %s at omega=%.16g + i* %.16g\n", word, i, word, (double)re,
                (double)-im);
        break;
      }
      default: fatal(kindmsg);
    }
  }
}

// Root's model into fp: mode, output types, poles, zeros, coefficients, delay, factors and the
// multiplied-out polynomials; fatal unless circ.rmode is RM_POLEZERO or RM_IIR.
static void dump_root(FILE *fp) {
  // mode
  switch (circ.rmode) {
    case RM_POLEZERO: fputs("*** ROOT MODE ***\n", fp); break;
    case RM_IIR:
      fputs("*** IIR MODE (Calculating recursive digital filter) ***\n", fp);
      fprintf(fp, " sampling frequency = %s\n", fform(root.fsamp));
      break;
    default: fatal("dumproot");
  }
  // The IIR flag later adds the note on b[0] and the feedback note.
  const bool iir = circ.rmode == RM_IIR;
  // output types
  fputs("Output is:", fp);
  dumpotypes(&root.ot, fp);
  fputs("\n", fp);
  // poles and zeros
  dump_roots_freq(fp, root.pole, root.npole, "pole", "dumproot: pole type");
  dump_roots_freq(fp, root.zero, root.nzero, "zero", "dumproot: zero type");
  dump_roots_omega(fp, root.pole, root.npole, "pole", "dumproot: pole type");
  dump_roots_omega(fp, root.zero, root.nzero, "zero", "dumproot: zero type");
  // coefficients
  if (root.na > 0) {
    fprintf(fp, "%d numerator coefficient%s:\n", root.na, dump_plural(root.na));
    // Coefficients use numform rather than numform4, so they are printed with the full formatter.
    for (int i = 0; i < root.na; ++i) fprintf(fp, "  a[%d] = %s\n", i, numform(root.a[i]));
  }
  if (root.nb > 0) {
    fprintf(fp, "%d denominator coefficient%s:\n", root.nb, dump_plural(root.nb));
    for (int i = 0; i < root.nb; ++i)
      fprintf(fp, "  b[%d] = %s%s\n", i, numform(root.b[i]),
              iir && i == 0 ? " fixed at 1 for IIR filter" : "");
  }
  if (iir) fputs(" NOTE: these are denominator coefficients, invert in feedback adder\n", fp);
  // delay and factors
  const double factor = root.factorsign * root.factor;
  if (root.delay != 0) fprintf(fp, "delay time %s\n", tform(root.delay));
  // The signed overall factor is printed only when it differs from exactly 1.
  if (factor != 1) fprintf(fp, "overall factor %s\n", numform4(factor));
  if (root.ffactor != 1) fprintf(fp, "frequency factor %s\n", numform4(root.ffactor));
  // multiplied-out polynomials, the numerator with the signed factor
  pzpoly a, b;
  int na = 0, nb = 0;
  // A polynomial is built when there are roots or coefficients of that kind; otherwise its count
  // stays 0 and the dc-gain step below is skipped.
  if (root.nzero > 0 || root.na > 0) {
    na = zeroprod(a);
    fprintf(fp, "   Product of 'zero'es: numerator polynomial degree %d:\n", na - 1);
    for (int i = 0; i < na; ++i) {
      // Only the numerator is scaled by the signed factor, in long double, before it is printed; b
      // stays as poleprod returned it.
      a[i] *= (long double)root.factorsign * root.factor;
      fprintf(fp, "      a%d %30.20Lg\n", i, a[i]);
    }
  }
  if (root.npole > 0 || root.nb > 0) {
    nb = poleprod(b);
    fprintf(fp, "   Product of 'pole's: denominator polynomial degree %d:\n", nb - 1);
    for (int i = 0; i < nb; ++i) fprintf(fp, "      b%d %30.20Lg\n", i, b[i]);
  }
  // The step needs non-zero a[0] and b[0], since g divides by b[0] and is meant to remove a[0].
  // For a = {2, 1} and b = {4, 1, 1}: n = 3, a = {2, 1, 0}, g = 0.5, and the result is a' = {0,
  // 0.5, -0.5}.
  if (na > 0 && nb > 0 && a[0] != 0 && b[0] != 0) {
    const int n = na > nb ? na : nb;
    a.resize(n, 0.0L);  // entries beyond a count are 0
    b.resize(n, 0.0L);
    const long double g = a[0] / b[0];
    fprintf(fp, "   numerator polynomial with dc gain removed degree %d:\n", n - 1);
    for (int i = 0; i < n; ++i) fprintf(fp, "      a'%d %30.20Lg\n", i, a[i] - b[i] * g);
  }
}

// ---- the listing -------------------------------------------------------------------------------

void dumpall(FILE *fp) {
  // Circuit mode takes precedence over any root mode. Because circ.cmode is false in the second
  // branch, dump_freq there writes only the axis.
  if (circ.cmode) {
    dump_components(fp);
    dump_freq(fp);
    dump_noise_setup(fp);
    dump_io(fp);
    dump_fit(fp);
    dump_terminals(fp);
  } else if (circ.rmode != RM_NONE) {
    dump_root(fp);
    dump_freq(fp);
    dump_fit(fp);
  }
}
