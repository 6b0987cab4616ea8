/*
 * Moves bytes between a connected socket and memory without blocking inside a send or receive
 * call. The three receives share one read-ahead buffer: they take what is unread there, call Fill
 * for more, and consume what they hand out, so surplus bytes serve the next receive. The senders
 * keep no state; progress lives in the caller's written count. Both directions wait through
 * WaitReady, which combines the deadline and the script's stop into one poll time-out. Results
 * travel as a StreamResult, which StreamErrorText turns into a message.
 */
#include "luamods/socket_stream.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "luamods/script_stop.h"
#include "util/system_error.h"

namespace luamods {
namespace {

// Also the size of the stack array in Fill, so raising it raises that function's stack use.
constexpr size_t kReadChunk = 64 * 1024;

// The smaller of two poll() time-outs, where -1 is no limit.
int MinMillis(int a, int b) { return a < 0 ? b : b < 0 ? a : std::min(a, b); }

// Rounds up, so 0.2 ms left gives 1 rather than a 0 that would make poll spin. The cap of
// 1,000,000,000 keeps the value within int; WaitReady computes it afresh on every pass, so a
// capped wait just goes round again.
int MillisUntil(Deadline::Clock::time_point at) {
  auto left = at - Deadline::Clock::now();
  if (left <= Deadline::Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 1000 * 1000 * 1000 ? 1000 * 1000 * 1000 : static_cast<int>(ms);
}

bool StopOver(const Deadline& deadline) {
  return deadline.stop() != nullptr && deadline.stop()->Over();
}

StreamResult Wait(int fd, short events, const Deadline& deadline) {
  pollfd p{fd, events, 0};
  return WaitReady(&p, deadline);
}

}  // namespace

Deadline Deadline::After(double seconds) {
  Deadline d;
  // Written as a negation because NaN fails every comparison: `seconds <= 0` would let it through
  // to the duration cast.
  if (!(seconds > 0)) return d;
  d.limited_ = true;
  // Beyond a year is as good as no limit, and keeps the arithmetic in range.
  seconds = std::min(seconds, 365.0 * 24 * 3600);
  d.at_ = Clock::now() +
          std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  return d;
}

// Passed() takes 0 to mean that the time is up, which holds because any time left, however short,
// is rounded up to at least 1.
int Deadline::PollMillis() const {
  if (!limited_) return -1;
  auto left = at_ - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 1000 * 1000 * 1000 ? 1000 * 1000 * 1000 : static_cast<int>(ms);
}

// A deadline that has already passed still gets one poll with a time-out of 0, so a descriptor
// that is ready wins over kTimeout. p->revents is written only on kOk.
StreamResult WaitReady(pollfd* p, const Deadline& deadline) {
  ScriptStop* stop = deadline.stop();
  for (;;) {
    if (StopOver(deadline)) return {StreamStatus::kStopped, 0};
    pollfd fds[2] = {{p->fd, p->events, 0}, {-1, POLLIN, 0}};
    int ms = deadline.PollMillis();
    if (stop != nullptr) {
      if (std::optional<ScriptStop::Clock::time_point> end = stop->EndsAt()) {
        ms = MinMillis(ms, MillisUntil(*end));
      }
      // Once the stop is raised its descriptor is no longer polled: if it stayed readable, it
      // would end each poll at once and turn the grace into a busy loop.
      if (stop->Raised()) {
        // the grace's end is in EndsAt()
      } else if (stop->descriptor() >= 0) {
        // Watching the descriptor lets a raise wake the poll early; the next pass then takes the
        // new end time into account.
        fds[1].fd = stop->descriptor();
      } else {
        // With no descriptor to wake it, the poll must be cut into slices so that the stop is
        // looked at again; even an unlimited wait of -1 becomes one slice.
        ms = MinMillis(ms, static_cast<int>(ScriptStop::kPollSlice.count()));
      }
    }
    int n = ::poll(fds, 2, ms);  // a descriptor of -1 is left out
    if (n < 0) {
      if (errno == EINTR) continue;
      return {StreamStatus::kError, errno};
    }
    if (fds[0].revents != 0) {
      // The stop may have ended during the poll, so it is checked again to keep it ahead of
      // readiness.
      if (StopOver(deadline)) return {StreamStatus::kStopped, 0};
      p->revents = fds[0].revents;
      return {};  // also on POLLERR/POLLHUP: the next call tells what happened
    }
    // poll may wake a little early; go on waiting until the deadline.
    if (deadline.Passed()) return {StreamStatus::kTimeout, 0};
  }
}

std::string StreamErrorText(const StreamResult& r) {
  switch (r.status) {
    case StreamStatus::kOk:
      return "";
    case StreamStatus::kTimeout:
      return "timeout";
    case StreamStatus::kEnd:
      return kEndOfStream;
    case StreamStatus::kTooLong:
      return kLineTooLong;
    case StreamStatus::kLimit:
      return kLimitExceeded;
    case StreamStatus::kStopped:
      return kStoppedText;
    case StreamStatus::kError:
      // The one status that leaves the switch, so r.error is read only where it holds an errno.
      break;
  }
  return util::ErrnoText(r.error);
}

// The view points into buffer_, so copy from it before calling Consume or Fill, which may clear,
// shift or reallocate the string.
std::string_view SocketStream::Buffered() const { return std::string_view(buffer_).substr(start_); }

// `n` must not exceed Buffered().size(): with start_ beyond the end, the substr in Buffered would
// throw.
void SocketStream::Consume(size_t n) {
  start_ += n;
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
}

void SocketStream::Reset() {
  buffer_.clear();
  buffer_.shrink_to_fit();
  start_ = 0;
}

StreamResult SocketStream::Fill(int fd, const Deadline& deadline) {
  // Move the unread rest to the front before the buffer grows.
  if (start_ > 0 && start_ >= buffer_.size() / 2) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  for (;;) {
    // Looked at on every pass: a peer that keeps sending holds no receive
    // past its deadline or the stop.
    if (StopOver(deadline)) return {StreamStatus::kStopped, 0};
    if (deadline.Passed()) return {StreamStatus::kTimeout, 0};
    size_t unread = buffer_.size() - start_;
    if (unread >= limit_) return {StreamStatus::kLimit, 0};
    // Keeps the unread data within limit_. It is at least 1 after the check above, which matters
    // because a recv of 0 bytes returns 0 and would look like the end of the stream.
    size_t want = std::min(kReadChunk, limit_ - unread);
    // Received on the stack and appended: growing the string first would
    // zero a whole chunk for every receive, most of which bring a few bytes.
    char chunk[kReadChunk];
    ssize_t n = ::recv(fd, chunk, want, MSG_DONTWAIT);
    int err = errno;
    if (n > 0) buffer_.append(chunk, static_cast<size_t>(n));
    if (n > 0) return {};
    if (n == 0) return {StreamStatus::kEnd, 0};
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) return {StreamStatus::kError, err};
    if (StreamResult w = Wait(fd, POLLIN, deadline); w.status != StreamStatus::kOk) return w;
  }
}

StreamResult SocketStream::LimitReached(std::string* out) {
  out->assign(Buffered());
  // Without this the buffer would stay full and the next Fill would report kLimit again before
  // receiving anything.
  Consume(Buffered().size());
  return {StreamStatus::kLimit, 0};
}

StreamResult SocketStream::ReceiveLine(int fd, const Deadline& deadline, std::string* out,
                                       size_t limit) {
  size_t scanned = 0;  // bytes of the buffer known to hold no "\n"
  for (;;) {
    std::string_view data = Buffered();
    size_t eol = data.find('\n', scanned);
    if (eol != std::string_view::npos) {
      // The "\r" may have come in an earlier receive: after "ab\r", a lone "\n" is found at 3, and
      // data[2] shortens the line to 2 bytes.
      size_t len = eol > 0 && data[eol - 1] == '\r' ? eol - 1 : eol;
      if (limit != kNoLineLimit && len > limit) return {StreamStatus::kTooLong, 0};
      out->assign(data.substr(0, len));
      Consume(eol + 1);
      return {};
    }
    // Counted from the start of the unread data, so it stays right when Fill moves that data to
    // the front.
    scanned = data.size();
    // a line of `limit` bytes and its "\r\n" fit in limit + 2
    if (limit != kNoLineLimit && scanned >= limit + 2) return {StreamStatus::kTooLong, 0};
    StreamResult r = Fill(fd, deadline);
    // Hands out the unterminated last line as a success; the buffer is then empty, so the
    // following call gets kEnd.
    if (r.status == StreamStatus::kEnd && HasBuffered()) {
      if (limit != kNoLineLimit && Buffered().size() > limit) return {StreamStatus::kTooLong, 0};
      out->assign(Buffered());
      Consume(Buffered().size());
      return {};
    }
    if (r.status == StreamStatus::kLimit) return LimitReached(out);
    if (r.status != StreamStatus::kOk) return r;
  }
}

StreamResult SocketStream::ReceiveCount(int fd, size_t count, const Deadline& deadline,
                                        std::string* out) {
  while (Buffered().size() < count) {
    StreamResult r = Fill(fd, deadline);
    // With a count of 10 and 4 bytes buffered at the close, those 4 are returned as kOk. A
    // time-out or error instead leaves them in the buffer.
    if (r.status == StreamStatus::kEnd && HasBuffered()) break;
    if (r.status == StreamStatus::kLimit) return LimitReached(out);
    if (r.status != StreamStatus::kOk) return r;
  }
  std::string_view data = Buffered();
  size_t n = std::min(count, data.size());
  out->assign(data.substr(0, n));
  Consume(n);
  return {};
}

StreamResult SocketStream::ReceiveAll(int fd, const Deadline& deadline, std::string* out) {
  for (;;) {
    StreamResult r = Fill(fd, deadline);
    // The end of the stream is the success case here, even with nothing buffered.
    if (r.status == StreamStatus::kEnd) break;
    if (r.status == StreamStatus::kLimit) return LimitReached(out);
    if (r.status != StreamStatus::kOk) return r;
  }
  out->assign(Buffered());
  Consume(Buffered().size());
  return {};
}

StreamResult SendAll(int fd, std::string_view data, const Deadline& deadline, size_t* written) {
  *written = 0;
  while (*written < data.size()) {
    ssize_t n =
        ::send(fd, data.data() + *written, data.size() - *written, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      *written += static_cast<size_t>(n);
      continue;
    }
    int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) return {StreamStatus::kError, err};
    if (StreamResult w = Wait(fd, POLLOUT, deadline); w.status != StreamStatus::kOk) return w;
  }
  return {};
}

// Completion shows in *written, not in *readable: the last bytes may go out in the same pass that
// finds data to read, and then both are set.
StreamResult SendUntilReadable(int fd, std::span<const std::string_view> pieces,
                               const Deadline& deadline, size_t* written, bool* readable) {
  *readable = false;
  size_t total = 0;
  for (std::string_view piece : pieces) total += piece.size();
  constexpr size_t kMaxPieces = 8;
  if (pieces.size() > kMaxPieces) return {StreamStatus::kError, EINVAL};
  while (*written < total) {
    pollfd p{fd, POLLIN | POLLOUT, 0};
    if (StreamResult w = WaitReady(&p, deadline); w.status != StreamStatus::kOk) return w;
    // What the socket takes goes out first, so that each turn moves data both
    // ways; then whatever waits is for the caller to read.
    if ((p.revents & POLLOUT) != 0) {
      iovec iov[kMaxPieces];
      size_t count = 0, skip = *written;
      for (std::string_view piece : pieces) {
        // Finds where to resume: with pieces of 5 and 10 bytes and 7 written, the first is passed
        // over and the second starts at offset 2 with 8 bytes left. Empty pieces drop out here
        // too.
        if (skip >= piece.size()) {
          skip -= piece.size();
          continue;
        }
        // iov_base is not const, but sendmsg only reads from it.
        iov[count].iov_base = const_cast<char*>(piece.data() + skip);
        iov[count].iov_len = piece.size() - skip;
        ++count;
        skip = 0;
      }
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = count;
      ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) {
        *written += static_cast<size_t>(n);
      } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
        return {StreamStatus::kError, errno};
      }
    }
    // A hang-up or error counts as readable so that the caller's next receive reports it;
    // otherwise poll would keep returning at once.
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      *readable = true;
      return {};
    }
  }
  return {};
}

}  // namespace luamods
