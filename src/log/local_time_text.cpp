/*
 * Formats a second as local time by adding the zone's UTC offset and splitting the sum with
 * integer arithmetic. The offset comes from a cached word when that holds the same second,
 * otherwise from localtime_r, which then refills the cache. Seconds that the word cannot hold go
 * to the general formatter.
 */
#include "log/local_time_text.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "util/text.h"

namespace logging {
namespace {

// Writes `v` as exactly `width` decimal digits (v >= 0).
char* Digits(char* p, int64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return p + width;
}

// The civil date of a day count since 1970-01-01 (proleptic Gregorian).
void CivilFromDays(int64_t z, int64_t* year, int* month, int* day) {
  // Moves day 0 to 1 March of year 0, so that a leap day ends its year. Day 0 becomes 719468: era
  // 4, year 369 of it, day 306, which is 1 January 1970.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  *day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *year = yoe + era * 400 + (*month <= 2 ? 1 : 0);
}

}  // namespace

size_t LocalTimeText::Format(std::time_t secs, char (&buf)[kMaxText]) {
  // With 20 offset bits this is 2^43 - 1, so a packed word keeps its top bit clear and can never
  // equal kNone.
  constexpr int64_t kMaxSecond = (int64_t{1} << (63 - kOffsetBits)) - 1;
  if (secs < 0 || secs > kMaxSecond) {
    const std::string text = util::FormatRfc3339Local(secs);
    const size_t n = std::min(text.size(), kMaxText);
    std::memcpy(buf, text.data(), n);
    return n;
  }
  // Relaxed order is enough, since second and offset travel in one word and no other data depends
  // on it.
  const uint64_t packed = second_offset_.load(std::memory_order_relaxed);
  int64_t offset;
  if (packed != kNone && static_cast<int64_t>(packed >> kOffsetBits) == secs) {
    offset = static_cast<int64_t>(packed & ((uint64_t{1} << kOffsetBits) - 1)) - kOffsetBias;
  } else {
    std::tm tm{};
    offset = localtime_r(&secs, &tm) == nullptr ? 0 : tm.tm_gmtoff;
    if (offset <= -kOffsetBias || offset >= kOffsetBias) offset = 0;
    second_offset_.store(static_cast<uint64_t>(secs) << kOffsetBits |
                             static_cast<uint64_t>(offset + kOffsetBias),
                         std::memory_order_relaxed);
  }

  const int64_t local = static_cast<int64_t>(secs) + offset;
  // Rounds down for negative values: second 0 at offset -18000 gives day -1 and 68400 seconds into
  // it, 19:00.
  const int64_t days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
  const int64_t in_day = local - days * 86400;
  int64_t year;
  int month, day;
  CivilFromDays(days, &year, &month, &day);

  char* p = buf;
  if (year < 0 || year > 9999) {
    // Out of the four-digit years: as the C library's text would say it.
    p += std::snprintf(p, 8, "%04lld", static_cast<long long>(year));
  } else {
    p = Digits(p, year, 4);
  }
  *p++ = '-';
  p = Digits(p, month, 2);
  *p++ = '-';
  p = Digits(p, day, 2);
  *p++ = 'T';
  p = Digits(p, in_day / 3600, 2);
  *p++ = ':';
  p = Digits(p, in_day / 60 % 60, 2);
  *p++ = ':';
  p = Digits(p, in_day % 60, 2);
  // Whole minutes, truncated toward zero, as FormatRfc3339Local writes them.
  int64_t minutes = offset / 60;
  // An offset of less than a minute either way also prints as Z.
  if (minutes == 0) {
    *p++ = 'Z';
  } else {
    *p++ = minutes < 0 ? '-' : '+';
    if (minutes < 0) minutes = -minutes;
    p = Digits(p, minutes / 60, 2);
    *p++ = ':';
    p = Digits(p, minutes % 60, 2);
  }
  return static_cast<size_t>(p - buf);
}

}  // namespace logging
