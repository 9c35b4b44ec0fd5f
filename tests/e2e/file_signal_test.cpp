// Signals that end a run: its scratch files go, the user's files stay as they were; a pipe whose
// reader is gone; worker threads leave the signals to the thread that makes scratch files.

#include <sys/resource.h>

#include "file_safety_util.h"

namespace {

using namespace fsafe;

// The signals that end a run by default.
const int ending_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGXFSZ};

// No core files from the runs this test ends by SIGQUIT or SIGXFSZ while the object lives.
struct NoCoreFiles {
  struct rlimit old;
  NoCoreFiles() {
    getrlimit(RLIMIT_CORE, &old);
    struct rlimit none = {0, old.rlim_max};
    setrlimit(RLIMIT_CORE, &none);
  }
  ~NoCoreFiles() { setrlimit(RLIMIT_CORE, &old); }
};

// ---- signals -----------------------------------------------------------------------------------

TEST(Signal, EachSignalWhileARunWaitsForTheLockLeavesNoScratchFile) {
  const NoCoreFiles no_cores;
  for (const int sig : ending_signals) {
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

TEST(Signal, CtrlCDuringTheSweepAfterTheFitLeavesTheInputAndTheTable) {
  // a fit that replaces its input, then a long sweep: Ctrl-C during the sweep writes nothing of
  // the run's result, neither the table nor the fitted input
  RunDir d;
  std::string text = model("rewrite same\n");
  // the longest axis, every point on its own: the sweep lasts well beyond the pause below
  text.replace(text.find("freq log 10 100k 20"), 19, "freq log 10 100k 1000000");
  kt::write_file(d.file("t.kex"), text);
  kt::write_file(d.file("t.out"), "an older table\n");
  Background run({"-s", "1", "--noprogress", "t.kex"}, d.dir.path(),
                 {{"TAVO_DIR", d.tavo.path()}, {"KEX_WORKERS", "0"}});
  ASSERT_TRUE(run.wait_until([&] { return run.output().find("Final") != std::string::npos; }))
      << run.wait().err;
  usleep(300000);  // the fit's report and the rewrite done, the sweep begun
  ASSERT_FALSE(run.ended()) << "the sweep ended before the signal: " << run.wait().err;
  ASSERT_EQ(kill(run.pid(), SIGINT), 0);
  const kt::RunResult r = run.wait();
  EXPECT_EQ(r.status, 128 + SIGINT) << r.err;
  EXPECT_EQ(kt::read_file(d.file("t.kex")), text);
  EXPECT_FALSE(kt::file_exists(d.file("_saved.kex")));
  EXPECT_EQ(kt::read_file(d.file("t.out")), "an older table\n");
  EXPECT_EQ(scratch_files(d.dir.path()), std::vector<std::string>{});
}

TEST(Signal, AStandardOutputWhoseReaderIsGoneLeavesNoScratchFile) {
  // as after `kex t.kex | head -1`: the progress lines of the fit meet a pipe that nobody reads
  // (its reading end closed before the run starts, so that no timing decides)
  RunDir d;
  const std::string text = model("rewrite same\n");
  kt::write_file(d.file("t.kex"), text);
  kt::write_file(d.file("t.out"), "an older table\n");
  const kt::RunResult r = kt::run_program(
      "/usr/bin/python3",
      {"python3", "-c",
       "import os, subprocess, sys\n"
       "r, w = os.pipe()\n"
       "os.close(r)\n"
       "p = subprocess.run(sys.argv[1:], stdout=w)\n"
       "print(p.returncode)\n",
       KEX_BINARY, "-s", "1", "t.kex"},
      d.dir.path(), {{"TAVO_DIR", d.tavo.path()}});
  EXPECT_EQ(r.out, std::to_string(-SIGPIPE) + "\n") << r.err;
  EXPECT_EQ(scratch_files(d.dir.path()), std::vector<std::string>{});
  EXPECT_EQ(kt::read_file(d.file("t.out")), "an older table\n");
  EXPECT_EQ(kt::read_file(d.file("t.kex")), text);
}

// The signals blocked in thread `tid` of process `pid`, from its SigBlk line.
unsigned long long blocked_signals(pid_t pid, const std::string &tid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/task/" + tid + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("SigBlk:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
  return 0;
}

TEST(Signal, WorkerThreadsLeaveTheSignalsToTheThreadThatMakesScratchFiles) {
  // A fit on three worker threads stops at its end, where it writes the EAGLE script to a terminal
  // whose output is stopped: each worker has the ending signals blocked, so that the handler runs
  // in the main thread; a signal then leaves no scratch file.
  if (kt::read_file("/proc/self/wchan").empty()) GTEST_SKIP() << "no /proc/<pid>/wchan here";
  RunDir d;
  const std::string text = model("eagle e.scr\n");
  kt::write_file(d.file("t.kex"), text);
  const StoppedTerminal term;
  ASSERT_FALSE(term.name.empty()) << "no terminal to stop the run at";
  ASSERT_EQ(symlink(term.name.c_str(), d.file("e.scr").c_str()), 0);
  Background run({"-s", "1", "--noprogress", "t.kex"}, d.dir.path(),
                 {{"TAVO_DIR", d.tavo.path()}, {"KEX_WORKERS", "3"}});
  ASSERT_TRUE(run.wait_until([&] { return run.waits_at_terminal(); })) << run.wait().err;
  int workers = 0;
  const std::string tasks = "/proc/" + std::to_string(run.pid()) + "/task";
  for (const auto &e : std::filesystem::directory_iterator(tasks)) {
    const std::string tid = e.path().filename();
    if (tid == std::to_string(run.pid())) continue;
    ++workers;
    const unsigned long long mask = blocked_signals(run.pid(), tid);
    for (const int sig : ending_signals)
      EXPECT_TRUE(mask >> (sig - 1) & 1) << "thread " << tid << " takes " << strsignal(sig);
  }
  EXPECT_GE(workers, 3);  // an emulator (qemu-user) may add a thread of its own
  EXPECT_FALSE(scratch_files(d.dir.path()).empty());
  ASSERT_EQ(kill(run.pid(), SIGTERM), 0);
  const kt::RunResult r = run.wait();
  EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
  EXPECT_EQ(scratch_files(d.dir.path()), std::vector<std::string>{});
  EXPECT_FALSE(kt::file_exists(d.file("t.out")));
  EXPECT_EQ(kt::read_file(d.file("t.kex")), text);
}

}  // namespace
