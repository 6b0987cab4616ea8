// libFuzzer target: the archive lister behind archive.list (over an input
// that seeks and one that does not), and the entry stream behind
// archive.open, over hostile bytes. The input is the archive.
// A listing that succeeds hands every index from 0 on exactly once.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "luapolicy/archive_entry_stream.h"
#include "luapolicy/archive_list.h"
#include "luapolicy/input.h"

namespace {

class Sink : public luapolicy::EntrySink {
 public:
  void Entry(int64_t index, const luapolicy::ArchiveEntry& e) override {
    if (index < 0) abort();
    if (static_cast<size_t>(index) >= seen.size()) seen.resize(static_cast<size_t>(index) + 1);
    if (seen[static_cast<size_t>(index)]) abort();
    seen[static_cast<size_t>(index)] = true;
    if (e.depth == 0 && first.empty() && std::string(e.type) == "file") first = e.name;
  }
  std::vector<bool> seen;
  std::string first;
};

}  // namespace

// The same bytes as an input that cannot seek (a protected file's plaintext).
class OnceInput : public luapolicy::Input {
 public:
  OnceInput(const uint8_t* data, size_t size) : memory_(data, size) {}
  util::Result<size_t> Read(uint8_t* data, size_t size) override {
    return memory_.Read(data, size);
  }

 private:
  luapolicy::MemoryInput memory_;
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  luapolicy::ArchiveLimits limits;
  limits.entries = 2000;
  limits.bytes = 64 << 20;
  limits.seconds = 5;
  Sink sink;
  luapolicy::MemoryInput input(data, size);
  const luapolicy::ListResult r = luapolicy::ListArchive(&input, limits, &sink, {});
  if (r.outcome == luapolicy::ListOutcome::kOk) {
    if (static_cast<int64_t>(sink.seen.size()) != r.entries) abort();
    for (bool s : sink.seen) {
      if (!s) abort();
    }
  }
  {
    Sink once_sink;
    OnceInput once(data, size);
    luapolicy::ListArchive(&once, limits, &once_sink, {});
  }
  if (!sink.first.empty()) {
    luapolicy::MemoryInput again(data, size);
    luapolicy::EntryStream::Failure failure;
    std::string message;
    auto stream = luapolicy::EntryStream::Open(&again, sink.first, limits, {}, &failure, &message);
    if (stream != nullptr) {
      uint8_t buffer[65536];
      for (int i = 0; i < 64; ++i) {
        auto got = stream->Read(buffer, sizeof buffer);
        if (!got.ok() || got.value() == 0) break;
      }
    }
  }
  return 0;
}
