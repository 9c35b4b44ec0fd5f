// Run driver: the command line, the seed, the file names and banners, the input and output
// files, and every step of a run in its fixed order up to the gnuplot call; also the banners
// and the hand-off of a run to the preprocessor. Writes the option flags of kx and circ.

#include "app/run.h"

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <strings.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "circuit/circuit_equations.h"
#include "circuit/run_setup.h"
#include "circuit/sweep.h"
#include "core/checked_file.h"
#include "core/messages.h"
#include "core/plot_command.h"
#include "core/records.h"
#include "core/run_info.h"
#include "core/settings.h"
#include "core/string_pool.h"
#include "fit/fit.h"
#include "fit/rewrite.h"
#include "fit/vector_fit.h"
#include "input/reader.h"
#include "report/gnuplot_file.h"
#include "report/model_listing.h"
#include "report/result_table.h"
#include "rootmode/iir_filter.h"
#include "rootmode/iir_fixed_point.h"
#include "rootmode/iir_start_file.h"
#include "rootmode/noise_generator.h"
#include "rootmode/pole_zero_model.h"


// Registered with atexit by the run; does nothing.
static void exit_hook() {}

// Prints the banner and the option list on standard error, then ends fatally with the usage.
static void usage() {
  make_banner("*", "*", "*");
  fputs(banner.c_str(), stderr);
  fputs("Options:\n", stderr);
  fputs("-c   --crs       Use Controlled Random Search algorithm\n", stderr);
  fputs("-d   --dsa       Use Direct Search Simulated Annealing algorithm\n", stderr);
  fputs("-0   --nofit     Skip fit, but plot everything with starting values\n", stderr);
  fputs("-n   --noplot    Skip plot (for batch mode operation)\n", stderr);
  fputs("-e   --exp       exponential notation in output ('1.4e4' instead of '14k')\n", stderr);
  fputs("-r   --random    Randomize starting values\n", stderr);
  fputs("-s x --seed=x    Use the integer x as random seed\n", stderr);
  fputs("-p   --powell    Use Powell's COBYLA2 algorithm (not recommended)\n", stderr);
  fputs("--noprogress     Don't print number of function evaluations\n", stderr);
  fputs("(--nosimplex, --nomarq, --truederivs, --fastderivs, --powell2) modify fit\n", stderr);
  fatal(
      "usage: kex [options] infile [outfile [gnufile]]\n           usage: kex [options] "
      "basename\n");
}

// The seed text of -s or --seed=: decimal digits alone, of a value the generator's 32 bits take
// (up to NOSEED, which counts as no seed); anything else (a sign, a blank, other text, nothing,
// a larger number) is fatal.
static void read_seed(const char *text) {
  errno = 0;
  char *end = nullptr;
  const unsigned long seed = strtoul(text, &end, 10);
  if (!isdigit((unsigned char)text[0]) || *end || errno || seed > NOSEED)
    fatal1("option 'seed': could not read '%s' as unsigned: the seed is a whole number from 0 to "
           "4294967295", text);
  runseed = seed;
}

// Sets the option flags of kx and circ from argv (--seed=x through read_seed); leaves optind at
// the first file argument. getopt reports an unknown option, which is then skipped.
static void parse_options(int argc, char **argv) {
  static const struct option longopts[] = {
      {"nosimplex", no_argument, &kx.nosimplex, 1},
      {"nomarq", no_argument, &kx.nomarq, 1},
      {"dsa", no_argument, nullptr, 'd'},
      {"crs", no_argument, nullptr, 'c'},
      {"truederivs", no_argument, &kx.truederivs, 1},
      {"fastderivs", no_argument, &kx.fastderivs, 1},
      {"nofit", no_argument, nullptr, '0'},
      {"noplot", no_argument, nullptr, 'n'},
      {"random", no_argument, nullptr, 'r'},
      {"seed", optional_argument, nullptr, 's'},
      {"powell", no_argument, nullptr, 'p'},
      {"powell2", no_argument, &kx.powell2, 1},
      {"perl1", no_argument, &circ.perl1, 1},
      {"noprogress", no_argument, &circ.noprogress, 1},
      {"exp", no_argument, nullptr, 'e'},
      {nullptr, 0, nullptr, 0},
  };
  int c;
  while ((c = getopt_long(argc, argv, "edc0nrs:p", longopts, nullptr)) != -1) {
    switch (c) {
      case 0:
      case '?': break;
      case 'd': kx.dsa = 1; break;
      case 'c': kx.crs = 1; break;
      case '0': kx.nofit = 1; break;
      case 'n': kx.noplot = 1; break;
      case 'r': kx.random = 1; break;
      case 'p': kx.powell = 1; break;
      case 'e': circ.exp = 1; break;
      case 's':
        if (optarg) read_seed(optarg);  // a bare --seed sets no seed
        break;
      default:
        printf("option parser return value %c\n", c);
        fatal("option parser");
    }
  }
}

// Position of the first "." of the file's own name in path (after its last "/"; a leading
// "." of the name does not count), or npos.
static size_t name_dot(const std::string &path) {
  const size_t slash = path.rfind('/');
  const size_t name = slash == std::string::npos ? 0 : slash + 1;
  if (name >= path.size()) return std::string::npos;
  return path.find('.', name + 1);
}

// Input, output and gnuplot file names and circ.basename from the n file arguments.
static void form_names(int n, char **files, std::string *inname, std::string *outname,
                       std::string *gnuname) {
  std::string base;
  if (n == 1) {
    char *arg = files[0];
    const size_t dot = name_dot(arg);
    char *ext = dot == std::string::npos ? nullptr : strstr(arg + dot, ".kex");
    if (!ext && dot != std::string::npos) ext = strstr(arg + dot, ".KEX");
    if (ext) {
      *inname = arg;
      *ext = '\0';  // in place: perl is handed the base name
      base = arg;
    } else {
      base = arg;
      *inname = base + ".kex";
    }
    *outname = base + ".out";
    *gnuname = base + ".gnu";
  } else {
    *inname = files[0];
    base = files[0];
    base = base.substr(0, name_dot(base));
    *outname = files[1];
    *gnuname = n == 3 ? std::string(files[2]) : base + ".gnu";
  }
  circ.basename = pool_strdup(base.c_str());
}

// Whether the frequency axis gives a plot: an axis of 0 steps (data at a single frequency, or the
// matrix debugging of a freq line) is one point, which has no curve to draw.
static bool run_axis_plots() { return circ.fsteps != 0; }

// Claims the pictures that the plot files ask the plot program to write (file terminals, the
// default one chosen by setup_terminal): `sweep` the sweep's plot (the terminal's file), `margin`
// the margin plot's (gnutermfile2), `iir` the two IIR plots' (the terminal's file and a digit).
static void run_claim_pictures(bool sweep, bool margin, bool iir) {
  for (int k = 0; k < circ.ngnuterm; ++k) {
    if (!in.gnuterm[circ.gnutermidx[k]].file) continue;
    const char *file = circ.gnutermfile[k], *file2 = circ.gnutermfile2[k];
    if (sweep && file) cf_claim_name(file, "plot picture", false);
    if (margin && file2) cf_claim_name(file2, "plot picture", false);
    if (iir && file)
      for (const char *digit : {"1", "2"})
        cf_claim_name((std::string(file) + digit).c_str(), "plot picture", false);
  }
}

// Refuses, before anything is made, a file name that a plot file would carry with a control
// character in it: `sweep` the sweep's plot (the table, the data file, the pictures), `margin`
// the margin plot (the base name, its pictures), `iir` the IIR plots (the base name, the data
// file, the pictures).
static void run_check_plot_names(const std::string &outname, bool sweep, bool margin, bool iir) {
  if (sweep) gnu_check_name("output file name", outname.c_str());
  if (margin || iir) gnu_check_name("base name", circ.basename);
  if ((sweep || iir) && circ.fit) gnu_check_name("data file name", kx.datafile);
  for (int k = 0; k < circ.ngnuterm; ++k) {
    if (!in.gnuterm[circ.gnutermidx[k]].file) continue;
    if ((sweep || iir) && circ.gnutermfile[k]) gnu_check_name("plot picture", circ.gnutermfile[k]);
    if (margin && circ.gnutermfile2[k]) gnu_check_name("plot picture", circ.gnutermfile2[k]);
  }
}

// Claims every file the run is about to write (fatal when one is a file the run reads or
// another of its outputs, or cannot be written): the result table, the gnuplot file, the files
// that the instructions read from the input ask for and, for a replaced input, the lock file.
// Reads circ, root, kx and in after readfile.
static void run_claim_outputs(const std::string &inname, const std::string &outname,
                              const std::string &gnuname, FILE *infp) {
  const std::string base = circ.basename;
  cf_claim_output(outname.c_str(), "output file");
  if (run_axis_plots() && !kx.noplot) cf_claim_output(gnuname.c_str(), "gnuplot file");
  if (circ.fit) {
    cf_claim_output((base + ".tmp").c_str(), "lastbest file");
    cf_claim_name(in.logfilename.c_str(), "fit log file", true);  // appended in place
    if (kx.eagle) cf_claim_output(kx.efn, "EAGLE script");
    if (circ.rewrite) rew_claim(inname.c_str(), infp);
  }
  if (circ.cmode && !kx.noplot) {
    for (int i = 0; i < circ.nmargin; ++i)
      cf_claim_output(strformat("%s.m%d", base.c_str(), circ.imargin[i]).c_str(), "margin file");
    if (circ.nmargin > 0 && circ.margplot) cf_claim_output((base + ".mgn").c_str(), "margin plot file");
  }
  if (circ.cmode && spa_debugging()) cf_claim_output("sparse.mat", "matrix file");
  if (circ.rmode == RM_IIRSTART) cf_claim_output((base + "_iir.kex").c_str(), "IIR start file");
  if (circ.rmode == RM_IIR && root.cfile && !kx.noplot) cf_claim_output(root.cfn, "C file");
  if (circ.rmode == RM_IIR && root.iirmax && !kx.noplot) {
    cf_claim_output((base + ".iirmax").c_str(), "maximal-input table");
    cf_claim_output((base + ".iirgnu").c_str(), "IIR plot file");
    cf_claim_output((base + ".iimgnu").c_str(), "IIR plot file");
  }
  if (!circ.cmode && root.rndgen) cf_claim_output(root.rndgencfile, "noise-generator C file");
  if (circ.dovfit) {
    cf_claim_output((base + "_vfit.kex").c_str(), "vector-fit input file");
    cf_claim_output("bestfit.dat", "vector-fit result");
    cf_claim_output("degree0.dat", "vector-fit table");
    cf_claim_output("poly.in", "root-solver input");
    cf_claim_output("poly.out", "root-solver output");
  }
  const bool sweep = run_axis_plots() && !kx.noplot;
  const bool margin = circ.cmode && !kx.noplot && circ.nmargin > 0 && circ.margplot;
  const bool iir = circ.rmode == RM_IIR && root.iirmax && !kx.noplot;
  run_check_plot_names(outname, sweep, margin, iir);
  run_claim_pictures(sweep, margin, iir);
  // last, so that no other refusal follows the lock file it may make
  if (circ.fit && circ.rewrite) rew_claim_lock(inname.c_str(), infp);
}

// One warning per option flag of kx that is set, in a fixed order.
static void announce_options() {
  const struct {
    int flag;
    const char *text;
  } opts[] = {
      {kx.nosimplex, "Option 'only Marquardt' set."},
      {kx.nomarq, "Option 'only Simplex' set."},
      {kx.dsa, "Option 'use DSA' set."},
      {kx.crs, "Option 'use CRS' set."},
      {kx.powell, "Option 'use Powell (COBYLA)' set."},
      {kx.powell2, "Option 'use alternative Powell (COBYLA)' set. Experimental!"},
      {kx.truederivs, "Option 'use true derivatives' set."},
      {kx.fastderivs, "Option 'use fast derivatives' set."},
      {kx.random, "Option 'randomize' set."},
      {kx.nofit, "Option 'no fit' set."},
      {kx.noplot, "Option 'no plot' set."},
  };
  for (const auto &o : opts)
    if (o.flag) warning(o.text);
}

// Opens /dev/null on each of the descriptors 0 to 2 that is closed, so that no file the run opens
// takes the place of a standard stream.
static void run_fill_std_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int got = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (got != fd) {
      if (got >= 0) close(got);
      _exit(1);  // no standard error to report on
    }
  }
}

// Applies `lim` to the records just read: fewer frequency steps, a bounded rounding,
// no maximal-input search, and fixed names in the working folder for the outputs the input
// names (rewrite, C files, EAGLE script). Does nothing with the default limits.
static void run_apply_limits(const run_limits &lim) {
  if (lim.fsteps_max >= 0 && circ.fsteps > lim.fsteps_max) circ.fsteps = lim.fsteps_max;
  if (lim.round_step_max >= 0) {
    if (root.stepa > lim.round_step_max) root.stepa = lim.round_step_max;
    if (root.stepb > lim.round_step_max) root.stepb = lim.round_step_max;
  }
  if (!lim.iirmax) root.iirmax = 0;
  if (lim.own_names) {
    static char rwname[] = "run_rw.kex", cname[] = "run_iir.c", rndname[] = "run_rnd.c",
                ename[] = "run.scr";
    if (circ.rewrite && strcasecmp(circ.rwfile, "same") != 0 &&
        strcasecmp(circ.rwfile, "samebetter") != 0)
      circ.rwfile = rwname;
    root.cfn = cname;
    root.rndgencfile = rndname;
    kx.efn = ename;
  }
}

int kx_main(int argc, char **argv) {
  do_exit(kx_run(argc, argv, run_limits()));
  return 1;
}

// The names a run's files take from its command line.
struct run_names {
  std::string in, out, gnu;
};

// The start of a run: standard descriptors, exit and signal handlers, the saved arguments, and
// every option flag and the seed reset, so that a second run in one process starts afresh.
static void run_start(int argc, char **argv) {
  run_fill_std_descriptors();
  atexit(exit_hook);
  cf_catch_signals();
  savedargc = argc;
  savedargv.assign(argv, argv + argc);
  kx.nosimplex = kx.nomarq = kx.dsa = kx.crs = kx.truederivs = kx.fastderivs = 0;
  kx.nofit = kx.noplot = kx.random = kx.powell = kx.powell2 = 0;
  circ.perl1 = circ.noprogress = circ.exp = 0;
  runseed = NOSEED;
}

// Options and file arguments (the usage when their number is wrong), the command-line text, the
// seed (printed when none is given), the file names and the banner on standard output.
static run_names run_command_line(int argc, char **argv) {
  optind = 0;  // getopt starts afresh
  parse_options(argc, argv);
  const int nfiles = argc - optind;
  if (nfiles < 1 || nfiles > 3) usage();

  std::string cmdline = "\"";
  for (int i = 0; i < argc; ++i) cmdline.append(argv[i]).append(" ");
  kx.cmdline = cmdline + "\"";
  if (runseed == NOSEED) {
    runseed = (unsigned long)((time(nullptr) % 2147483647) % 86400);
    printf("seed=%ld\n", (long)runseed);
  }

  run_names names;
  form_names(nfiles, argv + optind, &names.in, &names.out, &names.gnu);
  make_banner(names.in.c_str(), names.out.c_str(), names.gnu.c_str());
  if (!circ.perl1) printf("\n%s", banner.c_str());
  return names;
}

// Opens the input and holds the table's text back (outfp) until every output of the run has been
// claimed; the table must not be the input. Returns the input's stream.
static FILE *run_open_input(const run_names &names) {
  FILE *infp = fopen(names.in.c_str(), "re");
  if (!infp) fatal2("cannot open '%s': %s", names.in.c_str(), strerror(errno));
  struct stat ist;
  if (fstat(fileno(infp), &ist) == 0 && S_ISDIR(ist.st_mode))
    fatal1("input file '%s' is a directory", names.in.c_str());
  cf_note_input(infp, "input file", names.in.c_str());
  if (cf_same_as_open(names.out.c_str(), infp))
    fatal2("input file '%s' and output file '%s' are the same file", names.in.c_str(),
           names.out.c_str());
  outfp = cf_hold_output(names.out.c_str());
  return infp;
}

// The exclusive options and their announcements, the records, kex.ini and the input file within
// `lim`, the claim of every output, and the table released from its held text.
static void run_read_input(FILE *infp, const run_names &names, const run_limits &lim) {
  if (kx.dsa && kx.crs) fatal("'-c' and '-d' mutually exclusive.");
  if (kx.truederivs && kx.fastderivs) fatal("'-t' and '-f' mutually exclusive.");
  announce_options();

  init_globals(runseed);
  read_init();
  rewind_text(infp, "input file", names.in.c_str());
  readfile(infp);
  run_apply_limits(lim);
  setup_terminal();  // the pictures it names are claimed
  run_claim_outputs(names.in, names.out, names.gnu, infp);
  outfp = cf_release_output(outfp);
}

// The conversions that write other files (IIR start file, vector fit), the set-up of the
// circuit and of the fit (its evaluations bounded by `lim`).
static void run_prepare(FILE *infp, const run_names &names, const run_limits &lim) {
  if (circ.rmode == RM_IIRSTART) root2iir(names.out.c_str(), infp);
  if (circ.dovfit) vfit();

  setup_count();
  if (circ.fit) {
    fit_setup();
    fitprog.nfunc_max = lim.evals_max;
  }
}

// The temporary file of the listing, with the banner at its top. An axis of one point has no
// curve to plot: the banner leaves the gnuplot file out and a warning says why.
static FILE *run_open_listing(const run_names &names) {
  FILE *tmpfp = open_tmp();
  if (!tmpfp) fatal1("kx.c cannot open tempfile: %s", strerror(errno));
  if (!run_axis_plots())
    warning1("the frequency axis has a single point: no plot, '%s' is not written",
             names.gnu.c_str());
  make_banner(names.in.c_str(), names.out.c_str(),
              run_axis_plots() ? names.gnu.c_str() : nullptr);
  fputs(banner.c_str(), tmpfp);
  return tmpfp;
}

// The listing with the start and the best values, the sweep and its rows in the table, and what
// each mode writes after them: the run's messages (circuit), the stability report, the C file and
// the maximal-input table (IIR), the noise generator.
static void run_sweep(FILE *infp, FILE *tmpfp) {
  if (circ.fit) setstartparam();
  dumpall(tmpfp);
  if (circ.fit) setbestparam();

  if (circ.cmode) {
    compute();
    cf_note_results();
    outfile(outfp);
    cf_flush_table();
    write_run_messages(outfp);
  } else {
    computer();
    cf_note_results();
    outfile(outfp);
    cf_flush_table();
    if (circ.rmode == RM_IIR) {
      iir_stability(infp);
      if (root.iirmax && iirmax()) iirgnu((std::string(circ.basename) + ".iirmax").c_str());
    }
    if (root.rndgen) rndgen_write(infp);
  }
}

// The end of the table: the banner and listing, the fit report, then the noise generator's C
// file when `rndgen_infp` is not null (a run without plot writes it here); then the run's results
// committed together: the table complete first, the rewritten input (the input `inname`, open
// as `infp`) moved into place and the table committed right after it.
static void run_finish_table(FILE *tmpfp, FILE *rndgen_infp, FILE *infp, const char *inname) {
  copy_commented(tmpfp, outfp);
  if (circ.fit) {
    cf_note_results();
    copy_fitreport(outfp);
  }
  if (rndgen_infp) rndgen_write(rndgen_infp);
  cf_flush_table();
  rewrite_commit(infp, inname, cf_close_table);  // the table alone where nothing was rewritten
}

// The gnuplot file of the table and the plot program, unless kex.ini defines no terminal.
static void run_plot(const run_names &names) {
  if (in.ngnuterm == 0) {
    warning("kex.ini defines no gnuplot terminal: no plot");
    return;
  }
  if (!circ.perl1) printf("writing gnuplot batch file...");
  cf_file gnu;
  if (const int err = cf_open(&gnu, names.gnu.c_str(), CF_OUTPUT))
    fatal2("cannot open '%s': %s", names.gnu.c_str(), strerror(err));
  gnufile(gnu.fp, names.out.c_str());
  if (circ.perl1)
    cf_commit(&gnu, CF_FATAL);
  else
    gnu_commit_and_plot(&gnu, nullptr);
}

int kx_run(int argc, char **argv, const run_limits &lim) {
  run_start(argc, argv);
  const run_names names = run_command_line(argc, argv);
  FILE *infp = run_open_input(names);
  run_read_input(infp, names, lim);
  run_prepare(infp, names, lim);

  // the run time counts from the listing's banner
  FILE *tmpfp = run_open_listing(names);
  struct timeval t0, t1;
  gettimeofday(&t0, nullptr);

  if (circ.fit) fit();
  if (circ.rewrite) rewrite_input(infp, tmpfp, names.in.c_str());

  if (kx.noplot) {
    run_finish_table(tmpfp, !circ.cmode && root.rndgen ? infp : nullptr, infp, names.in.c_str());
    return 0;
  }

  run_sweep(infp, tmpfp);
  run_finish_table(tmpfp, nullptr, infp, names.in.c_str());
  fclose(infp);
  gettimeofday(&t1, nullptr);
  if (!circ.perl1) {
    printf("time used: %.3f sec\n", (double)time_diff(&t0, &t1));
    flush_stdout();
  }

  if (run_axis_plots()) run_plot(names);
  return 0;
}
