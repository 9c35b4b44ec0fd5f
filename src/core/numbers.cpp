// Numbers with SI suffixes, their formatting with prefixes and units, and equality within
// in.eqsmall. Reads `in` (eqsmall) and circ.exp (--exp: no prefixes).

#include "core/numbers.h"

#include <cassert>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/messages.h"
#include "core/records.h"
#include "core/string_pool.h"

// ---- numbers --------------------------------------------------------------------------------

// Factor of an SI suffix letter, 0 when c is none.
static double si_factor(char c) {
  switch (c) {
    case 'f': return 1e-15;
    case 'p': return 1e-12;
    case 'n': return 1e-9;
    case 'u': return 1e-6;
    case 'm': return 1e-3;
    case 'k': return 1e3;
    case 'M': return 1e6;
    case 'G': return 1e9;
    default: return 0;
  }
}

// strtod plus suffix: the position after the suffix, or null when no finite decimal number
// starts s (also when the suffix carries a finite number beyond the range of a double, as in
// 1e308k; strtod's hexadecimal form is no number of ours).
static const char *read_number(const char *s, double *d) {
  const char *q = s;
  while (isspace((unsigned char)*q)) ++q;
  if (*q == '+' || *q == '-') ++q;
  if (q[0] == '0' && (q[1] == 'x' || q[1] == 'X')) {
    *d = 0;
    return nullptr;
  }
  char *end;
  *d = strtod(s, &end);
  if (end != s && *end && si_factor(*end) != 0) {
    *d *= si_factor(*end);
    ++end;
  }
  if (end == s || !std::isfinite(*d)) {
    *d = 0;
    return nullptr;
  }
  return end;
}

// First character at or after p that is not a blank, tab, CR or LF.
static const char *skip_space(const char *p) {
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
  return p;
}

int atod(const char *s, double *d, int quiet, const char *context) {
  const char *p = read_number(s, d);
  if (!p) {
    if (!quiet) warning2("atod: couldn't read number from '%s' (in '%s')", s, context);
    return 1;
  }
  p = skip_space(p);
  // the value taken is said: a SPICE prefix (1K, 100N) is no prefix here and reads as its digits
  if (*p && *p != '#')
    warning2("In number '%s': Don't know how to handle '%s', read as %.10g", s, p, *d);
  return 0;
}

const char *atod2(const char *s, double *d, const char *context) {
  const char *p = read_number(s, d);
  if (!p) fatal2("atod2: couldn't read number from '%s' (in '%s')", s, context);
  return skip_space(p);
}

void si_prefix(double *v, char *prefix) {
  prefix[0] = '\0';
  const double s = *v < 0 ? -1.0 : 1.0;
  double a = std::fabs(*v);
  if (circ.exp || a == 0 || std::isnan(a)) return;
  const char *p;
  if (a < 1e-12) {
    a *= 1e15;
    p = "f";
  } else if (a < 1e-9) {
    a *= 1e12;
    p = "p";
  } else if (a < 1e-6) {
    a *= 1e9;
    p = "n";
  } else if (a < 1e-3) {
    a *= 1e6;
    p = "u";
  } else if (a < 1) {
    a *= 1e3;
    p = "m";
  } else if (a < 1000) {
    p = "";
  } else if (a < 1e6) {
    a *= 1e-3;
    p = "k";
  } else if (a < 1e9) {
    a *= 1e-6;
    p = "M";
  } else {
    a *= 1e-9;
    p = "G";
  }
  strcpy(prefix, p);
  *v = s * a;
}

char *numform(double v) {
  // below the smallest prefix the fixed form loses digits (0.0000000000f below about 5e-26):
  // the shortest exponent form that reads back as v
  const double a = std::fabs(v);
  if (!circ.exp && a > 0 && a < 1e-15) {
    std::string t;
    for (int digits = 15; digits <= 17; ++digits) {
      t = strformat("%.*g", digits, v);
      if (strtod(t.c_str(), nullptr) == v) break;
    }
    return pool_strdup(t.c_str());
  }
  char pre[2];
  si_prefix(&v, pre);
  return pool_strdup(strformat(circ.exp ? "%.15g%s" : "%.10f%s", v, pre).c_str());
}

char *numform4(double v) {
  char pre[2];
  si_prefix(&v, pre);
  return pool_strdup(strformat("%.4g%s", v, pre).c_str());
}

// "%g <prefix><unit>"
static char *unitform(double v, const char *unit) {
  char pre[2];
  si_prefix(&v, pre);
  return pool_strdup(strformat("%g %s%s", v, pre, unit).c_str());
}

char *inoiseform(double v) { return unitform(v, "A/sqrt(Hz)"); }

char *unoiseform(double v) { return unitform(v, "V/sqrt(Hz)"); }

char *iform(double v) { return unitform(v, "A"); }

char *uform(double v) { return unitform(v, "V"); }

char *tform(double v) { return unitform(v, "s"); }

char *fform(double v) { return unitform(v, "Hz"); }

char *lform(double v) { return unitform(v, "H"); }

char *gpmform(double v) { return unitform(v, "S/m"); }

char *cpmform(double v) { return unitform(v, "F/m"); }

char *cform(double v) { return unitform(v, "F"); }

char *rskinform(double v) { return unitform(v, "Ohm/m/sqrt(Hz)"); }

char *rpmform(double v) { return unitform(v, "Ohm/m"); }

char *lenform(double v) { return unitform(v, "m"); }

char *rform(double v) { return unitform(v, "Ohm"); }

char *srform(double v) { return pool_strdup(strformat("%g V/us", v * 1e-6).c_str()); }

char *cxform(double re, double im) { return pool_strdup(strformat("(%g + %gi)", re, im).c_str()); }

char *itform(int kind, int iop) {
  const char *name = circ.oplist[iop].name;
  switch (kind) {
    case IL_UMAX: return pool_strdup(strformat("Umax(%s)", name).c_str());
    case IL_IMAX: return pool_strdup(strformat("Imax(%s)", name).c_str());
    case IL_SR: return pool_strdup(strformat("SR(%s)", name).c_str());
    default: fatal("itform:type");
  }
}

char *ntform(int kind, int i) {
  switch (kind) {
    case NS_RES: return pool_strdup(strformat("R(%s)", circ.rlist[i].name).c_str());
    case NS_OPU: return pool_strdup(strformat("OP:U (%s)", circ.oplist[i].name).c_str());
    case NS_OPIPLUS: return pool_strdup(strformat("OP:I+ (%s)", circ.oplist[i].name).c_str());
    case NS_OPIMINUS: return pool_strdup(strformat("OP:I- (%s)", circ.oplist[i].name).c_str());
    default: fatal("ntform:type");
  }
}

char *pzform(const pzentry *pz) {
  const char *f = fform(pz->f);
  switch (pz->d) {
    case PZ_REAL: return pool_strdup(strformat("%s (real)", f).c_str());
    case PZ_COMPLEX: return pool_strdup(strformat("%s (Q=%g)", f, pz->q).c_str());
    default: fatal("pzform pzp->d");
  }
}

// ---- equality within in.eqsmall -------------------------------------------------------------

bool all_finite(const double *a, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (!std::isfinite(a[i])) return false;
  return true;
}

bool eq_small(double a, double b) { return std::fabs(a - b) < in.eqsmall; }

bool ceq_small(std::complex<double> a, std::complex<double> b) {
  return std::fabs(a.real() - b.real()) < in.eqsmall && std::fabs(a.imag() - b.imag()) < in.eqsmall;
}

bool ceq_real(std::complex<double> a, double x) {
  return std::fabs(a.real() - x) < in.eqsmall && std::fabs(a.imag()) < in.eqsmall;
}

long double phase_pos(double re, double im) {
  long double p = atan2l(im, re) * 57.29577951308232L;
  if (p < 0) p += 360;
  return p;
}

long double phase_neg(double re, double im) {
  long double p = atan2l(im, re) * 57.29577951308232L;
  if (p > 0) p -= 360;
  return p;
}

bool axis_ends(double *a, double *b) {
  if (circ.ftype == AX_LIN) {
    *a = circ.fmin;
    *b = circ.fmax;
    return true;
  }
  if (circ.ftype == AX_LOG) {
    *a = std::log(circ.fmin);
    *b = std::log(circ.fmax);
    return true;
  }
  return false;
}

double axis_point_before_first() {
  double a, b;
  const bool typed = axis_ends(&a, &b);
  assert(typed);
  const double first = circ.ftype == AX_LOG ? std::exp(a) : a;
  // no point lies below 0 Hz: a ten-thousandth of a step above it serves (of 1 Hz for an axis of
  // one point), since the quotient of the group delay takes its step from either side
  if (first == 0) return 1e-4 * (circ.fsteps > 0 ? (b - a) / circ.fsteps : 1.0);
  return 0.9999 * first;
}
