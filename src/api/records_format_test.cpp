/*
 * Pins the exact text of the log form of a record and of local dates. The date cases set the zone
 * through ScopedTimeZone, so the results don't depend on the zone of the machine.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

#include "api/records.h"
#include "testing/time_zone.h"

namespace api {
namespace {

using testsupport::ScopedTimeZone;

TEST(RecordsFormatTest, Rfc3339Local) {
  struct Case {
    const char* tz;
    int64_t t;
    const char* want;
  };
  // POSIX zone strings count hours west of Greenwich, so the sign flips in the output: EST5 gives
  // -05:00 and IST-5:30 gives +05:30. 1704164645 is 03:04:05Z, and going 3:30 back crosses
  // midnight to 23:34:05 on the day before.
  const Case cases[] = {
      {"UTC0", 0, "1970-01-01T00:00:00Z"},
      {"UTC0", 1704164645, "2024-01-02T03:04:05Z"},
      {"EST5", 1704164645, "2024-01-01T22:04:05-05:00"},
      {"IST-5:30", 1704164645, "2024-01-02T08:34:05+05:30"},
      {"NPT-5:45", 1704164645, "2024-01-02T08:49:05+05:45"},
      {"XXX3:30", 1704164645, "2024-01-01T23:34:05-03:30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    ScopedTimeZone zone(c.tz);
    EXPECT_EQ(Rfc3339Local(c.t), c.want);
  }
}

TEST(RecordsFormatTest, RecordForLog) {
  // The values follow declaration order. The empty ErrorDescription gives the two blanks after
  // "st".
  FileTransferStatistic f{1,      2,      3,  4,  5,    6,  "id", 8,    true,
                          "/a b", "uuid", 12, 13, "st", "", 1,    "srv"};
  EXPECT_EQ(RecordForLog(f), "&{1 2 3 4 5 6 id 8 true /a b uuid 12 13 st  1 srv}");
  // Three blanks in a row mean two empty strings side by side, here Path and SessionUuid, then
  // Status and ErrorDescription.
  EXPECT_EQ(RecordForLog(FileTransferStatistic{}), "&{0 0 0 0 0 0  0 false   0 0   0 }");
}

}  // namespace
}  // namespace api
