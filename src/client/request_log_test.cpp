/*
 * Pins down the text that reaches the shared log and the layout of the request dump. The first
 * test writes through the logger and reads the entries back from LogCapture; the other two compare
 * returned strings, so they need no log.
 */
#include "client/request_log.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "client/testsupport/client_fixtures.h"

namespace client {
namespace {

using testsupport::LogCapture;

TEST(RequestLogTest, WriterAndLineLogger) {
  LogCapture log;
  RequestLogWriter writer("libcurl");
  EXPECT_EQ(writer.Write("one\n"), 4u);
  EXPECT_EQ(writer.Write("two\n\n"), 5u);  // only one line feed is removed
  EXPECT_EQ(writer.Write("three"), 5u);
  ClientLogger("LIBCURL", RequestLogWriter("libcurl")).Log("hello world");

  const auto entries = log.Entries();
  // Three direct writes and one from ClientLogger, which reaches the log through its own writer,
  // make four entries.
  ASSERT_EQ(entries.size(), 4u);
  for (const auto& e : entries) {
    EXPECT_EQ(e.value("level", ""), "debug");
    EXPECT_EQ(e.value("source", ""), "libcurl");
  }
  EXPECT_EQ(entries[0].value("msg", ""), "one");
  EXPECT_EQ(entries[1].value("msg", ""), "two\n");
  EXPECT_EQ(entries[2].value("msg", ""), "three");
  // The clock is not fixed, so only the stamp's shape is matched; regex_match covers the whole
  // message, which also shows that the closing line feed is gone.
  EXPECT_TRUE(std::regex_match(entries[3].value("msg", ""),
                               std::regex(R"(LIBCURL \d{4}/\d\d/\d\d \d\d:\d\d:\d\d hello world)")))
      << entries[3].value("msg", "");
}

TEST(RequestLogTest, IndentJson) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {R"({"a":1,"b":[true,null],"c":{}})",
       "{\n   \"a\": 1,\n   \"b\": [\n      true,\n      null\n   ],\n   \"c\": {}\n}"},
      // Strings are copied as they are, braces and escaped quotes included.
      {R"(["x{,}:[\"]"])", "[\n   \"x{,}:[\\\"]\"\n]"},
      {" [ ] ", "[]"},
      {"plain text, not json", "plain text, not json"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(IndentJson(c.in), c.want);
  }
  // Deep nesting is shown unchanged rather than blown up by indentation.
  const std::string deep = std::string(1000, '[') + std::string(1000, ']');
  // A depth of 1000 passes the limit of 64, so the text comes back as given.
  EXPECT_EQ(IndentJson(deep), deep);
}

TEST(RequestLogTest, RequestDumpSortsAndMasksHeaders) {
  const std::string block =
      "POST /p?q=1 HTTP/1.1\r\nHost: example:80\r\nauthorization: Basic dTpw\r\n"
      "user-agent: ua\r\nCookie: a=1; b=2\r\nProxy-Authorization: Basic eDp5\r\n"
      "Accept: application/json\r\n\r\n";
  const std::string dump = FormatRequestDump(block, "{}");
  // One unbroken stretch is searched for, so order, masking, canonical names and Host's absence
  // from the header list are checked together.
  EXPECT_NE(dump.find("POST  /p?q=1  HTTP/1.1\nHOST   : example:80\nHEADERS:\n"
                      "\tAccept: application/json\n\tAuthorization: Basic ***\n"
                      "\tCookie: a=***; b=***\n\tProxy-Authorization: Basic ***\n"
                      "\tUser-Agent: ua\nBODY   :\n{}\n"),
            std::string::npos)
      << dump;
  EXPECT_EQ(dump.find("dTpw"), std::string::npos);
  EXPECT_EQ(dump.find("eDp5"), std::string::npos);
  EXPECT_EQ(CanonicalHeaderName("x-FORWARDED-for"), "X-Forwarded-For");
}

}  // namespace
}  // namespace client
