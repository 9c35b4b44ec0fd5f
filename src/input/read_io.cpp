// Input, output and axis instructions: uinput, iinput, uoutput, ioutput, zin, opdiff, opstab,
// maxinput, maxsignal, freq and gnuterm, into circ.

#include <strings.h>

#include <cassert>
#include <cstring>
#include <string>

#include "core/messages.h"
#include "core/names.h"
#include "core/records.h"
#include "core/string_pool.h"
#include "input/instructions.h"
#include "input/reader.h"

// ---- inputs ---------------------------------------------------------------------------------

// Common start of an input instruction.
static void rd_input_start(const char *line, int kwlen) {
  // check_keyword_end makes the character right after the six-letter keyword a blank, tab or
  // newline, so a longer word such as "uinputs" is fatal. set_cmode is fatal in root mode and
  // otherwise switches on circuit mode.
  check_keyword_end(line, kwlen);
  set_cmode(line);
  rd_lastparam = -1;
  // rd_outputseen is set by every output instruction and by maxinput and maxsignal, so an input
  // line after any of them is fatal.
  if (rd_outputseen) fatal1("input line '%s':\nSpecify inputs before any outputs", line);
}

// Common end of an input instruction: one input per run, never at ground; impedance or 50 Ohm.
static void rd_input_set(const char *line, const char *node, bool hasimp, double imp) {
  // Both fields must still hold -2, so a second input of either kind (uinput or iinput) is fatal.
  if (circ.uinput != -2 || circ.iinput != -2) fatal1("input line '%s':\nmore than one input", line);
  // The source is fed into the input node's equation: ground has none.
  if (is_gnd(node)) fatal1("input line '%s':\n the input node cannot be 'gnd'", line);
  // Without an impedance token the source gets 50 Ohm, and impdefault records that the default was
  // taken.
  circ.impedance = hasimp ? imp : 50;
  circ.impdefault = hasimp ? 0 : 1;
}

void read_uinput(const char *line) {
  rd_input_start(line, 6);
  const rd_tokens t = rd_split(line + 6);
  const int n = t.n();
  double imp = 0;
  int used;            // tokens of the form taken
  bool floating, hasimp;
  // The form is chosen by which token parses as a number. "a b 100" is floating with 100 Ohm, "a
  // 100" is grounded with 100 Ohm, "a b" is floating with 50 Ohm, and "a" is grounded. For "a 100
  // x" the third token is no number, so the second form is taken and "x" is reported as ignored.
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
  // rd_name is fatal for a name longer than MAXNAMECHARS.
  const char *node = rd_name(line, t.w[0]);
  const char *node2 = floating ? rd_name(line, t.w[1]) : nullptr;
  // Only the first token beyond the form's `used` tokens is reported as ignored; the line is still
  // accepted.
  rd_extra(line, t, used);
  rd_input_set(line, node, hasimp, imp);
  // Both the uinput field and the common inode field get the node number; inode2 is -1 for a
  // grounded source.
  circ.uinput = circ.inode = nodenr2(node);
  circ.inode2 = floating ? nodenr2(node2) : -1;
}

void read_iinput(const char *line) {
  rd_input_start(line, 6);
  const rd_tokens t = rd_split(line + 6);
  const int n = t.n();
  double imp = 0;
  int used;
  bool hasimp;
  // A second token that is not a number is no impedance: the node stands alone and that token is
  // reported as ignored.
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
  rd_lastparam = -1;
  std::string copy = text;
  char *save = nullptr;
  int n = 0;
  // Types are split at colons as well as blanks, so ":re:im" gives otype {OT_RE, OT_IM} and notype
  // 2. The text is copied because strtok_r writes into it.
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
    // The count is tested before the store, so otype never receives more than MAXOTYPE entries.
    if (n >= MAXOTYPE) fatal1("too many output types in '%s' (at most 5)", text);
    otype[n++] = code;
  }
  // An item with no types, such as "out", gets dB and degrees.
  if (n == 0) {
    otype[n++] = OT_DB;
    otype[n++] = OT_DEG;
  }
  *notype = n;
}

// An output descriptor with `index` and the types of `types`.
static outdesc rd_outdesc(int index, const char *types) {
  // Value-initialising zeroes every field before index and types are set.
  outdesc od{};
  od.index = index;
  read_otypes(types, &od.notype, od.otype);
  return od;
}

// Common start of an output instruction, after its keyword-end test.
static void rd_output_start(const char *line) {
  set_cmode(line);
  rd_lastparam = -1;
  rd_outputseen = 1;
}

// One uoutput item "name[:types]" into circ.uout: "all" every node, "allop" every op-amp output;
// a repeat replaces with a warning, an unknown node warns, too many outputs is fatal.
static void read_uoutput_one(const char *line, const char *item) {
  // The name runs up to the first colon; `types` points at that colon or at the terminating NUL,
  // which read_otypes turns into the default types.
  const std::string name = rd_namepart(item);
  const char *types = item + name.size();
  // "all" replaces the whole list. Each node 0 to nnode-1 gets the same types with its own index,
  // and earlier uoutput entries are dropped.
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
      // For op-amps the index is the node number of the op-amp's output, not the op-amp's
      // position.
      circ.uout[i].index = circ.oplist[i].nodeo;
    }
    circ.nuout = circ.nop;
    return;
  }
  // An unknown node only warns and adds nothing, while ioutput treats an unknown component as
  // fatal.
  const int node = nodenr(name.c_str());
  if (node < 0) {
    warning1("uoutput: node '%s' not found", name.c_str());
    return;
  }
  const outdesc od = rd_outdesc(node, types);
  // A repeated node keeps its slot, and its descriptor is replaced by the new types.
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

void read_uoutput(const char *line) {
  check_keyword_end(line, 7);
  rd_output_start(line);
  // rd_items is fatal once a line holds more than MAXNODE items.
  rd_items(line, 7, MAXNODE, read_uoutput_one);
}

// One ioutput item "name[:types]" into circ.iout: "allop", "all" components, "iin" the input
// current; a repeat replaces with a warning; an unknown name or too many outputs is fatal.
static void read_ioutput_one(const char *line, const char *item) {
  const std::string name = rd_namepart(item);
  const char *types = item + name.size();
  if (!strcasecmp(name.c_str(), "allop")) {
    const outdesc od = rd_outdesc(0, types);
    for (int i = 0; i < circ.nop; ++i) {
      circ.iout[i] = od;
      // Op-amp i is component nc + nl + 2*ntr + i, the same offset that rd_opout_one subtracts to
      // find an op-amp from a component number.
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
    // The input current gets index ncomp + nnode, which lies past every component index 0 to
    // ncomp-1.
    const outdesc od = rd_outdesc(circ.ncomp + circ.nnode, types);
    if (circ.niout >= MAXCOMP) fatal("read_ioutput_one: circ.niout>=MAXCOMP");
    circ.iout[circ.niout++] = od;
    return;
  }
  const int u = compnr2(name.c_str());
  if (u < 0) fatal1("Token '%s' in 'ioutput' unrecognized (component expected)", item);
  const outdesc od = rd_outdesc(u, types);
  // A repeated component is found by a linear search and replaced in place, so niout does not
  // grow.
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

void read_ioutput(const char *line) {
  check_keyword_end(line, 7);
  rd_output_start(line);
  rd_items(line, 7, MAXCOMP, read_ioutput_one);
}

void read_zin(const char *line) {
  check_keyword_end(line, 3);
  set_cmode(line);
  // zin keeps index 1 and takes its types from the rest of the line after the three-letter
  // keyword.
  circ.zin = rd_outdesc(1, line + 3);
}

// opdiff (stab = false) or opstab item: op-amp names, "all", "allop".
static void rd_opout_one(const char *item, bool stab) {
  const char *word = stab ? "opstab" : "opdiff";
  // `count` is a reference to whichever counter belongs to the instruction, so the increment below
  // updates circ directly.
  int &count = stab ? circ.nopstab : circ.nopdiff;
  const std::string name = rd_namepart(item);
  const char *types = item + name.size();
  if (!strcasecmp(name.c_str(), "allop") || !strcasecmp(name.c_str(), "all")) {
    const outdesc od = rd_outdesc(1, types);
    // "all" and "allop" overwrite every op-amp's descriptor and set the count to nop, whatever was
    // counted before.
    for (int i = 0; i < circ.nop; ++i) (stab ? circ.oplist[i].opstab : circ.oplist[i].opdiff) = od;
    count = circ.nop;
    return;
  }
  const int cn = compnr(name.c_str());
  // k turns the component number into a position in oplist. A non-op-amp component gives k outside
  // 0 to nop-1 and is fatal.
  const int k = cn - (circ.nc + circ.nl + 2 * circ.ntr);
  if (cn < 0 || k < 0 || k >= circ.nop)
    fatal2("Token '%s' in '%s' unrecognized (op-amp name expected)", item, word);
  opampentry &op = circ.oplist[k];
  outdesc &od = stab ? op.opstab : op.opdiff;
  // rd_outdesc always stores index 1 here, so a non-zero index marks a descriptor already set. A
  // repeat warns without counting twice: two opdiff lines for one op-amp leave nopdiff at 1.
  const bool was_set = od.index != 0;
  od = rd_outdesc(1, types);
  if (was_set)
    warning2("WARNING: '%s' for %s already set", word, op.name);
  else
    count++;
}

static void read_opdiff_one(const char *, const char *item) { rd_opout_one(item, false); }

static void read_opstab_one(const char *, const char *item) { rd_opout_one(item, true); }

void read_opdiff(const char *line) {
  check_keyword_end(line, 6);
  rd_output_start(line);
  rd_items(line, 6, MAXOP - 1, read_opdiff_one);
}

void read_opstab(const char *line) {
  check_keyword_end(line, 6);
  warning("'opstab' is obsolete. Please try 'margin' instead.");
  rd_output_start(line);
  rd_items(line, 6, MAXOP, read_opstab_one);
  // The warning fires when no op-amp was counted or when the line has no items at all.
  if (circ.nopstab == 0 || rd_split(line + 6).n() == 0) warning1("nothing set in '%s'", line);
}

void read_maxinput(const char *line) {
  check_keyword_end(line, 8);
  // maxinput and maxsignal share circ.maxinput, so only one of them, once, is allowed.
  if (circ.maxinput) fatal1("line '%s':\nmaxinput/maxsignal already set.", line);
  circ.maxinput = MX_INPUT;
  set_cmode(line);
  // These instructions count as outputs, so an input line after them is fatal.
  rd_outputseen = 1;
  rd_extra(line, rd_split(line + 8), 0);
}

void read_maxsignal(const char *line) {
  check_keyword_end(line, 9);
  if (circ.maxinput) fatal1("line '%s':\nmaxinput/maxsignal already set.", line);
  set_cmode(line);
  rd_outputseen = 1;
  const rd_tokens t = rd_split(line + 9);
  // With no token the name is empty, which then fails both lookups below and is fatal.
  const std::string name = t.n() > 0 ? t.w[0] : "";
  rd_extra(line, t, 1);
  int k;
  // The largest signal at ground is always zero: the limit would divide by it.
  if (is_gnd(name.c_str())) fatal1("input line '%s':\n 'maxsignal' at 'gnd' is not possible", line);
  // Any nodenr result other than -2 is taken as a node; otherwise the name is looked up as a
  // component.
  if ((k = nodenr(name.c_str())) != -2) {
    circ.maxinput = MX_NODE;
    circ.maxindex = k;
  } else if (!name.empty() && (k = compnr2(name.c_str())) != -1) {
    circ.maxinput = MX_COMP;
    circ.maxindex = k;
  } else {
    fatal2("input line '%s':\n nodename/compname expected instead of '%s'\n", line, name.c_str());
  }
}

// ---- frequency axis and terminals -----------------------------------------------------------

void read_freq(const char *line) {
  check_keyword_end(line, 4);
  rd_lastparam = -1;
  // A repeated freq only warns, and the new values replace the old ones.
  if (circ.fsteps != -1 || circ.ftype != AX_NONE || circ.fsource != FS_NONE)
    warning1("input line '%s': Frequency already defined", line);
  const char *p = line + 4;
  std::string type, smin, smax, extra;
  int steps = 0;
  double fmin = 0, fmax = 0;
  // The scan order is type (up to 3 characters), fmin, fmax, steps, then the two numbers are
  // parsed. "freq log 10 1e6 100" gives AX_LOG, 10, 1e6 and 100.
  const bool ok = rd_scan_word(p, 3, &type) && rd_scan_word(p, TOKENLEN, &smin) &&
                  rd_scan_word(p, TOKENLEN, &smax) && rd_scan_int(p, &steps) &&
                  rd_number(smin, &fmin, line) && rd_number(smax, &fmax, line);
  if (!ok) fatal1("input line '%s':\n expected 'freq lin/log fmin fmax fsteps'\n", line);
  // Only the first word after steps is reported as ignored.
  if (rd_scan_word(p, TOKENLEN, &extra)) check_text_ignored(line, extra.c_str());
  // An unknown type is fatal only when no earlier freq set a type; otherwise the earlier type is
  // kept.
  if (!strcasecmp(type.c_str(), "lin"))
    circ.ftype = AX_LIN;
  else if (!strcasecmp(type.c_str(), "log"))
    circ.ftype = AX_LOG;
  else if (circ.ftype == AX_NONE)
    fatal1("input line '%s':\n expected 'freq lin/log fmin fmax steps'\n", line);
  if (steps < 0) fatal1("input line '%s':\n expected steps<0 illegal'\n", line);
  if (steps > MAXFSTEPS)
    fatal2("input line '%s':\n at most %d frequency steps", line, MAXFSTEPS);
  if (circ.ftype == AX_LOG) {
    if (fmin < 0 || fmax < 0)
      fatal1("input line '%s':\n Negative frequency illegal with log scale'\n", line);
    // ln 0 gives no axis point at all.
    if (fmin == 0 || fmax == 0)
      fatal1("input line '%s':\n Frequency 0 illegal with log scale\n", line);
  }
  if (fmin < 0 || fmax < 0) fatal1("input line '%s':\n negative frequency illegal", line);
  if (fmin > MAXFREQ || fmax > MAXFREQ)
    fatal1("input line '%s':\n frequency above 1e20 Hz illegal", line);
  // rd_reciprocal_finite accepts 0, so only tiny non-zero values such as denormals fail here.
  if (!rd_reciprocal_finite(fmin) || !rd_reciprocal_finite(fmax))
    fatal2("input line '%s':\n the frequency %g Hz is too small: its reciprocal is not finite",
           line, rd_reciprocal_finite(fmin) ? fmax : fmin);
  // the points of such an axis would all be one frequency, and a group delay has no step to take
  if (fmin == fmax && steps > 0)
    fatal1("input line '%s':\n freq: the start and the end are equal", line);
  // The values must be in circ before rd_axis_distinct, which reads fsteps and ftype. It steps
  // between axis_ends in fsteps equal steps and fails when two neighbouring points are the same
  // double.
  circ.fmin = fmin;
  circ.fmax = fmax;
  circ.fsteps = steps;
  circ.fsource = FS_FREQ;
  if (!rd_axis_distinct())
    fatal2("input line '%s':\n freq: the start and the end are too close for %d steps: points of "
           "the axis would be one frequency",
           line, steps);
}

void read_gnuterm(const char *line) {
  check_keyword_end(line, 7);
  const rd_tokens t = rd_split(line + 7);
  // Tokens past the third are never looked at.
  const int n = t.n() < 3 ? t.n() : 3;
  if (n == 0) fatal1("input line '%s':\n expected 'terminal [filename]'", line);
  // a name beyond the 14 characters of a name selects nothing, like any unknown one
  const char *name = t.w[0].c_str();
  int idx = -1;
  // Names longer than MAXNAMECHARS skip the search, so idx stays -1.
  for (int i = 0; i < in.ngnuterm && idx < 0 && t.w[0].size() <= (size_t)MAXNAMECHARS; ++i)
    if (!strcasecmp(in.gnuterm[i].name, name)) idx = i;
  if (idx < 0) {
    warning2("Line '%s':\nGNUPLOT Terminal '%s' not found in kex.ini", line, name);
    return;
  }
  const gnutermdef &term = in.gnuterm[idx];
  // A file name is accepted only by terminals marked `file`; for others the second token is
  // reported as ignored.
  if (!term.file && n >= 2) check_text_ignored(line, t.w[1].c_str());
  if (n >= 3) check_text_ignored(line, t.w[2].c_str());
  if (circ.ngnuterm >= MAXGNUTERM)
    fatal1("input line '%s':\n too many gnuplot terminals (at most 10)", line);
  // Both file names below are built from basename.
  assert(circ.basename);
  const int k = circ.ngnuterm;
  const char *suffix = term.suffix ? term.suffix : "";
  circ.gnutermidx[k] = idx;
  circ.gnutermfile[k] = nullptr;
  // With exactly two tokens the given name is copied. Otherwise basename "amp" and suffix "png"
  // give "amp.png". The second name is always "amp@.png".
  if (term.file)
    circ.gnutermfile[k] = n == 2 ? pool_strdup(t.w[1].c_str())
                                 : pool_strdup(strformat("%s.%s", circ.basename, suffix).c_str());
  circ.gnutermfile2[k] = pool_strdup(strformat("%s@.%s", circ.basename, suffix).c_str());
  circ.ngnuterm++;
}

