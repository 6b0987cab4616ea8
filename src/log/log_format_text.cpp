// The key=value text layout, plain and coloured for a terminal.
#include <charconv>
#include <cstdio>

#include "log/log_format.h"
#include "util/text.h"

namespace logging {
namespace {

// The terminal layout pads a shorter message to this many code points so that the fields line up;
// a longer one is kept whole and pushes its fields to the right.
constexpr size_t kMessageColumns = 44;

// Space, '=', ':', quotes and bytes from 0x80 up fail this test, so a value holding one of them
// gets quoted.
bool IsBareChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '/' || c == '@' || c == '^' || c == '_' || c == '+';
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx): "é" is C3 A9 and counts as 1.
size_t CodePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// Appends the value in the text layout's quoting, without a copy for text.
void AppendFieldValue(std::string* out, const FieldValue& value) {
  if (const auto* s = std::get_if<std::string>(&value)) {
    AppendTextValue(out, *s);
  } else if (const auto* i = std::get_if<int64_t>(&value)) {
    // The longest value, INT64_MIN, takes 20 characters, so to_chars cannot run out of room and
    // its error code needs no check.
    char buf[24];  // digits and a sign: always bare
    out->append(buf, std::to_chars(buf, buf + sizeof buf, *i).ptr);
  } else if (const auto* b = std::get_if<bool>(&value)) {
    out->append(*b ? "true" : "false");
  } else {
    AppendTextValue(out, ValueText(value));
  }
}

void AppendTime(std::string* out, const Entry& entry) {
  if (!entry.time_text.empty()) {
    out->append(entry.time_text);
  } else {
    out->append(FormatRfc3339(entry.time));
  }
}

int LevelColor(Level level) {
  switch (level) {
    case Level::kPanic:
    case Level::kFatal:
    case Level::kError:
      return 31;  // red
    case Level::kWarning:
      return 33;  // yellow
    case Level::kInfo:
      return 36;  // blue (cyan)
    case Level::kDebug:
    case Level::kTrace:
      return 37;  // white / grey
  }
  // Reached only by a value outside the cases above.
  return 37;
}

void AppendTerminal(std::string* out, const Layout& layout, const Entry& entry) {
  const int color = LevelColor(entry.level);
  const std::string level_text = util::ToUpperAscii(LevelName(entry.level).substr(0, 4));
  char buf[64];
  std::snprintf(buf, sizeof buf, "\x1b[%dm", color);
  const std::string color_on = buf;
  *out += color_on + level_text + "\x1b[0m[";
  if (layout.full_timestamp) {
    AppendTime(out, entry);
  } else {
    auto since = std::chrono::duration_cast<std::chrono::seconds>(entry.time - layout.start);
    // An entry stamped before the start shows as 0000; 7 seconds show as 0007, and 12345 keeps its
    // five digits.
    long long secs = since.count() < 0 ? 0 : static_cast<long long>(since.count());
    std::snprintf(buf, sizeof buf, "%04lld", secs);
    *out += buf;
  }
  *out += "] ";
  std::string_view msg = entry.msg;
  // One trailing line feed is dropped, or it would split the entry in two and be counted as a
  // column.
  if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
  *out += msg;
  // "Done" has 4 code points and gets 40 spaces. The space pushed after the loop keeps a message
  // of 44 or more apart from what follows.
  for (size_t n = CodePoints(msg); n < kMessageColumns; ++n) out->push_back(' ');
  out->push_back(' ');
  const PreparedFields fields(entry.fields);
  for (const PreparedField& f : fields.all()) {
    *out += " " + color_on;
    AppendFieldName(out, f);
    *out += "\x1b[0m=";
    AppendFieldValue(out, *f.value);
  }
  out->push_back('\n');
}

void AppendPlain(std::string* out, const Entry& entry) {
  // The time always holds colons, so it is always quoted; its characters
  // need no escape.
  *out += "time=\"";
  AppendTime(out, entry);
  *out += "\" level=";
  out->append(LevelName(entry.level));
  // An empty message leaves the msg key out altogether.
  if (!entry.msg.empty()) {
    *out += " msg=";
    AppendTextValue(out, entry.msg);
  }
  const PreparedFields fields(entry.fields);
  for (const PreparedField& f : fields.all()) {
    out->push_back(' ');
    AppendFieldName(out, f);
    out->push_back('=');
    AppendFieldValue(out, *f.value);
  }
  out->push_back('\n');
}

}  // namespace

void AppendTextValue(std::string* out, std::string_view value) {
  // One byte outside the bare set puts the whole value in quotes. An empty value never enters the
  // loop and is appended as nothing, giving "key=".
  for (unsigned char c : value) {
    if (!IsBareChar(c)) {
      util::AppendQuoted(out, value);
      return;
    }
  }
  out->append(value);
}

std::string FormatText(const Layout& layout, const Entry& entry) {
  std::string out;
  out.reserve(256);
  if (layout.terminal) {
    AppendTerminal(&out, layout, entry);
  } else {
    AppendPlain(&out, entry);
  }
  return out;
}

}  // namespace logging
