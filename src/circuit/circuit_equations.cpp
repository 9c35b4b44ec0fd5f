// Circuit equations: scales, the circuit matrix with a kept pointer to every element it will
// ever hold, the values at one frequency for each compute mode, the right-hand side, ordering,
// refactoring and the solves, and the debug dump of zero-step runs ("sparse.mat").
// Reads circ and in; writes the element pointers of the component records and circ's scales.
// Variables: component currents times circ.rscale, node voltages in volts, the input current.

#include "circuit/circuit_equations.h"

#include <cassert>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "circuit/opamp_model.h"
#include "core/checked_file.h"
#include "core/messages.h"
#include "core/names.h"
#include "core/numbers.h"
#include "core/records.h"

using cplx = std::complex<double>;

spMatrix *spa_matrix = nullptr;
int spamade = 0;
double spa_b[2 * (SPA_MAXSIZE + 1)];
double spa_x[2 * (SPA_MAXSIZE + 1)];
thread_local constinit const double *spa_xsol = spa_x;

// Pairs (row, col) taken by spget1, for the duplicate check; filled by spa_get.
constexpr int MAXNIJ = 5 * 50 + 5 * 100 + 5 * 10 + 2 * 10 + 4 * 25 + 5 + 14 * 10;
static int nijlist = 0;
static int nij_row[MAXNIJ], nij_col[MAXNIJ];

// Mode, frequency and op-amp under test of the values the matrix holds; mode CM_NONE: none.
static int held_mode = CM_NONE, held_iop = -1;
static double held_f = 0;
// The factors come from an ordering at the values the matrix holds (set by spa_try_order,
// cleared by spa_fact): ordering anew would make them again.
static bool spa_fresh_order = false;
// A solution missed its check in factors fresh from an ordering (set by spa_solve_verdict,
// cleared by every ordering): while the matrix keeps this order, a point that misses the check
// is not ordered anew, which would not help these equations and costs an ordering per point.
static bool spa_missed = false;

// The calling thread's record of spa_fill_log, spa_fill_noting or spa_fill_through, null when
// it has none: while set, the fill hands each value it would write to the record instead of
// writing it (or as well, with writes). A log notes n entries so far, cap at most (more: the
// count grows past it and nothing more is noted); a record with values adds value k straight
// into values + slot[k], where it is of the element and kind of pattern[k] (cap entries).
struct spa_record {
  spa_logentry *log = nullptr;
  const spa_logentry *pattern = nullptr;
  const int *slot = nullptr;
  double *values = nullptr;
  int n = 0, cap = 0;
  bool writes = false;   // the values go into the matrix as well (spa_fill_noting)
  bool follows = true;   // with values: every value so far followed the pattern
};
static thread_local spa_record *spa_rec = nullptr;
static thread_local spa_record spa_noting;  // the record of spa_fill_noting

// ---- scales ---------------------------------------------------------------------------------

void set_scales() {
  double sum = 0;
  int n = 0;
  for (int i = 0; i < circ.nr; ++i) {
    const double r = circ.rlist[i].val;
    if (r > 1 && r < 1e7) {
      sum += std::log(r);
      ++n;
    }
  }
  circ.rscale = n ? std::exp(sum / n) : 1000;
  sum = 0;
  n = 0;
  for (int i = 0; i < circ.nc; ++i) {
    const double c = circ.clist[i].val;
    if (c > 1e-12 && c < 1e-3) {
      sum += std::log(c);
      ++n;
    }
  }
  circ.cscale = n ? std::exp(sum / n) : 1e-6;
  circ.lscale = circ.cscale * circ.rscale * circ.rscale;
  circ.iscale = 1 / circ.rscale;
  circ.fscale = 1 / (circ.rscale * circ.cscale);
}

// ---- matrix and element pointers --------------------------------------------------------------

// Matrices set up so far, for spa_setups.
static long spa_nsetups = 0;

long spa_setups() { return spa_nsetups; }

void spa_create() {
  ++spa_nsetups;
  int err = 0;
  spa_matrix = spNewMatrix(circ.msize, 1, &err);
  if (!spa_matrix || err != SPE_OK) fatal("spa_create");
  spamade = 1;
}

spElement *spget1(int row, int col, int check) {
  if (check) {
    for (int i = 0; i < nijlist; ++i)
      if (nij_row[i] == row && nij_col[i] == col) {
        const std::string where = strformat("i=%d j=%d", row, col);
        warning1("WARNING: Several pointers to same location (%s)", where.c_str());
      }
  }
  assert(nijlist < MAXNIJ);
  nij_row[nijlist] = row;
  nij_col[nijlist] = col;
  ++nijlist;
  spElement *e = spElementAt(spa_matrix, row + 1, col + 1);
  if (!e) fatal("spget1");
  return e;
}

// Node variable of node n (>= 0).
static int nodevar(int n) { return circ.ncomp + n; }

// Pointers of a two-terminal branch with current k between node1 and node2; null at ground.
static void spa_get_branch(elemptr *elem, int k, int node1, int node2) {
  elem[0] = spget1(k, k, 1);
  elem[1] = elem[2] = elem[3] = elem[4] = nullptr;
  if (node1 >= 0) {
    elem[1] = spget1(k, nodevar(node1), 1);
    elem[2] = spget1(nodevar(node1), k, 1);
    circ.nodelist[node1].ncurrent++;
  }
  if (node2 >= 0) {
    elem[3] = spget1(k, nodevar(node2), 1);
    elem[4] = spget1(nodevar(node2), k, 1);
    circ.nodelist[node2].ncurrent++;
  }
}

void spa_get() {
  ++spa_nsetups;
  nijlist = 0;
  spa_invalidate();
  const int nc = circ.nc, nl = circ.nl;
  // capacitors, then coils
  for (int i = 0; i < nc; ++i) {
    capacitor &c = circ.clist[i];
    spa_get_branch(c.elem, i, c.node1, c.node2);
  }
  for (int i = 0; i < nl; ++i) {
    coil &l = circ.llist[i];
    spa_get_branch(l.elem, nc + i, l.node1, l.node2);
  }
  // transmission lines: b the port-1 current, d the port-2 current
  for (int i = 0; i < circ.ntr; ++i) {
    tline &t = circ.trlist[i];
    const int b = nc + nl + 2 * i, d = b + 1;
    for (elemptr &e : t.elem) e = nullptr;
    t.elem[0] = spget1(b, b, 1);
    t.elem[1] = spget1(b, d, 1);
    t.elem[4] = spget1(d, d, 1);
    t.elem[13] = spget1(d, b, 1);  // only the decoupled rows of a very long line use it
    for (int n : t.node)
      if (n >= 0) circ.nodelist[n].ncurrent++;
    if (t.node[0] >= 0) {
      t.elem[5] = spget1(d, nodevar(t.node[0]), 1);
      t.elem[9] = spget1(nodevar(t.node[0]), b, 1);
    }
    if (t.node[1] >= 0) {
      t.elem[6] = spget1(d, nodevar(t.node[1]), 1);
      t.elem[10] = spget1(nodevar(t.node[1]), b, 1);
    }
    if (t.node[2] >= 0) {
      t.elem[2] = spget1(b, nodevar(t.node[2]), 1);
      t.elem[7] = spget1(d, nodevar(t.node[2]), 1);
      t.elem[11] = spget1(nodevar(t.node[2]), d, 1);
    }
    if (t.node[3] >= 0) {
      t.elem[3] = spget1(b, nodevar(t.node[3]), 1);
      t.elem[8] = spget1(d, nodevar(t.node[3]), 1);
      t.elem[12] = spget1(nodevar(t.node[3]), d, 1);
    }
  }
  // mutual inductances
  for (int i = 0; i < circ.nm; ++i) {
    mutual &m = circ.mlist[i];
    const int ka = nc + m.coil1, kb = nc + m.coil2;
    m.elem[0] = spget1(ka, kb, 1);
    m.elem[1] = spget1(kb, ka, 1);
  }
  // resistors
  for (int i = 0; i < circ.nr; ++i) {
    resistor &r = circ.rlist[i];
    spa_get_branch(r.elem, circ.nfdep + i, r.node1, r.node2);
  }
  // op-amps; a follower's in- is its output, so that pointer skips the duplicate check
  for (int i = 0; i < circ.nop; ++i) {
    opampentry &op = circ.oplist[i];
    const int k = nc + nl + 2 * circ.ntr + i;
    assert(op.nodeo != -1);
    for (elemptr &e : op.elem) e = nullptr;
    op.elem[2] = spget1(k, nodevar(op.nodeo), 1);
    op.elem[3] = spget1(nodevar(op.nodeo), k, 1);
    circ.nodelist[op.nodeo].ncurrent++;
    if (op.nodep >= 0) {
      op.elem[1] = spget1(k, nodevar(op.nodep), 1);
      circ.nodelist[op.nodep].ncurrent++;
    }
    if (op.nodem >= 0) {
      op.elem[0] = spget1(k, nodevar(op.nodem), 0);
      circ.nodelist[op.nodem].ncurrent++;
    }
  }
  // the input source
  const int c = circ.ncomp + circ.nnode;
  for (elemptr &e : circ.inelem) e = nullptr;
  assert(circ.inode != -1 && circ.inode != -2);
  if (circ.inode2 == -1) {
    circ.nodelist[circ.inode].ncurrent++;
    circ.inelem[0] = spget1(c, c, 1);
    circ.inelem[1] = spget1(c, nodevar(circ.inode), 1);
    circ.inelem[2] = spget1(nodevar(circ.inode), c, 1);
  } else {
    assert(circ.iinput == -2);
    assert(circ.uinput != -1 && circ.uinput != -2);
    circ.nodelist[circ.inode2].ncurrent++;
    circ.nodelist[circ.inode].ncurrent++;
    circ.inelem[0] = spget1(c, c, 1);
    circ.inelem[1] = spget1(c, nodevar(circ.inode), 1);
    circ.inelem[2] = spget1(nodevar(circ.inode), c, 1);
    circ.inelem[3] = spget1(c, nodevar(circ.inode2), 1);
    circ.inelem[4] = spget1(nodevar(circ.inode2), c, 1);
  }
  spZeroMatrix(spa_matrix);
}

// ---- values at one frequency -------------------------------------------------------------------
// Every branch value is added to the cleared matrix, so that two contributions to one place (a
// branch whose ends are one node, ports sharing a return node, a follower) sum as the physics
// requires; a coupling is written.

// Hands a value for e to the calling thread's record. Inlined where kind is a constant.
static inline void spa_note(elemptr e, int kind, double re, double im) {
  spa_record &r = *spa_rec;
  const int k = r.n++;
  if (r.values) {
    if (k < r.cap && r.pattern[k].e == e && r.pattern[k].kind == kind) {
      double *v = r.values + r.slot[k];
      if (kind == SPA_PUT) {
        v[0] = re;
        v[1] = im;
      } else {
        v[0] += re;
        if (kind == SPA_ADD) v[1] += im;
      }
    } else {
      r.follows = false;
    }
  } else if (k < r.cap) {
    r.log[k] = {e, kind, re, im};
  }
}

// Adds v to the element e points to; a null e (a ground row or column) takes nothing.
static inline void add(elemptr e, cplx v) {
  if (e) {
    if (spa_rec) {
      spa_note(e, SPA_ADD, v.real(), v.imag());
      if (!spa_rec->writes) return;
    }
    e->re += v.real();
    e->im += v.imag();
  }
}

// Adds v to the real part of the element e points to; a null e takes nothing.
static inline void add(elemptr e, double v) {
  if (e) {
    if (spa_rec) {
      spa_note(e, SPA_ADDRE, v, 0);
      if (!spa_rec->writes) return;
    }
    e->re += v;
  }
}

// A value written over whatever the place holds: a later coupling of the same two coils
// replaces an earlier one.
static inline void put(elemptr e, cplx v) {
  if (e) {
    if (spa_rec) {
      spa_note(e, SPA_PUT, v.real(), v.imag());
      if (!spa_rec->writes) return;
    }
    e->re = v.real();
    e->im = v.imag();
  }
}

// Branch rows: Z I(k) - V(node1) + V(node2) = 0 and the current in the two node balances.
static void fill_branch(elemptr *elem, cplx z) {
  add(elem[0], z);
  add(elem[1], -1.0);
  add(elem[2], -1.0);
  add(elem[3], 1.0);
  add(elem[4], 1.0);
}

// Square root with a real part >= 0, of q = u + jv.
static cplx sqrt_right(cplx q) {
  const double u = q.real(), v = q.imag();
  const double t = std::sqrt((std::abs(q) + std::fabs(u)) / 2);
  if (t == 0) return 0;
  if (u >= 0) return {t, v / (2 * t)};
  return {std::fabs(v) / (2 * t), v < 0 ? -t : t};
}

// The line's currents in the balances of its four nodes.
static void fill_tline_nodes(elemptr *e) {
  add(e[9], -1.0);
  add(e[10], 1.0);
  add(e[11], 1.0);
  add(e[12], -1.0);
}

// Below this |2 e^(-theta)| the ports of a long line are decoupled: the neglected terms are far
// below double precision.
constexpr double TLINE_KMIN = 1e-30;

// Rows of transmission line t at frequency f (w scaled): the closed form, the long-line rows,
// the decoupled rows of a line too long for e^(-theta), or the rows without shunt admittance.
static void fill_tline(tline &t, double f, double w) {
  const double tl = t.z0 * t.z0 * t.c;
  if (!spa_rec) t.l = tl;  // a recording thread leaves the records alone
  // per unit length, scaled; a corner frequency of 0 means no skin effect
  const double skin = t.fg > 0 ? std::sqrt(f / t.fg + 1) : 1.0;
  const double rs = t.r * skin / circ.rscale;
  const double x = w * tl / circ.lscale;
  const double gs = t.g * circ.rscale;
  const double bs = w * t.c / circ.cscale;
  const cplx z(rs, x), y(gs, bs);
  elemptr *e = t.elem;
  if (y == 0.0) {
    // no shunt admittance at 0 Hz: I1 = I2 and V1 = V2 + len Z I2 (the limit of the closed form)
    add(e[0], -1.0);
    add(e[1], 1.0);
    add(e[4], z * t.len);
    add(e[5], -1.0);
    add(e[6], 1.0);
    add(e[7], 1.0);
    add(e[8], -1.0);
    return fill_tline_nodes(e);
  }
  const cplx z0 = sqrt_right(z / y);
  const cplx theta = sqrt_right(z * y) * t.len;
  const cplx K = 2.0 * std::exp(-theta);
  if (std::fabs(theta.real()) < 10) {
    const double a = theta.real(), b = theta.imag();
    const double sh = (std::expm1(a) - std::expm1(-a)) / 2, ch = (std::exp(a) + std::exp(-a)) / 2;
    const cplx C(ch * std::cos(b), sh * std::sin(b));
    const cplx S(sh * std::cos(b), ch * std::sin(b));
    add(e[0], -z0);
    add(e[1], z0 * C);
    add(e[2], S);
    add(e[3], -S);
    add(e[4], z0 * S);
    add(e[5], -1.0);
    add(e[6], 1.0);
    add(e[7], C);
    add(e[8], -C);
  } else if (std::abs(K) >= TLINE_KMIN) {
    add(e[0], -K * z0);
    add(e[1], z0);
    add(e[2], 1.0);
    add(e[3], -1.0);
    add(e[4], z0);
    add(e[5], -K);
    add(e[6], K);
    add(e[7], 1.0);
    add(e[8], -1.0);
  } else {
    // e^(-theta) negligible against 1: the two long-line rows would coincide (and K underflows),
    // so the ports decouple, V2 = -Z0 I2 and (the difference of the rows over K) V1 = Z0 I1
    add(e[1], z0);
    add(e[2], 1.0);
    add(e[3], -1.0);
    add(e[13], z0);
    add(e[5], -1.0);
    add(e[6], 1.0);
  }
  fill_tline_nodes(e);
}

// The values of spa_fill, added to (or, for a coupling, written over) the cleared matrix.
static void spa_fill_values(int mode, double f, int iop) {
  const double w = 2 * M_PI * f / circ.fscale;
  const double rscale = circ.rscale, cscale = circ.cscale, lscale = circ.lscale;
  for (int i = 0; i < circ.nc; ++i) {
    capacitor &c = circ.clist[i];
    if (f <= in.eqsmall) {
      add(c.elem[0], 1.0);  // an open branch: its current is 0
    } else if (c.c0805) {
      const cplx z(std::exp(in.c0805_rb + in.c0805_ra * std::log(c.val)) / rscale,
                   w * in.c0805_l / lscale - cscale / (w * (in.c0805_c + c.val)));
      fill_branch(c.elem, z);
    } else if (c.val != 0) {
      fill_branch(c.elem, cplx(0, -cscale / (w * c.val)));  // a negative C as well
    } else {
      add(c.elem[0], 1.0);  // 0 F: open at every frequency
    }
  }
  for (int i = 0; i < circ.nl; ++i) {
    coil &l = circ.llist[i];
    fill_branch(l.elem, cplx(0, w * l.val / lscale));
  }
  for (int i = 0; i < circ.nm; ++i) {
    mutual &m = circ.mlist[i];
    const double la = circ.llist[m.coil1].val, lb = circ.llist[m.coil2].val;
    const cplx v(0, w * m.value * std::sqrt(la * lb) / lscale);
    put(m.elem[0], v);
    put(m.elem[1], v);
  }
  for (int i = 0; i < circ.ntr; ++i) fill_tline(circ.trlist[i], f, w);
  // Op-amp row: (1/A) V(out) + V(in-) - V(in+) = 0; the op-amp under test in mode 3 becomes a
  // unit source at its output, which opens its loop.
  for (int i = 0; i < circ.nop; ++i) {
    opampentry &op = circ.oplist[i];
    if (mode == CM_STAB && i == iop) {
      add(op.elem[2], 1.0);
    } else {
      add(op.elem[2], opamp_invgain(i, f));
      add(op.elem[0], 1.0);
      add(op.elem[1], -1.0);
    }
    add(op.elem[3], 1.0);
  }
  for (int i = 0; i < circ.nr; ++i) {
    resistor &r = circ.rlist[i];
    fill_branch(r.elem, cplx(r.val / rscale, 0));
  }
  // Input rows.
  elemptr *e = circ.inelem;
  switch (mode) {
    case CM_UINPUT:
      add(e[1], 1.0);
      add(e[2], 1.0);
      add(e[3], -1.0);
      add(e[4], -1.0);
      break;
    case CM_IINPUT:
      add(e[0], 1.0);
      add(e[2], 1.0);
      break;
    case CM_STAB:
    case CM_NOISE:
      add(e[0], circ.impedance / rscale);
      add(e[1], 1.0);
      add(e[2], 1.0);
      add(e[3], -1.0);
      add(e[4], -1.0);
      break;
    default: fatal("spa_fill mode");
  }
}

void spa_fill(int mode, double f, int iop) {
  spZeroMatrix(spa_matrix);
  if (spa_rec) spa_rec->n = 0;
  spa_fill_values(mode, f, iop);
  held_mode = mode;
  held_f = f;
  held_iop = iop;
}

// spa_fill_values(mode, f, iop) into record r instead of the matrix; r as it ends.
static const spa_record &spa_fill_record(int mode, double f, int iop, spa_record &r) {
  assert(mode >= CM_UINPUT && mode <= CM_NOISE);
  spa_record *const was = spa_rec;
  spa_rec = &r;
  spa_fill_values(mode, f, iop);
  spa_rec = was;
  return r;
}

int spa_fill_log(int mode, double f, int iop, spa_logentry *log, int cap) {
  spa_record r;
  r.log = log;
  r.cap = cap;
  return spa_fill_record(mode, f, iop, r).n;
}

bool spa_fill_through(int mode, double f, int iop, const spa_logentry *pattern, const int *slot,
                      int count, double *values) {
  spa_record r;
  r.pattern = pattern;
  r.slot = slot;
  r.values = values;
  r.cap = count;
  const spa_record &end = spa_fill_record(mode, f, iop, r);
  return end.follows && end.n == count;
}

void spa_fill_noting(spa_logentry *log, int cap) {
  spa_noting = spa_record();
  spa_noting.log = log;
  spa_noting.cap = cap;
  spa_noting.writes = true;
  spa_rec = log ? &spa_noting : nullptr;
}

int spa_fill_noted() { return spa_noting.n; }

bool spa_holds(int mode, double f, int iop) {
  return held_mode == mode && held_f == f && held_iop == iop;
}

void spa_invalidate() { held_mode = CM_NONE; }

int spa_noisevar(const char *fataltext) {
  if (circ.noisemode == NM_NODE) return circ.ncomp + circ.noisenode;
  if (circ.noisemode == NM_CURRENT) return circ.noisecomp;
  fatal(fataltext);
}

void spa_rhs(int mode, int iop) {
  for (int i = 0; i < 2 * (circ.msize + 1); ++i) spa_b[i] = 0;
  int row;
  switch (mode) {
    case CM_UINPUT:
    case CM_IINPUT: row = circ.msize - 1; break;
    case CM_STAB: row = circ.nc + circ.nl + 2 * circ.ntr + iop; break;
    case CM_NOISE: row = spa_noisevar("spa_rhs noisemode"); break;
    default: fatal("spa_rhs mode");
  }
  spa_b[2 * (row + 1)] = 1;
}

// ---- order, factor, solve ---------------------------------------------------------------------

// Orderings so far, for spa_orderings.
static long spa_norders = 0;

long spa_orderings() { return spa_norders; }

bool spa_debugging() { return circ.fsteps == 0 && circ.fsource != FS_DATA; }

bool spa_order_prints() {
  return spa_debugging() || (spCountFillins(spa_matrix) == 0 && !spa_matrix->needorder);
}

int spa_try_order(int mode, double f, int iop) {
  ++spa_norders;
  spa_fresh_order = false;
  spa_missed = false;
  spRemoveFillins(spa_matrix);
  spa_fill(mode, f, iop);  // clears the matrix first
  spa_rhs(mode, iop);
  if (spa_debugging()) spa_dump();
  spPreorderTwins(spa_matrix);
  const int err = spReorderFactor(spa_matrix, spa_b, -1, 0, 1);
  if (err != SPE_OK) return err;
  // The same factors again by a refactor in the new order, which keeps the values they come
  // from: the solves check their solutions against them.
  spa_fill(mode, f, iop);
  const int ferr = spFactor(spa_matrix);
  spa_fresh_order = ferr == SPE_OK;
  return ferr;
}

void spa_order(int mode, double f, int iop) {
  const int err = spa_try_order(mode, f, iop);
  if (err == SPE_SINGULAR)
    fatal1("the circuit equations are singular at %g Hz: a node or a loop that the components do "
           "not determine (a node without a path to ground, a loop of sources or of 0 Ohm) or "
           "a component value out of range",
           f);
  if (err != SPE_OK) {
    fprintf(stderr, "errcode=%d", err);
    fatal("spa_order");
  }
}

void spa_fact() {
  spa_fresh_order = false;
  const int err = spFactor(spa_matrix);
  // a zero pivot in the kept order needs a new order, as a pivot that fails the relative test
  if (err == SPE_ZEROPIV && held_mode != CM_NONE) return spa_order(held_mode, held_f, held_iop);
  if (err != SPE_OK) {
    fprintf(stderr, "*** spFactor error %d\n", err);
    fatal("spa_fact");
  }
}

double spa_solve_checked(int transposed) {
  if (transposed)
    spTransposedSolve(spa_matrix, spa_b, spa_x);
  else
    spSolveSystem(spa_matrix, spa_b, spa_x);
  double berr = 0;
  spRefine(spa_matrix, spa_b, spa_x, transposed, &berr);
  return berr;
}

bool spa_order_missed() { return spa_missed; }

void spa_set_order_missed(bool missed) { spa_missed = missed; }

// Points named by the warning of a failed check, at most, in a run; one more warning says that
// further ones are not named (a badly scaled circuit can miss the check at most of its points).
constexpr long SPA_VERDICT_NAMED = 10;
static long spa_verdict_failures = 0;

// A solution that refinement with the kept order's factors could not bring within the check's
// bound: the point is ordered anew, at its own values, and solved again, unless a solution
// missed the check in fresh factors of the order the matrix holds already (spa_missed: a new
// order does not help these equations, and would cost an ordering at each such point). Where it
// still fails, a warning names the frequency and the backward error left; the first in fresh
// factors of an order says what that means (the solution is exact for equations whose every
// coefficient is changed by up to that part, so an unknown far smaller than the others of its
// equations may have lost digits) and that the order's points are not ordered anew. The new
// order stays, as after a zero pivot.
static void spa_solve_verdict(int transposed) {
  double berr = spa_solve_checked(transposed);
  if (berr == 0) return;
  if (!spa_fresh_order && !spa_missed && held_mode != CM_NONE) {
    spa_order(held_mode, held_f, held_iop);
    berr = spa_solve_checked(transposed);
    if (berr == 0) return;
  }
  const bool fresh = spa_fresh_order;
  if (fresh) spa_missed = true;
  ++spa_verdict_failures;
  const char *at = held_mode != CM_NONE ? fform(held_f) : "an unknown frequency";
  if (spa_verdict_failures > SPA_VERDICT_NAMED) {
    if (spa_verdict_failures == SPA_VERDICT_NAMED + 1)
      warning("more solutions miss their check; they are not named one by one");
  } else if (fresh) {
    warning1("the solution at %s misses its check even in a pivot order made for it: its "
             "componentwise backward error is %.3g, above %.3g (it solves equations whose "
             "coefficients are changed by up to that part: an unknown far smaller than the "
             "others in its equations may have lost digits); a point that misses the check in "
             "this order is not ordered anew",
             at, berr, SP_CHECK_TOL);
  } else {
    warning1("the solution at %s misses its check%s: its componentwise backward error is %.3g, "
             "above %.3g",
             at, spa_missed ? " in the kept pivot order" : "", berr, SP_CHECK_TOL);
  }
}

void spa_solve() {
  spa_solve_verdict(0);
  if (spa_debugging()) print_solution();
}

void spa_tsolve() {
  spa_solve_verdict(1);
  if (spa_debugging()) print_solution();
}

// ---- debug output -----------------------------------------------------------------------------

// Prefix of variable j in the printed equations.
static const char *var_prefix(int j) {
  if (j < circ.ncomp) return "I_";
  if (j == circ.msize - 1) return "";
  return "U_";
}

// Ends the run where sparse.mat does not read back as the matrix file just written.
[[noreturn]] static void spa_dump_unreadable(FILE *fp) {
  fclose(fp);
  fatal("cannot read back the debug file 'sparse.mat'");
}

void spa_dump() {
  // Written into a new file of this run's own and read back through the run's own descriptor of
  // it, never through a name (another user may put a link at the scratch name at any time), so
  // that runs side by side or a link at sparse.mat never mix or redirect it; put in place once
  // the equations are printed.
  cf_file mine;
  if (const int err = cf_open(&mine, "sparse.mat", CF_EXACT))
    fatal1("cannot open 'sparse.mat': %s", strerror(err));
  if (!spWriteMatrix(spa_matrix, mine.fp, "TAVO debugging output", 0, 1, 1)) {
    cf_flush(&mine);  // fatal with the reason of the failed write
    fatal("cannot write 'sparse.mat'");
  }
  const int fd = cf_reader(&mine);
  FILE *fp = fd < 0 ? nullptr : fdopen(fd, "r");
  if (!fp) fatal1("cannot read back the debug file 'sparse.mat': %s", strerror(errno));
  int c = fgetc(fp);
  if (c == 'W')
    while ((c = fgetc(fp)) != EOF && c != '\n') {
    }
  else
    ungetc(c, fp);
  while ((c = fgetc(fp)) != EOF && c != '\n') {  // label line
  }
  int n = 0;
  if (fscanf(fp, "%d", &n) != 1 || n <= 0 || n >= SPA_MAXSIZE) spa_dump_unreadable(fp);
  while ((c = fgetc(fp)) != EOF && c != '\n') {
  }
  std::vector<cplx> a((size_t)n * n);
  for (;;) {
    int i, j;
    double re, im;
    if (fscanf(fp, "%d %d %lg %lg", &i, &j, &re, &im) != 4) spa_dump_unreadable(fp);
    if (i == 0 || j == 0) break;
    if (i < 1 || i > n || j < 1 || j > n) spa_dump_unreadable(fp);
    a[(size_t)(i - 1) * n + (j - 1)] = cplx(re, im);
  }
  fclose(fp);
  printf("\n");
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      const cplx v = a[(size_t)i * n + j];
      if (!ceq_small(v, 0)) printf("+%s*%s%s ", cxform(v.real(), v.imag()), var_prefix(j), compname(j));
    }
    printf(" = %s\n", cxform(spa_b[2 * (i + 1)], spa_b[2 * (i + 1) + 1]));
  }
  cf_commit(&mine, CF_FATAL);
}

void print_solution() {
  for (int i = 0; i < circ.msize; ++i) {
    const cplx v = spa_xval(i);
    const char *val = cxform(v.real(), v.imag());
    if (i < circ.ncomp)
      printf("I[%s]=%s\n", compname(i), val);
    else if (i < circ.msize - 1)
      printf("U[%s]=%s\n", compname(i), val);
    else
      printf("Iin=%s\n", val);
  }
}

void spa_destroy() {
  assert(spamade);
  spa_dump();
  spFreeMatrix(spa_matrix);
  spa_matrix = nullptr;
  spamade = 0;
}
