#include "conf/config_convert.h"
#include "util/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace conf {
namespace {

TEST(ConvertTest, Bool) {
  struct Case {
    Value in;
    bool ok;
    bool want;
  };
  const Case cases[] = {
      {Value::String("true"), true, true},
      {Value::String("True"), true, true},
      {Value::String("TRUE"), true, true},
      {Value::String("t"), true, true},
      {Value::String("T"), true, true},
      {Value::String("1"), true, true},
      {Value::String("false"), true, false},
      {Value::String("False"), true, false},
      {Value::String("FALSE"), true, false},
      {Value::String("f"), true, false},
      {Value::String("F"), true, false},
      {Value::String("0"), true, false},
      {Value::String(""), true, false},
      {Value::Int(0), true, false},
      {Value::Int(-3), true, true},
      {Value::Double(0.5), true, true},
      {Value::Double(0.0), true, false},
      {Value::Bool(true), true, true},
      {Value(), true, false},
      {Value::String("yes"), false, false},
      {Value::String("tRUE"), false, false},
      {Value::String(" true"), false, false},
      {Value::MakeList({}), false, false},
      {Value::MakeMap({}), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Describe(c.in));
    auto r = ToBool(c.in);
    ASSERT_EQ(r.ok(), c.ok) << r.status().message();
    if (c.ok) {
      EXPECT_EQ(r.value(), c.want);
    }
  }
  EXPECT_EQ(ToBool(Value::String("maybe")).status().message(), "cannot parse \"maybe\" as boolean");
}

TEST(ConvertTest, Int) {
  struct Case {
    Value in;
    bool ok;
    int64_t want;
  };
  const Case cases[] = {
      {Value::String("42"), true, 42},
      {Value::String("-42"), true, -42},
      {Value::String("+7"), true, 7},
      {Value::String("0x1F"), true, 31},
      {Value::String("0X1f"), true, 31},
      {Value::String("017"), true, 15},
      {Value::String("0o17"), true, 15},
      {Value::String("0O17"), true, 15},
      {Value::String("0b101"), true, 5},
      {Value::String("-0b101"), true, -5},
      {Value::String("0"), true, 0},
      {Value::String(""), true, 0},
      {Value::String("9223372036854775807"), true, std::numeric_limits<int64_t>::max()},
      {Value::String("-9223372036854775808"), true, std::numeric_limits<int64_t>::min()},
      {Value::Double(3.9), true, 3},
      {Value::Double(-3.9), true, -3},
      {Value::Bool(true), true, 1},
      {Value::Bool(false), true, 0},
      {Value::Int(-5), true, -5},
      {Value(), true, 0},
      {Value::String("many"), false, 0},
      {Value::String("3.5"), false, 0},
      {Value::String("08"), false, 0},
      {Value::String("0x"), false, 0},
      {Value::String("0b102"), false, 0},
      {Value::String("1__0"), false, 0},
      {Value::String("1_000"), false, 0},
      {Value::String("0x_ff"), false, 0},
      {Value::String("_1"), false, 0},
      {Value::String("1_"), false, 0},
      {Value::String("-"), false, 0},
      {Value::String(" 5"), false, 0},
      {Value::String("9223372036854775808"), false, 0},
      {Value::Double(1e30), false, 0},
      {Value::Double(std::nan("")), false, 0},
      {Value::MakeList({Value::Int(1)}), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Describe(c.in));
    auto r = ToInt(c.in);
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? std::to_string(r.value()) : r.status().message());
    if (c.ok) {
      EXPECT_EQ(r.value(), c.want);
    }
  }
  EXPECT_EQ(ToInt(Value::String("many")).status().message(),
            "cannot parse \"many\" as integer: invalid syntax");
  EXPECT_EQ(ToInt(Value::String("99999999999999999999")).status().message(),
            "cannot parse \"99999999999999999999\" as integer: value out of range");
}

TEST(ConvertTest, Text) {
  struct Case {
    Value in;
    bool ok;
    std::string want;
  };
  const Case cases[] = {
      {Value::String("abc"), true, "abc"},
      {Value::Int(12345), true, "12345"},
      {Value::Int(-1), true, "-1"},
      {Value::Double(2.5), true, "2.5"},
      {Value::Double(3.0), true, "3"},
      {Value::Double(0.1), true, "0.1"},
      {Value::Double(1e21), true, "1000000000000000000000"},
      {Value::Bool(true), true, "1"},
      {Value::Bool(false), true, "0"},
      {Value(), true, ""},
      {Value::MakeList({}), false, ""},
      {Value::MakeMap({{"a", Value::Int(1)}}), false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Describe(c.in));
    auto r = ToText(c.in);
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(r.value(), c.want);
    }
  }
}

TEST(ConvertTest, TextList) {
  using V = std::vector<std::string>;
  struct Case {
    Value in;
    bool ok;
    V want;
  };
  const Case cases[] = {
      {Value::String("/a.pem,/b.pem"), true, V{"/a.pem", "/b.pem"}},
      {Value::String("/a.pem"), true, V{"/a.pem"}},
      {Value::String(""), true, V{}},
      {Value::String("a,"), true, V{"a", ""}},
      {Value::MakeList({Value::String("x,y"), Value::Int(3)}), true, V{"x,y", "3"}},
      {Value::MakeList({}), true, V{}},
      {Value(), true, V{}},
      {Value::Int(7), true, V{"7"}},
      {Value::MakeList({Value::MakeMap({})}), false, V{}},
      {Value::MakeMap({}), false, V{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Describe(c.in));
    auto r = ToTextList(c.in);
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(r.value(), c.want);
    }
  }
}

TEST(ConvertTest, QuoteAsConfigurationErrorsShowValues) {
  EXPECT_EQ(util::Quote("validator"), "\"validator\"");
  EXPECT_EQ(util::Quote("[/a/b/config /opt/quillon/etc]"), "\"[/a/b/config /opt/quillon/etc]\"");
  EXPECT_EQ(util::Quote("a\"b\\c\n\t\x01\x7f"), "\"a\\\"b\\\\c\\n\\t\\x01\\x7f\"");
  EXPECT_EQ(util::Quote("h\xc3\xa9"), "\"h\xc3\xa9\"");  // printable UTF-8 kept
  EXPECT_EQ(util::Quote("\xff"
                    "a"),
            "\"\\xffa\"");                        // invalid byte escaped
  EXPECT_EQ(util::Quote("\xc2\x85"), "\"\\u0085\"");  // C1 control escaped
}

TEST(ConvertTest, Describe) {
  Value v = Value::MakeMap(
      {{"a", Value::MakeList({Value::Int(1), Value::String("x")})}, {"b", Value::Bool(false)}});
  EXPECT_EQ(Describe(v), "map[a:[1 x] b:false]");
  EXPECT_EQ(Describe(Value()), "<nil>");
}

}  // namespace
}  // namespace conf
