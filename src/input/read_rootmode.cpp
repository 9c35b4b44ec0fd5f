// Pole-zero and IIR instructions: pole, zero, factor, ffactor, delay, tfoutput, iir, the a and b
// coefficients, the IIR tools (iirstab, iirround, iirmax, iirdcgain, cfile) and rndgen, into root.

#include <strings.h>

#include <cctype>
#include <climits>
#include <cmath>
#include <string>

#include "core/messages.h"
#include "core/records.h"
#include "core/string_pool.h"
#include "input/instructions.h"
#include "input/reader.h"

// "cfile [filename]": the rest of the line (blanks allowed) names the IIR filter's C file;
// default base name + ".c". No mode rule.
void read_cfile(const char *line) {
  check_keyword_end(line, 5);
  root.cfile = 1;
  root.cfn = rd_outfile(line, 5, ".c");
}

// "iirstab limit": the fit punishes denominator roots beyond 0 < limit <= 1.
void read_iirstab(const char *line) {
  check_keyword_end(line, 7);
  set_rmode(line);
  root.iirstab = 1;
  const rd_tokens t = rd_split(line + 7);
  double v = 0;
  if (t.n() < 1 || !rd_number(t.w[0], &v, line))
    fatal1("input line '%s':\n expected 'iirstab limit' (e.g. iirstab 0.995)", line);
  rd_extra(line, t, 1);
  if (!(v > 0 && v <= 1)) fatal1("input line '%s':\n limit must be between 0 and 1 ", line);
  root.iirstablim = v;
}

// "iirround max step" (one common denominator) or "iirround maxa maxb stepa stepb": integer
// rounding of the fitted coefficients; numbers cut toward zero.
void read_iirround(const char *line) {
  check_keyword_end(line, 8);
  set_rmode(line);
  root.iirround = 1;
  const rd_tokens t = rd_split(line + 8);
  const int n = t.n();
  double v[4] = {0, 0, 0, 0};
  bool ok = n == 2 || n >= 4;
  for (int i = 0; ok && i < (n < 4 ? n : 4); ++i) ok = rd_number(t.w[i], &v[i], line);
  if (!ok)
    fatal1("input line '%s':\n expected 'iirround maxa maxb stepa stepb' (e.g. iirround 32767 32767 "
           "10 100)",
           line);
  // the bounds (the first value, or the first two): below 1 every coefficient would round to 0
  for (int i = 0; i < (n == 2 ? 1 : 2); ++i) {
    if (v[i] < 1) fatal2("input line '%s':\n iirround: the bound %g is below 1", line, v[i]);
    if (v[i] > INT_MAX) {
      warning2("line '%s': iirround: the bound %.15g is above 2147483647; 2147483647 taken", line,
               v[i]);
      v[i] = INT_MAX;
    }
  }
  for (double &x : v) x = x > INT_MAX ? INT_MAX : x < INT_MIN ? INT_MIN : x;  // (int) stays defined
  if (n == 2) {
    root.maxa = root.maxb = (int)v[0];
    root.stepa = root.stepb = (int)v[1];
    root.commonden = 1;
  } else {
    root.maxa = (int)v[0];
    root.maxb = (int)v[1];
    root.stepa = (int)v[2];
    root.stepb = (int)v[3];
    root.commonden = 0;
    rd_extra(line, t, 4);
  }
}

void rd_check_iirround() {
  if (!root.iirround) return;
  const char *const why =
      "nothing is rounded: the coefficients of an IIR filter are rounded after its fit";
  if (circ.rmode == RM_IIRSTART)
    warning("iirround: the analog model of 'iir ... start' is not rounded, and the IIR start file "
            "gets no iirround line: add one there to round the coefficients that its fit gives");
  else if (!circ.fit)
    warning1("iirround: no 'fit' line, %s", why);
  else if (root.na == 0 && root.nb <= 1)
    warning1("iirround: no coefficient lines (a0, b1, ...), %s", why);
}

// "iirmax": the maximal-input table after an IIR run.
void read_iirmax(const char *line) {
  check_keyword_end(line, 6);
  set_rmode(line);
  root.iirmax = 1;
  rd_extra(line, rd_split(line + 6), 0);
}

// "iirdcgain [factor]": the fit sets a0 for this DC gain (default 1).
void read_iirdcgain(const char *line) {
  check_keyword_end(line, 9);
  set_rmode(line);
  root.iirdcgain = 1;
  root.iirdcgain_val = 1;
  const rd_tokens t = rd_split(line + 9);
  if (t.n() < 1) return;
  double v = 0;
  if (!rd_number(t.w[0], &v, line)) fatal1("line '%s' expected iirdcgain factor", line);
  root.iirdcgain_val = v;
  rd_extra(line, t, 1);
}

// "rndgen" or "rndgenalias": the mode guard comes before the keyword's length is known.
void read_rndgen(const char *line) {
  set_rmode(line);
  if (circ.rmode == RM_IIR)
    fatal1("input line '%s':\n 'rndgen' needs a model in s, not the z-domain coefficients of 'iir'",
           line);
  root.rndgen = RG_NONE;
  const rd_tokens t = rd_split(line + 6);
  const bool alias = t.n() >= 1 && strcasecmp(t.w[0].c_str(), "alias") == 0;
  const int first = alias ? 1 : 0;  // index of the fsamp word
  if (t.n() < first + 1)
    fatal1("input line '%s':\n expected 'rndgen[alias] fsamp [filename]'", line);
  root.rndgen = alias ? RG_ALIAS : RG_PLAIN;
  check_keyword_end(line, alias ? 11 : 6);
  double fsamp = 0;
  if (!rd_number(t.w[first], &fsamp, line))
    fatal1("input line '%s':\n expected 'rndgen[alias] fsamp [filename]'", line);
  if (fsamp <= 0) fatal1("input line '%s':\n fsamp must be positive", line);
  if (!std::isfinite(1 / fsamp))
    fatal1("input line '%s':\n fsamp is too small: its reciprocal is not finite", line);
  root.rndgenfsamp = fsamp;
  // a token holds no blanks, tabs or newlines to remove
  const std::string fn =
      t.n() > first + 1 ? t.w[first + 1] : std::string(circ.basename) + "_rndgen.c";
  root.rndgencfile = pool_strdup(fn.c_str());
}

// ---- pole-zero and IIR instructions ----------------------------------------------------------

int rd_check_pz_frequency(double f) {
  // at 0 Hz the model's factors f/(j f + f0) divide by zero
  if (f == 0) return RV_ZERO;
  return rd_reciprocal_finite(f) ? RV_TAKEN : RV_TOO_SMALL;
}

int rd_check_positive(double v) { return v > 0 ? RV_TAKEN : RV_NOT_POSITIVE; }

// "pole" or "zero": frequency [Q]. One number is a real entry, two a complex pair; a frequency
// of 0 or below is stored as its magnitude with the sign -1.
static void rd_pz(const char *line, bool pole) {
  check_keyword_end(line, 4);
  set_rmode(line);
  const rd_tokens t = rd_split(line + 4);
  double f = 0, q = 0;
  const bool ok = t.n() >= 1 && rd_number(t.w[0], &f, line) &&
                  (t.n() < 2 || rd_number(t.w[1], &q, line));
  if (!ok) {
    if (pole) fatal1("input line '%s':\n expected 'pole frequency [Q]'", line);
    fatal1("input line '%s':\n expected 'zero frequency [Q]'", line);
  }
  rd_extra(line, t, 2);
  int &count = pole ? root.npole : root.nzero;
  if (count >= MAXRPZ) {
    if (pole) fatal1("input line '%s':\ntoo many poles", line);
    fatal1("input line '%s':\ntoo many zeroes", line);
  }
  const int refused = rd_check_pz_frequency(f);
  if (refused == RV_ZERO) {
    if (pole) fatal1("input line '%s':\n a pole at 0 Hz is not allowed", line);
    fatal1("input line '%s':\n a zero at 0 Hz is not allowed", line);
  }
  if (refused)
    fatal2("input line '%s':\n the frequency %g Hz is too small: its reciprocal is not finite",
           line, f);
  pzentry &pz = pole ? root.pole[count] : root.zero[count];
  pz.sign = f <= 0 ? -1 : 1;
  pz.f = std::fabs(f);
  if (t.n() >= 2) {
    if (rd_check_positive(q)) fatal1("input line '%s':\n Q must be positive ", line);
    pz.d = PZ_COMPLEX;
    pz.q = q;
  } else {
    pz.d = PZ_REAL;
  }
  pz.isparam = 0;
  (pole ? root.lastpole : root.lastzero) = count;
  ++count;
}

void read_pole(const char *line) { rd_pz(line, true); }

void read_zero(const char *line) { rd_pz(line, false); }

// "factor" belongs to the mode already chosen; before any it is ambiguous. A negative value is
// kept as its magnitude with the sign -1; a later non-negative one sets the sign +1 again.
void read_factor(const char *line) {
  check_keyword_end(line, 6);
  double *factor;
  int *sign, *set;
  if (circ.rmode != RM_NONE) {
    factor = &root.factor, sign = &root.factorsign, set = &root.factorset;
  } else if (circ.cmode) {
    factor = &circ.factor, sign = &circ.factorsign, set = &circ.factorset;
  } else {
    fatal(
        "'factor' ambiguous before circuit mode or root mode is selected\nMove 'factor' to a "
        "later input line.\n");
  }
  if (*set) warning1("line '%s': factor already set", line);
  *set = 1;
  const rd_tokens t = rd_split(line + 6);
  double v = 0;
  if (t.n() < 1 || !rd_number(t.w[0], &v, line))
    fatal1("input line '%s':\n expected 'factor'", line);
  rd_extra(line, t, 1);
  rd_param_value(factor, std::fabs(v), line);
  *factor = std::fabs(v);
  *sign = v < 0 ? -1 : 1;
}

// One positive value of "ffactor" (ffactor true) or "delay"; a repeat warns and replaces.
static void rd_positive(const char *line, bool ffactor) {
  check_keyword_end(line, ffactor ? 7 : 5);
  set_rmode(line);
  int &set = ffactor ? root.ffactorset : root.delayset;
  if (set) {
    if (ffactor) warning1("line '%s': ffactor already set", line);
    else warning1("line '%s': delay already set", line);
  }
  set = 1;
  const rd_tokens t = rd_split(line + (ffactor ? 7 : 5));
  double v = 0;
  if (t.n() < 1 || !rd_number(t.w[0], &v, line)) {
    if (ffactor) fatal1("input line '%s':\n expected 'ffactor'", line);
    fatal1("input line '%s':\n expected 'delay time'", line);
  }
  rd_extra(line, t, 1);
  if (rd_check_positive(v)) {
    if (ffactor) fatal1("input line '%s':\n ffactor must be positive ", line);
    fatal1("input line '%s':\n delay must be positive ", line);
  }
  (ffactor ? root.ffactor : root.delay) = v;
}

void read_ffactor(const char *line) { rd_positive(line, true); }

void read_delay(const char *line) { rd_positive(line, false); }

void read_tfoutput(const char *line) {
  check_keyword_end(line, 8);
  set_rmode(line);
  read_otypes(line + 8, &root.ot.notype, root.ot.otype);
  root.ot.index = 1;
}

// Degree of an IIR start file from token `tok` (value v, 0 to 50): a leading "+" stores it
// negated, as that many degrees more than the minimum.
static void rd_start_degree(const std::string &tok, double v, bool numerator, int *degree) {
  const int d = (int)v;
  const bool more = tok[0] == '+';
  *degree = more ? -d : d;
  std::string text;
  if (numerator)
    text = more ? strformat(" degree of numerator = %d more than minimum", d)
                : strformat(" degree of numerator = %d", d);
  else
    text = more ? strformat(" degree of denominator = %d more than minimum", d)
                : strformat(" degree of denominator = %d", d);
  warning(text.c_str());
}

// "iir fsamp [start [na nb]]": IIR mode (2), or with "start" the start-file mode (3).
void read_iir(const char *line) {
  check_keyword_end(line, 3);
  if (circ.cmode) fatal1("input line '%s':\n 'iir' illegal in circuit mode", line);
  if (circ.rmode == RM_POLEZERO) warning1("line '%s': root mode set to 'iir' mode", line);
  circ.rmode = RM_IIR;
  const rd_tokens t = rd_split(line + 3);
  const int n = t.n() < 4 ? t.n() : 4;
  double fsamp = 0;
  if (n < 1 || !rd_number(t.w[0], &fsamp, line))
    fatal1("input line '%s':\n expected 'fsamp'", line);
  if (n >= 2 && !strcasecmp(t.w[1].c_str(), "start")) {
    circ.rmode = RM_IIRSTART;
    warning1("line '%s': SPECIAL MODE find analytic initial values for IIR filter", line);
    if (n == 2) {
      root.startna = root.startnb = 0;
    } else {
      double na = 0, nb = 0;
      if (n == 3 || !rd_number(t.w[2], &na, line) || !rd_number(t.w[3], &nb, line))
        fatal1("line '%s': expected 'iir fsamp start [na nb]", line);
      if (na < 0 || na > 50) fatal2("line '%s': illegal integer '%s'", line, t.w[2].c_str());
      if (nb < 0 || nb > 50) fatal2("line '%s': illegal integer '%s'", line, t.w[3].c_str());
      rd_start_degree(t.w[2], na, true, &root.startna);
      rd_start_degree(t.w[3], nb, false, &root.startnb);
    }
  } else if (n >= 2) {
    check_text_ignored(line, t.w[1].c_str());
  }
  if (fsamp <= 0) fatal1("input line '%s':\n sampling frequency must be positive", line);
  if (circ.rmode == RM_IIR && root.rndgen)
    fatal1("input line '%s':\n 'rndgen' needs a model in s, not the z-domain coefficients of 'iir'",
           line);
  root.fsamp = fsamp;
}

// An integer fraction "n/d" (optional signs, digits only): true with its parts.
static bool rd_fraction(const std::string &tok, int *num, int *den) {
  const char *p = tok.c_str();
  int a, b;
  if (!isdigit((unsigned char)p[*p == '+' || *p == '-']) || !rd_scan_int(p, &a) || *p != '/')
    return false;
  ++p;
  if (!isdigit((unsigned char)p[*p == '+' || *p == '-']) || !rd_scan_int(p, &b) || *p) return false;
  *num = a, *den = b;
  return true;
}

// IIR coefficient line: a or b, an index and a value (a number or an integer fraction); no
// keyword-end test. A plain number clears an earlier fraction form of the coefficient.
void read_ab(const char *line) {
  set_rmode(line);
  const bool isa = *line == 'a' || *line == 'A';
  const char *p = line + 1;
  int idx = 0;
  std::string tok, extra;
  const bool hasidx = rd_scan_int(p, &idx);
  if (hasidx && (idx < 0 || idx >= MAXAB))
    fatal1("input line '%s':\n expected 'index value', illegal index", line);
  if (!hasidx || !rd_scan_word(p, TOKENLEN, &tok))
    fatal1("input line '%s':\n expected 'index value'", line);
  int num = 0, den = 0;
  double v = 0;
  const bool fraction = rd_fraction(tok, &num, &den);
  if (fraction) {
    if (den == 0) fatal1("input line '%s':\n division by zero", line);
    v = (double)num / den;
  } else if (!rd_number(tok, &v, line)) {
    fatal1("input line '%s':\n expected 'index value'", line);
  }
  if (rd_scan_word(p, TOKENLEN, &extra)) check_text_ignored(line, extra.c_str());
  double &coef = isa ? root.a[idx] : root.b[idx];
  rd_param_value(&coef, v, line);
  if (coef != 0) {
    const std::string msg =
        isa ? strformat("already set: changing a[%d] from %g to %g", idx, coef, v)
            : strformat("already set: changing b[%d] from %g to %g", idx, coef, v);
    warning2("line '%s': %s", line, msg.c_str());
  }
  coef = v;
  int16_t &flag = isa ? root.aflag[idx] : root.bflag[idx];
  flag |= ABF_GIVEN;
  int &count = isa ? root.na : root.nb;
  if (count < idx + 1) count = idx + 1;
  if (fraction) {
    flag |= ABF_FRACTION;
    (isa ? root.anum : root.bnum)[idx] = num;
    (isa ? root.aden : root.bden)[idx] = den;
  } else {
    flag &= ~ABF_FRACTION;
  }
}

