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
#include <memory>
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
#include "rootmode/iir_rounding.h"

// Index of the next pole line and of the next zero line of the input; set to 0 by
// rewrite_input, advanced by rew_pole and rew_zero for every such line.
static int rew_ipole = 0, rew_izero = 0;
// A line of the input read again names no record of its kind (a component, a pole or zero beyond
// the model's): the file is not the one the reader took. Set by the line rewriters, read by
// rewrite_input, which then replaces nothing.
static bool rew_changed = false;
// The rewrite's complete text, written by rewrite_input and moved into place by rewrite_commit at
// the end of the run; null when there is none. `rew_replacing`: it is the input's new text.
static std::unique_ptr<cf_file> rew_text;
static bool rew_replacing = false;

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

// The shortest text of v that the number reader (atod) reads back as v: "%.<d>g" of v's mantissa
// with its SI prefix, or of v itself, of the fewest characters (a prefix form on a tie).
static const char *rew_exact(double v) {
  double m = v;
  char pre[2];
  si_prefix(&m, pre);
  std::string best;
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 0 && !pre[0]) continue;
    for (int digits = 1; digits <= 17; ++digits) {
      // an exponent after a mantissa would take the prefix for garbage
      const std::string t = pass == 0 ? strformat("%.*g%s", digits, m, pre)
                                      : strformat("%.*g", digits, v);
      if (pass == 0 && t.find('e') != std::string::npos) continue;
      double back;
      if (atod(t.c_str(), &back, 1, "") != 0 || back != v) continue;
      if (best.empty() || t.size() < best.size()) best = t;
    }
  }
  return pool_strdup(best.c_str());
}

// A value as the rewrite writes it: numform's form, or where that form is longer than a number
// the reader takes (from about 1e77 up), which it would cut, the shortest form that reads back
// as v (rew_exact).
static const char *rew_num(double v) {
  const char *s = numform(v);
  return strlen(s) <= TOKENLEN ? s : rew_exact(v);
}

// ---- values the reader refuses ------------------------------------------------------------------
// Every line writer below has a check that finds the first value of its line that the reader
// would refuse, by the reader's own check of that kind of value: the rewrite then keeps the
// input's line (with a warning), the lastbest file writes the line as a comment that says why.

// A value of a line that the reader would refuse: the name that a parameter gives it, the value
// and why.
struct rew_fault {
  std::string param;
  double v = 0;
  std::string why;
};

// True, with *f, when `code` (RV_, a check of the reader) refuses value v named `param`.
static bool rew_refused(int code, const std::string &param, double v, rew_fault *f) {
  if (code == RV_TAKEN) return false;
  *f = {param, v, rd_refusal_text(code)};
  return true;
}

// The sentence of a refused value: "the fitted value ... of '...' is not written: why".
static std::string rew_refusal(const rew_fault &f) {
  return strformat("the fitted value %.15g of '%s' is not written: %s", f.v, f.param.c_str(),
                   f.why.c_str());
}

// ---- component lines ----------------------------------------------------------------------------
// Each writer gives the line from its keyword to the blank after its last value; the rewrite adds
// "### fitted", lastbest the line end. Each check (rew_fault_*) gives the first value of the line
// that the reader refuses.

static void rew_put_r(FILE *fp, const resistor &r) {
  fprintf(fp, "r %s %s %s %s ", r.name, rew_num(r.val), nodeprint(r.node1), nodeprint(r.node2));
}

static bool rew_fault_r(const resistor &r, rew_fault *f) {
  return rew_refused(rd_check_component(r.val, false), r.name, r.val, f);
}

static void rew_put_c(FILE *fp, const capacitor &c) {
  fprintf(fp, "c%s %s %s %s %s ", c.c0805 ? "0805" : "", c.name, rew_num(c.val),
          nodeprint(c.node1), nodeprint(c.node2));
}

static bool rew_fault_c(const capacitor &c, rew_fault *f) {
  return rew_refused(rd_check_component(c.val, c.c0805), c.name, c.val, f);
}

static void rew_put_l(FILE *fp, const coil &l) {
  fprintf(fp, "l %s %s %s %s ", l.name, rew_num(l.val), nodeprint(l.node1), nodeprint(l.node2));
}

static bool rew_fault_l(const coil &l, rew_fault *f) {
  return rew_refused(rd_check_component(l.val, false), l.name, l.val, f);
}

static void rew_put_m(FILE *fp, const mutual &m) {
  fprintf(fp, "m %s %s %s %s ", m.name, rew_num(m.value), circ.llist[m.coil1].name,
          circ.llist[m.coil2].name);
}

static bool rew_fault_m(const mutual &m, rew_fault *f) {
  return rew_refused(rd_check_coupling(m.value), m.name, m.value, f);
}

// name, len, z0, c, r, g, fg and the four nodes.
static void rew_put_tr(FILE *fp, const tline &t) {
  fprintf(fp, "tr %s %s %s %s %s %s %s %s %s %s %s ", t.name, rew_num(t.len), rew_num(t.z0),
          rew_num(t.c), rew_num(t.r), rew_num(t.g), rew_num(t.fg), nodeprint(t.node[0]),
          nodeprint(t.node[1]), nodeprint(t.node[2]), nodeprint(t.node[3]));
}

static bool rew_fault_tr(const tline &t, rew_fault *f) {
  const double v[6] = {t.len, t.z0, t.c, t.r, t.g, t.fg};
  const char *why = nullptr;
  const int k = rd_tline_fault(v, &why);
  if (k < 0) return false;
  const std::string key = std::string(t.name) + ":" + TLINE_KEYS[k];
  *f = {key, v[k], "'" + key + "' " + why};
  return true;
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

// True, with *f, when the reader refuses model value v of an op line, named `param`, by its
// check `code`, or could not read its four-digit form (numform4): a value that rounds past the
// largest double.
static bool rew_fault_op_value(int code, const std::string &param, double v, rew_fault *f) {
  if (rew_refused(code, param, v, f)) return true;
  double back;
  if (atod(numform4(v), &back, 1, "") == 0) return false;
  *f = {param, v, "its four-digit form is beyond the largest double"};
  return true;
}

// The model values of op-amp o in the order of the line: gbw, a0, un, uc, in, ic, delay, then
// the poles' and zeros' frequencies and Q.
static bool rew_fault_op(const opampentry &o, rew_fault *f) {
  const std::string n = o.name;
  const struct {
    int k;
    const char *key;
    double v;
  } values[] = {{OPV_GBW, "gbw", o.gbw}, {OPV_A0, "a0", o.a0}, {OPV_UN, "un", o.un},
                {OPV_UC, "uc", o.uc},    {OPV_IN, "in", o.in}, {OPV_IC, "ic", o.ic},
                {OPV_DELAY, "delay", o.delay}};
  for (const auto &p : values)
    if (rew_fault_op_value(rd_check_opamp_value(p.k, p.v), n + ":" + p.key, p.v, f)) return true;
  for (int pass = 0; pass < 2; ++pass) {
    const bool pole = pass == 0;
    const pzentry *list = pole ? o.pole : o.zero;
    for (int i = 0, cnt = pole ? o.npole : o.nzero; i < cnt; ++i) {
      const std::string key = n + strformat(":%s%d:", pole ? "pole" : "zero", i);
      if (rew_fault_op_value(rd_check_opamp_pz(list[i].f), key + "f", list[i].f, f)) return true;
      if (list[i].d == PZ_COMPLEX &&
          rew_fault_op_value(rd_check_opamp_pz(list[i].q), key + "q", list[i].q, f))
        return true;
    }
  }
  return false;
}

// ---- pole-zero lines ----------------------------------------------------------------------------

// A pole (ispole) or zero of the pole-zero model by its index k.
struct rew_pz {
  bool ispole;
  int k;
};

// Pole or zero k of the pole-zero model as a line: "pole f " or "pole f Q " (sign x f), with
// "zero" for a zero; an unknown kind is fatal.
static void rew_put_pz(FILE *fp, const rew_pz &w) {
  const pzentry &pz = w.ispole ? root.pole[w.k] : root.zero[w.k];
  fprintf(fp, "%s ", w.ispole ? "pole" : "zero");
  if (pz.d == PZ_REAL)
    fprintf(fp, "%s ", rew_num(pz.sign * pz.f));
  else if (pz.d == PZ_COMPLEX)
    fprintf(fp, "%s %s ", rew_num(pz.sign * pz.f), rew_num(pz.q));
  else
    fatal(w.ispole ? "rew_pole:pzp->d" : "rew_zero:pzp->d");
}

// The frequency as the line writes it (sign x f: below 0 a right-half-plane root), and the Q of
// a pair.
static bool rew_fault_pz(const rew_pz &w, rew_fault *f) {
  const pzentry &pz = w.ispole ? root.pole[w.k] : root.zero[w.k];
  const std::string name = strformat("%s%d:", w.ispole ? "pole" : "zero", w.k);
  const double freq = pz.sign * pz.f;
  return rew_refused(rd_check_pz_frequency(freq), name + "f", freq, f) ||
         (pz.d == PZ_COMPLEX && rew_refused(rd_check_positive(pz.q), name + "q", pz.q, f));
}

// The mark after a pole or zero line: " <mark> (name = pole<k>)" and the line end.
static std::string rew_pz_end(const rew_pz &w, const char *mark) {
  return strformat(" %s (name = %s%d)\n", mark, w.ispole ? "pole" : "zero", w.k);
}

// A value of a line of one number: factor, ffactor or delay, with its reader's check (none for
// the factor, which takes any number).
struct rew_scalar {
  const char *key;
  double v;
  int (*check)(double);
};

static void rew_put_scalar(FILE *fp, const rew_scalar &s) {
  fprintf(fp, "%s %s ", s.key, rew_num(s.v));
}

static bool rew_fault_scalar(const rew_scalar &s, rew_fault *f) {
  return s.check && rew_refused(s.check(s.v), s.key, s.v, f);
}

// The signed factor of the model (circ in circuit mode, root in root mode), its ffactor and
// its delay.
static rew_scalar rew_factor_value() {
  return {"factor", circ.cmode ? circ.factorsign * circ.factor : root.factorsign * root.factor,
          nullptr};
}
static rew_scalar rew_ffactor_value() { return {"ffactor", root.ffactor, rd_check_positive}; }
static rew_scalar rew_delay_value() { return {"delay", root.delay, rd_check_positive}; }

// ---- the two writers of a line ------------------------------------------------------------------

// The rewrite's line of `rec`, ended by `end`: 0; or, when the reader would refuse one of its
// values, a warning that ends with `kept` and 1 (the caller copies the input's line).
template <class Rec>
static int rew_fitted(FILE *fp, const Rec &rec, void (*put)(FILE *, const Rec &),
                      bool (*fault)(const Rec &, rew_fault *), const std::string &end,
                      const char *kept = "the line keeps its value") {
  rew_fault f;
  if (fault(rec, &f)) {
    warning((rew_refusal(f) + "; " + kept).c_str());
    return 1;
  }
  put(fp, rec);
  fputs(end.c_str(), fp);
  return 0;
}

// The lastbest line of `rec`, ended by `end`; when the reader would refuse one of its values, the
// line as a comment ("# ") followed by "### " and the reason.
template <class Rec>
static void rew_lastbest(FILE *fp, const Rec &rec, void (*put)(FILE *, const Rec &),
                         bool (*fault)(const Rec &, rew_fault *), const std::string &end = "\n") {
  rew_fault f;
  const bool refused = fault(rec, &f);
  if (refused) fputs("# ", fp);
  put(fp, rec);
  fputs(refused ? ("### " + rew_refusal(f) + "\n").c_str() : end.c_str(), fp);
}

// ---- the line rewriters -------------------------------------------------------------------------
// Each rewriter gets the line from its first non-blank character; 0 when it wrote a replacement,
// 1 when the line is to be copied (also when the reader would refuse a value of the
// replacement: that line keeps its values, with a warning).

static int rew_r(const char *line, FILE *fp) {
  const int i = rew_find(rew_name(line, 1), RK_R);
  if (i < 0 || !circ.rlist[i].isparam) return 1;
  return rew_fitted(fp, circ.rlist[i], rew_put_r, rew_fault_r, "### fitted\n");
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
  if (!circ.clist[i].isparam) return 1;
  return rew_fitted(fp, circ.clist[i], rew_put_c, rew_fault_c, "### fitted\n");
}

// An l line: the coil with its fitted value when it is a parameter.
static int rew_l(const char *line, FILE *fp) {
  const int i = rew_find(rew_name(line, 1), RK_L);
  if (i < 0 || !circ.llist[i].isparam) return 1;
  return rew_fitted(fp, circ.llist[i], rew_put_l, rew_fault_l, "### fitted\n");
}

// A tr line: the whole line from the record when the line is a parameter.
static int rew_tr(const char *line, FILE *fp) {
  const int i = rew_find(rew_name(line, 2), RK_TR);
  if (i < 0 || !circ.trlist[i].isparam) return 1;
  return rew_fitted(fp, circ.trlist[i], rew_put_tr, rew_fault_tr, "### fitted\n");
}

// An m line: the mutual inductance with its fitted coupling when a parameter.
static int rew_m(const char *line, FILE *fp) {
  const int i = rew_find(rew_name(line, 1), RK_M);
  if (i < 0 || !circ.mlist[i].isparam) return 1;
  return rew_fitted(fp, circ.mlist[i], rew_put_m, rew_fault_m, "### fitted\n");
}

// An op line (its name ends at a ':'): the whole op-amp line with its fitted values when a
// parameter.
static int rew_op(const char *line, FILE *fp) {
  std::string name = rew_name(line, 2);
  name = name.substr(0, name.find(':'));
  const int i = rew_find(name, RK_OP);
  if (i < 0 || !circ.oplist[i].isparam) return 1;
  return rew_fitted(fp, circ.oplist[i], rew_put_op, rew_fault_op, " ### fitted\n");
}

// The next pole (ispole) or zero line (its index, advanced on every call): "pole f [Q]" when a
// parameter; a line beyond the model's poles or zeros sets rew_changed.
static int rew_pz_line(bool ispole, FILE *fp) {
  const int k = ispole ? rew_ipole++ : rew_izero++;
  if (k >= (ispole ? root.npole : root.nzero)) {
    rew_changed = true;
    return 1;
  }
  if (!(ispole ? root.pole[k] : root.zero[k]).isparam) return 1;
  const rew_pz w = {ispole, k};
  return rew_fitted(fp, w, rew_put_pz, rew_fault_pz, rew_pz_end(w, "### fitted"));
}

static int rew_pole(const char *, FILE *fp) { return rew_pz_line(true, fp); }

static int rew_zero(const char *, FILE *fp) { return rew_pz_line(false, fp); }

// A delay line: root.delay when it is a parameter.
static int rew_delay(const char *, FILE *fp) {
  if (!root.delayisparam) return 1;
  return rew_fitted(fp, rew_delay_value(), rew_put_scalar, rew_fault_scalar, " ### fitted\n");
}

// A factor line: the signed factor of circ (circuit mode) or root (root mode) when a parameter;
// fatal in neither mode.
static int rew_factor(const char *, FILE *fp) {
  if (!circ.cmode && !circ.rmode) fatal("rew_factor");
  if (!(circ.cmode ? circ.factorisparam : root.factorisparam)) return 1;
  return rew_fitted(fp, rew_factor_value(), rew_put_scalar, rew_fault_scalar, " ### fitted\n");
}

// An ffactor line: root.ffactor when it is a parameter.
static int rew_ffactor(const char *, FILE *fp) {
  if (!root.ffactorisparam) return 1;
  return rew_fitted(fp, rew_ffactor_value(), rew_put_scalar, rew_fault_scalar, " ### fitted\n");
}

// The fitted values of one number that no line of the input gave (the factor, ffactor and
// delay of a parameter or dependent: the reader's defaults), as lines marked
// "### fitted (not in input file)"; a value the reader would refuse is left out with a warning.
static void rew_missing_values(FILE *fp) {
  const char *const end = " ### fitted (not in input file)\n";
  const char *const left = "no line is added";
  if (circ.cmode ? circ.factorisparam && !circ.factorset : root.factorisparam && !root.factorset)
    rew_fitted(fp, rew_factor_value(), rew_put_scalar, rew_fault_scalar, end, left);
  if (!circ.rmode) return;
  if (root.ffactorisparam && !root.ffactorset)
    rew_fitted(fp, rew_ffactor_value(), rew_put_scalar, rew_fault_scalar, end, left);
  if (root.delayisparam && !root.delayset)
    rew_fitted(fp, rew_delay_value(), rew_put_scalar, rew_fault_scalar, end, left);
}

// ---- IIR coefficients ---------------------------------------------------------------------------

// True when the rewrite writes coefficient n of a (isa) or b: a fit parameter, or, once the
// integer rounding has set the coefficients (its result lines exist), every one but b0, so that
// the file holds the filter that the run tabled and wrote as C.
static bool rew_ab_written(bool isa, int n) {
  const int flag = isa ? root.aflag[n] : root.bflag[n];
  return (flag & ABF_PARAM) || (root.nroundmsg > 0 && (isa || n > 0));
}

// Coefficient n of a ("a") or b ("b") in its line form, then `mark` and `end`: its integer
// fraction while that is its value (iirr_fraction_holds), else the number; a rounded
// coefficient that is not a parameter is marked "### rounded" instead of `mark`.
static void rew_put_ab(FILE *fp, bool isa, int n, const char *mark, const char *end) {
  const char *letter = isa ? "a" : "b";
  const double v = isa ? root.a[n] : root.b[n];
  const int flag = isa ? root.aflag[n] : root.bflag[n];
  if (!(flag & ABF_PARAM)) mark = "### rounded";
  if (iirr_fraction_holds(isa, n))
    fprintf(fp, "%s%d %d/%d # %s %s%s", letter, n, isa ? root.anum[n] : root.bnum[n],
            isa ? root.aden[n] : root.bden[n], rew_num(v), mark, end);
  else
    fprintf(fp, "%s%d %30.20g %s%s", letter, n, v, mark, end);
}

// An a<n> or b<n> line: coefficient n of root.a or root.b when the rewrite writes it
// (rew_ab_written); an unreadable or out-of-range n is fatal.
static int rew_ab(const char *line, FILE *fp) {
  const bool isa = line[0] == 'a' || line[0] == 'A';
  int n = 0;
  if (sscanf(line + 1, "%d", &n) != 1) fatal1("rewrite error in %s", line);
  if (n < 0 || n >= (isa ? root.na : root.nb)) fatal1("rewrite error in %s (index)", line);
  if (!rew_ab_written(isa, n)) return 1;
  rew_put_ab(fp, isa, n, "### fitted", "\n");
  return 0;
}

// Written coefficients that no line of the input gave, then the rounding messages.
static void rew_ab_extra(FILE *fp) {
  bool warned = false;
  for (int pass = 0; pass < 2; ++pass) {
    const bool isa = pass == 0;
    const int n = isa ? root.na : root.nb;
    for (int k = 0; k < n; ++k) {
      const int flag = isa ? root.aflag[k] : root.bflag[k];
      if (!rew_ab_written(isa, k) || (flag & ABF_GIVEN)) continue;
      if (!warned) fputs("### WARNING: Parameters below were not in input file; check instruction order\n", fp);
      warned = true;
      if ((flag & ABF_PARAM) && !iirr_fraction_holds(isa, k))
        fprintf(fp, "%s%d %s ### fitted (not in input file)\n", isa ? "a" : "b", k,
                rew_num(isa ? root.a[k] : root.b[k]));
      else
        rew_put_ab(fp, isa, k, "### fitted", flag & ABF_PARAM ? "\n" : " (not in input file)\n");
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

// The frequency axis that the data gave, as a freq line that reads back as its ends.
static void rew_axis_line(FILE *fp) {
  fprintf(fp, "freq %s %s %s %d ### from data file\n", circ.ftype == AX_LIN ? "lin" : "log",
          rew_exact(circ.fmin), rew_exact(circ.fmax), circ.fsteps);
}

// ---- the line ends of the rewrite's own lines ----------------------------------------------------

// Text that the rewrite writes itself (the header, the fitted lines, the appended lines), held in
// memory until rew_emit puts it onto the target with the input's line end; copied lines keep
// their own.
struct rew_lines {
  char *buf = nullptr;
  size_t len = 0;  // valid after a flush of fp
  FILE *fp;
  rew_lines() : fp(open_memstream(&buf, &len)) {
    if (!fp) fatal1("rewrite: no memory for the rewritten lines: %s", strerror(errno));
  }
  ~rew_lines() {
    fclose(fp);
    free(buf);
  }
  rew_lines(const rew_lines &) = delete;
  rew_lines &operator=(const rew_lines &) = delete;
  // True when text waits for rew_emit.
  bool pending() {
    fflush(fp);
    return len > 0;
  }
};

// Puts the text waiting in gen onto fp, every "\n" as `eol`, and empties gen.
static void rew_emit(rew_lines *gen, FILE *fp, const char *eol) {
  if (!gen->pending()) return;
  for (size_t i = 0; i < gen->len; ++i) {
    if (gen->buf[i] == '\n')
      fputs(eol, fp);
    else
      fputc(gen->buf[i], fp);
  }
  rewind(gen->fp);  // the next flush gives the length from here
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
  rew_text.reset();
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
  rew_text = std::make_unique<cf_file>();
  cf_file &out = *rew_text;
  const int openerr = cf_open(&out, dest, replace ? CF_EXACT : CF_OUTPUT);
  if (openerr) fatal2("cannot open rewrite file %s: %s", dest, strerror(openerr));
  if (replace) out.name = inname;  // messages name the input as given
  FILE *fp = out.fp;
  // the rewrite's own lines go into gen first and onto fp with the input's line end (rew_emit)
  rew_lines gen;
  if (!replace) {
    printf("Rewriting input file with fitted parameters to '%s'\n", target);
    copy_commented(tmpfp, gen.fp);
    fputs("Rewritten input file with fitted parameters\n#\n", gen.fp);
  }
  // the input, line by line and each line whole, as the reader took it: a byte-order mark at its
  // start is no part of its first line, and stays at the start of an input that is replaced; the
  // values without a line of their own before the first param line, so that every parameter and
  // dependent reads them (a pparam or rparam without its factor takes the ratio of the values),
  // unless the model selected no mode before it, where a factor line would be ambiguous: then at
  // the end
  // the axis that the data gave goes just before the fit line, where the file read back takes
  // it as its axis instead of the data's (an axis of one point is no freq line: the file read
  // back takes it from the data again)
  bool axis_due = circ.fsource == FS_DATA && circ.fsteps > 0;
  if (rewind_text(infp) && replace) fputs(TEXT_MARK, fp);
  std::string line;
  bool missing_written = false, ended = true;
  const char *eol = "\n";
  for (int lineno = 1;; ++lineno) {
    errno = 0;
    const int r = read_whole_line(infp, &line);
    if (r == LINE_EOF) break;
    if (r != LINE_READ) rew_check_unchanged(infp, out.name.c_str(), &out);
    if (r == LINE_TOO_LONG)
      fatal2("input line %d: longer than %d characters", lineno, (int)MAXLINELEN);
    if (r == LINE_NUL) fatal1("input line %d: holds a NUL byte, not text", lineno);
    if (lineno == 1 && !line.empty() && line.back() == '\r') eol = "\r\n";
    const char *p = line.c_str();
    while (*p == ' ' || *p == '\t') ++p;
    if (!missing_written && kx.modebeforeparam && rew_is(p, "param")) {
      rew_missing_values(gen.fp);
      missing_written = true;
    }
    if (axis_due && !comline(p) && rew_is(p, "fit")) {
      rew_axis_line(gen.fp);
      axis_due = false;
    }
    const bool copy = rew_line(p, gen.fp);
    rew_emit(&gen, fp, eol);
    if (!copy) continue;
    fputs(line.c_str(), fp);
    ended = !feof(infp);
    if (ended) fputc('\n', fp);  // a last line without its end stays so
  }
  // a read error stops the rewrite before anything is renamed (the new text goes at exit)
  if (ferror(infp))
    fatal2("cannot read the input file '%s': %s", inname, strerror(errno ? errno : EIO));
  // after the last line (which gets its end before a line follows)
  if (axis_due) rew_axis_line(gen.fp);
  if (!missing_written) rew_missing_values(gen.fp);
  if (root.na > 0 || root.nb > 0) rew_ab_extra(gen.fp);
  if (!ended && gen.pending()) fputs(eol, fp);
  rew_emit(&gen, fp, eol);
  // complete: moved into place at the end of the run (rewrite_commit)
  rew_replacing = replace;
  if (replace) {
    if (rew_changed) shr_refuse_changed(inname, &out);
    shr_ready(infp, inname, &out);
    return;
  }
  rew_check_unchanged(infp, target, &out);
  cf_flush(&out);
}

void rewrite_commit(FILE *infp, const char *inname, void (*then)()) {
  const std::unique_ptr<cf_file> text = std::move(rew_text);
  if (!text) {
    if (then) then();
    return;
  }
  if (rew_replacing) {
    std::string why;
    if (shr_replace(infp, inname, text.get(), &why, then)) fatal(why.c_str());
  } else {
    const cf_signals_blocked blocked;  // no signal ends the run between the two
    cf_commit(text.get(), CF_FATAL);
    if (then) then();
  }
}

// The lastbest line of component `rec` when it is a parameter (rew_lastbest).
template <class Rec>
static void rew_lastbest_part(FILE *fp, const Rec &rec, void (*put)(FILE *, const Rec &),
                              bool (*fault)(const Rec &, rew_fault *)) {
  if (rec.isparam) rew_lastbest(fp, rec, put, fault);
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
    for (int i = 0; i < circ.nr; ++i) rew_lastbest_part(fp, circ.rlist[i], rew_put_r, rew_fault_r);
    for (int i = 0; i < circ.nl; ++i) rew_lastbest_part(fp, circ.llist[i], rew_put_l, rew_fault_l);
    for (int i = 0; i < circ.nc; ++i) rew_lastbest_part(fp, circ.clist[i], rew_put_c, rew_fault_c);
    for (int i = 0; i < circ.ntr; ++i)
      rew_lastbest_part(fp, circ.trlist[i], rew_put_tr, rew_fault_tr);
    for (int i = 0; i < circ.nm; ++i) rew_lastbest_part(fp, circ.mlist[i], rew_put_m, rew_fault_m);
    for (int i = 0; i < circ.nop; ++i)
      rew_lastbest_part(fp, circ.oplist[i], rew_put_op, rew_fault_op);
    if (circ.factorisparam) rew_lastbest(fp, rew_factor_value(), rew_put_scalar, rew_fault_scalar);
  } else if (circ.rmode) {
    for (int pass = 0; pass < 2; ++pass) {
      const bool ispole = pass == 0;
      for (int k = 0; k < (ispole ? root.npole : root.nzero); ++k) {
        const rew_pz w = {ispole, k};
        if ((ispole ? root.pole[k] : root.zero[k]).isparam)
          rew_lastbest(fp, w, rew_put_pz, rew_fault_pz, rew_pz_end(w, "#"));
      }
    }
    if (root.factorisparam) rew_lastbest(fp, rew_factor_value(), rew_put_scalar, rew_fault_scalar);
    if (root.ffactorisparam)
      rew_lastbest(fp, rew_ffactor_value(), rew_put_scalar, rew_fault_scalar);
    if (root.delayisparam) rew_lastbest(fp, rew_delay_value(), rew_put_scalar, rew_fault_scalar);
  } else {
    fatal("lastbest: neither cmode nor rmode");
  }
  cf_commit(&out, CF_FATAL);
}
