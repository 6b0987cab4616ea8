/*
 * Checks the configuration parsers at two levels. One test writes the same settings in each
 * supported format to a config directory, loads them and compares the finished record, so it also
 * covers the conversion from a format's own types to the record's fields. The others call the
 * parsers directly and look at the Value tree they build, or at the refusal of malformed, unknown
 * or very deeply nested input.
 */
#include "conf/parse_formats.h"

#include <gtest/gtest.h>

#include <cmath>

#include "conf/config_convert.h"
#include "conf/testsupport/config_fixtures.h"

namespace conf {
namespace {

// The same configuration in each of the eight formats.
struct FormatCase {
  // Used both as the extension of the file to write and as the argument of ParseConfigText.
  const char* ext;
  const char* text;
};

// The entries differ from the record on purpose of conversion: "debug" is in lower case,
// ValidatorID is a number although the record holds text, Insecure is text although the record
// holds a boolean, and UpdateMaxInterval is 4.9 where the record holds 4. The three properties
// variants have only text values, so they write 4 and give the certificate paths as one
// comma-separated value.
const FormatCase kSameConfig[] = {
    {"json", R"({
  "debug": true,
  "LogConfig": {"Filename": "/var/log/v.log", "EnableLogRotation": true, "Format": "json"},
  "MaxRoutines": 7,
  "ValidatorID": 1234,
  "Servers": [
    {"ID": 1, "Name": "one", "URL": "https://a.example:443", "User": "u1", "Pass": "p1"},
    {"ID": 2, "Name": "two", "URL": "https://b.example", "ObfuscatedPass": "0a0b"}
  ],
  "RootCertificatePaths": ["/c/1.pem", "/c/2.pem"],
  "Insecure": "true",
  "UpdateMaxInterval": 4.9
})"},
    {"toml", R"(debug = true
MaxRoutines = 7
ValidatorID = 1234
RootCertificatePaths = ["/c/1.pem", "/c/2.pem"]
Insecure = "true"
UpdateMaxInterval = 4.9

[LogConfig]
Filename = "/var/log/v.log"
EnableLogRotation = true
Format = "json"

[[Servers]]
ID = 1
Name = "one"
URL = "https://a.example:443"
User = "u1"
Pass = "p1"

[[Servers]]
ID = 2
Name = "two"
URL = "https://b.example"
ObfuscatedPass = "0a0b"
)"},
    {"yaml", R"(# comment
debug: true
LogConfig:
  Filename: /var/log/v.log
  EnableLogRotation: true
  Format: json
MaxRoutines: 7
ValidatorID: 1234
Servers:
- ID: 1
  Name: one
  URL: https://a.example:443
  User: u1
  Pass: p1
- ID: 2
  Name: two
  URL: https://b.example
  ObfuscatedPass: "0a0b"
RootCertificatePaths:
  - /c/1.pem
  - /c/2.pem
Insecure: "true"
UpdateMaxInterval: 4.9
)"},
    {"yml", R"(debug: true
LogConfig: {Filename: /var/log/v.log, EnableLogRotation: true, Format: json}
MaxRoutines: 7
ValidatorID: 1234
Servers:
  - {ID: 1, Name: one, URL: "https://a.example:443", User: u1, Pass: p1}
  - {ID: 2, Name: two, URL: "https://b.example", ObfuscatedPass: "0a0b"}
RootCertificatePaths: [/c/1.pem, /c/2.pem]
Insecure: 'true'
UpdateMaxInterval: 4.9
)"},
    // The properties format has no lists of records: one server only (a
    // single record where a list is expected is a list of one).
    {"properties", R"(# comment
! also a comment
debug = true
LogConfig.Filename = /var/log/v.log
LogConfig.EnableLogRotation: true
LogConfig.Format json
MaxRoutines = 7
ValidatorID = 1234
Servers.ID = 1
Servers.Name = one
Servers.URL = https\://a.example:443
Servers.User = u1
Servers.Pass = p1
RootCertificatePaths = /c/1.pem,\
    /c/2.pem
Insecure = true
UpdateMaxInterval = 4
)"},
    {"props",
     "debug=true\nLogConfig.Filename=/var/log/v.log\nLogConfig.EnableLogRotation=true\n"
     "LogConfig.Format=json\nMaxRoutines=7\nValidatorID=1234\nServers.ID=1\n"
     "Servers.Name=one\nServers.URL=https://a.example:443\nServers.User=u1\n"
     "Servers.Pass=p1\nRootCertificatePaths=/c/1.pem,/c/2.pem\nInsecure=true\n"
     "UpdateMaxInterval=4\n"},
    {"prop",
     "debug true\r\nLogConfig.Filename /var/log/v.log\r\nLogConfig.EnableLogRotation 1\r\n"
     "LogConfig.Format js\\u006fn\r\nMaxRoutines 7\r\nValidatorID 1234\r\nServers.ID 1\r\n"
     "Servers.Name one\r\nServers.URL https://a.example:443\r\nServers.User u1\r\n"
     "Servers.Pass p1\r\nRootCertificatePaths /c/1.pem,/c/2.pem\r\nInsecure T\r\n"
     "UpdateMaxInterval 4\r\n"},
    {"hcl", R"(# comment
// another comment
/* and a
   block comment */
debug = true
LogConfig {
  Filename = "/var/log/v.log"
  EnableLogRotation = true
  Format = "json"
}
MaxRoutines = 7
ValidatorID = 1234
Servers {
  ID = 1
  Name = "one"
  URL = "https://a.example:443"
  User = "u1"
  Pass = "p1"
}
Servers {
  ID = 2
  Name = "two"
  URL = "https://b.example"
  ObfuscatedPass = "0a0b"
}
RootCertificatePaths = ["/c/1.pem", "/c/2.pem",]
Insecure = "true"
UpdateMaxInterval = 4.9
)"},
};

class FileFormatTest : public testsupport::ConfigDirTest {};

TEST_F(FileFormatTest, EveryFormatGivesTheSameRecord) {
  for (const FormatCase& c : kSameConfig) {
    SCOPED_TRACE(c.ext);
    // Clears the previous format's file, so that only the file under test can be found in the
    // directory.
    std::filesystem::remove_all(config_dir());
    std::filesystem::create_directories(config_dir());
    WriteConfigFile(c.ext, c.text);
    Config got = MustGet();
    EXPECT_TRUE(got.Debug);
    EXPECT_EQ(got.LogConfig.Filename, "/var/log/v.log");
    EXPECT_TRUE(got.LogConfig.EnableLogRotation);
    EXPECT_EQ(got.LogConfig.Format, "json");
    EXPECT_EQ(got.LogConfig.MaxSizeMB, 0);  // the section is taken whole
    EXPECT_FALSE(got.LogConfig.Compress);
    EXPECT_EQ(got.MaxRoutines, 7);
    // Most formats deliver the integer 1234 here; the loader turns it into text.
    EXPECT_EQ(got.ValidatorID, "1234");
    // The properties variants give "/c/1.pem,/c/2.pem", which is split at the comma. In the first
    // of them the value runs over two lines, and the blanks that open the second line are dropped.
    EXPECT_EQ(got.RootCertificatePaths, (std::vector<std::string>{"/c/1.pem", "/c/2.pem"}));
    // The source value is text in each format, "true" or, for prop, "T".
    EXPECT_TRUE(got.Insecure);
    // The fraction is cut off, not rounded: 4.9 gives 4.
    EXPECT_EQ(got.UpdateMaxInterval, 4);
    EXPECT_EQ(got.UpdateBatchSize, 25);  // untouched keys keep their defaults
    ASSERT_GE(got.Servers.size(), 1u);
    EXPECT_EQ(got.Servers[0].ID, 1);
    EXPECT_EQ(got.Servers[0].Name, "one");
    EXPECT_EQ(got.Servers[0].URL, "https://a.example:443");
    EXPECT_EQ(got.Servers[0].User, "u1");
    EXPECT_EQ(got.Servers[0].Pass, "p1");
    std::string ext = c.ext;
    // rfind with position 0 is a prefix test, so it matches properties, props and prop, the
    // variants that hold a single server.
    if (ext.rfind("prop", 0) == 0) {
      EXPECT_EQ(got.Servers.size(), 1u);
    } else {
      ASSERT_EQ(got.Servers.size(), 2u);
      EXPECT_EQ(got.Servers[1].Name, "two");
      EXPECT_EQ(got.Servers[1].ObfuscatedPass, "0a0b");
      // The second server names no user, so the field must be empty and not carry over "u1" from
      // the first.
      EXPECT_EQ(got.Servers[1].User, "");
    }
  }
}

TEST(ParseTest, MalformedInputIsAnError) {
  const FormatCase cases[] = {
      {"json", "{\"a\": 1,"},
      {"json", "[1, 2]"},
      {"json", ""},
      {"toml", "a = = 1"},
      {"toml", "[a]\nb = 1\n[a]\nb = 2\n"},
      {"yaml", "a: [1, 2"},
      {"yaml", "- 1\n- 2\n"},
      {"yaml", "a: 1\n b: 2\n"},
      {"yml", "just text"},
      {"properties", "a = \\u12"},
      {"hcl", "a = "},
      {"hcl", "a { b = 1"},
      {"hcl", "a = \"unterminated\n"},
      {"hcl", "a = [1 2]"},
      {"hcl", "= 1"},
      {"hcl", "a = 1x"},
      {"hcl", "/* open"},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(std::string(c.ext) + ": " + c.text);
    auto r = ParseConfigText(c.ext, c.text);
    // If a bad text is accepted, the failure message shows the value that was made of it.
    EXPECT_FALSE(r.ok()) << (r.ok() ? Describe(r.value()) : "");
    if (!r.ok()) {
      EXPECT_FALSE(r.status().message().empty());
    }
  }
}

TEST(ParseTest, YamlScalarsResolve) {
  auto r = ParseYaml(
      "n1: ~\nn2: null\nn3:\nb1: TRUE\nb2: False\ns1: yes\ns2: 'true'\ni1: 0x10\ni2: -0o17\n"
      "i3: 1_000\nf1: 2.5\nf2: .inf\nf3: -1e3\ns3: 1.2.3\ns4: \"42\"\ns5: !!str 42\n");
  // Stops the test here on failure, because value() is used from the next line on.
  ASSERT_TRUE(r.ok()) << r.status().message();
  const Value& v = r.value();
  EXPECT_TRUE(v.Find("n1")->is_null());
  EXPECT_TRUE(v.Find("n2")->is_null());
  EXPECT_TRUE(v.Find("n3")->is_null());
  EXPECT_TRUE(v.Find("b1")->as_bool());
  EXPECT_FALSE(v.Find("b2")->as_bool());
  // Only the true and false spellings are booleans, so "yes" stays text.
  EXPECT_EQ(v.Find("s1")->as_string(), "yes");
  EXPECT_EQ(v.Find("s2")->as_string(), "true");
  EXPECT_EQ(v.Find("i1")->as_int(), 16);
  // Octal with a sign: -(1 * 8 + 7) = -15.
  EXPECT_EQ(v.Find("i2")->as_int(), -15);
  EXPECT_EQ(v.Find("i3")->as_string(), "1_000");  // no underscores in numbers
  EXPECT_EQ(v.Find("f1")->as_double(), 2.5);
  EXPECT_TRUE(std::isinf(v.Find("f2")->as_double()));
  // An exponent makes the number a float, even when its value is whole.
  EXPECT_EQ(v.Find("f3")->as_double(), -1000);
  EXPECT_EQ(v.Find("s3")->as_string(), "1.2.3");
  // Quotes, and the !!str tag on the next line, keep digits as text; a bare 42 would become an
  // integer.
  EXPECT_EQ(v.Find("s4")->as_string(), "42");
  EXPECT_EQ(v.Find("s5")->as_string(), "42");
  // An empty document is an empty configuration, not an error.
  auto empty = ParseYaml("# nothing\n");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty.value().as_map().empty());
}

TEST(ParseTest, PropertiesLines) {
  // The lines cover each separator, escapes, a continued line, a key without a value and a
  // repeated key. In "even" the file holds two backslashes at the line's end: they stand for one
  // literal backslash, so the line doesn't continue and "next" remains a key of its own.
  auto r = ParseProperties(
      "  a.b = one  \n"
      "A.C:two\n"
      "key\\ with\\=sep = v\\tx\\u00e9\n"
      "long = first \\\n"
      "       second\n"
      "even = ends with \\\\\n"
      "next = n\n"
      "empty\n"
      "a.b = replaced\n"
      "trail = kept\\ \n");
  ASSERT_TRUE(r.ok()) << r.status().message();
  const Value& v = r.value();
  ASSERT_TRUE(v.Find("a") != nullptr && v.Find("a")->is_map());
  EXPECT_EQ(v.Find("a")->as_map().size(), 2u);  // A.C joins the same section
  // The later a.b line overwrites the earlier value "one" inside the same nested map.
  EXPECT_EQ(v.Find("a")->Find("b")->as_string(), "replaced");
  EXPECT_EQ(v.Find("a")->Find("c")->as_string(), "two");
  EXPECT_EQ(v.Find("key with=sep")->as_string(), "v\tx\xc3\xa9");
  // The line break and the blanks that open the next line vanish; the blank before the backslash
  // stays.
  EXPECT_EQ(v.Find("long")->as_string(), "first second");
  EXPECT_EQ(v.Find("even")->as_string(), "ends with \\");
  EXPECT_EQ(v.Find("next")->as_string(), "n");
  EXPECT_EQ(v.Find("empty")->as_string(), "");
  // The escaped blank at the end of the line is kept as part of the value.
  EXPECT_EQ(v.Find("trail")->as_string(), "kept ");
}

TEST(ParseTest, HclShapes) {
  auto r = ParseHcl(R"(
    name = "x\"y\n\u00e9"
    n = -12
    hex = 0x1f
    f = 1.5e2
    yes = true
    empty_list = []
    nested = { a = 1, b = [ "p", { c = false } ] }
    Servers { URL = "a" }
    Servers { URL = "b" }
    Servers { URL = "c" }
    Single { k = "v" }
    Labeled "first" { k = 1 }
    text = <<EOF
line one
  line two
EOF
    name = "replaced"
  )");
  ASSERT_TRUE(r.ok()) << r.status().message();
  const Value& v = r.value();
  // A repeated attribute replaces the earlier one, so the escapes in the first "name" can't be
  // seen here.
  EXPECT_EQ(v.Find("name")->as_string(), "replaced");
  EXPECT_EQ(v.Find("n")->as_int(), -12);
  EXPECT_EQ(v.Find("hex")->as_int(), 31);
  EXPECT_EQ(v.Find("f")->as_double(), 150);
  EXPECT_TRUE(v.Find("yes")->as_bool());
  EXPECT_TRUE(v.Find("empty_list")->as_list().empty());
  EXPECT_EQ(Describe(*v.Find("nested")), "map[a:1 b:[p map[c:false]]]");
  ASSERT_TRUE(v.Find("Servers")->is_list());
  // Found under "servers" although the file says "Servers", since lookup ignores case. Three
  // blocks exercise both steps: the second turns the map into a list, the third is appended.
  EXPECT_EQ(Describe(*v.Find("servers")), "[map[URL:a] map[URL:b] map[URL:c]]");
  // A block that occurs once stays a map and isn't wrapped in a list.
  EXPECT_EQ(Describe(*v.Find("Single")), "map[k:v]");
  EXPECT_EQ(Describe(*v.Find("Labeled")), "map[first:map[k:1]]");
  // Indentation is kept, and each line ends in a newline, including the last.
  EXPECT_EQ(v.Find("text")->as_string(), "line one\n  line two\n");

  // Parsed on its own because the "name" attribute above is overwritten before its escapes could
  // be checked.
  auto escaped = ParseHcl("s = \"x\\\"y\\n\\u00e9\"");
  ASSERT_TRUE(escaped.ok());
  EXPECT_EQ(escaped.value().Find("s")->as_string(), "x\"y\n\xc3\xa9");
}

TEST(ParseTest, HclNestingIsBounded) {
  // Far above kMaxNestingDepth, which is 64: the 65th bracket is already refused, so the recursion
  // stops there.
  std::string deep = "a = " + std::string(10000, '[') + std::string(10000, ']');
  EXPECT_FALSE(ParseHcl(deep).ok());
}

TEST(ParseTest, DeepNestingIsAnErrorNotACrash) {
  // Parsing that recursed once per bracket without a limit could exhaust the stack and end the
  // whole test program, so an ordinary error is what counts here.
  const size_t depth = 100000;
  const std::string open(depth, '['), close(depth, ']');
  for (const char* ext : {"json", "yaml", "toml", "hcl"}) {
    SCOPED_TRACE(ext);
    // The brackets sit under a key, so that the depth and not a missing top-level mapping is the
    // reason for the refusal.
    std::string text = std::string(ext) == "json"   ? "{\"a\": " + open + close + "}"
                       : std::string(ext) == "yaml" ? "a: " + open + close + "\n"
                                                    : "a = " + open + close + "\n";
    EXPECT_FALSE(ParseConfigText(ext, text).ok());
  }
}

TEST(ParseTest, UnknownExtension) { EXPECT_FALSE(ParseConfigText("ini", "a=1").ok()); }

}  // namespace
}  // namespace conf
