// The result table file: every row of restab, each value "%16.10g ", and the run messages of the
// circuit sweep after it. Reads restab, circ.ncol, circ.fsteps and msgtmp.

#include "report/result_table.h"

#include <sys/time.h>

#include <cassert>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "circuit/circuit_equations.h"
#include "circuit/sensitivities.h"
#include "circuit/sweep.h"
#include "core/messages.h"
#include "core/numbers.h"
#include "core/records.h"
#include "core/string_pool.h"

void outfile(FILE *out) {
  if (circ.fsteps < 0) return;
  assert(restab != nullptr);
  const int ncol = circ.ncol;
  char buf[1012];
  for (int j = 0; j <= circ.fsteps; ++j) {
    const double *row = restab + (size_t)j * ncol;
    // Values whose text is not 16 characters wide are shown at full precision first, on lines
    // of their own, so that the row stays one line.
    for (int k = 0; k < ncol; ++k) {
      snprintf(buf, sizeof buf, "%16.10g", row[k]);
      if (strlen(buf) != 16) fprintf(out, "#!! %30.20g |%s|\n", row[k], buf);
    }
    for (int k = 0; k < ncol; ++k) fprintf(out, "%16.10g ", row[k]);
    fprintf(out, "\n");
  }
  resptr = restab + (size_t)(circ.fsteps + 1) * ncol;
}

void write_run_messages(FILE *out) {
  if (!circ.perl1) printf("\n");
  if (msgtmp) {
    copy_commented(msgtmp, out);
    copy_commented(msgtmp, stdout);
    fclose(msgtmp);
    msgtmp = nullptr;
  }
}
