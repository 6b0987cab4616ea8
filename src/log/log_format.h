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
// localtime_r). Formatting an entry allocates only the line itself (and the
// fields' table when an entry has more than kInlineFields fields).
#pragma once

#include <array>
#include <chrono>
#include <span>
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
  // The time as FormatRfc3339 writes it, when the caller has it already
  // (the logger keeps it per second); empty: formatted from `time`.
  std::string_view time_text;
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

// One field as written: its name is "fields." + key when `renamed` (a field
// named time, msg or level), else the key. Views into the entry's fields.
struct PreparedField {
  std::string_view key;
  bool renamed = false;
  const FieldValue* value = nullptr;
};

// Appends the field's written name.
void AppendFieldName(std::string* out, const PreparedField& field);
// <0, 0 or >0 as the written name of `a` sorts before, with or after `b`'s.
int CompareFieldNames(const PreparedField& a, const PreparedField& b);

inline constexpr size_t kInlineFields = 12;

// The entry's fields as written: clashing names renamed, one value per written
// name (the last given; a renamed field over one given literally as
// "fields.time"), sorted by name. Refers into the Fields it was made from.
class PreparedFields {
 public:
  explicit PreparedFields(const Fields* fields);
  PreparedFields(const PreparedFields&) = delete;
  PreparedFields& operator=(const PreparedFields&) = delete;

  std::span<const PreparedField> all() const { return {data_, size_}; }

 private:
  std::array<PreparedField, kInlineFields> inline_;
  std::vector<PreparedField> heap_;  // when there are more fields
  PreparedField* data_ = inline_.data();
  size_t size_ = 0;
};

// The whole line for `entry`, ending in a line feed; an error when the entry
// cannot be written in the layout (a NaN or infinite number in JSON).
util::Result<std::string> FormatEntry(const Layout& layout, const Entry& entry);

// The two layouts behind FormatEntry.
std::string FormatText(const Layout& layout, const Entry& entry);
util::Result<std::string> FormatJson(const Entry& entry);

}  // namespace logging
