// Fuzz target of a whole run: the input through the reader, the set-up, a few cost evaluations
// of its fit (start point and error estimates) with the integer rounding of IIR coefficients,
// the rewrite, the listing and a sweep of at most FZR_POINTS + 1 points with its sensitivities
// and phase margins, the result table and the stability report. No outside program is started
// (no gnuplot, perl, or polynomial solver; vector fits and the noise generator's file are left
// out) and every file the run writes is one of the fuzz directory.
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

#include "circuit/run_setup.h"
#include "circuit/sweep.h"
#include "core/messages.h"
#include "core/records.h"
#include "fit/fit.h"
#include "fit/rewrite.h"
#include "fuzz_generator.h"
#include "fuzz_util.h"
#include "input/reader.h"
#include "report/model_listing.h"
#include "report/result_table.h"
#include "rootmode/iir_filter.h"
#include "rootmode/iir_rounding.h"
#include "rootmode/iir_start_file.h"
#include "rootmode/pole_zero_model.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t *data, size_t size, size_t max_size);

namespace {

constexpr int FZR_POINTS = 5;            // frequency steps of the sweep at most
constexpr unsigned FZR_SECONDS = 8;      // time limit of one run
constexpr rlim_t FZR_OUTPUT = 16 << 20;  // bytes of one file at most
constexpr int FZR_ROUND_STEP = 2;        // half-width of the rounding's denominator search
constexpr int FZR_ROUND_COEFFS = 8;      // coefficients that the rounding may search at most
const char *const FZR_INPUT = "fz.kex";
const char *const FZR_ERR = "fz.err";
char fzr_rwname[] = "fz_rw.kex";  // the target of every rewrite but "same" and "samebetter"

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
// A refusal (fatal) and any other exit of the run end with status 1.
void fzr_refused() { fzr_end(1); }
void fzr_exited() { fzr_end(1); }

// Cost of the IIR coefficients now in root (the rounding's cost, as the fit's own).
double fzr_round_cost() {
  fitpoint p;
  ssq(&p, 2);
  return p.f;
}

// Keeps the run short and within the fuzz directory: a few sweep points, no plot, no fit
// beyond its start point, files of fixed names.
void fzr_limits() {
  circ.fsteps = std::min(circ.fsteps, FZR_POINTS);
  circ.margplot = 0;
  circ.dovfit = 0;
  root.cfile = 0;
  root.iirmax = 0;
  root.rndgen = 0;
  kx.nofit = 1;
  kx.random = 0;
  kx.eagle = 0;
  if (circ.rewrite && strcasecmp(circ.rwfile, "same") != 0 &&
      strcasecmp(circ.rwfile, "samebetter") != 0)
    circ.rwfile = fzr_rwname;
  if (root.iirround) {
    root.stepa = std::clamp(root.stepa, 0, FZR_ROUND_STEP);
    root.stepb = std::clamp(root.stepb, 0, FZR_ROUND_STEP);
  }
}

// The run of one input in the child; ends the process.
[[noreturn]] void fzr_child() {
  fz_reset();
  fatal_hook = fzr_refused;
  atexit(fzr_exited);
  FILE *infp = fopen(FZR_INPUT, "r");
  if (!infp) fatal("fuzz: cannot open the input");
  readfile(infp);
  fzr_limits();
  outfp = fopen("fz.out", "w");
  if (!outfp) fatal("fuzz: cannot open fz.out");
  if (circ.rmode == 3) root2iir("fz.out", infp);
  setup_count();
  if (circ.fit) fit_setup();
  FILE *tmpfp = open_tmp();
  if (!tmpfp) fatal("fuzz: no temporary file");
  if (circ.fit) {
    fit();
    if (root.iirround && root.na + root.nb <= FZR_ROUND_COEFFS) {
      iirr_search(fzr_round_cost);
      // the fit's own check after the rounding: a logarithmic parameter stays above 0
      for (int i = 0; i < kx.nparam; ++i)
        if (!kx.param[i].lin && !(*kx.param[i].target > 0)) {
          fprintf(stderr, "fuzz: the rounding left the logarithmic parameter %s at %g\n",
                  kx.param[i].name, *kx.param[i].target);
          abort();
        }
      getallparam(&pfinal);
    }
  }
  if (circ.rewrite) rewrite_input(infp, tmpfp, FZR_INPUT);
  if (circ.fit) setstartparam();
  dumpall(tmpfp);
  if (circ.fit) setbestparam();
  if (circ.cmode) {
    compute();
    outfile(outfp);
    write_run_messages(outfp);
  } else {
    computer();
    outfile(outfp);
    if (circ.rmode == 2) iir_stability(infp);
  }
  copy_commented(tmpfp, outfp);
  if (circ.fit) copy_fitreport(outfp);
  if (fclose(outfp) != 0) fatal("fuzz: cannot close fz.out");
  outfp = nullptr;
  fzr_end(0);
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
  fz_write(FZR_INPUT, data, size);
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
    fzr_child();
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
