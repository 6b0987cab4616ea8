// The json and lfs modules as a validation script uses them: inside a real
// script worker's state, one run per file, the worker run on the test thread.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "luaworker/lua_worker.h"
#include "luaworker/testsupport/worker_fixtures.h"

namespace luaworker {
namespace {

using testsupport::ListedFile;
using testsupport::RunWorker;
using testsupport::TempDir;

// Reports, as its status, a JSON summary of the file's directory made with
// lfs, decoded again and checked; and what the replaced lfs functions and a
// bad JSON text give.
constexpr char kScript[] = R"lua(
local json = require('json')
local lfs = require('lfs')
runs = (runs or 0) + 1
local dir = env.Path:match('^(.*)/[^/]*$')
local names = {}
for name in lfs.dir(dir) do
  if name ~= '.' and name ~= '..' then names[#names + 1] = name end
end
table.sort(names)
local info = {
  file = env.FileId,
  size = lfs.attributes(env.Path, 'size'),
  names = names,
  run = runs,
  same_modules = json == require('json') and lfs == require('lfs'),
}
info.lock = select(2, pcall(lfs.lock_dir, dir))
info.bad = select(2, json.decode('{"a": [1, 2'))
local text = assert(json.encode(info))
local back = assert(json.decode(text))
assert(back.size == info.size and back.names[#names] == names[#names])
update_status(text, back.size)
)lua";

TEST(ModulesJsonLfsTest, ScriptUsesJsonAndLfsInAWorker) {
  TempDir dir;
  const std::string script = dir.Write("validate.lua", kScript);
  std::vector<api::FileTransferStatistic> files = {ListedFile("a"), ListedFile("b")};
  files[0].Path = dir.Write("a.bin", "abc");
  files[1].Path = dir.Write("b.bin", "12345");

  std::vector<api::FileTransferStatistic> sent = RunWorker(script, files);

  const std::string listing = R"("names":["a.bin","b.bin","validate.lua"],)";
  const std::string bad = R"({"bad":"unexpected end of input at line 1, column 12",)";
  const std::vector<std::pair<std::string, int64_t>> want = {
      {bad + R"("file":"a","lock":"unimplemented function",)" + listing +
           R"("run":1,"same_modules":true,"size":3})",
       3},
      {bad + R"("file":"b","lock":"unimplemented function",)" + listing +
           R"("run":2,"same_modules":true,"size":5})",
       5},
  };
  ASSERT_EQ(want.size(), sent.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(want[i].first, sent[i].Status);
    EXPECT_EQ(want[i].second, sent[i].BytesProcessed);
    EXPECT_EQ("", sent[i].ErrorDescription);
  }
}

}  // namespace
}  // namespace luaworker
