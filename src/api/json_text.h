// The JSON integer writer of the records code (strings are escaped by
// util::AppendJsonString).
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace api::json {

// Appends the decimal form of v.
void AppendInt(std::string* out, int64_t v);

}  // namespace api::json
