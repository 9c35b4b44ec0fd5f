// Helpers of the circuit-language tests: reading an input text in this process through the
// program's own path, and running the kex binary on one, both with the settings and op-amp
// models of fixtures/lang.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "core/records.h"
#include "core/messages.h"
#include "core/settings.h"
#include "input/reader.h"
#include "test_util.h"
#include "core/string_pool.h"

namespace lt {

// The folder with the tests' kex.ini and opamp.lib.
inline std::string lang_dir() { return kt::test_path("input/fixtures/lang"); }

// The warning that names the init file found in `dir`.
inline std::string path_line(const std::string &dir = lang_dir()) {
  return "** Path to kex.ini is " + dir + "/kex.ini\n";
}

// Resets the records, reads the init file of `dir` and then `text` as the input file, as a run
// does (base name "t").
inline void load(const std::string &text, const std::string &dir = lang_dir()) {
  setenv("TAVO_DIR", dir.c_str(), 1);
  circ.basename = pool_strdup("t");
  init_globals(1);
  read_init();
  FILE *fp = tmpfile();
  ASSERT_NE(fp, nullptr);
  fputs(text.c_str(), fp);
  rewind(fp);
  readfile(fp);
  fclose(fp);
}

// The warnings of reading `text` in this process: its standard error without the lines that
// report the paths of kex.ini and of the op-amp library (the library's comes only once).
inline std::string load_err(const std::string &text) {
  testing::internal::CaptureStderr();
  load(text);
  std::string res;
  for (const std::string &l : kt::split_lines(testing::internal::GetCapturedStderr()))
    if (l.rfind("** Path to ", 0) != 0) res += l + "\n";
  return res;
}

// Runs kex -s 1 t.kex (plus `args` before the file) on `text` in a fresh directory.
inline kt::RunResult run_text(const std::string &text, const std::vector<std::string> &args = {},
                              const std::string &dir = lang_dir()) {
  kt::TempDir run;
  kt::write_file(run.file("t.kex"), text);
  std::vector<std::string> all{"-s", "1"};
  all.insert(all.end(), args.begin(), args.end());
  all.push_back("t.kex");
  return kt::run_kex(all, run.path(), {{"TAVO_DIR", dir}});
}

// The text of a fatal error as kex prints it.
inline std::string error_text(const std::string &msg) { return "\n*** Error: " + msg + "\n"; }

// Runs `text` and checks that the run ends with exit status 1 and the fatal error `msg` as the
// last text on standard error.
inline void expect_fatal(const std::string &text, const std::string &msg,
                         const std::string &dir = lang_dir()) {
  const kt::RunResult r = run_text(text, {}, dir);
  EXPECT_EQ(r.status, 1);
  const size_t at = r.err.rfind("\n*** Error: ");
  ASSERT_NE(at, std::string::npos) << r.err;
  EXPECT_EQ(r.err.substr(at), error_text(msg)) << r.err;
}

}  // namespace lt
