// Signals that end a run: its scratch files go, the user's files stay as they were.

#include "file_safety_util.h"

namespace {

using namespace fsafe;

// ---- signals -----------------------------------------------------------------------------------

TEST(Signal, EachSignalWhileARunWaitsForTheLockLeavesNoScratchFile) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    RunDir d;
    const std::string text = model("rewrite same\n");
    kt::write_file(d.file("t.kex"), text);
    HeldLock lock(d.dir.path());
    ASSERT_GE(lock.fd, 0);
    Background run({"-s", "1", "--noprogress", "t.kex"}, d.dir.path(),
                   {{"TAVO_DIR", d.tavo.path()}});
    ASSERT_TRUE(run.wait_until([&] { return run.waits_for_lock(); })) << run.wait().err;
    EXPECT_FALSE(scratch_files(d.dir.path()).empty());
    ASSERT_EQ(kill(run.pid(), sig), 0);
    const kt::RunResult r = run.wait();
    EXPECT_EQ(r.status, 128 + sig) << r.err;
    EXPECT_EQ(scratch_files(d.dir.path()), std::vector<std::string>{});
    EXPECT_EQ(kt::read_file(d.file("t.kex")), text);
    EXPECT_FALSE(kt::file_exists(d.file("_saved.kex")));
  }
}

}  // namespace
