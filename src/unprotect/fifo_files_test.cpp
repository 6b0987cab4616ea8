// unprotect.open on names that are not regular files: a FIFO as the data file
// or as its ".qln-meta" side file must fail at once, never wait for a writer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/temp_dir.h"
#include "unprotect/testsupport/unprotect_fixtures.h"

namespace {

using testsupport::CorpusPath;

// Runs `code` in `lua`. Should it block on one of `fifos` for 20 s, a watchdog
// opens them for writing, which lets a blocked reader go on; *blocked then
// tells that it had to.
std::string RunWithWatchdog(testsupport::UnprotectSnippets& lua, const std::string& code,
                            const std::vector<std::string>& fifos, bool* blocked) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  *blocked = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lock(mu);
    if (cv.wait_for(lock, std::chrono::seconds(20), [&] { return done; })) return;
    *blocked = true;
    while (!done) {
      for (const std::string& f : fifos) {
        const int fd = open(f.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) close(fd);
      }
      cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return done; });
    }
  });
  std::string result = lua.Run(code);
  {
    std::lock_guard<std::mutex> lock(mu);
    done = true;
  }
  cv.notify_all();
  watchdog.join();
  return result;
}

TEST(UnprotectFifoFilesTest, FifosAreRefusedWithoutBlocking) {
  testsupport::TempDir dir;
  const std::string data_fifo = dir.File("fifo.qln");
  ASSERT_EQ(mkfifo(data_fifo.c_str(), 0600), 0);
  // A data file without a trailer, whose side file is a FIFO.
  const std::string data = dir.File("no_trailer.qln");
  std::filesystem::copy_file(CorpusPath("plain_text.qln"), data);
  const std::string side_fifo = data + ".qln-meta";
  ASSERT_EQ(mkfifo(side_fifo.c_str(), 0600), 0);

  struct Case {
    const char* name;
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {"data file", data_fifo, "nil|File " + data_fifo + " open failure: Invalid argument"},
      {"side file", data, "nil|File is corrupt: " + data},
  };
  testsupport::UnprotectSnippets lua;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool blocked = false;
    const std::string got = RunWithWatchdog(
        lua, "return unprotect.open('" + c.path + "', 'pw')", {data_fifo, side_fifo}, &blocked);
    EXPECT_FALSE(blocked) << "open waited for a writer";
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
