/*
 * Runs the reader and the writer on real files, a directory, a FIFO and a pipe, and compares
 * contents, exact error texts and byte counts. The file tests keep their paths in the fixture's
 * temporary directory.
 */
#include "util/file_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "testing/temp_dir.h"

namespace util {
namespace {

class FileIoTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir_;
};

TEST_F(FileIoTest, ReadsWholeFile) {
  // Larger than the reader's 64 KiB buffer: three full buffers make 192 KiB, and 8 KiB + 7 bytes
  // remain, so the chunks must be joined in order.
  std::string big(200 * 1024 + 7, '\0');
  // 31 is odd, so every 256 bytes in a row hold each byte value once, NUL included.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31);
  const std::string path = dir_.Write("big", big);
  for (bool regular_only : {false, true}) {
    Result<std::string> got = ReadWholeFile(path, {.regular_only = regular_only});
    ASSERT_TRUE(got.ok()) << got.status().message();
    // Compared inside EXPECT_TRUE so that a failure does not print 200 KiB of binary data.
    EXPECT_TRUE(got.value() == big);
  }
  Result<std::string> empty = ReadWholeFile(dir_.Write("empty", ""));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ("", empty.value());
}

TEST_F(FileIoTest, ReadErrors) {
  const std::string missing = dir_.File("missing");
  const std::string sub = dir_.File("sub");
  const std::string fifo = dir_.File("fifo");
  // A directory can be opened read-only, so its error comes from the read, or from the type check
  // when regular_only is set.
  ASSERT_EQ(0, ::mkdir(sub.c_str(), 0700));
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  struct Case {
    std::string path;
    ReadFileOptions options;
    std::string want;
  } cases[] = {
      {missing, {}, "open " + missing + ": No such file or directory"},
      {missing,
       {.text_case = ErrnoCase::kLowerFirst},
       "open " + missing + ": no such file or directory"},
      {sub, {}, "read " + sub + ": Is a directory"},
      {sub, {.regular_only = true}, "read " + sub + ": not a regular file"},
      // Not opened for reading without a writer: the open must not block.
      {fifo, {.regular_only = true}, "read " + fifo + ": not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Result<std::string> got = ReadWholeFile(c.path, c.options);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(c.want, got.status().message());
  }
}

TEST_F(FileIoTest, WriteAllWritesEverything) {
  const std::string path = dir_.File("out");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const std::string data(300 * 1024, 'x');
  size_t written = 0;
  EXPECT_EQ(0, WriteAll(fd, data, &written));
  EXPECT_EQ(data.size(), written);
  ::close(fd);
  Result<std::string> back = ReadWholeFile(path);
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back.value() == data);
}

// A full pipe that does not block: the bytes that fit are counted, then the
// write's errno comes back.
TEST_F(FileIoTest, WriteAllReportsErrnoAndBytesWritten) {
  int fds[2];
  ASSERT_EQ(0, ::pipe2(fds, O_CLOEXEC | O_NONBLOCK));
  const long capacity = ::fcntl(fds[1], F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  // With a capacity of 65536, the first write takes 65536 of the 65636 bytes and the second, for
  // the last 100, fails with EAGAIN because nothing drains the pipe.
  const std::string data(static_cast<size_t>(capacity) + 100, 'y');
  size_t written = 0;
  EXPECT_EQ(EAGAIN, WriteAll(fds[1], data, &written));
  EXPECT_EQ(static_cast<size_t>(capacity), written);
  EXPECT_EQ(EBADF, WriteAll(-1, "z"));
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace util
