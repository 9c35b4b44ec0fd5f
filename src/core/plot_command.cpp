// The start of the plot program on a command file the run wrote, the pause line of a screen
// terminal, and names in gnuplot's strings and enhanced text. The program gets the file the run
// made through a descriptor, never through its name, which another user who may write the folder
// could fill with a script of their own; and every name reaches gnuplot as data, in single quotes,
// where gnuplot runs no command substitution.

#include "core/plot_command.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "core/messages.h"
#include "core/records.h"
#include "core/run_signals.h"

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
  const std::string name = gnu_path(file);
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
        cmd += quoted ? gnu_inquotes(name.c_str(), q) : shell_quote(name.c_str());
        done = true;
        ++i;
        continue;
      }
    }
    cmd += fmt[i];
  }
  return cmd;
}

// Runs `cmd` through /bin/sh -c with the descriptor fd inherited by that child alone, and waits
// for it. SIGINT and SIGQUIT are ignored while it runs (a key pressed at its pause is its own);
// the child gets their dispositions back, the run's handlers as defaults (cf_child_signals).
// Returns 0, or the errno when it could not be started.
static int gnu_run(int fd, const std::string &cmd) {
  char sh[] = "sh", dash_c[] = "-c";
  char *const argv[] = {sh, dash_c, const_cast<char *>(cmd.c_str()), nullptr};
  struct sigaction ignore = {}, oldint, oldquit;
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGINT, &ignore, &oldint);
  sigaction(SIGQUIT, &ignore, &oldquit);
  sigset_t old;
  cf_block_signals(&old);  // no handler of the run in the child
  const pid_t pid = fork();
  if (pid == 0) {
    sigaction(SIGINT, &oldint, nullptr);
    sigaction(SIGQUIT, &oldquit, nullptr);
    cf_child_signals(&old);
    // the descriptor stays open across this exec only, in this child only
    if (fcntl(fd, F_SETFD, 0) == 0) execv("/bin/sh", argv);
    _exit(127);
  }
  const int err = pid < 0 ? errno : 0;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid > 0)
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  sigaction(SIGINT, &oldint, nullptr);
  sigaction(SIGQUIT, &oldquit, nullptr);
  return err;
}

void gnu_commit_and_plot(cf_file *f, const char *what) {
  // had while the scratch file is surely the run's own; it reads that file after the rename
  const int fd = cf_reader(f);
  const int rerr = fd < 0 ? errno : 0;
  cf_commit(f, CF_FATAL);
  if (fd < 0) {
    if (!what) printf("\n");  // ends the run's line "writing gnuplot batch file..."
    if (rerr == EBADF)
      warning1("gnuplot file '%s' is no regular file: the plot program is not started",
               f->name.c_str());
    else
      warning2("cannot read back the gnuplot file '%s' for the plot program (%s): it is not started",
               f->name.c_str(), strerror(rerr));
    return;
  }
  if (what)
    printf(" calling gnuplot for %s...\n", what);
  else
    printf(" calling gnuplot with %s\n", gnu_command(f->name.c_str()).c_str());
  flush_stdout();
  const int err = gnu_run(fd, gnu_command(strformat("/dev/fd/%d", fd).c_str()));
  close(fd);
  if (err) warning1("cannot start the plot program: %s", strerror(err));
}

// ---- names in gnuplot's files ----------------------------------------------------------------------

// `s` with every control character shown as a C escape, for a message.
static std::string shown(const char *s) {
  std::string r;
  for (const unsigned char *p = (const unsigned char *)s; *p; ++p) {
    if (*p >= 0x20 && *p != 0x7f) {
      r += (char)*p;
      continue;
    }
    switch (*p) {
      case '\n': r += "\\n"; break;
      case '\r': r += "\\r"; break;
      case '\t': r += "\\t"; break;
      default: r += strformat("\\x%02x", *p);
    }
  }
  return r;
}

void gnu_check_name(const char *what, const char *name) {
  for (const unsigned char *p = (const unsigned char *)name; *p; ++p)
    if (*p < 0x20 || *p == 0x7f)
      fatal2("%s '%s' holds a line end or another control character, which a gnuplot file cannot "
             "carry",
             what, shown(name).c_str());
}

std::string gnu_path(const std::string &name) {
  if (!name.empty() && strchr("<|$~-+", name[0])) return "./" + name;
  return name;
}

// `text` as a gnuplot string that holds no command: in single quotes, and a single quote of it
// as "\047" joined on with gnuplot's "." (gnuplot's own doubling of a quote fails next to another
// quote, and a quote in double quotes upsets the quote count of its macro expansion: both would
// end the string early); refused as `what` with a control character.
static std::string gnu_quote(const char *what, const std::string &text) {
  gnu_check_name(what, text.c_str());
  std::string r;
  size_t at = 0;
  while (at < text.size()) {
    if (!r.empty()) r += '.';
    const size_t quote = text.find('\'', at);
    if (quote == at) {
      r += "\"\\047\"";
      ++at;
      continue;
    }
    const size_t end = quote == std::string::npos ? text.size() : quote;
    r += '\'';
    r.append(text, at, end - at);
    r += '\'';
    at = end;
  }
  return r.empty() ? "''" : r;
}

std::string gnu_file(const std::string &name) { return gnu_quote("file name", gnu_path(name)); }

std::string gnu_label(const std::string &text) {
  const bool markup = text.find_first_of("_^@&~{}\\") != std::string::npos;
  return gnu_quote("title", text) + (markup ? " noenhanced" : "");
}
