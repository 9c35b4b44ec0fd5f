// The fit driver: start point, the global optimisers, simplex and Marquardt cycles, COBYLA, the
// "Final" status line with the fit log file, the report and the IIR rounding. Also the status
// lines of every optimiser. Reads kx, circ, root and in; writes pstart, pfinal and the records.

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>

#include "core/checked_file.h"
#include "core/messages.h"
#include "core/numbers.h"
#include "core/records.h"
#include "core/run_info.h"
#include "fit/annealing.h"
#include "fit/cobyla.h"
#include "fit/fit.h"
#include "fit/marquardt.h"
#include "fit/population.h"
#include "fit/random_search.h"
#include "fit/rewrite.h"
#include "fit/simplex.h"
#include "rootmode/iir_rounding.h"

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
    FILE *log = cf_open_append(in.logfilename.c_str());  // no fifo: nothing might read it
    if (!log) {
      warning1("Couldn't open '%s' with mode 'a'", in.logfilename.c_str());
    } else {
      fprintf(log, "%9.4g %7ld %5s ", p->f, fitprog.nfunc, word);
      fit_values(log, p);
      fprintf(log, "%s %s", kx.cmdline.c_str(), seedtime.c_str());
      // the log is only appended to: a line that cannot be written costs the line, not the run
      if (const int err = cf_finish(log))
        warning2("cannot write the fit log '%s' (%s): this fit's line is not in it",
                 in.logfilename.c_str(), strerror(err));
    }
  }
  gettimeofday(&fitprog.t_progress, nullptr);
}

// ---- driver ---------------------------------------------------------------------------------------

// A global search or random start (`what`) that left p without a finite cost gives way to the
// start point, whose cost is finite: the fit would stay there else.
static void fit_keep_finite(fitpoint *p, const char *what) {
  if (std::isfinite(p->f)) return;
  warning1("%s found no point of finite cost: the fit goes on from the start values", what);
  *p = pstart;
}

// Cost of the IIR coefficients now in root, for their integer rounding: ssq in SSQ_ROUNDING of
// the candidate as the run will use it, with its dependents (a coefficient tied to another by
// sparam, pparam or rparam) and a0 of iirdcgain set from it, so that the candidate kept is the
// best filter that the table, the C file and the rewrite will hold.
static double fit_round_cost() {
  fitpoint p;
  setdependents();
  ssq(&p, SSQ_ROUNDING);
  return p.f;
}

void fit() {
  fitprog.t_lastbest = time(nullptr);
  fitpoint p0;
  getallparam(&p0);
  double steplen = in.sim_startlen, steptol = in.sim_starttol;
  ssq(&p0, SSQ_FIT);
  if (!std::isfinite(p0.f))
    fatal("the cost at the start values is not finite: a data value, a weight or a constraint "
          "is out of range");
  pstart = p0;
  print_status(&p0, "Start", "Start", 1);
  if (kx.random) {
    random_point(&p0);
    fitprog.fbest = 9e99;
    fit_keep_finite(&p0, "the random start");
  }
  if (kx.nofit) {
    printcovar(&p0);
    pfinal = p0;
    return;
  }
  if (kx.dsa) {
    fitprog.fbest = 9e99;
    dsa(&p0);
    fit_keep_finite(&p0, "simulated annealing");
  } else if (kx.crs) {
    fitprog.fbest = 9e99;
    const crs_outcome end = crs(&p0);
    switch (end.end) {
      case CRS_CONVERGED: break;
      case CRS_MAXO2: warning("CRS failure: crs_maxo2 limit exceeded"); break;
      case CRS_FROZEN:
        warning1("CRS stopped: the set is frozen, %ld trials in a row left its costs unchanged",
                 end.count);
        break;
      case CRS_EVAL_LIMIT: warning1("CRS stopped: limit of %ld evaluations reached", end.count); break;
    }
    fit_keep_finite(&p0, "the controlled random search");
  }
  if (kx.powell || kx.powell2) {
    if (kx.nminmargin > 0) fatal("Sorry, Powell with minmargin not implemented yet");
    powell(&p0);
  }
  // cycles of the simplex and Marquardt steps with shrinking step and tolerance
  double ybest = p0.f;
  int j = 0;  // completed Marquardt cycles
  for (;;) {
    if (!kx.nosimplex) {
      const splx_outcome end = simplex(&p0, steplen, steptol);
      if (end == SPLX_NO_PROGRESS) warning("no progress in simplex");
      if (end == SPLX_EVAL_LIMIT) warning("no progress in simplex2");
    }
    const double y = p0.f;
    assert(p0.f <= ybest);
    if ((ybest - y) / y < in.endtol && j > 0 && steptol <= in.sim_minexittol) break;
    if (steptol < in.sim_endtol) break;
    ybest = std::min(ybest, y);
    if (!kx.nomarq) {
      for (;;) {
        const double before = p0.f;
        const marq_outcome end = marquardt(&p0);
        if (end.end == MARQ_SINGULAR) {
          warning1("Marquardt : Matrix singular (info=%d). Exiting.", end.info);
          break;
        }
        // a gain that is not a number (cost 0) ends the repetition too
        if (!((before - p0.f) / before >= in.mar_reptol) || p0.f < in.mar_quickout) break;
      }
      assert(p0.f <= ybest);
      ++j;
      print_status(&p0, fitprog.derivmode == DM_TRUE ? "Moutt" : "Moutf", " ", 0);
      if (p0.f < in.mar_quickout) break;
      ybest = std::min(ybest, p0.f);
    }
    steplen /= in.sim_lenfact;
    steptol /= in.sim_tolfact;
  }
  print_status(&p0, "Final", " ", 0);
  printcovar(&p0);
  pfinal = p0;
  setallparam(&pfinal);
  // integer rounding of the filter coefficients
  if (root.iirround) {
    // the rounding sets the coefficients; the final point follows them
    iirr_search(fit_round_cost, kx.ndata);
    for (int i = 0; i < kx.nparam; ++i) assert(kx.param[i].lin || *kx.param[i].target > 0);
    getallparam(&pfinal);
    // the records as the sweep will set them (iirdcgain sets a0 from the rounded coefficients),
    // which the rewrite writes
    setallparam(&pfinal);
    return;
  }
  // a fitted coefficient is no longer an exact fraction
  for (int i = 0; i < MAXAB; ++i) {
    if (root.aflag[i] & ABF_PARAM) root.aflag[i] &= ~ABF_FRACTION;
    if (root.bflag[i] & ABF_PARAM) root.bflag[i] &= ~ABF_FRACTION;
  }
}
