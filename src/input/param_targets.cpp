// Fit parameter targets: the address of the circuit or pole-zero value that a param line names,
// and whether a value is varied by the fit.

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "core/messages.h"
#include "core/names.h"
#include "core/records.h"
#include "input/instructions.h"
#include "input/reader.h"

// ---- fit parameter targets ------------------------------------------------------------------

// A key of a target text and the value it names.
struct rd_keyvalue {
  const char *name;
  double *v;
};

// The address paired with `key` in keys (names compared without case); null when none matches.
static double *rd_keyed(const char *key, std::initializer_list<rd_keyvalue> keys) {
  for (const rd_keyvalue &k : keys)
    if (!strcasecmp(key, k.name)) return k.v;
  return nullptr;
}

// Transmission-line value named after the colon of `text`.
static double *cmodepar_tr(const char *text, int k) {
  const char *colon = strchr(text, ':');
  if (!colon)
    fatal1("'trxyz:len|ind|disp|z0|a0|a1' expected, '%s' found (missing ':')", text);
  const char *key = colon + 1;
  tline &t = circ.trlist[k];
  if (double *v = rd_keyed(key, {{"len", &t.len}, {"z0", &t.z0}, {"c", &t.c}, {"r", &t.r},
                                 {"g", &t.g}, {"fg", &t.fg}}))
    return v;
  fatal1("One of 'len', 'z0', 'c', 'r', 'g', 'fg' expected; %s found.", key);
}

// Frequency or Q of pole or zero `key` ("pole<n>:f" and the like) of an op-amp's list.
static double *cmodepar_oppz(const char *text, const char *key, pzentry *list, int count,
                             bool pole) {
  const char *p = key + 4;
  const char *word = pole ? "pole" : "zero";
  // The target is one token, so the integer follows the word directly; a sign is part of it.
  char *end;
  const long n = strtol(p, &end, 10);
  if (end == p) fatal2("%s number expected in '%s'", word, text);
  if (n < 0 || n >= count) fatal2("illegal %s number in '%s'", word, text);
  pzentry &pz = list[n];
  if (!strcasecmp(end, ":f")) return &pz.f;
  if (!strcasecmp(end, ":q")) {
    if (pz.d == PZ_REAL) fatal2("real %s '%s' has no 'Q'", word, text);
    return &pz.q;
  }
  fatal2("'%s#:f' or '%s#:q' expected in %s", word, word, text);
}

// Op-amp model value named after the first colon of `text`.
static double *cmodepar_op(const char *text, int k) {
  const char *colon = strchr(text, ':');
  if (!colon) fatal1("opxyz:gbw|a0|pole... etc expected, '%s' found (missing ':')", text);
  const char *key = colon + 1;
  opampentry &op = circ.oplist[k];
  if (double *v = rd_keyed(key, {{"gbw", &op.gbw}, {"a0", &op.a0}, {"un", &op.un},
                                 {"uc", &op.uc}, {"in", &op.in}, {"ic", &op.ic}}))
    return v;
  if (!strncasecmp(key, "pole", 4)) return cmodepar_oppz(text, key, op.pole, op.npole, true);
  if (!strncasecmp(key, "zero", 4)) return cmodepar_oppz(text, key, op.zero, op.nzero, false);
  if (!strcasecmp(key, "delay")) return &op.delay;
  fatal1("One of gbw, a0, un, uc, in, ic, pole.., zero.., delay expected, %s found.", text);
}

double *cmodepar(const char *text, int *ismutual) {
  *ismutual = 0;
  const std::string name = rd_namepart(text);
  if (!strcasecmp(name.c_str(), "factor")) {
    circ.factorisparam = 1;
    return &circ.factor;
  }
  const int nc = circ.nc, nl = circ.nl, ntr = circ.ntr, nop = circ.nop;
  int k = compnr(name.c_str());
  if (k >= 0) {
    if (k < nc) {
      circ.clist[k].isparam = 1;
      return &circ.clist[k].val;
    }
    if ((k -= nc) < nl) {
      circ.llist[k].isparam = 1;
      return &circ.llist[k].val;
    }
    if ((k -= nl) < 2 * ntr) {
      circ.trlist[k].isparam = 1;
      return cmodepar_tr(text, k);
    }
    if ((k -= 2 * ntr) < nop) {
      circ.oplist[k].isparam = 1;
      return cmodepar_op(text, k);
    }
    k -= nop;
    circ.rlist[k].isparam = 1;
    return &circ.rlist[k].val;
  }
  for (int i = 0; i < circ.nm; ++i) {
    if (strcasecmp(circ.mlist[i].name, text)) continue;
    circ.mlist[i].isparam = 1;
    *ismutual = 1;
    return &circ.mlist[i].value;
  }
  return nullptr;
}

// "pole:f", "pole:q", "zero:f", "zero:q" name the pole or zero defined last.
static void expand_last_pz(std::string &text) {
  const bool pole = text == "pole:f" || text == "pole:q";
  const bool zero = text == "zero:f" || text == "zero:q";
  if (!pole && !zero) return;
  const int last = pole ? root.lastpole : root.lastzero;
  if (last < 0)
    fatal1(pole ? "parameter '%s' requires previous definition of a pole"
                : "parameter '%s' requires previous definition of a zero",
           text.c_str());
  text = strformat("%s%d%s", pole ? "pole" : "zero", last, text.c_str() + 4);
}

// Frequency or Q of a root pole or zero: `s` is the text with a blank appended.
static double *rmodepar_pz(const std::string &s, bool pole) {
  const char *p = s.c_str() + 4;
  int n;
  if (!rd_scan_int(p, &n)) {
    warning1(pole ? "rmodepar (pole): couldn't read number from '%s'"
                  : "rmodepar (zero): couldn't read number from '%s'",
             s.c_str());
    return nullptr;
  }
  if (n < 0 || n >= (pole ? root.npole : root.nzero)) {
    warning1("illegal number in '%s'", s.c_str());
    return nullptr;
  }
  if (*p != ':') {
    warning1("missing ':' in '%s'", s.c_str());
    return nullptr;
  }
  std::string key;
  const char *q = p + 1;
  rd_scan_word(q, TOKENLEN, &key);
  pzentry &pz = pole ? root.pole[n] : root.zero[n];
  if (!strcasecmp(key.c_str(), "f")) {
    pz.isparam = 1;
    return &pz.f;
  }
  if (!strcasecmp(key.c_str(), "q")) {
    if (pz.d == PZ_REAL) {
      warning1(pole ? "pole declared as real doesn't have Q in '%s'"
                    : "zero declared as real doesn't have Q in '%s'",
               s.c_str());
      return nullptr;
    }
    pz.isparam = 1;
    return &pz.q;
  }
  warning1("'%s' should be 'f' or 'q'", key.c_str());
  return nullptr;
}

double *rmodepar(std::string &text) {
  expand_last_pz(text);
  const std::string s = text + " ";
  if (!strncasecmp(s.c_str(), "pole", 4)) return rmodepar_pz(s, true);
  if (!strncasecmp(s.c_str(), "zero", 4)) return rmodepar_pz(s, false);
  if (!strcasecmp(text.c_str(), "factor")) {
    root.factorisparam = 1;
    return &root.factor;
  }
  if (!strcasecmp(text.c_str(), "ffactor")) {
    root.ffactorisparam = 1;
    return &root.ffactor;
  }
  if (!strcasecmp(text.c_str(), "delay")) {
    root.delayisparam = 1;
    return &root.delay;
  }
  const char c = s[0];
  if (c == 'a' || c == 'A' || c == 'b' || c == 'B') {
    const bool isa = c == 'a' || c == 'A';
    const char *p = s.c_str() + 1;
    int n;
    if (!rd_scan_int(p, &n)) {
      warning1("rmodepar (a/b): couldn't read index number from '%s'", s.c_str());
      return nullptr;
    }
    if (!rd_is_empty(p)) warning2("line '%s': '%s' ignored", s.c_str(), p);
    if (n < 0 || n >= (isa ? root.na : root.nb)) {
      warning1("illegal index number in '%s'", s.c_str());
      return nullptr;
    }
    int16_t &flag = isa ? root.aflag[n] : root.bflag[n];
    flag |= ABF_PARAM;
    return isa ? &root.a[n] : &root.b[n];
  }
  return nullptr;
}

int is_param_target(const double *v) {
  for (int i = 0; i < kx.nparam; ++i) {
    const fitparam &pa = kx.param[i];
    if (pa.target == v) return 1;
    for (int k = 0; k < pa.ndep; ++k)
      if (pa.deptarget[k] == v) return 1;
  }
  return 0;
}

