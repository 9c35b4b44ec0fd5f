// The circuit sweep: the result table restab in memory, the transfer-function points with every
// output type, the group delay and the maximal input, and the points of the noise (adjoint
// method) and op-amp stability modes.
// Reads circ, in, kx and root; writes their derived fields, restab and the run messages.

#include "circuit/sweep.h"

#include <sys/time.h>

#include <cassert>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "circuit/circuit_equations.h"
#include "circuit/fitted_output.h"
#include "circuit/margins.h"
#include "circuit/opamp_model.h"
#include "circuit/run_setup.h"
#include "circuit/sensitivities.h"
#include "circuit/tf_workers.h"
#include "core/messages.h"
#include "core/numbers.h"
#include "core/records.h"
#include "core/string_pool.h"

using cplx = std::complex<double>;

double *restab = nullptr;
double *resptr = nullptr;
FILE *msgtmp = nullptr;
double forder = 0;
double *refertf = nullptr;

// Group-delay reference: the frequency and value the next group delay compares with.
static double gd_f = 0, gd_re = 0, gd_im = 0;
// Input limit of the current point (IL_ kind and op-amp) and the pair last reported in msgtmp.
static int lim_kind = IL_NONE, lim_op = -1, lim_lastkind = IL_NONE, lim_lastop = -1;
// Dominant noise source of the current point (NS_ kind and index) and the pair last reported.
static int dom_kind = NS_NONE, dom_idx = -1, dom_lastkind = NS_NONE, dom_lastidx = -1;
// Time of the last progress display.
static struct timeval progress_t;

constexpr double RAD2DEG = 57.29577951308232;
constexpr double INV2PI = 0.15915494309189535;
constexpr double DB_PER_LN = 4.342944819032518;  // 10 / ln 10: dB of |H|^2 from ln |H|^2

// ---- result table -----------------------------------------------------------------------------

void makespace() {
  if (restab) fatal("makespace1");
  restab = static_cast<double *>(calloc((size_t)(circ.fsteps + 1) * circ.ncol, sizeof(double)));
  if (!restab)
    fatal2("no memory for the result table of %d frequency steps and %d columns", circ.fsteps,
           circ.ncol);
}

// One value of output type `code` of H at f; false for a code outside 1 to 9. All in double:
// |H|^2 is rounded before the dB value is formed, and the phase forms shift the degrees of
// type 2 (not phase_pos/phase_neg, which stay in extended precision).
static bool type_value(int code, cplx h, double f, double *v) {
  const double re = h.real(), im = h.imag();
  const double m2 = re * re + im * im;
  switch (code) {
    case OT_DB: *v = std::log(m2) * DB_PER_LN; return true;
    case OT_DEG: *v = std::atan2(im, re) * RAD2DEG; return true;
    case OT_DEGPOS: {
      const double d = std::atan2(im, re) * RAD2DEG;
      *v = d < 0 ? d + 360 : d;
      return true;
    }
    case OT_DEGNEG: {
      const double d = std::atan2(im, re) * RAD2DEG;
      *v = d > 0 ? d - 360 : d;
      return true;
    }
    case OT_RE: *v = re; return true;
    case OT_IM: *v = im; return true;
    case OT_ABS: *v = std::sqrt(m2); return true;
    case OT_PDEL: *v = -std::atan2(im, re) * INV2PI / f; return true;
    case OT_GDEL: {
      const double pr = (gd_re * re + gd_im * im) / m2, pi = (gd_im * re - gd_re * im) / m2;
      *v = std::atan2(pi, pr) * INV2PI / (f - gd_f);
      return true;
    }
    default: return false;
  }
}

// The columns of one output: one value per type of its list; `name` names it in the fatal
// error of an unknown type code.
static void put_output(const outdesc &o, cplx h, double f, const char *name) {
  for (int k = 0; k < o.notype; ++k) {
    double v;
    if (!type_value(o.otype[k], h, f, &v)) fatal(name);
    put_value(v, o.otype[k] >= OT_DEG && o.otype[k] <= OT_DEGNEG);
  }
}

// ---- the order-or-refill rule -----------------------------------------------------------------

// A new order at f, noted in forder: at the start of a sweep, or when f has grown enough.
static void order_at(int mode, double f, int iop) {
  forder = f;
  spa_order(mode, f, iop);
}

// The matrix factored at (mode, f, iop) with its right-hand side: a new order when f has grown
// by in.spa_reorder since forder, else a refill and refactor unless it holds these values.
static void prepare_point(int mode, double f, int iop) {
  if (f > forder * in.spa_reorder) {
    order_at(mode, f, iop);
  } else if (!spa_holds(mode, f, iop)) {
    spa_fill(mode, f, iop);
    spa_fact();
  }
}

// ---- transfer functions -----------------------------------------------------------------------

// The maximal input at this point: the smallest of every op-amp's Umax, SR and Imax limits,
// relative to the reference amplitude of the request.
static double max_input(double f) {
  double o;
  switch (circ.maxinput) {
    case MX_INPUT: o = 1; break;
    case MX_NODE: o = circ.uoutscale * std::abs(spa_xval(circ.ncomp + circ.maxindex)); break;
    case MX_COMP: o = circ.ioutscale * std::abs(spa_xval(circ.maxindex)); break;
    default: fatal("output_tf: circ.maxinput");
  }
  double v = 9e99;
  const long double twopi = 2 * 3.14159265358979323846264338327950288L;
  for (int i = 0; i < circ.nop; ++i) {
    const opampentry &op = circ.oplist[i];
    const double vout = std::abs(spa_xval(circ.ncomp + op.nodeo));
    const double iout = std::abs(spa_xval(circ.nc + circ.nl + 2 * circ.ntr + i));
    const double u = o * op.umax / (circ.uoutscale * vout);
    if (u < v) {
      v = u;
      lim_kind = IL_UMAX;
      lim_op = i;
    }
    const double s = (double)(o * op.sr / (twopi * f * circ.uoutscale * vout));
    if (s < v) {
      v = s;
      lim_kind = IL_SR;
      lim_op = i;
    }
    const double c = o * op.imax / (circ.ioutscale * iout);
    if (c < v) {
      v = c;
      lim_kind = IL_IMAX;
      lim_op = i;
    }
  }
  if (lim_kind != IL_NONE && (lim_kind != lim_lastkind || lim_op != lim_lastop)) {
    fprintf(msgtmp, "from %s onwards input is limited by %s.\n", fform(f), itform(lim_kind, lim_op));
    fflush(stdout);
    lim_lastkind = lim_kind;
    lim_lastop = lim_op;
  }
  return v;
}

void output_tf(double f, cplx *x0, int flag) {
  const double F = circ.factorsign * circ.factor;
  const bool write = flag == 0;
  bool x0found = false;
  cplx gd(0, 0);
  bool gdfound = false;
  // One output: its value, its columns (not for the pre-point), x0 and the group delay.
  auto emit = [&](const outdesc &o, cplx h, const char *name) {
    if (!x0found) {
      *x0 = h;
      x0found = true;
    }
    for (int k = 0; k < o.notype; ++k)
      if (o.otype[k] == OT_GDEL) {
        gd = h;
        gdfound = true;
      }
    if (write) put_output(o, h, f, name);
  };
  for (int i = 0; i < circ.nuout; ++i)
    emit(circ.uout[i], F * circ.uoutscale * spa_xval(circ.ncomp + circ.uout[i].index),
         "circ.uout[i].otype[k]");
  for (int i = 0; i < circ.niout; ++i)
    emit(circ.iout[i], F * circ.ioutscale * spa_xval(circ.iout[i].index), "circ.iout[i].otype[k]");
  if (circ.zin.index) {
    cplx u = spa_xval(circ.ncomp + circ.inode);
    if (circ.inode2 != -1) u -= spa_xval(circ.ncomp + circ.inode2);
    const cplx iin = spa_xval(circ.ncomp + circ.nnode);
    if (iin.real() == 0 && iin.imag() == 0) fatal("zin: input current is zero");
    emit(circ.zin, F * circ.rscale * u / iin, "circ.zin.otype[k]");
  }
  if (circ.maxinput && write) {
    const double v = max_input(f);
    if (!x0found) {
      *x0 = v;
      x0found = true;
    }
    put_value(v, false);
  }
  for (int i = 0; i < circ.nop; ++i) {
    const opampentry &op = circ.oplist[i];
    if (!op.opdiff.index) continue;
    cplx d(0, 0);
    if (op.nodep >= 0) d += spa_xval(circ.ncomp + op.nodep);
    if (op.nodem >= 0) d -= spa_xval(circ.ncomp + op.nodem);
    emit(op.opdiff, circ.uoutscale * d, "circ.oplist[i].opdiff.otype[k]");
  }
  assert(x0found || !write);
  if (gdfound) {
    gd_re = gd.real();
    gd_im = gd.imag();
    gd_f = f;
  }
}

void tf_point(double f, int flag) {
  prepare_point(circ.compmode, f, -1);
  spa_solve();
  cplx x0;
  output_tf(f, &x0, flag);
  if (flag == 0 && circ.nsens) sens_step(f, -1, x0, circ.compmode, -1);
}

// ---- noise and op-amp stability ---------------------------------------------------------------

long double compute_refertf(double f) {
  prepare_point(circ.inputmode, f, -1);
  spa_solve();
  const cplx x = spa_xval(spa_noisevar("compute_refertf noisemode"));
  return (long double)x.real() * x.real() + (long double)x.imag() * x.imag();
}

// |y|^2 of the transposed solution entry k.
static inline double mag2(int k) {
  const cplx y = spa_xval(k);
  return y.real() * y.real() + y.imag() * y.imag();
}

void output_noise(double f, cplx *x0, int j) {
  const double div = circ.inputnoise ? refertf[j] : 1.0;
  double best = -1, sum = 0;
  bool x0found = false;
  // One source: into the sum, the dominance test, and its column when plotted.
  auto source = [&](double p, int kind, int idx, int plotted) {
    p /= div;
    sum += p;
    if (p > best) {
      best = p;
      dom_kind = kind;
      dom_idx = idx;
    }
    if (plotted) {
      const double v = std::sqrt(p);
      if (!x0found) {
        x0->real(v);
        x0found = true;
      }
      put_value(v, false);
    }
  };
  for (int i = 0; i < circ.nr; ++i) {
    const resistor &r = circ.rlist[i];
    if (r.noisy) source(r.val * circ.rnoisescale * mag2(circ.nfdep + i), NS_RES, i, r.noise);
  }
  for (int i = 0; i < circ.nop; ++i) {
    const opampentry &op = circ.oplist[i];
    if (op.noisy[0])
      source((double)op_unoise2(i, f) * circ.unoisescale *
                 mag2(circ.nc + circ.nl + 2 * circ.ntr + i),
             NS_OPU, i, op.noise[0]);
    if (op.noisy[1])
      source((double)op_inoise2(i, f) * circ.inoisescale * mag2(circ.ncomp + op.nodep),
             NS_OPIPLUS, i, op.noise[1]);
    if (op.noisy[2])
      source((double)op_inoise2(i, f) * circ.inoisescale * mag2(circ.ncomp + op.nodem),
             NS_OPIMINUS, i, op.noise[2]);
  }
  if (dom_kind != dom_lastkind || dom_idx != dom_lastidx) {
    fprintf(msgtmp, "from %s onwards noise by %s dominates.\n", fform(f), ntform(dom_kind, dom_idx));
    fflush(stdout);
    dom_lastkind = dom_kind;
    dom_lastidx = dom_idx;
  }
  if (circ.noisesum) {
    const double v = std::sqrt(sum);
    if (!x0found) {
      x0->real(v);
      x0found = true;
    }
    put_value(v, false);
  }
  assert(x0found);
}

void noise_point(double f, int j) {
  prepare_point(CM_NOISE, f, -1);
  spa_tsolve();
  cplx x0;
  output_noise(f, &x0, j);
  if (circ.nsens) sens_step(f, j, x0, CM_NOISE, -1);
}

void output_opstab(int iop, double f, cplx *x0) {
  const opampentry &op = circ.oplist[iop];
  cplx d(0, 0);
  if (op.nodep >= 0) d += spa_xval(circ.ncomp + op.nodep);
  if (op.nodem >= 0) d -= spa_xval(circ.ncomp + op.nodem);
  const cplx h = opamp_gain(iop, f) * d;
  *x0 = h;
  for (int k = 0; k < op.opstab.notype; ++k) {
    const int code = op.opstab.otype[k];
    double v;
    if (code == OT_DB) {
      // the formula of type 1 with |H|^2 kept in extended precision up to the logarithm
      const long double re = h.real(), im = h.imag();
      v = (double)(logl(re * re + im * im) * DB_PER_LN);
    } else if (code > OT_ABS || !type_value(code, h, f, &v)) {
      fatal("circ.oplist[i].opstab.otype[k]");
    }
    put_value(v, code >= OT_DEG && code <= OT_DEGNEG);
  }
}

void opstab_point(double f, int iop) {
  prepare_point(CM_STAB, f, iop);
  spa_solve();
  cplx x0;
  output_opstab(iop, f, &x0);
  if (circ.nsens) sens_step(f, -1, x0, CM_STAB, iop);
}

// ---- the sweep --------------------------------------------------------------------------------

// Shows the progress of the sweep at most every in.pstep seconds; percent in 0..100.
static void progress(double percent) {
  if (circ.perl1) return;
  struct timeval now;
  gettimeofday(&now, nullptr);
  struct timeval last = progress_t;
  if ((double)time_diff(&last, &now) > in.pstep) {
    progress_t = now;
    printf("\b\b\b\b\b\b%5.1f%%", percent);
    fflush(stdout);
  }
}

double stab_percent(int k, int j, int n, int nstab) {
  // in 64 bits: 100 * op-amps * points passes 2^31
  const long long done = 100LL * k * (n + 1) + 100LL * (j + 1);
  return (double)(done / ((long long)(n + 1) * nstab));
}

// ---- the transfer-function sweep on worker threads ---------------------------------------------

// The sweep's axis, for the callbacks of tfw_run.
struct sweep_axis {
  double x, h;  // abscissa of the next point, step
  bool logaxis;
  int n;        // the last point
};

static double sweep_freq(int j, void *ctx) {
  sweep_axis *c = static_cast<sweep_axis *>(ctx);
  const double f = c->logaxis ? std::exp(c->x) : c->x;
  c->x += c->h;
  restab[(size_t)j * circ.ncol] = f;
  return f;
}

static void sweep_solved(int j, double f, void *ctx) {
  const sweep_axis *c = static_cast<const sweep_axis *>(ctx);
  resptr = restab + (size_t)j * circ.ncol + 1;
  cplx x0;
  output_tf(f, &x0, 0);
  progress((j + 1) * 100.0 / (c->n + 1));
}

// Points j = 0..n of the axis in mode circ.compmode (CM_UINPUT or CM_IINPUT) into restab by
// tfw_run, as the single-threaded loop of compute computes them: abscissa x_j = a + j h
// accumulated, frequency x_j or exp(x_j) (logaxis), the progress after each point. The matrix
// is ordered at circ.fmin before the call, the group-delay pre-point done. No sensitivities.
// False, with nothing done, as tfw_run.
static bool sweep_threaded(double a, double h, int n, bool logaxis, int workers) {
  sweep_axis c = {a, h, logaxis, n};
  // batches of the most a job takes, since a sweep's orderings are far apart
  const tfw_job job = {circ.compmode, -1, TFW_BATCH, &forder, &c, sweep_freq, sweep_solved,
                       nullptr, nullptr};
  return tfw_run(job, n + 1, workers);
}

void compute() {
  // run messages
  if (circ.nnoise > 0 || circ.maxinput || circ.nsens) {
    msgtmp = open_tmp();
    if (!msgtmp) fatal1("tmpfile: %s", strerror(errno));
    fprintf(msgtmp, "\n");
  }
  erc_check();
  makespace();
  // phase margins
  for (int i = 0; i < circ.nmargin; ++i) margin_one(circ.imargin[i]);
  if (circ.nmargin > 0 && circ.margplot) marginplot();
  if (!circ.perl1) {
    printf("computing output:  00.0%%");
    fflush(stdout);
  }
  gettimeofday(&progress_t, nullptr);
  // axis
  double a, b;
  if (!axis_ends(&a, &b)) fatal("compute:ftype");
  const int n = circ.fsteps;
  const double h = n ? (b - a) / n : 0;
  const bool logaxis = circ.ftype == AX_LOG;
  const int ncol = circ.ncol;
  auto freq = [&](double x) { return logaxis ? std::exp(x) : x; };
  // input-referred noise: |H|^2 from the input to the noise output at every point
  if (circ.nnoise > 0 && circ.inputnoise) {
    order_at(circ.inputmode, circ.fmin, -1);
    double x = a;
    for (int j = 0; j <= n; ++j, x += h) refertf[j] = (double)compute_refertf(freq(x));
  }
  // the points
  switch (circ.compmode) {
    case CM_UINPUT:
    case CM_IINPUT: {
      lim_lastkind = IL_NONE;
      lim_lastop = -1;
      order_at(circ.compmode, circ.fmin, -1);
      if (circ.otypecount[OT_GDEL] > 0) tf_point(axis_point_before_first(), 1);
      const int workers = tfw_sweep_workers(n);
      if (!circ.nsens && n > 0 && sweep_threaded(a, h, n, logaxis, workers))
        break;
      double x = a;
      for (int j = 0; j <= n; ++j, x += h) {
        const double f = freq(x);
        restab[(size_t)j * ncol] = f;
        resptr = restab + (size_t)j * ncol + 1;
        tf_point(f, 0);
        progress((j + 1) * 100.0 / (n + 1));
      }
      break;
    }
    case CM_STAB: {
      int col = 1, k = 0;
      for (int i = 0; i < circ.nop; ++i) {
        const opampentry &op = circ.oplist[i];
        if (!op.opstab.index) continue;
        order_at(CM_STAB, circ.fmin, i);
        double x = a;
        for (int j = 0; j <= n; ++j, x += h) {
          const double f = freq(x);
          if (k == 0) restab[(size_t)j * ncol] = f;
          resptr = restab + (size_t)j * ncol + col;
          opstab_point(f, i);
          progress(stab_percent(k, j, n, circ.nopstab));
        }
        col += op.opstab.notype;
        ++k;
      }
      break;
    }
    case CM_NOISE: {
      order_at(CM_NOISE, circ.fmin, -1);
      dom_lastkind = NS_NONE;
      dom_lastidx = -1;
      double x = a;
      for (int j = 0; j <= n; ++j, x += h) {
        const double f = freq(x);
        restab[(size_t)j * ncol] = f;
        resptr = restab + (size_t)j * ncol + 1;
        noise_point(f, j);
        progress((j + 1) * 100.0 / (n + 1));
      }
      break;
    }
    default: fatal("compute:mode");
  }
  if (!circ.perl1) {
    if (circ.compmode == CM_UINPUT || circ.compmode == CM_IINPUT)
      printf("\b\b\b\b\b\b  100%%\n");
    else
      printf("\b\b\b\b\b\b 100%%\n");
    fflush(stdout);
  }
  if (circ.nsens) print_sens();
}
