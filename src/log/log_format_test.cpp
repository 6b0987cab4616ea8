/*
 * Checks the log line layouts by formatting entries and comparing the result with complete
 * expected strings, so a change of spacing, order, escaping or colour shows up as a failure.
 * Entries share one fixed instant, and tests whose expected text contains a clock time set the
 * zone first, since the formatters render local time. Most tests are tables of rows run in a loop,
 * with a trace naming the failing row. Two small helpers build an entry and call the text or JSON
 * formatter directly; the last test goes through the dispatching function instead and expects an
 * error.
 */
#include "log/log_format.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <ctime>
#include <limits>
#include <nlohmann/json.hpp>

#include "testing/time_zone.h"

namespace logging {
namespace {

using ScopedTz = testsupport::ScopedTimeZone;

// 2021-03-04T10:20:30.123Z
Clock::time_point FixedTime() {
  // Years count from 1900 and months from 0, so 121 and 2 mean March 2021. timegm reads the fields
  // as UTC, which keeps the instant the same under whichever zone a test has set. The extra 123 ms
  // must vanish from the output: the formatters show the second the instant falls in, 10:20:30.
  std::tm tm{};
  tm.tm_year = 121;
  tm.tm_mon = 2;
  tm.tm_mday = 4;
  tm.tm_hour = 10;
  tm.tm_min = 20;
  tm.tm_sec = 30;
  return Clock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(123);
}

std::string Text(const Layout& layout, Level level, std::string_view msg, const Fields& fields) {
  // The last member, the ready-made time text, stays empty, so the formatter derives the time from
  // the instant in the zone in force at this call. The entry only points at msg and fields, which
  // outlive it here.
  Entry e{level, msg, &fields, FixedTime(), {}};
  return FormatText(layout, e);
}

std::string Json(Level level, std::string_view msg, const Fields& fields) {
  Entry e{level, msg, &fields, FixedTime(), {}};
  util::Result<std::string> r = FormatJson(e);
  // A non-fatal check: on an error the test is marked failed and goes on with an empty string,
  // without reading a value that is not there.
  EXPECT_TRUE(r.ok()) << r.status().message();
  return r.ok() ? r.value() : "";
}

TEST(LogFormatTest, TextValueQuoting) {
  // The NUL row passes its length, 9, because construction from a bare literal would stop at the
  // NUL. The override row splits its literal before the b, which would otherwise be read as
  // another digit of the hex escape.
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"Path-2.0/x@y^z_w+1", "Path-2.0/x@y^z_w+1"},
      {"Validator stopped", "\"Validator stopped\""},
      {"10:20", "\"10:20\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"two\nlines\r\t", "\"two\\nlines\\r\\t\""},
      {std::string("nul\0bell\a", 9), "\"nul\\x00bell\\a\""},
      {"del\x7f", "\"del\\x7f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},  // printable UTF-8 stays
      {"bad\xff", "\"bad\\xff\""},         // invalid UTF-8 byte
      {"\xc2\x85", "\"\\u0085\""},         // C1 control
      {"a\xe2\x80\xae"
       "b",
       "\"a\\u202eb\""},                             // right-to-left override
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    AppendTextValue(&out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(LogFormatTest, Rfc3339InLocalZone) {
  // POSIX zone strings count hours west of Greenwich as positive, so EST5 is written -05:00 and
  // gives 05:20:30, while IST-5:30 is +05:30 and gives 15:50:30.
  struct Case {
    const char* tz;
    const char* want;
  } cases[] = {
      {"UTC0", "2021-03-04T10:20:30Z"},
      {"EST5", "2021-03-04T05:20:30-05:00"},
      {"IST-5:30", "2021-03-04T15:50:30+05:30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    ScopedTz tz(c.tz);
    EXPECT_EQ(FormatRfc3339(FixedTime()), c.want);
  }
}

TEST(LogFormatTest, ValueText) {
  // Doubles take the shortest form that reads back equal, hence 100 without a decimal point and
  // 1e+21 rather than 22 digits.
  struct Case {
    FieldValue value;
    std::string want;
  } cases[] = {
      {FieldValue(std::string("x y")), "x y"},
      {FieldValue(int64_t{-42}), "-42"},
      {FieldValue(std::numeric_limits<int64_t>::max()), "9223372036854775807"},
      {FieldValue(true), "true"},
      {FieldValue(false), "false"},
      {FieldValue(0.1), "0.1"},
      {FieldValue(1.5), "1.5"},
      {FieldValue(100.0), "100"},
      {FieldValue(1e21), "1e+21"},
      {FieldValue(1.0 / 3), "0.3333333333333333"},
      {FieldValue(std::nan("")), "NaN"},
      {FieldValue(HUGE_VAL), "+Inf"},
      {FieldValue(-HUGE_VAL), "-Inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(ValueText(c.value), c.want);
  }
}

TEST(LogFormatTest, FieldConstructorPicksTheType) {
  // bool is an integral type too, so the conversion must test for it first or true would be stored
  // as the integer 1. A string literal decays to a pointer and lands in the string branch.
  Field i("n", 7);
  Field u("u", 7u);
  Field b("b", true);
  Field d("d", 2.5f);
  Field s("s", "text");
  Field str("str", std::string("text"));
  // std::get throws when another alternative is held, so these lines check the stored type as well
  // as the value.
  EXPECT_EQ(std::get<int64_t>(i.value), 7);
  EXPECT_EQ(std::get<int64_t>(u.value), 7);
  EXPECT_EQ(std::get<bool>(b.value), true);
  EXPECT_EQ(std::get<double>(d.value), 2.5);
  EXPECT_EQ(std::get<std::string>(s.value), "text");
  EXPECT_EQ(std::get<std::string>(str.value), "text");
}

TEST(LogFormatTest, PlainTextLines) {
  ScopedTz tz("UTC0");
  const std::string t = "time=\"2021-03-04T10:20:30Z\" ";
  // Names compare byte by byte, so capitals precede small letters: Ok, ServerId, alpha, ratio,
  // zeta. Clashing fields sort by their written name: level becomes fields.level and therefore
  // follows b.
  struct Case {
    const char* name;
    Level level;
    std::string msg;
    Fields fields;
    std::string want;
  } cases[] = {
      {"quoted message",
       Level::kInfo,
       "Validator stopped",
       {},
       t + "level=info msg=\"Validator stopped\"\n"},
      {"bare message", Level::kWarning, "shutdown-2", {}, t + "level=warning msg=shutdown-2\n"},
      {"empty message left out",
       Level::kError,
       "",
       {Field("error", "boom")},
       t + "level=error error=boom\n"},
      {"fields sorted after msg",
       Level::kDebug,
       "m",
       {Field("zeta", 1), Field("ServerId", int64_t{0}), Field("alpha", "x y"), Field("Ok", false),
        Field("ratio", 0.25)},
       t + "level=debug msg=m Ok=false ServerId=0 alpha=\"x y\" ratio=0.25 zeta=1\n"},
      {"clashing names prefixed",
       Level::kFatal,
       "m",
       {Field("time", "t"), Field("msg", true), Field("level", 1.5), Field("b", "")},
       t + "level=fatal msg=m b= fields.level=1.5 fields.msg=true fields.time=t\n"},
      {"last value of a key wins",
       Level::kInfo,
       "m",
       {Field("k", 1), Field("k", 2)},
       t + "level=info msg=m k=2\n"},
  };
  // The defaults are what is wanted here: text kind, not a terminal, full time.
  Layout layout;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Text(layout, c.level, c.msg, c.fields), c.want);
  }
}

TEST(LogFormatTest, TerminalLines) {
  ScopedTz tz("UTC0");
  Layout full;
  full.terminal = true;
  // Copied after terminal is set, so both layouts use the coloured form and differ only in how
  // they show time.
  Layout relative = full;
  relative.full_timestamp = false;
  // 5.9 seconds before the entry: the elapsed time is cut to whole seconds, not rounded, and
  // padded to four digits, giving 0005.
  relative.start = FixedTime() - std::chrono::milliseconds(5900);
  // Messages are padded to 44 characters, so the four letters of Done need 40 spaces. Stop needs
  // 40 as well, because its trailing line feed is dropped before padding.
  const std::string pad40(40, ' ');
  struct Case {
    const char* name;
    const Layout* layout;
    Level level;
    std::string msg;
    Fields fields;
    std::string want;
  } cases[] = {
      {"info full time",
       &full,
       Level::kInfo,
       "Done",
       {Field("URL", "http://x/"), Field("n", 3)},
       "\x1b[36mINFO\x1b[0m[2021-03-04T10:20:30Z] Done" + pad40 + " " +
           " \x1b[36mURL\x1b[0m=\"http://x/\" \x1b[36mn\x1b[0m=3\n"},
      {"relative seconds",
       &relative,
       Level::kWarning,
       "Stop\n",
       {},
       "\x1b[33mWARN\x1b[0m[0005] Stop" + pad40 + " \n"},
      {"error red",
       &relative,
       Level::kError,
       "E",
       {},
       "\x1b[31mERRO\x1b[0m[0005] E" + std::string(43, ' ') + " \n"},
      {"fatal red",
       &relative,
       Level::kFatal,
       "",
       {},
       "\x1b[31mFATA\x1b[0m[0005] " + std::string(44, ' ') + " \n"},
      {"debug grey",
       &relative,
       Level::kDebug,
       "d",
       {Field("msg", "x")},
       "\x1b[37mDEBU\x1b[0m[0005] d" + std::string(43, ' ') + "  \x1b[37mfields.msg\x1b[0m=x\n"},
      {"long message not cut",
       &full,
       Level::kInfo,
       std::string(50, 'm'),
       {},
       "\x1b[36mINFO\x1b[0m[2021-03-04T10:20:30Z] " + std::string(50, 'm') + " \n"},
      {"padding counts characters",
       &relative,
       Level::kInfo,
       "\xc3\xa9",
       {},
       "\x1b[36mINFO\x1b[0m[0005] \xc3\xa9" + std::string(43, ' ') + " \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Text(*c.layout, c.level, c.msg, c.fields), c.want);
  }
}

TEST(LogFormatTest, JsonLines) {
  ScopedTz tz("UTC0");
  struct Case {
    const char* name;
    std::string msg;
    Fields fields;
    std::string want;
  } cases[] = {
      {"members sorted",
       "Validator stopped",
       {},
       R"({"level":"info","msg":"Validator stopped","time":"2021-03-04T10:20:30Z"})"},
      {"typed values and prefixes",
       "",
       {Field("Path", "/a b"), Field("n", -3), Field("ok", true), Field("r", 0.5),
        Field("time", "t"), Field("zz", "")},
       R"({"Path":"/a b","fields.time":"t","level":"info","msg":"","n":-3,"ok":true,)"
       R"("r":0.5,"time":"2021-03-04T10:20:30Z","zz":""})"},
      {"html characters escaped",
       "<a> & \"b\"",
       {Field("x&y", "<")},
       R"({"level":"info","msg":"\u003ca\u003e \u0026 \"b\"","time":"2021-03-04T10:20:30Z",)"
       R"("x\u0026y":"\u003c"})"},
      {"controls escaped",
       std::string("a\nb\tc\x01\\", 7),
       {},
       R"({"level":"info","msg":"a\nb\tc\u0001\\","time":"2021-03-04T10:20:30Z"})"},
      {"invalid UTF-8 replaced",
       "ok\xc3\xa9 bad\xff\xc3 \xe2\x80\xa8",
       {},
       R"({"level":"info","msg":"ok)"
       "\xc3\xa9"
       R"( bad\ufffd\ufffd \u2028","time":"2021-03-04T10:20:30Z"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string line = Json(Level::kInfo, c.msg, c.fields);
    // The expected strings leave out the line feed that ends each entry.
    EXPECT_EQ(line, c.want + "\n");
    // Every line is one valid JSON object.
    EXPECT_TRUE(nlohmann::json::accept(line)) << line;
  }
}

TEST(LogFormatTest, JsonRefusesNonFiniteNumbers) {
  for (double d : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    Fields fields{Field("v", d)};
    // The name v sorts after level, msg and time, so the failure comes when those members are
    // already appended; the caller must still get an error and no partial line.
    Entry e{Level::kInfo, "m", &fields, FixedTime(), {}};
    Layout json;
    json.kind = Layout::Kind::kJson;
    util::Result<std::string> r = FormatEntry(json, e);
    // Fatal on purpose, since the next line needs an error to read.
    ASSERT_FALSE(r.ok());
    // rfind with position 0 can match only at the start, which makes this a prefix test; the rest
    // of the message is the refused value, such as NaN.
    EXPECT_EQ(r.status().message().rfind("json: unsupported value: ", 0), 0u);
  }
}

}  // namespace
}  // namespace logging
