#include "log/local_time_text.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "testing/time_zone.h"
#include "util/text.h"

namespace logging {
namespace {

// The cached text equals the C library's, for zones west, east and on half
// hours, across a change of the zone's offset, days, leap days and years.
TEST(LocalTimeTextTest, SameTextAsTheCLibrary) {
  const char* zones[] = {"UTC0", "EST5EDT,M3.2.0,M11.1.0", "IST-5:30", "NPT-5:45",
                         "CET-1CEST,M3.5.0,M10.5.0/3", "LMT+0:19:32"};
  const std::time_t seconds[] = {
      0,           59,          86399,       951782400,  // 2000-02-29
      1078012799,                                        // 2004-02-29 23:59:59 UTC
      1614853230,                                        // 2021-03-04T10:20:30Z
      1615705199,  1615705200,  1615708800,              // around 2021-03-14 DST in New York
      1616893200,                                        // 2021-03-28 01:00 UTC, DST in Berlin
      1640995199,  1640995200,                           // a year's end
      4102444800,                                        // 2100-01-01, not a leap year
      253402300799,                                      // 9999-12-31T23:59:59Z
      253402300800,                                      // year 10000
  };
  for (const char* zone : zones) {
    SCOPED_TRACE(zone);
    testsupport::ScopedTimeZone tz(zone);
    LocalTimeText text;  // fresh: its cache holds nothing of another zone
    for (std::time_t s : seconds) {
      SCOPED_TRACE(s);
      char buf[LocalTimeText::kMaxText];
      const std::string want = util::FormatRfc3339Local(s);
      EXPECT_EQ(std::string(buf, text.Format(s, buf)), want);
      EXPECT_EQ(std::string(buf, text.Format(s, buf)), want) << "from the cache";
    }
  }
}

// Many threads asking for the same and the next seconds at once.
TEST(LocalTimeTextTest, ConcurrentCallers) {
  testsupport::ScopedTimeZone tz("IST-5:30");
  LocalTimeText text;
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&text, &wrong, t] {
      for (int i = 0; i < 2000; ++i) {
        const std::time_t s = 1614853230 + (i + t) / 7;
        char buf[LocalTimeText::kMaxText];
        if (std::string(buf, text.Format(s, buf)) != util::FormatRfc3339Local(s)) ++wrong;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace logging
