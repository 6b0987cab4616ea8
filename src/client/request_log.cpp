/*
 * Carries the HTTP client's log text into the shared debug log and renders whole exchanges as
 * readable dumps. ClientLogger stamps a line and hands it to RequestLogWriter, which makes one log
 * entry of it. Both dumps pass their headers through FormatHeaders and their body through
 * IndentJson; the request dump first splits its raw block with ParseHeaderBlock. The formatters
 * return text and log nothing themselves.
 */
#include "client/request_log.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "api/records.h"
#include "log/log.h"
#include "util/text.h"

namespace client {

size_t RequestLogWriter::Write(std::string_view text) const {
  std::string_view msg = text;
  if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
  logging::Debug(msg, {{"source", source_}});
  return text.size();
}

bool ClientLogger::Enabled() { return logging::IsEnabled(logging::Level::kDebug); }

void ClientLogger::Log(std::string_view message) const {
  const time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  // With a four-digit year the stamp is 21 characters, so it fits; the append below relies on
  // that, since n is the length before any cut.
  char stamp[32];
  const int n =
      std::snprintf(stamp, sizeof stamp, " %04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                    tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line = prefix_;
  line.append(stamp, static_cast<size_t>(n));
  line.append(message);
  line.push_back('\n');
  writer_.Write(line);
}

std::string CanonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? util::ToUpperAscii(c) : util::ToLowerAscii(c);
    upper = c == '-';
  }
  return out;
}

namespace {

// Also strips a trailing carriage return, which is left over when CRLF text is split at line
// feeds. The result is a view into s.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// "a=1; b=2" -> "a=***; b=***"; for Set-Cookie only the first pair is a value.
std::string MaskCookies(std::string_view value, bool set_cookie) {
  std::string out;
  size_t start = 0;
  bool first = true;
  // The <= gives a last pass to the empty part after a closing semicolon, and one pass to an empty
  // value, which comes out as "***".
  while (start <= value.size()) {
    size_t end = value.find(';', start);
    if (end == std::string_view::npos) end = value.size();
    const std::string_view part = value.substr(start, end - start);
    if (!first) out.push_back(';');
    if (first || !set_cookie) {
      const size_t eq = part.find('=');
      // Keeps the name and its equals sign: in "a=1" eq is 1, so two characters stay and "a=***"
      // results.
      out.append(part.substr(0, eq == std::string_view::npos ? part.size() : eq + 1));
      out.append("***");
    } else {
      out.append(part);
    }
    first = false;
    start = end + 1;
  }
  return out;
}

// Compares names exactly, so the name must already be canonical; FormatHeaders sees to that.
// "Basic dTpw" has its blank at 5, keeps six characters and becomes "Basic ***"; an authorization
// value without a blank is hidden whole.
std::string MaskValue(const std::string& name, const std::string& value) {
  if (name == "Authorization" || name == "Proxy-Authorization") {
    // Keep the scheme ("Basic"), hide the credentials.
    const size_t blank = value.find(' ');
    return blank == std::string::npos ? "***" : value.substr(0, blank + 1) + "***";
  }
  if (name == "Cookie") return MaskCookies(value, false);
  if (name == "Set-Cookie") return MaskCookies(value, true);
  return value;
}

// Sorted by name, names canonical, secret values masked.
std::string FormatHeaders(HeaderList headers, std::string_view skip) {
  for (auto& [name, value] : headers) {
    name = CanonicalHeaderName(name);
    value = MaskValue(name, value);
  }
  // Must follow the renaming, as the order is by canonical name. Being stable, the sort keeps
  // repeated headers, such as several Set-Cookie lines, in the order received.
  std::stable_sort(headers.begin(), headers.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [name, value] : headers) {
    if (name == skip) continue;
    out.append("\t").append(name).append(": ").append(value).append("\n");
  }
  return out;
}

}  // namespace

// Clears both outputs first, so nothing from an earlier call stays. The first line is kept even
// when empty; later lines that are empty or have no colon are skipped.
void ParseHeaderBlock(std::string_view block, std::string* first_line, HeaderList* headers) {
  first_line->clear();
  headers->clear();
  bool first = true;
  size_t start = 0;
  while (start < block.size()) {
    size_t end = block.find('\n', start);
    if (end == std::string_view::npos) end = block.size();
    const std::string_view line = Trim(block.substr(start, end - start));
    start = end + 1;
    if (first) {
      first_line->assign(line);
      first = false;
      continue;
    }
    if (line.empty()) continue;
    // Only the first colon splits, so "Host: example:80" gives the value "example:80".
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    headers->emplace_back(std::string(Trim(line.substr(0, colon))),
                          std::string(Trim(line.substr(colon + 1))));
  }
}

std::string IndentJson(std::string_view text) {
  constexpr int kMaxDepth = 64;  // deeper text is shown as it came
  const std::string_view trimmed = Trim(text);
  if (trimmed.empty() || (trimmed.front() != '{' && trimmed.front() != '[')) {
    return std::string(text);
  }
  std::string out;
  out.reserve(text.size() * 2);
  int depth = 0;
  auto newline = [&] {
    out.push_back('\n');
    out.append(static_cast<size_t>(depth) * 3, ' ');
  };
  for (size_t i = 0; i < trimmed.size(); ++i) {
    const char c = trimmed[i];
    switch (c) {
      case '"': {
        // Walks to the closing quote, stepping two over a backslash so that an escaped quote does
        // not end the string. In an unfinished string i can run past the end, hence the min.
        const size_t start = i++;
        while (i < trimmed.size() && trimmed[i] != '"') i += trimmed[i] == '\\' ? 2 : 1;
        out.append(trimmed.substr(start, std::min(i + 1, trimmed.size()) - start));
        break;
      }
      case '{':
      case '[': {
        // Looks past blanks for the matching closer, so "[ ]" prints as "[]" and leaves depth
        // alone.
        size_t j = i + 1;
        while (j < trimmed.size() && (trimmed[j] == ' ' || trimmed[j] == '\n' ||
                                      trimmed[j] == '\r' || trimmed[j] == '\t')) {
          ++j;
        }
        if (j < trimmed.size() && trimmed[j] == (c == '{' ? '}' : ']')) {
          out.push_back(c);
          out.push_back(trimmed[j]);
          i = j;
          break;
        }
        // Indentation grows with depth, so nested input could swell far beyond its size; the 65th
        // open level gives up and returns the text as given.
        if (++depth > kMaxDepth) return std::string(text);
        out.push_back(c);
        newline();
        break;
      }
      case '}':
      case ']':
        // Without the check a stray closer would make depth negative, and the cast in newline
        // would ask for a huge count of blanks.
        if (depth > 0) --depth;
        newline();
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        newline();
        break;
      case ':':
        out.append(": ");
        break;
      case ' ':
      case '\n':
      case '\r':
      case '\t':
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string FormatRequestDump(std::string_view header_block, std::string_view body) {
  std::string first_line;
  HeaderList headers;
  ParseHeaderBlock(header_block, &first_line, &headers);
  std::string host;
  // Must run before the list is moved into FormatHeaders below; with several Host headers the last
  // one wins.
  for (const auto& [name, value] : headers) {
    if (CanonicalHeaderName(name) == "Host") host = value;
  }
  // "POST /path HTTP/1.1" shown with two blanks between the parts.
  std::string request_line;
  for (char c : first_line) request_line.append(c == ' ' ? "  " : std::string(1, c));

  std::string out =
      "\n==============================================================================\n";
  out.append("~~~ REQUEST ~~~\n");
  out.append(request_line).append("\n");
  out.append("HOST   : ").append(host).append("\n");
  out.append("HEADERS:\n").append(FormatHeaders(std::move(headers), "Host"));
  out.append("BODY   :\n").append(IndentJson(body)).append("\n");
  out.append("------------------------------------------------------------------------------\n");
  return out;
}

std::string FormatAnswerDump(const AnswerDump& answer) {
  char duration[32];
  // 1234 microseconds print as "1.234ms"; even the largest int64_t stays under 32 characters.
  std::snprintf(duration, sizeof duration, "%.3fms",
                static_cast<double>(answer.duration_us) / 1000.0);
  std::string out = "\n~~~ RESPONSE ~~~\n";
  out.append("STATUS       : ").append(answer.status_line).append("\n");
  out.append("PROTO        : ").append(answer.protocol).append("\n");
  out.append("RECEIVED AT  : ").append(api::Rfc3339Local(answer.received_unix)).append("\n");
  out.append("TIME DURATION: ").append(duration).append("\n");
  out.append("HEADERS      :\n").append(FormatHeaders(answer.headers, ""));
  out.append("BODY         :\n").append(IndentJson(answer.body)).append("\n");
  out.append("==============================================================================\n");
  return out;
}

}  // namespace client
