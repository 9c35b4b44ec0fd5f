/*
 * Implements the kt helpers: temporary directories, whole-file reading and writing, and child runs
 * whose environment is built from this process's own and whose standard output and error go to
 * files in a capture folder, read back once the child ends. run_kex and run_ngspice both go
 * through run_program, and table_rows parses what those runs write. quiet_tavo_dir makes one
 * settings folder per process on its first call and registers its removal at exit, which only the
 * maker process carries out.
 */
#include "test_util.h"
#include "core/records.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char **environ;

namespace kt {

TempDir::TempDir() {
  // mkdtemp rewrites the six X characters in place, so the template must be a writable array, not
  // a string literal.
  char tmpl[] = "/tmp/kextest.XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor; the
  // failure is ignored.
  std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void write_file(const std::string &path, const std::string &text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
}

bool file_exists(const std::string &path) { return std::filesystem::exists(path); }

bool give_to_other_user(const std::string &path) {
  // A group id of (gid_t)-1 leaves the group as it is, so only the owner changes.
  return chown(path.c_str(), OTHER_UID, (gid_t)-1) == 0;
}

std::string not_own_warning(const std::string &name, const std::string &why) {
  return "** '" + name + "' in the working folder is not the runner's own (" + why +
         "): skipped. Set TAVO_DIR to a folder to trust its files explicitly\n";
}

std::string source_path(const std::string &rel) { return std::string(KEX_SOURCE_DIR) + "/" + rel; }
std::string test_path(const std::string &rel) { return std::string(KEX_TEST_DIR) + "/" + rel; }

bool link_over(const std::string &path, const std::string &to) {
  const std::string link = path + ".link";
  // The link is made beside the target and then renamed over it, because rename replaces the path
  // in one step; symlink fails if a leftover ".link" already exists.
  if (symlink(to.c_str(), link.c_str()) != 0) return false;
  if (rename(link.c_str(), path.c_str()) == 0) return true;
  unlink(link.c_str());
  return false;
}

std::string regex_escape(const std::string &text) {
  std::string r;
  for (char c : text) {
    // Each character of the set gets a backslash in front, so "a.b" becomes "a\.b".
    if (std::strchr("\\^$.|?*+()[]{}", c)) r += '\\';
    r += c;
  }
  return r;
}

std::vector<std::string> split_lines(const std::string &text) {
  std::vector<std::string> lines;
  std::string cur;
  for (char c : text) {
    if (c == '\n') {
      lines.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  // A last line without a newline is kept, but a trailing newline adds no empty line; "a\n\nb\n"
  // gives "a", "", "b".
  if (!cur.empty()) lines.push_back(cur);
  return lines;
}

RunResult run_program(const std::string &program, const std::vector<std::string> &args,
                      const std::string &cwd, const std::map<std::string, std::string> &env) {
  // Environment: our own minus identity, display and search path, then the test's settings.
  std::map<std::string, std::string> envmap;
  for (char **e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    // A name that appears twice keeps its last value.
    envmap[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // These are erased before `env` is merged, so a test can still set TAVO_DIR.
  for (const char *k : {"USER", "LOGNAME", "TAVO_DIR", "DISPLAY"}) envmap.erase(k);
  for (const auto &[k, v] : env) {
    if (v.empty())
      envmap.erase(k);
    else
      envmap[k] = v;
  }
  // envs and argcopy own the strings whose data() pointers go into envp and argv, so they must
  // live until execve. The map hands the environment over sorted by name.
  std::vector<std::string> envs;
  for (const auto &[k, v] : envmap) envs.push_back(k + "=" + v);
  std::vector<char *> envp, argv;
  for (auto &s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argcopy = args;
  for (auto &s : argcopy) argv.push_back(s.data());
  argv.push_back(nullptr);

  TempDir capture;
  const std::string outname = capture.file("stdout"), errname = capture.file("stderr");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int in = open("/dev/null", O_RDONLY);
    int out = open(outname.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(errname.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Status 126 marks a failed set-up in the child and 127 a failed execve. _exit runs no
    // destructors or atexit handlers, so the child leaves the capture folder and the quiet folder
    // to the parent.
    if (in < 0 || out < 0 || err < 0 || chdir(cwd.c_str()) != 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    setsid();  // no controlling terminal: getlogin() finds no login name
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  int st = 0;
  // waitpid is retried while a signal interrupts it.
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  RunResult r;
  // A child killed by a signal reports 128 + its number, so SIGKILL (9) gives 137.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  r.out = read_file(outname);
  r.err = read_file(errname);
  return r;
}

RunResult run_kex(const std::vector<std::string> &args, const std::string &cwd,
                  const std::map<std::string, std::string> &env) {
  // Argument 0 is the binary's own path.
  std::vector<std::string> all{KEX_BINARY};
  all.insert(all.end(), args.begin(), args.end());
  return run_program(KEX_BINARY, all, cwd, env);
}

std::vector<std::vector<double>> table_rows(const std::string &text) {
  std::vector<std::vector<double>> rows;
  for (const auto &line : split_lines(text)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream is(line);
    std::vector<double> row;
    std::string tok;
    while (is >> tok) row.push_back(std::strtod(tok.c_str(), nullptr));
    if (!row.empty()) rows.push_back(row);
  }
  return rows;
}

std::vector<std::vector<double>> run_ngspice(const std::string &netlist, const std::string &dir,
                                             const std::string &datafile) {
  write_file(dir + "/deck.cir", netlist);
  // A deck whose analyses all stand in its .control block ends with status 1 in batch mode:
  // what counts is the data file.
  RunResult r = run_program("/usr/bin/ngspice", {"ngspice", "-b", "deck.cir"}, dir);
  auto rows = table_rows(read_file(dir + "/" + datafile));
  if (rows.empty()) throw std::runtime_error("ngspice wrote no data: " + r.out + r.err);
  return rows;
}

namespace {

// The folder of quiet_tavo_dir and the process that made it; null until the first call. The
// maker removes it when it ends through exit (a test program after its tests, passed or failed,
// or a test that ends it as kex's fatal does); a child forked by a test leaves it to its parent.
TempDir *quiet_dir = nullptr;
pid_t quiet_maker = 0;

void quiet_remove() {
  // A forked child that ends through exit runs the atexit handler it inherited; this check keeps
  // it from deleting its parent's folder.
  if (getpid() != quiet_maker) return;
  delete quiet_dir;
  quiet_dir = nullptr;
}

}  // namespace

std::string quiet_tavo_dir() {
  if (!quiet_dir) {
    quiet_dir = new TempDir();
    // The handler is registered only on the first creation, since quiet_maker is 0 only before
    // then.
    if (quiet_maker == 0) std::atexit(quiet_remove);
    quiet_maker = getpid();
    std::string ini = read_file(source_path("kex.ini"));
    std::string out;
    for (const auto &line : split_lines(ini)) {
      // Every line that starts with gnucommand becomes "true %s", so plot commands run but draw
      // nothing.
      if (line.rfind("gnucommand", 0) == 0)
        out += "gnucommand \"true %s\"\n";
      else
        out += line + "\n";
    }
    write_file(quiet_dir->file("kex.ini"), out);
    if (file_exists(source_path("opamp.lib")))
      write_file(quiet_dir->file("opamp.lib"), read_file(source_path("opamp.lib")));
  }
  return quiet_dir->path();
}

}  // namespace kt
