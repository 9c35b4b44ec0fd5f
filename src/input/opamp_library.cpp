// Op-amp models: reads a model by its type name from the op-amp library file and applies the
// overrides of the op line. Writes the model fields of circ.oplist entries; reads in.oplibname.

#include "input/opamp_library.h"

#include <strings.h>

#include <cassert>
#include <cstring>
#include <string>

#include "core/messages.h"
#include "core/names.h"
#include "core/numbers.h"
#include "core/records.h"
#include "core/settings.h"
#include "core/string_pool.h"
#include "input/reader.h"

// The library stream: opened by the first oplib_read_model, kept open to the end of the run.
static FILE *oplibfp = nullptr;

// Keys of the ten model values, in the order of OPV_ (and of the library's tests).
static const char *const OPKEYS[OPV_COUNT] = {"a0",    "gbw",  "un",   "uc",   "in",
                                              "ic",    "delay", "umax", "imax", "sr"};
static const double OPDEFAULTS[OPV_COUNT] = {1.5e6, 8e6, 3.2e-9, 2.7, 4e-13, 140, 0, 12, 0.02, 1e6};

// The model value with index k (OPV_) of op.
static double *opl_value(opampentry *op, int k) {
  double *const v[OPV_COUNT] = {&op->a0, &op->gbw, &op->un,    &op->uc,   &op->in,
                                &op->ic, &op->delay, &op->umax, &op->imax, &op->sr};
  return v[k];
}

int rd_check_opamp_pz(double v) {
  if (!(v > 0)) return RV_NOT_POSITIVE;
  return rd_reciprocal_finite(v) ? RV_TAKEN : RV_TOO_SMALL;
}

// The model values a0 and gbw would turn the gain into inf or NaN at 0 or below, as a pole's.
int rd_check_opamp_value(int k, double v) {
  if (k == OPV_A0 || k == OPV_GBW) return rd_check_opamp_pz(v);
  return rd_reciprocal_finite(v) ? RV_TAKEN : RV_TOO_SMALL;
}

// Cleans a library line in place: leading blanks and tabs skipped; null for an empty line or
// one beginning with "#" or a line end; else cut at the first "#" and at a trailing line end
// and carriage return.
static char *opl_clean(char *buf) {
  char *p = buf;
  while (is_blank(*p)) ++p;
  if (*p == '\0' || *p == '#' || *p == '\n' || *p == '\r') return nullptr;
  if (char *h = strchr(p, '#')) *h = '\0';
  size_t n = strlen(p);
  if (n > 0 && p[n - 1] == '\n') p[--n] = '\0';
  if (n > 0 && p[n - 1] == '\r') p[--n] = '\0';
  return p;
}

// The text after the "=" of a library line; fatal when there is none.
static const char *opl_after_equals(const char *line) {
  const char *eq = strchr(line, '=');
  if (!eq) fatal2("'=' missing in OpAmp library '%s' line :\n%s", in.oplibname.c_str(), line);
  return eq + 1;
}

// Fatal when the check of `v` (named `what`) of the library model gave a refusal.
static void opl_check_library(const opampentry *op, const char *what, int refused,
                              const char *line) {
  if (refused == RV_NOT_POSITIVE)
    fatal3("OpAmp model '%s' in library '%s': '%s' must be above 0 in line :\n%s", op->type,
           in.oplibname.c_str(), what, line);
  if (refused)
    fatal(strformat("OpAmp model '%s' in library '%s': '%s' is too small: its reciprocal is not "
                    "finite in line :\n%s",
                    op->type, in.oplibname.c_str(), what, line)
              .c_str());
}

// One pole or zero line of the found model: "pole = f [q]" or "zero = f [q]".
static void opl_read_pz(opampentry *op, bool pole, const char *line) {
  const std::string context = strformat("Op amp library: '%s'", line);
  double f, q;
  const char *rest = atod2(opl_after_equals(line), &f, context.c_str());
  const bool pair = atod(rest, &q, 1, context.c_str()) == 0;
  int &n = pole ? op->npole : op->nzero;
  if (n >= MAXOPPZ) fatal(pole ? "Too many poles in OpAmp model" : "Too many zeroes in OpAmp model");
  opl_check_library(op, pole ? "pole frequency" : "zero frequency", rd_check_opamp_pz(f), line);
  if (pair) opl_check_library(op, pole ? "pole Q" : "zero Q", rd_check_opamp_pz(q), line);
  pzentry &pz = pole ? op->pole[n] : op->zero[n];
  pz = pzentry{};
  pz.d = pair ? PZ_COMPLEX : PZ_REAL;
  pz.f = f;
  pz.q = pair ? q : 0;
  (pole ? op->polestat : op->zerostat)[n] = OPSRC_LIBRARY;
  ++n;
}

// One line inside the found model: a value, a pole or a zero; any other line is ignored.
static void opl_read_line(opampentry *op, const char *line) {
  for (int k = 0; k < OPV_COUNT; ++k) {
    const char *key = OPKEYS[k];
    if (strncasecmp(line, key, strlen(key)) != 0) continue;
    const char *text = opl_after_equals(line);
    const std::string context = strformat("Op amp library: '%s'", line);
    double v;
    if (atod(text, &v, 0, context.c_str()) != 0)
      fatal3("cannot read number for '%s' in OpAmp library '%s' in line :\n%s", key,
             in.oplibname.c_str(), line);
    opl_check_library(op, key, rd_check_opamp_value(k, v), line);
    *opl_value(op, k) = v;
    op->stat[k] = OPSRC_LIBRARY;
    return;
  }
  if (!strncasecmp(line, "pole", 4))
    opl_read_pz(op, true, line);
  else if (!strncasecmp(line, "zero", 4))
    opl_read_pz(op, false, line);
}

void oplib_read_model(opampentry *op) {
  if (!oplibfp) {
    oplibfp = open_in_path(in.oplibname.c_str(), "TAVO_DIR");
    rewind_text(oplibfp, "op-amp library", in.oplibname.c_str());  // warns once of a mark
  } else {
    rewind_text(oplibfp);
  }
  for (int k = 0; k < OPV_COUNT; ++k) {
    *opl_value(op, k) = OPDEFAULTS[k];
    op->stat[k] = OPSRC_DEFAULT;
  }
  op->npole = op->nzero = 0;
  for (int i = 0; i < MAXOPPZ; ++i) op->polestat[i] = op->zerostat[i] = OPSRC_DEFAULT;

  const size_t typelen = strlen(op->type);
  bool found = false;
  char buf[512];
  while (fgets(buf, sizeof buf, oplibfp)) {
    const char *line = opl_clean(buf);
    if (!line) continue;
    const bool nameline = strncasecmp(line, "name", 4) == 0;
    if (found) {
      if (nameline) break;
      opl_read_line(op, line);
      continue;
    }
    if (!nameline) continue;
    const char *p = opl_after_equals(line);
    while (is_blank(*p)) ++p;
    found = strncasecmp(p, op->type, typelen) == 0;
  }
  if (!found)
    fatal2("Op '%s' not found in OpAmp library '%s'\n", op->type, in.oplibname.c_str());
  for (int k = 0; k < OPV_COUNT; ++k)
    if (k != OPV_DELAY && op->stat[k] == OPSRC_DEFAULT)
      printf("Warning: OpAmp '%s' parameter '%s' not found in library %s\n", op->type, OPKEYS[k],
             in.oplibname.c_str());
}

// ---- overrides ------------------------------------------------------------------------------

// When `tok` begins with `key` (without regard to case) and holds "=", reads the number after
// the first "=" into *dest and returns true; a value that cannot be read sets nothing.
static bool opl_override_one(const char *tok, const char *key, double *dest) {
  if (strncasecmp(tok, key, strlen(key)) != 0) return false;
  const char *eq = strchr(tok, '=');
  if (!eq) return false;
  const std::string context = strformat("Op amp parameter override: '%s'", tok);
  double v;
  if (atod(eq + 1, &v, 0, context.c_str()) != 0) return false;
  *dest = v;
  return true;
}

// Fatal when the check of an overridden value `what` of op's model gave a refusal.
static void opl_check_override(const opampentry *op, const char *what, int refused,
                               const char *tok) {
  if (refused == RV_NOT_POSITIVE)
    fatal3("OpAmp model '%s': '%s' must be above 0 in override '%s'", op->type, what, tok);
  if (refused)
    fatal3("OpAmp model '%s': '%s' is too small: its reciprocal is not finite in override '%s'",
           op->type, what, tok);
}

// Overrides of the poles (pole = true) or zeros of op by one token; true when one was set.
static bool opl_override_pz(opampentry *op, bool pole, const char *tok) {
  const int n = pole ? op->npole : op->nzero;
  pzentry *list = pole ? op->pole : op->zero;
  int *stat = pole ? op->polestat : op->zerostat;
  const char *word = pole ? "pole" : "zero";
  bool set = false;
  for (int i = 0; i < n; ++i) {
    const std::string fkey = strformat("%s%d:f", word, i), qkey = strformat("%s%d:q", word, i);
    double v;
    if (opl_override_one(tok, fkey.c_str(), &v)) {
      opl_check_override(op, fkey.c_str(), rd_check_opamp_pz(v), tok);
      list[i].f = v;
      stat[i] = OPSRC_OVERRIDE;
      set = true;
    }
    if (!strncasecmp(tok, qkey.c_str(), qkey.size()) && strchr(tok, '=') && list[i].d == PZ_REAL)
      fatal1(pole ? "op-amp pole %s is single pole, has no 'Q'"
                  : "op-amp zero %s is single zero, has no 'Q'",
             tok);
    if (opl_override_one(tok, qkey.c_str(), &v)) {
      opl_check_override(op, qkey.c_str(), rd_check_opamp_pz(v), tok);
      list[i].q = v;
      stat[i] = OPSRC_OVERRIDE;
      set = true;
    }
  }
  return set;
}

void read_op_override(const char *rest, opampentry *op) {
  assert(rest && *rest);
  char *copy = pool_strdup(rest);
  char *save = nullptr;
  for (char *tok = strtok_r(copy, " \t\n", &save); tok; tok = strtok_r(nullptr, " \t\n", &save)) {
    bool set = false;
    for (int k = 0; k < OPV_COUNT; ++k) {
      double v;
      if (!opl_override_one(tok, OPKEYS[k], &v)) continue;
      opl_check_override(op, OPKEYS[k], rd_check_opamp_value(k, v), tok);
      *opl_value(op, k) = v;
      op->stat[k] = OPSRC_OVERRIDE;
      set = true;
    }
    if (opl_override_pz(op, true, tok)) set = true;
    if (opl_override_pz(op, false, tok)) set = true;
    if (!set) printf("Warning: override parameter expected in line-end '%s'\n", tok);
  }
}

const char *op_srcname(int code) {
  switch (code) {
    case OPSRC_DEFAULT: return "***DEFAULT   ";
    case OPSRC_LIBRARY: return " ";
    case OPSRC_OVERRIDE: return "*OVR*  ";
    default: return "** ERROR **  ";
  }
}
