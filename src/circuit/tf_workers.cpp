// Points of one compute mode on several threads. Between two orderings every point refactors in
// the same kept pivot order: this thread fills the matrix at each point and gathers its values
// into a batch of a ring (or the solving thread fills them itself), worker threads refactor and
// solve the batches with a copy of the order's plan, each in its own buffers, and this thread
// takes the solutions back in the order of the points and hands them to the caller. Orderings
// run here, ahead of the workers: the order of an ordering depends on the order before it, which
// a zero pivot at an earlier point would have changed, so each ordering keeps the order it began
// from, and a point of an earlier order that meets a zero pivot (or whose fill does not follow
// the order's pattern) brings the matrix back to that order and the run back to that point, then
// takes the single-threaded path. An ordering that fails, or may print, waits for the points
// before it. So every value, message and file is the same for any number of workers. The
// clients: the transfer-function sweep (here) and the fit's data pass. Reads spa_matrix and
// spa_b (copied per order: an ordering ahead rewrites it); writes spa_x and what the callbacks
// write, and points spa_xsol at each solution in turn.

#include "circuit/tf_workers.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "circuit/circuit_equations.h"
#include "core/checked_file.h"
#include "core/messages.h"
#include "core/records.h"
#include "core/workers.h"
#include "sparse/spmatrix.h"

tfw_hookset tfw_hooks;

namespace {

constexpr int TFW_DEFAULT_MAX = 6;      // default workers at most

// A break-even rule: a run of fewer points, or of less work, than the rule's stays on one thread
// unless KEX_WORKERS asks for threads. A run's work is its points times (unknowns +
// TFW_POINT_WORK).
struct tfw_rule {
  long points;  // points at least
  long work;    // work at least
};
constexpr int TFW_POINT_WORK = 8;  // a point's work beside its matrix, in unknowns

// The sweep runs once: it pays for starting the threads, about a millisecond, and for a plan
// per order, so it takes threads only from 50,000.
constexpr tfw_rule TFW_SWEEP_RULE = {1, 50000};

// A fit's data pass repeats thousands of times with the same plans: its threads start at the
// first pass and sleep between passes, the plans of its few orders are kept, and a pass costs
// only the hand-over of its batches, so that it gains far below the sweep's threshold.
// bench/fit_bench.cpp on a quiet machine: four workers gained 1.4-1.9 times from 32 points at 11
// to 155 unknowns, and 0.9-1.45 times at 16 points, where the orderings on this thread take
// most of the time.
constexpr tfw_rule TFW_FIT_RULE = {32, 600};

constexpr int TFW_SLOTS_PER_WORKER = 8;
constexpr int TFW_ORDERS = 6;           // orders whose points may be in flight at once
constexpr int TFW_PLANS = 16;           // plans kept, those of the orders among them
constexpr double TFW_SPIN_US = 1000;    // a waiting thread spins this long before it sleeps
constexpr int TFW_MAXBATCHES = 1 << 28;  // batches of a process at most: tags stay within an int

// A pivot order as the threads that refactor use it: a copy of its plan, the order itself so
// that the matrix can return to it, and the fill pattern. Kept after its points are done: the
// orderings of a fit end in a few orders again and again, and one that ends in an order kept
// with the same fill pattern uses it as it stands, so that no line the workers have read is
// written again.
struct tfw_plan {
  spPlanCopy plan;         // n = 0: no plan to share (a real matrix), points on one thread
  spOrderState state;      // the matrix's order and fill-ins as the ordering left them
  // The pattern of its fills, when the solving threads fill their points themselves (noted by
  // the ordering's own fill, else made at its first batch): the elements spa_fill_log gives and
  // where their values go (spValueSlot).
  bool patterned = false;  // the pattern has been tried
  bool own = false;        // and is there
  std::vector<spa_logentry> pattern;
  std::vector<int> slot;
  // Made from its ordering's noted fill, for the matrix of setup `setup` (spa_setups): a later
  // ordering may find it. hash: of its order and pattern (tfw_hash).
  bool keyed = false;
  long setup = 0;
  uint64_t hash = 0;
};

// An order of the matrix whose points may be in flight.
struct tfw_order {
  tfw_plan *p = nullptr;    // its plan, one of tfw_ring::plans
  std::vector<double> rhs;  // spa_b then: a later ordering rewrites spa_b while workers solve
  double lastorder = 0;     // the caller's lastorder after it
  bool missed = false;      // spa_order_missed after its point
};

// n doubles, zero, from calloc (std::bad_alloc as a vector would throw): the fresh pages of a
// large buffer are touched only where it is written, so that buffers sized for full batches cost
// little in a short run.
struct tfw_free {
  void operator()(double *p) const { free(p); }
};
using tfw_zeros = std::unique_ptr<double[], tfw_free>;
tfw_zeros tfw_zeros_of(size_t n) {
  double *p = static_cast<double *>(calloc(n, sizeof(double)));
  if (!p) throw std::bad_alloc();
  return tfw_zeros(p);
}

// A batch of consecutive points in flight, on cache lines of its own. Its tag tells whose turn it
// is, and only grows: 4s+1 once this thread has filled it as batch s (the s-th handed out), 4s+2
// once a thread has claimed it, 4s+3 once that thread has solved it.
struct alignas(64) tfw_slot {
  std::atomic<int> tag{-1};     // a worker spins on it while this thread fills the batch
  uint32_t bad = 0;             // bit i: point i could not be solved by the solving thread (a
                                // zero pivot, or a fill unlike the pattern); written with tag
  // Written by this thread:
  alignas(64) int count = 0;    // points in the batch
  int order = 0;                // its order, an index of tfw_ring::orders
  bool own = false;             // the solving thread fills the values itself (tfw_fill_own)
  size_t nvalues = 0;           // values per point (spValueCount of the order)
  std::vector<double> values;   // per point nvalues: the gathered values
  tfw_zeros sol;                // per point 2*(n+1): 1-based, (re, im), as spa_x
  double f[TFW_BATCH] = {};     // their frequencies
  int row[TFW_BATCH] = {};      // their indices (rows of restab in a sweep)
  // Written by the solving thread, on lines of their own:
  alignas(64) double term[TFW_BATCH] = {};  // the job's term of each point solved, if it has one
};
static_assert(TFW_BATCH <= 32, "a batch's points are bits of tfw_slot::bad");

// The buffers of a thread that solves batches, its own so that they stay in its cache: the
// factors of two points (spRefactorInto2), a work vector for two points (2*(n+1) doubles each),
// the refinement's work array, the values of a fill of its own.
struct tfw_local {
  std::vector<double> factors, work;
  std::vector<double> rwork;
  tfw_zeros own;
  size_t nown = 0;
  std::vector<double> sol;  // the solutions of a batch whose job takes terms: only they go back
};

// What the workers read at every batch stays apart from what this thread writes at every batch,
// so that neither moves the other's cache lines.
struct tfw_ring {
  std::unique_ptr<tfw_slot[]> slots;  // batch s in slot s % nslot
  int nslot = 0;
  size_t nsol = 0;             // 2*(n+1)
  std::vector<std::thread> threads;
  tfw_local local;  // this thread's, for a batch it solves itself
  tfw_order orders[TFW_ORDERS];
  tfw_plan plans[TFW_PLANS];
  int nextplan = 0;      // where the search for a plan to replace begins
  spOrderState present;  // the matrix's order, as note_order finds it
  int mode = 0, iop = -1;  // the run's compute mode and op-amp
  double (*term)(int, double, const void *) = nullptr;  // the run's term, and its context
  const void *ctx = nullptr;
  alignas(64) int issued = 0;  // batches handed to the workers, and taken back (this thread's)
  int taken = 0;
  // The values of an ordering's fill, noted as it fills (spa_fill_noting) into a buffer of this
  // thread's: the pattern of its order. logged: that many, for the order that note_order notes
  // next; -1: none.
  std::vector<spa_logentry> fills;
  int logged = -1;
  alignas(64) std::atomic<int> next{0};  // the next batch a worker waits for
};

// The rings: [0] without threads, whose batches this thread solves itself, two points at a time;
// [1] with the workers, made by the first tfw_run of several, then kept, their threads asleep
// between runs, until tfw_shutdown (at the latest when the process ends) joins the threads and
// frees both.
tfw_ring *tfw_rings[2] = {nullptr, nullptr};
// The count of tfw_workers, decided at its first call (a fit asks at every evaluation); 0 before.
// tfw_asked: KEX_WORKERS was set then; tfw_plain: it was 0.
int tfw_count = 0;
bool tfw_asked = false, tfw_plain = false;

// Set by tfw_shutdown (at exit, also after a fatal error while batches are in flight): a worker
// ends before its next batch, so that none reads the records while they are destroyed.
std::atomic<bool> tfw_stopping{false};
bool tfw_atexit = false;  // tfw_shutdown is registered with atexit
// Tag of a slot that tfw_shutdown has stopped: above every batch's, and never overwritten.
constexpr int TFW_STOPPED = INT_MAX;

// Tells the processor that this thread spins: x86's pause, ARM64's yield, nothing elsewhere.
inline void tfw_spin_hint() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Waits until tag reaches want: spins for a while, then sleeps until the tag changes, so that a
// waiting thread leaves the processor to the others on a busy machine. A worker waits about one
// fit evaluation for its next batch; the spin outlasts that, because waking a sleeper costs this
// thread, which hands the batches out, several microseconds at each batch.
void tfw_wait(std::atomic<int> &tag, int want) {
  const auto start = std::chrono::steady_clock::now();
  for (int spins = 0;; ++spins) {
    const int v = tag.load(std::memory_order_acquire);
    if (v >= want) return;
    if (spins % 64 != 63 ||
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count() < TFW_SPIN_US)
      tfw_spin_hint();
    else
      tag.wait(v, std::memory_order_acquire);
  }
}

// Sets tag and wakes whoever sleeps on it.
void tfw_post(std::atomic<int> &tag, int value) {
  tag.store(value, std::memory_order_release);
  tag.notify_all();
}

// Marks claimed batch s in sl solved and wakes whoever waits for it; a slot that tfw_shutdown has
// stopped keeps its tag, so that a worker woken by it does not sleep again.
void tfw_done(tfw_slot &sl, int s) {
  int claimed = 4 * s + 2;
  sl.tag.compare_exchange_strong(claimed, 4 * s + 3, std::memory_order_release,
                                 std::memory_order_relaxed);
  sl.tag.notify_all();
}

// Claims filled batch s in sl for the calling thread; false when another thread has it.
bool tfw_claim(tfw_slot &sl, int s) {
  int filled = 4 * s + 1;
  return sl.tag.compare_exchange_strong(filled, 4 * s + 2, std::memory_order_acquire);
}

// The values of point f in order o, as spGatherInto gives them after spa_fill, filled here
// through the order's pattern into values (nvalues doubles); false when the fill does not follow
// the pattern.
bool tfw_fill_own(const tfw_ring &ring, const tfw_plan &o, double f, double *values,
                  size_t nvalues) {
  std::fill(values, values + nvalues, 0.0);
  return spa_fill_through(ring.mode, f, ring.iop, o.pattern.data(), o.slot.data(),
                          (int)o.pattern.size(), values);
}

// Refactors and solves every point of claimed batch s in sl, two at a time, with the caller's
// buffers and the plan of the batch's order, and marks it solved. In a batch of its own the
// values are filled here first.
void tfw_solve_batch(const tfw_ring &ring, tfw_slot &sl, int s, tfw_local *loc) {
  const tfw_order &o = ring.orders[sl.order];
  const spPlanCopy *plan = &o.p->plan;
  const double *const rhs = o.rhs.data();
  std::vector<double> *const factors = &loc->factors, *const work = &loc->work;
  const size_t nsol = ring.nsol;
  const size_t nfactors = (size_t)spFactorCount(plan);
  if (factors->size() < 2 * nfactors) factors->resize(2 * nfactors);  // after an ordering only
  double *const fa = factors->data(), *const fb = fa + nfactors;
  double *const wa = work->data(), *const wb = wa + nsol;
  if (sl.own && loc->nown < sl.nvalues * TFW_BATCH) {
    loc->nown = sl.nvalues * TFW_BATCH;
    loc->own = tfw_zeros_of(loc->nown);  // after an ordering only
  }
  double *const values = sl.own ? loc->own.get() : sl.values.data();
  if (ring.term && loc->sol.size() < nsol * TFW_BATCH)
    loc->sol.resize(nsol * TFW_BATCH);  // at its first batch only
  double *const sol = ring.term ? loc->sol.data() : sl.sol.get();
  // the points to solve, by index in the batch; bad: the internal index of a zero pivot, -1 for
  // a fill unlike the pattern or a solution that fails its check, else 0
  int todo[TFW_BATCH], ntodo = 0, bad[TFW_BATCH];
  const int hooked = tfw_hooks.bad_point.load(std::memory_order_relaxed);
  for (int i = 0; i < sl.count; ++i) {
    bad[i] = 0;
    if (sl.own && !tfw_fill_own(ring, *o.p, sl.f[i], values + i * sl.nvalues, sl.nvalues))
      bad[i] = -1;
    else if (hooked == sl.row[i] && tfw_hooks.bad_point.exchange(-1) == hooked)
      bad[i] = -1;
    else
      todo[ntodo++] = i;
  }
  // the solution of point i, solved with factors f, checked and refined as on this thread; a
  // solution that still fails the check takes the single-threaded path, which orders anew
  double *const rw = loc->rwork.data();
  auto refine = [&](int i, const double *f) {
    double berr;
    spRefineInto(plan, values + i * sl.nvalues, f, wa, rw, rhs, sol + i * nsol, &berr);
    if (berr != 0) bad[i] = -1;
  };
  int t = 0;
  for (; t + 1 < ntodo; t += 2) {
    const int i = todo[t], j = todo[t + 1];
    const double *va = values + i * sl.nvalues, *vb = values + j * sl.nvalues;
    bad[i] = spRefactorInto2(plan, va, vb, fa, &bad[j]);
    if (!bad[i] && !bad[j]) {
      // the factors of both side by side in fa and fb, the work vector wa and wb
      spSolveInto2(plan, fa, wa, rhs, sol + i * nsol, sol + j * nsol);
      int steps_b;
      double berr[2];
      spRefineInto2(plan, va, vb, fa, wa, rw, rhs, sol + i * nsol, sol + j * nsol, &steps_b,
                    berr);
      if (berr[0] != 0) bad[i] = -1;
      if (berr[1] != 0) bad[j] = -1;
    } else {
      if (!bad[i]) {
        spSolveInto(plan, fa, wa, rhs, sol + i * nsol);
        refine(i, fa);
      }
      if (!bad[j]) {
        spSolveInto(plan, fb, wb, rhs, sol + j * nsol);
        refine(j, fb);
      }
    }
  }
  if (t < ntodo) {
    const int i = todo[t];
    bad[i] = spRefactorInto(plan, values + i * sl.nvalues, fa);
    if (!bad[i]) {
      spSolveInto(plan, fa, wa, rhs, sol + i * nsol);
      refine(i, fa);
    }
  }
  uint32_t mask = 0;
  for (int i = 0; i < sl.count; ++i)
    if (bad[i]) mask |= 1u << i;
  sl.bad = mask;
  if (ring.term) {
    const double *const was = spa_xsol;
    for (int i = 0; i < sl.count; ++i) {
      if (bad[i]) continue;
      spa_xsol = sol + i * nsol;
      sl.term[i] = ring.term(sl.row[i], sl.f[i], ring.ctx);
    }
    spa_xsol = was;
  }
  tfw_done(sl, s);
}

// The buffers of a thread that solves batches, for solutions of nsol doubles.
void tfw_make_local(tfw_local *loc, size_t nsol) {
  loc->work.assign(2 * nsol, 0.0);
  loc->rwork.assign((size_t)spRefinePairWorkCount((int)(nsol / 2 - 1)), 0.0);
}

// The places in the matrix's kept order of the fills in o's pattern; false, with no pattern,
// when an element of it has none. A place that the plan o replaces had already is not written
// again: the workers' copies of its cache line stay valid.
bool tfw_place_pattern(tfw_plan *o) {
  std::vector<spa_logentry> &pt = o->pattern;
  o->slot.resize(pt.size());
  for (size_t k = 0; k < pt.size(); ++k) {
    const int place = spValueSlot(spa_matrix, pt[k].e);
    if (place < 0) {
      pt.clear();
      return false;
    }
    if (o->slot[k] != place) o->slot[k] = place;
  }
  return true;
}

// Makes o's pattern the n fills of log (their elements and kinds, which is what the workers
// compare), writing only the entries that differ: the fills of one order are nearly always those
// of the plan it replaces, and the workers' copies of those lines stay valid.
void tfw_keep_pattern(tfw_plan *o, const spa_logentry *log, size_t n) {
  std::vector<spa_logentry> &pt = o->pattern;
  if (pt.size() != n) {
    pt.assign(log, log + n);
    return;
  }
  for (size_t k = 0; k < n; ++k)
    if (pt[k].e != log[k].e || pt[k].kind != log[k].kind) pt[k] = log[k];
}

// The pattern of the fills at f in the matrix's kept order into o; false, with none, when an
// element of it has no place in the plan.
bool tfw_make_pattern(const tfw_ring &ring, tfw_plan *o, double f) {
  std::vector<spa_logentry> &pt = o->pattern;
  if (pt.empty()) pt.resize(64);
  int count;
  while ((size_t)(count = spa_fill_log(ring.mode, f, ring.iop, pt.data(), (int)pt.size())) >
         pt.size())
    pt.resize((size_t)count);
  pt.resize((size_t)count);
  return tfw_place_pattern(o);
}

// A hash of order s with the elements and kinds of n fills: equal orders and patterns hash
// alike.
uint64_t tfw_hash(const spOrderState &s, const spa_logentry *fills, size_t n) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a, a word at a time
  auto mix = [&h](uint64_t v) { h = (h ^ v) * 1099511628211ull; };
  mix((uint64_t)s.n);
  mix((uint64_t)(s.needorder * 2 + s.oddswap));
  for (int v : s.rowmap) mix((uint64_t)v);
  for (int v : s.colmap) mix((uint64_t)v);
  for (int v : s.fills) mix((uint64_t)v);
  for (size_t k = 0; k < n; ++k) {
    mix((uint64_t)(uintptr_t)fills[k].e);
    mix((uint64_t)fills[k].kind);
  }
  return h;
}

// True when kept plan p is of order s with the n fills' elements and kinds as its pattern.
bool tfw_same(const tfw_plan &p, const spOrderState &s, const spa_logentry *fills, size_t n) {
  const spOrderState &q = p.state;
  if (q.n != s.n || q.needorder != s.needorder || q.oddswap != s.oddswap ||
      q.rowmap != s.rowmap || q.colmap != s.colmap || q.fills != s.fills ||
      p.pattern.size() != n)
    return false;
  for (size_t k = 0; k < n; ++k)
    if (p.pattern[k].e != fills[k].e || p.pattern[k].kind != fills[k].kind) return false;
  return true;
}

// The plan of the matrix's present order, whose ordering's fill is noted in ring->fills when
// ring->logged >= 0: a kept plan of the same order and pattern, else one made in place of a plan
// that no order of the ring holds but order o, which it replaces.
tfw_plan *tfw_plan_of(tfw_ring *ring, int o) {
  spOrderState &now = ring->present;
  spSaveOrder(spa_matrix, &now);
  const long setup = spa_setups();
  const bool keyed = ring->logged >= 0 && spHasPlan(spa_matrix);
  const size_t nfill = keyed ? (size_t)ring->logged : 0;
  const uint64_t hash = keyed ? tfw_hash(now, ring->fills.data(), nfill) : 0;
  if (keyed)
    for (tfw_plan &p : ring->plans)
      if (p.keyed && p.setup == setup && p.hash == hash &&
          tfw_same(p, now, ring->fills.data(), nfill)) {
        ring->logged = -1;
        return &p;
      }
  tfw_plan *p = nullptr;
  while (!p) {  // TFW_PLANS > TFW_ORDERS: one is free
    tfw_plan *c = &ring->plans[ring->nextplan];
    ring->nextplan = (ring->nextplan + 1) % TFW_PLANS;
    bool held = false;
    for (int k = 0; k < TFW_ORDERS; ++k) held = held || (k != o && ring->orders[k].p == c);
    if (!held) p = c;
  }
  std::swap(p->state, now);
  spCopyPlan(spa_matrix, &p->plan);
  if (tfw_hooks.no_plan) p->plan.n = 0;
  p->keyed = keyed;
  p->setup = setup;
  p->hash = hash;
  p->patterned = p->own = false;
  if (ring->logged >= 0) {
    // the ordering's own fill gives the pattern
    tfw_keep_pattern(p, ring->fills.data(), (size_t)ring->logged);
    p->patterned = true;
    p->own = tfw_place_pattern(p);
    ring->logged = -1;
  }
  return p;
}

// A worker: waits for batches in turn and solves each that no other thread has claimed, until
// tfw_shutdown. Its factors and work vector are its own: they stay in its cache.
void tfw_work(tfw_ring *ring) {
  pthread_setname_np(pthread_self(), "kex-worker");  // as ps and the debugger show it
  tfw_local loc;
  tfw_make_local(&loc, ring->nsol);
  while (!tfw_stopping.load(std::memory_order_acquire)) {
    const int s = ring->next.fetch_add(1);
    tfw_slot &sl = ring->slots[s % ring->nslot];
    tfw_wait(sl.tag, 4 * s + 1);
    if (tfw_claim(sl, s)) tfw_solve_batch(*ring, sl, s, &loc);
  }
}

// The ring without threads for one worker, else the one with `workers` threads (those of the
// first call when it exists); null when no thread can be started.
tfw_ring *tfw_ring_for(int workers) {
  const int threaded = workers > 1;
  if (tfw_rings[threaded]) return tfw_rings[threaded];
  tfw_ring *ring = new tfw_ring;
  ring->nsol = 2 * ((size_t)circ.msize + 1);
  ring->nslot = threaded ? workers * TFW_SLOTS_PER_WORKER : 2;
  ring->slots.reset(new tfw_slot[ring->nslot]);
  for (int i = 0; i < ring->nslot; ++i) ring->slots[i].sol = tfw_zeros_of(ring->nsol * TFW_BATCH);
  tfw_make_local(&ring->local, ring->nsol);
  if (threaded && !tfw_atexit) {
    std::atexit(tfw_shutdown);
    tfw_atexit = true;
  }
  try {
    const cf_signals_blocked held;  // the workers start with the signals that end a run blocked
    for (int i = 0; threaded && i < workers; ++i) {
      if (tfw_hooks.max_threads >= 0 && i >= tfw_hooks.max_threads)
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      ring->threads.emplace_back(tfw_work, ring);
    }
  } catch (const std::system_error &) {
    // fewer threads than asked for: the ones made do the work
  }
  if (threaded && ring->threads.empty()) {
    delete ring;
    return nullptr;
  }
  tfw_rings[threaded] = ring;
  return ring;
}

// One run of tfw_run: the points, the batches in flight and the orders they use.
class tfw_pass {
 public:
  tfw_pass(const tfw_job &job, int n, tfw_ring *ring) : job_(job), n_(n), ring_(*ring) {
    ring_.mode = job.mode;
    ring_.iop = job.iop;
    ring_.term = job.term;
    ring_.ctx = job.ctx;
  }

  void run() {
    for (;;) {
      // a free slot for the point (an ordering hands out the open batch first)
      if (ring_.issued - ring_.taken + (open_ ? 1 : 0) >= ring_.nslot) {
        take_one();
        continue;
      }
      int row;
      double f;
      if (!next_point(&row, &f)) {
        take_all();  // may bring the run back to an earlier point
        if (redo_.empty()) break;
        continue;
      }
      const bool order = f > *job_.lastorder * in.spa_reorder;
      if (order || (factored_here_ && spa_holds(job_.mode, f, job_.iop))) {
        alone(row, f, order);
        continue;
      }
      // Points are taken back only when the ring is full or at the end: until then this
      // thread runs ahead, so that the orderings, which only it makes, come early.
      in_batch(row, f);
    }
    // The matrix holds the values of the last fill but not their factors: whoever comes next
    // fills and factors anew, with the same result as reusing them.
    if (!factored_here_) spa_invalidate();
  }

 private:
  const tfw_job &job_;
  const int n_;
  tfw_ring &ring_;
  int asked_ = 0;                                 // points whose frequency was asked
  std::vector<std::pair<int, double>> redo_;      // points asked again, the next last
  tfw_slot *open_ = nullptr;                      // the batch being filled, not yet handed out
  int cur_ = -1;                                  // the order the matrix is in; -1: none noted
  bool renew_ = true;  // the matrix's order is not noted in cur_ (not yet, or it changed)
  bool factored_here_ = true;  // the matrix holds the factors of the last point before the next
  int inflight_[TFW_ORDERS] = {};  // batches of each order not yet taken back

  tfw_slot &slot(int s) { return ring_.slots[s % ring_.nslot]; }

  bool next_point(int *row, double *f) {
    if (!redo_.empty()) {
      *row = redo_.back().first;
      *f = redo_.back().second;
      redo_.pop_back();
      return true;
    }
    if (asked_ == n_) return false;
    *row = asked_;
    *f = job_.freq(asked_++, job_.ctx);
    return true;
  }

  void unget(int row, double f) { redo_.push_back({row, f}); }

  // Point row at f, solved into the solution spa_xval reads, to the caller.
  void deliver(int row, double f) {
    if (job_.term)
      job_.summed(row, f, job_.term(row, f, job_.ctx), job_.ctx);
    else
      job_.solved(row, f, job_.ctx);
  }

  void hand_out() {
    if (open_ && open_->count > 0) {
      tfw_post(open_->tag, 4 * ring_.issued + 1);
      ++ring_.issued;
    } else if (open_) {
      --inflight_[open_->order];
    }
    open_ = nullptr;
  }

  void take_all() {
    hand_out();
    while (ring_.taken < ring_.issued) take_one();
  }

  // True when points are in flight: handed out, or in the open batch.
  bool in_flight() const { return ring_.taken < ring_.issued || (open_ && open_->count > 0); }

  // Notes the matrix's present order as a new order of the ring, in a slot without points in
  // flight.
  void note_order() {
    const int o = (cur_ + 1) % TFW_ORDERS;
    tfw_order &ord = ring_.orders[o];
    if (inflight_[o] > 0) fatal("tfw_run: an order in use");
    ord.p = tfw_plan_of(&ring_, o);
    if (ord.rhs.size() != ring_.nsol || !std::equal(ord.rhs.begin(), ord.rhs.end(), spa_b))
      ord.rhs.assign(spa_b, spa_b + ring_.nsol);
    ord.lastorder = *job_.lastorder;
    ord.missed = spa_order_missed();
    cur_ = o;
    renew_ = false;
  }

  // Has the next fill of this thread, an ordering's, noted as the pattern of its order when
  // workers fill their points themselves.
  void note_fills() {
    if (ring_.threads.empty()) return;
    if (ring_.fills.size() < 64) ring_.fills.resize(64);
    spa_fill_noting(ring_.fills.data(), (int)ring_.fills.size());
  }

  // The ordering's fill noted by note_fills, if all of it was (else its order makes its
  // pattern at its first batch); ok: the ordering succeeded.
  void end_fills(bool ok) {
    if (ring_.threads.empty()) return;
    const int count = spa_fill_noted();
    spa_fill_noting(nullptr, 0);
    ring_.logged = ok && (size_t)count <= ring_.fills.size() ? count : -1;
    if ((size_t)count > ring_.fills.size()) ring_.fills.resize((size_t)count);
  }

  // Point row at f ordered here (order) or solved with the factors the matrix holds, its
  // solution kept as a batch of its own until the points before it are taken. When it must wait
  // for them it goes back to be asked again first (a point before it may bring the run back).
  void alone(int row, double f, bool order) {
    const bool before = in_flight();
    if (order && before && spa_order_prints()) {
      unget(row, f);
      take_all();
      return;
    }
    hand_out();
    if (order && inflight_[(cur_ + 1) % TFW_ORDERS] > 0) {
      if (ring_.taken == ring_.issued) fatal("tfw_run: an order in use");
      unget(row, f);
      take_one();
      return;
    }
    if (order) {
      *job_.lastorder = f;
      note_fills();
      if (before) {
        int err = spa_try_order(job_.mode, f, job_.iop);
        if (err == SPE_OK && tfw_hooks.failed_orderings > 0) {
          --tfw_hooks.failed_orderings;
          err = SPE_ZEROPIV;
        }
        // a solution that fails its check is acted on in its place, which prints
        const bool unsettled = err == SPE_OK && spa_solve_checked(0) != 0;
        end_fills(err == SPE_OK && !unsettled);
        if (err != SPE_OK || unsettled) {
          // The error is the run's unless a point before it changes the order: back to the
          // order it began from, and this point again once they are taken.
          restore(cur_);
          unget(row, f);
          take_all();
          return;
        }
      } else {
        spa_order(job_.mode, f, job_.iop);
        end_fills(true);
      }
      renew_ = true;
    } else if (before && spa_solve_checked(0) != 0) {
      // With points before it in flight, a solution that fails its check waits for them: acting
      // on it prints, and may order anew.
      unget(row, f);
      take_all();
      return;
    }
    if (!before) {  // else solved and checked above
      const long orderings = spa_orderings();
      spa_solve();
      // a solution that failed its check ordered anew: the points after it take the new order
      if (spa_orderings() != orderings) renew_ = true;
    }
    // noted after the solve, whose check may have marked the order (spa_order_missed)
    if (renew_) note_order();
    tfw_slot &sl = slot(ring_.issued);
    sl.count = 1;
    sl.order = cur_;
    sl.own = false;
    sl.f[0] = f;
    sl.row[0] = row;
    sl.bad = 0;
    if (job_.term)
      sl.term[0] = job_.term(row, f, job_.ctx);
    else
      std::copy(spa_x, spa_x + ring_.nsol, sl.sol.get());
    ++inflight_[cur_];
    tfw_post(sl.tag, 4 * ring_.issued + 3);
    ++ring_.issued;
    factored_here_ = true;
  }

  // Point row at f into the open batch (a new one when none is open), filled and gathered here
  // unless the solving thread fills it; a full batch is handed out.
  void in_batch(int row, double f) {
    if (renew_) {
      // an order changed on the single-threaded path; a solution's check may have ordered anew
      // while batches of the order noted next are still in flight
      if (inflight_[(cur_ + 1) % TFW_ORDERS] > 0) {
        unget(row, f);
        take_one();
        return;
      }
      note_order();
    }
    tfw_plan &ord = *ring_.orders[cur_].p;
    if (ord.plan.n == 0) {
      // no plan to share: this point as on one thread, after the points before it
      if (in_flight()) {
        unget(row, f);
        take_all();
        return;
      }
      ++tfw_hooks.unshared_points;
      const long orderings = spa_orderings();
      spa_fill(job_.mode, f, job_.iop);
      spa_fact();
      spa_solve();
      deliver(row, f);
      factored_here_ = true;
      if (spa_orderings() != orderings) renew_ = true;
      return;
    }
    if (!open_) {
      if (!ord.patterned) {
        ord.patterned = true;
        // on this thread alone the fill of the matrix is the quicker
        ord.own = !ring_.threads.empty() && tfw_make_pattern(ring_, &ord, f);
      }
      open_ = &slot(ring_.issued);
      open_->count = 0;
      open_->order = cur_;
      open_->own = ord.own;
      open_->nvalues = (size_t)spValueCount(&ord.plan);
      if (!open_->own && open_->values.size() < open_->nvalues * TFW_BATCH)
        open_->values.resize(open_->nvalues * TFW_BATCH);  // after an ordering only
      ++inflight_[cur_];
    }
    if (!open_->own) {
      spa_fill(job_.mode, f, job_.iop);
      spGatherInto(spa_matrix, open_->values.data() + open_->count * open_->nvalues);
    }
    open_->f[open_->count] = f;
    open_->row[open_->count] = row;
    factored_here_ = false;
    // Near the end of the run the batches halve: the last points, which nothing overlaps,
    // spread over every thread.
    const int left = n_ - asked_ + (int)redo_.size();
    const int threads = (int)ring_.threads.size() + 1;
    const int batch = left < 2 * job_.batch * threads ? (job_.batch + 1) / 2 : job_.batch;
    if (++open_->count >= batch) hand_out();
  }

  // Brings the matrix back to order o, and the caller's lastorder and spa_order_missed with it;
  // later orders go.
  void restore(int o) {
    if (spRestoreOrder(spa_matrix, &ring_.orders[o].p->state) != SPE_OK)
      fatal("tfw_run: the matrix cannot return to an earlier order");
    *job_.lastorder = ring_.orders[o].lastorder;
    spa_set_order_missed(ring_.orders[o].missed);
    spa_invalidate();
    cur_ = o;
    renew_ = false;
  }

  // Takes batch `taken` back, solving it here when no worker has started on it, and hands its
  // points to the caller in order. A point the worker could not solve takes the single-threaded
  // path in the batch's order; when the matrix has left that order since, or the point orders it
  // anew, every later point is asked again.
  void take_one() {
    const int s = ring_.taken;
    tfw_slot &sl = slot(s);
    if (sl.tag.load(std::memory_order_acquire) == 4 * s + 3) {
      // solved already (the usual case): no claim
    } else if (tfw_claim(sl, s)) {
      tfw_solve_batch(ring_, sl, s, &ring_.local);
    } else {
      // While a worker solves it, a later batch that none has started on, the last first and
      // one at a time: the workers wait for the earlier ones.
      while (sl.tag.load(std::memory_order_acquire) != 4 * s + 3) {
        int b = ring_.issued - 1;
        for (; b > s; --b) {
          tfw_slot &later = slot(b);
          if (later.tag.load(std::memory_order_relaxed) == 4 * b + 1 && tfw_claim(later, b)) break;
        }
        if (b == s) {
          tfw_wait(sl.tag, 4 * s + 3);
          break;
        }
        tfw_solve_batch(ring_, slot(b), b, &ring_.local);
      }
    }
    ++ring_.taken;
    --inflight_[sl.order];
    for (int i = 0; i < sl.count; ++i) {
      if (!(sl.bad >> i & 1)) {
        if (job_.term) {
          job_.summed(sl.row[i], sl.f[i], sl.term[i], job_.ctx);
          continue;
        }
        spa_xsol = sl.sol.get() + i * ring_.nsol;
        job_.solved(sl.row[i], sl.f[i], job_.ctx);
        spa_xsol = spa_x;
        continue;
      }
      bool again = false;
      if (cur_ != sl.order || renew_) {
        restore(sl.order);
        again = true;
      }
      const long orderings = spa_orderings();
      spa_fill(job_.mode, sl.f[i], job_.iop);
      spa_fact();   // meets the same zero pivot, with its message, and orders anew
      spa_solve();  // or the same failed check, and orders anew
      deliver(sl.row[i], sl.f[i]);
      if (spa_orderings() != orderings) again = renew_ = true;
      if (again) {
        rewind(sl, i + 1);
        return;
      }
      factored_here_ = false;  // the matrix holds this point, not the last one handed out
    }
  }

  // Every point after point i of taken batch sl goes back to be asked again, in order: the rest
  // of sl, the later batches (waited for, or claimed unsolved), the open batch. The matrix holds
  // the factors of the point before them.
  void rewind(const tfw_slot &sl, int i) {
    std::vector<std::pair<int, double>> later;
    for (int k = i; k < sl.count; ++k) later.push_back({sl.row[k], sl.f[k]});
    for (int b = ring_.taken; b < ring_.issued; ++b) {
      tfw_slot &x = slot(b);
      if (tfw_claim(x, b))
        tfw_done(x, b);
      else
        tfw_wait(x.tag, 4 * b + 3);
      --inflight_[x.order];
      for (int k = 0; k < x.count; ++k) later.push_back({x.row[k], x.f[k]});
    }
    ring_.taken = ring_.issued;
    if (open_) {
      --inflight_[open_->order];
      for (int k = 0; k < open_->count; ++k) later.push_back({open_->row[k], open_->f[k]});
      open_ = nullptr;
    }
    // redo_ is asked from its end: the earliest point last in, after those already waiting
    redo_.insert(redo_.end(), later.rbegin(), later.rend());
    factored_here_ = true;
  }
};

}  // namespace

int tfw_workers() {
  if (tfw_count == 0) {
    const int asked = wrk_asked();
    const int given = tfw_hooks.default_workers;
    tfw_count = asked < 0 && given > 0 ? given : wrk_count(TFW_DEFAULT_MAX);
    tfw_asked = asked >= 0;
    tfw_plain = asked == 0;
  }
  return tfw_plain ? 0 : tfw_count;
}

void tfw_shutdown() {
  tfw_ring *ring = tfw_rings[1];
  if (ring) {
    tfw_stopping.store(true, std::memory_order_release);
    // every waiting worker wakes; one solving a batch finishes it first
    for (int i = 0; i < ring->nslot; ++i) tfw_post(ring->slots[i].tag, TFW_STOPPED);
    for (std::thread &t : ring->threads) t.join();
    tfw_stopping.store(false, std::memory_order_relaxed);
  }
  for (tfw_ring *&r : tfw_rings) {
    delete r;
    r = nullptr;
  }
}

namespace {

// tfw_workers for a run of `points` points of the circuit, or 1 when the run falls below `rule`
// and KEX_WORKERS does not ask for threads. Reads circ.msize.
int tfw_workers_by(const tfw_rule &rule, long points) {
  const int workers = tfw_workers();
  if (workers <= 1 || tfw_asked) return workers;
  const long work = points * (circ.msize + TFW_POINT_WORK);
  return points < rule.points || work < rule.work ? 1 : workers;
}

}  // namespace

int tfw_sweep_workers(int n) { return tfw_workers_by(TFW_SWEEP_RULE, (long)n + 1); }

int tfw_fit_workers(int n) { return tfw_workers_by(TFW_FIT_RULE, n); }

bool tfw_run(const tfw_job &job, int n, int workers) {
  assert(job.batch >= 1 && job.batch <= TFW_BATCH);
  if (workers < 1 || n >= TFW_MAXBATCHES || circ.fsteps == 0) return false;
  tfw_ring *ring = tfw_ring_for(workers);
  if (!ring || ring->issued >= TFW_MAXBATCHES - 2 * n) return false;
  tfw_pass pass(job, n, ring);
  pass.run();
  return true;
}
