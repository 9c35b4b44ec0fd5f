// The transfer-function sweep on several threads. Between two orderings every point refactors in
// the same kept pivot order: this thread fills the matrix at each point and gathers its values
// into a batch of a ring, worker threads refactor and solve the batches (each in its own buffers),
// and this thread takes the solutions back in the order of the points and writes their outputs.
// Orderings, and a point whose refactoring meets a zero pivot, run here exactly as in the
// single-threaded sweep, so every value, message and file is the same for any number of workers.
// Reads and writes what the sweep does: spa_matrix, spa_x, forder, restab, resptr.

#include "circuit/tf_workers.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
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

constexpr int TFW_DEFAULT_MAX = 4;      // default workers at most
constexpr int TFW_MIN_SIZE = 40;        // matrix order below which the default is one thread
constexpr int TFW_SLOTS_PER_WORKER = 2;
constexpr int TFW_BATCH = 32;           // points per slot: one hand-over for several points
constexpr int TFW_MAXBATCHES = 1 << 29;  // tags below stay within an int

// A batch of consecutive points in flight, on cache lines of its own. Its tag tells whose turn it
// is: 2s+1 once this thread has filled it as batch s (the s-th handed out), 2s+2 once a worker
// has solved it.
struct alignas(64) tfw_slot {
  std::atomic<int> tag{-1};
  int count = 0;                // points in the batch
  size_t nvalues = 0;           // values per point (spValueCount of the kept order)
  double f[TFW_BATCH] = {};     // their frequencies
  int row[TFW_BATCH] = {};      // their rows of restab
  int bad[TFW_BATCH] = {};      // internal index of a zero pivot met by the worker, else 0
  std::vector<double> values;   // per point nvalues: the gathered values
  std::vector<double> sol;      // per point 2*(n+1): 1-based, (re, im), as spa_x
};

struct tfw_ring {
  std::unique_ptr<tfw_slot[]> slots;  // batch s in slot s % nslot
  int nslot = 0;
  size_t nsol = 0;  // 2*(n+1)
  alignas(64) std::atomic<int> next{0};  // the next batch a worker takes
  alignas(64) std::atomic<bool> stop{false};
};

// Waits until tag holds want: spins a little, then sleeps until the tag changes, so that a
// waiting thread leaves the processor to the others on a busy machine. False when stop (if not
// null) is set first.
bool tfw_wait(std::atomic<int> &tag, int want, const std::atomic<bool> *stop) {
  for (int spins = 0;; ++spins) {
    const int v = tag.load(std::memory_order_acquire);
    if (v == want) return true;
    if (stop && stop->load(std::memory_order_acquire)) return false;
    if (spins < 256)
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

// A worker: takes batches in turn, refactors and solves each point of a batch in its slot, until
// stopped.
void tfw_work(tfw_ring *ring) {
  // The worker's own factors and work vector: they stay in its cache.
  std::vector<double> factors, work(ring->nsol);
  for (;;) {
    const int s = ring->next.fetch_add(1);
    tfw_slot &sl = ring->slots[s % ring->nslot];
    if (!tfw_wait(sl.tag, 2 * s + 1, &ring->stop)) return;
    const size_t nfactors = (size_t)spFactorCount(spa_matrix);
    if (factors.size() < nfactors) factors.resize(nfactors);  // after an ordering only
    for (int i = 0; i < sl.count; ++i) {
      sl.bad[i] = spRefactorInto(spa_matrix, sl.values.data() + i * sl.nvalues, factors.data());
      if (!sl.bad[i])
        spSolveInto(spa_matrix, factors.data(), work.data(), spa_b, sl.sol.data() + i * ring->nsol);
    }
    tfw_post(sl.tag, 2 * s + 2);
  }
}

// The outputs of one point whose solution stands in spa_x.
void tfw_output(double f, int row, int n, void (*progress)(double)) {
  resptr = restab + (size_t)row * circ.ncol + 1;
  std::complex<double> x0;
  output_tf(f, &x0, 0);
  progress((row + 1) * 100.0 / (n + 1));
}

}  // namespace

int tfw_workers() {
  if (circ.msize < TFW_MIN_SIZE && !getenv("KEX_WORKERS")) return 1;
  return wrk_count(TFW_DEFAULT_MAX);
}

bool tfw_sweep(double a, double h, int n, bool logaxis, int workers, void (*progress)(double)) {
  if (n >= TFW_MAXBATCHES) return false;
  const int mode = circ.compmode;
  const int ncol = circ.ncol;
  tfw_ring ring;
  ring.nsol = 2 * ((size_t)circ.msize + 1);
  ring.nslot = workers * TFW_SLOTS_PER_WORKER;
  ring.slots.reset(new tfw_slot[ring.nslot]);
  for (int i = 0; i < ring.nslot; ++i) ring.slots[i].sol.assign(ring.nsol * TFW_BATCH, 0.0);
  std::vector<std::thread> threads;
  try {
    for (int i = 0; i < workers; ++i) threads.emplace_back(tfw_work, &ring);
  } catch (const std::system_error &) {
    // fewer threads than asked for: the ones made do the work
  }
  if (threads.empty()) return false;

  int issued = 0, taken = 0;  // batches handed to the workers, and taken back
  tfw_slot *open = nullptr;   // the batch being filled, not yet handed out
  // Takes batch `taken` back: the outputs of its points in order, a point with a zero pivot by
  // the single-threaded path.
  auto take_one = [&]() {
    tfw_slot &sl = ring.slots[taken % ring.nslot];
    tfw_wait(sl.tag, 2 * taken + 2, nullptr);
    for (int i = 0; i < sl.count; ++i) {
      if (sl.bad[i]) {
        spa_fill(mode, sl.f[i], -1);
        spa_fact();  // meets the same zero pivot, with its message
        spa_solve();
      } else {
        const double *sol = sl.sol.data() + i * ring.nsol;
        std::copy(sol, sol + ring.nsol, spa_x);
      }
      tfw_output(sl.f[i], sl.row[i], n, progress);
    }
    ++taken;
  };
  auto hand_out = [&]() {
    if (open && open->count > 0) {
      tfw_post(open->tag, 2 * issued + 1);
      ++issued;
    }
    open = nullptr;
  };
  auto take_all = [&]() {
    hand_out();
    while (taken < issued) take_one();
  };

  bool factored_here = true;  // the matrix holds the factors of the last point handed out
  double x = a;
  for (int j = 0; j <= n; ++j, x += h) {
    const double f = logaxis ? std::exp(x) : x;
    restab[(size_t)j * ncol] = f;
    // A new order, or a point that reuses the factors in the matrix: here, after the points
    // before it.
    if (f > forder * in.spa_reorder || (factored_here && spa_holds(mode, f, -1))) {
      take_all();
      resptr = restab + (size_t)j * ncol + 1;
      tf_point(f, 0);
      progress((j + 1) * 100.0 / (n + 1));
      factored_here = true;
      continue;
    }
    if (!open) {
      if (issued - taken == ring.nslot) take_one();
      open = &ring.slots[issued % ring.nslot];
      open->count = 0;
    }
    spa_fill(mode, f, -1);
    const size_t nvalues = (size_t)spValueCount(spa_matrix);
    if (open->values.size() < nvalues * TFW_BATCH)
      open->values.resize(nvalues * TFW_BATCH);  // after an ordering only
    open->nvalues = nvalues;
    double *values = open->values.data() + open->count * nvalues;
    if (nvalues == 0 || !spGatherInto(spa_matrix, values)) {
      // no kept plan to share: this point as the single-threaded sweep does it
      take_all();
      spa_fact();
      spa_solve();
      tfw_output(f, j, n, progress);
      factored_here = true;
      continue;
    }
    open->f[open->count] = f;
    open->row[open->count] = j;
    if (++open->count == TFW_BATCH) hand_out();
    factored_here = false;
    // the outputs of batches already solved, without waiting
    while (taken < issued &&
           ring.slots[taken % ring.nslot].tag.load(std::memory_order_acquire) == 2 * taken + 2)
      take_one();
  }
  take_all();
  // Workers wait for batches that never come: a changed tag wakes each to see the stop.
  ring.stop.store(true, std::memory_order_release);
  for (int i = 0; i < ring.nslot; ++i) tfw_post(ring.slots[i].tag, -2);
  for (std::thread &t : threads) t.join();
  return true;
}
