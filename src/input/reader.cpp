// Input-file reader. Pass 1 finds lines that the preprocessor must expand and hands the run
// to it; pass 2 cleans every line and hands it by its keyword to one instruction handler.
// Also the names and nodes of a circuit and the numbering of its equation variables.
// Reads `in` (comment strings, terminals, eqsmall); writes circ, root and kx through the handlers.

#include "input/reader.h"

#include <regex.h>
#include <unistd.h>
#include <strings.h>

#include <cassert>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/messages.h"
#include "input/data_file.h"
#include "input/opamp_library.h"
#include "core/numbers.h"
#include "core/string_pool.h"
#include "core/names.h"
#include "core/run_info.h"
#include "core/records.h"

// Lines that need the preprocessor: optional blanks, letters, digits, an optional "+", ":".
static const char *const PERL_PATTERN = "^[ \t]*[a-zA-Z]*[0-9]+\\+?:";

// Parser state of one readfile call, reset at its start.
static int outputseen;  // 1 once an output, analysis or parameter instruction was read
static int lastparam;   // index of the fit parameter of the last param line, -1 none

constexpr size_t TOKENLEN = 80;  // width of words and numbers; names have MAXNAMECHARS

void call_perl(const char *line) {
  std::vector<char *> args;
  args.push_back(pool_strdup(in.perlcommand.c_str()));
  args.push_back(pool_strdup(in.kexperl.c_str()));
  for (int i = 1; i < savedargc; ++i) args.push_back(savedargv[i]);
  args.push_back(nullptr);
  warning1("Line '%s':\nInput file seems to need preprocessing, calling perl...\n", line);
  if (circ.perl1) fatal("kex was already called by perl, preprocessing error");
  fflush(nullptr);  // what is written so far must not be lost with the process image
  execv(args[0], args.data());
  fatal1("could not call PERL ('%s')", in.perlcommand.c_str());
}

// ---- tokens ---------------------------------------------------------------------------------

// The words of a text: split at white space, each word cut into pieces of at most TOKENLEN
// characters (a longer word goes on as the next token, as a scan with that width would read it).
struct rd_tokens {
  std::vector<std::string> w;
  std::vector<size_t> end;  // offset just after each token in the text
  int n() const { return (int)w.size(); }
};

static rd_tokens rd_split(const char *text) {
  rd_tokens t;
  const char *p = text;
  for (;;) {
    while (*p && isspace((unsigned char)*p)) ++p;
    if (!*p) break;
    const char *start = p;
    while (*p && !isspace((unsigned char)*p) && (size_t)(p - start) < TOKENLEN) ++p;
    t.w.emplace_back(start, p);
    t.end.push_back(p - text);
  }
  return t;
}

// A token used as a name: fatal when it is longer than a name field holds.
static const char *rd_name(const char *line, const std::string &tok) {
  if (tok.size() > (size_t)MAXNAMECHARS)
    fatal2("input line '%s':\n name '%s' is longer than 14 characters", line, tok.c_str());
  return tok.c_str();
}

// Scans like "%<width>s": skips white space, then takes up to `width` other characters.
static bool rd_scan_word(const char *&p, size_t width, std::string *out) {
  while (*p && isspace((unsigned char)*p)) ++p;
  if (!*p) return false;
  const char *start = p;
  while (*p && !isspace((unsigned char)*p) && (size_t)(p - start) < width) ++p;
  out->assign(start, p);
  return true;
}

// Scans like "%d": white space, an optional sign and digits; false when none or out of range.
static bool rd_scan_int(const char *&p, int *v) {
  while (*p && isspace((unsigned char)*p)) ++p;
  char *end;
  errno = 0;
  const long l = strtol(p, &end, 10);
  if (end == p || errno == ERANGE || l < INT_MIN || l > INT_MAX) return false;
  *v = (int)l;
  p = end;
  return true;
}

static bool rd_number(const std::string &tok, double *v, const char *line) {
  return atod(tok.c_str(), v, 0, line) == 0;
}

// Blanks, tabs and newlines only.
static bool rd_is_empty(const char *s) {
  for (; *s; ++s)
    if (*s != ' ' && *s != '\t' && *s != '\n') return false;
  return true;
}

// ---- checks shared by the handlers ----------------------------------------------------------

void check_keyword_end(const char *line, int n) {
  assert((size_t)n <= strlen(line));
  const char c = line[n];
  if (c != ' ' && c != '\t' && c != '\n') {
    const std::string kw(line, n);
    fatal2("line '%s': keyword '%s' was found but seems too long", line, pool_strdup(kw.c_str()));
  }
}

void set_cmode(const char *line) {
  if (circ.rmode != 0) fatal1("Line '%s': Instruction illegal in root mode", line);
  circ.cmode = 1;
}

void set_rmode(const char *line) {
  if (circ.cmode != 0) fatal1("Line '%s': Instruction illegal in circuit mode", line);
  if (circ.rmode == 0) circ.rmode = 1;
}

void check_text_ignored(const char *line, const char *rest) {
  if (!rd_is_empty(rest)) warning2("line '%s': text '%s' ignored.", line, rest);
}

// The token after those an instruction needs, when there is one, is reported as ignored.
static void rd_extra(const char *line, const rd_tokens &t, int needed) {
  if (t.n() > needed) check_text_ignored(line, t.w[needed].c_str());
}

// Common start of a component instruction: circuit mode, no parameter to depend on, and no
// output before it.
static void rd_component_start(const char *line) {
  set_cmode(line);
  lastparam = -1;
  if (outputseen) fatal1("input line '%s':\nSpecify ALL components before any outputs", line);
}

// ---- component instructions -----------------------------------------------------------------

// "r", "c", "c0805", "l": name value node1 node2. `kind` is 'r', 'c' or 'l'; `c0805` marks a
// chip capacitor; the tokens start at line + kwlen.
static void rd_twoterminal(const char *line, int kwlen, char kind, bool c0805) {
  const rd_tokens t = rd_split(line + kwlen);
  double v;
  if (t.n() < 4 || !rd_number(t.w[1], &v, line))
    fatal1("input line '%s':\n expected 'name val node1 node2'", line);
  const char *name = rd_name(line, t.w[0]);
  const char *n1 = rd_name(line, t.w[2]);
  const char *n2 = rd_name(line, t.w[3]);
  // The chip model takes the capacitance's logarithm.
  if (c0805 && !(v > 0)) fatal1("input line '%s':\n c0805 capacitance must be positive", line);
  rd_extra(line, t, 4);
  switch (kind) {
    case 'r': {
      if (circ.nr >= MAXR) fatal1("input line '%s':\ntoo many R's", line);
      checkname(name);
      resistor &r = circ.rlist[circ.nr];
      r = resistor{};
      snprintf(r.name, sizeof r.name, "%s", name);
      r.val = v;
      r.node1 = nodenr2(n1);
      r.node2 = nodenr2(n2);
      circ.nr++;
      circ.ncomp++;
      break;
    }
    case 'c': {
      if (circ.nc >= MAXC) fatal1("input line '%s':\ntoo many C's", line);
      checkname(name);
      capacitor &c = circ.clist[circ.nc];
      c = capacitor{};
      snprintf(c.name, sizeof c.name, "%s", name);
      c.val = v;
      c.node1 = nodenr2(n1);
      c.node2 = nodenr2(n2);
      c.c0805 = c0805 ? 4 : 0;
      circ.nc++;
      circ.ncomp++;
      circ.nfdep++;
      break;
    }
    default: {
      assert(kind == 'l');
      if (circ.nl >= MAXL) fatal1("input line '%s':\ntoo many L's", line);
      checkname(name);
      coil &l = circ.llist[circ.nl];
      l = coil{};
      snprintf(l.name, sizeof l.name, "%s", name);
      l.val = v;
      l.node1 = nodenr2(n1);
      l.node2 = nodenr2(n2);
      circ.nl++;
      circ.ncomp++;
      circ.nfdep++;
      break;
    }
  }
}

static void read_r(const char *line) {
  check_keyword_end(line, 1);
  rd_component_start(line);
  rd_twoterminal(line, 1, 'r', false);
}

static void read_c(const char *line) {
  rd_component_start(line);
  const bool c0805 = strncasecmp(line, "c0805", 5) == 0;
  const int kwlen = c0805 ? 5 : 1;
  check_keyword_end(line, kwlen);
  rd_twoterminal(line, kwlen, 'c', c0805);
}

static void read_l(const char *line) {
  check_keyword_end(line, 1);
  rd_component_start(line);
  rd_twoterminal(line, 1, 'l', false);
}

// Index of the last coil named `name`, -1 when none.
static int rd_find_coil(const char *name) {
  int found = -1;
  for (int i = 0; i < circ.nl; ++i)
    if (!strcasecmp(circ.llist[i].name, name)) found = i;
  return found;
}

static void read_m(const char *line) {
  check_keyword_end(line, 1);
  rd_component_start(line);
  const rd_tokens t = rd_split(line + 1);
  double k;
  if (t.n() < 4 || !rd_number(t.w[1], &k, line))
    fatal1("input line '%s':\n expected 'name value coil1 coil2'", line);
  const char *name = rd_name(line, t.w[0]);
  const char *coil1 = rd_name(line, t.w[2]);
  const char *coil2 = rd_name(line, t.w[3]);
  rd_extra(line, t, 4);
  if (circ.nm >= MAXM) fatal1("input line '%s':\ntoo many M's", line);
  if (k < 0 || k > 1)
    fatal1("line %s:\nmutual inductance coupling factor must be between 0 and 1", line);
  checkname(name);
  mutual &m = circ.mlist[circ.nm];
  m = mutual{};
  snprintf(m.name, sizeof m.name, "%s", name);
  m.value = k;
  const int i1 = rd_find_coil(coil1), i2 = rd_find_coil(coil2);
  if (i1 >= 0 && i1 == i2) fatal1("coils may not be identical in line %s", line);
  if (i1 < 0) fatal2("coil '%s' not found in line '%s'", coil1, line);
  if (i2 < 0) fatal2("coil '%s' not found in line '%s'", coil2, line);
  m.coil1 = i1;
  m.coil2 = i2;
  circ.nm++;
}

static void read_tr(const char *line) {
  check_keyword_end(line, 2);
  rd_component_start(line);
  const rd_tokens t = rd_split(line + 2);
  double v[6];  // len z0 c r g fg
  bool ok = t.n() >= 11;
  for (int i = 0; ok && i < 6; ++i) ok = rd_number(t.w[1 + i], &v[i], line);
  if (!ok)
    fatal1("input line '%s':\n expected     'name len z0 c r g fg node1 node2 node3 node4'", line);
  const char *name = rd_name(line, t.w[0]);
  for (int i = 7; i < 11; ++i) rd_name(line, t.w[i]);
  rd_extra(line, t, 11);
  const double len = v[0], z0 = v[1], c = v[2], r = v[3], g = v[4], fg = v[5];
  const double eps = in.eqsmall;
  if (circ.ntr >= MAXTR) fatal1("input line '%s':\ntoo many TR's", line);
  if (len < 0) fatal1("line %s:\n 'len' must be nonnegative", line);
  if (z0 < eps) fatal1("line %s:\n 'z0' must be positive", line);
  if (c < eps) fatal1("line %s:\n 'c' must be positive", line);
  if (r < 0) fatal1("line %s:\n 'r' must be nonnegative", line);
  if (g < 0) fatal1("line %s:\n 'g' must be nonnegative", line);
  if (fg < 0) fatal1("line %s:\n 'fg' must be nonnegative", line);
  checkname(name);
  tline &tr = circ.trlist[circ.ntr];
  tr = tline{};
  snprintf(tr.name, sizeof tr.name, "%s", name);
  tr.lossy = r >= eps || g >= eps;
  tr.len = len;
  tr.z0 = z0;
  tr.c = c;
  tr.fg = fg;
  tr.r = tr.lossy ? r : 0;
  tr.g = tr.lossy ? g : 0;
  for (int i = 0; i < 4; ++i) tr.node[i] = nodenr2(t.w[7 + i].c_str());
  circ.ntr++;
  circ.ncomp += 2;
  circ.nfdep += 2;
}

static void read_op(const char *line) {
  check_keyword_end(line, 2);
  rd_component_start(line);
  const rd_tokens t = rd_split(line + 2);
  if (t.n() < 5) {
    const int nread = t.n();
    fprintf(stderr, "nstring=%d nread=%d\n", nread, 0);
    static const char *const labels[4] = {"name", "type", "np", "nm"};
    for (int i = 0; i < nread; ++i) fprintf(stderr, "%s=|%s|\n", labels[i], t.w[i].c_str());
    fatal1("input line '%s':\n expected 'op name type node+ node- nodeout'", line);
  }
  for (int i = 0; i < 5; ++i) rd_name(line, t.w[i]);
  // The op-amp's current is the variable of its output node's equation: ground has none.
  if (is_gnd(t.w[4].c_str()))
    fatal1("input line '%s':\n the output of an op-amp cannot be 'gnd'", line);
  if (circ.nop >= MAXOP) fatal1("input line '%s':\n too many OP's", line);
  checkname(t.w[0].c_str());
  opampentry &op = circ.oplist[circ.nop];
  op = opampentry{};
  snprintf(op.name, sizeof op.name, "%s", t.w[0].c_str());
  snprintf(op.type, sizeof op.type, "%s", t.w[1].c_str());
  op.nodep = nodenr2(t.w[2].c_str());
  op.nodem = nodenr2(t.w[3].c_str());
  op.nodeo = nodenr2(t.w[4].c_str());
  oplib_read_model(&op);
  const char *rest = line + 2 + t.end[4];
  while (is_blank(*rest)) ++rest;
  if (strchr(rest, '='))
    read_op_override(rest, &op);
  else if (*rest)
    warning2("line '%s' : '%s' ignored", line, rest);
  circ.nop++;
  circ.ncomp++;
  circ.nfdep++;
}

// ---- inputs ---------------------------------------------------------------------------------

// Common start of an input instruction.
static void rd_input_start(const char *line, int kwlen) {
  check_keyword_end(line, kwlen);
  set_cmode(line);
  lastparam = -1;
  if (outputseen) fatal1("input line '%s':\nSpecify inputs before any outputs", line);
}

// Common end of an input instruction: one input per run, never at ground; impedance or 50 Ohm.
static void rd_input_set(const char *line, const char *node, bool hasimp, double imp) {
  if (circ.uinput != -2 || circ.iinput != -2) fatal1("input line '%s':\nmore than one input", line);
  // The source is fed into the input node's equation: ground has none.
  if (is_gnd(node)) fatal1("input line '%s':\n the input node cannot be 'gnd'", line);
  circ.impedance = hasimp ? imp : 50;
  circ.impdefault = hasimp ? 0 : 1;
}

static void read_uinput(const char *line) {
  rd_input_start(line, 6);
  const rd_tokens t = rd_split(line + 6);
  const int n = t.n();
  double imp = 0;
  int used;            // tokens of the form taken
  bool floating, hasimp;
  if (n >= 3 && rd_number(t.w[2], &imp, line)) {
    used = 3, floating = true, hasimp = true;
  } else if (n >= 2 && rd_number(t.w[1], &imp, line)) {
    used = 2, floating = false, hasimp = true;
  } else if (n >= 2) {
    used = 2, floating = true, hasimp = false;
  } else if (n >= 1) {
    used = 1, floating = false, hasimp = false;
  } else {
    fatal1("input line '%s':\n expected 'node [node2] [impedance]'", line);
  }
  const char *node = rd_name(line, t.w[0]);
  const char *node2 = floating ? rd_name(line, t.w[1]) : nullptr;
  rd_extra(line, t, used);
  rd_input_set(line, node, hasimp, imp);
  circ.uinput = circ.inode = nodenr2(node);
  circ.inode2 = floating ? nodenr2(node2) : -1;
}

static void read_iinput(const char *line) {
  rd_input_start(line, 6);
  const rd_tokens t = rd_split(line + 6);
  const int n = t.n();
  double imp = 0;
  int used;
  bool hasimp;
  if (n >= 2 && rd_number(t.w[1], &imp, line)) {
    used = 2, hasimp = true;
  } else if (n >= 1) {
    used = 1, hasimp = false;
  } else {
    fatal1("input line '%s':\n expected 'node [impedance]'", line);
  }
  const char *node = rd_name(line, t.w[0]);
  rd_extra(line, t, used);
  rd_input_set(line, node, hasimp, imp);
  circ.iinput = circ.inode = nodenr2(node);
  circ.inode2 = -1;
}

// ---- outputs --------------------------------------------------------------------------------

void read_otypes(const char *text, int *notype, int *otype) {
  static const struct {
    const char *word;
    int code;
  } words[] = {{"db", OT_DB},       {"re", OT_RE},       {"im", OT_IM},
               {"deg+", OT_DEGPOS}, {"deg-", OT_DEGNEG}, {"deg", OT_DEG},
               {"abs", OT_ABS},     {"gdel", OT_GDEL},   {"pdel", OT_PDEL}};
  lastparam = -1;
  std::string copy = text;
  char *save = nullptr;
  int n = 0;
  for (char *w = strtok_r(copy.data(), ": \t\n", &save); w; w = strtok_r(nullptr, ": \t\n", &save)) {
    int code = 0;
    for (const auto &k : words)
      if (!strcasecmp(w, k.word)) {
        code = k.code;
        break;
      }
    if (!code)
      fatal1("'db', 're', 'im', 'abs', 'deg', 'deg+', 'deg-', 'gdel' or 'pdel' expected, '%s' found.",
             w);
    if (n >= MAXOTYPE) fatal1("too many output types in '%s' (at most 5)", text);
    otype[n++] = code;
  }
  if (n == 0) {
    otype[n++] = OT_DB;
    otype[n++] = OT_DEG;
  }
  *notype = n;
}

// An output descriptor with `index` and the types of `types`.
static outdesc rd_outdesc(int index, const char *types) {
  outdesc od{};
  od.index = index;
  read_otypes(types, &od.notype, od.otype);
  return od;
}

// The items of an output line after its keyword, split at blanks, tabs and newlines; more than
// `max` items are fatal before the first beyond is handled.
static void rd_items(const char *line, int kwlen, int max, void (*one)(const char *, const char *)) {
  std::string copy = line + kwlen;
  char *save = nullptr;
  int n = 0;
  for (char *item = strtok_r(copy.data(), " \t\n", &save); item;
       item = strtok_r(nullptr, " \t\n", &save)) {
    if (n++ >= max) fatal1("too many items in line '%s'", line);
    one(line, item);
  }
}

// The items of a list: the words of `text` split at blanks, tabs and newlines, of any length.
static std::vector<std::string> rd_list(const char *text) {
  std::vector<std::string> items;
  std::string copy = text;
  char *save = nullptr;
  for (char *w = strtok_r(copy.data(), " \t\n", &save); w; w = strtok_r(nullptr, " \t\n", &save))
    items.emplace_back(w);
  return items;
}

// The name part of an output item: the text before its first colon.
static std::string rd_namepart(const char *item) { return std::string(item, strcspn(item, ":")); }

// Common start of an output instruction, after its keyword-end test.
static void rd_output_start(const char *line) {
  set_cmode(line);
  lastparam = -1;
  outputseen = 1;
}

static void read_uoutput_one(const char *line, const char *item) {
  const std::string name = rd_namepart(item);
  const char *types = item + name.size();
  if (!strcasecmp(name.c_str(), "all")) {
    const outdesc od = rd_outdesc(0, types);
    for (int n = 0; n < circ.nnode; ++n) {
      circ.uout[n] = od;
      circ.uout[n].index = n;
    }
    circ.nuout = circ.nnode;
    return;
  }
  if (!strcasecmp(name.c_str(), "allop")) {
    const outdesc od = rd_outdesc(0, types);
    for (int i = 0; i < circ.nop; ++i) {
      circ.uout[i] = od;
      circ.uout[i].index = circ.oplist[i].nodeo;
    }
    circ.nuout = circ.nop;
    return;
  }
  const int node = nodenr(name.c_str());
  if (node < 0) {
    warning1("uoutput: node '%s' not found", name.c_str());
    return;
  }
  const outdesc od = rd_outdesc(node, types);
  for (int j = 0; j < circ.nuout; ++j) {
    if (circ.uout[j].index == node) {
      circ.uout[j] = od;
      warning1("WARNING: 'uoutput' for %s already set", name.c_str());
      return;
    }
  }
  if (circ.nuout >= MAXNODE) fatal1("input line '%s':\ntoo many voltage outputs", line);
  circ.uout[circ.nuout++] = od;
}

static void read_uoutput(const char *line) {
  check_keyword_end(line, 7);
  rd_output_start(line);
  rd_items(line, 7, MAXNODE, read_uoutput_one);
}

static void read_ioutput_one(const char *line, const char *item) {
  const std::string name = rd_namepart(item);
  const char *types = item + name.size();
  if (!strcasecmp(name.c_str(), "allop")) {
    const outdesc od = rd_outdesc(0, types);
    for (int i = 0; i < circ.nop; ++i) {
      circ.iout[i] = od;
      circ.iout[i].index = circ.nc + circ.nl + 2 * circ.ntr + i;
    }
    circ.niout = circ.nop;
    return;
  }
  if (!strcasecmp(name.c_str(), "all")) {
    const outdesc od = rd_outdesc(0, types);
    for (int u = 0; u < circ.ncomp; ++u) {
      circ.iout[u] = od;
      circ.iout[u].index = u;
    }
    circ.niout = circ.ncomp;
    return;
  }
  if (!strcasecmp(name.c_str(), "iin")) {
    const outdesc od = rd_outdesc(circ.ncomp + circ.nnode, types);
    if (circ.niout >= MAXCOMP) fatal("read_ioutput_one: circ.niout>=MAXCOMP");
    circ.iout[circ.niout++] = od;
    return;
  }
  const int u = compnr2(name.c_str());
  if (u < 0) fatal1("Token '%s' in 'ioutput' unrecognized (component expected)", item);
  const outdesc od = rd_outdesc(u, types);
  for (int j = 0; j < circ.niout; ++j) {
    if (circ.iout[j].index == u) {
      circ.iout[j] = od;
      warning1("WARNING: 'ioutput' for %s already set", name.c_str());
      return;
    }
  }
  if (circ.niout >= MAXCOMP + 1) fatal1("input line '%s':\ntoo many current outputs", line);
  circ.iout[circ.niout++] = od;
}

static void read_ioutput(const char *line) {
  check_keyword_end(line, 7);
  rd_output_start(line);
  rd_items(line, 7, MAXCOMP, read_ioutput_one);
}

static void read_zin(const char *line) {
  check_keyword_end(line, 3);
  set_cmode(line);
  circ.zin = rd_outdesc(1, line + 3);
}

// opdiff (stab = false) or opstab item: op-amp names, "all", "allop".
static void rd_opout_one(const char *item, bool stab) {
  const char *word = stab ? "opstab" : "opdiff";
  int &count = stab ? circ.nopstab : circ.nopdiff;
  const std::string name = rd_namepart(item);
  const char *types = item + name.size();
  if (!strcasecmp(name.c_str(), "allop") || !strcasecmp(name.c_str(), "all")) {
    const outdesc od = rd_outdesc(1, types);
    for (int i = 0; i < circ.nop; ++i) (stab ? circ.oplist[i].opstab : circ.oplist[i].opdiff) = od;
    count = circ.nop;
    return;
  }
  const int cn = compnr(name.c_str());
  const int k = cn - (circ.nc + circ.nl + 2 * circ.ntr);
  if (cn < 0 || k < 0 || k >= circ.nop)
    fatal2("Token '%s' in '%s' unrecognized (op-amp name expected)", item, word);
  opampentry &op = circ.oplist[k];
  outdesc &od = stab ? op.opstab : op.opdiff;
  const bool was_set = od.index != 0;
  od = rd_outdesc(1, types);
  if (was_set)
    warning2("WARNING: '%s' for %s already set", word, op.name);
  else
    count++;
}

static void read_opdiff_one(const char *, const char *item) { rd_opout_one(item, false); }
static void read_opstab_one(const char *, const char *item) { rd_opout_one(item, true); }

static void read_opdiff(const char *line) {
  check_keyword_end(line, 6);
  rd_output_start(line);
  rd_items(line, 6, MAXOP - 1, read_opdiff_one);
}

static void read_opstab(const char *line) {
  check_keyword_end(line, 6);
  warning("'opstab' is obsolete. Please try 'margin' instead.");
  rd_output_start(line);
  rd_items(line, 6, MAXOP, read_opstab_one);
  if (circ.nopstab == 0 || rd_split(line + 6).n() == 0) warning1("nothing set in '%s'", line);
}

static void read_maxinput(const char *line) {
  check_keyword_end(line, 8);
  if (circ.maxinput) fatal1("line '%s':\nmaxinput/maxsignal already set.", line);
  circ.maxinput = 1;
  set_cmode(line);
  outputseen = 1;
  rd_extra(line, rd_split(line + 8), 0);
}

static void read_maxsignal(const char *line) {
  check_keyword_end(line, 9);
  if (circ.maxinput) fatal1("line '%s':\nmaxinput/maxsignal already set.", line);
  set_cmode(line);
  outputseen = 1;
  const rd_tokens t = rd_split(line + 9);
  const std::string name = t.n() > 0 ? t.w[0] : "";
  rd_extra(line, t, 1);
  int k;
  // The largest signal at ground is always zero: the limit would divide by it.
  if (is_gnd(name.c_str())) fatal1("input line '%s':\n 'maxsignal' at 'gnd' is not possible", line);
  if ((k = nodenr(name.c_str())) != -2) {
    circ.maxinput = 2;
    circ.maxindex = k;
  } else if (!name.empty() && (k = compnr2(name.c_str())) != -1) {
    circ.maxinput = 3;
    circ.maxindex = k;
  } else {
    fatal2("input line '%s':\n nodename/compname expected instead of '%s'\n", line, name.c_str());
  }
}

// ---- frequency axis and terminals -----------------------------------------------------------

static void read_freq(const char *line) {
  check_keyword_end(line, 4);
  lastparam = -1;
  if (circ.fsteps != -1 || circ.ftype != -1 || circ.fsource != 0)
    warning1("input line '%s': Frequency already defined", line);
  const char *p = line + 4;
  std::string type, smin, smax, extra;
  int steps = 0;
  double fmin = 0, fmax = 0;
  const bool ok = rd_scan_word(p, 3, &type) && rd_scan_word(p, TOKENLEN, &smin) &&
                  rd_scan_word(p, TOKENLEN, &smax) && rd_scan_int(p, &steps) &&
                  rd_number(smin, &fmin, line) && rd_number(smax, &fmax, line);
  if (!ok) fatal1("input line '%s':\n expected 'freq lin/log fmin fmax fsteps'\n", line);
  if (rd_scan_word(p, TOKENLEN, &extra)) check_text_ignored(line, extra.c_str());
  if (!strcasecmp(type.c_str(), "lin"))
    circ.ftype = 1;
  else if (!strcasecmp(type.c_str(), "log"))
    circ.ftype = 2;
  else if (circ.ftype == -1)
    fatal1("input line '%s':\n expected 'freq lin/log fmin fmax steps'\n", line);
  if (steps < 0) fatal1("input line '%s':\n expected steps<0 illegal'\n", line);
  if (circ.ftype == 2) {
    if (fmin < 0 || fmax < 0)
      fatal1("input line '%s':\n Negative frequency illegal with log scale'\n", line);
    // ln 0 gives no axis point at all.
    if (fmin == 0 || fmax == 0)
      fatal1("input line '%s':\n Frequency 0 illegal with log scale\n", line);
  }
  circ.fmin = fmin;
  circ.fmax = fmax;
  circ.fsteps = steps;
  circ.fsource = 1;
}

static void read_gnuterm(const char *line) {
  check_keyword_end(line, 7);
  const rd_tokens t = rd_split(line + 7);
  const int n = t.n() < 3 ? t.n() : 3;
  if (n == 0) fatal1("input line '%s':\n expected 'terminal [filename]'", line);
  const char *name = rd_name(line, t.w[0]);
  int idx = -1;
  for (int i = 0; i < in.ngnuterm && idx < 0; ++i)
    if (!strcasecmp(in.gnuterm[i].name, name)) idx = i;
  if (idx < 0) {
    warning2("Line '%s':\nGNUPLOT Terminal '%s' not found in kex.ini", line, name);
    return;
  }
  const gnutermdef &term = in.gnuterm[idx];
  if (!term.file && n >= 2) check_text_ignored(line, t.w[1].c_str());
  if (n >= 3) check_text_ignored(line, t.w[2].c_str());
  if (circ.ngnuterm >= MAXGNUTERM)
    fatal1("input line '%s':\n too many gnuplot terminals (at most 10)", line);
  assert(circ.basename);
  const int k = circ.ngnuterm;
  const char *suffix = term.suffix ? term.suffix : "";
  circ.gnutermidx[k] = idx;
  circ.gnutermfile[k] = nullptr;
  if (term.file)
    circ.gnutermfile[k] = n == 2 ? pool_strdup(t.w[1].c_str())
                                 : pool_strdup(strformat("%s.%s", circ.basename, suffix).c_str());
  circ.gnutermfile2[k] = pool_strdup(strformat("%s@.%s", circ.basename, suffix).c_str());
  circ.ngnuterm++;
}

// ---- noise, phase-margin and sensitivity instructions ---------------------------------------

// Op-amp noise sources named by the letters after a colon: bit 0 the voltage noise ("u", "U"),
// bit 1 the current noise at the + input ("+"), bit 2 at the - input ("-"). Any other letter
// warns and is skipped.
static int rd_noise_letters(const char *letters) {
  int mask = 0;
  for (const char *c = letters; *c; ++c) {
    if (*c == 'u' || *c == 'U')
      mask |= 1;
    else if (*c == '+')
      mask |= 2;
    else if (*c == '-')
      mask |= 4;
    else
      warning1("OP Noise specification 'u', '+' or '-' expected, '%s' found.", c);
  }
  return mask;
}

// Marks noise sources: the "noisy" mark, and with `column` the "noise" mark (own column) too.
static void rd_mark_resistor(resistor &r, bool column) {
  r.noisy = 1;
  if (column) r.noise = 1;
}

static void rd_mark_opamp(opampentry &op, int mask, bool column) {
  for (int k = 0; k < 3; ++k) {
    if (!(mask & (1 << k))) continue;
    op.noisy[k] = 1;
    if (column) op.noise[k] = 1;
  }
}

// The op-amp sources of a token's tail after a name or "all"/"allop": all three when it is
// empty, the letters' sources after a colon; -1 when the tail is anything else.
static int rd_noise_tail(const char *tail) {
  if (!*tail) return 7;
  if (*tail == ':') return rd_noise_letters(tail + 1);
  return -1;
}

// One noise-source token of "noise" or "inputnoise" (column = true: the sources get columns,
// "sum" asks for the sum column) or of "noisy" (column = false).
static void rd_noise_source(const char *tok, bool column) {
  if (column && !strcasecmp(tok, "sum")) {
    circ.noisesum = 1;
    return;
  }
  if (!strncasecmp(tok, "allop", 5)) {
    const int mask = rd_noise_tail(tok + 5);
    if (mask >= 0) {
      for (int i = 0; i < circ.nop; ++i) rd_mark_opamp(circ.oplist[i], mask, column);
      return;
    }
  }
  if (!strcasecmp(tok, "allr")) {
    for (int i = 0; i < circ.nr; ++i) rd_mark_resistor(circ.rlist[i], column);
    return;
  }
  if (!strncasecmp(tok, "all", 3)) {
    const int mask = rd_noise_tail(tok + 3);
    if (mask >= 0) {
      for (int i = 0; i < circ.nr; ++i) rd_mark_resistor(circ.rlist[i], column);
      for (int i = 0; i < circ.nop; ++i) rd_mark_opamp(circ.oplist[i], mask, column);
      return;
    }
  }
  // Names: a resistor by its whole name, an op-amp by its name with an optional colon and letters.
  bool found = false;
  for (int i = 0; i < circ.nr; ++i) {
    if (strcasecmp(circ.rlist[i].name, tok)) continue;
    rd_mark_resistor(circ.rlist[i], column);
    found = true;
  }
  for (int i = 0; i < circ.nop; ++i) {
    opampentry &op = circ.oplist[i];
    const size_t len = strlen(op.name);
    if (strncasecmp(op.name, tok, len)) continue;
    const int mask = rd_noise_tail(tok + len);
    if (mask < 0) continue;
    rd_mark_opamp(op, mask, column);
    found = true;
  }
  if (!found) warning1("noise source expected, '%s' ignored", tok);
}

static void read_noise_one(const char *tok) { rd_noise_source(tok, true); }
static void read_noisy_one(const char *tok) { rd_noise_source(tok, false); }

// The noise point of a "noise", "inputnoise", "minnoise" or "mininputnoise" line: a node other
// than ground (which has no variable) or a component current; `what` names the request in the
// refusal of ground.
static void rd_noise_point(const char *line, const char *point, const char *what) {
  if (circ.noisemode != 0) fatal1("input line '%s':\n noisenode/noisecomp already set.", line);
  if (is_gnd(point)) fatal2("input line '%s':\n %s at 'gnd' is not possible", line, what);
  const int node = nodenr(point);
  if (node != -2) {
    circ.noisenode = node;
    circ.noisemode = 1;
    return;
  }
  circ.noisenode = -2;
  const int k = compnr2(point);
  if (k < 0) fatal2("input line '%s':\n nodename/compname expected instead of '%s'\n", line, point);
  circ.noisecomp = k;
  circ.noisemode = 2;
}

// "noise" (kwlen 5) and "inputnoise" (kwlen 10, noise referred to the input): the noise point,
// then the sources. The point must be a node other than ground (which has no variable) or a
// component current; a line without a source is refused like one without a point.
static void rd_noise_line(const char *line, int kwlen, bool input) {
  check_keyword_end(line, kwlen);
  if (input) circ.inputnoise = 1;
  set_cmode(line);
  outputseen = 1;
  lastparam = -1;
  const std::vector<std::string> t = rd_list(line + kwlen);
  if (t.empty()) fatal1("input line '%s':\n nodename/compname and noise sources expected", line);
  rd_noise_point(line, t[0].c_str(), "noise");
  if (t.size() == 1) fatal1("input line '%s':\n noise source expected", line);
  for (size_t i = 1; i < t.size(); ++i) read_noise_one(t[i].c_str());
}

static void read_noise(const char *line) { rd_noise_line(line, 5, false); }
static void read_inputnoise(const char *line) { rd_noise_line(line, 10, true); }

static void read_noisy(const char *line) {
  check_keyword_end(line, 5);
  set_cmode(line);
  outputseen = 1;
  lastparam = -1;
  const std::vector<std::string> t = rd_list(line + 5);
  if (t.empty()) fatal1("input line '%s':\n noise source expected", line);
  for (const std::string &tok : t) read_noisy_one(tok.c_str());
}

// One item of "margin": "all"/"allop", "plot" or an op-amp's name.
static void read_margin_one(const char *, const char *item) {
  if (!strcasecmp(item, "allop") || !strcasecmp(item, "all")) {
    if (circ.nmargin > 0) warning1("'margin' already set for some op-amp. ('margin %s')", item);
    for (int i = 0; i < circ.nop; ++i) circ.imargin[i] = i;
    circ.nmargin = circ.nop;
    return;
  }
  if (!strcasecmp(item, "plot")) {
    circ.margplot = 1;
    return;
  }
  const int cn = compnr(item);
  const int k = cn - (circ.nc + circ.nl + 2 * circ.ntr);
  if (cn < 0 || k < 0 || k >= circ.nop)
    fatal1("Token '%s' in 'margin' unrecognized (op-amp name expected)", item);
  for (int j = 0; j < circ.nmargin; ++j) {
    if (circ.imargin[j] == k) {
      warning1("WARNING: 'margin' for %s already set", circ.oplist[k].name);
      return;
    }
  }
  circ.imargin[circ.nmargin++] = k;
}

static void read_margin(const char *line) {
  check_keyword_end(line, 6);
  set_cmode(line);
  lastparam = -1;
  outputseen = 1;
  rd_items(line, 6, MAXOP, read_margin_one);
  if (circ.nmargin == 0 || rd_split(line + 6).n() == 0) warning1("nothing set in '%s'", line);
}

// One option of "sens": "allop", "sameop" or a sorting order.
static void read_sens_one(const char *line, const char *item) {
  static const char *const orders[] = {"abs", "absmax", "rel", "relmax", "real"};
  if (!strcasecmp(item, "allop")) {
    if (circ.sensallop) warning1("line '%s': 'allop' already set", line);
    circ.sensallop = 1;
    return;
  }
  if (!strcasecmp(item, "sameop")) {
    if (circ.senssameop) warning1("line '%s': 'sameop' already set", line);
    circ.senssameop = 1;
    return;
  }
  for (int k = 0; k < 5; ++k) {
    if (strcasecmp(item, orders[k])) continue;
    if (circ.senssort) warning1("line '%s': sorting order already set", line);
    circ.senssort = k + 1;
    return;
  }
  warning2("line '%s': text '%s' ignored", line, item);
}

static void read_sens(const char *line) {
  check_keyword_end(line, 4);
  if (circ.fit) fatal("'fit' and 'sens' not allowed together.");
  if (circ.nsens) warning1("line '%s': 'sens' already set", line);
  circ.nsens = 1;
  lastparam = -1;
  outputseen = 1;
  rd_items(line, 4, 3, read_sens_one);
  if (!circ.senssort) {
    warning1("line '%s': sorting order missing, set to 'abs'", line);
    circ.senssort = 1;
  }
}

// ---- fit parameter targets ------------------------------------------------------------------

// The value whose name equals `key` (without regard to case); null when none does.
struct rd_keyvalue {
  const char *name;
  double *v;
};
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
    if (pz.d == 1) fatal2("real %s '%s' has no 'Q'", word, text);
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
    if (pz.d == 1) {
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

// ---- fit instructions -------------------------------------------------------------------------

// The target of a parameter or dependent line in the run's mode; `text` may be rewritten.
static double *rd_target(std::string &text, int *ismutual) {
  *ismutual = 0;
  if (circ.cmode == 1) return cmodepar(text.c_str(), ismutual);
  return rmodepar(text);
}

static void read_param(const char *line) {
  // 1., 2.
  check_keyword_end(line, 5);
  outputseen = 1;
  const rd_tokens t = rd_split(line + 5);
  double min, max;
  if (t.n() < 3 || !rd_number(t.w[1], &min, line) || !rd_number(t.w[2], &max, line))
    fatal1("input line '%s':\n expected 'name min max'", line);
  std::string text = rd_name(line, t.w[0]);
  // 3.-5.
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
  // 6.-8.
  if (kx.nparam >= MAXPARAM) fatal1("input line '%s':\ntoo many parameters", line);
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
  // 9.
  double &v = *pa.target;
  if (v < min || v > max) {
    v = v < min ? min : max;
    warning2("Parameter %s was out of bounds, now set to %s", pa.name, numform4(v));
  }
  // 10., 11.
  if (lin)
    pa.alpha = 1.57 / (in.punish_beta * (max - min));
  else if (max / min <= 2)
    pa.alpha = 1.57 / (in.punish_beta * (max / min - 1));
  else
    pa.alpha = 1.57 / in.punish_beta;
  pa.tmax = lin ? max : std::log(max);
  pa.tmin = lin ? min : std::log(min);
  // 12., 13.
  if (is_param_target(pa.target)) fatal2("Line '%s':\nparameter %s already in use", line, pa.name);
  lastparam = kx.nparam++;
}

// "sparam" (kind DEP_SAME), "pparam" (DEP_PROP), "rparam" (DEP_REVPROP): a value tied to the
// parameter of the line before.
static void rd_dependent(const char *line, int kind) {
  check_keyword_end(line, 6);
  outputseen = 1;
  if (lastparam == -1) fatal("specify dependent parameter immediately after primary parameter");
  fitparam &pa = kx.param[lastparam];
  // 1.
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
  // 2., 3.
  if (pa.ndep >= MAXDEP) fatal1("Too many dependent parameters in line '%s'", line);
  int ismutual;
  double *target = rd_target(text, &ismutual);
  if (!target) fatal1("parameter not found: '%s'", text.c_str());
  if (is_param_target(target)) fatal2("Line '%s':\nparameter %s already in use", line, text.c_str());
  // A factor on a primary value of 0, or the inverse of a linear parameter that may pass 0,
  // would put an infinite value into the model.
  const double p = *pa.target;
  if (kind != DEP_SAME && p == 0)
    fatal2("input line '%s':\n the value of parameter '%s' is 0: no dependent can follow it", line,
           pa.name);
  if (kind == DEP_REVPROP && pa.lin && pa.min <= 0 && pa.max >= 0)
    fatal2("input line '%s':\n the range of linear parameter '%s' includes 0: 'rparam' would divide by 0",
           line, pa.name);
  // 4.
  const double old = *target;
  if (kind == DEP_SAME) {
    *target = p;
  } else if (hasfactor) {
    *target = kind == DEP_PROP ? k * p : k / p;
  } else {
    k = kind == DEP_PROP ? old / p : old * p;
    warning2("Factor for parameter %s set to %s", text.c_str(), numform(k));
  }
  if (kind == DEP_SAME || hasfactor) {
    const double ratio = old / *target;
    if (!(ratio >= 1 - in.dep_same_eps && ratio <= 1 + in.dep_same_eps))
      warning1("parameter %s changed from %g to %g according to %s", text.c_str(), old, *target,
               pa.name);
  }
  // 5.
  const int j = pa.ndep++;
  pa.depname[j] = pool_strdup(text.c_str());
  pa.deptarget[j] = target;
  pa.deptype[j] = kind;
  pa.depfactor[j] = kind == DEP_SAME ? 0 : k;
}

static void read_sparam(const char *line) { rd_dependent(line, DEP_SAME); }
static void read_pparam(const char *line) { rd_dependent(line, DEP_PROP); }
static void read_rparam(const char *line) { rd_dependent(line, DEP_REVPROP); }

// 1-based position of `word` (compared without regard to case) in list[0 .. n-1]; 0 when absent.
static int rd_word_code(const std::string &word, const char *const *list, int n) {
  for (int i = 0; i < n; ++i)
    if (!strcasecmp(word.c_str(), list[i])) return i + 1;
  return 0;
}

// The weighting word of a "fit" or "vfit" line into kx.fileweight.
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
  FILE *fp = fopen(file.c_str(), "r");
  if (!fp) fatal1("cannot open file '%s'", file.c_str());
  snprintf(kx.datafile, sizeof kx.datafile, "%s", file.c_str());
  read_data(fp);
  fclose(fp);
}

static void read_fit(const char *line) {
  // 1.
  check_keyword_end(line, 3);
  if (circ.nsens) fatal("'fit' and 'sens' not allowed together.");
  lastparam = -1;
  outputseen = 1;
  if (circ.fit) fatal("only one 'fit' line allowed");
  circ.fit = 1;
  // 2., 3.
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
  // 4., 5.
  static const char *const types[] = {"reim", "dbdeg", "absdeg", "db", "abs"};
  kx.filetype = rd_word_code(type, types, 5);
  if (!kx.filetype)
    fatal2("input line '%s':\n expected 'reim|dbdeg|absdeg|db|abs', found '%s'", line, type.c_str());
  rd_weighting(line, weighting);
  // 6.
  rd_datafile(line, file);
}

// Refuses a constraint line after the data were read.
static void rd_before_fit(const char *kw) {
  if (kx.ndata != 0 || circ.fit) fatal1("Please put '%s' BEFORE 'fit'.", kw);
}

// "mininput" (minsignal = false) and "minsignal": the input-limit constraint.
static void rd_mininput(const char *line, bool minsignal) {
  // 1., 2.
  const int kwlen = minsignal ? 9 : 8;
  check_keyword_end(line, kwlen);
  set_cmode(line);
  outputseen = 1;
  rd_before_fit(minsignal ? "minsignal" : "mininput");
  if (kx.mininput) fatal1("line '%s': mininput/minsignal already set", line);
  // 3., 4.
  const rd_tokens t = rd_split(line + kwlen);
  const int first = minsignal ? 1 : 0;
  const char *msg = minsignal ? "input line '%s':\n expected 'nodename/compname fmin fmax value'"
                              : "input line '%s':\n expected 'fmin fmax value'";
  double v[3];
  if (t.n() < first + 3) fatal1(msg, line);
  for (int i = 0; i < 3; ++i)
    if (!rd_number(t.w[first + i], &v[i], line)) fatal1(msg, line);
  int kind = 1, idx = 0;
  if (minsignal) {
    const char *name = t.w[0].c_str();
    // The largest signal at ground is always zero: the limit would divide by it.
    if (is_gnd(name)) fatal1("input line '%s':\n 'minsignal' at 'gnd' is not possible", line);
    if ((idx = nodenr(name)) != -2)
      kind = 2;
    else if ((idx = compnr2(name)) != -1)
      kind = 3;
    else
      fatal1(msg, line);
  }
  rd_extra(line, t, first + 3);
  // 5.-7.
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

static void read_mininput(const char *line) { rd_mininput(line, false); }
static void read_minsignal(const char *line) { rd_mininput(line, true); }

// "minnoise" (input = false) and "mininputnoise": the noise target and the run's noise point.
static void rd_minnoise(const char *line, bool input) {
  // 1., 2.
  const int kwlen = input ? 13 : 8;
  const char *kw = input ? "mininputnoise" : "minnoise";
  check_keyword_end(line, kwlen);
  set_cmode(line);
  if (!input) rd_before_fit(kw);
  if (kx.minnoise) fatal1("line '%s': minnoise already set", line);
  if (input) rd_before_fit(kw);
  // 3.
  const rd_tokens t = rd_split(line + kwlen);
  double v[3];
  if (t.n() < 4) fatal1("input line '%s':\n expected 'node|comp fmin fmax value'", line);
  for (int i = 0; i < 3; ++i)
    if (!rd_number(t.w[1 + i], &v[i], line))
      fatal1("input line '%s':\n expected 'node|comp fmin fmax value'", line);
  rd_extra(line, t, 4);
  // 4. the noise point, as the first token of a "noise" line; ground has no variable
  rd_noise_point(line, t.w[0].c_str(), strformat("'%s'", kw).c_str());
  // 5.-7.
  const double fmin = v[0], fmax = v[1], value = v[2];
  if (fmax < fmin) warning1("line '%s': fmin > fmax -> disabling minnoise", line);
  if (value <= 0 || value > 0.001) warning2("line '%s': funny value %s", line, t.w[3].c_str());
  kx.minnoisef1 = fmin;
  kx.minnoisef2 = fmax;
  kx.minnoiseval = value;
  kx.minnoise = 1;
  if (input) kx.mininputnoise = 1;
}

static void read_minnoise(const char *line) { rd_minnoise(line, false); }
static void read_mininputnoise(const char *line) { rd_minnoise(line, true); }

static void read_minmargin_one(const char *, const char *item) {
  // 1.
  if (!strcasecmp(item, "allop") || !strcasecmp(item, "all")) {
    if (kx.nminmargin > 0) warning1("'minmargin' already set for some op-amp. ('minmargin %s')", item);
    for (int i = 0; i < circ.nop; ++i) kx.iminmargin[i] = i;
    kx.nminmargin = circ.nop;
    return;
  }
  // 2.
  char *end;
  const double deg = strtod(item, &end);
  if (end != item) {
    kx.minmargin = deg;
    if (deg < 10 || deg > 90)
      warning1("'%s' in 'minmargin' was read as value in degrees but seems strange", item);
    return;
  }
  // 3.
  if (!strcasecmp(item, "mult")) {
    kx.minmarginmult = 1;
    return;
  }
  if (!strcasecmp(item, "nomult")) {
    kx.minmarginmult = 0;
    return;
  }
  // 4. an op-amp name, also when another component has the same name
  int k = 0;
  while (k < circ.nop && strcasecmp(circ.oplist[k].name, item)) ++k;
  if (k == circ.nop) fatal1("Token '%s' in 'minmargin' unrecognized (op-amp name expected)", item);
  for (int i = 0; i < kx.nminmargin; ++i) {
    if (kx.iminmargin[i] == k) {
      warning1("WARNING: 'minmargin' for %s already set", item);
      return;
    }
  }
  kx.iminmargin[kx.nminmargin++] = k;
}

static void read_minmargin(const char *line) {
  check_keyword_end(line, 9);
  set_cmode(line);
  rd_before_fit("minmargin");
  lastparam = -1;
  outputseen = 1;
  rd_items(line, 9, MAXOP, read_minmargin_one);
  const bool noitem = rd_split(line + 9).n() == 0;
  if (noitem || kx.nminmargin == 0) {
    warning1("nothing set in '%s'", line);
    warning(noitem ? "expected minmargin opname...|all|allop value [mult|nomult]"
                   : "expected minmargin [opname...|all|allop] [value] [mult|nomult]");
    warning("  'nomult' (default) = punish multiple UGF, 'mult' = allow (don't care)");
  }
}

// ---- instructions of the pole-zero model, the filter tools and the fit's outputs ----------------

// The file name of "rewrite" or "eagle" (keyword of n letters): the rest of the line after the
// blanks and tabs that follow the keyword, else the base name + `suffix`; a pool copy without
// trailing blanks, tabs and newlines.
static char *rd_outfile(const char *line, int n, const char *suffix) {
  const char *p = line + n;
  while (*p == ' ' || *p == '\t') ++p;
  std::string fn = *p ? std::string(p) : std::string(circ.basename) + suffix;
  while (!fn.empty() && (fn.back() == ' ' || fn.back() == '\t' || fn.back() == '\n')) fn.pop_back();
  return pool_strdup(fn.c_str());
}
// "rewrite [filename]": rewrite of the input file with the fitted values; "same" and
// "samebetter" name the input file itself. No mode rule.
static void read_rewrite(const char *line) {
  check_keyword_end(line, 7);
  circ.rewrite = 1;
  circ.rwfile = rd_outfile(line, 7, "_f.kex");
}
// "cfile [filename]": the rest of the line (blanks allowed) names the IIR filter's C file;
// default base name + ".c". No mode rule.
static void read_cfile(const char *line) {
  check_keyword_end(line, 5);
  root.cfile = 1;
  const char *p = line + 5;
  while (*p == ' ' || *p == '\t') ++p;
  std::string fn = *p ? std::string(p) : std::string(circ.basename) + ".c";
  while (!fn.empty() && (fn.back() == ' ' || fn.back() == '\t' || fn.back() == '\n')) fn.pop_back();
  root.cfn = pool_strdup(fn.c_str());
}
static void read_vfit(const char *line) {
  check_keyword_end(line, 4);
  if (circ.nsens) fatal("'vfit' and 'sens' not allowed together.");
  lastparam = -1;
  outputseen = 1;
  if (circ.dovfit) fatal("only one 'vfit' line allowed");
  circ.dovfit = 1;
  const char *p = line + 4;
  std::string file, type, weighting, smin, smax, extra;
  if (!rd_scan_word(p, 511, &file) || !rd_scan_word(p, MAXNAMECHARS, &type) ||
      !rd_scan_word(p, MAXNAMECHARS, &weighting))
    fatal1("input line '%s':\n expected 'filename reim|dbdeg|absdeg abs|rel|semi|sdev'", line);
  int mindeg = 1, maxdeg = 50;
  if (rd_scan_word(p, TOKENLEN, &smin)) {
    mindeg = atoi(smin.c_str());
    if (rd_scan_word(p, TOKENLEN, &smax)) {
      maxdeg = atoi(smax.c_str());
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
static void read_eagle(const char *line) {
  check_keyword_end(line, 5);
  kx.eagle = 1;
  kx.efn = rd_outfile(line, 5, ".scr");
}
// "iirstab limit": the fit punishes denominator roots beyond 0 < limit <= 1.
static void read_iirstab(const char *line) {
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
static void read_iirround(const char *line) {
  check_keyword_end(line, 8);
  set_rmode(line);
  root.iirround = 1;
  const rd_tokens t = rd_split(line + 8);
  const int n = t.n();
  double v[4] = {0, 0, 0, 0};
  bool ok = n == 2 || n >= 4;
  for (int i = 0; ok && i < (n < 4 ? n : 4); ++i) {
    ok = rd_number(t.w[i], &v[i], line);
    v[i] = v[i] > INT_MAX ? INT_MAX : v[i] < INT_MIN ? INT_MIN : v[i];  // (int) below stays defined
  }
  if (!ok)
    fatal1("input line '%s':\n expected 'iirround maxa maxb stepa stepb' (e.g. iirround 32767 32767 "
           "10 100)",
           line);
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
// "iirmax": the maximal-input table after an IIR run.
static void read_iirmax(const char *line) {
  check_keyword_end(line, 6);
  set_rmode(line);
  root.iirmax = 1;
  rd_extra(line, rd_split(line + 6), 0);
}
// "iirdcgain [factor]": the fit sets a0 for this DC gain (default 1).
static void read_iirdcgain(const char *line) {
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
static void read_rndgen(const char *line) {
  set_rmode(line);
  root.rndgen = 0;
  const rd_tokens t = rd_split(line + 6);
  const bool alias = t.n() >= 1 && strcasecmp(t.w[0].c_str(), "alias") == 0;
  const int first = alias ? 1 : 0;  // index of the fsamp word
  if (t.n() < first + 1)
    fatal1("input line '%s':\n expected 'rndgen[alias] fsamp [filename]'", line);
  root.rndgen = alias ? 2 : 1;
  check_keyword_end(line, alias ? 11 : 6);
  double fsamp = 0;
  if (!rd_number(t.w[first], &fsamp, line))
    fatal1("input line '%s':\n expected 'rndgen[alias] fsamp [filename]'", line);
  if (fsamp <= 0) fatal1("input line '%s':\n fsamp must be positive", line);
  root.rndgenfsamp = fsamp;
  std::string fn = t.n() > first + 1 ? t.w[first + 1] : std::string(circ.basename) + "_rndgen.c";
  while (!fn.empty() && (fn.back() == ' ' || fn.back() == '\t' || fn.back() == '\n')) fn.pop_back();
  root.rndgencfile = pool_strdup(fn.c_str());
}

// ---- pole-zero and IIR instructions ----------------------------------------------------------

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
  pzentry &pz = pole ? root.pole[count] : root.zero[count];
  pz.sign = f <= 0 ? -1 : 1;
  pz.f = std::fabs(f);
  if (t.n() >= 2) {
    if (q <= 0) fatal1("input line '%s':\n Q must be positive ", line);
    pz.d = 2;
    pz.q = q;
  } else {
    pz.d = 1;
  }
  pz.isparam = 0;
  (pole ? root.lastpole : root.lastzero) = count;
  ++count;
}

static void read_pole(const char *line) { rd_pz(line, true); }
static void read_zero(const char *line) { rd_pz(line, false); }

// "factor" belongs to the mode already chosen; before any it is ambiguous. A negative value is
// kept as its magnitude with the sign -1; a later non-negative one sets the sign +1 again.
static void read_factor(const char *line) {
  check_keyword_end(line, 6);
  double *factor;
  int *sign, *set;
  if (circ.rmode != 0) {
    factor = &root.factor, sign = &root.factorsign, set = &root.factorset;
  } else if (circ.cmode == 1) {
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
  if (v <= 0) {
    if (ffactor) fatal1("input line '%s':\n ffactor must be positive ", line);
    fatal1("input line '%s':\n delay must be positive ", line);
  }
  (ffactor ? root.ffactor : root.delay) = v;
}

static void read_ffactor(const char *line) { rd_positive(line, true); }
static void read_delay(const char *line) { rd_positive(line, false); }

static void read_tfoutput(const char *line) {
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
static void read_iir(const char *line) {
  check_keyword_end(line, 3);
  if (circ.cmode) fatal1("input line '%s':\n 'iir' illegal in circuit mode", line);
  if (circ.rmode == 1) warning1("line '%s': root mode set to 'iir' mode", line);
  circ.rmode = 2;
  const rd_tokens t = rd_split(line + 3);
  const int n = t.n() < 4 ? t.n() : 4;
  double fsamp = 0;
  if (n < 1 || !rd_number(t.w[0], &fsamp, line))
    fatal1("input line '%s':\n expected 'fsamp'", line);
  if (n >= 2 && !strcasecmp(t.w[1].c_str(), "start")) {
    circ.rmode = 3;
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
static void read_ab(const char *line) {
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

// ---- the reader -----------------------------------------------------------------------------

// Keywords in the order in which they are tested: longer keywords before their prefixes.
static const struct {
  const char *kw;
  void (*handler)(const char *);
} keywords[] = {
    {"rparam", read_rparam},
    {"rewrite", read_rewrite},
    {"rndgen", read_rndgen},
    {"r", read_r},
    {"cfile", read_cfile},
    {"c", read_c},
    {"l", read_l},
    {"maxinput", read_maxinput},
    {"maxsignal", read_maxsignal},
    {"mininputnoise", read_mininputnoise},
    {"mininput", read_mininput},
    {"minsignal", read_minsignal},
    {"minnoise", read_minnoise},
    {"margin", read_margin},
    {"minmargin", read_minmargin},
    {"m", read_m},
    {"opdiff", read_opdiff},
    {"opstab", read_opstab},
    {"op", read_op},
    {"uinput", read_uinput},
    {"iinput", read_iinput},
    {"uoutput", read_uoutput},
    {"ioutput", read_ioutput},
    {"freq", read_freq},
    {"noise", read_noise},
    {"inputnoise", read_inputnoise},
    {"noisy", read_noisy},
    {"zin", read_zin},
    {"param", read_param},
    {"sparam", read_sparam},
    {"pparam", read_pparam},
    {"fit", read_fit},
    {"vfit", read_vfit},
    {"pole", read_pole},
    {"zero", read_zero},
    {"delay", read_delay},
    {"factor", read_factor},
    {"ffactor", read_ffactor},
    {"tfoutput", read_tfoutput},
    {"gnuterm", read_gnuterm},
    {"tr", read_tr},
    {"sens", read_sens},
    {"eagle", read_eagle},
    {"iirstab", read_iirstab},
    {"iirround", read_iirround},
    {"iirmax", read_iirmax},
    {"iirdcgain", read_iirdcgain},
    {"iir", read_iir},
};
static_assert(sizeof keywords / sizeof keywords[0] == 48);

// Hands a cleaned line (with its appended blank) to the handler of its keyword.
static void rd_dispatch(const char *line) {
  for (const auto &k : keywords) {
    if (!strncasecmp(line, k.kw, strlen(k.kw))) {
      k.handler(line);
      return;
    }
  }
  if (*line == 'a' || *line == 'A' || *line == 'b' || *line == 'B') {
    read_ab(line);
    return;
  }
  fatal1("input line '%s':\n missing keyword", line);
}

// Reads the next piece of at most 510 characters into buf (512 bytes, room for the blank that
// pass 2 appends) and cleans it: leading blanks skipped, comment lines and empty lines skipped,
// cut before the first comment string, one line end and then one carriage return removed.
// Null at the end of the file.
static char *read_clean_line(FILE *fp, char (&buf)[512]) {
  while (fgets(buf, 511, fp)) {
    char *p = buf;
    while (is_blank(*p)) ++p;
    if (comline(p)) continue;
    if (*p == '\0' || *p == '\n' || *p == '\r') continue;
    for (int i = 0; i < in.ncomment; ++i)
      if (char *c = strstr(p, in.comment[i])) *c = '\0';
    size_t n = strlen(p);
    if (n > 0 && p[n - 1] == '\n') p[--n] = '\0';
    if (n > 0 && p[n - 1] == '\r') p[--n] = '\0';
    return p;
  }
  return nullptr;
}

void readfile(FILE *fp) {
  outputseen = 0;
  lastparam = -1;
  regex_t perlre;
  int rc = regcomp(&perlre, PERL_PATTERN, REG_EXTENDED);
  if (rc != 0) {
    fprintf(stderr, "regex error code %d\n", rc);
    fatal("regex compilation");
  }
  char buf[512];
  // Pass 1: detection.
  while (char *line = read_clean_line(fp, buf)) {
    if (regexec(&perlre, line, 0, nullptr, 0) == 0 || strchr(line, '$')) call_perl(line);
  }
  rewind(fp);
  // Pass 2: every instruction to its handler.
  while (char *line = read_clean_line(fp, buf)) {
    strcat(line, " ");
    if (regexec(&perlre, line, 0, nullptr, 0) == 0) call_perl(line);
    rd_dispatch(line);
  }
  regfree(&perlre);
}
