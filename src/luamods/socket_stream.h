// Receiving and sending on a connected TCP socket descriptor, with a read-ahead
// buffer: the mechanics beneath our client:receive and client:send
// (luamods/socket_overlay.h). Each system call is made non-blocking and waits
// happen in poll, so the descriptor's own blocking mode does not matter.
//
// Every operation waits at most until its deadline; a deadline of
// Deadline::None() waits without limit. Data that a failed or timed-out
// receive has already read stays in the buffer for the next one.
//
// Thread-safety: a SocketStream belongs to one socket object and so to one
// interpreter state and thread; not safe for concurrent use.
#pragma once

#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace luamods {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;
  static Deadline None() { return Deadline(); }
  // `seconds` from now; 0 or less (or NaN) means no limit.
  static Deadline After(double seconds);

  bool limited() const { return limited_; }
  // Milliseconds left for poll(): -1 without limit, else at least 0 (rounded
  // up, so that a wait does not end just before the deadline).
  int PollMillis() const;

 private:
  bool limited_ = false;
  Clock::time_point at_;
};

// How an operation ended.
enum class StreamStatus {
  kOk,
  kTimeout,  // the deadline passed
  kEnd,      // the peer closed the connection and nothing was left to return
  kError,    // a system error, errno in StreamResult::error
  kTooLong,  // no line end within the limit of a line receive
};

struct StreamResult {
  StreamStatus status = StreamStatus::kOk;
  int error = 0;  // errno for kError
};

// The text of a failed result: "timeout", kEndOfStream, kLineTooLong, or the
// system's text for the error number.
std::string StreamErrorText(const StreamResult& r);

// The message of a receive at the end of the stream.
inline constexpr const char* kEndOfStream = "EOF";
// The message of a line receive that found no line end within its limit.
inline constexpr const char* kLineTooLong = "line too long";
inline constexpr size_t kNoLineLimit = static_cast<size_t>(-1);

class SocketStream {
 public:
  SocketStream() = default;
  SocketStream(const SocketStream&) = delete;
  SocketStream& operator=(const SocketStream&) = delete;

  // One line without its end ("\n" or "\r\n"). A last line that the peer ends
  // by closing the connection is a line; kEnd when nothing is left. A line
  // longer than `limit` bytes (its end not counted) is kTooLong, found without
  // buffering much more than the limit; what was read stays buffered.
  StreamResult ReceiveLine(int fd, const Deadline& deadline, std::string* out,
                           size_t limit = kNoLineLimit);
  // Up to `count` bytes: fewer only when the peer closed the connection; kEnd
  // when nothing is left (and count > 0).
  StreamResult ReceiveCount(int fd, size_t count, const Deadline& deadline, std::string* out);
  // Everything until the peer closes the connection (possibly nothing).
  StreamResult ReceiveAll(int fd, const Deadline& deadline, std::string* out);

  // Whether received data waits in the buffer.
  bool HasBuffered() const { return start_ < buffer_.size(); }
  // Drops the buffer (the socket was closed or connected anew).
  void Reset();

 private:
  // Reads what is available (waiting for at least one byte) into the buffer.
  StreamResult Fill(int fd, const Deadline& deadline);
  std::string_view Buffered() const;
  void Consume(size_t n);

  std::string buffer_;  // buffer_[start_, size()) is unread
  size_t start_ = 0;
};

// Writes all of `data`, waiting while the socket is full. On return,
// `*written` holds the number of bytes written, also after a failure.
StreamResult SendAll(int fd, std::string_view data, const Deadline& deadline, size_t* written);

// As SendAll, but returns early, with *readable set, as soon as data (or the
// end of the stream) waits to be received, after sending what the socket
// takes at that moment: a peer that answers while it reads waits for its
// answer to be read before it reads on. The data is the pieces one after the
// other, sent without joining them, from byte *written on (the bytes already
// sent by an earlier call); on return *written counts every byte sent.
StreamResult SendUntilReadable(int fd, std::span<const std::string_view> pieces,
                               const Deadline& deadline, size_t* written, bool* readable);
inline StreamResult SendUntilReadable(int fd, std::string_view data, const Deadline& deadline,
                                      size_t* written, bool* readable) {
  return SendUntilReadable(fd, std::span<const std::string_view>(&data, 1), deadline, written,
                           readable);
}

}  // namespace luamods
