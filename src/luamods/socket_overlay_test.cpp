// Our differences over LuaSocket, seen from Lua, against loopback TCP servers.
#include "luamods/socket_overlay.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "luamods/testsupport/socket_fixtures.h"
#include "testing/loopback_server.h"

namespace luamods {
namespace {

using testsupport::LoopbackServer;
using testsupport::LuaSnippets;
using testsupport::ReadUntil;
using testsupport::SendAll;
using Clock = std::chrono::steady_clock;

// Sends `data`, then closes the connection.
LoopbackServer::Handler SendAndClose(std::string data) {
  // The lambda captures a copy of `data`: the handler can run after SendAndClose has returned,
  // when the parameter itself no longer exists.
  return [data](int fd) {
    SendAll(fd, data);
    ::close(fd);
  };
}

// Holds the connection open until the client closes it.
void HoldOpen(int fd) {
  // Tests that connect `c` to this handler call c:close() while their server is still in scope,
  // which lets this read end.
  ReadUntil(fd, "");
  ::close(fd);
}

// Each test gets a fresh fixture and so a fresh Lua state. Within a test the state lasts from one
// Run to the next, so the globals `socket` and `c` that Connect sets are there for later snippets.
class SocketOverlayTest : public ::testing::Test {
 protected:
  // Done in the constructor so that require('socket') works in the first snippet of each test,
  // whether or not it calls Connect.
  SocketOverlayTest() { testsupport::PreloadSocketModules(lua_); }

  // Connects the global `c` (timeout 5 s) to `server`.
  void Connect(const LoopbackServer& server, const std::string& timeout = "5") {
    // `timeout` is pasted in as Lua source. connect returns the object itself on success, so the
    // comparison gives true; on failure nil == c gives false and the message is dropped. The
    // ASSERT leaves only Connect, not the test that called it.
    ASSERT_EQ("true", lua_.Run("socket = require('socket')\n"
                               "c = socket.tcp()\n"
                               "c:settimeout(" +
                               timeout +
                               ")\n"
                               "return c:connect('127.0.0.1', " +
                               std::to_string(server.port()) + ") == c"));
  }

  // The values that a snippet returns come back as text joined with '|', so `return nil,
  // 'timeout'` reads "nil|timeout".
  std::string Run(const std::string& code) { return lua_.Run(code); }

  // Seconds that `code` takes to run; its result goes to `*out`.
  double Timed(const std::string& code, std::string* out) {
    // A steady clock, so that a change of the system time cannot bend the result. The span also
    // covers loading the snippet, so upper bounds in the tests need some room.
    auto start = Clock::now();
    *out = Run(code);
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

  // The fixture outlives the servers, which are locals of the test bodies, so a client that a test
  // leaves open may still be open while its server is taken down.
  LuaSnippets lua_;
};

TEST_F(SocketOverlayTest, ConnectTurnsTheMasterIntoTheClientAndKeepsItsTimeout) {
  LoopbackServer server(HoldOpen);
  Connect(server, "2.5");
  // Connect has already checked that the same object came back; its printed class now shows that
  // the object was changed in place and not replaced.
  EXPECT_EQ("true", Run("return tostring(c):find('^tcp{client}') ~= nil"));
  // gettimeout gives the block timeout, then the total one; -1 means that no total was set.
  EXPECT_EQ("2.5|-1", Run("return c:gettimeout()"));
  Run("c:close()");
}

TEST_F(SocketOverlayTest, ConnectFailureReturnsNilAndText) {
  int port;
  {
    // The server exists only to get a port number that was free a moment ago. Once the block ends
    // nobody listens there, so a connect is refused at once instead of waiting.
    LoopbackServer gone(HoldOpen);
    port = gone.port();
  }
  // Connect failures use LuaSocket's own lower-case text, unlike receive failures, which carry the
  // system's, such as "Connection reset by peer".
  EXPECT_EQ("nil|connection refused", Run("local m = require('socket').tcp()\n"
                                          "return m:connect('127.0.0.1', " +
                                          std::to_string(port) + ")"));
}

// Connect and accept wait in our own waits, with LuaSocket's results and
// texts for each outcome.
TEST_F(SocketOverlayTest, ConnectAndAcceptGiveLuaSocketsResults) {
  int refused;
  {
    LoopbackServer gone(HoldOpen);
    refused = gone.port();
  }
  // These are globals because the cases run as separate snippets. `full` has a backlog of 0 and
  // never accepts, so the four non-blocking connects fill its queue and a further connect gets no
  // answer. Keeping them in `held` stops the collector from closing them and making room again.
  Run("socket = require('socket') refused = " + std::to_string(refused) + "\n" +
      "server = assert(socket.bind('127.0.0.1', 0)) _, port = server:getsockname()\n"
      "full = assert(socket.bind('127.0.0.1', 0, 0)) _, full_port = full:getsockname()\n"
      "held = {} for i = 1, 4 do held[i] = socket.tcp() held[i]:settimeout(0) "
      "held[i]:connect('127.0.0.1', full_port) end");
  // Connect and accept can share one thread because the kernel completes the handshake into the
  // listen queue before accept is called. The cases also share `server`: the first must accept its
  // own connection, or the second would find it waiting and not time out, and the second leaves a
  // 0.1 s timeout behind for later cases.
  const testsupport::LuaCase cases[] = {
      {"accept gives the client alone",
       "local c = socket.connect('127.0.0.1', port) local a, b = server:accept() "
       "local r = tostring(a):match('^tcp{client}') .. '|' .. tostring(b) a:close() c:close() return r",
       "tcp{client}|nil"},
      {"accept keeps the server's time-out",
       "server:settimeout(0.1) local a, e = server:accept() return a, e, server:gettimeout()",
       "nil|timeout|0.1|-1"},
      {"connect by name", "local c = socket.tcp() local r = c:connect('localhost', port) == c "
                          "local a = server:accept() a:close() c:close() return r",
       "true"},
      {"connect refused", "return socket.tcp():connect('127.0.0.1', refused)",
       "nil|connection refused"},
      {"socket.connect refused", "return socket.connect('127.0.0.1', refused)",
       "nil|connection refused"},
      {"an unknown name", "return socket.tcp():connect('no-such-host.invalid', 80)",
       "nil|host or service not provided, or not known"},
      {"socket.connect to an unknown name", "return socket.connect('no-such-host.invalid', 80)",
       "nil|host or service not provided, or not known"},
      {"a full backlog within the time-out",
       "local c = socket.tcp() c:settimeout(0.2) local r, e = c:connect('127.0.0.1', full_port) "
       "return r, e, c:gettimeout()",
       "nil|timeout|0.2|-1"},
      {"a non-blocking connect returns at once",
       "local c = socket.tcp() c:settimeout(0) return c:connect('127.0.0.1', full_port)",
       "nil|timeout"},
      {"a bad family", "return select(2, pcall(socket.connect, '127.0.0.1', port, nil, nil, 'x'))",
       "bad argument #5 to '?' (invalid option 'x')"},
  };
  testsupport::RunLuaCases(lua_, std::vector<testsupport::LuaCase>(std::begin(cases), std::end(cases)));
}

// Each case gets its own server and client, since the server closes after sending and the
// read-ahead buffer belongs to one connection.
TEST_F(SocketOverlayTest, ReceivePatterns) {
  struct Case {
    const char* name;
    std::string sent;  // then the server closes
    // Lua cuts each call but the last in a return list to one value, so a failure message shows
    // only when the last call fails.
    std::string code;
    std::string want;
  };
  // With "abcdef" sent, receive(4) gives "abcd" and the next receive(4) gives "ef", cut short by
  // the close; only a count that finds nothing left gives nil and "EOF". "*a" differs: at the end
  // of the stream it gives an empty string. A CR is dropped only directly before the LF, so
  // "a\rb\r\n" yields "a\rb".
  const Case cases[] = {
      {"lines, the last ended by close", "one\r\ntwo\nthree",
       "return c:receive(), c:receive('*l'), c:receive()", "one|two|three"},
      {"after the last line", "one\n", "c:receive() return c:receive()", "nil|EOF"},
      {"empty lines and a bare CR inside", "\n\r\na\rb\r\n",
       "return c:receive(), c:receive(), c:receive()", "||a\rb"},
      {"counts, fewer at close", "abcdef", "return c:receive(4), c:receive(4)", "abcd|ef"},
      {"count after the end", "ab", "c:receive(2) return c:receive(1)", "nil|EOF"},
      {"count zero and a fraction", "abc", "return '<' .. c:receive(0) .. '>', c:receive(1.9)",
       "<>|a"},
      {"everything", "x\ny\n", "return c:receive('*a')", "x\ny\n"},
      {"everything after a line", "x\ny", "return c:receive(), c:receive('*a')", "x|y"},
      {"everything when nothing comes", "", "return '<' .. c:receive('*a') .. '>'", "<>"},
      {"a long line across many reads", std::string(200000, 'x') + "\r\nend\n",
       "local l = c:receive() return #l, l:find('[^x]'), c:receive()", "200000|nil|end"},
      {"a large count and everything", std::string(3000000, 'y'),
       "return #c:receive(1000000), #c:receive('*a')", "1000000|2000000"},
      {"prefix ignored", "abc\nxyz", "return c:receive('*l', 'pre'), c:receive(3, 'pre')",
       "abc|xyz"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    LoopbackServer server(SendAndClose(tc.sent));
    Connect(server);
    EXPECT_EQ(tc.want, Run(tc.code));
    Run("c:close()");
  }
}

TEST_F(SocketOverlayTest, OtherPatternsRaise) {
  LoopbackServer server(HoldOpen);
  Connect(server);
  // The entry with a zero byte would pass for "*l" if the pattern were compared as a C string, so
  // the full length has to count. '10' is a string, and is refused although Lua could convert it
  // to a number.
  for (const char* pattern : {"'*L'", "'l'", "'a'", "'*l\\0'", "'10'", "{}", "true"}) {
    SCOPED_TRACE(pattern);
    EXPECT_EQ("false|client:receive() not implemented yet",
              Run(std::string("return pcall(c.receive, c, ") + pattern + ")"));
  }
  Run("c:close()");
}

TEST_F(SocketOverlayTest, ReceiveTimeoutCountsFromTheStartOfTheCall) {
  // A byte every 50 ms and never a line end: LuaSocket's per-wait timeout
  // would never end this receive.
  std::atomic<bool> done{false};
  // The handler refers to `done` in the test's frame, so `done` is declared before the server and
  // outlives it.
  LoopbackServer server([&](int fd) {
    while (!done) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE would
      // end the whole test process.
      if (::send(fd, "a", 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Ends the line once the test has set `done`, so that the second receive can complete.
    SendAll(fd, "\n");
    HoldOpen(fd);
  });
  Connect(server, "0.4");
  std::string out;
  // About eight bytes come in during the 0.4 s, one every 50 ms. Each single wait is over long
  // before 0.4 s, so only a limit on the whole call can stop this receive.
  double took = Timed("return c:receive()", &out);
  EXPECT_EQ("nil|timeout", out);
  // The lower bound leaves 10 ms for rounding; the upper one is wide so that a loaded machine does
  // not fail the test.
  EXPECT_GE(took, 0.39);
  EXPECT_LT(took, 3.0);
  // What came so far is kept for the next receive.
  done = true;
  EXPECT_EQ("true",
            Run("c:settimeout(10) local l = c:receive() return #l > 3 and not l:find('[^a]')"));
  Run("c:close()");
}

TEST_F(SocketOverlayTest, ReceiveTimeoutForCountAndAll) {
  LoopbackServer server([](int fd) {
    SendAll(fd, "ab");
    HoldOpen(fd);
  });
  Connect(server, "0.2");
  // Both receives time out with "ab" already there: three bytes never come, and "*a" needs the
  // peer's close. Neither may consume what it has read, so receive(2) below still gets "ab".
  EXPECT_EQ("nil|timeout", Run("return c:receive(3)"));
  EXPECT_EQ("nil|timeout", Run("return c:receive('*a')"));
  EXPECT_EQ("ab", Run("return c:receive(2)"));
  Run("c:close()");
}

// A receive waits for the smaller of the block ('b') and the total ('t')
// timeouts that are above 0, whichever of the two it is.
TEST_F(SocketOverlayTest, TheSmallerOfTheBlockAndTotalTimeoutsHolds) {
  struct Case {
    const char* settings;
    double at_least;
  };
  // Each row replaces the 5 s block timeout from Connect. In the last two rows one timeout is
  // unlimited and must be left out of the comparison: a plain minimum of 0.3 and -1 would give -1,
  // which means no limit, and the receive would never end.
  const Case cases[] = {
      {"c:settimeout(30) c:settimeout(0.3, 't')", 0.29},
      {"c:settimeout(30, 't') c:settimeout(0.3)", 0.29},
      {"c:settimeout(nil) c:settimeout(0.3, 't')", 0.29},
      {"c:settimeout(0.3) c:settimeout(-1, 't')", 0.29},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    LoopbackServer server([](int fd) { HoldOpen(fd); });
    Connect(server);
    Run(c.settings);
    std::string out;
    const double took = Timed("return c:receive()", &out);
    EXPECT_EQ("nil|timeout", out);
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, 10.0);  // far below the larger timeout
    Run("c:close()");
  }
}

TEST_F(SocketOverlayTest, NoTimeoutOrZeroOrLessWaitsWithoutLimit) {
  for (const char* timeout : {"nil", "0", "-1"}) {
    SCOPED_TRACE(timeout);
    LoopbackServer server([](int fd) {
      // The delay makes the receive start before there is data. If it took a timeout of 0 as "do
      // not wait", it would return nil and "timeout" here.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      SendAll(fd, "late\n");
      HoldOpen(fd);
    });
    // The timeout under test is set only after connecting, because a connect with timeout 0 does
    // not wait for its result.
    Connect(server, "5");
    Run(std::string("c:settimeout(") + timeout + ")");
    EXPECT_EQ("late", Run("return c:receive()"));
    Run("c:close()");
  }
}

TEST_F(SocketOverlayTest, ReceiveFailuresCarryTheSystemText) {
  // A reset: the server closes with SO_LINGER 0.
  LoopbackServer server([](int fd) {
    // Waits for the client's data so that the reset comes after the connect is complete.
    ReadUntil(fd, "go\n");
    // Lingering for 0 seconds makes close send a reset instead of an orderly end, so the client
    // sees an error and not "EOF".
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
  });
  Connect(server);
  EXPECT_EQ("3", Run("return c:send('go\\n')"));
  EXPECT_EQ("nil|Connection reset by peer", Run("return c:receive()"));
  Run("c:close()");
  // On an object closed by the script, receive and send return nil and "closed"; they do not
  // raise.
  EXPECT_EQ("nil|closed", Run("return c:receive()"));
  EXPECT_EQ("nil|closed", Run("return c:send('x')"));
}

TEST_F(SocketOverlayTest, SendReturnsTheBytesWritten) {
  // Written by the server's handler and read by the test only after the inner block has destroyed
  // the server.
  std::string got;
  {
    LoopbackServer server([&](int fd) {
      got = ReadUntil(fd, "");
      ::close(fd);
    });
    Connect(server);
    // The positions work as in string.sub: from 2 is "ello", 2 to 3 is "el", -2 counts from the
    // end and gives "lo", and 4 to 2 is empty, so 0 bytes. The number 7 is sent as the text "7".
    EXPECT_EQ("5|4|2|2|0|0|1", Run("return c:send('hello'), c:send('hello', 2), "
                                   "c:send('hello', 2, 3), c:send('hello', -2), "
                                   "c:send('hello', 4, 2), c:send(''), c:send(7)"));
    // The handler reads until the connection ends, so this close must come inside the block,
    // before the server is destroyed.
    Run("c:close()");
  }
  EXPECT_EQ(
      "hello"
      "ello"
      "el"
      "lo"
      "7",
      got);
}

TEST_F(SocketOverlayTest, SendToAClosedPeerFails) {
  // The reset goes out once the client's first data arrives: a reset before
  // that could reach the client while its connect is still being completed.
  LoopbackServer server([](int fd) {
    ReadUntil(fd, "x");
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
  });
  Connect(server);
  // A send succeeds as soon as the kernel takes the data, so the first ones may return a count
  // although the peer is going away. The loop goes on until a send reports the failure.
  std::string out =
      // Up to 10 s for the server's reset to arrive, also on a loaded machine.
      Run("local data = string.rep('x', 65536)\n"
          "for i = 1, 1000 do\n"
          "  local n, err = c:send(data)\n"
          "  if not n then return err end\n"
          "  socket.sleep(0.01)\n"
          "end\n"
          "return 'no failure'");
  // Which text comes depends on timing: the first call to meet the reset reports it, while a send
  // after the connection is already known to be gone gives "Broken pipe".
  EXPECT_TRUE(out == "Connection reset by peer" || out == "Broken pipe") << out;
  Run("c:close()");
}

TEST_F(SocketOverlayTest, NotImplementedCalls) {
  LoopbackServer server(HoldOpen);
  Connect(server);
  struct Case {
    const char* call;
    const char* message;
  };
  // The select rows show that passing a table is enough to raise, even an empty one.
  const Case cases[] = {
      {"socket.udp()", "socket.udp() not implemented yet"},
      {"socket.udp4()", "socket.udp4() not implemented yet"},
      {"socket.udp6()", "socket.udp6() not implemented yet"},
      {"socket.dns.tohostname('127.0.0.1')", "socket.dns.tohostname() not implemented yet"},
      {"c:getpeername()", "client:getpeername() not implemented yet"},
      {"c:getsockname()", "client:getsockname() not implemented yet"},
      {"c:getstats()", "client:getstats() not implemented yet"},
      {"c:setstats(1, 2, 3)", "client:setstats() not implemented yet"},
      {"c:setoption('tcp-nodelay', true)", "client:setoption() not implemented yet"},
      {"c:shutdown('both')", "client:shutdown() not implemented yet"},
      {"socket.select({c}, nil, 1)", "socket.select() not implemented yet"},
      {"socket.select(nil, {c}, 1)", "socket.select() not implemented yet"},
      {"socket.select({}, {}, 1)", "socket.select() not implemented yet"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.call);
    // Raised like any error from a library function: with the caller's
    // position in front when the caller is Lua code.
    EXPECT_EQ(std::string("false|test:1: ") + tc.message,
              Run(std::string("return pcall(function() return ") + tc.call + " end)"));
  }
  // Here pcall, a C function, calls shutdown directly, so there is no Lua position to put in front
  // of the message.
  EXPECT_EQ("false|client:shutdown() not implemented yet", Run("return pcall(c.shutdown, c)"));
  // The master and server classes keep LuaSocket's methods (socket.bind
  // needs setoption, a server tells its port with getsockname).
  EXPECT_EQ("127.0.0.1|true", Run("local s = socket.bind('127.0.0.1', 0)\n"
                                  "local ip, port = s:getsockname()\n"
                                  "s:close()\n"
                                  "return ip, tonumber(port) > 0"));
  Run("c:close()");
}

TEST_F(SocketOverlayTest, SelectSleepsOrRaises) {
  std::string out;
  double took = Timed("return require('socket').select(nil, nil, 0.3)", &out);
  EXPECT_EQ("timeout", out);
  EXPECT_GE(took, 0.29);
  // A negative time is still a number, so it counts as a timeout that has run out and not as a
  // malformed one.
  EXPECT_EQ("timeout", Run("return require('socket').select(nil, nil, -1)"));
  // The string '1' is refused too, although Lua would convert it where a number is expected.
  for (const char* t : {"", "nil", "'1'", "{}"}) {
    SCOPED_TRACE(t);
    EXPECT_EQ("false|Malformed timeout in call to socket.select(?,?,timeout)",
              Run(std::string("return pcall(require('socket').select, nil, nil") +
                  (*t ? ", " : "") + t + ")"));
  }
}

TEST_F(SocketOverlayTest, DnsToIpResolvesWithoutTheOldResolver) {
  // toip returns the first address and a table with the name, the list of addresses and the list
  // of aliases, which is present even when empty.
  EXPECT_EQ("127.0.0.1|localhost|127.0.0.1|0",
            Run("local ip, r = require('socket').dns.toip('localhost')\n"
                "return ip, r.name, r.ip[1], #r.alias"));
  // A numeric address resolves to itself and is listed once. getaddrinfo can return one address
  // several times, for different socket types, so the list must not simply mirror its entries.
  EXPECT_EQ("10.1.2.3|10.1.2.3|1", Run("local ip, r = require('socket').dns.toip('10.1.2.3')\n"
                                       "return ip, r.ip[1], #r.ip"));
  // No name server is needed for a name that cannot exist: the answer is a
  // failure either way.
  EXPECT_EQ("nil|true", Run("local ip, err = require('socket').dns.toip('no-such-host.invalid')\n"
                            "return ip, type(err) == 'string' and #err > 0"));
  // Several states resolving at once (each worker thread has its own state).
  std::vector<std::thread> threads;
  // Atomic because the threads add to it at the same time. They only count successes; the check is
  // made on the main thread.
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&ok] {
      // A Lua state must not be used by several threads at once, so each thread builds its own,
      // and only the resolver underneath is shared.
      LuaSnippets lua;
      testsupport::PreloadSocketModules(lua);
      if (lua.Run("local s = require('socket')\n"
                  "for i = 1, 200 do\n"
                  "  if s.dns.toip('localhost') ~= '127.0.0.1' then return false end\n"
                  "end\n"
                  "return true") == "true") {
        ++ok;
      }
    });
  }
  // The threads hold a reference to `ok`, so they must be finished before it is read and before it
  // goes out of scope.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(4, ok.load());
}

TEST_F(SocketOverlayTest, UntilClosedSourceEndsAtTheEndOfTheStream) {
  std::string big(100000, 'z');
  // The head line and part of the body can arrive in one read. The body must still count exactly
  // 100000 bytes, so what was read ahead with the line has to reach the source.
  LoopbackServer server(SendAndClose("head\n" + big));
  Connect(server);
  // ltn12.sink.table returns the sink and the table. The extra parentheses keep only the sink;
  // otherwise the table would be passed to pump.all as its step function.
  EXPECT_EQ("1|head|100000", Run("local ltn12 = require('ltn12')\n"
                                 "local t = {}\n"
                                 "local line = c:receive()\n"
                                 "local ok, err = ltn12.pump.all(socket.source('until-closed', c),"
                                 " (ltn12.sink.table(t)))\n"
                                 "return ok, line, #table.concat(t)"));
}

TEST_F(SocketOverlayTest, DirtyTellsOfBufferedData) {
  LoopbackServer server(SendAndClose("a\nb\n"));
  Connect(server);
  EXPECT_EQ("false", Run("return c:dirty()"));
  // Both lines are sent together, so "b" is still waiting after "a" has been taken.
  EXPECT_EQ("a|true", Run("local l = c:receive() socket.sleep(0.05) return l, c:dirty()"));
  // With the last line taken nothing is left, and the peer's close alone does not count as data.
  EXPECT_EQ("b|false", Run("return c:receive(), c:dirty()"));
}

// Errors raised inside LuaSocket's C code (argument checks, socket.try) and in
// ours unwind through the C++ build of Lua cleanly, again and again.
TEST_F(SocketOverlayTest, ErrorsUnwindThroughLuaSocket) {
  LoopbackServer server(HoldOpen);
  Connect(server);
  // Each round fails once through `try` under protect, which runs the finaliser and returns nil
  // and the message, and four times under plain pcall. With 1000 caught and 1000 finalised, the
  // results are 1000 - 1000 = 0 and 1000 + 1000 + 1000 = 3000.
  EXPECT_EQ("0|3000", Run("local caught, finalized = 0, 0\n"
                          "local try = socket.newtry(function() finalized = finalized + 1 end)\n"
                          "local guarded = socket.protect(function(x) try(nil, 'step ' .. x) end)\n"
                          "for i = 1, 1000 do\n"
                          "  local r, msg = guarded(i)\n"
                          "  if r == nil and msg == 'step ' .. i then caught = caught + 1 end\n"
                          "  if pcall(c.settimeout, c, 'x') then return 'no error' end\n"
                          "  if pcall(socket.tcp().connect) then return 'no error' end\n"
                          "  if pcall(c.receive, c, {}) then return 'no error' end\n"
                          "  if pcall(socket.try, nil, 'raw') then return 'no error' end\n"
                          "end\n"
                          "return 1000 - caught, caught + finalized + 1000"));
  // socket.try wraps its message in a table, which is how protect tells it from an ordinary error;
  // plain pcall shows the wrapper itself.
  EXPECT_EQ("false|table|raw",
            Run("local ok, e = pcall(socket.try, nil, 'raw') return ok, type(e), e[1]"));
  // The same pair taken from the socket.except module, here with newtry given no finaliser.
  EXPECT_EQ("nil|x", Run("return require('socket.except').protect(function()"
                         " require('socket.except').newtry()(nil, 'x') end)()"));
  Run("c:close()");
}

// The count includes the "." and ".." entries and the descriptor that opendir itself holds, so it
// is useful only for comparing with another call. It is 0 when the directory cannot be opened.
int OpenDescriptors() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

// Lets the script sample the count while its loop runs, since the peak cannot be seen after the
// loop is over.
int LuaOpenDescriptors(lua_State* L) {
  lua_pushinteger(L, OpenDescriptors());
  return 1;
}

// A script that forgets to close its connections does not run out of
// descriptors: the objects' finalisers close them, and the count of open
// sockets makes the collector run in time even when a large heap (here 40 MB
// of strings that stay alive) would let thousands of them pile up first.
TEST_F(SocketOverlayTest, UnclosedConnectionsAreClosedByTheirFinalisers) {
  // Client and server share this process, so the server's descriptors are counted too. Closing
  // each connection at once keeps them from adding to the total.
  LoopbackServer server([](int fd) { ::close(fd); }, /*inline_handler=*/true);
  lua_register(lua_.get(), "open_fds", LuaOpenDescriptors);
  // Taken while the server is already running, so its own descriptors are part of the base.
  int before = OpenDescriptors();
  // Each of the 40 strings uses a different letter because Lua may keep equal strings only once,
  // and the heap would then stay small. `c` is local to the loop body, so each connection becomes
  // garbage after its round.
  std::string out =
      Run("keep = {}\n"
          "for i = 1, 40 do keep[i] = string.rep(string.char(64 + i), 1000000) end\n"
          "local socket = require('socket')\n"
          "local most = 0\n"
          "for i = 1, 10000 do\n"
          "  local c = socket.tcp()\n"
          "  c:settimeout(10)\n"
          "  local ok, err = c:connect('127.0.0.1', " +
          std::to_string(server.port()) +
          ")\n"
          "  if not ok then return 'connect ' .. i .. ': ' .. err end\n"
          "  if i % 10 == 0 then most = math.max(most, open_fds()) end\n"
          "end\n"
          "return most");
  // Must come before std::stoi, which throws when the script returned a failure text instead of a
  // number.
  ASSERT_EQ(std::string::npos, out.find("connect")) << out;
  EXPECT_LT(std::stoi(out), before + 300);
  // Sockets closed by the script are uncounted and force no collection;
  // sockets kept open are counted and do, at the limit.
  EXPECT_EQ("false|true", Run("collectgarbage() collectgarbage('stop')\n"
                              "local socket = require('socket')\n"
                              "collected = false\n"
                              "local p = newproxy(true)\n"
                              "getmetatable(p).__gc = function() collected = true end\n"
                              "p = nil\n"
                              "for i = 1, 500 do\n"
                              "  local c = socket.tcp()\n"
                              "  c:close()\n"
                              "  c:close()\n"
                              "end\n"
                              "local after_closed = collected\n"
                              "local kept = {}\n"
                              "for i = 1, 100 do kept[i] = socket.tcp() end\n"
                              "local after_open = collected\n"
                              "for i = 1, 100 do kept[i]:close() end\n"
                              "collectgarbage('restart')\n"
                              "return after_closed, after_open"));
  // Drops the large strings and collects what is left, so that the finalisers of the last
  // forgotten connections have run before the final count.
  Run("keep = nil collectgarbage() collectgarbage()");
  EXPECT_LE(OpenDescriptors(), before + 2);
}

}  // namespace
}  // namespace luamods
