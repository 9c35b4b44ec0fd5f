// Helpers shared by every module: the message routines, printf into a std::string, temporary
// files and their copy as comment lines, whole-line reading and time differences. Writes only the
// message streams (standard error and outfp).

#include "core/messages.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

FILE *outfp = nullptr;
msg_hookset msg_hooks;
std::string (*fatal_settle)(const char *text) = nullptr;
// errno of the first failed flush of standard output (flush_stdout), 0 none.
static int msg_stdout_err = 0;

// ---- messages -------------------------------------------------------------------------------

// "** text" on standard error and "#** text" into outfp when it is open.
static void msg_warn(const char *text) {
  fprintf(stderr, "** %s\n", text);
  if (outfp) fprintf(outfp, "#** %s\n", text);
}

// "\n*** Error: text" on standard error, then exit status 1.
[[noreturn]] static void msg_fatal(const char *text) {
  std::string (*settle)(const char *) = fatal_settle;
  fatal_settle = nullptr;
  const std::string more = settle ? settle(text) : std::string();
  fprintf(stderr, "\n*** Error: %s%s\n", text, more.c_str());
  if (msg_hooks.fatal) msg_hooks.fatal();
  exit(1);
}

// A formatted message is cut at 511 characters.
static void vwarn(const char *fmt, va_list ap) {
  char buf[512];
  vsnprintf(buf, sizeof buf, fmt, ap);
  msg_warn(buf);
}

// msg_fatal of fmt formatted with ap, cut at 511 characters.
[[noreturn]] static void vfatal(const char *fmt, va_list ap) {
  char buf[512];
  vsnprintf(buf, sizeof buf, fmt, ap);
  msg_fatal(buf);
}

void warning(const char *text) { msg_warn(text); }

void warning1(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vwarn(fmt, ap);
  va_end(ap);
}

void warning2(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vwarn(fmt, ap);
  va_end(ap);
}

void fatal(const char *text) { msg_fatal(text); }

void fatal1(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vfatal(fmt, ap);
}

void fatal2(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vfatal(fmt, ap);
}

void fatal3(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vfatal(fmt, ap);
}

void flush_stdout() {
  errno = 0;
  if ((fflush(stdout) != 0 || ferror(stdout)) && !msg_stdout_err) msg_stdout_err = errno;
}

void do_exit(int status) {
  if (status == 0) {
    flush_stdout();
    if (ferror(stdout))
      fatal1("cannot write standard output: %s", strerror(msg_stdout_err ? msg_stdout_err : EIO));
  }
  exit(status);
}

std::string strformat(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  va_copy(ap2, ap);
  int n = vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string s;
  if (n > 0) {
    s.resize(n);
    vsnprintf(s.data(), n + 1, fmt, ap2);
  }
  va_end(ap2);
  return s;
}

// ---- temporary files and small shared routines ------------------------------------------------

// (closed on exec: no program the run starts gets it)
FILE *open_tmp() {
  FILE *fp = tmpfile();
  if (fp && fcntl(fileno(fp), F_SETFD, FD_CLOEXEC) != 0) {
    const int err = errno;
    fclose(fp);
    errno = err;
    return nullptr;
  }
  return fp;
}

int read_whole_line(FILE *fp, std::string *line) {
  line->clear();
  bool nul = false;
  int c;
  while ((c = getc(fp)) != EOF && c != '\n') {
    if (line->size() >= MAXLINELEN) return LINE_TOO_LONG;
    if (c == '\0') nul = true;
    line->push_back((char)c);
  }
  if (c == EOF && line->empty()) return LINE_EOF;
  return nul ? LINE_NUL : LINE_READ;
}

bool rewind_text(FILE *fp, const char *what, const char *name) {
  rewind(fp);
  char mark[3];
  const bool bom = fread(mark, 1, 3, fp) == 3 && memcmp(mark, TEXT_MARK, 3) == 0;
  if (!bom) {
    rewind(fp);
    return false;
  }
  if (name) warning2("%s '%s' starts with a byte-order mark: ignored", what, name);
  return true;
}

// The fatal error of a temporary file that could not take all its text or give it back.
[[noreturn]] static void msg_tmp_failed() {
  fatal("cannot write a temporary file: is the temporary directory full?");
}

void copy_commented(FILE *src, FILE *dst) {
  const bool hash = dst != stdout;
  // a temporary file that could not take all its text (a full temporary directory) would leave
  // the copy short without a word; rewind clears the error flag, so it is asked first
  if (fflush(src) != 0 || ferror(src)) msg_tmp_failed();
  rewind(src);
  if (hash) fputc('#', dst);
  int c;
  while ((c = fgetc(src)) != EOF) {
    fputc(c, dst);
    if (c == '\n' && hash) fputc('#', dst);
  }
  if (ferror(src)) msg_tmp_failed();
  fseek(src, 0, SEEK_END);
  fflush(src);
  fflush(dst);
}

long double time_diff(struct timeval *t0, struct timeval *t1) {
  if (t1->tv_usec < t0->tv_usec) {  // borrow a second: same instant, non-negative microseconds
    t1->tv_usec += 1000000;
    t1->tv_sec -= 1;
  }
  return (long double)(t1->tv_sec - t0->tv_sec) + (t1->tv_usec - t0->tv_usec) * 1e-6L;
}
