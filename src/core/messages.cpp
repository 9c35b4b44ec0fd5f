// Helpers shared by every module: the message routines, temporary files, numbers with SI
// suffixes and their formatting, the string pool, equality within in.eqsmall, and the run's
// random-number generator (MT19937, Matsumoto and Nishimura 1998, with its original seeding).
// Reads `in` and `circ.exp`; writes only its own state (pool, generator) and the message streams.

#include "core/messages.h"

#include <strings.h>

#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

FILE *outfp = nullptr;

// ---- messages -------------------------------------------------------------------------------

static void msg_warn(const char *text) {
  fprintf(stderr, "** %s\n", text);
  if (outfp) fprintf(outfp, "#** %s\n", text);
}

[[noreturn]] static void msg_fatal(const char *text) {
  fprintf(stderr, "\n*** Error: %s\n", text);
  exit(1);
}

// A formatted message is cut at 511 characters.
static void vwarn(const char *fmt, va_list ap) {
  char buf[512];
  vsnprintf(buf, sizeof buf, fmt, ap);
  msg_warn(buf);
}

[[noreturn]] static void vfatal(const char *fmt, va_list ap) {
  char buf[512];
  vsnprintf(buf, sizeof buf, fmt, ap);
  msg_fatal(buf);
}

void warning(const char *text) { msg_warn(text); }

void warning1(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vwarn(fmt, ap);
  va_end(ap);
}

void warning2(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vwarn(fmt, ap);
  va_end(ap);
}

void fatal(const char *text) { msg_fatal(text); }

void fatal1(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vfatal(fmt, ap);
}

void fatal2(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vfatal(fmt, ap);
}

void fatal3(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vfatal(fmt, ap);
}

void do_exit(int status) { exit(status); }

std::string strformat(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  va_copy(ap2, ap);
  int n = vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string s;
  if (n > 0) {
    s.resize(n);
    vsnprintf(s.data(), n + 1, fmt, ap2);
  }
  va_end(ap2);
  return s;
}

// ---- temporary files and small shared routines ------------------------------------------------

FILE *open_tmp() { return tmpfile(); }

void copy_commented(FILE *src, FILE *dst) {
  const bool hash = dst != stdout;
  rewind(src);
  if (hash) fputc('#', dst);
  int c;
  while ((c = fgetc(src)) != EOF) {
    fputc(c, dst);
    if (c == '\n' && hash) fputc('#', dst);
  }
  fseek(src, 0, SEEK_END);
  fflush(src);
  fflush(dst);
}

long double time_diff(struct timeval *t0, struct timeval *t1) {
  if (t1->tv_usec < t0->tv_usec) {  // borrow a second: same instant, non-negative microseconds
    t1->tv_usec += 1000000;
    t1->tv_sec -= 1;
  }
  return (long double)(t1->tv_sec - t0->tv_sec) + (t1->tv_usec - t0->tv_usec) * 1e-6L;
}

void gnu_pause(FILE *fp, const gnutermdef *term) {
  const char *name = term->name ? term->name : "";
  if (!term->file && strcasecmp(name, "x11") != 0) fprintf(fp, "pause -1 \"Hit return to continue\"\n");
}

void c_funcname(char *name) {
  static const char ok[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_";
  std::string res;
  for (const char *p = name; *p && res.size() < 511; ++p)
    if (strchr(ok, *p)) res += *p;
  if (res != name) {
    fprintf(stderr, "'%s' changed to '%s' for C function name\n", name, res.c_str());
    memcpy(name, res.c_str(), res.size() + 1);
  }
}

bool is_blank(int c) { return c == ' ' || c == '\t'; }

// Single quotes for the shell unless every character is a plain name character.
static std::string shell_quote(const char *s) {
  static const char plain[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-+.,/:=@%";
  bool need = *s == '\0';
  for (const char *p = s; *p; ++p)
    if (!strchr(plain, *p)) need = true;
  if (!need) return s;
  std::string q = "'";
  for (const char *p = s; *p; ++p) {
    if (*p == '\'')
      q += "'\\''";
    else
      q += *p;
  }
  return q + "'";
}

std::string gnu_command(const char *file) {
  const std::string &fmt = in.gnucommand;
  std::string cmd;
  bool done = false;
  for (size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] == '%' && i + 1 < fmt.size()) {
      if (fmt[i + 1] == '%') {  // as printf would print it
        cmd += '%';
        ++i;
        continue;
      }
      if (fmt[i + 1] == 's' && !done) {
        cmd += shell_quote(file);
        done = true;
        ++i;
        continue;
      }
    }
    cmd += fmt[i];
  }
  return cmd;
}

// ---- numbers --------------------------------------------------------------------------------

// Factor of an SI suffix letter, 0 when c is none.
static double si_factor(char c) {
  switch (c) {
    case 'f': return 1e-15;
    case 'p': return 1e-12;
    case 'n': return 1e-9;
    case 'u': return 1e-6;
    case 'm': return 1e-3;
    case 'k': return 1e3;
    case 'M': return 1e6;
    case 'G': return 1e9;
    default: return 0;
  }
}

// strtod plus suffix: the position after the suffix, or null when no finite number starts s
// (also when the suffix carries a finite number beyond the range of a double, as in 1e308k).
static const char *read_number(const char *s, double *d) {
  char *end;
  *d = strtod(s, &end);
  if (end != s && *end && si_factor(*end) != 0) {
    *d *= si_factor(*end);
    ++end;
  }
  if (end == s || !std::isfinite(*d)) {
    *d = 0;
    return nullptr;
  }
  return end;
}

static const char *skip_space(const char *p) {
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
  return p;
}

int atod(const char *s, double *d, int quiet, const char *context) {
  const char *p = read_number(s, d);
  if (!p) {
    if (!quiet) warning2("atod: couldn't read number from '%s' (in '%s')", s, context);
    return 1;
  }
  p = skip_space(p);
  if (*p && *p != '#') warning2("In number '%s': Don't know how to handle '%s'", s, p);
  return 0;
}

const char *atod2(const char *s, double *d, const char *context) {
  const char *p = read_number(s, d);
  if (!p) fatal2("atod2: couldn't read number from '%s' (in '%s')", s, context);
  return skip_space(p);
}

void si_prefix(double *v, char *prefix) {
  prefix[0] = '\0';
  const double s = *v < 0 ? -1.0 : 1.0;
  double a = std::fabs(*v);
  if (circ.exp || a == 0 || std::isnan(a)) return;
  const char *p;
  if (a < 1e-12) {
    a *= 1e15;
    p = "f";
  } else if (a < 1e-9) {
    a *= 1e12;
    p = "p";
  } else if (a < 1e-6) {
    a *= 1e9;
    p = "n";
  } else if (a < 1e-3) {
    a *= 1e6;
    p = "u";
  } else if (a < 1) {
    a *= 1e3;
    p = "m";
  } else if (a < 1000) {
    p = "";
  } else if (a < 1e6) {
    a *= 1e-3;
    p = "k";
  } else if (a < 1e9) {
    a *= 1e-6;
    p = "M";
  } else {
    a *= 1e-9;
    p = "G";
  }
  strcpy(prefix, p);
  *v = s * a;
}

char *numform(double v) {
  char pre[2];
  si_prefix(&v, pre);
  return pool_strdup(strformat(circ.exp ? "%.15g%s" : "%.10f%s", v, pre).c_str());
}

char *numform4(double v) {
  char pre[2];
  si_prefix(&v, pre);
  return pool_strdup(strformat("%.4g%s", v, pre).c_str());
}

// "%g <prefix><unit>"
static char *unitform(double v, const char *unit) {
  char pre[2];
  si_prefix(&v, pre);
  return pool_strdup(strformat("%g %s%s", v, pre, unit).c_str());
}

char *inoiseform(double v) { return unitform(v, "A/sqrt(Hz)"); }
char *unoiseform(double v) { return unitform(v, "V/sqrt(Hz)"); }
char *iform(double v) { return unitform(v, "A"); }
char *uform(double v) { return unitform(v, "V"); }
char *tform(double v) { return unitform(v, "s"); }
char *fform(double v) { return unitform(v, "Hz"); }
char *lform(double v) { return unitform(v, "H"); }
char *gpmform(double v) { return unitform(v, "S/m"); }
char *cpmform(double v) { return unitform(v, "F/m"); }
char *cform(double v) { return unitform(v, "F"); }
char *rskinform(double v) { return unitform(v, "Ohm/m/sqrt(Hz)"); }
char *rpmform(double v) { return unitform(v, "Ohm/m"); }
char *lenform(double v) { return unitform(v, "m"); }
char *rform(double v) { return unitform(v, "Ohm"); }

char *srform(double v) { return pool_strdup(strformat("%g V/us", v * 1e-6).c_str()); }

char *cxform(double re, double im) { return pool_strdup(strformat("(%g + %gi)", re, im).c_str()); }

char *itform(int kind, int iop) {
  const char *name = circ.oplist[iop].name;
  switch (kind) {
    case 1: return pool_strdup(strformat("Umax(%s)", name).c_str());
    case 2: return pool_strdup(strformat("Imax(%s)", name).c_str());
    case 3: return pool_strdup(strformat("SR(%s)", name).c_str());
    default: fatal("itform:type");
  }
}

char *ntform(int kind, int i) {
  switch (kind) {
    case 1: return pool_strdup(strformat("R(%s)", circ.rlist[i].name).c_str());
    case 2: return pool_strdup(strformat("OP:U (%s)", circ.oplist[i].name).c_str());
    case 3: return pool_strdup(strformat("OP:I+ (%s)", circ.oplist[i].name).c_str());
    case 4: return pool_strdup(strformat("OP:I- (%s)", circ.oplist[i].name).c_str());
    default: fatal("ntform:type");
  }
}

char *pzform(const pzentry *pz) {
  const char *f = fform(pz->f);
  switch (pz->d) {
    case 1: return pool_strdup(strformat("%s (real)", f).c_str());
    case 2: return pool_strdup(strformat("%s (Q=%g)", f, pz->q).c_str());
    default: fatal("pzform pzp->d");
  }
}

// ---- string pool ----------------------------------------------------------------------------
// Chunks of 1024 bytes; a string of more than 1023 bytes gets a block of its own. Every chunk
// and block starts with a link to the one before, so all of them stay reachable.

constexpr size_t POOL_CHUNK = 1024;

struct poolblock {
  poolblock *prev;
};

static poolblock *pool_blocks = nullptr;  // every chunk and long block, newest first
static char *pool_next = nullptr;         // next free byte of the current chunk
static size_t pool_free = 0;              // free bytes of the current chunk

static char *pool_alloc(size_t n) {
  if (n > POOL_CHUNK - 1) {
    auto *b = static_cast<poolblock *>(malloc(sizeof(poolblock) + n));
    if (!b) fatal("malloc1");
    b->prev = pool_blocks;
    pool_blocks = b;
    return reinterpret_cast<char *>(b + 1);
  }
  if (n > pool_free) {
    auto *b = static_cast<poolblock *>(malloc(sizeof(poolblock) + POOL_CHUNK));
    if (!b) fatal("malloc2");
    b->prev = pool_blocks;
    pool_blocks = b;
    pool_next = reinterpret_cast<char *>(b + 1);
    pool_free = POOL_CHUNK;
  }
  char *p = pool_next;
  pool_next += n;
  pool_free -= n;
  return p;
}

char *pool_strdup(const char *s) { return pool_strdup_extra(s, 0); }

char *pool_strdup_extra(const char *s, size_t extra) {
  const size_t len = strlen(s);
  char *p = pool_alloc(len + 1 + extra);
  memcpy(p, s, len + 1);
  return p;
}

// ---- equality within in.eqsmall -------------------------------------------------------------

bool eq_small(double a, double b) { return std::fabs(a - b) < in.eqsmall; }

bool ceq_small(std::complex<double> a, std::complex<double> b) {
  return std::fabs(a.real() - b.real()) < in.eqsmall && std::fabs(a.imag() - b.imag()) < in.eqsmall;
}

bool ceq_real(std::complex<double> a, double x) {
  return std::fabs(a.real() - x) < in.eqsmall && std::fabs(a.imag()) < in.eqsmall;
}

// ---- random numbers -------------------------------------------------------------------------
// State of the one generator of the run; seeded by init_globals, then only advanced.

constexpr int MT_N = 624;
constexpr int MT_M = 397;

static uint32_t mt[MT_N];
static int mti = MT_N + 1;          // MT_N + 1: never seeded
static double gauss_saved = 0;      // second deviate of the last pair
static bool gauss_waiting = false;  // gauss_saved is still to be handed out

void mt_seed(uint32_t seed) {
  uint32_t x = seed;
  for (int i = 0; i < MT_N; ++i) {
    mt[i] = x & 0xffff0000u;
    x = 69069u * x + 1u;
    mt[i] |= (x & 0xffff0000u) >> 16;
    x = 69069u * x + 1u;
  }
  mti = MT_N;
}

void mt_seed_array(const uint32_t *words) {
  memcpy(mt, words, sizeof mt);
  mti = MT_N;
}

// The next tempered 32-bit word.
static uint32_t mt_word() {
  static const uint32_t mag01[2] = {0x0u, 0x9908b0dfu};
  const uint32_t upper = 0x80000000u, lower = 0x7fffffffu;
  if (mti >= MT_N) {
    if (mti == MT_N + 1) mt_seed(4357);
    int k = 0;
    for (; k < MT_N - MT_M; ++k) {
      uint32_t y = (mt[k] & upper) | (mt[k + 1] & lower);
      mt[k] = mt[k + MT_M] ^ (y >> 1) ^ mag01[y & 1u];
    }
    for (; k < MT_N - 1; ++k) {
      uint32_t y = (mt[k] & upper) | (mt[k + 1] & lower);
      mt[k] = mt[k + (MT_M - MT_N)] ^ (y >> 1) ^ mag01[y & 1u];
    }
    uint32_t y = (mt[MT_N - 1] & upper) | (mt[0] & lower);
    mt[MT_N - 1] = mt[MT_M - 1] ^ (y >> 1) ^ mag01[y & 1u];
    mti = 0;
  }
  uint32_t y = mt[mti++];
  y ^= y >> 11;
  y ^= (y << 7) & 0x9d2c5680u;
  y ^= (y << 15) & 0xefc60000u;
  y ^= y >> 18;
  return y;
}

long double mt_uniform() { return mt_word() * 0x1p-32L; }

unsigned long mt_below(unsigned long n) {
  unsigned long r;
  do {
    r = (unsigned long)((long double)n * 0x1p-32L * mt_word());
  } while (r >= n);
  return r;
}

double mt_gauss(double mean, double dev) {
  if (gauss_waiting) {
    gauss_waiting = false;
    return mean + dev * gauss_saved;
  }
  double s, t, r;
  do {
    uint32_t y = mt_word();
    uint32_t z = mt_word();
    s = y * 0x1p-31 - 1.0;
    t = z * 0x1p-31 - 1.0;
    r = s * s + t * t;
  } while (r < 1e-8 || r >= 1);
  double f = std::sqrt(-2.0 * std::log(r) / r);
  gauss_saved = s * f;
  gauss_waiting = true;
  return mean + dev * t * f;
}
