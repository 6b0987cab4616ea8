// The LuaSocket family and socket.http as a validation script uses them:
// inside a real script worker's state, one run per file, the worker run on the
// test thread, against loopback servers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <string>
#include <vector>

#include "luaworker/lua_worker.h"
#include "luaworker/testsupport/worker_fixtures.h"
#include "testing/loopback_server.h"

namespace luaworker {
namespace {

using testsupport::ListedFile;
using testsupport::LoopbackServer;
using testsupport::ReadUntil;
using testsupport::RunWorker;
using testsupport::SendAll;
using testsupport::TempDir;

// env.Path is "/<echo port>/<http port>". Every check adds "name=value" to the
// status; a failed assertion fails the run.
constexpr char kScript[] = R"lua(
local out = {}
local function check(name, value) out[#out + 1] = name .. '=' .. tostring(value) end
local echo_port, http_port = env.Path:match('^/(%d+)/(%d+)$')

-- Every preloaded name loads, once per state.
local names = {'json', 'lfs', 'unprotect', 'ltn12', 'mime.core', 'mime', 'socket', 'socket.core',
  'socket.except', 'socket.ftp', 'socket.headers', 'socket.http', 'socket.smtp', 'socket.tp',
  'socket.url', 'icap', 'mysql', 'sqlite3'}
first = first or {}
local same = true
for _, name in ipairs(names) do
  local m = require(name)
  assert(type(m) == 'table', name)
  same = same and require(name) == m and (first[name] == nil or first[name] == m)
  first[name] = m
end
check('same', same)
check('path', package.path .. '|' .. package.cpath)

local socket = require('socket')
local url = require('socket.url')
local ltn12 = require('ltn12')
local mime = require('mime')

-- A round trip through the echo server.
local c = socket.tcp()
c:settimeout(10)
assert(c:connect('127.0.0.1', tonumber(echo_port)) == c)
assert(c:send('hello\r\nworld\n') == 13)
check('echo', c:receive() .. ',' .. c:receive('*l'))
c:close()
local c2 = assert(socket.connect('127.0.0.1', tonumber(echo_port)))
c2:send('tail')
c2:send('\n')
check('echo2', c2:receive(4))
c2:close()

-- ltn12 and mime.
local t = {}
assert(ltn12.pump.all(ltn12.source.string('hello world'),
  ltn12.sink.chain(mime.encode('base64'), (ltn12.sink.table(t)))))
check('b64', table.concat(t))
check('unb64', (mime.unb64('aGVsbG8=')))
check('qp', (mime.qp('a=b')))
check('cat', table.concat({ltn12.source.cat(ltn12.source.string('a'), ltn12.source.string('b'))(), 'b'}))

-- socket.url.
local p = url.parse('http://user:pw@host.example:8080/p/a%20th;par?q=1#frag')
check('url', table.concat({p.scheme, p.user, p.password, p.host, p.port, p.path, p.params, p.query,
  p.fragment}, ','))
check('absolute', url.absolute('http://a/b/c/d', '../e'))
check('unescape', url.unescape('a%20b'))

-- socket.headers and socket.except.
check('canonic', require('socket.headers').canonic['content-type'])
check('protect', select(2, require('socket.except').protect(function() socket.try(nil, 'oops') end)()))

-- socket.http.
local body, headers, code = require('socket.http').request('http://127.0.0.1:' .. http_port .. '/f', env.FileId)
check('http', body .. ',' .. headers['x-file'] .. ',' .. code)
update_status(table.concat(out, ' '), 0)
)lua";

// Echoes each line in upper case until the client closes.
void UpperEcho(int fd) {
  // TCP keeps no message borders, so bytes gather here until a newline completes a line. The
  // script's send('tail') and send('\n') may arrive apart: "tail" then waits in `pending` until
  // the newline comes, and "TAIL\n" goes back in one piece.
  std::string pending;
  char buf[1024];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero means that the client closed and a negative value is an error; both end the echo, and
    // an unfinished line is dropped.
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t eol;
    // One recv can bring several lines: 'hello\r\nworld\n' gives "HELLO\r\n" and then "WORLD\n".
    // The newline stays in the echoed line because the client's receive() waits for it.
    while ((eol = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, eol + 1);
      pending.erase(0, eol + 1);
      // toupper is defined only for unsigned char values and EOF, so a byte above 127 must not
      // reach it as a negative char.
      for (char& c : line) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      SendAll(fd, line);
    }
  }
  ::close(fd);
}

// Answers a POST with its body and an X-File header.
void HttpEcho(int fd) {
  std::string got = ReadUntil(fd, "\r\n\r\n");
  // The search is case-sensitive, and no match counts as length 0. The 16 skips "Content-Length: "
  // itself; stoul then stops at the carriage return, so the number needs no cutting out.
  size_t at = got.find("Content-Length: ");
  size_t length = at == std::string::npos ? 0 : std::stoul(got.substr(at + 16));
  // Bytes of the body may have come along with the headers. They are kept as its start, and the
  // loop below reads only what is still lacking.
  std::string body = got.substr(got.find("\r\n\r\n") + 4);
  while (body.size() < length) body += ReadUntil(fd, "");
  SendAll(fd, "HTTP/1.1 200 OK\r\nX-File: seen\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\n\r\n" + body);
  ::close(fd);
}

// Two files go through one worker because the global `first` must survive from run to run: in the
// second run `same` also compares each module with the table that the first run got.
TEST(SocketModulesTest, ScriptUsesTheSocketFamilyInAWorker) {
  LoopbackServer echo(UpperEcho);
  LoopbackServer http(HttpEcho);
  TempDir dir;
  const std::string script = dir.Write("validate.lua", kScript);
  std::vector<api::FileTransferStatistic> files;
  for (const char* id : {"a", "b"}) {
    files.push_back(ListedFile(id));
    // The path names no real file; it only carries the ports into the script. "/40001/40002" makes
    // echo_port 40001 and http_port 40002.
    files.back().Path = "/" + std::to_string(echo.port()) + "/" + std::to_string(http.port());
  }
  std::vector<api::FileTransferStatistic> sent = RunWorker(script, files);

  // This must stop the test on a mismatch, since the loop uses the index of an update to pick its
  // file.
  ASSERT_EQ(2u, sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    const std::string id = files[i].FileId;
    SCOPED_TRACE(id);
    // Some values need a word. `cat` is one pull from the joined source, 'a', plus a literal 'b'
    // that the script adds. `absolute` drops "d" from /b/c/d and then goes up from /b/c/ to /b/,
    // giving /b/e. `url` keeps %20 in the path because parsing does not decode it, while
    // `unescape` does. The `http` part starts with the file's id because the id is the request
    // body, which the server sends back.
    EXPECT_EQ(std::string("same=true path=| echo=HELLO,WORLD echo2=TAIL b64=aGVsbG8gd29ybGQ= "
                          "unb64=hello qp=a=3Db cat=ab "
                          "url=http,user,pw,host.example,8080,/p/a%20th,par,q=1,frag "
                          "absolute=http://a/b/e unescape=a b canonic=Content-Type "
                          "protect=oops http=") +
                  id + ",seen,200",
              sent[i].Status);
  }
}

}  // namespace
}  // namespace luaworker
