// printf's "%16.10g" without printf. Where long double is x87 extended precision (64-bit
// mantissa) the ten significant digits come from one product in it with a power of ten from a
// table; a value whose rounding that product cannot settle (the part after the tenth digit within
// 1e-6 of a half, as exact decimal ties are), inf and nan go to std::to_chars, which is exact
// everywhere and gives every value elsewhere. No state, no allocation.

#include "core/g_format.h"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace {

// The text of len characters right-aligned in 16 into out, NUL-terminated; its length.
int gfmt_pad(const char *text, int len, char *out) {
  const int pad = len < 16 ? 16 - len : 0;
  memset(out, ' ', (size_t)pad);
  memcpy(out + pad, text, (size_t)len);
  out[pad + len] = '\0';
  return pad + len;
}

}  // namespace

int gfmt_16_10_portable(double v, char *out) {
  char text[32];
  const std::to_chars_result r =
      std::to_chars(text, text + sizeof text, v, std::chars_format::general, 10);
  return gfmt_pad(text, (int)(r.ptr - text), out);
}

#if (defined(__x86_64__) || defined(__i386__)) && LDBL_MANT_DIG == 64

namespace {

// Powers 10^k for k = GFMT_KMIN .. GFMT_KMAX: the scale 10^(9 - e) of every finite double with
// decimal exponent e, one step either side included.
constexpr int GFMT_KMIN = -310;
constexpr int GFMT_KMAX = 340;

struct gfmt_powers {
  long double p[GFMT_KMAX - GFMT_KMIN + 1];
};

// 10^k for k >= 0: 10^(k mod 27) is exact in 64 bits, then at most 12 products by the exact
// 10^27, each rounded: relative error below 7e-19.
constexpr long double gfmt_pow10(int k) {
  long double r = 1;
  for (int i = 0; i < k % 27; ++i) r *= 10;
  for (int i = 0; i < k / 27; ++i) r *= 1e27L;
  return r;
}

constexpr gfmt_powers gfmt_make_powers() {
  gfmt_powers t{};
  for (int k = GFMT_KMIN; k <= GFMT_KMAX; ++k)
    t.p[k - GFMT_KMIN] = k >= 0 ? gfmt_pow10(k) : 1.0L / gfmt_pow10(-k);
  return t;
}

// Read-only, made by the compiler.
constexpr gfmt_powers gfmt_pow = gfmt_make_powers();

// The ten-digit integer nearest to a * 10^(9 - e) into *n, and its exponent e (so that
// a = n * 10^(e - 9) after rounding, 1e9 <= n < 1e10). False when the product lies too close to
// a half for its error (below 1e-8 absolute) to be ruled out. a > 0, finite.
bool gfmt_digits(double a, uint64_t *n, int *e) {
  // Binary exponent from the bits (ilogb only for a subnormal), then floor(e2 log10 2) in
  // integers; an estimate one too high or low is corrected below.
  uint64_t bits;
  memcpy(&bits, &a, sizeof bits);
  const int biased = (int)(bits >> 52);
  const int e2 = biased != 0 ? biased - 1023 : std::ilogb(a);
  int e10 = (e2 * 78913) >> 18;
  long double y = (long double)a * gfmt_pow.p[9 - e10 - GFMT_KMIN];
  if (y >= 1e10L) {
    ++e10;
    y = (long double)a * gfmt_pow.p[9 - e10 - GFMT_KMIN];
  } else if (y < 1e9L) {
    --e10;
    y = (long double)a * gfmt_pow.p[9 - e10 - GFMT_KMIN];
  }
  if (!(y > 0.5L && y < 2e10L)) return false;
  // y + 2^63 has no bits below the units: its significand is 2^63 plus y rounded to the nearest
  // integer, and the rounding left y - r, exact, in [-0.5, 0.5].
  const long double shifted = y + 0x1p63L;
  const long double r = shifted - 0x1p63L;
  const long double rest = y - r;
  if (rest > 0.5L - 1e-6L || rest < -0.5L + 1e-6L) return false;
  uint64_t m;
  static_assert(sizeof(long double) >= 10 && std::numeric_limits<long double>::digits == 64,
                "x87 extended precision: the significand's 64 bits come first");
  memcpy(&m, &shifted, sizeof m);
  m -= (uint64_t)1 << 63;
  if (m == 10000000000ULL) {
    m = 1000000000ULL;
    ++e10;
  }
  if (m < 1000000000ULL || m >= 10000000000ULL) return false;
  *n = m;
  *e = e10;
  return true;
}

}  // namespace

int gfmt_16_10(double v, char *out) {
  uint64_t n = 0;
  int e = 0;
  char text[32];
  int len = 0;
  if (std::signbit(v)) text[len++] = '-';
  if (v == 0) {
    text[len++] = '0';
  } else if (!std::isfinite(v) || !gfmt_digits(std::fabs(v), &n, &e)) {
    return gfmt_16_10_portable(v, out);
  } else {
    char d[10];  // the significant digits, most significant first
    uint32_t hi = (uint32_t)(n / 100000), lo = (uint32_t)(n % 100000);
    for (int i = 4; i >= 0; --i) {
      d[i] = (char)('0' + hi % 10);
      d[i + 5] = (char)('0' + lo % 10);
      hi /= 10;
      lo /= 10;
    }
    int nd = 10;  // digits up to the last nonzero one; trailing zeros are not printed
    while (nd > 1 && d[nd - 1] == '0') --nd;
    if (e < -4 || e >= 10) {
      text[len++] = d[0];
      if (nd > 1) {
        text[len++] = '.';
        for (int i = 1; i < nd; ++i) text[len++] = d[i];
      }
      text[len++] = 'e';
      text[len++] = e < 0 ? '-' : '+';
      int x = e < 0 ? -e : e;
      if (x >= 100) {
        text[len++] = (char)('0' + x / 100);
        x %= 100;
      }
      text[len++] = (char)('0' + x / 10);
      text[len++] = (char)('0' + x % 10);
    } else if (e >= 0) {
      for (int i = 0; i <= e; ++i) text[len++] = d[i];
      if (nd > e + 1) {
        text[len++] = '.';
        for (int i = e + 1; i < nd; ++i) text[len++] = d[i];
      }
    } else {
      text[len++] = '0';
      text[len++] = '.';
      for (int i = 0; i < -e - 1; ++i) text[len++] = '0';
      for (int i = 0; i < nd; ++i) text[len++] = d[i];
    }
  }
  return gfmt_pad(text, len, out);
}

#else

int gfmt_16_10(double v, char *out) { return gfmt_16_10_portable(v, out); }

#endif
