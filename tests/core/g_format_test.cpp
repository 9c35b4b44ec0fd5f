// The "%16.10g" formatter against the C library's snprintf: a table of hard cases (exact decimal
// ties at the tenth digit, carries into a new exponent, subnormals, the extremes, signed zero,
// inf and nan) and a few million random doubles of every magnitude.

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/g_format.h"

namespace {

// The formatters under test: the one the writers call, and std::to_chars alone, which it uses
// where long double is not x87 extended precision.
struct Formatter {
  const char *name;
  int (*format)(double, char *);
};
const Formatter FORMATTERS[] = {{"gfmt_16_10", gfmt_16_10},
                                {"gfmt_16_10_portable", gfmt_16_10_portable}};

// Compares a formatter with snprintf on v; counts a mismatch and keeps the first few.
struct Checker {
  explicit Checker(int (*f)(double, char *)) : format(f) {}
  int (*format)(double, char *);
  long checked = 0;
  long bad = 0;
  std::string first;

  void check(double v) {
    char want[64], got[64];
    memset(got, 'x', sizeof got);
    const int wn = snprintf(want, sizeof want, "%16.10g", v);
    const int gn = format(v, got);
    ++checked;
    if (wn != gn || strcmp(want, got) != 0) {
      if (++bad <= 10) {
        char line[200];
        snprintf(line, sizeof line, "%a: printf |%s| formatter |%.40s| (%d)\n", v, want, got, gn);
        first += line;
      }
    }
  }
  // v and its neighbours up to `steps` doubles away on both sides.
  void around(double v, int steps) {
    check(v);
    double up = v, down = v;
    for (int i = 0; i < steps; ++i) {
      up = std::nextafter(up, INFINITY);
      down = std::nextafter(down, -INFINITY);
      check(up);
      check(down);
    }
  }
  void both_signs(double v) {
    check(v);
    check(-v);
  }
};

#define EXPECT_ALL_MATCH(c) \
  EXPECT_EQ((c).bad, 0) << (c).bad << " of " << (c).checked << " differ, first:\n" << (c).first

TEST(GFormat, HardCasesMatchPrintf) {
  for (const Formatter &fm : FORMATTERS) {
    SCOPED_TRACE(fm.name);
    Checker c(fm.format);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double fixed[] = {
        0.0, -0.0, INFINITY, -INFINITY, nan, -nan, DBL_MAX, -DBL_MAX, DBL_MIN, -DBL_MIN,
        std::numeric_limits<double>::denorm_min(), -std::numeric_limits<double>::denorm_min(),
        DBL_MIN / 3, DBL_MIN * (1 - DBL_EPSILON), 1.0, 0.5, 1.5, 2.5, 10.0, 9e99, -9e99,
        9.9999999995e-5, 9.9999999995e-6, 9.9999999994999e-5, 0.99999999995, 9.9999999995,
        99999999995.0, 9999999999.5, 9999999998.5, 999999999.95, 1234567890.5, 1234567891.5,
        123456789.25, 123456789.75, 1234567.8125, 0.0001, 0.00009999999999, 1e10, 9999999999.0,
        1e9, 1e-4, 1e-5, 1e100, 1e-100, -1.234567891e-100, 1.234567891e-100, 1e308, 1e-308,
        1e-310, 1e-320, 4.9406564584124654e-324, 3.141592653589793, -2.718281828459045,
        123456789012345678.0, 0.1, 0.2, 0.3, 1.0 / 3, 2.0 / 3, 4.342944819032518, 57.29577951308232};
    for (double v : fixed) c.around(v, 3);
    // Powers of ten and their neighbours over the whole range, where the exponent is decided.
    for (int k = -323; k <= 308; ++k) {
      char s[32];
      snprintf(s, sizeof s, "1e%d", k);
      c.around(strtod(s, nullptr), 2);
      snprintf(s, sizeof s, "9.9999999995e%d", k);
      c.around(strtod(s, nullptr), 2);
      snprintf(s, sizeof s, "-9.9999999995e%d", k);
      c.around(strtod(s, nullptr), 2);
    }
    // Powers of two, and the largest double below each.
    for (int k = -1074; k <= 1023; ++k) {
      c.both_signs(std::ldexp(1.0, k));
      c.both_signs(std::nextafter(std::ldexp(1.0, k), 0.0));
    }
    EXPECT_ALL_MATCH(c);
  }
}

// Doubles whose exact decimal value has eleven significant digits, the last a 5: the tenth digit
// is a tie that printf rounds to even.
TEST(GFormat, ExactDecimalTiesMatchPrintf) {
  for (const Formatter &fm : FORMATTERS) {
    SCOPED_TRACE(fm.name);
    Checker c(fm.format);
    std::mt19937_64 gen(12345);
    for (int i = 0; i < 200000; ++i) {
      // An integer part of 11 - p digits and an odd fraction of 2^p, which has p decimals ending in 5.
      const int p = 1 + (int)(gen() % 10);
      int64_t lo = 1;
      for (int j = 0; j < 10 - p; ++j) lo *= 10;
      const int64_t k = lo + (int64_t)(gen() % (uint64_t)(9 * lo));
      const int64_t f = 2 * (int64_t)(gen() % ((uint64_t)1 << (p - 1))) + 1;
      c.both_signs((double)k + std::ldexp((double)f, -p));
      // An odd multiple f of 2^-q in [10^(10-q), 10^(11-q)): q decimals ending in 5, all significant.
      const int q = 11 + (int)(gen() % 16);
      const double lo_f = std::ceil(std::ldexp(std::pow(10.0, 10 - q), q));
      const double hi_f = std::floor(std::ldexp(std::pow(10.0, 11 - q), q));
      double g = lo_f + std::floor((double)(gen() >> 11) * 0x1p-53 * (hi_f - lo_f));
      if (std::fmod(g, 2.0) == 0) g += 1;
      c.both_signs(std::ldexp(g, -q));
      // An eleven-digit integer ending in 5, times 10^j: exact while below 2^53 after the scaling.
      const int64_t d = 1000000000 + (int64_t)(gen() % 9000000000ULL);
      const int j = (int)(gen() % 8);
      double t = (double)(10 * d + 5);
      for (int m = 0; m < j; ++m) t *= 10;
      c.both_signs(t);
    }
    EXPECT_ALL_MATCH(c);
  }
}

TEST(GFormat, RandomDoublesOfEveryMagnitudeMatchPrintf) {
  for (const Formatter &fm : FORMATTERS) {
    SCOPED_TRACE(fm.name);
    Checker c(fm.format);
    std::mt19937_64 gen(20261212);
    // Every bit pattern equally likely: all exponents, subnormals, inf and nan.
    for (int i = 0; i < 2000000; ++i) {
      const uint64_t bits = gen();
      double v;
      memcpy(&v, &bits, sizeof v);
      c.check(v);
    }
    // Uniform within a random decade, as table values are.
    for (int i = 0; i < 1000000; ++i) {
      const int k = (int)(gen() % 632) - 323;
      char s[48];
      snprintf(s, sizeof s, "%.17ge%d", 1 + 9 * ((double)(gen() >> 11) * 0x1p-53), k);
      c.both_signs(strtod(s, nullptr));
    }
    // The doubles nearest to a decimal tie at the tenth digit: printf rounds them by a hair.
    for (int i = 0; i < 300000; ++i) {
      const int k = (int)(gen() % 628) - 323;
      const unsigned long long d = 1000000000ULL + gen() % 9000000000ULL;
      char s[48];
      snprintf(s, sizeof s, "%llu5e%d", d, k - 10);
      c.around(strtod(s, nullptr), 1);
    }
    EXPECT_ALL_MATCH(c);
  }
}

}  // namespace
