// The result table file: the rows of restab, and the run messages of the circuit sweep.
#pragma once

#include <cstdio>

// Test hooks, unset in the program: in_thread runs first in each thread that outfile starts.
struct rt_hooks {
  void (*in_thread)() = nullptr;
};
extern rt_hooks rt_hook;

// Writes restab: "%16.10g " per value, a line per row; a value whose text is not 16 characters
// long gets a "#!!" line of its own before its row.
void outfile(FILE *out);
// After the table: a line end on standard output (not under --perl1), then the run messages of
// msgtmp into `out` as "#" lines and onto standard output; closes msgtmp.
void write_run_messages(FILE *out);
