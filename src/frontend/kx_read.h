// The input-file reader: two passes over the .kex file into circ, root and kx.
#pragma once

#include <cstdio>

// Reads the open input file: pass 1 hands the run to the preprocessor when a line needs it
// (labels such as "abc12:", a "$" anywhere); pass 2 applies every instruction. Leaves the
// stream at its end.
void readfile(FILE *fp);

// True when `line`, after blanks and tabs, begins with one of the comment strings of `in`.
int comline(const char *line);
