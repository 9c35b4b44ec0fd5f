// Shared helpers of every module: warnings and fatal errors, temporary files, numbers with SI
// suffixes and their formatting with units, the string pool, equality within in.eqsmall, and
// the run's one random-number generator (MT19937 with the 1998 seeding).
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
// "\n*** Error: text" on standard error, then exit status 1 (stdio streams are flushed).
[[noreturn]] void fatal(const char *text);
[[noreturn]] void fatal1(const char *fmt, ...) KX_PRINTF(1, 2);
[[noreturn]] void fatal2(const char *fmt, ...) KX_PRINTF(1, 2);
[[noreturn]] void fatal3(const char *fmt, ...) KX_PRINTF(1, 2);
// Ends the process with `status` (the normal end of a run).
[[noreturn]] void do_exit(int status);

// printf into a std::string, without a length limit.
std::string strformat(const char *fmt, ...) KX_PRINTF(1, 2);

// ---- temporary files and small shared routines ------------------------------------------------
// A new anonymous temporary file opened for update; null when none can be made.
FILE *open_tmp();
// Copies src from its start into dst; into a file every line gets a leading "#" and a lone "#"
// follows the last line end; into stdout the text is copied unchanged. Leaves src at its end.
void copy_commented(FILE *src, FILE *dst);
// Seconds from t0 to t1 (gettimeofday values).
long double time_diff(struct timeval *t0, struct timeval *t1);
// The pause line of a screen terminal other than x11; nothing for a file terminal.
void gnu_pause(FILE *fp, const gnutermdef *term);
// Keeps only the characters of a C identifier in `name` (in place, never longer); reports a
// change on standard error.
void c_funcname(char *name);
// True for a blank or a tab.
bool is_blank(int c);
// The shell command that runs gnuplot on `file`: in.gnucommand with its first "%s" replaced by
// the file name, quoted for the shell when it holds anything but plain name characters.
std::string gnu_command(const char *file);

// ---- numbers --------------------------------------------------------------------------------
// Reads a number with an optional SI suffix (f p n u m k M G) from the start of s into *d.
// Returns 0 when a number was read (garbage after it only warns), 1 when there is none (then
// *d is 0 and, unless quiet, a warning names `context`). A text that reads as not finite
// ("nan", "inf", "1e999", "1e308k") is no number: every reader would carry it into NaN results.
int atod(const char *s, double *d, int quiet, const char *context);
// As atod for readers of several numbers in a row: returns the position after the number, its
// suffix and the following blanks; a text without a number is fatal.
const char *atod2(const char *s, double *d, const char *context);
// Scales *v into [1, 1000) with an SI prefix (prefix: at least 2 bytes); no prefix under --exp.
void si_prefix(double *v, char *prefix);
char *numform(double v);   // "%.10f%s" with prefix, "%.15g" under --exp
char *numform4(double v);  // "%.4g%s"
// Values with prefix and unit, as pool strings.
char *inoiseform(double v);  // A/sqrt(Hz)
char *unoiseform(double v);  // V/sqrt(Hz)
char *iform(double v);       // A
char *uform(double v);       // V
char *tform(double v);       // s
char *fform(double v);       // Hz
char *lform(double v);       // H
char *gpmform(double v);     // S/m
char *cpmform(double v);     // F/m
char *cform(double v);       // F
char *rskinform(double v);   // Ohm/m/sqrt(Hz)
char *rpmform(double v);     // Ohm/m
char *lenform(double v);     // m
char *rform(double v);       // Ohm
char *srform(double v);      // slew rate in V/s, printed in V/us without prefix
char *cxform(double re, double im);
// Label of a quantity that limits the input signal: kind 1 "Umax(name)", 2 "Imax(name)",
// 3 "SR(name)" of op-amp iop (0-based); another kind is fatal.
char *itform(int kind, int iop);
// Label of a noise source: kind 1 "R(name)" of resistor i; 2 "OP:U (name)", 3 "OP:I+ (name)",
// 4 "OP:I- (name)" of op-amp i (0-based); another kind is fatal.
char *ntform(int kind, int i);
// A pole or zero: its frequency in Hz with prefix, then " (real)" or " (Q=q)".
char *pzform(const pzentry *pz);

// ---- string pool ----------------------------------------------------------------------------
// Copies that live until the process ends; nothing is ever freed.
char *pool_strdup(const char *s);
// A pool copy of s with `extra` further bytes of room after its terminator.
char *pool_strdup_extra(const char *s, size_t extra);

// ---- equality within in.eqsmall -------------------------------------------------------------
bool eq_small(double a, double b);
bool ceq_small(std::complex<double> a, std::complex<double> b);
bool ceq_real(std::complex<double> a, double x);

// ---- random numbers -------------------------------------------------------------------------
void mt_seed(uint32_t seed);
void mt_seed_array(const uint32_t *words);  // 624 words as the state
long double mt_uniform();                   // [0, 1)
unsigned long mt_below(unsigned long n);    // [0, n), n >= 1
double mt_gauss(double mean, double dev);   // normal deviate, polar method
