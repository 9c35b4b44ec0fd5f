// Sensitivities by central differences: the list of perturbed values (built once by the set-up),
// the step of every sweep point (two refills, refactors and evaluations of `first` per entry)
// and the sorted report in the run messages.
// Reads circ, root, in and refertf; writes circ.sensp, circ.nsens, the perturbed values (restored
// after each entry) and the report into msgtmp.

#include "circuit/sensitivities.h"

#include <strings.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "circuit/circuit_equations.h"
#include "circuit/fitted_output.h"
#include "circuit/sweep.h"
#include "core/messages.h"
#include "core/numbers.h"
#include "core/records.h"
#include "core/string_pool.h"

using cplx = std::complex<double>;

// Saved values of an entry that perturbs every op-amp at once: circ.nop doubles, allocated by
// setup_csens under 'sens sameop' (null otherwise), valid during one entry of sens_step.
static double *pnsave = nullptr;

// Codes of the op-amp values that can be perturbed: the model values of OPV_, then the
// frequency and Q of a pole or zero.
enum { SOP_POLEF = OPV_COUNT, SOP_POLEQ, SOP_ZEROF, SOP_ZEROQ };

// The list under construction: counts only while `list` is null, else fills list[ns].
struct sens_builder {
  sens_entry *list;
  int ns;
};

// |z|^2 as re^2 + im^2.
static inline double sens_mag2(cplx z) { return z.real() * z.real() + z.imag() * z.imag(); }

// ---- the list ---------------------------------------------------------------------------------

// The address of value `what` (pole or zero k for the SOP_ codes) of op-amp op.
static double *sens_opvalue(opampentry &op, int what, int k) {
  switch (what) {
    case OPV_A0: return &op.a0;
    case OPV_GBW: return &op.gbw;
    case OPV_DELAY: return &op.delay;
    case OPV_UMAX: return &op.umax;
    case OPV_IMAX: return &op.imax;
    case OPV_SR: return &op.sr;
    case OPV_UN: return &op.un;
    case OPV_UC: return &op.uc;
    case OPV_IN: return &op.in;
    case OPV_IC: return &op.ic;
    case SOP_POLEF: return &op.pole[k].f;
    case SOP_POLEQ: return &op.pole[k].q;
    case SOP_ZEROF: return &op.zero[k].f;
    case SOP_ZEROQ: return &op.zero[k].q;
    default: assert(!"sens_opvalue: value code"); return nullptr;
  }
}

// A plain entry: one value.
static void sens_add(sens_builder &b, const std::string &name, double *value) {
  if (b.list) {
    sens_entry &e = b.list[b.ns];
    e.name = pool_strdup(name.c_str());
    e.nptr = 0;
    e.ptr = value;
  }
  ++b.ns;
}

// An entry of op-amp value `what` (pole or zero k): of op-amp iop, or with iop -1 of every
// op-amp together (circ.nop pointers).
static void sens_add_op(sens_builder &b, const std::string &name, int iop, int what, int k) {
  if (iop >= 0) {
    sens_add(b, name, sens_opvalue(circ.oplist[iop], what, k));
    return;
  }
  if (b.list) {
    const int nop = circ.nop;
    double **p = static_cast<double **>(malloc(nop * sizeof(double *)));
    if (!p) fatal("malloc circ.sensp[ns].ptr");
    for (int i = 0; i < nop; ++i) p[i] = sens_opvalue(circ.oplist[i], what, k);
    sens_entry &e = b.list[b.ns];
    e.name = pool_strdup(name.c_str());
    e.nptr = nop;
    e.ptr = p;
  }
  ++b.ns;
}

// The model values of op-amp iop under the prefix `pre` ("name" or "allop" with iop -1, which
// takes the first op-amp's poles and zeros as those of every one).
static void sens_add_opamp(sens_builder &b, const char *pre, int iop) {
  const opampentry &op = circ.oplist[iop >= 0 ? iop : 0];
  sens_add_op(b, strformat("%s:a0", pre), iop, OPV_A0, 0);
  sens_add_op(b, strformat("%s:gbw", pre), iop, OPV_GBW, 0);
  sens_add_op(b, strformat("%s:delay", pre), iop, OPV_DELAY, 0);
  for (int k = 0; k < op.npole; ++k) {
    sens_add_op(b, strformat("%s:pole%d:f", pre, k), iop, SOP_POLEF, k);
    if (op.pole[k].d == PZ_COMPLEX)
      sens_add_op(b, strformat("%s:pole%d:q", pre, k), iop, SOP_POLEQ, k);
  }
  for (int k = 0; k < op.nzero; ++k) {
    sens_add_op(b, strformat("%s:zero%d:f", pre, k), iop, SOP_ZEROF, k);
    if (op.zero[k].d == PZ_COMPLEX)
      sens_add_op(b, strformat("%s:zero%d:q", pre, k), iop, SOP_ZEROQ, k);
  }
  if (circ.maxinput) {
    sens_add_op(b, strformat("%s:umax", pre), iop, OPV_UMAX, 0);
    sens_add_op(b, strformat("%s:imax", pre), iop, OPV_IMAX, 0);
    sens_add_op(b, strformat("%s:sr", pre), iop, OPV_SR, 0);
  }
  if (circ.compmode == CM_NOISE) {
    sens_add_op(b, strformat("%s:un", pre), iop, OPV_UN, 0);
    sens_add_op(b, strformat("%s:uc", pre), iop, OPV_UC, 0);
    sens_add_op(b, strformat("%s:in", pre), iop, OPV_IN, 0);
    sens_add_op(b, strformat("%s:ic", pre), iop, OPV_IC, 0);
  }
}

// Every entry of circuit mode, in report order.
static void sens_build_circuit(sens_builder &b) {
  // component values
  for (int i = 0; i < circ.nr; ++i) sens_add(b, circ.rlist[i].name, &circ.rlist[i].val);
  for (int i = 0; i < circ.nc; ++i) sens_add(b, circ.clist[i].name, &circ.clist[i].val);
  for (int i = 0; i < circ.nl; ++i) sens_add(b, circ.llist[i].name, &circ.llist[i].val);
  for (int i = 0; i < circ.nm; ++i) sens_add(b, circ.mlist[i].name, &circ.mlist[i].value);
  // transmission lines
  for (int i = 0; i < circ.ntr; ++i) {
    tline &t = circ.trlist[i];
    sens_add(b, strformat("%s:len", t.name), &t.len);
    sens_add(b, strformat("%s:z0", t.name), &t.z0);
    sens_add(b, strformat("%s:c", t.name), &t.c);
    sens_add(b, strformat("%s:r", t.name), &t.r);
    sens_add(b, strformat("%s:g", t.name), &t.g);
    sens_add(b, strformat("%s:fg", t.name), &t.fg);
  }
  // the source impedance, where the input is one
  if (circ.compmode == CM_STAB || circ.compmode == CM_NOISE) sens_add(b, "zin", &circ.impedance);
  // every op-amp on its own
  if (circ.sensallop)
    for (int i = 0; i < circ.nop; ++i) sens_add_opamp(b, circ.oplist[i].name, i);
  // all op-amps together
  if (circ.senssameop && circ.nop > 0) sens_add_opamp(b, "allop", -1);
}

// Under 'sens sameop' every op-amp has the first one's type and numbers of poles and zeros.
static void sens_check_sameop() {
  const opampentry &op0 = circ.oplist[0];
  for (int i = 1; i < circ.nop; ++i) {
    const opampentry &op = circ.oplist[i];
    if (strcasecmp(op.type, op0.type) != 0 || op.npole != op0.npole || op.nzero != op0.nzero)
      fatal("All op-amps must be the same type with 'sens sameop'");
  }
}

// Allocates circ.sensp for circ.nsens entries, fills it by `build` and starts every sum. With
// nothing to perturb it warns and sets circ.nsens to 0: the run goes on without the report.
static void sens_make_list(void (*build)(sens_builder &)) {
  sens_builder count = {nullptr, 0};
  build(count);
  circ.nsens = count.ns;
  if (circ.nsens == 0) {
    warning("'sens': no value to perturb, no sensitivity report");
    return;
  }
  circ.sensp = static_cast<sens_entry *>(calloc(circ.nsens, sizeof(sens_entry)));
  if (!circ.sensp) fatal("memory allocation for 'sensp' failed.");
  sens_builder b = {circ.sensp, 0};
  build(b);
  const int ns = b.ns;
  assert(ns == circ.nsens);
  for (int i = 0; i < ns; ++i) {
    sens_entry &e = circ.sensp[i];
    e.abs_rms = e.rel_rms = 0;
    e.abs_max = e.rel_max = -1;
    e.abs_fmax = e.rel_fmax = 0;
    e.last = 0;
  }
}

void setup_csens() {
  if (circ.senssameop && circ.nop > 0) {
    sens_check_sameop();
    pnsave = static_cast<double *>(malloc(circ.nop * sizeof(double)));
    if (!pnsave) fatal("memory allocation for 'pnsave' failed.");
  }
  sens_make_list(sens_build_circuit);
  if (circ.nsens == 0) return;
  // the step evaluates exactly one output, the one whose value is the point's reference
  switch (circ.compmode) {
    case CM_UINPUT:
    case CM_IINPUT: {
      const int n = circ.nuout + circ.niout + (circ.zin.index ? 1 : 0) + circ.nopdiff +
                    (circ.maxinput ? 1 : 0);
      if (n != 1) fatal("only ONE computed output allowed for sensitivity calculations");
      break;
    }
    case CM_STAB:
      if (circ.nopstab > 1) fatal("only ONE computed output allowed for sensitivity calculations");
      break;
    case CM_NOISE:
      if (circ.nnoise >= 2) fatal("only ONE computed output allowed for sensitivity calculations");
      break;
    default: fatal("circ.compmode");
  }
}

// Every entry of pole-zero mode.
static void sens_build_root(sens_builder &b) {
  if (root.factorset) sens_add(b, "factor", &root.factor);
  if (root.ffactorset) sens_add(b, "ffactor", &root.ffactor);
  if (root.delayset) sens_add(b, "delay", &root.delay);
  for (int k = 0; k < root.npole; ++k) {
    sens_add(b, strformat("pole%d:f", k), &root.pole[k].f);
    if (root.pole[k].d == PZ_COMPLEX) sens_add(b, strformat("pole%d:q", k), &root.pole[k].q);
  }
  for (int k = 0; k < root.nzero; ++k) {
    sens_add(b, strformat("zero%d:f", k), &root.zero[k].f);
    if (root.zero[k].d == PZ_COMPLEX) sens_add(b, strformat("zero%d:q", k), &root.zero[k].q);
  }
  for (int k = 0; k < root.na; ++k) sens_add(b, strformat("a%d", k), &root.a[k]);
  for (int k = circ.rmode == RM_IIR ? 1 : 0; k < root.nb; ++k)  // b0 of an IIR filter is fixed
    sens_add(b, strformat("b%d", k), &root.b[k]);
}

void setup_rsens() {
  warning("'sens': sensitivities are computed in circuit mode only: a pole-zero or IIR model gets "
          "no sensitivity report");
  sens_make_list(sens_build_root);
}

// ---- the step of a point ----------------------------------------------------------------------

// Sets the value(s) of e to the saved value(s) times fac; `saved` is the single saved value,
// pnsave holds them for an entry of several.
static inline void sens_set(const sens_entry &e, double saved, double fac) {
  if (e.nptr == 0) {
    *static_cast<double *>(e.ptr) = saved * fac;
  } else {
    double **p = static_cast<double **>(e.ptr);
    for (int i = 0; i < e.nptr; ++i) *p[i] = pnsave[i] * fac;
  }
}

// The output at f with the values as they stand: refill, refactor in the kept order, evaluate.
static inline cplx sens_eval(double f, int mode, int iop) {
  spa_fill(mode, f, iop);
  spa_fact();
  cplx y;
  first(f, &y);
  return y;
}

// Hot: per point. Allocates nothing; only the near-zero warning formats text.
void sens_step(double f, int j, cplx x0, int mode, int iop) {
  const int ns = circ.nsens;
  const double eps = in.sens_eps, small = in.eqsmall;
  const bool noise = mode == CM_NOISE;
  const double refer = noise && circ.inputnoise ? std::sqrt(refertf[j]) : 1.0;
  // the table's voltage and current outputs and zin carry the circuit factor; so does x0
  const int kind = kx.functype;
  const double factor = (mode == CM_UINPUT || mode == CM_IINPUT) && kind >= 1 && kind <= 3
                            ? circ.factorsign * circ.factor
                            : 1.0;
  const bool x0small = noise ? std::fabs(x0.real()) <= small
                             : std::fabs(x0.real()) <= small && std::fabs(x0.imag()) <= small;
  for (int i = 0; i < ns; ++i) {
    sens_entry &e = circ.sensp[i];
    // save
    double saved = 0;
    if (e.nptr == 0) {
      saved = *static_cast<double *>(e.ptr);
    } else {
      double **p = static_cast<double **>(e.ptr);
      for (int k = 0; k < e.nptr; ++k) pnsave[k] = *p[k];
    }
    // up and down
    sens_set(e, saved, 1 + eps);
    const cplx yp = sens_eval(f, mode, iop);
    sens_set(e, saved, 1 - eps);
    const cplx ym = sens_eval(f, mode, iop);
    // restore
    sens_set(e, saved, 1);  // saved x 1 is the saved value exactly
    // absolute and relative sensitivity
    cplx a, r;
    if (noise) {
      a = (yp.real() - ym.real()) / (2 * eps) / refer;
      r = x0small ? a : a.real() / x0.real();
    } else {
      a = factor * (yp - ym) / (2 * eps);
      r = x0small ? a : a / x0;
    }
    if (x0small) {
      char text[512];
      snprintf(text, sizeof text, "Division by near zero at f=%s, relative sensitivity invalid",
               fform(f));
      warning(text);
    }
    // sums
    e.last = a.real();
    const double a2 = sens_mag2(a), r2 = sens_mag2(r);
    e.abs_rms += a2;
    if (a2 > e.abs_max) {
      e.abs_max = a2;
      e.abs_fmax = f;
    }
    e.rel_rms += r2;
    if (r2 > e.rel_max) {
      e.rel_max = r2;
      e.rel_fmax = f;
    }
  }
  // the matrix holds perturbed values: the sweep's next point must refill it
  spa_invalidate();
}

// ---- the report -------------------------------------------------------------------------------

// The sort key of e by circ.senssort; another order is fatal.
static double sens_key(const sens_entry &e) {
  switch (circ.senssort) {
    case SS_ABS: return e.abs_rms;
    case SS_ABSMAX: return e.abs_max;
    case SS_REL: return e.rel_rms;
    case SS_RELMAX: return e.rel_max;
    case SS_REAL: return std::fabs(e.last);
    default: fatal("senscomp:sensrel");
  }
}

// a comes before b: larger keys first (the sort is stable, so equal keys keep list order).
static bool senscomp(const sens_entry &a, const sens_entry &b) { return sens_key(a) > sens_key(b); }

// Length of v printed by "%#.5g".
static int sens_glen(double v) { return snprintf(nullptr, 0, "%#.5g", v); }

void print_sens() {
  const int ns = circ.nsens;
  sens_entry *list = circ.sensp;
  FILE *fp = msgtmp;
  assert(fp != nullptr);
  // rms and maxima
  const double npoints = circ.fsteps + 1;
  for (int i = 0; i < ns; ++i) {
    sens_entry &e = list[i];
    e.abs_rms = std::sqrt(e.abs_rms / npoints);
    e.abs_max = std::sqrt(e.abs_max);
    e.rel_rms = std::sqrt(e.rel_rms / npoints);
    e.rel_max = std::sqrt(e.rel_max);
  }
  std::stable_sort(list, list + ns, senscomp);
  // the real part at the highest frequency
  const int order = circ.senssort;
  if (order == SS_REAL) {
    fprintf(fp, "\nSensitivity Analysis at highest frequency %s:\n", fform(circ.fmax));
    for (int i = 0; i < ns; ++i) fprintf(fp, "%s %5g\n", list[i].name, list[i].last);
    return;
  }
  // the table: widths from the texts of every entry
  std::vector<const char *> fabs_text(ns), frel_text(ns);
  int w[7] = {4, 7, 7, 2, 7, 7, 2};
  for (int i = 0; i < ns; ++i) {
    const sens_entry &e = list[i];
    fabs_text[i] = fform(e.abs_fmax);
    frel_text[i] = fform(e.rel_fmax);
    w[0] = std::max(w[0], (int)strlen(e.name));
    w[1] = std::max(w[1], sens_glen(e.abs_rms));
    w[2] = std::max(w[2], sens_glen(e.abs_max));
    w[3] = std::max(w[3], (int)strlen(fabs_text[i]));
    w[4] = std::max(w[4], sens_glen(e.rel_rms));
    w[5] = std::max(w[5], sens_glen(e.rel_max));
    w[6] = std::max(w[6], (int)strlen(frel_text[i]));
  }
  fprintf(fp, "\nSensitivity Analysis:\n");
  fprintf(fp, "%-*s %-*s %-*s %-*s %-*s %-*s %-*s\n", w[0], "Name", w[1],
          order == SS_ABS ? "ABS_RMS" : "Abs_rms", w[2], order == SS_ABSMAX ? "ABS_MAX" : "Abs_max",
          w[3], "at", w[4], order == SS_REL ? "REL_RMS" : "Rel_rms", w[5],
          order == SS_RELMAX ? "REL_MAX" : "Rel_max", w[6],
          "at");
  for (int i = 0; i < ns; ++i) {
    const sens_entry &e = list[i];
    fprintf(fp, "%-*s %-#*.5g %-#*.5g %*s %-#*.5g %-#*.5g %*s\n", w[0], e.name, w[1], e.abs_rms,
            w[2], e.abs_max, w[3], fabs_text[i], w[4], e.rel_rms, w[5], e.rel_max, w[6],
            frel_text[i]);
  }
}
