// Pieces shared by the text and JSON layouts: level names, time stamps, value
// text and the order of the fields.
#include "log/log_format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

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
  return util::FormatRfc3339Local(secs);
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

namespace {

constexpr std::string_view kRenamedPrefix = "fields.";

bool Clashes(std::string_view key) { return key == "time" || key == "msg" || key == "level"; }

// The byte at `i` of the written name of `f`, or -1 past its end.
int NameByte(const PreparedField& f, size_t i) {
  if (f.renamed) {
    if (i < kRenamedPrefix.size()) return static_cast<unsigned char>(kRenamedPrefix[i]);
    i -= kRenamedPrefix.size();
  }
  return i < f.key.size() ? static_cast<unsigned char>(f.key[i]) : -1;
}

}  // namespace

void AppendFieldName(std::string* out, const PreparedField& field) {
  if (field.renamed) out->append(kRenamedPrefix);
  out->append(field.key);
}

int CompareFieldNames(const PreparedField& a, const PreparedField& b) {
  for (size_t i = 0;; ++i) {
    const int x = NameByte(a, i);
    const int y = NameByte(b, i);
    if (x != y) return x < y ? -1 : 1;
    if (x < 0) return 0;
  }
}

PreparedFields::PreparedFields(const Fields* fields) {
  if (fields == nullptr || fields->empty()) return;
  if (fields->size() > inline_.size()) {
    heap_.resize(fields->size());
    data_ = heap_.data();
  }
  // Insertion in name order; an equal name replaces the one kept unless that
  // one is renamed and the new one is not (a renamed field wins over a field
  // given literally as "fields.time"). Entries have a handful of fields.
  for (const Field& f : *fields) {
    const PreparedField p{f.key, Clashes(f.key), &f.value};
    size_t pos = size_;
    while (pos > 0 && CompareFieldNames(data_[pos - 1], p) > 0) --pos;
    if (pos > 0 && CompareFieldNames(data_[pos - 1], p) == 0) {
      if (!data_[pos - 1].renamed || p.renamed) data_[pos - 1] = p;
      continue;
    }
    for (size_t k = size_; k > pos; --k) data_[k] = data_[k - 1];
    data_[pos] = p;
    ++size_;
  }
}

util::Result<std::string> FormatEntry(const Layout& layout, const Entry& entry) {
  if (layout.kind == Layout::Kind::kJson) return FormatJson(entry);
  return FormatText(layout, entry);
}

}  // namespace logging
