// Common header of kex: limits, codes and the global records `in` (settings), `circ`
// (circuit and run), `root` (pole-zero model) and `kx` (fit), shared by every module.
// The records are plain structs with fixed-capacity tables: fit parameters keep pointers to
// single doubles inside them, so no table may move or grow once the input file is read.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// ---------------------------------------------------------------------------------------------
// Limits
constexpr int MAXR = 100;                             // resistors
constexpr int MAXC = 50;                              // capacitors (c and c0805 lines)
constexpr int MAXL = 10;                              // coils
constexpr int MAXOP = 25;                             // op-amps
constexpr int MAXTR = 10;                             // transmission lines (two currents each)
constexpr int MAXM = 10;                              // mutual inductances
constexpr int MAXCOMP = (100 + 50 + 10 + 25 + 2 * 10);  // component currents
constexpr int MAXNODE = MAXCOMP / 2;                  // nodes besides ground
constexpr int MAXNAME = MAXCOMP + MAXCOMP / 2;        // names in the name list
constexpr int MAXOTYPE = 5;                           // output types per output
constexpr int MAXOPPZ = 25;                           // poles, and zeros, per op-amp
constexpr int MAXGNUTERM = 10;                        // gnuplot terminals (defined and selected)
constexpr int MAXCOMMENT = 10;                        // comment strings of the init file
constexpr int MAXFSTEPS = 1000000;                    // steps of the frequency axis
constexpr double MAXFREQ = 1e20;                      // Hz: above, 2 pi f times values overflows
constexpr int VFIT_MAXDEG = 98;                       // poles of a vector fit (arrays of 100)

// Version and contact text of the banners.
constexpr const char *KEX_VERSION = "1.96";
constexpr const char *KEX_CONTACT = "kex";

// Value of `runseed` when the command line set no seed.
constexpr unsigned long NOSEED = 4294967295UL;

// ---------------------------------------------------------------------------------------------
// Settings: one field per key of kex.ini, named after its key (filled by read_init).

// One gnuplot terminal of the init file.
struct gnutermdef {
  char *name = nullptr;      // pool string: the rest of the gnuterm line
  char *commands = nullptr;  // pool string: command lines, each ending in "\n"; null when none
  char *suffix = nullptr;    // pool string: plot-file suffix of a file terminal; null for a screen
  int file = 0;              // 1 when the terminal writes a file
};

struct inrec {
  // general
  std::string logfilename;
  double pstep, dep_same_eps, eqsmall, parmin, small, temperature, punish_beta, punish_min,
      deriv_h, endtol;
  // simplex rounds and Marquardt
  double sim_startlen, sim_lenfact, sim_starttol, sim_tolfact, sim_endtol, sim_minexittol,
      sim_tolmin, mar_lameps, mar_lammin, mar_lammax, mar_reptol, mar_quickout;
  // solver, sensitivities, outside programs
  double spa_reorder, sens_eps;
  std::string gnucommand, perlcommand, kexperl, oplibname;
  double printtime;
  // simulated annealing, controlled random search, COBYLA
  int dsa_len, dsa_chainlen, dsa_minm12, dsa_maxm, dsa_minm2, dsa_floatavg;
  double dsa_q, dsa_chi0, dsa_delta, dsa_eps, dsa_reprint;
  int crs_len, crs_mmax, crs_maxo1, crs_maxo2, crs_mintry;
  double crs_mfact, crs_delta, crs_eps, crs_reprint, cobyla_rho0, cobyla_rho1;
  int cobyla_maxfun;
  double cobyla2_ssqlim;
  // phase-margin search
  double marg_f0, marg_fdiv, marg_fmin, marg_step0, marg_dphi, marg_ddb, marg_safety,
      marg_minstep, marg_maxstep, marg_fmax, marg_fprec, marg_endgain, marg_endfreq,
      marg_phasetrackeps, marg_gainzero;
  int marg_allocsize;
  // fit report, components, plot, filter and noise generator
  double eval_small, eval_verysmall, eval_veryverysmall, eval_neg, evec_small, evec_nearone;
  int findroot_itmax;
  double corr_strong, c0805_l, c0805_c, c0805_ra, c0805_rb;
  int pt;
  double ps, arrowlen, xextra, iir_minstab;
  int rnd_mpf_prec, rnd_mpf_outprec, rnd_mpf_digits;
  double rnd_matexptol, rnd_logmin, rnd_gaussj_small;
  int rnd_matexp_maxit, rnd_debug, rnd_normalize1, rnd_normalize2, rnd_mathprec;

  char *comment[MAXCOMMENT];  // comment strings (pool); comment[0] is "#"
  int ncomment;               // 1 to MAXCOMMENT
  gnutermdef gnuterm[MAXGNUTERM];
  int ngnuterm;  // 0 to MAXGNUTERM
};

extern inrec in;

// ---------------------------------------------------------------------------------------------
// Shared types of the circuit, pole-zero and fit records.

// Output-type codes of an output descriptor (keywords db, deg, deg+, deg-, re, im, abs, pdel,
// gdel).
enum { OT_DB = 1, OT_DEG, OT_DEGPOS, OT_DEGNEG, OT_RE, OT_IM, OT_ABS, OT_PDEL, OT_GDEL };

// One output request: a node or component number (or 1 = requested for single outputs such as
// the input impedance, an op-amp's opdiff or opstab and the pole-zero output) and its output
// types in the order given.
struct outdesc {
  int index;
  int notype;             // 0 to MAXOTYPE
  int otype[MAXOTYPE];    // OT_ codes
};

// Noise generators of a pole-zero model (root.rndgen): none, rndgen, rndgenalias.
enum { RG_NONE = 0, RG_PLAIN = 1, RG_ALIAS = 2 };
// Kinds of a pole or zero (pzentry::d).
enum { PZ_REAL = 1, PZ_COMPLEX = 2 };

// One pole or zero, of the pole-zero model or of an op-amp model.
struct pzentry {
  int d;        // 1 real, 2 complex pair
  double f;     // frequency in Hz (stored positive in the pole-zero model)
  double q;     // Q of a complex pair
  int isparam;  // varied by a fit parameter (pole-zero model only)
  int sign;     // +1, or -1 when the frequency read was 0 or below (pole-zero model only)
};

// Element pointers address an element of the circuit matrix (its value pair re, im); they are
// taken by the circuit equations and are null until then (and for an element at ground).
struct spElement;
typedef spElement *elemptr;

constexpr int NAMELEN = 16;   // name fields: at most NAMELEN - 2 = 14 characters are read
constexpr int MAXNAMECHARS = NAMELEN - 2;
constexpr int LABELLEN = 24;  // node label "name(number)"

struct resistor {
  char name[NAMELEN];
  double val;         // Ohm
  int node1, node2;   // node numbers, -1 ground
  int noisy;          // its thermal noise is computed
  int noise;          // it has a noise output column of its own
  elemptr elem[5];
  int isparam;
};

struct capacitor {
  char name[NAMELEN];
  double val;  // F
  int node1, node2;
  elemptr elem[5];
  int isparam;
  int c0805;   // 4 for a c0805 line (chip capacitor with parasitics), else 0
};
// Kinds of capacitor (capacitor::c0805): a plain one, a chip capacitor with parasitics (c0805).
enum { CK_PLAIN = 0, CK_C0805 = 4 };

struct coil {
  char name[NAMELEN];
  double val;  // H
  int node1, node2;
  elemptr elem[5];
  int isparam;
};

struct mutual {
  char name[NAMELEN];
  double value;       // coupling factor, 0 to 1
  int coil1, coil2;   // indices into circ.llist
  elemptr elem[2];
  int isparam;
};

struct tline {
  char name[NAMELEN];
  double len;   // m
  double z0;    // characteristic impedance, Ohm
  double l;     // H/m, set by the matrix fill as z0^2 c
  double c;     // F/m
  double r;     // Ohm/m (0 when lossless)
  double g;     // S/m (0 when lossless)
  double fg;    // skin-effect corner frequency, Hz
  int lossy;
  int node[4];  // in line order: node1 node2 node3 node4
  elemptr elem[14];
  int isparam;
};

// Origins of op-amp model values, poles and zeros.
enum { OPSRC_DEFAULT = 1, OPSRC_LIBRARY = 2, OPSRC_OVERRIDE = 3 };

// Indices of the ten model values in opampentry.stat.
enum { OPV_A0, OPV_GBW, OPV_UN, OPV_UC, OPV_IN, OPV_IC, OPV_DELAY, OPV_UMAX, OPV_IMAX, OPV_SR,
       OPV_COUNT };

struct opampentry {
  char name[NAMELEN];
  char type[NAMELEN];      // library model name
  int nodep, nodem, nodeo; // non-inverting input, inverting input, output
  // the model values, in the order of OPV_
  double a0;     // DC open-loop gain
  double gbw;    // gain-bandwidth product, Hz
  double un;     // voltage noise density, V/sqrt(Hz)
  double uc;     // its 1/f corner, Hz
  double in;     // current noise density, A/sqrt(Hz)
  double ic;     // its 1/f corner, Hz
  double delay;  // s
  double umax;   // largest output voltage, V
  double imax;   // largest output current, A
  double sr;     // slew rate, V/s
  int stat[OPV_COUNT];  // origin of each value, OPSRC_
  int noisy[3];  // noise sources computed: 0 voltage noise, 1 current at +, 2 current at -
  int noise[3];  // noise sources with an output column of their own
  outdesc opdiff;
  outdesc opstab;
  int npole, nzero;
  pzentry pole[MAXOPPZ];
  int polestat[MAXOPPZ];
  pzentry zero[MAXOPPZ];
  int zerostat[MAXOPPZ];
  elemptr elem[4];
  int isparam;
};

struct nodeentry {
  char name[NAMELEN];
  char label[LABELLEN];  // "name(number)"
  int ncurrent;          // component currents into the node (circuit equations)
};

// Compute modes of a circuit sweep and input modes.
enum { CM_UINPUT = 1, CM_IINPUT = 2, CM_STAB = 3, CM_NOISE = 4 };
enum { CM_NONE = -1 };  // circ.compmode and circ.inputmode before the set-up
// Pole-zero and IIR modes (circ.rmode).
enum { RM_NONE = 0, RM_POLEZERO = 1, RM_IIR = 2, RM_IIRSTART = 3 };
// Frequency axes (circ.ftype).
enum { AX_NONE = -1, AX_LIN = 1, AX_LOG = 2 };
// Sources of the frequency axis (circ.fsource): none, a freq instruction, the data file.
enum { FS_NONE = 0, FS_FREQ = 1, FS_DATA = 2 };
// Noise points (circ.noisemode): none, a node, a component current.
enum { NM_NONE = 0, NM_NODE = 1, NM_CURRENT = 2 };
// Largest-input outputs (circ.maxinput) and constraints (kx.mininput): none, the input signal,
// the signal at a node (maxsignal, minsignal), the signal through a component.
enum { MX_NONE = 0, MX_INPUT = 1, MX_NODE = 2, MX_COMP = 3 };
// Sorting orders of the sensitivity report (circ.senssort): abs, absmax, rel, relmax, real.
enum { SS_ABS = 1, SS_ABSMAX = 2, SS_REL = 3, SS_RELMAX = 4, SS_REAL = 5 };
// Quantities that limit the input signal of the largest-input output: an op-amp's largest output
// voltage (Umax), largest output current (Imax), slew rate (SR); none while nothing limits it.
enum { IL_NONE = -1, IL_UMAX = 1, IL_IMAX = 2, IL_SR = 3 };
// Noise sources of the dominant-noise messages and the noise fit: a resistor, an op-amp's
// voltage noise (OP:U), its current noise at + (OP:I+) and at - (OP:I-); none before a sweep.
enum { NS_NONE = -1, NS_RES = 1, NS_OPU = 2, NS_OPIPLUS = 3, NS_OPIMINUS = 4 };

// One entry of the sensitivity report: a value (or several values perturbed together) of the
// component, line, source or model records, with its sums over the sweep.
struct sens_entry {
  const char *name;  // pool string: the name in the report
  int nptr;          // 0: ptr is one double*; n > 0: ptr is an array of n double*
  void *ptr;         // the value(s) to perturb, inside circ (never moved: fixed tables)
  double abs_rms;    // sum of |absolute sensitivity|^2 over the points; after the sweep its rms
  double abs_max;    // largest |absolute sensitivity|^2, -1 at the start; after the sweep its root
  double abs_fmax;   // frequency of that maximum, Hz; 0 at the start
  double rel_rms, rel_max, rel_fmax;  // the same for the relative sensitivity
  double last;       // real part of the absolute sensitivity at the latest point
};

// ---------------------------------------------------------------------------------------------
// Circuit and run record. Equation variables, in this order: currents of the capacitors
// (0 .. nc-1), coils, transmission lines (two each: in, out), op-amps, resistors; then one
// voltage per node (ncomp + node number); last the input current "Iin" (ncomp + nnode).
struct circrec {
  int cmode;        // 1 once a circuit instruction was read
  int rmode;        // RM_ code: 0 none, 1 pole-zero, 2 IIR, 3 IIR from start values
  char *basename;   // pool string: base name of the run's files (set by main)
  resistor rlist[MAXR];
  capacitor clist[MAXC];
  coil llist[MAXL];
  mutual mlist[MAXM];
  tline trlist[MAXTR];
  opampentry oplist[MAXOP];
  nodeentry nodelist[MAXNODE];  // in order of first mention; the index is the node number
  int nr, nc, nl, nm, nop;
  int nnode;
  int ntr;
  int uinput, iinput;  // node of a voltage or current input; -2 none
  int inode;           // input node of either kind
  int inode2;          // second node of a floating input, -1 none
  double impedance;    // source impedance, Ohm
  int impdefault;      // the impedance was not given (50 Ohm)
  double factor;       // magnitude of the factor on the transfer function
  int factorset, factorsign, factorisparam;
  double fmin, fmax;   // frequency range, Hz
  int fsteps;          // frequency steps (points = steps + 1); 0 a debug run; -1 none
  int ftype;           // AX_ code: 1 linear, 2 logarithmic, -1 none
  int fsource;         // 1 freq instruction, 2 data file, 0 none
  int msize;           // matrix order
  int nfdep;           // frequency-dependent currents: nc + nl + 2 ntr + nop
  int ncomp;           // all component currents: nfdep + nr
  double rscale, cscale, lscale, iscale, fscale;  // scale factors of the equations
  double uoutscale, ioutscale, rnoisescale, unoisescale, inoisescale;  // of the results
  int nuout;
  outdesc uout[MAXNODE];      // voltage outputs, index = node number
  int niout;
  outdesc iout[MAXCOMP + 1];  // current outputs, index = variable number (Iin included)
  outdesc zin;                // input impedance, index 1 = requested
  int maxinput;   // 0 off, 1 maxinput, 2 maxsignal at a node, 3 maxsignal through a component
  int maxindex;   // its node or variable number
  int noisesum;   // noise sum column requested
  int nopdiff;    // op-amps with an opdiff output
  int nnoise, nnoisy;  // noise output columns; noise sources computed
  int noisenode;  // noise point: node, -2 none
  int noisemode;  // NM_ code: 0 none, 1 node, 2 component current
  int inputnoise; // noise referred to the input
  int noisecomp;  // noise point: variable number, -2 none
  int nopstab;    // op-amps with an opstab output
  int nmargin, margplot;
  int imargin[MAXOP];  // op-amp positions of the margin request
  int ncol;            // values per result row
  int otypecount[10];  // outputs per output-type code 1 to 9
  elemptr inelem[5];   // input source in the matrix
  int compmode;        // CM_ code, -1 before the set-up
  int inputmode;       // 1 voltage input, 2 current input, -1 before the set-up
  int fit;             // fit instruction read
  int rewrite;         // rewrite of the input file requested
  char *rwfile;        // its target
  int ngnuterm;                        // selected gnuplot terminals
  int gnutermidx[MAXGNUTERM];          // index into in.gnuterm
  char *gnutermfile[MAXGNUTERM];       // plot file of a file terminal, else null
  char *gnutermfile2[MAXGNUTERM];      // plot file of the margin plot: base@.suffix
  int nsens, sensallop, senssameop, senssort;
  sens_entry *sensp;  // circ.nsens entries, allocated once by the set-up
  int perl1;        // run started by the preprocessor (--perl1), set by main
  int noprogress;   // --noprogress, set by main
  int exp;          // --exp: numbers without SI prefixes, set by main
  int dovfit, vfitmindeg, vfitmaxdeg;  // vector fit requested and its degree range
};

extern circrec circ;

// Every component and node name accepted so far (pool copies), in order; 0 to MAXNAME.
extern char *namelist[MAXNAME];
extern int nname;

// Plot trackers: smallest and largest phase value, and other value, written into the result
// table (+-9e99 at the start of a run).
extern double phasemin, phasemax, linmin, linmax;

// ---------------------------------------------------------------------------------------------
// Pole-zero record.
constexpr int MAXRPZ = 100;  // poles, and zeros, of the pole-zero model (a vector fit's file)
constexpr int MAXAB = 100;   // IIR coefficients per polynomial (indices 0 to 99)
constexpr int MAXROUNDMSG = 200;

// Bits of root.aflag and root.bflag.
enum { ABF_GIVEN = 1, ABF_PARAM = 2, ABF_FRACTION = 4 };

struct rootrec {
  int npole, nzero;
  pzentry pole[MAXRPZ];
  pzentry zero[MAXRPZ];
  double delay;       // s
  double factor;      // magnitude of the overall factor
  int factorsign;     // +1, or -1 for a negative factor
  double ffactor;     // the model is evaluated at f / ffactor
  int delayisparam, factorisparam, ffactorisparam;
  int delayset, factorset, ffactorset;
  outdesc ot;         // output types of the pole-zero output
  int na, nb;         // coefficients in use: 1 + the highest index given
  double fsamp;       // sampling frequency of the IIR filter, Hz
  double a[MAXAB];    // numerator coefficients a0 .. a99
  double b[MAXAB];    // denominator coefficients b0 .. b99
  int anum[MAXAB], aden[MAXAB], bnum[MAXAB], bden[MAXAB];  // fraction form
  int16_t aflag[MAXAB], bflag[MAXAB];                        // ABF_ bits
  int iirstab;        // stability penalty in the fit
  double iirstablim;  // largest allowed root magnitude of the denominator
  int iirround;       // integer rounding after the fit
  int maxa, maxb, stepa, stepb;
  int commonden;      // one denominator for all coefficients
  int iirmax;         // maximal-input estimate
  int nroundmsg;
  char *roundmsg[MAXROUNDMSG];  // result lines of the rounding (pool)
  int iirdcgain;
  double iirdcgain_val;
  int startna, startnb;  // degrees of the IIR start file; negative: more than the minimum
  int cfile;
  char *cfn;             // IIR filter C file
  int rndgen;            // noise generator: 0 off, 1 normal, 2 with alias folding
  double rndgenfsamp;
  char *rndgencfile;
  int lastpole, lastzero;  // index of the last pole or zero line, -1 none
};

extern rootrec root;

// ---------------------------------------------------------------------------------------------
// Fit record.
constexpr int MAXPARAM = 200;  // fit parameters (a vector fit's file of 98 poles has 199)
constexpr int MAXDEP = 10;     // dependent values per parameter

// Kinds of dependent values.
enum { DEP_SAME = 1, DEP_PROP = 2, DEP_REVPROP = 3 };

struct fitparam {
  char name[NAMELEN];
  int lin;                   // 1 linear, 0 logarithmic
  int ndep;
  char *depname[MAXDEP];     // pool strings
  double *target;            // the varied value inside circ or root
  double *deptarget[MAXDEP];
  double min, max;
  double alpha;              // steepness of the limit penalty
  double tmax, tmin;         // limits in internal coordinates (logarithms; over size when linear)
  int deptype[MAXDEP];       // DEP_ kinds
  double depfactor[MAXDEP];
  double size;               // value of internal coordinate 1 when linear (a power of 2), else 1; fit_setup
};

// Kinds of measured data point (datapoint::type).
enum { DP_MAG = 1, DP_COMPLEX = 2, DP_UPPER = 3, DP_LOWER = 4 };
// Data-file types (kx.filetype) and weightings (kx.fileweight), in the order of their keywords.
enum { FT_REIM = 1, FT_DBDEG = 2, FT_ABSDEG = 3, FT_DB = 4, FT_ABS = 5 };
enum { FW_ABS = 1, FW_REL = 2, FW_SEMI = 3, FW_SDEV = 4 };

struct datapoint {
  int type;        // DP_ code: 1 magnitude, 2 complex, 3 upper bound, 4 lower bound
  double f;        // Hz
  double re;       // real part, or the linear magnitude for types 1, 3, 4
  double im;
  double w;        // weight on the squared residual
  int inminnoise;  // inside the minnoise range
  double bw;       // bandwidth in the minnoise integral
};

// Kinds of fitted output (kx.functype): a node voltage (uoutput), a current (ioutput), the
// input impedance, an op-amp's input difference (opdiff), the largest input signal, one noise
// source, the noise sum, an op-amp's loop gain (opstab).
enum {
  FO_NONE = -1, FO_UOUT = 1, FO_IOUT = 2, FO_ZIN = 3, FO_OPDIFF = 4, FO_MAXINPUT = 5,
  FO_NOISE = 6, FO_NOISESUM = 7, FO_OPSTAB = 8
};
enum { FO_UNSET = 0 };  // kx.functype before the fitted output is chosen, and in pole-zero mode

// Derivatives last computed for the Marquardt steps and the report (fitprog.derivmode): none,
// fast (first differences of the model), true (second differences of the cost).
enum { DM_NONE = 0, DM_FAST = 1, DM_TRUE = 2 };
enum { FT_NONE = 0, FW_NONE = 0 };  // kx.filetype and kx.fileweight before a fit line is read

struct kxrec {
  char datafile[256];
  int nparam;
  fitparam param[MAXPARAM];
  bool modebeforeparam;  // a circuit or a root mode was selected before the first param line
  int ndata;
  int filetype;     // 1 reim, 2 dbdeg, 3 absdeg, 4 db, 5 abs
  int fileweight;   // 1 abs, 2 rel, 3 semi, 4 sdev
  datapoint *d;     // ndata points, one heap array
  outdesc ot;       // descriptor of the fitted output
  int functype;     // FO_ code: kind of fitted output, -1 none
  int ifit1, ifit2; // equation variables of the fitted output, -1 none
  int mininput;     // 0 off, 1 mininput, 2 minsignal at a node, 3 through a component
  int mininputidx;
  double mininputval, mininputf1, mininputf2;
  int minnoise, mininputnoise, nminno;
  double minnoiseval, minnoisef1, minnoisef2;
  int nminmargin;
  int iminmargin[MAXOP];
  double minmargin;  // degrees
  int minmarginmult;
  int iopfit;        // op-amp of an opdiff or opstab fit target, -1 none
  int eagle;
  char *efn;
  // options of the command line, 0 or 1, set by main
  int nosimplex, nomarq, dsa, crs, truederivs, fastderivs, nofit, noplot, random, powell, powell2;
  int hasminmax;       // some data point is a bound
  double datatfscale;  // factor on transfer-function magnitudes with input-referred noise fits
  std::string cmdline; // the command line in double quotes, each argument followed by a blank
};

extern kxrec kx;

// ---------------------------------------------------------------------------------------------
// Vector fit codes.

// Kinds of a vector fit's pole (VfitState::cindex): real, first and second of a conjugate pair.
enum { VP_REAL = 0, VP_PAIR1 = 1, VP_PAIR2 = 2 };
// Layouts of a vector fit's starting poles (vfit_initial_poles): real poles or conjugate pairs,
// on a linear or logarithmic axis, equally spaced or random; VI_PAIR_LOG_RND2 is the layout of
// VI_PAIR_LOG_RND.
enum {
  VI_REAL_LIN = 1, VI_PAIR_LIN = 2, VI_REAL_LOG = 3, VI_PAIR_LOG = 4, VI_REAL_LIN_RND = 5,
  VI_PAIR_LIN_RND = 6, VI_PAIR_LOG_RND = 7, VI_PAIR_LOG_RND2 = 8
};
