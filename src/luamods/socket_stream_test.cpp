// SendUntilReadable on a socket pair: it must never block while the peer has
// something for us, however full the socket is.
#include "luamods/socket_stream.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace luamods {
namespace {

class SendUntilReadableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_));
    int small = 4096;
    ::setsockopt(fds_[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(fds_[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  void TearDown() override {
    if (fds_[0] >= 0) ::close(fds_[0]);
    if (fds_[1] >= 0) ::close(fds_[1]);
  }
  int ours() const { return fds_[0]; }
  int peer() const { return fds_[1]; }
  void ClosePeer() {
    ::close(fds_[1]);
    fds_[1] = -1;
  }

  int fds_[2] = {-1, -1};
};

TEST_F(SendUntilReadableTest, SendsEverythingToASilentReadingPeer) {
  size_t written = 0;
  bool readable = true;
  StreamResult r = SendUntilReadable(ours(), "hello", Deadline::After(5), &written, &readable);
  EXPECT_EQ(StreamStatus::kOk, r.status);
  EXPECT_EQ(5u, written);
  EXPECT_FALSE(readable);
  char buf[8] = {};
  EXPECT_EQ(5, ::read(peer(), buf, sizeof buf));
}

// Pieces go out one after the other, resuming where an earlier call stopped.
TEST_F(SendUntilReadableTest, PiecesResumeFromWhatWasSent) {
  const std::string_view pieces[] = {"ab", "cd", "ef"};
  size_t written = 3;  // "abc" went out before
  bool readable = true;
  StreamResult r = SendUntilReadable(ours(), pieces, Deadline::After(5), &written, &readable);
  EXPECT_EQ(StreamStatus::kOk, r.status);
  EXPECT_EQ(6u, written);
  EXPECT_FALSE(readable);
  char buf[8] = {};
  EXPECT_EQ(3, ::read(peer(), buf, sizeof buf));
  EXPECT_EQ("def", std::string(buf, 3));
}

// What the socket takes goes out before the caller is told that data waits.
TEST_F(SendUntilReadableTest, SendsWhatFitsThenReportsWaitingData) {
  ASSERT_EQ(1, ::write(peer(), "x", 1));
  size_t written = 0;
  bool readable = false;
  StreamResult r = SendUntilReadable(ours(), "data", Deadline::After(5), &written, &readable);
  EXPECT_EQ(StreamStatus::kOk, r.status);
  EXPECT_TRUE(readable);
  EXPECT_EQ(4u, written);
}

TEST_F(SendUntilReadableTest, APeerThatClosedFailsTheSend) {
  ClosePeer();
  size_t written = 0;
  bool readable = false;
  StreamResult r = SendUntilReadable(ours(), "data", Deadline::After(5), &written, &readable);
  EXPECT_EQ(StreamStatus::kError, r.status);
  EXPECT_EQ(EPIPE, r.error);
  EXPECT_EQ(0u, written);
}

// The peer reads nothing and answers after a while: the send, stuck on a full
// socket, returns with what it wrote so that the answer can be read.
TEST_F(SendUntilReadableTest, AFullSocketReturnsWhenThePeerAnswers) {
  std::string big(4 << 20, 'a');
  std::thread answer([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(1, ::write(peer(), "x", 1));
  });
  size_t written = 0;
  bool readable = false;
  StreamResult r = SendUntilReadable(ours(), big, Deadline::After(10), &written, &readable);
  answer.join();
  EXPECT_EQ(StreamStatus::kOk, r.status);
  EXPECT_TRUE(readable);
  EXPECT_GT(written, 0u);
  EXPECT_LT(written, big.size());
}

TEST_F(SendUntilReadableTest, AFullSocketAndASilentPeerTimeOut) {
  std::string big(4 << 20, 'a');
  size_t written = 0;
  bool readable = false;
  StreamResult r = SendUntilReadable(ours(), big, Deadline::After(0.1), &written, &readable);
  EXPECT_EQ(StreamStatus::kTimeout, r.status);
  EXPECT_FALSE(readable);
  EXPECT_LT(written, big.size());
}

}  // namespace
// A line receive with a limit stops at it, however much the peer keeps
// sending, and reads lines within it as usual.
TEST(ReceiveLineLimitTest, LongLinesFailWithoutBufferingTheRest) {
  int fds[2];
  ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
  std::thread peer([fd = fds[1]] {
    std::string text = "short\r\n" + std::string(8, 'x') + "\n";
    ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    std::string endless(64 * 1024, 'y');
    while (::send(fd, endless.data(), endless.size(), MSG_NOSIGNAL) > 0) {
    }
  });
  struct Case {
    size_t limit;
    StreamStatus status;
    const char* line;
  } cases[] = {
      {5, StreamStatus::kOk, "short"},
      {7, StreamStatus::kTooLong, ""},  // "xxxxxxxx" is 8 bytes
      {kNoLineLimit, StreamStatus::kOk, "xxxxxxxx"},
      {100000, StreamStatus::kTooLong, ""},
  };
  SocketStream stream;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    std::string line;
    StreamResult r = stream.ReceiveLine(fds[0], Deadline::After(30), &line, c.limit);
    EXPECT_EQ(c.status, r.status);
    EXPECT_EQ(c.line, line);
  }
  EXPECT_EQ("line too long", StreamErrorText({StreamStatus::kTooLong, 0}));
  ::close(fds[0]);  // the peer's send fails and it ends
  peer.join();
  ::close(fds[1]);
}

}  // namespace luamods
