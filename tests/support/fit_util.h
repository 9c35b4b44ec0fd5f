// Helpers of the fit tests: whole kex runs on an input text and data files in a fresh
// directory, and the numbers a fit run reports.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdlib>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "test_util.h"

namespace ft {

using cplx = std::complex<double>;
const double PI = 3.14159265358979323846;

// What a run left behind.
struct Run {
  kt::RunResult r;
  std::string out;  // the output file t.out
  std::string log;  // the fit log file
  std::string gnu;  // the plot file t.gnu
  size_t png = 0;   // size of the picture t.png that gnuplot drew, 0 when none
};

// Runs kex -s 1 (or `args` first) on t.kex = `text` with the extra files `files` (name, text),
// with the quiet settings (or the kex.ini text `ini`).
inline Run run(const std::string &text, const std::map<std::string, std::string> &files = {},
               const std::vector<std::string> &args = {"-s", "1"}, const std::string &ini = "") {
  kt::TempDir dir;
  kt::write_file(dir.file("t.kex"), text);
  for (const auto &f : files) kt::write_file(dir.file(f.first), f.second);
  std::string tavo = kt::quiet_tavo_dir();
  if (!ini.empty()) {
    kt::write_file(dir.file("kex.ini"), ini);
    tavo = dir.path();
  }
  std::vector<std::string> all = args;
  all.push_back("t.kex");
  Run res;
  res.r = kt::run_kex(all, dir.path(), {{"TAVO_DIR", tavo}});
  if (kt::file_exists(dir.file("t.out"))) res.out = kt::read_file(dir.file("t.out"));
  if (kt::file_exists(dir.file("tavofit.log"))) res.log = kt::read_file(dir.file("tavofit.log"));
  if (kt::file_exists(dir.file("t.gnu"))) res.gnu = kt::read_file(dir.file("t.gnu"));
  if (kt::file_exists(dir.file("t.png"))) res.png = kt::read_file(dir.file("t.png")).size();
  return res;
}

// The number after `key` in `text` (first occurrence); NaN when absent.
inline double number_after(const std::string &text, const std::string &key) {
  const size_t at = text.find(key);
  if (at == std::string::npos) return NAN;
  return std::strtod(text.c_str() + at + key.size(), nullptr);
}

// Final cost of a fit run, from its standard output.
inline double final_chi2(const Run &r) { return number_after(r.r.out, "Final chi^2="); }

// Fitted value of parameter `name` from the report in the output file ("#name = value").
inline double fitted(const Run &r, const std::string &name) {
  return number_after(r.out, "\n#" + name + " = ");
}

// The fatal message at the end of standard error.
inline std::string fatal_text(const kt::RunResult &r) {
  const size_t at = r.err.rfind("\n*** Error: ");
  return at == std::string::npos ? "" : r.err.substr(at + 12);
}

// A number with all its digits.
inline std::string exact(double v) {
  char buf[64];
  snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

// A dbdeg file of h at n frequencies from f1 to f2 (logarithmic); every other point (the
// second, fourth, ...) times 1 + off.
inline std::string dbdeg_file(cplx (*h)(double), int n, double f1, double f2, double off = 0) {
  std::string text;
  for (int i = 0; i < n; ++i) {
    const double f = f1 * std::pow(f2 / f1, (double)i / (n - 1));
    const cplx v = h(f) * (i % 2 ? 1 + off : 1.0);
    text += exact(f) + " " + exact(20 * std::log10(std::abs(v))) + " " + exact(std::arg(v) * 180 / PI) + "\n";
  }
  return text;
}

}  // namespace ft
