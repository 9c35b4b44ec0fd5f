// Input-file reader. Pass 1 finds lines that the preprocessor must expand and hands the run
// to it; pass 2 cleans every line and hands it by its keyword to one instruction handler.
// Also the names and nodes of a circuit and the numbering of its equation variables.
// Reads `in` (comment strings, terminals, eqsmall); writes circ, root and kx through the handlers.

#include "kx_read.h"

#include <regex.h>
#include <strings.h>

#include <cassert>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kx_aux.h"
#include "kx_oplib.h"

// Lines that need the preprocessor: optional blanks, letters, digits, an optional "+", ":".
static const char *const PERL_PATTERN = "^[ \t]*[a-zA-Z]*[0-9]+\\+?:";

// Parser state of one readfile call, reset at its start.
static int outputseen;  // 1 once an output, analysis or parameter instruction was read
static int lastparam;   // index of the fit parameter of the last param line, -1 none

// rd_split and rd_scan_word cut longer words at this width; rd_name then rejects any token used as
// a name that is longer than MAXNAMECHARS.
constexpr size_t TOKENLEN = 80;  // width of words and numbers; names have MAXNAMECHARS

// Returns 1 when the line, after leading blanks, begins with any comment string of kex.ini, so the
// whole line is a comment. The test is a case-sensitive prefix test. The comment strings must
// already be loaded; kx.h gives comment[0] as "#".
int comline(const char *line) {
  assert(in.ncomment > 0);
  while (is_blank(*line)) ++line;
  for (int i = 0; i < in.ncomment; ++i)
    if (!strncmp(line, in.comment[i], strlen(in.comment[i]))) return 1;
  return 0;
}

// ---- names and nodes ------------------------------------------------------------------------

static bool is_gnd(const char *name) { return strcasecmp(name, "gnd") == 0; }

// Names of components and nodes share one case-insensitive list. A repeat, such as a node named
// like an existing resistor, only warns and is not stored a second time, so nname counts distinct
// names.
void checkname(const char *name) {
  for (int i = 0; i < nname; ++i) {
    if (!strcasecmp(namelist[i], name)) {
      warning1("WARNING: name '%s' already used. This may cause confusion.", name);
      return;
    }
  }
  // The callers in this file check their own kind's limit before calling. The list therefore grows
  // by at most 100 + 50 + 10 + 25 + 10 + 10 = 205 component names and 102 node names, 307 in all,
  // which is MAXNAME.
  assert(nname < MAXNAME);
  namelist[nname++] = pool_strdup(name);
}

// Returns -1 for ground ("gnd" in any case), the node's index when known, and -2 when unknown.
// Callers that must not create a node use this and tell the two negative values apart.
int nodenr(const char *name) {
  if (is_gnd(name)) return -1;
  for (int i = 0; i < circ.nnode; ++i)
    if (!strcasecmp(circ.nodelist[i].name, name)) return i;
  return -2;
}

// Finds a node or appends a new one. Ground comes back as -1 unchanged, so "gnd" never takes a
// table slot.
int nodenr2(const char *name) {
  const int old = nodenr(name);
  if (old != -2) return old;
  // The limit is tested before checkname, so a node that cannot be stored never enters the name
  // list.
  if (circ.nnode >= MAXNODE) fatal("too many nodes");
  checkname(name);
  double d;
  // atod returning 0 means the name reads as a number; such a node name only warns.
  if (atod(name, &d, 1, "nodenr2") == 0)
    warning1("nodename '%s' is numeric; may cause confusion, please avoid.", name);
  const int n = circ.nnode;
  nodeentry &node = circ.nodelist[n];
  snprintf(node.name, sizeof node.name, "%s", name);
  // The label adds the node's index to the name, cut to MAXNAMECHARS characters: the third node
  // "out" (index 2) gets "out(2)".
  snprintf(node.label, sizeof node.label, "%.*s(%d)", MAXNAMECHARS, name, n);
  node.ncurrent = 0;
  circ.nnode++;
  return n;
}

// Gives the component's position in the equation-variable order: capacitors, coils, transmission
// lines, op-amps, resistors. With nc = 2, nl = 1, ntr = 1 and nop = 1, op-amp 0 is 2 + 1 + 2 = 5
// and resistor 0 is 6. An empty name or no match gives -1. Names are compared without case, and
// the first kind that matches wins.
int compnr(const char *name) {
  if (!*name) return -1;
  const int nc = circ.nc, nl = circ.nl, ntr = circ.ntr, nop = circ.nop, nr = circ.nr;
  for (int i = 0; i < nc; ++i)
    if (!strcasecmp(circ.clist[i].name, name)) return i;
  for (int i = 0; i < nl; ++i)
    if (!strcasecmp(circ.llist[i].name, name)) return nc + i;
  for (int k = 0; k < ntr; ++k)
    if (!strcasecmp(circ.trlist[k].name, name)) return nc + nl + k;
  for (int i = 0; i < nop; ++i)
    if (!strcasecmp(circ.oplist[i].name, name)) return nc + nl + 2 * ntr + i;
  for (int i = 0; i < nr; ++i)
    if (!strcasecmp(circ.rlist[i].name, name)) return nc + nl + 2 * ntr + nop + i;
  return -1;
}

// Works like compnr, but for current outputs. A transmission line must be named with "in" (nc + nl
// + 2k) or "out" (nc + nl + 2k + 1); its bare name is fatal. Resistors are counted from
// circ.nfdep.
int compnr2(const char *name) {
  const int nc = circ.nc, nl = circ.nl, ntr = circ.ntr, nop = circ.nop, nr = circ.nr;
  for (int i = 0; i < nc; ++i)
    if (!strcasecmp(circ.clist[i].name, name)) return i;
  for (int i = 0; i < nl; ++i)
    if (!strcasecmp(circ.llist[i].name, name)) return nc + i;
  for (int k = 0; k < ntr; ++k) {
    const char *tr = circ.trlist[k].name;
    // For each line the bare-name test comes first, so a line named "t1" rejects "t1" before any
    // "in" or "out" comparison.
    if (!strcasecmp(tr, name))
      fatal3("to specify a transmission line current, use '%sin' or '%sout' instead of '%s'", tr,
             tr, tr);
    if (!strcasecmp((std::string(tr) + "in").c_str(), name)) return nc + nl + 2 * k;
    if (!strcasecmp((std::string(tr) + "out").c_str(), name)) return nc + nl + 2 * k + 1;
  }
  for (int i = 0; i < nop; ++i)
    if (!strcasecmp(circ.oplist[i].name, name)) return nc + nl + 2 * ntr + i;
  for (int i = 0; i < nr; ++i)
    if (!strcasecmp(circ.rlist[i].name, name)) return circ.nfdep + i;
  return -1;
}

// Short (long = false) or long name of equation variable u.
static char *rd_varname(int u, bool long_name) {
  // Maps u back through the same order by subtracting each range's size in turn; the slot right
  // after the last node is the input current "Iin". With nc = 1, nl = 0, ntr = 1, nop = 0, nr = 2
  // and three nodes: 0 is the capacitor, 1 and 2 are the line's in and out ends, 3 and 4 the
  // resistors, 5 to 7 the nodes, and 8 is Iin. Any other u is fatal.
  const int nc = circ.nc, nl = circ.nl, ntr = circ.ntr, nop = circ.nop, nr = circ.nr;
  int k = u;
  const char *name = nullptr;
  std::string s;
  if (k < 0) {
    // below every range
  } else if (k < nc) {
    name = circ.clist[k].name;
    s = long_name ? strformat("C:%s", name) : name;
  } else if ((k -= nc) < nl) {
    name = circ.llist[k].name;
    s = long_name ? strformat("L:%s", name) : name;
  } else if ((k -= nl) < 2 * ntr) {
    name = circ.trlist[k / 2].name;
    const char *end = k % 2 ? "out" : "in";
    s = long_name ? strformat("TR:%s:%s", name, end) : std::string(name) + end;
  } else if ((k -= 2 * ntr) < nop) {
    name = circ.oplist[k].name;
    s = long_name ? strformat("OP:%s", name) : name;
  } else if ((k -= nop) < nr) {
    name = circ.rlist[k].name;
    s = long_name ? strformat("R:%s", name) : name;
  } else if ((k -= nr) < circ.nnode) {
    name = circ.nodelist[k].name;
    s = long_name ? strformat("node:%s", name) : name;
  } else if (k == circ.nnode) {
    name = "Iin";
    s = name;
  }
  if (!name) fatal(long_name ? "compnamelong" : "compname");
  // Returns a pool copy, because s ends with this call.
  return pool_strdup(s.c_str());
}

// The short form is the bare name, with "in" or "out" added for a transmission line end.
char *compname(int u) { return rd_varname(u, false); }
// The long form tags the kind, as in "C:c1", "TR:t1:out" or "node:out"; Iin has no tag.
char *compnamelong(int u) { return rd_varname(u, true); }

// ---- tokens ---------------------------------------------------------------------------------

// The words of a text: split at white space, each word cut into pieces of at most TOKENLEN
// characters (a longer word goes on as the next token, as a scan with that width would read it).
struct rd_tokens {
  std::vector<std::string> w;
  // read_op uses these offsets to find the text that follows its fifth token.
  std::vector<size_t> end;  // offset just after each token in the text
  int n() const { return (int)w.size(); }
};

// Example: "  r1 1k a b " gives r1, 1k, a and b with end offsets 4, 7, 9 and 11. A word of 85
// characters gives one token of 80 and one of 5.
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
  // The returned pointer is tok's own buffer, valid only while the token list that holds it lives;
  // each handler here uses it within that scope.
  if (tok.size() > (size_t)MAXNAMECHARS)
    fatal2("input line '%s':\n name '%s' is longer than 14 characters", line, tok.c_str());
  return tok.c_str();
}

// Scans like "%<width>s": skips white space, then takes up to `width` other characters.
static bool rd_scan_word(const char *&p, size_t width, std::string *out) {
  while (*p && isspace((unsigned char)*p)) ++p;
  // p is left after the word. read_freq reads the type with width 3, so "logx" yields "log" and
  // leaves "x" as the next word, which then fails as fmin.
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
  // strtol returns a long, which may be wider than int, hence the extra range test. On success p
  // moves past the digits, so "12x" gives 12 and leaves p at "x". The white space is skipped even
  // when the scan fails.
  const long l = strtol(p, &end, 10);
  if (end == p || errno == ERANGE || l < INT_MIN || l > INT_MAX) return false;
  *v = (int)l;
  p = end;
  return true;
}

static bool rd_number(const std::string &tok, double *v, const char *line) {
  // True only when atod returns 0, which the callers here take as a readable number.
  return atod(tok.c_str(), v, 0, line) == 0;
}

// Blanks, tabs and newlines only.
static bool rd_is_empty(const char *s) {
  // A carriage return counts as text here; read_clean_line has already cut one from the line end.
  for (; *s; ++s)
    if (*s != ' ' && *s != '\t' && *s != '\n') return false;
  return true;
}

// ---- checks shared by the handlers ----------------------------------------------------------

void check_keyword_end(const char *line, int n) {
  // The character after the keyword must be a blank, tab or newline. "rx1 1k a b" matches the "r"
  // entry first and stops here, since "x" follows the keyword.
  assert((size_t)n <= strlen(line));
  const char c = line[n];
  if (c != ' ' && c != '\t' && c != '\n') {
    const std::string kw(line, n);
    fatal2("line '%s': keyword '%s' was found but seems too long", line, pool_strdup(kw.c_str()));
  }
}

void set_cmode(const char *line) {
  // Circuit mode and root mode exclude each other; the first instruction of either kind decides.
  if (circ.rmode != 0) fatal1("Line '%s': Instruction illegal in root mode", line);
  circ.cmode = 1;
}

void set_rmode(const char *line) {
  if (circ.cmode != 0) fatal1("Line '%s': Instruction illegal in circuit mode", line);
  // An rmode already set to 2 or 3 is kept; only 0 becomes 1.
  if (circ.rmode == 0) circ.rmode = 1;
}

void check_text_ignored(const char *line, const char *rest) {
  if (!rd_is_empty(rest)) warning2("line '%s': text '%s' ignored.", line, rest);
}

// The token after those an instruction needs, when there is one, is reported as ignored.
static void rd_extra(const char *line, const rd_tokens &t, int needed) {
  // Only the first surplus token is named in the warning; any further ones pass without a message.
  if (t.n() > needed) check_text_ignored(line, t.w[needed].c_str());
}

// Common start of a component instruction: circuit mode, no parameter to depend on, and no
// output before it.
static void rd_component_start(const char *line) {
  // outputseen is set by the output, maxinput and maxsignal instructions and by later instructions
  // that produce output, so all components must come before them.
  set_cmode(line);
  lastparam = -1;
  if (outputseen) fatal1("input line '%s':\nSpecify ALL components before any outputs", line);
}

// ---- component instructions -----------------------------------------------------------------

// "r", "c", "c0805", "l": name value node1 node2. `kind` is 'r', 'c' or 'l'; `c0805` marks a
// chip capacitor; the tokens start at line + kwlen.
static void rd_twoterminal(const char *line, int kwlen, char kind, bool c0805) {
  // Every fatal check (token count, value, name lengths, c0805 sign, limit) runs before the tables
  // change. After that the name is recorded, the slot is reset and the two nodes are created. For
  // c0805, the !(v > 0) test also rejects a NaN value.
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
      // Resistors raise ncomp but not nfdep, because compnr2 numbers them after nfdep.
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
      // Capacitors and coils raise nfdep as well as ncomp.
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
  // The chip form is recognised by its prefix before the keyword test, which is why the mode
  // checks come first here. "c0805x" then fails the keyword test at length 5.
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
  // Coil names may repeat, since checkname only warns; the last coil that matches is used.
  int found = -1;
  for (int i = 0; i < circ.nl; ++i)
    if (!strcasecmp(circ.llist[i].name, name)) found = i;
  return found;
}

// Both coils must be read before the m line, because they are looked up here. A coupling adds no
// current, so ncomp and nfdep stay unchanged.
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
  // The values 0 and 1 themselves are allowed.
  if (k < 0 || k > 1)
    fatal1("line %s:\nmutual inductance coupling factor must be between 0 and 1", line);
  checkname(name);
  mutual &m = circ.mlist[circ.nm];
  m = mutual{};
  snprintf(m.name, sizeof m.name, "%s", name);
  m.value = k;
  const int i1 = rd_find_coil(coil1), i2 = rd_find_coil(coil2);
  // This test runs before the not-found tests and only for a found coil, so two unknown coils
  // report the first one as missing.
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
  // Eleven tokens are needed: the name, the six numbers len z0 c r g fg, and four node names.
  bool ok = t.n() >= 11;
  for (int i = 0; ok && i < 6; ++i) ok = rd_number(t.w[1 + i], &v[i], line);
  if (!ok)
    fatal1("input line '%s':\n expected     'name len z0 c r g fg node1 node2 node3 node4'", line);
  const char *name = rd_name(line, t.w[0]);
  // All four node names are checked before any node is created, so a name that is too long leaves
  // no partly read line in the node table.
  for (int i = 7; i < 11; ++i) rd_name(line, t.w[i]);
  rd_extra(line, t, 11);
  const double len = v[0], z0 = v[1], c = v[2], r = v[3], g = v[4], fg = v[5];
  // The line's impedance and capacitance must reach eqsmall, while the other values need only be
  // nonnegative.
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
  // A line counts as lossy only when r or g reaches in.eqsmall; otherwise both are stored as 0.
  // With eqsmall = 1e-12, r = 1e-15 and g = 0 give a lossless line with r = 0.
  tr.lossy = r >= eps || g >= eps;
  tr.len = len;
  tr.z0 = z0;
  tr.c = c;
  tr.fg = fg;
  tr.r = tr.lossy ? r : 0;
  tr.g = tr.lossy ? g : 0;
  for (int i = 0; i < 4; ++i) tr.node[i] = nodenr2(t.w[7 + i].c_str());
  circ.ntr++;
  // Its two end currents make two equation variables, hence 2 added to ncomp and to nfdep.
  circ.ncomp += 2;
  circ.nfdep += 2;
}

static void read_op(const char *line) {
  check_keyword_end(line, 2);
  rd_component_start(line);
  const rd_tokens t = rd_split(line + 2);
  // With fewer than five tokens, the tokens found are printed with their field names before the
  // fatal message.
  if (t.n() < 5) {
    const int nread = t.n();
    fprintf(stderr, "nstring=%d nread=%d\n", nread, 0);
    static const char *const labels[4] = {"name", "type", "np", "nm"};
    for (int i = 0; i < nread; ++i) fprintf(stderr, "%s=|%s|\n", labels[i], t.w[i].c_str());
    fatal1("input line '%s':\n expected 'op name type node+ node- nodeout'", line);
  }
  // All five tokens must fit a name field, the type included.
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
  // The library model is loaded before the rest of the line is read, so the key=value overrides
  // that follow are read after it.
  oplib_read_model(&op);
  // t.end[4] is counted from line + 2, hence the same base here. All text after the output node
  // counts as the rest, even when it holds several words.
  const char *rest = line + 2 + t.end[4];
  while (is_blank(*rest)) ++rest;
  // Text containing an "=" is taken as overrides; other text is only warned about.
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
  // Inputs, like components, must come before every output.
  check_keyword_end(line, kwlen);
  set_cmode(line);
  lastparam = -1;
  if (outputseen) fatal1("input line '%s':\nSpecify inputs before any outputs", line);
}

// Common end of an input instruction: one input per run, never at ground; impedance or 50 Ohm.
static void rd_input_set(const char *line, const char *node, bool hasimp, double imp) {
  // A value of -2 in both uinput and iinput means no input is set yet, so any second input of
  // either kind is fatal.
  if (circ.uinput != -2 || circ.iinput != -2) fatal1("input line '%s':\nmore than one input", line);
  // The source is fed into the input node's equation: ground has none.
  if (is_gnd(node)) fatal1("input line '%s':\n the input node cannot be 'gnd'", line);
  // Without an impedance on the line, 50 Ohm is used, and impdefault records that it was a
  // default.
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
  // The forms are tried in this order: node node2 impedance, node impedance, node node2, node. A
  // numeric second token is always read as an impedance. So "uinput in 75" gives a grounded source
  // of 75 Ohm, "uinput a b" a floating one with the default impedance, and "uinput a b c" the
  // floating form with "c" warned about.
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
  // A second node "gnd" makes nodenr2 return -1, the same value as a grounded input.
  circ.inode2 = floating ? nodenr2(node2) : -1;
}

static void read_iinput(const char *line) {
  rd_input_start(line, 6);
  const rd_tokens t = rd_split(line + 6);
  const int n = t.n();
  double imp = 0;
  int used;
  bool hasimp;
  // A numeric second token is the impedance; any other second token is warned about as ignored.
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
  // text is an output item from its first colon, or the rest of a zin line. It is split at colons,
  // blanks, tabs and line ends, and each word is compared without case: ":re:im" gives re and im.
  // strtok_r writes into the text, so it works on a copy.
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
    // At most MAXOTYPE types are allowed; a sixth word is fatal.
    if (n >= MAXOTYPE) fatal1("too many output types in '%s' (at most 5)", text);
    otype[n++] = code;
  }
  // A text with no type words gives db and deg.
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
  // The count is tested before each item, so max items pass and the next one is fatal: with max 2,
  // a third item stops the run.
  std::string copy = line + kwlen;
  char *save = nullptr;
  int n = 0;
  for (char *item = strtok_r(copy.data(), " \t\n", &save); item;
       item = strtok_r(nullptr, " \t\n", &save)) {
    if (n++ >= max) fatal1("too many items in line '%s'", line);
    one(line, item);
  }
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
  // "all" rewrites the list with every node, index n, and "allop" with the output node of each
  // op-amp. Both replace any earlier voltage outputs.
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
  // Outputs name existing nodes only. An unknown node, "gnd" among them, gives a warning and no
  // output.
  const int node = nodenr(name.c_str());
  if (node < 0) {
    warning1("uoutput: node '%s' not found", name.c_str());
    return;
  }
  const outdesc od = rd_outdesc(node, types);
  // A node named a second time keeps its slot and takes the new types.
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
  // "allop" gives each op-amp's current, nc + nl + 2 ntr + i, and "all" every component current
  // from 0 to ncomp - 1; both replace the list.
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
  // "iin" is the slot after all nodes, ncomp + nnode, which compname maps to "Iin". It is appended
  // without a repeat test.
  if (!strcasecmp(name.c_str(), "iin")) {
    const outdesc od = rd_outdesc(circ.ncomp + circ.nnode, types);
    if (circ.niout >= MAXCOMP) fatal("read_ioutput_one: circ.niout>=MAXCOMP");
    circ.iout[circ.niout++] = od;
    return;
  }
  // Unlike uoutput, an unknown name is fatal here; a transmission line needs "in" or "out", as
  // compnr2 requires.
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
  // The rest of the line is read as output types: "zin db abs" gives db and abs, and a bare "zin"
  // gives db and deg.
  circ.zin = rd_outdesc(1, line + 3);
}

// opdiff (stab = false) or opstab item: op-amp names, "all", "allop".
static void rd_opout_one(const char *item, bool stab) {
  const char *word = stab ? "opstab" : "opdiff";
  int &count = stab ? circ.nopstab : circ.nopdiff;
  const std::string name = rd_namepart(item);
  const char *types = item + name.size();
  // "all" and "allop" alike set every op-amp's entry and set the count to nop.
  if (!strcasecmp(name.c_str(), "allop") || !strcasecmp(name.c_str(), "all")) {
    const outdesc od = rd_outdesc(1, types);
    for (int i = 0; i < circ.nop; ++i) (stab ? circ.oplist[i].opstab : circ.oplist[i].opdiff) = od;
    count = circ.nop;
    return;
  }
  // The op-amp is found through its variable index. Subtracting the op-amp base gives k, and a
  // name of any other kind lands outside 0 to nop - 1. With nc = 2, nl = 0, ntr = 1 and nop = 3
  // the base is 4: capacitor 0 gives -4 and resistor 0 gives 3, and both are fatal.
  const int cn = compnr(name.c_str());
  const int k = cn - (circ.nc + circ.nl + 2 * circ.ntr);
  if (cn < 0 || k < 0 || k >= circ.nop)
    fatal2("Token '%s' in '%s' unrecognized (op-amp name expected)", item, word);
  opampentry &op = circ.oplist[k];
  outdesc &od = stab ? op.opstab : op.opdiff;
  // A fresh entry from read_op has index 0, and rd_outdesc stores 1. A repeat therefore only warns
  // and leaves the count as it is.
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
  // Warns when the line holds no items, or when no op-amp has a stab output after them.
  if (circ.nopstab == 0 || rd_split(line + 6).n() == 0) warning1("nothing set in '%s'", line);
}

static void read_maxinput(const char *line) {
  check_keyword_end(line, 8);
  // maxinput and maxsignal share circ.maxinput, so either one given a second time is fatal, before
  // the mode is set.
  if (circ.maxinput) fatal1("line '%s':\nmaxinput/maxsignal already set.", line);
  circ.maxinput = 1;
  set_cmode(line);
  outputseen = 1;
  // Any text after the keyword is warned about.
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
  // A node name is tried first and then a component current through compnr2, so a name used by
  // both is taken as the node. maxinput records 2 for a node and 3 for a component.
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
  // A repeated freq line only warns; its values replace the earlier ones.
  check_keyword_end(line, 4);
  lastparam = -1;
  if (circ.fsteps != -1 || circ.ftype != -1 || circ.fsource != 0)
    warning1("input line '%s': Frequency already defined", line);
  const char *p = line + 4;
  std::string type, smin, smax, extra;
  int steps = 0;
  double fmin = 0, fmax = 0;
  // All words are scanned before either number is converted, so a missing field and a bad number
  // give the same message.
  const bool ok = rd_scan_word(p, 3, &type) && rd_scan_word(p, TOKENLEN, &smin) &&
                  rd_scan_word(p, TOKENLEN, &smax) && rd_scan_int(p, &steps) &&
                  rd_number(smin, &fmin, line) && rd_number(smax, &fmax, line);
  if (!ok) fatal1("input line '%s':\n expected 'freq lin/log fmin fmax fsteps'\n", line);
  if (rd_scan_word(p, TOKENLEN, &extra)) check_text_ignored(line, extra.c_str());
  // An unknown type word is fatal only while no type has been set; after an earlier freq line, the
  // earlier type is kept.
  if (!strcasecmp(type.c_str(), "lin"))
    circ.ftype = 1;
  else if (!strcasecmp(type.c_str(), "log"))
    circ.ftype = 2;
  else if (circ.ftype == -1)
    fatal1("input line '%s':\n expected 'freq lin/log fmin fmax steps'\n", line);
  // Zero steps is allowed: a single point without a plot.
  if (steps < 0) fatal1("input line '%s':\n expected steps<0 illegal'\n", line);
  // A log scale needs both limits above 0; a linear axis takes any values.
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
  // Only the first three tokens count: the terminal, an optional file name, and one more that is
  // warned about.
  const int n = t.n() < 3 ? t.n() : 3;
  if (n == 0) fatal1("input line '%s':\n expected 'terminal [filename]'", line);
  const char *name = rd_name(line, t.w[0]);
  int idx = -1;
  // The terminal must be one defined in kex.ini, matched without case. An unknown one warns and
  // the line is dropped.
  for (int i = 0; i < in.ngnuterm && idx < 0; ++i)
    if (!strcasecmp(in.gnuterm[i].name, name)) idx = i;
  if (idx < 0) {
    warning2("Line '%s':\nGNUPLOT Terminal '%s' not found in kex.ini", line, name);
    return;
  }
  const gnutermdef &term = in.gnuterm[idx];
  // A screen terminal takes no file name, so a second token is warned about.
  if (!term.file && n >= 2) check_text_ignored(line, t.w[1].c_str());
  if (n >= 3) check_text_ignored(line, t.w[2].c_str());
  if (circ.ngnuterm >= MAXGNUTERM)
    fatal1("input line '%s':\n too many gnuplot terminals (at most 10)", line);
  // basename must be set before the input is read, because both file names are built from it.
  assert(circ.basename);
  const int k = circ.ngnuterm;
  const char *suffix = term.suffix ? term.suffix : "";
  circ.gnutermidx[k] = idx;
  circ.gnutermfile[k] = nullptr;
  // A file terminal writes to the given name or to "<base>.<suffix>". gnutermfile2 is always
  // "<base>@.<suffix>": with base "amp" and suffix "png" these are "amp.png" and "amp@.png".
  if (term.file)
    circ.gnutermfile[k] = n == 2 ? pool_strdup(t.w[1].c_str())
                                 : pool_strdup(strformat("%s.%s", circ.basename, suffix).c_str());
  circ.gnutermfile2[k] = pool_strdup(strformat("%s@.%s", circ.basename, suffix).c_str());
  circ.ngnuterm++;
}

// ---- instructions of the pole-zero, fit, noise, margin and sensitivity steps ------------------
// Each is reached with its keyword-end test, mode guard and order rules, and then ends the run:
// these instructions are not built yet.

enum { MODE_BOTH, MODE_C, MODE_R };
// These values tell rd_later how an instruction treats lastparam: LAST_RESETS clears it,
// LAST_NEEDS requires it to be set, and LAST_NO and LAST_SETS leave it as it is.
enum { LAST_NO, LAST_RESETS, LAST_NEEDS, LAST_SETS };

[[noreturn]] static void rd_unavailable(const char *line, const char *name) {
  fatal2("line '%s': instruction '%s' is not available yet", line, name);
}

// The common rules of a not yet available instruction with keyword `kw`, then its end.
[[noreturn]] static void rd_later(const char *line, const char *kw, int mode, bool outputs,
                                  int last) {
  // The checks run in order, so a wrong mode or order is reported before the not-available
  // message: "pole" in circuit mode stops with the circuit-mode error.
  check_keyword_end(line, (int)strlen(kw));
  if (mode == MODE_C) set_cmode(line);
  if (mode == MODE_R) set_rmode(line);
  if (outputs) outputseen = 1;
  if (last == LAST_RESETS) lastparam = -1;
  if (last == LAST_NEEDS && lastparam == -1)
    fatal("specify dependent parameter immediately after primary parameter");
  rd_unavailable(line, kw);
}

static void read_rparam(const char *l) { rd_later(l, "rparam", MODE_BOTH, true, LAST_NEEDS); }
static void read_rewrite(const char *l) { rd_later(l, "rewrite", MODE_BOTH, false, LAST_NO); }
static void read_cfile(const char *l) { rd_later(l, "cfile", MODE_BOTH, false, LAST_NO); }
static void read_mininputnoise(const char *l) {
  rd_later(l, "mininputnoise", MODE_C, false, LAST_NO);
}
static void read_mininput(const char *l) { rd_later(l, "mininput", MODE_C, true, LAST_NO); }
static void read_minsignal(const char *l) { rd_later(l, "minsignal", MODE_C, true, LAST_NO); }
static void read_minnoise(const char *l) { rd_later(l, "minnoise", MODE_C, false, LAST_NO); }
static void read_margin(const char *l) { rd_later(l, "margin", MODE_C, true, LAST_RESETS); }
static void read_minmargin(const char *l) { rd_later(l, "minmargin", MODE_C, true, LAST_RESETS); }
static void read_noise(const char *l) { rd_later(l, "noise", MODE_C, true, LAST_RESETS); }
static void read_inputnoise(const char *l) {
  rd_later(l, "inputnoise", MODE_C, true, LAST_RESETS);
}
static void read_noisy(const char *l) { rd_later(l, "noisy", MODE_C, true, LAST_RESETS); }
static void read_param(const char *l) { rd_later(l, "param", MODE_BOTH, true, LAST_SETS); }
static void read_sparam(const char *l) { rd_later(l, "sparam", MODE_BOTH, true, LAST_NEEDS); }
static void read_pparam(const char *l) { rd_later(l, "pparam", MODE_BOTH, true, LAST_NEEDS); }
static void read_fit(const char *l) { rd_later(l, "fit", MODE_BOTH, true, LAST_RESETS); }
static void read_vfit(const char *l) { rd_later(l, "vfit", MODE_BOTH, true, LAST_RESETS); }
static void read_pole(const char *l) { rd_later(l, "pole", MODE_R, false, LAST_NO); }
static void read_zero(const char *l) { rd_later(l, "zero", MODE_R, false, LAST_NO); }
static void read_delay(const char *l) { rd_later(l, "delay", MODE_R, false, LAST_NO); }
static void read_ffactor(const char *l) { rd_later(l, "ffactor", MODE_R, false, LAST_NO); }
static void read_tfoutput(const char *l) { rd_later(l, "tfoutput", MODE_R, false, LAST_RESETS); }
static void read_sens(const char *l) { rd_later(l, "sens", MODE_BOTH, true, LAST_RESETS); }
static void read_eagle(const char *l) { rd_later(l, "eagle", MODE_BOTH, false, LAST_NO); }
static void read_iirstab(const char *l) { rd_later(l, "iirstab", MODE_R, false, LAST_NO); }
static void read_iirround(const char *l) { rd_later(l, "iirround", MODE_R, false, LAST_NO); }
static void read_iirmax(const char *l) { rd_later(l, "iirmax", MODE_R, false, LAST_NO); }
static void read_iirdcgain(const char *l) { rd_later(l, "iirdcgain", MODE_R, false, LAST_NO); }

// "rndgen" or "rndgenalias": the mode guard comes before the keyword's length is known.
static void read_rndgen(const char *line) {
  // With "alias" right after "rndgen" the keyword is 11 characters long, so "rndgenaliasx" fails
  // the keyword test at 11. This entry sits before "r" in the table.
  set_rmode(line);
  const bool alias = strncasecmp(line + 6, "alias", 5) == 0;
  check_keyword_end(line, alias ? 11 : 6);
  rd_unavailable(line, alias ? "rndgenalias" : "rndgen");
}

// "factor" belongs to the mode already chosen; before any it is ambiguous.
static void read_factor(const char *line) {
  check_keyword_end(line, 6);
  // The instruction is ambiguous while no pole-zero or circuit line has been read: rmode is still
  // 0 and cmode is not 1.
  if (circ.rmode == 0 && circ.cmode != 1)
    fatal(
        "'factor' ambiguous before circuit mode or root mode is selected\nMove 'factor' to a "
        "later input line.\n");
  rd_unavailable(line, "factor");
}

static void read_iir(const char *line) {
  check_keyword_end(line, 3);
  // Only circuit mode is tested; rmode is left as it is.
  if (circ.cmode) fatal1("input line '%s':\n 'iir' illegal in circuit mode", line);
  rd_unavailable(line, "iir");
}

// IIR coefficient line: a or b, an index and a value; no keyword-end test.
static void read_ab(const char *line) {
  // Reached only when no keyword matched and the line starts with a or b; no keyword in the table
  // starts with either letter.
  set_rmode(line);
  rd_unavailable(line, "a/b coefficient");
}

// ---- the reader -----------------------------------------------------------------------------

// Keywords in the order in which they are tested: longer keywords before their prefixes.
static const struct {
  // Each keyword is compared case-insensitively as a prefix of the line, and the first entry that
  // matches wins.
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
// Matching is by prefix, so the order matters. "mininputnoise" must precede "mininput", or the
// mininput handler would see "n" after its keyword and stop with "seems too long". Likewise
// "rparam", "rewrite" and "rndgen" come before "r", "cfile" before "c", "margin" and "minmargin"
// before "m", "opdiff" and "opstab" before "op", and the longer iir words before "iir". This count
// must change with the table.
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
  // fgets with 511 keeps at most 510 characters plus the terminator, so pass 2's added blank fills
  // at most byte 511 of 512. A longer line is read in pieces, and each piece is cleaned and
  // handled as a line of its own.
  while (fgets(buf, 511, fp)) {
    char *p = buf;
    while (is_blank(*p)) ++p;
    // Whole-line comments are skipped before the cut below. The cut therefore never falls at the
    // text's start, and the text returned is never empty.
    if (comline(p)) continue;
    if (*p == '\0' || *p == '\n' || *p == '\r') continue;
    // Each comment string cuts the text at its first occurrence anywhere, even inside a word: with
    // "#", "r1 1k a b#x" becomes "r1 1k a b".
    for (int i = 0; i < in.ncomment; ++i)
      if (char *c = strstr(p, in.comment[i])) *c = '\0';
    size_t n = strlen(p);
    // One line end and then one carriage return are removed, so a "\r\n" ending goes completely.
    if (n > 0 && p[n - 1] == '\n') p[--n] = '\0';
    if (n > 0 && p[n - 1] == '\r') p[--n] = '\0';
    return p;
  }
  return nullptr;
}

void readfile(FILE *fp) {
  // The state is reset for each call, so a second file starts without the state of the first.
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
    // Pass 1 runs before any handler, so a line that needs the preprocessor hands the run over
    // while no table has changed; call_perl does not return. A "$" anywhere also counts. The
    // pattern takes "r1: ...", "12: ..." or "x3+: ...", but not "r1 1k a b", where a blank follows
    // the digits.
    if (regexec(&perlre, line, 0, nullptr, 0) == 0 || strchr(line, '$')) call_perl(line);
  }
  // Pass 2 reads the file again from its start.
  rewind(fp);
  // Pass 2: every instruction to its handler.
  while (char *line = read_clean_line(fp, buf)) {
    // The added blank lets check_keyword_end find a separator after a keyword that ends the line,
    // as in a bare "maxinput".
    strcat(line, " ");
    if (regexec(&perlre, line, 0, nullptr, 0) == 0) call_perl(line);
    rd_dispatch(line);
  }
  regfree(&perlre);
}
