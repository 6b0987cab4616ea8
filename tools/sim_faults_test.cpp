/*
 * Checks the fault parser on accepted and refused documents, then the order and countdown of
 * FaultPlan::Take. The parser tests feed JSON text through ParseFaults, while the plan test builds
 * Fault values directly and so doesn't depend on parsing.
 */
#include "sim_faults.h"

#include <gtest/gtest.h>

namespace sim {
namespace {

using nlohmann::json;

// For texts that hold exactly one fault. A failure is recorded without stopping the test, and a
// default Fault is returned so that value() is not called on an error.
Fault ParseOk(const char* text) {
  auto faults = ParseFaults(json::parse(text));
  EXPECT_TRUE(faults.ok()) << text << ": " << faults.status().message();
  if (!faults.ok() || faults->size() != 1) return Fault{};
  return faults.value()[0];
}

TEST(FaultParse, ReadsEachAction) {
  Fault f = ParseOk(
      R"({"on":"query","count":3,"status":503,"body":"busy","headers":{"Retry-After":"1"}})");
  EXPECT_EQ(f.on, Endpoint::kQuery);
  EXPECT_EQ(f.remaining, 3);
  EXPECT_EQ(f.action, FaultAction::kStatus);
  EXPECT_EQ(f.status, 503);
  EXPECT_EQ(f.body, "busy");
  EXPECT_EQ(f.headers.at("Retry-After"), "1");

  f = ParseOk(R"({"on":"update","close":true,"delay_ms":20})");
  EXPECT_EQ(f.on, Endpoint::kUpdate);
  EXPECT_EQ(f.remaining, 1);
  EXPECT_EQ(f.action, FaultAction::kClose);
  EXPECT_EQ(f.delay_ms, 20);

  f = ParseOk(R"({"malformed":true,"count":-1})");
  EXPECT_FALSE(f.on.has_value());
  EXPECT_EQ(f.remaining, -1);
  EXPECT_EQ(f.action, FaultAction::kMalformed);

  f = ParseOk(R"({"delay_ms":1500})");
  EXPECT_EQ(f.action, FaultAction::kDelayOnly);

  auto list = ParseFaults(json::parse(R"([{"status":500},{"close":true}])"));
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->size(), 2u);
}

TEST(FaultParse, RefusesBadFaults) {
  // These are raw strings, so the \r\n in the header case reaches the JSON parser as escapes and
  // becomes a real CR and LF only after decoding. The last case has a good first element, which
  // shows that one bad element fails the array.
  const char* bad[] = {
      R"("close")",
      R"({"on":"queries"})",
      R"({"count":0})",
      R"({"count":-2})",
      R"({"count":"1"})",
      R"({"status":99})",
      R"({"status":600})",
      R"({"status":200.5})",
      R"({"status":500,"close":true})",
      R"({"close":true,"malformed":true})",
      R"({"body":"x"})",
      R"({"status":200,"body":1})",
      R"({"status":200,"headers":{"X-A":1}})",
      R"({"status":200,"headers":{"X-A":"a\r\nSet-Cookie: x"}})",
      R"({"status":200,"headers":{"Bad:Name":"v"}})",
      R"({"delay_ms":-1})",
      R"({"timeout":1})",
      R"([{"status":500},{"nope":1}])",
  };
  for (const char* text : bad) {
    EXPECT_FALSE(ParseFaults(json::parse(text)).ok()) << text;
  }
}

TEST(FaultPlan, TakesInOrderPerEndpointAndCountsDown) {
  FaultPlan plan;
  plan.Add({Fault{Endpoint::kUpdate, 1, 0, FaultAction::kClose, 0, "", {}},
            Fault{std::nullopt, 2, 0, FaultAction::kStatus, 503, "", {}},
            Fault{Endpoint::kQuery, -1, 0, FaultAction::kMalformed, 0, "", {}}});
  // The update-only fault at the front is skipped, and the 503 fault for any endpoint goes from 2
  // uses to 1.
  auto q1 = plan.Take(Endpoint::kQuery);
  ASSERT_TRUE(q1);
  EXPECT_EQ(q1->status, 503);
  auto u1 = plan.Take(Endpoint::kUpdate);
  ASSERT_TRUE(u1);
  EXPECT_EQ(u1->action, FaultAction::kClose);
  // The close fault is gone after its single use, so this update takes the last use of the 503
  // fault.
  auto u2 = plan.Take(Endpoint::kUpdate);
  ASSERT_TRUE(u2);
  EXPECT_EQ(u2->status, 503);
  // What remains targets queries only, so an update finds nothing.
  EXPECT_FALSE(plan.Take(Endpoint::kUpdate));
  for (int i = 0; i < 5; ++i) {
    auto q = plan.Take(Endpoint::kQuery);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->action, FaultAction::kMalformed);
  }
  // Five uses have neither removed the -1 fault nor changed its count.
  EXPECT_EQ(plan.ToJson().size(), 1u);
  EXPECT_EQ(plan.ToJson()[0]["count"], -1);
  plan.Clear();
  EXPECT_FALSE(plan.Take(Endpoint::kQuery));
}

// With exceptions turned off, parse reports bad input as a discarded value instead of throwing.
TEST(FaultPlan, MalformedBodyIsNotJson) {
  EXPECT_TRUE(json::parse(kMalformedBody, nullptr, false).is_discarded());
}

}  // namespace
}  // namespace sim
