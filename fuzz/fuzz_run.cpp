// Fuzz target of a whole run, through the program's own run body (kx_run): the options, the
// reader, the claim of the outputs, the set-up, a fit bounded to FZR_EVALS cost evaluations
// with an optimiser option picked by the input, the rounding of IIR coefficients, the rewrite
// and its lock, the listing, a sweep of at most FZR_POINTS + 1 points with its sensitivities and
// phase margins, vector fits, the noise generator's file, the result table and the stability
// report. No plot program or preprocessor is started (--perl1); the polynomial solver is, where
// it is installed. Every file the run writes is one of the fuzz directory.
//
// A run ends the process (exit on every error), so each input runs in a forked child. The child
// hands its coverage counters back through shared memory, so that libFuzzer sees what the run
// reached. A child that ends on a signal (an assertion, a sanitizer report, its time limit of
// FZR_SECONDS, more than FZR_OUTPUT bytes into a file), with a status other than 0 and 1, or
// with a sanitizer's summary on its standard error is a finding: its standard error is shown and
// the target aborts, so that libFuzzer keeps the input.
//
// The custom mutator gives libFuzzer well-formed inputs (fuzz_generator.h) besides its own
// byte mutations.

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "app/run.h"
#include "core/messages.h"
#include "fuzz_generator.h"
#include "fuzz_util.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t *data, size_t size, size_t max_size);

namespace {

constexpr int FZR_POINTS = 5;            // frequency steps of the sweep at most
// Time limit of one run. A fit runs about 30 times slower here than in a release build, since the
// fuzzer traces every comparison: FZR_EVALS evaluations with an IIR stability test at each take
// about 13 s.
constexpr unsigned FZR_SECONDS = 25;
constexpr rlim_t FZR_OUTPUT = 16 << 20;  // bytes of one file at most
constexpr int FZR_ROUND_STEP = 2;        // half-width of the rounding's denominator search
constexpr long FZR_EVALS = 1000;         // cost evaluations of a fit at most
const char *const FZR_ERR = "fz.err";

// The coverage counters of the instrumented code (the section "__sancov_cntrs" of the program,
// found in its ELF headers: naming the linker's bounds of the section would keep libFuzzer from
// registering it), and their copy shared with the children. Found by the first input.
char *fzr_counters = nullptr;
size_t fzr_ncounters = 0;
char *fzr_shared = nullptr;

int fzr_base(struct dl_phdr_info *info, size_t, void *base) {
  *static_cast<uintptr_t *>(base) = info->dlpi_addr;  // the first object is the program
  return 1;
}

// Finds fzr_counters and fzr_ncounters; both stay null without the section.
void fzr_find_counters() {
  FILE *fp = fopen("/proc/self/exe", "rb");
  if (!fp) return;
  Elf64_Ehdr eh;
  std::vector<Elf64_Shdr> sh;
  std::string names;
  bool ok = fread(&eh, sizeof eh, 1, fp) == 1 && eh.e_shentsize == sizeof(Elf64_Shdr) &&
            eh.e_shstrndx < eh.e_shnum;
  if (ok) {
    sh.resize(eh.e_shnum);
    ok = fseek(fp, (long)eh.e_shoff, SEEK_SET) == 0 &&
         fread(sh.data(), sizeof(Elf64_Shdr), sh.size(), fp) == sh.size();
  }
  if (ok) {
    names.resize(sh[eh.e_shstrndx].sh_size);
    ok = fseek(fp, (long)sh[eh.e_shstrndx].sh_offset, SEEK_SET) == 0 &&
         fread(names.data(), 1, names.size(), fp) == names.size();
  }
  fclose(fp);
  if (!ok) return;
  uintptr_t base = 0;
  dl_iterate_phdr(fzr_base, &base);
  for (const Elf64_Shdr &h : sh)
    if (h.sh_name < names.size() && strcmp(names.c_str() + h.sh_name, "__sancov_cntrs") == 0) {
      fzr_counters = reinterpret_cast<char *>(base + h.sh_addr);
      fzr_ncounters = h.sh_size;
    }
}

// The child's end: its streams flushed and its counters into the shared copy. _exit, so that
// no handler of libFuzzer (which reports an exit of the target) or of LeakSanitizer runs.
[[noreturn]] void fzr_end(int status) {
  fflush(nullptr);
  if (fzr_shared) memcpy(fzr_shared, fzr_counters, fzr_ncounters);
  _exit(status);
}
// Any exit of the run but its normal end (a refusal, the end of a vector fit) ends with
// status 1, after the run's own exit handlers, which were registered later.
void fzr_exited() { fzr_end(1); }

// An option of the command line picked by the input's bytes (FNV-1a), so that a finding
// replays with the option it was found with.
const char *fzr_option(const uint8_t *data, size_t size) {
  static const char *const options[] = {"-0",        "-c",           "-d",          "-p",
                                        "-r",        "--nosimplex",  "--nomarq",    "--powell2",
                                        "--truederivs", "--fastderivs", "-n",        "-e"};
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 16777619u;
  return options[h % (sizeof options / sizeof *options)];
}

// The run of one input in the child, through the program's own run body: a bounded fit with
// the option picked, a few sweep points, outputs of fixed names in the fuzz directory, no plot
// program or preprocessor (--perl1). Ends the process.
[[noreturn]] void fzr_child(const char *option) {
  fz_setup();
  msg_hooks.fatal = nullptr;  // a refusal leaves through exit, as in a run of the program
  atexit(fzr_exited);
  const std::string path = std::string(KEX_SOURCE_DIR) + "/scripts:" + getenv("PATH");
  setenv("PATH", path.c_str(), 1);  // the polynomial solver's wrapper for vector fits
  char a0[] = "kex", a1[] = "--perl1", a2[] = "-s", a3[] = "1", a5[] = "fz.kex";
  std::string opt = option;
  char *argv[] = {a0, a1, a2, a3, opt.data(), a5, nullptr};
  run_limits lim;
  lim.fsteps_max = FZR_POINTS;
  lim.evals_max = FZR_EVALS;
  lim.round_step_max = FZR_ROUND_STEP;
  lim.iirmax = false;
  lim.own_names = true;
  fzr_end(kx_run(6, argv, lim));
}

// The child's standard error, its last 64 KB at most.
std::string fzr_err() {
  std::string s;
  if (FILE *fp = fopen(FZR_ERR, "r")) {
    if (fseek(fp, -65536, SEEK_END) != 0) rewind(fp);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, fp)) > 0) s.append(buf, n);
    fclose(fp);
  }
  return s;
}

// A finding: the child's standard error and why, then abort (libFuzzer keeps the input).
[[noreturn]] void fzr_finding(const std::string &err, const std::string &why) {
  fprintf(stderr, "---- the run's standard error (end) ----\n%s\n----\nfuzz_run: %s\n",
          err.substr(err.size() > 8000 ? err.size() - 8000 : 0).c_str(), why.c_str());
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fz_setup();
  if (!fzr_counters) fzr_find_counters();
  const size_t nc = fzr_ncounters;
  if (!fzr_shared && nc > 0) {
    void *p = mmap(nullptr, nc, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) abort();
    fzr_shared = static_cast<char *>(p);
  }
  if (fzr_shared) memset(fzr_shared, 0, nc);
  fz_write("fz.kex", data, size);
  const char *option = fzr_option(data, size);
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) abort();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int devnull = open("/dev/null", O_WRONLY);
    const int err = open(FZR_ERR, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (devnull < 0 || err < 0) _exit(125);
    dup2(devnull, 1);
    dup2(err, 2);
    const struct rlimit fsize = {FZR_OUTPUT, FZR_OUTPUT};
    setrlimit(RLIMIT_FSIZE, &fsize);
    // libFuzzer's handlers stay with it: the child ends on the signal itself
    for (int sig : {SIGALRM, SIGABRT, SIGFPE, SIGILL, SIGINT, SIGTERM, SIGUSR1, SIGUSR2, SIGXFSZ})
      signal(sig, SIG_DFL);
    alarm(FZR_SECONDS);
    fzr_child(option);
  }
  int st = 0;
  while (waitpid(pid, &st, 0) < 0) {
  }
  // the child's coverage into ours
  char *mine = fzr_counters;
  for (size_t i = 0; i < nc; ++i)
    if (fzr_shared[i])
      mine[i] = (char)std::min(255, (unsigned char)mine[i] + (unsigned char)fzr_shared[i]);
  if (WIFSIGNALED(st)) {
    const int sig = WTERMSIG(st);
    fzr_finding(fzr_err(), strformat("the run ended on signal %d (%s)%s", sig, strsignal(sig),
                                     sig == SIGALRM   ? ": it took longer than the time limit"
                                     : sig == SIGXFSZ ? ": it wrote a file beyond the size limit"
                                                      : ""));
  }
  const int status = WEXITSTATUS(st);
  if (status == 0) return 0;
  const std::string err = fzr_err();
  // a sanitizer's summary begins a line; a refusal quotes input text only after its own words
  if (status != 1 || err.rfind("SUMMARY: ", 0) == 0 || err.find("\nSUMMARY: ") != std::string::npos)
    fzr_finding(err, strformat("the run ended with status %d", status));
  return 0;
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t *data, size_t size, size_t max_size,
                                          unsigned int seed) {
  std::mt19937 rng(seed);
  std::string text;
  switch (rng() % 4) {
    case 0:
      text = fzg_input(rng);
      break;
    case 1:
      text = fzg_mutate(std::string(reinterpret_cast<char *>(data), size), rng);
      break;
    default:
      return LLVMFuzzerMutate(data, size, max_size);
  }
  const size_t n = std::min(text.size(), max_size);
  memcpy(data, text.data(), n);
  return n;
}
