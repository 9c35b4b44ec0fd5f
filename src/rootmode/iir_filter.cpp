// IIR filter tools: stability report and stability penalty from the roots of the denominator
// (rpoly, Jenkins-Traub), the DC-gain constraint on a0, and the C file of the filter. Reads root
// and circ.basename; writes root.a[0] (iir_dcgain) and the C file.

#include "rootmode/iir_filter.h"

#include <cassert>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "core/checked_file.h"
#include "core/messages.h"
#include "core/names.h"
#include "core/records.h"
#include "core/run_info.h"
#include "rootmode/polynomial_roots.h"

// Roots of the stability polynomial z^(nb-1) + b1 z^(nb-2) + ... + b(nb-1) (the leading 1 stands
// for b0) into zr, zi (MAXAB + 1 entries each). Returns rpoly's fail value; *nroot is the number
// of roots found. Needs root.nb >= 1.
static int iir_roots(double *zr, double *zi, int *nroot) {
  const int nb = root.nb;
  assert(nb >= 1 && nb <= MAXAB);
  double op[MAXAB + 1];
  op[0] = 1;
  for (int i = 1; i < nb; ++i) op[i] = root.b[i];
  int degree = nb - 1, fail = 0;
  rpoly(op, &degree, zr, zi, &fail);
  *nroot = degree;
  return fail;
}

// Modulus of a root in extended precision.
static inline long double iir_modulus(double re, double im) {
  const long double r = re, i = im;
  return std::sqrt(r * r + i * i);
}

void iir_stability(FILE *infp) {
  if (root.nb > 0) {
    double zr[MAXAB + 1], zi[MAXAB + 1];
    int nroot;
    const int fail = iir_roots(zr, zi, &nroot);
    if (fail == 2) {
      warning("stability unknown: the denominator coefficients span too wide a range for the root "
              "finder");
      return;
    }
    if (fail) {
      warning1("rpoly failed. ifail=%d nfound=%d", fail, nroot);
      return;
    }
    long double largest = -1;
    for (int i = 0; i < nroot; ++i) {
      const long double m = iir_modulus(zr[i], zi[i]);
      warning1("re=%20g im=%20g abs=%20g", zr[i], zi[i], (double)m);
      if (m > largest) largest = m;
    }
    if (largest >= 1) warning1("*** filter is UNSTABLE. Largest root=%g.", (double)largest);
    else warning1("filter is STABLE. Largest root=%g.", (double)largest);
  }
  if (root.cfile) write_iir_c(infp);
}

long double iir_stabpenalty() {
  if (root.nb <= 0) return 0;
  double zr[MAXAB + 1], zi[MAXAB + 1];
  int nroot;
  const int fail = iir_roots(zr, zi, &nroot);
  if (fail) {
    warning1("rpoly failed. ifail=%d nfound=%d\n", fail, nroot);
    return 5;
  }
  const long double lim = root.iirstablim;
  long double s = 0;
  for (int i = 0; i < nroot; ++i) {
    const long double m = iir_modulus(zr[i], zi[i]);
    if (m > lim) s += m - lim;
  }
  return s > 0 ? std::exp(4 * std::atan(4 * s)) : 0;
}

void iir_dcgain() {
  const int na = root.na, nb = root.nb;
  long double bsum = 1, asum = 0;
  for (int i = 1; i < nb; ++i) bsum += root.b[i];
  for (int i = 1; i < na; ++i) asum += root.a[i];
  root.a[0] = (double)((long double)root.iirdcgain_val * bsum - asum);
}

// ---- C file ---------------------------------------------------------------------------------

// "  static const double a%d = %.18e;\n" for a0 .. a(na-1) and the same for b1 .. b(nb-1).
static void iir_c_constants(FILE *fp, int na, int nb) {
  for (int i = 0; i < na; ++i) fprintf(fp, "  static const double a%d = %.18e;\n", i, root.a[i]);
  for (int i = 1; i < nb; ++i) fprintf(fp, "  static const double b%d = %.18e;\n", i, root.b[i]);
}

// One coefficient table of the PLOTONLY part: "%.18e" lines, "," between and "};" after the last.
static void iir_c_table(FILE *fp, const char *letter, const double *c, int n) {
  fprintf(fp, "static const double %s[%d]={\n", letter, n);
  for (int i = 0; i < n; ++i) fprintf(fp, "%.18e%s\n", c[i], i < n - 1 ? "," : "};");
}

// The text of a "#/*" line (after those three characters) as one closed C comment of its own
// line: its closing "*/" (blanks after it allowed) taken off, the rest made comment text.
static void iir_c_comment(FILE *fp, const char *text) {
  std::string body = text;
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
  const size_t end = body.find_last_not_of(" \t");
  if (end != std::string::npos && end >= 1 && body.compare(end - 1, 2, "*/") == 0)
    body.erase(end - 1);
  fprintf(fp, "/*%s*/\n", c_comment_text(body).c_str());
}

void write_iir_c(FILE *infp) {
  const int na = root.na, nb = root.nb;
  const char *fn = root.cfn;
  assert(fn != nullptr && infp != nullptr);
  if (na <= 0) {
    // the functions need a0: no valid C text without a numerator
    warning1("no 'a' coefficients: C code not written to '%s'", fn);
    return;
  }
  warning1("writing C code to '%s'", fn);
  cf_file out;
  if (const int err = cf_open(&out, fn, CF_OUTPUT)) fatal2("cannot open '%s': %s", fn, strerror(err));
  FILE *fp = out.fp;
  const std::string cname = c_name_of_base(circ.basename);
  const char *name = cname.c_str();
  fprintf(fp, "%s\n", cbanner.c_str());
  // the C comment lines of the input file, as the reader took its lines (a byte-order mark at its
  // start is no part of the first one)
  rewind_text(infp);
  char line[511];
  bool line_start = true;
  while (fgets(line, sizeof line, infp)) {
    const bool whole = strchr(line, '\n') != nullptr;
    if (line_start && strncmp(line, "#/*", 3) == 0) iir_c_comment(fp, line + 3);
    line_start = whole;
  }
  // the single-channel function
  fputs("\n\n/* The following is a minimal single-channel version of the filter: */\n", fp);
  fputs("\ntypedef long double IIR_DOUBLE;\n", fp);
  fputs("/* typedef double IIR_DOUBLE; */\n", fp);
  fputs("\n#ifndef PLOTONLY\n", fp);
  fprintf(fp, "double %s (double x0)\n", name);
  fputs("#else\n", fp);
  fputs("double iir (double x0)\n", fp);
  fputs("#endif\n", fp);
  fputs("{\n", fp);
  iir_c_constants(fp, na, nb);
  for (int i = 1; i < na; ++i) fprintf(fp, "  static IIR_DOUBLE x%d = 0.0;\n", i);
  for (int i = 1; i < nb; ++i) fprintf(fp, "  static IIR_DOUBLE y%d = 0.0;\n", i);
  fputs("  IIR_DOUBLE y0 = a0*x0", fp);
  for (int i = 1; i < na; ++i) fprintf(fp, " + a%d*x%d", i, i);
  for (int i = 1; i < nb; ++i) fprintf(fp, " - b%d*y%d", i, i);
  fputs(";\n", fp);
  for (int i = na - 1; i >= 1; --i) fprintf(fp, "  x%d = x%d;\n", i, i - 1);
  for (int i = nb - 1; i >= 1; --i) fprintf(fp, "  y%d = y%d;\n", i, i - 1);
  fputs("  return (double) y0;\n}\n\n", fp);
  // the multi-channel function; entry k of xname (yname) is the history of x (y) k samples ago
  std::vector<std::string> xname(na), yname(nb > 0 ? nb : 1);
  xname[0] = "x0";
  yname[0] = "y0";
  for (int k = 1; k < na; ++k) xname[k] = strformat("%s_x%d[i]", name, k);
  for (int k = 1; k < nb; ++k) yname[k] = strformat("%s_y%d[i]", name, k);
  fputs("#ifndef PLOTONLY\n", fp);
  fputs("\n/* The following is a multi-channel version of the filter */\n", fp);
  fputs("/* with a sample main() function: */\n", fp);
  fputs("/* It has several channels of internal memory. */\n", fp);
  fputs("/* One call processes only one channel. */\n", fp);
  fputs("\n/* typedef long double IIR_DOUBLE; */\n", fp);
  fputs("/* typedef double IIR_DOUBLE; */\n\n", fp);
  fputs("#define IIR_NCHAN 3\n\n", fp);
  for (int k = 1; k < na; ++k) fprintf(fp, "static IIR_DOUBLE %s_x%d[IIR_NCHAN];\n", name, k);
  for (int k = 1; k < nb; ++k) fprintf(fp, "static IIR_DOUBLE %s_y%d[IIR_NCHAN];\n", name, k);
  fprintf(fp, "\ndouble %s_mult (double x0, int i)\n{\n", name);
  iir_c_constants(fp, na, nb);
  fputs("\n  IIR_DOUBLE y0 = a0 * x0", fp);
  for (int k = 1; k < na; ++k) fprintf(fp, " + a%d * %s", k, xname[k].c_str());
  fputs("\n", fp);
  for (int k = 1; k < nb; ++k) fprintf(fp, " - b%d * %s", k, yname[k].c_str());
  fputs(";\n\n", fp);
  for (int k = na - 1; k >= 1; --k)
    fprintf(fp, "  %s = %s;\n", xname[k].c_str(), xname[k - 1].c_str());
  for (int k = nb - 1; k >= 1; --k)
    fprintf(fp, "  %s = %s;\n", yname[k].c_str(), yname[k - 1].c_str());
  fputs("  return (double) y0;\n}\n\n", fp);
  // the sample main program
  const char *const main_head[] = {
      "/* The following sample main() program reads an n-column ASCII input,\n",
      "   processes each column separately through the IIR filter and\n",
      "   writes the results as n-column ASCII output. Optionally, \n",
      "   a number of samples can be skipped at the beginning \n",
      "   (filter settling time), and/or only every m-th sample is\n",
      "   written (downsampling) */\n",
      "#define IIR_SKIP 200\n",
      "#define IIR_DOWNSAM 10\n",
      "#include <stdio.h>\n",
      "int\n",
      "main (void)\n",
      "{\n",
      "  double xr[IIR_NCHAN];\n",
      "  int i, n = 0, finish = 0;\n",
      "  while (!finish)\n",
      "    {\n",
      "      for (i = 0; i < IIR_NCHAN; i++)\n",
      "        if (scanf (\"%lg\", &(xr[i])) != 1)\n",
      "          {\n",
      "            finish = 1;\n",
      "            break;\n",
      "          }\n",
      "      if (!finish)\n",
      "        {\n",
      "          /* new complete data line was read */\n",
      "          for (i = 0; i < IIR_NCHAN; i++)\n",
      "            {\n",
  };
  for (const char *l : main_head) fputs(l, fp);
  fprintf(fp, "              xr[i] = %s_mult (xr[i], i);\n", name);
  const char *const main_tail[] = {
      "              if (n > IIR_SKIP && n % IIR_DOWNSAM == 0)\n",
      "                printf (\"%g \", xr[i]);\n",
      "            }\n",
      "          if (n > IIR_SKIP && n % IIR_DOWNSAM == 0)\n",
      "            printf (\"\\n\");\n",
      "          ++n;\n",
      "        }\n",
      "    }\n",
      "  return 0;\n",
      "}\n",
  };
  for (const char *l : main_tail) fputs(l, fp);
  // the tables for PLOTONLY
  fputs("#else\n", fp);
  fprintf(fp, "static const double fsamp=%.18e;\n", root.fsamp);
  fprintf(fp, "static const int na=%d, nb=%d;\n", na, nb);
  iir_c_table(fp, "a", root.a, na);
  if (nb != 0) iir_c_table(fp, "b", root.b, nb);
  else fputs("static const double b[1]={0.};\n", fp);
  fputs("#endif\n", fp);
  cf_commit(&out, CF_FATAL);
}
