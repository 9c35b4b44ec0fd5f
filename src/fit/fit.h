// The fit: set-up, the mapping between optimiser coordinates and the model's values, the cost
// function with its penalties, the driver with its status lines, the fit report with
// covariance and eigen-analysis, and the run-wide fit state.
#pragma once

#include <sys/time.h>

#include <complex>
#include <cstdio>
#include <ctime>

#include "core/messages.h"
#include "core/records.h"

// One point of an optimiser: internal parameter values (a linear parameter's value divided by
// its size, a logarithmic one's natural logarithm) and the cost after each stage of ssq. Starts
// zeroed. A final cost that is not a number is stored as +inf: every optimiser ranks it worst.
struct fitpoint {
  double par[MAXPARAM] = {};  // first kx.nparam used, in kx.param order
  double unmod = 0;           // weighted sum of squared residuals
  double limitpen = 0;        // after the parameter-limit penalty
  double mininputpen = 0;     // after the mininput penalty (SSQ_CONSTRAINTS: the raw sum)
  double minnoisepen = 0;     // after the minnoise penalty
  double f = 0;               // final cost, minimised by every optimiser; never NaN
  double rmsnoise = 0;        // rms noise over the minnoise band (while minnoise is on)
  int nresid = 0;             // data points with a residual in the pass that set f
};

// Modes of ssq: the fit's cost with every penalty; COBYLA's constraint form (no limit penalty,
// the raw mininput sum); the IIR rounding's cost of the coefficients already in root.
enum { SSQ_FIT = 0, SSQ_CONSTRAINTS = 1, SSQ_ROUNDING = 2 };

// Run-wide state of the fit, reset by fit_setup.
struct fitprogress {
  long nfunc = 0;                // cost evaluations since fit_setup
  long nfunc_max = 0;            // evaluations at which the run ends fatally; 0: no limit
  double fbest = 9e99;           // lowest cost since the last reset
  struct timeval t_progress {};  // time of the last progress field or status line
  time_t t_lastbest = 0;         // seconds of the last lastbest file
  FILE *reportfp = nullptr;      // the fit report (anonymous temporary file)
  int derivmode = 0;             // DM_ code of the derivatives last computed
  double fit_lastf = -1;         // frequency of the last full ordering in the current pass
};

extern fitprogress fitprog;
extern fitpoint pstart, pfinal;
// Input-referred noise fits: |transfer function| to the noise output per data point (datatf),
// and per point and parameter at x + h and x - h (datatfp, datatfm; point-major, n per point).
// Allocated by fit_setup for such fits, else null.
extern double *datatf, *datatfp, *datatfm;
// Work arrays of Marquardt and the report, sized for MAXPARAM parameters. fit_curv: half the
// curvature matrix, packed upper triangle ((i, j), i <= j, at i + j(j + 1)/2); newcovar: the
// same layout, eigen-analysis and covariance; fit_grad: minus half the gradient; fit_step: the
// step of a Marquardt trial. Internal coordinates.
constexpr int FIT_PACKED = MAXPARAM * (MAXPARAM + 1) / 2;
extern double fit_curv[FIT_PACKED], newcovar[FIT_PACKED], fit_grad[MAXPARAM], fit_step[MAXPARAM];
// Index of element (i, j), 0-based, of a packed upper triangle; (j, i) is the same element.
inline int fit_packed(int i, int j) { return i <= j ? i + j * (j + 1) / 2 : j + i * (i + 1) / 2; }

// Checks the parsed input for a fit, sets the linear parameters' sizes and internal limits,
// opens the report, chooses the fitted output, allocates the input-referred noise arrays and
// resets fitprog. Every refusal is fatal.
void fit_setup();
// The fit driver: start point, options, simplex cycles, "Final" line, log line and report;
// leaves the records holding pfinal.
void fit();

// Internal values of the current parameter values into p->par.
void getallparam(fitpoint *p);
// Every parameter (logarithmic ones clamped to [tmin - 10, tmax + 10]) and its dependents
// from p into the records; then, with root.iirdcgain, a0 from the DC-gain rule.
void setallparam(const fitpoint *p);
// Parameter `pa` and its dependents from the internal value x, without clamping; then, with
// root.iirdcgain, a0 from the DC-gain rule.
void fillparam(const fitparam *pa, double x);
// The dependents of every parameter from its value now in the records, and with
// root.iirdcgain a0 from the DC-gain rule: the records as setallparam leaves them, the
// parameters' own values untouched.
void setdependents();
void setstartparam();
void setbestparam();
// Limit of internal value x of parameter i: '_' below min, '^' above max, else ' ';
// limit_mark gives "< MIN", "> MAX" or "".
char limit_char(double x, int i);
const char *limit_mark(double x, int i);

// Cost of p: mode SSQ_FIT normal, SSQ_CONSTRAINTS the constraint form (no limit penalty, raw
// mininput sum), SSQ_ROUNDING parameters already in the records (no progress field). Fills p's slots after par; touches
// the records, the circuit matrix, datatf and fitprog. Allocates nothing.
void ssq(fitpoint *p, int mode);
// The fitted value at f: in circuit mode `first` (the matrix factored for f), in pole-zero mode
// the model's transfer function.
void fit_value(double f, std::complex<double> *h);

// True when the fit compares noise referred to the input (noise sweep with inputnoise).
bool fit_inputref();

// ---- one data point against the fitted value, as the cost and Marquardt's derivatives see it

// The signed factor on the fitted value: circ.factor * circ.factorsign in circuit mode (read at
// each call: the factor may be a parameter), 1 in pole-zero mode, whose model holds its own.
inline double fit_factor() { return circ.cmode ? circ.factor * circ.factorsign : 1.0; }
// The fitted value h as the data are compared with it: its real part divided by gain (|H| from
// the input to the noise output at the point in an input-referred noise fit, else 1), then
// times factor (fit_factor). Dividing by 1 and multiplying by 1 keep every bit.
inline std::complex<double> fit_scaled(std::complex<double> h, double gain, double factor) {
  return std::complex<double>(h.real() / gain, h.imag()) * factor;
}
// Residual of data point d against the scaled fitted value h: h - d for a point with a phase,
// |h| - d.re for a magnitude, and for a bound (DP_UPPER, DP_LOWER) the excess |h| - d.re while
// |h| lies above an upper or below a lower bound, else 0. Fatal on an unknown type.
inline std::complex<double> fit_residual(const datapoint &d, std::complex<double> h) {
  switch (d.type) {
    case DP_MAG: return {std::abs(h) - d.re, 0};
    case DP_COMPLEX: return h - std::complex<double>(d.re, d.im);
    case DP_UPPER:
    case DP_LOWER: {
      const double a = std::abs(h);
      const bool violated = d.type == DP_UPPER ? a > d.re : a < d.re;
      return {violated ? a - d.re : 0.0, 0};
    }
    default: fatal("kx.d[id].type");
  }
}
// The point's term of the cost: its weight times its squared residual (real part squared plus
// imaginary part squared); 0 for a bound that h keeps, whatever the weight.
inline double fit_term(const datapoint &d, std::complex<double> h) {
  const std::complex<double> r = fit_residual(d, h);
  if ((d.type == DP_UPPER || d.type == DP_LOWER) && r.real() == 0) return 0.0;
  return (r.real() * r.real() + r.imag() * r.imag()) * d.w;
}
// Matrix of (mode, f, iop) factored: a new order when f exceeds fitprog.fit_lastf by the factor
// in.spa_reorder (fit_lastf then f), else a refill and refactor in the kept order unless it
// holds these values already. Allocates nothing.
void fit_prepare(int mode, double f, int iop);
// |H| from the input to noise output variable k at f: the matrix of circ.inputmode (op-amp 0)
// prepared as by fit_prepare and solved forward. Allocates nothing.
double fit_inputgain(double f, int k);
// The progress field "%7ld %10.5g" (nfunc, fbest) after 18 backspaces, when nfunc >= 2, neither
// --noprogress nor --perl1 is set and more than in.pstep seconds have passed since t_progress.
void fit_progress();

// printf onto standard output and into the report file.
void fit_both(const char *fmt, ...) KX_PRINTF(1, 2);
// Value of parameter i shown to the user for internal value x (exp for a logarithmic one, x
// times its size for a linear one).
double fit_showvalue(double x, int i);
// One status line on stdout and into the report; "Final" also appends the log-file line.
void print_status(const fitpoint *p, const char *word, const char *text, int header);
// The fit report of the final point on stdout and into the report: derivatives at p, the
// eigen-analysis advice, correlations, parameter estimates with errors, the final cost and its
// penalty breakdown, the EAGLE script on request. Leaves the records holding p.
void printcovar(const fitpoint *p);
// Eigenvalues and eigenvectors of fit_curv (through newcovar): advice on parameters without
// influence and strongly correlated ones on stdout and into the report, the eigenvectors into
// the report. Returns 1 when the curvature matrix counts as singular, else 0.
int eigenanalysis();
// The report into dst as "#" lines; closes it.
void copy_fitreport(FILE *dst);
