// Hostile configuration texts: each must be a parse error that says where, never a crash, a
// runaway allocation or a hang. The values are built recursively, so nesting is bounded
// (kMaxNestingDepth) in every format, and YAML aliases may neither loop nor explode.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "conf/config_convert.h"
#include "conf/parse_formats.h"

namespace conf {
namespace {

// Builds oversized, cyclic and oddly encoded configuration texts and checks how the parsers answer
// them. Small generators assemble the long inputs, so a case is a short formula rather than a huge
// literal. One table-driven test demands a failure with a given message, and a second steps from
// the nesting limit to one level past it. The last two tests guard the other side: shared aliases,
// and TOML strings and comments that merely look deeply nested, must still parse to the right
// values.
std::string Repeat(const std::string& s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// `parts` key parts joined by `sep`.
std::string Parts(size_t parts, const std::string& sep) {
  // The first part is written before the loop, so Parts(3, ".") gives "a.a.a", and a count of 0
  // still gives "a".
  std::string out = "a";
  for (size_t i = 1; i < parts; ++i) out += sep + "a";
  return out;
}

// A YAML document whose aliases double it `levels` times (the "billion laughs").
std::string AliasBomb(int levels) {
  // Growth is eightfold per level: l0 holds 8 strings, and each later list names the one before it
  // 8 times, so list i expands to 8^(i+1) strings. AliasBomb(3) comes to 8 + 64 + 512 + 4096 =
  // 4680 strings, while AliasBomb(9) passes a billion in its last list alone.
  std::string doc =
      "l0: &l0 [\"lol\", \"lol\", \"lol\", \"lol\", \"lol\", \"lol\", \"lol\", \"lol\"]\n";
  for (int i = 1; i <= levels; ++i) {
    doc += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
    // Only the first alias goes without a comma; level 1 reads "l1: &l1 [*l0, *l0, ...]".
    for (int k = 0; k < 8; ++k) doc += (k ? ", *l" : "*l") + std::to_string(i - 1);
    doc += "]\n";
  }
  return doc;
}

TEST(ParseLimitsTest, HostileTextsAreErrorsNamingTheLine) {
  struct Case {
    const char* name;
    // Picks the parser, as a file extension would.
    const char* ext;
    std::string text;
    std::string want;  // substring of the error
  };
  // Several TOML cases pass the limit only when depths are added up: [[...]] with 64 parts counts
  // 64 + 1 for the array, and a 40-part header with a 30-part key makes 70. In the inline case the
  // count reaches 32 after the first key, 34 after two arrays and 74 after the second key. The
  // time literal is split after \x1c because a hex escape would otherwise swallow the 7 that
  // follows.
  const Case cases[] = {
      {"yaml alias to its own map", "yaml", "a: &a {b: *a}\n",
       "line 1: an alias in a.b refers to a node that contains it"},
      {"yaml alias to its own list", "yaml", "x: 1\na: &a\n  - 1\n  - *a\n",
       "an alias in a[1] refers to a node that contains it"},
      {"yaml alias bomb of 1 KB", "yaml", AliasBomb(9), "aliases expand the document beyond"},
      {"yaml nested flow maps", "yaml", "a: " + Repeat("{a: ", 200) + "1" + Repeat("}", 200),
       "nested more than 64 levels deep"},
      {"toml dotted key of 50,000 parts", "toml", "x = 1\n" + Parts(50000, ".") + " = 1\n",
       "toml: line 2: nested more than 64 levels deep"},
      {"toml quoted and spaced key parts", "toml", Parts(100, " . \"a.b\" . ") + " = 1\n",
       "toml: line 1: nested more than 64 levels deep"},
      {"toml table header of 50,000 parts", "toml", "[" + Parts(50000, ".") + "]\nx = 1\n",
       "toml: line 1: nested more than 64 levels deep"},
      {"toml array of tables", "toml", "[[" + Parts(64, ".") + "]]\n", "nested more than 64"},
      {"toml key under a deep header", "toml",
       "[" + Parts(40, ".") + "]\n" + Parts(30, ".") + " = 1\n",
       "toml: line 2: nested more than 64"},
      {"toml inline tables and arrays", "toml",
       "a = [\n  1.5, # a comment [\n  {" + Parts(30, ".") + " = [[{" + Parts(40, ".") +
           " = 1}]]},\n]\n",
       "toml: line 3: nested more than 64"},
      {"properties key of 10^6 parts", "properties", "a = 1\n" + Parts(1000000, ".") + " = x\n",
       "properties: line 2: key nested more than 64 levels deep"},
      {"hcl block of 10^6 labels", "hcl", "a " + Repeat("\"l\" ", 1000000) + "{ }\n",
       "hcl: line 1: nested too deeply"},
      {"hcl nested objects", "hcl", "a = " + Repeat("{ a = ", 1000) + "1" + Repeat(" }", 1000),
       "nested too deeply"},
      {"toml control character in a time", "toml",
       "when = 1979-05-27T\x1c"
       "7:32:00\n",
       "toml: line 1 column 19: "},
      {"toml letter outside ASCII after a value", "toml", "a = 1\n b = tru\xc3\xa9\n",
       "toml: line 2: a character outside ASCII outside a string"},
      {"toml letter outside ASCII in a quoted key", "toml", "a.\"S\xc3\xa9verine\" = 1\n",
       "toml: line 1: a character outside ASCII in a quoted key"},
      {"toml letter outside ASCII after a line-ending backslash", "toml",
       "a = \"\"\"x \\\n   \xc9\xa4\"\"\"\n",
       "toml: line 1: a character outside ASCII after a backslash in a multi-line string"},
      {"json nested objects", "json",
       "{\"a\": " + Repeat("{\"a\": ", 1000) + "1" + Repeat("}", 1001),
       "nested more than 64 levels deep"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseConfigText(c.ext, c.text);
    // The clipped description is evaluated only on failure, when a value exists. ASSERT also
    // leaves the test here, since the next check needs an error status.
    ASSERT_FALSE(r.ok()) << Describe(r.value()).substr(0, 200);
    EXPECT_NE(r.status().message().find(c.want), std::string::npos) << r.status().message();
  }
}

// The deepest value allowed sits under exactly kMaxNestingDepth maps, the root included.
TEST(ParseLimitsTest, NestingBoundaryInEveryFormat) {
  struct Case {
    const char* ext;
    // `n` must be at least 2, because the HCL label form computes n - 2 in unsigned arithmetic.
    std::function<std::string(size_t)> doc;  // a value under `n` maps
  };
  // The root counts as one level, so most forms add n - 1 of their own. The labelled HCL block
  // spends its levels on the root, the block name and n - 2 labels: for n = 3 it is a "l" { a = 1
  // }.
  const Case cases[] = {
      {"json", [](size_t n) { return Repeat("{\"a\": ", n - 1) + "{\"a\": 1" + Repeat("}", n); }},
      {"yaml", [](size_t n) { return "a: " + Repeat("{a: ", n - 1) + "1" + Repeat("}", n - 1); }},
      {"toml", [](size_t n) { return Parts(n, ".") + " = 1\n"; }},
      {"toml", [](size_t n) { return "[" + Parts(n - 1, ".") + "]\na = 1\n"; }},
      {"toml", [](size_t n) { return "a = " + Repeat("[", n - 1) + "1" + Repeat("]", n - 1); }},
      {"toml", [](size_t n) { return "a = " + Repeat("{a = ", n - 1) + "1" + Repeat("}", n - 1); }},
      {"properties", [](size_t n) { return Parts(n, ".") + " = 1\n"; }},
      {"hcl",
       [](size_t n) { return "a = " + Repeat("{ a = ", n - 1) + "1" + Repeat(" }", n - 1); }},
      {"hcl", [](size_t n) { return "a " + Repeat("\"l\" ", n - 2) + "{ a = 1 }"; }},
  };
  const size_t n = kMaxNestingDepth;
  for (const Case& c : cases) {
    // The trace shows the three-level form of the document, which is readable where the full one
    // is not.
    SCOPED_TRACE(std::string(c.ext) + ": " + c.doc(3));
    auto at_limit = ParseConfigText(c.ext, c.doc(n));
    ASSERT_TRUE(at_limit.ok()) << at_limit.status().message();
    // Points into at_limit, which must outlive the walk below.
    const Value* v = &at_limit.value();
    // Each container holds a single entry, so following the first one n times must land on the
    // innermost value. A parser that dropped or merged a level would meet a scalar too early and
    // fail the assertion.
    for (size_t depth = 0; depth < n; ++depth) {
      ASSERT_TRUE(v->is_map() || v->is_list()) << "at depth " << depth;
      v = v->is_map() ? &v->as_map().front().second : &v->as_list().front();
    }
    // The properties parser yields a string and JSON an integer; the printed form is the same for
    // both, so one expectation serves every format.
    EXPECT_EQ(Describe(*v), "1");
    // One more level must fail, which pins the limit exactly; the wording of the error is left to
    // the test above.
    EXPECT_FALSE(ParseConfigText(c.ext, c.doc(n + 1)).ok());
  }
}

// Reusing an anchor side by side is sharing, not a cycle, so each use must come out as a full
// copy, whether it sits in a map, in a list or twice in the same list.
TEST(ParseLimitsTest, AliasesWithinTheBudgetStillWork) {
  auto r = ParseYaml(
      "base: &base {User: u, Pass: p}\n"
      "Servers:\n"
      "  - {URL: a, Login: *base}\n"
      "  - *base\n"
      "  - *base\n"
      "words: &w [x, y]\n"
      "again: [*w, *w]\n");
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(Describe(*r.value().Find("again")), "[[x y] [x y]]");
  EXPECT_EQ(Describe(r.value().Find("Servers")->as_list()[2]), "map[User:u Pass:p]");
  // Six doublings of a short list stay far below the budget.
  EXPECT_TRUE(ParseYaml(AliasBomb(3)).ok());
}

// The scan before toml++ must not take strings, comments and values for keys, and
// lets characters outside ASCII through where toml++ handles them.
TEST(ParseLimitsTest, TomlPreScanSkipsStringsAndComments) {
  // At 100 parts this is well over the limit, so wherever the scan took it for a key or a header,
  // the parse would fail.
  const std::string dotted = Parts(100, ".");
  const std::string text = "# " + dotted + " = 1\n" +                        //
                           "a = \"" + dotted + "\"\n" +                      //
                           "b = '" + dotted + "'\n" +                        //
                           "c = \"\"\"\n" + dotted + " = 1\n\"\"\"\"\"\n" +  //
                           "d = '''\n[" + dotted + "]\n'''\n" +              //
                           "e = [1.5, 2.5, 1979-05-27T07:32:00.5Z, \"x\\\"]\"]\n" +
                           "\"f.g\" = {h = 1, i = [{j = 2}]}\n" +
                           "name = \"S\xc3\xa9verine\" # caf\xc3\xa9\n" + "lit = 'S\xc3\xa9' \n" +
                           "multi = \"\"\"\xc9\xa4\\\n  x\xc9\xa4\"\"\"\n";
  auto r = ParseToml(text);
  ASSERT_TRUE(r.ok()) << r.status().message();
  // Five quotes close the string: the last three end it and the two before them are content. The
  // line break right after the opening quotes is dropped.
  EXPECT_EQ(r.value().Find("c")->as_string(), dotted + " = 1\n\"\"");
  // The quoted key is a single part, so its dot makes no nested map.
  EXPECT_EQ(Describe(*r.value().Find("f.g")), "map[h:1 i:[map[j:2]]]");
  EXPECT_EQ(r.value().Find("name")->as_string(), "S\xc3\xa9verine");
  // The backslash at the line end removes the break and the blanks after it. The scan lets it pass
  // because the next character, x, is ASCII.
  EXPECT_EQ(r.value().Find("multi")->as_string(), "\xc9\xa4x\xc9\xa4");
}

}  // namespace
}  // namespace conf
