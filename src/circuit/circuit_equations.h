// Circuit equations: the circuit held in circ as one sparse complex linear system per
// frequency, its scaling, filling, ordering, refactoring and solving.
#pragma once

#include <complex>

#include "core/records.h"
#include "sparse/spmatrix.h"

// Largest matrix order: every component current, every node voltage and the input current.
constexpr int SPA_MAXSIZE = MAXCOMP + MAXCOMP / 2 + 2;

extern spMatrix *spa_matrix;  // the circuit's matrix, made once by spa_create
extern int spamade;           // spa_matrix exists
// Right-hand side and solution: 1-based by equation index + 1, (re, im) pairs, 2*(SPA_MAXSIZE+1).
extern double spa_b[2 * (SPA_MAXSIZE + 1)];
extern double spa_x[2 * (SPA_MAXSIZE + 1)];

// The solution spa_xval reads on the calling thread: spa_x, or, while the sweep's worker threads
// hand their solutions out, one of theirs in the same layout. constinit: every file reads it
// straight from the thread's block, with no call to an initialiser first.
extern thread_local constinit const double *spa_xsol;

// Entry k (0-based equation variable) of the last solution; currents are held times circ.rscale.
inline std::complex<double> spa_xval(int k) {
  return {spa_xsol[2 * (k + 1)], spa_xsol[2 * (k + 1) + 1]};
}

// circ.rscale, cscale, lscale, iscale and fscale from the component values.
void set_scales();
// Creates spa_matrix of order circ.msize; fatal "spa_create" on failure.
void spa_create();
// Takes every element pointer into the component records and circ.inelem, counts the currents at
// each node, clears the matrix. Once per run, after spa_create.
void spa_get();
// Element (row, col), 0-based; with check, warns about a pair taken before. Fatal on failure.
spElement *spget1(int row, int col, int check);
// Every matrix value at f (Hz) for compute mode 1 to 4; iop is the op-amp under test in mode 3.
void spa_fill(int mode, double f, int iop);
// One value of a fill as spa_fill_log notes it: added to the element (both parts, or the real
// part only), or written over it.
enum { SPA_ADD = 0, SPA_ADDRE = 1, SPA_PUT = 2 };
struct spa_logentry {
  elemptr e;
  int kind;  // SPA_ADD, SPA_ADDRE or SPA_PUT
  double re, im;
};
// The fill of spa_fill(mode, f, iop) as a list instead of writes: into log (cap entries at
// most) the values in the order spa_fill applies them to the cleared matrix, which this leaves
// alone, as it does every record; returns their number (beyond cap: more were not noted). Any
// thread may call it while no other changes the records.
int spa_fill_log(int mode, double f, int iop, spa_logentry *log, int cap);
// The fill of spa_fill(mode, f, iop) added straight into values (the buffer of a plan copy,
// cleared): its k-th value goes to values + slot[k] where it is of the element and kind of
// pattern[k] (count entries, a log of spa_fill_log). False, with values undefined, where the
// fill does not follow the pattern (another element or kind, or another number of values).
// Any thread, as spa_fill_log.
bool spa_fill_through(int mode, double f, int iop, const spa_logentry *pattern, const int *slot,
                      int count, double *values);
// While log is set (null: no longer), every spa_fill of the calling thread, an ordering's among
// them, also notes its values into log as spa_fill_log does; spa_fill_noted gives the number of
// values of the last fill (beyond cap: more were not noted).
void spa_fill_noting(spa_logentry *log, int cap);
int spa_fill_noted();
// The variable of the noise output: circ.ncomp + circ.noisenode at a node (circ.noisemode 1),
// circ.noisecomp through a component (2); fatal fataltext for any other noise mode.
int spa_noisevar(const char *fataltext);
// The right-hand side of the mode: a single 1.
void spa_rhs(int mode, int iop);
// True when the matrix holds the values of spa_fill(mode, f, iop), the last fill. Whoever changes
// a component value in the records calls spa_invalidate.
bool spa_holds(int mode, double f, int iop);
void spa_invalidate();
// A new pivot order at f, with fill and right-hand side; fatal when the matrix is singular.
void spa_order(int mode, double f, int iop);
// spa_order without its errors: the code of the ordering (SPE_OK, or what spa_order is fatal on).
int spa_try_order(int mode, double f, int iop);
// Orderings made since the program started (by spa_order, spa_try_order and spa_fact).
long spa_orderings();
// Matrices set up since the program started (by spa_create and spa_get): what was kept of the
// orders of one holds for no other.
long spa_setups();
// True when the next ordering may print (a kept order without fill-ins is tried first and says
// where it fails) or a debug run prints the matrix at it.
bool spa_order_prints();
// True for the debugging run that an explicit axis of 0 steps asks for: each ordering's matrix
// into sparse.mat, each solution printed. The one-point axis made from a data file at one
// frequency is an ordinary run.
bool spa_debugging();
// Refactors in the kept order (after spa_fill); a zero pivot orders anew at the held point (fatal
// where no point is held).
void spa_fact();
// Solves into spa_x with the kept right-hand side; spa_tsolve the transposed system. Each
// solution is checked and refined (spRefine); one that still fails is ordered anew at its own
// values and solved again (unless spa_order_missed), and where that fails too a warning names its
// frequency.
void spa_solve();
void spa_tsolve();
// True when a solution missed its check in factors fresh from the order the matrix holds: until
// the next ordering, a point that misses the check in this order is not ordered anew (which
// would not help these equations). Every ordering clears it; spa_set_order_missed gives it back
// with an order that the matrix returns to.
bool spa_order_missed();
void spa_set_order_missed(bool missed);
// The solve of spa_solve (transposed: spa_tsolve's), checked and refined, without acting on
// a failed check: its verdict, 0 or the backward error left (spRefine). For a caller that must
// first place what acting on it prints.
double spa_solve_checked(int transposed);
// Debug output of runs with zero frequency steps: the equations and the solution on stdout.
void spa_dump();
void print_solution();
// Releases the matrix after a dump (unused by the run).
void spa_destroy();
