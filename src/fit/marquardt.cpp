// Levenberg-Marquardt step of the fit (Levenberg 1944, Marquardt 1963): curvature and gradient
// by Gauss-Newton from displaced fitted values or by second differences of the cost, then a
// Brent search over ln lambda for the damped step of lowest cost. Reads kx, circ, in and the
// data points; writes fit_curv, fit_grad, fit_step, fitprog and the records via the fit's
// parameter mapping.

#include "fit/marquardt.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <complex>
#include <cstdio>
#include <vector>

#include "circuit/circuit_equations.h"
#include "circuit/fitted_output.h"
#include "core/lapack.h"
#include "core/messages.h"
#include "core/numbers.h"
#include "core/records.h"
#include "fit/brent.h"

using cplx = std::complex<double>;

// ---- fast derivatives ---------------------------------------------------------------------------

void derivs2(const fitpoint *p) {
  const bool circuit = circ.cmode != 0;
  const int n = kx.nparam, nd = kx.ndata;
  const datapoint *d = kx.d;
  const double h = in.deriv_h;
  const int compmode = circ.compmode, iop = kx.iopfit;
  setallparam(p);
  std::fill(fit_curv, fit_curv + n * (n + 1) / 2, 0.0);
  std::fill(fit_grad, fit_grad + n, 0.0);
  // |H| from the input to the noise output at every point and displacement; counts as 2n
  const bool inputref = fit_inputref();
  if (inputref) {
    assert(circ.cmode);
    const int k = spa_noisevar("derivs2 noisemode");
    fitprog.fit_lastf = -1;
    for (int id = 0; id < nd; ++id) {
      for (int i = 0; i < n; ++i) {
        const fitparam *pa = &kx.param[i];
        const double x = p->par[i];
        fillparam(pa, x + h);
        datatfp[(size_t)id * n + i] = fit_inputgain(d[id].f, k);
        fillparam(pa, x - h);
        datatfm[(size_t)id * n + i] = fit_inputgain(d[id].f, k);
        fillparam(pa, x);
      }
    }
    fitprog.nfunc += 2 * n;
  }
  const long nf0 = fitprog.nfunc;
  fitprog.fit_lastf = -1;
  cplx dr[MAXPARAM];  // r+ - r- per parameter at the current point
  for (int id = 0; id < nd; ++id) {
    const double f = d[id].f, w = d[id].w;
    for (int i = 0; i < n; ++i) {
      const fitparam *pa = &kx.param[i];
      const double x = p->par[i];
      cplx hp, hm;
      const size_t k = (size_t)id * n + i;
      fillparam(pa, x + h);
      if (circuit) fit_prepare(compmode, f, iop);
      fit_value(f, &hp);
      hp = fit_scaled(hp, inputref ? datatfp[k] : 1.0, fit_factor());  // the factor may be pa
      fillparam(pa, x - h);
      if (circuit) fit_prepare(compmode, f, iop);
      fit_value(f, &hm);
      hm = fit_scaled(hm, inputref ? datatfm[k] : 1.0, fit_factor());
      fillparam(pa, x);
      // each point's own residual, as the cost forms it
      const cplx rp = fit_residual(d[id], hp), rm = fit_residual(d[id], hm);
      fit_grad[i] += w * (std::norm(rm) - std::norm(rp)) / (4 * h);
      dr[i] = rp - rm;
    }
    for (int i = 0; i < n; ++i)
      for (int j = 0; j <= i; ++j)
        fit_curv[fit_packed(j, i)] +=
            w * (dr[i].real() * dr[j].real() + dr[i].imag() * dr[j].imag()) / (4 * h * h);
    const long nf = nf0 + (long)(2.0 * n * (id + 1) / nd + 1e-6);
    if (nf > fitprog.nfunc) {
      fitprog.nfunc = nf;
      fit_progress();
    }
  }
  fitprog.nfunc = nf0 + 2 * n;
  fit_progress();
}

// ---- true derivatives ---------------------------------------------------------------------------

// Cost of p with coordinate i displaced by di and j by dj (j < 0: none); the coordinates
// reached into *xi, *xj.
static double marq_cost(const fitpoint *p, int i, double di, int j, double dj, double *xi, double *xj) {
  fitpoint q = *p;
  q.par[i] += di;
  *xi = q.par[i];
  if (j >= 0) {
    q.par[j] += dj;
    *xj = q.par[j];
  }
  ssq(&q, SSQ_FIT);
  return q.f;
}

int hessian_true(const fitpoint *p, int test) {
  const int n = kx.nparam;
  const double h = in.deriv_h;
  std::fill(fit_curv, fit_curv + n * (n + 1) / 2, 0.0);
  fitpoint q0 = *p;
  ssq(&q0, SSQ_FIT);
  const double f0 = q0.f;
  int neg = 0;
  double unused;
  for (int i = 0; i < n; ++i) {
    const double x = p->par[i];
    double xp, xm;
    const double fp = marq_cost(p, i, h, -1, 0, &xp, &unused);
    const double fm = marq_cost(p, i, -h, -1, 0, &xm, &unused);
    const double a = 0.5 * (fp + fm - 2 * f0) / ((xp - x) * (x - xm));
    fit_curv[fit_packed(i, i)] = a;
    fit_grad[i] = -0.5 * (fp - fm) / (xp - xm);
    if (test && a < 0) neg = 1;
  }
  if (neg) return 1;
  // the first sign of f+- belongs to x_i
  for (int i = 1; i < n; ++i) {
    for (int j = 0; j < i; ++j) {
      double xip, xim, xjp, xjm;
      const double fpp = marq_cost(p, i, h, j, h, &xip, &xjp);
      const double fpm = marq_cost(p, i, h, j, -h, &xip, &xjm);
      const double fmp = marq_cost(p, i, -h, j, h, &xim, &xjp);
      const double fmm = marq_cost(p, i, -h, j, -h, &xim, &xjm);
      fit_curv[fit_packed(j, i)] = 0.5 * (fpp - fmp - fpm + fmm) / ((xip - xim) * (xjp - xjm));
    }
  }
  return 0;
}

// ---- trials and the search over lambda ------------------------------------------------------------

// State of one Marquardt step's search: the base point, the best trial and the solver's arrays,
// allocated once per step.
struct marq_search {
  const fitpoint *base;
  int line;              // step down the gradient instead of the damped system
  int info = 0;          // nonzero INFO of a failed trial
  fitpoint trial, best;  // best: valid once kept is set
  bool kept = false;     // a trial was evaluated and stored in best
  std::vector<double> ap, afp, work;  // packed A and its factor; work 3n
  std::vector<int> ipiv, iwork;       // n each
};

// Cost of the trial base + step for damping lambda; on a solver failure s->info is set and 0 is
// returned without an evaluation.
static double marq_trial(marq_search *s, double lambda) {
  const int n = kx.nparam;
  const fitpoint *base = s->base;
  if (!s->line) {
    // A = fit_curv with its diagonal times (1 + lambda); A step = fit_grad
    double *ap = s->ap.data();
    std::copy(fit_curv, fit_curv + n * (n + 1) / 2, ap);
    for (int j = 0; j < n; ++j) ap[fit_packed(j, j)] *= 1 + lambda;
    // a matrix or gradient that is not finite is singular: LAPACK must not see it
    if (!all_finite(ap, n * (n + 1) / 2) || !all_finite(fit_grad, n)) {
      s->info = n + 1;
      return 0;
    }
    const int nrhs = 1;
    double rcond, ferr, berr;
    int info;
    dspsvx_("N", "U", &n, &nrhs, ap, s->afp.data(), s->ipiv.data(), fit_grad, &n, fit_step, &n,
            &rcond, &ferr, &berr, s->work.data(), s->iwork.data(), &info, 1, 1);
    if (info != 0) {
      s->info = info;
      return 0;
    }
  } else {
    // a step of length lambda down the gradient (none when the gradient is zero)
    double g2 = 0;
    for (int i = 0; i < n; ++i) g2 += fit_grad[i] * fit_grad[i];
    const double g = std::sqrt(g2);
    for (int i = 0; i < n; ++i) fit_step[i] = g > 0 ? lambda * fit_grad[i] / g : 0;
  }
  s->trial = *base;
  for (int i = 0; i < n; ++i) s->trial.par[i] += fit_step[i];
  ssq(&s->trial, SSQ_FIT);
  return s->trial.f;
}

// The trial at lambda = exp(t), kept when it is the cheapest so far; false stops the search.
static bool marq_logtrial(double t, void *ctx, double *cost) {
  marq_search *s = static_cast<marq_search *>(ctx);
  *cost = marq_trial(s, std::exp(t));
  if (s->info != 0) return false;
  if (!s->kept || *cost < s->best.f) {
    s->best = s->trial;
    s->kept = true;
  }
  return true;
}

// Brent's search over t = ln lambda in [ln mar_lammin, ln mar_lammax]; false when a trial
// failed in the solver, else the best t into *tbest.
static bool marq_brent(marq_search *s, double *tbest) {
  return brent_localmin(std::log(in.mar_lammin), std::log(in.mar_lammax), std::ldexp(1.0, -26),
                        in.mar_lameps / 3, marq_logtrial, s, tbest);
}

// ---- the step -------------------------------------------------------------------------------------

marq_outcome marquardt(fitpoint *p) {
  const int n = kx.nparam;
  const long nf0 = fitprog.nfunc;
  int line = 0;
  if (kx.fastderivs || (!kx.truederivs && p->unmod >= p->f)) {
    derivs2(p);
    fitprog.derivmode = DM_FAST;
  } else {
    line = hessian_true(p, 1);
    fitprog.derivmode = DM_TRUE;
  }
  marq_search s;
  s.base = p;
  s.line = line;
  s.ap.resize(n * (n + 1) / 2);
  s.afp.resize(n * (n + 1) / 2);
  s.work.resize(3 * n);
  s.ipiv.resize(n);
  s.iwork.resize(n);
  double t;
  if (!marq_brent(&s, &t)) return {MARQ_SINGULAR, s.info};
  if (!(s.kept && s.best.f < p->f)) return {MARQ_NO_GAIN, 0};
  *p = s.best;
  const char *word = fitprog.derivmode == DM_FAST ? "Marqf" : line ? "Line" : "Marqt";
  char text[80];
  snprintf(text, sizeof text, "lam=%.3g, nf=%ld", std::exp(t), fitprog.nfunc - nf0);
  print_status(p, word, text, 0);
  return {MARQ_STEPPED, 0};
}
