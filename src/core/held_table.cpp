// The claim of the outputs and the result table: each output tried and its target held before the
// fit; the table's first text held in a temporary stream until the claim, then written into a
// scratch file beside the table and committed at the normal end; at a failed run's end its text,
// ended by the error line, takes the table's place only where the run may replace it. The top of
// the checked-file layer: calls the scratch files and the identity of files, nothing calls it
// back. Writes only its own state below.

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
static void cf_drop_held() {
  if (!cf_held) return;
  fclose(cf_held);
  cf_held = nullptr;
}

// ---- the claim ---------------------------------------------------------------------------------

// Finds the target of `name` (links followed or not, see cf_reach) and tries it as the end of the
// run will (cf_try_target, `protect`): returns it, or drops the held table and ends the run with
// the reason. With `kinds_later` a kind that no output may be passes here (the table's hold: its
// claim refuses it).
static cf_target cf_tried_or_fatal(const char *name, bool protect, bool follow,
                                   bool kinds_later = false) {
  cf_target t;
  cf_trial r;
  if ((r.err = cf_reach(name, follow, &t)) != 0) {
    r.kind = cf_unreached_kind(name, r.err);
    r.why = r.kind ? CFW_KIND : CFW_FILE;
  }
  else
    r = cf_try_target(t, protect, follow);
  if (r.why == CFW_OK || (kinds_later && r.why == CFW_KIND)) return t;
  cf_drop_held();
  if (r.why == CFW_KIND) cf_refuse_kind(name, r.kind);
  if (r.why == CFW_FOLDER)
    fatal3("cannot open '%s': no new file can be made in its folder '%s': %s", name,
           r.folder.c_str(), strerror(r.err));
  if (r.why == CFW_STICKY)
    fatal2("cannot open '%s': it belongs to another user in the sticky folder '%s', so it cannot "
           "be replaced",
           name, r.folder.c_str());
  fatal2("cannot open '%s': %s", name, strerror(r.err));
}

void cf_check_writable(const char *name, bool protect) { cf_tried_or_fatal(name, protect, true); }

void cf_refuse(const char *text) {
  cf_drop_held();
  fatal(text);
}

// Refuses `name`, the output `what`, when it is the input i or the output clash (either may be
// null): drops the held table first.
static void cf_refuse_clash(const char *name, const char *what, const cf_input *i,
                            const cf_output *clash) {
  if (i || clash) cf_drop_held();
  if (i)
    fatal(strformat("%s '%s' is the same file as %s '%s': it would be replaced", what, name,
                    i->what.c_str(), i->name.c_str())
              .c_str());
  if (clash)
    fatal(strformat("%s '%s' is the same file as %s '%s': one would replace the other", what,
                    name, clash->what.c_str(), clash->name.c_str())
              .c_str());
}

void cf_claim_name(const char *name, const char *what, bool note) {
  struct stat st;
  cf_refuse_clash(name, what, stat(name, &st) == 0 ? cf_input_of(st) : nullptr,
                  cf_output_clash(name));
  if (note) cf_note_output(name, what, cf_target(), false);
}

void cf_claim_output(const char *name, const char *what, bool protect) {
  cf_claim_name(name, what, false);
  cf_note_output(name, what, cf_tried_or_fatal(name, protect, true), false);
}

void cf_claim_exact(const char *name, const char *what) {
  // The rename replaces the entry `name`, not the file it holds: a file there that the run reads
  // (a hard link of the input, the input's earlier text saved by another run) or a link to one
  // stays whole. Refused are only the entries that an input is replaced at or an output written
  // to.
  cf_target at;
  if (cf_reach(name, false, &at) == 0) {
    const cf_input *i;
    const cf_output *clash;
    cf_entry_clash(at, &i, &clash);
    cf_refuse_clash(name, what, i, clash);
  }
  // first the folder and the sticky rule, whose message says more, then the write
  cf_tried_or_fatal(name, false, false);
  cf_note_output(name, what, cf_tried_or_fatal(name, true, false), true);
}

// ---- the result table ------------------------------------------------------------------------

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
  return S_ISREG(f->seen_st.st_mode) && f->seen_st.st_size == 0 && !cf_input_of(f->seen_st);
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
  // never a fifo, whose open would wait for a reader: it is refused by the open
  mode_t kind;
  if (fflush(held) != 0 || ferror(held) ||
      cf_open_output(&cf_table, cf_table_name.c_str(), false, &kind) != 0) {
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
  cf_tried_or_fatal(name, true, true, true);
  FILE *held = open_tmp();
  if (!held) fatal1("kx.c cannot open tempfile: %s", strerror(errno));
  cf_held = held;
  cf_set_exit();
  fatal_settle = cf_settle_held_failed;
  return held;
}

FILE *cf_release_output(FILE *held) {
  assert(held && held == cf_held);
  fatal_settle = nullptr;
  if (fflush(held) != 0 || ferror(held))
    fatal("cannot write a temporary file: is the temporary directory full?");
  cf_held = nullptr;
  cf_table_results = false;
  mode_t kind;
  const int oerr = cf_open_output(&cf_table, cf_table_name.c_str(), false, &kind);
  if (kind) cf_refuse_kind(cf_table_name.c_str(), kind);  // one made at the name since the claim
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
