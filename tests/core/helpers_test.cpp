// Messages, numbers with SI suffixes, value formatting, the string pool and the random-number
// generator, each checked against values worked out by hand or computed another way here.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <sstream>
#include <string>

#include "core/messages.h"
#include "core/settings.h"
#include "test_util.h"
#include "core/numbers.h"
#include "core/string_pool.h"
#include "core/random.h"
#include "core/plot_command.h"
#include "core/names.h"
#include "core/records.h"
#include "core/workers.h"

namespace {

// Settings at their defaults, --exp off, no output file.
class Aux : public ::testing::Test {
protected:
  // Each test starts from the default settings, with numbers in their SI-prefix form and no output
  // file, so messages reach only standard error unless a test opens a file itself.
  void SetUp() override {
    init_defaults();
    circ.exp = 0;
    outfp = nullptr;
  }
  // Tests switch circ.exp on and point outfp at files they later close, so both are reset again
  // here and cannot reach the next test.
  void TearDown() override {
    circ.exp = 0;
    outfp = nullptr;
  }
};

// The tests read back a file they have just written, where the position is at its end, so it is
// rewound first and then read one byte at a time up to EOF.
std::string read_all(FILE *fp) {
  rewind(fp);
  std::string s;
  int c;
  while ((c = fgetc(fp)) != EOF) s += (char)c;
  return s;
}

// ---- atod / atod2 -----------------------------------------------------------------------------

TEST_F(Aux, AtodReadsNumbersWithSuffixes) {
  // ret is atod's return value, 0 when a number was read and 1 when none could be; value is what
  // it stores, 0 on failure.
  struct Case {
    const char *text;
    int ret;
    double value;
    const char *warn;  // expected standard error, "" for none
  } cases[] = {
      {"4.7k", 0, 4700, ""},
      {"10u", 0, 1e-5, ""},
      {"1M", 0, 1e6, ""},
      {"1m", 0, 1e-3, ""},
      {"2.2n # comment", 0, 2.2e-9, ""},
      {"100f", 0, 1e-13, ""},
      {"3p", 0, 3e-12, ""},
      {"2G", 0, 2e9, ""},
      {"  -5e-3m \t\n", 0, -5e-6, ""},
      {"1e3k", 0, 1e6, ""},
      // text after the number warns with the value taken; SPICE's upper-case prefixes are none
      {"5x", 0, 5, "** In number '5x': Don't know how to handle 'x', read as 5\n"},
      {"4k7", 0, 4000, "** In number '4k7': Don't know how to handle '7', read as 4000\n"},
      {"1K", 0, 1, "** In number '1K': Don't know how to handle 'K', read as 1\n"},
      {"100N", 0, 100, "** In number '100N': Don't know how to handle 'N', read as 100\n"},
      {"2.2U", 0, 2.2, "** In number '2.2U': Don't know how to handle 'U', read as 2.2\n"},
      {"47P", 0, 47, "** In number '47P': Don't know how to handle 'P', read as 47\n"},
      {"1meg", 0, 1e-3, "** In number '1meg': Don't know how to handle 'eg', read as 0.001\n"},
      {"4.7nF", 0, 4.7e-9, "** In number '4.7nF': Don't know how to handle 'F', read as 4.7e-09\n"},
      {"1.23456789012kOhm", 0, 1234.56789012,
       "** In number '1.23456789012kOhm': Don't know how to handle 'Ohm', read as 1234.56789\n"},
      {"abc", 1, 0, "** atod: couldn't read number from 'abc' (in 'ctx')\n"},
      {"nan", 1, 0, "** atod: couldn't read number from 'nan' (in 'ctx')\n"},
      {"inf", 1, 0, "** atod: couldn't read number from 'inf' (in 'ctx')\n"},
      {"1e999", 1, 0, "** atod: couldn't read number from '1e999' (in 'ctx')\n"},
      // finite as written, beyond the range of a double once the suffix applies
      {"1e308k", 1, 0, "** atod: couldn't read number from '1e308k' (in 'ctx')\n"},
      {"0x10", 1, 0, "** atod: couldn't read number from '0x10' (in 'ctx')\n"},
      {"-0X1p3", 1, 0, "** atod: couldn't read number from '-0X1p3' (in 'ctx')\n"},
      {"-2e300G", 1, 0, "** atod: couldn't read number from '-2e300G' (in 'ctx')\n"},
      {"1e299G", 0, 1e308, ""},
  };
  // d starts at -1, so each case also shows that atod stored the value, 0 included. For example,
  // "4k7" reads 4 with the suffix k as 4000 and warns about the '7' it could not use.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    double d = -1;
    testing::internal::CaptureStderr();
    // Not quiet, with "ctx" as the context that the failure message names.
    int r = atod(c.text, &d, 0, "ctx");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, c.ret);
    EXPECT_DOUBLE_EQ(d, c.value);
    EXPECT_EQ(err, c.warn);
  }
}

// With quiet set, a text with no number fails silently and stores 0, but text left after a number
// still warns.
TEST_F(Aux, AtodQuietSilencesOnlyTheMissingNumber) {
  double d = 7;
  testing::internal::CaptureStderr();
  EXPECT_EQ(atod("abc", &d, 1, "ctx"), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(d, 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(atod("1a", &d, 1, "ctx"), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "** In number '1a': Don't know how to handle 'a', read as 1\n");
  EXPECT_EQ(d, 1);
}

// atod2 returns the position after the number and the blanks that follow it: in "3k 5" that is
// offset 3, so a second call reads the 5 and stops at the terminator.
TEST_F(Aux, Atod2StopsAfterNumberAndBlanks) {
  const char *text = "3k 5";
  double d = 0;
  const char *p = atod2(text, &d, "ctx");
  EXPECT_EQ(d, 3000);
  EXPECT_EQ(p, text + 3);
  p = atod2(p, &d, "ctx");
  EXPECT_EQ(d, 5);
  EXPECT_EQ(*p, '\0');
}

// Unlike atod, atod2 exits with code 1 when it cannot read a number, including one that overflows
// once its suffix applies: 1e308k is 1e311, beyond DBL_MAX.
TEST_F(Aux, Atod2WithoutNumberIsFatal) {
  double d;
  EXPECT_EXIT(atod2("x1", &d, "ctx"), testing::ExitedWithCode(1),
              "\n\\*\\*\\* Error: atod2: couldn't read number from 'x1' \\(in 'ctx'\\)\n");
  EXPECT_EXIT(atod2("1e308k 5", &d, "ctx"), testing::ExitedWithCode(1),
              "\n\\*\\*\\* Error: atod2: couldn't read number from '1e308k 5' \\(in 'ctx'\\)\n");
}

// ---- prefixes and formatters ---------------------------------------------------------------

TEST_F(Aux, SiPrefixScalesIntoItsRange) {
  // in is scaled in place to out, and prefix is the one-letter prefix that si_prefix writes.
  struct Case {
    double in, out;
    const char *prefix;
  } cases[] = {
      {4700, 4.7, "k"},      {-0.0022, -2.2, "m"}, {0, 0, ""},        {999.9, 999.9, ""},
      {1000, 1, "k"},        {1, 1, ""},           {0.5e-12, 500, "f"},
      {2.5e-10, 250, "p"},   {3e-8, 30, "n"},      {4e-5, 40, "u"},   {2e6, 2, "M"},
      {5e9, 5, "G"},         {2e12, 2000, "G"},    {1e-16, 0.1, "f"},
  };
  // pre starts as "?", so an empty expected prefix shows that it was overwritten. The ends of the
  // range stay at their prefix: 2e12 is 2000 G and 1e-16 is 0.1 f. With out equal to 0 the
  // tolerance is 0, so zero must come back exact.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.in);
    double v = c.in;
    char pre[2] = "?";
    si_prefix(&v, pre);
    EXPECT_NEAR(v, c.out, 1e-12 * std::fabs(c.out));
    EXPECT_STREQ(pre, c.prefix);
  }
  // NaN comes back unchanged, with no prefix.
  double v = NAN;
  char pre[2] = "?";
  si_prefix(&v, pre);
  EXPECT_TRUE(std::isnan(v));
  EXPECT_STREQ(pre, "");
}

// Each formatter returns a string; with circ.exp at 0 it uses an SI prefix and with 1 the plain
// number. srform gives 13 V/us either way.
TEST_F(Aux, FormattersWithAndWithoutExp) {
  struct Case {
    char *(*form)(double);
    double v;
    const char *plain, *exp;
  } cases[] = {
      {numform, 4700, "4.7000000000k", "4700"},
      {numform, -2.2e-3, "-2.2000000000m", "-0.0022"},
      {numform4, 12345, "12.35k", "1.234e+04"},
      {rform, 4700, "4.7 kOhm", "4700 Ohm"},
      {cform, 1e-7, "100 nF", "1e-07 F"},
      {fform, 1e5, "100 kHz", "100000 Hz"},
      {lform, 2.2e-6, "2.2 uH", "2.2e-06 H"},
      {uform, 0.5, "500 mV", "0.5 V"},
      {iform, 1e-3, "1 mA", "0.001 A"},
      {tform, 2e-9, "2 ns", "2e-09 s"},
      {gpmform, 1e-6, "1 uS/m", "1e-06 S/m"},
      {cpmform, 1e-10, "100 pF/m", "1e-10 F/m"},
      {rpmform, 0.1, "100 mOhm/m", "0.1 Ohm/m"},
      {rskinform, 1e-3, "1 mOhm/m/sqrt(Hz)", "0.001 Ohm/m/sqrt(Hz)"},
      {lenform, 1500, "1.5 km", "1500 m"},
      {unoiseform, 4e-9, "4 nV/sqrt(Hz)", "4e-09 V/sqrt(Hz)"},
      {inoiseform, 1e-12, "1 pA/sqrt(Hz)", "1e-12 A/sqrt(Hz)"},
      {srform, 13e6, "13 V/us", "13 V/us"},
  };
  // circ.exp is set before each call, so both forms are checked for every case.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.plain);
    circ.exp = 0;
    EXPECT_STREQ(c.form(c.v), c.plain);
    circ.exp = 1;
    EXPECT_STREQ(c.form(c.v), c.exp);
  }
  // cxform writes a negative imaginary part as "+ -2i".
  circ.exp = 0;
  EXPECT_STREQ(cxform(1.5, -2), "(1.5 + -2i)");
}

TEST_F(Aux, NumformBelowTheSmallestPrefixReadsBackExactly) {
  // below 1e-15 the exponent form, which atod reads back as the same double; from 1e-15 on the
  // prefix "f" with ten decimals
  circ.exp = 0;
  // 5e-324 is the smallest subnormal; 0.1 * 1e-15 is a product that lies just below 1e-16.
  const double tiny[] = {4.7e-26, -1.2345678901234567e-30, 3e-16, 9.87654321e-20, 5e-324, 0.1 * 1e-15};
  for (const double v : tiny) {
    SCOPED_TRACE(v);
    // No 'f' in the text means the exponent form was chosen, and atod must read it back as the
    // identical double.
    const char *t = numform(v);
    EXPECT_EQ(strchr(t, 'f'), nullptr) << t;
    double back = 0;
    EXPECT_EQ(atod(t, &back, 0, "test"), 0) << t;
    EXPECT_EQ(back, v) << t;
  }
  // From 1e-15 on, the prefix f with ten decimals; zero takes ten decimals and no prefix.
  EXPECT_STREQ(numform(1e-15), "1.0000000000f");
  EXPECT_STREQ(numform(4.7e-26), "4.7e-26");
  EXPECT_STREQ(numform(0), "0.0000000000");
}

TEST_F(Aux, FormattedValuesAreFreshPoolStrings) {
  // Equal values still give distinct pointers, so each result is a new pool copy and an earlier
  // result stays valid after later calls.
  char *a = numform(1);
  char *b = numform(1);
  EXPECT_NE(a, b);
  EXPECT_STREQ(a, b);
}

// ---- string pool ----------------------------------------------------------------------------

TEST_F(Aux, PoolCopiesLiveOnAndLongStringsGetOwnBlocks) {
  // "x" and its terminator take two bytes, so the next short copy starts two bytes later in the
  // same chunk.
  char *small1 = pool_strdup("x");
  char *small2 = pool_strdup("y");
  EXPECT_EQ(small2, small1 + 2) << "short strings share a chunk";
  std::string big(2000, 'z');
  // A 2000-byte copy is placed elsewhere; small3 still follows small2 directly.
  char *b = pool_strdup(big.c_str());
  EXPECT_EQ(std::string(b), big);
  char *small3 = pool_strdup("w");
  EXPECT_EQ(small3, small2 + 2) << "a long string leaves the current chunk as it was";
  EXPECT_STREQ(small1, "x");
  // The copy has room for 10 more characters after "ab", which the strcat fills.
  char *e = pool_strdup_extra("ab", 10);
  strcat(e, "0123456789");
  EXPECT_STREQ(e, "ab0123456789");
  // A chunk that cannot hold the next string is abandoned for a new one.
  std::string mid(900, 'm');
  // The second 900-character copy does not fit in what is left of the chunk; both copies must stay
  // intact.
  char *m1 = pool_strdup(mid.c_str());
  char *m2 = pool_strdup(mid.c_str());
  EXPECT_EQ(std::string(m1), mid);
  EXPECT_EQ(std::string(m2), mid);
}

// ---- equality -------------------------------------------------------------------------------

TEST_F(Aux, EqualityWithinEqsmall) {
  // A gap of 5e-14 counts as equal and 2e-13 does not, so the default tolerance lies between the
  // two.
  EXPECT_TRUE(eq_small(1.0, 1.0 + 5e-14));
  EXPECT_FALSE(eq_small(1.0, 1.0 + 2e-13));
  EXPECT_TRUE(ceq_small({1, 2}, {1 + 5e-14, 2 - 5e-14}));
  EXPECT_FALSE(ceq_small({1, 2}, {1, 2 + 2e-13}));
  // ceq_real compares a complex value with a real one, so the imaginary part must also be within
  // the tolerance.
  EXPECT_TRUE(ceq_real({3, 5e-14}, 3));
  EXPECT_FALSE(ceq_real({3, 2e-13}, 3));
  // The tolerance comes from in.eqsmall; at 0.5, 1 and 1.4 are equal.
  in.eqsmall = 0.5;
  EXPECT_TRUE(eq_small(1, 1.4));
}

// ---- messages -------------------------------------------------------------------------------

TEST_F(Aux, WarningGoesToStderrAndOutputFile) {
  // Each warning goes to standard error with "** " and to the output file with "#** ". warning2's
  // own trailing newline adds a blank line after the one the function writes.
  FILE *fp = tmpfile();
  outfp = fp;
  testing::internal::CaptureStderr();
  warning("abc");
  warning1("value %d", 42);
  warning2("%s and %s\n", "x", "y");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "** abc\n** value 42\n** x and y\n\n");
  EXPECT_EQ(read_all(fp), "#** abc\n#** value 42\n#** x and y\n\n");
  // Without an output file, only standard error gets the message.
  outfp = nullptr;
  testing::internal::CaptureStderr();
  warning("no file open");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "** no file open\n");
  fclose(fp);
}

// A 2000-character argument comes out as its first 511 characters, between the prefix and the
// newline.
TEST_F(Aux, LongMessagesAreCutAt511Characters) {
  std::string arg(2000, 'q');
  testing::internal::CaptureStderr();
  warning1("%s", arg.c_str());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "** " + std::string(511, 'q') + "\n");
}

TEST_F(Aux, FatalWritesErrorAndExitsWithOne) {
  // The anchors ^ and $ require the whole of standard error to be a newline, "*** Error: ", the
  // message and a newline.
  EXPECT_EXIT(fatal("abc"), testing::ExitedWithCode(1), "^\n\\*\\*\\* Error: abc\n$");
  EXPECT_EXIT(fatal3("%s-%d-%s", "a", 2, "c"), testing::ExitedWithCode(1), "Error: a-2-c\n$");
}

TEST_F(Aux, FatalKeepsWhatTheOutputFileHolds) {
  kt::TempDir dir;
  const std::string name = dir.file("out");
  // The statement runs in a child process, so the outfp set here does not reach this test's own
  // state; the warning written before fatal is in the file after the child exits.
  EXPECT_EXIT(
      {
        outfp = fopen(name.c_str(), "w");
        warning("before");
        fatal("stop");
      },
      testing::ExitedWithCode(1), "stop");
  EXPECT_EQ(kt::read_file(name), "#** before\n");
}

TEST_F(Aux, CopyCommented) {
  FILE *src = tmpfile();
  fputs("a\nb\n", src);
  FILE *dst = tmpfile();
  // Each line is copied with '#' in front, and one more '#' follows the last newline.
  copy_commented(src, dst);
  EXPECT_EQ(read_all(dst), "#a\n#b\n#");
  // The source is left at its end: more text can be appended and copied later.
  fputs("c\n", src);
  FILE *dst2 = tmpfile();
  copy_commented(src, dst2);
  EXPECT_EQ(read_all(dst2), "#a\n#b\n#c\n#");
  testing::internal::CaptureStdout();
  // To stdout the lines are copied without '#'.
  copy_commented(src, stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "a\nb\nc\n");
  fclose(src);
  fclose(dst);
  fclose(dst2);
}

// A C name keeps the characters of an identifier and takes a prefix where they alone would not
// name a function: each name compiles as a function defined before <stdio.h> is included (as the
// IIR file has it) and called from a main of its own.
TEST_F(Aux, CFuncnameGivesAnIdentifierThatCompiles) {
  // Characters that cannot appear in an identifier are dropped. "kex_" is put in front of a result
  // that starts with a digit or an underscore, is empty, is a C keyword or main, or clashes with a
  // name from <stdio.h> or with IIR_DOUBLE.
  const struct {
    const char *name, *want;
  } cases[] = {
      {"lp-filter.1", "lpfilter1"},
      {"lp_filter1", "lp_filter1"},
      {"Int", "Int"},
      {"x2", "x2"},
      {"2nd_order", "kex_2nd_order"},
      {"int", "kex_int"},
      {"main", "kex_main"},
      {"123", "kex_123"},
      {"1-2.3", "kex_123"},
      {"-", "kex_"},
      {"", "kex_"},
      {"_x", "kex__x"},
      {"__attribute__", "kex___attribute__"},
      {"while", "kex_while"},
      {"typeof", "kex_typeof"},
      {"puts", "kex_puts"},
      {"stdin", "kex_stdin"},
      {"IIR_DOUBLE", "kex_IIR_DOUBLE"},
  };
  kt::TempDir dir;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStderr();
    const std::string got = c_funcname(c.name);
    const std::string note = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, c.want);
    // The note on standard error appears only when the name changed.
    if (std::string(c.name) == c.want)
      EXPECT_EQ(note, "");
    else
      EXPECT_EQ(note, std::string("'") + c.name + "' changed to '" + c.want +
                          "' for C function name\n");
    // The function is defined before <stdio.h> is included and then called from main, so a clash
    // with a name from the header shows up as a compile error; the program returns (int) f(0.0),
    // which is 0.
    kt::write_file(dir.file("n.c"), "double " + got + " (double x0) { return x0; }\n" +
                                        "#include <stdio.h>\nint main (void) { return (int) " +
                                        got + " (0.0); }\n");
    // The compile runs under -Werror, so a warning fails the case too; status 0 means the program
    // compiled and ran.
    const kt::RunResult cc = kt::run_program(
        "/bin/sh", {"sh", "-c", "gcc -Wall -Wextra -Werror -o n n.c && ./n"}, dir.path());
    EXPECT_EQ(cc.status, 0) << cc.err;
  }
  // the own name of a base name in a folder
  testing::internal::CaptureStderr();
  // Only the base name after the last '/' is converted: "2nd-order" loses its '-' and gets the
  // prefix.
  EXPECT_EQ(c_name_of_base("sub.d/2nd-order"), "kex_2ndorder");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "'2nd-order' changed to 'kex_2ndorder' for C function name\n");
}

// Text in a C comment can neither end it nor open another one, also through a line splice or a
// trigraph (on under -std=c99): each comment compiles without a warning and leaves only the
// one object defined after it. Text without such a pair stays as it is.
TEST_F(Aux, CCommentTextStaysInsideItsComment) {
  const struct {
    const char *text, *want;
  } cases[] = {
      {"plain text, a/b * c", "plain text, a/b * c"},
      {"*/ int kex_bad; /*", "* / int kex_bad; / *"},
      {"*/*/", "* / * /"},
      {"/*/", "/ * /"},
      {"**/ int kex_bad;", "* * / int kex_bad;"},
      {"*\\\n/ int kex_bad;", "* \\\n/ int kex_bad;"},
      {"*\\\r\n/ int kex_bad;", nullptr},
      {"*?\?/\n/ int kex_bad;", "*? ?/\n/ int kex_bad;"},
      {"a ?\?/\n", nullptr},
      {"/\\\n* b", nullptr},
      {"x *", "x *"},
  };
  kt::TempDir dir;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    const std::string got = c_comment_text(c.text);
    if (c.want) {
      EXPECT_EQ(got, c.want);
    }
    // The comment is followed by the only definition, kex_ok, so a comment ended early would
    // compile kex_bad as a symbol.
    kt::write_file(dir.file("c.c"), "/*" + got + "*/\nint kex_ok;\n");
    // c99 turns trigraphs on and gnu17 leaves them off; nm lists the object's symbols, which must
    // hold kex_ok and no kex_bad.
    for (const char *std : {"c99", "gnu17"}) {
      SCOPED_TRACE(std);
      const kt::RunResult cc = kt::run_program(
          "/bin/sh",
          {"sh", "-c",
           std::string("gcc -std=") + std + " -Wall -Wextra -Werror -c c.c -o c.o && nm c.o"},
          dir.path());
      EXPECT_EQ(cc.status, 0) << cc.err;
      EXPECT_NE(cc.out.find("kex_ok"), std::string::npos) << cc.out;
      EXPECT_EQ(cc.out.find("kex_bad"), std::string::npos) << cc.out;
    }
  }
}

TEST_F(Aux, GnuPauseOnlyForScreenTerminalsOtherThanX11) {
  struct Case {
    const char *name;
    int file;
    bool pause;
  } cases[] = {{"wxt", 0, true}, {"x11", 0, false}, {"X11", 0, false}, {"png", 1, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Only name and file are set; the name is copied into the pool.
    gnutermdef t;
    t.name = pool_strdup(c.name);
    t.file = c.file;
    FILE *fp = tmpfile();
    // The pause line appears only for a screen terminal whose name is not x11 in either case.
    gnu_pause(fp, &t);
    EXPECT_EQ(read_all(fp), c.pause ? "pause -1 \"Hit return to continue\"\n" : "");
    fclose(fp);
  }
}

TEST_F(Aux, TimeDiff) {
  // 12.100000 s minus 10.900000 s is 1.2 s, which needs a borrow from the seconds.
  struct timeval t0 = {10, 900000}, t1 = {12, 100000};
  EXPECT_NEAR((double)time_diff(&t0, &t1), 1.2, 1e-12);
  // The borrow must not change t1: it still totals 12,100,000 microseconds.
  EXPECT_EQ(t1.tv_sec * 1000000 + t1.tv_usec, 12100000) << "t1 still stands for the same time";
}

// The name is put in single quotes when it has shell-special characters, with ' written as '\''. A
// name starting with '-', '<' or '|', or one holding "$(", gets "./" in front. "%%" becomes "%"
// and a second %s stays as text. Inside a format's own double quotes, $ and " are escaped with a
// backslash.
TEST_F(Aux, GnuCommandQuotesFileNamesForTheShell) {
  struct Case {
    const char *format, *file, *command;
  } cases[] = {
      {"gnuplot %s", "run.gnu", "gnuplot run.gnu"},
      {"gnuplot %s", "my run.gnu", "gnuplot 'my run.gnu'"},
      {"gnuplot %s", "a;rm x.gnu", "gnuplot 'a;rm x.gnu'"},
      {"gnuplot %s", "it's.gnu", "gnuplot 'it'\\''s.gnu'"},
      {"gnuplot -persist %s 2>/dev/null", "$(x).gnu", "gnuplot -persist './$(x).gnu' 2>/dev/null"},
      {"echo 100%% %s %s", "f.gnu", "echo 100% f.gnu %s"},
      // a format that quotes the name itself
      {"gnuplot '%s'", "my run.gnu", "gnuplot 'my run.gnu'"},
      {"gnuplot \"%s\"", "my run.gnu", "gnuplot \"my run.gnu\""},
      {"gnuplot '%s'", "it's.gnu", "gnuplot 'it'\\''s.gnu'"},
      {"gnuplot \"%s\"", "$(x) \"a\".gnu", "gnuplot \"./\\$(x) \\\"a\\\".gnu\""},
      {"gnuplot '%s\"", "my run.gnu", "gnuplot ''my run.gnu'\""},
      // a name that gnuplot would read as a command, an option or standard input is a file to it
      {"gnuplot %s", "<id>X.gnu", "gnuplot './<id>X.gnu'"},
      {"gnuplot %s", "|x.gnu", "gnuplot './|x.gnu'"},
      {"gnuplot %s", "-", "gnuplot ./-"},
      {"gnuplot %s", "-persist.gnu", "gnuplot ./-persist.gnu"},
      {"gnuplot %s", "/tmp/<x.gnu", "gnuplot '/tmp/<x.gnu'"},
      {"gnuplot %s", "/dev/fd/7", "gnuplot /dev/fd/7"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    // The format is set directly in the settings that gnu_command reads.
    in.gnucommand = c.format;
    EXPECT_EQ(gnu_command(c.file), c.command);
  }
}

// ---- random numbers -------------------------------------------------------------------------

TEST_F(Aux, GeneratorMatchesMt19937WithTheOriginalSeeding) {
  // mt_uniform returns each 32-bit word divided by 2^32, so multiplying by 2^32 in long double
  // gives back the word exactly.
  for (uint32_t seed : {4357u, 0u, 12345u}) {
    SCOPED_TRACE(seed);
    std::mt19937 ref = kt::reference_generator(seed);
    mt_seed(seed);
    // 2000 words exceed the 624-word state of the Mersenne Twister several times over.
    for (int i = 0; i < 2000; ++i) {  // crosses the regeneration of the state more than once
      const long double u = mt_uniform();
      ASSERT_EQ((uint64_t)(u * 4294967296.0L), (uint64_t)ref()) << "word " << i;
    }
  }
}

// mt_below(n) is floor(n * y / 2^32) for the next word y, so it stays below n even for n =
// 4294967295.
TEST_F(Aux, BelowAndGaussFollowFromTheWords) {
  std::mt19937 ref = kt::reference_generator(99);
  mt_seed(99);
  for (unsigned long n : {1ul, 2ul, 10ul, 1000ul, 4294967295ul}) {
    for (int i = 0; i < 50; ++i) {
      const uint32_t y = ref();
      const unsigned long expect = (unsigned long)floorl((long double)n * y / 4294967296.0L);
      ASSERT_EQ(mt_below(n), expect);
    }
  }
  // Polar method: one pair of words gives two deviates.
  for (int k = 0; k < 20; ++k) {
    // The rejection loop uses the same words and limits as mt_gauss, so the two stay in step; s
    // and t are words scaled to [-1, 1).
    double s, t, r;
    do {
      s = ref() / 2147483648.0 - 1.0;
      t = ref() / 2147483648.0 - 1.0;
      r = s * s + t * t;
    } while (r < 1e-8 || r >= 1);
    const double f = std::sqrt(-2 * std::log(r) / r);
    // The first call of a pair returns t * f scaled by its own mean and deviation, and the second
    // returns s * f from the same pair, without drawing new words.
    EXPECT_DOUBLE_EQ(mt_gauss(1.0, 2.0), 1.0 + 2.0 * t * f);
    EXPECT_DOUBLE_EQ(mt_gauss(-3.0, 0.5), -3.0 + 0.5 * s * f);
  }
  // Both calls of a pair took only the pair's words.
  EXPECT_EQ((uint64_t)(mt_uniform() * 4294967296.0L), (uint64_t)ref());
}

// KEX_WORKERS has one meaning wherever it is read: unset or empty leaves the count to the load,
// "0" is one thread that solves each point on its own, a number is the count (1 to 64).
TEST(Workers, KexWorkersHasOneMeaning) {
  // -1 means the count comes from the load. "0" asks 0 and gives one thread; "-2" and "two" give
  // 1, and "1000" is capped at 64.
  const struct {
    const char *text;  // null: not set
    int asked, count;  // count: -1 from the load, at least 1 and at most `most` (5)
  } cases[] = {{nullptr, -1, -1}, {"", -1, -1}, {"0", 0, 1}, {"1", 1, 1}, {"3", 3, 3},
               {"12", 12, 12}, {"1000", 64, 64}, {"-2", 1, 1}, {"two", 1, 1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text ? c.text : "unset");
    // setenv overwrites the variable, so each case replaces the last.
    if (c.text)
      setenv("KEX_WORKERS", c.text, 1);
    else
      unsetenv("KEX_WORKERS");
    EXPECT_EQ(wrk_asked(), c.asked);
    // The limit of 5 bounds only the count taken from the load: "12" gives 12 and "1000" gives 64.
    const int count = wrk_count(5);
    if (c.count < 0) {
      EXPECT_GE(count, 1);
      EXPECT_LE(count, 5);
    } else {
      EXPECT_EQ(count, c.count);
    }
  }
  // The variable is removed so that later tests do not see the last case's value.
  unsetenv("KEX_WORKERS");
}

}  // namespace
