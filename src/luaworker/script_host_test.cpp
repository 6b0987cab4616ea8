/*
 * Tests the functions a validation script can call by running small scripts and looking at what
 * comes out. Each Run builds a Lua state from nothing, so no global, hook or cached chunk passes
 * from one script to the next, while the update queue lives as long as the fixture. Results come
 * back three ways: records drained with Taken, the failure text that Run returns, and log lines
 * caught by LogCapture. Scripts often pass a value they want checked as the status of an update,
 * which turns the queue into their output channel. A test that runs several scripts drains the
 * queue between them, so that record counts stay exact.
 */
#include "luaworker/script_host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <lua.hpp>
#include <string>
#include <thread>
#include <vector>

#include "luaworker/preload.h"
#include "luaworker/script_run.h"
#include "luaworker/testsupport/worker_fixtures.h"

namespace luaworker {
namespace {

using testsupport::ListedFile;
using testsupport::LogCapture;

// Runs scripts, each in a new prepared Lua state whose update_status puts on
// `updates_` (a state caches the one script it runs).
class ScriptHostTest : public ::testing::Test {
 protected:
  explicit ScriptHostTest(size_t capacity = 100) : updates_(capacity) {}
  // Closes the state before the members are destroyed, since its update_status is bound to
  // `updates_`, which must outlive the state.
  ~ScriptHostTest() override { Close(); }

  // Runs `script` for `file`: "" on success, else the failure text.
  std::string Run(const std::string& script,
                  const api::FileTransferStatistic& file = ListedFile("f1", 2)) {
    // The state of the previous Run stays open until here or the destructor.
    Close();
    L_ = luaL_newstate();
    luaL_openlibs(L_);
    // Has no captures, so it converts to the plain C function that lua_cpcall takes; the queue
    // therefore arrives as the light userdata at index 1.
    auto prepare = [](lua_State* L) -> int {
      PrepareScriptRuns(L);
      OpenScriptHost(L, static_cast<UpdateQueue*>(lua_touserdata(L, 1)));
      return 0;
    };
    // Both set-up calls require protected mode: a Lua error raised outside it would end the
    // process through the panic function.
    EXPECT_EQ(0, lua_cpcall(L_, prepare, &updates_));
    util::Status s = RunScriptForFile(L_, script, file);
    // The stack must be empty after a failed run as well as after a good one.
    EXPECT_EQ(0, lua_gettop(L_));
    return s.ok() ? "" : s.message();
  }

  void Close() {
    if (L_ != nullptr) lua_close(L_);
    L_ = nullptr;
  }

  // Takes every record queued so far.
  std::vector<api::FileTransferStatistic> Taken() {
    // TryTake does not wait, so an empty queue gives an empty vector.
    std::vector<api::FileTransferStatistic> out;
    api::FileTransferStatistic f;
    while (updates_.TryTake(&f)) out.push_back(f);
    return out;
  }

  lua_State* L_ = nullptr;
  UpdateQueue updates_;
};

// Builds the record expected from update_status. The default id and server match Run's default
// file, ListedFile("f1", 2), so a case names only what its script changes.
api::FileTransferStatistic Update(const std::string& status, int64_t bytes, int64_t code = 0,
                                  const std::string& description = "", const std::string& id = "f1",
                                  int64_t server = 2) {
  api::FileTransferStatistic f;
  f.Status = status;
  f.BytesProcessed = bytes;
  f.ErrorCode = code;
  f.ErrorDescription = description;
  f.FileId = id;
  f.SessionUuid = "session-f1";
  f.ServerId = server;
  return f;
}

// Only the exact status 'error' gets code 53 and the prefixed description; 'Error' and 'error '
// lose their 'x'. Byte counts go toward zero (-2.9 gives -2), stop at the ends of int64 (1e300
// gives the maximum) and become 0 for NaN. Changes to `env` show that identity is read at the
// call, not when the run starts.
TEST_F(ScriptHostTest, UpdateStatusRecords) {
  struct Case {
    const char* script;
    api::FileTransferStatistic want;
  };
  const Case cases[] = {
      {"update_status('error', 0)", Update("error", 0, 53, "VALIDATION FAILED: ")},
      {"update_status('error', 7, 'bad')", Update("error", 7, 53, "VALIDATION FAILED: bad")},
      {"update_status('error', 7, nil)", Update("error", 7, 53, "VALIDATION FAILED: ")},
      {"update_status('Error', 10, 'x')", Update("Error", 10)},
      {"update_status('error ', 10, 'x')", Update("error ", 10)},
      {"update_status('validating', 1048576.9)", Update("validating", 1048576)},
      {"update_status('ok', -2.9)", Update("ok", -2)},
      {"update_status('ok', 1e300)", Update("ok", std::numeric_limits<int64_t>::max())},
      {"update_status('ok', -1e300)", Update("ok", std::numeric_limits<int64_t>::min())},
      {"update_status('ok', 0/0)", Update("ok", 0)},
      {"update_status('', 3)", Update("", 3)},
      {"env.FileId = 'other'; update_status('ok', 1)", Update("ok", 1, 0, "", "other")},
      {"env.ServerId = 4.7; update_status('ok', 1)", Update("ok", 1, 0, "", "f1", 4)},
      {"env.ServerId = -4.7; update_status('ok', 1)", Update("ok", 1, 0, "", "f1", -4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    EXPECT_EQ("", Run(c.script));
    std::vector<api::FileTransferStatistic> got = Taken();
    // Stops the test here on a wrong count, because got[0] is read next.
    ASSERT_EQ(1u, got.size());
    // Path and ServerName stay empty although env has them.
    EXPECT_EQ(c.want, got[0]);
  }
}

// Numbers follow "%.14g": 2^53 is 9007199254740992, which rounds to 9.0071992547410e+15 at 14
// digits and loses its trailing zero. A missing field becomes the text "nil" and is not an error.
TEST_F(ScriptHostTest, IdentityTextsAsTostringWithoutMetamethods) {
  struct Case {
    const char* change;
    const char* session;
    const char* file_id;
  };
  const Case cases[] = {
      {"env.SessionUuid = nil", "nil", "f1"},
      {"env.FileId = 12", "session-f1", "12"},
      {"env.FileId = 0.1", "session-f1", "0.1"},
      {"env.FileId = 1e15", "session-f1", "1e+15"},
      {"env.FileId = 2^53", "session-f1", "9.007199254741e+15"},
      {"env.FileId = true", "session-f1", "true"},
      // An __index that would raise is never consulted.
      {"env.SessionUuid = nil; setmetatable(env, {__index = function() error('meta') end})", "nil",
       "f1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    EXPECT_EQ("", Run(std::string(c.change) + "; update_status('ok', 1)"));
    std::vector<api::FileTransferStatistic> got = Taken();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(c.session, got[0].SessionUuid);
    EXPECT_EQ(c.file_id, got[0].FileId);
  }
  // A table with __tostring is shown by type and address, not by __tostring.
  EXPECT_EQ("", Run("env.FileId = setmetatable({}, {__tostring = function() return 'x' end})\n"
                    "update_status('ok', 1)"));
  std::vector<api::FileTransferStatistic> got = Taken();
  ASSERT_EQ(1u, got.size());
  // rfind with position 0 matches at the start only, which makes it a prefix test; the address
  // after it differs from run to run.
  EXPECT_EQ(0u, got[0].FileId.rfind("table: 0x", 0)) << got[0].FileId;
}

// Runs each bad call twice: caught, to see the bare message, and uncaught, to see it with the
// traceback that the run's message handler adds.
TEST_F(ScriptHostTest, ArgumentErrorsUseTheInterpreterWording) {
  struct Case {
    const char* call;
    const char* want;
  };
  const Case cases[] = {
      {"update_status(1, 0)", "bad argument #1 to 'update_status' (string expected, got number)"},
      {"update_status('ok', '5')",
       "bad argument #2 to 'update_status' (number expected, got string)"},
      {"update_status('ok')", "bad argument #2 to 'update_status' (number expected, got no value)"},
      {"update_status('ok', 1, 5)",
       "bad argument #3 to 'update_status' (string expected, got number)"},
      {"update_status()", "bad argument #1 to 'update_status' (string expected, got no value)"},
      {"url_path(5)", "bad argument #1 to 'url_path' (string expected, got number)"},
      {"url_path()", "bad argument #1 to 'url_path' (string expected, got no value)"},
      {"kqlog({})", "bad argument #1 to 'kqlog' (string expected, got table)"},
      {"kqlog(nil, 'x')", "bad argument #1 to 'kqlog' (string expected, got nil)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    // Caught by the script: the message alone.
    EXPECT_EQ("", Run(std::string("local ok, e = pcall(function() ") + c.call +
                      " end)\nupdate_status(tostring(e), 0)"));
    std::vector<api::FileTransferStatistic> got = Taken();
    ASSERT_EQ(1u, got.size());
    // The interpreter puts the caller's position first.
    EXPECT_EQ(std::string("<string>:1: ") + c.want, got[0].Status);
    // Not caught: the run fails with the message and a traceback.
    std::string failure = Run(c.call);
    EXPECT_EQ(0u, failure.rfind(std::string("<string>:1: ") + c.want + "\nstack traceback:", 0))
        << failure;
    // A bad argument must raise before anything is queued, so no half-checked record reaches the
    // pipeline.
    EXPECT_TRUE(Taken().empty());
  }
}

// Both functions that read `env` must fail on a bad one. ServerId = '1' is among the cases because
// a numeric string does not count as a number.
TEST_F(ScriptHostTest, BadEnvIsAScriptError) {
  const char* const changes[] = {"env = nil", "env = 'text'", "env.ServerId = '1'",
                                 "env.ServerId = nil"};
  for (const char* change : changes) {
    SCOPED_TRACE(change);
    for (const char* call : {"update_status('ok', 1)", "kqlog('x')"}) {
      std::string failure = Run(std::string(change) + "\n" + call);
      EXPECT_NE("", failure);
      // The traceback shows that the script compiled and failed while running, since a compile
      // error carries the compiler's message alone.
      EXPECT_NE(std::string::npos, failure.find("stack traceback:")) << failure;
    }
    EXPECT_TRUE(Taken().empty());
  }
}

// With three arguments the result is the description, with two it is the byte count. The third
// call joins types and values: "string" .. "d" .. "number" .. "6".
TEST_F(ScriptHostTest, UpdateStatusReturnsTheLastArgument) {
  EXPECT_EQ("", Run("local a = update_status('ok', 5, 'd')\n"
                    "local b = update_status('ok', 6)\n"
                    "update_status(type(a) .. tostring(a) .. type(b) .. tostring(b), 0)"));
  std::vector<api::FileTransferStatistic> got = Taken();
  ASSERT_EQ(3u, got.size());
  EXPECT_EQ("stringdnumber6", got[2].Status);
}

// The log line and the record differ: the log has the description without the prefix, keeps it for
// 'Error' where the record drops it, and includes Path. ServerId 3.9 is logged as 3, and kqlog
// ignores its extra argument.
TEST_F(ScriptHostTest, UpdateStatusAndKqlogLogLines) {
  LogCapture log;
  EXPECT_EQ("", Run("update_status('error', 0)\n"
                    "update_status('Error', 10, 'x')\n"
                    "env.ServerId = 3.9\n"
                    "kqlog('done', 5)"));
  std::vector<nlohmann::json> updates = log.WithMessage("Updating status");
  ASSERT_EQ(2u, updates.size());
  EXPECT_EQ("info", updates[0]["level"]);
  EXPECT_EQ("error", updates[0]["Status"]);
  EXPECT_EQ("", updates[0]["ErrorDescription"]);  // without the prefix
  EXPECT_EQ(0, updates[0]["BytesProcessed"]);
  EXPECT_EQ("/data/f1.bin", updates[0]["Path"]);  // logged, though not sent
  EXPECT_EQ("session-f1", updates[0]["SessionUuid"]);
  EXPECT_EQ("f1", updates[0]["FileId"]);
  EXPECT_EQ(2, updates[0]["ServerId"]);
  EXPECT_EQ("x", updates[1]["ErrorDescription"]);
  EXPECT_EQ(10, updates[1]["BytesProcessed"]);

  std::vector<nlohmann::json> done = log.WithMessage("done");
  ASSERT_EQ(1u, done.size());
  EXPECT_EQ("info", done[0]["level"]);
  EXPECT_EQ(3, done[0]["ServerId"]);
  EXPECT_EQ("/data/f1.bin", done[0]["Path"]);
  EXPECT_EQ("f1", done[0]["FileId"]);
  EXPECT_EQ("session-f1", done[0]["SessionUuid"]);
  Taken();
}

// A description past kDescriptionCap is cut, in the record and the log line,
// to the cap with a marker naming the length given; a UTF-8 sequence at the
// cut is dropped whole.
TEST_F(ScriptHostTest, LongDescriptionsAreCutWithAMarker) {
  // 30 * 1024 * 1024 is 31457280. This marker takes 37 bytes and leaves 65499 for the text; the
  // one below takes 34 and leaves 65502.
  const std::string marker_30m = " [cut: description of 31457280 bytes]";
  const std::string marker_cap1 = " [cut: description of 65537 bytes]";
  struct Case {
    const char* name;
    std::string script;
    std::string want;  // the description that is sent and logged
  };
  const Case cases[] = {
      {"exactly the cap", "d = ('x'):rep(65536)", std::string(65536, 'x')},
      {"one byte over", "d = ('x'):rep(65537)",
       std::string(65536 - marker_cap1.size(), 'x') + marker_cap1},
      {"30 MiB", "d = ('y'):rep(30 * 1024 * 1024)",
       std::string(65536 - marker_30m.size(), 'y') + marker_30m},
      // 'é' is two bytes; the cut point falls inside one.
      {"UTF-8 at the cut", R"(d = ('\195\169'):rep(15 * 1024 * 1024))",
       [&] {
         // 65499 is odd, so the last two-byte character does not fit: the text stops at 65498
         // bytes and the whole description is 65535, one under the cap.
         std::string w;
         while (w.size() + 2 <= 65536 - marker_30m.size()) w += "\xc3\xa9";
         return w + marker_30m;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    // Sends the same text with both kinds of status: the 'error' record carries it, the 'done'
    // record does not, and both log lines show it cut.
    EXPECT_EQ("", Run(c.script + "\nupdate_status('error', 1, d)\nupdate_status('done', 2, d)"));
    std::vector<api::FileTransferStatistic> got = Taken();
    ASSERT_EQ(2u, got.size());
    EXPECT_LE(c.want.size(), kDescriptionCap);
    // The cap applies before the prefix is added, so a description of 65536 bytes gives a record
    // text 19 bytes longer.
    EXPECT_EQ("VALIDATION FAILED: " + c.want, got[0].ErrorDescription);
    EXPECT_EQ("", got[1].ErrorDescription);
    std::vector<nlohmann::json> lines = log.WithMessage("Updating status");
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ(c.want, lines[0]["ErrorDescription"]);
    EXPECT_EQ(c.want, lines[1]["ErrorDescription"]);
  }
}

// Port, query and fragment are left out and %20 is decoded. A bad escape (%zz) or a port that is
// not a number raises an error; tostring uses just the first result of pcall, hence "false".
TEST_F(ScriptHostTest, UrlPathFromScripts) {
  EXPECT_EQ("", Run("update_status(url_path('http://h:8080/a%20b/c?q=1#f'), 0)"));
  std::vector<api::FileTransferStatistic> got = Taken();
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ("/a b/c", got[0].Status);
  std::string failure = Run("url_path('http://h/a%zz')");
  EXPECT_NE(std::string::npos, failure.find("stack traceback:")) << failure;
  EXPECT_EQ("", Run("update_status(tostring(pcall(url_path, 'http://h:x/')), 0)"));
  got = Taken();
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ("false", got[0].Status);
}

TEST_F(ScriptHostTest, RequireFindsNothingOnDisk) {
  EXPECT_EQ("", Run("update_status(package.path .. '|' .. package.cpath, 0)\n"
                    "update_status(tostring(pcall(require, 'nosuchmodule')), 0)"));
  std::vector<api::FileTransferStatistic> got = Taken();
  ASSERT_EQ(2u, got.size());
  // A lone "|" means that both search paths are empty, which leaves require nothing but the
  // preloaded modules.
  EXPECT_EQ("|", got[0].Status);
  EXPECT_EQ("false", got[1].Status);
}

// A module that is not preloaded: Lua's own message first, unchanged, then
// the names that are there.
TEST_F(ScriptHostTest, MissingModuleErrorNamesThePreloadedOnes) {
  // Built from the table in its own order, so a module added later needs no change to the expected
  // messages.
  std::string preloaded;
  for (const PreloadEntry& entry : PreloadTable()) {
    preloaded += (preloaded.empty() ? "" : ", ") + std::string(entry.name);
  }
  const struct {
    const char* name;
    std::string want;
  } cases[] = {
      {"cjson",
       "module 'cjson' not found:\n\tno field package.preload['cjson']"
       "\n\tpreloaded: " +
           preloaded},
      {"socket.unix",
       "module 'socket.unix' not found:\n\tno field package.preload['socket.unix']"
       "\n\tpreloaded: " +
           preloaded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // pcall calls require directly, not through Lua code, so no "<string>:1: " stands before the
    // message.
    EXPECT_EQ("", Run(std::string("local ok, err = pcall(require, '") + c.name +
                      "')\nupdate_status(err, 0)"));
    std::vector<api::FileTransferStatistic> got = Taken();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(c.want, got[0].Status);
  }
  // Pins the first three names and their order, which the comparison above would accept in any
  // order.
  EXPECT_EQ(0u, preloaded.find("json, lfs, unprotect, "));
}

// Loads each module in a state of its own, so none can depend on another having been loaded before
// it. The second require must return the very same value.
TEST_F(ScriptHostTest, EveryPreloadedModuleLoadsOncePerState) {
  std::string names;
  for (const PreloadEntry& entry : PreloadTable()) {
    SCOPED_TRACE(entry.name);
    names += std::string(entry.name) + " ";
    EXPECT_EQ("", Run(std::string("local name = '") + entry.name +
                      "'\n"
                      "assert(package.preload[name], 'not preloaded')\n"
                      "local first = require(name)\n"
                      "assert(first ~= nil and require(name) == first, 'not the same module')\n"));
  }
  Taken();
  // Guards against a table that is empty or lacks this module, for which the loop alone would
  // pass.
  EXPECT_NE(std::string::npos, names.find("unprotect ")) << names;
}

// Room for one record, so a single Put fills the queue.
class FullQueueTest : public ScriptHostTest {
 protected:
  FullQueueTest() : ScriptHostTest(1) {}
};

TEST_F(FullQueueTest, UpdateStatusWaitsForRoom) {
  ASSERT_EQ(pipeline::QueueResult::kOk, updates_.Put(Update("queued", 0)));
  std::atomic<bool> returned{false};
  // Until join, only this thread touches `L_`; the destructor closes the state afterwards.
  std::thread script([&] {
    EXPECT_EQ("", Run("update_status('second', 1)"));
    returned = true;
  });
  // A slow start of the thread cannot fail the test, as `returned` is then still false.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(returned.load());
  api::FileTransferStatistic f;
  ASSERT_EQ(pipeline::QueueResult::kOk, updates_.Take(&f));
  EXPECT_EQ("queued", f.Status);
  // Waits for the record that the first Take made room for.
  ASSERT_EQ(pipeline::QueueResult::kOk, updates_.Take(&f));
  EXPECT_EQ("second", f.Status);
  // The record can arrive before Run has returned, so `returned` is read only after the join.
  script.join();
  EXPECT_TRUE(returned.load());
}

TEST(TruncateToInt64Test, TowardZeroAndClamped) {
  EXPECT_EQ(1048576, TruncateToInt64(1048576.9));
  EXPECT_EQ(-3, TruncateToInt64(-3.99));
  EXPECT_EQ(0, TruncateToInt64(-0.5));
  EXPECT_EQ(0, TruncateToInt64(std::nan("")));
  // 2^63 is one past the largest int64, and converting it directly would be undefined behaviour.
  EXPECT_EQ(std::numeric_limits<int64_t>::max(), TruncateToInt64(9223372036854775808.0));
  EXPECT_EQ(std::numeric_limits<int64_t>::max(), TruncateToInt64(INFINITY));
  EXPECT_EQ(std::numeric_limits<int64_t>::min(), TruncateToInt64(-INFINITY));
  EXPECT_EQ(std::numeric_limits<int64_t>::min(), TruncateToInt64(-9223372036854775808.0));
  // The largest double below 2^63 (2^63 - 1024) must pass unchanged, not be clamped.
  EXPECT_EQ(9223372036854774784, TruncateToInt64(9223372036854774784.0));
}

}  // namespace
}  // namespace luaworker
