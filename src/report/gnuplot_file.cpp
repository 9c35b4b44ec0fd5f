// gnuplot command files of the run: axes from the result table's extreme values, one curve per
// output column, the measured data and limit arrows of a fit, every selected terminal; and the
// two plot files of the IIR test. Reads circ, kx, root, in and the trackers; widens circ.fmin and
// circ.fmax and rounds phasemin/phasemax once for the phase axis. The user's names (nodes,
// components, op-amps, files) reach gnuplot as data, in single quotes (gnu_file, gnu_label), and
// titles and labels print them as written.

#include "report/gnuplot_file.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/checked_file.h"
#include "core/messages.h"
#include "core/names.h"
#include "core/plot_command.h"
#include "core/records.h"

// Set by the first plot file that rounds the phase range; later ones take it as it is.
static int ph_rounded = 0;

// Axis of an output type: y2 for phases.
static int type_axis(int code) { return code >= OT_DEG && code <= OT_DEGNEG ? 2 : 1; }

// A logarithmic axis of at least a decade, rising or falling, is plotted logarithmically.
static bool gnu_logx() {
  return circ.ftype == AX_LOG &&
         std::max(circ.fmin, circ.fmax) / std::min(circ.fmin, circ.fmax) >= 10;
}

// x range of the result plot: a logarithmic axis widened by the factor exp(|ln(fmax/fmin)|
// in.xextra), a linear one by in.xextra of the span, both ends outwards in the direction the
// axis runs (a falling axis stays falling); the new ends stay in circ.fmin/fmax.
static void gnu_xrange(FILE *fp) {
  const double dir = circ.fmax < circ.fmin ? -1 : 1;
  if (gnu_logx()) {
    fprintf(fp, "set logscale x\n");
    const double e = std::exp(std::fabs(std::log(circ.fmax) - std::log(circ.fmin)) * in.xextra);
    circ.fmin /= std::pow(e, dir);
    circ.fmax *= std::pow(e, dir);
  } else {
    const double c = std::fabs(circ.fmax - circ.fmin) * in.xextra;
    circ.fmin -= dir * c;
    circ.fmax += dir * c;
  }
  fprintf(fp, "set xrange[%g:%g]\n", circ.fmin, circ.fmax);
}

// x range of the IIR plots: the axis as it is, then the decade rule.
static void gnu_xrange_plain(FILE *fp) {
  fprintf(fp, "set xrange[%g:%g]\n", circ.fmin, circ.fmax);
  if (gnu_logx()) fprintf(fp, "set logscale x\n");
}

// The phase axis y2, when any phase value was written.
static void gnu_phaseaxis(FILE *fp) {
  if (phasemax < phasemin) return;
  int step = 45, minor = 3;
  if (!ph_rounded) {
    const double s = phasemax - phasemin;
    double m;
    if (s <= 5) {
      m = 5, step = 1, minor = 10;
    } else if (s <= 15) {
      m = 15, step = 5, minor = 5;
    } else if (s <= 90) {
      m = 45, step = 15, minor = 3;
    } else if (s <= 180) {
      m = 90, step = 15, minor = 3;
    } else {
      m = 90, step = 45, minor = 3;
    }
    phasemin = std::floor(phasemin / m) * m;
    phasemax = std::ceil(phasemax / m) * m;
    ph_rounded = 1;
  }
  fprintf(fp, "set y2tics %g,%d,%g\n", phasemin, step, phasemax);
  fprintf(fp, "set my2tics %d\n", minor);
  fprintf(fp, "set y2range [%g:%g]\n", phasemin, phasemax);
}

// The cplx() conversion of the data file of a fit.
static void gnu_cplxdef(FILE *fp) {
  switch (kx.filetype) {
    case FT_DBDEG:
      fprintf(fp, "cplx(x,y)=cos(y*pi/180)*db2abs(x)+i*sin(y*pi/180)*db2abs(x)\n");
      break;
    case FT_ABSDEG: fprintf(fp, "cplx(x,y)=cos(y*pi/180)*x+i*sin(y*pi/180)*x\n"); break;
    case FT_REIM: fprintf(fp, "cplx(x,y)=x+i*y\n"); break;
    default: break;
  }
}

static const gnutermdef &selected_term(int k) { return in.gnuterm[circ.gnutermidx[k]]; }

// "set output" and the commands of selected terminal k.
static void gnu_termhead(FILE *fp, int k) {
  const gnutermdef &t = selected_term(k);
  if (t.file && circ.gnutermfile[k])
    fprintf(fp, "set output %s\n", gnu_file(circ.gnutermfile[k]).c_str());
  else
    fprintf(fp, "set output \"/dev/null\"\n");
  if (t.commands) fputs(t.commands, fp);
}

// Unit of a voltage output: "[V/V]" for a voltage input, "[V/A]" for a current input; else fatal.
static const char *unit_u() {
  if (circ.inputmode == CM_UINPUT) return "[V/V]";
  if (circ.inputmode == CM_IINPUT) return "[V/A]";
  fatal("circ.inputmode");
}

// Unit of a current output: "[A/V]" for a voltage input, "[A/A]" for a current input; else fatal.
static const char *unit_i() {
  if (circ.inputmode == CM_UINPUT) return "[A/V]";
  if (circ.inputmode == CM_IINPUT) return "[A/A]";
  fatal("circ.inputmode");
}

// The noise y label.
static void gnu_noiselabel(FILE *fp) {
  const char *unit;
  if (circ.inputnoise) {
    if (circ.inputmode == CM_UINPUT)
      unit = "input-referred [V/sqrt(Hz)]";
    else if (circ.inputmode == CM_IINPUT)
      unit = "input-referred [A/sqrt(Hz)]";
    else
      fatal("circ.inputmode");
    if (circ.noisemode != NM_NODE && circ.noisemode != NM_CURRENT) fatal("noisemode");
  } else if (circ.noisemode == NM_NODE) {
    unit = "[V/sqrt(Hz)]";
  } else if (circ.noisemode == NM_CURRENT) {
    unit = "[A/sqrt(Hz)]";
  } else {
    fatal("circ.noisemode");
  }
  const std::string label =
      circ.noisemode == NM_NODE
          ? strformat("Noise at node %s %s", circ.nodelist[circ.noisenode].name, unit)
          : strformat("Noise through %s %s", compnamelong(circ.noisecomp), unit);
  fprintf(fp, "set ylabel %s\n", gnu_label(label).c_str());
}

// The result curves of the plot command, each without its trailer; `lt` counts the line types.
struct curves {
  std::vector<std::string> text;
  int lt = 1;
};

// One result curve read from column col on axis `axis` with the title text given, printed as
// written; a `markup` title is left to gnuplot's enhanced text.
static void add_result_curve(curves &c, const char *outname, int col, int axis,
                             const std::string &title, bool markup = false) {
  const std::string label = markup ? "\"" + title + "\"" : gnu_label(title);
  c.text.push_back(strformat("%s using ($1):($%d) axes x1y%d title %s w l lt %d lw %g",
                             gnu_file(outname).c_str(), col, axis, label.c_str(), c.lt++, 2.0));
}

// Data curves of a fit into fp, each ending with ",\" also when no curve follows: the measured
// file plotted in the fitted output's types. Returns the line type of the next curve.
static int gnu_data_curves(FILE *fp) {
  const std::string quoted = gnu_file(kx.datafile);
  const char *file = quoted.c_str();
  const int first = kx.ot.notype > 0 ? kx.ot.otype[0] : 0;
  if (kx.filetype == FT_DB || kx.filetype == FT_ABS) {
    const char *word;
    if ((kx.filetype == FT_DB && first == OT_DB) || (kx.filetype == FT_ABS && first == OT_ABS))
      word = " ";
    else if (kx.filetype == FT_DB && first == OT_ABS)
      word = "db2abs";
    else if (kx.filetype == FT_ABS && first == OT_DB)
      word = "abs2db";
    else
      return 1;
    const std::string title = gnu_label(strformat("%s %s ", kx.datafile, otypename(first)));
    if (kx.hasminmax) {
      fprintf(fp, "%s using ($1):(%s($2)) axes x1y1 title %s w p pt %d ps %g,\\\n", file, word,
              title.c_str(), in.pt, in.ps);
      return 1;
    }
    fprintf(fp, "%s using ($1):(%s($2)) axes x1y1 title %s w l lt %d lw %g,\\\n", file, word,
            title.c_str(), 1, 2.0);
    return 2;
  }
  static const char *const funcs[] = {nullptr, "abs2db", "ww", "wwp", "wwm", "real", "imag", "abs"};
  int lt = 1;
  for (int k = 0; k < kx.ot.notype; ++k) {
    const int t = kx.ot.otype[k];
    const char *fn = " ";
    if (t >= OT_DB && t <= OT_ABS)
      fn = funcs[t];
    else
      warning("Incompatible output format for Plot");
    const int axis = type_axis(t);
    const char *word = t >= OT_DB && t <= OT_GDEL ? otypename(t) : " ";
    const std::string title = gnu_label(strformat("%s %s ", kx.datafile, word));
    if (kx.hasminmax)
      fprintf(fp, "%s using ($1):(%s(cplx($2,$3))) axes x1y%d title %s w p pt %d ps %g,\\\n",
              file, fn, axis, title.c_str(), in.pt, in.ps);
    else
      fprintf(fp, "%s using ($1):(%s(cplx($2,$3))) axes x1y%d title %s w l lt %d lw %g,\\\n",
              file, fn, axis, title.c_str(), lt++, 2.0);
  }
  return lt;
}

// Limit arrows of data points that are bounds.
static void gnu_arrows(FILE *fp, bool ylog) {
  if (ylog) {
    const double a = std::exp((std::log(linmax) - std::log(linmin)) * in.arrowlen);
    fprintf(fp, "above(x) = x * %g\n", a);
    fprintf(fp, "below(x) = x / %g\n", a);
  } else {
    const double a = in.arrowlen * (linmax - linmin);
    fprintf(fp, "above(x) = x + %g\n", a);
    fprintf(fp, "below(x) = x - %g\n", a);
  }
  const char *word = kx.ot.notype > 0 && kx.ot.otype[0] == OT_DB ? "abs2db" : " ";
  for (int i = 0; i < kx.ndata; ++i) {
    const datapoint &d = kx.d[i];
    const double v = d.re;  // the linear magnitude of a bound
    if (d.type == DP_UPPER)
      fprintf(fp, "set arrow from %g, above(%s(%g)) to %g, %s(%g)\n", d.f, word, v, d.f, word, v);
    else if (d.type == DP_LOWER)
      fprintf(fp, "set arrow from %g, below(%s(%g)) to %g, %s(%g)\n", d.f, word, v, d.f, word, v);
  }
}

// The result curves in their order: U, OpDiff, I, Zin, maximal input, OpStab, noise, pole-zero.
static void add_result_curves(curves &c, const char *outname) {
  if (circ.rmode != RM_NONE) {
    for (int k = 0; k < root.ot.notype; ++k) {
      const int t = root.ot.otype[k];
      const std::string name =
          root.rndgen == RG_ALIAS
              ? strformat("noise including aliasing (f_{samp} = %g Hz)", root.rndgenfsamp)
              : std::string("TF");
      add_result_curve(c, outname, 2 + k, type_axis(t),
                       strformat("%s %s ", name.c_str(), otypename(t)), root.rndgen == RG_ALIAS);
    }
    return;
  }
  if (circ.nnoise > 0) {
    int col = 2;
    for (int i = 0; i < circ.nr; ++i)
      if (circ.rlist[i].noise)
        add_result_curve(c, outname, col++, 1, strformat("RNoise(%s)", circ.rlist[i].name));
    static const char *const opnames[3] = {"OP UNoise(%s)", "OP INoise+(%s)", "OP INoise-(%s)"};
    for (int i = 0; i < circ.nop; ++i)
      for (int k = 0; k < 3; ++k)
        if (circ.oplist[i].noise[k])
          add_result_curve(c, outname, col++, 1, strformat(opnames[k], circ.oplist[i].name));
    if (circ.noisesum) add_result_curve(c, outname, col++, 1, "Sum Noise");
    return;
  }
  if (circ.compmode == CM_STAB) {
    int col = 2;
    for (int i = 0; i < circ.nop; ++i) {
      const opampentry &op = circ.oplist[i];
      if (!op.opstab.index) continue;
      for (int k = 0; k < op.opstab.notype; ++k) {
        const int t = op.opstab.otype[k];
        add_result_curve(c, outname, col++, type_axis(t),
                         strformat("OpStab(%s) %s ", op.name, otypename(t)));
      }
    }
    return;
  }
  // Transfer functions: columns U, I, Zin, maximal input, OpDiff; curves U, OpDiff, I, ...
  int ccol = 2;
  for (int i = 0; i < circ.nuout; ++i) ccol += circ.uout[i].notype;
  for (int i = 0; i < circ.niout; ++i) ccol += circ.iout[i].notype;
  const int zcol = ccol;
  if (circ.zin.index) ccol += circ.zin.notype;
  const int maxcol = ccol;
  if (circ.maxinput) ++ccol;
  int opdcol = ccol;
  int col = 2;
  for (int i = 0; i < circ.nuout; ++i) {
    const outdesc &o = circ.uout[i];
    for (int k = 0; k < o.notype; ++k)
      add_result_curve(c, outname, col++, type_axis(o.otype[k]),
                       strformat("U(%s) %s %s ", circ.nodelist[o.index].name, unit_u(),
                                 otypename(o.otype[k])));
  }
  for (int i = 0; i < circ.nop; ++i) {
    const opampentry &op = circ.oplist[i];
    if (!op.opdiff.index) continue;
    const std::string name = strformat("OpDiff(%s)", op.name);
    for (int k = 0; k < op.opdiff.notype; ++k)
      add_result_curve(c, outname, opdcol++, type_axis(op.opdiff.otype[k]),
                       strformat("%s %s %s", name.c_str(), unit_u(), otypename(op.opdiff.otype[k])));
  }
  for (int i = 0; i < circ.niout; ++i) {
    const outdesc &o = circ.iout[i];
    for (int k = 0; k < o.notype; ++k)
      add_result_curve(c, outname, col++, type_axis(o.otype[k]),
                       strformat("I(%s) %s %s ", compname(o.index), unit_i(), otypename(o.otype[k])));
  }
  col = zcol;
  if (circ.zin.index)
    for (int k = 0; k < circ.zin.notype; ++k)
      add_result_curve(c, outname, col++, type_axis(circ.zin.otype[k]),
                       strformat("%s [Ohm] %s ", "Zin", otypename(circ.zin.otype[k])));
  if (circ.maxinput) {
    std::string name;
    switch (circ.maxinput) {
      case MX_INPUT: name = circ.inputmode == CM_IINPUT ? "Max Input[A]" : "Max Input[V]"; break;
      case MX_NODE: name = strformat("Max Signal (%s)", circ.nodelist[circ.maxindex].name); break;
      case MX_COMP: name = strformat("Max Signal (%s)", compname(circ.maxindex)); break;
      default: fatal("gnufile: circ.maxinput");
    }
    add_result_curve(c, outname, maxcol, 1, strformat("%s %s ", name.c_str(), "Abs"));
  }
}

void gnufile(FILE *fp, const char *outname) {
  if (circ.nnoise > 0 && (circ.nuout > 0 || circ.niout > 0 || circ.nopdiff > 0 || circ.nopstab > 0))
    fatal("cannot plot noise and transfer functions simultaneously");
  fprintf(fp, "reset\n");
  gnu_xrange(fp);
  fprintf(fp, "db2abs(x)=10.**(x/20.)\n");
  bool ylog;
  if (circ.nnoise > 0) {
    // noise
    fprintf(fp, "abs2db(x)=20*log10(abs(x))\n");
    fprintf(fp, "set xlabel \"Frequency [Hz]\"\n");
    gnu_noiselabel(fp);
    fprintf(fp, "set logscale y\nset mytics 10\nset mxtics 10\nset zero 1e-40\nset key outside\n");
    ylog = false;
  } else {
    // transfer functions, stability, pole-zero model
    fprintf(fp, "w(x)=180/pi*arg(x)\nww(x)=w(x)\nwwp(x)=(w(x)>=0)?w(x):w(x)+360\n"
                "wwm(x)=(w(x)<=0)?w(x):w(x)-360\nabs2db(x)=20.*log10(abs(x))\n");
    if (circ.fit) gnu_cplxdef(fp);
    fprintf(fp, "i={0,1}\n");
    fprintf(fp, "set xlabel \"Frequency [Hz]\"\n");
    const int *tc = circ.otypecount;
    std::string ylabel;
    if (tc[1]) ylabel += "dB ";
    if (tc[5]) ylabel += "Re ";
    if (tc[6]) ylabel += "Im ";
    if (tc[7]) ylabel += "Abs ";
    fprintf(fp, "set ylabel \"%s\"\n", ylabel.c_str());
    fprintf(fp, "set y2label \"Phase [Degree]\"\nset ytics nomirror\nset y2tics nomirror\n");
    gnu_phaseaxis(fp);
    fprintf(fp, "set mxtics 10\nset mytics 10\nz(x,y)=x+i*y\nset key outside\n");
    ylog = !(tc[1] || tc[5] || tc[6]);
    fprintf(fp, ylog ? "set log y\n" : "set nolog y\n");
    if (circ.nopstab > 0) fprintf(fp, "set grid ytics y2tics\n");
  }
  // first terminal
  assert(circ.ngnuterm > 0);
  gnu_termhead(fp, 0);
  // limit arrows
  if (circ.fit && kx.hasminmax) gnu_arrows(fp, ylog);
  // the plot command
  fprintf(fp, "plot\\\n");
  curves c;
  if (circ.fit) c.lt = gnu_data_curves(fp);
  add_result_curves(c, outname);
  for (size_t k = 0; k < c.text.size(); ++k)
    fprintf(fp, "%s%s", c.text[k].c_str(), k + 1 < c.text.size() ? ",\\\n" : "\n");
  // pause, further terminals
  gnu_pause(fp, &selected_term(0));
  for (int k = 1; k < circ.ngnuterm; ++k) {
    gnu_termhead(fp, k);
    fprintf(fp, "replot\n");
    gnu_pause(fp, &selected_term(k));
  }
}

// ---- IIR test plots -----------------------------------------------------------------------------

// Commands of selected terminal k, then its output with the digit `digit` for a file terminal.
static void iir_termhead(FILE *fp, int k, int digit) {
  const gnutermdef &t = selected_term(k);
  if (t.commands) fputs(t.commands, fp);
  if (t.file && circ.gnutermfile[k])
    fprintf(fp, "set output %s\n", gnu_file(strformat("%s%d", circ.gnutermfile[k], digit)).c_str());
}

// Ends an IIR plot file: the pause of the first selected terminal, then for each further one its
// head (file name with `digit`), a replot and its pause.
static void iir_terms_rest(FILE *fp, int digit) {
  gnu_pause(fp, &selected_term(0));
  for (int k = 1; k < circ.ngnuterm; ++k) {
    iir_termhead(fp, k, digit);
    fprintf(fp, "replot\n");
    gnu_pause(fp, &selected_term(k));
  }
}

// Opens *f for the output `name` and returns its stream; fatal when it cannot be opened.
static FILE *iir_open(cf_file *f, const std::string &name) {
  if (const int err = cf_open(f, name.c_str(), CF_OUTPUT))
    fatal2("cannot open '%s': %s", name.c_str(), strerror(err));
  return f->fp;
}

void iirgnu(const char *tabname) {
  assert(circ.ngnuterm > 0);
  const std::string tab = gnu_file(tabname);
  // the IIR test
  const std::string f1 = std::string(circ.basename) + ".iirgnu";
  cf_file out;
  FILE *fp = iir_open(&out, f1);
  fprintf(fp, "reset\n");
  gnu_xrange_plain(fp);
  fprintf(fp, "w(x)=180/pi*arg(x)\nww(x)=w(x)\nwwp(x)=(w(x)>=0)?w(x):w(x)+360\n"
              "wwm(x)=(w(x)<=0)?w(x):w(x)-360\nabs2db(x)=20.*log10(abs(x))\ndb2abs(x)=10.**(x/20.)\n");
  if (circ.fit) gnu_cplxdef(fp);
  fprintf(fp, "i={0,1}\nset xlabel \"Frequency [Hz]\"\nset ylabel \"%s\"\n", "dB ");
  fprintf(fp, "set y2label \"Phase [Degree]\"\nset ytics nomirror\nset y2tics nomirror\n");
  gnu_phaseaxis(fp);
  fprintf(fp, "set mxtics 10\nset mytics 10\nz(x,y)=x+i*y\nset key outside\nset nolog y\n");
  iir_termhead(fp, 0, 1);
  fprintf(fp, "plot\\\n");
  int lt = 1;
  if (circ.fit) {
    const std::string quoted = gnu_file(kx.datafile);
    const char *file = quoted.c_str();
    auto title = [](const char *word) { return gnu_label(strformat("%s %s", kx.datafile, word)); };
    if (kx.filetype == FT_DB || kx.filetype == FT_ABS) {
      fprintf(fp, "%s using ($1):(%s($2)) axes x1y1 title %s w l lt %d lw %g,\\\n", file,
              kx.filetype == FT_DB ? " " : "abs2db", title("db ").c_str(), lt++, 2.0);
    } else {
      fprintf(fp, "%s using ($1):(abs2db(cplx($2,$3))) axes x1y1 title %s w l lt %d lw %g,\\\n",
              file, title("abs").c_str(), lt++, 2.0);
      fprintf(fp, "%s using ($1):(ww(cplx($2,$3))) axes x1y2 title %s w l lt %d lw %g,\\\n",
              file, title("db").c_str(), lt++, 2.0);
    }
  }
  fprintf(fp, "%s using ($1):($4) axes x1y1 title \"IIRTEST abs\" w l lt %d lw %g,\\\n", tab.c_str(), lt, 2.0);
  fprintf(fp, "%s using ($1):($5) axes x1y2 title \"IIRTEST db\" w l lt %d lw %g\n", tab.c_str(), lt + 1, 2.0);
  iir_terms_rest(fp, 1);
  gnu_commit_and_plot(&out, "IIRTEST");
  // the maximal input
  const std::string f2 = std::string(circ.basename) + ".iimgnu";
  fp = iir_open(&out, f2);
  fprintf(fp, "reset\n");
  gnu_xrange_plain(fp);
  fprintf(fp, "set logscale y\nset nologscale y2\nset ylabel \"Amplitude\"\nset y2label \"THD at max [%%]\"\n"
              "set ytics nomirror\nset y2tics nomirror\nset mxtics 10\nset mytics 10\nset key outside\n");
  iir_termhead(fp, 0, 2);
  fprintf(fp, "plot\\\n");
  fprintf(fp, "%s using ($1):($3) axes x1y1 title \"Max Input signal\" w l lt %d lw %g,\\\n", tab.c_str(), 1, 2.0);
  fprintf(fp, "%s using ($1):($2) axes x1y1 title \"Min Input signal\" w l lt %d lw %g,\\\n", tab.c_str(), 2, 2.0);
  // '@' is markup to enhanced text, which would drop it
  fprintf(fp, "%s using ($1):($6) axes x1y2 title \"THD @ Max Input\" noenhanced w l lt %d lw %g\n",
          tab.c_str(), 3, 2.0);
  iir_terms_rest(fp, 2);
  gnu_commit_and_plot(&out, "IIRMAX");
}
