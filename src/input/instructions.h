// The instruction handlers of the input-file reader and the token helpers they share. Every
// handler takes one cleaned input line (keyword first, a blank appended) and fills circ, root or
// kx; every refusal is fatal with the line quoted. Used only inside the reader.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/records.h"

constexpr size_t TOKENLEN = 80;  // width of words and numbers; names have MAXNAMECHARS

// Parser state of one readfile call, reset at its start.
extern int rd_outputseen;  // 1 once an output, analysis or parameter instruction was read
extern int rd_lastparam;   // index of the fit parameter of the last param line, -1 none

// The words of a text: split at white space, each word cut into pieces of at most TOKENLEN
// characters (a longer word goes on as the next token, as a scan with that width would read it).
struct rd_tokens {
  std::vector<std::string> w;
  std::vector<size_t> end;  // offset just after each token in the text
  int n() const { return (int)w.size(); }
};

// ---- tokens and checks shared by the handlers (reader.cpp) -------------------------------------
rd_tokens rd_split(const char *text);
// A token used as a name: fatal when it is longer than a name field holds.
const char *rd_name(const char *line, const std::string &tok);
// Scans like "%<width>s": skips white space, then takes up to `width` other characters.
bool rd_scan_word(const char *&p, size_t width, std::string *out);
// Scans like "%d": white space, an optional sign and digits; false when none or out of range.
bool rd_scan_int(const char *&p, int *v);
bool rd_number(const std::string &tok, double *v, const char *line);
// Blanks, tabs and newlines only.
bool rd_is_empty(const char *s);
// The token after those an instruction needs, when there is one, is reported as ignored.
void rd_extra(const char *line, const rd_tokens &t, int needed);
// The items of a list: the words of `text` split at blanks, tabs and newlines, of any length.
std::vector<std::string> rd_list(const char *text);
// The name part of an output item: the text before its first colon.
std::string rd_namepart(const char *item);
// The file name of "rewrite", "eagle" or "cfile" (keyword of n letters): the rest of the line
// after the blanks and tabs that follow the keyword, else the base name + `suffix`; a pool copy
// without trailing blanks, tabs and newlines.
char *rd_outfile(const char *line, int n, const char *suffix);
// The items of an output line after its keyword, split at blanks, tabs and newlines; more than
// `max` items are fatal before the first beyond is handled.
void rd_items(const char *line, int kwlen, int max, void (*one)(const char *, const char *));

// ---- component instructions (read_components.cpp) ----------------------------------------------
void read_r(const char *line);
void read_c(const char *line);
void read_l(const char *line);
void read_m(const char *line);
void read_tr(const char *line);
void read_op(const char *line);

// ---- inputs, outputs and the axis (read_io.cpp) ------------------------------------------------
void read_uinput(const char *line);
void read_iinput(const char *line);
void read_uoutput(const char *line);
void read_ioutput(const char *line);
void read_zin(const char *line);
void read_opdiff(const char *line);
void read_opstab(const char *line);
void read_maxinput(const char *line);
void read_maxsignal(const char *line);
void read_freq(const char *line);
void read_gnuterm(const char *line);

// ---- noise, margins and sensitivities (read_analyses.cpp) --------------------------------------
// The noise point of a "noise", "inputnoise", "minnoise" or "mininputnoise" line: a node other
// than ground (which has no variable) or a component current; `what` names the request in the
// refusal of ground.
void rd_noise_point(const char *line, const char *point, const char *what);
void read_noise(const char *line);
void read_inputnoise(const char *line);
void read_noisy(const char *line);
void read_margin(const char *line);
void read_sens(const char *line);

// ---- fit instructions (read_fit.cpp) -----------------------------------------------------------
void read_param(const char *line);
void read_sparam(const char *line);
void read_pparam(const char *line);
void read_rparam(const char *line);
// Fatal when `line` sets the value at `target` to v after a param line made it a logarithmic
// parameter and v is at or below 0, which that parameter's mapping cannot take; the message names
// both lines.
void rd_param_value(const double *target, double v, const char *line);
void read_fit(const char *line);
void read_mininput(const char *line);
void read_minsignal(const char *line);
void read_minnoise(const char *line);
void read_mininputnoise(const char *line);
void read_minmargin(const char *line);
// "rewrite [filename]": rewrite of the input file with the fitted values; "same" and
// "samebetter" name the input file itself. No mode rule.
void read_rewrite(const char *line);
void read_vfit(const char *line);
// "eagle [filename]": the EAGLE script of the fitted part values. No mode rule.
void read_eagle(const char *line);

// ---- pole-zero and IIR instructions (read_rootmode.cpp) ----------------------------------------
// "cfile [filename]": the rest of the line (blanks allowed) names the IIR filter's C file;
// default base name + ".c". No mode rule.
void read_cfile(const char *line);
// "iirstab limit": the fit punishes denominator roots beyond 0 < limit <= 1.
void read_iirstab(const char *line);
// "iirround max step" (one common denominator) or "iirround maxa maxb stepa stepb": integer
// rounding of the fitted coefficients; numbers cut toward zero.
void read_iirround(const char *line);
// "iirmax": the maximal-input table after an IIR run.
void read_iirmax(const char *line);
// "iirdcgain [factor]": the fit sets a0 for this DC gain (default 1).
void read_iirdcgain(const char *line);
// "rndgen" or "rndgenalias": the mode guard comes before the keyword's length is known.
void read_rndgen(const char *line);
void read_pole(const char *line);
void read_zero(const char *line);
// "factor" belongs to the mode already chosen; before any it is ambiguous. A negative value is
// kept as its magnitude with the sign -1; a later non-negative one sets the sign +1 again.
void read_factor(const char *line);
void read_ffactor(const char *line);
void read_delay(const char *line);
void read_tfoutput(const char *line);
// "iir fsamp [start [na nb]]": IIR mode (2), or with "start" the start-file mode (3).
void read_iir(const char *line);
// After the last line: a warning where an iirround line rounds nothing (the analog model of
// "iir fsamp start", an input without a fit line or without coefficients).
void rd_check_iirround();
// IIR coefficient line: a or b, an index and a value (a number or an integer fraction); no
// keyword-end test. A plain number clears an earlier fraction form of the coefficient.
void read_ab(const char *line);
