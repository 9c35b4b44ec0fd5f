// COBYLA, Constrained Optimization BY Linear Approximations (M. J. D. Powell, "A direct search
// optimization method that models the objective and constraint functions by linear
// interpolation", 1994): the fit's cost or noise minimised under inequality constraints. The
// core (cobyla_, cobyla_main, cobyla_lpstep) follows the published code step by step: COBYLA's
// partition of the work space, COBYLB's iteration and TRSTLP's two-stage trust-region step
// with its active set in a rotated orthonormal basis. Its points agree with those of SciPy's
// copy of that code (tests/fit/cobyla_reference_test.cpp).
// Reads kx and in; evaluates points by ssq; writes the "Pow" and "Pout" status lines.

#include "fit/cobyla.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdio>
#include <vector>

#include "core/messages.h"
#include "core/records.h"

// Final text of the last cobyla_ call ("NFVALS = ..."), written by cobyla_main, read by powell.
static char cobyla_text[128];

// The end of the core where rounding errors would spoil the next step.
static const char *const COB_ROUNDING =
    "Return from subroutine COBYLA because rounding errors are becoming damaging.";

// Scratch point of calcfc_; valid during one powell call.
static fitpoint cobyla_point;

// Objective f and the m constraint values con (each wanted >= 0) at x[0..n-1], by ssq in SSQ_CONSTRAINTS.
static int calcfc_(int *nn, int *mm, double *x, double *f, double *con) {
  const int n = *nn;
  fitpoint &p = cobyla_point;
  for (int i = 0; i < n; ++i) p.par[i] = x[i];
  ssq(&p, SSQ_CONSTRAINTS);
  *f = kx.powell2 ? p.rmsnoise / kx.minnoiseval : p.f;
  int jc = 0;
  for (int i = 0; i < n; ++i) {
    con[jc++] = x[i] - kx.param[i].tmin;
    con[jc++] = kx.param[i].tmax - x[i];
  }
  if (kx.mininput) con[jc++] = -p.mininputpen;
  if (kx.powell2) con[jc++] = in.cobyla2_ssqlim - p.unmod;
  assert(*mm == jc);
  return 0;
}

cob_hookset cob_hooks;

// The objective of cobyla_solve while it runs, else null (the fit's calcfc_).
static const std::function<double(const double *, double *)> *cob_user;
// How the last cobyla_ call ended, set by cobyla_main.
static cobyla_outcome cob_end;

// One evaluation of the core: by cob_user when set, else by calcfc_ (then watched).
static void cob_eval(int n, int m, double *x, double *f, double *con) {
  if (cob_user) {
    *f = (*cob_user)(x, con);
    return;
  }
  int nn = n, mm = m;
  calcfc_(&nn, &mm, x, f, con);
  if (cob_hooks.eval) cob_hooks.eval(n, m, x, *f, con);
}

// TRSTLP, the trust-region step of the published code: dx (n, out) with |dx| <= rho. Stage one
// makes dx the shortest vector that minimises the greatest violation max_k (b_k - a_k . dx) of
// the m linear constraints (not below zero); stage two uses any freedom left inside the ball to
// increase a_m . dx (column m of a is minus the objective's gradient) without raising that
// greatest violation. a: n x (m + 1), column k at a + k n; b: m values. ifull (out): 0 when a
// degeneracy stops the step short of the ball, else 1.
//
// The active set: positions 0..nact-1 of iact hold the active constraints (the objective, index
// m, counts as the last active one in stage two); the other positions hold the rest. The
// columns of z are orthonormal; its first nact columns come from the active gradients by
// Gram-Schmidt, zdota[j] being the product of column j with the gradient at position j. vmultc
// holds the multipliers of the active constraints, then the residuals (shifted by the greatest
// violation, so all >= 0) of the others, in the order of iact. Scalar products whose value
// could be rounding error are set to zero by the test "s + 0.1|p| and s + 0.2|p| differ from s
// and each other" (s the sum of magnitudes of the terms of p). Scratch: sdirn, dxnew, vmultd.
//
// The arithmetic is that of the reference, SciPy's copy of the published Fortran (Debian's
// python3-scipy), operation for operation, so that both evaluate the same points: its 1.0E-6
// (twice) and, in the residual test, its 0.1 and 0.2 are single-precision literals, widened to
// double (SPF_...); and before the ratio test it sets to zero every element of vmultd of
// magnitude below the single-precision 2.2E-16.
static constexpr double SPF_TENTH = (double)0.1f, SPF_FIFTH = (double)0.2f, SPF_MICRO = (double)1.0e-6f,
                        SPF_TINY = (double)2.2e-16f;

static void cobyla_lpstep(int n, int m, const double *a, const double *b, double rho, double *dx, int *ifull,
                          int *iact, double *z, double *zdota, double *vmultc, double *sdirn, double *dxnew,
                          double *vmultd) {
  auto A = [&](int i, int k) { return a[i + k * n]; };
  auto Z = [&](int i, int j) -> double & { return z[i + j * n]; };
  // |p| is too small against the magnitudes s of its terms to be told from rounding error
  auto negligible = [](double s, double p, double c1 = 0.1, double c2 = 0.2) {
    const double acca = s + c1 * std::fabs(p), accb = s + c2 * std::fabs(p);
    return s >= acca || acca >= accb;
  };
  // Column k of z times dxnew, 0 where the product could be rounding error.
  auto zdot_dxnew = [&](int k) {
    double sp = 0, spabs = 0;
    for (int i = 0; i < n; ++i) {
      const double temp = Z(i, k) * dxnew[i];
      sp += temp;
      spabs += std::fabs(temp);
    }
    return negligible(spabs, sp) ? 0.0 : sp;
  };
  // Exchanges the active constraints at positions k and k + 1, with a rotation of columns k and
  // k + 1 of z that keeps the Gram-Schmidt relation.
  auto exchange = [&](int k) {
    const int kp = k + 1, kw = iact[kp];
    double sp = 0;
    for (int i = 0; i < n; ++i) sp += Z(i, k) * A(i, kw);
    const double temp = std::sqrt(sp * sp + zdota[kp] * zdota[kp]);
    const double alpha = zdota[kp] / temp, beta = sp / temp;
    zdota[kp] = alpha * zdota[k];
    zdota[k] = temp;
    for (int i = 0; i < n; ++i) {
      const double t = alpha * Z(i, kp) + beta * Z(i, k);
      Z(i, kp) = alpha * Z(i, k) - beta * Z(i, kp);
      Z(i, k) = t;
    }
    std::swap(iact[k], iact[kp]);
    std::swap(vmultc[k], vmultc[kp]);
  };

  *ifull = 1;
  int mcon = m;    // constraints in play: m in stage one, m + 1 (with the objective) in stage two
  int nact = 0;    // active constraints
  int icon = -1;   // position in iact of the constraint that joins or leaves, -1 none
  double resmax = 0;  // greatest violation (stage one)
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) Z(i, j) = 0;
    Z(i, i) = 1;
    dx[i] = 0;
  }
  if (m >= 1) {
    for (int k = 0; k < m; ++k)
      if (b[k] > resmax) {
        resmax = b[k];
        icon = k;
      }
    for (int k = 0; k < m; ++k) {
      iact[k] = k;
      vmultc[k] = resmax - b[k];
    }
  }
  bool stage_two = resmax == 0;  // no violation at dx = 0: stage one has nothing to do
  if (!stage_two)
    for (int i = 0; i < n; ++i) sdirn[i] = 0;
  double resold = 0;
  for (;;) {
    if (stage_two) {
      // the objective joins as constraint m
      mcon = m + 1;
      icon = m;
      iact[m] = m;
      vmultc[m] = 0;
    }
    stage_two = false;
    // A stage ends when three iterations in a row neither improved its best value (the
    // violation, or minus a_m . dx) nor added to the active set since that value.
    double optold = 0;
    int icount = 0, nactx = 0;
    bool stuck = false;  // the stage cannot go on
    for (;;) {
      double optnew;
      if (mcon == m) {
        optnew = resmax;
      } else {
        optnew = 0;
        for (int i = 0; i < n; ++i) optnew -= dx[i] * A(i, m);
      }
      if (icount == 0 || optnew < optold) {
        optold = optnew;
        nactx = nact;
        icount = 3;
      } else if (nact > nactx) {
        nactx = nact;
        icount = 3;
      } else if (--icount == 0) {
        stuck = true;
        break;
      }
      if (icon >= nact) {
        // Constraint iact[icon] joins. Rotations make columns nact+1.. of z orthogonal to its
        // gradient, which then lies in columns 0..nact; dxnew is scratch.
        const int kk = iact[icon];
        for (int i = 0; i < n; ++i) dxnew[i] = A(i, kk);
        double tot = 0;
        for (int k = n - 1; k >= nact; --k) {
          const double sp = zdot_dxnew(k);
          if (tot == 0) {
            tot = sp;
          } else {
            const int kp = k + 1;
            const double temp = std::sqrt(sp * sp + tot * tot);
            const double alpha = sp / temp, beta = tot / temp;
            tot = temp;
            for (int i = 0; i < n; ++i) {
              const double t = alpha * Z(i, k) + beta * Z(i, kp);
              Z(i, kp) = alpha * Z(i, kp) - beta * Z(i, k);
              Z(i, k) = t;
            }
          }
        }
        if (tot != 0) {
          // independent of the active gradients: simply added
          ++nact;
          zdota[nact - 1] = tot;
          vmultc[icon] = vmultc[nact - 1];
          vmultc[nact - 1] = 0;
        } else {
          // A combination of the active gradients: one of them must leave. vmultd gets the
          // coefficients of the combination, ratio the least multiplier ratio over the active
          // constraints (not the objective) with a positive coefficient.
          double ratio = -1;
          for (int k = nact - 1; k >= 0; --k) {
            const double zdotv = zdot_dxnew(k);
            if (zdotv != 0) {
              const double temp = zdotv / zdota[k];
              if (temp > 0 && iact[k] < m) {
                const double tempa = vmultc[k] / temp;
                if (ratio < 0 || tempa < ratio) ratio = tempa;
              }
              if (k >= 1) {
                const int kw = iact[k];
                for (int i = 0; i < n; ++i) dxnew[i] -= temp * A(i, kw);
              }
              vmultd[k] = temp;
            } else {
              vmultd[k] = 0;
            }
          }
          if (ratio < 0) {
            stuck = true;
            break;
          }
          // New multipliers. The published code then moves a constraint to the end of the active
          // list only while "ICON .LT. NACT", which never holds here (icon is a position of the
          // inactive part): so the last active constraint is the one that is replaced.
          for (int k = 0; k < nact; ++k) vmultc[k] = std::max(0.0, vmultc[k] - ratio * vmultd[k]);
          for (int k = icon; k < nact - 1; ++k) exchange(k);
          double temp = 0;
          for (int i = 0; i < n; ++i) temp += Z(i, nact - 1) * A(i, kk);
          if (temp == 0) {
            stuck = true;
            break;
          }
          zdota[nact - 1] = temp;
          vmultc[icon] = 0;
          vmultc[nact - 1] = ratio;
        }
        iact[icon] = iact[nact - 1];
        iact[nact - 1] = kk;
        // in stage two the objective stays the last active constraint
        if (mcon > m && kk != m) exchange(nact - 2);
        if (mcon == m) {
          // stage one: the direction that lowers every active violation at unit rate
          const int kl = iact[nact - 1];
          double temp = 0;
          for (int i = 0; i < n; ++i) temp += sdirn[i] * A(i, kl);
          temp -= 1;
          temp /= zdota[nact - 1];
          for (int i = 0; i < n; ++i) sdirn[i] -= temp * Z(i, nact - 1);
        }
      } else {
        // Constraint iact[icon] leaves the active set.
        for (int k = icon; k < nact - 1; ++k) exchange(k);
        --nact;
        if (mcon == m) {
          double temp = 0;
          for (int i = 0; i < n; ++i) temp += sdirn[i] * Z(i, nact);
          for (int i = 0; i < n; ++i) sdirn[i] -= temp * Z(i, nact);
        }
      }
      if (mcon > m) {
        // stage two: along the last column of the active part of z
        const double temp = 1 / zdota[nact - 1];
        for (int i = 0; i < n; ++i) sdirn[i] = temp * Z(i, nact - 1);
      }
      // The step to the boundary of the ball, or (stage one) the one that brings the violation
      // to zero; components of dx below 1e-6 rho are left out of |dx|^2, and a step of stage one
      // that could be zero within rounding ends the stage.
      double dd = rho * rho, sd = 0, ss = 0;
      for (int i = 0; i < n; ++i) {
        if (std::fabs(dx[i]) >= rho * SPF_MICRO) dd -= dx[i] * dx[i];
        sd += dx[i] * sdirn[i];
        ss += sdirn[i] * sdirn[i];
      }
      if (dd <= 0) {
        stuck = true;
        break;
      }
      double temp = std::sqrt(ss * dd);
      if (std::fabs(sd) >= SPF_MICRO * temp) temp = std::sqrt(ss * dd + sd * sd);
      const double stpful = dd / (temp + sd);
      double step = stpful;
      if (mcon == m) {
        if (negligible(step, resmax)) {
          stage_two = true;
          break;
        }
        step = std::min(step, resmax);
      }
      // dxnew: the point after the whole step; in stage one resmax becomes its violation
      for (int i = 0; i < n; ++i) dxnew[i] = dx[i] + step * sdirn[i];
      if (mcon == m) {
        resold = resmax;
        resmax = 0;
        for (int k = 0; k < nact; ++k) {
          const int kk = iact[k];
          double t = b[kk];
          for (int i = 0; i < n; ++i) t -= A(i, kk) * dxnew[i];
          resmax = std::max(resmax, t);
        }
      }
      // vmultd: what vmultc would be at dxnew. First the multipliers of the active constraints
      // (dxnew serves as scratch), rounding-error values set to zero.
      for (int k = nact - 1; k >= 0; --k) {
        vmultd[k] = zdot_dxnew(k) / zdota[k];
        if (k >= 1) {
          const int kk = iact[k];
          for (int i = 0; i < n; ++i) dxnew[i] -= vmultd[k] * A(i, kk);
        }
      }
      if (mcon > m && nact > 0) vmultd[nact - 1] = std::max(0.0, vmultd[nact - 1]);
      // then the residuals of the others
      for (int i = 0; i < n; ++i) dxnew[i] = dx[i] + step * sdirn[i];
      for (int k = nact; k < mcon; ++k) {
        const int kk = iact[k];
        double sum = resmax - b[kk], sumabs = resmax + std::fabs(b[kk]);
        for (int i = 0; i < n; ++i) {
          const double t = A(i, kk) * dxnew[i];
          sum += t;
          sumabs += std::fabs(t);
        }
        if (negligible(sumabs, sum, SPF_TENTH, SPF_FIFTH)) sum = 0;
        vmultd[k] = sum;
      }
      // the fraction of the step that keeps every multiplier and residual >= 0; icon: the
      // position of the first to reach zero
      double ratio = 1;
      icon = -1;
      for (int k = 0; k < mcon; ++k) {
        if (vmultd[k] > -SPF_TINY && vmultd[k] < SPF_TINY) vmultd[k] = 0;
        if (vmultd[k] < 0) {
          const double t = vmultc[k] / (vmultc[k] - vmultd[k]);
          if (t < ratio) {
            ratio = t;
            icon = k;
          }
        }
      }
      const double keep = 1 - ratio;
      for (int i = 0; i < n; ++i) dx[i] = keep * dx[i] + ratio * dxnew[i];
      for (int k = 0; k < mcon; ++k) vmultc[k] = std::max(0.0, keep * vmultc[k] + ratio * vmultd[k]);
      if (mcon == m) resmax = resold + ratio * (resmax - resold);
      if (icon >= 0) continue;  // a constraint joins or leaves: the next iteration
      if (step == stpful) return;  // dx has reached the ball
      stage_two = true;            // the violation is zero: stage two
      break;
    }
    if (stuck) {
      // stage one goes on to stage two; stage two ends short of the ball
      if (mcon == m) {
        stage_two = true;
        continue;
      }
      *ifull = 0;
      return;
    }
  }
}

// Writes the "Pow" status line: the best vertex's first min(n, 5) coordinates, the others from
// x (the point last evaluated), its objective as cost and no noise value.
static void cob_status(int n, const double *best, const double *x, double f, double rho, double parmu,
                       double maxcv) {
  fitpoint p;
  for (int i = 0; i < n; ++i) p.par[i] = i < 5 ? best[i] : x[i];
  p.unmod = p.limitpen = p.mininputpen = p.minnoisepen = p.f = f;
  p.rmsnoise = -1;
  char text[128];
  snprintf(text, sizeof text, "RHO-> %g PARMU = %g MAXCV = %g", rho, parmu, maxcv);
  print_status(&p, "Pow", text, 0);
}

// Prints one evaluation under iprint 3.
static void cob_printeval(int nfvals, double f, double resmax, const double *x, int n) {
  printf("NFVALS = %d F = %g MAXCV = %g X = ", nfvals, f, resmax);
  for (int i = 0; i < n && i < 5; ++i) printf("%g ", x[i]);
  printf("\n");
  for (int i = 5; i < n; ++i) printf("(%g) ", x[i]);
  printf("\n");
}

// COBYLB: the main iteration over a simplex of n + 1 vertices. Layouts, all column-major:
// sim n x (n + 1) (columns 0..n-1 the edges from the best vertex, column n the best vertex),
// simi n x n (the inverse of the edge matrix), datmat (m + 2) x (n + 1) (constraints,
// objective and largest violation per vertex), a n x (m + 1) (constraint gradients and minus
// the objective's gradient). w: the rest of the work space, n values of scratch for the linear
// models and then the work arrays of cobyla_lpstep; iact: m + 1 ints for cobyla_lpstep. Returns
// the number of evaluations.
static int cobyla_main(int n, int m, double *x, double rhobeg, double rhoend, int iprint, int maxfun, double *con,
                       double *sim, double *simi, double *datmat, double *a, double *vsig, double *veta,
                       double *sigbar, double *dx, double *w, int *iact) {
  // rows of datmat: m constraints, then the objective (row m) and the violation (row m + 1);
  // mp counts the linear models, np is the column of the best vertex
  const int mp = m + 1, mpp = m + 2, np = n;
  const double alpha = 0.25, beta = 2.1, gamma = 0.5, delta = 1.1;
  auto sim_at = [&](int i, int j) -> double & { return sim[i + j * n]; };
  auto simi_at = [&](int i, int j) -> double & { return simi[i + j * n]; };
  auto dat_at = [&](int k, int j) -> double & { return datmat[k + j * mpp]; };
  // Vertex jdrop becomes dx (relative to the best vertex) and the inverse simplex follows it.
  auto set_vertex = [&](int jdrop) {
    double temp = 0;
    for (int i = 0; i < n; ++i) {
      sim_at(i, jdrop) = dx[i];
      temp += simi_at(jdrop, i) * dx[i];
    }
    for (int i = 0; i < n; ++i) simi_at(jdrop, i) /= temp;
    for (int j = 0; j < n; ++j) {
      if (j == jdrop) continue;
      double t = 0;
      for (int i = 0; i < n; ++i) t += simi_at(j, i) * dx[i];
      for (int i = 0; i < n; ++i) simi_at(j, i) -= t * simi_at(jdrop, i);
    }
  };
  auto a_at = [&](int i, int k) -> double & { return a[i + k * n]; };
  double rho = rhobeg, parmu = 0;
  if (iprint >= 2) printf("The initial value of RHO is %g and PARMU is set to zero.\n", rho);
  int nfvals = 0;
  for (int i = 0; i < n; ++i) {
    sim_at(i, np) = x[i];
    for (int j = 0; j < n; ++j) sim_at(i, j) = simi_at(i, j) = 0;
    sim_at(i, i) = rho;
    simi_at(i, i) = 1 / rho;
  }
  int jdrop = np, ibrnch = 0, iflag = 0, ifull = 0;
  double f = 0, resmax = 0, parsig = 0, prerec = 0, prerem = 0;
  const char *end = "Normal return from subroutine COBYLA";
  enum { EVAL, AFTER, BEST, LPSTEP, REDUCE, FINISH, DONE } at = EVAL;
  for (;;) {
    switch (at) {
      case EVAL: {
        if (nfvals >= maxfun && nfvals > 0) {
          end = "Return from subroutine COBYLA because the MAXFUN limit has been reached.";
          at = FINISH;
          break;
        }
        // a step that overflowed (costs near the largest double) is not evaluated
        if (!std::all_of(x, x + n, [](double v) { return std::isfinite(v); })) {
          end = COB_ROUNDING;
          at = FINISH;
          break;
        }
        ++nfvals;
        cob_eval(n, m, x, &f, con);
        resmax = 0;
        for (int k = 0; k < m; ++k) resmax = std::max(resmax, -con[k]);
        if (iprint == 3 || nfvals == iprint - 1) cob_printeval(nfvals, f, resmax, x, n);
        con[m] = f;
        con[m + 1] = resmax;
        if (ibrnch == 1) {
          at = AFTER;
          break;
        }
        for (int k = 0; k < mpp; ++k) dat_at(k, jdrop) = con[k];
        if (nfvals <= n + 1) {
          // the initial simplex: the lower-valued of the new vertex and the pole becomes the pole
          if (jdrop < n) {
            if (dat_at(m, np) <= f) {
              x[jdrop] = sim_at(jdrop, np);
            } else {
              sim_at(jdrop, np) = x[jdrop];
              for (int k = 0; k < mpp; ++k) {
                dat_at(k, jdrop) = dat_at(k, np);
                dat_at(k, np) = con[k];
              }
              for (int k = 0; k <= jdrop; ++k) {
                sim_at(jdrop, k) = -rho;
                double temp = 0;
                for (int i = k; i <= jdrop; ++i) temp -= simi_at(i, k);
                simi_at(jdrop, k) = temp;
              }
            }
          }
          if (nfvals <= n) {
            jdrop = nfvals - 1;
            x[jdrop] += rho;
            break;  // EVAL
          }
        }
        ibrnch = 1;
        at = BEST;
        break;
      }
      case BEST: {
        // the optimal vertex by the merit function f + parmu * violation goes to the pole
        double phimin = dat_at(m, np) + parmu * dat_at(m + 1, np);
        int nbest = np;
        for (int j = 0; j < n; ++j) {
          const double temp = dat_at(m, j) + parmu * dat_at(m + 1, j);
          if (temp < phimin) {
            nbest = j;
            phimin = temp;
          } else if (temp == phimin && parmu == 0 && dat_at(m + 1, j) < dat_at(m + 1, nbest)) {
            nbest = j;
          }
        }
        if (nbest < n) {
          for (int k = 0; k < mpp; ++k) std::swap(dat_at(k, np), dat_at(k, nbest));
          for (int i = 0; i < n; ++i) {
            const double temp = sim_at(i, nbest);
            sim_at(i, nbest) = 0;
            sim_at(i, np) += temp;
            double tempa = 0;
            for (int k = 0; k < n; ++k) {
              sim_at(i, k) -= temp;
              tempa -= simi_at(k, i);
            }
            simi_at(nbest, i) = tempa;
          }
        }
        // accuracy of the inverse
        double error = 0;
        for (int i = 0; i < n; ++i)
          for (int j = 0; j < n; ++j) {
            double temp = i == j ? -1 : 0;
            for (int k = 0; k < n; ++k) temp += simi_at(i, k) * sim_at(k, j);
            error = std::max(error, std::fabs(temp));
          }
        if (error > 0.1) {
          end = COB_ROUNDING;
          at = FINISH;
          break;
        }
        // linear models of the constraints and the objective
        for (int k = 0; k < mp; ++k) {
          con[k] = -dat_at(k, np);
          for (int j = 0; j < n; ++j) w[j] = dat_at(k, j) + con[k];
          for (int i = 0; i < n; ++i) {
            double temp = 0;
            for (int j = 0; j < n; ++j) temp += w[j] * simi_at(j, i);
            a_at(i, k) = k == m ? -temp : temp;
          }
        }
        // acceptability of the simplex
        iflag = 1;
        parsig = alpha * rho;
        const double pareta = beta * rho;
        for (int j = 0; j < n; ++j) {
          double wsig = 0, weta = 0;
          for (int i = 0; i < n; ++i) {
            wsig += simi_at(j, i) * simi_at(j, i);
            weta += sim_at(i, j) * sim_at(i, j);
          }
          vsig[j] = 1 / std::sqrt(wsig);
          veta[j] = std::sqrt(weta);
          if (vsig[j] < parsig || veta[j] > pareta) iflag = 0;
        }
        if (ibrnch == 1 || iflag == 1) {
          at = LPSTEP;
          break;
        }
        // geometry step: the vertex to drop (the longest edge beyond pareta, else the smallest
        // vsig, searched below pareta as the published code does) and its replacement
        jdrop = -1;
        double temp = pareta;
        for (int j = 0; j < n; ++j)
          if (veta[j] > temp) jdrop = j, temp = veta[j];
        if (jdrop < 0)
          for (int j = 0; j < n; ++j)
            if (vsig[j] < temp) jdrop = j, temp = vsig[j];
        // no vertex to drop: the geometry is not a number (costs near the largest double)
        if (jdrop < 0) {
          end = COB_ROUNDING;
          at = FINISH;
          break;
        }
        temp = gamma * rho * vsig[jdrop];
        for (int i = 0; i < n; ++i) dx[i] = temp * simi_at(jdrop, i);
        double cvmaxp = 0, cvmaxm = 0, sum = 0;
        for (int k = 0; k < mp; ++k) {
          sum = 0;
          for (int i = 0; i < n; ++i) sum += a_at(i, k) * dx[i];
          if (k < m) {
            cvmaxp = std::max(cvmaxp, -sum - dat_at(k, np));
            cvmaxm = std::max(cvmaxm, sum - dat_at(k, np));
          }
        }
        const double dxsign = parmu * (cvmaxp - cvmaxm) > sum + sum ? -1 : 1;
        for (int i = 0; i < n; ++i) dx[i] *= dxsign;
        set_vertex(jdrop);
        for (int i = 0; i < n; ++i) x[i] = sim_at(i, np) + dx[i];
        at = EVAL;
        break;
      }
      case LPSTEP: {
        // the arrays of cobyla_lpstep, laid out in w as the published code does
        double *z = w, *zdota = z + n * n, *vmultc = zdota + n, *sdirn = vmultc + mp, *dxnew = sdirn + n,
               *vmultd = dxnew + n;
        cobyla_lpstep(n, m, a, con, rho, dx, &ifull, iact, z, zdota, vmultc, sdirn, dxnew, vmultd);
        if (ifull == 0) {
          double temp = 0;
          for (int i = 0; i < n; ++i) temp += dx[i] * dx[i];
          if (temp < 0.25 * rho * rho) {
            ibrnch = 1;
            at = REDUCE;
            break;
          }
        }
        // predicted change of the merit function
        double resnew = 0, sum = 0;
        con[m] = 0;
        for (int k = 0; k < mp; ++k) {
          sum = con[k];
          for (int i = 0; i < n; ++i) sum -= a_at(i, k) * dx[i];
          if (k < m) resnew = std::max(resnew, sum);
        }
        double barmu = 0;
        prerec = dat_at(m + 1, np) - resnew;
        if (prerec > 0) barmu = sum / prerec;
        if (parmu < 1.5 * barmu) {
          parmu = 2 * barmu;
          if (iprint >= 2) printf("Increase in PARMU to %g \n", parmu);
          const double phi = dat_at(m, np) + parmu * dat_at(m + 1, np);
          bool again = false;
          for (int j = 0; j < n && !again; ++j) {
            const double temp = dat_at(m, j) + parmu * dat_at(m + 1, j);
            if (temp < phi || (temp == phi && parmu == 0 && dat_at(m + 1, j) < dat_at(m + 1, np))) again = true;
          }
          if (again) {
            at = BEST;
            break;
          }
        }
        prerem = parmu * prerec - sum;
        for (int i = 0; i < n; ++i) x[i] = sim_at(i, np) + dx[i];
        ibrnch = 1;
        at = EVAL;
        break;
      }
      case AFTER: {
        // does x replace a vertex?
        const double vmold = dat_at(m, np) + parmu * dat_at(m + 1, np);
        const double vmnew = f + parmu * resmax;
        double trured = vmold - vmnew;
        if (parmu == 0 && f == dat_at(m, np)) {
          prerem = prerec;
          trured = dat_at(m + 1, np) - resmax;
        }
        double ratio = trured <= 0 ? 1 : 0;
        jdrop = -1;
        for (int j = 0; j < n; ++j) {
          double temp = 0;
          for (int i = 0; i < n; ++i) temp += simi_at(j, i) * dx[i];
          temp = std::fabs(temp);
          if (temp > ratio) jdrop = j, ratio = temp;
          sigbar[j] = temp * vsig[j];
        }
        double edgmax = delta * rho;
        int l = -1;
        for (int j = 0; j < n; ++j) {
          if (sigbar[j] >= parsig || sigbar[j] >= vsig[j]) {
            double temp = veta[j];
            if (trured > 0) {
              temp = 0;
              for (int i = 0; i < n; ++i) temp += (dx[i] - sim_at(i, j)) * (dx[i] - sim_at(i, j));
              temp = std::sqrt(temp);
            }
            if (temp > edgmax) l = j, edgmax = temp;
          }
        }
        if (l >= 0) jdrop = l;
        if (jdrop < 0) {
          at = REDUCE;
          break;
        }
        set_vertex(jdrop);
        for (int k = 0; k < mpp; ++k) dat_at(k, jdrop) = con[k];
        at = trured > 0 && trured >= 0.1 * prerem ? BEST : REDUCE;
        break;
      }
      case REDUCE: {
        if (iflag == 0) {
          ibrnch = 0;
          at = BEST;
          break;
        }
        if (rho > rhoend) {
          rho *= 0.5;
          if (rho <= 1.5 * rhoend) rho = rhoend;
          if (parmu > 0) {
            double denom = 0, cmin = 0, cmax = 0;
            for (int k = 0; k < mp; ++k) {
              cmin = cmax = dat_at(k, np);
              for (int i = 0; i < n; ++i) {
                cmin = std::min(cmin, dat_at(k, i));
                cmax = std::max(cmax, dat_at(k, i));
              }
              if (k < m && cmin < 0.5 * cmax) {
                const double temp = std::max(cmax, 0.0) - cmin;
                denom = denom <= 0 ? temp : std::min(denom, temp);
              }
            }
            if (denom == 0) parmu = 0;
            else if (cmax - cmin < parmu * denom) parmu = (cmax - cmin) / denom;
          }
          if (!cob_user) cob_status(n, sim + np * n, x, dat_at(m, np), rho, parmu, dat_at(m + 1, np));
          at = BEST;
          break;
        }
        // the normal end; a full last step returns the point last evaluated
        at = ifull == 1 ? DONE : FINISH;
        break;
      }
      case FINISH:
        for (int i = 0; i < n; ++i) x[i] = sim_at(i, np);
        f = dat_at(m, np);
        resmax = dat_at(m + 1, np);
        at = DONE;
        break;
      case DONE:
        if (iprint >= 1) printf("%s\n", end);
        cob_end = {nfvals, f, resmax};
        snprintf(cobyla_text, sizeof cobyla_text, "NFVALS = %d F = %g MAXCV = %g", nfvals, f, resmax);
        return nfvals;
    }
  }
}

// Powell's interface, every argument by reference: x (in: start, out: result), maxfun (in: the
// evaluation limit, out: the evaluations made), w of n(3n + 2m + 11) + 4m + 6 doubles and iact
// of m + 1 ints as work space, w partitioned as the published code does.
static int cobyla_(int *nn, int *mm, double *x, double *rhobeg, double *rhoend, int *iprint, int *maxfun, double *w,
                   int *iact) {
  const int n = *nn, m = *mm, mpp = m + 2;
  const int icon = 0, isim = icon + mpp, isimi = isim + n * n + n, idatm = isimi + n * n,
            ia = idatm + n * mpp + mpp, ivsig = ia + m * n + n, iveta = ivsig + n, isigb = iveta + n,
            idx = isigb + n, iwork = idx + n;
  // iwork leaves n^2 + 3n + 2(m + 1) values: those of cobyla_lpstep
  assert(iwork + n * n + 3 * n + 2 * (m + 1) == n * (3 * n + 2 * m + 11) + 4 * m + 6);
  *maxfun = cobyla_main(n, m, x, *rhobeg, *rhoend, *iprint, *maxfun, w + icon, w + isim, w + isimi, w + idatm,
                        w + ia, w + ivsig, w + iveta, w + isigb, w + idx, w + iwork, iact);
  return 0;
}

cobyla_outcome cobyla_solve(int n, int m, double *x, double rhobeg, double rhoend, int maxfun,
                            const std::function<double(const double *, double *)> &fn) {
  std::vector<double> w((size_t)n * (3 * n + 2 * m + 11) + 4 * m + 6);
  std::vector<int> iact(m + 1);
  int iprint = 0;
  cob_user = &fn;
  cobyla_(&n, &m, x, &rhobeg, &rhoend, &iprint, &maxfun, w.data(), iact.data());
  cob_user = nullptr;
  return cob_end;
}

void powell(fitpoint *p) {
  const fitpoint entry = *p;
  int n = kx.nparam;
  int m = 2 * n;
  if (kx.mininput) ++m;
  if (kx.powell2) {
    ++m;
    if (!kx.minnoise) fatal("option 'p2' can only be used with 'minnoise' or 'mininputnoise'");
  }
  // the work space, sized for this n and m
  std::vector<double> w((size_t)n * (3 * n + 2 * m + 11) + 4 * m + 6);
  std::vector<int> iact(m + 1);
  std::vector<double> x(p->par, p->par + n);
  cobyla_point = *p;
  double rhobeg = in.cobyla_rho0, rhoend = in.cobyla_rho1;
  int iprint = 0, maxfun = in.cobyla_maxfun;
  cobyla_(&n, &m, x.data(), &rhobeg, &rhoend, &iprint, &maxfun, w.data(), iact.data());
  if (cob_hooks.end) cob_hooks.end(n, x.data(), cob_end);
  for (int i = 0; i < n; ++i) p->par[i] = x[i];
  ssq(p, SSQ_FIT);
  print_status(p, "Pout", cobyla_text, 0);
  if (entry.f < p->f) {
    warning("cobyla result ignored");
    *p = entry;
  }
}
