// Speed of the sparse package on the matrix of the largest circuit kex allows (100 resistors,
// 50 capacitors, 10 coils with 10 mutual couplings, 10 transmission lines, 25 op-amps on 102 nodes:
// 308 unknowns), complex values at one frequency: the per-point path (refill, spFactor in the kept
// order, solve) with and without the check of the solution (spRefine), and one full ordering; with
// KLU installed, klu_z_refactor + klu_z_solve on the same matrix and values, and the ratio of the
// two. Not run in CI.
#include "sparse/spmatrix.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <utility>
#include <vector>

#ifdef KEX_BENCH_KLU
#include <klu.h>
#endif

using cplx = std::complex<double>;

namespace {

// The equations of a random plausible netlist, numbered as the circuit code numbers them:
// currents of capacitors, coils, line ports, op-amps and resistors, then node voltages, then Iin.
struct Circuit {
  int n = 0;
  std::vector<std::pair<int, int>> pat;  // 1-based (row, col), in the order the client takes them
  std::vector<cplx> val;                 // values at the benchmark frequency, added per entry
  std::vector<double> rhs;               // 1-based (re, im): 1 in the input current's row
};

// window > 0: the further nodes of a component lie within window of its first node, as in a
// circuit drawn as a chain of stages; 0: anywhere (a random graph, much harder to order).
Circuit makeCircuit(unsigned seed, int window) {
  constexpr int NC = 50, NL = 10, NTR = 10, NOP = 25, NR = 100, NNODE = 102;
  constexpr int NCOMP = NC + NL + 2 * NTR + NOP + NR;
  Circuit c;
  c.n = NCOMP + NNODE + 1;
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> value(0.2, 5.0), coin(0.0, 1.0);
  // A node near `near` (anywhere for -1 or without a window), or ground with probability pground.
  auto node = [&](int near, double pground) {
    if (coin(rng) < pground) return -1;
    if (near < 0 || window == 0) return std::uniform_int_distribution<int>(0, NNODE - 1)(rng);
    const int lo = std::max(0, near - window), hi = std::min(NNODE - 1, near + window);
    return std::uniform_int_distribution<int>(lo, hi)(rng);
  };
  // 0-based variables; a ground node (-1) has no row or column.
  auto add = [&](int row, int col, cplx v) {
    if (row < 0 || col < 0) return;
    c.pat.push_back({row + 1, col + 1});
    c.val.push_back(v);
  };
  auto nodevar = [](int nd) { return nd < 0 ? -1 : NCOMP + nd; };
  // A two-terminal branch between two different nodes.
  auto branch = [&](int k, int n1, int n2, cplx z) {
    while (n2 == n1) n2 = node(n1, 0.3);
    add(k, k, z);
    add(k, nodevar(n1), -1.0);
    add(nodevar(n1), k, -1.0);
    add(k, nodevar(n2), 1.0);
    add(nodevar(n2), k, 1.0);
  };
  const double w = 0.5;  // scaled angular frequency
  for (int i = 0; i < NC; ++i) {
    const int n1 = node(-1, 0.0);
    branch(i, n1, node(n1, 0.3), cplx(0.0, -1.0 / (w * value(rng))));
  }
  double lval[NL];
  for (int i = 0; i < NL; ++i) {
    lval[i] = value(rng);
    const int n1 = node(-1, 0.0);
    branch(NC + i, n1, node(n1, 0.3), cplx(0.0, w * lval[i]));
  }
  for (int i = 0; i < NTR; ++i) {
    const int b = NC + NL + 2 * i, d = b + 1;
    const int a = node(-1, 0.0), c3 = node(a, 0.0);
    const int n1 = nodevar(a), n2 = nodevar(node(a, 0.7));
    const int n3 = nodevar(c3), n4 = nodevar(node(c3, 0.7));
    const double z0 = 0.05 + 0.1 * coin(rng);
    const cplx C = std::cos(0.4), S = cplx(0.0, std::sin(0.4));
    add(b, b, -z0);
    add(b, d, z0 * C);
    add(d, d, z0 * S);
    add(d, n1, -1.0);
    add(n1, b, -1.0);
    add(d, n2, 1.0);
    add(n2, b, 1.0);
    add(b, n3, S);
    add(d, n3, C);
    add(n3, d, 1.0);
    add(b, n4, -S);
    add(d, n4, -C);
    add(n4, d, -1.0);
  }
  for (int i = 0; i < NL; ++i) {
    const int ka = NC + i, kb = NC + (i + 1) % NL;
    const cplx m = cplx(0.0, w * 0.5 * std::sqrt(lval[i] * lval[(i + 1) % NL]));
    add(ka, kb, m);
    add(kb, ka, m);
  }
  for (int i = 0; i < NR; ++i) {
    // Resistor i joins node i + 1 to an earlier node or ground: every node is connected.
    const int lo = window == 0 ? 0 : std::max(0, i + 1 - window);
    const int n2 = coin(rng) < 0.2 ? -1 : std::uniform_int_distribution<int>(lo, i)(rng);
    branch(NCOMP - NR + i, i + 1, n2, value(rng));
  }
  // Op-amps drive nodes of their own; a third of them are followers.
  std::vector<int> outs(NNODE);
  for (int i = 0; i < NNODE; ++i) outs[i] = i;
  std::shuffle(outs.begin(), outs.end(), rng);
  for (int i = 0; i < NOP; ++i) {
    const int k = NC + NL + 2 * NTR + i;
    const int out = outs[i];
    int inp = node(out, 0.3);
    while (inp == out) inp = node(out, 0.3);
    int inm = coin(rng) < 0.3 ? out : node(out, 0.0);
    while (inm == inp) inm = node(out, 0.0);
    add(k, nodevar(out), cplx(1e-5, 1e-3));  // 1 / A(f)
    add(nodevar(out), k, 1.0);
    add(k, nodevar(inp), -1.0);
    add(k, nodevar(inm), 1.0);
  }
  const int cin = c.n - 1, in = nodevar(0);
  add(cin, cin, 0.0);
  add(cin, in, 1.0);
  add(in, cin, 1.0);
  c.rhs.assign(2 * (c.n + 1), 0.0);
  c.rhs[2 * c.n] = 1.0;
  return c;
}

// The first netlist, from a fixed seed on, whose matrix orders without error: a random netlist
// can be singular (a loop of op-amp outputs, a floating part).
Circuit regularCircuit(int window) {
  for (unsigned seed = 2024;; ++seed) {
    Circuit c = makeCircuit(seed, window);
    int err = 0;
    spMatrix *m = spNewMatrix(c.n, 1, &err);
    for (size_t e = 0; e < c.pat.size(); ++e) {
      spElement *el = spElementAt(m, c.pat[e].first, c.pat[e].second);
      el->re += c.val[e].real();
      el->im += c.val[e].imag();
    }
    spPreorderTwins(m);
    const int rc = spReorderFactor(m, c.rhs.data(), -1.0, 0.0, 1);
    spFreeMatrix(m);
    if (rc == SPE_OK) return c;
  }
}

// The netlist measured: local (window 3) unless KEX_BENCH_GLOBAL is set in the environment.
const Circuit &circuit() {
  static const Circuit c = regularCircuit(std::getenv("KEX_BENCH_GLOBAL") ? 0 : 3);
  return c;
}

// The package's matrix of the circuit with every element pointer taken before ordering.
struct Ours {
  spMatrix *m = nullptr;
  std::vector<spElement *> el;
  std::vector<double> x;

  Ours() {
    const Circuit &c = circuit();
    int err = 0;
    m = spNewMatrix(c.n, 1, &err);
    for (const auto &[r, col] : c.pat) el.push_back(spElementAt(m, r, col));
    x.assign(2 * (c.n + 1), 0.0);
    refill();
    spPreorderTwins(m);
    const int rc = spReorderFactor(m, c.rhs.data(), -1.0, 0.0, 1);
    if (rc != SPE_OK) {
      int row = 0, col = 0;
      spSingularPlace(m, &row, &col);
      std::fprintf(stderr, "ordering failed: code %d at (%d, %d)\n", rc, row, col);
    }
  }
  ~Ours() { spFreeMatrix(m); }
  Ours(const Ours &) = delete;
  Ours &operator=(const Ours &) = delete;

  void refill() {
    const std::vector<cplx> &v = circuit().val;
    spZeroMatrix(m);
    for (size_t e = 0; e < el.size(); ++e) {
      el[e]->re += v[e].real();
      el[e]->im += v[e].imag();
    }
  }
  void solve() { spSolveSystem(m, circuit().rhs.data(), x.data()); }
  // One point of the per-point path: refill, spFactor in the kept order, solve.
  void point() {
    refill();
    spFactor(m);
    solve();
  }
  // The check (and refinement) of the solution, as the circuit code runs it after a solve.
  int check() { return spRefine(m, circuit().rhs.data(), x.data(), 0); }
};

void BM_Refill(benchmark::State &state) {
  Ours s;
  for (auto _ : state) {
    s.refill();
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Refill);

void BM_RefillRefactor(benchmark::State &state) {
  Ours s;
  for (auto _ : state) {
    s.refill();
    benchmark::DoNotOptimize(spFactor(s.m));
  }
}
BENCHMARK(BM_RefillRefactor);

void BM_Solve(benchmark::State &state) {
  Ours s;
  for (auto _ : state) {
    s.solve();
    benchmark::DoNotOptimize(s.x.data());
  }
}
BENCHMARK(BM_Solve);

void BM_RefillRefactorSolve(benchmark::State &state) {
  Ours s;
  for (auto _ : state) {
    s.point();
    benchmark::DoNotOptimize(s.x.data());
  }
}
BENCHMARK(BM_RefillRefactorSolve);

// The per-point path with the check of the solution (spRefine), as the circuit code runs it.
void BM_RefillRefactorSolveCheck(benchmark::State &state) {
  Ours s;
  for (auto _ : state) {
    s.point();
    benchmark::DoNotOptimize(s.check());
  }
}
BENCHMARK(BM_RefillRefactorSolveCheck);

// The check alone, of a solution that passes it.
void BM_Check(benchmark::State &state) {
  Ours s;
  s.point();
  state.counters["steps"] = s.check();
  state.counters["na"] = s.m->plan.na;
  for (auto _ : state) benchmark::DoNotOptimize(s.check());
}
BENCHMARK(BM_Check);

// The path of the sweep's worker threads: two points at a time refactored and solved with a copy
// of the plan, from values gathered once (the second point's imaginary parts 1 % larger, as at a
// nearby frequency), and their check.
struct Pair {
  Ours s;
  spPlanCopy plan;
  std::vector<double> va, vb, f, w, rwork, xa, xb;

  Pair() {
    spCopyPlan(s.m, &plan);
    va.resize(spValueCount(&plan));
    s.refill();
    spGatherInto(s.m, va.data());
    vb = va;
    for (size_t i = 1; i < vb.size(); i += 2) vb[i] *= 1.01;
    f.resize(2 * spFactorCount(&plan));
    w.assign(4 * (plan.n + 1), 0.0);
    xa.assign(2 * (plan.n + 1), 0.0);
    xb = xa;
    rwork.assign(spRefinePairWorkCount(plan.n), 0.0);
  }
  // Two points refactored and solved.
  void points() {
    int badb = 0;
    spRefactorInto2(&plan, va.data(), vb.data(), f.data(), &badb);
    spSolveInto2(&plan, f.data(), w.data(), circuit().rhs.data(), xa.data(), xb.data());
  }
  // Their check, as a worker runs it after the solve.
  int check() {
    int stepsb = 0;
    return spRefineInto2(&plan, va.data(), vb.data(), f.data(), w.data(), rwork.data(),
                         circuit().rhs.data(), xa.data(), xb.data(), &stepsb) +
           stepsb;
  }
};

void BM_PairRefactorSolve(benchmark::State &state) {
  Pair p;
  for (auto _ : state) {
    p.points();
    benchmark::DoNotOptimize(p.xb.data());
  }
}
BENCHMARK(BM_PairRefactorSolve);

void BM_PairRefactorSolveCheck(benchmark::State &state) {
  Pair p;
  for (auto _ : state) {
    p.points();
    benchmark::DoNotOptimize(p.check());
  }
}
BENCHMARK(BM_PairRefactorSolveCheck);

// One ordering as the circuit code makes it at a new frequency: fill-ins removed, refill, order.
void BM_Ordering(benchmark::State &state) {
  Ours s;
  state.counters["fillins"] = spCountFillins(s.m);
  for (auto _ : state) {
    spRemoveFillins(s.m);
    s.m->needorder = 1;  // also when there were no fill-ins to remove
    s.refill();
    benchmark::DoNotOptimize(spReorderFactor(s.m, circuit().rhs.data(), -1.0, 0.0, 1));
  }
}
BENCHMARK(BM_Ordering);

// The first ordering of a run: creation, pointers, twin preorder and ordering.
void BM_CreateAndOrder(benchmark::State &state) {
  for (auto _ : state) {
    Ours s;
    benchmark::DoNotOptimize(s.m);
  }
}
BENCHMARK(BM_CreateAndOrder);

#ifdef KEX_BENCH_KLU
// KLU on the same matrix (external numbering, duplicates summed) and values.
struct Klu {
  int n = 0;
  std::vector<int> ap, ai;
  std::vector<double> ax, b;
  klu_common common;
  klu_symbolic *sym = nullptr;
  klu_numeric *num = nullptr;

  Klu() {
    const Circuit &c = circuit();
    n = c.n;
    std::map<std::pair<int, int>, cplx> entries;  // (col, row) 0-based
    for (size_t e = 0; e < c.pat.size(); ++e)
      entries[{c.pat[e].second - 1, c.pat[e].first - 1}] += c.val[e];
    ap.assign(n + 1, 0);
    for (const auto &[cr, v] : entries) {
      ++ap[cr.first + 1];
      ai.push_back(cr.second);
      ax.push_back(v.real());
      ax.push_back(v.imag());
    }
    for (int j = 0; j < n; ++j) ap[j + 1] += ap[j];
    klu_defaults(&common);
    sym = klu_analyze(n, ap.data(), ai.data(), &common);
    num = klu_z_factor(ap.data(), ai.data(), ax.data(), sym, &common);
    b.assign(2 * n, 0.0);
  }
  ~Klu() {
    klu_z_free_numeric(&num, &common);
    klu_free_symbolic(&sym, &common);
  }
  Klu(const Klu &) = delete;
  Klu &operator=(const Klu &) = delete;

  void refactor() { klu_z_refactor(ap.data(), ai.data(), ax.data(), sym, num, &common); }
  void solve() {
    const std::vector<double> &r = circuit().rhs;
    std::copy(r.begin() + 2, r.end(), b.begin());
    klu_z_solve(sym, num, n, 1, b.data(), &common);
  }
};

void BM_KluRefactor(benchmark::State &state) {
  Klu k;
  for (auto _ : state) k.refactor();
}
BENCHMARK(BM_KluRefactor);

void BM_KluSolve(benchmark::State &state) {
  Klu k;
  for (auto _ : state) {
    k.solve();
    benchmark::DoNotOptimize(k.b.data());
  }
}
BENCHMARK(BM_KluSolve);

void BM_KluRefactorSolve(benchmark::State &state) {
  Klu k;
  for (auto _ : state) {
    k.refactor();
    k.solve();
    benchmark::DoNotOptimize(k.b.data());
  }
}
BENCHMARK(BM_KluRefactorSolve);
#endif

// Mean time in microseconds of one call of f over a batch of calls.
template <class F> double batchMicros(F f) {
  using clock = std::chrono::steady_clock;
  constexpr int CALLS = 1000;
  const auto t0 = clock::now();
  for (int i = 0; i < CALLS; ++i) f();
  return std::chrono::duration<double, std::micro>(clock::now() - t0).count() / CALLS;
}

// Best time of each measured operation over interleaved rounds: on a shared machine a burst of
// other load then spoils one batch of every operation alike, not all batches of one of them.
struct Timings {
  static constexpr int ROUNDS = 60;
  std::vector<double> best;
  template <class... F> explicit Timings(F... f) : best(sizeof...(F), 1e30) {
    for (int r = 0; r < ROUNDS; ++r) {
      size_t i = 0;
      ((best[i] = std::min(best[i], batchMicros(f)), ++i), ...);
    }
  }
};

// A path's time without and with the check of its solutions, and what the check adds.
void printCheckCost(const char *path, double plain, double checked) {
  std::printf("%s %.2f us, with the check %.2f us (%+.1f %%)\n", path, plain, checked,
              100 * (checked / plain - 1));
}

// Same-run comparison: ours refactor + solve (refill time taken out) against KLU's.
void compareWithKlu() {
  Ours s;
  const Circuit &c = circuit();
  std::printf("\nmatrix: n = %d, %zu entries taken, %d elements, %d fill-ins\n", c.n, c.pat.size(),
              spCountElements(s.m) - spCountFillins(s.m), spCountFillins(s.m));
  auto refill = [&] { s.refill(); };
  auto all = [&] { s.point(); };
  auto solve = [&] { s.solve(); };
  auto checked = [&] {
    s.point();
    s.check();
  };
  // Orderings on a matrix of their own: a new ordering starts from the order of the last one
  // and can end in another (on the local netlist it does), which the refactor must not see.
  Ours o;
  auto order = [&] {
    spRemoveFillins(o.m);
    o.m->needorder = 1;
    o.refill();
    spReorderFactor(o.m, c.rhs.data(), -1.0, 0.0, 1);
  };
  Pair p;
  auto pair = [&] { p.points(); };
  auto pairchecked = [&] {
    p.points();
    p.check();
  };
  const Timings tp(pair, pairchecked);
  printCheckCost("two points on a worker: refactor + solve", tp.best[0], tp.best[1]);
#ifndef KEX_BENCH_KLU
  const Timings t(refill, all, solve, order, checked);
  std::printf("ours: refill %.2f us, refactor %.2f us, solve %.2f us, refill + ordering %.1f us\n",
              t.best[0], t.best[1] - t.best[0] - t.best[2], t.best[2], t.best[3]);
  printCheckCost("per point: refill + refactor + solve", t.best[1], t.best[4]);
#else
  Klu k;
  k.solve();
  s.point();
  double diff = 0.0, norm = 0.0;
  for (int i = 0; i < c.n; ++i) {
    diff = std::max(diff, std::abs(cplx(s.x[2 * i + 2], s.x[2 * i + 3]) - cplx(k.b[2 * i], k.b[2 * i + 1])));
    norm = std::max(norm, std::abs(cplx(k.b[2 * i], k.b[2 * i + 1])));
  }
  auto kall = [&] {
    k.refactor();
    k.solve();
  };
  auto kref = [&] { k.refactor(); };
  const Timings t(refill, all, solve, order, kall, kref, checked);
  const double ours = t.best[1] - t.best[0], klu = t.best[4];
  std::printf("ours: refill %.2f us, refactor %.2f us, solve %.2f us, refill + ordering %.1f us\n",
              t.best[0], ours - t.best[2], t.best[2], t.best[3]);
  printCheckCost("per point: refill + refactor + solve", t.best[1], t.best[6]);
  std::printf("klu:  refactor %.2f us, solve %.2f us (nnz(L+U) = %d)\n", t.best[5], klu - t.best[5],
              k.num->lnz + k.num->unz);
  std::printf("refactor + solve: ours %.2f us, klu %.2f us, ratio ours/klu = %.3f "
              "(%.3f with our refill)\n",
              ours, klu, ours / klu, t.best[1] / klu);
  std::printf("solutions agree to %.2e (relative)\n", diff / norm);
#endif
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  compareWithKlu();
  return 0;
}
