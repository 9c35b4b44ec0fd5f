// Points of one compute mode on several threads. Between two orderings every point refactors in
// the same kept pivot order: this thread fills the matrix at each point and gathers its values
// into a batch of a ring, worker threads refactor and solve the batches (each in its own buffers),
// and this thread takes the solutions back in the order of the points and hands them to the
// caller. Orderings, and a point whose refactoring meets a zero pivot, run here exactly as on one
// thread, so every value, message and file is the same for any number of workers. The clients:
// the transfer-function sweep (here) and the fit's data pass. Reads spa_matrix and spa_b; writes
// spa_x and what the callbacks write.

#include "circuit/tf_workers.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "circuit/circuit_equations.h"
#include "circuit/sweep.h"
#include "core/records.h"
#include "core/workers.h"
#include "sparse/spmatrix.h"

namespace {

constexpr int TFW_DEFAULT_MAX = 6;      // default workers at most
constexpr int TFW_MIN_SIZE = 24;        // matrix order below which the default is one thread
constexpr int TFW_SLOTS_PER_WORKER = 2;
constexpr int TFW_BATCH = 32;           // points per slot at most: one hand-over for several
constexpr double TFW_SPIN_US = 50;      // a waiting thread spins this long before it sleeps
constexpr int TFW_MAXBATCHES = 1 << 28;  // batches of a process at most: tags stay within an int

// A batch of consecutive points in flight, on cache lines of its own. Its tag tells whose turn it
// is, and only grows: 4s+1 once this thread has filled it as batch s (the s-th handed out), 4s+2
// once a thread has claimed it, 4s+3 once that thread has solved it.
struct alignas(64) tfw_slot {
  std::atomic<int> tag{-1};
  int count = 0;                // points in the batch
  bool own = false;             // the solving thread fills the values itself (tfw_fill_own)
  size_t nvalues = 0;           // values per point (spValueCount of the kept order)
  double f[TFW_BATCH] = {};     // their frequencies
  int row[TFW_BATCH] = {};      // their rows of restab
  int bad[TFW_BATCH] = {};      // internal index of a zero pivot met by the worker, -1 for a
                                // fill unlike the pattern, else 0
  std::vector<double> values;   // per point nvalues: the gathered values
  std::vector<double> sol;      // per point 2*(n+1): 1-based, (re, im), as spa_x
};

// The buffers of a thread that solves batches, its own so that they stay in its cache: two
// factor buffers, two work vectors (2*(n+1) each), the log and values of a fill of its own.
struct tfw_local {
  std::vector<double> factors, work;
  std::vector<spa_logentry> log;
  std::vector<double> own;
};

struct tfw_ring {
  std::unique_ptr<tfw_slot[]> slots;  // batch s in slot s % nslot
  int nslot = 0;
  size_t nsol = 0;             // 2*(n+1)
  int issued = 0, taken = 0;   // batches handed to the workers, and taken back (this thread's)
  std::vector<std::thread> threads;
  tfw_local local;  // this thread's, for a batch it solves itself
  // The run's compute mode and op-amp, and the pattern of its fills in the kept order: the
  // elements spa_fill_log gives and where their values go (spValueSlot). Set while no batch is
  // in flight; read by the threads that fill their own points.
  int mode = 0, iop = -1;
  std::vector<spa_logentry> pattern;
  std::vector<int> slot;
  alignas(64) std::atomic<int> next{0};  // the next batch a worker waits for
};

// The rings: [0] without threads, whose batches this thread solves itself, two points at a time;
// [1] with the workers, made by the first tfw_run of several, then kept, their threads asleep
// between runs, until the process ends (never freed, so that no destructor meets a running
// thread).
tfw_ring *tfw_rings[2] = {nullptr, nullptr};
// The count of tfw_workers for a large matrix, decided at its first call (a fit asks at every
// evaluation); 0 before. tfw_asked: KEX_WORKERS was set then; tfw_plain: it was 0.
int tfw_count = 0;
bool tfw_asked = false, tfw_plain = false;

// Waits until tag reaches want: spins for a while (a fit hands out points again within
// microseconds), then sleeps until the tag changes, so that a waiting thread leaves the
// processor to the others on a busy machine.
void tfw_wait(std::atomic<int> &tag, int want) {
  const auto start = std::chrono::steady_clock::now();
  for (int spins = 0;; ++spins) {
    const int v = tag.load(std::memory_order_acquire);
    if (v >= want) return;
    if (spins % 64 != 63 ||
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count() < TFW_SPIN_US)
      __builtin_ia32_pause();
    else
      tag.wait(v, std::memory_order_acquire);
  }
}

// Sets tag and wakes whoever sleeps on it.
void tfw_post(std::atomic<int> &tag, int value) {
  tag.store(value, std::memory_order_release);
  tag.notify_all();
}

// Claims filled batch s in sl for the calling thread; false when another thread has it.
bool tfw_claim(tfw_slot &sl, int s) {
  int filled = 4 * s + 1;
  return sl.tag.compare_exchange_strong(filled, 4 * s + 2, std::memory_order_acquire);
}

// The values of point f in the kept order, as spGatherInto gives them after spa_fill, filled
// here through the ring's pattern into values (nvalues doubles), with the caller's log; false
// when the fill does not follow the pattern.
bool tfw_fill_own(const tfw_ring &ring, double f, double *values, size_t nvalues,
                  std::vector<spa_logentry> *log) {
  const size_t np = ring.pattern.size();
  if (log->size() < np + 1) log->resize(np + 1);  // after an ordering only
  std::fill(values, values + nvalues, 0.0);
  const int count = spa_fill_log(ring.mode, f, ring.iop, log->data(), (int)log->size());
  if ((size_t)count != np) return false;
  const spa_logentry *lg = log->data(), *pt = ring.pattern.data();
  const int *slot = ring.slot.data();
  for (size_t k = 0; k < np; ++k) {
    if (lg[k].e != pt[k].e || lg[k].kind != pt[k].kind) return false;
    double *v = values + slot[k];
    switch (lg[k].kind) {
      case SPA_ADD:
        v[0] += lg[k].re;
        v[1] += lg[k].im;
        break;
      case SPA_ADDRE: v[0] += lg[k].re; break;
      default:
        v[0] = lg[k].re;
        v[1] = lg[k].im;
    }
  }
  return true;
}

// Refactors and solves every point of claimed batch s in sl, two at a time, with the caller's
// buffers, and marks it solved. In a batch of its own the values are filled here first.
void tfw_solve_batch(const tfw_ring &ring, tfw_slot &sl, int s, tfw_local *loc) {
  std::vector<double> *const factors = &loc->factors, *const work = &loc->work;
  const size_t nsol = ring.nsol;
  const size_t nfactors = (size_t)spFactorCount(spa_matrix);
  if (factors->size() < 2 * nfactors) factors->resize(2 * nfactors);  // after an ordering only
  double *const fa = factors->data(), *const fb = fa + nfactors;
  double *const wa = work->data(), *const wb = wa + nsol;
  if (sl.own && loc->own.size() < sl.nvalues * TFW_BATCH)
    loc->own.resize(sl.nvalues * TFW_BATCH);  // after an ordering only
  double *const values = sl.own ? loc->own.data() : sl.values.data();
  double *const sol = sl.sol.data();
  // the points to solve, by index in the batch
  int todo[TFW_BATCH], ntodo = 0;
  for (int i = 0; i < sl.count; ++i) {
    sl.bad[i] = 0;
    if (sl.own && !tfw_fill_own(ring, sl.f[i], values + i * sl.nvalues, sl.nvalues, &loc->log))
      sl.bad[i] = -1;
    else
      todo[ntodo++] = i;
  }
  int t = 0;
  for (; t + 1 < ntodo; t += 2) {
    const int i = todo[t], j = todo[t + 1];
    const double *va = values + i * sl.nvalues, *vb = values + j * sl.nvalues;
    sl.bad[i] = spRefactorInto2(spa_matrix, va, vb, fa, fb, &sl.bad[j]);
    if (!sl.bad[i] && !sl.bad[j]) {
      spSolveInto2(spa_matrix, fa, fb, wa, wb, spa_b, sol + i * nsol, sol + j * nsol);
      continue;
    }
    if (!sl.bad[i]) spSolveInto(spa_matrix, fa, wa, spa_b, sol + i * nsol);
    if (!sl.bad[j]) spSolveInto(spa_matrix, fb, wb, spa_b, sol + j * nsol);
  }
  if (t < ntodo) {
    const int i = todo[t];
    sl.bad[i] = spRefactorInto(spa_matrix, values + i * sl.nvalues, fa);
    if (!sl.bad[i]) spSolveInto(spa_matrix, fa, wa, spa_b, sol + i * nsol);
  }
  tfw_post(sl.tag, 4 * s + 3);
}

// The pattern of the fills at f in the kept order into the ring; false, with none, when an
// element of it has no place in the plan (no kept plan, a real matrix).
bool tfw_make_pattern(tfw_ring *ring, double f) {
  std::vector<spa_logentry> &pt = ring->pattern;
  if (pt.empty()) pt.resize(64);
  int count;
  while ((size_t)(count = spa_fill_log(ring->mode, f, ring->iop, pt.data(), (int)pt.size())) >
         pt.size())
    pt.resize((size_t)count);
  pt.resize((size_t)count);
  ring->slot.resize((size_t)count);
  for (int k = 0; k < count; ++k)
    if ((ring->slot[k] = spValueSlot(spa_matrix, pt[k].e)) < 0) {
      pt.clear();
      return false;
    }
  return true;
}

// A worker: waits for batches in turn and solves each that no other thread has claimed, for as
// long as the process runs. Its factors and work vector are its own: they stay in its cache.
void tfw_work(tfw_ring *ring) {
  tfw_local loc;
  loc.work.assign(2 * ring->nsol, 0.0);
  for (;;) {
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
  ring->nslot = threaded ? workers * TFW_SLOTS_PER_WORKER : 1;
  ring->slots.reset(new tfw_slot[ring->nslot]);
  for (int i = 0; i < ring->nslot; ++i) ring->slots[i].sol.assign(ring->nsol * TFW_BATCH, 0.0);
  ring->local.work.assign(2 * ring->nsol, 0.0);
  try {
    for (int i = 0; threaded && i < workers; ++i) ring->threads.emplace_back(tfw_work, ring);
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

}  // namespace

int tfw_workers() {
  if (tfw_count == 0) {
    tfw_count = wrk_count(TFW_DEFAULT_MAX);
    const char *env = getenv("KEX_WORKERS");
    tfw_asked = env != nullptr;
    tfw_plain = env && std::strcmp(env, "0") == 0;
  }
  if (tfw_plain) return 0;
  return circ.msize < TFW_MIN_SIZE && !tfw_asked ? 1 : tfw_count;
}

bool tfw_run(const tfw_job &job, int n, int workers) {
  assert(job.batch >= 1 && job.batch <= TFW_BATCH);
  if (workers < 1 || n >= TFW_MAXBATCHES) return false;
  tfw_ring *ring = tfw_ring_for(workers);
  if (!ring || ring->issued >= TFW_MAXBATCHES - n) return false;
  const int mode = job.mode, iop = job.iop;
  void *const ctx = job.ctx;
  int &issued = ring->issued, &taken = ring->taken;
  tfw_slot *open = nullptr;  // the batch being filled, not yet handed out
  // Takes batch `taken` back, solving it here when no worker has started on it: its points in
  // order, a point with a zero pivot by the single-threaded path.
  auto take_one = [&]() {
    tfw_slot &sl = ring->slots[taken % ring->nslot];
    if (tfw_claim(sl, taken)) {
      tfw_solve_batch(*ring, sl, taken, &ring->local);
    } else {
      // While a worker solves it, a later batch that none has started on, the last first and
      // one at a time: the workers wait for the earlier ones.
      while (sl.tag.load(std::memory_order_acquire) != 4 * taken + 3) {
        int b = issued - 1;
        for (; b > taken; --b) {
          tfw_slot &later = ring->slots[b % ring->nslot];
          if (later.tag.load(std::memory_order_relaxed) == 4 * b + 1 && tfw_claim(later, b)) break;
        }
        if (b == taken) {
          tfw_wait(sl.tag, 4 * taken + 3);
          break;
        }
        tfw_solve_batch(*ring, ring->slots[b % ring->nslot], b, &ring->local);
      }
    }
    for (int i = 0; i < sl.count; ++i) {
      if (sl.bad[i]) {
        spa_fill(mode, sl.f[i], iop);
        spa_fact();  // meets the same zero pivot, with its message
        spa_solve();
      } else {
        const double *sol = sl.sol.data() + i * ring->nsol;
        std::copy(sol, sol + ring->nsol, spa_x);
      }
      job.solved(sl.row[i], sl.f[i], ctx);
    }
    ++taken;
  };
  auto hand_out = [&]() {
    if (open && open->count > 0) {
      tfw_post(open->tag, 4 * issued + 1);
      ++issued;
    }
    open = nullptr;
  };
  auto take_all = [&]() {
    hand_out();
    while (taken < issued) take_one();
  };

  ring->mode = mode;
  ring->iop = iop;
  bool factored_here = true;  // the matrix holds the factors of the last point handed out
  // The fill pattern of the kept order is still to be made (own: it exists, and the solving
  // threads fill their points themselves); made while no batch is in flight.
  bool new_order = true, own = false;
  for (int i = 0; i < n; ++i) {
    const double f = job.freq(i, ctx);
    // A new order, or a point that reuses the factors in the matrix: here, after the points
    // before it.
    if (f > *job.lastorder * in.spa_reorder || (factored_here && spa_holds(mode, f, iop))) {
      take_all();
      job.alone(i, f, ctx);
      factored_here = new_order = true;
      continue;
    }
    if (!open) {
      if (issued - taken == ring->nslot) take_one();
      if (new_order) {
        take_all();
        // on this thread alone the fill of the matrix is the quicker
        own = !ring->threads.empty() && tfw_make_pattern(ring, f);
        new_order = false;
      }
      open = &ring->slots[issued % ring->nslot];
      open->count = 0;
      open->own = own;
      // the kept order, and so the count, stays until the batch is handed out
      open->nvalues = (size_t)spValueCount(spa_matrix);
      if (open->values.size() < open->nvalues * TFW_BATCH)
        open->values.resize(open->nvalues * TFW_BATCH);  // after an ordering only
    }
    if (!open->own) {
      spa_fill(mode, f, iop);
      double *values = open->values.data() + open->count * open->nvalues;
      if (open->nvalues == 0 || !spGatherInto(spa_matrix, values)) {
        // no kept plan to share: this point as on one thread
        take_all();
        spa_fact();
        spa_solve();
        job.solved(i, f, ctx);
        factored_here = new_order = true;
        continue;
      }
    }
    open->f[open->count] = f;
    open->row[open->count] = i;
    if (++open->count == job.batch) hand_out();
    factored_here = false;
    // the points of batches already solved, without waiting
    while (taken < issued &&
           ring->slots[taken % ring->nslot].tag.load(std::memory_order_acquire) == 4 * taken + 3)
      take_one();
  }
  take_all();
  // The matrix holds the values of the last fill but not their factors: whoever comes next
  // fills and factors anew, with the same result as reusing them.
  if (!factored_here) spa_invalidate();
  return true;
}

// ---- the transfer-function sweep ---------------------------------------------------------------

namespace {

// The sweep's axis and outputs, for the callbacks.
struct tfw_sweepctx {
  double x, h;   // abscissa of the next point, step
  bool logaxis;
  int n;         // the last point
  void (*progress)(double);
};

double tfw_sweep_freq(int j, void *ctx) {
  tfw_sweepctx *c = static_cast<tfw_sweepctx *>(ctx);
  const double f = c->logaxis ? std::exp(c->x) : c->x;
  c->x += c->h;
  restab[(size_t)j * circ.ncol] = f;
  return f;
}

void tfw_sweep_alone(int j, double f, void *ctx) {
  const tfw_sweepctx *c = static_cast<const tfw_sweepctx *>(ctx);
  resptr = restab + (size_t)j * circ.ncol + 1;
  tf_point(f, 0);
  c->progress((j + 1) * 100.0 / (c->n + 1));
}

void tfw_sweep_solved(int j, double f, void *ctx) {
  const tfw_sweepctx *c = static_cast<const tfw_sweepctx *>(ctx);
  resptr = restab + (size_t)j * circ.ncol + 1;
  std::complex<double> x0;
  output_tf(f, &x0, 0);
  c->progress((j + 1) * 100.0 / (c->n + 1));
}

}  // namespace

bool tfw_sweep(double a, double h, int n, bool logaxis, int workers, void (*progress)(double)) {
  tfw_sweepctx c = {a, h, logaxis, n, progress};
  const tfw_job job = {circ.compmode, -1, 32, &forder, &c,
                       tfw_sweep_freq, tfw_sweep_alone, tfw_sweep_solved};
  return tfw_run(job, n + 1, workers);
}
