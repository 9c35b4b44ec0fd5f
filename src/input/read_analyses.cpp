// Noise, phase-margin and sensitivity instructions: noise, inputnoise, noisy, margin and sens,
// into circ.

#include <strings.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/messages.h"
#include "core/names.h"
#include "core/records.h"
#include "input/instructions.h"
#include "input/reader.h"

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

// Marks the op-amp sources of mask (bit 0 voltage, 1 + input, 2 - input) noisy, and with
// `column` also noise.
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
void rd_noise_point(const char *line, const char *point, const char *what) {
  if (circ.noisemode != NM_NONE) fatal1("input line '%s':\n noisenode/noisecomp already set.", line);
  if (is_gnd(point)) fatal2("input line '%s':\n %s at 'gnd' is not possible", line, what);
  const int node = nodenr(point);
  if (node != -2) {
    circ.noisenode = node;
    circ.noisemode = NM_NODE;
    return;
  }
  circ.noisenode = -2;
  const int k = compnr2(point);
  if (k < 0) fatal2("input line '%s':\n nodename/compname expected instead of '%s'\n", line, point);
  circ.noisecomp = k;
  circ.noisemode = NM_CURRENT;
}

// "noise" (kwlen 5) and "inputnoise" (kwlen 10, noise referred to the input): the noise point,
// then the sources. The point must be a node other than ground (which has no variable) or a
// component current; a line without a source is refused like one without a point.
static void rd_noise_line(const char *line, int kwlen, bool input) {
  check_keyword_end(line, kwlen);
  if (input) circ.inputnoise = 1;
  set_cmode(line);
  rd_outputseen = 1;
  rd_lastparam = -1;
  const std::vector<std::string> t = rd_list(line + kwlen);
  if (t.empty()) fatal1("input line '%s':\n nodename/compname and noise sources expected", line);
  rd_noise_point(line, t[0].c_str(), "noise");
  if (t.size() == 1) fatal1("input line '%s':\n noise source expected", line);
  for (size_t i = 1; i < t.size(); ++i) read_noise_one(t[i].c_str());
}

void read_noise(const char *line) { rd_noise_line(line, 5, false); }

void read_inputnoise(const char *line) { rd_noise_line(line, 10, true); }

void read_noisy(const char *line) {
  check_keyword_end(line, 5);
  set_cmode(line);
  rd_outputseen = 1;
  rd_lastparam = -1;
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

void read_margin(const char *line) {
  check_keyword_end(line, 6);
  set_cmode(line);
  rd_lastparam = -1;
  rd_outputseen = 1;
  rd_items(line, 6, MAXOP, read_margin_one);
  if (circ.nmargin == 0 || rd_split(line + 6).n() == 0) warning1("nothing set in '%s'", line);
}

// One option of "sens": "allop", "sameop" or a sorting order.
static void read_sens_one(const char *line, const char *item) {
  static const struct {
    const char *word;
    int code;
  } orders[] = {{"abs", SS_ABS}, {"absmax", SS_ABSMAX}, {"rel", SS_REL}, {"relmax", SS_RELMAX},
                {"real", SS_REAL}};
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
  for (const auto &o : orders) {
    if (strcasecmp(item, o.word)) continue;
    if (circ.senssort) warning1("line '%s': sorting order already set", line);
    circ.senssort = o.code;
    return;
  }
  warning2("line '%s': text '%s' ignored", line, item);
}

void read_sens(const char *line) {
  check_keyword_end(line, 4);
  if (circ.fit) fatal("'fit' and 'sens' not allowed together.");
  if (circ.nsens) warning1("line '%s': 'sens' already set", line);
  circ.nsens = 1;
  rd_lastparam = -1;
  rd_outputseen = 1;
  rd_items(line, 4, 3, read_sens_one);
  if (!circ.senssort) {
    warning1("line '%s': sorting order missing, set to 'abs'", line);
    circ.senssort = SS_ABS;
  }
}

