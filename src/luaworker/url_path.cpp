#include "luaworker/url_path.h"

#include <fmt/format.h>
#include <uriparser/Uri.h>

#include <cstddef>
#include <string>

#include "util/text.h"

namespace luaworker {
namespace {

// Length of the scheme with its ":" at the start of `s`, or 0 without one.
size_t SchemeLength(std::string_view s) {
  if (s.empty() || !util::IsAlpha(s[0])) return 0;
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == ':') return i + 1;
    if (!util::IsAlpha(c) && !util::IsDigit(c) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

// Offset where the part after the scheme and authority starts.
size_t AfterAuthority(std::string_view s) {
  size_t pos = SchemeLength(s);
  if (s.substr(pos, 2) != "//") return pos;
  size_t end = s.find_first_of("/?#", pos + 2);
  return end == std::string_view::npos ? s.size() : end;
}

// Bytes outside RFC 3986 that are taken as if escaped after the authority.
bool IsLenient(unsigned char c) {
  switch (c) {
    case ' ':
    case '"':
    case '<':
    case '>':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '`':
    case '{':
    case '|':
    case '}':
      return true;
    default:
      return c >= 0x80;
  }
}

// `url` with the lenient bytes after the authority percent-escaped, ready for
// the strict parser. Control characters are left for the parser to reject.
std::string EscapeLenient(std::string_view url) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  size_t start = AfterAuthority(url);
  std::string out(url.substr(0, start));
  out.reserve(url.size());
  bool in_fragment = false;
  for (size_t i = start; i < url.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(url[i]);
    if (IsLenient(c) || (c == '#' && in_fragment)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
      continue;
    }
    if (c == '#') in_fragment = true;
    out += static_cast<char>(c);
  }
  return out;
}

// The raw path of a reference already known to be valid: the text between the
// scheme and authority and the query or fragment; empty for an opaque form.
std::string_view RawPath(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  size_t scheme = SchemeLength(url);
  size_t start = AfterAuthority(url);
  std::string_view path = url.substr(start);
  if (scheme > 0 && start == scheme && !path.empty() && path[0] != '/') return {};
  return path;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && util::HexValue(s[i + 1]) >= 0 &&
        util::HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(util::HexValue(s[i + 1]) * 16 + util::HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

util::Result<std::string> UrlPath(std::string_view url) {
  std::string checked = EscapeLenient(url);
  UriUriA uri;
  const char* error_pos = nullptr;
  int rc = uriParseSingleUriExA(&uri, checked.data(), checked.data() + checked.size(), &error_pos);
  if (rc != URI_SUCCESS) {
    return util::Result<std::string>::Error(fmt::format("parse {:?}: invalid URL", url));
  }
  uriFreeUriMembersA(&uri);
  return PercentDecode(RawPath(url));
}

}  // namespace luaworker
