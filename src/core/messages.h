// Warnings and fatal errors, temporary files and the copy of a file as comment lines, time
// differences, and printf into a std::string.
#pragma once

#include <sys/time.h>

#include <complex>
#include <cstdint>
#include <cstdio>
#include <string>

#include "core/records.h"

#define KX_PRINTF(f, a) __attribute__((format(printf, f, a)))

// The output file (result table); second destination of every warning. Null while no output
// file is open: a warning then goes to standard error only.
extern FILE *outfp;
// ---- messages -------------------------------------------------------------------------------
// "** text" on standard error and "#** text" into outfp. Formatted texts hold at most 511
// characters; a longer one is cut there.
void warning(const char *text);
void warning1(const char *fmt, ...) KX_PRINTF(1, 2);
void warning2(const char *fmt, ...) KX_PRINTF(1, 2);
// Test hooks, all unset in the program.
struct msg_hookset {
  // Called by the fatal routines, when set, after the message and before the process ends: a
  // harness that reads many inputs in one process (the fuzz targets) leaves a refused input
  // through it.
  void (*fatal)() = nullptr;
};
extern msg_hookset msg_hooks;
// Called by the fatal routines, when set, before the message (once) with the message's text: ends
// the files that a failed run leaves and returns a text that the message gets at its end ("" for
// none). Set by the checked-file layer while the result table is held or open.
extern std::string (*fatal_settle)(const char *text);
// "\n*** Error: text" on standard error, then exit status 1 (stdio streams are flushed).
[[noreturn]] void fatal(const char *text);
[[noreturn]] void fatal1(const char *fmt, ...) KX_PRINTF(1, 2);
[[noreturn]] void fatal2(const char *fmt, ...) KX_PRINTF(1, 2);
[[noreturn]] void fatal3(const char *fmt, ...) KX_PRINTF(1, 2);
// Ends the process with `status` (the normal end of a run). Status 0 flushes standard output
// first: when any of it could not be written, fatal "cannot write standard output: <reason>".
[[noreturn]] void do_exit(int status);
// Flushes standard output, noting the errno of its first failure for do_exit.
void flush_stdout();

// printf into a std::string, without a length limit.
std::string strformat(const char *fmt, ...) KX_PRINTF(1, 2);

// ---- temporary files and small shared routines ------------------------------------------------
// A new anonymous temporary file opened for update; null when none can be made.
FILE *open_tmp();
// Copies src from its start into dst; into a file every line gets a leading "#" and a lone "#"
// follows the last line end; into stdout the text is copied unchanged. Leaves src at its end.
// Fatal when a write into src had failed.
void copy_commented(FILE *src, FILE *dst);
// Results of read_whole_line.
enum { LINE_EOF = 0, LINE_READ = 1, LINE_TOO_LONG = -1, LINE_NUL = -2 };
// Longest physical line that any reader of a text file takes.
constexpr size_t MAXLINELEN = 65536;
// Reads one physical line of fp into *line, without its line end: LINE_READ, LINE_EOF when
// nothing is left, LINE_TOO_LONG past MAXLINELEN characters (the rest stays unread), LINE_NUL
// when the line holds a NUL byte (a binary file).
int read_whole_line(FILE *fp, std::string *line);
// Rewinds fp to the start of its text: past a UTF-8 byte-order mark (the bytes EF BB BF, which
// some editors put at the start of a file) when the file begins with one, so that every reader
// takes the mark as absent. With `name` given, a mark found is reported once by the warning
// "<what> '<name>' starts with a byte-order mark: ignored"; a reader's later passes give none.
// True when the file begins with a mark.
bool rewind_text(FILE *fp, const char *what = nullptr, const char *name = nullptr);
// The UTF-8 byte-order mark, three bytes.
constexpr char TEXT_MARK[] = "\xEF\xBB\xBF";
// Seconds from t0 to t1 (gettimeofday values).
long double time_diff(struct timeval *t0, struct timeval *t1);
