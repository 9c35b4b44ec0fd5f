// The number of threads for a parallel stretch of the run, from the environment or from the
// processors left idle by other programs.

#include "core/workers.h"

#include <cstdlib>
#include <thread>

constexpr int WRK_MAX = 64;

int wrk_count(int most) {
  const char *env = getenv("KEX_WORKERS");
  if (env && *env) {
    const int w = atoi(env);
    return w < 1 ? 1 : w > WRK_MAX ? WRK_MAX : w;
  }
  // Threads beyond the idle processors only wait for each other.
  int procs = (int)std::thread::hardware_concurrency();
  double load = 0;
  if (getloadavg(&load, 1) == 1) procs -= (int)(load + 0.5);
  const int w = procs - 1;
  return w < 1 ? 1 : w > most ? most : w;
}
