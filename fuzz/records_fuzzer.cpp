// libFuzzer target: the reader of the transfer server's JSON documents. The
// input is read as each of the three documents; one that reads must write to
// a text that reads back to the same document.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/records.h"

namespace {

template <typename Document>
void ReadWriteRead(std::string_view text) {
  Document first;
  if (!api::FromJson(text, &first).ok()) return;
  const std::string written = api::ToJson(first);
  Document second;
  if (!api::FromJson(written, &second).ok()) abort();
  if (api::ToJson(second) != written) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  ReadWriteRead<api::ApiResponse>(text);
  ReadWriteRead<api::FileTransferStatistics>(text);
  ReadWriteRead<api::ApiFilter>(text);
  return 0;
}
