// Fuzz target of the settings file: any bytes as kex.ini, read by read_init.

#include "core/settings.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fz_reset(false);
  fz_write(fz_setup() + "/kex.ini", data, size);
  try {
    read_init();
  } catch (const fz_refused &) {
  }
  return 0;
}
