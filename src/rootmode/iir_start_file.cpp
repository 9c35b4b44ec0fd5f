// IIR start file: matches the first Taylor coefficients at s = 0 of a0 + a1 z^-1 + ... and
// b0 + b1 z^-1 + ... (z^-i = exp(-i s / fsamp)) to the numerator and denominator products of the
// pole-zero model. Reads root, circ.basename and in.iir_minstab; sets circ.rmode to RM_POLEZERO.
// Gauss-Jordan elimination with full pivoting after Press et al., Numerical Recipes.

#include "rootmode/iir_start_file.h"

#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "core/checked_file.h"
#include "core/messages.h"
#include "core/records.h"
#include "rootmode/pole_zero_model.h"

void gauss_jordan(long double *a, int n, long double *x) {
  assert(n >= 1 && n <= MAXPOLY);
  int indxc[MAXPOLY], indxr[MAXPOLY], ipiv[MAXPOLY];
  for (int j = 0; j < n; ++j) ipiv[j] = 0;
  for (int i = 0; i < n; ++i) {
    long double big = 0;
    int irow = 0, icol = 0;
    for (int j = 0; j < n; ++j) {
      if (ipiv[j] == 1) continue;
      for (int k = 0; k < n; ++k) {
        if (ipiv[k] == 0) {
          if (fabsl(a[j * n + k]) >= big) {  // ties: the last one found
            big = fabsl(a[j * n + k]);
            irow = j;
            icol = k;
          }
        } else if (ipiv[k] > 1) {
          fatal("Gauss-Jordan failed");
        }
      }
    }
    ++ipiv[icol];
    if (ipiv[icol] > 1) fatal("Gauss-Jordan failed");
    if (irow != icol) {
      for (int l = 0; l < n; ++l) std::swap(a[irow * n + l], a[icol * n + l]);
      std::swap(x[irow], x[icol]);
    }
    indxr[i] = irow;
    indxc[i] = icol;
    const long double piv = a[icol * n + icol];
    if (piv == 0) fatal("Gauss-Jordan failed");
    a[icol * n + icol] = 1;
    for (int l = 0; l < n; ++l) a[icol * n + l] /= piv;
    x[icol] /= piv;
    for (int ll = 0; ll < n; ++ll) {
      if (ll == icol) continue;
      const long double dum = a[ll * n + icol];
      a[ll * n + icol] = 0;
      for (int l = 0; l < n; ++l) a[ll * n + l] -= a[icol * n + l] * dum;
      x[ll] -= x[icol] * dum;
    }
  }
  // undo the column interchanges in reverse order
  for (int l = n - 1; l >= 0; --l) {
    if (indxr[l] == indxc[l]) continue;
    for (int k = 0; k < n; ++k) std::swap(a[k * n + indxr[l]], a[k * n + indxc[l]]);
  }
}

// Mean square over n of the residual res = a x - b.
static long double ist_residual(const long double *a, int n, const long double *x,
                                const long double *b, long double *res) {
  long double ms = 0;
  for (int i = 0; i < n; ++i) {
    long double s = 0;
    for (int k = 0; k < n; ++k) s += a[i * n + k] * x[k];
    res[i] = s - b[i];
    ms += res[i] * res[i];
  }
  return ms / n;
}

void linsolve(long double *a, int n, long double *x) {
  // rows scaled to a root mean square of 1
  for (int i = 0; i < n; ++i) {
    long double ss = 0;
    for (int k = 0; k < n; ++k) ss += a[i * n + k] * a[i * n + k];
    const long double scale = 1 / sqrtl(ss / n);
    for (int k = 0; k < n; ++k) a[i * n + k] *= scale;
    x[i] *= scale;
  }
  // solve a copy
  std::vector<long double> ainv(a, a + n * n), bsol(x, x + n), res(n);
  gauss_jordan(ainv.data(), n, bsol.data());
  // residual of the scaled system
  long double ms = ist_residual(a, n, bsol.data(), x, res.data());
  if (ms > 1e-30L) printf("rms0=%g ", (double)sqrtl(ms));
  // one refinement
  ainv.assign(a, a + n * n);
  gauss_jordan(ainv.data(), n, res.data());
  for (int i = 0; i < n; ++i) bsol[i] -= res[i];
  // residual again
  ms = ist_residual(a, n, bsol.data(), x, res.data());
  if (ms > 9.999999999999999e-33L) printf("rms1=%g\n", (double)sqrtl(ms));
  for (int i = 0; i < n; ++i) x[i] = bsol[i];
}

// Coefficients c[0 .. n-1] of c0 + c1 z^-1 + ... whose first n Taylor coefficients in s equal
// p[0 .. n-1] (0 beyond p's count), at the sampling frequency fs. Fatal when n exceeds MAXPOLY.
static void ist_match(const pzpoly &p, int n, long double fs, long double *c) {
  if (n < 1 || n > MAXPOLY)
    fatal1("'iir fsamp start': %d coefficients requested, at most %d possible", n, MAXPOLY);
  // M[j][i] = (-i/fs)^j / j!, row j the power of s, column i the coefficient index
  std::vector<long double> m(n * n);
  const long double invfs = 1 / fs;
  for (int i = 0; i < n; ++i) {
    long double v = 1;
    m[i] = v;
    for (int j = 1; j < n; ++j) {
      v = v * invfs * (long double)(-i) / (long double)j;
      m[j * n + i] = v;
    }
  }
  for (int j = 0; j < n; ++j) c[j] = j < (int)p.size() ? p[j] : 0;
  linsolve(m.data(), n, c);
}

// Parameter range [lo, hi] of the values v[0 .. n-1], n >= 1: their span widened by three
// half-spans on each side (by 1.5 |v| when all are equal).
static void ist_range(const double *v, int n, double *lo, double *hi) {
  double mn = v[0], mx = v[0];
  for (int j = 1; j < n; ++j) {
    if (v[j] < mn) mn = v[j];
    if (v[j] > mx) mx = v[j];
  }
  double w = (mx - mn) / 2;
  if (w == 0) w = fabs(mn) / 2;
  *lo = mn - 3 * w;
  *hi = mx + 3 * w;
}

// The fit data type that reads this run's result table (frequency, then the columns of root.ot);
// fatal when none does.
static const char *ist_datatype() {
  const outdesc &o = root.ot;
  const int t0 = o.notype > 0 ? o.otype[0] : 0, t1 = o.notype > 1 ? o.otype[1] : 0;
  const bool phase = t1 == OT_DEG || t1 == OT_DEGPOS || t1 == OT_DEGNEG;
  if (o.notype == 2 && t0 == OT_DB && phase) return "dbdeg";
  if (o.notype == 2 && t0 == OT_ABS && phase) return "absdeg";
  if (o.notype == 2 && t0 == OT_RE && t1 == OT_IM) return "reim";
  if (o.notype == 1 && t0 == OT_DB) return "db";
  if (o.notype == 1 && t0 == OT_ABS) return "abs";
  fatal("iir start: no fit data type reads the output columns of this run;\n"
        "use 'tfoutput' with db deg, abs deg, re im, db or abs");
}

// The login name: the terminal's, else $USER, else "unknown".
static const char *ist_login_name() {
  const char *l = getlogin();
  if (!l || !*l) l = getenv("USER");
  if (!l || !*l) l = "unknown";
  return l;
}

// `text` for the one line of a comment: a control character (a line end above all, which would
// make the rest an input line of the new file) shown as '?'.
static std::string ist_one_line(const char *text) {
  std::string s = text;
  for (char &c : s)
    if (((unsigned char)c < 0x20 && c != '\t') || c == 0x7f) c = '?';
  return s;
}

void root2iir(const char *outname, FILE *infp) {
  const long double fs = root.fsamp;
  const int startna = root.startna, startnb = root.startnb;
  const char *datatype = ist_datatype();

  // numerator
  pzpoly z;
  const int nz = zeroprod(z);
  const int na = startna >= 1 ? startna + 1 : nz - startna;
  long double a[MAXPOLY];
  ist_match(z, na, fs, a);
  // denominator
  pzpoly p;
  const int np = poleprod(p);
  const int nb = startnb >= 1 ? startnb + 1 : np - startnb;
  long double b[MAXPOLY];
  ist_match(p, nb, fs, b);

  // normalised so that b0 = 1, the factor in the numerator
  const long double gain = (long double)root.factorsign * (long double)root.factor;
  double an[MAXPOLY] = {}, bn[MAXPOLY] = {};
  for (int j = 0; j < na; ++j) an[j] = (double)(gain * a[j] / b[0]);
  for (int j = 0; j < nb; ++j) bn[j] = (double)(b[j] / b[0]);

  // parameter ranges
  double alo, ahi, blo = 0, bhi = 0;
  ist_range(an, na, &alo, &ahi);
  if (nb > 1) ist_range(bn + 1, nb - 1, &blo, &bhi);

  // the start file
  const std::string name = std::string(circ.basename) + "_iir.kex";
  cf_file out;
  if (const int err = cf_open(&out, name.c_str(), CF_OUTPUT))
    fatal2("cannot open '%s': %s", name.c_str(), strerror(err));
  FILE *fp = out.fp;
  const time_t now = time(nullptr);
  std::string when = ctime(&now);
  if (!when.empty() && when.back() == '\n') when.pop_back();
  fprintf(fp, "#/* %s; \"%s.kex\" (%s): */\n", when.c_str(), ist_one_line(circ.basename).c_str(),
          ist_one_line(ist_login_name()).c_str());
  rewind_text(infp);
  char line[512];
  while (fgets(line, sizeof line, infp)) {
    size_t len = strlen(line);
    if (len > 0 && line[len - 1] == '\n') line[--len] = '\0';
    if (len > 0 && line[len - 1] == '\r') line[--len] = '\0';
    fprintf(fp, "#/* %s */\n", line);
  }
  fprintf(fp, "\n");
  fprintf(fp, "iir %g\n", root.fsamp);
  fprintf(fp, "iirstab %g\n", in.iir_minstab);
  if (root.iirdcgain) fprintf(fp, "iirdcgain %.16g\n", root.iirdcgain_val);
  for (int j = 0; j < na; ++j) fprintf(fp, "a%d %.16g\n", j, an[j]);
  for (int j = 0; j < nb; ++j) fprintf(fp, "b%d %.16g\n", j, bn[j]);
  for (int j = root.iirdcgain ? 1 : 0; j < na; ++j)
    fprintf(fp, "param a%d %g %g lin\n", j, alo, ahi);
  for (int j = 1; j < nb; ++j) fprintf(fp, "param b%d %g %g lin\n", j, blo, bhi);
  fprintf(fp, "fit %s %s rel\n", outname, datatype);
  fprintf(fp, "rewrite samebetter\n");
  fprintf(fp, "cfile\n");

  cf_commit(&out, CF_FATAL);
  printf("Filter coefficients written to %s\n", name.c_str());
  circ.rmode = RM_POLEZERO;
}
