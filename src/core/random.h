// The run's one random-number generator: MT19937 with the 1998 seeding, and its draws.
#pragma once

#include <cstdint>

void mt_seed(uint32_t seed);
void mt_seed_array(const uint32_t *words);  // 624 words as the state
long double mt_uniform();                   // [0, 1)
unsigned long mt_below(unsigned long n);    // [0, n), n >= 1
double mt_gauss(double mean, double dev);   // normal deviate, polar method
