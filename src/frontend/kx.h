// Common header of kex: limits, codes and the global records `in` (settings), `circ`
// (circuit and run), `root` (pole-zero model) and `kx` (fit), shared by every module.
// The records are plain structs with fixed-capacity tables: fit parameters keep pointers to
// single doubles inside them, so no table may move or grow once the input file is read.
#pragma once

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
// Circuit and run record. Only the fields the run driver needs so far.
struct circrec {
  int cmode;        // 1 once a circuit instruction was read
  int rmode;        // 0 none, 1 pole-zero, 2 IIR, 3 IIR from start values
  int perl1;        // run started by the preprocessor (--perl1)
  int noprogress;   // --noprogress
  int exp;          // --exp: numbers without SI prefixes
  char *basename;   // pool string: base name of the run's files
  int fit;          // the input asks for a fit
  int rewrite;      // the input file is rewritten with the fitted values
  int dovfit;       // the input asks for a vector fit
  int fsteps;       // frequency steps of the axis; 0 means a single point and no plot
};

extern circrec circ;

// ---------------------------------------------------------------------------------------------
// Pole-zero record. Only the fields the run driver needs so far.
struct rootrec {
  int rndgen;  // a noise generator is designed
};

extern rootrec root;

// ---------------------------------------------------------------------------------------------
// Fit record. Only the fields the run driver needs so far.
struct kxrec {
  // options of the command line, 0 or 1
  int nosimplex, nomarq, dsa, crs, truederivs, fastderivs, nofit, noplot, random, powell, powell2;
  std::string cmdline;  // the command line in double quotes, each argument followed by a blank
};

extern kxrec kx;

// ---------------------------------------------------------------------------------------------
// Run driver (kx.cpp): the run's globals and the entry points other modules call.
#include <vector>

extern int savedargc;                // argument count as received
extern std::vector<char *> savedargv;  // argument pointers as received, before option parsing
extern unsigned long runseed;        // the run seed; NOSEED while the command line set none
extern std::string banner;           // plain banner
extern std::string hashbanner;       // the banner as "#" comment lines
extern std::string cbanner;          // the banner inside a C comment
extern std::string seedtime;         // seed and time of the run, for the fit log

// The whole run: options, file names, banners, then every step in order; ends the process.
int kx_main(int argc, char **argv);
// Fills banner, hashbanner, cbanner and seedtime with the three file names and the time now.
void make_banner(const char *inname, const char *outname, const char *gnuname);
// Hands the run to the preprocessor (perl with in.kexperl and the program's arguments) because
// of `line`; never returns. Fatal under --perl1 or when perl cannot be started.
[[noreturn]] void call_perl(const char *line);
