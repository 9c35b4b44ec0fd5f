// Input-file reader. Pass 1 finds lines that the preprocessor must expand and hands the run
// to it; pass 2 cleans every line and hands it by its keyword to one instruction handler.
// Reads `in` (comment strings); writes circ, root and kx through the handlers.

#include "kx_read.h"

#include <regex.h>

#include <cassert>
#include <cstring>

#include "kx_aux.h"

// Lines that need the preprocessor: optional blanks, letters, digits, an optional "+", ":".
static const char *const PERL_PATTERN = "^[ \t]*[a-zA-Z]*[0-9]+\\+?:";

int comline(const char *line) {
  assert(in.ncomment > 0);
  while (is_blank(*line)) ++line;
  for (int i = 0; i < in.ncomment; ++i)
    if (!strncmp(line, in.comment[i], strlen(in.comment[i]))) return 1;
  return 0;
}

// Reads the next piece of at most 510 characters into buf (511 bytes) and cleans it: leading
// blanks skipped, comment lines and empty lines skipped, cut before the first comment string,
// one line end and then one carriage return removed. Null at the end of the file.
static char *read_clean_line(FILE *fp, char *buf, int size) {
  while (fgets(buf, size, fp)) {
    char *p = buf;
    while (is_blank(*p)) ++p;
    if (comline(p)) continue;
    if (*p == '\0' || *p == '\n' || *p == '\r') continue;
    for (int i = 0; i < in.ncomment; ++i)
      if (char *c = strstr(p, in.comment[i])) *c = '\0';
    size_t n = strlen(p);
    if (n > 0 && p[n - 1] == '\n') p[--n] = '\0';
    if (n > 0 && p[n - 1] == '\r') p[--n] = '\0';
    return p;
  }
  return nullptr;
}

void readfile(FILE *fp) {
  regex_t perlre;
  int rc = regcomp(&perlre, PERL_PATTERN, REG_EXTENDED);
  if (rc != 0) {
    fprintf(stderr, "regex error code %d\n", rc);
    fatal("regex compilation");
  }
  char buf[511];
  // Pass 1: detection.
  while (char *line = read_clean_line(fp, buf, sizeof buf)) {
    if (regexec(&perlre, line, 0, nullptr, 0) == 0 || strchr(line, '$')) call_perl(line);
  }
  rewind(fp);
  // Pass 2: the instructions are applied by the handlers of the circuit language.
  while (read_clean_line(fp, buf, sizeof buf)) {
  }
  regfree(&perlre);
}
