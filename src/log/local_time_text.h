// LocalTimeText: the logger's time stamps, the local time of a second as
// FormatRfc3339 writes it ("2021-03-04T05:20:30-05:00"), made without a lock
// per line. localtime_r takes a process-wide lock in the C library, and many
// threads log within one second: the zone's UTC offset is asked of it at most
// about once per second of the clock, and the text is then made from the
// offset with plain arithmetic. A change of the process's zone (TZ and
// tzset()) shows from the next second on.
//
// Thread-safety: Format may be called from any thread; the cache is one
// atomic word.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>

namespace logging {

class LocalTimeText {
 public:
  // Enough for every second this writes: "-YYYYY-MM-DDTHH:MM:SS+HH:MM".
  static constexpr size_t kMaxText = 40;

  // Writes the text of the second `secs` to `buf` and returns its length.
  size_t Format(std::time_t secs, char (&buf)[kMaxText]);

 private:
  // The second last asked of the C library and its UTC offset, packed:
  // second << kOffsetBits | (offset + kOffsetBias); kNone before the first.
  static constexpr int kOffsetBits = 20;
  static constexpr int64_t kOffsetBias = int64_t{1} << (kOffsetBits - 1);
  static constexpr uint64_t kNone = ~uint64_t{0};
  std::atomic<uint64_t> second_offset_{kNone};
};

}  // namespace logging
