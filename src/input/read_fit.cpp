// Fit instructions: param, sparam, pparam, rparam, fit (with its data file), vfit, the targets
// mininput, minsignal, minnoise, mininputnoise and minmargin, rewrite and eagle, into kx and circ.

#include <strings.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "core/checked_file.h"
#include "core/messages.h"
#include "core/names.h"
#include "core/numbers.h"
#include "core/records.h"
#include "core/string_pool.h"
#include "input/data_file.h"
#include "input/instructions.h"
#include "input/reader.h"

// ---- fit instructions -------------------------------------------------------------------------

// The param line of each parameter (pool copies, by kx.param index), written by read_param; valid
// for the indices below kx.nparam of the run being read.
static const char *rd_param_line[MAXPARAM];

// The target of a parameter or dependent line in the run's mode; `text` may be rewritten.
static double *rd_target(std::string &text, int *ismutual) {
  *ismutual = 0;
  if (circ.cmode) return cmodepar(text.c_str(), ismutual);
  return rmodepar(text);
}

void read_param(const char *line) {
  check_keyword_end(line, 5);
  rd_outputseen = 1;
  const rd_tokens t = rd_split(line + 5);
  double min, max;
  if (t.n() < 3 || !rd_number(t.w[1], &min, line) || !rd_number(t.w[2], &max, line))
    fatal1("input line '%s':\n expected 'name min max'", line);
  std::string text = rd_name(line, t.w[0]);
  int lin = 0;
  if (t.n() > 3 && !strcasecmp(t.w[3].c_str(), "lin")) {
    lin = 1;
    if (min > max) fatal1("input line '%s':\nmin <= max !", line);
  } else {
    rd_extra(line, t, 3);
    if (min < 0 || max < min)
      fatal2("input line '%s':\n0 <= min <= max required!\n\t maybe linear parameter '%s lin' ?",
             line, line);
    if (min < in.parmin) {
      min = in.parmin;
      warning("Minimum set to in.parmin");
    }
    if (max < in.parmin) {
      max = 1.1 * in.parmin;
      warning("Maximum set to 1.1*in.parmin");
    }
  }
  // an empty range leaves the fit no room and its limit penalty divides by max - min
  if (!(min < max)) fatal1("input line '%s':\n min must be below max", line);
  if (kx.nparam >= MAXPARAM) fatal1("input line '%s':\ntoo many parameters", line);
  if (kx.nparam == 0) kx.modebeforeparam = circ.cmode || circ.rmode != RM_NONE;
  fitparam &pa = kx.param[kx.nparam];
  pa = fitparam{};
  pa.min = min;
  pa.max = max;
  pa.lin = lin;
  int ismutual;
  pa.target = rd_target(text, &ismutual);
  if (ismutual && max > 1) fatal1("mutual inductance upper limit must be <= 1 in line %s", line);
  snprintf(pa.name, sizeof pa.name, "%s", text.c_str());
  if (!pa.target) fatal1("parameter not found: '%s'", text.c_str());
  double &v = *pa.target;
  if (v < min || v > max) {
    v = v < min ? min : max;
    warning2("Parameter %s was out of bounds, now set to %s", pa.name, numform4(v));
  }
  if (lin)
    pa.alpha = 1.57 / (in.punish_beta * (max - min));
  else if (max / min <= 2)
    pa.alpha = 1.57 / (in.punish_beta * (max / min - 1));
  else
    pa.alpha = 1.57 / in.punish_beta;
  pa.tmax = lin ? max : std::log(max);
  pa.tmin = lin ? min : std::log(min);
  if (is_param_target(pa.target)) fatal2("Line '%s':\nparameter %s already in use", line, pa.name);
  rd_param_line[kx.nparam] = pool_strdup(line);
  rd_lastparam = kx.nparam++;
}

void rd_param_value(const double *target, double v, const char *line) {
  if (v > 0) return;
  for (int i = 0; i < kx.nparam; ++i) {
    const fitparam &pa = kx.param[i];
    if (pa.target == target && !pa.lin)
      fatal3("input line '%s':\n sets %s to %g, but line '%s' made it a logarithmic parameter, "
             "whose value must be above 0",
             line, pa.name, v, rd_param_line[i]);
  }
}

// "sparam" (kind DEP_SAME), "pparam" (DEP_PROP), "rparam" (DEP_REVPROP): a value tied to the
// parameter of the line before.
static void rd_dependent(const char *line, int kind) {
  check_keyword_end(line, 6);
  rd_outputseen = 1;
  if (rd_lastparam == -1) fatal("specify dependent parameter immediately after primary parameter");
  fitparam &pa = kx.param[rd_lastparam];
  const rd_tokens t = rd_split(line + 6);
  double k = 0;
  bool hasfactor = false;
  if (kind == DEP_SAME) {
    if (t.n() < 1) fatal1("input line '%s':\n expected 'name'", line);
    rd_extra(line, t, 1);
  } else {
    const char *msg = kind == DEP_PROP ? "input line '%s':\n expected 'name [factor]'"
                                       : "input line '%s':\n expected 'name factor'";
    if (t.n() < 1) fatal1(msg, line);
    if (t.n() > 1) {
      if (!rd_number(t.w[1], &k, line)) fatal1(msg, line);
      hasfactor = true;
    }
    rd_extra(line, t, 2);
  }
  std::string text = rd_name(line, t.w[0]);
  if (pa.ndep >= MAXDEP) fatal1("Too many dependent parameters in line '%s'", line);
  int ismutual;
  double *target = rd_target(text, &ismutual);
  if (!target) fatal1("parameter not found: '%s'", text.c_str());
  if (is_param_target(target)) fatal2("Line '%s':\nparameter %s already in use", line, text.c_str());
  // A factor found from a primary value of 0, the inverse of 0, or the inverse of a linear
  // parameter that may pass 0 would put an infinite value into the model; a given factor times
  // 0 is harmless.
  const double p = *pa.target;
  if (p == 0 && (kind == DEP_REVPROP || (kind == DEP_PROP && !hasfactor)))
    fatal2("input line '%s':\n the value of parameter '%s' is 0: no dependent can follow it", line,
           pa.name);
  if (kind == DEP_REVPROP && pa.lin && pa.min <= 0 && pa.max >= 0)
    fatal2("input line '%s':\n the range of linear parameter '%s' includes 0: 'rparam' would divide by 0",
           line, pa.name);
  const double old = *target;
  if (kind == DEP_SAME) {
    *target = p;
  } else if (hasfactor) {
    *target = kind == DEP_PROP ? k * p : k / p;
  } else {
    k = kind == DEP_PROP ? old / p : old * p;
    warning2("Factor for parameter %s set to %s", text.c_str(), numform(k));
  }
  if ((kind == DEP_SAME || hasfactor) && old != *target) {
    const double ratio = old / *target;
    if (!(ratio >= 1 - in.dep_same_eps && ratio <= 1 + in.dep_same_eps))
      warning1("parameter %s changed from %g to %g according to %s", text.c_str(), old, *target,
               pa.name);
  }
  const int j = pa.ndep++;
  pa.depname[j] = pool_strdup(text.c_str());
  pa.deptarget[j] = target;
  pa.deptype[j] = kind;
  pa.depfactor[j] = kind == DEP_SAME ? 0 : k;
}

void read_sparam(const char *line) { rd_dependent(line, DEP_SAME); }

void read_pparam(const char *line) { rd_dependent(line, DEP_PROP); }

void read_rparam(const char *line) { rd_dependent(line, DEP_REVPROP); }

// 1-based position of `word` (compared without regard to case) in list[0 .. n-1]; 0 when absent.
static int rd_word_code(const std::string &word, const char *const *list, int n) {
  for (int i = 0; i < n; ++i)
    if (!strcasecmp(word.c_str(), list[i])) return i + 1;
  return 0;
}

// The weighting word of a "fit" or "vfit" line into kx.fileweight (FW_ codes in keyword order).
static void rd_weighting(const char *line, const std::string &weighting) {
  static const char *const weights[] = {"abs", "rel", "semi", "sdev"};
  kx.fileweight = rd_word_code(weighting, weights, 4);
  if (!kx.fileweight)
    fatal2("input line '%s':\n expected 'abs|rel|semi|sdev', found '%s'", line, weighting.c_str());
}

// Reads the measured-data file `file` of a "fit" or "vfit" line into kx.
static void rd_datafile(const char *line, const std::string &file) {
  if (file.size() >= sizeof kx.datafile)
    fatal1("input line '%s':\n file name longer than 255 characters", line);
  std::unique_ptr<FILE, int (*)(FILE *)> fp(fopen(file.c_str(), "re"), fclose);
  if (!fp) fatal2("cannot open file '%s': %s", file.c_str(), strerror(errno));
  cf_note_input(fp.get(), "data file", file.c_str());
  snprintf(kx.datafile, sizeof kx.datafile, "%s", file.c_str());
  read_data(fp.get());
}

void read_fit(const char *line) {
  check_keyword_end(line, 3);
  if (circ.nsens) fatal("'fit' and 'sens' not allowed together.");
  rd_lastparam = -1;
  rd_outputseen = 1;
  if (circ.fit) fatal("only one 'fit' line allowed");
  circ.fit = 1;
  const char *p = line + 3;
  std::string file, type, weighting, extra;
  if (!rd_scan_word(p, 511, &file) || !rd_scan_word(p, MAXNAMECHARS, &type) ||
      !rd_scan_word(p, MAXNAMECHARS, &weighting))
    fatal1("input line '%s':\n expected 'filename reim|dbdeg|absdeg|db|abs abs|rel|semi|sdev'", line);
  if (rd_scan_word(p, TOKENLEN, &extra)) {
    if (!strcasecmp(extra.c_str(), "plotfirst"))
      warning("The 'plotfirst' instruction has become obsolete. See manual for replacement");
    else
      check_text_ignored(line, extra.c_str());
  }
  static const char *const types[] = {"reim", "dbdeg", "absdeg", "db", "abs"};  // FT_ order
  kx.filetype = rd_word_code(type, types, 5);
  if (!kx.filetype)
    fatal2("input line '%s':\n expected 'reim|dbdeg|absdeg|db|abs', found '%s'", line, type.c_str());
  rd_weighting(line, weighting);
  rd_datafile(line, file);
}

// Refuses a constraint line after the data were read.
static void rd_before_fit(const char *kw) {
  if (kx.ndata != 0 || circ.fit) fatal1("Please put '%s' BEFORE 'fit'.", kw);
}

// "mininput" (minsignal = false) and "minsignal": the input-limit constraint.
static void rd_mininput(const char *line, bool minsignal) {
  const int kwlen = minsignal ? 9 : 8;
  check_keyword_end(line, kwlen);
  set_cmode(line);
  rd_outputseen = 1;
  rd_before_fit(minsignal ? "minsignal" : "mininput");
  if (kx.mininput) fatal1("line '%s': mininput/minsignal already set", line);
  const rd_tokens t = rd_split(line + kwlen);
  const int first = minsignal ? 1 : 0;
  const char *msg = minsignal ? "input line '%s':\n expected 'nodename/compname fmin fmax value'"
                              : "input line '%s':\n expected 'fmin fmax value'";
  double v[3];
  if (t.n() < first + 3) fatal1(msg, line);
  for (int i = 0; i < 3; ++i)
    if (!rd_number(t.w[first + i], &v[i], line)) fatal1(msg, line);
  int kind = MX_INPUT, idx = 0;
  if (minsignal) {
    const char *name = t.w[0].c_str();
    // The largest signal at ground is always zero: the limit would divide by it.
    if (is_gnd(name)) fatal1("input line '%s':\n 'minsignal' at 'gnd' is not possible", line);
    if ((idx = nodenr(name)) != -2)
      kind = MX_NODE;
    else if ((idx = compnr2(name)) != -1)
      kind = MX_COMP;
    else
      fatal1(msg, line);
  }
  rd_extra(line, t, first + 3);
  const double fmin = v[0], fmax = v[1], value = v[2];
  if (value <= 0) fatal1("line '%s': illegal mininput value", line);
  if (fmax < fmin)
    warning1(minsignal ? "line '%s': fmin > fmax -> disabling mininput."
                       : "line '%s': fmin > fmax -> disabling mininput. Note the NEW syntax: "
                         "mininput fmin fmax value",
             line);
  kx.mininputf1 = fmin;
  kx.mininputf2 = fmax;
  kx.mininputval = value;
  kx.mininputidx = idx;
  kx.mininput = kind;
}

void read_mininput(const char *line) { rd_mininput(line, false); }

void read_minsignal(const char *line) { rd_mininput(line, true); }

// "minnoise" (input = false) and "mininputnoise": the noise target and the run's noise point.
static void rd_minnoise(const char *line, bool input) {
  const int kwlen = input ? 13 : 8;
  const char *kw = input ? "mininputnoise" : "minnoise";
  check_keyword_end(line, kwlen);
  set_cmode(line);
  if (!input) rd_before_fit(kw);
  if (kx.minnoise) fatal1("line '%s': minnoise already set", line);
  if (input) rd_before_fit(kw);
  const rd_tokens t = rd_split(line + kwlen);
  double v[3];
  if (t.n() < 4) fatal1("input line '%s':\n expected 'node|comp fmin fmax value'", line);
  for (int i = 0; i < 3; ++i)
    if (!rd_number(t.w[1 + i], &v[i], line))
      fatal1("input line '%s':\n expected 'node|comp fmin fmax value'", line);
  rd_extra(line, t, 4);
  // the noise point, as the first token of a "noise" line; ground has no variable
  rd_noise_point(line, t.w[0].c_str(), strformat("'%s'", kw).c_str());
  const double fmin = v[0], fmax = v[1], value = v[2];
  if (fmax < fmin) warning1("line '%s': fmin > fmax -> disabling minnoise", line);
  if (value <= 0 || value > 0.001) warning2("line '%s': funny value %s", line, t.w[3].c_str());
  kx.minnoisef1 = fmin;
  kx.minnoisef2 = fmax;
  kx.minnoiseval = value;
  kx.minnoise = 1;
  if (input) kx.mininputnoise = 1;
}

void read_minnoise(const char *line) { rd_minnoise(line, false); }

void read_mininputnoise(const char *line) { rd_minnoise(line, true); }

// One minmargin item: all/allop (every op-amp), a margin in degrees (kx.minmargin), mult, nomult,
// or an op-amp name appended to kx.iminmargin (names are tried before numbers); an unknown name
// or a margin outside 0 to 180 degrees is fatal, a repeat warns.
static void read_minmargin_one(const char *line, const char *item) {
  if (!strcasecmp(item, "allop") || !strcasecmp(item, "all")) {
    if (kx.nminmargin > 0) warning1("'minmargin' already set for some op-amp. ('minmargin %s')", item);
    for (int i = 0; i < circ.nop; ++i) kx.iminmargin[i] = i;
    kx.nminmargin = circ.nop;
    return;
  }
  if (!strcasecmp(item, "mult")) {
    kx.minmarginmult = 1;
    return;
  }
  if (!strcasecmp(item, "nomult")) {
    kx.minmarginmult = 0;
    return;
  }
  // an op-amp name comes first (also "inf1" or "e5"), also when another component has the
  // same name
  int k = 0;
  while (k < circ.nop && strcasecmp(circ.oplist[k].name, item)) ++k;
  if (k == circ.nop) {
    double deg;
    if (atod(item, &deg, 1, line) != 0)
      fatal1("Token '%s' in 'minmargin' unrecognized (op-amp name expected)", item);
    if (!(deg > 0 && deg < 180))
      fatal2("input line '%s':\n phase margin '%s' must lie between 0 and 180 degrees", line, item);
    kx.minmargin = deg;
    if (deg < 10 || deg > 90)
      warning1("'%s' in 'minmargin' was read as value in degrees but seems strange", item);
    return;
  }
  for (int i = 0; i < kx.nminmargin; ++i) {
    if (kx.iminmargin[i] == k) {
      warning1("WARNING: 'minmargin' for %s already set", item);
      return;
    }
  }
  kx.iminmargin[kx.nminmargin++] = k;
}

void read_minmargin(const char *line) {
  check_keyword_end(line, 9);
  set_cmode(line);
  rd_before_fit("minmargin");
  rd_lastparam = -1;
  rd_outputseen = 1;
  rd_items(line, 9, MAXOP, read_minmargin_one);
  const bool noitem = rd_split(line + 9).n() == 0;
  if (noitem || kx.nminmargin == 0) {
    warning1("nothing set in '%s'", line);
    warning(noitem ? "expected minmargin opname...|all|allop value [mult|nomult]"
                   : "expected minmargin [opname...|all|allop] [value] [mult|nomult]");
    warning("  'nomult' (default) = punish multiple UGF, 'mult' = allow (don't care)");
  }
}

// "rewrite [filename]": rewrite of the input file with the fitted values; "same" and
// "samebetter" name the input file itself. No mode rule.
void read_rewrite(const char *line) {
  check_keyword_end(line, 7);
  circ.rewrite = 1;
  circ.rwfile = rd_outfile(line, 7, "_f.kex");
}

// A degree of vfit from `tok` into *deg: a word that is no whole number warns and keeps the
// default; more poles than the vector fit holds are fatal.
static void rd_vfit_degree(const char *line, const std::string &tok, const char *which, int *deg) {
  const char *q = tok.c_str();
  int v;
  if (!rd_scan_int(q, &v) || *q) {
    warning2("line '%s': %s degree '%s' is no whole number, %d taken", line, which, tok.c_str(),
             *deg);
    return;
  }
  if (v > VFIT_MAXDEG)
    fatal3("input line '%s':\n %s degree %d above %d", line, which, v, VFIT_MAXDEG);
  *deg = v;
}

void read_vfit(const char *line) {
  check_keyword_end(line, 4);
  if (circ.nsens) fatal("'vfit' and 'sens' not allowed together.");
  rd_lastparam = -1;
  rd_outputseen = 1;
  if (circ.dovfit) fatal("only one 'vfit' line allowed");
  circ.dovfit = 1;
  const char *p = line + 4;
  std::string file, type, weighting, smin, smax, extra;
  if (!rd_scan_word(p, 511, &file) || !rd_scan_word(p, MAXNAMECHARS, &type) ||
      !rd_scan_word(p, MAXNAMECHARS, &weighting))
    fatal1("input line '%s':\n expected 'filename reim|dbdeg|absdeg abs|rel|semi|sdev'", line);
  int mindeg = 1, maxdeg = 50;
  if (rd_scan_word(p, TOKENLEN, &smin)) {
    rd_vfit_degree(line, smin, "minimum", &mindeg);
    if (rd_scan_word(p, TOKENLEN, &smax)) {
      rd_vfit_degree(line, smax, "maximum", &maxdeg);
      if (rd_scan_word(p, TOKENLEN, &extra)) check_text_ignored(line, extra.c_str());
    }
  }
  static const char *const types[] = {"reim", "dbdeg", "absdeg"};
  if (!strcasecmp(type.c_str(), "db") || !strcasecmp(type.c_str(), "abs"))
    fatal("Vector fitting only works for complex data with phase.");
  kx.filetype = rd_word_code(type, types, 3);
  if (!kx.filetype)
    fatal2("input line '%s':\n expected 'reim|dbdeg|absdeg', found '%s'", line, type.c_str());
  rd_weighting(line, weighting);
  rd_datafile(line, file);
  circ.vfitmindeg = mindeg > 1 ? mindeg : 1;
  circ.vfitmaxdeg = maxdeg > circ.vfitmindeg ? maxdeg : circ.vfitmindeg;
}

// "eagle [filename]": the EAGLE script of the fitted part values. No mode rule.
void read_eagle(const char *line) {
  check_keyword_end(line, 5);
  kx.eagle = 1;
  kx.efn = rd_outfile(line, 5, ".scr");
}

