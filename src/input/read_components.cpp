// Component instructions: r, c, c0805, l, m, tr and op, into the component tables of circ.

#include <strings.h>

#include <cassert>
#include <cstring>

#include "core/messages.h"
#include "core/names.h"
#include "core/records.h"
#include "core/string_pool.h"
#include "input/instructions.h"
#include "input/opamp_library.h"
#include "input/reader.h"

// Common start of a component instruction: circuit mode, no parameter to depend on, and no
// output before it.
static void rd_component_start(const char *line) {
  set_cmode(line);
  rd_lastparam = -1;
  // rd_outputseen is set by the output and fit instructions (noise, noisy, margin, sens, param,
  // fit and others), so any component line after one of them is fatal. Resetting rd_lastparam
  // first makes a following sparam, pparam or rparam fatal, since a dependent must come right
  // after its param line.
  if (rd_outputseen) fatal1("input line '%s':\nSpecify ALL components before any outputs", line);
}

// ---- component instructions -----------------------------------------------------------------

int rd_check_component(double v, bool chip) {
  // The finiteness test comes before the sign test, so a value failing both is reported as too
  // small. A negative value passes for r, l and plain c; only the chip model asks for v > 0.
  if (!rd_reciprocal_finite(v)) return RV_TOO_SMALL;
  // the chip model takes the capacitance's logarithm
  if (chip && !(v > 0)) return RV_NOT_POSITIVE;
  return RV_TAKEN;
}

// Both ends are inclusive, so k = 0 and k = 1 are taken; a NaN fails both comparisons and gets
// RV_NOT_0_TO_1.
int rd_check_coupling(double k) { return k >= 0 && k <= 1 ? RV_TAKEN : RV_NOT_0_TO_1; }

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
  const int refused = rd_check_component(v, c0805);
  if (refused == RV_TOO_SMALL)
    fatal2("input line '%s':\n the value of '%s' is too small: its reciprocal is not finite", line,
           name);
  // rd_check_component returns only RV_TAKEN, RV_TOO_SMALL or RV_NOT_POSITIVE, and the last comes
  // only for a chip, so this message is the only case left.
  if (refused) fatal1("input line '%s':\n c0805 capacitance must be positive", line);
  rd_extra(line, t, 4);
  switch (kind) {
    case 'r': {
      if (circ.nr >= MAXR) fatal1("input line '%s':\ntoo many R's", line);
      checkname(name);
      resistor &r = circ.rlist[circ.nr];
      // Value-initialising the slot clears every field not set below.
      r = resistor{};
      // snprintf cuts a name longer than the field and always ends it with a terminator.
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
      c.c0805 = c0805 ? CK_C0805 : CK_PLAIN;
      circ.nc++;
      circ.ncomp++;
      // nfdep is raised for capacitors, coils, op-amps and (by two) transmission lines, but not
      // for resistors or mutuals.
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

void read_r(const char *line) {
  check_keyword_end(line, 1);
  rd_component_start(line);
  rd_twoterminal(line, 1, 'r', false);
}

void read_c(const char *line) {
  rd_component_start(line);
  // The keyword is compared without regard to case, so "C0805 C1 10n a b" gives kwlen 5 and the
  // tokens start at "C1".
  const bool c0805 = strncasecmp(line, "c0805", 5) == 0;
  const int kwlen = c0805 ? 5 : 1;
  check_keyword_end(line, kwlen);
  rd_twoterminal(line, kwlen, 'c', c0805);
}

void read_l(const char *line) {
  check_keyword_end(line, 1);
  rd_component_start(line);
  rd_twoterminal(line, 1, 'l', false);
}

// Index of the last coil named `name`, -1 when none.
static int rd_find_coil(const char *name) {
  // The scan does not stop at a match, so with duplicate coil names the last one wins. Only coils
  // already read are searched, so both coils must come before the m line.
  int found = -1;
  for (int i = 0; i < circ.nl; ++i)
    if (!strcasecmp(circ.llist[i].name, name)) found = i;
  return found;
}

void read_m(const char *line) {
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
  if (rd_check_coupling(k))
    fatal1("line %s:\nmutual inductance coupling factor must be between 0 and 1", line);
  checkname(name);
  mutual &m = circ.mlist[circ.nm];
  m = mutual{};
  snprintf(m.name, sizeof m.name, "%s", name);
  m.value = k;
  const int i1 = rd_find_coil(coil1), i2 = rd_find_coil(coil2);
  // The i1 >= 0 guard keeps two missing coils (both -1) from being reported as identical; they
  // fall through to the not-found message for coil1.
  if (i1 >= 0 && i1 == i2) fatal1("coils may not be identical in line %s", line);
  if (i1 < 0) fatal2("coil '%s' not found in line '%s'", coil1, line);
  if (i2 < 0) fatal2("coil '%s' not found in line '%s'", coil2, line);
  m.coil1 = i1;
  m.coil2 = i2;
  circ.nm++;
}

// Largest value of a transmission line's numbers.
constexpr double TLINE_MAXVAL = 1e30;
// The order matches v[] in read_tr, so the index returned by rd_tline_fault names the bad number.
const char *const TLINE_KEYS[6] = {"len", "z0", "c", "r", "g", "fg"};

int rd_tline_fault(const double v[6], const char **why) {
  const double eps = in.eqsmall;
  // z0 and c must be positive, and not below the small-value limit, the others nonnegative
  for (int i = 0; i < 6; ++i) {
    const bool positive = i == 1 || i == 2;
    // Examples: r = -1 gives "must be nonnegative"; z0 = 0 gives "must be positive"; z0 = eqsmall
    // / 2 gives the message with the limit.
    if (positive ? v[i] < eps : v[i] < 0) {
      *why = !positive  ? "must be nonnegative"
             : v[i] <= 0 ? "must be positive"
                         : pool_strdup(strformat("must be at least %g, the small-value limit "
                                                 "eqsmall of kex.ini",
                                                 eps)
                                           .c_str());
      return i;
    }
  }
  // z0^2 c and the products of the line's equations must stay finite
  for (int i = 0; i < 6; ++i)
    if (v[i] > TLINE_MAXVAL) {
      *why = "above 1e30 is out of range";
      return i;
    }
  // The three passes run in turn over all six values, so a sign fault anywhere is reported before
  // a range fault, and a range fault before a reciprocal fault.
  for (int i = 0; i < 6; ++i)
    if (!rd_reciprocal_finite(v[i])) {
      *why = "is too small: its reciprocal is not finite";
      return i;
    }
  // -1 means all six values passed every check.
  return -1;
}

void read_tr(const char *line) {
  check_keyword_end(line, 2);
  rd_component_start(line);
  const rd_tokens t = rd_split(line + 2);
  double v[6];  // len z0 c r g fg
  bool ok = t.n() >= 11;
  // The loop stops at the first failure, so no later token is read once ok is false; 11 tokens are
  // name, six numbers and four nodes.
  for (int i = 0; ok && i < 6; ++i) ok = rd_number(t.w[1 + i], &v[i], line);
  if (!ok)
    fatal1("input line '%s':\n expected     'name len z0 c r g fg node1 node2 node3 node4'", line);
  const char *name = rd_name(line, t.w[0]);
  // The node tokens are only checked here; they are turned into node numbers after all checks
  // pass.
  for (int i = 7; i < 11; ++i) rd_name(line, t.w[i]);
  rd_extra(line, t, 11);
  const double len = v[0], z0 = v[1], c = v[2], r = v[3], g = v[4], fg = v[5];
  const double eps = in.eqsmall;
  if (circ.ntr >= MAXTR) fatal1("input line '%s':\ntoo many TR's", line);
  const char *why = nullptr;
  const int bad = rd_tline_fault(v, &why);
  if (bad >= 0) fatal3("line %s:\n '%s' %s", line, TLINE_KEYS[bad], why);
  checkname(name);
  tline &tr = circ.trlist[circ.ntr];
  tr = tline{};
  snprintf(tr.name, sizeof tr.name, "%s", name);
  // A line with r and g both below eqsmall is treated as lossless, and both are stored as 0; for
  // example r = 1e-20 with eqsmall 1e-12 gives r = 0.
  tr.lossy = r >= eps || g >= eps;
  tr.len = len;
  tr.z0 = z0;
  tr.c = c;
  tr.fg = fg;
  tr.r = tr.lossy ? r : 0;
  tr.g = tr.lossy ? g : 0;
  for (int i = 0; i < 4; ++i) tr.node[i] = nodenr2(t.w[7 + i].c_str());
  circ.ntr++;
  // A transmission line counts as two components and two nfdep entries.
  circ.ncomp += 2;
  circ.nfdep += 2;
}

void read_op(const char *line) {
  check_keyword_end(line, 2);
  rd_component_start(line);
  const rd_tokens t = rd_split(line + 2);
  if (t.n() < 5) {
    const int nread = t.n();
    fprintf(stderr, "nstring=%d nread=%d\n", nread, 0);
    static const char *const labels[4] = {"name", "type", "np", "nm"};
    // nread is below 5, so the index never passes the four labels.
    for (int i = 0; i < nread; ++i) fprintf(stderr, "%s=|%s|\n", labels[i], t.w[i].c_str());
    fatal1("input line '%s':\n expected 'op name type node+ node- nodeout'", line);
  }
  for (int i = 0; i < 5; ++i) rd_name(line, t.w[i]);
  // The op-amp's current is the variable of its output node's equation: ground has none.
  if (is_gnd(t.w[4].c_str()))
    fatal1("input line '%s':\n the output of an op-amp cannot be 'gnd'", line);
  // The table limit is checked before the slot is written, so a full table leaves oplist
  // untouched.
  if (circ.nop >= MAXOP) fatal1("input line '%s':\n too many OP's", line);
  checkname(t.w[0].c_str());
  opampentry &op = circ.oplist[circ.nop];
  op = opampentry{};
  snprintf(op.name, sizeof op.name, "%s", t.w[0].c_str());
  snprintf(op.type, sizeof op.type, "%s", t.w[1].c_str());
  op.nodep = nodenr2(t.w[2].c_str());
  op.nodem = nodenr2(t.w[3].c_str());
  op.nodeo = nodenr2(t.w[4].c_str());
  // The model is looked up by op.type, which must be set before this call.
  oplib_read_model(&op);
  // t.end[4] is counted from line + 2, so rest points just past the output node; text with '=' is
  // read as overrides of the model just loaded, and any other leftover only warns.
  const char *rest = line + 2 + t.end[4];
  while (is_blank(*rest)) ++rest;
  if (strchr(rest, '='))
    read_op_override(rest, &op);
  else if (*rest)
    warning2("line '%s' : '%s' ignored", line, rest);
  // The op-amp is counted only after its model and overrides are in place.
  circ.nop++;
  circ.ncomp++;
  circ.nfdep++;
}
