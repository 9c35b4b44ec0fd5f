// Shared pieces of the whole-run tests of the user's files: the divider fixture and its data, a
// run directory with its own settings folder, snapshots of a folder, a small full file system,
// a run in the background that a test can watch and signal, the lock held by a test, and runs as
// the user nobody.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <functional>

#include <regex>
#include <sstream>
#include <thread>

#include <cerrno>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "test_util.h"

extern "C" char **environ;

namespace fsafe {

using cplx = std::complex<double>;
const double PI = 3.14159265358979323846;

// dbdeg data of R1 = 2.2k in series, R2 = 10k parallel C1 = 47n to ground, 25 points.
inline std::string data_text() {
  std::string text;
  for (int i = 0; i < 25; ++i) {
    const double f = 10 * std::pow(1e4, i / 24.0);
    const cplx zp = 10e3 / cplx(1, 2 * PI * f * 10e3 * 47e-9);
    const cplx v = zp / (2200.0 + zp);
    char line[128];
    snprintf(line, sizeof line, "%.17g %.17g %.17g\n", f, 20 * std::log10(std::abs(v)),
             std::arg(v) * 180 / PI);
    text += line;
  }
  return text;
}

// A fit of that divider from the data file d.dat; `tail` ends it.
inline std::string model(const std::string &tail = "") {
  return "# RC divider\nuinput in\n  r R1 1k in out   # series\n\tc C1 10n out gnd\n"
         "r R2 5k out gnd\n\nuoutput out\nfreq log 10 100k 20\nparam R1 100 100k\n"
         "rparam R2 2.2e7\nparam C1 1n 1u\nfit d.dat dbdeg abs\n" +
         tail;
}

// Every entry of `dir` by name: a file with its bytes, a link as "-> target".
inline std::map<std::string, std::string> snapshot(const std::string &dir) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> files;
  for (const auto &e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename();
    if (e.is_symlink())
      files[name] = "-> " + fs::read_symlink(e.path()).string();
    else if (e.is_regular_file())
      files[name] = kt::read_file(e.path());
    else
      files[name] = "<other>";
  }
  return files;
}

inline int count_of(const std::string &text, const std::string &what) {
  int n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

inline unsigned mode_of(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A run directory with t.kex (or other files) and d.dat, and the quiet settings followed by
// `ini_extra` in a settings folder of its own.
struct RunDir {
  kt::TempDir dir;
  kt::TempDir tavo;
  explicit RunDir(const std::string &ini_extra = "") {
    kt::write_file(dir.file("d.dat"), data_text());
    kt::write_file(tavo.file("kex.ini"),
                   kt::read_file(kt::quiet_tavo_dir() + "/kex.ini") + ini_extra);
    const std::string lib = kt::quiet_tavo_dir() + "/opamp.lib";
    if (kt::file_exists(lib)) kt::write_file(tavo.file("opamp.lib"), kt::read_file(lib));
  }
  std::string file(const std::string &name) const { return dir.file(name); }
  void add_settings(const std::string &extra) {
    kt::write_file(tavo.file("kex.ini"), kt::read_file(tavo.file("kex.ini")) + extra);
  }
  kt::RunResult run(const std::vector<std::string> &args, const std::string &cwd = "") {
    std::vector<std::string> all{"-s", "1", "--noprogress"};
    all.insert(all.end(), args.begin(), args.end());
    return kt::run_kex(all, cwd.empty() ? dir.path() : cwd, {{"TAVO_DIR", tavo.path()}});
  }
};

// The lines of a correctly rewritten model: the three component lines carry fitted values, every
// other line is as it was.
inline void expect_rewritten(const std::string &text, const std::string &original) {
  const auto got = kt::split_lines(text), was = kt::split_lines(original);
  ASSERT_EQ(got.size(), was.size()) << text;
  int fitted = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i].find("### fitted") != std::string::npos) {
      ++fitted;  // the same instruction, from its keyword on
      const size_t k = was[i].find_first_not_of(" \t");
      ASSERT_NE(k, std::string::npos);
      EXPECT_EQ(got[i][0], was[i][k]);
    } else {
      EXPECT_EQ(got[i], was[i]);
    }
  }
  EXPECT_EQ(fitted, 3) << text;
}

// A small tmpfs mounted on a directory, filled up; unmounted when the object goes.
struct FullFs {
  std::string path;
  bool mounted = false;
  std::string why;
  explicit FullFs(const std::string &where) : path(where) {
    mkdir(path.c_str(), 0755);
    if (mount("tmpfs", path.c_str(), "tmpfs", 0, "size=256k") != 0) {
      why = std::string("cannot mount a tmpfs here: ") + strerror(errno);
      return;
    }
    mounted = true;
  }
  // Fills what is left with one file.
  void fill() const {
    FILE *fp = fopen((path + "/filler").c_str(), "w");
    if (!fp) return;
    setvbuf(fp, nullptr, _IONBF, 0);
    const std::string block(4096, 'x');
    while (fwrite(block.data(), 1, block.size(), fp) == block.size()) {
    }
    fclose(fp);
  }
  ~FullFs() {
    if (mounted) umount(path.c_str());
  }
};

// Scratch files left in `dir` (names ending in ".part").
inline std::vector<std::string> leftovers(const std::string &dir) {
  std::vector<std::string> found;
  for (const auto &e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename();
    if (name.size() > 5 && name.substr(name.size() - 5) == ".part") found.push_back(name);
  }
  return found;
}

// The flocks of process `pid` in /proc/locks: "held" for a granted one, "waits" for a request.
inline std::vector<std::string> flocks_of(pid_t pid) {
  std::ifstream locks("/proc/locks");
  std::vector<std::string> found;
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream is(line);
    std::vector<std::string> tok;
    std::string t;
    while (is >> t) tok.push_back(t);
    const bool waits = tok.size() > 1 && tok[1] == "->";
    const size_t k = waits ? 2 : 1;
    if (tok.size() > k + 3 && tok[k] == "FLOCK" && tok[k + 3] == std::to_string(pid))
      found.push_back(waits ? "waits" : "held");
  }
  return found;
}

// A kex run in a child process that the test watches, holds a lock against and signals; its
// standard output and error go into files of its own (out_file(), err_file()). Killed if never
// waited for. A subclass forks the child.
class Watched {
public:
  Watched(const Watched &) = delete;
  Watched &operator=(const Watched &) = delete;
  ~Watched() {
    if (pid_ > 0 && !ended()) kill(pid_, SIGKILL);
    if (pid_ > 0 && !done_) waitpid(pid_, &status_, 0);
  }
  pid_t pid() const { return pid_; }
  // True once the run has ended (it is reaped then).
  bool ended() {
    if (!done_ && waitpid(pid_, &status_, WNOHANG) == pid_) done_ = true;
    return done_;
  }
  // Waits until `ready` holds (true) or the run has ended (false); a run that neither ends nor
  // gets ready within two minutes is killed (false), so that the suite never hangs on it.
  bool wait_until(const std::function<bool()> &ready) {
    for (int waited = 0; !ended(); waited += 5) {
      if (ready()) return true;
      if (waited >= 120000) {
        kill(pid_, SIGKILL);
        return false;
      }
      usleep(5000);
    }
    return false;
  }
  kt::RunResult wait() {
    if (!done_) waitpid(pid_, &status_, 0);
    done_ = true;
    kt::RunResult r;
    r.status = WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
    r.out = kt::read_file(out_file());
    r.err = kt::read_file(err_file());
    return r;
  }
  // True once the run has said on standard error that it waits for a lock another run holds.
  bool waits_for_lock() const { return said("** waiting for '"); }
  // True once `text` stands in the run's standard error.
  bool said(const std::string &text) const {
    return kt::read_file(err_file()).find(text) != std::string::npos;
  }
  // The run's standard output so far.
  std::string output() const { return kt::read_file(out_file()); }
  // True while the run waits in the open of a fifo for its other end.
  bool waits_at_fifo() const {
    return kt::read_file("/proc/" + std::to_string(pid_) + "/wchan") == "wait_for_partner";
  }
  // True while the run waits in a write to a terminal whose output is stopped (StoppedTerminal).
  bool waits_at_terminal() const {
    return kt::read_file("/proc/" + std::to_string(pid_) + "/wchan") == "wait_woken";
  }

protected:
  Watched() = default;
  std::string out_file() const { return capture_.file("stdout"); }
  std::string err_file() const { return capture_.file("stderr"); }
  pid_t pid_ = -1;

private:
  kt::TempDir capture_;
  int status_ = 0;
  bool done_ = false;
};

// A kex run of the installed program started in the background in `cwd` with the environment
// `env` added (USER, LOGNAME, TAVO_DIR and DISPLAY taken out first).
class Background : public Watched {
public:
  Background(const std::vector<std::string> &args, const std::string &cwd,
             const std::map<std::string, std::string> &env) {
    std::map<std::string, std::string> envmap;
    for (char **e = environ; *e; ++e) {
      const std::string kv = *e;
      const size_t eq = kv.find('=');
      if (eq != std::string::npos) envmap[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const char *k : {"USER", "LOGNAME", "TAVO_DIR", "DISPLAY"}) envmap.erase(k);
    for (const auto &[k, v] : env) envmap[k] = v;
    std::vector<std::string> envs, argv{KEX_BINARY};
    for (const auto &[k, v] : envmap) envs.push_back(k + "=" + v);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char *> envp, argp;
    for (auto &e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (auto &a : argv) argp.push_back(a.data());
    argp.push_back(nullptr);
    const std::string out = out_file(), err = err_file();
    pid_ = fork();
    if (pid_ == 0) {
      const int in = open("/dev/null", O_RDONLY);
      const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (in < 0 || o < 0 || e < 0 || chdir(cwd.c_str()) != 0) _exit(126);
      dup2(in, 0);
      dup2(o, 1);
      dup2(e, 2);
      execve(KEX_BINARY, argp.data(), envp.data());
      _exit(127);
    }
  }
};

// The lock of a replaced input held by the test: flock on _saved.kex.lock in `dir` until the
// object goes or release() is called.
struct HeldLock {
  int fd;
  explicit HeldLock(const std::string &dir) {
    fd = open((dir + "/_saved.kex.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0 && flock(fd, LOCK_EX) != 0) release();
  }
  void release() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  ~HeldLock() { release(); }
};

// A terminal whose output is stopped, as by Ctrl-S: a run that writes to it (a character device,
// written in place) waits in the write until start(), as after Ctrl-Q. `name` is its device
// (/dev/pts/N), empty where none can be had; what is written to it goes unread.
struct StoppedTerminal {
  int master = -1, slave = -1;
  std::string name;
  StoppedTerminal() {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 || !ptsname(master)) return;
    const std::string dev = ptsname(master);
    slave = open(dev.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave >= 0 && tcflow(slave, TCOOFF) == 0) name = dev;
  }
  void start() const { tcflow(slave, TCOON); }
  ~StoppedTerminal() {
    if (slave >= 0) close(slave);
    if (master >= 0) close(master);
  }
  StoppedTerminal(const StoppedTerminal &) = delete;
  StoppedTerminal &operator=(const StoppedTerminal &) = delete;
};

// Names in `dir` that begin with "_kex" (scratch files of a run).
inline std::vector<std::string> scratch_files(const std::string &dir) {
  std::vector<std::string> found;
  for (const auto &e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename();
    if (name.rfind("_kex", 0) == 0) found.push_back(name);
  }
  return found;
}

inline mode_t current_umask() {
  const mode_t m = umask(022);
  umask(m);
  return m;
}

// The user nobody, or null when there is none.
inline const struct passwd *nobody() { return getpwnam("nobody"); }

// Runs kex as nobody (through setpriv) with `args` in `dir`.
inline kt::RunResult run_as_nobody(const std::vector<std::string> &args, const std::string &dir,
                            const std::string &tavo) {
  std::vector<std::string> all{"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                               KEX_BINARY, "-s", "1", "--noprogress"};
  all.insert(all.end(), args.begin(), args.end());
  return kt::run_program("/usr/bin/setpriv", all, dir, {{"TAVO_DIR", tavo}});
}

// Why kex cannot be run as nobody here, or "" when it can (root is needed to switch).
inline std::string cannot_run_as_nobody() {
  if (geteuid() != 0 || !nobody()) return "needs root and the user nobody";
  const kt::RunResult probe = kt::run_program(
      "/usr/bin/setpriv",
      {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", KEX_BINARY}, "/");
  if (probe.status != 1) return "cannot run kex as the user nobody here: " + probe.err;
  return "";
}

// The error line that a failed run leaves at the end of its table: the fatal message of its
// standard error `err` ("*** Error: ...") as "#" lines; "" when there is none.
inline std::string error_line(const std::string &err) {
  const size_t at = err.find("*** Error: ");
  if (at == std::string::npos) return "";
  std::string text = err.substr(at);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  std::string line = "#";
  for (const char c : text) {
    line += c;
    if (c == '\n') line += '#';
  }
  return line + "\n";
}

// `text` with the banner's identity line ("user@host date") and the run time masked.
inline std::string masked(const std::string &text) {
  std::string out;
  for (const std::string &line : kt::split_lines(text))
    out += (line.find('@') != std::string::npos && line.find(" 20") != std::string::npos ? "<id>" : line) + "\n";
  return out;
}

}  // namespace fsafe
