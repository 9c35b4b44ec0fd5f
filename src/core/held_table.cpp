// The result table: its first text held in a temporary stream until the claim, then written into
// a scratch file beside the table and committed at the normal end; at a failed run's end its
// text, ended by the error line, takes the table's place only where the run may replace it.
// Writes only its own state below.

#include "core/held_table.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/checked_file_internal.h"
#include "core/file_identity.h"
#include "core/messages.h"
#include "core/scratch_file.h"

// The result table: its name (set by cf_hold_output), the held text (until cf_release_output),
// then the file it is written to (open while cf_table.fp is set).
static std::string cf_table_name;
static FILE *cf_held = nullptr;
static cf_file cf_table;
// The run's results (rows, fit report) have begun in the table (cf_note_results).
static bool cf_table_results = false;
// cf_table_at_exit is registered.
static bool cf_exit_set = false;

static void cf_table_at_exit();

// Registers cf_table_at_exit once, after the removal of the scratch files at exit, so that it
// runs before that.
static void cf_set_exit() {
  if (cf_exit_set) return;
  cf_exit_set = true;
  cf_remove_scratch_at_exit();
  atexit(cf_table_at_exit);
}

// Drops the held text: nothing has been made for it. Before a fatal refusal of the claim.
void cf_drop_held() {
  if (!cf_held) return;
  fclose(cf_held);
  cf_held = nullptr;
}

// True when a fifo stands at `name` (links followed).
static bool cf_is_fifo(const char *name) {
  struct stat st;
  return stat(name, &st) == 0 && S_ISFIFO(st.st_mode);
}

// Refuses the table's name when a fifo stands at it, without opening it: nothing would read it,
// and the run would wait forever in its open.
void cf_refuse_fifo_table(const char *name) {
  if (cf_table_name != name || !cf_is_fifo(name)) return;
  cf_drop_held();
  fatal1("cannot open '%s': it is a fifo, and the output file must be a file or a device", name);
}

// The error line of a failed run in its table: "#*** Error: " and the message, each further line
// of the message a "#" line too, so that the table stays a file of rows and "#" lines.
static std::string cf_error_line(const char *text) {
  std::string line = "#*** Error: ";
  for (const char *p = text; *p; ++p) {
    line += *p;
    if (*p == '\n') line += '#';
  }
  return line + "\n";
}

// True when the look at f's target made when f was opened found no file there, or an empty one
// that is no file the run reads: the only tables that a failed run without results may replace.
static bool cf_seen_new_or_empty(const cf_file *f) {
  if (!f->seen) return true;
  return S_ISREG(f->seen_st.st_mode) && f->seen_st.st_size == 0 && !cf_is_input(f->seen_st);
}

// Ends the open table of a run that stops without its normal end: `error` is the fatal message
// (null at an end without one). The table's text takes the place of the file at its name only
// where the run's results had begun (cf_note_results), or where that file was new or empty at
// the look made when the table was opened, the same look that the move then checks: by an
// exchange kept only when what came out is the file seen, or a rename that replaces nothing where
// there was none. It ends with the error line, so that a table of a failed run never reads as a
// complete one. Otherwise the scratch file goes and the file at the name stays. Returns what the
// fatal message adds ("" when nothing).
static std::string cf_table_settle(const char *error) {
  if (!cf_table.fp) return "";
  outfp = nullptr;
  const bool place = cf_table_results || cf_table.slot < 0 || cf_seen_new_or_empty(&cf_table);
  if (place && error) fputs(cf_error_line(error).c_str(), cf_table.fp);
  const int merr = place ? cf_give_final_mode(&cf_table) : 0;
  const int werr = cf_close_file(&cf_table);
  if (cf_table.slot < 0) return "";  // written in place
  cf_swap state = cf_swap::refused;
  const int rerr =
      !place || werr ? 0
      : merr         ? merr
                     : cf_move(&cf_table,
                               cf_table.seen ? cf_replace::only_seen : cf_replace::unless_made, &state);
  // kept where it was renamed, or where its scratch name holds another run's table now
  cf_free_scratch(&cf_table, place && !werr && rerr == 0);
  const char *name = cf_table_name.c_str();
  if (!place) return "";
  if (werr && !cf_write_failed_for(cf_table_name))
    return strformat("; the output file '%s' could not be written (%s): it is left as it was",
                     name, strerror(werr));
  if (werr) return "";
  if (state == cf_swap::newer)
    return strformat("; the output file '%s' was replaced twice by other runs meanwhile: the "
                     "newer table is left at its name, the earlier one is in '%s', and this "
                     "run's rows are gone",
                     name, cf_table.scratch.c_str());
  if (state == cf_swap::stuck)
    return strformat("; the output file '%s' was replaced by another run meanwhile, and its table "
                     "could not be put back (%s): it is in '%s', this run's rows are in '%s'",
                     name, strerror(rerr), cf_table.scratch.c_str(), name);
  if (rerr == EEXIST)
    return strformat("; the output file '%s' was replaced by another run meanwhile: it is left as "
                     "it is, without this run's rows", name);
  if (cf_table.taken)
    return strformat("; the output file '%s' is left as it was: its new text '%s' was replaced "
                     "by another file",
                     name, cf_table.scratch.c_str());
  if (rerr)
    return strformat("; the output file '%s' could not be replaced (%s): it is left as it was",
                     name, strerror(rerr));
  return "";
}

static std::string cf_settle_held_failed(const char *error);

// Writes the held text, with the error line of `error` (null: none), into the table by
// cf_table_settle, which takes it only where the table is new or empty; drops it otherwise.
static void cf_settle_held_text(const char *error) {
  if (!cf_held) return;
  FILE *held = cf_held;
  cf_held = nullptr;
  if (fatal_settle == cf_settle_held_failed) fatal_settle = nullptr;
  // never a fifo, whose open would wait for a reader
  if (cf_is_fifo(cf_table_name.c_str()) || fflush(held) != 0 || ferror(held) ||
      cf_open_output(&cf_table, cf_table_name.c_str(), false) != 0) {
    fclose(held);
    return;
  }
  cf_table_results = false;
  const int err = cf_copy(held, &cf_table);
  fclose(held);
  if (err) {  // nothing half-written takes the table's place
    cf_free_scratch(&cf_table, false);
    return;
  }
  cf_table_settle(error);
}

// For fatal_settle before the claim: the held text of an early error.
static std::string cf_settle_held_failed(const char *error) {
  cf_settle_held_text(error);
  return "";
}

FILE *cf_hold_output(const char *name) {
  cf_table_name = name;
  if (!cf_in_place(name)) cf_check_writable(name, true);
  FILE *held = tmpfile();
  if (!held) fatal1("kx.c cannot open tempfile: %s", strerror(errno));
  cf_held = held;
  cf_set_exit();
  fatal_settle = cf_settle_held_failed;
  return held;
}

FILE *cf_release_output(FILE *held) {
  assert(held && held == cf_held);
  fatal_settle = nullptr;
  cf_refuse_fifo_table(cf_table_name.c_str());  // one made at the name since the claim
  if (fflush(held) != 0 || ferror(held))
    fatal("cannot write a temporary file: is the temporary directory full?");
  cf_held = nullptr;
  cf_table_results = false;
  const int oerr = cf_open_output(&cf_table, cf_table_name.c_str(), false);
  fatal_settle = cf_table_settle;  // the table of a failed run
  if (oerr) {
    fclose(held);
    fatal2("cannot open '%s': %s", cf_table_name.c_str(), strerror(oerr));
  }
  const int err = cf_copy(held, &cf_table);
  fclose(held);
  if (err) cf_write_failed(cf_table_name.c_str(), err);
  cf_flush(&cf_table);
  return cf_table.fp;
}

void cf_flush_table() { cf_flush(&cf_table); }

void cf_note_results() { cf_table_results = true; }

void cf_close_table() {
  assert(outfp && !cf_held);
  outfp = nullptr;
  fatal_settle = nullptr;
  const int err = cf_table.fp ? cf_commit(&cf_table, CF_REMOVE) : 0;
  if (cf_table.taken) cf_taken_failed(&cf_table);
  if (err) cf_write_failed(cf_table_name.c_str(), err);
}

void cf_settle_held() { cf_settle_held_text(nullptr); }

// At the end of the process: a held text settles, a table still open (an end without a fatal
// error, which ends it before its message) is ended by cf_table_settle, every other scratch file
// goes.
static void cf_table_at_exit() {
  cf_settle_held();
  cf_table_settle(nullptr);
}
