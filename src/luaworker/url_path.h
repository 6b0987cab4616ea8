// UrlPath: the path component of a URL text, as the script global `url_path`
// returns it.
//
// The text is parsed as an RFC 3986 URI reference (liburiparser). The result
// is its path with percent-escapes decoded; a reference without a path (the
// empty text, an authority alone, an opaque form such as "mailto:a@b") gives
// the empty string.
//
// Bytes that RFC 3986 leaves out but that appear in real paths (a blank,
// non-ASCII bytes, "\"<>[\\]^`{|}", a second "#") are accepted after the
// authority as if they were percent-escaped, and kept as they are in the result.
// Control characters, malformed percent-escapes and malformed authorities or
// ports are errors.
//
// Thread-safety: a pure function.
#pragma once

#include <string>
#include <string_view>

#include "util/status.h"

namespace luaworker {

// The decoded path of `url`, or an error naming the text.
util::Result<std::string> UrlPath(std::string_view url);

}  // namespace luaworker
