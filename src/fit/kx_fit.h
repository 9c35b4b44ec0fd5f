// The fit: set-up, the mapping between optimiser coordinates and the model's values, the cost
// function with its penalties, the driver with its status lines, the fit report's summary and
// the run-wide fit state.
#pragma once

#include <sys/time.h>

#include <cstdio>
#include <ctime>

#include "kx.h"

// One point of an optimiser: internal parameter values (a linear parameter's value, a
// logarithmic one's natural logarithm) and the cost after each stage of ssq. Starts zeroed.
struct fitpoint {
  double par[MAXPARAM] = {};  // first kx.nparam used, in kx.param order
  double unmod = 0;           // weighted sum of squared residuals
  double limitpen = 0;        // after the parameter-limit penalty
  double mininputpen = 0;     // after the mininput penalty (ssq mode 1: the raw mininput sum)
  double minnoisepen = 0;     // after the minnoise penalty
  double f = 0;               // final cost, minimised by every optimiser
  double rmsnoise = 0;        // rms noise over the minnoise band (while minnoise is on)
};

// Run-wide state of the fit, reset by fit_setup.
struct fitprogress {
  long nfunc = 0;                // cost evaluations since fit_setup
  double fbest = 9e99;           // lowest cost since the last reset
  struct timeval t_progress {};  // time of the last progress field or status line
  time_t t_lastbest = 0;         // seconds of the last lastbest file
  FILE *reportfp = nullptr;      // the fit report (anonymous temporary file)
  int derivmode = 0;             // 1 fast, 2 true derivatives last computed
  double fit_lastf = -1;         // frequency of the last full ordering in the current pass
};

extern fitprogress fitprog;
extern fitpoint pstart, pfinal;
// Input-referred noise fits: |transfer function| to the noise output per data point (datatf),
// and per point and parameter at x + h and x - h (datatfp, datatfm; point-major, n per point).
// Allocated by fit_setup for such fits, else null.
extern double *datatf, *datatfp, *datatfm;

// Checks the parsed input for a fit, opens the report, chooses the fitted output, allocates the
// input-referred noise arrays and resets fitprog. Every refusal is fatal.
void fit_setup();
// The fit driver: start point, options, simplex cycles, "Final" line, log line and report;
// leaves the records holding pfinal.
void fit();

// Internal values of the current parameter values into p->par.
void getallparam(fitpoint *p);
// Every parameter (logarithmic ones clamped to [tmin - 10, tmax + 10]) and its dependents
// from p into the records.
void setallparam(const fitpoint *p);
// Parameter `pa` and its dependents from the internal value x, without clamping.
void fillparam(const fitparam *pa, double x);
void setstartparam();
void setbestparam();
// Limit of internal value x of parameter i: '_' below min, '^' above max, else ' ';
// limit_mark gives "< MIN", "> MAX" or "".
char limit_char(double x, int i);
const char *limit_mark(double x, int i);

// Cost of p: mode 0 normal, 1 the constraint form (no limit penalty, raw mininput sum),
// 2 parameters already in the records (no progress field). Fills p's slots after par; touches
// the records, the circuit matrix, datatf and fitprog. Allocates nothing.
void ssq(fitpoint *p, int mode);
// Noise power density at the noise output at f from the transposed solution: every noisy
// resistor and op-amp source.
double minnoise_sum(double f);
// A uniform random point inside the parameter limits, one mt_uniform per coordinate in
// parameter order, evaluated; returns its cost.
double random_point(fitpoint *p);

// One status line on stdout and into the report; "Final" also appends the log-file line.
void print_status(const fitpoint *p, const char *word, const char *text, int header);
// The fit report of the final point: parameter values with their limit marks, the final cost
// and its penalty breakdown, on stdout and into the report.
void printcovar(const fitpoint *p);
// The report into dst as "#" lines; closes it.
void copy_fitreport(FILE *dst);
