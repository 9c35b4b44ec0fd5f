// COBYLA, Constrained Optimization BY Linear Approximations (M. J. D. Powell, "A direct search
// optimization method that models the objective and constraint functions by linear
// interpolation", 1994): the fit's cost or noise minimised under inequality constraints. The
// trust-region step walks TRSTLP's two stages over the active constraints; each direction comes
// from Hildreth's row-action method (Hildreth 1957) on the tight ones.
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

// Scratch point of calcfc_; valid during one powell call.
static fitpoint cobyla_point;

// Objective f and the m constraint values con (each wanted >= 0) at x[0..n-1], by ssq mode 1.
static int calcfc_(int *nn, int *mm, double *x, double *f, double *con) {
  const int n = *nn;
  fitpoint &p = cobyla_point;
  for (int i = 0; i < n; ++i) p.par[i] = x[i];
  ssq(&p, 1);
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

// Norm of the n vector v.
static double cob_norm(const double *v, int n) {
  double s = 0;
  for (int i = 0; i < n; ++i) s += v[i] * v[i];
  return std::sqrt(s);
}

// Sum of u[i] v[i] over i = 0..n-1.
static double cob_dot(const double *u, const double *v, int n) {
  double s = 0;
  for (int i = 0; i < n; ++i) s += u[i] * v[i];
  return s;
}

// Direction s nearest to g with a_k . s >= c for every k with tight[k] (Hildreth's row-action
// method on the dual); lam (m) is scratch. a: column k of n values at a + k n.
static void cob_direction(int n, int m, const double *a, const int *tight, double c, const double *g,
                          double *s, double *lam) {
  for (int i = 0; i < n; ++i) s[i] = g[i];
  for (int k = 0; k < m; ++k) lam[k] = 0;
  for (int sweep = 0; sweep < 300; ++sweep) {
    double worst = 0;
    for (int k = 0; k < m; ++k) {
      if (!tight[k]) continue;
      const double *ak = a + k * n;
      const double aa = cob_dot(ak, ak, n);
      if (aa <= 0) continue;
      const double r = c - cob_dot(ak, s, n);
      const double d = std::max(-lam[k], r / aa);
      if (d == 0) continue;
      lam[k] += d;
      for (int i = 0; i < n; ++i) s[i] += d * ak[i];
      worst = std::max(worst, std::fabs(d) * std::sqrt(aa));
    }
    if (worst <= 1e-14 * (1 + cob_norm(s, n))) break;
  }
}

// Largest t >= 0 with |dx + t s| <= rho (dx inside the ball).
static double cob_ballstep(int n, const double *dx, const double *s, double rho) {
  const double ss = cob_dot(s, s, n), ds = cob_dot(dx, s, n);
  const double rest = std::max(0.0, rho * rho - cob_dot(dx, dx, n));
  if (ss <= 0) return 9e99;
  return rest / (ds + std::sqrt(ds * ds + ss * rest));
}

// The trust-region step of TRSTLP's two stages: dx (n, out) with |dx| <= rho first lowers the
// largest violation max_k (b_k - a_k . dx) of the m linear constraints as far as it can (not
// below 0), then increases a_m . dx (column m: minus the objective's gradient) while no
// constraint violation exceeds that level. ifull (out): 1 when the step ends on the ball.
// Scratch: s, g (n), r, lam (m + 1), tight (m).
static void cobyla_lpstep(int n, int m, const double *a, const double *b, double rho, double *dx, int *ifull,
                          double *s, double *g, double *r, double *lam, int *tight) {
  for (int i = 0; i < n; ++i) dx[i] = 0;
  *ifull = 0;
  const int maxit = 2 * (m + n) + 10;
  double level = 0;  // allowed violation of stage 2
  for (int k = 0; k < m; ++k) level = std::max(level, b[k]);
  // lower the largest violation: every tight constraint decreases at the same rate
  for (int it = 0; it < maxit && level > 0; ++it) {
    double v = 0;
    for (int k = 0; k < m; ++k) {
      r[k] = b[k] - cob_dot(a + k * n, dx, n);
      v = std::max(v, r[k]);
    }
    level = v;
    if (v <= 0) break;
    for (int k = 0; k < m; ++k) tight[k] = r[k] >= v - 1e-12 * (v + rho * cob_norm(a + k * n, n));
    for (int i = 0; i < n; ++i) g[i] = 0;
    cob_direction(n, m, a, tight, 1.0, g, s, lam);
    double rate = 9e99;
    for (int k = 0; k < m; ++k)
      if (tight[k]) rate = std::min(rate, cob_dot(a + k * n, s, n));
    if (!(rate > 1e-6)) break;  // no direction lowers every tight violation: v is least here
    double t = v / rate;
    int end = 0;  // 0 zero violation, 1 ball, 2 a constraint joins
    const double tb = cob_ballstep(n, dx, s, rho);
    if (tb <= t) t = tb, end = 1;
    for (int k = 0; k < m; ++k) {
      if (tight[k]) continue;
      const double as = cob_dot(a + k * n, s, n);
      if (as < rate) {
        const double tk = (v - r[k]) / (rate - as);
        if (tk < t) t = tk, end = 2;
      }
    }
    for (int i = 0; i < n; ++i) dx[i] += t * s[i];
    if (end == 1) {
      *ifull = 1;
      return;
    }
    if (end == 0) {
      level = 0;
      break;
    }
  }
  // improve the objective within the violation level
  for (int i = 0; i < n; ++i) g[i] = a[m * n + i];
  const double gnorm = cob_norm(g, n);
  if (gnorm <= 0) return;
  for (int it = 0; it < maxit; ++it) {
    for (int k = 0; k < m; ++k) {
      r[k] = b[k] - cob_dot(a + k * n, dx, n);
      tight[k] = r[k] >= level - 1e-12 * (std::fabs(level) + rho * cob_norm(a + k * n, n));
    }
    cob_direction(n, m, a, tight, 0.0, g, s, lam);
    const double sn = cob_norm(s, n);
    if (cob_dot(g, s, n) <= 1e-12 * gnorm * gnorm || sn <= 1e-12 * gnorm) return;
    double t = cob_ballstep(n, dx, s, rho);
    int end = 1;
    for (int k = 0; k < m; ++k) {
      const double as = cob_dot(a + k * n, s, n);
      if (tight[k] ? as < -1e-9 * cob_norm(a + k * n, n) * sn : as < 0) {
        const double tk = std::max(0.0, level - r[k]) / -as;
        if (tk < t) t = tk, end = 2;
      }
    }
    for (int i = 0; i < n; ++i) dx[i] += t * s[i];
    if (end == 1) {
      *ifull = 1;
      return;
    }
    if (t <= 1e-14 * rho && it > 0) return;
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
// the objective's gradient). Returns the number of evaluations.
static int cobyla_main(int n, int m, double *x, double rhobeg, double rhoend, int iprint, int maxfun, double *con,
                       double *sim, double *simi, double *datmat, double *a, double *vsig, double *veta,
                       double *sigbar, double *dx, double *w, double *s, double *r, double *lam, int *tight) {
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
        ++nfvals;
        int mm = m, nn = n;
        calcfc_(&nn, &mm, x, &f, con);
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
          end = "Return from subroutine COBYLA because rounding errors are becoming damaging.";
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
        // geometry step: the vertex to drop and its replacement
        jdrop = -1;
        double temp = pareta;
        for (int j = 0; j < n; ++j)
          if (veta[j] > temp) jdrop = j, temp = veta[j];
        if (jdrop < 0) {
          temp = parsig;
          for (int j = 0; j < n; ++j)
            if (vsig[j] < temp) jdrop = j, temp = vsig[j];
        }
        assert(jdrop >= 0);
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
        cobyla_lpstep(n, m, a, con, rho, dx, &ifull, s, w, r, lam, tight);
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
          cob_status(n, sim + np * n, x, dat_at(m, np), rho, parmu, dat_at(m + 1, np));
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
        snprintf(cobyla_text, sizeof cobyla_text, "NFVALS = %d F = %g MAXCV = %g", nfvals, f, resmax);
        return nfvals;
    }
  }
}

// Powell's interface, every argument by reference: x (in: start, out: result), maxfun (in: the
// evaluation limit, out: the evaluations made), w of n(3n + 2m + 11) + 4m + 6 doubles and iact
// of m + 1 ints as work space.
static int cobyla_(int *nn, int *mm, double *x, double *rhobeg, double *rhoend, int *iprint, int *maxfun, double *w,
                   int *iact) {
  const int n = *nn, m = *mm;
  double *con = w;                       // m + 2
  double *sim = con + (m + 2);           // n (n + 1)
  double *simi = sim + n * (n + 1);      // n n
  double *datmat = simi + n * n;         // (m + 2)(n + 1)
  double *a = datmat + (m + 2) * (n + 1);  // n (m + 1)
  double *vsig = a + n * (m + 1);        // n each: vsig, veta, sigbar, dx, w, s
  double *veta = vsig + n, *sigbar = veta + n, *dx = sigbar + n, *wn = dx + n, *s = wn + n;
  double *r = s + n;                     // m + 1
  double *lam = r + (m + 1);             // m + 1
  assert(lam + (m + 1) <= w + n * (3 * n + 2 * m + 11) + 4 * m + 6);
  *maxfun = cobyla_main(n, m, x, *rhobeg, *rhoend, *iprint, *maxfun, con, sim, simi, datmat, a, vsig, veta, sigbar,
                        dx, wn, s, r, lam, iact);
  return 0;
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
  for (int i = 0; i < n; ++i) p->par[i] = x[i];
  ssq(p, 0);
  print_status(p, "Pout", cobyla_text, 0);
  if (entry.f < p->f) {
    warning("cobyla result ignored");
    *p = entry;
  }
}
