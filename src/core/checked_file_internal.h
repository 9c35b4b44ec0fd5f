// What the four parts of the checked-file layer share with one another and with no caller: paths,
// the inputs noted, the claim's trial, the making, closing, moving and freeing of scratch files,
// the failed write under way, the scratch files at a signal and at exit, and the held table's
// drop at a refusal.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "core/scratch_file.h"

// ---- paths and identity (scratch_file.cpp, file_identity.cpp) ----------------------------------
// Folder and own name of `path` ("." for a name without a folder).
void cf_split(const std::string &path, std::string *dir, std::string *base);
// The file that writing `name` reaches: symbolic links followed one by one (also a dangling one,
// whose target is then the file to make), at most 40 of them.
std::string cf_follow(const char *name);
// True when `st` is a file the run reads (noted by cf_note_input).
bool cf_is_input(const struct stat &st);

// ---- the claim's trial (file_identity.cpp) -------------------------------------------------------
// What stops a write of an output: nothing, the file itself, its folder, the sticky rule.
enum { CFW_OK, CFW_FILE, CFW_FOLDER, CFW_STICKY };
// Whether `name` can be written as the end of the run writes it (see cf_check_writable): CFW_OK,
// or what stops it with *err the reason and *folder the folder concerned. With `follow` links are
// followed to the file they lead to (an output); without, a link at the name is what a rename
// replaces (a file of exactly this name), and only a regular file there is tried for writing.
int cf_write_check(const char *name, bool protect, int *err, std::string *folder,
                   bool follow = true);

// ---- scratch files (scratch_file.cpp) ------------------------------------------------------------
// Mode of a plain create: 0666 less the umask, read once before the first file is made.
mode_t cf_create_mode();
// Makes f a new scratch file for the target `path` (not followed when a link): 0, or the errno.
int cf_make(cf_file *f, const std::string &path);
// Closes f's stream (synced first when f->sync): 0 when its text is complete, else the errno of
// the first failure.
int cf_close_file(cf_file *f);
// Ends f: closes it and frees its scratch entry, which keeps its file only when `keep`.
void cf_free_scratch(cf_file *f, bool keep);
// True when `name` exists and is no regular file (a device such as /dev/null, a fifo): written
// in place, since nothing can be renamed over it.
bool cf_in_place(const char *name);
// Opens *f for the output `name` (see cf_open), with the claim's trial first when `check`.
int cf_open_output(cf_file *f, const char *name, bool check);
// Gives f's scratch file, still open, its mode through its descriptor: 0, or the errno.
int cf_give_final_mode(const cf_file *f);
// What cf_move may replace: any file at the target; none (a target made meanwhile stays); only
// the file seen when f was opened (another file that took its place stays).
enum class cf_replace { any, unless_made, only_seen };
// Renames the closed scratch file of f over its target as `rule` allows (see scratch_file.cpp):
// 0, EEXIST where the rule keeps the file at the target, ESTALE with f->taken set, or the errno;
// *state (unless null) gets where the checked exchange left the files.
int cf_move(cf_file *f, cf_replace rule = cf_replace::any, cf_swap *state = nullptr);
// Ends the run: "cannot write '<name>': <reason>", noted as the failed write under way.
[[noreturn]] void cf_write_failed(const char *name, int err);
// True when the fatal error under way is the failed write of `name`.
bool cf_write_failed_for(const std::string &name);
// The refusal of a commit of f whose scratch name held another file.
[[noreturn]] void cf_taken_failed(const cf_file *f);
// Registers, once, the removal of every scratch file at the end of the process.
void cf_remove_scratch_at_exit();
// Removes every scratch file whose name holds the run's own file: unlinkat only, for the signal
// handler.
void cf_unlink_live_scratch();

// ---- the held table (held_table.cpp) -------------------------------------------------------------
// Drops the held text: nothing has been made for it. Before a fatal refusal of the claim.
void cf_drop_held();
// Refuses `name`, when it is the table's name, if a fifo stands at it (links followed), without
// opening it: nothing would read it, and the run would wait forever in its open.
void cf_refuse_fifo_table(const char *name);
