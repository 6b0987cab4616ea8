// The JSON layout: one object per line, members in sorted name order.
#include <cstdio>

#include "log/log_format.h"
#include "util/text.h"

namespace logging {
namespace {

void AppendName(std::string* out, const PreparedField& f) {
  if (f.renamed) {
    // time, msg or level: nothing to escape.
    *out += "\"fields.";
    out->append(f.key);
    out->push_back('"');
  } else {
    util::AppendJsonString(out, f.key);
  }
}

// Appends `"name":value` for a field; an error for a number that JSON cannot
// hold.
util::Status AppendField(std::string* out, const PreparedField& f) {
  AppendName(out, f);
  out->push_back(':');
  if (const auto* s = std::get_if<std::string>(f.value)) {
    util::AppendJsonString(out, *s);
    return util::Status::Ok();
  }
  const std::string encoded = ValueText(*f.value);
  if (std::holds_alternative<double>(*f.value) &&
      (encoded == "NaN" || encoded == "+Inf" || encoded == "-Inf")) {
    return util::Status::Error("json: unsupported value: " + encoded);
  }
  out->append(encoded);
  return util::Status::Ok();
}

}  // namespace

util::Result<std::string> FormatJson(const Entry& entry) {
  const std::string time =
      entry.time_text.empty() ? FormatRfc3339(entry.time) : std::string();
  // The three members of every entry, in name order, with their text. The
  // fields never take these names (theirs are renamed "fields.*"), so the two
  // sorted lists merge.
  struct Fixed {
    PreparedField name;
    std::string_view text;
  };
  const Fixed fixed[] = {{{"level", false, nullptr}, LevelName(entry.level)},
                         {{"msg", false, nullptr}, entry.msg},
                         {{"time", false, nullptr}, entry.time_text.empty() ? time : entry.time_text}};
  const PreparedFields fields(entry.fields);
  std::span<const PreparedField> rest = fields.all();

  std::string out;
  out.reserve(256);
  out.push_back('{');
  size_t next_fixed = 0;
  while (next_fixed < std::size(fixed) || !rest.empty()) {
    if (out.size() > 1) out.push_back(',');
    if (next_fixed == std::size(fixed) ||
        (!rest.empty() && CompareFieldNames(rest.front(), fixed[next_fixed].name) < 0)) {
      if (util::Status s = AppendField(&out, rest.front()); !s.ok()) {
        return util::Result<std::string>::Error(s.message());
      }
      rest = rest.subspan(1);
    } else {
      const Fixed& f = fixed[next_fixed++];
      AppendName(&out, f.name);
      out.push_back(':');
      util::AppendJsonString(&out, f.text);
    }
  }
  out += "}\n";
  return out;
}

}  // namespace logging
