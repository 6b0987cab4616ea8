// The JSON layout: one object per line, members in sorted name order.
#include <cstdio>
#include <map>

#include "conf/log_format.h"

namespace logging {

void AppendJsonString(std::string* out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out->push_back('"');
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '"':
          *out += "\\\"";
          break;
        case '\\':
          *out += "\\\\";
          break;
        case '\n':
          *out += "\\n";
          break;
        case '\r':
          *out += "\\r";
          break;
        case '\t':
          *out += "\\t";
          break;
        default:
          // Controls must be escaped; <, > and & are escaped so that a line is
          // safe to embed in HTML.
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            *out += "\\u00";
            out->push_back(kHex[c >> 4]);
            out->push_back(kHex[c & 0xF]);
          } else {
            out->push_back(static_cast<char>(c));
          }
      }
      continue;
    }
    char32_t cp;
    size_t len = DecodeUtf8(s, i, &cp);
    if (len == 0) {
      *out += "\\ufffd";  // invalid UTF-8 byte
      ++i;
    } else if (cp == 0x2028 || cp == 0x2029) {
      *out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      i += len;
    } else {
      out->append(s.substr(i, len));
      i += len;
    }
  }
  out->push_back('"');
}

util::Result<std::string> FormatJson(const Entry& entry) {
  std::map<std::string, std::string> members;  // name -> encoded value
  for (const auto& [key, value] : PrepareFields(entry.fields)) {
    std::string encoded;
    if (const auto* s = std::get_if<std::string>(value)) {
      AppendJsonString(&encoded, *s);
    } else {
      encoded = ValueText(*value);
      if (std::holds_alternative<double>(*value) &&
          (encoded == "NaN" || encoded == "+Inf" || encoded == "-Inf")) {
        return util::Result<std::string>::Error("json: unsupported value: " + encoded);
      }
    }
    members[key] = std::move(encoded);
  }
  AppendJsonString(&members["level"], LevelName(entry.level));
  AppendJsonString(&members["msg"], entry.msg);
  AppendJsonString(&members["time"], FormatRfc3339(entry.time));

  std::string out = "{";
  for (const auto& [name, encoded] : members) {
    if (out.size() > 1) out.push_back(',');
    AppendJsonString(&out, name);
    out.push_back(':');
    out += encoded;
  }
  out += "}\n";
  return out;
}

}  // namespace logging
