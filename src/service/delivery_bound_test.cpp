/*
 * Checks the lease parser against a table of texts: both ends of the range, their neighbours just
 * outside, and malformed numbers.
 */
#include "service/delivery_bound.h"

#include <gtest/gtest.h>

#include <string>

namespace service {
namespace {

TEST(DeliveryBound, HalfOfTheLeaseInWholeSeconds) {
  struct Case {
    std::string value;
    long long want_ms;  // -1: an error
  };
  const Case cases[] = {
      {"60", 30'000}, {"2", 1'000}, {"45", 22'500}, {"86400", 43'200'000},
      {"1", -1},      {"0", -1},    {"-60", -1},    {"86401", -1},
      {"60s", -1},    {" 60", -1},  {"", -1},       {"6e1", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    util::Result<std::chrono::milliseconds> got = DeliveryBoundFor(c.value);
    if (c.want_ms < 0) {
      ASSERT_FALSE(got.ok());
      // The whole message is compared, so a change of its wording or of the range it names fails
      // here, and the empty value must still show as a pair of quotes.
      EXPECT_EQ(got.status().message(), "VALIDATOR_SERVER_LEASE=\"" + c.value +
                                            "\": expected whole seconds from 2 to 86400");
    } else {
      ASSERT_TRUE(got.ok()) << got.status().message();
      EXPECT_EQ(got.value().count(), c.want_ms);
    }
  }
}

}  // namespace
}  // namespace service
