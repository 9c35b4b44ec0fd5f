// The start of the plot program on a command file the run wrote, the pause line of a screen
// terminal, and names in gnuplot's strings and enhanced text, written as data.
#pragma once

#include <cstdio>
#include <string>

#include "core/records.h"
#include "core/scratch_file.h"

// The pause line of a screen terminal other than x11; nothing for a file terminal.
void gnu_pause(FILE *fp, const gnutermdef *term);
// The shell command that runs gnuplot on `file`: in.gnucommand with its first "%s" replaced by
// the file name (with "./" before it where gnu_path puts one), quoted for the shell when it holds
// anything but plain name characters.
std::string gnu_command(const char *file);
// Commits the gnuplot command file f (cf_commit with CF_FATAL) and runs the plot program on the
// text the run wrote into it, whatever f's name holds by then: in.gnucommand through /bin/sh -c
// with "%s" replaced by "/dev/fd/<n>", a read descriptor of f's file that only this child
// inherits. Announces the start on standard output first: `what` null gives " calling gnuplot
// with <command>" with the command as typed on f's name (gnu_command), else " calling gnuplot
// for <what>...". Waits for the program (SIGINT and SIGQUIT ignored meanwhile, as the shell's
// system() does) and ignores its status. A file written in place (a device at its name), a file
// that cannot be read back, or a program that cannot be started costs a warning.
void gnu_commit_and_plot(cf_file *f, const char *what);

// Ends the run with "<what> '<name>' holds a line end or another control character, which a
// gnuplot file cannot carry" (the characters shown as C escapes) when `name` holds one.
void gnu_check_name(const char *what, const char *name);
// `name` with "./" before it when it is relative and begins with a character that makes gnuplot
// read it as other than a file: '<' (a command's output), '|' (a command's input), '$' (a data
// block), '~' (the home folder), '-' and '+' (inline data, pseudo-files, an option).
std::string gnu_path(const std::string &name);
// A file name as a gnuplot string that gnuplot takes as data: gnu_path's name in single quotes,
// in which gnuplot substitutes nothing; a single quote of the name is the string "\047" joined
// on with "." ('it'."\047".'s'), since gnuplot's doubling of a quote fails next to another
// one. Refused as gnu_check_name does with "file name".
std::string gnu_file(const std::string &name);
// A title or label that carries a user's name (node, component, op-amp, file) as gnu_file quotes
// it (refused the same way, with "title"), followed by " noenhanced" when it holds a character
// that the enhanced text of gnuplot's terminals reads as markup (_ ^ @ & ~ { } and backslash): it
// prints as written in every terminal, and plain text stays as it was.
std::string gnu_label(const std::string &text);
