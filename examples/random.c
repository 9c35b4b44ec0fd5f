/* Normal deviates for the noise generators that kex writes (rndgen): nrand0() returns a
   standard normal deviate, frandseed(seed) starts the sequence anew. The uniform numbers
   come from xorshift64* (Marsaglia 2003, Vigna 2016), the normal ones from the polar method
   of Marsaglia and Bray (1964). Compile it together with the generated file:
     cc -O -o noisegen noisegen_rndgen.c random.c -lgmp -lm                            */
#include <math.h>
#include <stdint.h>

static uint64_t rnd_state = 88172645463325252ULL; /* never 0 */
static int rnd_have_spare = 0;
static double rnd_spare;

void frandseed (long iseed)
{
  /* splitmix64 of the seed, so that near seeds give unrelated sequences */
  uint64_t z = (uint64_t) iseed + 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  z ^= z >> 31;
  rnd_state = z ? z : 88172645463325252ULL;
  rnd_have_spare = 0;
}

/* uniform in (-1, 1) */
static double rnd_uniform_pm1 (void)
{
  rnd_state ^= rnd_state >> 12;
  rnd_state ^= rnd_state << 25;
  rnd_state ^= rnd_state >> 27;
  uint64_t r = rnd_state * 0x2545F4914F6CDD1DULL;
  return ((double) (r >> 11) + 0.5) * (2.0 / 9007199254740992.0) - 1.0;
}

double nrand0 (void)
{
  double u, v, s;
  if (rnd_have_spare)
    {
      rnd_have_spare = 0;
      return rnd_spare;
    }
  do
    {
      u = rnd_uniform_pm1 ();
      v = rnd_uniform_pm1 ();
      s = u * u + v * v;
    }
  while (s >= 1.0 || s == 0.0);
  s = sqrt (-2.0 * log (s) / s);
  rnd_spare = v * s;
  rnd_have_spare = 1;
  return u * s;
}
