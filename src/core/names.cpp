// Names of the circuit: the name list, node and component numbers, the names of the equation
// variables and of output types, comment lines, C identifiers and text for C comments. Reads and
// writes circ's name and node tables; reads `in` (comment strings).

#include "core/names.h"

#include <strings.h>

#include <cassert>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/messages.h"
#include "core/numbers.h"
#include "core/records.h"
#include "core/string_pool.h"

// Identifiers that a name of generated code may not be: the keywords of C (up to C23, with
// GNU's asm), main, the names glibc's <stdio.h> declares (the IIR file includes it after its
// function) and that file's own type. Names that begin with '_' are prefixed anyway.
static const char *const c_taken_names[] = {
    // keywords
    "alignas", "alignof", "asm", "auto", "bool", "break", "case", "char", "const", "constexpr",
    "continue", "default", "do", "double", "else", "enum", "extern", "false", "float", "for",
    "goto", "if", "inline", "int", "long", "nullptr", "register", "restrict", "return", "short",
    "signed", "sizeof", "static", "static_assert", "struct", "switch", "thread_local", "true",
    "typedef", "typeof", "typeof_unqual", "union", "unsigned", "void", "volatile", "while",
    // the program's own
    "main", "IIR_DOUBLE",
    // <stdio.h>
    "FILE", "clearerr", "clearerr_unlocked", "ctermid", "dprintf", "fclose", "fdopen", "feof",
    "feof_unlocked", "ferror", "ferror_unlocked", "fflush", "fflush_unlocked", "fgetc",
    "fgetc_unlocked", "fgetpos", "fgets", "fileno", "fileno_unlocked", "flockfile", "fmemopen",
    "fopen", "fpos_t", "fprintf", "fputc", "fputc_unlocked", "fputs", "fread", "fread_unlocked",
    "freopen", "fscanf", "fseek", "fseeko", "fsetpos", "ftell", "ftello", "ftrylockfile",
    "funlockfile", "fwrite", "fwrite_unlocked", "getc", "getc_unlocked", "getchar",
    "getchar_unlocked", "getdelim", "getline", "gets", "getw", "off_t", "open_memstream",
    "pclose", "perror", "popen", "printf", "putc", "putc_unlocked", "putchar", "putchar_unlocked",
    "puts", "putw", "remove", "rename", "renameat", "rewind", "scanf", "setbuf", "setbuffer",
    "setlinebuf", "setvbuf", "size_t", "snprintf", "sprintf", "sscanf", "ssize_t", "stderr",
    "stdin", "stdout", "tempnam", "tmpfile", "tmpnam", "tmpnam_r", "ungetc", "va_list",
    "vdprintf", "vfprintf", "vfscanf", "vprintf", "vscanf", "vsnprintf", "vsprintf", "vsscanf",
};

// Keeps only letters, digits and '_' and stops once 511 of them are taken, so a longer name is
// cut. Example: "3-way.cir" keeps "3waycir", which starts with a digit and becomes "kex_3waycir".
// An input with no kept character becomes "kex_".
std::string c_funcname(const char *name) {
  static const char ok[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_";
  std::string res;
  for (const char *p = name; *p && res.size() < 511; ++p)
    if (strchr(ok, *p)) res += *p;
  bool letter = false;
  for (const char c : res) letter = letter || isalpha((unsigned char)c);
  // When no letter is found, `!letter` settles the test first, so res[0] is never read on an empty
  // result.
  bool taken = !letter || res[0] == '_' || isdigit((unsigned char)res[0]);
  // The table is compared exactly and with case, so "Main" is left as it is while "main" gets the
  // prefix.
  for (const char *t : c_taken_names) taken = taken || res == t;
  if (taken) res = "kex_" + res;
  // This compares with the whole input, so any dropped character or the prefix triggers the
  // report.
  if (res != name)
    fprintf(stderr, "'%s' changed to '%s' for C function name\n", name, res.c_str());
  return res;
}

// Only the part after the last '/' counts: "dir/sub/filt" gives "filt". A name ending in '/'
// leaves nothing, which becomes "kex_".
std::string c_name_of_base(const char *basename) {
  const char *slash = strrchr(basename, '/');
  return c_funcname(slash ? slash + 1 : basename);
}

std::string c_comment_text(const std::string &text) {
  std::string res;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    res += c;
    const char next = i + 1 < text.size() ? text[i + 1] : '\0';
    if ((c == '*' || c == '/') && (next == '*' || next == '/' || next == '\\')) res += ' ';
    if (c == '?' && next == '?') res += ' ';
  }
  return res;
}

bool is_blank(int c) { return c == ' ' || c == '\t'; }

// Comment strings are matched as prefixes over their full length, after leading blanks and tabs.
int comline(const char *line) {
  assert(in.ncomment > 0);
  while (is_blank(*line)) ++line;
  for (int i = 0; i < in.ncomment; ++i)
    if (!strncmp(line, in.comment[i], strlen(in.comment[i]))) return 1;
  return 0;
}

// ---- names and nodes ------------------------------------------------------------------------

bool is_gnd(const char *name) { return strcasecmp(name, "gnd") == 0; }

// The search is linear and ignores case. A duplicate only warns and returns before the capacity
// assert, so repeats never use a slot.
void checkname(const char *name) {
  for (int i = 0; i < nname; ++i) {
    if (!strcasecmp(namelist[i], name)) {
      warning1("WARNING: name '%s' already used. This may cause confusion.", name);
      return;
    }
  }
  assert(nname < MAXNAME);
  namelist[nname++] = pool_strdup(name);
}

int nodenr(const char *name) {
  // "gnd" is tested before the list is searched, so any spelling of it maps to -1 and never to a
  // list entry.
  if (is_gnd(name)) return -1;
  for (int i = 0; i < circ.nnode; ++i)
    if (!strcasecmp(circ.nodelist[i].name, name)) return i;
  return -2;
}

int nodenr2(const char *name) {
  const int old = nodenr(name);
  if (old != -2) return old;
  // The limit is checked before checkname, so a full table is fatal before the name is recorded.
  if (circ.nnode >= MAXNODE) fatal("too many nodes");
  checkname(name);
  double d;
  // atod is quiet here and returns 0 only when a number was read, so a name like "10" warns.
  if (atod(name, &d, 1, "nodenr2") == 0)
    warning1("nodename '%s' is numeric; may cause confusion, please avoid.", name);
  const int n = circ.nnode;
  nodeentry &node = circ.nodelist[n];
  snprintf(node.name, sizeof node.name, "%s", name);
  // The label is the name cut to MAXNAMECHARS characters plus the node number, e.g. node 3 "out"
  // gets "out(3)".
  snprintf(node.label, sizeof node.label, "%.*s(%d)", MAXNAMECHARS, name, n);
  node.ncurrent = 0;
  circ.nnode++;
  return n;
}

// Each transmission line takes one number here. Op-amps are still placed after 2 * ntr slots, so
// with nc=2, nl=1, ntr=1 the line is 3 and op-amp 0 is 5.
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

// With nc=2, nl=1, a line "T1" gives "T1in" 3 and "T1out" 4, in any case. Resistors count from
// circ.nfdep instead of following the op-amps.
int compnr2(const char *name) {
  const int nc = circ.nc, nl = circ.nl, ntr = circ.ntr, nop = circ.nop, nr = circ.nr;
  for (int i = 0; i < nc; ++i)
    if (!strcasecmp(circ.clist[i].name, name)) return i;
  for (int i = 0; i < nl; ++i)
    if (!strcasecmp(circ.llist[i].name, name)) return nc + i;
  for (int k = 0; k < ntr; ++k) {
    const char *tr = circ.trlist[k].name;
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
static char *varname(int u, bool long_name) {
  // The index is reduced range by range: C, L, two per transmission line (in, then out), OP, R,
  // nodes, then one last slot "Iin". Example with nc=2, nl=1, ntr=1, nop=1, nr=2, nnode=3: u=4 is
  // "T1out" ("TR:T1:out"), 8..10 are nodes, 11 is "Iin" and 12 is fatal.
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
  // A negative index or one past "Iin" leaves name null and ends here.
  if (!name) fatal(long_name ? "compnamelong" : "compname");
  return pool_strdup(s.c_str());
}

char *compname(int u) { return varname(u, false); }

char *compnamelong(int u) { return varname(u, true); }

char *nodeprint(int n) {
  if (n == -1) return pool_strdup("GND");
  // Any value below -1 is refused here too, including -2, the "no such node" result of nodenr.
  if (n < -1 || n >= circ.nnode) fatal("nodeprint: node undefined");
  return pool_strdup(circ.nodelist[n].name);
}

const char *otypename(int code) {
  switch (code) {
    case OT_DB: return "dB";
    // The three phase codes share one word.
    case OT_DEG:
    case OT_DEGPOS:
    case OT_DEGNEG: return "Phase";
    case OT_RE: return "Re";
    case OT_IM: return "Im";
    case OT_ABS: return "Abs";
    case OT_PDEL: return "phase delay [s]";
    case OT_GDEL: return "group delay [s]";
    default: fatal("otypename");
  }
}

