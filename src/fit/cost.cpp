// The cost function ssq: the weighted squared residuals of the fitted output against the
// measured data, then the penalty chain (parameter limits, input limit, noise bound, phase margins,
// IIR stability). Reads kx, circ, root and the data points; touches the circuit matrix, datatf and
// fitprog. Allocates nothing.

#include <algorithm>
#include <cassert>
#include <cmath>
#include <complex>

#include "circuit/circuit_equations.h"
#include "circuit/fitted_output.h"
#include "circuit/margins.h"
#include "circuit/tf_workers.h"
#include "core/messages.h"
#include "core/records.h"
#include "fit/fit.h"
#include "rootmode/iir_filter.h"
#include "rootmode/pole_zero_model.h"

using cplx = std::complex<double>;

// ---- cost function ------------------------------------------------------------------------------

void fit_prepare(int mode, double f, int iop) {
  if (f > fitprog.fit_lastf * in.spa_reorder) {
    fitprog.fit_lastf = f;
    spa_order(mode, f, iop);
  } else if (!spa_holds(mode, f, iop)) {
    spa_fill(mode, f, iop);
    spa_fact();
  }
}

double fit_inputgain(double f, int k) {
  fit_prepare(circ.inputmode, f, 0);
  spa_solve();
  return std::abs(spa_xval(k));
}

void fit_progress() {
  if (fitprog.nfunc < 2 || circ.noprogress || circ.perl1) return;
  struct timeval now;
  gettimeofday(&now, nullptr);
  if ((double)time_diff(&fitprog.t_progress, &now) > in.pstep) {
    printf("\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b%7ld %10.5g", fitprog.nfunc, fitprog.fbest);
    fflush(stdout);
    fitprog.t_progress = now;
  }
}

// Penalty form of the mininput and minnoise stages: 0 at v -> 0, 1 at v = 1, about 4 ln v above.
static double fit_lfunc(double v) {
  if (v < 1) return std::exp(2 - 2 / v);
  return 2 * std::log(v * v + 1) - 2 * std::log(2.0) + 1;
}

void fit_value(double f, cplx *h) {
  if (circ.cmode)
    first(f, h);
  else
    *h = compute_one_root(f);
}

// Points handed to a worker at once: the stretches between two orderings are short.
constexpr int SSQ_BATCH = 8;

// The data pass of ssq: its settings, and the sums it adds up point by point in data order. The
// worker threads read the settings while this thread adds up the sums: they lie on cache lines
// of their own.
struct alignas(64) ssq_pass {
  const datapoint *d;
  bool inputref;
  double factor;  // fit_factor
  int compmode, iop;
  int mininput;
  double minf1, minf2, minval;
  alignas(64) double chi2 = 0;  // weighted squared residuals
  double sin = 0;               // sum of ln(minval / m) over the points below the input limit
  int nin = 0;                  // their number
  int nresid = 0;               // points of nonzero weight that add a residual
};

// Adds the term of data point i to pass->chi2; counts the point in pass->nresid when it has a
// weight and is no bound that its fitted value keeps (a kept bound's term is 0).
static void ssq_add_term(ssq_pass *pass, int i, double term) {
  const datapoint &di = pass->d[i];
  pass->chi2 += term;
  if (di.w != 0 && ((di.type != DP_UPPER && di.type != DP_LOWER) || term != 0)) ++pass->nresid;
}

// The fitted value h of data point i as the data are compared with it (fit_scaled).
static cplx ssq_scaled(const ssq_pass *pass, int i, cplx h) {
  return fit_scaled(h, pass->inputref ? datatf[i] : 1.0, pass->factor);
}

// The weighted squared residual of data point i against the fitted value h, into pass. Adding
// 0 (a kept bound) leaves the sum as it is: the sum starts at +0 and is never -0.
static void ssq_residual(ssq_pass *pass, int i, cplx h) {
  ssq_add_term(pass, i, fit_term(pass->d[i], ssq_scaled(pass, i, h)));
}

// Data point i of a circuit at f, its solution in spa_x and its fitted value h from it: the
// input limit and the residual. The input-referred noise written into datatf[i] here is read
// by the minnoise stage, after the point's residual has read the gain that was there.
static void ssq_circuit_point(ssq_pass *pass, int i, double f, cplx h) {
  const cplx hs = ssq_scaled(pass, i, h);
  if (kx.mininputnoise)
    datatf[i] = std::abs(spa_xval(spa_noisevar("compute_datatf noisemode"))) * kx.datatfscale;
  if (pass->mininput && pass->minf1 <= f && f <= pass->minf2) {
    double r;
    switch (pass->mininput) {
      case MX_INPUT: r = 1; break;
      case MX_NODE: r = std::abs(spa_xval(circ.ncomp + kx.mininputidx)) * circ.uoutscale; break;
      case MX_COMP: r = std::abs(spa_xval(kx.mininputidx)) * circ.ioutscale; break;
      default: fatal("ssq: kx.mininput");
    }
    const double m = first_maxinput(f, r);
    if (pass->minval > m) {
      ++pass->nin;
      pass->sin += std::log(pass->minval / m);
    }
  }
  ssq_add_term(pass, i, fit_term(pass->d[i], hs));
}

// The data pass's points: frequency and solved point for the worker threads (tfw_job); a point
// whole on this thread.
static double ssq_freq(int i, void *ctx) { return static_cast<ssq_pass *>(ctx)->d[i].f; }

static void ssq_alone(int i, double f, void *ctx) {
  ssq_pass *pass = static_cast<ssq_pass *>(ctx);
  fit_prepare(pass->compmode, f, pass->iop);
  cplx h;
  first(f, &h);
  ssq_circuit_point(pass, i, f, h);
}

static void ssq_solved(int i, double f, void *ctx) {
  cplx h;
  first_solved(f, &h);
  ssq_circuit_point(static_cast<ssq_pass *>(ctx), i, f, h);
}

// A data pass whose points need nothing but their own residual (no input limit, no input-
// referred noise written back, a fitted output without errors of its own, data types that
// fit_term knows): each point's term is computed where the point is solved, from fixed data,
// and this thread sums the terms in the order of the points, as ssq_circuit_point does.
static bool ssq_terms_apart(const ssq_pass &pass, int nd) {
  if (pass.mininput || kx.mininputnoise) return false;
  if (!first_on_worker()) return false;
  for (int i = 0; i < nd; ++i)
    if (pass.d[i].type < DP_MAG || pass.d[i].type > DP_LOWER) return false;
  return true;
}

static double ssq_term(int i, double f, const void *ctx) {
  const ssq_pass *pass = static_cast<const ssq_pass *>(ctx);
  cplx h;
  first_solved(f, &h);
  return fit_term(pass->d[i], ssq_scaled(pass, i, h));
}

static void ssq_summed(int i, double, double term, void *ctx) {
  ssq_add_term(static_cast<ssq_pass *>(ctx), i, term);
}

// Input-referred noise: |H| from the input to the noise output at each of the nd points d into
// datatf; true when the fit is input-referred, else nothing is written.
static bool ssq_inputgains(int nd, const datapoint *d) {
  if (!fit_inputref()) return false;
  assert(circ.cmode);
  const int k = spa_noisevar("compute_datatf noisemode");
  fitprog.fit_lastf = -1;
  for (int i = 0; i < nd; ++i) datatf[i] = fit_inputgain(d[i].f, k);
  return true;
}

void ssq(fitpoint *p, int mode) {
  const bool circuit = circ.cmode != 0;
  const int nd = kx.ndata;
  const datapoint *d = kx.d;
  if (mode != SSQ_ROUNDING) setallparam(p);
  const bool inputref = ssq_inputgains(nd, d);
  // data pass
  ssq_pass pass;
  pass.d = d;
  pass.inputref = inputref;
  pass.factor = fit_factor();
  pass.compmode = circ.compmode;
  pass.iop = kx.iopfit;
  pass.mininput = kx.mininput;
  pass.minf1 = kx.mininputf1;
  pass.minf2 = kx.mininputf2;
  pass.minval = kx.mininputval;
  fitprog.fit_lastf = -1;
  const bool forward = circuit && (pass.compmode == CM_UINPUT || pass.compmode == CM_IINPUT) &&
                       first_forward();
  const bool apart = forward && ssq_terms_apart(pass, nd);
  const tfw_job job = {pass.compmode, pass.iop, SSQ_BATCH, &fitprog.fit_lastf, &pass, ssq_freq,
                       ssq_solved, apart ? ssq_term : nullptr, apart ? ssq_summed : nullptr};
  if (!forward || !tfw_run(job, nd, tfw_fit_workers(nd))) {
    for (int i = 0; i < nd; ++i) {
      if (circuit)
        ssq_alone(i, d[i].f, &pass);
      else
        ssq_residual(&pass, i, compute_root_value(d[i].f));
    }
  }
  double chi2 = pass.chi2;
  const double sin = pass.sin;
  const int nin = pass.nin;
  const int mininput = pass.mininput;
  p->unmod = chi2;
  p->nresid = pass.nresid;
  // limits; a point inside every limit keeps chi2 bit for bit
  if (mode != SSQ_CONSTRAINTS) {
    double prod = 1;
    bool outside = false;
    for (int i = 0; i < kx.nparam; ++i) {
      const fitparam &pa = kx.param[i];
      const double v = *pa.target;
      double excess;
      if (v < pa.min)
        excess = pa.lin ? pa.min - v : pa.min / v - 1;
      else if (v > pa.max)
        excess = pa.lin ? v - pa.max : v / pa.max - 1;
      else
        continue;
      outside = true;
      const double e = std::min(excess * pa.alpha, 100.0);
      prod *= std::exp(e) - e - e * e / 2;
    }
    if (outside) {
      const double pm = in.punish_min;
      chi2 = chi2 > pm ? chi2 * prod : (chi2 + pm) * prod - pm;
    }
    p->limitpen = chi2;
  }
  // mininput
  if (mode == SSQ_CONSTRAINTS) {
    p->mininputpen = sin;
  } else {
    if (mininput && nin > 0) {
      const double l = fit_lfunc(2 * sin);
      chi2 = l + (l + 1) * chi2;
    }
    p->mininputpen = chi2;
  }
  // minnoise
  if (kx.minnoise) {
    assert(circ.cmode);
    double sum = 0;
    fitprog.fit_lastf = -1;
    for (int i = 0; i < nd; ++i) {
      if (!d[i].inminnoise) continue;
      fit_prepare(CM_NOISE, d[i].f, 0);
      spa_tsolve();
      double s = minnoise_sum(d[i].f) * d[i].bw;
      if (kx.mininputnoise) s /= datatf[i] * datatf[i];
      sum += s;
    }
    const double rms = std::sqrt(sum);
    p->rmsnoise = rms;
    if (rms > kx.minnoiseval) {
      const double l = fit_lfunc(2 * std::log(rms / kx.minnoiseval)) * 0.3333333333333333;
      chi2 = l + (l + 1) * chi2;
    }
  }
  p->minnoisepen = chi2;
  // phase margins
  if (kx.nminmargin > 0) {
    const double u = minmargin_sum();  // solves the circuit itself
    chi2 = u + (u + 1) * chi2;
  }
  // filter stability
  if (root.iirstab) {
    const double s = (double)iir_stabpenalty();
    chi2 = s + (s + 1) * chi2;
  }
  // a cost that is not a number (0 times an infinite residual, inf - inf) ranks worst
  if (std::isnan(chi2)) chi2 = HUGE_VAL;
  p->f = chi2;
  if (++fitprog.nfunc == fitprog.nfunc_max)
    fatal1("the fit stopped after %ld cost evaluations, the limit of this run", fitprog.nfunc);
  if (chi2 < fitprog.fbest) fitprog.fbest = chi2;
  // progress field
  if (mode != SSQ_ROUNDING) fit_progress();
}
