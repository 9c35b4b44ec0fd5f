// The result table's text: a table of several pieces, with values of every width (the "#!!" lines
// among them), written with one thread and with several, against the same table printed value by
// value with fprintf.

#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "circuit/sweep.h"
#include "core/records.h"
#include "core/settings.h"
#include "report/result_table.h"

namespace {

// Everything written into fp so far.
std::string read_back(FILE *fp) {
  fflush(fp);
  rewind(fp);
  std::string s;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, fp)) > 0) s.append(buf, n);
  return s;
}

TEST(ResultTable, TextIsPrintfsValueByValueForAnyNumberOfThreads) {
  init_globals(1);
  circ.ncol = 9;
  circ.fsteps = 19999;  // about 3 MB of text, three pieces of rows
  makespace();
  std::mt19937_64 gen(7);
  const double odd[] = {-1.234567891e-100, 1.5e-300, -0.0, 0.0,
                        std::numeric_limits<double>::infinity(),
                        -std::numeric_limits<double>::infinity(),
                        std::numeric_limits<double>::quiet_NaN(), -9.9999999995e-5, 9e99};
  const size_t n = (size_t)(circ.fsteps + 1) * circ.ncol;
  for (size_t i = 0; i < n; ++i) {
    const double u = (double)(gen() >> 11) * 0x1p-53;
    restab[i] = (i % 97 == 0) ? odd[(i / 97) % 9] : (u - 0.5) * std::pow(10.0, (double)(gen() % 40) - 20);
  }

  FILE *want = tmpfile();
  ASSERT_NE(want, nullptr);
  fputs("# a line before the table\n", want);
  for (int j = 0; j <= circ.fsteps; ++j) {
    const double *row = restab + (size_t)j * circ.ncol;
    for (int k = 0; k < circ.ncol; ++k) {
      char buf[64];
      snprintf(buf, sizeof buf, "%16.10g", row[k]);
      if (strlen(buf) != 16) fprintf(want, "#!! %30.20g |%s|\n", row[k], buf);
    }
    for (int k = 0; k < circ.ncol; ++k) fprintf(want, "%16.10g ", row[k]);
    fprintf(want, "\n");
  }
  fputs("# a line after it\n", want);

  const std::string w = read_back(want);
  EXPECT_GT(w.size(), (size_t)2 << 20);
  EXPECT_NE(w.find("#!! "), std::string::npos);
  fclose(want);

  // One thread, and pieces formatted side by side in one round and in several.
  for (const char *workers : {"1", "2", "5"}) {
    SCOPED_TRACE(workers);
    setenv("KEX_WORKERS", workers, 1);
    FILE *got = tmpfile();
    ASSERT_NE(got, nullptr);
    fputs("# a line before the table\n", got);
    outfile(got);
    fputs("# a line after it\n", got);
    const std::string g = read_back(got);
    EXPECT_TRUE(g == w) << "sizes " << g.size() << " and " << w.size();
    EXPECT_EQ(resptr, restab + n);
    fclose(got);
  }
  unsetenv("KEX_WORKERS");
}

// The signal masks of the threads that outfile starts, one per thread.
std::mutex g_masks_lock;
std::vector<sigset_t> g_masks;
void note_mask() {
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  const std::lock_guard<std::mutex> hold(g_masks_lock);
  g_masks.push_back(mask);
}

TEST(ResultTable, ItsThreadsBlockTheSignalsThatEndARun) {
  // started by a thread that takes every signal: each leaves the signals that end a run to the
  // thread that makes the scratch files
  init_globals(1);
  circ.ncol = 2;
  circ.fsteps = 3 * 8192;  // four pieces of rows
  free(restab);  // a table of an earlier test in this process
  restab = nullptr;
  makespace();
  for (size_t i = 0; i < (size_t)(circ.fsteps + 1) * circ.ncol; ++i) restab[i] = (double)i;
  setenv("KEX_WORKERS", "4", 1);
  sigset_t none, old;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, &old);
  g_masks.clear();
  rt_hook.in_thread = note_mask;
  FILE *out = tmpfile();
  ASSERT_NE(out, nullptr);
  outfile(out);
  fclose(out);
  rt_hook.in_thread = nullptr;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  unsetenv("KEX_WORKERS");
  free(restab);
  restab = nullptr;
  EXPECT_EQ(g_masks.size(), 3u);
  for (const sigset_t &mask : g_masks)
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGXFSZ})
      EXPECT_TRUE(sigismember(&mask, sig)) << strsignal(sig);
}

}  // namespace
