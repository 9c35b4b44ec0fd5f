// The result table file: every row of restab, each value "%16.10g ", and the run messages of the
// circuit sweep after it. Reads restab, circ.ncol, circ.fsteps and msgtmp.

#include "report/result_table.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "circuit/sweep.h"
#include "core/checked_file.h"
#include "core/g_format.h"
#include "core/messages.h"
#include "core/records.h"
#include "core/workers.h"

// Rows one thread formats at a time, and the most threads that format at once.
constexpr size_t RT_ROWS_PER_PIECE = 8192;
constexpr int RT_MAXTHREADS = 8;

rt_hooks rt_hook;

// The text of `count` rows of ncol values from `rows` into *text from its start (grown when
// needed); returns its length. Values whose text is not 16 characters wide are shown at full
// precision first, on lines of their own, so that the row stays one line.
static size_t rt_format_rows(const double *rows, size_t count, int ncol, std::vector<char> *text) {
  const size_t line_max = (size_t)ncol * 18 + 32;  // a value is 17 characters at most, and a blank
  const size_t row_max = line_max + (size_t)ncol * 64;  // "#!!" lines, 55 characters at most each
  if (text->size() < count * line_max + row_max) text->resize(count * line_max + row_max);
  std::vector<char> line(line_max);
  size_t used = 0;
  for (size_t j = 0; j < count; ++j) {
    const double *row = rows + j * ncol;
    if (text->size() < used + row_max) text->resize(2 * text->size());
    char *t = text->data();
    size_t len = 0;
    for (int k = 0; k < ncol; ++k) {
      const int n = gfmt_16_10(row[k], &line[len]);
      if (n != 16)
        used += (size_t)snprintf(t + used, text->size() - used, "#!! %30.20g |%s|\n", row[k],
                                 &line[len]);
      len += (size_t)n;
      line[len++] = ' ';
    }
    line[len++] = '\n';
    memcpy(t + used, line.data(), len);
    used += len;
  }
  return used;
}

void outfile(FILE *out) {
  if (circ.fsteps < 0) return;
  assert(restab != nullptr);
  const int ncol = circ.ncol;
  const size_t rows = (size_t)circ.fsteps + 1;
  // Pieces of rows are formatted side by side, one per thread, and written in their order.
  const int nthreads = rows > RT_ROWS_PER_PIECE ? wrk_count(RT_MAXTHREADS) : 1;
  std::vector<std::vector<char>> text(nthreads);
  std::vector<size_t> len(nthreads);
  for (size_t first = 0; first < rows; first += nthreads * RT_ROWS_PER_PIECE) {
    std::vector<std::thread> threads;
    // the other threads start first: this one formats the first piece while they run
    for (int t = nthreads - 1; t >= 0; --t) {
      const size_t from = first + t * RT_ROWS_PER_PIECE;
      const size_t count = from >= rows ? 0 : std::min(RT_ROWS_PER_PIECE, rows - from);
      const double *piece = restab + from * ncol;
      auto format = [&len, &text, piece, count, ncol, t]() {
        len[t] = rt_format_rows(piece, count, ncol, &text[t]);
      };
      try {
        if (t > 0 && count > 0) {
          const cf_signals_blocked held;  // it starts with the signals that end a run blocked
          threads.emplace_back([format]() {
            if (rt_hook.in_thread) rt_hook.in_thread();
            format();
          });
          continue;
        }
      } catch (const std::system_error &) {
        // no thread to be had: this one formats the piece
      }
      format();
    }
    for (std::thread &th : threads) th.join();
    // a short write leaves the stream's error flag set, which the run checks when it flushes
    for (int t = 0; t < nthreads; ++t) fwrite(text[t].data(), 1, len[t], out);
  }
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
