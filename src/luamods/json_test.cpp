// Tests of the json script module, driven through Lua snippets.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <lua.hpp>
#include <string>
#include <vector>

#include "luamods/json_module.h"
#include "scriptmod/script_context.h"
#include "testing/lua_snippets.h"

namespace luamods {
namespace {

// dump(v) shows a value independently of the module: strings quoted with
// non-printable bytes as \ddd, numbers with the digits that read back the same
// value, tables as {sequence..., key=value...} with the other keys sorted.
constexpr char kPrelude[] = R"lua(
  json = require('json')
  local function quote(s)
    return '"' .. s:gsub('[%c"\\\128-\255]', function(c)
      if c == '"' or c == '\\' then return '\\' .. c end
      return string.format('\\%03d', c:byte())
    end) .. '"'
  end
  local function number(n)
    local s = string.format('%.14g', n)
    if tonumber(s) ~= n then s = string.format('%.17g', n) end
    return s
  end
  function dump(v)
    local t = type(v)
    if t == 'string' then return quote(v) end
    if t == 'number' then return number(v) end
    if t ~= 'table' then return tostring(v) end
    local parts, rest = {}, {}
    for i = 1, #v do parts[i] = dump(v[i]) end
    for k in pairs(v) do
      if not (type(k) == 'number' and k >= 1 and k <= #v and k % 1 == 0) then
        rest[#rest + 1] = k
      end
    end
    table.sort(rest, function(a, b)
      if type(a) ~= type(b) then return type(a) < type(b) end
      return a < b
    end)
    for _, k in ipairs(rest) do
      local ks = type(k) == 'string' and k:match('^[%a_][%w_]*$') and k or
                 '[' .. (type(k) == 'string' and quote(k) or number(k)) .. ']'
      parts[#parts + 1] = ks .. '=' .. dump(v[k])
    end
    return '{' .. table.concat(parts, ',') .. '}'
  end
  -- The decoded value of TEXT as dump shows it, or nil and the message.
  function decoded()
    local v, err = json.decode(TEXT)
    if err ~= nil then return v, err end
    return dump(v)
  end
  function nested_table(depth)
    local t = {}
    for i = 2, depth do t = {t} end
    return t
  end
)lua";

// googletest builds a new fixture for each TEST_F, so a test starts with its own `lua_` and its
// own writer behind `encode`. Within one test the state is shared: globals set by one snippet are
// still there for the next, which is how the prelude's `json`, `dump`, `decoded` and
// `nested_table` reach the test snippets.
class JsonTest : public ::testing::Test {
 protected:
  // A snippet that returns nothing yields an empty string, while a raised error yields text
  // starting with "error: ". Comparing with "" therefore catches a broken prelude, and the fatal
  // ASSERT keeps the test body from running without its helpers.
  void SetUp() override { ASSERT_EQ("", lua_.Run(kPrelude)); }
  // The result is text: several return values are joined with '|', so a `nil, message` pair reads
  // "nil|message" and a raised error "error: message". The expected strings in the tests rely on
  // telling these two apart.
  std::string Run(const std::string& code) { return lua_.Run(code); }
  // json.encode of the Lua expression `expr`: the text, or "nil|message".
  std::string Encode(const std::string& expr) { return Run("return json.encode(" + expr + ")"); }
  // json.decode of `text` as dump shows it, or "nil|message".
  std::string Decode(const std::string& text) {
    // The text travels as a global and is not pasted into Lua source, so quotes, backslashes,
    // newlines and zero bytes reach the decoder unchanged.
    lua_.SetString("TEXT", text);
    // `decoded()` tells failure by the message and not by the value, because the JSON text `null`
    // successfully decodes to nil: it gives "nil" here, where a failure gives "nil|message".
    return Run("return decoded()");
  }
  // Registers the loader under the name that the prelude's `require('json')` asks for, so this
  // must be constructed before SetUp runs.
  testsupport::LuaSnippets lua_{{"json", OpenJson}};
};

// One row of a table-driven test. What `input` holds depends on the test: a Lua expression for the
// encode tests, raw JSON text for the decode tests, a whole call for the argument tests. It is a
// std::string because one decode row contains a zero byte, which a plain C string would cut short.
struct Case {
  const char* name;
  std::string input;
  std::string want;
};

// The inputs are Lua source, so decimal escapes such as \195 are resolved by Lua and not by C++.
// The number rows pin the switch of format: 2^53 is written with all its digits, 2^54 as
// "1.8014398509482e+16". Bytes that are not UTF-8 are replaced one by one: the three bytes
// \237\160\128, an encoded surrogate, become three U+FFFD. The object rows need a fixed key order,
// since Lua's own traversal order is unspecified; the long keys share a prefix, so a comparison
// that stopped early would misplace them.
TEST_F(JsonTest, EncodeValues) {
  const std::vector<Case> cases = {
      {"nil", "nil", "null"},
      {"booleans", "{true, false}", "[true,false]"},
      {"zero", "0", "0"},
      {"negative zero", "-0", "0"},
      {"integer", "-42", "-42"},
      {"fraction", "1.5", "1.5"},
      {"tenth", "0.1", "0.1"},
      {"third as tostring", "1/3", "0.33333333333333"},
      {"15 digits exactly", "123456789012345", "123456789012345"},
      {"2^53 exactly", "2^53", "9007199254740992"},
      {"-2^53 exactly", "-2^53", "-9007199254740992"},
      {"beyond 2^53 as tostring", "2^54", "1.8014398509482e+16"},
      {"large", "1e300", "1e+300"},
      {"small", "1e-7", "1e-07"},
      {"empty string", "''", R"("")"},
      {"escapes", R"('q"b\\s/\n\r\t\8\12\0\31\127')",
       R"("q\"b\\s/\n\r\t\u0008\u000c\u0000\u001f)"
       "\x7f\""},
      {"html characters", "'<a&b>'", R"("\u003ca\u0026b\u003e")"},
      {"UTF-8 kept", "'caf\\195\\169 \\226\\130\\172 \\240\\159\\152\\128'",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"line separators", "'\\226\\128\\168\\226\\128\\169'", R"("\u2028\u2029")"},
      {"bytes that are not UTF-8", "'a\\255b\\192\\175c\\237\\160\\128'",
       R"("a\ufffdb\ufffd\ufffdc\ufffd\ufffd\ufffd")"},
      {"empty table", "{}", "[]"},
      {"array", "{1, 'two', {3}}", R"([1,"two",[3]])"},
      {"array filled backwards",
       "(function() local t = {} t[3] = 'c' t[2] = 'b' t[1] = 'a' "
       "return t end)()",
       R"(["a","b","c"])"},
      {"float keys that are integers", "{[1.0] = 'a', [2] = 'b'}", R"(["a","b"])"},
      {"object with sorted keys", "{b = 1, a = 2, A = 3, aa = 4, [''] = 5, ['1'] = 6}",
       R"({"":5,"1":6,"A":3,"a":2,"aa":4,"b":1})"},
      {"keys sorted by bytes", "{['\\195\\169'] = 1, z = 2, ['z\\0'] = 3}",
       "{\"z\":2,\"z\\u0000\":3,\"\xc3\xa9\":1}"},
      {"long keys sorted past their first 8 bytes",
       "{prefix__aaaaaaaaZ = 1, prefix__aaaaaaaaA = 2, prefix__aaaaaaaa = 3, prefix__b = 4, "
       "prefix_ = 5, ['prefix__aaaaaaaa\\0'] = 6}",
       R"({"prefix_":5,"prefix__aaaaaaaa":3,"prefix__aaaaaaaa\u0000":6,"prefix__aaaaaaaaA":2,)"
       R"("prefix__aaaaaaaaZ":1,"prefix__b":4})"},
      {"nested", "{list = {{id = 1, tags = {}}, {id = 2, tags = {'x'}}}, ok = true}",
       R"({"list":[{"id":1,"tags":[]},{"id":2,"tags":["x"]}],"ok":true})"},
      {"metatables ignored",
       "setmetatable({a = 1}, {__index = function() return 2 end, __pairs = error})", R"({"a":1})"},
      {"the same string twice", "(function() local s = 'x' return {s, s} end)()", R"(["x","x"])"},
  };
  // All rows run in one state and so through one writer, which makes each row also a check that
  // nothing is left in the reused buffers by the row before.
  for (const Case& c : cases) {
    // The rows share one EXPECT line, so the trace is what names the failing one. EXPECT lets the
    // remaining rows run after a mismatch.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, Encode(c.input));
  }
}

// The path is added only when the failing value lies inside another one: `print` alone gives no "
// at $", but `{hooks = {1, print}}` gives "$.hooks[2]". Bad keys are reported at the table that
// holds them, so `{k = {[{}] = 1}}` points at "$.k". A table met twice is reported at the second
// meeting; as object keys are visited in byte order, "a" comes before "b" and the shared table is
// always named at "$.b.x.y". Keys that are not plain identifiers appear quoted in brackets.
TEST_F(JsonTest, EncodeFailures) {
  const std::vector<Case> cases = {
      {"function", "print", "nil|cannot encode a function"},
      {"function inside", "{hooks = {1, print}}", "nil|cannot encode a function at $.hooks[2]"},
      {"userdata", "{io.stdout}", "nil|cannot encode a userdata at $[1]"},
      {"newproxy", "{a = {b = newproxy()}}", "nil|cannot encode a userdata at $.a.b"},
      {"thread", "coroutine.create(function() end)", "nil|cannot encode a thread"},
      {"NaN", "0/0", "nil|cannot encode NaN or infinity"},
      {"infinity", "{1, 1/0}", "nil|cannot encode NaN or infinity at $[2]"},
      {"minus infinity", "{x = -1/0}", "nil|cannot encode NaN or infinity at $.x"},
      {"sparse", "{1, nil, 3}", "nil|cannot encode a sparse array (keys must be 1 to n)"},
      {"sparse inside", "{a = {[2] = 1}}",
       "nil|cannot encode a sparse array (keys must be 1 to n) at $.a"},
      {"mixed keys", "{1, 2, a = 3}", "nil|cannot encode a table with mixed key types"},
      {"mixed keys, strings first", "{['x'] = 1, [5] = 2}",
       "nil|cannot encode a table with mixed key types"},
      {"key zero", "{[0] = 1}", "nil|cannot encode a table with the number key 0"},
      {"negative key", "{[-1] = 1}", "nil|cannot encode a table with the number key -1"},
      {"fractional key", "{[1.5] = 1}", "nil|cannot encode a table with the number key 1.5"},
      {"boolean key", "{[true] = 1}", "nil|cannot encode a table with a key of type boolean"},
      {"table key", "{k = {[{}] = 1}}",
       "nil|cannot encode a table with a key of type table at $.k"},
      {"cycle", "(function() local t = {} t.self = t return t end)()",
       "nil|cannot encode a table reached twice (a cycle or a shared table) at $.self"},
      {"deep cycle", "(function() local t = {a = {b = {}}} t.a.b.c = {t} return t end)()",
       "nil|cannot encode a table reached twice (a cycle or a shared table) at $.a.b.c[1]"},
      {"shared sub-table", "(function() local s = {} return {s, s} end)()",
       "nil|cannot encode a table reached twice (a cycle or a shared table) at $[2]"},
      {"shared across branches",
       "(function() local s = {1} return {a = {s}, b = {x = {y = s}}} end)()",
       "nil|cannot encode a table reached twice (a cycle or a shared table) at $.b.x.y"},
      {"path with odd keys", "{['a b'] = {['\"'] = print}}",
       R"(nil|cannot encode a function at $["a b"]["\""])"},
  };
  for (const Case& c : cases) {
    // These rows also show that a failed Write leaves the writer usable, as the same one handles
    // the next row.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, Encode(c.input));
  }
}

// `nested_table(1000)` starts from one empty table and wraps it 999 times, which is exactly the
// limit. The innermost table is empty and so written as "[]", which gives 999 opening brackets,
// "[]" and 999 closing ones. The comparison is done in Lua, so only "true" comes back.
TEST_F(JsonTest, EncodeNesting) {
  EXPECT_EQ("true", Run("local s = json.encode(nested_table(1000)) "
                        "return s == string.rep('[', 999) .. '[]' .. string.rep(']', 999)"));
  // The refused table lies 1000 steps down, but the message shows just the first 32 steps of the
  // path and then "...". That keeps the message short and makes it the same however deep the value
  // goes.
  const std::string deep = "nil|cannot encode tables nested deeper than 1000 levels at $" + [] {
    std::string p;
    for (int i = 0; i < 32; ++i) p += "[1]";
    return p;
  }() + "...";
  EXPECT_EQ(deep, Encode("nested_table(1001)"));
  // A value a hundred times deeper than the limit must give the very same message as one that is a
  // single level too deep.
  EXPECT_EQ(deep, Encode("nested_table(100000)"));
  // An object chain as deep.
  EXPECT_EQ("true", Run(R"(
    local t = {}
    for i = 1, 100000 do t = {next = t} end
    local s, err = json.encode(t)
    return s == nil and err:find('nested deeper than 1000 levels at $.next.next', 1, true) ~= nil)"));
}

TEST_F(JsonTest, DecodeValues) {
  const std::vector<Case> cases = {
      {"null", "null", "nil"},
      {"true", " true ", "true"},
      {"false", "false", "false"},
      {"zero", "0", "0"},
      {"negative zero", "-0", "-0"},
      {"integer", "-1234567", "-1234567"},
      {"2^53", "9007199254740993", "9007199254740992"},
      {"20 digits", "12345678901234567890", "1.2345678901234567e+19"},
      {"fraction", "-1.25", "-1.25"},
      {"tenth", "0.1", "0.1"},
      {"exponent", "1.5e3", "1500"},
      {"capital exponent", "1E-2", "0.01"},
      {"signed exponent", "2e+2", "200"},
      {"overflow", "[1e400, -1e400]", "{inf,-inf}"},
      {"underflow", "1e-400", "0"},
      {"subnormal", "4.9e-324", "4.9406564584125e-324"},
      {"string", R"("abc")", R"("abc")"},
      {"empty string", R"("")", R"("")"},
      {"escapes", R"("\"\\\/\b\f\n\r\t")", R"("\"\\/\008\012\010\013\009")"},
      {"unicode escapes", R"("\u00e9\u20AC\u0041")", R"("\195\169\226\130\172A")"},
      {"surrogate pair", R"("\ud83d\ude00!")", R"("\240\159\152\128!")"},
      {"highest code point", R"("\uDBFF\uDFFF")", R"("\244\143\191\191")"},
      {"zero byte", R"("a\u0000b")", R"("a\000b")"},
      {"raw UTF-8", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\"", R"("caf\195\169 \240\159\152\128")"},
      {"escape after UTF-8", "\"\xc3\xa9\\n\xc3\xa9\"", R"("\195\169\010\195\169")"},
      {"empty array", "[]", "{}"},
      {"empty object", "{}", "{}"},
      {"array", "[1, \"two\", [3], {}]", R"({1,"two",{3},{}})"},
      {"null elements move down", "[null, 1, null, null, 2, null]", "{1,2}"},
      {"only nulls", "[null, null]", "{}"},
      {"object", R"({"b": 1, "a": [true], "c d": {"e": "f"}})",
       R"({a={true},b=1,["c d"]={e="f"}})"},
      {"null member absent", R"({"a": null, "b": 1})", "{b=1}"},
      {"repeated name: the last counts", R"({"a": 1, "a": 2})", "{a=2}"},
      {"repeated name ending in null", R"({"a": 1, "a": null})", "{}"},
      {"numeric names stay strings", R"({"1": "x"})", R"({["1"]="x"})"},
      {"white space", " \t\r\n[ 1 ,\n\t2 ]\r\n", "{1,2}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, Decode(c.input));
  }
  // Checks length and slot directly, because `#` of a table with a hole may stop at either side of
  // it and `dump` depends on `#`. The 2 must have moved to index 2, with nothing left at index 3.
  EXPECT_EQ("2|nil", Run("local t = json.decode('[1, null, 2]') return #t, t[3]"));
  // Large containers, with repeated names before and after the first 32.
  EXPECT_EQ("100|1|100|nil|nil|x|y", Run(R"(
    local elems, members = {}, {}
    for i = 1, 100 do
      elems[#elems + 1] = tostring(i)
      members[#members + 1] = string.format('"k%d": %d', i, i)
      if i % 10 == 0 then elems[#elems + 1] = 'null' end
    end
    members[#members + 1] = '"k1": null'
    members[#members + 1] = '"k50": null'
    members[#members + 1] = '"k2": "x"'
    members[#members + 1] = '"k99": "y"'
    local a = json.decode('[' .. table.concat(elems, ',') .. ']')
    local o = json.decode('{' .. table.concat(members, ',') .. '}')
    return #a, a[1], a[100], o.k1, o.k50, o.k2, o.k99)"));
}

// Lines and columns count from 1, and the end of input is one past the last byte: "[1, 2" has five
// bytes, so its end is column 6. Inside strings the position depends on the error. A bad escape is
// reported at its backslash, an unpaired surrogate at the escape that lacks its partner, bad UTF-8
// at the first byte of the sequence, and an unterminated string at the end of the text. A misspelt
// literal is reported at its first letter, but "nulls" is a complete `null` followed by an extra
// character at column 5.
TEST_F(JsonTest, DecodeFailures) {
  const std::vector<Case> cases = {
      {"empty", "", "nil|unexpected end of input at line 1, column 1"},
      {"blank", " \n ", "nil|unexpected end of input at line 2, column 2"},
      {"cut short", "[1, 2", "nil|unexpected end of input at line 1, column 6"},
      {"cut after a comma", "{\"a\": 1,",
       "nil|unexpected end of input in an object (expected a member name) at line 1, column 9"},
      {"trailing comma", "[1,]", "nil|unexpected character ']' at line 1, column 4"},
      {"missing comma", "[1 2]",
       "nil|unexpected character '2' in an array (expected ',' or ']') at line 1, column 4"},
      {"missing colon", R"({"a" 1})",
       "nil|unexpected character '1' in an object (expected ':') at line 1, column 6"},
      {"bare name", "{a: 1}",
       "nil|unexpected character 'a' in an object (expected a member name) at line 1, column 2"},
      {"trailing comma in an object", R"({"a": 1,})",
       "nil|unexpected character '}' in an object (expected a member name) at line 1, column 9"},
      {"wrong closer", "[1}",
       "nil|unexpected character '}' in an array (expected ',' or ']') at line 1, column 3"},
      {"text after the value", "[1] x",
       "nil|unexpected character 'x' after the value at line 1, column 5"},
      {"two values", "1 2", "nil|unexpected character '2' after the value at line 1, column 3"},
      {"position on a later line", "[\n  1,\n  x]",
       "nil|unexpected character 'x' at line 3, column 3"},
      {"leading zero", "01", "nil|invalid number (leading zero) at line 1, column 2"},
      {"minus alone", "[-]", "nil|invalid number at line 1, column 3"},
      {"no fraction digits", "1.", "nil|invalid number at line 1, column 3"},
      {"no exponent digits", "1e+", "nil|invalid number at line 1, column 4"},
      {"leading dot", ".5", "nil|unexpected character '.' at line 1, column 1"},
      {"plus sign", "+1", "nil|unexpected character '+' at line 1, column 1"},
      {"NaN", "NaN", "nil|unexpected character 'N' at line 1, column 1"},
      {"Infinity", "[Infinity]", "nil|unexpected character 'I' at line 1, column 2"},
      {"cut literal", "tru", "nil|unexpected character 't' at line 1, column 1"},
      {"literal with more letters", "nulls",
       "nil|unexpected character 's' after the value at line 1, column 5"},
      {"comment", "// x\n1", "nil|unexpected character '/' at line 1, column 1"},
      {"single quotes", "'a'", "nil|unexpected character ''' at line 1, column 1"},
      {"zero byte", std::string("[\0]", 3), "nil|unexpected byte 0x00 at line 1, column 2"},
      {"unterminated string", R"(["abc)", "nil|unterminated string at line 1, column 6"},
      {"unterminated after an escape", R"(["a\n)", "nil|unterminated string at line 1, column 6"},
      {"backslash at the end", R"("a\)", "nil|unterminated string at line 1, column 4"},
      {"raw newline in a string", "\"a\nb\"",
       "nil|control character in a string at line 1, column 3"},
      {"raw tab after an escape", "\"\\n\t\"",
       "nil|control character in a string at line 1, column 4"},
      {"unknown escape", R"("\x41")", "nil|invalid escape in a string at line 1, column 2"},
      {"short unicode escape", R"("\u12")",
       "nil|invalid \\u escape in a string at line 1, column 2"},
      {"bad hex digit", R"("\u12g4")", "nil|invalid \\u escape in a string at line 1, column 2"},
      {"lone high surrogate", R"("\ud800")",
       "nil|unpaired surrogate escape in a string at line 1, column 2"},
      {"lone low surrogate", R"("ab\udc00")",
       "nil|unpaired surrogate escape in a string at line 1, column 4"},
      {"high surrogate then a letter", R"("\ud800\u0041")",
       "nil|unpaired surrogate escape in a string at line 1, column 2"},
      {"two high surrogates", R"("\ud800\ud800")",
       "nil|unpaired surrogate escape in a string at line 1, column 2"},
      {"high surrogate then text", R"("\ud83dx")",
       "nil|unpaired surrogate escape in a string at line 1, column 2"},
      {"byte that is not UTF-8", "\"a\xff\"", "nil|invalid UTF-8 in a string at line 1, column 3"},
      {"overlong form", "\"\xc0\xaf\"", "nil|invalid UTF-8 in a string at line 1, column 2"},
      {"encoded surrogate", "\"\xed\xa0\x80\"",
       "nil|invalid UTF-8 in a string at line 1, column 2"},
      {"cut sequence", "\"\xe2\x82\"", "nil|invalid UTF-8 in a string at line 1, column 2"},
      {"bad UTF-8 after an escape", "\"\\t\xff\"",
       "nil|invalid UTF-8 in a string at line 1, column 4"},
      {"non-string name", "{1: 2}",
       "nil|unexpected character '1' in an object (expected a member name) at line 1, column 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, Decode(c.input));
  }
}

// Nesting is limited to 1000 levels for arrays and objects alike. The inputs with 100000 levels,
// closed or not, must be refused at the first level past the limit, not at the end of the text.
TEST_F(JsonTest, DecodeNesting) {
  struct Nest {
    const char* name;
    std::string text;
    std::string want;
  };
  // The 1001st bracket is the first one refused, and with one byte per level it stands at column
  // 1001.
  const std::string too_deep = "nil|nesting deeper than 1000 levels at line 1, column 1001";
  const std::vector<Nest> cases = {
      {"1000 arrays", std::string(1000, '[') + std::string(1000, ']'), "true"},
      {"1001 arrays", std::string(1001, '[') + std::string(1001, ']'), too_deep},
      {"100000 open brackets", std::string(100000, '['), too_deep},
      {"100000 closed arrays", std::string(100000, '[') + std::string(100000, ']'), too_deep},
      {"objects",
       [] {
         std::string s;
         // Each level is the five bytes `{"a":`, so the 1001st brace comes after 5000 bytes, at
         // column 5001.
         for (int i = 0; i < 100000; ++i) s += "{\"a\":";
         return s;
       }(),
       "nil|nesting deeper than 1000 levels at line 1, column 5001"},
  };
  for (const Nest& c : cases) {
    SCOPED_TRACE(c.name);
    // Sets TEXT without the Decode helper, since that one goes through `dump`, which recurses once
    // per level. The snippet below walks down `v[1]` in a loop instead; the innermost empty table
    // ends the walk, so 1000 arrays count as depth 1000.
    lua_.SetString("TEXT", c.text);
    EXPECT_EQ(c.want, Run(R"(
      local v, err = json.decode(TEXT)
      if v == nil then return v, err end
      local depth = 0
      while type(v) == 'table' do depth = depth + 1 v = v[1] end
      return depth == 1000)"));
  }
}

// 999 copies of the head, each left open by its "z" member, plus the innermost object make exactly
// 1000 levels, the deepest text accepted. At the bottom, 999 objects are open at once with 31
// finished members each. The walk stops at the object without "z", so the 31 that is returned
// comes from the innermost one. With "z" an object has 32 members, so none goes past the count at
// which the next test's look-ahead starts.
TEST_F(JsonTest, DecodeWideAndDeep) {
  // 1000 levels, each object with 31 members before the nested one.
  EXPECT_EQ("1000|31", Run(R"(
    local head = {}
    for i = 1, 31 do head[i] = string.format('"m%d":%d', i, i) end
    head = '{' .. table.concat(head, ',') .. ',"z":'
    local text = string.rep(head, 999) .. '{"m31":31}' .. string.rep('}', 999)
    local v = assert(json.decode(text))
    local depth = 1
    while v.z do depth = depth + 1 v = v.z end
    return depth, v.m31)"));
}

// The 32 plain numbers put the tricky elements where the look-ahead reads them: brackets and
// commas inside strings, an escaped quote, a backslash just before the closing quote, nested
// containers. Of the 40 elements 39 remain, as the null is dropped. On a mismatch the first
// snippet returns the dump instead of "true", so the failure shows the value. In the cut text, the
// bracket, the 57 digits of 1 to 33 and 32 commas make 90 bytes, and `,"abc\` adds 6, which puts
// the end at column 97.
TEST_F(JsonTest, DecodeLargeContainersWithAnyContent) {
  // Past the first 32 members the reader looks ahead to size the table: the
  // values must not depend on what it finds there.
  EXPECT_EQ("true", Run(R"(
    local items = {}
    for i = 1, 32 do items[i] = tostring(i) end
    local tricky = {'"],}{[,"', '"\\""', '"\\\\"', '[1, [2, {"a": "]"}]]', '{"b": [",", "}"]}',
                    'null', '"x\\"]"', '-0.5e1'}
    for _, t in ipairs(tricky) do items[#items + 1] = t end
    local text = '[' .. table.concat(items, ',') .. ']'
    local a = assert(json.decode(text))
    local want = '{1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,' ..
                 '29,30,31,32,"],}{[,","\\"","\\\\",{1,{2,{a="]"}}},{b={",","}"}},' ..
                 '"x\\"]",-5}'
    return dump(a) == want or dump(a))"));
  // Wide containers inside wide containers, deeper than the look-ahead
  // budget reaches, and texts that end inside the look-ahead.
  EXPECT_EQ("true|nil|unterminated string at line 1, column 97", Run(R"(
    local function level(n)
      local parts = {}
      for i = 1, 40 do parts[i] = '"k' .. i .. '":' .. i end
      if n > 1 then parts[#parts + 1] = '"next":' .. level(n - 1) end
      return '{' .. table.concat(parts, ',') .. '}'
    end
    local v = assert(json.decode(level(200)))
    local depth, ok = 0, true
    while v do
      depth = depth + 1
      for i = 1, 40 do ok = ok and v['k' .. i] == i end
      v = v.next
    end
    local cut = {}
    for i = 1, 33 do cut[i] = tostring(i) end
    local a, err = json.decode('[' .. table.concat(cut, ',') .. ',"abc\\')
    return ok and depth == 200, a, err)"));
}

// The values keep to what both directions preserve: numbers that 14 digits or a whole number up to
// 2^53 express exactly, valid UTF-8, and no nils. A value such as 1/3 would come back changed,
// because it is written with 14 digits.
TEST_F(JsonTest, RoundTrips) {
  // Lua values through encode and decode come back equal.
  const std::vector<std::string> values = {
      "{}",
      "{1, 2.5, -3e-5, 'x', true, false}",
      "{a = {b = {c = {1, {d = 'e'}}}}, list = {{}, {{}}, {'\\0\\1\\31 \\127'}}}",
      "{['caf\\195\\169'] = '\\240\\159\\152\\128', [' '] = '', ['\\n'] = '\\\\'}",
      "{n = 2^53, m = -2^53, f = 0.1, g = 1e300, h = 123456789.125}",
      "(function() local t = {} for i = 1, 300 do t[i] = {i = i, s = tostring(i)} end "
      "return t end)()",
      "(function() local t = {} for i = 0, 127 do t[#t + 1] = string.char(i) end "
      "return {table.concat(t)} end)()",
  };
  for (const std::string& v : values) {
    SCOPED_TRACE(v);
    // `dump` compares the values without relying on the module, and the second encode checks that
    // equal values give identical text, whatever order the decoded table was filled in.
    EXPECT_EQ("true", Run("local v = " + v + R"(
      local text = assert(json.encode(v))
      local back = assert(json.decode(text))
      return dump(back) == dump(v) and json.encode(back) == text)"));
  }
  // Canonical texts (sorted names, no space, no nulls) come back the same.
  const std::vector<std::string> texts = {
      "[]",
      R"({"a":[1,2,{"b":null}],"c":"d"})",
      R"([{"id":1,"name":"x","tags":["a","b"]},{"id":2,"name":"y","tags":[]}])",
      R"({"":0,"A":-1.5,"a":true,"b":false})",
      R"(["\u0000\u001f\"\\\n\r\t","\u003c\u0026\u003e","\u2028"])",
  };
  for (const std::string& t : texts) {
    SCOPED_TRACE(t);
    lua_.SetString("TEXT", t);
    std::string want = t;
    // The one text with a null does not come back the same: decoding drops "b", which leaves an
    // empty table, and an empty table is written as "[]" and not as "{}".
    if (t == R"({"a":[1,2,{"b":null}],"c":"d"})") want = R"({"a":[1,2,[]],"c":"d"})";
    EXPECT_EQ(want, Run("return json.encode(json.decode(TEXT))"));
  }
}

// Wrong arguments raise ("error: ...") where bad values return nil and a message. The second
// argument is found by counting, not by its value, so an explicit nil as in `json.decode('1',
// nil)` is refused too. Likewise `json.encode()` fails although `json.encode(nil)` gives "null".
TEST_F(JsonTest, ArgumentErrorsRaise) {
  const std::vector<Case> cases = {
      {"encode without argument", "json.encode()",
       "error: test:1: bad argument #1 to 'encode' (value expected)"},
      {"encode with two", "json.encode(1, {})",
       "error: test:1: bad argument #2 to 'encode' (no value expected)"},
      {"decode without argument", "json.decode()",
       "error: test:1: bad argument #1 to 'decode' (string expected, got no value)"},
      {"decode of a table", "json.decode({})",
       "error: test:1: bad argument #1 to 'decode' (string expected, got table)"},
      {"decode with two", "json.decode('1', nil)",
       "error: test:1: bad argument #2 to 'decode' (no value expected)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, Run("return " + c.input));
  }
  // A number is text for decode, as for Lua's own string functions.
  EXPECT_EQ("12", Run("return json.decode(12)"));
  // Module shape: one table per state, the same on every require.
  EXPECT_EQ("true|function|function",
            Run("return require('json') == json, type(json.encode), type(json.decode)"));
}

// A state whose allocator refuses to grow past a limit: the interpreter's
// memory errors unwind through the encoder and decoder, whose buffers must
// be released (the sanitizer build reports any leak).
struct Budget {
  // Bytes now held by the state, kept from the sizes Lua passes to the allocator.
  size_t used = 0;
  // Upper bound for `used`. At 0 every allocation is refused, so it must be set before the state
  // is created.
  size_t limit = 0;
};

// Follows Lua's allocator contract: size 0 frees, anything else allocates or resizes, and null
// reports failure with the old block still valid. The accounting needs `osize` to be 0 for a new
// block, as in Lua 5.1; from Lua 5.2 on it carries a type code when `ptr` is null.
void* LimitedAlloc(void* ud, void* ptr, size_t osize, size_t nsize) {
  auto* budget = static_cast<Budget*>(ud);
  if (nsize == 0) {
    budget->used -= osize;
    std::free(ptr);
    return nullptr;
  }
  // Only growth is tested, because Lua relies on shrinking to succeed. With 100 bytes used and a
  // limit of 120, growing a block from 16 to 32 gives 116 and passes, while growing it to 40 gives
  // 124 and is refused.
  if (nsize > osize && budget->used + (nsize - osize) > budget->limit) return nullptr;
  void* p = std::realloc(ptr, nsize);
  // When realloc fails the old block stays in place, so the count must stay as it was.
  if (p != nullptr) budget->used = budget->used - osize + nsize;
  return p;
}

// Alternates a tight limit with a generous one on the same state: each refused call is followed by
// a successful one of the same kind, which shows that the failure left the module in working
// order.
TEST(JsonMemoryTest, MemoryErrorsUnwindCleanly) {
  // Declared before `lua`, and so destroyed after it: the allocator keeps a pointer to it and
  // updates it on every call, including those made while the state is torn down.
  Budget budget;
  budget.limit = 64 << 20;
  testsupport::LuaSnippets lua(lua_newstate(LimitedAlloc, &budget), {{"json", OpenJson}});
  ASSERT_EQ("", lua.Run(R"(
    json = require('json')
    parts = {}
    for i = 1, 20000 do parts[i] = '{"name":"file\\n' .. i .. '","size":' .. i .. '}' end
    TEXT = '[' .. table.concat(parts, ',') .. ']'
    parts = nil
    collectgarbage())"));
  // Collects first, so that the limit below is measured from live data. Leftover garbage could
  // otherwise be freed during the decode and give it more room than intended.
  lua_gc(lua.get(), LUA_GCCOLLECT, 0);
  // 256 KiB for 20000 objects is about 13 bytes each, less than a Lua table takes, so the decoder
  // runs out partway through with part of its result built.
  budget.limit = budget.used + (256 << 10);
  EXPECT_EQ("error: not enough memory", lua.Run("local v = json.decode(TEXT) return #v"));
  budget.limit = budget.used + (64 << 20);
  // BIG is a global, so the collection below keeps it and the encode calls can use it.
  ASSERT_EQ("20000", lua.Run("BIG = json.decode(TEXT) return #BIG"));
  lua_gc(lua.get(), LUA_GCCOLLECT, 0);
  // An element takes at least 27 bytes of text, so the whole is over 500 KiB and its Lua string
  // cannot fit in 64 KiB.
  budget.limit = budget.used + (64 << 10);
  // (Wrapped, so that the text differs from TEXT, which Lua would reuse.)
  EXPECT_EQ("error: not enough memory", lua.Run("return json.encode({BIG})"));
  budget.limit = budget.used + (64 << 20);
  // TEXT is already in the writer's own form, with "name" before "size", no spaces and the newline
  // as \n, so the output must match it byte for byte.
  EXPECT_EQ("true", lua.Run("return json.encode({BIG}) == '[' .. TEXT .. ']'"));
}

// The process's peak resident set so far, in MiB.
long PeakRssMib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // Linux gives ru_maxrss in KiB. It is a high-water mark that does not fall when memory is freed,
  // so a short peak inside a call still shows afterwards.
  return usage.ru_maxrss / 1024;
}

// The text's buffer counts against the state's memory limit: a text far
// larger than its value (one 1 MiB string referenced 384 times) fails with
// "not enough memory" before the process holds it, the state's limit is
// marked as reached, and nothing stays charged once the call has failed. A
// text that fits is written, and its buffer is given back or kept charged.
TEST(JsonMemoryTest, TheTextCountsAgainstTheStatesLimit) {
  // The limit is 32 MiB, the figure checked again in the loop. The context must outlive the state,
  // whose writer holds a pointer to its memory account, hence the order of these two declarations.
  scriptmod::ScriptContext context(32, nullptr, std::chrono::milliseconds(0));
  testsupport::LuaSnippets lua(context.NewState(), {{"json", OpenJson}});
  ASSERT_EQ("", lua.Run("json = require('json') s = ('x'):rep(1048576)"));
  lua_gc(lua.get(), LUA_GCCOLLECT, 0);
  // The baseline includes the 1 MiB string `s`, which stays alive as a global through all rows.
  const size_t before = context.memory().used();
  const long peak_before = PeakRssMib();
  struct Case {
    const char* name;
    const char* code;
    const char* want;
  };
  // The three refused rows ask for 384 MiB of text under a 32 MiB limit. The last row comes after
  // them on purpose of order: it fits only if they left little charged. Its length is 8 * 1048576
  // bytes plus 16 quotes, 7 commas and 2 brackets, 8388633 in all.
  const Case cases[] = {
      {"array of references", "local t = {} for i = 1, 384 do t[i] = s end return json.encode(t)",
       "error: not enough memory"},
      {"object of references",
       "local t = {} for i = 1, 384 do t['k' .. i] = s end return json.encode(t)",
       "error: not enough memory"},
      {"caught by pcall",
       "local t = {} for i = 1, 384 do t[i] = s end return pcall(json.encode, t)",
       "false|not enough memory"},
      {"a text that fits", "local t = {} for i = 1, 8 do t[i] = s end return #json.encode(t)",
       "8388633"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The mark outlasts the call that set it, so without this the fitting row would still see the
    // refusal of the row before.
    context.memory().ClearRefused();
    EXPECT_EQ(c.want, lua.Run(c.code));
    // The mark must be set exactly when the row expects the memory error. That includes the pcall
    // row: the script catches the error, yet the host can still see that the limit was reached.
    EXPECT_EQ(std::string(c.want).find("not enough memory") != std::string::npos,
              context.memory().refused());
    // Frees the row's table and result string, so that what is measured next is the baseline plus
    // whatever buffer the writer kept.
    lua_gc(lua.get(), LUA_GCCOLLECT, 0);
    // The writer keeps at most 4 MiB of buffer between calls.
    EXPECT_LE(context.memory().used(), before + (4 << 20) + (64 << 10));
    EXPECT_LE(context.memory().used(), 32u << 20);
  }
  // 384 MiB of text was never built. (AddressSanitizer keeps freed blocks in
  // its quarantine and adds its shadow: a looser bound there, still well
  // below the text.)
#if defined(__SANITIZE_ADDRESS__)
  constexpr long kBoundMib = 300;
#else
  constexpr long kBoundMib = 128;
#endif
  // Compares growth and not the total, since the process had already used memory before this test
  // began.
  EXPECT_LT(PeakRssMib() - peak_before, kBoundMib);
}

}  // namespace
}  // namespace luamods
