// The signals that end a run: the run's scratch files removed before the signal ends it, and the
// signals blocked where a scratch file is made, exchanged or removed. The lowest part of the
// checked-file layer: the names it removes are a list that the scratch files keep and hand it.
#pragma once

#include <pthread.h>

#include <csignal>

// Removes the run's scratch files on SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE and SIGXFSZ, then
// ends the process by the signal; a signal that the run inherited as ignored stays ignored. The
// calling thread is the run's: one of those signals that reaches another thread (a library's,
// started before main with no signal blocked) is handed on to it. Once, at the start of a run.
void cf_catch_signals();
// Blocks those signals in the calling thread and puts the old mask into *old: a thread started
// while they are blocked keeps them blocked, so that the handler runs in the thread that makes
// scratch files. Restore with pthread_sigmask(SIG_SETMASK, old, nullptr).
void cf_block_signals(sigset_t *old);
// In a child just forked while those signals were blocked (cf_block_signals gave `mask`), before
// its exec: every handler back to its default, so that none of the run's handlers runs in the
// child (where it would remove the parent's scratch files), then the mask `mask` restored.
// Async-signal-safe.
void cf_child_signals(const sigset_t *mask);
// True when every one of those signals is blocked in the calling thread.
bool cf_signals_are_blocked();
// Those signals blocked in this thread while the object lives: every thread the run starts is
// started under one.
struct cf_signals_blocked {
  sigset_t old;
  cf_signals_blocked() { cf_block_signals(&old); }
  ~cf_signals_blocked() { pthread_sigmask(SIG_SETMASK, &old, nullptr); }
  cf_signals_blocked(const cf_signals_blocked &) = delete;
  cf_signals_blocked &operator=(const cf_signals_blocked &) = delete;
};
