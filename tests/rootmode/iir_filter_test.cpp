// Tests of the IIR filter tools: the stability verdict of filters whose pole radii are known,
// the stability penalty, the DC-gain constraint, the iirstab/iirdcgain/cfile instructions, and
// the generated C file compiled with cc and run on an impulse against the difference equation.

#include <cmath>
#include <complex>
#include <filesystem>

#include "lang_util.h"
#include "rootmode/iir_filter.h"
#include "rootmode/pole_zero_model.h"
#include "core/messages.h"
#include "core/records.h"

namespace {

// "b%d %.17g" lines of the denominator with the given poles (complex ones stand for their pairs),
// b0 = 1.
std::string denominator(const std::vector<std::complex<double>> &poles) {
  std::vector<double> c{1};
  for (auto p : poles) {
    std::vector<double> f = p.imag() == 0 ? std::vector<double>{1, -p.real()}
                                          : std::vector<double>{1, -2 * p.real(), std::norm(p)};
    std::vector<double> r(c.size() + f.size() - 1, 0);
    for (size_t i = 0; i < c.size(); ++i)
      for (size_t j = 0; j < f.size(); ++j) r[i + j] += c[i] * f[j];
    c = r;
  }
  std::string text;
  for (size_t i = 0; i < c.size(); ++i) text += strformat("b%zu %.17g\n", i, c[i]);
  return text;
}

kt::RunResult run_iir(const std::string &text, kt::TempDir &dir) {
  kt::write_file(dir.file("t.kex"), text);
  return kt::run_kex({"-s", "1", "t.kex"}, dir.path(), {{"TAVO_DIR", kt::quiet_tavo_dir()}});
}

int count(const std::string &s, const std::string &what) {
  int n = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

TEST(IirStability, VerdictFollowsTheLargestPoleRadius) {
  using cd = std::complex<double>;
  const struct {
    const char *name;
    std::vector<cd> poles;
    const char *verdict;
  } cases[] = {
      {"one pole at 0.5", {cd(0.5, 0)}, "** filter is STABLE. Largest root=0.5.\n"},
      {"one pole at 2", {cd(2, 0)}, "** *** filter is UNSTABLE. Largest root=2.\n"},
      {"pole on the unit circle", {cd(1, 0)}, "** *** filter is UNSTABLE. Largest root=1.\n"},
      {"pair of radius 0.9 and a real pole", {std::polar(0.9, 0.4), cd(-0.3, 0)},
       "** filter is STABLE. Largest root=0.9.\n"},
      {"pairs of radius 0.95 and 1.02", {std::polar(0.95, 1.0), std::polar(1.02, 2.0)},
       "** *** filter is UNSTABLE. Largest root=1.02.\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    kt::TempDir dir;
    const kt::RunResult r =
        run_iir("iir 1k\na0 1\n" + denominator(c.poles) + "freq lin 100 500 2\n", dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(c.verdict), std::string::npos) << r.err;
    int nroot = 0;
    for (auto p : c.poles) nroot += p.imag() == 0 ? 1 : 2;
    EXPECT_EQ(count(r.err, "** re="), nroot);
    EXPECT_EQ(count(kt::read_file(dir.file("t.out")), "#** re="), nroot);
  }
  // the root line of the pole at 0.5, in its fixed widths
  kt::TempDir dir;
  const kt::RunResult r = run_iir("iir 1\na0 1\nb1 -0.5\nfreq lin 0 0.5 1\n", dir);
  EXPECT_NE(r.err.find(strformat("** re=%20g im=%20g abs=%20g\n", 0.5, 0.0, 0.5)),
            std::string::npos)
      << r.err;
}

TEST(IirStability, NoDenominatorGivesNoReportAndPoleZeroModeNone) {
  for (const char *text : {"iir 1k\na0 1\nfreq lin 0 500 2\n", "pole 1k\nfreq lin 0 500 2\n"}) {
    SCOPED_TRACE(text);
    kt::TempDir dir;
    const kt::RunResult r = run_iir(text, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("re="), std::string::npos);
    EXPECT_EQ(r.err.find("filter is"), std::string::npos);
  }
}

TEST(IirStabPenalty, ZeroInsideTheLimitAndExpAtanBeyond) {
  const struct {
    const char *name;
    const char *text;
    long double want;
  } cases[] = {
      {"no denominator", "iir 1\na0 1\n", 0},
      {"root 0.5 inside 0.995", "iir 1\nb1 -0.5\n", 0},
      {"root 1.005 beyond 0.995", "iir 1\nb1 -1.005\n", std::exp(4 * std::atan(0.04L))},
      {"two roots beyond 0.9: 0.95 and -1.1", "iirstab 0.9\niir 1\nb1 0.15\nb2 -1.045\n",
       std::exp(4 * std::atan(4 * (0.05L + 0.2L)))},
      {"far outside: close to exp(2 pi)", "iir 1\nb1 -1000\n",
       std::exp(4 * std::atan(4 * (1000 - 0.995L)))},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    lt::load(c.text);
    EXPECT_NEAR((double)iir_stabpenalty(), (double)c.want, 1e-12);
  }
  EXPECT_NEAR((double)std::exp(4 * std::atan(0.04L)), 1.1734, 1e-4);
  EXPECT_LT((double)iir_stabpenalty(), std::exp(2 * M_PI));
}

TEST(IirDcGain, SetsA0SoThatHAtZeroFrequencyIsTheGain) {
  const struct {
    const char *text;
    double gain, a0;  // a0 < -1e9: no closed form given, only H(0) is checked
  } cases[] = {
      {"iir 1\niirdcgain 2\nb1 -0.5\na1 0.25\n", 2, 0.75},
      {"iir 48k\niirdcgain\nb1 -1.2\nb2 0.5\na0 3\na1 0.1\na2 -0.3\n", 1, 0.3 + 0.2},
      {"iir 1\niirdcgain -0.5\na0 1\n", -0.5, -0.5},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    lt::load(c.text);
    ASSERT_EQ(root.iirdcgain, 1);
    iir_dcgain();
    EXPECT_NEAR(root.a[0], c.a0, 1e-15);
    root.b[0] = 1;  // as the run set-up forces it
    EXPECT_NEAR(compute_one_root(0).real(), c.gain, 1e-14);
  }
}

TEST(IirInstructions, StoreTheirValuesAndRefuseBadOnes) {
  lt::load("iirstab 0.9\niirdcgain 3\ncfile my filter.c  \n");
  EXPECT_EQ(root.iirstab, 1);
  EXPECT_EQ(root.iirstablim, 0.9);
  EXPECT_EQ(root.iirdcgain_val, 3);
  EXPECT_EQ(root.cfile, 1);
  EXPECT_STREQ(root.cfn, "my filter.c");
  lt::load("cfile\n");
  EXPECT_STREQ(root.cfn, "t.c");
  EXPECT_EQ(circ.rmode, 0);  // cfile has no mode rule
  EXPECT_NE(lt::load_err("iirstab 1 junk\n").find("** line 'iirstab 1 junk ': text 'junk' ignored."),
            std::string::npos);
  const struct {
    const char *text, *err;
  } bad[] = {
      {"iirstab\n", "input line 'iirstab ':\n expected 'iirstab limit' (e.g. iirstab 0.995)"},
      {"iirstab 0\n", "input line 'iirstab 0 ':\n limit must be between 0 and 1 "},
      {"iirstab 1.5\n", "input line 'iirstab 1.5 ':\n limit must be between 0 and 1 "},
      {"iirdcgain x\n", "line 'iirdcgain x ' expected iirdcgain factor"},
      {"r r1 1k a gnd\niirstab 0.9\n", "Instruction illegal in circuit mode"},
  };
  for (const auto &c : bad) {
    SCOPED_TRACE(c.text);
    const kt::RunResult r = lt::run_text(c.text);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
}

// ---- the C file --------------------------------------------------------------------------------

// y[n] = sum a_i x[n-i] - sum_{i>=1} b_i y[n-i] on an impulse, in long double.
std::vector<long double> impulse_response(const std::vector<double> &a,
                                          const std::vector<double> &b, int n) {
  std::vector<long double> y(n);
  for (int k = 0; k < n; ++k) {
    long double s = k < (int)a.size() ? a[k] : 0;
    for (size_t i = 1; i < b.size() && (int)i <= k; ++i) s -= b[i] * y[k - i];
    y[k] = s;
  }
  return y;
}

std::string coef_lines(char letter, const std::vector<double> &c) {
  std::string t;
  for (size_t i = 0; i < c.size(); ++i) t += strformat("%c%zu %.17g\n", letter, i, c[i]);
  return t;
}

TEST(IirCFile, CompiledFilterFollowsTheDifferenceEquation) {
  const struct {
    const char *name;
    std::vector<double> a, b;
  } cases[] = {
      {"biquad", {0.2, 0.4, 0.2}, {1, -0.5, 0.3}},
      {"na 1, nb 1", {0.75}, {1}},
      {"fourth-order denominator, three a", {0.1, -0.05, 0.02}, {1, -1.2, 0.9, -0.3, 0.05}},
      {"no denominator", {0.5, 0.25, 0.125}, {}},
  };
  const int N = 420;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    kt::TempDir dir;
    const kt::RunResult r = run_iir(
        "#/* a comment line for the C file */\niir 8k\n" + coef_lines('a', c.a) +
            coef_lines('b', c.b) + "cfile\nfreq lin 0 4k 2\n",
        dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("** writing C code to 't.c'"), std::string::npos) << r.err;
    const std::string ctext = kt::read_file(dir.file("t.c"));
    EXPECT_NE(ctext.find("\n/* a comment line for the C file */\n"), std::string::npos);
    std::vector<double> bb = c.b;
    if (!bb.empty()) bb[0] = 1;
    const std::vector<long double> want = impulse_response(c.a, bb, N);
    // single-channel function through PLOTONLY, driven by a main of the test
    kt::write_file(dir.file("drive.c"),
                   "#include <stdio.h>\ndouble iir (double x0);\nint main (void)\n{\n"
                   "  for (int n = 0; n < 420; n++) printf (\"%.17g\\n\", iir (n == 0));\n"
                   "  return 0;\n}\n");
    kt::RunResult cc = kt::run_program(
        "/bin/sh", {"sh", "-c", "cc -DPLOTONLY -o one t.c drive.c && ./one"}, dir.path());
    ASSERT_EQ(cc.status, 0) << cc.err;
    std::vector<double> got;
    for (const std::string &l : kt::split_lines(cc.out)) got.push_back(std::stod(l));
    ASSERT_EQ((int)got.size(), N);
    for (int k = 0; k < N; ++k) EXPECT_NEAR(got[k], (double)want[k], 1e-15) << k;
    // the multi-channel main: three channels, impulses in channels 0 and 2 (2 one sample later),
    // every tenth line after the first 200
    std::string input;
    for (int n = 0; n < N; ++n) input += strformat("%d 0 %d\n", n == 0, n == 1);
    kt::write_file(dir.file("in.txt"), input);
    cc = kt::run_program("/bin/sh", {"sh", "-c", "cc -o mult t.c && ./mult < in.txt"},
                         dir.path());
    ASSERT_EQ(cc.status, 0) << cc.err;
    const std::vector<std::vector<double>> rows = kt::table_rows(cc.out);
    ASSERT_EQ(rows.size(), 21u);  // n = 210, 220, ..., 410
    for (size_t i = 0; i < rows.size(); ++i) {
      const int n = 210 + 10 * (int)i;
      ASSERT_EQ(rows[i].size(), 3u);
      // "%g" keeps six digits
      EXPECT_NEAR(rows[i][0], (double)want[n], 1e-5 * std::fabs((double)want[n]) + 1e-300);
      EXPECT_EQ(rows[i][1], 0);
      EXPECT_NEAR(rows[i][2], (double)want[n - 1], 1e-5 * std::fabs((double)want[n - 1]) + 1e-300);
    }
  }
}

// A filter of 60 numerator and 60 denominator coefficients runs and its table is the transform
// of its impulse response from the difference equation. B = sum (z^-1 / 2)^k has its roots on
// the circle of radius 0.5, so 600 samples hold the response to far below the printed digits.
TEST(IirSweep, SixtyCoefficientsFollowTheDifferenceEquation) {
  std::vector<double> a(60), b(60);
  for (int i = 0; i < 60; ++i) {
    a[i] = 0.05 * std::pow(0.9, i) * std::cos(0.3 * i);
    b[i] = std::pow(0.5, i);
  }
  kt::TempDir dir;
  const kt::RunResult r =
      run_iir("iir 8k\n" + coef_lines('a', a) + coef_lines('b', b) + "tfoutput re im\nfreq lin 100 3900 38\n", dir);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<long double> h = impulse_response(a, b, 600);
  const auto rows = kt::table_rows(kt::read_file(dir.file("t.out")));
  ASSERT_EQ(rows.size(), 39u);
  for (const auto &row : rows) {
    SCOPED_TRACE(row[0]);
    std::complex<long double> want = 0;
    for (int n = 0; n < 600; ++n)
      want += h[n] * std::exp(std::complex<long double>(0, -2 * M_PI * row[0] * n / 8000.0L));
    EXPECT_NEAR(row[1], (double)want.real(), 1e-9 * std::abs(want) + 1e-15);
    EXPECT_NEAR(row[2], (double)want.imag(), 1e-9 * std::abs(want) + 1e-15);
  }
  // the listing multiplies the two lists out as polynomials of degree 59
  const std::string out = kt::read_file(dir.file("t.out"));
  EXPECT_NE(out.find("#   Product of 'pole's: denominator polynomial degree 59:\n"), std::string::npos);
  EXPECT_NE(out.find("#   Product of 'zero'es: numerator polynomial degree 59:\n"), std::string::npos);
}

// The functions are named after the input's own name, without its folder, reduced to the
// characters of a C identifier (with a note when that changes it); the file compiles.
TEST(IirCFile, NameIsReducedToACIdentifierAndTablesHoldEveryCoefficient) {
  const struct {
    const char *input, *cfile, *cname, *note;
  } cases[] = {
      {"my-filter.v2.kex", "out.c", "myfilterv2",
       "'my-filter.v2' changed to 'myfilterv2' for C function name\n"},
      {"sub/lp.kex", "sub/lp.c", "lp", nullptr},
      {"sub/lp-2.kex", "sub/lp-2.c", "lp2", "'lp-2' changed to 'lp2' for C function name\n"},
      {"2nd_order.kex", "2nd_order.c", "kex_2nd_order",
       "'2nd_order' changed to 'kex_2nd_order' for C function name\n"},
      {"int.kex", "int.c", "kex_int", "'int' changed to 'kex_int' for C function name\n"},
      {"main.kex", "main.c", "kex_main", "'main' changed to 'kex_main' for C function name\n"},
      {"123.kex", "123.c", "kex_123", "'123' changed to 'kex_123' for C function name\n"},
      {"sub/+.kex", "sub/+.c", "kex_", "'+' changed to 'kex_' for C function name\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.input);
    kt::TempDir dir;
    std::filesystem::create_directory(dir.file("sub"));
    const bool named = std::string(c.cfile) == "out.c";
    kt::write_file(dir.file(c.input), std::string("iir 1k\na0 0.5\nb1 -0.25\ncfile") +
                                          (named ? " out.c" : "") + "\nfreq lin 0 500 2\n");
    const kt::RunResult r =
        kt::run_kex({"-s", "1", c.input}, dir.path(), {{"TAVO_DIR", kt::quiet_tavo_dir()}});
    ASSERT_EQ(r.status, 0) << r.err;
    if (c.note)
      EXPECT_NE(r.err.find(c.note), std::string::npos) << r.err;
    else
      EXPECT_EQ(r.err.find("for C function name"), std::string::npos) << r.err;
    const std::string text = kt::read_file(dir.file(c.cfile));
    const std::string n = c.cname;
    for (const std::string &piece :
         {"double " + n + " (double x0)\n", "double " + n + "_mult (double x0, int i)\n",
          std::string("static const int na=1, nb=2;\n"),
          std::string("static const double b[2]={\n1.000000000000000000e+00,\n"
                      "-2.500000000000000000e-01};\n"),
          std::string("  IIR_DOUBLE y0 = a0*x0 - b1*y1;\n"), "  " + n + "_y1[i] = y0;\n"})
      EXPECT_NE(text.find(piece), std::string::npos) << piece;
    // the whole file with its main, and the single-channel function alone
    const kt::RunResult cc = kt::run_program(
        "/bin/sh",
        {"sh", "-c",
         std::string("gcc -Wall -Werror -o prog '") + c.cfile + "' && gcc -Wall -Werror -c " +
             "-Dmain=" + n + "_demo -o f.o '" + c.cfile + "'"},
        dir.path());
    EXPECT_EQ(cc.status, 0) << cc.err;
  }
}

// The input's "#/*" lines go into the C file as comments, the first line too when a byte-order
// mark stands before it.
TEST(IirCFile, CommentLinesOfTheInputAreCopiedAlsoAfterAByteOrderMark) {
  for (const std::string mark : {"", "\xEF\xBB\xBF"}) {
    SCOPED_TRACE(mark.empty() ? "without a mark" : "with a mark");
    kt::TempDir dir;
    kt::write_file(dir.file("t.kex"), mark + "#/* first note */\niir 1k\na0 0.5\nb1 -0.25\n"
                                             "#/* second note */\ncfile\nfreq lin 0 500 2\n");
    const kt::RunResult r =
        kt::run_kex({"-s", "1", "t.kex"}, dir.path(), {{"TAVO_DIR", kt::quiet_tavo_dir()}});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string text = kt::read_file(dir.file("t.c"));
    EXPECT_NE(text.find("\n/* first note */\n/* second note */\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("\xEF\xBB\xBF"), std::string::npos);
  }
}

// Text of the input that reaches the C file stays comment text: a "#/*" line that ends its
// comment and defines a constructor, and folders of the input whose names do so in the banner.
// The file compiles without a warning with its main, which runs nothing of that text and holds
// no symbol of it.
TEST(IirCFile, InputTextNeverBecomesCode) {
  const std::string inject =
      "*/ __attribute__((constructor)) static void kexinj (void) "
      "{ __builtin_puts (\"INJECTED\"); } /*";
  const struct {
    const char *folder, *input, *cfile;
    std::string first;
  } cases[] = {
      {"", "t.kex", "t.c", "#/* note " + inject + " */\n"},
      {"", "t.kex", "t.c", "#/* " + inject + "\n"},
      {"", "t.kex", "t.c", "#/* a *\\\n#/* int kexinj; */\n"},
      {"a*/ int kexinj; ", "a*/ int kexinj; /*t.kex", "a*/ int kexinj; /*t.c", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.input + (": " + c.first));
    kt::TempDir dir;
    if (*c.folder) std::filesystem::create_directories(dir.file(c.folder));
    kt::write_file(dir.file(c.input),
                   c.first + "iir 1k\na0 0.5\nb1 -0.25\ncfile\nfreq lin 0 500 2\n");
    const kt::RunResult r =
        kt::run_kex({"-s", "1", c.input}, dir.path(), {{"TAVO_DIR", kt::quiet_tavo_dir()}});
    EXPECT_EQ(r.status, 0) << r.err;
    kt::write_file(dir.file("empty.txt"), "");
    const kt::RunResult cc = kt::run_program(
        "/bin/sh",
        {"sh", "-c",
         std::string("gcc -Wall -Wextra -Werror -o prog '") + c.cfile +
             "' && ./prog < empty.txt && nm prog"},
        dir.path());
    EXPECT_EQ(cc.status, 0) << cc.err << kt::read_file(dir.file(c.cfile));
    EXPECT_EQ(cc.out.find("INJECTED"), std::string::npos) << cc.out;
    EXPECT_EQ(cc.out.find("kexinj"), std::string::npos) << cc.out;
  }
}

}  // namespace
