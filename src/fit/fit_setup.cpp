// Fit set-up and the mapping between the optimisers' internal coordinates and the model's
// values, with the run-wide fit state. Reads kx, circ and root; writes parameter values into circ or
// root through the fitparam targets, and fitprog, pstart and pfinal.

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "circuit/circuit_equations.h"
#include "circuit/fitted_output.h"
#include "circuit/run_setup.h"
#include "core/messages.h"
#include "core/records.h"
#include "fit/fit.h"
#include "input/reader.h"
#include "rootmode/iir_filter.h"
#include "rootmode/iir_rounding.h"

fitprogress fitprog;

fitpoint pstart, pfinal;

double *datatf = nullptr, *datatfp = nullptr, *datatfm = nullptr;

// Written by the derivative routines (fit_curv, fit_grad), the Marquardt trials (fit_step) and
// the report (newcovar); valid for the first kx.nparam (packed: n(n + 1)/2) entries.
double fit_curv[FIT_PACKED], newcovar[FIT_PACKED], fit_grad[MAXPARAM], fit_step[MAXPARAM];

// ---- set-up -----------------------------------------------------------------------------------

bool fit_inputref() { return circ.compmode == CM_NOISE && circ.inputnoise; }

// The size of every linear parameter and its limits in internal coordinates (value / size):
// the power of 2 at or below the magnitude of its start value, but not below a thousandth of
// its larger limit (a start at or near 0 says nothing of the scale). Every step, tolerance and
// trust radius of the optimisers and the difference step of the derivatives are thus relative
// to the parameter's own scale, as the logarithm makes them for a logarithmic parameter; a
// power of 2 maps values to coordinates and back exactly. A logarithmic parameter has size 1.
static void fit_sizes() {
  for (int i = 0; i < kx.nparam; ++i) {
    fitparam &pa = kx.param[i];
    pa.size = 1;
    if (!pa.lin) continue;
    const double m = std::max(std::fabs(*pa.target), 1e-3 * std::max(std::fabs(pa.min), std::fabs(pa.max)));
    int e;
    std::frexp(m, &e);  // m = r 2^e, 0.5 <= r < 1
    pa.size = std::ldexp(1.0, e - 1);
    pa.tmin = pa.min / pa.size;
    pa.tmax = pa.max / pa.size;
  }
}

void fit_setup() {
  if (spa_debugging()) fatal("0 frequency steps prints debugging output, not usable with fit");
  // the data types with a second number per point: its imaginary part or its phase
  const bool two = kx.filetype == FT_REIM || kx.filetype == FT_DBDEG || kx.filetype == FT_ABSDEG;
  const int datacols = two ? 3 : 2;
  if (circ.ncol > datacols) warning("Warning: more columns computed than in data file");
  if (circ.ncol < datacols) fatal("more columns in data file than computed");
  if (kx.nparam < 1 || kx.nparam > MAXPARAM) fatal("illegal number of parameters");
  if (kx.nparam == 1) kx.truederivs = 1;
  fit_sizes();
  iirr_check_size();
  fitprog = fitprogress{};
  fitprog.reportfp = open_tmp();
  if (!fitprog.reportfp) fatal1("fit_setup: tmpfile: %s", strerror(errno));
  first_setup(1);
  if (circ.cmode) erc_check();
  if (root.iirdcgain) {
    if (circ.rmode != RM_IIR) fatal("iirdcgain only allowed witrh iir mode");
    if (is_param_target(&root.a[0]))
      fatal("iirdcgain adjusts a0 for the given gain, hence a0 cannot be a fit parameter");
  }
  // input-referred noise: the derivative arrays are made whenever fast derivatives can be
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
  fitprog.fbest = 9e99;
}

// ---- parameters -------------------------------------------------------------------------------

// The dependents of parameter `pa` from its value v.
static void fit_set_dependents(const fitparam &pa, double v) {
  for (int k = 0; k < pa.ndep; ++k) {
    switch (pa.deptype[k]) {
      case DEP_SAME: *pa.deptarget[k] = v; break;
      case DEP_PROP: *pa.deptarget[k] = pa.depfactor[k] * v; break;
      case DEP_REVPROP: *pa.deptarget[k] = pa.depfactor[k] / v; break;
      default: fatal("fillparam: pap->deptype[i]");
    }
  }
}

// Parameter pa and its dependents from internal value x; logarithmic x clamped when `clamp`.
static void fit_setone(const fitparam &pa, double x, bool clamp) {
  double v;
  if (pa.lin) {
    v = x * pa.size;
  } else {
    if (clamp) x = std::min(std::max(x, pa.tmin - 10), pa.tmax + 10);
    v = std::exp(x);
  }
  *pa.target = v;
  fit_set_dependents(pa, v);
}

void getallparam(fitpoint *p) {
  for (int i = 0; i < kx.nparam; ++i) {
    const fitparam &pa = kx.param[i];
    p->par[i] = pa.lin ? *pa.target / pa.size : std::log(*pa.target);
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

void setdependents() {
  for (int i = 0; i < kx.nparam; ++i) fit_set_dependents(kx.param[i], *kx.param[i].target);
  if (root.iirdcgain) iir_dcgain();
  spa_invalidate();
}

void setstartparam() { setallparam(&pstart); }

void setbestparam() { setallparam(&pfinal); }

// -1 below the limits, +1 above, 0 inside.
static int fit_limitside(double x, int i) {
  const fitparam &pa = kx.param[i];
  const double v = fit_showvalue(x, i);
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

