// The run's one random-number generator: MT19937 (Matsumoto and Nishimura 1998) with its
// original seeding, and the uniform, integer and Gaussian draws made from it.

#include "core/random.h"

#include <cmath>
#include <cstring>

// ---- random numbers -------------------------------------------------------------------------
// State of the one generator of the run; seeded by init_globals, then only advanced.

constexpr int MT_N = 624;

constexpr int MT_M = 397;

static uint32_t mt[MT_N];

static int mti = MT_N + 1;          // MT_N + 1: never seeded

static double gauss_saved = 0;      // second deviate of the last pair

static bool gauss_waiting = false;  // gauss_saved is still to be handed out

// Seeds the state from one word (two 69069 congruential steps per state word, upper halves);
// a waiting Gaussian deviate stays waiting.
void mt_seed(uint32_t seed) {
  uint32_t x = seed;
  for (int i = 0; i < MT_N; ++i) {
    mt[i] = x & 0xffff0000u;
    x = 69069u * x + 1u;
    mt[i] |= (x & 0xffff0000u) >> 16;
    x = 69069u * x + 1u;
  }
  mti = MT_N;
}

// Takes MT_N (624) words from `words` as the state, regenerated at the next draw; a waiting
// Gaussian deviate stays waiting.
void mt_seed_array(const uint32_t *words) {
  memcpy(mt, words, sizeof mt);
  mti = MT_N;
}

// The next tempered 32-bit word.
static uint32_t mt_word() {
  static const uint32_t mag01[2] = {0x0u, 0x9908b0dfu};
  const uint32_t upper = 0x80000000u, lower = 0x7fffffffu;
  if (mti >= MT_N) {
    if (mti == MT_N + 1) mt_seed(4357);
    int k = 0;
    for (; k < MT_N - MT_M; ++k) {
      uint32_t y = (mt[k] & upper) | (mt[k + 1] & lower);
      mt[k] = mt[k + MT_M] ^ (y >> 1) ^ mag01[y & 1u];
    }
    for (; k < MT_N - 1; ++k) {
      uint32_t y = (mt[k] & upper) | (mt[k + 1] & lower);
      mt[k] = mt[k + (MT_M - MT_N)] ^ (y >> 1) ^ mag01[y & 1u];
    }
    uint32_t y = (mt[MT_N - 1] & upper) | (mt[0] & lower);
    mt[MT_N - 1] = mt[MT_M - 1] ^ (y >> 1) ^ mag01[y & 1u];
    mti = 0;
  }
  uint32_t y = mt[mti++];
  y ^= y >> 11;
  y ^= (y << 7) & 0x9d2c5680u;
  y ^= (y << 15) & 0xefc60000u;
  y ^= y >> 18;
  return y;
}

long double mt_uniform() { return mt_word() * 0x1p-32L; }

// Uniform integer in [0, n), n >= 1: one 32-bit draw scaled by n, drawn again when it rounds to n.
unsigned long mt_below(unsigned long n) {
  unsigned long r;
  do {
    r = (unsigned long)((long double)n * 0x1p-32L * mt_word());
  } while (r >= n);
  return r;
}

// Normal deviate of `mean` and standard deviation `dev`, polar method: two words per try, and the
// pair's second deviate is kept (gauss_saved) for the next call.
double mt_gauss(double mean, double dev) {
  if (gauss_waiting) {
    gauss_waiting = false;
    return mean + dev * gauss_saved;
  }
  double s, t, r;
  do {
    uint32_t y = mt_word();
    uint32_t z = mt_word();
    s = y * 0x1p-31 - 1.0;
    t = z * 0x1p-31 - 1.0;
    r = s * s + t * t;
  } while (r < 1e-8 || r >= 1);
  double f = std::sqrt(-2.0 * std::log(r) / r);
  gauss_saved = s * f;
  gauss_waiting = true;
  return mean + dev * t * f;
}

