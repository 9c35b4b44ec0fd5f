// The signals that end a run: the live scratch names removed before the signal ends it, in the
// run's thread, to which another thread hands the signal on, and the signals blocked where a
// scratch file is made, exchanged or removed. Calls no other part of the checked-file layer: it
// reads the list of live names that the scratch files keep (cf_watch_names). Writes only the
// thread id and that list's address below.

#include "core/run_signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "core/checked_file_internal.h"

// The thread that makes the scratch files (the one that called cf_catch_signals) by its kernel
// id: a signal that reaches another thread is handed on to it.
static pid_t cf_run_tid = 0;
// The live names that a signal removes, handed over by the scratch files; null before.
static cf_live_name *volatile cf_watched = nullptr;
static volatile int cf_nwatched = 0;

// The signals that end a run by default and remove its scratch files first.
static const int cf_ending_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGXFSZ};

// The set of cf_ending_signals.
static sigset_t cf_ending_set() {
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : cf_ending_signals) sigaddset(&set, sig);
  return set;
}

void cf_block_signals(sigset_t *old) {
  const sigset_t set = cf_ending_set();
  pthread_sigmask(SIG_BLOCK, &set, old);
}

void cf_child_signals(const sigset_t *mask) {
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction sa;
    if (sigaction(sig, nullptr, &sa) != 0 || sa.sa_handler == SIG_IGN || sa.sa_handler == SIG_DFL)
      continue;
    sa.sa_handler = SIG_DFL;
    sa.sa_flags = 0;
    sigaction(sig, &sa, nullptr);
  }
  pthread_sigmask(SIG_SETMASK, mask, nullptr);
}

bool cf_signals_are_blocked() {
  sigset_t now;
  if (pthread_sigmask(SIG_BLOCK, nullptr, &now) != 0) return false;
  for (const int sig : cf_ending_signals)
    if (sigismember(&now, sig) != 1) return false;
  return true;
}

void cf_watch_names(cf_live_name *names, int n) {
  cf_nwatched = 0;
  cf_watched = names;
  cf_nwatched = n;
}

bool cf_remove_own(const cf_live_name &e) {
  struct stat st;
  if (fstatat(e.dirfd, e.name, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_dev != e.dev ||
      st.st_ino != e.ino)
    return false;
  return unlinkat(e.dirfd, e.name, 0) == 0;
}

// In the run's thread: removes the live names that still hold the run's files, then the signal,
// whose action is the default again, ends the process once the handler returns. In another
// thread (a library's, started before main with no signal blocked): the run's thread may be
// making or exchanging a file with the signals blocked, so the signal is handed on to it, where
// it waits until they are unblocked. Async-signal-safe calls only (raw system calls, sigaction,
// fstatat, unlinkat, raise).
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
  cf_live_name *names = cf_watched;
  for (int k = 0; names && k < cf_nwatched; ++k)
    if (names[k].live) cf_remove_own(names[k]);
  raise(sig);
  errno = saved;
}

void cf_catch_signals() {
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
