// Op-amp loop gain and phase margins. The loop of one op-amp is opened in the circuit equations
// (mode 3: a unit source at its output) and followed upwards in frequency with a logarithmic
// step that keeps the phase and gain changes per step small; each 0 dB crossing is found by
// Brent's method (R. P. Brent, Algorithms for Minimization without Derivatives, 1973, ch. 4).
// Reads circ, kx and in; refills and solves the circuit matrix; writes warnings and the
// margin files "%s.m%d" and "%s.mgn".

#include "circuit/margins.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "circuit/circuit_equations.h"
#include "circuit/opamp_model.h"
#include "core/checked_file.h"
#include "core/messages.h"
#include "core/numbers.h"
#include "core/plot_command.h"
#include "core/records.h"
#include "core/run_info.h"

using cplx = std::complex<double>;

constexpr int MARG_MAXCROSS = 16;             // crossings stored per op-amp
// A search ends after this many accepted steps, or this many steps in a row at in.marg_minstep
// (a loop gain that jumps at every step would creep on for ever at the smallest step).
constexpr int MARG_MAXSTEPS = 20000;
constexpr int MARG_MAXCLAMPED = 1000;
constexpr double RAD2DEG = 57.29577951308232;
constexpr double DB_PER_LN = 4.342944819032518;  // 10 / ln 10: dB of a squared magnitude

// Loop-gain evaluations of the run: frequency of the last ordering (0 before the first), and
// frequency and op-amp of the last fill. Written by loopgain only.
static double lg_lastf = 0;
static double lg_fillf = 0;
static int lg_iop = -1;

// Multiple of 360 degrees added to raw phases; reset at the start of each search.
static double ph_offset = 0;

// Saved triples (frequency in Hz, gain in dB, tracked phase in degrees) of the plotted search
// under way, 3 * nmsave_alloc doubles; null outside a plotted search.
static double *msave = nullptr;
static int nmsave = 0, nmsave_alloc = 0;

// Per op-amp position, written by margin_one and read by marginplot: the stored crossings
// (frequency, gain in dB, phase in degrees) and the ranges of the saved data, 9e99 / -9e99
// when there is none.
static int ncross[MAXOP];
static double mg_cross[MAXOP][MARG_MAXCROSS][3];
static double mg_fmin[MAXOP], mg_fmax[MAXOP], mg_dbmin[MAXOP], mg_dbmax[MAXOP], mg_phmin[MAXOP],
    mg_phmax[MAXOP];

// ---- loop gain ----------------------------------------------------------------------------------

// Loop gain of op-amp iop at f (Hz): A(f) (V(in+) - V(in-)) with a unit source at its output.
// Orders anew when f has moved by the factor in.spa_reorder from the last ordering, and also
// whenever the matrix no longer holds this loop's last fill (another op-amp, another compute
// mode, a changed value): the right-hand side and pivot order then belong to someone else.
static cplx loopgain(double f, int iop) {
  const double reorder = in.spa_reorder;
  const bool ours = lg_iop == iop && spa_holds(CM_STAB, lg_fillf, iop);
  if (!ours || f > lg_lastf * reorder || f < lg_lastf / reorder) {
    lg_lastf = f;
    spa_order(CM_STAB, f, iop);
  } else if (f != lg_fillf) {
    spa_fill(CM_STAB, f, iop);
    spa_fact();
  }
  lg_fillf = f;
  lg_iop = iop;
  spa_solve();
  const opampentry &op = circ.oplist[iop];
  cplx d(0, 0);
  if (op.nodep >= 0) d += spa_xval(circ.ncomp + op.nodep);
  if (op.nodem >= 0) d -= spa_xval(circ.ncomp + op.nodem);
  return opamp_gain(iop, f) * d;
}

static double gain_db(cplx z) { return DB_PER_LN * std::log(z.real() * z.real() + z.imag() * z.imag()); }

static double rawphase(cplx z) { return std::atan2(z.imag(), z.real()) * RAD2DEG; }

// Phase of z2/z1 in degrees; fatal when either is zero.
static double phasediff(cplx z1, cplx z2) {
  if (std::abs(z1) < in.marg_gainzero || std::abs(z2) < in.marg_gainzero)
    fatal1("phase margin of op-amp '%s': its loop gain is zero (is the loop or the output shorted, "
           "by a resistor of 0 Ohm for example?)",
           lg_iop >= 0 ? circ.oplist[lg_iop].name : "?");
  return rawphase(z2 * std::conj(z1));
}

// Raw phase (degrees) into the tracked phase near `ref`: within [ref - 180 - e, ref + 180 - e],
// e = in.marg_phasetrackeps, by moving ph_offset in steps of 360.
static void phasetrack(double ref, double *phase) {
  double d = *phase + ph_offset - ref;
  while (d <= -360) {
    ph_offset += 360;
    d += 360;
  }
  while (d >= 360) {
    ph_offset -= 360;
    d -= 360;
  }
  assert(d > -360 && d < 360);
  const double e = in.marg_phasetrackeps;
  if (d < -180 - e)
    ph_offset += 360;
  else if (d > 180 - e)
    ph_offset -= 360;
  *phase += ph_offset;
}

// Frequency in [fa, fb] where the loop gain of iop is 0 dB, ga and gb (dB) of opposite signs or
// zero being the gains at the ends; tol is the absolute frequency tolerance.
static double rootfind(int iop, double fa, double ga, double fb, double gb, double tol) {
  if ((ga > 0 && gb > 0) || (ga < 0 && gb < 0)) fatal("rootfind: wrong entry");
  const double eps = in.eqsmall;
  double a = fa, b = fb, c = fb;
  double fa_ = ga, fb_ = gb, fc_ = gb;
  double d = 0, e = 0;
  for (int it = 0; it < in.findroot_itmax; ++it) {
    // c is the end on the other side of the root from b
    if ((fb_ > 0 && fc_ > 0) || (fb_ < 0 && fc_ < 0)) {
      c = a;
      fc_ = fa_;
      d = e = b - a;
    }
    if (std::fabs(fc_) < std::fabs(fb_)) {
      a = b;
      b = c;
      c = a;
      fa_ = fb_;
      fb_ = fc_;
      fc_ = fa_;
    }
    const double tol1 = 2 * eps * std::fabs(b) + 0.5 * tol;
    const double m = 0.5 * (c - b);
    if (std::fabs(m) <= tol1 || fb_ == 0) return b;
    if (std::fabs(e) >= tol1 && std::fabs(fa_) > std::fabs(fb_)) {
      // inverse quadratic interpolation, or the secant when a = c
      const double s = fb_ / fa_;
      double p, q;
      if (a == c) {
        p = 2 * m * s;
        q = 1 - s;
      } else {
        const double qa = fa_ / fc_, r = fb_ / fc_;
        p = s * (2 * m * qa * (qa - r) - (b - a) * (r - 1));
        q = (qa - 1) * (r - 1) * (s - 1);
      }
      if (p > 0) q = -q;
      p = std::fabs(p);
      if (2 * p < std::min(3 * m * q - std::fabs(tol1 * q), std::fabs(e * q))) {
        e = d;
        d = p / q;
      } else {
        d = m;
        e = d;
      }
    } else {
      d = m;
      e = d;
    }
    a = b;
    fa_ = fb_;
    b += std::fabs(d) > tol1 ? d : (m > 0 ? tol1 : -tol1);
    fb_ = gain_db(loopgain(b, iop));
  }
  fatal2("phase margin of op-amp '%s': no unity-gain frequency found in %d steps (findroot_itmax)",
         circ.oplist[iop].name, in.findroot_itmax);
}

// ---- the search ---------------------------------------------------------------------------------

// Appends a triple to msave, growing it by in.marg_allocsize triples when full.
static void mg_save(double f, double g, double p) {
  if (nmsave == nmsave_alloc) {
    const int grow = in.marg_allocsize > 0 ? in.marg_allocsize : 1;
    double *m = static_cast<double *>(realloc(msave, sizeof(double) * 3 * (nmsave_alloc + grow)));
    if (!m) fatal("margin:realloc:msave");
    msave = m;
    nmsave_alloc += grow;
  }
  double *t = msave + 3 * nmsave++;
  t[0] = f;
  t[1] = g;
  t[2] = p;
}

// A crossing of margin_one: stored (at most MARG_MAXCROSS) and reported with its warnings.
static void mg_report(int iop, double fc, double gc, double pc) {
  if (ncross[iop] >= MARG_MAXCROSS) {
    warning("ncross[iop] > MARG_MAXCROSS");
  } else {
    double *c = mg_cross[iop][ncross[iop]++];
    c[0] = fc;
    c[1] = gc;
    c[2] = pc;
  }
  warning1("op-amp %s phase margin %+3.2f degrees at %s", circ.oplist[iop].name, pc, fform(fc));
  if (pc < 0)
    warning("Phase margin <0 CIRCUIT UNSTABLE *****");
  else if (pc < 15)
    warning("Phase margin <15 deg CIRCUIT NOT VERY STABLE **");
  if (ncross[iop] > 1) warning("Multiple unity gain frequencies CIRCUIT PROBABLY UNSTABLE ****");
}

// The largest step (ln units) that keeps a change of `change` per step s within `limit`.
static double step_limit(double limit, double s, double change) {
  return change > 0 ? limit * s / change : std::numeric_limits<double>::infinity();
}

// A frequency and loop gain the search can go on from: a step that large settings of kex.ini
// make too long, or a circuit whose gain never drops, ends at an infinite frequency.
static bool finite_gain(double f, cplx L) {
  return std::isfinite(f) && std::isfinite(L.real()) && std::isfinite(L.imag());
}

// The end of a search whose first step at in.marg_minstep warned: the `nquiet` later steps at
// in.marg_minstep, the last at f, in one warning.
static void mg_repeats(const opampentry &op, int nquiet, double f) {
  if (nquiet > 0)
    warning(strformat("op-amp '%s': the warnings of in.marg_minstep above repeated at %d more "
                      "steps up to %s",
                      op.name, nquiet, fform(f))
                .c_str());
}

// One search along the loop of op-amp iop from in.marg_f0 upwards. With `penalty` it is silent
// and returns the minmargin penalty; otherwise it warns, stores the crossings, saves every
// point into msave when that exists, and returns 0.
static double mg_search(int iop, bool penalty) {
  const opampentry &op = circ.oplist[iop];
  const bool save = !penalty && msave != nullptr;
  const double dphi_max = in.marg_dphi, ddb_max = in.marg_ddb, safety = in.marg_safety;
  const double minstep = in.marg_minstep, maxstep = in.marg_maxstep;
  // start: loop gain above 1 with the phase of negative feedback, searched downwards
  double f = in.marg_f0;
  cplx L;
  for (;;) {
    L = loopgain(f, iop);
    if (std::fabs(phasediff(L, -1.0)) < dphi_max && std::abs(L) > 1) break;
    if (f < in.marg_fmin) {
      if (penalty) return 180;
      warning1("failure to locate low frequency limit for %s", op.name);
      break;
    }
    f /= in.marg_fdiv;
  }
  if (!finite_gain(f, L)) {
    if (penalty) return 180;
    warning1("op-amp '%s': no finite loop gain at %s, margin search ends", op.name, fform(f));
    return 0;
  }
  ph_offset = 0;
  double p = rawphase(L);
  phasetrack(180, &p);
  double g0 = gain_db(L);
  if (save) mg_save(f, g0, p);
  // fe: the last frequency with a gain above in.marg_endgain
  double s = in.marg_step0, fe = 1e-10, u = 0;
  int n = 0;
  bool zero_counted = false;  // f lies exactly at 0 dB and its crossing is counted
  // steps accepted, steps in a row at in.marg_minstep, and the steps at in.marg_minstep after
  // the first (whose warnings are not repeated) with the last one's frequency
  int nsteps = 0, nclamped = 0, nquiet = 0;
  bool warned = false;
  double fquiet = 0;
  for (;;) {
    // the step: redone smaller while a change exceeds its limit by the safety factor
    double f1, g1, next;
    cplx L1;
    bool clamped = false;
    for (;;) {
      f1 = f * std::exp(s);
      L1 = loopgain(f1, iop);
      g1 = gain_db(L1);
      const double dphi = std::fabs(phasediff(L1, L)), ddb = std::fabs(g1 - g0);
      const double m = std::min(step_limit(dphi_max, s, dphi), step_limit(ddb_max, s, ddb));
      const bool phase_jump = dphi > dphi_max / safety, gain_jump = ddb > ddb_max / safety;
      if (m < minstep) {
        next = std::min(minstep, maxstep);
        clamped = true;
        if (!penalty && warned) {
          ++nquiet;
          fquiet = f;
        } else if (!penalty) {
          warned = true;
          warning("in.marg_minstep");
          if (phase_jump)
            warning1("op-amp '%s': phase discontinuity (%g degrees) at %s", op.name, dphi, fform(f));
          if (gain_jump)
            warning1("op-amp '%s': gain discontinuity (%g dB) at %s", op.name, ddb, fform(f));
        }
        break;
      }
      next = std::min(m, maxstep);
      if (!phase_jump && !gain_jump) break;
      s = next;
    }
    ++nsteps;
    nclamped = clamped ? nclamped + 1 : 0;
    if (nclamped == MARG_MAXCLAMPED || nsteps == MARG_MAXSTEPS) {
      if (penalty) return 360;
      if (nclamped == MARG_MAXCLAMPED)
        warning(strformat("op-amp '%s': margin search ends at %s: %d steps in a row below "
                          "in.marg_minstep (the loop gain jumps at every step)",
                          op.name, fform(f), MARG_MAXCLAMPED)
                    .c_str());
      else
        warning(strformat("op-amp '%s': margin search ends at %s after %d steps", op.name,
                          fform(f), MARG_MAXSTEPS)
                    .c_str());
      break;
    }
    if (!finite_gain(f1, L1)) {
      if (penalty) return 360;
      warning1("op-amp '%s': no finite loop gain above %s, margin search ends", op.name,
               fform(f));
      break;
    }
    double p1 = rawphase(L1);
    phasetrack(p, &p1);
    if (p1 < -3600) {
      if (penalty) return 360;
      warning("phase < -3600");
      break;
    }
    // a 0 dB crossing in (f, f1]; a point exactly at 0 dB counts once
    const bool cross =
        g0 * g1 < 0 || (g1 == 0 && g0 != 0) || (g0 == 0 && g1 != 0 && !zero_counted);
    if (cross) {
      const double fc = rootfind(iop, f, g0, f1, g1, f * in.marg_fprec);
      const cplx Lc = loopgain(fc, iop);
      double pc = rawphase(Lc);
      phasetrack(p1, &pc);
      ++n;
      if (penalty) {
        if (pc < kx.minmargin) u += kx.minmargin - pc;
      } else {
        const double gc = gain_db(Lc);
        mg_report(iop, fc, gc, pc);
        if (save) mg_save(fc, gc, pc);
      }
    }
    zero_counted = g1 == 0 && (cross || zero_counted);
    if (save) mg_save(f1, g1, p1);
    // the end: the gain has stayed below in.marg_endgain over in.marg_endfreq, above the gbw
    if (g1 > in.marg_endgain)
      fe = f1;
    else if (f1 / fe > in.marg_endfreq && f1 > op.gbw)
      break;
    if (f1 > in.marg_fmax) {
      if (penalty) return 180;
      warning("margin: gain has not dropped");
      break;
    }
    f = f1;
    L = L1;
    p = p1;
    g0 = g1;
    s = next;
  }
  if (!penalty) mg_repeats(op, nquiet, fquiet);
  if (penalty && !kx.minmarginmult && n > 1) u += 90.0 * (n - 1);
  return u;
}

// End of a plotted search: the saved data without its tail below in.marg_endgain into
// "<basename>.m<iop>", and the op-amp's plot ranges.
static void mg_write_data(int iop) {
  const opampentry &op = circ.oplist[iop];
  while (nmsave > 0 && msave[3 * (nmsave - 1) + 1] < in.marg_endgain) --nmsave;
  const std::string name = strformat("%s.m%d", circ.basename, iop);
  cf_file out;
  if (const int err = cf_open(&out, name.c_str(), CF_OUTPUT))
    fatal2("Cannot open file '%s' (margin data): %s", name.c_str(), strerror(err));
  FILE *fp = out.fp;
  fputs(hashbanner.c_str(), fp);
  fprintf(fp, "#\n# op-amp stability data for op-amp '%s' (index %d)\n#\n", op.name, iop);
  for (int k = 0; k < ncross[iop]; ++k) {
    const double *c = mg_cross[iop][k];
    fprintf(fp, "# unity gain (%g dB) at %s : phase = %+.3f degrees\n", c[1], fform(c[0]), c[2]);
  }
  fprintf(fp, "#\n#     Frequency [Hz]            Gain [dB]          Phase [deg]\n#\n");
  for (int i = 0; i < nmsave; ++i) {
    const double *t = msave + 3 * i;
    fprintf(fp, "%20.10g %20.10g %20.10g\n", t[0], t[1], t[2]);
    mg_fmin[iop] = std::min(mg_fmin[iop], t[0]);
    mg_fmax[iop] = std::max(mg_fmax[iop], t[0]);
    mg_dbmin[iop] = std::min(mg_dbmin[iop], t[1]);
    mg_dbmax[iop] = std::max(mg_dbmax[iop], t[1]);
    mg_phmin[iop] = std::min(mg_phmin[iop], t[2]);
    mg_phmax[iop] = std::max(mg_phmax[iop], t[2]);
  }
  cf_commit(&out, CF_FATAL);
}

void margin_one(int iop) {
  assert(iop >= 0 && iop < circ.nop);
  assert(msave == nullptr);
  ncross[iop] = 0;
  mg_fmin[iop] = mg_dbmin[iop] = mg_phmin[iop] = 9e99;
  mg_fmax[iop] = mg_dbmax[iop] = mg_phmax[iop] = -9e99;
  if (circ.margplot) {
    nmsave = 0;
    nmsave_alloc = in.marg_allocsize > 0 ? in.marg_allocsize : 1;
    msave = static_cast<double *>(malloc(sizeof(double) * 3 * nmsave_alloc));
    if (!msave) fatal("margin:malloc:msave");
  }
  mg_search(iop, false);
  if (msave) {
    mg_write_data(iop);
    free(msave);
    msave = nullptr;
    nmsave = nmsave_alloc = 0;
  }
}

// ---- plot -----------------------------------------------------------------------------------------

void marginplot() {
  const char *base = circ.basename;
  // ranges over the op-amps with data; one without any is left out
  bool plotted[MAXOP] = {};
  int nplot = 0;
  double fa = 9e99, fb = -9e99, pa = -5, pb = 185;
  for (int j = 0; j < circ.nmargin; ++j) {
    const int m = circ.imargin[j];
    if (mg_fmin[m] > mg_fmax[m]) {
      warning1("op-amp '%s': no loop-gain data, left out of the margin plot", circ.oplist[m].name);
      continue;
    }
    plotted[j] = true;
    ++nplot;
    fa = std::min(fa, mg_fmin[m]);
    fb = std::max(fb, mg_fmax[m]);
    pa = std::min(pa, mg_phmin[m]);
    pb = std::max(pb, mg_phmax[m]);
  }
  if (nplot == 0) return;
  if (fb <= fa) {
    // data at one frequency only (a search that ended after its start): a decade around it
    fa /= 10;
    fb *= 10;
  }
  const std::string name = strformat("%s.mgn", base);
  cf_file out;
  if (const int err = cf_open(&out, name.c_str(), CF_OUTPUT))
    fatal2("File open error %s: %s", name.c_str(), strerror(err));
  FILE *fp = out.fp;
  fprintf(fp, "reset\nset logscale x\nset logscale x2\n");
  fprintf(fp, "set xrange[%g:%g]\nset x2range[%g:%g]\nset y2range[%g:%g]\n", fa, fb, fa, fb, pa, pb);
  fprintf(fp, "set xtics 1e%d, 10, 1e%d\n", (int)std::log10(fa) - 2, (int)std::log10(fb) + 2);
  fprintf(fp,
          "set xlabel \"Frequency [Hz]\"\nset ylabel \"Open loop gain [dB]\"\n"
          "set y2label \"Phase [degrees]\"\nset title %s\n"
          "set ytics nomirror\nset y2tics nomirror\nset y2tics -1800,90,1800\nset my2tics 6\n"
          "set mxtics 10\nset mx2tics 10\nset mytics 10\nset key outside\nset nolog y\n"
          "set grid y2tics\n",
          gnu_label(strformat("Op-amp stability '%s'", base)).c_str());
  fprintf(fp, "set arrow from %g,0 to %g,0 nohead lt 1 lw 1\n", fa, fb);
  // an arrow up to the phase at every crossing
  for (int j = 0; j < circ.nmargin; ++j) {
    const int m = circ.imargin[j];
    if (!plotted[j]) continue;
    for (int k = 0; k < ncross[m]; ++k) {
      const double *c = mg_cross[m][k];
      fprintf(fp, "set arrow from second %g,0 to second %g,%g lt %d lw 2\n", c[0], c[0], c[2],
              2 * j + 3);
    }
  }
  // the first terminal plots, every further one replots
  assert(circ.ngnuterm > 0);
  for (int k = 0; k < circ.ngnuterm; ++k) {
    const gnutermdef &term = in.gnuterm[circ.gnutermidx[k]];
    if (term.commands) fputs(term.commands, fp);
    if (term.file) fprintf(fp, "set output %s\n", gnu_file(circ.gnutermfile2[k]).c_str());
    if (k > 0) {
      fprintf(fp, "replot\n");
    } else {
      fprintf(fp, "plot\\\n");
      int left = nplot;
      for (int j = 0; j < circ.nmargin; ++j) {
        if (!plotted[j]) continue;
        const int m = circ.imargin[j];
        const char *op = circ.oplist[m].name;
        const std::string data = gnu_file(strformat("%s.m%d", base, m));
        fprintf(fp, "%s using 1:2 axes x1y1 title %s w l lt %d lw 2,\\\n", data.c_str(),
                gnu_label(strformat("%s dB", op)).c_str(), 2 * j + 2);
        fprintf(fp, "%s using 1:3 axes x2y2 title %s w l lt %d lw 2", data.c_str(),
                gnu_label(strformat("%s phase", op)).c_str(), 2 * j + 3);
        fprintf(fp, --left > 0 ? ",\\\n" : "\n");
      }
    }
    gnu_pause(fp, &term);
  }
  gnu_commit_and_plot(&out, "op-amp stability curve");
}

// ---- penalty of the minmargin constraint ------------------------------------------------------------

double minmargin_one(int iop) {
  assert(iop >= 0 && iop < circ.nop);
  assert(msave == nullptr);
  return mg_search(iop, true);
}

double minmargin_sum() {
  double u = 0;
  for (int i = 0; i < kx.nminmargin; ++i) u += minmargin_one(kx.iminmargin[i]);
  return u;
}
