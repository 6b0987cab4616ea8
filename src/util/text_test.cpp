/*
 * Checks the text helpers with tables of inputs and expected results, one table for most tests,
 * and a trace naming the row that failed. The rows sit mainly at the edges: the int64 limits, the
 * code points where the UTF-8 length changes, malformed sequences and the characters next to the
 * digit and letter ranges. Output variables are preset to values no row expects, so a helper that
 * fails to store, or stores on error, is noticed.
 */
#include "util/text.h"

#include <gtest/gtest.h>

#include "testing/time_zone.h"

#include <cstdlib>
#include <string>

namespace util {
namespace {

// Covers both cases of each prefix letter and both ends of int64 in decimal and hexadecimal.
TEST(TextTest, ParseIntegerAcceptedSpellings) {
  struct Case {
    const char* text;
    int64_t want;
  } cases[] = {
      {"0", 0},
      {"7", 7},
      {"+7", 7},
      {"-7", -7},
      {"010", 8},
      {"00", 0},
      {"0o17", 15},
      {"0O17", 15},
      {"0x1f", 31},
      {"0X1F", 31},
      {"-0x10", -16},
      {"0b101", 5},
      {"0B11", 3},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"0x7fffffffffffffff", INT64_MAX},
      {"-0x8000000000000000", INT64_MIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    int64_t got = 42;
    // ASSERT, because `got` means nothing after a failure; it ends the whole test, so later rows
    // do not run.
    ASSERT_EQ(IntegerError::kNone, ParseInteger(c.text, &got));
    EXPECT_EQ(c.want, got);
  }
}

// The last two rows differ only in a trailing "x": the overflow is found first, yet the bad
// character decides the error. "1e3" and "1.0" show that no floating-point form gets in.
TEST(TextTest, ParseIntegerRefusedSpellings) {
  struct Case {
    const char* text;
    IntegerError want;
  } cases[] = {
      {"", IntegerError::kSyntax},
      {"+", IntegerError::kSyntax},
      {"-", IntegerError::kSyntax},
      {"1_0", IntegerError::kSyntax},
      {"1__0", IntegerError::kSyntax},
      {"_5", IntegerError::kSyntax},
      {"5_", IntegerError::kSyntax},
      {"0x_1", IntegerError::kSyntax},
      {"0x", IntegerError::kSyntax},
      {"0b", IntegerError::kSyntax},
      {"0o", IntegerError::kSyntax},
      {"08", IntegerError::kSyntax},
      {"0b2", IntegerError::kSyntax},
      {"0xg", IntegerError::kSyntax},
      {"12a", IntegerError::kSyntax},
      {" 1", IntegerError::kSyntax},
      {"1 ", IntegerError::kSyntax},
      {"1.0", IntegerError::kSyntax},
      {"1e3", IntegerError::kSyntax},
      {"--1", IntegerError::kSyntax},
      {"+-1", IntegerError::kSyntax},
      {"9223372036854775808", IntegerError::kRange},
      {"-9223372036854775809", IntegerError::kRange},
      {"0x8000000000000000", IntegerError::kRange},
      {"99999999999999999999999", IntegerError::kRange},
      {"99999999999999999999999x", IntegerError::kSyntax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    int64_t got = 42;
    EXPECT_EQ(c.want, ParseInteger(c.text, &got));
    EXPECT_EQ(42, got) << "output changed on error";
  }
}

// Inputs are std::string so that a NUL can be part of one; that row passes its length, 3, since a
// plain literal would end at the NUL.
TEST(TextTest, JsonString) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x01\x1f\0", 3), R"("\u0001\u001f\u0000")"},
      {"<a>&", R"("\u003ca\u003e\u0026")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"a\xffz", R"("a\ufffdz")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},          // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xe2\x82", R"("\ufffd\ufffd")"},            // cut short
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // Not empty, to prove that the function appends and leaves earlier text alone.
    std::string out = "x";
    AppendJsonString(&out, c.in);
    EXPECT_EQ("x" + c.want, out);
  }
}

// Unlike the JSON form, "<&>" stays as it is, 0x7F is escaped, and a bad byte keeps its value
// (\xff) instead of becoming a replacement character.
TEST(TextTest, Quote) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"a b", R"("a b")"},
      {"\"\\", R"("\"\\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"\x01\x7f", R"("\x01\x7f")"},
      {"\xff", R"("\xff")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xc2\x85", R"("\u0085")"},
      {"\xe2\x80\x8b", R"("\u200b")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
      {"<&>", R"("<&>")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.want, Quote(c.in));
  }
}

TEST(TextTest, Utf8RoundTripAndRejects) {
  // Values on both sides of each length change (0x7F/0x80, 0x7FF/0x800, 0xFFFF/0x10000), both
  // sides of the surrogate gap, and the two ends of the range.
  for (char32_t cp : {0x0u, 0x41u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xD7FFu, 0xE000u, 0xFFFFu,
                      0x10000u, 0x10FFFFu}) {
    SCOPED_TRACE(static_cast<unsigned>(cp));
    std::string s;
    AppendUtf8(&s, cp);
    char32_t back = 0xFFFFFFFF;
    ASSERT_EQ(s.size(), DecodeUtf8(s, &back));
    EXPECT_EQ(cp, back);
  }
  // In order: stray continuation, overlong 0x7F, overlong 0x7FF, surrogate 0xDFFF, 0x110000,
  // impossible lead byte, second byte that is no continuation, sequence cut short.
  for (std::string bad : {"\x80", "\xc1\xbf", "\xe0\x9f\xbf", "\xed\xbf\xbf", "\xf4\x90\x80\x80",
                          "\xf8\x88\x80\x80\x80", "\xe2\x28\xa1", "\xf0\x9f\x98"}) {
    SCOPED_TRACE(bad);
    char32_t cp;
    EXPECT_EQ(0u, DecodeUtf8(bad, &cp));
  }
}

TEST(TextTest, Case) {
  EXPECT_TRUE(EqualsIgnoreCase("MaxRoutines", "maxroutines"));
  EXPECT_TRUE(EqualsIgnoreCase("", ""));
  EXPECT_FALSE(EqualsIgnoreCase("abc", "abd"));
  EXPECT_FALSE(EqualsIgnoreCase("abc", "ab"));
  EXPECT_FALSE(EqualsIgnoreCase("\xc3\xa9", "\xc3\x89"));  // only ASCII folds
  EXPECT_TRUE(StartsWithIgnoreCase("HTTPS://x", "https://"));
  EXPECT_FALSE(StartsWithIgnoreCase("http", "https"));
  EXPECT_EQ("a-z_0", ToLowerAscii("A-Z_0"));
  EXPECT_EQ("A-Z_0", ToUpperAscii("a-z_0"));
}

// "/" and ":" lie just outside the digits, "@" and "`" just before the letters, so an off-by-one
// bound fails here. 0xE9 is negative where char is signed.
TEST(TextTest, Digits) {
  struct Case {
    char c;
    bool digit;
    bool alpha;
    int hex;
  } cases[] = {
      {'0', true, false, 0},    {'9', true, false, 9},      {'a', false, true, 10},
      {'f', false, true, 15},   {'A', false, true, 10},     {'F', false, true, 15},
      {'g', false, true, -1},   {'Z', false, true, -1},     {'/', false, false, -1},
      {':', false, false, -1},  {'@', false, false, -1},    {'`', false, false, -1},
      {'\0', false, false, -1}, {'\xe9', false, false, -1},
  };
  for (const Case& c : cases) {
    // Goes through unsigned char so that 0xE9 is traced as 233, not as a negative number.
    SCOPED_TRACE(static_cast<int>(static_cast<unsigned char>(c.c)));
    EXPECT_EQ(c.digit, IsDigit(c.c));
    EXPECT_EQ(c.alpha, IsAlpha(c.c));
    EXPECT_EQ(c.hex, HexValue(c.c));
  }
}

// A POSIX TZ string counts west as positive, so "<-0130>1:30" is an offset of -90 minutes. That
// row checks that a negative offset with odd minutes prints one sign only.
TEST(TextTest, Rfc3339Local) {
  struct Case {
    const char* tz;
    std::time_t secs;
    const char* want;
  } cases[] = {
      {"UTC", 0, "1970-01-01T00:00:00Z"},
      {"UTC", 1136214245, "2006-01-02T15:04:05Z"},
      {"Asia/Kolkata", 1136214245, "2006-01-02T20:34:05+05:30"},
      {"America/New_York", 1136214245, "2006-01-02T10:04:05-05:00"},
      {"<-0130>1:30", 0, "1969-12-31T22:30:00-01:30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    // Must come before the call below, which reads the process's zone; its scope is one row.
    testsupport::ScopedTimeZone zone(c.tz);
    EXPECT_EQ(c.want, FormatRfc3339Local(c.secs));
  }
}

}  // namespace
}  // namespace util
