// The transfer-function sweep on several threads. Between two orderings every point refactors in
// the same kept pivot order: this thread fills the matrix at each point and gathers its values
// into a slot of a ring, worker threads refactor and solve the slots (each in its own buffers),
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
#include "sparse/spmatrix.h"

namespace {

constexpr int TFW_MAXWORKERS = 64;
constexpr int TFW_DEFAULT_MAX = 4;      // default workers at most
constexpr int TFW_MIN_SIZE = 40;        // matrix order below which the default is one thread
constexpr int TFW_SLOTS_PER_WORKER = 8;

// One point in flight. Its tag tells whose turn it is: 2s+1 once this thread has filled it with
// point s (the s-th point handed out), 2s+2 once a worker has solved it.
struct tfw_slot {
  std::atomic<long> tag{-1};
  double f = 0;
  int row = 0;  // row of restab
  int bad = 0;  // internal index of a zero pivot met by the worker, else 0
  std::vector<double> values;  // the gathered values, then the factors (spGatherInto layout)
  std::vector<double> work;    // 2*(n+1)
  std::vector<double> sol;     // 1-based, (re, im), as spa_x
};

struct tfw_ring {
  std::unique_ptr<tfw_slot[]> slots;  // point s in slot s % nslot
  int nslot = 0;
  std::atomic<long> next{0};  // the next point a worker takes
  std::atomic<bool> stop{false};
};

// Waits a little: spins first, then gives the processor away.
void tfw_pause(int *spins) {
  if (++*spins < 2000)
    __builtin_ia32_pause();
  else
    std::this_thread::yield();
}

// A worker: takes points in turn, refactors and solves each in its slot, until stopped.
void tfw_work(tfw_ring *ring) {
  for (;;) {
    const long s = ring->next.fetch_add(1);
    tfw_slot &sl = ring->slots[s % ring->nslot];
    int spins = 0;
    while (sl.tag.load(std::memory_order_acquire) != 2 * s + 1) {
      if (ring->stop.load(std::memory_order_acquire)) return;
      tfw_pause(&spins);
    }
    sl.bad = spRefactorInto(spa_matrix, sl.values.data());
    if (!sl.bad) spSolveInto(spa_matrix, sl.values.data(), sl.work.data(), spa_b, sl.sol.data());
    sl.tag.store(2 * s + 2, std::memory_order_release);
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
  const char *env = getenv("KEX_WORKERS");
  if (env && *env) {
    const int w = atoi(env);
    return w < 1 ? 1 : w > TFW_MAXWORKERS ? TFW_MAXWORKERS : w;
  }
  if (circ.msize < TFW_MIN_SIZE) return 1;
  const int procs = (int)std::thread::hardware_concurrency();
  const int w = procs - 1;
  return w < 1 ? 1 : w > TFW_DEFAULT_MAX ? TFW_DEFAULT_MAX : w;
}

bool tfw_sweep(double a, double h, int n, bool logaxis, int workers, void (*progress)(double)) {
  const int mode = circ.compmode;
  const int ncol = circ.ncol;
  const size_t nsol = 2 * ((size_t)circ.msize + 1);
  tfw_ring ring;
  ring.nslot = workers * TFW_SLOTS_PER_WORKER;
  ring.slots.reset(new tfw_slot[ring.nslot]);
  for (int i = 0; i < ring.nslot; ++i) {
    ring.slots[i].work.assign(nsol, 0.0);
    ring.slots[i].sol.assign(nsol, 0.0);
  }
  std::vector<std::thread> threads;
  try {
    for (int i = 0; i < workers; ++i) threads.emplace_back(tfw_work, &ring);
  } catch (const std::system_error &) {
    // fewer threads than asked for: the ones made do the work
  }
  if (threads.empty()) return false;

  long issued = 0, taken = 0;  // points handed to the workers, and taken back
  // Takes point `taken` back: its outputs, or, after a zero pivot, the single-threaded path.
  auto take_one = [&]() {
    tfw_slot &sl = ring.slots[taken % ring.nslot];
    int spins = 0;
    while (sl.tag.load(std::memory_order_acquire) != 2 * taken + 2) tfw_pause(&spins);
    if (sl.bad) {
      spa_fill(mode, sl.f, -1);
      spa_fact();  // meets the same zero pivot, with its message
      spa_solve();
    } else {
      std::copy(sl.sol.begin(), sl.sol.end(), spa_x);
    }
    tfw_output(sl.f, sl.row, n, progress);
    ++taken;
  };
  auto take_all = [&]() {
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
    if (issued - taken == ring.nslot) take_one();
    tfw_slot &sl = ring.slots[issued % ring.nslot];
    spa_fill(mode, f, -1);
    const size_t nvalues = (size_t)spValueCount(spa_matrix);
    if (sl.values.size() < nvalues) sl.values.resize(nvalues);  // after an ordering only
    if (nvalues == 0 || !spGatherInto(spa_matrix, sl.values.data())) {
      // no kept plan to share: this point as the single-threaded sweep does it
      take_all();
      spa_fact();
      spa_solve();
      tfw_output(f, j, n, progress);
      factored_here = true;
      continue;
    }
    sl.f = f;
    sl.row = j;
    sl.tag.store(2 * issued + 1, std::memory_order_release);
    ++issued;
    factored_here = false;
    // the outputs of points already solved, without waiting
    while (taken < issued &&
           ring.slots[taken % ring.nslot].tag.load(std::memory_order_acquire) == 2 * taken + 2)
      take_one();
  }
  take_all();
  ring.stop.store(true, std::memory_order_release);
  for (std::thread &t : threads) t.join();
  return true;
}
