// Fuzz target of the input-file reader: any bytes as a .kex file, read by readfile as a run
// reads it. A refusal is a fatal message; a crash, a sanitizer report or a hang is a fault.

#include <cstdio>

#include "fuzz_util.h"
#include "input/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fz_reset();
  FILE *fp = fz_open(data, size);
  if (!fp) return 0;
  try {
    readfile(fp);
  } catch (const fz_refused &) {
  }
  fclose(fp);
  return 0;
}
