// Fit set-up and parameter mapping, the cost function ssq with its penalty chain, the fit
// driver with its simplex and Marquardt cycles and status lines, and the fit report with its
// covariance (LAPACK dsptrf/dsptri) and eigen-analysis (dspev).
// Reads kx, circ, root, in and the data points; writes parameter values into circ or root
// through the fitparam targets, fitprog, pstart and pfinal, the report file and the fit log file.

#include "fit/fit.h"

#include <cassert>
#include <cstdarg>
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/messages.h"
#include "circuit/sweep.h"
#include "fit/random_search.h"
#include "fit/annealing.h"
#include "circuit/fitted_output.h"
#include "rootmode/iir_filter.h"
#include "rootmode/iir_rounding.h"
#include "core/lapack.h"
#include "circuit/margins.h"
#include "fit/marquardt.h"
#include "input/opamp_library.h"
#include "fit/cobyla.h"
#include "input/reader.h"
#include "fit/rewrite.h"
#include "rootmode/pole_zero_model.h"
#include "fit/simplex.h"
#include "circuit/circuit_equations.h"

using cplx = std::complex<double>;

fitprogress fitprog;
fitpoint pstart, pfinal;
double *datatf = nullptr, *datatfp = nullptr, *datatfm = nullptr;
// Written by the derivative routines (fit_curv, fit_grad), the Marquardt trials (fit_step) and
// the report (newcovar); valid for the first kx.nparam (packed: n(n + 1)/2) entries.
double fit_curv[FIT_PACKED], newcovar[FIT_PACKED], fit_grad[MAXPARAM], fit_step[MAXPARAM];

// ---- set-up -----------------------------------------------------------------------------------

bool fit_inputref() { return circ.compmode == CM_NOISE && circ.inputnoise; }

void fit_setup() {
  // 1.-3.
  if (circ.fsteps == 0) fatal("0 frequency steps prints debugging output, not usable with fit");
  const int datacols = kx.filetype >= 1 && kx.filetype <= 3 ? 3 : 2;
  if (circ.ncol > datacols) warning("Warning: more columns computed than in data file");
  if (circ.ncol < datacols) fatal("more columns in data file than computed");
  if (kx.nparam < 1 || kx.nparam > MAXPARAM) fatal("illegal number of parameters");
  if (kx.nparam == 1) kx.truederivs = 1;
  // 4.
  fitprog = fitprogress{};
  fitprog.reportfp = open_tmp();
  if (!fitprog.reportfp) fatal("fit_setup: tmpfile");
  // 5.-7.
  first_setup(1);
  if (circ.cmode) erc_check();
  if (root.iirdcgain) {
    if (circ.rmode != 2) fatal("iirdcgain only allowed witrh iir mode");
    if (is_param_target(&root.a[0]))
      fatal("iirdcgain adjusts a0 for the given gain, hence a0 cannot be a fit parameter");
  }
  // 8. input-referred noise: the derivative arrays are made whenever fast derivatives can be
  // asked for (--fastderivs overrides true derivatives), so no routine finds them missing.
  if (fit_inputref() || kx.mininputnoise) {
    if (circ.uinput != -2 && circ.inode2 != -1)
      fatal("input-referred noise for floating voltage input currently not supported.\n"
            "Please report your need for it to the kex developers.");
    // Written with the null pointer spelled out, as the assertion messages name it.
    assert(datatf == ((void *)0));
    assert(datatfp == ((void *)0));
    assert(datatfm == ((void *)0));
    const size_t nd = kx.ndata > 0 ? kx.ndata : 1;
    datatf = static_cast<double *>(calloc(nd, sizeof(double)));
    if (!datatf) fatal("malloc datatf");
    if (!kx.truederivs || kx.fastderivs) {
      datatfp = static_cast<double *>(calloc(nd * kx.nparam, sizeof(double)));
      datatfm = datatfp ? static_cast<double *>(calloc(nd * kx.nparam, sizeof(double))) : nullptr;
      if (!datatfp || !datatfm) {
        if (kx.fastderivs) fatal("malloc datatfp");
        warning("Memory allocation for Marquardt auxiliary array(1) failed.\n\t  Using 'true derivatives' instead.");
        kx.truederivs = 1;
      }
    }
  }
  // 9.
  fitprog.fbest = 9e99;
}

// ---- parameters -------------------------------------------------------------------------------

// Parameter pa and its dependents from internal value x; logarithmic x clamped when `clamp`.
static void fit_setone(const fitparam &pa, double x, bool clamp) {
  double v = x;
  if (!pa.lin) {
    if (clamp) x = std::min(std::max(x, pa.tmin - 10), pa.tmax + 10);
    v = std::exp(x);
  }
  *pa.target = v;
  for (int k = 0; k < pa.ndep; ++k) {
    switch (pa.deptype[k]) {
      case DEP_SAME: *pa.deptarget[k] = v; break;
      case DEP_PROP: *pa.deptarget[k] = pa.depfactor[k] * v; break;
      case DEP_REVPROP: *pa.deptarget[k] = pa.depfactor[k] / v; break;
      default: fatal("fillparam: pap->deptype[i]");
    }
  }
}

void getallparam(fitpoint *p) {
  for (int i = 0; i < kx.nparam; ++i) {
    const fitparam &pa = kx.param[i];
    p->par[i] = pa.lin ? *pa.target : std::log(*pa.target);
  }
}

void setallparam(const fitpoint *p) {
  const int n = kx.nparam;
  for (int i = 0; i < n; ++i) fit_setone(kx.param[i], p->par[i], true);
  if (root.iirdcgain) iir_dcgain();
  spa_invalidate();
}

void fillparam(const fitparam *pa, double x) {
  fit_setone(*pa, x, false);
  if (root.iirdcgain) iir_dcgain();
  spa_invalidate();
}

void setstartparam() { setallparam(&pstart); }
void setbestparam() { setallparam(&pfinal); }

// -1 below the limits, +1 above, 0 inside.
static int fit_limitside(double x, int i) {
  const fitparam &pa = kx.param[i];
  const double v = pa.lin ? x : std::exp(x);
  if (v < pa.min) return -1;
  if (v > pa.max) return 1;
  return 0;
}

char limit_char(double x, int i) {
  const int s = fit_limitside(x, i);
  return s < 0 ? '_' : s > 0 ? '^' : ' ';
}

const char *limit_mark(double x, int i) {
  const int s = fit_limitside(x, i);
  return s < 0 ? "< MIN" : s > 0 ? "> MAX" : "";
}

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

int fit_noisevar(const char *fataltext) {
  if (circ.noisemode == 1) return circ.ncomp + circ.noisenode;
  if (circ.noisemode == 2) return circ.noisecomp;
  fatal(fataltext);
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

double minnoise_sum(double f) {
  const int nr = circ.nr, nop = circ.nop, nfdep = circ.nfdep, ncomp = circ.ncomp;
  double sum = 0;
  for (int i = 0; i < nr; ++i) {
    const resistor &r = circ.rlist[i];
    if (r.noisy) sum += r.val * circ.rnoisescale * std::norm(spa_xval(nfdep + i));
  }
  for (int i = 0; i < nop; ++i) {
    const opampentry &op = circ.oplist[i];
    if (op.noisy[0])
      sum += (double)op_unoise2(i, f) * circ.unoisescale *
             std::norm(spa_xval(circ.nc + circ.nl + 2 * circ.ntr + i));
    if (op.noisy[1])
      sum += (double)op_inoise2(i, f) * circ.inoisescale * std::norm(spa_xval(ncomp + op.nodep));
    if (op.noisy[2])
      sum += (double)op_inoise2(i, f) * circ.inoisescale * std::norm(spa_xval(ncomp + op.nodem));
  }
  return sum;
}

// |H|^2 of the pole-zero model at f, extended precision.
static long double fit_rootmag2(double f) {
  const cplx v = compute_one_root(f);
  return (long double)v.real() * v.real() + (long double)v.imag() * v.imag();
}

// Fitted value of the pole-zero model at f: the transfer function, or with root.rndgen 2 the
// real magnitude folded with the aliases at k fs -+ f, k = 1 .. 5.
static cplx fit_rootvalue(double f) {
  if (root.rndgen != 2) {
    cplx h;
    first(f, &h);
    return h;
  }
  const double fs = root.rndgenfsamp;
  long double s = fit_rootmag2(f);
  for (int k = 1; k <= 5; ++k) s += fit_rootmag2(k * fs - f) + fit_rootmag2(k * fs + f);
  return {(double)sqrtl(s), 0};
}

void ssq(fitpoint *p, int mode) {
  const bool circuit = circ.cmode != 0;
  const int nd = kx.ndata;
  const datapoint *d = kx.d;
  // 1.
  if (mode != 2) setallparam(p);
  // 2. input-referred noise: |H| from the input to the noise output at every point
  const bool inputref = fit_inputref();
  if (inputref) {
    assert(circ.cmode);
    const int k = fit_noisevar("compute_datatf noisemode");
    fitprog.fit_lastf = -1;
    for (int i = 0; i < nd; ++i) {
      fit_prepare(circ.inputmode, d[i].f, 0);
      spa_solve();
      datatf[i] = std::abs(spa_xval(k));
    }
  }
  // 3. data pass
  const double factor = circ.factor * circ.factorsign;
  const int compmode = circ.compmode, iop = kx.iopfit;
  const int mininput = kx.mininput;
  const double minf1 = kx.mininputf1, minf2 = kx.mininputf2, minval = kx.mininputval;
  double chi2 = 0, sin = 0;
  int nin = 0;
  fitprog.fit_lastf = -1;
  for (int i = 0; i < nd; ++i) {
    const double f = d[i].f;
    cplx h;
    if (!circuit) {
      h = fit_rootvalue(f);
    } else {
      fit_prepare(compmode, f, iop);
      first(f, &h);
      if (inputref) h = cplx(h.real() / datatf[i], h.imag());
      if (kx.mininputnoise)
        datatf[i] = std::abs(spa_xval(fit_noisevar("compute_datatf noisemode"))) * kx.datatfscale;
      if (mininput && minf1 <= f && f <= minf2) {
        double r;
        switch (mininput) {
          case 1: r = 1; break;
          case 2: r = std::abs(spa_xval(circ.ncomp + kx.mininputidx)) * circ.uoutscale; break;
          case 3: r = std::abs(spa_xval(kx.mininputidx)) * circ.ioutscale; break;
          default: fatal("ssq: kx.mininput");
        }
        const double m = first_maxinput(f, r);
        if (minval > m) {
          ++nin;
          sin += std::log(minval / m);
        }
      }
      h *= factor;
    }
    const double w = d[i].w;
    switch (d[i].type) {
      case 1: {
        const double e = std::abs(h) - d[i].re;
        chi2 += e * e * w;
        break;
      }
      case 3:
      case 4: {
        const double a = std::abs(h), e = a - d[i].re;
        if (d[i].type == 3 ? a > d[i].re : a < d[i].re) chi2 += e * e * w;
        break;
      }
      case 2: {
        const double er = h.real() - d[i].re, ei = h.imag() - d[i].im;
        chi2 += (er * er + ei * ei) * w;
        break;
      }
      default: fatal("kx.d[id].type");
    }
  }
  p->unmod = chi2;
  // 4. limits; a point inside every limit keeps chi2 bit for bit
  if (mode != 1) {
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
  // 5. mininput
  if (mode == 1) {
    p->mininputpen = sin;
  } else {
    if (mininput && nin > 0) {
      const double l = fit_lfunc(2 * sin);
      chi2 = l + (l + 1) * chi2;
    }
    p->mininputpen = chi2;
  }
  // 6. minnoise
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
  // 7. phase margins
  if (kx.nminmargin > 0) {
    const double u = minmargin_sum();  // solves the circuit itself
    chi2 = u + (u + 1) * chi2;
  }
  // 8. filter stability
  if (root.iirstab) {
    const double s = (double)iir_stabpenalty();
    chi2 = s + (s + 1) * chi2;
  }
  // 9.
  p->f = chi2;
  fitprog.nfunc++;
  if (chi2 < fitprog.fbest) fitprog.fbest = chi2;
  // 10. progress field
  if (mode != 2) fit_progress();
}

// ---- status lines -------------------------------------------------------------------------------

// Value shown for internal value x of parameter i.
static double fit_showvalue(double x, int i) { return kx.param[i].lin ? x : std::exp(x); }

// printf to stdout and into the report alike.
static void fit_both(const char *fmt, ...) KX_PRINTF(1, 2);
static void fit_both(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list aq;
  va_copy(aq, ap);
  vprintf(fmt, ap);
  vfprintf(fitprog.reportfp, fmt, aq);
  va_end(aq);
  va_end(ap);
}

// The values after the status word: rms noise when minnoise is on, then each parameter with
// its limit character; into fp.
static void fit_values(FILE *fp, const fitpoint *p) {
  if (kx.minnoise) fprintf(fp, "%9s ", p->rmsnoise < 0 ? " --- " : numform4(p->rmsnoise));
  for (int i = 0; i < kx.nparam; ++i)
    fprintf(fp, "%9s%c", numform4(fit_showvalue(p->par[i], i)), limit_char(p->par[i], i));
}

void print_status(const fitpoint *p, const char *word, const char *text, int header) {
  FILE *rep = fitprog.reportfp;
  if (header) {
    fit_both("\n  nfunc  Stat     chi^2  ");
    if (kx.minnoise) fit_both("%9s ", "rms noise");
    for (int i = 0; i < kx.nparam; ++i) fit_both("%9s ", kx.param[i].name);
    fit_both("\n");
  }
  const char mark = (kx.nminmargin > 0 || root.iirstab) && p->minnoisepen < p->f ? 'U' : ' ';
  printf("\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b%7ld %5s %9.4g%c ", fitprog.nfunc, word, p->f, mark);
  fprintf(rep, "%7ld %5s %9.4g%c ", fitprog.nfunc, word, p->f, mark);
  fit_values(stdout, p);
  fit_values(rep, p);
  const time_t now = time(nullptr);
  if (difftime(now, fitprog.t_lastbest) > in.printtime) {
    fitprog.t_lastbest = now;
    setallparam(p);
    lastbest(p);
    printf("*");
  }
  printf("\n%7ld", fitprog.nfunc);
  fflush(stdout);
  fprintf(rep, " %s\n", text);
  if (!strcmp(word, "Final")) {
    FILE *log = fopen(in.logfilename.c_str(), "a");
    if (!log) {
      warning1("Couldn't open '%s' with mode 'a'", in.logfilename.c_str());
    } else {
      fprintf(log, "%9.4g %7ld %5s ", p->f, fitprog.nfunc, word);
      fit_values(log, p);
      fprintf(log, "%s %s", kx.cmdline.c_str(), seedtime.c_str());
      fclose(log);
    }
  }
  gettimeofday(&fitprog.t_progress, nullptr);
}

// ---- report ---------------------------------------------------------------------------------------

// Stable order of indices by |value| descending.
static void fit_sortbymag(int *idx, const double *val, int n) {
  for (int k = 0; k < n; ++k) idx[k] = k;
  std::stable_sort(idx, idx + n, [val](int a, int b) { return std::fabs(val[a]) > std::fabs(val[b]); });
}

int eigenanalysis() {
  const int n = kx.nparam;
  FILE *rep = fitprog.reportfp;
  // 1.
  std::copy(fit_curv, fit_curv + n * (n + 1) / 2, newcovar);
  std::vector<double> w(n), z((size_t)n * n), work(3 * n);  // z: column k belongs to w[k]
  int info;
  dspev_("V", "U", &n, newcovar, w.data(), z.data(), &n, work.data(), &info, 1, 1);
  if (info != 0) {
    warning1("eigenanalysis:dspev: info=%d\n", info);
    return 1;
  }
  // 2. largest eigenvalue 1; each eigenvector's largest component (the first on ties) +1
  const double wmax = w[n - 1];
  for (int k = 0; k < n; ++k) {
    w[k] /= wmax;
    double *zk = &z[(size_t)k * n];
    int big = 0;
    for (int j = 1; j < n; ++j)
      if (std::fabs(zk[j]) > std::fabs(zk[big])) big = j;
    const double zb = zk[big];
    for (int j = 0; j < n; ++j) zk[j] /= zb;
  }
  int singular = 0;
  if (w[0] < in.eval_neg) {
    // 3.
    warning("There are negative eigenvalues, indicating the minimum has not been reached.  "
            "Re-run the fit from the minimum just found.");
  } else {
    // 4. advice from every small eigenvalue, smallest first
    std::vector<int> la, lb;
    for (int k = 0; k < n; ++k) {
      const double a = std::fabs(w[k]);
      if (a < in.eval_veryverysmall) singular = 1;
      if (a >= in.eval_small) continue;
      const double *zk = &z[(size_t)k * n];
      la.clear();
      lb.clear();
      for (int j = 0; j < n; ++j) {
        if (std::fabs(zk[j]) > in.evec_small) la.push_back(j);
        if (std::fabs(zk[j] - 1) < in.evec_nearone || std::fabs(zk[j] + 1) < in.evec_nearone)
          lb.push_back(j);
      }
      if (la.size() == 1) {
        const char *name = kx.param[la[0]].name;
        fit_both("It seems that parameter '%s' has %s influence on the fit.\n", name,
                 a >= in.eval_verysmall ? "only a little" : "no");
        fit_both("  Suggestion: disable the 'param %s' instruction.\n", name);
      } else if (lb.size() >= 2) {
        fit_both("It seems that the following parameters are strongly correlated:\n  ");
        for (int j : lb) fit_both("%s(%.4g) ", kx.param[j].name, zk[j]);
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
  // 5.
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
  if (!strcasecmp(kx.param[i].name, "factor")) v *= circ.cmode ? circ.factorsign : root.factorsign;
  return v;
}

// Value of dependent k of parameter pa for the shown value v.
static double fit_depvalue(const fitparam &pa, int k, double v) {
  switch (pa.deptype[k]) {
    case DEP_SAME: return v;
    case DEP_PROP: return pa.depfactor[k] * v;
    case DEP_REVPROP: return pa.depfactor[k] / v;
    default: fatal("pap->deptype[j]");
  }
}

// Inverse of fit_curv into newcovar; false (after its warning) when LAPACK fails.
static bool fit_invert() {
  const int n = kx.nparam;
  std::copy(fit_curv, fit_curv + n * (n + 1) / 2, newcovar);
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
  const char *kind = fitprog.derivmode == 1 ? "fast" : "true";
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
      const double cc = newcovar[fit_packed(i, i)] * newcovar[fit_packed(j, j)];
      if (cc <= 0) {
        fit_both(" ***** ");
        continue;
      }
      const double r = newcovar[fit_packed(j, i)] / std::sqrt(cc);
      fit_both("%7.3g ", r);
      if (j < i) pairs.push_back({i, j, r});
    }
    fit_both("\n");
  }
  if (pairs.empty()) return;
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
  setallparam(p);
  FILE *fp = fopen(kx.efn, "w");
  if (!fp) fatal1("cannot open '%s'", kx.efn);
  if (!circ.cmode) {
    warning("EAGLE script file in root mode ignored");
    fclose(fp);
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
  fclose(fp);
}

void printcovar(const fitpoint *p) {
  const int n = kx.nparam;
  FILE *rep = fitprog.reportfp;
  // 1.
  if (kx.fastderivs || (!kx.truederivs && p->unmod >= p->f)) {
    derivs2(p);
    fitprog.derivmode = 1;
  } else {
    hessian_true(p, 0);
    fitprog.derivmode = 2;
  }
  // the advice of the eigen-analysis names the values of p
  setallparam(p);
  // 2.
  printf("\b\b\b\b\b\b\b       \n");
  // 3., 4.
  bool singular = eigenanalysis() != 0;
  if (!singular) singular = !fit_invert();
  // 5.
  if (circ.rmode == 2) fit_both("\nSampling frequency = %.10g Hz\n", root.fsamp);
  if (singular) {
    // 7.
    warning("covariance matrix singular");
    fit_both("\nBest parameter estimates:\n");
    for (int i = 0; i < n; ++i) {
      const fitparam &pa = kx.param[i];
      const double v = fit_reportvalue(p, i);
      const char *mark = limit_mark(p->par[i], i);
      printf("%s =  %s %s\n", pa.name, numform(v), mark);
      fprintf(rep, "%s = %30.20g %s\n", pa.name, v, mark);
      for (int k = 0; k < pa.ndep; ++k) {
        const double dv = fit_depvalue(pa, k, v);
        printf(" %s = %s\n", pa.depname[k], numform(dv));
        fprintf(rep, pa.deptype[k] == DEP_SAME ? "--> %s = %s\n" : " %s = %s\n", pa.depname[k], numform(dv));
      }
    }
  } else {
    // 8.1, 8.2
    if (n > 1) fit_correlations();
    // 8.3
    const double s2 = p->f / (kx.ndata - n);
    fit_both("\nBest parameter estimates:\n");
    for (int i = 0; i < n; ++i) {
      const fitparam &pa = kx.param[i];
      const double cii = newcovar[fit_packed(i, i)];
      if (cii < 0) warning("newcovar[i,i]<0");
      const double sigma = std::sqrt(std::fabs(cii) * s2);
      const double rel = std::exp(sigma) - 1;
      const double v = fit_reportvalue(p, i);
      const char *mark = limit_mark(p->par[i], i);
      if (rel >= 0.5) {
        printf("%s =  %s */ %s %s\n", pa.name, numform(v), numform4(1 + rel), mark);
        fprintf(rep, "%s = %s */ %s %s\n", pa.name, numform(v), numform4(1 + rel), mark);
      } else {
        printf("%s =  %s +- %s (%.3g%%) %s\n", pa.name, numform(v), numform4(rel * v), 100 * rel, mark);
        fprintf(rep, "%s = %30.20g +- %s (%.3g%%) %s\n", pa.name, v, numform4(rel * v), 100 * rel, mark);
      }
      for (int k = 0; k < pa.ndep; ++k) {
        const double dv = fit_depvalue(pa, k, v);
        const bool same = pa.deptype[k] == DEP_SAME;
        if (rel >= 0.5) {
          printf(" %s = %s */ %s\n", pa.depname[k], numform(dv), numform4(1 + rel));
          fprintf(rep, same ? "--> %s = %s */ %s\n" : " %s = %s */ %s\n", pa.depname[k], numform(dv),
                  numform4(1 + rel));
        } else {
          printf(" %s = %s +- %s (%.3g%%)\n", pa.depname[k], numform(dv), numform4(rel * dv), 100 * rel);
          fprintf(rep, same ? "--> %s = %s +- %s (%.3g%%)\n" : " %s = %s +- %s (%.3g%%)\n", pa.depname[k],
                  numform(dv), numform4(rel * dv), 100 * rel);
        }
      }
    }
    // 8.4
    if (kx.mininput || kx.minnoise || kx.nminmargin > 0)
      warning("Correlations and parameter error estimates UNRELIABLE with 'mininput' or 'minnoise' optimization");
  }
  // 9.
  setallparam(p);
  // 10.
  if (!circ.cmode) {
    for (int i = 0; i < root.npole; ++i)
      if (root.pole[i].sign == -1) warning1("Careful: pole%d is at NEGATIVE frequency %g", i, -root.pole[i].f);
    for (int i = 0; i < root.nzero; ++i)
      if (root.zero[i].sign == -1) warning1("Careful: zero%d is at NEGATIVE frequency %g", i, -root.zero[i].f);
  }
  // 11.
  fit_both("\n");
  if (kx.minnoise)
    fit_both("Final chi^2=%g rms noise=%s\n", p->f, uform(p->rmsnoise));
  else
    fit_both("Final chi^2=%g\n", p->f);
  // 12.
  if (p->f > p->unmod) {
    fit_both(" unmod.=%g", p->unmod);
    if (p->limitpen > p->unmod) fit_both(" with limit penalty=%g", p->limitpen);
    if (kx.mininput && p->mininputpen > p->limitpen) fit_both(" with mininput pen.=%g", p->mininputpen);
    if (kx.minnoise && p->minnoisepen > p->mininputpen) fit_both(" with minnoise pen.=%g", p->minnoisepen);
    if (kx.nminmargin > 0 && p->f > p->minnoisepen) fit_both(" with minmargin pen.=%g", p->f);
    fit_both("\n");
  }
  // 13.
  if (kx.eagle) fit_eagle(p);
}

void copy_fitreport(FILE *dst) {
  assert(fitprog.reportfp);
  copy_commented(fitprog.reportfp, dst);
  fclose(fitprog.reportfp);
  fitprog.reportfp = nullptr;
}

// ---- driver ---------------------------------------------------------------------------------------

void fit() {
  // 1., 2.
  fitprog.t_lastbest = time(nullptr);
  fitpoint p0;
  getallparam(&p0);
  double steplen = in.sim_startlen, steptol = in.sim_starttol;
  ssq(&p0, 0);
  pstart = p0;
  print_status(&p0, "Start", "Start", 1);
  // 3.
  if (kx.random) {
    random_point(&p0);
    fitprog.fbest = 9e99;
  }
  // 4.
  if (kx.nofit) {
    printcovar(&p0);
    pfinal = p0;
    return;
  }
  // 5., 6.
  if (kx.dsa) {
    fitprog.fbest = 9e99;
    dsa(&p0);
  } else if (kx.crs) {
    fitprog.fbest = 9e99;
    crs(&p0);
  }
  if (kx.powell || kx.powell2) {
    if (kx.nminmargin > 0) fatal("Sorry, Powell with minmargin not implemented yet");
    powell(&p0);
  }
  // 7. cycles of the simplex and Marquardt steps with shrinking step and tolerance
  double ybest = p0.f;
  int j = 0;  // completed Marquardt cycles
  for (;;) {
    if (!kx.nosimplex) simplex(&p0, steplen, steptol);
    const double y = p0.f;
    assert(p0.f <= ybest);
    if ((ybest - y) / y < in.endtol && j > 0 && steptol <= in.sim_minexittol) break;
    if (steptol < in.sim_endtol) break;
    ybest = std::min(ybest, y);
    if (!kx.nomarq) {
      for (;;) {
        const double before = p0.f;
        const int info = marquardt(&p0);
        if (info != 0) {
          warning1("Marquardt : Matrix singular (info=%d). Exiting.", info);
          break;
        }
        // a gain that is not a number (cost 0) ends the repetition too
        if (!((before - p0.f) / before >= in.mar_reptol) || p0.f < in.mar_quickout) break;
      }
      assert(p0.f <= ybest);
      ++j;
      print_status(&p0, fitprog.derivmode == 2 ? "Moutt" : "Moutf", " ", 0);
      if (p0.f < in.mar_quickout) break;
      ybest = std::min(ybest, p0.f);
    }
    steplen /= in.sim_lenfact;
    steptol /= in.sim_tolfact;
  }
  // 8.
  print_status(&p0, "Final", " ", 0);
  printcovar(&p0);
  pfinal = p0;
  setallparam(&pfinal);
  // 9. integer rounding of the filter coefficients
  if (root.iirround) {
    // the rounding sets the coefficients; the final point follows them
    iir_round();
    for (int i = 0; i < kx.nparam; ++i) assert(kx.param[i].lin || *kx.param[i].target > 0);
    getallparam(&pfinal);
    return;
  }
  // a fitted coefficient is no longer an exact fraction
  for (int i = 0; i < MAXAB; ++i) {
    if (root.aflag[i] & ABF_PARAM) root.aflag[i] &= ~ABF_FRACTION;
    if (root.bflag[i] & ABF_PARAM) root.bflag[i] &= ~ABF_FRACTION;
  }
}
