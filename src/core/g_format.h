// printf's "%16.10g" without printf: the same bytes, at a fraction of the time, for the writers
// that print a value per table cell.
#pragma once

// Text of v exactly as snprintf(out, 32, "%16.10g", v) writes it, NUL-terminated; returns its
// length (16, or 17 for a negative value with a three-digit exponent). out holds 32 bytes.
int gfmt_16_10(double v, char *out);
// The same text from std::to_chars (general format, precision 10) alone: what gfmt_16_10 gives
// where long double is not x87 extended precision, and for the values its fast path cannot
// settle.
int gfmt_16_10_portable(double v, char *out);
