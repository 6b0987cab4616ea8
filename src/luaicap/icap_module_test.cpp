// Tests of the icap module on the Lua snippet runner, with the socket modules
// preloaded and a recording update_status, over a scripted socket (the
// request's `create`): the bytes that the module writes, how it reads
// answers, its failures and its progress reports. Its progress through the
// script host's own update_status: luaworker/icap_host_test.cpp. Exchanges
// over real connections (c-icap, a fake server) are in tests/e2e/test_icap_*.py.
#include "luaicap/icap_module.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <lua.hpp>
#include <string>
#include <vector>

#include "luamods/socket_modules.h"
#include "scriptmod/lua_file_reader.h"
#include "testing/lua_snippets.h"
#include "testing/temp_dir.h"

namespace {

// Lua helpers for the tests. `fake(answer)` makes a socket whose receives
// read `answer` and whose sends are recorded; `scan(reqt_or_path, answer,
// headers)` runs a request over it; `file(name, text)` writes a file.
constexpr char kPrelude[] = R"lua(
icap = require("icap")
ltn12 = require("ltn12")

function fake(answer, connect_result)
  local s = { sent = {}, closes = 0, timeouts = {}, answer = answer or "", pos = 1 }
  function s:settimeout(t) self.timeouts[#self.timeouts + 1] = t; return 1 end
  function s:connect(host, port)
    self.host, self.port = host, port
    if connect_result == "self" then return self end
    if connect_result then return nil, connect_result end
    return 1
  end
  function s:send(data) self.sent[#self.sent + 1] = data; return #data end
  function s:receive(pattern)
    if self.pos > #self.answer then return nil, "EOF" end
    if pattern == nil or pattern == "*l" then
      local e = string.find(self.answer, "\n", self.pos, true) or #self.answer + 1
      local line = string.sub(self.answer, self.pos, e - 1)
      self.pos = e + 1
      return (string.gsub(line, "\r$", ""))
    end
    local data = string.sub(self.answer, self.pos, self.pos + pattern - 1)
    self.pos = self.pos + #data
    return data
  end
  function s:close() self.closes = self.closes + 1; return 1 end
  function s:wire() return table.concat(self.sent) end
  return s
end

function file(name, text)
  local path = TMP .. "/" .. name
  local f = assert(io.open(path, "wb"))
  f:write(text)
  f:close()
  return path
end

-- Runs a REQMOD of the file at `path` (or the request table `path`) over a
-- fake socket answering `answer`. Returns the socket, then request's results.
function scan(path, answer, headers, url)
  local reqt = path
  if type(path) == "string" then
    reqt = icap.reqmod(url or "icap://scanner.test:1344/avscan", assert(io.open(path, "rb")))
  end
  reqt.headers = headers
  local sock = fake(answer)
  reqt.create = function() return sock end
  return sock, icap.request(reqt)
end

-- The header block of `wire` starting at `from`: its lines sorted, with the
-- last line (Encapsulated) kept last, joined by "|"; and where it ends.
function block(wire, from)
  local stop = assert(string.find(wire, "\r\n\r\n", from, true))
  local lines = {}
  for line in string.gmatch(string.sub(wire, from, stop + 1), "(.-)\r\n") do lines[#lines + 1] = line end
  local last = table.remove(lines)
  table.sort(lines)
  lines[#lines + 1] = last
  return table.concat(lines, "|"), stop + 4
end

-- The sends of a request as the pieces they are made of: the first send holds
-- the request line, the ICAP header block and the encapsulated header block,
-- which are returned as three pieces, followed by the other sends.
function sends(sock)
  local first = sock.sent[1]
  local out = {}
  if first and first:find("\r\n\r\n", 1, true) then
    local eol = first:find("\r\n", 1, true)
    local stop = first:find("\r\n\r\n", eol, true)
    out = { first:sub(1, eol + 1), first:sub(eol + 2, stop + 3), first:sub(stop + 4) }
    if out[3] == "" then out[3] = nil end
  elseif first then
    out = { first }
  end
  for i = 2, #sock.sent do out[#out + 1] = sock.sent[i] end
  return out
end

function pattern(n) return string.rep("0123456789abcdef", n / 16 + 1):sub(1, n) end
)lua";

class IcapModuleTest : public ::testing::Test {
 protected:
  IcapModuleTest()
      : tmp_("icap-test"),
        lua_({{"ltn12", luamods::OpenLtn12},
              {"mime.core", luamods::OpenMimeCore},
              {"mime", luamods::OpenMime},
              {"socket", luamods::OpenSocket},
              {"socket.core", luamods::OpenSocketCore},
              {"socket.except", luamods::OpenSocketExcept},
              {"socket.headers", luamods::OpenSocketHeaders},
              {"socket.url", luamods::OpenSocketUrl},
              {"icap", luaicap::OpenIcap}}) {
    scriptmod::RegisterLuaFileReader(L_);
    // The progress reports: "validating" records as their byte counts, any
    // other status as itself.
    EXPECT_EQ("", Run("progress = {}\n"
                      "function update_status(status, bytes)\n"
                      "  progress[#progress + 1] = status == 'validating' and "
                      "string.format('%d', bytes) or status\n"
                      "end"));
    EXPECT_EQ("", Run("TMP = '" + tmp_.path().string() + "'"));
    EXPECT_EQ("", Run(kPrelude));
  }
  std::string Run(const std::string& code) { return lua_.Run(code); }

  // The byte counts of the "validating" reports made so far, joined by ",".
  std::string Progress() {
    return Run("local out = table.concat(progress, ',') progress = {} return out");
  }

  testsupport::TempDir tmp_;
  testsupport::LuaSnippets lua_;
  lua_State* L_ = lua_.get();
};

TEST_F(IcapModuleTest, ModuleTableAndSharedChanges) {
  EXPECT_EQ(
      "60|0.1|Quillon LUA ICAP SERVER/0.1|Quillon LUA ICAP Client/0.1|1.0|1.0|nil",
      Run("return icap.TIMEOUT, icap.VERSION, icap.SERVER, icap.USERAGENT, icap.ICAP_VERSION, "
          "icap.HTTP_VERSION, icap.PROXY"));
  EXPECT_EQ(
      "function|function|function|function",
      Run("return type(icap.open), type(icap.reqmod), type(icap.request), type(progress_updater)"));
  EXPECT_EQ("1048576|Encapsulated|Preview|function|function",
            Run("local h = require('socket.headers'); local socket = require('socket'); "
                "return ltn12.BLOCKSIZE, h.canonic.encapsulated, h.canonic.preview, "
                "type(socket.sourcet['http-chunked']), type(socket.sinkt['http-chunked'])"));
  EXPECT_EQ("true", Run("return require('icap') == icap"));
}

TEST_F(IcapModuleTest, BrokenTextFailsToLoad) {
  auto load = [](lua_State* L) -> int {
    const char* text = lua_tostring(L, 1);
    return luaicap::LoadIcapModule(L, text, "@icap.lua");
  };
  struct Case {
    const char* name;
    const char* text;
    const char* want;
  } cases[] = {
      {"syntax", "return {", "Error loading icap.lua: icap.lua:1: unexpected symbol near '<eof>'"},
      {"run time", "error('no socket')", "Error loading icap.lua: icap.lua:1: no socket"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lua_pushcfunction(L_, load);
    lua_pushstring(L_, c.text);
    ASSERT_NE(0, lua_pcall(L_, 1, 1, 0));
    EXPECT_EQ(c.want, std::string(lua_tostring(L_, -1)));
    lua_pop(L_, 1);
  }
}

TEST_F(IcapModuleTest, ProgressUpdaterReportsEveryNonEmptyChunk) {
  EXPECT_EQ("abc||nil|de",
            Run("local p = progress_updater(); return p('abc'), p(''), p(nil), p('de')"));
  EXPECT_EQ("3,5", Progress());
  EXPECT_EQ("x", Run("return progress_updater()('x')"));  // a fresh counter
  EXPECT_EQ("1", Progress());
}

TEST_F(IcapModuleTest, ReqmodBuildsTheRequestTable) {
  EXPECT_EQ(
      "REQMOD|icap://s/x|PUT|3|Quillon LUA ICAP Client/0.1|0|true",
      Run("local f = io.open(file('three', 'abc'), 'rb'); local r = icap.reqmod('icap://s/x', f); "
          "return r.method, r.url, r.httpreq.method, r.httpreq.headers['content-length'], "
          "r.httpreq.headers['user-agent'], f:seek('cur'), r.target ~= nil"));
  EXPECT_EQ("", Progress());  // nothing read yet
  // Anything with seek, read and close will do; a failed seek is returned.
  EXPECT_EQ("nil|not seekable", Run("return icap.reqmod('icap://s/x', { seek = function() return "
                                    "nil, 'not seekable' end })"));
}

// A whole exchange without preview: the exact bytes, the chunks of 1 MiB and
// the progress reports.
TEST_F(IcapModuleTest, WireWithoutPreview) {
  EXPECT_EQ("", Run("path = file('big', pattern(2621440))"));
  EXPECT_EQ(
      "1|204|ICAP/1.0 204 No Content|nil|nil|0|1",
      Run("sock, ok, res = scan(path, 'ICAP/1.0 204 No Content\\r\\nISTag: \"x\"\\r\\n\\r\\n'); "
          "local n = 0 for _ in pairs(res.http_headers) do n = n + 1 end "
          "return ok, res.status_code, res.status, res.http_status, res.http_status_code, n, "
          "sock.closes"));
  EXPECT_EQ("scanner.test|1344", Run("return sock.host, sock.port"));
  EXPECT_EQ("REQMOD icap://scanner.test:1344/avscan ICAP/1.0\r\n", Run("return sends(sock)[1]"));
  // ICAP headers in any order, Encapsulated last; then the encapsulated PUT.
  EXPECT_EQ(
      "Host: scanner.test:1344|User-Agent: Quillon LUA ICAP Client/0.1|Encapsulated: req-hdr=0, "
      "req-body=157",
      Run("return (block(sends(sock)[2], 1))"));
  EXPECT_EQ("PUT http://validator.quillon.invalid:80/icap/ HTTP/1.0\r\n|157",
            Run("return sends(sock)[3]:match('^[^\\n]*\\n'), #sends(sock)[3]"));
  EXPECT_EQ(
      "Content-Length: 2621440|Host: validator.quillon.invalid|User-Agent: Quillon LUA ICAP "
      "Client/0.1",
      Run("local w = sends(sock)[3]; return (block(w, w:find('\\n') + 1))"));
  EXPECT_EQ("7|100000\r\n|100000\r\n|80000\r\n|0\r\n\r\n|true",
            Run("local d = pattern(2621440); local s = sends(sock) "
                "local body = s[4]:sub(9, -3) .. s[5]:sub(9, -3) .. s[6]:sub(8, -3) "
                "return #s, s[4]:sub(1, 8), s[5]:sub(1, 8), s[6]:sub(1, 7), s[7], body == d"));
  EXPECT_EQ("1048576,2097152,2621440", Progress());
}

TEST_F(IcapModuleTest, PreviewThenContinueThen204) {
  EXPECT_EQ("", Run("data = pattern(3000); path = file('p3000', data)"));
  EXPECT_EQ("1|204|nil|1",
            Run("sock, ok, res = scan(path, 'ICAP/1.0 100 Continue\\r\\n\\r\\nICAP/1.0 204 No "
                "Content\\r\\n\\r\\n', "
                "{ Preview = 1024 }); return ok, res.status_code, res.http_status, sock.closes"));
  EXPECT_EQ(
      "Host: scanner.test:1344|Preview: 1024|User-Agent: Quillon LUA ICAP Client/0.1|"
      "Encapsulated: req-hdr=0, req-body=154",
      Run("return (block(sends(sock)[2], 1))"));
  EXPECT_EQ("6|true|true|0\r\n\r\n",
            Run("local s = sends(sock); return #s, "
                "s[4] == '400\\r\\n' .. data:sub(1, 1024) .. '\\r\\n0\\r\\n\\r\\n', "
                "s[5] == '7B8\\r\\n' .. data:sub(1025) .. '\\r\\n', s[6]"));
  EXPECT_EQ("1024,3000", Progress());
}

TEST_F(IcapModuleTest, PreviewCases) {
  struct Case {
    const char* name;
    int size;
    const char* preview;
    const char* answer;
    std::string want_after_headers;  // the sends after the PUT block, joined by "|"
    const char* want_progress;
  } cases[] = {
      {"answered at once", 3000, "1024", "ICAP/1.0 204 No Content\r\n\r\n",
       "400\r\n<1024>\r\n0\r\n\r\n", "1024"},
      {"whole file in preview", 500, "1024", "ICAP/1.0 204 No Content\r\n\r\n",
       "1F4\r\n<500>\r\n0; ieof\r\n\r\n", "500"},
      {"preview of exactly the file", 1024, "1024", "ICAP/1.0 204 No Content\r\n\r\n",
       "400\r\n<1024>\r\n0; ieof\r\n\r\n", "1024"},
      {"zero-length preview", 3000, "0",
       "ICAP/1.0 100 Continue\r\n\r\nICAP/1.0 204 No Content\r\n\r\n",
       "0\r\n\r\n|BB8\r\n<3000>\r\n|0\r\n\r\n", "3000"},
      {"zero-length preview of an empty file", 0, "0", "ICAP/1.0 204 No Content\r\n\r\n",
       "0; ieof\r\n\r\n", ""},
      {"preview of an empty file", 0, "1024", "ICAP/1.0 204 No Content\r\n\r\n", "0; ieof\r\n\r\n",
       ""},
      {"empty file, server continues anyway", 0, "10",
       "ICAP/1.0 100 Continue\r\n\r\nICAP/1.0 204 No Content\r\n\r\n", "0; ieof\r\n\r\n|0\r\n\r\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string code = "local data = pattern(" + std::to_string(c.size) +
                       ") "
                       "local sock, ok, res = scan(file('p', data), '" +
                       std::string(c.answer) + "', { preview = '" + c.preview +
                       "' }) "
                       "if not ok then return 'failed: ' .. tostring(res) end "
                       "local out = {} "
                       "for i = 4, #sends(sock) do "
                       "  out[#out + 1] = (sends(sock)[i]:gsub('[0-9a-f]+', function(s) "
                       "    if #s > 16 then return '<' .. #s .. '>' end end)) "
                       "end "
                       "return table.concat(out, '|'), res.status_code, sock.closes";
    std::string escaped;
    for (char ch : code) {
      if (ch == '\r')
        escaped += "\\r";
      else if (ch == '\n')
        escaped += "\\n";
      else
        escaped += ch;
    }
    EXPECT_EQ(c.want_after_headers + "|204|1", Run(escaped));
    EXPECT_EQ(c.want_progress, Progress());
  }
}

TEST_F(IcapModuleTest, InvalidPreviewSizeRaisesBeforeConnecting) {
  EXPECT_EQ("false|invalid preview size 'abc'|0",
            Run("local sock = fake(''); local r = icap.reqmod('icap://s/x', io.open(file('f', "
                "'x'), 'rb')) "
                "r.headers = { preview = 'abc' }; r.create = function() return sock end "
                "local ok, err = pcall(icap.request, r); return ok, err, #sends(sock)"));
}

// The answers that carry an encapsulated HTTP message, and how they are read.
TEST_F(IcapModuleTest, EncapsulatedAnswers) {
  struct Case {
    const char* name;
    const char* answer;
    const char* want;  // status_code|http_status|http_status_code|headers|body
  } cases[] = {
      {"virus found",
       "ICAP/1.0 200 OK\r\nX-Infection-Found: Type=0; Resolution=2; Threat=Eicar;\r\n"
       "Encapsulated: res-hdr=0, res-body=62\r\n\r\n"
       "HTTP/1.0 403 Forbidden\r\nContent-Type: text/html\r\nX-A: 1\r\n\r\n"
       "5\r\nhello\r\n1a;name=value\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\nTrailer: t\r\n\r\n",
       "200|HTTP/1.0 403 "
       "Forbidden|403|content-type=text/html,x-a=1|hello+abcdefghijklmnopqrstuvwxyz"},
      {"null body: headers only",
       "ICAP/1.0 200 OK\r\nEncapsulated: res-hdr=0, null-body=40\r\n\r\n"
       "HTTP/1.1 403 Forbidden\r\nServer: x\r\n\r\n",
       "200|HTTP/1.1 403 Forbidden|403|server=x|"},
      {"modified request",
       "ICAP/1.0 200 OK\r\nEncapsulated: req-hdr=0, req-body=50\r\n\r\n"
       "PUT http://h/x HTTP/1.0\r\nContent-Length: 3\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "200|PUT http://h/x HTTP/1.0|nil|content-length=3|abc"},
      {"error status with null body ends after the ICAP headers",
       "ICAP/1.0 500 Server Error\r\nEncapsulated: null-body=0\r\n\r\n", "500|nil|nil||"},
      {"body without headers",
       "ICAP/1.0 200 OK\r\nEncapsulated: res-body=0\r\n\r\n2\r\nok\r\n0\r\n\r\n",
       "200|nil|nil||ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lua_pushstring(L_, c.answer);
    lua_setglobal(L_, "ANSWER");
    EXPECT_EQ(
        std::string(c.want) + "|1",
        Run("local r = icap.reqmod('icap://s/x', io.open(file('f', 'x'), 'rb')) "
            "local sock, ok, res = scan(r, ANSWER) "
            "if not ok then return 'failed: ' .. tostring(res) end "
            "local h = {} for k, v in pairs(res.http_headers) do h[#h + 1] = k .. '=' .. v end "
            "table.sort(h) "
            "return res.status_code, res.http_status, res.http_status_code, table.concat(h, ','), "
            "table.concat(r.target, '+'), sock.closes"));
  }
}

TEST_F(IcapModuleTest, IcapHeaderParsing) {
  EXPECT_EQ("200|ICAP/1.0 200 OK|a, b|first\tsecond  third|null-body=0|",
            Run("local r = icap.reqmod('icap://s/x', io.open(file('f', 'x'), 'rb')) "
                "local sock, ok, res = scan(r, 'ICAP/1.0 200 OK\\r\\nX-Rep: a\\r\\nx-rep:b\\r\\n"
                "X-Fold:  first\\r\\n\\tsecond\\r\\n  third\\r\\nEncapsulated: "
                "null-body=0\\r\\nX-Empty:\\r\\n\\r\\n') "
                "local h = res.icap_headers "
                "return res.status_code, res.status, h['x-rep'], h['x-fold'], h.encapsulated, "
                "h['x-empty']"));
  // the status code is found anywhere in the line
  EXPECT_EQ("204", Run("local r = icap.reqmod('icap://s/x', io.open(file('f', 'x'), 'rb')) "
                       "local sock, ok, res = scan(r, 'garbage ICAP/1.0 204 fine\\r\\n\\r\\n') "
                       "return res.status_code"));
}

// Every failure of a network or protocol step: nil and the message, the connection
// closed once.
TEST_F(IcapModuleTest, FailuresReturnNilAndMessage) {
  struct Case {
    const char* name;
    const char* answer;
    const char* want;
  } cases[] = {
      {"status line without the pattern", "HTTP/1.0 200 OK\r\n\r\n", "nil|HTTP/1.0 200 OK|1"},
      {"header line without colon", "ICAP/1.0 200 OK\r\nno colon here\r\n\r\n",
       "nil|malformed reponse headers|1"},
      {"bad chunk size",
       "ICAP/1.0 200 OK\r\nEncapsulated: res-hdr=0, res-body=19\r\n\r\nHTTP/1.0 200 "
       "OK\r\n\r\nzz\r\n",
       "nil|invalid chunk size|1"},
      {"negative chunk size",
       "ICAP/1.0 200 OK\r\nEncapsulated: res-hdr=0, res-body=19\r\n\r\nHTTP/1.0 200 "
       "OK\r\n\r\n-1\r\n",
       "nil|invalid chunk size|1"},
      {"encapsulated status line without the pattern",
       "ICAP/1.0 200 OK\r\nEncapsulated: res-hdr=0, res-body=9\r\n\r\nnot http\r\n",
       "nil|not http|1"},
      {"server closes in the body",
       "ICAP/1.0 200 OK\r\nEncapsulated: res-hdr=0, res-body=19\r\n\r\nHTTP/1.0 200 "
       "OK\r\n\r\n10\r\nshort",
       "nil|EOF|1"},
      {"server closes before answering", "", "nil|EOF|1"},
      {"no Encapsulated header", "ICAP/1.0 404 Service not found\r\nServer: x\r\n\r\n",
       "nil|missing Encapsulated header in the answer: ICAP/1.0 404 Service not found|1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lua_pushstring(L_, c.answer);
    lua_setglobal(L_, "ANSWER");
    EXPECT_EQ(c.want, Run("local r = icap.reqmod('icap://s/x', io.open(file('f', 'x'), 'rb')) "
                          "local sock, ok, res = scan(r, ANSWER) return ok, res, sock.closes"));
  }
}

// A file object that reads at most `step` bytes at a time from `data` and
// then fails with `failure` (or ends with nil, "EOF" like a protected file).
constexpr char kShortReader[] = R"lua(
function reader(data, step, failure, minimum)
  local pos, f = 1, { closed = false }
  function f:seek(whence, offset)
    if whence == "end" then return #data end
    pos = (offset or 0) + 1
    return offset or 0
  end
  function f:read(n)
    if minimum and n < minimum then return nil, "Output buffer too small" end
    if pos > #data then return nil, failure or "EOF" end
    local chunk = data:sub(pos, pos + math.min(n, step) - 1)
    pos = pos + #chunk
    return chunk
  end
  function f:close() self.closed = true end
  return f
end
)lua";

// A protected file refuses reads under 128 bytes and returns at most one
// engine chunk per read: blocks and the preview still come whole.
TEST_F(IcapModuleTest, ShortReadsOfAProtectedFileMakeWholeBlocks) {
  ASSERT_EQ("", Run(kShortReader));
  EXPECT_EQ(
      "1|204|1000\r\n|388\r\n|true|true",
      Run("local data = pattern(5000) local f = reader(data, 1000, nil, 128) "
          "local sock, ok, res = scan(icap.reqmod('icap://s/x', f), "
          "  'ICAP/1.0 100 Continue\\r\\n\\r\\nICAP/1.0 204 No Content\\r\\n\\r\\n', "
          "  { preview = 4096 }) "
          "local s = sends(sock) "
          "local body = s[4]:sub(7, 4102) .. s[5]:sub(6, -3) "
          "return ok, res.status_code, s[4]:sub(1, 6), s[5]:sub(1, 5), body == data, f.closed"));
  EXPECT_EQ("4096,5000", Progress());
}

TEST_F(IcapModuleTest, FileReadFailureEndsTheBodyAndFails) {
  ASSERT_EQ("", Run(kShortReader));
  // The first block comes whole; the read after it fails: the body still
  // ends with the last chunk, and the file stays open.
  EXPECT_EQ("nil|disk on fire|1|100000\r\n|0\r\n\r\n|false",
            Run("local f = reader(pattern(1048576), 1048576, 'disk on fire') "
                "local sock, ok, res = scan(icap.reqmod('icap://s/x', f), 'ICAP/1.0 204 No "
                "Content\\r\\n\\r\\n') "
                "return ok, res, sock.closes, sends(sock)[4]:sub(1, 8), sends(sock)[5], f.closed"));
  EXPECT_EQ("1048576", Progress());
}

TEST_F(IcapModuleTest, NonRegularFilesAreRefusedBeforeAnythingIsSent) {
  // A directory opens and seeks like a file (to a size of 2^63 - 1); a device
  // seeks to 0 and reads for ever. reqmod refuses both.
  EXPECT_EQ("nil|Is a directory", Run("return icap.reqmod('icap://s/x', assert(io.open(TMP, 'rb')))"));
  EXPECT_EQ("nil|not a regular file",
            Run("return icap.reqmod('icap://s/x', assert(io.open('/dev/zero', 'rb')))"));
}

TEST_F(IcapModuleTest, ContentLengthIsAlwaysAWholeNumber) {
  // A file object whose size is past what %.14g writes without an exponent.
  const std::string sized =
      "local function sized(n) return { seek = function() return n end, "
      "read = function() return nil end, close = function() end } end ";
  struct Case {
    const char* size;  // a Lua expression
    const char* want;
  };
  for (const Case& c : {Case{"3", "3"}, Case{"1e14", "100000000000000"},
                        Case{"2^53", "9007199254740992"},
                        Case{"2^63", "9223372036854775808"}}) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(std::string("Content-Length: ") + c.want,
              Run(sized + "local r = icap.reqmod('icap://s/x', sized(" + c.size + ")) "
                  "local sock = scan(r, 'ICAP/1.0 204 No Content\\r\\n\\r\\n') "
                  "return (sends(sock)[3]:match('Content%-Length: %d+'))"));
  }
}

// A file that reads less than asked (a protected file reads per block) still
// gives a whole preview and whole blocks, and ends at its "EOF".
TEST_F(IcapModuleTest, ShortReadsMakeWholeBlocks) {
  ASSERT_EQ("", Run(kShortReader));
  EXPECT_EQ("1|204|1000\r\n|100000\r\n|23F80\r\n|0\r\n\r\n|true|true",
            Run("local data = pattern(1200000) local f = reader(data, 1000) "
                "local sock, ok, res = scan(icap.reqmod('icap://s/x', f), "
                "  'ICAP/1.0 100 Continue\\r\\n\\r\\nICAP/1.0 204 No Content\\r\\n\\r\\n', "
                "  { preview = 4096 }) "
                "local s = sends(sock) "
                "local body = s[4]:sub(7, 4102) .. s[5]:sub(9, -3) .. s[6]:sub(8, -3) "
                "return ok, res.status_code, s[4]:sub(1, 6), s[5]:sub(1, 8), s[6]:sub(1, 7), s[7], "
                "  body == data, f.closed"));
  EXPECT_EQ("4096,1052672,1200000", Progress());
}

TEST_F(IcapModuleTest, HostErrors) {
  EXPECT_EQ("nil|invalid host ''",
            Run("return icap.request({ url = 'icap:/avscan', httpreq = {} })"));
  EXPECT_EQ("nil|invalid host 'nil'", Run("return icap.request({ httpreq = {} })"));
  EXPECT_EQ("nil|invalid host 'nil'",
            Run("return icap.request({ url = 'icap://s/x', httpreq = { method = 'PUT' } })"));
  // Raised, not returned: no httpreq; a host without a URL for the Host header.
  EXPECT_EQ("false", Run("return (pcall(icap.request, { url = 'icap://s/x' }))"));
  EXPECT_EQ("false|the request has no URL to take its Host header from",
            Run("return pcall(icap.request, { host = 's', httpreq = { url = 'http://h/' } })"));
}

TEST_F(IcapModuleTest, RaisedErrorsCloseTheConnectionFirst) {
  EXPECT_EQ(
      "false|sink broke|1",
      Run("local r = icap.reqmod('icap://s/x', io.open(file('f', 'x'), 'rb')) "
          "r.sink = function(chunk) if chunk then error('sink broke', 0) end return 1 end "
          "local sock = fake('ICAP/1.0 200 OK\\r\\nEncapsulated: res-hdr=0, res-body=19\\r\\n\\r\\n"
          "HTTP/1.0 200 OK\\r\\n\\r\\n2\\r\\nok\\r\\n0\\r\\n\\r\\n') "
          "r.create = function() return sock end "
          "local ok, err = pcall(icap.request, r) return ok, err, sock.closes"));
}

TEST_F(IcapModuleTest, UrlsHeadersAndCredentials) {
  struct Case {
    const char* name;
    const char* setup;  // Lua statements on `r` (the request) before it runs
    const char* want;   // connected host|port|request line|ICAP header lines
  } cases[] = {
      {"no port", "r.url = 'icap://scan.test/avscan'",
       "scan.test|80|REQMOD icap://scan.test:80/avscan ICAP/1.0|Host: scan.test|User-Agent: "
       "Quillon LUA ICAP Client/0.1"},
      {"port, query", "r.url = 'icap://scan.test:1344/avscan?mode=simple&x=1'",
       "scan.test|1344|REQMOD icap://scan.test:1344/avscan?mode=simple&x=1 ICAP/1.0|Host: "
       "scan.test:1344|"
       "User-Agent: Quillon LUA ICAP Client/0.1"},
      {"empty port", "r.url = 'icap://scan.test:/avscan'",
       "scan.test|80|REQMOD icap://scan.test:80/avscan ICAP/1.0|Host: scan.test:|"
       "User-Agent: Quillon LUA ICAP Client/0.1"},
      {"credentials, escaped password", "r.url = 'icap://us%65r:p%40ss@scan.test:1344/avscan'",
       "scan.test|1344|REQMOD icap://scan.test:1344/avscan ICAP/1.0|"
       "Authorization: Basic dXMlNjVyOnBAc3M=|Host: scan.test:1344|User-Agent: Quillon LUA ICAP "
       "Client/0.1"},
      {"explicit parts win",
       "r.url = 'icap://scan.test:1344/avscan'; r.host = 'other.test'; r.port = 99",
       "other.test|99|REQMOD icap://other.test:99/avscan ICAP/1.0|Host: scan.test:1344|"
       "User-Agent: Quillon LUA ICAP Client/0.1"},
      {"uri given", "r.url = 'icap://scan.test/avscan'; r.uri = 'icap://elsewhere/x'",
       "scan.test|80|REQMOD icap://elsewhere/x ICAP/1.0|Host: scan.test|User-Agent: Quillon LUA "
       "ICAP Client/0.1"},
      {"proxy", "r.url = 'icap://scan.test/avscan'; r.proxy = 'http://pu:pp@proxy.test/'",
       "proxy.test|3128|REQMOD icap://scan.test:80/avscan ICAP/1.0|Host: scan.test|"
       "Proxy-Authorization: Basic cHU6cHA=|User-Agent: Quillon LUA ICAP Client/0.1"},
      {"module proxy with port",
       "r.url = 'icap://scan.test/avscan'; icap.PROXY = 'http://proxy.test:8080'",
       "proxy.test|8080|REQMOD icap://scan.test:80/avscan ICAP/1.0|Host: scan.test|"
       "User-Agent: Quillon LUA ICAP Client/0.1"},
      {"script headers, any case",
       "r.url = 'icap://scan.test/avscan'; r.headers = { Allow = 204, ['X-Client'] = 'v' }",
       "scan.test|80|REQMOD icap://scan.test:80/avscan ICAP/1.0|Allow: 204|Host: scan.test|"
       "User-Agent: Quillon LUA ICAP Client/0.1|x-client: v"},
      {"versions are read when used",
       "r.url = 'icap://scan.test/avscan'; icap.ICAP_VERSION = '1.1'",
       "scan.test|80|REQMOD icap://scan.test:80/avscan ICAP/1.1|Host: scan.test|User-Agent: "
       "Quillon LUA ICAP Client/0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        std::string(c.want) + "|Encapsulated: req-hdr=0, req-body=" + "|1",
        Run("icap.PROXY = nil; icap.ICAP_VERSION = '1.0' "
            "local r = icap.reqmod('icap://s/x', io.open(file('f', 'x'), 'rb')) " +
            std::string(c.setup) +
            " local sock, ok, res = scan(r, 'ICAP/1.0 204 No Content\\r\\n\\r\\n', r.headers) "
            "if not ok then return res end "
            "local hdrs = block(sends(sock)[2], 1):gsub('req%-body=%d+', 'req-body=') "
            "return sock.host, sock.port, sends(sock)[1]:sub(1, -3), hdrs, ok"));
  }
  EXPECT_EQ("", Run("icap.PROXY = nil; icap.ICAP_VERSION = '1.0'"));
}

TEST_F(IcapModuleTest, ConnectionObject) {
  // Either result of connect: 1 (LuaSocket) or the connected client itself.
  EXPECT_EQ("60|60|a.test|7",
            Run("local sock = fake('', 'self') local c = icap.open('a.test', 7, function() return "
                "sock end) "
                "return sock.timeouts[1], sock.timeouts[2], sock.host, sock.port"));
  EXPECT_EQ("1|80",
            Run("local sock = fake('') icap.open('a.test', nil, function() return sock end) "
                "return #sock.timeouts, sock.port"));
  EXPECT_EQ("nil|connection refused|1",
            Run("local sock = fake('', 'connection refused') "
                "local ok, err = icap.request({ url = 'icap://a.test/x', create = function() "
                "return sock end, "
                "  httpreq = { url = 'http://h/' } }) return ok, err, sock.closes"));
  EXPECT_EQ("nil|no sockets left", Run("return icap.request({ url = 'icap://a.test/x', create = "
                                       "function() return nil, 'no sockets left' end, "
                                       "  httpreq = { url = 'http://h/' } })"));
  // The text-building methods.
  EXPECT_EQ(
      "Encapsulated\r\n|Encapsulated: req-hdr=0, res-hdr=1, req-body=2, res-body=3, "
      "null-body=4\r\n",
      Run("local c = icap.open('a', 1, function() return fake('') end) "
          "return c:encapsulatedheader({}), c:encapsulatedheader({ ['null-body'] = 4, ['res-body'] "
          "= 3, "
          "  ['req-body'] = 2, ['res-hdr'] = 1, ['req-hdr'] = 0 })"));
  EXPECT_EQ(
      "OPTIONS icap://a/x ICAP/1.0\r\n|GET /x HTTP/1.0\r\n|HTTP/1.0 403 Forbidden\r\nContent-Type: "
      "t\r\n\r\n|"
      "GET /x HTTP/1.0\r\nContent-Length: 5\r\n\r\n|Encapsulated: null-body=0\r\n\r\n",
      Run("local c = icap.open('a', 1, function() return fake('') end) "
          "return c:requestline('ICAP', 'OPTIONS', 'icap://a/x'), c:requestline('HTTP', 'GET', "
          "'/x'), "
          "c:respmodheaders({ code = 403, status = 'Forbidden', headers = { ['content-type'] = 't' "
          "} }), "
          "c:reqmodheaders({ method = 'GET', uri = '/x', headers = { ['content-length'] = 5 } }), "
          "c:headers({}, 'Encapsulated: null-body=0\\r\\n')"));
  // Without a body source: a null body, and nothing sent after the headers.
  EXPECT_EQ("1|204|3|true",
            Run("local sock = fake('ICAP/1.0 204 No Content\\r\\n\\r\\n') "
                "local ok, res = icap.request({ url = 'icap://a.test/x', method = 'REQMOD', "
                "  create = function() return sock end, httpreq = { url = 'http://h/', method = "
                "'GET' } }) "
                "return ok, res.status_code, #sends(sock), sends(sock)[2]:find('Encapsulated: "
                "req%-hdr=0, null%-body=%d+\\r\\n\\r\\n$') ~= nil"));
}

TEST_F(IcapModuleTest, ChunkedSinkAndSource) {
  // The sink skips empty chunks (written out, one would end the body).
  EXPECT_EQ(
      "3\r\nabc\r\n|A\r\n0123456789\r\n|0\r\n\r\n",
      Run("local socket = require('socket') local s = fake('') "
          "local sink = socket.sink('http-chunked', s) "
          "sink('abc') sink('') sink('0123456789') sink(nil) return table.concat(s.sent, '|')"));
  EXPECT_EQ("abc|de|nil", Run("local socket = require('socket') "
                              "local src = socket.source('http-chunked', "
                              "fake('3\\r\\nabc\\r\\n2;x=y\\r\\nde\\r\\n0\\r\\nT: 1\\r\\n\\r\\n')) "
                              "return src(), src(), src()"));
}

// What a hostile server sends is capped: each failure ends the request with
// nil and its message and closes the connection.
TEST_F(IcapModuleTest, CapsOnWhatTheServerSends) {
  EXPECT_EQ("", Run("path = file('small', 'abc'); "
                    "function lines(n, text) return string.rep(text .. '\\r\\n', n) end"));
  struct Case {
    const char* name;
    const char* answer;  // Lua expression
    const char* want;
  } cases[] = {
      {"status line", "string.rep('I', 65537) .. '\\r\\n'",
       "nil|ICAP status line longer than 65536 bytes|1"},
      {"status line at the cap", "'ICAP/1.0 204 ' .. string.rep('x', 65523) .. '\\r\\n\\r\\n'",
       "1|204|1"},
      {"header lines", "'ICAP/1.0 204 No Content\\r\\n' .. lines(1001, 'X-A: 1')",
       "nil|ICAP header block longer than 1000 lines|1"},
      {"header bytes",
       "'ICAP/1.0 204 No Content\\r\\n' .. lines(20, 'X-A: ' .. string.rep('v', 4000))",
       "nil|ICAP header block longer than 65536 bytes|1"},
      {"continuation lines count",
       "'ICAP/1.0 204 No Content\\r\\nX-A: 1\\r\\n' .. lines(1000, ' more')",
       "nil|ICAP header block longer than 1000 lines|1"},
      {"body chunk",
       "'ICAP/1.0 200 OK\\r\\nEncapsulated: res-hdr=0, res-body=19\\r\\n\\r\\n"
       "HTTP/1.0 200 OK\\r\\n\\r\\n4000001\\r\\n'",
       "nil|ICAP body chunk larger than 67108864 bytes|1"},
      {"chunk size line",
       "'ICAP/1.0 200 OK\\r\\nEncapsulated: res-hdr=0, res-body=19\\r\\n\\r\\n"
       "HTTP/1.0 200 OK\\r\\n\\r\\n1;' .. string.rep('e', 65536) .. '\\r\\n'",
       "nil|invalid chunk size|1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, Run(std::string("local sock, ok, res = scan(path, ") + c.answer +
                          ") return ok, type(res) == 'table' and res.status_code or res, "
                          "sock.closes"));
  }
}

TEST_F(IcapModuleTest, RepeatedHeadersJoinInOrder) {
  // the folded line continues the second X-A
  EXPECT_EQ("1, 2\tb, 3|a|c",
            Run("local sock, ok, res = scan(file('small', 'abc'), 'ICAP/1.0 204 No Content\\r\\n"
                "X-A: 1\\r\\nX-B: a\\r\\nX-A: 2\\r\\n\\tb\\r\\nx-a: 3\\r\\nX-C: c\\r\\n\\r\\n') "
                "local h = res.icap_headers return h['x-a'], h['x-b'], h['x-c']"));
}

TEST_F(IcapModuleTest, DefaultSinkKeepsAtMost64MiB) {
  EXPECT_EQ(
      "1|1|nil|ICAP answer body larger than 67108864 bytes|2",
      Run("local reqt = icap.reqmod('icap://s.test/x', assert(io.open(file('s', 'abc'), 'rb'))) "
          "local half = string.rep('x', 33554432) "
          "local a = reqt.sink(half) local b = reqt.sink(half) local c, err = reqt.sink('x') "
          "return a, b, c, err, #reqt.target"));
}

// REQUEST_TIMEOUT bounds the whole exchange, however often the server
// answers within TIMEOUT.
TEST_F(IcapModuleTest, OverallTimeLimit) {
  EXPECT_EQ(
      "nil|ICAP request took longer than 0.2 seconds|1",
      Run("local socket = require('socket') "
          "local answer = 'ICAP/1.0 204 No Content\\r\\n' .. string.rep('X-A: 1\\r\\n', 500) "
          "local reqt = icap.reqmod('icap://s.test/x', assert(io.open(file('s', 'abc'), 'rb'))) "
          "local sock = fake(answer) local receive = sock.receive "
          "function sock:receive(p) socket.sleep(0.01) return receive(self, p) end "
          "reqt.create = function() return sock end "
          "icap.REQUEST_TIMEOUT = 0.2 local ok, err = icap.request(reqt) icap.REQUEST_TIMEOUT = "
          "nil "
          "return ok, err, sock.closes"));
}

}  // namespace

// icap.verdict on answers read by icap.request: what real c-icap 0.5.10 with
// ClamAV answered (recorded; bodies shortened), then hand-written answers in
// the shapes other scanners use, then failures of the request.
TEST_F(IcapModuleTest, VerdictOfEachKindOfAnswer) {
  ASSERT_EQ("", Run(R"lua(
CICAP = 'Server: C-ICAP/0.5.10\r\nConnection: keep-alive\r\nISTag: "CI0001-9OPRPm4oRCAVcJKwg9DiggAA"\r\n'
PAGE = 'HTTP/1.0 403 Forbidden\r\nServer: C-ICAP\r\nConnection: close\r\nContent-Type: text/html\r\nContent-Language: en\r\n\r\n'
  .. '13\r\n<h1>VIRUS FOUND</h1>\r\n0\r\n\r\n'
PUT = 'PUT http://validator.quillon.invalid:80/icap/ HTTP/1.0\r\nContent-Length: 17\r\nHost: validator.quillon.invalid\r\n'
function infected(threat)
  return 'ICAP/1.0 200 OK\r\n' .. CICAP .. 'X-Infection-Found: Type=0; Resolution=2; Threat=' .. threat .. ';\r\n'
    .. 'X-Violations-Found: 1\r\n\t-\r\n\t' .. threat .. '\r\n\t0\r\n\t0\r\n'
    .. 'Encapsulated: res-hdr=0, res-body=108\r\n\r\n' .. PAGE
end
function echoed(via)
  local block = PUT .. 'Via: ICAP/1.0 vm (C-ICAP/0.5.10 ' .. via .. ' )\r\n\r\n'
  return 'ICAP/1.0 200 OK\r\n' .. CICAP .. 'Encapsulated: req-hdr=0, req-body=' .. #block .. '\r\n\r\n'
    .. block .. '11\r\nhello clean file\n\r\n0\r\n\r\n'
end
function http(status, icap_extra)
  local block = status .. '\r\nContent-Length: 0\r\n\r\n'
  return 'ICAP/1.0 200 OK\r\n' .. (icap_extra or '') .. 'Encapsulated: res-hdr=0, res-body=' .. #block
    .. '\r\n\r\n' .. block .. '0\r\n\r\n'
end
function bare(status, headers)
  return status .. '\r\n' .. (headers or '') .. 'Encapsulated: null-body=0\r\n\r\n'
end
function verdict_of(answer, opts)
  local sock, ok, res = scan(file('v.txt', 'hello clean file\n'), answer)
  return table.concat({ icap.verdict(ok, res, opts) }, '|')
end
)lua"));
  struct Case {
    const char* name;
    const char* answer;  // a Lua expression
    const char* opts;    // a Lua expression
    const char* want;    // kind|detail
  } cases[] = {
      // recorded from c-icap with ClamAV
      {"c-icap clean, 204", "'ICAP/1.0 204 Unmodified\\r\\n' .. CICAP .. '\\r\\n'", "nil",
       "clean|ICAP/1.0 204 Unmodified"},
      {"c-icap EICAR", "infected('Eicar-Test-Signature.UNOFFICIAL')", "nil",
       "infected|Eicar-Test-Signature.UNOFFICIAL"},
      {"c-icap encrypted zip", "infected('Heuristics.Encrypted.Zip')", "nil",
       "unscanned|not scanned: Heuristics.Encrypted.Zip"},
      // c-icap passes a file over its sizelimit unscanned with exactly the
      // answer it gives a clean file without allow204: no verdict can tell
      // them apart (scripts set sizelimit=off)
      {"c-icap over sizelimit", "echoed('Antivirus service')", "nil", "clean|ICAP/1.0 200 OK"},
      {"c-icap echo service", "echoed('Echo demo service')", "nil", "clean|ICAP/1.0 200 OK"},
      {"c-icap clean without 204, only 204 wanted", "echoed('Antivirus service')",
       "{ only204 = true }", "error|not a 204 answer: ICAP/1.0 200 OK"},
      {"c-icap unknown service",
       "'ICAP/1.0 404 Service not found\\r\\nServer: C-ICAP/0.5.10\\r\\nConnection: close\\r\\n\\r\\n'",
       "nil", "error|ICAP/1.0 404 Service not found"},
      // hand-written, in the shapes other scanners send
      {"no licence", "bare('ICAP/1.0 539 Aborted - No AV scanning license')", "nil",
       "unscanned|no AV scanning licence: ICAP/1.0 539 Aborted - No AV scanning license"},
      {"no licence, no Encapsulated", "'ICAP/1.0 539 Aborted - No AV scanning license\\r\\n\\r\\n'",
       "nil", "unscanned|no AV scanning licence: ICAP/1.0 539 Aborted - No AV scanning license"},
      {"X-Error-Code", "bare('ICAP/1.0 200 OK', 'X-Error-Code: 12 file too large\\r\\n')", "nil",
       "unscanned|X-Error-Code: 12 file too large"},
      {"container violation",
       "http('HTTP/1.1 403 Forbidden', 'X-Infection-Found: Type=2; Resolution=2; Threat=Encrypted container;\\r\\n')",
       "nil", "unscanned|container not scanned: Encrypted container"},
      {"engine limit", "http('HTTP/1.1 403 Forbidden', 'X-Virus-ID: Heuristics.Limits.Exceeded.MaxFileSize\\r\\n')",
       "nil", "unscanned|not scanned: Heuristics.Limits.Exceeded.MaxFileSize"},
      {"X-Virus-ID", "http('HTTP/1.1 403 Forbidden', 'X-Virus-ID: W97M.Test\\r\\n')", "nil",
       "infected|W97M.Test"},
      {"X-Virus-Name on a 204", "'ICAP/1.0 204 No Content\\r\\nX-Virus-Name: Trojan.X\\r\\n\\r\\n'", "nil",
       "infected|Trojan.X"},
      {"X-Violations-Found with a 201",
       "'ICAP/1.0 201 Created\\r\\nX-Violations-Found: 1\\r\\n\\tsetup.exe\\r\\n\\tWin.Trojan.Y\\r\\n\\t1234\\r\\n\\t0\\r\\n"
       "Encapsulated: res-hdr=0, res-body=19\\r\\n\\r\\nHTTP/1.1 200 OK\\r\\n\\r\\n0\\r\\n\\r\\n'",
       "nil", "infected|Win.Trojan.Y"},
      {"X-Block-Reason", "http('HTTP/1.1 200 OK', 'X-Block-Reason: Malware found\\r\\n')", "nil",
       "infected|Malware found"},
      {"X-WWBlockResult", "http('HTTP/1.1 200 OK', 'X-WWBlockResult: 81\\r\\n')", "nil", "infected|81"},
      {"X-Response-Info: Blocked",
       "http('HTTP/1.1 200 OK', 'X-Response-Info: Blocked\\r\\nX-Response-Desc: Eicar test\\r\\n')", "nil",
       "infected|Eicar test"},
      {"encapsulated 403 alone", "http('HTTP/1.1 403 Forbidden')", "nil",
       "infected|blocked: HTTP/1.1 403 Forbidden"},
      {"encapsulated 200", "http('HTTP/1.1 200 OK')", "nil", "clean|ICAP/1.0 200 OK"},
      {"encapsulated 500", "http('HTTP/1.1 500 Internal Server Error')", "nil",
       "error|ICAP/1.0 200 OK (HTTP/1.1 500 Internal Server Error)"},
      {"200 with nothing encapsulated", "bare('ICAP/1.0 200 OK')", "nil", "error|ICAP/1.0 200 OK"},
      {"503", "bare('ICAP/1.0 503 Service Unavailable')", "nil", "error|ICAP/1.0 503 Service Unavailable"},
      {"500", "bare('ICAP/1.0 500 Server Error')", "nil", "error|ICAP/1.0 500 Server Error"},
      {"unknown code", "bare('ICAP/1.0 299 Odd')", "nil", "error|ICAP/1.0 299 Odd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, Run(std::string("return verdict_of(") + c.answer + ", " + c.opts + ")"));
  }
  struct Failure {
    const char* message;
    const char* want;
  } failures[] = {
      {"connection refused", "unscanned|connection refused"},
      {"timeout", "unscanned|timeout"},
      {"closed", "unscanned|closed"},
      {"connection reset by peer", "unscanned|connection reset by peer"},
      {"invalid host ''", "unscanned|invalid host ''"},
      {"ICAP request took longer than 600 seconds", "unscanned|ICAP request took longer than 600 seconds"},
      {"malformed reponse headers", "error|malformed reponse headers"},
      {"invalid chunk size", "error|invalid chunk size"},
      {"SPAM 200 OK", "error|SPAM 200 OK"},
      {"Read failed", "error|Read failed"},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.message);
    EXPECT_EQ(f.want, Run(std::string("return icap.verdict(nil, [[") + f.message + "]])"));
  }
  // Not a result at all.
  EXPECT_EQ("error|not an ICAP result: x", Run("return icap.verdict(1, 'x')"));
}

// icap.options over a scripted socket: what goes out (no Encapsulated line,
// no body), the fields of the answer, and the cache per URL for Options-TTL.
TEST_F(IcapModuleTest, OptionsExchangeFieldsAndCache) {
  ASSERT_EQ("", Run(R"lua(
function options_answer(ttl)
  return 'ICAP/1.0 200 OK\r\nMethods: RESPMOD, REQMOD\r\nService: Test scanner\r\nISTag: "t-1"\r\n'
    .. 'Transfer-Preview: *\r\nTransfer-Ignore: jpg, gif\r\nTransfer-Complete: exe\r\n'
    .. (ttl and ('Options-TTL: ' .. ttl .. '\r\n') or '') .. 'Preview: 1024\r\nAllow: 204\r\n'
    .. 'Max-Connections: 7\r\nEncapsulated: null-body=0\r\n\r\n'
end
made = 0
function server(answer)
  return function()
    made = made + 1
    last = fake(answer)
    return last
  end
end
)lua"));
  EXPECT_EQ(
      "OPTIONS icap://s.test:1344/avscan ICAP/1.0\r\n|Host: s.test:1344|User-Agent: Quillon LUA ICAP "
      "Client/0.1|1|REQMOD|RESPMOD|\"t-1\"|Test scanner|1024|204|true|7|3600|*|jpg, gif|exe|1",
      Run("local o = icap.options('icap://s.test:1344/avscan', { create = server(options_answer(3600)) }) "
          "local w = last:wire() local head = w:sub(1, w:find('\\r\\n') + 1) "
          "local lines = {} for l in w:sub(#head + 1):gmatch('(.-)\\r\\n') do if l ~= '' then "
          "lines[#lines + 1] = l end end table.sort(lines) "
          "return head .. '|' .. table.concat(lines, '|'), made, o.methods[2], o.methods[1], o.istag, "
          "o.service, o.preview, o.allow, o.allow204, o.max_connections, o.options_ttl, "
          "o.transfer_preview, o.transfer_ignore, o.transfer_complete, last.closes"));
  // Cached for its Options-TTL: no second exchange, the same table; refresh asks again.
  EXPECT_EQ("true|1|2",
            Run("made = 0 local u = 'icap://s.test:1344/cached' "
                "local a = icap.options(u, { create = server(options_answer(3600)) }) "
                "local b = icap.options(u, { create = server(options_answer(3600)) }) "
                "local m = made icap.options(u, { refresh = true, create = server(options_answer(3600)) }) "
                "return a == b, m, made"));
  // Options-TTL 0: asked every time; none given: 60 s.
  EXPECT_EQ("2|1", Run("made = 0 local u = 'icap://s.test:1344/ttl0' "
                       "for i = 1, 2 do icap.options(u, { create = server(options_answer(0)) }) end "
                       "local n0 = made made = 0 local v = 'icap://s.test:1344/nottl' "
                       "for i = 1, 2 do icap.options(v, { create = server(options_answer(nil)) }) end "
                       "return n0, made"));
  // Failures: a status other than 200, and the socket's failures.
  EXPECT_EQ("nil|ICAP OPTIONS answered: ICAP/1.0 404 Service not found",
            Run("return icap.options('icap://s.test:1344/none', { create = server("
                "'ICAP/1.0 404 Service not found\\r\\n\\r\\n') })"));
  EXPECT_EQ("nil|connection refused",
            Run("return icap.options('icap://s.test:1344/down', { create = function() "
                "return fake('', 'connection refused') end })"));
}

// icap.respmod: the file as the body of an encapsulated HTTP response.
TEST_F(IcapModuleTest, RespmodSendsTheFileAsAResponseBody) {
  EXPECT_EQ(
      "RESPMOD icap://s.test:1344/avscan ICAP/1.0\r\n|Encapsulated: res-hdr=0, res-body=78|"
      "HTTP/1.0 200 OK\r\n||Content-Length: 5|Content-Type: application/octet-stream|"
      "5\r\nhello\r\n|0\r\n\r\n|1|204|78",
      Run("local r = icap.respmod('icap://s.test:1344/avscan', assert(io.open(file('r.txt', 'hello'), "
          "'rb'))) local sock, ok, res = scan(r, 'ICAP/1.0 204 No Content\\r\\n\\r\\n') "
          "local s = sends(sock) local enc = s[2]:match('Encapsulated: [^\\r]+') "
          "local http = s[3] local status = http:sub(1, http:find('\\r\\n') + 1) "
          "local lines = {} for l in http:sub(#status + 1):gmatch('(.-)\\r\\n') do lines[#lines + 1] = l end "
          "table.sort(lines) "
          "return s[1] .. '|' .. enc .. '|' .. status .. '|' .. table.concat(lines, '|') .. '|' .. "
          "s[4] .. '|' .. s[5], ok, res.status_code, #http"));
  EXPECT_EQ("5", Progress());
}
