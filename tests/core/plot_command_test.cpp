// The start of the plot program on a command file the run wrote: the program reads the text the
// run wrote through a descriptor, whatever the file's name holds by then, and no descriptor stays
// open after it.

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <set>
#include <string>

#include "core/checked_file.h"
#include "core/messages.h"
#include "core/plot_command.h"
#include "core/records.h"
#include "core/settings.h"
#include "test_util.h"

namespace {

// The descriptors open in this process.
std::set<int> open_descriptors() {
  std::set<int> fds;
  DIR *d = opendir("/proc/self/fd");
  if (!d) return fds;
  const int own = dirfd(d);
  while (const dirent *e = readdir(d))
    if (e->d_name[0] != '.' && atoi(e->d_name) != own) fds.insert(atoi(e->d_name));
  closedir(d);
  return fds;
}

class PlotStart : public ::testing::Test {
protected:
  void SetUp() override {
    init_defaults();
    outfp = nullptr;
  }
};

// The plot command renames another file over the command file's name before it reads its file,
// as another user would the moment the file arrives: it reads the run's text all the same, the
// line before it names the caller's plot, and no descriptor of the run stays open.
TEST_F(PlotStart, TheProgramReadsTheTextTheRunWrote) {
  kt::TempDir dir;
  const std::string gnu = dir.file("t.gnu"), evil = dir.file("evil"), seen = dir.file("seen");
  kt::write_file(evil, "print \"another user's script\"\n");
  in.gnucommand = "mv '" + evil + "' '" + gnu + "'; cat %s > '" + seen + "'";
  const std::set<int> before = open_descriptors();
  for (const char *what : {"op-amp stability curve", (const char *)nullptr}) {
    SCOPED_TRACE(what ? what : "the run's plot");
    kt::write_file(evil, "print \"another user's script\"\n");
    cf_file f;
    ASSERT_EQ(cf_open(&f, gnu.c_str(), CF_OUTPUT), 0);
    fputs("reset\nplot sin(x)\n", f.fp);
    testing::internal::CaptureStdout();
    gnu_commit_and_plot(&f, what);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(kt::read_file(seen), "reset\nplot sin(x)\n");
    EXPECT_EQ(kt::read_file(gnu), "print \"another user's script\"\n") << "the name was taken";
    EXPECT_EQ(out, what ? std::string(" calling gnuplot for ") + what + "...\n"
                        : " calling gnuplot with mv '" + evil + "' '" + gnu + "'; cat " + gnu +
                              " > '" + seen + "'\n");
    EXPECT_EQ(open_descriptors(), before);
  }
}

// A command file written in place (a device at its name) is not handed on: a warning, no start.
TEST_F(PlotStart, AFileWrittenInPlaceIsNotHandedOn) {
  kt::TempDir dir;
  in.gnucommand = "touch '" + dir.file("started") + "' %s";
  cf_file f;
  ASSERT_EQ(cf_open(&f, "/dev/null", CF_OUTPUT), 0);
  fputs("reset\n", f.fp);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  gnu_commit_and_plot(&f, nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "** gnuplot file '/dev/null' is no regular file: the plot program is not started\n");
  EXPECT_FALSE(kt::file_exists(dir.file("started")));
}

}  // namespace
