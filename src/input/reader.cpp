// Input-file reader. Pass 1 finds lines that the preprocessor must expand and hands the run
// to it; pass 2 cleans every line and hands it by its keyword to one instruction handler. Also
// the token helpers and checks that the handlers share.
// Reads `in` (comment strings, terminals, eqsmall); writes circ, root and kx through the handlers.

#include "input/reader.h"

#include <fcntl.h>
#include <regex.h>
#include <strings.h>
#include <unistd.h>

#include <cassert>
#include <cctype>
#include <cmath>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/checked_file.h"
#include "core/messages.h"
#include "core/names.h"
#include "core/numbers.h"
#include "core/records.h"
#include "core/run_info.h"
#include "core/settings.h"
#include "core/string_pool.h"
#include "input/instructions.h"

// Lines that need the preprocessor: optional blanks, letters, digits, an optional "+", ":".
static const char *const PERL_PATTERN = "^[ \t]*[a-zA-Z]*[0-9]+\\+?:";

// Parser state of one readfile call, reset at its start.
int rd_outputseen = 0;
int rd_lastparam = -1;


// The file that kex.ini names for the hand-off (what: "perl", "preprocessing script"), where
// init_relative finds it. One in the working folder is taken only when it is the runner's own,
// through a descriptor that the perl process inherits, so that what runs is the file checked:
// *fd is that descriptor then (else -1). Fatal when such a file is missing or not taken.
static std::string perl_file(const std::string &name, const char *what, int *fd) {
  bool working;
  std::string path = init_relative(name, &working);
  *fd = -1;
  if (!working) return path;
  *fd = open_own_file(path.c_str());
  if (*fd < 0 || fcntl(*fd, F_SETFD, 0) != 0)
    fatal2("cannot take the %s '%s' of the working folder", what, path.c_str());
  return path;
}

void call_perl(const char *line) {
  warning1("Line '%s':\nInput file seems to need preprocessing, calling perl...\n", line);
  if (circ.perl1) fatal("kex was already called by perl, preprocessing error");
  int perlfd, scriptfd;
  const std::string perl = perl_file(in.perlcommand, "perl", &perlfd);
  const std::string script = perl_file(in.kexperl, "preprocessing script", &scriptfd);
  std::vector<char *> args;
  args.push_back(pool_strdup(perl.c_str()));
  args.push_back(pool_strdup(scriptfd < 0 ? script.c_str()
                                          : strformat("/dev/fd/%d", scriptfd).c_str()));
  for (int i = 1; i < savedargc; ++i) args.push_back(savedargv[i]);
  args.push_back(nullptr);
  cf_settle_held();
  fflush(nullptr);  // what is written so far must not be lost with the process image
  if (perlfd < 0)
    execv(args[0], args.data());
  else
    fexecve(perlfd, args.data(), environ);
  fatal1("could not call PERL ('%s')", perl.c_str());
}

// ---- tokens ---------------------------------------------------------------------------------


rd_tokens rd_split(const char *text) {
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
const char *rd_name(const char *line, const std::string &tok) {
  if (tok.size() > (size_t)MAXNAMECHARS)
    fatal2("input line '%s':\n name '%s' is longer than 14 characters", line, tok.c_str());
  return tok.c_str();
}

// Scans like "%<width>s": skips white space, then takes up to `width` other characters.
bool rd_scan_word(const char *&p, size_t width, std::string *out) {
  while (*p && isspace((unsigned char)*p)) ++p;
  if (!*p) return false;
  const char *start = p;
  while (*p && !isspace((unsigned char)*p) && (size_t)(p - start) < width) ++p;
  out->assign(start, p);
  return true;
}

// Scans like "%d": white space, an optional sign and digits; false when none or out of range.
bool rd_scan_int(const char *&p, int *v) {
  while (*p && isspace((unsigned char)*p)) ++p;
  char *end;
  errno = 0;
  const long l = strtol(p, &end, 10);
  if (end == p || errno == ERANGE || l < INT_MIN || l > INT_MAX) return false;
  *v = (int)l;
  p = end;
  return true;
}

bool rd_number(const std::string &tok, double *v, const char *line) {
  return atod(tok.c_str(), v, 0, line) == 0;
}

bool rd_reciprocal_finite(double v) { return v == 0 || std::isfinite(1 / v); }

const char *rd_refusal_text(int code) {
  switch (code) {
    case RV_ZERO: return "it must not be 0";
    case RV_NOT_POSITIVE: return "it must be above 0";
    case RV_TOO_SMALL: return "its reciprocal is not finite";
    case RV_NOT_0_TO_1: return "a coupling factor is between 0 and 1";
    default: return "";
  }
}

bool rd_axis_distinct() {
  double a, b;
  if (!axis_ends(&a, &b)) return true;
  const bool logaxis = circ.ftype == AX_LOG;
  const int steps = circ.fsteps;
  const double h = steps ? (b - a) / steps : 0;
  double x = a, f = logaxis ? std::exp(x) : x;
  for (int j = 1; j <= steps; ++j) {
    x += h;
    const double next = logaxis ? std::exp(x) : x;
    if (next == f) return false;
    f = next;
  }
  return true;
}

// Blanks, tabs and newlines only.
bool rd_is_empty(const char *s) {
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
  if (circ.rmode != RM_NONE) fatal1("Line '%s': Instruction illegal in root mode", line);
  circ.cmode = 1;
}

void set_rmode(const char *line) {
  if (circ.cmode) fatal1("Line '%s': Instruction illegal in circuit mode", line);
  if (circ.rmode == RM_NONE) circ.rmode = RM_POLEZERO;
}

void check_text_ignored(const char *line, const char *rest) {
  if (!rd_is_empty(rest)) warning2("line '%s': text '%s' ignored.", line, rest);
}

// The token after those an instruction needs, when there is one, is reported as ignored.
void rd_extra(const char *line, const rd_tokens &t, int needed) {
  if (t.n() > needed) check_text_ignored(line, t.w[needed].c_str());
}

// The items of an output line after its keyword, split at blanks, tabs and newlines; more than
// `max` items are fatal before the first beyond is handled.
void rd_items(const char *line, int kwlen, int max, void (*one)(const char *, const char *)) {
  int n = 0;
  for (const std::string &item : rd_list(line + kwlen)) {
    if (n++ >= max) fatal1("too many items in line '%s'", line);
    one(line, item.c_str());
  }
}

// The items of a list: the words of `text` split at blanks, tabs and newlines, of any length.
std::vector<std::string> rd_list(const char *text) {
  std::vector<std::string> items;
  std::string copy = text;
  char *save = nullptr;
  for (char *w = strtok_r(copy.data(), " \t\n", &save); w; w = strtok_r(nullptr, " \t\n", &save))
    items.emplace_back(w);
  return items;
}

// The name part of an output item: the text before its first colon.
std::string rd_namepart(const char *item) { return std::string(item, strcspn(item, ":")); }

// ---- instructions of the pole-zero model, the filter tools and the fit's outputs ----------------

// The file name of "rewrite", "eagle" or "cfile" (keyword of n letters): the rest of the line
// after the blanks and tabs that follow the keyword, else the base name + `suffix`; a pool copy
// without trailing blanks, tabs and newlines.
char *rd_outfile(const char *line, int n, const char *suffix) {
  const char *p = line + n;
  while (*p == ' ' || *p == '\t') ++p;
  std::string fn = *p ? std::string(p) : std::string(circ.basename) + suffix;
  while (!fn.empty() && (fn.back() == ' ' || fn.back() == '\t' || fn.back() == '\n')) fn.pop_back();
  return pool_strdup(fn.c_str());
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

// Longest instruction: the text of a line before its comment, without its leading and trailing
// blanks.
constexpr size_t MAXINSTRLEN = 510;

// Number of the physical line that read_clean_line read last (1-based), for its messages.
static int rd_lineno = 0;

// Reads the next physical line whole into buf and cleans it: leading blanks skipped, comment
// lines and empty lines skipped, cut before the first comment string (text after it is comment
// at any length), one carriage return removed. The cleaned line has room for one more
// character. Null at the end of the file; a line past MAXLINELEN characters, a NUL byte or an
// instruction longer than MAXINSTRLEN is fatal with its line number.
static char *read_clean_line(FILE *fp, std::string &buf) {
  for (;;) {
    const int r = read_whole_line(fp, &buf);
    if (r == LINE_EOF) return nullptr;
    ++rd_lineno;
    if (r == LINE_TOO_LONG)
      fatal2("input line %d: longer than %d characters", rd_lineno, (int)MAXLINELEN);
    if (r == LINE_NUL) fatal1("input line %d: holds a NUL byte, not text", rd_lineno);
    buf.append(2, '\0');  // room for the blank that pass 2 appends
    char *p = buf.data();
    while (is_blank(*p)) ++p;
    if (comline(p)) continue;
    if (*p == '\0' || *p == '\r') continue;
    for (int i = 0; i < in.ncomment; ++i)
      if (char *c = strstr(p, in.comment[i])) *c = '\0';
    size_t n = strlen(p);
    if (n > 0 && p[n - 1] == '\r') p[--n] = '\0';
    while (n > MAXINSTRLEN && is_blank(p[n - 1])) --n;  // trailing blanks are no instruction
    if (n > MAXINSTRLEN)
      fatal2("input line %d: instruction longer than %d characters", rd_lineno, (int)MAXINSTRLEN);
    return p;
  }
}

// The compiled preprocessor pattern, freed when readfile ends (also when a fatal error leaves
// through msg_hooks.fatal).
struct rd_regex {
  regex_t re;
  bool compiled = false;
  ~rd_regex() {
    if (compiled) regfree(&re);
  }
};

void readfile(FILE *fp) {
  rd_outputseen = 0;
  rd_lastparam = -1;
  rd_regex pattern;
  regex_t &perlre = pattern.re;
  int rc = regcomp(&perlre, PERL_PATTERN, REG_EXTENDED);
  if (rc != 0) {
    fprintf(stderr, "regex error code %d\n", rc);
    fatal("regex compilation");
  }
  pattern.compiled = true;
  std::string buf;
  // Pass 1: detection.
  rewind_text(fp);
  rd_lineno = 0;
  while (char *line = read_clean_line(fp, buf)) {
    if (regexec(&perlre, line, 0, nullptr, 0) == 0 || strchr(line, '$')) call_perl(line);
  }
  if (ferror(fp)) fatal1("input file: read error after line %d", rd_lineno);
  rewind_text(fp);
  // Pass 2: every instruction to its handler.
  rd_lineno = 0;
  while (char *line = read_clean_line(fp, buf)) {
    strcat(line, " ");
    if (regexec(&perlre, line, 0, nullptr, 0) == 0) call_perl(line);
    rd_dispatch(line);
  }
  if (ferror(fp)) fatal1("input file: read error after line %d", rd_lineno);
  rd_check_iirround();
}
