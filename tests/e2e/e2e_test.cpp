// Whole runs of the shipped program on the cases of this folder: each case directory holds an
// input file (input.kex) and the expected rows (expected.txt, with where they come from in its
// comment lines); the result table must match them.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "test_util.h"

namespace {

TEST(EndToEnd, EveryCaseMatchesItsExpectedRows) {
  int ncases = 0;
  for (const auto &entry : std::filesystem::directory_iterator(kt::test_path("e2e"))) {
    if (!entry.is_directory()) continue;
    const std::string dir = entry.path().string();
    if (!kt::file_exists(dir + "/input.kex")) continue;
    SCOPED_TRACE(dir);
    ++ncases;
    kt::TempDir run;
    kt::write_file(run.file("input.kex"), kt::read_file(dir + "/input.kex"));
    kt::RunResult r =
        kt::run_kex({"-s", "1", "input.kex"}, run.path(), {{"TAVO_DIR", kt::quiet_tavo_dir()}});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto got = kt::table_rows(kt::read_file(run.file("input.out")));
    const auto want = kt::table_rows(kt::read_file(dir + "/expected.txt"));
    ASSERT_EQ(got.size(), want.size());
    for (size_t j = 0; j < want.size(); ++j) {
      ASSERT_EQ(got[j].size(), want[j].size()) << "row " << j;
      for (size_t k = 0; k < want[j].size(); ++k)
        EXPECT_NEAR(got[j][k], want[j][k], 1e-9 * std::fabs(want[j][k]) + 1e-12)
            << "row " << j << " column " << k + 1;
    }
  }
  EXPECT_GT(ncases, 0);
}

}  // namespace
