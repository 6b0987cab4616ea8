// The HTTP clients' own log: requestLogWriter, the adapter that carries their
// text lines into the shared logger at debug level, the small line logger in
// front of it, and the request/answer dumps written when debug logging is on.
//
// Thread-safety: all of it may be used from several threads at once (the
// shared logger serialises the entries).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace client {

// Value of the `source` field and prefix word of the HTTP client's log lines.
inline constexpr std::string_view kClientLogSource = "libcurl";
inline constexpr std::string_view kClientLogPrefix = "LIBCURL";

// requestLogWriter: one entry of the shared logger carrying the field
// `source`. Write removes one trailing line feed, logs the rest as one message
// at debug level and reports the full length written; it never fails.
class RequestLogWriter {
 public:
  explicit RequestLogWriter(std::string source) : source_(std::move(source)) {}
  size_t Write(std::string_view text) const;

 private:
  std::string source_;
};

// The HTTP client's line logger: writes "PREFIX yyyy/mm/dd hh:mm:ss message\n"
// (local date and time) to its writer.
class ClientLogger {
 public:
  ClientLogger(std::string prefix, RequestLogWriter writer)
      : prefix_(std::move(prefix)), writer_(std::move(writer)) {}
  void Log(std::string_view message) const;
  // True when a debug entry would reach the shared log at all.
  static bool Enabled();

 private:
  std::string prefix_;
  RequestLogWriter writer_;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Header name in canonical form: upper case at the start and after each "-",
// lower case elsewhere ("content-type" -> "Content-Type").
std::string CanonicalHeaderName(std::string_view name);

// Parses a raw header block ("METHOD URI PROTO\r\nName: value\r\n...") into
// its first line and its header lines.
void ParseHeaderBlock(std::string_view block, std::string* first_line, HeaderList* headers);

// JSON text re-indented with three blanks per level (strings copied as they
// are); text that does not start like JSON is returned unchanged.
std::string IndentJson(std::string_view text);

// The request dump: method, request URI and protocol; host; all headers but
// Host, sorted by name, with secret values (Authorization,
// Proxy-Authorization, Cookie) masked; the body as indented JSON.
std::string FormatRequestDump(std::string_view header_block, std::string_view body);

struct AnswerDump {
  std::string status_line;  // "200 OK"
  std::string protocol;     // "HTTP/1.1"
  int64_t received_unix = 0;
  int64_t duration_us = 0;
  HeaderList headers;
  std::string_view body;
};
// The answer dump: status, protocol, time of receipt, time taken, all headers
// sorted by name (Set-Cookie masked), body.
std::string FormatAnswerDump(const AnswerDump& answer);

}  // namespace client
