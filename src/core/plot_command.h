// The command that runs gnuplot on a file, the pause line of a screen terminal, and names in
// gnuplot's strings and enhanced text.
#pragma once

#include <cstdio>
#include <string>

#include "core/records.h"

// The pause line of a screen terminal other than x11; nothing for a file terminal.
void gnu_pause(FILE *fp, const gnutermdef *term);
// The shell command that runs gnuplot on `file`: in.gnucommand with its first "%s" replaced by
// the file name, quoted for the shell when it holds anything but plain name characters.
std::string gnu_command(const char *file);
// `s` for the inside of a gnuplot double-quoted string (a file name, a title): a backslash and a
// double quote escaped, so that gnuplot reads it back as written.
std::string gnu_escape(const char *s);
// A title or label that carries a user's name (node, component, op-amp, file), in double
// quotes, followed by " noenhanced" when it holds a character that the enhanced text of
// gnuplot's terminals reads as markup (_ ^ @ & ~ { } and backslash): it prints as written in
// every terminal, and plain text stays as it was.
std::string gnu_label(const std::string &text);
