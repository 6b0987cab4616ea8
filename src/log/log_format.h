// Layouts of one log entry: key=value text (plain, or coloured for a terminal)
// and JSON lines. Pure functions over an Entry; no output is written here.
//
// Text layout (not a terminal), one line per entry:
//   time="2021-03-04T10:20:30+01:00" level=info msg="Validator stopped" Path=/x
// time, level, msg (left out when empty), then the fields sorted by key. A value
// is bare when every byte is an ASCII letter or digit or one of - . / @ ^ _ +
// (the empty value too), otherwise double-quoted with backslash escapes.
//
// Terminal layout: "\x1b[36mINFO\x1b[0m[<time>] <msg padded to 44> " and then
// " \x1b[36mkey\x1b[0m=value" per field. Colours (SGR codes): 31 red for error,
// fatal and panic; 33 yellow for warning; 36 (cyan, the usual "blue" of
// terminal loggers) for info; 37 white/grey for debug and trace. <time> is the
// RFC 3339 time, or, without full timestamps, the whole seconds since `start`
// as at least four digits.
//
// JSON layout: one object per line with the fields, "level", "msg" and "time",
// members sorted by name; <, > and & escaped as \u003c, \u003e, \u0026; invalid
// UTF-8 written as U+FFFD.
//
// In every layout a field named time, msg or level is written as fields.time,
// fields.msg or fields.level. When several fields share a key the last wins.
//
// Thread-safety: all functions are reentrant (the local zone is read with
// localtime_r).
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "log/log.h"
#include "util/status.h"

namespace logging {

using Clock = std::chrono::system_clock;

struct Entry {
  Level level = Level::kInfo;
  std::string_view msg;
  const Fields* fields = nullptr;  // may be null: no fields
  Clock::time_point time;
};

struct Layout {
  enum class Kind { kText, kJson };
  Kind kind = Kind::kText;
  // Text only: the coloured terminal form.
  bool terminal = false;
  // Terminal form only: false shows whole seconds since `start` instead of the
  // time. The plain text form always shows the full time.
  bool full_timestamp = true;
  Clock::time_point start;
};

// "panic", "fatal", "error", "warning", "info", "debug", "trace".
std::string_view LevelName(Level level);

// The local time of `t` as RFC 3339 with seconds and the zone offset, "Z" for a
// zero offset: "2006-01-02T15:04:05+07:00".
std::string FormatRfc3339(Clock::time_point t);

// The default text form of a field value: int64 in decimal, bool as true or
// false, double in the shortest form that reads back to the same value (NaN,
// +Inf and -Inf for the non-finite ones), text unchanged.
std::string ValueText(const FieldValue& value);

// Appends `value` bare or double-quoted under the text layout's quoting rule.
void AppendTextValue(std::string* out, std::string_view value);

// The entry's fields as written: clashing names prefixed with "fields.", one
// value per key (the last given), sorted by key. Pointers refer into `fields`.
std::vector<std::pair<std::string, const FieldValue*>> PrepareFields(const Fields* fields);

// The whole line for `entry`, ending in a line feed; an error when the entry
// cannot be written in the layout (a NaN or infinite number in JSON).
util::Result<std::string> FormatEntry(const Layout& layout, const Entry& entry);

// The two layouts behind FormatEntry.
std::string FormatText(const Layout& layout, const Entry& entry);
util::Result<std::string> FormatJson(const Entry& entry);

}  // namespace logging
