#include "sim_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sim {
namespace {

// A store on a clock that the test moves by hand, holding files "a", "b", ...
// whose end dates are given in Unix seconds.
class StoreTest : public ::testing::Test {
 protected:
  void Make(std::vector<int64_t> end_dates, StoreOptions options = {}) {
    store_ = std::make_unique<FileStore>(options, [this] { return now_ms_; });
    std::vector<NewFile> files;
    for (size_t i = 0; i < end_dates.size(); ++i) {
      NewFile f;
      f.record.FileId = std::string(1, static_cast<char>('a' + i));
      f.record.SessionUuid = "s";
      f.end_date = end_dates[i];
      files.push_back(f);
    }
    ASSERT_TRUE(store_->Add(files).ok());
  }

  // The ids listed by one query, joined: "ab".
  std::string List(int64_t max_results = 0, std::optional<int64_t> max_end = std::nullopt,
                   const std::string& validator = "v1") {
    Query q;
    q.validator_id = validator;
    q.max_results = max_results;
    q.max_end_date = max_end;
    last_ = store_->List(q);
    std::string ids;
    for (const auto& f : last_.FileTransferStatisticsResult.FileTransferStatistics) {
      ids += f.FileId;
    }
    return ids;
  }

  UpdateOutcome Update(const std::string& id, const std::string& status,
                       const std::string& validator = "v1") {
    api::FileTransferStatistics body;
    body.ValidatorId = validator;
    api::FileTransferStatistic f;
    f.FileId = id;
    f.Status = status;
    f.BytesProcessed = 7;
    body.Files.push_back(f);
    return store_->Update(body);
  }

  int64_t now_ms_ = 1'000'000;
  std::unique_ptr<FileStore> store_;
  api::ApiResponse last_;
};

TEST_F(StoreTest, ListsInEndDateOrderAndLeasesUntilTheLeaseEnds) {
  Make({30, 10, 20, 10, 40}, StoreOptions{5000, 1000});
  EXPECT_EQ(List(2), "bd");  // equal end dates keep the order of adding
  EXPECT_EQ(last_.FileTransferStatisticsResult.ResultCount, 2);
  EXPECT_EQ(last_.FileTransferStatisticsResult.RemainingResultCount, 3);
  EXPECT_EQ(List(2, std::nullopt, "v2"), "ca");
  EXPECT_EQ(List(2), "e");
  EXPECT_EQ(last_.FileTransferStatisticsResult.RemainingResultCount, 0);
  EXPECT_EQ(List(2), "");

  now_ms_ += 4999;
  EXPECT_EQ(List(), "");
  now_ms_ += 1;
  EXPECT_EQ(List(), "bdcae");
  auto state = store_->StateJson(false);
  EXPECT_EQ(state["files_listed"], 10);
  EXPECT_EQ(state["files_relisted"], 5);
  EXPECT_EQ(state["lease_expiries"], 5);
}

TEST_F(StoreTest, MaxFileEndDateIsInclusiveAndBoundsTheRemainingCount) {
  Make({100, 200, 300, 200});
  EXPECT_EQ(List(1, 200), "a");
  EXPECT_EQ(last_.FileTransferStatisticsResult.RemainingResultCount, 2);
  EXPECT_EQ(List(0, 99), "");
  EXPECT_EQ(List(0, 200), "bd");
  EXPECT_EQ(last_.FileTransferStatisticsResult.RemainingResultCount, 0);
  EXPECT_EQ(List(0), "c");
}

TEST_F(StoreTest, PageLimitCapsEveryQuery) {
  Make({1, 2, 3, 4}, StoreOptions{60000, 3});
  EXPECT_EQ(List(0), "abc");
  EXPECT_EQ(List(10), "d");
}

TEST_F(StoreTest, WithoutLeasesEveryQueryListsTheSameFiles) {
  Make({1, 2, 3}, StoreOptions{0, 1000});
  EXPECT_EQ(List(2), "ab");
  EXPECT_EQ(last_.FileTransferStatisticsResult.RemainingResultCount, 1);
  EXPECT_EQ(List(2), "ab");
  Update("a", "valid");
  EXPECT_EQ(List(2), "bc");
  Update("b", "validating");  // no lease to take
  EXPECT_EQ(List(2), "bc");
}

TEST_F(StoreTest, OnlyQueriesForToBeValidatedListFiles) {
  Make({1, 2});
  Query q;
  q.statuses = {"valid", "error"};
  EXPECT_TRUE(store_->List(q).FileTransferStatisticsResult.FileTransferStatistics.empty());
  q.statuses = {"valid", "to_be_validated"};
  EXPECT_EQ(store_->List(q).FileTransferStatisticsResult.FileTransferStatistics.size(), 2u);
}

// What each update status does to a file that was listed (and so leased for
// 1000 ms at t=0) when the update comes at t=600: whether a query lists the
// file at t=600, t=1000 (first lease over) and t=1600 (a lease renewed at 600
// over), as "a" when it does and "-" when it does not.
TEST_F(StoreTest, UpdateStatusRules) {
  struct Case {
    std::string status;
    std::string want_status;
    std::string listed;
  };
  const Case cases[] = {
      {"valid", "valid", "---"},
      {"error", "error", "---"},
      {"", "", "---"},
      {"VALIDATING", "VALIDATING", "---"},
      // Progress: the lease is renewed from the time of the report.
      {"validating", "to_be_validated", "--a"},
      // Reported back unchanged: the lease stands; listing leases it again.
      {"to_be_validated", "to_be_validated", "-a-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("status \"" + c.status + "\"");
    now_ms_ = 1'000'000;
    Make({1}, StoreOptions{1000, 1000});
    ASSERT_EQ(List(), "a");
    now_ms_ += 600;
    EXPECT_EQ(Update("a", c.status, "v2").applied, 1);
    std::string listed;
    for (int64_t step : {0, 400, 600}) {
      now_ms_ += step;
      std::string ids = List();
      listed += ids.empty() ? "-" : ids;
    }
    EXPECT_EQ(listed, c.listed);
    auto state = store_->StateJson(true);
    EXPECT_EQ(state["files"][0]["status"], c.want_status);
    ASSERT_EQ(state["files"][0]["history"].size(), 1u);
    EXPECT_EQ(state["files"][0]["history"][0]["status"], c.status);
    EXPECT_EQ(state["files"][0]["history"][0]["validator_id"], "v2");
    EXPECT_EQ(state["files"][0]["history"][0]["bytes_processed"], 7);
    EXPECT_EQ(state["pending"], c.want_status == "to_be_validated" ? 1 : 0);
  }
}

TEST_F(StoreTest, AFinishedFileSetBackToToBeValidatedIsListedAgain) {
  Make({1, 2});
  EXPECT_EQ(List(), "ab");
  Update("a", "valid");
  EXPECT_EQ(store_->Pending(), 1);
  Update("a", "to_be_validated");
  EXPECT_EQ(store_->Pending(), 2);
  EXPECT_EQ(List(), "a");
  auto state = store_->StateJson(false);
  EXPECT_EQ(state["counts"]["to_be_validated"], 2);
  EXPECT_FALSE(state["counts"].contains("valid"));
}

TEST_F(StoreTest, UnknownFilesAreCountedNotAdded) {
  Make({1});
  api::FileTransferStatistics body;
  body.Files.resize(3);
  body.Files[0].FileId = "a";
  body.Files[0].Status = "valid";
  body.Files[1].FileId = "zz";
  body.Files[1].Status = "valid";
  UpdateOutcome out = store_->Update(body);  // Files[2] has no file_id
  EXPECT_EQ(out.applied, 1);
  EXPECT_EQ(out.unknown, 2);
  EXPECT_EQ(store_->Total(), 1);
  EXPECT_EQ(store_->Pending(), 0);
  EXPECT_EQ(store_->StateJson(false)["update_records_unknown"], 2);
}

TEST_F(StoreTest, AddNamesFilesAndRefusesTakenIds) {
  Make({1});
  std::vector<NewFile> files(2);
  files[0].end_date = 5;  // after "a"
  files[1].record.Status = "valid";
  auto added = store_->Add(files);
  ASSERT_TRUE(added.ok());
  ASSERT_EQ(added->size(), 2u);
  EXPECT_EQ(added.value()[0], "file-000001");
  EXPECT_EQ(added.value()[1], "file-000002");
  EXPECT_EQ(store_->ReserveSequence(5), 3);
  EXPECT_EQ(store_->ReserveSequence(1), 8);
  EXPECT_EQ(List(), "afile-000001");

  std::vector<NewFile> clash(2);
  clash[0].record.FileId = "new";
  clash[1].record.FileId = "a";
  EXPECT_FALSE(store_->Add(clash).ok());
  std::vector<NewFile> twice(2);
  twice[0].record.FileId = twice[1].record.FileId = "twice";
  EXPECT_FALSE(store_->Add(twice).ok());
  EXPECT_EQ(store_->Total(), 3);
  auto state = store_->StateJson(false);
  EXPECT_EQ(state["counts"]["valid"], 1);
  EXPECT_EQ(state["counts"]["to_be_validated"], 2);
}

TEST_F(StoreTest, ListedRecordsCarryTheHeldFields) {
  store_ = std::make_unique<FileStore>(StoreOptions{}, [this] { return now_ms_; });
  NewFile f;
  f.record.FileId = "x";
  f.record.Path = "/data/x";
  f.record.Size = 12;
  f.record.SessionUuid = "s-1";
  f.record.NewFile = true;
  ASSERT_TRUE(store_->Add({f}).ok());
  EXPECT_EQ(List(), "x");
  const auto& got = last_.FileTransferStatisticsResult.FileTransferStatistics[0];
  EXPECT_EQ(got.Path, "/data/x");
  EXPECT_EQ(got.Size, 12);
  EXPECT_EQ(got.SessionUuid, "s-1");
  EXPECT_TRUE(got.NewFile);
  EXPECT_EQ(got.Status, "to_be_validated");
  auto state = store_->StateJson(true);
  EXPECT_EQ(state["files"][0]["lease"]["validator_id"], "v1");
  EXPECT_EQ(state["files"][0]["listed"], 1);
}

// A restarted simulator goes on where the stopped one left off: statuses,
// leases (still running on the same clock), histories and whole records.
TEST_F(StoreTest, ARestoredSnapshotKeepsStatusesLeasesAndHistories) {
  Make({10, 20, 30}, StoreOptions{1000, 1000});
  EXPECT_EQ(List(1), "a");  // a leased to v1 until now + 1 s
  EXPECT_EQ(Update("b", "valid").applied, 1);
  auto snapshot = store_->Snapshot();

  store_.reset(new FileStore(StoreOptions{1000, 1000}, [this] { return now_ms_; }));
  ASSERT_TRUE(store_->Restore(snapshot).ok());
  EXPECT_EQ(store_->Total(), 3);
  EXPECT_EQ(store_->Pending(), 2);
  EXPECT_EQ(List(), "c");  // a is still leased, b is final
  now_ms_ += 1000;  // a's restored lease and c's new one both end
  EXPECT_EQ(List(), "ac");
  auto state = store_->StateJson(true);
  EXPECT_EQ(state["files"][1]["history"][0]["status"], "valid");
  EXPECT_EQ(state["files"][0]["listed"], 2);

  // New files get names that the restored ones do not have.
  NewFile f;
  f.end_date = 40;
  auto added = store_->Add({f});
  ASSERT_TRUE(added.ok());
  EXPECT_EQ(store_->Snapshot()["next_sequence"], snapshot["next_sequence"].get<int64_t>() + 1);
}

TEST_F(StoreTest, RestoreRefusesWhatIsNotASnapshotAndKeepsTheFiles) {
  Make({10});
  for (const char* text : {R"({})", R"({"next_sequence":1,"files":[{"record":{}}]})",
                           R"({"next_sequence":1,"files":[1]})"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(store_->Restore(nlohmann::json::parse(text)).ok());
    EXPECT_EQ(store_->Total(), 1);
  }
  auto twice = store_->Snapshot();
  twice["files"].push_back(twice["files"][0]);
  EXPECT_FALSE(store_->Restore(twice).ok());
  EXPECT_EQ(store_->Total(), 1);
}

}  // namespace
}  // namespace sim
