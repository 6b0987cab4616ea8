#include "service/validator_main.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "metrics/exposition.h"
#include "service/hangup.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace service {
namespace {

using std::chrono::seconds;
using testsupport::LogCapture;
using testsupport::TempDir;

// An upper limit for a wait that would otherwise hang; a passing wait ends as soon as its
// condition holds.
constexpr auto kPatience = seconds(60);

// Transfer servers in memory: each lists its files a few per query, then
// empty lists, and keeps the update bodies it receives.
class FakeServers final : public TransferServers {
 public:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::map<int64_t, std::vector<api::FileTransferStatistic>> to_list;   // guarded by mu
    std::vector<std::pair<int64_t, api::FileTransferStatistics>> bodies;  // guarded by mu
    int queries_waiting = 0;                                              // guarded by mu
    bool hang_queries = false;  // queries wait for the stop
    size_t per_query = 7;
    // The HTTP status each server answers a status update with (200 when
    // absent); set before the run starts.
    std::map<int64_t, int64_t> update_answers;
  };

  FakeServers(State* state, size_t count) : state_(state), count_(count) {}

  std::vector<int64_t> ServerIDs() const override {
    std::vector<int64_t> ids;
    for (size_t i = 0; i < count_; ++i) ids.push_back(static_cast<int64_t>(i));
    return ids;
  }
  std::string ServerURL(int64_t id) const override {
    return "http://server-" + std::to_string(id) + "/";
  }
  std::string ServerName(int64_t id) const override { return "server-" + std::to_string(id); }
  api::ApiResponse RequestTransfers(int64_t id, pipeline::Event* stop,
                                    client::QueryResult* result) override {
    *result = client::QueryResult::kOk;
    api::ApiResponse r;
    if (state_->hang_queries) {
      {
        std::lock_guard<std::mutex> lock(state_->mu);
        ++state_->queries_waiting;
      }
      state_->cv.notify_all();
      stop->Wait();
      return r;
    }
    std::lock_guard<std::mutex> lock(state_->mu);
    auto& left = state_->to_list[id];
    auto& files = r.FileTransferStatisticsResult.FileTransferStatistics;
    while (!left.empty() && files.size() < state_->per_query) {
      files.push_back(left.back());
      left.pop_back();
    }
    r.FileTransferStatisticsResult.ResultCount = static_cast<int64_t>(files.size());
    return r;
  }
  int64_t UpdateFilesStatus(int64_t id, const api::FileTransferStatistics& body,
                            util::Status*) override {
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      state_->bodies.emplace_back(id, body);
    }
    state_->cv.notify_all();
    auto answer = state_->update_answers.find(id);
    return answer != state_->update_answers.end() ? answer->second : 200;
  }

 private:
  State* state_;
  size_t count_;
};

class ValidatorMainTest : public ::testing::Test {
 protected:
  // Small batches and a short interval let records flow during the run. The two servers match the
  // ids 0 and 1 that the tests pass to ListFiles.
  ValidatorMainTest() {
    config_.ValidatorID = "vid";
    config_.MaxRoutines = 3;
    config_.UpdateBatchSize = 5;
    config_.UpdateMaxInterval = 1;
    config_.Servers.resize(2);
  }

  void ListFiles(int64_t server, int count) {
    for (int i = 0; i < count; ++i) {
      api::FileTransferStatistic f;
      f.FileId = "s" + std::to_string(server) + "-f" + std::to_string(i);
      f.Path = "/data/" + f.FileId;
      // The size equals the file's index, so a script can choose files by env.Size.
      f.Size = i;
      f.Status = "to_be_validated";
      f.ServerId = server;
      state_.to_list[server].push_back(f);
    }
  }
  void UseScript(const std::string& text) {
    config_.LuaFilePath = dir_.Write("validate.lua", text);
  }

  // Runs the pipeline on a thread of its own until Stop.
  void Start() {
    thread_ = std::thread([this] {
      ValidatorMain(
          config_, &exit_,
          [this](conf::Config* run_config) {
            return std::make_unique<FakeServers>(&state_, run_config->Servers.size());
          },
          metrics_, hangups_);
      std::lock_guard<std::mutex> lock(state_.mu);
      returned_ = true;
      state_.cv.notify_all();
    });
  }
  // Raises the exit signal and waits for ValidatorMain to return; returns how
  // long that took.
  std::chrono::steady_clock::duration Stop() {
    auto start = std::chrono::steady_clock::now();
    exit_.Raise();
    WaitUntil([this] { return returned_; }, "ValidatorMain returned");
    thread_.join();
    return std::chrono::steady_clock::now() - start;
  }
  template <typename Pred>
  void WaitUntil(Pred pred, const char* what) {
    std::unique_lock<std::mutex> lock(state_.mu);
    if (!state_.cv.wait_for(lock, kPatience, pred)) {
      ADD_FAILURE() << "timed out waiting until " << what;
      lock.unlock();
      exit_.Raise();
      lock.lock();
      state_.cv.wait(lock, [this] { return returned_; });
    }
  }
  // Every file id sent, with its server, in order; REQUIRES: mu held.
  std::vector<std::string> SentLocked() const {
    std::vector<std::string> out;
    for (const auto& [id, body] : state_.bodies) {
      EXPECT_EQ("vid", body.ValidatorId);
      for (const auto& f : body.Files) {
        EXPECT_EQ(id, f.ServerId) << f.FileId;
        out.push_back(f.FileId + ":" + f.Status);
      }
    }
    return out;
  }
  // The latest status sent for each file id; REQUIRES: mu held.
  std::map<std::string, std::string> LatestLocked() const {
    std::map<std::string, std::string> out;
    for (const std::string& s : SentLocked()) {
      const size_t colon = s.find(':');
      out[s.substr(0, colon)] = s.substr(colon + 1);
    }
    return out;
  }
  std::string CountFile() const { return (dir_.path() / "count").string(); }
  size_t RunsCounted() const {
    std::ifstream in(CountFile());
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return s.size();
  }

  LogCapture log_;
  TempDir dir_;
  conf::Config config_;
  FakeServers::State state_;
  pipeline::Event exit_;
  metrics::Metrics* metrics_ = nullptr;  // told of the run when set
  HangupActions* hangups_ = nullptr;     // reloads the script when set
  bool returned_ = false;                // guarded by state_.mu
  std::thread thread_;
};

TEST_F(ValidatorMainTest, EveryListedFileGetsItsVerdictFromItsServer) {
  ListFiles(0, 40);
  ListFiles(1, 25);
  UseScript("update_status('validating', 1)\nupdate_status('valid', env.Size)\n");
  Start();
  WaitUntil(
      [&] {
        // An intermediate "validating" may be sent first, so the wait looks at the latest status
        // of each of the 40 + 25 files.
        auto l = LatestLocked();
        return l.size() == 65 &&
               std::all_of(l.begin(), l.end(), [](auto& kv) { return kv.second == "valid"; });
      },
      "65 verdicts were sent");
  Stop();
  std::lock_guard<std::mutex> lock(state_.mu);
  std::vector<std::string> sent = SentLocked();
  // Entries join id and status, so a file's "validating" and "valid" records differ and only a
  // repeated record shrinks the set.
  std::set<std::string> distinct(sent.begin(), sent.end());
  EXPECT_EQ(sent.size(), distinct.size());  // no record went twice
  EXPECT_EQ(65u, LatestLocked().size());
  EXPECT_EQ(1u, log_.WithMessage("Validator stopped").size());
}

TEST_F(ValidatorMainTest, RecordsPendingAtTheStopAreSentLast) {
  // Fifty records cannot fill a batch of 1000, and an interval of 0 sets no timer, which leaves
  // the stop as the only reason to send.
  config_.UpdateBatchSize = 1000;
  config_.UpdateMaxInterval = 0;
  ListFiles(0, 30);
  ListFiles(1, 20);
  // The byte is written after update_status, so 50 bytes mean that all 50 scripts have already
  // reported.
  UseScript("update_status('valid', 1)\nlocal f = io.open('" + CountFile() +
            "', 'a')\nf:write('x')\nf:close()\n");
  Start();
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  // Polls the file because no body arrives before the stop, and so nothing would wake a wait on
  // the condition variable.
  while (RunsCounted() < 50 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(50u, RunsCounted());
  {
    std::lock_guard<std::mutex> lock(state_.mu);
    EXPECT_TRUE(state_.bodies.empty());  // no batch full, no timer
  }
  Stop();
  std::lock_guard<std::mutex> lock(state_.mu);
  // The 30 records of server 0 and the 20 of server 1 travel in separate bodies.
  ASSERT_EQ(2u, state_.bodies.size());  // one body per server, at the stop
  EXPECT_EQ(50u, SentLocked().size());
}

TEST_F(ValidatorMainTest, QueriesInProgressEndAtTheStop) {
  // Makes each query block until the exit signal, so both polling workers are inside a call when
  // the stop comes.
  state_.hang_queries = true;
  UseScript("update_status('valid', 1)\n");
  Start();
  WaitUntil([this] { return state_.queries_waiting == 2; }, "both servers are queried");
  // The limit is far below kPatience, so a query that ignored the stop would fail here.
  EXPECT_LT(Stop(), seconds(10));
  std::lock_guard<std::mutex> lock(state_.mu);
  EXPECT_TRUE(state_.bodies.empty());
}

TEST_F(ValidatorMainTest, WithoutServersThePipelineStopsAtOnce) {
  config_.Servers.clear();
  UseScript("update_status('valid', 1)\n");
  Start();
  // Nothing raises the exit signal here; the run has to end on its own, as the check below
  // confirms.
  WaitUntil([this] { return returned_; }, "ValidatorMain returned by itself");
  thread_.join();
  EXPECT_FALSE(exit_.IsRaised());
  EXPECT_EQ(1u, log_.WithMessage("Validator stopped").size());
}

}  // namespace
}  // namespace service

namespace service {
namespace {

TEST_F(ValidatorMainTest, MetricsCountWhatTheServersListedAndAccepted) {
  metrics::Metrics m(2);
  metrics_ = &m;
  ListFiles(0, 40);
  ListFiles(1, 25);
  // Files whose size is a multiple of 5 make the script fail.
  UseScript("if env.Size % 5 == 0 then error('boom') end\nupdate_status('valid', env.Size)\n");
  Start();
  WaitUntil([&] { return LatestLocked().size() == 65; }, "65 files reported");
  int64_t work = -1, update = -1;
  m.ReadQueues(&work, &update);
  EXPECT_GE(work, 0);  // the pipeline's queues are probed while it runs
  Stop();

  const uint64_t failed0 = 8, failed1 = 5;  // sizes 0, 5, ... below 40 and below 25
  const metrics::ServerCounters& s0 = m.server(0);
  const metrics::ServerCounters& s1 = m.server(1);
  EXPECT_EQ(s0.files_received.load(), 40u);
  EXPECT_EQ(s1.files_received.load(), 25u);
  EXPECT_GT(s0.polls_ok.load(), 0u);
  EXPECT_EQ(s0.script_failures.load(), failed0);
  EXPECT_EQ(s1.script_failures.load(), failed1);
  auto index = [](std::string_view status) {
    return static_cast<size_t>(std::find(metrics::kVerdictStatuses.begin(),
                                         metrics::kVerdictStatuses.end(), status) -
                               metrics::kVerdictStatuses.begin());
  };
  const size_t valid = index("valid"), to_be_validated = index("to_be_validated");
  EXPECT_EQ(s0.verdicts[valid].load(), 40 - failed0);
  EXPECT_EQ(s1.verdicts[valid].load(), 25 - failed1);
  EXPECT_EQ(s0.verdicts[to_be_validated].load(), failed0);
  EXPECT_EQ(s0.update_sends_failed.load(), 0u);
  EXPECT_EQ(s0.records_sent.load() + s1.records_sent.load(), 65u);
  EXPECT_EQ(m.script_duration().Read().cumulative.back(), 65u);
  EXPECT_EQ(m.receive_to_accept().Read().cumulative.back(), 65u);
  EXPECT_EQ(m.busy_scripts(), 0);
  // The probe of the run's queues is gone with the run.
  m.ReadQueues(&work, &update);
  EXPECT_EQ(work, 0);
  EXPECT_EQ(update, 0);
}

}  // namespace
}  // namespace service

namespace service {
namespace {

// A script rewritten and reloaded while runs are in progress: the runs in
// progress finish with the old text, every later file runs the new one, and
// every file gets exactly one verdict.
TEST_F(ValidatorMainTest, AReloadSwapsTheScriptBetweenFiles) {
  HangupActions hangups;
  hangups_ = &hangups;
  ListFiles(0, 30);
  ListFiles(1, 20);
  const std::string gate = (dir_.path() / "gate").string();
  // Each run of the first script counts itself, then waits for the gate.
  UseScript("local f = io.open('" + CountFile() + "', 'a') f:write('x') f:close()\n"
            "local socket = require('socket')\n"
            "local deadline = socket.gettime() + 60\n"
            "while not io.open('" + gate + "') and socket.gettime() < deadline do\n"
            "  socket.sleep(0.005)\n"
            "end\n"
            "update_status('first', 1)\n");
  Start();
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (RunsCounted() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(3u, RunsCounted());  // every worker is in a run of the first script
  UseScript("update_status('second', 1)\n");
  hangups.Run();
  { std::ofstream(gate).put('x'); }
  WaitUntil([&] { return LatestLocked().size() == 50; }, "50 verdicts were sent");
  Stop();
  std::lock_guard<std::mutex> lock(state_.mu);
  const std::vector<std::string> sent = SentLocked();
  EXPECT_EQ(50u, sent.size());  // one record per file: none lost, none run twice
  std::map<std::string, int> by_status;
  for (const auto& [file, status] : LatestLocked()) ++by_status[status];
  EXPECT_EQ(3, by_status["first"]);
  EXPECT_EQ(47, by_status["second"]);
  ASSERT_EQ(1u, log_.WithMessage("Validation script reloaded").size());
  EXPECT_EQ(config_.LuaFilePath, log_.WithMessage("Validation script reloaded")[0]["Path"]);
  EXPECT_TRUE(log_.WithMessage("Validation script not reloaded; the one in use stays").empty());
}

// A script that does not compile at start: an error line names it and its
// compile error, the health check fails with that reason, and every file
// fails as before. A reload of one that compiles mends both; a later reload
// of a broken or missing file keeps the script in use.
TEST_F(ValidatorMainTest, AScriptThatDoesNotCompileIsFoundAtStartAndAtEachReload) {
  metrics::Metrics m(2);
  metrics_ = &m;
  HangupActions hangups;
  hangups_ = &hangups;
  ListFiles(0, 4);
  UseScript("update_status('valid', 1)\nlocal x = = 1\n");
  const std::string compile_error = "<string>:2: unexpected symbol near '='";
  Start();
  WaitUntil([&] { return LatestLocked().size() == 4; }, "4 files reported");
  {
    std::vector<nlohmann::json> errors = log_.WithMessage("Validation script does not compile");
    ASSERT_EQ(1u, errors.size());
    EXPECT_EQ("error", errors[0]["level"]);
    EXPECT_EQ(config_.LuaFilePath, errors[0]["Path"]);
    EXPECT_EQ(compile_error, errors[0]["error"]);
    metrics::Health h = metrics::CheckHealth(m, m.start_steady());
    EXPECT_FALSE(h.ok);
    EXPECT_EQ(0u, h.text.find("script: " + config_.LuaFilePath + " does not compile: " +
                              compile_error + "\n"))
        << h.text;
    std::lock_guard<std::mutex> lock(state_.mu);
    for (const auto& [id, body] : state_.bodies) {
      for (const auto& f : body.Files) {
        EXPECT_EQ("Lua error: [" + compile_error + "]", f.ErrorDescription);
      }
    }
  }

  UseScript("update_status('valid', 1)\n");
  hangups.Run();
  EXPECT_TRUE(metrics::CheckHealth(m, m.start_steady()).ok);
  {
    std::lock_guard<std::mutex> lock(state_.mu);
    ListFiles(1, 3);
  }
  WaitUntil([&] { return LatestLocked().size() == 7; }, "the next 3 files reported");

  struct Case {
    const char* name;
    std::string script;  // empty: the file is removed
    std::string error;
  } cases[] = {
      {"does not compile", "update_status('broken', 1", "<string>:1: ')' expected near '<eof>'"},
      {"missing", "", "open " + config_.LuaFilePath + ": No such file or directory"},
  };
  int listed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.script.empty()) {
      std::filesystem::remove(config_.LuaFilePath);
    } else {
      UseScript(c.script);
    }
    const size_t before = log_.WithMessage("Validation script not reloaded; the one in use stays").size();
    hangups.Run();
    std::vector<nlohmann::json> errors =
        log_.WithMessage("Validation script not reloaded; the one in use stays");
    ASSERT_EQ(before + 1, errors.size());
    EXPECT_EQ("error", errors.back()["level"]);
    EXPECT_EQ(config_.LuaFilePath, errors.back()["Path"]);
    EXPECT_EQ(c.error, errors.back()["error"]);
    EXPECT_TRUE(metrics::CheckHealth(m, m.start_steady()).ok);
    {
      std::lock_guard<std::mutex> lock(state_.mu);
      api::FileTransferStatistic f;
      f.FileId = std::string("late-") + c.name;
      f.Status = "to_be_validated";
      state_.to_list[0].push_back(f);
    }
    ++listed;
    WaitUntil([&] { return LatestLocked().size() == 7u + listed; }, "the late file reported");
    std::lock_guard<std::mutex> lock(state_.mu);
    EXPECT_EQ("valid", LatestLocked()[std::string("late-") + c.name]);  // the script in use ran it
  }
  Stop();
}

}  // namespace
}  // namespace service

namespace service {
namespace {

// Only a 2xx answer to a status update counts its records as accepted; any
// other answer counts as a failed send and no verdict.
struct AnswerCase {
  int64_t answer;
  bool accepted;
};

class UpdateAnswerTest : public ValidatorMainTest,
                         public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(UpdateAnswerTest, MetricsCountOnlyA2xxAnswerAsAccepted) {
  const AnswerCase c = GetParam();
  metrics::Metrics m(2);
  metrics_ = &m;
  state_.update_answers = {{1, c.answer}};
  ListFiles(0, 4);
  ListFiles(1, 4);
  UseScript("update_status('valid', 1)\n");
  Start();
  // Server 1's records are sent again at every tick while it refuses them.
  WaitUntil(
      [&] {
        std::map<int64_t, size_t> files;
        for (const auto& [id, body] : state_.bodies) files[id] += body.Files.size();
        return files[0] >= 4 && files[1] >= 4;
      },
      "both servers got every record");
  Stop();
  EXPECT_EQ(m.server(0).verdicts[0].load(), 4u);
  EXPECT_EQ(m.server(0).update_sends_failed.load(), 0u);
  EXPECT_EQ(m.server(1).verdicts[0].load(), c.accepted ? 4u : 0u);
  EXPECT_EQ(m.server(1).update_sends_failed.load() > 0, !c.accepted);
}

INSTANTIATE_TEST_SUITE_P(Answers, UpdateAnswerTest,
                         ::testing::Values(AnswerCase{200, true}, AnswerCase{204, true},
                                           AnswerCase{299, true}, AnswerCase{300, false},
                                           AnswerCase{400, false}, AnswerCase{500, false},
                                           AnswerCase{503, false}),
                         [](const ::testing::TestParamInfo<AnswerCase>& info) {
                           return "Http" + std::to_string(info.param.answer);
                         });

// A run still in progress when the stop is raised finishes, and its verdict
// reaches the server with the last send: the update worker stops only after
// every script worker has ended. The script waits until the test lets it go,
// which the test does only once a send has had time to happen (the records
// of earlier files wait in an unfilled batch, so an update worker that
// stopped early would have sent them without the late one).
TEST_F(ValidatorMainTest, AVerdictOfARunInProgressAtTheStopReachesTheServer) {
  config_.MaxRoutines = 2;
  config_.UpdateBatchSize = 1000;
  config_.UpdateMaxInterval = 0;
  config_.Servers.resize(1);
  ListFiles(0, 3);
  const std::string started = (dir_.path() / "started").string();
  const std::string release = (dir_.path() / "release").string();
  UseScript("if env.FileId == 's0-f0' then\n"
            "  io.open('" + started + "', 'w'):close()\n"
            "  local socket = require('socket')\n"
            "  while not io.open('" + release + "') do socket.sleep(0.01) end\n"
            "  update_status('late', 1)\n"
            "else\n"
            "  update_status('valid', 1)\n"
            "end\n");
  Start();
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!std::filesystem::exists(started) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(std::filesystem::exists(started));
  // The other two files are done when their records are queued; the run of
  // s0-f0 waits.
  exit_.Raise();
  {
    // A send now would be the last one of an update worker that did not wait
    // for the script workers; give it up to 2 s (well inside the stop's 5 s
    // grace) to show.
    std::unique_lock<std::mutex> lock(state_.mu);
    state_.cv.wait_for(lock, seconds(2), [this] { return !state_.bodies.empty(); });
  }
  std::ofstream(release).put('x');
  Stop();
  std::lock_guard<std::mutex> lock(state_.mu);
  const std::map<std::string, std::string> latest = LatestLocked();
  ASSERT_EQ(1u, latest.count("s0-f0"));
  EXPECT_EQ("late", latest.at("s0-f0"));
  EXPECT_EQ(3u, latest.size());
}

}  // namespace
}  // namespace service
