// Pieces shared by the text and JSON layouts: level names, time stamps, value
// text and the order of the fields.
#include "log/log_format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>

#include "util/text.h"

namespace logging {

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kPanic:
      return "panic";
    case Level::kFatal:
      return "fatal";
    case Level::kError:
      return "error";
    case Level::kWarning:
      return "warning";
    case Level::kInfo:
      return "info";
    case Level::kDebug:
      return "debug";
    case Level::kTrace:
      return "trace";
  }
  return "unknown";
}

std::string FormatRfc3339(Clock::time_point t) {
  std::time_t secs = Clock::to_time_t(t);
  // to_time_t may round; the second must be the one the instant falls in.
  if (Clock::from_time_t(secs) > t) --secs;
  // Every line of a second shows the same text: convert once per second and
  // thread, since localtime_r takes a process-wide lock.
  // The zone setting is part of the key, so a changed TZ shows at once.
  thread_local std::time_t cached_secs = -1;
  thread_local bool cached_tz_set = false;
  thread_local std::string cached_tz;
  thread_local std::string cached_text;
  const char* tz = std::getenv("TZ");
  const bool tz_set = tz != nullptr;
  const char* tz_text = tz_set ? tz : "";
  if (secs == cached_secs && tz_set == cached_tz_set && cached_tz == tz_text) return cached_text;
  cached_secs = secs;
  cached_tz_set = tz_set;
  cached_tz = tz_text;
  cached_text = util::FormatRfc3339Local(secs);
  return cached_text;
}

std::string ValueText(const FieldValue& value) {
  if (const auto* s = std::get_if<std::string>(&value)) return *s;
  if (const auto* i = std::get_if<int64_t>(&value)) return std::to_string(*i);
  if (const auto* b = std::get_if<bool>(&value)) return *b ? "true" : "false";
  double d = std::get<double>(value);
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, res.ptr);
}

std::vector<std::pair<std::string, const FieldValue*>> PrepareFields(const Fields* fields) {
  std::map<std::string, const FieldValue*> by_key;
  if (fields != nullptr) {
    // Plain keys first, then the renamed clashing ones, so that a renamed field
    // wins over one given literally as "fields.time".
    for (const Field& f : *fields) {
      if (f.key != "time" && f.key != "msg" && f.key != "level") by_key[f.key] = &f.value;
    }
    for (const Field& f : *fields) {
      if (f.key == "time" || f.key == "msg" || f.key == "level") {
        by_key["fields." + f.key] = &f.value;
      }
    }
  }
  return {by_key.begin(), by_key.end()};
}

util::Result<std::string> FormatEntry(const Layout& layout, const Entry& entry) {
  if (layout.kind == Layout::Kind::kJson) return FormatJson(entry);
  return FormatText(layout, entry);
}

}  // namespace logging
