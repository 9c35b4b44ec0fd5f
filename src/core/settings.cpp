// Settings: the record `in` with every key's default, the reading of kex.ini (found along
// TAVO_DIR by open_in_path, which the op-amp library uses too; in the working folder only the
// runner's own file), where the programs it names lie, and init_globals, the reset of the run
// records circ, root and kx with the seeding of the random-number generator.

#include "core/settings.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <type_traits>

#include "core/checked_file.h"
#include "core/messages.h"
#include "core/names.h"
#include "core/numbers.h"
#include "core/random.h"
#include "core/records.h"
#include "core/string_pool.h"

inrec in;
circrec circ;
rootrec root;
kxrec kx;
char *namelist[MAXNAME];
int nname;
double phasemin, phasemax, linmin, linmax;

// Every field of circ, root and kx starts from zero, except what main set before the call
// (option flags, command-line text, base name), then takes its starting value. The tables of
// components, nodes and names are emptied as well: at the one call of a run they are still
// empty, and a second call (as in the tests) starts from the same state as the first.
void init_globals(unsigned long seed) {
  in.ncomment = 0;  // read_init sets the comment strings again

  // circ
  const int perl1 = circ.perl1, noprogress = circ.noprogress, exp = circ.exp;
  char *const basename = circ.basename;
  static_assert(std::is_trivially_copyable_v<circrec>);
  memset(&circ, 0, sizeof circ);
  circ.perl1 = perl1;
  circ.noprogress = noprogress;
  circ.exp = exp;
  circ.basename = basename;
  circ.uinput = -2;
  circ.iinput = -2;
  circ.inode2 = -1;
  circ.factor = 1;
  circ.factorsign = 1;
  circ.fsteps = -1;
  circ.ftype = AX_NONE;
  circ.noisenode = -2;
  circ.noisecomp = -2;
  circ.compmode = CM_NONE;
  circ.inputmode = CM_NONE;
  nname = 0;
  for (char *&n : namelist) n = nullptr;

  // root
  static_assert(std::is_trivially_copyable_v<rootrec>);
  memset(&root, 0, sizeof root);
  root.factor = 1;
  root.factorsign = 1;
  root.ffactor = 1;
  root.fsamp = 1;
  root.iirstablim = 0.995;
  root.ot.notype = 2;
  root.ot.otype[0] = OT_DB;
  root.ot.otype[1] = OT_DEG;
  root.lastpole = -1;
  root.lastzero = -1;

  // kx: everything but the options and the command line
  kx.datafile[0] = '\0';
  kx.nparam = 0;
  kx.modebeforeparam = false;
  for (fitparam &p : kx.param) p = fitparam{};
  kx.ndata = 0;
  kx.filetype = FT_NONE;
  kx.fileweight = FW_NONE;
  kx.d = nullptr;
  kx.ot = outdesc{};
  kx.functype = FO_UNSET;
  kx.ifit1 = kx.ifit2 = 0;
  kx.mininput = MX_NONE;
  kx.mininputidx = 0;
  kx.mininputval = kx.mininputf1 = kx.mininputf2 = 0;
  kx.minnoise = kx.mininputnoise = kx.nminno = 0;
  kx.minnoiseval = kx.minnoisef1 = kx.minnoisef2 = 0;
  kx.nminmargin = 0;
  for (int &i : kx.iminmargin) i = 0;
  kx.minmargin = 15;
  kx.minmarginmult = 0;
  kx.iopfit = -1;
  kx.eagle = 0;
  kx.efn = nullptr;
  kx.hasminmax = 0;
  kx.datatfscale = 0;

  phasemax = linmax = -9e99;
  phasemin = linmin = 9e99;
  mt_seed((uint32_t)seed);
}

// ---- the key table --------------------------------------------------------------------------

enum keytype { KEY_D, KEY_I, KEY_S, KEY_COMMENT, KEY_GNUTERM };

struct initkey {
  const char *name;
  keytype type;
  void *field;  // double, int or std::string in `in`; null for comment and gnuterm
  double def;   // default of a number
  const char *sdef;  // default of a string
};

// Every key, in the order in which lines are tested against them.
static const initkey initkeys[] = {
    {"logfilename", KEY_S, &in.logfilename, 0, "tavofit.log"},
    {"comment", KEY_COMMENT, nullptr, 0, nullptr},
    {"pstep", KEY_D, &in.pstep, 0.5, nullptr},
    {"dep_same_eps", KEY_D, &in.dep_same_eps, 0.001, nullptr},
    {"eqsmall", KEY_D, &in.eqsmall, 1e-13, nullptr},
    {"parmin", KEY_D, &in.parmin, 1e-20, nullptr},
    {"small", KEY_D, &in.small, 1e-9, nullptr},
    {"temperature", KEY_D, &in.temperature, 25, nullptr},
    {"punish_beta", KEY_D, &in.punish_beta, 0.1, nullptr},
    {"punish_min", KEY_D, &in.punish_min, 0.001, nullptr},
    {"deriv_h", KEY_D, &in.deriv_h, 3e-6, nullptr},
    {"endtol", KEY_D, &in.endtol, 1e-4, nullptr},
    {"sim_startlen", KEY_D, &in.sim_startlen, 0.4, nullptr},
    {"sim_lenfact", KEY_D, &in.sim_lenfact, 3.3, nullptr},
    {"sim_starttol", KEY_D, &in.sim_starttol, 0.001, nullptr},
    {"sim_tolfact", KEY_D, &in.sim_tolfact, 8, nullptr},
    {"sim_endtol", KEY_D, &in.sim_endtol, 5e-7, nullptr},
    {"sim_minexittol", KEY_D, &in.sim_minexittol, 2e-4, nullptr},
    {"sim_tolmin", KEY_D, &in.sim_tolmin, 1e-6, nullptr},
    {"mar_lameps", KEY_D, &in.mar_lameps, 0.01, nullptr},
    {"mar_lammin", KEY_D, &in.mar_lammin, 1e-5, nullptr},
    {"mar_lammax", KEY_D, &in.mar_lammax, 1e5, nullptr},
    {"mar_reptol", KEY_D, &in.mar_reptol, 0.001, nullptr},
    {"mar_quickout", KEY_D, &in.mar_quickout, 1e-6, nullptr},
    {"spa_reorder", KEY_D, &in.spa_reorder, 10, nullptr},
    {"sens_eps", KEY_D, &in.sens_eps, 1e-4, nullptr},
    {"gnucommand", KEY_S, &in.gnucommand, 0, "gnuplot %s"},
    {"perlcommand", KEY_S, &in.perlcommand, 0, "perl"},
    {"kexperl", KEY_S, &in.kexperl, 0, "pkex"},
    {"oplibname", KEY_S, &in.oplibname, 0, "opamp.lib"},
    {"gnuterm", KEY_GNUTERM, nullptr, 0, nullptr},
    {"printtime", KEY_D, &in.printtime, 30, nullptr},
    {"dsa_len", KEY_I, &in.dsa_len, 6, nullptr},
    {"dsa_chainlen", KEY_I, &in.dsa_chainlen, 10, nullptr},
    {"dsa_minm12", KEY_I, &in.dsa_minm12, 20, nullptr},
    {"dsa_maxm", KEY_I, &in.dsa_maxm, 60, nullptr},
    {"dsa_minm2", KEY_I, &in.dsa_minm2, 5, nullptr},
    {"dsa_floatavg", KEY_I, &in.dsa_floatavg, 8, nullptr},
    {"dsa_q", KEY_D, &in.dsa_q, 0.5, nullptr},
    {"dsa_chi0", KEY_D, &in.dsa_chi0, 0.9, nullptr},
    {"dsa_delta", KEY_D, &in.dsa_delta, 0.1, nullptr},
    {"dsa_eps", KEY_D, &in.dsa_eps, 0.001, nullptr},
    {"dsa_reprint", KEY_D, &in.dsa_reprint, 0.99, nullptr},
    {"crs_len", KEY_I, &in.crs_len, 10, nullptr},
    {"crs_mmax", KEY_I, &in.crs_mmax, 5, nullptr},
    {"crs_maxo1", KEY_I, &in.crs_maxo1, 200, nullptr},
    {"crs_maxo2", KEY_I, &in.crs_maxo2, 200, nullptr},
    {"crs_mintry", KEY_I, &in.crs_mintry, 100, nullptr},
    {"crs_mfact", KEY_D, &in.crs_mfact, 0.3, nullptr},
    {"crs_delta", KEY_D, &in.crs_delta, 0.1, nullptr},
    {"crs_eps", KEY_D, &in.crs_eps, 0.003, nullptr},
    {"crs_reprint", KEY_D, &in.crs_reprint, 0.98, nullptr},
    {"cobyla_rho0", KEY_D, &in.cobyla_rho0, 0.5, nullptr},
    {"cobyla_rho1", KEY_D, &in.cobyla_rho1, 1e-4, nullptr},
    {"cobyla_maxfun", KEY_I, &in.cobyla_maxfun, 10000, nullptr},
    {"cobyla2_ssqlim", KEY_D, &in.cobyla2_ssqlim, 1, nullptr},
    {"marg_f0", KEY_D, &in.marg_f0, 0.01, nullptr},
    {"marg_fdiv", KEY_D, &in.marg_fdiv, 2, nullptr},
    {"marg_fmin", KEY_D, &in.marg_fmin, 1e-12, nullptr},
    {"marg_step0", KEY_D, &in.marg_step0, 0.1, nullptr},
    {"marg_dphi", KEY_D, &in.marg_dphi, 5, nullptr},
    {"marg_ddb", KEY_D, &in.marg_ddb, 2, nullptr},
    {"marg_safety", KEY_D, &in.marg_safety, 0.8, nullptr},
    {"marg_minstep", KEY_D, &in.marg_minstep, 1e-9, nullptr},
    {"marg_maxstep", KEY_D, &in.marg_maxstep, 0.3, nullptr},
    {"marg_fmax", KEY_D, &in.marg_fmax, 1e11, nullptr},
    {"marg_fprec", KEY_D, &in.marg_fprec, 1e-6, nullptr},
    {"marg_endgain", KEY_D, &in.marg_endgain, -20, nullptr},
    {"marg_endfreq", KEY_D, &in.marg_endfreq, 10, nullptr},
    {"marg_phasetrackeps", KEY_D, &in.marg_phasetrackeps, 10, nullptr},
    {"marg_gainzero", KEY_D, &in.marg_gainzero, 1e-20, nullptr},
    {"marg_allocsize", KEY_I, &in.marg_allocsize, 100, nullptr},
    {"eval_small", KEY_D, &in.eval_small, 0.001, nullptr},
    {"eval_verysmall", KEY_D, &in.eval_verysmall, 1e-6, nullptr},
    {"eval_veryverysmall", KEY_D, &in.eval_veryverysmall, 1e-13, nullptr},
    {"eval_neg", KEY_D, &in.eval_neg, -1e-5, nullptr},
    {"evec_small", KEY_D, &in.evec_small, 0.001, nullptr},
    {"evec_nearone", KEY_D, &in.evec_nearone, 0.001, nullptr},
    {"findroot_itmax", KEY_I, &in.findroot_itmax, 100, nullptr},
    {"corr_strong", KEY_D, &in.corr_strong, 0.95, nullptr},
    {"c0805_l", KEY_D, &in.c0805_l, 5e-9, nullptr},
    {"c0805_c", KEY_D, &in.c0805_c, 1.3e-12, nullptr},
    {"c0805_ra", KEY_D, &in.c0805_ra, -0.54, nullptr},
    {"c0805_rb", KEY_D, &in.c0805_rb, -12.6, nullptr},
    {"pt", KEY_I, &in.pt, 1, nullptr},
    {"ps", KEY_D, &in.ps, 1, nullptr},
    {"arrowlen", KEY_D, &in.arrowlen, 0.1, nullptr},
    {"xextra", KEY_D, &in.xextra, 0.05, nullptr},
    {"iir_minstab", KEY_D, &in.iir_minstab, 0.999, nullptr},
    {"rnd_mpf_prec", KEY_I, &in.rnd_mpf_prec, 2048, nullptr},
    {"rnd_mpf_outprec", KEY_I, &in.rnd_mpf_outprec, 512, nullptr},
    {"rnd_mpf_digits", KEY_I, &in.rnd_mpf_digits, 80, nullptr},
    {"rnd_matexptol", KEY_D, &in.rnd_matexptol, 1e-150, nullptr},
    {"rnd_logmin", KEY_D, &in.rnd_logmin, 1e-40, nullptr},
    {"rnd_gaussj_small", KEY_D, &in.rnd_gaussj_small, 1e-300, nullptr},
    {"rnd_matexp_maxit", KEY_I, &in.rnd_matexp_maxit, 3000, nullptr},
    {"rnd_debug", KEY_I, &in.rnd_debug, 0, nullptr},
    {"rnd_normalize1", KEY_I, &in.rnd_normalize1, 1, nullptr},
    {"rnd_normalize2", KEY_I, &in.rnd_normalize2, 0, nullptr},
    {"rnd_mathprec", KEY_I, &in.rnd_mathprec, 40, nullptr},
};

// Ranges of the keys that no computation can use outside them (step sizes, factors and lambdas
// that a method divides by or needs positive, set sizes that an optimiser's population needs,
// precisions that the multiple-precision library and the output can take): a value outside is
// refused with a warning, the default stays.
static const struct {
  const void *field;
  double lo;     // smallest allowed value, or the bound that must be exceeded when `above`
  bool above;
  double hi;     // largest allowed value
  const char *allowed;
} keylimits[] = {
    {&in.eqsmall, 0, true, 1e-3, "above 0 and at most 1e-3"},
    {&in.deriv_h, 0, true, 0.1, "above 0 and at most 0.1"},
    {&in.sim_startlen, 0, true, 10, "above 0 and at most 10"},
    {&in.sim_lenfact, 1, true, 1e6, "above 1 and at most 1e6"},
    {&in.sim_starttol, 0, true, 1e6, "above 0 and at most 1e6"},
    {&in.sim_tolfact, 1, true, 1e6, "above 1 and at most 1e6"},
    {&in.sim_endtol, 0, true, 1e6, "above 0 and at most 1e6"},
    {&in.mar_lameps, 0, true, 1e6, "above 0 and at most 1e6"},
    {&in.mar_lammin, 0, true, 1e300, "above 0"},
    {&in.mar_lammax, 0, true, 1e300, "above 0"},
    // the Marquardt steps repeat while they gain at least this much: 0 never ends at convergence
    {&in.mar_reptol, 0, true, 1e300, "above 0"},
    // annealing: (nparam + 1) dsa_len members, a mean over dsa_floatavg chains; random search:
    // at least 3 members, (nparam + 1) crs_len
    {&in.dsa_len, 1, false, 1e6, "from 1 to 1000000"},
    {&in.dsa_floatavg, 1, false, 1e6, "from 1 to 1000000"},
    {&in.crs_len, 2, false, 1e6, "from 2 to 1000000"},
    {&in.marg_fdiv, 1, true, 1e6, "above 1 and at most 1e6"},
    {&in.marg_f0, 0, true, 1e300, "above 0"},
    // the margin search's step control: with a limit of 0 or less, or a safety factor outside
    // 0 to 1, a step is redone for ever
    {&in.marg_dphi, 0, true, 1e300, "above 0"},
    {&in.marg_ddb, 0, true, 1e300, "above 0"},
    {&in.marg_maxstep, 0, true, 1e300, "above 0"},
    {&in.marg_safety, 0, false, 1, "from 0 to 1"},
    {&in.marg_fmin, 0, true, 1e300, "above 0"},
    {&in.findroot_itmax, 1, false, 1e6, "from 1 to 1000000"},
    {&in.rnd_mpf_prec, 1, false, 65536, "from 1 to 65536"},
    {&in.rnd_mpf_outprec, 1, false, 65536, "from 1 to 65536"},
    {&in.rnd_mpf_digits, 0, false, 20000, "from 0 to 20000"},
};

// True, after a warning, when v read in `line` for the key whose value is at `field` lies
// outside that key's range; false for a key without a range.
static bool ri_out_of_range(const char *line, const void *field, double v) {
  for (const auto &k : keylimits) {
    if (k.field != field) continue;
    if ((k.above ? v > k.lo : v >= k.lo) && v <= k.hi) return false;
    warning2("Init file KEX.INI: value out of range in line '%s' (must be %s), default used", line,
             k.allowed);
    return true;
  }
  return false;
}

void init_defaults() {
  for (const initkey &k : initkeys) {
    switch (k.type) {
      case KEY_D: *static_cast<double *>(k.field) = k.def; break;
      case KEY_I: *static_cast<int *>(k.field) = (int)k.def; break;
      case KEY_S: *static_cast<std::string *>(k.field) = k.sdef; break;
      default: break;
    }
  }
  in.comment[0] = pool_strdup("#");
  in.ncomment = 1;
  in.ngnuterm = 0;
  for (gnutermdef &t : in.gnuterm) t = gnutermdef{};
}

// ---- file search ----------------------------------------------------------------------------

// dir + "/" + name, cut at 1023 characters.
static std::string path_join(const std::string &dir, const char *name) {
  std::string p = dir + "/" + name;
  if (p.size() > 1023) p.resize(1023);
  return p;
}

// The folder of the kex.ini that read_init read ("" before), and whether the search found it by
// its bare name in the working folder.
static std::string initfolder;
static bool initworking = false;
// The folder of the file that the last open_in_path opened, and whether that was the working
// folder's by the bare name.
static std::string foundfolder;
static bool foundworking = false;

int open_own_file(const char *path) {
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  std::string why;
  if (fstat(fd, &st) != 0)
    why = strerror(errno);
  else if (st.st_uid != geteuid())
    why = strformat("owned by user %ld", (long)st.st_uid);
  else if (st.st_mode & (S_IWGRP | S_IWOTH))
    why = "writable by group or others";
  const int flags = why.empty() ? fcntl(fd, F_GETFL) : -1;
  if (why.empty() && (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0))
    why = strerror(errno);
  if (why.empty()) return fd;
  close(fd);
  warning2("'%s' in the working folder is not the runner's own (%s): skipped. Set TAVO_DIR to a "
           "folder to trust its files explicitly",
           path, why.c_str());
  return -1;
}

// `name` opened in the working folder when it is the runner's own (open_own_file); an absolute
// name is opened as it is. Null when it does not open or is skipped.
static FILE *open_working(const char *name) {
  if (name[0] == '/') return fopen(name, "re");
  const int fd = open_own_file(name);
  if (fd < 0) return nullptr;
  FILE *fp = fdopen(fd, "r");
  if (!fp) {
    close(fd);
    fatal2("cannot open '%s': %s", name, strerror(errno));
  }
  return fp;
}

// Notes and reports the file found at `path` for `name` in `folder`.
static FILE *found_in_path(FILE *fp, const char *name, const std::string &path,
                           const std::string &folder, bool working) {
  cf_note_input(fp, name, path.c_str());
  warning2("Path to %s is %s", name, path.c_str());
  foundfolder = folder;
  foundworking = working;
  return fp;
}

FILE *open_in_path(const char *name, const char *envvar) {
  const char *list = getenv(envvar);
  if (list) {
    std::string tried = name;
    std::string all = list;
    size_t start = 0;
    while (start <= all.size()) {
      size_t colon = all.find(':', start);
      if (colon == std::string::npos) colon = all.size();
      std::string dir = all.substr(start, colon - start);
      start = colon + 1;
      if (dir.empty()) continue;
      tried = path_join(dir, name);
      if (FILE *fp = fopen(tried.c_str(), "re")) return found_in_path(fp, name, tried, dir, false);
    }
    warning1("Couldn't open file '%s'.", tried.c_str());
    warning2("Searchpath is %s=%s", envvar, list);
    exit(1);
  }
  if (FILE *fp = open_working(name)) return found_in_path(fp, name, name, ".", true);
  const std::string fixed = path_join("/usr/local/opt/tavo", name);
  if (FILE *fp = fopen(fixed.c_str(), "re"))
    return found_in_path(fp, name, fixed, "/usr/local/opt/tavo", false);
  warning2("Couldn't open file '%s'. Consider setting %s", fixed.c_str(), envvar);
  exit(1);
}

std::string init_relative(const std::string &name, bool *working) {
  *working = false;
  if (name.empty() || name[0] == '/' || initfolder.empty()) return name;
  *working = initworking;
  if (initworking) return name;
  return initfolder + "/" + name;
}

// ---- reading the init file ------------------------------------------------------------------

// Reads the next line of at most 510 characters; skips leading blanks, empty lines and lines
// starting with "#"; cuts at the first line end and carriage return. Null at the end of file.
static char *ri_getline(FILE *fp, char *buf, int size) {
  while (fgets(buf, size, fp)) {
    char *p = buf;
    while (is_blank(*p)) ++p;
    if (*p == '\0' || *p == '#' || *p == '\n' || *p == '\r') continue;
    p[strcspn(p, "\n")] = '\0';
    p[strcspn(p, "\r")] = '\0';
    return p;
  }
  return nullptr;
}

void ri_s(const char *line, const char *pos, std::string *dest) {
  while (is_blank(*pos)) ++pos;
  if (*pos == '\0') {
    warning1("Init file KEX.INI: emtpy string in line '%s'", line);
    dest->clear();
    return;
  }
  if (*pos == '"' || *pos == '\'') {
    const char *close = strchr(pos + 1, *pos);
    if (!close) {
      if (*pos == '"')
        warning1("Init file KEX.INI: unmatched quote (\") in line '%s'", line);
      else
        warning1("Init file KEX.INI: unmatched quote (') in line '%s'", line);
      return;
    }
    assert(close - (pos + 1) < 512);
    dest->assign(pos + 1, close);
    return;
  }
  dest->assign(pos);
  if (dest->size() > 511) dest->resize(511);
}

void ri_d(const char *line, const char *pos, double *dest) {
  double v;
  const std::string context = std::string("Init file") + line;
  if (atod(pos, &v, 0, context.c_str()) == 0) {
    *dest = v;
    return;
  }
  warning1("Init file KEX.INI: Couldn't read number from\n'%s'\nDefault used", line);
}

// Integer value: digits after optional blanks and sign; text after them is ignored. A value
// that does not fit an int is refused like one that cannot be read.
static void ri_i(const char *line, const char *pos, int *dest) {
  char *end;
  errno = 0;
  long v = strtol(pos, &end, 10);
  if (end == pos || errno == ERANGE || v < INT_MIN || v > INT_MAX) {
    warning1("Init file KEX.INI: Couldn't read integer from\n'%s'\nDefault used", line);
    return;
  }
  *dest = (int)v;
}

void ri_gnuterm(const char *line, const char *pos, FILE *fp) {
  (void)line;
  if (in.ngnuterm >= MAXGNUTERM) fatal("Too many gnuplot terminals");
  while (is_blank(*pos)) ++pos;
  if (*pos == '\0' || *pos == '#') fatal1("gnuplot terminal name expected in '%s'", pos);
  gnutermdef &t = in.gnuterm[in.ngnuterm];
  t = gnutermdef{};
  t.name = pool_strdup(pos);
  if (!strcasecmp(pos, "ps") || !strcasecmp(pos, "eps") || !strcasecmp(pos, "cps") ||
      !strcasecmp(pos, "ceps")) {
    t.file = 1;
    t.suffix = pool_strdup("ps");
  }
  char buf[511];
  bool ended = false;
  while (char *l = ri_getline(fp, buf, sizeof buf)) {
    if (!strncasecmp(l, "end", 3)) {
      ended = true;
      break;
    }
    if (!strncasecmp(l, "suffix", 6)) {
      const char *v = l + 6;
      if (*v) ++v;  // the separator after the word
      while (is_blank(*v)) ++v;
      if (*v == '\0' || *v == '#') fatal1("gnuplot suffix expected in '%s'", v);
      t.suffix = pool_strdup(v);
      t.file = 1;
      continue;
    }
    const size_t len = strlen(l);
    if (!t.commands) {
      t.commands = pool_strdup_extra(l, 1);
      strcat(t.commands, "\n");
    } else {
      char *c = pool_strdup_extra(t.commands, len + 1);
      strcat(c, l);
      strcat(c, "\n");
      t.commands = c;
    }
  }
  if (!ended) warning("Init file KEX.INI: Gnuterm: 'END' missing");
  in.ngnuterm++;
}

void read_init() {
  init_defaults();
  std::unique_ptr<FILE, int (*)(FILE *)> file(open_in_path("kex.ini", "TAVO_DIR"), fclose);
  FILE *fp = file.get();
  initfolder = foundfolder;
  initworking = foundworking;
  rewind_text(fp, "init file", "kex.ini");
  char buf[511];
  while (char *l = ri_getline(fp, buf, sizeof buf)) {
    const initkey *key = nullptr;
    for (const initkey &k : initkeys) {
      if (!strncasecmp(l, k.name, strlen(k.name))) {
        key = &k;
        break;
      }
    }
    if (!key) {
      warning1("Init file KEX.INI: input line '%s': missing keyword", l);
      continue;
    }
    const char *val = l + strlen(key->name);
    switch (key->type) {
      case KEY_D: {
        double *d = static_cast<double *>(key->field);
        const double old = *d;
        ri_d(l, val, d);
        // A limit penalty needs a positive steepness: zero or less would reward leaving.
        if (d == &in.punish_beta && !(*d > 0)) {
          *d = old;
          warning1("Init file KEX.INI: Couldn't read number from\n'%s'\nDefault used", l);
        }
        if (ri_out_of_range(l, d, *d)) *d = old;
        break;
      }
      case KEY_I: {
        int *i = static_cast<int *>(key->field);
        const int old = *i;
        ri_i(l, val, i);
        if (ri_out_of_range(l, i, *i)) *i = old;
        break;
      }
      case KEY_S: ri_s(l, val, static_cast<std::string *>(key->field)); break;
      case KEY_COMMENT: {
        if (in.ncomment >= MAXCOMMENT) fatal("reading init file: too many COMMENT lines");
        std::string c;
        ri_s(l, val, &c);
        if (c.empty()) fatal1("line '%s': COMMENT with zero length", l);
        in.comment[in.ncomment++] = pool_strdup(c.c_str());
        break;
      }
      case KEY_GNUTERM: ri_gnuterm(l, val, fp); break;
    }
  }
  if (!(in.mar_lammin < in.mar_lammax)) {
    warning("Init file KEX.INI: mar_lammin must be below mar_lammax, defaults used");
    in.mar_lammin = 1e-5;
    in.mar_lammax = 1e5;
  }
}

void in_dump() {
  for (const initkey &k : initkeys) {
    switch (k.type) {
      case KEY_D: printf("in.%s=%g\n", k.name, *static_cast<double *>(k.field)); break;
      case KEY_I: printf("in.%s=%d\n", k.name, *static_cast<int *>(k.field)); break;
      case KEY_S: printf("in.%s=%s\n", k.name, static_cast<std::string *>(k.field)->c_str()); break;
      default: break;
    }
  }
  for (int i = 0; i < in.ncomment; ++i) printf("in.comment[%d]='%s'\n", i, in.comment[i]);
  printf("%d gnuterms:\n", in.ngnuterm);
  for (int i = 0; i < in.ngnuterm; ++i) {
    const gnutermdef &t = in.gnuterm[i];
    printf("#%d: name=%s file=%d suffix='%s' commands:\n%s", i, t.name, t.file,
           t.suffix ? t.suffix : "", t.commands ? t.commands : "");
  }
}
