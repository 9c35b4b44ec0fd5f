// Shared set-up of the fuzz targets.

#include "fuzz_util.h"

#include <ftw.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "core/messages.h"
#include "core/records.h"
#include "core/settings.h"
#include "core/string_pool.h"

// Valid measured data for the "fit" and "vfit" lines of fuzzed input files: an RC low-pass
// (d.dat) and a flat response of 0 dB and 0 degrees (flat.dat), which a filter without
// denominator fits best.
static const char *const FZ_DATA = "# f dB deg\n100 -0.0017 -3.6\n1000 -1.44 -32.1\n"
                                   "10000 -16.1 -80.9\n30000 -25.6 -86.9\n";
static const char *const FZ_FLAT = "100 0 0\n1000 0 0\n10000 0 0\n";

static std::string fz_read(const std::string &path) {
  std::string s;
  if (FILE *fp = fopen(path.c_str(), "rb")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, fp)) > 0) s.append(buf, n);
    fclose(fp);
  }
  return s;
}

static void fz_put(const std::string &path, const std::string &text) {
  fz_write(path, reinterpret_cast<const uint8_t *>(text.data()), text.size());
}

[[noreturn]] static void fz_throw() { throw fz_refused{}; }

// The run directory and the process that made it: only that one removes it at its exit (the
// children of the whole-run target inherit the exit handler but end through _exit, or through
// an exit handler of their own that runs first).
static char fz_dirname[64] = "";
static pid_t fz_owner = 0;

static int fz_remove_entry(const char *path, const struct stat *, int, struct FTW *) {
  remove(path);  // what cannot be removed stays; the exit goes on
  return 0;
}

static void fz_remove_dir() {
  if (fz_dirname[0] && getpid() == fz_owner) nftw(fz_dirname, fz_remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

const std::string &fz_setup() {
  static std::string dir;  // the run directory, made at the first call
  if (!dir.empty()) return dir;
  char tmpl[] = "/tmp/kexfuzz.XXXXXX";
  if (!mkdtemp(tmpl)) abort();
  dir = tmpl;
  fz_put(dir + "/kex.ini", fz_read(std::string(KEX_SOURCE_DIR) + "/kex.ini"));
  fz_put(dir + "/opamp.lib", fz_read(std::string(KEX_SOURCE_DIR) + "/opamp.lib"));
  fz_put(dir + "/d.dat", FZ_DATA);
  fz_put(dir + "/flat.dat", FZ_FLAT);
  if (chdir(dir.c_str()) != 0) abort();
  snprintf(fz_dirname, sizeof fz_dirname, "%s", tmpl);
  fz_owner = getpid();
  atexit(fz_remove_dir);
  setenv("TAVO_DIR", dir.c_str(), 1);
  msg_hooks.fatal = fz_throw;
  return dir;
}

void fz_reset(bool read_settings) {
  fz_setup();
  outfp = nullptr;
  free(kx.d);
  kx.d = nullptr;
  pool_release_all();
  circ.basename = pool_strdup("fz");
  circ.perl1 = 1;  // a line that needs the preprocessor is refused instead of starting perl
  init_globals(1);
  if (read_settings) read_init();
}

FILE *fz_open(const uint8_t *data, size_t n) {
  if (n == 0) return nullptr;
  return fmemopen(const_cast<uint8_t *>(data), n, "r");
}

void fz_write(const std::string &path, const uint8_t *data, size_t n) {
  FILE *fp = fopen(path.c_str(), "wb");
  if (!fp) abort();
  if (n > 0 && fwrite(data, 1, n, fp) != n) abort();
  if (fclose(fp) != 0) abort();
}
