// The command that runs gnuplot on a file, and the pause line of a screen terminal.
#pragma once

#include <cstdio>
#include <string>

#include "core/records.h"

// The pause line of a screen terminal other than x11; nothing for a file terminal.
void gnu_pause(FILE *fp, const gnutermdef *term);
// The shell command that runs gnuplot on `file`: in.gnucommand with its first "%s" replaced by
// the file name, quoted for the shell when it holds anything but plain name characters.
std::string gnu_command(const char *file);
