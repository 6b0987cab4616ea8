/*
 * Replays scripted sequences of lost and written lines against LossReport and compares the text
 * each step returns, with the time passed in, so nothing sleeps.
 */
#include "log/loss_report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace logging {
namespace {

using std::chrono::seconds;

// A run of writes on a virtual clock: each step is a lost line (with its
// second) or a written one, and what standard error gets from it.
TEST(LossReportTest, FirstFailureThenACountPerMinute) {
  struct Step {
    bool lost;
    int at_second;
    std::string want;
  };
  const std::string first = "Failed to write to log, disk full\n";
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // In the second case the line at 0 is announced and not counted; those at 1, 59 and 60 make the
  // 3 reported at 60, which moves the next report to 120, where 61, 119 and 120 make 3 again.
  // Seconds 59 and 119 check the edge just before a report is due.
  const Case cases[] = {
      {"written lines say nothing", {{false, 0, ""}, {false, 1, ""}}},
      {"first failure at once, the rest counted",
       {{true, 0, first},
        {true, 1, ""},
        {true, 59, ""},
        {true, 60, "Log lines lost: 3 in the last minute, last error: disk full\n"},
        {true, 61, ""},
        {true, 119, ""},
        {true, 120, "Log lines lost: 3 in the last minute, last error: disk full\n"}}},
      {"what is left is told when lines are written again",
       {{true, 0, first},
        {true, 5, ""},
        {true, 6, ""},
        {false, 7, "Log lines lost: 2, the log is written again\n"},
        {false, 8, ""}}},
      {"one lost line, then written: nothing more to tell",
       {{true, 0, first}, {false, 1, ""}}},
      {"a new run of failures starts with its first failure again",
       {{true, 0, first},
        {true, 1, ""},
        {false, 2, "Log lines lost: 1, the log is written again\n"},
        {true, 3, first},
        {false, 4, ""}}},
  };
  const LossReport::Clock::time_point start{seconds(1000)};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh report for each case, or a run of failures left open by one would swallow the first
    // message of the next.
    LossReport report;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& s = c.steps[i];
      const std::string got =
          s.lost ? report.Failed("disk full", start + seconds(s.at_second)) : report.Written();
      EXPECT_EQ(got, s.want);
    }
  }
}

}  // namespace
}  // namespace logging
