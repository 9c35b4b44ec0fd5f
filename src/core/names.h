// Names of the circuit: components and nodes, the equation variables, output types, comment
// lines of the input language, C identifiers made from file names, and text for C comments.
#pragma once

#include <cstdio>
#include <string>

#include "core/records.h"

// The C identifier made from `name`: its letters, digits and underscores in their order, with
// "kex_" before them where they alone name no function of their own (they start with a digit or
// an underscore, hold no letter, or are a C keyword, `main`, a name <stdio.h> declares or the
// generated file's type IIR_DOUBLE). Reports a change on standard error.
std::string c_funcname(const char *name);
// The name that generated code is named after: the own name of the run's base name `basename`,
// without the folder it is in, made a C identifier (c_funcname).
std::string c_name_of_base(const char *basename);
// `text` made safe to stand inside a C comment /* ... */: a blank after every '*' or '/' that
// is followed by '*', '/' or a backslash (a line splice), and between two '?' (a trigraph), so
// that it can neither end the comment nor open one within it. What the caller writes right after
// it must not begin with '/'.
std::string c_comment_text(const std::string &text);
// True for a blank or a tab.
bool is_blank(int c);

// True when `line`, after blanks and tabs, begins with one of the comment strings of `in`.
int comline(const char *line);

// ---- names and nodes (names compared without regard to case) --------------------------------
// True for the ground node's name "gnd", in any case.
bool is_gnd(const char *name);
// Adds a component or node name to namelist; a name used before only warns and is not added.
void checkname(const char *name);
// Node number of `name`: -1 for "gnd", -2 when there is no such node; creates none.
int nodenr(const char *name);
// Node number of `name`, creating the node when it is new; fatal beyond MAXNODE nodes.
int nodenr2(const char *name);
// Component number of `name`, searched among capacitors (i), coils (nc + i), transmission
// lines (nc + nl + k, the line's own index), op-amps (nc + nl + 2 ntr + i) and resistors
// (nc + nl + 2 ntr + nop + i); -1 when none.
int compnr(const char *name);
// Number of the current variable of `name` (a transmission line as name + "in" or + "out"; its
// bare name is fatal); -1 when none.
int compnr2(const char *name);
// Short and long names of equation variable u (0-based), as pool strings; fatal beyond "Iin".
char *compname(int u);
char *compnamelong(int u);
// Name of node n as a pool string, "GND" for -1; fatal "nodeprint: node undefined" outside
// -1 .. circ.nnode - 1.
char *nodeprint(int n);
// Axis and legend word of an output-type code.
const char *otypename(int code);
