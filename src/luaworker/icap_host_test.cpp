// The icap module in a script worker's interpreter state: its progress
// reports go through the host's own update_status, so they become records of
// the current file on the worker's update queue. The module itself is tested
// on the snippet runner (luaicap/icap_module_test.cpp); this case needs the
// script host, which sits above it.
#include <gtest/gtest.h>

#include <lua.hpp>
#include <string>

#include "api/records.h"
#include "luaworker/script_host.h"
#include "luaworker/script_run.h"
#include "testing/lua_snippets.h"
#include "testing/temp_dir.h"

namespace luaworker {
namespace {

TEST(IcapHostTest, ProgressReportsAreRecordsOfTheCurrentFile) {
  UpdateQueue updates(100);
  testsupport::TempDir tmp("icap-host");
  testsupport::LuaSnippets lua;
  auto prepare = [](lua_State* L) -> int {
    PrepareScriptRuns(L);
    OpenScriptHost(L, static_cast<UpdateQueue*>(lua_touserdata(L, 1)));
    return 0;
  };
  ASSERT_EQ(0, lua_cpcall(lua.get(), prepare, &updates));
  lua.SetString("PATH", tmp.path().string() + "/f");
  EXPECT_EQ("1|204", lua.Run(R"(
    env = { SessionUuid = "sess", Path = PATH, FileId = "id", ServerId = 1 }
    local f = assert(io.open(PATH, "wb"))
    f:write(string.rep("x", 2621440))
    f:close()
    local icap = require("icap")
    local reqt = icap.reqmod("icap://scanner.test/avscan", assert(io.open(PATH, "rb")))
    local answer = "ICAP/1.0 204 No Content\r\n\r\n"
    reqt.create = function()
      local s = {}
      function s:settimeout() return 1 end
      function s:connect() return 1 end
      function s:send(data) return #data end
      function s:receive()
        local line = answer:match("^(.-)\r\n")
        if not line then return nil, "closed" end
        answer = answer:sub(#line + 3)
        return line
      end
      function s:close() return 1 end
      return s
    end
    local ok, res = icap.request(reqt)
    return ok, res and res.status_code
  )"));
  std::string got;
  for (api::FileTransferStatistic f; updates.TryTake(&f);) {
    EXPECT_EQ("validating", f.Status);
    EXPECT_EQ("sess", f.SessionUuid);
    EXPECT_EQ("id", f.FileId);
    EXPECT_EQ(1, f.ServerId);
    got += std::to_string(f.BytesProcessed) + ",";
  }
  EXPECT_EQ("1048576,2097152,2621440,", got);
}

}  // namespace
}  // namespace luaworker
