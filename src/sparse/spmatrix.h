// Sparse matrix package: real or complex square matrices built element by element, Markowitz
// ordering with LU factorisation in place, refactoring in the kept order, forward and transposed
// solves, the matrix file and a few further operations. Knows nothing of circuits.
//
// Numbering: rows and columns are 1..n; 0 addresses the dummy element. Every vector is 1-based
// with n+1 entries (slot 0 unused); a complex vector holds (re, im) pairs, 2*(n+1) doubles.
// Magnitudes are |re| + |im| (|re| for a real matrix) throughout.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

enum {
  SPE_OK = 0,        // no error
  SPE_SMALLPIV = 1,  // a pivot below the thresholds was taken; a warning only
  SPE_ZEROPIV = 2,   // zero pivot while refactoring in the kept order
  SPE_SINGULAR = 3,  // no nonzero pivot left, or a zero pivot met during elimination
  SPE_NOMEM = 4,     // memory exhausted
  SPE_BADSIZE = 5,   // size below 1, or a row or column outside 0..n
};

constexpr unsigned SP_MAGIC = 0x772773;
constexpr double SP_DEFAULT_RELTHR = 1e-3;
constexpr int SP_LARGEST_PRODUCT = 2147483647;  // cap of a Markowitz product
constexpr int SP_LARGEST_SHORT = 32767;         // counts above this form their product in double

// One element. A client treats a pointer to it as a pointer to its value pair (re, im).
struct spElement {
  double re;         // after factoring, a diagonal element holds the reciprocal pivot
  double im;         // unused in a real matrix
  int row;           // internal row; 0 marks a fill-in while fill-ins are removed
  int col;           // internal column; valid once the row lists exist
  spElement *rnext;  // next element of the row (larger column), once the row lists exist
  spElement *cnext;  // next element of the column (larger row)
  void *tag;         // the caller's tag, null at creation
  int slot;          // where spGatherInto puts its value, set by each building of the plan
  int fill;          // a fill-in: no value of the client's
};

// A block of fill-ins; the blocks are reused in list order after spRemoveFillins.
struct spFillBlock {
  spElement *start;
  int count;
  spFillBlock *next;
};

// Flat layout of the kept elimination, built after each ordering from the element lists, so that
// spFactor and the solves run over arrays. All positions are 0-based into the arrays below.
// Values, all in lu: the reciprocal pivot of index k as four doubles (re, im, -im, re) at dg + 4k
// (k = 1..n), U entry q as a pair (re, im) at uv + 2q, L entry p as four doubles at lv + 4p. The
// second pair of a quadruple lets a complex product x*l be formed from two products of broadcast
// parts of x without a shuffle: x.re*(re, im) + x.im*(-im, re) is exactly x*l, lane by lane.
// A real matrix uses the first double of each only.
struct spPlan {
  int ok;              // matches the current structure and order; cleared by any change of them
  int nu, nl;          // numbers of U (above the diagonal) and L (below) elements
  int *lp;             // n+2: L of column k at lp[k] .. lp[k+1]-1, rows increasing
  unsigned *loff;      // nl: 2 * the row of each L entry, the offset of its pair in a (re, im) vector
  spElement **lel;     // nl: its element
  int *up;             // n+2: U of row k at up[k] .. up[k+1]-1, columns increasing
  int *ucol;           // nu: column of each U entry
  spElement **uel;     // nu: its element
  spElement **del;     // n+1: the diagonal element of each index
  unsigned *tgt;       // one per update s = s - u*l of the elimination, in its order: the offset
                       // in lu of s, for step k, U entry q of row k, L entry p of column k
  double *lu;          // values of the factors, 4(n+1) + 2nu + 4nl doubles
  // The client's elements (no fill-ins) by rows for the check of a solution, the rows in an order
  // of the check's own: its row k at ap[k] .. ap[k+1]-1, external row arow[k]; the external
  // column, the element and the offset of its value in spGatherInto's order of each.
  int na;
  int *ap, *arow, *acol;
  spElement **ael;
  unsigned *aoff;
  double *av;          // 2 na: A's values as the last spFactor found them (the factors in
                       // lu come from them), pairs in the order of acol
  // The same entries by external columns (the rows of A^T) for the check of a transposed solve:
  // column j at tp[j] .. tp[j+1]-1, tcol[j] = j; the external row of each and the offset of its
  // value in av.
  int *tp, *tcol, *trow;
  unsigned *toff;
  int avok;            // av holds them: the factors are spFactor's (an ordering clears it)
  double *dg, *uv, *lv;  // where the pivots, U and L start in lu
  // Scratch of the building: U by columns (start of each column, row and row-ordered position
  // of each entry), the first update of each U entry, a slot per index.
  int *ucp, *ucrow, *ucq;
  long long *base, *pos;
  // Entries the arrays hold (they are kept from ordering to ordering and grow when needed):
  // per index (n + 2), per U entry, per L entry, per update, in lu and per client element.
  long long capn, capu, capl, capt, caplu, capa;
};

// The matrix record. Created by spNewMatrix; the fields are the package's own.
struct spMatrix {
  double absthr;           // absolute pivot threshold, 0 at creation
  int nalloc;              // length of the per-index arrays: max(n, 8)
  int nalloc_ext;          // the same, external side
  int cplx;                // 1 complex values, 0 real
  int ncur;                // current size: 0, never updated
  spElement **diagel;      // nalloc+1: diagonal element of each internal index, or null
  int nelem;               // number of elements, fill-ins included
  int err;                 // error code of the last operation
  int n_ext;               // external size, equal to n
  int *ext2int_col;        // always null: no external-to-internal translation
  int *ext2int_row;        // always null
  int isfactored;          // the values hold valid LU factors
  int nfill;               // number of fill-ins
  spElement **colhead;     // nalloc+1: first element of each column, lists sorted by row
  spElement **rowhead;     // nalloc+1: first element of each row, sorted by column, once linked
  unsigned magic;          // SP_MAGIC
  double *work;            // 1-based, (re, im), 2*(n+1): work vector of the solves and products
  double *rwork;           // spRefineWorkCount(n) doubles: work of the refinement (spRefine)
  int havework;            // Markowitz arrays and work vector exist
  int *int2ext_col;        // nalloc+1: external column of each internal column
  int *int2ext_row;        // nalloc+1: external row of each internal row
  int *mkrow;              // n+1: Markowitz row counts
  int *mkcol;              // n+1: Markowitz column counts
  int *mkprod;             // n+2: Markowitz products; slots 0..n+1 also serve as sentinels
  int maxlower;            // most elements left of the diagonal in one row; -1 when not known
  int needorder;           // a new pivot order is needed
  int oddswap;             // the number of row and column exchanges is odd
  int pivcol, pivrow;      // internal place of the last pivot, before its exchange
  char pivmeth;            // 's' singleton, 'q' quick diagonal, 'd' diagonal, 'e' entire search
  int wascplx;             // the values were complex at the last clearing
  double relthr;           // relative pivot threshold, 1e-3 at creation
  int isreordered;         // a pivot order or the twin preorder has been applied
  int haverows;            // the row lists exist
  int singcol, singrow;    // external place of a failed pivot (errors 2 and 3), else 0
  int nsingle;             // number of singletons during ordering
  int n;                   // size
  spElement dummy;         // handed out for row 0 or column 0
  void *pool;              // allocation list: every block the matrix allocated for itself
  spElement *efree;        // next free element of the current element block
  int nefree;              // elements left in it
  spElement *ffree;        // next free fill-in of the current fill-in block
  int nffree;              // fill-ins left in it
  spFillBlock *fblocks;    // list of fill-in blocks
  spFillBlock *fbcur;      // the fill-in block in use
  spPlan plan;             // flat layout of the kept elimination
};

// Called by spInitValues for each tagged element with its tag and external row and column;
// a nonzero result stops the initialisation.
typedef int (*spInitFn)(spElement *e, void *tag, int row, int col);

// Magnitude of a complex value as the package compares sizes: |re| + |im|.
inline double spMagnitude(double re, double im) { return std::fabs(re) + std::fabs(im); }

// Magnitude of an element's value: |re| + |im|, or |re| in a real matrix.
inline double spElementMag(const spElement *e, int cplx) {
  return cplx ? spMagnitude(e->re, e->im) : std::fabs(e->re);
}

// Reciprocal of a + jb, scaled by the larger part to avoid overflow; a + jb is not zero.
// With b or a zero the general branches reduce exactly (signed zeros included) to one division.
inline void spReciprocal(double a, double b, double *re, double *im) {
  if (b == 0.0) {  // r = b/a is a zero, a + b*r == a, -r*re is the zero of sign opposite to b
    *re = 1.0 / a;
    *im = -b;
  } else if (a == 0.0) {  // r = a/b is a zero, b + a*r == b, -r*im is the zero of the sign of a
    *im = -1.0 / b;
    *re = a;
  } else if ((a >= b && a > -b) || (a < b && a <= -b)) {
    const double r = b / a;
    *re = 1.0 / (a + b * r);
    *im = -r * *re;
  } else {
    const double r = a / b;
    *im = -1.0 / (b + a * r);
    *re = -r * *im;
  }
}

// --- Structure, elements and memory (sp_alloc.cpp)

// New matrix of the given size (rows = columns) and kind (complex nonzero: complex values), or null;
// *err receives SPE_OK, SPE_BADSIZE (size < 1) or SPE_NOMEM. err may be null.
spMatrix *spNewMatrix(int size, int complex, int *err);
// Releases m and everything it allocated; m may be null.
void spFreeMatrix(spMatrix *m);
// Element (row, col), 1-based internal numbers, created when absent; the dummy element for row 0
// or column 0. Null with SPE_BADSIZE for a number outside 0..n, null with SPE_NOMEM when memory
// runs out. Take every pointer before the first ordering: numbers are internal afterwards.
spElement *spElementAt(spMatrix *m, int row, int col);
// Sets every value to zero and resets the error, the factored state and the singular place;
// structure, order and fill-ins stay.
void spZeroMatrix(spMatrix *m);
// Removes every fill-in so that the next factorisation orders anew; their blocks are reused.
void spRemoveFillins(spMatrix *m);

// --- Ordering and factorisation (sp_order.cpp, sp_factor.cpp)

// Orders and factors m (Markowitz pivoting); with a kept order, refactors in it and orders anew from
// the first step whose pivot fails the relative test (printing "Reordering,  Step = k").
// rhs: 1-based by external row, or null; only its nonzero entries are counted.
// relthr in (0, 1] and absthr >= 0 replace the stored thresholds, other values keep them;
// diagpiv nonzero tries diagonal pivots first. Returns SPE_OK, SPE_SMALLPIV or an error (>= 2).
int spReorderFactor(spMatrix *m, const double *rhs, double relthr, double absthr, int diagpiv);
// Refactors m in the kept pivot order (orders first if none is kept); any nonzero pivot is taken.
// SPE_ZEROPIV with the singular place set on a zero pivot. Hot: no allocation, no search.
int spFactor(spMatrix *m);
// Refactoring beside the matrix, for several threads over kept orders. spCopyPlan copies the kept
// plan of a complex matrix into a spPlanCopy (0, leaving it empty, when there is none): the copy
// stays valid after the matrix is ordered anew; entries that a copy already holds are not written
// again. spGatherInto copies the element values of such a matrix, (re, im) pairs in plan order,
// into a buffer of spValueCount doubles (0, copying nothing, when there is no plan).
// spRefactorInto factors such a buffer as spFactor would, into `factors` (spFactorCount doubles),
// reading the copy only; 0, or the internal index of a zero pivot. spSolveInto solves with those
// factors as spSolveSystem would, in the caller's work vector of 2*(n+1) doubles. Any number of
// threads may refactor and solve with one copy at once.
struct spPlanCopy {
  int n = 0, nu = 0, nl = 0;               // size, U and L entries; n = 0: no plan
  std::ptrdiff_t dg = 0, uv = 0, lv = 0;   // where pivots, U and L start in a factor buffer
  std::vector<int> lp, up, ucol;           // as in spPlan
  std::vector<unsigned> loff, tgt;         // as in spPlan
  std::vector<int> rowmap, colmap;         // external row and column of each internal index
  std::vector<int> ap, arow, acol;         // the client's elements by rows, as in spPlan
  std::vector<unsigned> aoff;
};
int spCopyPlan(const spMatrix *m, spPlanCopy *c);
// 1 when spCopyPlan would copy a plan, else 0.
int spHasPlan(const spMatrix *m);
int spValueCount(const spPlanCopy *c);
int spFactorCount(const spPlanCopy *c);
int spGatherInto(spMatrix *m, double *values);
int spRefactorInto(const spPlanCopy *c, const double *values, double *factors);
void spSolveInto(const spPlanCopy *c, const double *factors, double *work, const double *rhs,
                 double *sol);
// Where spGatherInto puts the value of element e: the index of its real part in the buffer, or
// -1 when e is not part of a kept plan of a complex matrix.
int spValueSlot(const spMatrix *m, const spElement *e);
// Two points at once, with results bit for bit those of two calls of the functions above, in
// less time. spRefactorInto2 factors values_a and values_b into one buffer of 2 spFactorCount
// doubles and returns the zero-pivot index of a (b's into *bad_b). Where both are 0 the buffer
// holds the factors of both side by side, the form spSolveInto2 and spRefineInto2 read; else it
// holds those of a in its first half and those of b in its second, for spSolveInto.
// spSolveInto2 solves both with one right-hand side, in a work vector of 4*(n+1) doubles.
int spRefactorInto2(const spPlanCopy *c, const double *values_a, const double *values_b,
                    double *factors, int *bad_b);
void spSolveInto2(const spPlanCopy *c, const double *factors, double *work, const double *rhs,
                  double *sol_a, double *sol_b);
// The pivot order of a matrix with the places of its fill-ins, as an ordering left it. A matrix
// brought back to it (spRestoreOrder) refactors and orders anew exactly as it would have done
// had no ordering happened since spSaveOrder; only its values are to be filled again. Ordering
// depends on the order before, so a caller that ordered ahead can step back this way.
struct spOrderState {
  int n = 0;                        // 0: nothing saved
  int needorder = 0, oddswap = 0;
  std::vector<int> rowmap, colmap;  // external row and column of each internal index
  std::vector<int> fills;           // internal (row, col) of each fill-in, in pairs
};
// Saves m's order; m has been ordered (its row lists exist).
void spSaveOrder(const spMatrix *m, spOrderState *s);
// Brings m back to the order in s, fill-ins included, with its plan; the values are left
// undefined and m unfactored. SPE_OK, SPE_BADSIZE for a state of another matrix or none, or
// SPE_NOMEM.
int spRestoreOrder(spMatrix *m, const spOrderState *s);
// Moves symmetric pairs of +-1 elements onto empty diagonal places by column exchanges; call after
// the values are filled and before the first ordering (does nothing once the row lists exist).
void spPreorderTwins(spMatrix *m);

// --- Solves (sp_solve.cpp)

// Solves A x = b with the factors; rhs by external row, sol by external column; rhs and sol may be
// the same vector. Hot: no allocation. Without valid factors the result is meaningless.
void spSolveSystem(spMatrix *m, const double *rhs, double *sol);
// Solves A^T x = b (plain transpose); rhs by external column, sol by external row; may alias.
void spTransposedSolve(spMatrix *m, const double *rhs, double *sol);

// --- Check and refinement of a solution (sp_solve.cpp)

// A solution x of A x = b is checked by its componentwise backward error, the largest over the
// rows of |r_i| / (|A| |x| + |b|)_i with r = b - A x: within the rounding bound of LU, about 3n
// units of rounding, for a stable factorisation, far more where a pivot order kept from other
// values has grown small pivots. SP_CHECK_TOL lies above that bound for circuits of a few
// hundred unknowns, so that a sound solution is not refined (a tolerance of 64 units refined
// most points of a 304-unknown circuit and cost 70 % of its sweep). Above it a solution is
// refined, x += A^-1 r with the kept factors, until it passes, its error stops falling or
// SP_REFINE_MAX steps are made; the best x is kept. Refinement in working precision brings the
// componentwise backward error down to the order of the rounding (Skeel 1980; Higham, Accuracy
// and Stability of Numerical Algorithms, ch. 12).
constexpr double SP_CHECK_TOL = 4096 * 2.220446049250313e-16;
constexpr int SP_REFINE_MAX = 4;
// Doubles of the refinement's work array for a matrix of size n.
inline int spRefineWorkCount(int n) { return 10 * (n + 1); }
// Doubles of spRefineInto2's work array.
inline int spRefinePairWorkCount(int n) { return 12 * (n + 1); }
// Checks and refines sol, the solution of A x = rhs (A^T x = rhs when transposed) that
// spSolveSystem (spTransposedSolve) gave with the factors of the last spFactor, against the
// values of A that spFactor found. The number of refinement steps made (0: sol passed the
// check, or no step could improve it), or -1 with sol unchanged when the factors are not
// spFactor's (an ordering made them) or the matrix is real. The verdict into *berr, where berr
// is given: 0 when the sol returned passes the check (or was not checked), else its
// componentwise backward error, above SP_CHECK_TOL (infinite for a residual that is not a
// number): a solution that refinement with these factors cannot bring within the bound, which
// wants factors of another order. Hot: no allocation; the work arrays come with the first
// ordering.
int spRefine(spMatrix *m, const double *rhs, double *sol, int transposed, double *berr = nullptr);
// spRefine over a plan copy: values as spGatherInto gave them, the factors spRefactorInto made
// of them, sol as spSolveInto gave it; work as spSolveInto's and rwork of spRefineWorkCount(n)
// doubles, both the caller's. Results bit for bit those of spRefine, the verdict too.
int spRefineInto(const spPlanCopy *c, const double *values, const double *factors, double *work,
                 double *rwork, const double *rhs, double *sol, double *berr = nullptr);
// spRefineInto of two points at once, as spSolveInto2 gave them from the factors of
// spRefactorInto2, in less time: the steps of a returned, those of b in *steps_b, the verdicts
// of a and b into berr[0] and berr[1] where berr is given; work as spSolveInto's and rwork of
// spRefinePairWorkCount(n) doubles. Results bit for bit those of two calls of spRefineInto.
int spRefineInto2(const spPlanCopy *c, const double *values_a, const double *values_b,
                  const double *factors, double *work, double *rwork, const double *rhs,
                  double *sol_a, double *sol_b, int *steps_b, double *berr = nullptr);

// --- Matrix file and printed forms (sp_output.cpp)

// Writes the matrix file (see sp_output.cpp for the format) into fp, which the caller opened and
// closes: internal numbers when reordered, values when data, label, size and end lines when
// header. 1 when every write succeeded and fp is flushed, else 0.
int spWriteMatrix(spMatrix *m, std::FILE *fp, const char *label, int reordered, int data,
                  int header);
// Writes vector entries 1..n into fp, one per line; 1 when every write succeeded and fp is
// flushed, else 0.
int spWriteVector(spMatrix *m, std::FILE *fp, const double *vec);
// Writes the statistics of m into fp; 1 when every write succeeded and fp is flushed, else 0.
int spWriteStats(spMatrix *m, std::FILE *fp, const char *label);
// Prints a picture of m on standard output; SPE_NOMEM in m->err when its index arrays fail.
void spPrintMatrix(spMatrix *m, int reordered, int data, int header);

// --- Further operations (sp_util.cpp)

int spGetError(const spMatrix *m);  // err; SPE_NOMEM for a null m
void spSingularPlace(const spMatrix *m, int *row, int *col);  // external place after errors 2, 3
int spMatrixSize(const spMatrix *m);
void spMakeReal(spMatrix *m);
void spMakeComplex(spMatrix *m);
int spCountFillins(const spMatrix *m);
int spCountElements(const spMatrix *m);  // fill-ins included
void spSetElementTag(spElement *e, void *tag);
void *spGetElementTag(const spElement *e);
// Sets every untagged element to zero and every tagged one through fn (columns from n down);
// a nonzero result of fn sets SPE_ZEROPIV and is returned at once. Clears the factored state.
int spInitValues(spMatrix *m, spInitFn fn);
// y = A x with the current values, external numbering; links the row lists first when needed.
void spMatVec(spMatrix *m, double *y, const double *x);
// y = A^T x likewise.
void spMatVecTransposed(spMatrix *m, double *y, const double *x);
// Largest over smallest stored reciprocal-pivot magnitude; 0 after errors 2 and 3.
double spPivotRatio(const spMatrix *m);
// Largest row sum of element magnitudes (0 for an empty matrix); links the row lists when needed.
double spInfNorm(spMatrix *m);
// Largest element magnitude; after factoring a bound on the largest element met while factoring.
double spMaxMagnitude(const spMatrix *m);
// Bound on the roundoff error of the factors; rho < 0 takes spMaxMagnitude.
double spRoundoffBound(spMatrix *m, double rho);
// Estimate of the reciprocal condition number from the factors and the caller's norm of A
// (e.g. spInfNorm before factoring); *err receives the matrix's code, or SPE_NOMEM.
double spConditionEstimate(spMatrix *m, double norm, int *err);

// --- Internal operations, shared by the package's files

// Two doubles operated on lane by lane (one SSE register on x86-64): each lane computes exactly
// what the scalar expression would, so a complex pair is updated in one instruction per operation.
typedef double spLanes __attribute__((vector_size(16)));
inline spLanes spLoadLanes(const double *p) {
  spLanes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void spStoreLanes(double *p, spLanes v) { std::memcpy(p, &v, sizeof v); }

// Where the processor has them, the functions of two points at once go through 32-byte
// registers (four lanes: re and im of one point, then of the other); else each 32-byte operation
// is two of 16 bytes. No fused multiply-add either way: each lane computes what the one-point
// function computes, bit for bit. Not under ThreadSanitizer, whose runtime is not up yet when the
// loader picks a clone.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define SP_WIDE_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define SP_WIDE_CLONES
#endif
typedef double spQuad __attribute__((vector_size(32)));
typedef long long spQuadBits __attribute__((vector_size(32)));
constexpr long long SP_NOSIGN = 0x7fffffffffffffffLL;
// Four doubles at p (any double's alignment) as one value to read or assign: a macro, since a
// function could not take or give the 32-byte type where the build's processor lacks them.
typedef double spQuadAt __attribute__((vector_size(32), aligned(8), may_alias));
#define SP_QUAD(p) (*reinterpret_cast<spQuadAt *>(p))
#define SP_CQUAD(p) (*reinterpret_cast<const spQuadAt *>(p))
// Lanes 0 and 2 of v in both of their pairs, and lanes 1 and 3 likewise: (re, re) and (im, im)
// of each point.
#define SP_QUAD_RE(v) __builtin_shufflevector((v), (v), 0, 0, 2, 2)
#define SP_QUAD_IM(v) __builtin_shufflevector((v), (v), 1, 1, 3, 3)
// |v| lane by lane, and v with the signs of lanes 0 and 2 (the real parts) flipped as unary minus
// flips them: the sign bits cleared or toggled.
#define SP_QUAD_ABS(v) \
  ((spQuad)((spQuadBits)(v) & (spQuadBits){SP_NOSIGN, SP_NOSIGN, SP_NOSIGN, SP_NOSIGN}))
#define SP_QUAD_NEG_RE(v) \
  ((spQuad)((spQuadBits)(v) ^ (spQuadBits){~SP_NOSIGN, 0, ~SP_NOSIGN, 0}))
// (-im, re) of each point of v: the second pair of a quadruple (spPlan) whose first pair is v's.
#define SP_QUAD_SECOND(v) SP_QUAD_NEG_RE(__builtin_shufflevector((v), (v), 1, 0, 3, 2))

spElement *spTakeElement(spMatrix *m);
spElement *spTakeFillin(spMatrix *m);
// Creates element (row, col) and links it after *place in its column (and into its row once the
// row lists exist); null with SPE_NOMEM when a pool cannot grow.
spElement *spInsertElement(spMatrix *m, int row, int col, spElement **place, int fillin);
// Walks a column list from *place to row; the element there, created when asked, else null.
spElement *spSeekInColumn(spMatrix *m, spElement **place, int row, int col, int create);
void spLinkRowLists(spMatrix *m);
// Allocates each missing work array (Markowitz arrays, work vector); SPE_NOMEM.
int spAllocWork(spMatrix *m);
// Builds m->plan from the element lists after an ordering; SPE_OK or SPE_NOMEM.
int spBuildPlan(spMatrix *m);
// Copies the element values into the plan's value slots.
void spLoadPlan(spMatrix *m);
void spFreePlan(spMatrix *m);
