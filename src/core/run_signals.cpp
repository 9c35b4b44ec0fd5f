// The signals that end a run: the run's scratch files removed before the signal ends it, in the
// run's thread, to which another thread hands the signal on, and the signals blocked where a
// scratch file is made, exchanged or removed. Writes only the thread id below.

#include "core/run_signals.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "core/checked_file_internal.h"

// The thread that makes the scratch files (the one that called cf_catch_signals) by its kernel
// id: a signal that reaches another thread is handed on to it.
static pid_t cf_run_tid = 0;

// The signals that end a run by default and remove its scratch files first.
static const int cf_ending_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGXFSZ};

// The set of cf_ending_signals.
static sigset_t cf_ending_set() {
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : cf_ending_signals) sigaddset(&set, sig);
  return set;
}

// Also while a scratch file is made or removed, so that the handler never misses a file that
// exists.
void cf_block_signals(sigset_t *old) {
  const sigset_t set = cf_ending_set();
  pthread_sigmask(SIG_BLOCK, &set, old);
}

// In the run's thread: removes the live scratch files, then the signal, whose action is the
// default again, ends the process once the handler returns. In another thread (a library's,
// started before main with no signal blocked): the run's thread may be making or exchanging a
// file with the signals blocked, so the signal is handed on to it, where it waits until they are
// unblocked. Async-signal-safe calls only (raw system calls, sigaction, unlinkat, raise).
static void cf_on_signal(int sig) {
  const int saved = errno;
  if ((pid_t)syscall(SYS_gettid) != cf_run_tid &&
      syscall(SYS_tgkill, (pid_t)getpid(), cf_run_tid, sig) == 0) {
    errno = saved;
    return;
  }
  struct sigaction dfl;
  memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigaction(sig, &dfl, nullptr);
  cf_unlink_live_scratch();
  raise(sig);
  errno = saved;
}

void cf_catch_signals() {
  cf_create_mode();
  cf_run_tid = (pid_t)syscall(SYS_gettid);
  for (const int sig : cf_ending_signals) {
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = cf_on_signal;
    sa.sa_mask = cf_ending_set();
    sigaction(sig, &sa, nullptr);
  }
}
