// Points of one compute mode solved on several threads, with the same results as on one: the
// transfer-function sweep and the fit's data pass.
#pragma once

#include <atomic>

// Worker threads for a run of points: wrk_count(6), or tfw_hooks.default_workers when that is
// set and KEX_WORKERS is not, decided at the first call. With one, tfw_run starts no thread and
// solves the batches itself; KEX_WORKERS=0 gives 0: every point on its own, without batches.
int tfw_workers();

// tfw_workers for a sweep of points 0..n, and 1 for a sweep too short to gain from threads
// unless KEX_WORKERS asks for them. Reads circ.msize.
int tfw_sweep_workers(int n);

// tfw_workers for a fit's data pass of n points, and 1 for a pass too short to gain from
// threads unless KEX_WORKERS asks for them. Reads circ.msize.
int tfw_fit_workers(int n);

// Points per batch at most: one hand-over for several points.
constexpr int TFW_BATCH = 32;

// A run of points 0..n-1 in a forward-solved compute mode (CM_UINPUT or CM_IINPUT). Its
// callbacks run on the calling thread, point by point in order.
struct tfw_job {
  int mode, iop;        // as spa_fill takes them
  int batch;            // points handed to a worker at once, 1 to TFW_BATCH: fewer spread a short
                        // stretch between orderings over more workers
  double *lastorder;    // frequency of the last ordering in the order-or-refill rule (forder)
  void *ctx;            // handed to every callback
  // Frequency of point i; asked once per point, i increasing.
  double (*freq)(int i, void *ctx);
  // Point i solved into spa_x, as on one thread (the order-or-refill rule, then spa_solve): use
  // the result.
  void (*solved)(int i, double f, void *ctx);
  // Optional (null: solved gets every point): a number of point i from its solution, as
  // spa_xval reads it on the calling thread; any thread computes it, so it reads only what stays
  // fixed during the run, writes nothing and never ends the process. `summed` then gets each
  // point's number in order instead of `solved`.
  double (*term)(int i, double f, const void *ctx);
  void (*summed)(int i, double f, double term, void *ctx);
};

// Runs the job's points: an ordering due by the rule, and a point that reuses the factors in the
// matrix, are solved here; every other point is filled, refactored and solved by `workers`
// threads (made at the first call, kept until tfw_shutdown); every point goes to
// `solved` in order. An ordering runs ahead of the points before it unless it fails or may
// print; a zero pivot takes the single-threaded path with its error. With one worker no thread
// is started: this thread solves the batches, two points at a time. False, with nothing done,
// for no worker, a debug run (no frequency steps), when no thread can be started or when the
// process would hand out 2^28 batches.
bool tfw_run(const tfw_job &job, int n, int workers);

// Ends the worker threads, each after the batch it solves, joins them and frees what tfw_run
// kept; a later tfw_run starts them afresh. Runs on the thread that calls tfw_run, which calls
// it between runs, and at exit (registered by the first tfw_run of several workers): there also
// inside a tfw_run, when a fatal error on this thread (a callback, an ordering, a point on the
// single-threaded path) ends the process while batches are in flight. Those batches are then
// dropped, and no worker reads the records once it returns. The workers never end the process:
// they print nothing and meet no fatal error.
void tfw_shutdown();

// Test hooks, all off in the program: each forces a recovery path that a run meets only rarely,
// so that a test can compare its results with those of the points one at a time, and see that
// the path was taken. Set before a tfw_run; the workers read bad_point only.
struct tfw_hookset {
  int failed_orderings = 0;        // orderings run ahead that succeed but count as failed; each
                                   // one used counts down
  std::atomic<int> bad_point{-1};  // index of a point that its solving thread cannot solve,
                                   // once; -1 again when used
  bool no_plan = false;            // orders have no plan to share, as a real matrix has none
  int max_threads = -1;            // worker threads that can be started; -1: as many as asked
  int default_workers = 0;         // the default count in place of the one from the load
                                   // (tfw_workers without KEX_WORKERS); 0: from the load
  long unshared_points = 0;        // out: points solved on this thread because their order had
                                   // no plan to share (no_plan, or a real matrix)
};
extern tfw_hookset tfw_hooks;
