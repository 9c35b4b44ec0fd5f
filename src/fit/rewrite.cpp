// Rewrite of the input file with the fitted values ("### fitted" lines in place of the lines
// whose values a fit parameter varied) and the lastbest file of the fit's current point.
// Reads circ, root and kx, pstart and pfinal; writes the target files only.

#include "fit/rewrite.h"

#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "core/checked_file.h"
#include "core/messages.h"
#include "core/names.h"
#include "core/numbers.h"
#include "core/records.h"
#include "core/shared_replace.h"
#include "core/string_pool.h"
#include "input/instructions.h"
#include "input/reader.h"

// Index of the next pole line and of the next zero line of the input; set to 0 by
// rewrite_input, advanced by rew_pole and rew_zero for every such line.
static int rew_ipole = 0, rew_izero = 0;
// A line of the input read again names no record of its kind (a component, a pole or zero beyond
// the model's): the file is not the one the reader took. Set by the line rewriters, read by
// rewrite_input, which then replaces nothing.
static bool rew_changed = false;

// The component name after the keyword of `line` (the first token after its first `skip`
// characters, at most 14 characters); fatal when there is none.
static std::string rew_name(const char *line, int skip) {
  char name[NAMELEN] = "";
  if (sscanf(line + skip, "%14s", name) != 1) fatal1("input line '%s':\n rewrite failed", line);
  return name;
}

// Component kinds that a line names.
enum { RK_R, RK_C, RK_L, RK_TR, RK_M, RK_OP, RK_COUNT };

// Per kind, 1 for each record that a line of this rewrite has already taken (rew_find), so that
// the k-th line of a kind and name is written from the k-th record of that kind and name; sized
// and cleared by rew_reset.
static std::vector<char> rew_taken[RK_COUNT];

// Number of records of kind `kind`.
static int rew_count(int kind) {
  switch (kind) {
    case RK_R: return circ.nr;
    case RK_C: return circ.nc;
    case RK_L: return circ.nl;
    case RK_TR: return circ.ntr;
    case RK_M: return circ.nm;
    default: return circ.nop;
  }
}

// Name of entry i of kind `kind`.
static const char *rew_comp_name(int kind, int i) {
  switch (kind) {
    case RK_R: return circ.rlist[i].name;
    case RK_C: return circ.clist[i].name;
    case RK_L: return circ.llist[i].name;
    case RK_TR: return circ.trlist[i].name;
    case RK_M: return circ.mlist[i].name;
    default: return circ.oplist[i].name;
  }
}

// The line state of a new rewrite: pole and zero indices at 0, no record taken, nothing changed.
static void rew_reset() {
  rew_ipole = rew_izero = 0;
  rew_changed = false;
  for (int k = 0; k < RK_COUNT; ++k) rew_taken[k].assign((size_t)rew_count(k), 0);
}

// Index of the first record of kind `kind` named `name` (without regard to case, as the reader
// compares names) that no earlier line took; it is taken. A resistor and a capacitor of one name
// are each found among their own kind, and two resistors of one name each from their own line.
// -1 when none is left, and the input then differs from what the reader took (rew_changed).
static int rew_find(const std::string &name, int kind) {
  std::vector<char> &taken = rew_taken[kind];
  for (int i = 0; i < (int)taken.size(); ++i)
    if (!taken[i] && !strcasecmp(rew_comp_name(kind, i), name.c_str())) {
      taken[i] = 1;
      return i;
    }
  rew_changed = true;
  return -1;
}

// A value as the rewrite writes it: numform's form, or where that form is longer than a number
// the reader takes (from about 1e77 up), which it would cut, the shortest exponent form of 15 to
// 17 digits that reads back as v (15 digits of the largest doubles round past the largest).
static const char *rew_num(double v) {
  const char *s = numform(v);
  if (strlen(s) <= TOKENLEN) return s;
  std::string t;
  for (int digits = 15; digits <= 17; ++digits) {
    t = strformat("%.*g", digits, v);
    if (strtod(t.c_str(), nullptr) == v) break;
  }
  return pool_strdup(t.c_str());
}

// Warns that the fitted value v of parameter `param` is one the reader refuses (`why`), so that
// its line keeps the value it had; returns true, the caller's answer "copy the line".
static bool rew_refuse(const std::string &param, double v, const char *why) {
  warning(strformat("the fitted value %.15g of '%s' is not written: %s; the line keeps its value",
                    v, param.c_str(), why)
              .c_str());
  return true;
}

// True (with the warning) when the reader would refuse component value v of `param` as too
// small for its reciprocal, or, with `positive`, as 0 or below.
static bool rew_refuse_value(const std::string &param, double v, bool positive) {
  if (!rd_reciprocal_finite(v)) return rew_refuse(param, v, "its reciprocal is not finite");
  if (positive && !(v > 0)) return rew_refuse(param, v, "it must be above 0");
  return false;
}

// ---- component lines ----------------------------------------------------------------------------
// Each writer gives the line from its keyword to the blank after its last value; the rewrite adds
// "### fitted", lastbest the line end.

static void rew_put_r(FILE *fp, const resistor &r) {
  fprintf(fp, "r %s %s %s %s ", r.name, rew_num(r.val), nodeprint(r.node1), nodeprint(r.node2));
}

static void rew_put_c(FILE *fp, const capacitor &c) {
  fprintf(fp, "c%s %s %s %s %s ", c.c0805 ? "0805" : "", c.name, rew_num(c.val),
          nodeprint(c.node1), nodeprint(c.node2));
}

static void rew_put_l(FILE *fp, const coil &l) {
  fprintf(fp, "l %s %s %s %s ", l.name, rew_num(l.val), nodeprint(l.node1), nodeprint(l.node2));
}

static void rew_put_m(FILE *fp, const mutual &m) {
  fprintf(fp, "m %s %s %s %s ", m.name, rew_num(m.value), circ.llist[m.coil1].name,
          circ.llist[m.coil2].name);
}

// name, len, z0, c, r, g, fg and the four nodes.
static void rew_put_tr(FILE *fp, const tline &t) {
  fprintf(fp, "tr %s %s %s %s %s %s %s %s %s %s %s ", t.name, rew_num(t.len), rew_num(t.z0),
          rew_num(t.c), rew_num(t.r), rew_num(t.g), rew_num(t.fg), nodeprint(t.node[0]),
          nodeprint(t.node[1]), nodeprint(t.node[2]), nodeprint(t.node[3]));
}

// Nodes, the seven model values, poles and zeros.
static void rew_put_op(FILE *fp, const opampentry &o) {
  fprintf(fp, "op %s %s %s %s %s gbw=%s a0=%s un=%s uc=%s in=%s ic=%s delay=%s ", o.name, o.type,
          nodeprint(o.nodep), nodeprint(o.nodem), nodeprint(o.nodeo), numform4(o.gbw),
          numform4(o.a0), numform4(o.un), numform4(o.uc), numform4(o.in), numform4(o.ic),
          numform4(o.delay));
  for (int i = 0; i < o.npole; ++i) {
    fprintf(fp, "pole%d:f=%s ", i, numform4(o.pole[i].f));
    if (o.pole[i].d == PZ_COMPLEX) fprintf(fp, "pole%d:q=%s ", i, numform4(o.pole[i].q));
  }
  for (int i = 0; i < o.nzero; ++i) {
    fprintf(fp, "zero%d:f=%s ", i, numform4(o.zero[i].f));
    if (o.zero[i].d == PZ_COMPLEX) fprintf(fp, "zero%d:q=%s ", i, numform4(o.zero[i].q));
  }
}

// True (with the warning) when the reader would refuse a value of tr line t.
static bool rew_refuse_tr(const tline &t) {
  const double v[6] = {t.len, t.z0, t.c, t.r, t.g, t.fg};
  const char *why = nullptr;
  const int k = rd_tline_fault(v, &why);
  if (k < 0) return false;
  const std::string key = std::string(t.name) + ":" + TLINE_KEYS[k];
  return rew_refuse(key, v[k], ("'" + key + "' " + why).c_str());
}

// True (with the warning) when the reader would refuse model value v of an op-amp line, named
// `param`, as rew_refuse_value does, or could not read its four-digit form (numform4): a value
// that rounds past the largest double.
static bool rew_refuse_op_value(const std::string &param, double v, bool positive) {
  if (rew_refuse_value(param, v, positive)) return true;
  double back;
  if (atod(numform4(v), &back, 1, "") != 0)
    return rew_refuse(param, v, "its four-digit form is beyond the largest double");
  return false;
}

// True (with the warning) when the reader would refuse a model value of op-amp o: gbw and a0,
// the poles' and zeros' frequencies and Q must be above 0, and every value's reciprocal and
// four-digit form finite.
static bool rew_refuse_op(const opampentry &o) {
  const std::string n = o.name;
  if (rew_refuse_op_value(n + ":gbw", o.gbw, true) || rew_refuse_op_value(n + ":a0", o.a0, true))
    return true;
  const struct {
    const char *key;
    double v;
  } plain[] = {{"un", o.un}, {"uc", o.uc}, {"in", o.in}, {"ic", o.ic}, {"delay", o.delay}};
  for (const auto &p : plain)
    if (rew_refuse_op_value(n + ":" + p.key, p.v, false)) return true;
  for (int pass = 0; pass < 2; ++pass) {
    const bool pole = pass == 0;
    const pzentry *list = pole ? o.pole : o.zero;
    for (int i = 0, cnt = pole ? o.npole : o.nzero; i < cnt; ++i) {
      const std::string key = n + strformat(":%s%d:", pole ? "pole" : "zero", i);
      if (rew_refuse_op_value(key + "f", list[i].f, true)) return true;
      if (list[i].d == PZ_COMPLEX && rew_refuse_op_value(key + "q", list[i].q, true)) return true;
    }
  }
  return false;
}

// Each rewriter gets the line from its first non-blank character; 0 when it wrote a
// replacement, 1 when the line is to be copied (also when the reader would refuse a value of the
// replacement: that line keeps its values, with a warning).
static int rew_r(const char *line, FILE *fp) {
  const int i = rew_find(rew_name(line, 1), RK_R);
  if (i < 0) return 1;
  const resistor &r = circ.rlist[i];
  if (!r.isparam || rew_refuse_value(r.name, r.val, false)) return 1;
  rew_put_r(fp, r);
  fputs("### fitted\n", fp);
  return 0;
}

// A c or c0805 line: the capacitor with its fitted value when a parameter; an unknown name is
// reported on standard error and the line copied.
static int rew_c(const char *line, FILE *fp) {
  const std::string name = !strncmp(line + 1, "0805", 4) ? rew_name(line, 5) : rew_name(line, 1);
  const int i = rew_find(name, RK_C);
  if (i < 0) {
    fprintf(stderr, "rew_c: '%s' not found\n", name.c_str());
    return 1;
  }
  const capacitor &c = circ.clist[i];
  // the chip model takes the capacitance's logarithm
  if (!c.isparam || rew_refuse_value(c.name, c.val, c.c0805)) return 1;
  rew_put_c(fp, c);
  fputs("### fitted\n", fp);
  return 0;
}

// An l line: the coil with its fitted value when it is a parameter.
static int rew_l(const char *line, FILE *fp) {
  const int i = rew_find(rew_name(line, 1), RK_L);
  if (i < 0) return 1;
  const coil &l = circ.llist[i];
  if (!l.isparam || rew_refuse_value(l.name, l.val, false)) return 1;
  rew_put_l(fp, l);
  fputs("### fitted\n", fp);
  return 0;
}

// A tr line: the whole line from the record when the line is a parameter.
static int rew_tr(const char *line, FILE *fp) {
  const int i = rew_find(rew_name(line, 2), RK_TR);
  if (i < 0) return 1;
  const tline &t = circ.trlist[i];
  if (!t.isparam || rew_refuse_tr(t)) return 1;
  rew_put_tr(fp, t);
  fputs("### fitted\n", fp);
  return 0;
}

// An m line: the mutual inductance with its fitted coupling when a parameter.
static int rew_m(const char *line, FILE *fp) {
  const int i = rew_find(rew_name(line, 1), RK_M);
  if (i < 0) return 1;
  const mutual &m = circ.mlist[i];
  if (!m.isparam) return 1;
  if (!(m.value >= 0 && m.value <= 1))
    return rew_refuse(m.name, m.value, "a coupling factor is between 0 and 1");
  rew_put_m(fp, m);
  fputs("### fitted\n", fp);
  return 0;
}

// An op line (its name ends at a ':'): the whole op-amp line with its fitted values when a
// parameter.
static int rew_op(const char *line, FILE *fp) {
  std::string name = rew_name(line, 2);
  name = name.substr(0, name.find(':'));
  const int i = rew_find(name, RK_OP);
  if (i < 0) return 1;
  const opampentry &o = circ.oplist[i];
  if (!o.isparam || rew_refuse_op(o)) return 1;
  rew_put_op(fp, o);
  fputs(" ### fitted\n", fp);
  return 0;
}

// ---- pole-zero lines ----------------------------------------------------------------------------

// Pole (ispole) or zero k of the pole-zero model as a line: "pole f " or "pole f Q " (sign x f),
// then " <mark> (name = pole<k>)", with "zero" for a zero; an unknown kind is fatal.
static void rew_put_pz(FILE *fp, bool ispole, int k, const char *mark) {
  const pzentry &pz = ispole ? root.pole[k] : root.zero[k];
  const char *word = ispole ? "pole" : "zero";
  fprintf(fp, "%s ", word);
  if (pz.d == PZ_REAL)
    fprintf(fp, "%s ", rew_num(pz.sign * pz.f));
  else if (pz.d == PZ_COMPLEX)
    fprintf(fp, "%s %s ", rew_num(pz.sign * pz.f), rew_num(pz.q));
  else
    fatal(ispole ? "rew_pole:pzp->d" : "rew_zero:pzp->d");
  fprintf(fp, " %s (name = %s%d)\n", mark, word, k);
}

// True (with the warning) when the reader would refuse pole (ispole) or zero k: a frequency of 0
// or one whose reciprocal is not finite, a Q of a pair not above 0.
static bool rew_refuse_pz(bool ispole, int k) {
  const pzentry &pz = ispole ? root.pole[k] : root.zero[k];
  const std::string name = strformat("%s%d:", ispole ? "pole" : "zero", k);
  return rew_refuse_value(name + "f", pz.f, true) ||
         (pz.d == PZ_COMPLEX && rew_refuse_value(name + "q", pz.q, true));
}

// The next pole line (rew_ipole, advanced on every call): "pole f [Q]" when a parameter; a line
// beyond the model's poles sets rew_changed.
static int rew_pole(const char *, FILE *fp) {
  const int ipole = rew_ipole++;
  if (ipole >= root.npole) {
    rew_changed = true;
    return 1;
  }
  if (!root.pole[ipole].isparam || rew_refuse_pz(true, ipole)) return 1;
  rew_put_pz(fp, true, ipole, "### fitted");
  return 0;
}

// The next zero line (rew_izero, advanced on every call): "zero f [Q]" when a parameter; a line
// beyond the model's zeros sets rew_changed.
static int rew_zero(const char *, FILE *fp) {
  const int izero = rew_izero++;
  if (izero >= root.nzero) {
    rew_changed = true;
    return 1;
  }
  if (!root.zero[izero].isparam || rew_refuse_pz(false, izero)) return 1;
  rew_put_pz(fp, false, izero, "### fitted");
  return 0;
}

// A delay line: root.delay when it is a parameter.
static int rew_delay(const char *, FILE *fp) {
  if (!root.delayisparam || rew_refuse_value("delay", root.delay, true)) return 1;
  fprintf(fp, "delay %s  ### fitted\n", rew_num(root.delay));
  return 0;
}

// A factor line: the signed factor of circ (circuit mode) or root (root mode) when a parameter;
// fatal in neither mode.
static int rew_factor(const char *, FILE *fp) {
  double v = 0;
  if (circ.cmode) {
    if (!circ.factorisparam) return 1;
    v = circ.factorsign * circ.factor;
  } else if (circ.rmode) {
    if (!root.factorisparam) return 1;
    v = root.factorsign * root.factor;
  } else {
    fatal("rew_factor");
  }
  fprintf(fp, "factor %s  ### fitted\n", rew_num(v));
  return 0;
}

// An ffactor line: root.ffactor when it is a parameter.
static int rew_ffactor(const char *, FILE *fp) {
  if (!root.ffactorisparam || rew_refuse_value("ffactor", root.ffactor, true)) return 1;
  fprintf(fp, "ffactor %s  ### fitted\n", rew_num(root.ffactor));
  return 0;
}

// Coefficient n of a ("a") or b ("b") in its line form.
static void rew_put_ab(FILE *fp, bool isa, int n, const char *end) {
  const char *letter = isa ? "a" : "b";
  const double v = isa ? root.a[n] : root.b[n];
  const int flag = isa ? root.aflag[n] : root.bflag[n];
  if (flag & ABF_FRACTION)
    fprintf(fp, "%s%d %d/%d # %s %s", letter, n, isa ? root.anum[n] : root.bnum[n],
            isa ? root.aden[n] : root.bden[n], rew_num(v), end);
  else
    fprintf(fp, "%s%d %30.20g %s", letter, n, v, end);
}

// An a<n> or b<n> line: coefficient n of root.a or root.b when a parameter; an unreadable or
// out-of-range n is fatal.
static int rew_ab(const char *line, FILE *fp) {
  const bool isa = line[0] == 'a' || line[0] == 'A';
  int n = 0;
  if (sscanf(line + 1, "%d", &n) != 1) fatal1("rewrite error in %s", line);
  if (n < 0 || n >= (isa ? root.na : root.nb)) fatal1("rewrite error in %s (index)", line);
  if (!((isa ? root.aflag[n] : root.bflag[n]) & ABF_PARAM)) return 1;
  rew_put_ab(fp, isa, n, "### fitted\n");
  return 0;
}

// Fitted coefficients that no line of the input gave, then the rounding messages.
static void rew_ab_extra(FILE *fp) {
  bool warned = false;
  for (int pass = 0; pass < 2; ++pass) {
    const bool isa = pass == 0;
    const int n = isa ? root.na : root.nb;
    for (int k = 0; k < n; ++k) {
      const int flag = isa ? root.aflag[k] : root.bflag[k];
      if (!(flag & ABF_PARAM) || (flag & ABF_GIVEN)) continue;
      if (!warned) fputs("### WARNING: Parameters below were not in input file; check instruction order\n", fp);
      warned = true;
      if (flag & ABF_FRACTION)
        rew_put_ab(fp, isa, k, "### fitted\n");
      else
        fprintf(fp, "%s%d %s ### fitted (not in input file)\n", isa ? "a" : "b", k,
                rew_num(isa ? root.a[k] : root.b[k]));
    }
  }
  for (int i = 0; i < root.nroundmsg; ++i) fprintf(fp, "# %s\n", root.roundmsg[i]);
}

// True when `p` begins with `word`, without regard to case.
static bool rew_is(const char *p, const char *word) { return !strncasecmp(p, word, strlen(word)); }

// The rewriter of the line from its first non-blank character p; 0 when it wrote a replacement,
// 1 when the line is to be copied.
static int rew_line(const char *p, FILE *fp) {
  static const char *const mwords[] = {"margin",   "maxinput",  "mininput",      "maxsignal",
                                       "minsignal", "minmargin", "mininputnoise", "minnoise"};
  if (comline(p)) return 1;
  if (rew_is(p, "rparam") || rew_is(p, "rewrite") || rew_is(p, "rndgen")) return 1;
  if (rew_is(p, "r")) return rew_r(p, fp);
  if (rew_is(p, "cfile")) return 1;
  if (rew_is(p, "c")) return rew_c(p, fp);
  if (rew_is(p, "l")) return rew_l(p, fp);
  if (rew_is(p, "tr")) return rew_tr(p, fp);
  if (rew_is(p, "m")) {
    bool other = false;
    for (const char *w : mwords) other = other || rew_is(p, w);
    if (!other) return rew_m(p, fp);
  }
  if (rew_is(p, "opdiff") || rew_is(p, "opstab")) return 1;
  if (rew_is(p, "op")) return rew_op(p, fp);
  if (rew_is(p, "pole")) return rew_pole(p, fp);
  if (rew_is(p, "zero")) return rew_zero(p, fp);
  if (rew_is(p, "delay")) return rew_delay(p, fp);
  if (rew_is(p, "factor")) return rew_factor(p, fp);
  if (rew_is(p, "ffactor")) return rew_ffactor(p, fp);
  if (*p == 'a' || *p == 'A' || *p == 'b' || *p == 'B') return rew_ab(p, fp);
  return 1;
}

// ---- the replacement of the input --------------------------------------------------------------

bool rew_names_input(const char *target, const char *inname, FILE *infp) {
  return !strcmp(target, inname) || cf_same_as_open(target, infp);
}

// True when the rewrite target asks for the input to be replaced.
static bool rew_replaces(const char *inname, FILE *infp) {
  const char *target = circ.rwfile;
  return !strcasecmp(target, "same") || !strcasecmp(target, "samebetter") ||
         rew_names_input(target, inname, infp);
}

void rew_claim_lock(const char *inname, FILE *infp) {
  if (rew_replaces(inname, infp)) shr_claim_locks(inname);
}

// Fatal refusal when the input is no longer the text this run read (written in place), or its
// lines no longer match the records (rew_changed): nothing is replaced, and this run's text `f`
// stays under the name the message gives; `target` is the file the message names.
static void rew_check_unchanged(FILE *infp, const char *target, cf_file *f) {
  if (!rew_changed && shr_read_unchanged(infp)) return;
  shr_refuse_changed(target, f);
}

void rew_claim(const char *inname, FILE *infp) {
  if (rew_replaces(inname, infp))
    shr_claim(inname, infp);
  else
    cf_claim_output(circ.rwfile, "rewrite file");
}

void rewrite_input(FILE *infp, FILE *tmpfp, const char *inname) {
  // choice of target
  rew_reset();
  if (!circ.fit) {
    warning("rewrite skipped, because no fit");
    return;
  }
  const char *target = circ.rwfile;
  if (rew_names_input(target, inname, infp)) {
    warning("'rewrite' found identical filename. Please use 'rewrite same'.");
    target = "same";
  }
  bool replace = !strcasecmp(target, "same");
  if (!strcasecmp(target, "samebetter")) {
    if (!(pstart.f > pfinal.f)) {
      warning("rewrite skipped because no improvement");
      return;
    }
    replace = true;
  }
  // the target and its header; a new target, and the input when it is replaced, are written
  // into a new file beside them first
  char real[PATH_MAX];
  const char *dest = replace ? (realpath(inname, real) ? real : inname) : target;
  cf_file out;
  const int openerr = cf_open(&out, dest, replace ? CF_EXACT : CF_OUTPUT);
  if (openerr) fatal2("cannot open rewrite file %s: %s", dest, strerror(openerr));
  if (replace) out.name = inname;  // messages name the input as given
  FILE *fp = out.fp;
  if (!replace) {
    printf("Rewriting input file with fitted parameters to '%s'\n", target);
    copy_commented(tmpfp, fp);
    fputs("Rewritten input file with fitted parameters\n#\n", fp);
  }
  // the input, line by line and each line whole, as the reader took it: a byte-order mark at its
  // start is no part of its first line, and stays at the start of an input that is replaced
  if (rewind_text(infp) && replace) fputs("\xEF\xBB\xBF", fp);
  std::string line;
  for (int lineno = 1;; ++lineno) {
    errno = 0;
    const int r = read_whole_line(infp, &line);
    if (r == LINE_EOF) break;
    if (r != LINE_READ) rew_check_unchanged(infp, out.name.c_str(), &out);
    if (r == LINE_TOO_LONG)
      fatal2("input line %d: longer than %d characters", lineno, (int)MAXLINELEN);
    if (r == LINE_NUL) fatal1("input line %d: holds a NUL byte, not text", lineno);
    const char *p = line.c_str();
    while (*p == ' ' || *p == '\t') ++p;
    if (!rew_line(p, fp)) continue;
    fputs(line.c_str(), fp);
    if (!feof(infp)) fputc('\n', fp);  // a last line without its end stays so
  }
  // a read error stops the rewrite before anything is renamed (the new text goes at exit)
  if (ferror(infp))
    fatal2("cannot read the input file '%s': %s", inname, strerror(errno ? errno : EIO));
  // after the last line
  // (an axis of one point is no freq line: the file read back takes it from the data again)
  if (circ.fsource == FS_DATA && circ.fsteps > 0)
    fprintf(fp, "freq %s %s %s %d ### from data file\n", circ.ftype == AX_LIN ? "lin" : "log",
            numform4(circ.fmin), numform4(circ.fmax), circ.fsteps);
  if (root.na > 0 || root.nb > 0) rew_ab_extra(fp);
  if (replace) {
    if (rew_changed) shr_refuse_changed(inname, &out);
    std::string why;
    if (shr_replace(infp, inname, &out, &why)) fatal(why.c_str());
    return;
  }
  rew_check_unchanged(infp, target, &out);
  cf_commit(&out, CF_FATAL);
}

// The lastbest line of component `rec` when it is a parameter: its writer's text and the line end.
template <class Rec>
static void rew_lastbest_line(FILE *fp, const Rec &rec, void (*put)(FILE *, const Rec &)) {
  if (!rec.isparam) return;
  put(fp, rec);
  fputs("\n", fp);
}

void lastbest(const fitpoint *p) {
  assert(circ.fit);
  const std::string name = std::string(circ.basename) + ".tmp";
  cf_file out;
  if (const int err = cf_open(&out, name.c_str(), CF_OUTPUT))
    fatal2("cannot open 'lastbest' file %s: %s", name.c_str(), strerror(err));
  FILE *fp = out.fp;
  const time_t now = time(nullptr);
  fprintf(fp, "# '%s' written at %s", name.c_str(), ctime(&now));
  if (circ.cmode && kx.minnoise)
    fprintf(fp, "# ssq = %g rms = %s\n", p->f, uform(p->rmsnoise));
  else
    fprintf(fp, "# ssq = %g\n", p->f);
  if (circ.cmode) {
    for (int i = 0; i < circ.nr; ++i) rew_lastbest_line(fp, circ.rlist[i], rew_put_r);
    for (int i = 0; i < circ.nl; ++i) rew_lastbest_line(fp, circ.llist[i], rew_put_l);
    for (int i = 0; i < circ.nc; ++i) rew_lastbest_line(fp, circ.clist[i], rew_put_c);
    for (int i = 0; i < circ.ntr; ++i) rew_lastbest_line(fp, circ.trlist[i], rew_put_tr);
    for (int i = 0; i < circ.nm; ++i) rew_lastbest_line(fp, circ.mlist[i], rew_put_m);
    for (int i = 0; i < circ.nop; ++i) rew_lastbest_line(fp, circ.oplist[i], rew_put_op);
    if (circ.factorisparam) fprintf(fp, "factor %s \n", rew_num(circ.factorsign * circ.factor));
  } else if (circ.rmode) {
    for (int i = 0; i < root.npole; ++i)
      if (root.pole[i].isparam) rew_put_pz(fp, true, i, "#");
    for (int i = 0; i < root.nzero; ++i)
      if (root.zero[i].isparam) rew_put_pz(fp, false, i, "#");
    if (root.factorisparam) fprintf(fp, "factor %s \n", rew_num(root.factorsign * root.factor));
    if (root.ffactorisparam) fprintf(fp, "ffactor %s \n", rew_num(root.ffactor));
    if (root.delayisparam) fprintf(fp, "delay %s \n", rew_num(root.delay));
  } else {
    fatal("lastbest: neither cmode nor rmode");
  }
  cf_commit(&out, CF_FATAL);
}
