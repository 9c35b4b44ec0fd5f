// The input-file reader: two passes over the .kex file into circ, root and kx, and the checks and
// targets that other readers share.
#pragma once

#include <cstdio>
#include <string>

// Reads the open input file from its start, a byte-order mark there taken as absent: pass 1
// hands the run to the preprocessor when a line needs it (labels such as "abc12:", a "$"
// anywhere); pass 2 applies every instruction. Leaves the stream at its end.
void readfile(FILE *fp);
// Hands the run to the preprocessor (perl with in.kexperl and the program's arguments) because
// of `line`; never returns. Fatal under --perl1 or when perl cannot be started.
[[noreturn]] void call_perl(const char *line);

// ---- checks shared by the instruction handlers ------------------------------------------------
// Fatal unless line[n], the character after the keyword's n letters, is a blank, tab or newline.
void check_keyword_end(const char *line, int n);
// Guard of circuit-only instructions: fatal in root mode, else circ.cmode = 1.
void set_cmode(const char *line);
// Guard of root-only instructions: fatal in circuit mode, else circ.rmode at least 1.
void set_rmode(const char *line);
// Warns "text ... ignored." unless `rest` holds only blanks, tabs and newlines.
void check_text_ignored(const char *line, const char *rest);
// Output-type list: words of `text` separated by colons, blanks and tabs into *notype and
// otype[MAXOTYPE] (OT_ codes); an empty list gives dB and degrees. Unknown words and more than
// MAXOTYPE words are fatal.
void read_otypes(const char *text, int *notype, int *otype);

// ---- values the reader refuses, also asked by the rewrite of the input -------------------------
// True when v is 0 or its reciprocal is finite: a component value or a frequency of a smaller
// magnitude (below about 5.6e-309) is refused.
bool rd_reciprocal_finite(double v);
// Why the reader refuses a value of an instruction line; RV_TAKEN when it takes it. Each kind of
// value has one check below, which its reader and the writers of its line (the rewrite of the
// input, the lastbest file) both ask.
enum { RV_TAKEN, RV_ZERO, RV_NOT_POSITIVE, RV_TOO_SMALL, RV_NOT_0_TO_1 };
// The reason of a refusal as a clause: "it must not be 0", "it must be above 0", "its reciprocal
// is not finite", "a coupling factor is between 0 and 1".
const char *rd_refusal_text(int code);
// The value of an r, c or l line; of a c0805 line (chip) it must also be above 0.
int rd_check_component(double v, bool chip);
// The coupling factor of an m line: 0 to 1.
int rd_check_coupling(double k);
// The frequency of a pole or zero line (a signed number: below 0 is a right-half-plane root).
int rd_check_pz_frequency(double f);
// The Q of a pole or zero line, the value of an ffactor or delay line: above 0.
int rd_check_positive(double v);
// Model value k (OPV_) of an op-amp, from the library or an op line's override.
int rd_check_opamp_value(int k, double v);
// The frequency or Q of an op-amp model's pole or zero.
int rd_check_opamp_pz(double v);
// True when the fsteps + 1 points of circ's frequency axis, as a sweep walks it (axis_ends), are
// all distinct: an axis whose step is below the doubles' spacing repeats a frequency, whose
// group delay has no step to take.
bool rd_axis_distinct();
// Names of a transmission line's values in line order (len z0 c r g fg).
extern const char *const TLINE_KEYS[6];
// The first value of a tr line's v (len z0 c r g fg) that the reader refuses, in the order the
// reader checks them, with in *why the text after the value's name (a pool string where it gives
// the small-value limit); -1 when it takes them all.
int rd_tline_fault(const double v[6], const char **why);

// ---- fit parameter targets ---------------------------------------------------------------------
// Address of the circuit value that `text` names (the factor, a component's value, a line's or
// op-amp's value after a colon, a mutual inductance's coupling), marking its owner; null when
// it names nothing. *ismutual becomes 1 for a coupling factor. Malformed line or op-amp keys
// are fatal.
double *cmodepar(const char *text, int *ismutual);
// Address of the pole-zero value that `text` names (poles, zeros, factor, ffactor, delay,
// coefficients), marking it; null, after a warning where one helps, when it names nothing.
// "pole:f", "pole:q", "zero:f", "zero:q" are rewritten in `text` to the last pole or zero.
double *rmodepar(std::string &text);
// 1 when some fit parameter or dependent varies *v, else 0.
int is_param_target(const double *v);
