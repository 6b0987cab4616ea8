// The JSON layout: one object per line, members in sorted name order.
#include <cstdio>
#include <map>

#include "log/log_format.h"
#include "util/text.h"

namespace logging {

util::Result<std::string> FormatJson(const Entry& entry) {
  // Names are kept raw here and escaped when the line is built. The map orders them by byte value,
  // so "Path" comes before "level".
  std::map<std::string, std::string> members;  // name -> encoded value
  for (const auto& [key, value] : PrepareFields(entry.fields)) {
    std::string encoded;
    if (const auto* s = std::get_if<std::string>(value)) {
      util::AppendJsonString(&encoded, *s);
    } else {
      encoded = ValueText(*value);
      if (std::holds_alternative<double>(*value) &&
          (encoded == "NaN" || encoded == "+Inf" || encoded == "-Inf")) {
        return util::Result<std::string>::Error("json: unsupported value: " + encoded);
      }
    }
    members[key] = std::move(encoded);
  }
  // Each append fills an empty string that operator[] has just created. This relies on
  // PrepareFields having renamed clashing keys: a leftover "msg" would end up with two values run
  // together.
  util::AppendJsonString(&members["level"], LevelName(entry.level));
  util::AppendJsonString(&members["msg"], entry.msg);
  util::AppendJsonString(&members["time"], FormatRfc3339(entry.time));

  std::string out = "{";
  for (const auto& [name, encoded] : members) {
    // A size of 1 means only the opening brace is present.
    if (out.size() > 1) out.push_back(',');
    util::AppendJsonString(&out, name);
    out.push_back(':');
    out += encoded;
  }
  out += "}\n";
  return out;
}

}  // namespace logging
