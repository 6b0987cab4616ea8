// libFuzzer target: the URL parser behind the script global url_path. The
// input is the URL text. The path it gives is a part of the text with
// percent-escapes decoded, so never longer than the text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "luaworker/url_path.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto path = luaworker::UrlPath(std::string_view(reinterpret_cast<const char*>(data), size));
  if (path.ok() && path.value().size() > size) abort();
  return 0;
}
