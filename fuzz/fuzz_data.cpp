// Fuzz target of the measured-data reader. The first byte chooses the data type (5), the
// weighting (4) and whether mininput, minnoise and a frequency axis are set; the rest is the
// data file.

#include <cstdio>
#include <cstring>

#include "core/records.h"
#include "fuzz_util.h"
#include "input/data_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  fz_reset();
  const unsigned mode = data[0];
  kx.filetype = (int)(mode % 5) + 1;
  kx.fileweight = (int)(mode / 5 % 4) + 1;
  if (mode & 0x20) {
    kx.mininput = 1;
    kx.mininputf1 = 50;
    kx.mininputf2 = 5000;
    kx.mininputval = 1;
  }
  if (mode & 0x40) {
    kx.minnoise = 1;
    kx.minnoisef1 = 10;
    kx.minnoisef2 = 20000;
    kx.minnoiseval = 1e-6;
  }
  if (mode & 0x80) {
    circ.ftype = 2;
    circ.fmin = 10;
    circ.fmax = 1e5;
    circ.fsteps = 10;
    circ.fsource = 1;
  }
  strcpy(kx.datafile, "fuzz.dat");
  FILE *fp = fz_open(data + 1, size - 1);
  if (!fp) return 0;
  try {
    read_data(fp);
  } catch (const fz_refused &) {
  }
  fclose(fp);
  return 0;
}
