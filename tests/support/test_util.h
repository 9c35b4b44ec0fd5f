// Helpers for the tests: a temporary run directory, files, and runs of the kex binary
// with a chosen environment, no terminal and no standard input.
#pragma once

#include <cstdint>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace kt {

// A fresh directory under /tmp, removed with everything in it when the object goes.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
  std::string path_;
};

struct RunResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs `program` with `args` (argument 0 is the program) in directory `cwd`. The environment is
// the test's own, less USER/LOGNAME/TAVO_DIR/DISPLAY, plus `env` (an empty value unsets).
RunResult run_program(const std::string &program, const std::vector<std::string> &args,
                      const std::string &cwd, const std::map<std::string, std::string> &env = {});

// Runs the kex binary under test with the given arguments (without argument 0).
RunResult run_kex(const std::vector<std::string> &args, const std::string &cwd,
                  const std::map<std::string, std::string> &env = {});

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &text);
bool file_exists(const std::string &path);
// Renames a new symbolic link to `to` over `path`, as another user who may write its folder can
// at any moment: true when done.
bool link_over(const std::string &path, const std::string &to);

// Path of a file in the source tree (repository root) or in tests/.
std::string source_path(const std::string &rel);
std::string test_path(const std::string &rel);

// `text` with every character that is special in a POSIX extended regex escaped.
std::string regex_escape(const std::string &text);

// Lines of a text without their line ends.
std::vector<std::string> split_lines(const std::string &text);

// The result rows of a kex output file: every line that does not start with "#", split into
// numbers.
std::vector<std::vector<double>> table_rows(const std::string &text);

// Runs ngspice in batch mode on `netlist` (a complete deck whose .control block writes the
// vectors with "wrdata <datafile> ..."), in `dir`, and returns the rows of <datafile>.
std::vector<std::vector<double>> run_ngspice(const std::string &netlist, const std::string &dir,
                                             const std::string &datafile);

// Directory holding a kex.ini whose gnucommand does nothing ("true %s"), and an opamp.lib
// copied from the repository when it exists. Made once per test program and removed when the
// program ends through exit or a return from main, whether its tests passed or not.
std::string quiet_tavo_dir();

// A user id that is not the runner's (nobody), and whether `path` could be given to it with
// chown: only root can, so a test that needs a file of another user is skipped elsewhere, for
// want of a second user. The file keeps its mode.
constexpr unsigned OTHER_UID = 65534;
bool give_to_other_user(const std::string &path);
// The warning of a file in the working folder that is not the runner's own (`why`: "owned by
// user 65534", "writable by group or others"), as kex writes it on standard error.
std::string not_own_warning(const std::string &name, const std::string &why);

// The generator of the runs: MT19937 with the state of the 1998 seeding (two steps of the
// congruential generator x * 69069 + 1 per word), computed here and loaded into std::mt19937.
inline std::mt19937 reference_generator(uint32_t seed) {
  std::ostringstream state;
  uint32_t x = seed;
  for (int i = 0; i < 624; ++i) {
    const uint32_t hi = x & 0xffff0000u;
    x = x * 69069u + 1u;
    const uint32_t lo = (x & 0xffff0000u) >> 16;
    x = x * 69069u + 1u;
    state << (hi | lo) << ' ';
  }
  std::mt19937 gen;
  std::istringstream is(state.str());
  is >> gen;
  return gen;
}

}  // namespace kt
