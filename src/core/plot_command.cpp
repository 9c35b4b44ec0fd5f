// The command that runs gnuplot on a file, the pause line of a screen terminal, and names in
// gnuplot's strings and enhanced text.

#include "core/plot_command.h"

#include <strings.h>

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

// The name inside the format's own quotes q (' or "): raw, but for what would end or open up
// that quoting.
static std::string gnu_inquotes(const char *s, char q) {
  std::string r;
  for (const char *p = s; *p; ++p) {
    if (q == '\'' && *p == '\'')
      r += "'\\''";
    else if (q == '"' && strchr("\"\\$`", *p))
      r += std::string("\\") + *p;
    else
      r += *p;
  }
  return r;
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
        // a format that quotes "%s" itself ('%s', "%s") gets the name as it is
        const char q = i > 0 ? fmt[i - 1] : '\0';
        const bool quoted = (q == '\'' || q == '"') && i + 2 < fmt.size() && fmt[i + 2] == q;
        cmd += quoted ? gnu_inquotes(file, q) : shell_quote(file);
        done = true;
        ++i;
        continue;
      }
    }
    cmd += fmt[i];
  }
  return cmd;
}

std::string gnu_escape(const char *s) {
  std::string r;
  for (const char *p = s; *p; ++p) {
    if (*p == '\\' || *p == '"') r += '\\';
    r += *p;
  }
  return r;
}

std::string gnu_label(const std::string &text) {
  const bool markup = text.find_first_of("_^@&~{}\\") != std::string::npos;
  std::string r = "\"";
  r += gnu_escape(text.c_str());
  r += markup ? "\" noenhanced" : "\"";
  return r;
}
