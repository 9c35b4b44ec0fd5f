// The test helpers leave nothing behind: the settings folder that a test program makes once is
// gone when the program ends, also when it ends with a failure, and a child process that a
// test forks leaves its parent's folder in place.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "test_util.h"

namespace {

// Exit status of a child that runs `body` and ends through exit(body()), as a test program
// ends; -1 when it does not end so.
int child_status(int (*body)()) {
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) exit(body());
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The file in the test's own folder through which a child tells the parent where its settings
// folder was.
std::string made_path;

// Writes the folder's path into made_path's file and ends with `status`.
int make_and_end(int status) {
  const std::string dir = kt::quiet_tavo_dir();
  if (!kt::file_exists(dir + "/kex.ini")) return 90;
  kt::write_file(made_path, dir);
  return status;
}

TEST(TestUtil, SettingsFolderGoesWhenTheProgramEnds) {
  kt::TempDir here;
  made_path = here.file("made");
  struct Case {
    const char *name;
    int (*body)();
    int status;
  } cases[] = {
      {"tests passed", [] { return make_and_end(0); }, 0},
      {"a test failed", [] { return make_and_end(1); }, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(made_path);
    ASSERT_EQ(child_status(c.body), c.status);
    const std::string dir = kt::read_file(made_path);
    ASSERT_EQ(dir.rfind("/tmp/kextest.", 0), 0u) << dir;
    EXPECT_FALSE(kt::file_exists(dir)) << dir;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);  // what a failure left
  }
}

// A child forked after the folder was made (as the worker tests fork theirs) ends through exit
// and leaves the folder to the process that made it.
TEST(TestUtil, ForkedChildLeavesTheSettingsFolder) {
  const int status = child_status([] {
    const std::string dir = kt::quiet_tavo_dir();
    const int grandchild = child_status([] { return 0; });
    return grandchild == 0 && kt::file_exists(dir + "/kex.ini") ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
