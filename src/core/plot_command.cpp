// The command that runs gnuplot on a file, and the pause line of a screen terminal.

#include "core/plot_command.h"

#include <strings.h>

#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "core/records.h"

void gnu_pause(FILE *fp, const gnutermdef *term) {
  const char *name = term->name ? term->name : "";
  if (!term->file && strcasecmp(name, "x11") != 0) fprintf(fp, "pause -1 \"Hit return to continue\"\n");
}

// Single quotes for the shell unless every character is a plain name character.
static std::string shell_quote(const char *s) {
  static const char plain[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-+.,/:=@%";
  bool need = *s == '\0';
  for (const char *p = s; *p; ++p)
    if (!strchr(plain, *p)) need = true;
  if (!need) return s;
  std::string q = "'";
  for (const char *p = s; *p; ++p) {
    if (*p == '\'')
      q += "'\\''";
    else
      q += *p;
  }
  return q + "'";
}

std::string gnu_command(const char *file) {
  const std::string &fmt = in.gnucommand;
  std::string cmd;
  bool done = false;
  for (size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] == '%' && i + 1 < fmt.size()) {
      if (fmt[i + 1] == '%') {  // as printf would print it
        cmd += '%';
        ++i;
        continue;
      }
      if (fmt[i + 1] == 's' && !done) {
        cmd += shell_quote(file);
        done = true;
        ++i;
        continue;
      }
    }
    cmd += fmt[i];
  }
  return cmd;
}

