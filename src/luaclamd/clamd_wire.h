// One exchange with clamd on a connection of its own: connect, one command
// ("n" form: the answer is one line ended by a newline, after which clamd
// closes the connection), for INSTREAM the body as chunks with a 4-byte
// big-endian length each and a zero length at the end, then the answer line.
//
// Every step waits in poll with a deadline that may watch the script's stop
// (luamods/socket_stream.h): a step that ends on the stop returns kStopped and
// the caller ends the run. Sending the body watches for an early answer: clamd
// answers "INSTREAM size limit exceeded. ERROR" as soon as the stream passes
// its StreamMaxLength and closes the connection, so a chunk send that finds an
// answer waiting (or fails because clamd has closed) stops sending and the
// answer is read; it is still there after the close.
//
// Thread-safety: a Connection belongs to one call on one thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "luaclamd/clamd_address.h"
#include "luamods/socket_stream.h"

namespace luaclamd {

// How a step ended: kOk, kTimeout, kStopped, or kFailed with `message`.
struct WireResult {
  enum class Code { kOk, kTimeout, kStopped, kFailed };
  Code code = Code::kOk;
  std::string message;  // "timeout" for kTimeout, "stopped" for kStopped
  bool ok() const { return code == Code::kOk; }
};

// The longest answer line that is read (its end not counted).
inline constexpr size_t kMaxAnswerLine = 64 * 1024;

class Connection {
 public:
  Connection() = default;
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Connects to `address`. A unix socket whose listen queue is full is tried
  // again until the deadline. The message of a failure is the system's text
  // in lower case ("connection refused", "no such file or directory").
  WireResult Connect(const Address& address, const luamods::Deadline& deadline);

  // Sends `pieces` one after the other. When `watch` is set and an answer (or
  // the end of the connection) waits before everything is sent, returns kOk
  // early with *answered set; a send that fails once clamd has closed also
  // sets *answered when an answer line can still be read.
  WireResult Send(std::span<const std::string_view> pieces, const luamods::Deadline& deadline,
                  bool watch, bool* answered);

  // Reads the answer line into *line (without its end). A connection closed
  // with nothing to read fails with "clamd closed the connection without an
  // answer"; a line past kMaxAnswerLine with "clamd answer longer than 65536
  // bytes".
  WireResult ReadAnswer(const luamods::Deadline& deadline, std::string* line);

  void Close();

 private:
  int fd_ = -1;
  luamods::SocketStream stream_;
};

// The 4-byte big-endian length that precedes an INSTREAM chunk.
void PutChunkLength(uint32_t length, char out[4]);

}  // namespace luaclamd
