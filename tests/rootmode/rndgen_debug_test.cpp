// Tests of the noise generator's debug listing (kex.ini key rnd_debug) on a third-order model: the
// lines, their order and number formats, and every printed value against an independent truth:
// the model's polynomials, exp(A T), the stationary covariance of the continuous state and the
// one-step covariance from SciPy (in balanced coordinates, where they are well conditioned), the
// moments against integrals of the spectrum, and the Cholesky factors against the printed
// matrices that they factor.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

// The model: a real pole, a complex pole pair and a real zero, sampled at FS.
const double FP1 = 800, FP2 = 3000, QP2 = 2.5, FZ = 5000, K = 0.5, FS = 50000;
const int N = 3, M = 1, N2 = N * (N + 1) / 2;

const char *MODEL = "pole 800\npole 3k 2.5\nzero 5k\nfactor 0.5\nfreq log 10 100k 10\nrndgen 50k\n";

// One expected line: literal text with number fields "<conv>" (a printf conversion without its
// '%': ".17g", "10.6g", ".1e", "d", ...), and the name under which its numbers are collected.
// The text "*pool*" stands for any number of "new pool" lines, blocks 1, 2, ... of 20, 40, ...
struct ExpectedLine {
  std::string tag;
  std::string text;
};

// Numbers of a listing by tag, in the order printed.
using Numbers = std::map<std::string, std::vector<double>>;

// Significant digits of a printed number (its mantissa without sign and leading zeros).
int significant_digits(const std::string &token) {
  int digits = 0;
  bool lead = true;
  for (char ch : token.substr(0, token.find('e')))
    if (ch >= '0' && ch <= '9' && !(lead && ch == '0')) {
      lead = false;
      digits++;
    }
  return digits;
}

// Precision of a %g conversion ("8g" has the default 6); -1 for other conversions.
int g_precision(const std::string &conv) {
  if (conv.back() != 'g') return -1;
  const size_t dot = conv.find('.');
  return dot == std::string::npos ? 6 : std::atoi(conv.c_str() + dot + 1);
}

// Checks that token is what printf's conversion conv gives for its own value (a fixed point of
// the format: width, style, digits). %g drops trailing zeros, so a shorter number passes too: the
// precision itself is checked on a whole field by the longest of its numbers (run_listing).
// ".30g" lies beyond long double: there only the digit count is checked. Returns "" or why not.
std::string check_format(const std::string &conv, const std::string &token) {
  if (g_precision(conv) >= 0 && significant_digits(token) > g_precision(conv))
    return "'" + token + "' has more digits than %" + conv;
  if (conv == ".30g") return "";
  char buf[128];
  if (conv.back() == 'd') {
    snprintf(buf, sizeof buf, (std::string("%") + conv).c_str(), std::atoi(token.c_str()));
  } else {
    std::string f("%");
    f += conv.substr(0, conv.size() - 1);
    f += 'L';
    f += conv.back();
    snprintf(buf, sizeof buf, f.c_str(), std::strtold(token.c_str(), nullptr));
  }
  if (token != buf) return "'" + token + "' is not in the form %" + conv + " ('" + buf + "')";
  return "";
}

// Most significant digits of the %g numbers of one field ("tag %conv"), for the precision check.
using FieldDigits = std::map<std::string, int>;

// Matches one line against an expected line; appends its numbers to num[tag] and notes their
// digits in dig. Returns "" or the first difference.
std::string match_line(const std::string &line, const ExpectedLine &e, Numbers &num,
                       FieldDigits &dig) {
  size_t p = 0;
  const std::string &t = e.text;
  for (size_t k = 0; k < t.size();) {
    if (t[k] != '<') {
      if (p >= line.size() || line[p] != t[k])
        return "text differs at column " + std::to_string(p) + ": '" + line + "' vs '" + t + "'";
      p++, k++;
      continue;
    }
    const size_t close = t.find('>', k);
    const std::string conv = t.substr(k + 1, close - k - 1);
    k = close + 1;
    const size_t start = p;
    while (p < line.size() && line[p] == ' ') p++;
    while (p < line.size() && std::string("0123456789.e+-").find(line[p]) != std::string::npos) p++;
    const std::string token = line.substr(start, p - start);
    if (token.empty()) return "no number at column " + std::to_string(start) + " of '" + line + "'";
    const std::string why = check_format(conv, token);
    if (!why.empty()) return why + " in '" + line + "'";
    num[e.tag].push_back(std::strtod(token.c_str(), nullptr));
    if (g_precision(conv) >= 0) {
      int &d = dig[e.tag + " %" + conv];
      d = std::max(d, significant_digits(token));
    }
  }
  if (p != line.size()) return "extra text in '" + line + "'";
  return "";
}

// Lines of n x n matrices in the listing's forms.
void add_braces(std::vector<ExpectedLine> &x, const std::string &tag, const std::string &conv,
                const std::string &first) {
  for (int i = 0; i < N; i++) {
    std::string s = i == 0 ? first : "";
    s += "{";
    for (int j = 0; j < N; j++) s += "<" + conv + ">" + (j < N - 1 ? ", " : "} ");
    s += i < N - 1 ? "," : "}";
    x.push_back({tag, s});
  }
}
void add_table(std::vector<ExpectedLine> &x, const std::string &tag) {
  for (int i = 0; i < N; i++) {
    std::string s;
    for (int j = 0; j < N; j++) s += std::string("<.1e>") + (j < N - 1 ? "& " : "\\\\ ");
    x.push_back({tag, s});
  }
}
// A transition matrix in both forms, each after a blank line and its heading.
void add_braces_and_table(std::vector<ExpectedLine> &x, const std::string &heading,
                          const std::string &tag, const std::string &conv) {
  x.push_back({"", ""});
  x.push_back({"", heading});
  add_braces(x, tag, conv, " { ");
  x.push_back({"", ""});
  x.push_back({"", heading});
  add_table(x, tag + "tab");
}
void add_packed(std::vector<ExpectedLine> &x, const std::string &tag) {
  for (int i = 0; i < N; i++) {
    std::string s = i == 0 ? "{{ " : "{ ";
    for (int j = 0; j < N; j++) s += std::string("<.13g> ") + (j < N - 1 ? "," : "}");
    s += i < N - 1 ? "," : "}";
    x.push_back({tag, s});
  }
}

// The whole listing of a third-order design with one zero, as it must appear.
std::vector<ExpectedLine> expected_listing(bool normalize1, bool normalize2) {
  std::vector<ExpectedLine> x;
  x.push_back({"", "n=3 n2=6"});
  for (int i = 0; i <= N; i++) x.push_back({"b", "b[" + std::to_string(i) + "]=<.30g> "});
  x.push_back({"", ""});
  for (int i = 0; i <= M; i++) x.push_back({"a", "a[" + std::to_string(i) + "]=<.30g> "});
  x.push_back({"", ""});
  x.push_back({"", ""});
  x.push_back({"", "Matrix A:"});
  add_braces(x, "A", ".17g", " { ");
  x.push_back({"iter", "rnd_Matrixexp converged after <d> iterations"});
  x.push_back({"time", "matrixexp <.6f> seconds"});
  add_braces_and_table(x, "Matrix A exp:", "E", ".17g");
  if (normalize1)
    for (int i = 0; i < N; i++) x.push_back({"yscal", "yscal[" + std::to_string(i) + "] = <g>"});
  add_braces_and_table(x, "Matrix A exp rescaled:", "Er", "10.6g");
  x.push_back({"", ""});
  x.push_back({"", "Matrix 1:"});
  for (int i = 0; i < N; i++) x.push_back({"M1", "<8g> <8g> <8g>  = <8g>"});
  for (int k = 0; k < N; k++) x.push_back({"m", std::string("m") + std::to_string(k) + " = <g>"});
  x.push_back({"", ""});
  x.push_back({"", "chmat1="});
  add_packed(x, "chmat1");
  x.push_back({"", ""});
  x.push_back({"", "chol decomp 1:"});
  add_packed(x, "chol1");
  x.push_back({"", "*pool*"});
  x.push_back({"time", "new_mat_d <.6f> seconds"});
  for (int i = 0; i < N; i++)
    for (int j = 0; j <= i; j++)
      x.push_back({"sol2", "i=" + std::to_string(i) + " j=" + std::to_string(j) + " sol2[" +
                               std::to_string(i * (i + 1) / 2 + j) + "] = <g>"});
  x.push_back({"", ""});
  x.push_back({"", "chol decomp 2:"});
  for (int i = 0; i < N; i++) {
    std::string s;
    for (int j = 0; j <= i; j++) s += "<8g> ";
    x.push_back({"chol2", s});
  }
  if (normalize2) {
    x.push_back({"geo", "chsol geom. mean = <g> (4 values)"});
    x.push_back({"geo", "chsol2 geom. mean = <g> (6 values)"});
    x.push_back({"geo", "1/b geom. mean = <g> (2 values)"});
    x.push_back({"minmax", "min=<g> max=<g> shift=<g>"});
    x.push_back({"global", "y global scaling factor = <g>"});
  }
  return x;
}

// A run's listing: its numbers by tag, and what differs from the expected lines ("" when none).
struct Listing {
  kt::RunResult run;
  Numbers num;
  std::string problem;
};

// Runs kex on the model with the fixture's kex.ini and matches standard output, from its "n="
// line on, against the expected listing.
Listing run_listing(const std::string &fixture, bool normalize1, bool normalize2) {
  kt::TempDir dir;
  kt::write_file(dir.file("t.kex"), MODEL);
  Listing l;
  l.run = kt::run_kex({"-s", "1", "t.kex"}, dir.path(),
                      {{"TAVO_DIR", kt::test_path("rootmode/fixtures/rndgen_debug/" + fixture)}});
  const std::vector<std::string> lines = kt::split_lines(l.run.out);
  size_t li = 0;
  while (li < lines.size() && lines[li].rfind("n=", 0) != 0) li++;
  FieldDigits dig;
  for (const ExpectedLine &e : expected_listing(normalize1, normalize2)) {
    if (e.text == "*pool*") {
      for (int block = 1, size = 20;
           li < lines.size() && lines[li].rfind("new pool", 0) == 0; block++, size *= 2, li++)
        if (lines[li] != "new pool #" + std::to_string(block) + ": " + std::to_string(size))
          return l.problem = "unexpected '" + lines[li] + "'", l;
      continue;
    }
    if (li >= lines.size()) return l.problem = "listing ends before '" + e.text + "'", l;
    const std::string why = match_line(lines[li++], e, l.num, dig);
    if (!why.empty()) return l.problem = "line " + std::to_string(li) + ": " + why, l;
  }
  for (const auto &[field, digits] : dig)
    if (digits != g_precision(field.substr(field.find('%') + 1)))
      return l.problem = field + ": at most " + std::to_string(digits) + " digits", l;
  return l;
}

// The truth from SciPy: the monic denominator b and the normalised numerator a; exp(A T) with A
// the companion matrix of b; the stationary covariance P (A P + P A^T + e e^T = 0, e the last unit
// vector); the one-step covariance Q = P - E P E^T; the Cholesky factors of P and Q. A, P and Q
// are worked in the coordinates z = D^-1 x, D = diag(w0^i), w0 = b0^(1/n), where all entries are
// of one size. P's entries with i + j odd are exactly 0: E[x^(i) x^(j)] vanishes for a
// stationary process when i + j is odd. Apart from these, by quadrature over f = F tan(theta):
// the moments m_k = E[(x^(k))^2] = (1/pi) * integral over w >= 0 of w^(2k) / |b(jw)|^2, and the
// integral over f >= 0 of |H(f)|^2, H the model without the design's scaling.
Numbers scipy_truth() {
  std::ostringstream py;
  py.precision(17);
  py << "import numpy as np\n"
        "from scipy.linalg import expm, solve_continuous_lyapunov\n"
        "P_ = np.polynomial.polynomial\n"
        "c = lambda f: 0.15915494309189535 / f\n"
     << "fp1, fp2, qp2, fz, k, fs = " << FP1 << ", " << FP2 << ", " << QP2 << ", " << FZ << ", "
     << K << ", " << FS << "\n"
     << "dt = 1.0 / fs\n"
        "den = P_.polymul([1, c(fp1)], [1, c(fp2) / qp2, c(fp2) ** 2])\n"
        "n = len(den) - 1\n"
        "b = den / den[n]\n"
        "a = k * np.array([1, c(fz)]) / (den[n] * np.sqrt(2))\n"
        "A = np.zeros((n, n))\n"
        "for i in range(n - 1): A[i, i + 1] = dt\n"
        "A[n - 1, :] = -dt * b[:n]\n"
        "d = (b[0] ** (1.0 / n)) ** np.arange(n)\n"
        "B = np.diag(1 / d) @ (A / dt) @ np.diag(d)\n"
        "Ez = expm(B * dt)\n"
        "g = np.zeros(n); g[n - 1] = 1 / d[n - 1]\n"
        "Pz = solve_continuous_lyapunov(B, -np.outer(g, g))\n"
        "Qz = Pz - Ez @ Pz @ Ez.T\n"
        "E = np.diag(d) @ Ez @ np.diag(1 / d)\n"
        "P = np.diag(d) @ Pz @ np.diag(d)\n"
        "Q = np.diag(d) @ Qz @ np.diag(d)\n"
        "for i in range(n):\n"
        "  for j in range(n):\n"
        "    if (i + j) % 2: P[i, j] = 0\n"
        "def out(name, v): print(name, ' '.join(repr(float(x)) for x in np.ravel(v)))\n"
        "out('b', b); out('a', a); out('A', A); out('E', E); out('P', P); out('Q', Q)\n"
        "out('L1', np.linalg.cholesky(P)); out('L2', np.linalg.cholesky(Q))\n"
        "from scipy.integrate import quad\n"
        "def onto_inf(fn, F):\n"
        "  return quad(lambda t: fn(F * np.tan(t)) * F / np.cos(t) ** 2, 0, np.pi / 2,\n"
        "              epsabs=0, epsrel=1e-12, limit=200)[0]\n"
        "bj = lambda w: P_.polyval(1j * w, b)\n"
        "out('mom', [onto_inf(lambda w: w ** (2 * j) / abs(bj(w)) ** 2, d[1]) / np.pi\n"
        "            for j in range(n)])\n"
        "s_ = lambda f: 2j * np.pi * f\n"
        "H = lambda f: k * P_.polyval(s_(f), [1, c(fz)]) / P_.polyval(s_(f), den)\n"
        "out('spectrum', [onto_inf(lambda f: abs(H(f)) ** 2, 2000.0)])\n";
  kt::TempDir dir;
  const kt::RunResult r =
      kt::run_program("/usr/bin/python3", {"python3", "-c", py.str()}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  Numbers t;
  for (const std::string &line : kt::split_lines(r.out)) {
    std::istringstream in(line);
    std::string name;
    in >> name;
    double v;
    while (in >> v) t[name].push_back(v);
  }
  return t;
}

// The state scaling of the design from a transition matrix: yscal_i = exp of 1/(2n) times the sum
// over j != i of (ln|E_ij| - ln|E_ji|).
std::vector<double> state_scaling(const std::vector<double> &E) {
  std::vector<double> y(N);
  for (int i = 0; i < N; i++) {
    double s = 0;
    for (int j = 0; j < N; j++)
      if (j != i) s += std::log(std::fabs(E[i * N + j])) - std::log(std::fabs(E[j * N + i]));
    y[i] = std::exp(s / (2.0 * N));
  }
  return y;
}

// Half a unit in the last place of a token printed with %.1e.
double half_unit_e1(double v) {
  if (v == 0) return 0.05;
  char buf[32];
  snprintf(buf, sizeof buf, "%.1e", v);
  return 0.05 * std::pow(10.0, std::atoi(std::strchr(buf, 'e') + 1));
}

// Full symmetric matrix from a lower factor given as a full row-major matrix: L L^T.
std::vector<double> gram_full(const std::vector<double> &L) {
  std::vector<double> S(N * N, 0.0);
  for (int i = 0; i < N; i++)
    for (int j = 0; j < N; j++)
      for (int k = 0; k < N; k++) S[i * N + j] += L[i * N + k] * L[j * N + k];
  return S;
}

class RndgenDebug : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    truth = new Numbers(scipy_truth());
    scaled_run = new Listing(run_listing("scaled", true, true));
    plain_run = new Listing(run_listing("plain", false, false));
    scaled = &scaled_run->num;
    plain = &plain_run->num;
  }
  static void TearDownTestSuite() {
    delete truth;
    delete scaled_run;
    delete plain_run;
  }
  static Numbers *truth;
  static Listing *scaled_run, *plain_run;
  static const Numbers *scaled, *plain;  // the numbers of the two runs
};
Numbers *RndgenDebug::truth;
Listing *RndgenDebug::scaled_run, *RndgenDebug::plain_run;
const Numbers *RndgenDebug::scaled, *RndgenDebug::plain;

TEST_F(RndgenDebug, ListingsHaveEveryLineInOrderAndForm) {
  // Both rescalings on: the yscal lines and the global-scaling lines are there; both off: neither.
  for (const Listing *l : {scaled_run, plain_run}) {
    SCOPED_TRACE(l == scaled_run ? "scaled" : "plain");
    EXPECT_EQ(l->run.status, 0) << l->run.err;
    EXPECT_EQ(l->problem, "") << l->run.out;
  }
}

TEST_F(RndgenDebug, PolynomialsCompanionMatrixAndTransitionMatchScipy) {
  const Numbers &t = *truth;
  ASSERT_EQ(t.at("E").size(), (size_t)(N * N));
  const std::vector<double> ys = state_scaling(t.at("E"));
  const struct {
    const char *name;
    const Numbers *listing;
    std::vector<double> yscal;  // the state scaling the listing must show, ones when off
  } cases[] = {{"scaled", scaled, ys}, {"plain", plain, std::vector<double>(N, 1.0)}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const Numbers &l = *c.listing;
    ASSERT_EQ(l.at("b").size(), (size_t)(N + 1));
    ASSERT_EQ(l.at("a").size(), (size_t)(M + 1));
    for (int i = 0; i <= N; i++) EXPECT_NEAR(l.at("b")[i], t.at("b")[i], 1e-14 * t.at("b")[i]) << i;
    for (int i = 0; i <= M; i++) EXPECT_NEAR(l.at("a")[i], t.at("a")[i], 1e-14 * t.at("a")[i]) << i;
    for (const char *tag : {"A", "E", "Etab", "Er", "Ertab"})
      ASSERT_EQ(l.at(tag).size(), (size_t)(N * N)) << tag;
    if (c.listing == scaled) {
      ASSERT_EQ(l.at("yscal").size(), (size_t)N);
      for (int i = 0; i < N; i++) EXPECT_NEAR(l.at("yscal")[i], c.yscal[i], 1e-5 * c.yscal[i]) << i;
    }
    // The scale of entry (i, j) in the original coordinates: w0^(i - j) (see scipy_truth).
    const double w0 = std::cbrt(t.at("b")[0]);
    for (int i = 0; i < N; i++)
      for (int j = 0; j < N; j++) {
        SCOPED_TRACE(std::to_string(i) + "," + std::to_string(j));
        const int ij = i * N + j;
        const double e = t.at("E")[ij], scale = std::pow(w0, i - j);
        EXPECT_NEAR(l.at("A")[ij], t.at("A")[ij], 1e-15 * std::fabs(t.at("A")[ij]));
        EXPECT_NEAR(l.at("E")[ij], e, 1e-12 * scale);
        EXPECT_NEAR(l.at("Etab")[ij], e, half_unit_e1(l.at("Etab")[ij]) * (1 + 1e-9));
        const double er = e * c.yscal[j] / c.yscal[i];
        const double er_scale = scale * c.yscal[j] / c.yscal[i];
        EXPECT_NEAR(l.at("Er")[ij], er, 5.5e-6 * std::fabs(er) + 1e-12 * er_scale);
        EXPECT_NEAR(l.at("Ertab")[ij], er, half_unit_e1(l.at("Ertab")[ij]) * (1 + 1e-9));
      }
  }
}

TEST_F(RndgenDebug, MomentsSolveMatrix1AndGiveTheIntegralOfTheSpectrum) {
  const Numbers &l = *scaled;
  const std::vector<double> &mom = truth->at("mom");
  ASSERT_EQ(mom.size(), (size_t)N);
  ASSERT_EQ(l.at("m").size(), (size_t)N);
  for (int k = 0; k < N; k++) {
    EXPECT_NEAR(l.at("m")[k], mom[k], 1e-5 * mom[k]) << k;
    EXPECT_NEAR(mom[k], truth->at("P")[k * N + k], 1e-8 * mom[k]) << k;
  }
  // Matrix 1 and its right-hand side (0, ..., 0, 1/2) are satisfied by the true moments.
  const std::vector<double> &m1 = l.at("M1");
  ASSERT_EQ(m1.size(), (size_t)(N * (N + 1)));
  for (int r = 0; r < N; r++) {
    double s = 0, mag = 0;
    for (int c = 0; c < N; c++) {
      s += m1[r * (N + 1) + c] * mom[c];
      mag += std::fabs(m1[r * (N + 1) + c] * mom[c]);
    }
    EXPECT_EQ(m1[r * (N + 1) + N], r == N - 1 ? 0.5 : 0.0) << r;
    EXPECT_NEAR(s, m1[r * (N + 1) + N], 1e-5 * mag) << r;
  }
  // Output variance from the printed numerator and covariance: a^T chmat1 a = integral of |H|^2.
  const double want = truth->at("spectrum")[0];
  const std::vector<double> &a = l.at("a"), &P = l.at("chmat1");
  double var = 0;
  for (int i = 0; i <= M; i++)
    for (int j = 0; j <= M; j++) var += a[i] * P[i * N + j] * a[j];
  EXPECT_NEAR(var, want, 1e-8 * want);
}

// Full n x n matrix from a packed lower triangle; symmetric or zero above the diagonal.
std::vector<double> unpack(const std::vector<double> &packed, bool symmetric) {
  std::vector<double> F(N * N, 0.0);
  for (int i = 0; i < N; i++)
    for (int j = 0; j <= i; j++) {
      F[i * N + j] = packed[i * (i + 1) / 2 + j];
      if (symmetric) F[j * N + i] = F[i * N + j];
    }
  return F;
}

TEST_F(RndgenDebug, CovariancesAndTheirCholeskyFactors) {
  const Numbers &l = *scaled;
  ASSERT_EQ(l.at("chmat1").size(), (size_t)(N * N));
  ASSERT_EQ(l.at("chol1").size(), (size_t)(N * N));
  ASSERT_EQ(l.at("sol2").size(), (size_t)N2);
  ASSERT_EQ(l.at("chol2").size(), (size_t)N2);
  // Entries with i + j odd of the stationary covariance and of its factor are exactly zero.
  for (int i = 0; i < N; i++)
    for (int j = 0; j < N; j++)
      if ((i + j) % 2) {
        EXPECT_EQ(l.at("chmat1")[i * N + j], 0.0) << i << "," << j;
        EXPECT_EQ(l.at("chol1")[i * N + j], 0.0) << i << "," << j;
      }
  // The printed matrix against the truth (relative, plus a part of sqrt(S_ii S_jj)); the printed
  // factor lower-triangular, reproducing the printed matrix, and equal to NumPy's factor of the
  // truth. chmat1 and its factor carry 13 digits, sol2 and its factor 6.
  const struct {
    const char *name;
    std::vector<double> S, L, truth_S, truth_L;  // full n x n, row-major
    double rel, part, ll, l;                     // tolerances
  } cases[] = {
      {"chmat1", l.at("chmat1"), l.at("chol1"), truth->at("P"), truth->at("L1"), 0, 1e-11, 1e-11,
       1e-11},
      {"sol2", unpack(l.at("sol2"), true), unpack(l.at("chol2"), false), truth->at("Q"),
       truth->at("L2"), 5.5e-6, 1e-12, 2e-5, 1e-5},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<double> ll = gram_full(c.L);
    for (int i = 0; i < N; i++)
      for (int j = 0; j < N; j++) {
        SCOPED_TRACE(std::to_string(i) + "," + std::to_string(j));
        const int ij = i * N + j;
        const double sc = std::sqrt(c.truth_S[i * N + i] * c.truth_S[j * N + j]);
        EXPECT_NEAR(c.S[ij], c.truth_S[ij], c.rel * std::fabs(c.truth_S[ij]) + c.part * sc);
        if (j > i) {
          EXPECT_EQ(c.L[ij], 0.0);
        }
        EXPECT_NEAR(ll[ij], c.S[ij], c.ll * sc);
        EXPECT_NEAR(c.L[ij], c.truth_L[ij], c.l * std::sqrt(c.truth_S[i * N + i]));
      }
  }
}

TEST_F(RndgenDebug, GlobalScalingLinesFollowFromTheRescaledFactors) {
  const Numbers &t = *truth;
  const std::vector<double> ys = state_scaling(t.at("E"));
  // Geometric means of the rescaled factors (rows divided by yscal_i; the initial factor over its
  // non-zero entries, those with i + j even) and of the reciprocal rescaled weights.
  double g1 = 0, g2 = 0, g3 = 0;
  int n1 = 0;
  for (int i = 0; i < N; i++)
    for (int j = 0; j <= i; j++) {
      if ((i + j) % 2 == 0) {
        g1 += std::log(std::fabs(t.at("L1")[i * N + j] / ys[i]));
        n1++;
      }
      g2 += std::log(std::fabs(t.at("L2")[i * N + j] / ys[i]));
    }
  g1 /= n1;
  g2 /= N2;
  for (int i = 0; i <= M; i++) g3 -= std::log(std::fabs(t.at("a")[i] * ys[i]));
  g3 /= M + 1;
  const double lo = std::min({g1, g2, g3}), hi = std::max({g1, g2, g3}), shift = (lo + hi) / 2;
  const std::vector<double> geo = {std::exp(g1), std::exp(g2), std::exp(g3)};
  const std::vector<double> minmax = {std::exp(lo), std::exp(hi), std::exp(shift)};
  const Numbers &l = *scaled;
  ASSERT_EQ(l.at("geo").size(), 3u);
  ASSERT_EQ(l.at("minmax").size(), 3u);
  for (int i = 0; i < 3; i++) {
    EXPECT_NEAR(l.at("geo")[i], geo[i], 1e-5 * geo[i]) << i;
    EXPECT_NEAR(l.at("minmax")[i], minmax[i], 1e-5 * minmax[i]) << i;
  }
  EXPECT_NEAR(l.at("global")[0], std::exp(shift), 1e-5 * std::exp(shift));
}

}  // namespace
