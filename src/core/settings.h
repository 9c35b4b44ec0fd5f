// Settings record `in` from its defaults and the init file kex.ini, the file search along
// TAVO_DIR, and the reset of the run records at the start of a run.
#pragma once

#include <cstdio>
#include <string>

#include "core/records.h"

// Resets circ, root and kx and seeds the random-number generator with `seed` (32 bits taken).
void init_globals(unsigned long seed);

// Every field of `in` to its default.
void init_defaults();
// init_defaults, then finds kex.ini with open_in_path and reads it to its end (left open).
void read_init();
// Opens `name` for reading from the directories of the colon-separated list in environment
// variable `envvar`, or, when it is not set, from the working directory and then
// /usr/local/opt/tavo. In the working directory a relative name is taken only when the file is
// the runner's own (open_own_file); else it is skipped with a warning and the search goes on.
// Reports the path found; when nothing opens, warns and exits with 1.
FILE *open_in_path(const char *name, const char *envvar);
// Opens `path` for reading (close-on-exec) and returns the descriptor when the file is the
// runner's own: owned by the effective user and writable by no other (no group or other write
// bit), as the open descriptor's fstat shows. Another's file, or one that group or others may
// write, is closed again and skipped with a warning that names it and says that TAVO_DIR trusts
// a folder explicitly: -1 then, and -1 without a warning when it does not open (errno set).
// Opening does not block on a fifo.
int open_own_file(const char *path);
// Where a program or script that kex.ini names (perlcommand, kexperl) is: `name` itself when it
// is absolute, else `name` in the folder of the kex.ini that read_init read, never the working
// folder's unless that kex.ini came from there by the search's own step. *working is true in
// that last case, where the file must be the runner's own (open_own_file) to be taken.
std::string init_relative(const std::string &name, bool *working);
// String value of `line` starting at position `pos`: quoted or the rest of the line.
void ri_s(const char *line, const char *pos, std::string *dest);
// Number value (with SI suffix) of `line` at `pos`; a value that cannot be read keeps *dest.
void ri_d(const char *line, const char *pos, double *dest);
// One gnuterm block: the name after the key at `pos`, then lines of `fp` up to "end".
void ri_gnuterm(const char *line, const char *pos, FILE *fp);
// Every setting on standard output (debugging aid).
void in_dump();
