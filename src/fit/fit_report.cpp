// The fit report of the final point: derivatives, eigen-analysis advice (LAPACK dspev),
// correlations and parameter errors from the covariance (dsptrf, dsptri), the final cost with its
// penalties, and the EAGLE script. Writes standard output and the report file.

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstring>

#include "circuit/circuit_equations.h"
#include "core/lapack.h"
#include "core/checked_file.h"
#include "core/messages.h"
#include "core/numbers.h"
#include "core/records.h"
#include "fit/fit.h"
#include "fit/marquardt.h"

// ---- report ---------------------------------------------------------------------------------------

// Stable order of indices by |value| descending.
static void fit_sortbymag(int *idx, const double *val, int n) {
  // Indices start in order, so equal magnitudes keep their index order; e.g. val {0.2, -0.9, 0.2}
  // gives idx {1, 0, 2}.
  for (int k = 0; k < n; ++k) idx[k] = k;
  std::stable_sort(idx, idx + n, [val](int a, int b) { return std::fabs(val[a]) > std::fabs(val[b]); });
}

// Returns 1 when the curvature is not finite, when dspev fails, or when an eigenvalue marks the
// curvature singular, and 0 otherwise. dspev overwrites the packed copy in newcovar, so fit_invert
// must copy fit_curv again. LAPACK returns the eigenvalues in ascending order, so w[0] is the
// smallest and w[n-1] the largest, and the advice below runs from the smallest.
int eigenanalysis() {
  const int n = kx.nparam;
  FILE *rep = fitprog.reportfp;
  std::copy(fit_curv, fit_curv + n * (n + 1) / 2, newcovar);
  if (!all_finite(newcovar, n * (n + 1) / 2)) {
    warning("curvature matrix not finite: the parameter errors cannot be estimated");
    return 1;
  }
  // dspev needs 3n of workspace; z is column-major with leading dimension n, so column k starts at
  // k*n.
  std::vector<double> w(n), z((size_t)n * n), work(3 * n);  // z: column k belongs to w[k]
  int info;
  dspev_("V", "U", &n, newcovar, w.data(), z.data(), &n, work.data(), &info, 1, 1);
  if (info != 0) {
    warning1("eigenanalysis:dspev: info=%d\n", info);
    return 1;
  }
  // largest magnitude 1 (all stay 0 when every eigenvalue is 0); each eigenvector's largest
  // component (the first on ties) +1
  double wabs = 0;
  // Scaling by the largest magnitude makes the eval_* thresholds relative; e.g. w {-2, 4} becomes
  // {-0.5, 1}.
  for (int k = 0; k < n; ++k) wabs = std::max(wabs, std::fabs(w[k]));
  for (int k = 0; k < n; ++k) {
    if (wabs > 0) w[k] /= wabs;
    double *zk = &z[(size_t)k * n];
    int big = 0;
    for (int j = 1; j < n; ++j)
      if (std::fabs(zk[j]) > std::fabs(zk[big])) big = j;
    const double zb = zk[big];
    // Dividing by the signed largest component makes it exactly +1; e.g. zk {0.6, -0.8} has big 1
    // and becomes {-0.75, 1}.
    for (int j = 0; j < n; ++j) zk[j] /= zb;
  }
  // no positive curvature at all: nothing to invert
  int singular = !(w[n - 1] > 0);
  // Because w is scaled, eval_neg compares the smallest eigenvalue with the largest magnitude. No
  // advice is printed then, though singular may already be set.
  if (w[0] < in.eval_neg) {
    warning("There are negative eigenvalues, indicating the minimum has not been reached.  "
            "Re-run the fit from the minimum just found.");
  } else {
    // advice from every small eigenvalue, smallest first
    std::vector<int> la, lb;
    for (int k = 0; k < n; ++k) {
      const double a = std::fabs(w[k]);
      // A near-zero eigenvalue marks the matrix singular before the eval_small test, even when
      // that eigenvector gives no advice.
      if (a < in.eval_veryverysmall) singular = 1;
      if (a >= in.eval_small) continue;
      const double *zk = &z[(size_t)k * n];
      la.clear();
      lb.clear();
      // la holds every component that counts at all; lb holds those near +1 or -1, which are as
      // large as the leading component.
      for (int j = 0; j < n; ++j) {
        if (std::fabs(zk[j]) > in.evec_small) la.push_back(j);
        if (std::fabs(zk[j] - 1) < in.evec_nearone || std::fabs(zk[j] + 1) < in.evec_nearone)
          lb.push_back(j);
      }
      // A flat direction spanned by one parameter alone means that parameter hardly changes the
      // cost.
      if (la.size() == 1) {
        const char *name = kx.param[la[0]].name;
        fit_both("It seems that parameter '%s' has %s influence on the fit.\n", name,
                 a >= in.eval_verysmall ? "only a little" : "no");
        fit_both("  Suggestion: disable the 'param %s' instruction.\n", name);
      } else if (lb.size() >= 2) {
        fit_both("It seems that the following parameters are strongly correlated:\n  ");
        for (int j : lb) fit_both("%s(%.4g) ", kx.param[j].name, zk[j]);
        // The first near-unit parameter is the reference. A partner whose component has the same
        // sign gets a ratio, and one with the opposite sign a product; e.g. vp 2 and vm 6 give
        // pparam [3] for the same sign and rparam [12] for opposite signs.
        const int pj = lb[0];
        const double vp = *kx.param[pj].target;
        fit_both("\n  Suggestion: Fix one of them or try: (after the 'param %s' instruction)\n",
                 kx.param[pj].name);
        for (size_t m = 1; m < lb.size(); ++m) {
          const int mj = lb[m];
          const double vm = *kx.param[mj].target;
          if (zk[pj] * zk[mj] > 0)
            fit_both("  pparam %s [%s]\n", kx.param[mj].name, numform4(vm / vp));
          else
            fit_both("  rparam %s [%s]\n", kx.param[mj].name, numform4(vp * vm));
        }
      } else {
        fit_both("It seems that the following parameters are strongly correlated:\n  ");
        for (int j : la) fit_both("%s(%.4g) ", kx.param[j].name, zk[j]);
        fit_both("\n");
      }
    }
  }
  // Only the report gets the eigenvectors, each listed by falling component magnitude, leaving out
  // components at or below eval_small.
  fprintf(rep, "\nEigenvectors:\n");
  std::vector<int> idx(n);
  for (int k = 0; k < n; ++k) {
    const double *zk = &z[(size_t)k * n];
    fprintf(rep, " Eval = %g ", w[k]);
    fit_sortbymag(idx.data(), zk, n);
    for (int j : idx)
      if (std::fabs(zk[j]) > in.eval_small) fprintf(rep, "%s:%g ", kx.param[j].name, zk[j]);
    fprintf(rep, "\n");
  }
  return singular;
}

// Value of parameter i shown in the report (a "factor" parameter with the factor's sign).
static double fit_reportvalue(const fitpoint *p, int i) {
  double v = fit_showvalue(p->par[i], i);
  // The name test ignores case; the sign comes from circ in circuit mode and from root otherwise.
  if (!strcasecmp(kx.param[i].name, "factor")) v *= circ.cmode ? circ.factorsign : root.factorsign;
  return v;
}

// Value of dependent k of parameter pa for the shown value v.
static double fit_depvalue(const fitparam &pa, int k, double v) {
  switch (pa.deptype[k]) {
    case DEP_SAME: return v;
    case DEP_PROP: return pa.depfactor[k] * v;
    // The dependent is inversely proportional: depfactor 10 at v 2 gives 5.
    case DEP_REVPROP: return pa.depfactor[k] / v;
    default: fatal("pap->deptype[j]");
  }
}

// Absolute error of dependent k of the linear parameter pa at shown value v with error sigma.
static double fit_deperror(const fitparam &pa, int k, double v, double sigma) {
  switch (pa.deptype[k]) {
    case DEP_SAME: return sigma;
    case DEP_PROP: return std::fabs(pa.depfactor[k]) * sigma;
    // This is first-order propagation through c/v, whose slope has magnitude |c|/v²; e.g. c 10, v
    // 2, sigma 0.1 give 0.25.
    case DEP_REVPROP: return std::fabs(pa.depfactor[k]) / (v * v) * sigma;
    default: fatal("pap->deptype[j]");
  }
}

// The estimates of p without errors, on standard output and in the report.
static void fit_estimates(const fitpoint *p) {
  FILE *rep = fitprog.reportfp;
  fit_both("\nBest parameter estimates:\n");
  for (int i = 0; i < kx.nparam; ++i) {
    const fitparam &pa = kx.param[i];
    const double v = fit_reportvalue(p, i);
    const char *mark = limit_mark(p->par[i], i);
    printf("%s =  %s %s\n", pa.name, numform(v), mark);
    // The report keeps 20 significant digits, while standard output gets numform's shorter form.
    fprintf(rep, "%s = %30.20g %s\n", pa.name, v, mark);
    for (int k = 0; k < pa.ndep; ++k) {
      const double dv = fit_depvalue(pa, k, v);
      printf(" %s = %s\n", pa.depname[k], numform(dv));
      // In the report, dependents that simply copy the value are marked with an arrow.
      fprintf(rep, pa.deptype[k] == DEP_SAME ? "--> %s = %s\n" : " %s = %s\n", pa.depname[k], numform(dv));
    }
  }
}

// Inverse of fit_curv into newcovar; false (after its warning) when LAPACK fails.
static bool fit_invert() {
  const int n = kx.nparam;
  // The copy is needed again because dspev in eigenanalysis destroyed newcovar. dsptrf factors the
  // packed upper triangle, and dsptri turns that factorisation into the inverse in place.
  std::copy(fit_curv, fit_curv + n * (n + 1) / 2, newcovar);
  if (!all_finite(newcovar, n * (n + 1) / 2)) return false;
  std::vector<int> ipiv(n);
  std::vector<double> work(n);
  int info;
  dsptrf_("U", &n, newcovar, ipiv.data(), &info, 1);
  if (info != 0) {
    warning1("printcovar:dsptrf: info=%d\n", info);
    return false;
  }
  dsptri_("U", &n, newcovar, ipiv.data(), work.data(), &info, 1);
  if (info != 0) {
    warning1("printcovar:dsptri: info=%d\n", info);
    return false;
  }
  return true;
}

// Correlation matrix of newcovar and the strongly correlated pairs.
static void fit_correlations() {
  const int n = kx.nparam;
  FILE *rep = fitprog.reportfp;
  const char *kind = fitprog.derivmode == DM_FAST ? "fast" : "true";
  printf("Correlation matrix (using %s derivatives)\n       ", kind);
  fprintf(rep, "\nCorrelation matrix (using %s derivatives):\n       ", kind);
  for (int i = 0; i < n; ++i) fit_both("%7s ", kx.param[i].name);
  fit_both("\n");
  struct pair {
    int i, j;
    double r;
  };
  std::vector<pair> pairs;
  for (int i = 0; i < n; ++i) {
    fit_both("%7s ", kx.param[i].name);
    for (int j = 0; j <= i; ++j) {
      // The product of the two variances must be positive for a correlation. Otherwise the cell
      // shows asterisks and the pair is not ranked.
      const double cc = newcovar[fit_packed(i, i)] * newcovar[fit_packed(j, j)];
      if (cc <= 0) {
        fit_both(" ***** ");
        continue;
      }
      // r is cov(j, i) / sqrt(var i * var j); only the lower triangle is printed, and diagonal
      // entries are shown but not ranked.
      const double r = newcovar[fit_packed(j, i)] / std::sqrt(cc);
      fit_both("%7.3g ", r);
      if (j < i) pairs.push_back({i, j, r});
    }
    fit_both("\n");
  }
  if (pairs.empty()) return;
  // Stable sort: pairs of equal |r| keep row order. The list stops at the first pair not above
  // corr_strong, which also stops it at a NaN.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const pair &a, const pair &b) { return std::fabs(a.r) > std::fabs(b.r); });
  if (std::fabs(pairs[0].r) <= in.corr_strong) return;
  fit_both("\nStrong correlations exist between:\n");
  for (const pair &q : pairs) {
    if (!(std::fabs(q.r) > in.corr_strong)) break;
    fit_both("%s and %s : %.5g\n", kx.param[q.i].name, kx.param[q.j].name, q.r);
  }
}

// The EAGLE script: fitted parts, a blank line, then every resistor, coil and capacitor.
static void fit_eagle(const fitpoint *p) {
  // The circuit's resistor, coil and capacitor lists must hold the values of p before they are
  // written.
  setallparam(p);
  cf_file out;
  if (const int err = cf_open(&out, kx.efn, CF_OUTPUT))
    fatal2("cannot open '%s': %s", kx.efn, strerror(err));
  FILE *fp = out.fp;
  // The file is opened before the mode test, so in root mode it is committed with nothing written
  // to it.
  if (!circ.cmode) {
    warning("EAGLE script file in root mode ignored");
    cf_commit(&out, CF_FATAL);
    return;
  }
  for (int i = 0; i < kx.nparam; ++i) {
    const fitparam &pa = kx.param[i];
    const double v = fit_reportvalue(p, i);
    fprintf(fp, "VALUE %s %s\n", pa.name, numform4(v));
    for (int k = 0; k < pa.ndep; ++k) fprintf(fp, "VALUE %s %s\n", pa.depname[k], numform4(fit_depvalue(pa, k, v)));
  }
  fprintf(fp, "\n");
  for (int i = 0; i < circ.nr; ++i) fprintf(fp, "VALUE %s %s\n", circ.rlist[i].name, numform4(circ.rlist[i].val));
  for (int i = 0; i < circ.nl; ++i) fprintf(fp, "VALUE %s %s\n", circ.llist[i].name, numform4(circ.llist[i].val));
  for (int i = 0; i < circ.nc; ++i) fprintf(fp, "VALUE %s %s\n", circ.clist[i].name, numform4(circ.clist[i].val));
  cf_commit(&out, CF_FATAL);
}

void printcovar(const fitpoint *p) {
  const int n = kx.nparam;
  FILE *rep = fitprog.reportfp;
  // Fast derivatives are used when forced, or when true derivatives are not forced and no penalty
  // raises the cost (unmod at least f). derivmode records the choice for the correlation heading
  // and the status word.
  if (kx.fastderivs || (!kx.truederivs && p->unmod >= p->f)) {
    derivs2(p);
    fitprog.derivmode = DM_FAST;
  } else {
    hessian_true(p, 0);
    fitprog.derivmode = DM_TRUE;
  }
  // the advice of the eigen-analysis names the values of p
  setallparam(p);
  // Backspaces and blanks overwrite the evaluation counter left on the console by the status
  // lines.
  printf("\b\b\b\b\b\b\b       \n");
  // A singular eigen-analysis skips the inversion, so newcovar is used only after a successful
  // inverse.
  bool singular = eigenanalysis() != 0;
  if (!singular) singular = !fit_invert();
  if (!singular && !std::isfinite(p->f)) {
    warning("a cost that is not finite: the parameter errors cannot be estimated");
    singular = true;
  }
  if (circ.rmode == RM_IIR) fit_both("\nSampling frequency = %.10g Hz\n", root.fsamp);
  // degrees of freedom of the residuals: a bound point the model keeps adds none
  const int npoints = p->nresid;
  // E.g. 10 residuals and 3 parameters give 7 degrees of freedom, and s2 = f / 7 is the residual
  // variance that scales the inverse curvature.
  const int dof = npoints - n;
  if (singular) {
    warning("covariance matrix singular");
    fit_estimates(p);
  } else if (dof <= 0) {
    if (n > 1) fit_correlations();
    warning2("%d data points for %d parameters: no error estimates", npoints, n);
    fit_estimates(p);
  } else {
    if (n > 1) fit_correlations();
    const double s2 = p->f / dof;
    fit_both("\nBest parameter estimates:\n");
    for (int i = 0; i < n; ++i) {
      const fitparam &pa = kx.param[i];
      const double cii = newcovar[fit_packed(i, i)];
      // The magnitude is used below, so a negative diagonal still gives an error, after this
      // warning.
      if (cii < 0) warning("newcovar[i,i]<0");
      // sigma of the value for a linear parameter (internal coordinates times its size), of
      // ln v for a logarithmic one, whose error is the factor exp(sigma)
      const double sigma = std::sqrt(std::fabs(cii) * s2) * pa.size;
      const double v = fit_reportvalue(p, i);
      const double rel = pa.lin ? sigma / std::fabs(v) : std::exp(sigma) - 1;
      const char *mark = limit_mark(p->par[i], i);
      const bool times = !pa.lin && rel >= 0.5;  // "*/ factor" rather than "+- error"
      if (times) {
        printf("%s =  %s */ %s %s\n", pa.name, numform(v), numform4(1 + rel), mark);
        fprintf(rep, "%s = %s */ %s %s\n", pa.name, numform(v), numform4(1 + rel), mark);
      } else {
        // For a logarithmic parameter the error shown is the upper-side one, v(exp(sigma) - 1).
        const double err = pa.lin ? sigma : rel * v;
        printf("%s =  %s +- %s (%.3g%%) %s\n", pa.name, numform(v), numform4(err), 100 * rel, mark);
        fprintf(rep, "%s = %30.20g +- %s (%.3g%%) %s\n", pa.name, v, numform4(err), 100 * rel, mark);
      }
      for (int k = 0; k < pa.ndep; ++k) {
        const double dv = fit_depvalue(pa, k, v);
        const bool same = pa.deptype[k] == DEP_SAME;
        if (times) {
          printf(" %s = %s */ %s\n", pa.depname[k], numform(dv), numform4(1 + rel));
          fprintf(rep, same ? "--> %s = %s */ %s\n" : " %s = %s */ %s\n", pa.depname[k], numform(dv),
                  numform4(1 + rel));
        } else {
          // Dependents of a logarithmic parameter carry the same relative error; those of a linear
          // parameter propagate sigma through their own relation.
          const double err = pa.lin ? fit_deperror(pa, k, v, sigma) : rel * dv;
          printf(" %s = %s +- %s (%.3g%%)\n", pa.depname[k], numform(dv), numform4(err), 100 * rel);
          fprintf(rep, same ? "--> %s = %s +- %s (%.3g%%)\n" : " %s = %s +- %s (%.3g%%)\n", pa.depname[k],
                  numform(dv), numform4(err), 100 * rel);
        }
      }
    }
    // The warning follows only the error estimates, since the other branches print none.
    if (kx.mininput || kx.minnoise || kx.nminmargin > 0)
      warning("Correlations and parameter error estimates UNRELIABLE with 'mininput' or 'minnoise' optimization");
  }
  // The root records read below must hold the values of p.
  setallparam(p);
  if (!circ.cmode) {
    for (int i = 0; i < root.npole; ++i)
      if (root.pole[i].sign == -1) warning1("Careful: pole%d is at NEGATIVE frequency %g", i, -root.pole[i].f);
    for (int i = 0; i < root.nzero; ++i)
      if (root.zero[i].sign == -1) warning1("Careful: zero%d is at NEGATIVE frequency %g", i, -root.zero[i].f);
  }
  fit_both("\n");
  if (kx.minnoise)
    fit_both("Final chi^2=%g rms noise=%s\n", p->f, uform(p->rmsnoise));
  else
    fit_both("Final chi^2=%g\n", p->f);
  // The line appears only when some penalty raised the cost. Each stage prints only when it
  // exceeds the stage before it, so a penalty that adds nothing is left out.
  if (p->f > p->unmod) {
    fit_both(" unmod.=%g", p->unmod);
    if (p->limitpen > p->unmod) fit_both(" with limit penalty=%g", p->limitpen);
    if (kx.mininput && p->mininputpen > p->limitpen) fit_both(" with mininput pen.=%g", p->mininputpen);
    if (kx.minnoise && p->minnoisepen > p->mininputpen) fit_both(" with minnoise pen.=%g", p->minnoisepen);
    if (kx.nminmargin > 0 && p->f > p->minnoisepen) fit_both(" with minmargin pen.=%g", p->f);
    fit_both("\n");
  }
  if (kx.eagle) fit_eagle(p);
}

void copy_fitreport(FILE *dst) {
  // The report is copied once: the temporary file is closed and its pointer cleared, so a second
  // call fails the assertion.
  assert(fitprog.reportfp);
  copy_commented(fitprog.reportfp, dst);
  fclose(fitprog.reportfp);
  fitprog.reportfp = nullptr;
}

// ---- status lines -------------------------------------------------------------------------------

// Value shown for internal value x of parameter i.
double fit_showvalue(double x, int i) { return kx.param[i].lin ? x * kx.param[i].size : std::exp(x); }

// printf to stdout and into the report alike.

void fit_both(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list aq;
  // vprintf consumes ap, so the second print to the report needs its own copy of the argument
  // list.
  va_copy(aq, ap);
  vprintf(fmt, ap);
  vfprintf(fitprog.reportfp, fmt, aq);
  va_end(aq);
  va_end(ap);
}

