// Rewrite of the input file with the fitted values ("### fitted" lines in place of the lines
// whose values a fit parameter varied) and the lastbest file of the fit's current point.
// Reads circ, root and kx, pstart and pfinal; writes the target files only.

#include "fit/rewrite.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "core/checked_file.h"
#include "core/messages.h"
#include "core/names.h"
#include "core/numbers.h"
#include "core/records.h"
#include "input/reader.h"

// Index of the next pole line and of the next zero line of the input; set to 0 by
// rewrite_input, advanced by rew_pole and rew_zero for every such line.
static int rew_ipole = 0, rew_izero = 0;

// The backup of a replaced input, and the lock file beside it, in the working directory.
static const char *const REW_SAVED = "_saved.kex";
static const char *const REW_LOCK = "_saved.kex.lock";

// The component name after the keyword of `line` (the first token after its first `skip`
// characters, at most 14 characters); fatal when there is none.
static std::string rew_name(const char *line, int skip) {
  char name[NAMELEN] = "";
  if (sscanf(line + skip, "%14s", name) != 1) fatal1("input line '%s':\n rewrite failed", line);
  return name;
}

// Index of component `name` among the count entries that compnr numbers from base; -1 when
// compnr finds none or another kind.
static int rew_find(const std::string &name, int base, int count) {
  const int k = compnr(name.c_str());
  return k >= base && k < base + count ? k - base : -1;
}

// Pole (ispole) or zero k of the pole-zero model as a line: "pole f " or "pole f Q " (sign x f),
// then " <mark> (name = pole<k>)", with "zero" for a zero; an unknown kind is fatal.
static void rew_put_pz(FILE *fp, bool ispole, int k, const char *mark) {
  const pzentry &pz = ispole ? root.pole[k] : root.zero[k];
  const char *word = ispole ? "pole" : "zero";
  fprintf(fp, "%s ", word);
  if (pz.d == 1)
    fprintf(fp, "%s ", numform(pz.sign * pz.f));
  else if (pz.d == 2)
    fprintf(fp, "%s %s ", numform(pz.sign * pz.f), numform(pz.q));
  else
    fatal(ispole ? "rew_pole:pzp->d" : "rew_zero:pzp->d");
  fprintf(fp, " %s (name = %s%d)\n", mark, word, k);
}

// ---- component lines ----------------------------------------------------------------------------

// The tr line without its end: name, len, z0, c, r, g, fg and the four nodes, each with a blank.
static void rew_put_tr(FILE *fp, const tline &t) {
  fprintf(fp, "tr %s %s %s %s %s %s %s %s %s %s %s ", t.name, numform(t.len), numform(t.z0),
          numform(t.c), numform(t.r), numform(t.g), numform(t.fg), nodeprint(t.node[0]),
          nodeprint(t.node[1]), nodeprint(t.node[2]), nodeprint(t.node[3]));
}

// The op-amp line without its end: nodes, the seven model values, poles and zeros.
static void rew_put_op(FILE *fp, const opampentry &o) {
  fprintf(fp, "op %s %s %s %s %s gbw=%s a0=%s un=%s uc=%s in=%s ic=%s delay=%s ", o.name, o.type,
          nodeprint(o.nodep), nodeprint(o.nodem), nodeprint(o.nodeo), numform4(o.gbw),
          numform4(o.a0), numform4(o.un), numform4(o.uc), numform4(o.in), numform4(o.ic),
          numform4(o.delay));
  for (int i = 0; i < o.npole; ++i) {
    fprintf(fp, "pole%d:f=%s ", i, numform4(o.pole[i].f));
    if (o.pole[i].d == 2) fprintf(fp, "pole%d:q=%s ", i, numform4(o.pole[i].q));
  }
  for (int i = 0; i < o.nzero; ++i) {
    fprintf(fp, "zero%d:f=%s ", i, numform4(o.zero[i].f));
    if (o.zero[i].d == 2) fprintf(fp, "zero%d:q=%s ", i, numform4(o.zero[i].q));
  }
}

// Each rewriter gets the line from its first non-blank character; 0 when it wrote a
// replacement, 1 when the line is to be copied.
static int rew_r(const char *line, FILE *fp) {
  const int i = rew_find(rew_name(line, 1), circ.nc + circ.nl + 2 * circ.ntr + circ.nop, circ.nr);
  assert(i != -1);
  const resistor &r = circ.rlist[i];
  if (!r.isparam) return 1;
  fprintf(fp, "r %s %s %s %s ### fitted\n", r.name, numform(r.val), nodeprint(r.node1),
          nodeprint(r.node2));
  return 0;
}

// A c or c0805 line: the capacitor with its fitted value when a parameter; an unknown name is
// reported on standard error and the line copied.
static int rew_c(const char *line, FILE *fp) {
  const std::string name = !strncmp(line + 1, "0805", 4) ? rew_name(line, 5) : rew_name(line, 1);
  const int i = rew_find(name, 0, circ.nc);
  if (i == -1) {
    fprintf(stderr, "rew_c: '%s' not found\n", name.c_str());
    return 1;
  }
  const capacitor &c = circ.clist[i];
  if (!c.isparam) return 1;
  fprintf(fp, "c%s %s %s %s %s ### fitted\n", c.c0805 ? "0805" : "", c.name, numform(c.val),
          nodeprint(c.node1), nodeprint(c.node2));
  return 0;
}

// An l line: the coil with its fitted value when it is a parameter.
static int rew_l(const char *line, FILE *fp) {
  const int i = rew_find(rew_name(line, 1), circ.nc, circ.nl);
  assert(i != -1);
  const coil &l = circ.llist[i];
  if (!l.isparam) return 1;
  fprintf(fp, "l %s %s %s %s ### fitted\n", l.name, numform(l.val), nodeprint(l.node1),
          nodeprint(l.node2));
  return 0;
}

// A tr line: the whole line from the record when the line is a parameter.
static int rew_tr(const char *line, FILE *fp) {
  const int i = rew_find(rew_name(line, 2), circ.nc + circ.nl, circ.ntr);
  assert(i != -1);
  if (!circ.trlist[i].isparam) return 1;
  rew_put_tr(fp, circ.trlist[i]);
  fputs("### fitted\n", fp);
  return 0;
}

// An m line: the mutual inductance (the last of that name) with its fitted coupling when a
// parameter.
static int rew_m(const char *line, FILE *fp) {
  const std::string name = rew_name(line, 1);
  bool found = false;
  int i = 0;
  for (int k = 0; k < circ.nm; ++k)
    if (!strcasecmp(circ.mlist[k].name, name.c_str())) {
      found = true;
      i = k;
    }
  assert(found);
  const mutual &m = circ.mlist[i];
  if (!m.isparam) return 1;
  fprintf(fp, "m %s %s %s %s ### fitted\n", m.name, numform(m.value), circ.llist[m.coil1].name,
          circ.llist[m.coil2].name);
  return 0;
}

// An op line (its name ends at a ':'): the whole op-amp line with its fitted values when a
// parameter.
static int rew_op(const char *line, FILE *fp) {
  std::string name = rew_name(line, 2);
  name = name.substr(0, name.find(':'));
  const int i = rew_find(name, circ.nc + circ.nl + 2 * circ.ntr, circ.nop);
  assert(i != -1);
  if (!circ.oplist[i].isparam) return 1;
  rew_put_op(fp, circ.oplist[i]);
  fputs(" ### fitted\n", fp);
  return 0;
}

// ---- pole-zero lines ----------------------------------------------------------------------------

// The next pole line (rew_ipole, advanced on every call): "pole f [Q]" when a parameter; an
// unknown order is fatal.
static int rew_pole(const char *, FILE *fp) {
  const int ipole = rew_ipole++;
  assert(ipole >= 0 && ipole < root.npole);
  if (!root.pole[ipole].isparam) return 1;
  rew_put_pz(fp, true, ipole, "### fitted");
  return 0;
}

// The next zero line (rew_izero, advanced on every call): "zero f [Q]" when a parameter; an
// unknown order is fatal.
static int rew_zero(const char *, FILE *fp) {
  const int izero = rew_izero++;
  assert(izero >= 0 && izero < root.nzero);
  if (!root.zero[izero].isparam) return 1;
  rew_put_pz(fp, false, izero, "### fitted");
  return 0;
}

// A delay line: root.delay when it is a parameter.
static int rew_delay(const char *, FILE *fp) {
  if (!root.delayisparam) return 1;
  fprintf(fp, "delay %s  ### fitted\n", numform(root.delay));
  return 0;
}

// A factor line: the signed factor of circ (circuit mode) or root (root mode) when a parameter;
// fatal in neither mode.
static int rew_factor(const char *, FILE *fp) {
  double v = 0;
  if (circ.cmode) {
    if (!circ.factorisparam) return 1;
    v = circ.factorsign * circ.factor;
  } else if (circ.rmode) {
    if (!root.factorisparam) return 1;
    v = root.factorsign * root.factor;
  } else {
    fatal("rew_factor");
  }
  fprintf(fp, "factor %s  ### fitted\n", numform(v));
  return 0;
}

// An ffactor line: root.ffactor when it is a parameter.
static int rew_ffactor(const char *, FILE *fp) {
  if (!root.ffactorisparam) return 1;
  fprintf(fp, "ffactor %s  ### fitted\n", numform(root.ffactor));
  return 0;
}

// Coefficient n of a ("a") or b ("b") in its line form.
static void rew_put_ab(FILE *fp, bool isa, int n, const char *end) {
  const char *letter = isa ? "a" : "b";
  const double v = isa ? root.a[n] : root.b[n];
  const int flag = isa ? root.aflag[n] : root.bflag[n];
  if (flag & ABF_FRACTION)
    fprintf(fp, "%s%d %d/%d # %s %s", letter, n, isa ? root.anum[n] : root.bnum[n],
            isa ? root.aden[n] : root.bden[n], numform(v), end);
  else
    fprintf(fp, "%s%d %30.20g %s", letter, n, v, end);
}

// An a<n> or b<n> line: coefficient n of root.a or root.b when a parameter; an unreadable or
// out-of-range n is fatal.
static int rew_ab(const char *line, FILE *fp) {
  const bool isa = line[0] == 'a' || line[0] == 'A';
  int n = 0;
  if (sscanf(line + 1, "%d", &n) != 1) fatal1("rewrite error in %s", line);
  if (n < 0 || n >= (isa ? root.na : root.nb)) fatal1("rewrite error in %s (index)", line);
  if (!((isa ? root.aflag[n] : root.bflag[n]) & ABF_PARAM)) return 1;
  rew_put_ab(fp, isa, n, "### fitted\n");
  return 0;
}

// Fitted coefficients that no line of the input gave, then the rounding messages.
static void rew_ab_extra(FILE *fp) {
  bool warned = false;
  for (int pass = 0; pass < 2; ++pass) {
    const bool isa = pass == 0;
    const int n = isa ? root.na : root.nb;
    for (int k = 0; k < n; ++k) {
      const int flag = isa ? root.aflag[k] : root.bflag[k];
      if (!(flag & ABF_PARAM) || (flag & ABF_GIVEN)) continue;
      if (!warned) fputs("### WARNING: Parameters below were not in input file; check instruction order\n", fp);
      warned = true;
      if (flag & ABF_FRACTION)
        rew_put_ab(fp, isa, k, "### fitted\n");
      else
        fprintf(fp, "%s%d %s ### fitted (not in input file)\n", isa ? "a" : "b", k,
                numform(isa ? root.a[k] : root.b[k]));
    }
  }
  for (int i = 0; i < root.nroundmsg; ++i) fprintf(fp, "# %s\n", root.roundmsg[i]);
}

// True when `p` begins with `word`, without regard to case.
static bool rew_is(const char *p, const char *word) { return !strncasecmp(p, word, strlen(word)); }

// The rewriter of the line from its first non-blank character p; 0 when it wrote a replacement,
// 1 when the line is to be copied.
static int rew_line(const char *p, FILE *fp) {
  static const char *const mwords[] = {"margin",   "maxinput",  "mininput",      "maxsignal",
                                       "minsignal", "minmargin", "mininputnoise", "minnoise"};
  if (comline(p)) return 1;
  if (rew_is(p, "rparam") || rew_is(p, "rewrite") || rew_is(p, "rndgen")) return 1;
  if (rew_is(p, "r")) return rew_r(p, fp);
  if (rew_is(p, "cfile")) return 1;
  if (rew_is(p, "c")) return rew_c(p, fp);
  if (rew_is(p, "l")) return rew_l(p, fp);
  if (rew_is(p, "tr")) return rew_tr(p, fp);
  if (rew_is(p, "m")) {
    bool other = false;
    for (const char *w : mwords) other = other || rew_is(p, w);
    if (!other) return rew_m(p, fp);
  }
  if (rew_is(p, "opdiff") || rew_is(p, "opstab")) return 1;
  if (rew_is(p, "op")) return rew_op(p, fp);
  if (rew_is(p, "pole")) return rew_pole(p, fp);
  if (rew_is(p, "zero")) return rew_zero(p, fp);
  if (rew_is(p, "delay")) return rew_delay(p, fp);
  if (rew_is(p, "factor")) return rew_factor(p, fp);
  if (rew_is(p, "ffactor")) return rew_ffactor(p, fp);
  if (*p == 'a' || *p == 'A' || *p == 'b' || *p == 'B') return rew_ab(p, fp);
  return 1;
}

// Takes the advisory lock on REW_LOCK beside the backup, waiting while another run holds it, so
// that runs side by side in one folder take turns at replacing the backup and their inputs; the
// lock goes when the returned descriptor is closed or the process ends. -1 with errno set when
// the lock file cannot be opened or is no regular file.
static int rew_lock() {
  const int fd = open(REW_LOCK, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    errno = EINVAL;
    return -1;
  }
  while (flock(fd, LOCK_EX) != 0)
    if (errno != EINTR) {
      const int err = errno;
      close(fd);
      errno = err;
      return -1;
    }
  return fd;
}

// Replaces the input file `inname` (open as `infp`) by the complete new text in scratch file
// `fp`, which lies beside the file the input names. Under the lock: the text this run read is
// copied into REW_SAVED (through a file renamed over it, so an earlier backup stays until the new
// one is complete), the new text gets the input's mode and is renamed over the input (over the
// file a symbolic link names, so the link stays), and the message is printed. Every failure is
// fatal and leaves the input as it was, with the new text kept where the message says.
static void rew_replace_input(FILE *infp, const char *inname, FILE *fp) {
  const std::string kept = cf_scratch_path(fp);
  cf_flush(fp, inname);  // a write error removes the new text: the input stays as it was
  const int lock = rew_lock();
  if (lock < 0) {
    const int err = errno;
    cf_keep_scratch(fp);
    fatal(strformat("cannot lock '%s' (%s): the input file '%s' is unchanged, the rewritten text "
                    "is in '%s'",
                    REW_LOCK, strerror(err), inname, kept.c_str())
              .c_str());
  }
  struct stat st;
  const mode_t mode = fstat(fileno(infp), &st) == 0 ? st.st_mode & 07777 : 0;
  const bool had_saved = lstat(REW_SAVED, &st) == 0;
  if (!had_saved) warning1("'remove %s' failed", REW_SAVED);
  if (!cf_copy_stream(infp, REW_SAVED, mode)) {
    const int err = errno;
    cf_keep_scratch(fp);
    const std::string kept_files =
        had_saved ? strformat("the input file and the earlier '%s' are", REW_SAVED)
                  : std::string("the input file is");
    fatal(strformat("cannot save the input file '%s' as '%s' (%s): %s unchanged, the rewritten "
                    "text is in '%s'",
                    inname, REW_SAVED, strerror(err), kept_files.c_str(), kept.c_str())
              .c_str());
  }
  const int err = cf_commit_scratch(fp, mode, true);
  if (err)
    fatal(strformat("cannot replace the input file '%s' (%s): it is unchanged, a copy is in '%s', "
                    "the rewritten text is in '%s'",
                    inname, strerror(err), REW_SAVED, kept.c_str())
              .c_str());
  printf("Replacing fitted parameters in input file '%s'.\n Original saved as '%s'.\n", inname,
         REW_SAVED);
  fflush(stdout);
  close(lock);
}

bool rew_names_input(const char *target, const char *inname, FILE *infp) {
  return !strcmp(target, inname) || cf_same_as_open(target, infp);
}

void rewrite_input(FILE *infp, FILE *tmpfp, const char *inname) {
  // choice of target
  rew_ipole = rew_izero = 0;
  if (!circ.fit) {
    warning("rewrite skipped, because no fit");
    return;
  }
  const char *target = circ.rwfile;
  if (rew_names_input(target, inname, infp)) {
    warning("'rewrite' found identical filename. Please use 'rewrite same'.");
    target = "same";
  }
  bool replace = !strcasecmp(target, "same");
  if (!strcasecmp(target, "samebetter")) {
    if (!(pstart.f > pfinal.f)) {
      warning("rewrite skipped because no improvement");
      return;
    }
    replace = true;
  }
  // the target and its header; a new target, and the input when it is replaced, are written
  // into a new file beside them first
  char real[PATH_MAX];
  const char *dest = replace ? (realpath(inname, real) ? real : inname) : target;
  FILE *fp = replace ? cf_open_scratch(dest) : cf_open_beside(target);
  if (!fp) fatal2("cannot open rewrite file %s: %s", dest, strerror(errno));
  if (!replace) {
    printf("Rewriting input file with fitted parameters to '%s'\n", target);
    copy_commented(tmpfp, fp);
    fputs("Rewritten input file with fitted parameters\n#\n", fp);
  }
  // the input, line by line and each line whole, as the reader took it
  rewind(infp);
  std::string line;
  for (int lineno = 1;; ++lineno) {
    const int r = read_whole_line(infp, &line);
    if (r == LINE_EOF) break;
    if (r == LINE_TOO_LONG)
      fatal2("input line %d: longer than %d characters", lineno, (int)MAXLINELEN);
    if (r == LINE_NUL) fatal1("input line %d: holds a NUL byte, not text", lineno);
    const char *p = line.c_str();
    while (*p == ' ' || *p == '\t') ++p;
    if (!rew_line(p, fp)) continue;
    fputs(line.c_str(), fp);
    if (!feof(infp)) fputc('\n', fp);  // a last line without its end stays so
  }
  // after the last line
  if (circ.fsource == 2)
    fprintf(fp, "freq %s %s %s %d ### from data file\n", circ.ftype == 1 ? "lin" : "log",
            numform4(circ.fmin), numform4(circ.fmax), circ.fsteps);
  if (root.na > 0 || root.nb > 0) rew_ab_extra(fp);
  if (!replace) {
    cf_replace(fp, target);
    return;
  }
  rew_replace_input(infp, inname, fp);
}

void lastbest(const fitpoint *p) {
  assert(circ.fit);
  const std::string name = std::string(circ.basename) + ".tmp";
  FILE *fp = cf_open_beside(name.c_str());
  if (!fp) fatal2("cannot open 'lastbest' file %s: %s", name.c_str(), strerror(errno));
  const time_t now = time(nullptr);
  fprintf(fp, "# '%s' written at %s", name.c_str(), ctime(&now));
  if (circ.cmode && kx.minnoise)
    fprintf(fp, "# ssq = %g rms = %s\n", p->f, uform(p->rmsnoise));
  else
    fprintf(fp, "# ssq = %g\n", p->f);
  if (circ.cmode) {
    for (int i = 0; i < circ.nr; ++i) {
      const resistor &r = circ.rlist[i];
      if (r.isparam)
        fprintf(fp, "r %s %s %s %s \n", r.name, numform(r.val), nodeprint(r.node1), nodeprint(r.node2));
    }
    for (int i = 0; i < circ.nl; ++i) {
      const coil &l = circ.llist[i];
      if (l.isparam)
        fprintf(fp, "l %s %s %s %s \n", l.name, numform(l.val), nodeprint(l.node1), nodeprint(l.node2));
    }
    for (int i = 0; i < circ.nc; ++i) {
      const capacitor &c = circ.clist[i];
      if (c.isparam)
        fprintf(fp, "c%s %s %s %s %s \n", c.c0805 ? "0805" : "", c.name, numform(c.val),
                nodeprint(c.node1), nodeprint(c.node2));
    }
    for (int i = 0; i < circ.ntr; ++i)
      if (circ.trlist[i].isparam) {
        rew_put_tr(fp, circ.trlist[i]);
        fputs("\n", fp);
      }
    for (int i = 0; i < circ.nm; ++i) {
      const mutual &m = circ.mlist[i];
      if (m.isparam)
        fprintf(fp, "m %s %s %s %s \n", m.name, numform(m.value), circ.llist[m.coil1].name,
                circ.llist[m.coil2].name);
    }
    for (int i = 0; i < circ.nop; ++i)
      if (circ.oplist[i].isparam) {
        rew_put_op(fp, circ.oplist[i]);
        fputs("\n", fp);
      }
    if (circ.factorisparam) fprintf(fp, "factor %s \n", numform(circ.factorsign * circ.factor));
  } else if (circ.rmode) {
    for (int i = 0; i < root.npole; ++i)
      if (root.pole[i].isparam) rew_put_pz(fp, true, i, "#");
    for (int i = 0; i < root.nzero; ++i)
      if (root.zero[i].isparam) rew_put_pz(fp, false, i, "#");
    if (root.factorisparam) fprintf(fp, "factor %s \n", numform(root.factorsign * root.factor));
    if (root.ffactorisparam) fprintf(fp, "ffactor %s \n", numform(root.ffactor));
    if (root.delayisparam) fprintf(fp, "delay %s \n", numform(root.delay));
  } else {
    fatal("lastbest: neither cmode nor rmode");
  }
  cf_replace(fp, name.c_str());
}
