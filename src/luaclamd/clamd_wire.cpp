/*
 * Carries one exchange with clamd over a non-blocking socket: Connect, then Send as often as
 * needed, then ReadAnswer, each bounded by the deadline it is given. The luamods helpers do the
 * waiting and report a StreamResult, which FromStream turns into a WireResult with its message. An
 * fd_ of -1 means no connection, and Send and ReadAnswer then fail with "closed".
 */
#include "luaclamd/clamd_wire.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "util/system_error.h"

namespace luaclamd {
namespace {

using luamods::Deadline;
using luamods::StreamResult;
using luamods::StreamStatus;

// A retry of a connect to a unix socket whose queue is full.
constexpr double kRetrySeconds = 0.005;

WireResult Failed(std::string message) {
  return WireResult{WireResult::Code::kFailed, std::move(message)};
}

WireResult FromStream(const StreamResult& r) {
  switch (r.status) {
    case StreamStatus::kOk:
      return {};
    case StreamStatus::kTimeout:
      return WireResult{WireResult::Code::kTimeout, "timeout"};
    case StreamStatus::kStopped:
      return WireResult{WireResult::Code::kStopped, luamods::kStoppedText};
    case StreamStatus::kError:
      return Failed(util::ErrnoText(r.error, util::ErrnoCase::kLowerFirst));
    case StreamStatus::kEnd:
      return Failed("clamd closed the connection without an answer");
    case StreamStatus::kTooLong:
    case StreamStatus::kLimit:
      break;
  }
  return Failed("clamd answer longer than " + std::to_string(kMaxAnswerLine) + " bytes");
}

// Waits for a short retry pause, or less when the deadline is nearer; ends
// early on the stop.
StreamResult Pause(const Deadline& deadline) {
  // A negative value sets no nearer limit, so the full pause applies. With 2 ms left the pause is
  // 0.002 s instead of 0.005 s.
  int left = deadline.PollMillis();
  double seconds = left < 0 ? kRetrySeconds : std::min(kRetrySeconds, left / 1000.0);
  // poll ignores a descriptor of -1, so only the time or the stop can end this wait.
  pollfd none{-1, 0, 0};
  StreamResult r = luamods::WaitReady(&none, Deadline::After(seconds).WithStop(deadline.stop()));
  // Running out of time is the normal end of a pause and counts as kOk; it stays a time-out only
  // when the caller's own deadline has passed.
  if (r.status == StreamStatus::kTimeout && !deadline.Passed()) return {};
  return r;
}

}  // namespace

Connection::~Connection() { Close(); }

void Connection::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // Goes with the descriptor, so that nothing held from the old connection is taken for an answer
  // on the next one.
  stream_.Reset();
}

WireResult Connection::Connect(const Address& address, const Deadline& deadline) {
  Close();
  for (;;) {
    fd_ = ::socket(address.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return Failed(util::ErrnoText(errno, util::ErrnoCase::kLowerFirst));
    if (address.family != AF_UNIX) {
      // The command, the chunks and the end mark leave as they are written.
      int on = 1;
      ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    int rc = ::connect(fd_, address.sockaddr_ptr(), address.length);
    if (rc == 0) return {};
    // Saved at once, because the close in Close may change errno.
    int err = errno;
    if (err == EAGAIN && address.family == AF_UNIX) {
      // The listen queue is full: try again shortly.
      Close();
      if (deadline.Passed()) return WireResult{WireResult::Code::kTimeout, "timeout"};
      StreamResult r = Pause(deadline);
      if (r.status != StreamStatus::kOk) return FromStream(r);
      continue;
    }
    // After EINTR the connect goes on in the background just as after EINPROGRESS, so both wait
    // below instead of calling connect again.
    if (err != EINPROGRESS && err != EINTR) {
      Close();
      return Failed(util::ErrnoText(err, util::ErrnoCase::kLowerFirst));
    }
    pollfd p{fd_, POLLOUT, 0};
    StreamResult r = luamods::WaitReady(&p, deadline);
    if (r.status != StreamStatus::kOk) {
      Close();
      return FromStream(r);
    }
    // A writable socket only shows that the connect has ended; SO_ERROR tells whether it
    // succeeded.
    int so_error = 0;
    socklen_t len = sizeof so_error;
    if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) so_error = errno;
    if (so_error != 0) {
      Close();
      return Failed(util::ErrnoText(so_error, util::ErrnoCase::kLowerFirst));
    }
    return {};
  }
}

WireResult Connection::Send(std::span<const std::string_view> pieces, const Deadline& deadline,
                            bool watch, bool* answered) {
  *answered = false;
  if (fd_ < 0) return Failed("closed");
  if (!watch) {
    for (std::string_view p : pieces) {
      size_t sent = 0;
      StreamResult r = luamods::SendAll(fd_, p, deadline, &sent);
      if (r.status != StreamStatus::kOk) return FromStream(r);
    }
    return {};
  }
  size_t total = 0;
  for (std::string_view p : pieces) total += p.size();
  // Counts over all pieces together and is kept from round to round. Pieces of 4 and 65536 bytes
  // make a total of 65540; with a total of 0 the loop is skipped and the result is kOk.
  size_t written = 0;
  while (written < total) {
    bool readable = false;
    StreamResult r = luamods::SendUntilReadable(fd_, pieces, deadline, &written, &readable);
    if (r.status == StreamStatus::kError && (r.error == EPIPE || r.error == ECONNRESET)) {
      // clamd closed while we sent: its answer, when it gave one, waits.
      pollfd p{fd_, POLLIN, 0};
      // The zero time-out makes this a check and not a wait. With nothing to read, the send's own
      // error is returned below.
      if (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0) {
        *answered = true;
        return {};
      }
    }
    if (r.status != StreamStatus::kOk) return FromStream(r);
    if (readable) {
      *answered = true;
      // This is kOk although bytes may be unsent, so the caller must look at *answered before it
      // sends more.
      return {};
    }
  }
  return {};
}

WireResult Connection::ReadAnswer(const Deadline& deadline, std::string* line) {
  line->clear();
  if (fd_ < 0) return Failed("closed");
  return FromStream(stream_.ReceiveLine(fd_, deadline, line, kMaxAnswerLine));
}

// Shifts give the same bytes whatever the byte order of the host: 65536 becomes 0, 1, 0, 0, and
// the end mark 0 becomes four zero bytes.
void PutChunkLength(uint32_t length, char out[4]) {
  out[0] = static_cast<char>((length >> 24) & 0xff);
  out[1] = static_cast<char>((length >> 16) & 0xff);
  out[2] = static_cast<char>((length >> 8) & 0xff);
  out[3] = static_cast<char>(length & 0xff);
}

}  // namespace luaclamd
