/*
 * Runs real programs through RunCommand and RunChecked and compares output, exit status, signal
 * and message text. Most tests go through Ran, which reports a command that could not be started.
 * The programs must be on PATH, and the signal test also reads Linux's /proc. That test changes
 * the signal state of the test process and puts it back before it asserts anything.
 */
#include "servicemgr/command.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <string>

namespace servicemgr {
namespace {

CommandResult Ran(const std::vector<std::string>& argv) {
  util::Result<CommandResult> r = RunCommand(argv);
  EXPECT_TRUE(r.ok()) << r.status().message();
  // After a failed start the default result, with exit status -1, lets the caller go on to its own
  // checks without reading a value that is not there.
  return r.ok() ? r.value() : CommandResult{};
}

TEST(RunCommandTest, OutputsAndExitStatus) {
  CommandResult r = Ran({"sh", "-c", "printf out; printf err >&2; exit 3"});
  EXPECT_EQ(r.exit_status, 3);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.out, "out");
  EXPECT_EQ(r.err, "err");
  EXPECT_FALSE(r.succeeded());
}

TEST(RunCommandTest, ArgumentsReachTheProgramUnchanged) {
  // No shell in between: blanks, quotes and $ stay as they are.
  CommandResult r = Ran({"printf", "%s|%s|%s", "a b", "'$HOME'", "\"x\""});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, "a b|'$HOME'|\"x\"");
}

TEST(RunCommandTest, StandardInputIsEmpty) {
  // With no arguments cat copies standard input until it ends. /dev/null ends at once, whereas an
  // inherited terminal would leave the test hanging.
  CommandResult r = Ran({"cat"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, "");
}

TEST(RunCommandTest, LargeOutputOnBothStreams) {
  // Each stream gets far more than a pipe buffer, standard error first: a
  // reader that waited for the end of standard output first would deadlock.
  CommandResult r = Ran({"sh", "-c", "head -c 1048576 /dev/zero >&2; head -c 1048576 /dev/zero"});
  EXPECT_EQ(r.exit_status, 0);
  // 1u << 20 is 1048576, the count given to head, so a lost or repeated chunk shows in the size.
  EXPECT_EQ(r.out.size(), 1u << 20);
  EXPECT_EQ(r.err.size(), 1u << 20);
}

TEST(RunCommandTest, MissingProgram) {
  // The failed lookup comes back from posix_spawnp as an error number, so this is an error and not
  // a result with an exit status.
  util::Result<CommandResult> r = RunCommand({"no-such-program-quillon", "x"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(),
            "cannot run no-such-program-quillon x: No such file or directory");
}

TEST(RunCommandTest, ChildStartsWithDefaultSignalState) {
  // As in the daemon: SIGPIPE ignored (the socket module does that) and
  // SIGINT/SIGTERM blocked. The child must see neither.
  struct sigaction old_pipe;
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old_pipe), 0);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);

  CommandResult r = Ran({"grep", "-E", "^Sig(Blk|Ign):", "/proc/self/status"});

  // Restored before the assertions: a failing ASSERT returns from the test at once and would leave
  // the changed state to later tests.
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);

  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_NE(r.out.find("SigBlk:\t0000000000000000"), std::string::npos) << r.out;
  size_t ign = r.out.find("SigIgn:\t");
  ASSERT_NE(ign, std::string::npos) << r.out;
  // The 8 skips "SigIgn:\t", and the rest is a hexadecimal mask in which signal N is bit N - 1.
  // SIGPIPE is 13 on Linux, so the bit tested is 0x1000. Other bits are left alone, since the test
  // runner may itself have been started with signals ignored.
  unsigned long long ignored = std::strtoull(r.out.c_str() + ign + 8, nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << r.out;
}

TEST(CommandStatusTest, Texts) {
  struct Case {
    std::vector<std::string> argv;
    std::string want;
  } cases[] = {
      {{"true"}, ""},
      {{"sh", "-c", "exit 4"}, "sh -c exit 4: exit status 4"},
      {{"sh", "-c", "printf '\\n  Failed to reload daemon: Access denied  \\nmore\\n' >&2; exit 1"},
       "sh -c printf '\\n  Failed to reload daemon: Access denied  \\nmore\\n' >&2; exit 1: exit "
       "status 1: Failed to reload daemon: Access denied"},
      {{"sh", "-c", "kill -TERM $$"}, "sh -c kill -TERM $$: killed by signal 15 (Terminated)"},
      {{"no-such-program-quillon"},
       "cannot run no-such-program-quillon: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv.back());
    util::Status st = RunChecked(c.argv);
    // An empty `want` stands for success, and the ok status must then have an empty message too.
    EXPECT_EQ(st.ok(), c.want.empty());
    EXPECT_EQ(st.message(), c.want);
  }
}

}  // namespace
}  // namespace servicemgr
