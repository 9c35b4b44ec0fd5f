// The result table file: every row of restab, each value "%16.10g ", and the run messages of the
// circuit sweep after it. Reads restab, circ.ncol, circ.fsteps and msgtmp.

#include "report/result_table.h"

#include <sys/time.h>

#include <cassert>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "circuit/circuit_equations.h"
#include "circuit/sensitivities.h"
#include "circuit/sweep.h"
#include "core/g_format.h"
#include "core/messages.h"
#include "core/numbers.h"
#include "core/records.h"
#include "core/string_pool.h"

// Size of the block that gathers rows before they go to the file.
constexpr size_t RT_BLOCK = (size_t)1 << 20;

// Writes the n bytes of text gathered in block to out.
static void rt_write_block(FILE *out, const char *block, size_t n) {
  fwrite(block, 1, n, out);
}

void outfile(FILE *out) {
  if (circ.fsteps < 0) return;
  assert(restab != nullptr);
  const int ncol = circ.ncol;
  const size_t rows = (size_t)circ.fsteps + 1;
  const size_t line_max = (size_t)ncol * 18 + 32;  // a value is 17 characters at most, and a blank
  const size_t notes_max = (size_t)ncol * 64;      // "#!!" lines, 55 characters at most each
  std::vector<char> block(RT_BLOCK + line_max + notes_max);
  std::vector<char> line(line_max);
  size_t used = 0;
  for (size_t j = 0; j < rows; ++j) {
    const double *row = restab + j * ncol;
    // Values whose text is not 16 characters wide are shown at full precision first, on lines
    // of their own, so that the row stays one line.
    size_t len = 0;
    for (int k = 0; k < ncol; ++k) {
      const int n = gfmt_16_10(row[k], &line[len]);
      if (n != 16)
        used += (size_t)snprintf(&block[used], block.size() - used, "#!! %30.20g |%s|\n", row[k], &line[len]);
      len += (size_t)n;
      line[len++] = ' ';
    }
    line[len++] = '\n';
    memcpy(&block[used], line.data(), len);
    used += len;
    if (used >= RT_BLOCK) {
      rt_write_block(out, block.data(), used);
      used = 0;
    }
  }
  rt_write_block(out, block.data(), used);
  resptr = restab + rows * ncol;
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
