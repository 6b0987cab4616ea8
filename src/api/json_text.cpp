/*
 * Appends 64-bit integers to a string as decimal text, without a terminator or separator.
 */
#include "api/json_text.h"

#include <charconv>

namespace api::json {

void AppendInt(std::string* out, int64_t v) {
  // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out->append(buf, res.ptr);
}

}  // namespace api::json
