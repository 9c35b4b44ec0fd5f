// The number of threads for a parallel stretch of the run, from the environment or from the
// processors left idle by other programs.

#include "core/workers.h"

#include <cstdlib>
#include <cstring>
#include <thread>

constexpr int WRK_MAX = 64;

int wrk_asked() {
  const char *env = getenv("KEX_WORKERS");
  if (!env || !*env) return -1;
  if (std::strcmp(env, "0") == 0) return 0;
  const int w = atoi(env);
  return w < 1 ? 1 : w > WRK_MAX ? WRK_MAX : w;
}

int wrk_count(int most) {
  const int asked = wrk_asked();
  if (asked >= 0) return asked < 1 ? 1 : asked;
  // Threads beyond the idle processors only wait for each other.
  int procs = (int)std::thread::hardware_concurrency();
  double load = 0;
  if (getloadavg(&load, 1) == 1) procs -= (int)(load + 0.5);
  const int w = procs - 1;
  return w < 1 ? 1 : w > most ? most : w;
}
