/*
 * Pins the exact text that ToJson produces for queries, updates, single records and responses, so
 * a change in member order, omission or escaping shows up as a string difference. Two tests also
 * send the text through FromJson: the filter test checks that writing, reading and writing again
 * gives the same text, and the escape test compares the reader with nlohmann::json. The tests
 * share no state; DefaultQuery only builds input for the first of them.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "api/records.h"

namespace api {
namespace {

// Sets one list, one string and one integer, so a query body passes through three of the four
// member types; LastSessionOnly stays false and must not appear.
ApiFilter DefaultQuery(std::string validator_id, int64_t max_results) {
  ApiFilter f;
  f.Validation.ValidatorId = std::move(validator_id);
  f.FileTransferFilter.FileStatuses = {"to_be_validated"};
  f.FileTransferFilter.MaxFileEndDate = "2024-01-02T03:04:05+01:00";
  f.FileTransferFilter.MaxResults = max_results;
  return f;
}

TEST(RecordsWriteTest, QueryBodies) {
  EXPECT_EQ(
      ToJson(DefaultQuery("host-1", 25)),
      R"({"validation":{"validator_id":"host-1"},"file_transfer_filter":{)"
      R"("file_statuses":["to_be_validated"],"max_file_end_date":"2024-01-02T03:04:05+01:00",)"
      R"("max_results":25}})");
  // An empty validator id is still written; max_results 0 is left out.
  EXPECT_EQ(
      ToJson(DefaultQuery("", 0)),
      R"({"validation":{"validator_id":""},"file_transfer_filter":{)"
      R"("file_statuses":["to_be_validated"],"max_file_end_date":"2024-01-02T03:04:05+01:00"}})");
  // With nothing set, both outer objects remain and only validator_id is written inside them.
  EXPECT_EQ(ToJson(ApiFilter{}), R"({"validation":{"validator_id":""},"file_transfer_filter":{}})");
}

// Every field gets a value, and the strings run from a to w in table order. A table entry that
// points to the wrong field therefore changes the expected text, even where both fields have the
// same type.
TEST(RecordsWriteTest, FilterMembersInTableOrder) {
  ApiFilter f;
  FileTransferFilter& t = f.FileTransferFilter;
  t.SessionUuids = {"a", "b"};
  t.SessionStatuses = {"c"};
  t.ServerAddresses = {"d"};
  t.ClientAddresses = {"e"};
  t.Cookies = {"f"};
  t.CookieFilter = "g";
  t.TransferIds = {"h"};
  t.Direction = "i";
  t.MinSessionStartDate = "j";
  t.MaxSessionStartDate = "k";
  t.MinSessionEndDate = "l";
  t.MaxSessionEndDate = "m";
  t.PrivateKeys = {"n"};
  t.LastSessionOnly = true;
  t.Users = {"o"};
  t.LocalIds = 7;
  t.FileStatuses = {"p"};
  t.Filepaths = {"q"};
  t.FilesnameFilter = "r";
  t.MinFileStartDate = "s";
  t.MaxFileStartDate = "t";
  t.MinFileEndDate = "u";
  t.MaxFileEndDate = "v";
  t.MaxResults = 8;
  t.IterationToken = "w";
  EXPECT_EQ(ToJson(f),
            R"({"validation":{"validator_id":""},"file_transfer_filter":{)"
            R"("session_uuids":["a","b"],"session_statuses":["c"],"server_addresses":["d"],)"
            R"("client_addresses":["e"],"cookies":["f"],"cookie_filter":"g","transfer_ids":["h"],)"
            R"("direction":"i","min_session_start_date":"j","max_session_start_date":"k",)"
            R"("min_session_end_date":"l","max_session_end_date":"m","private_keys":["n"],)"
            R"("last_session_only":true,"users":["o"],"local_ids":7,"file_statuses":["p"],)"
            R"("filepaths":["q"],"filename_filter":"r","min_file_start_date":"s",)"
            R"("max_file_start_date":"t","min_file_end_date":"u","max_file_end_date":"v",)"
            R"("max_results":8,"iteration_token":"w"}})");
  // FileTransferFilter has no operator==, so the round trip is compared as text. That is enough
  // here because every member is set and therefore written.
  ApiFilter back;
  ASSERT_TRUE(FromJson(ToJson(f), &back).ok());
  EXPECT_EQ(ToJson(back), ToJson(f));
}

TEST(RecordsWriteTest, UpdateBodies) {
  FileTransferStatistic progress;
  progress.FileId = "f1";
  progress.SessionUuid = "s1";
  // A nonzero server id that must not turn up in any of the bodies below.
  progress.ServerId = 3;
  progress.Status = "validating";
  EXPECT_EQ(ToJson(FileTransferStatistics{"v1", {progress}}),
            R"({"validator_id":"v1","files":[{"bytes_processed":0,"file_id":"f1",)"
            R"("session_uuid":"s1","status":"validating"}]})");

  // A copy of the first record, so the second one differs only in the fields set here. Both keep
  // the same file id: the writer neither merges nor rejects duplicates.
  FileTransferStatistic failed = progress;
  failed.Status = "error";
  failed.BytesProcessed = 1048576;
  failed.ErrorCode = 53;
  failed.ErrorDescription = "VALIDATION FAILED: ";
  EXPECT_EQ(ToJson(FileTransferStatistics{"", {progress, failed}}),
            R"({"validator_id":"","files":[{"bytes_processed":0,"file_id":"f1",)"
            R"("session_uuid":"s1","status":"validating"},{"bytes_processed":1048576,)"
            R"("error_code":53,"file_id":"f1","session_uuid":"s1","status":"error",)"
            R"("error_description":"VALIDATION FAILED: "}]})");

  EXPECT_EQ(ToJson(FileTransferStatistics{}), R"({"validator_id":"","files":[]})");
}

TEST(RecordsWriteTest, RecordMembersAndOmission) {
  // Aggregate initialization fills the fields in declaration order, and each number equals its
  // field's position, for example 12 for Size and 16 for ServerId. Inserting or moving a field in
  // the struct shifts these values and must be followed here.
  FileTransferStatistic f{1,    2,      3,  4,  5,    6,      "id", 8,       true,
                          "/p", "uuid", 12, 13, "st", "desc", 16,   "server"};
  // ServerId and ServerName never appear.
  EXPECT_EQ(ToJson(f),
            R"({"bytes_contiguous":1,"bytes_lost":2,"bytes_written":3,"bytes_processed":4,)"
            R"("elapsed":5,"error_code":6,"file_id":"id","local_id":8,"new_file":true,)"
            R"("path":"/p","session_uuid":"uuid","size":12,"start_offset":13,"status":"st",)"
            R"("error_description":"desc"})");
  // Zero counters, empty strings and false are left out; bytes_processed stays.
  FileTransferStatistic zero;
  // Both are set to non-empty values, so their absence comes from the member table and not from
  // the omission rule.
  zero.ServerId = 9;
  zero.ServerName = "server";
  EXPECT_EQ(ToJson(zero), R"({"bytes_processed":0})");
  FileTransferStatistic negative;
  // The smallest int64_t has no positive counterpart, so a writer that negated the value first
  // would overflow. Negative numbers are not empty: omission applies to zero alone.
  negative.Size = INT64_MIN;
  negative.BytesProcessed = -1;
  EXPECT_EQ(ToJson(negative), R"({"bytes_processed":-1,"size":-9223372036854775808})");
}

// The result members are not subject to omission, unlike those of a record, so an empty response
// still shows zero counts, an empty token and an empty list.
TEST(RecordsWriteTest, ResponseAlwaysWritesItsMembers) {
  EXPECT_EQ(ToJson(ApiResponse{}),
            R"({"file_transfer_statistics_result":{"iteration_token":"",)"
            R"("remaining_result_count":0,"result_count":0,"file_transfer_statistics":[]}})");
  ApiResponse r;
  r.FileTransferStatisticsResult.ResultCount = 2;
  // Adds two default records. ResultCount is set by hand above because the writer copies it as it
  // is and does not derive it from the list.
  r.FileTransferStatisticsResult.FileTransferStatistics.resize(2);
  r.FileTransferStatisticsResult.FileTransferStatistics[1].Size = 5;
  EXPECT_EQ(ToJson(r), R"({"file_transfer_statistics_result":{"iteration_token":"",)"
                       R"("remaining_result_count":0,"result_count":2,"file_transfer_statistics":)"
                       R"([{"bytes_processed":0},{"bytes_processed":0,"size":5}]}})");
}

TEST(RecordsWriteTest, StringEscapes) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;  // the JSON string, quotes included
  };
  const Case cases[] = {
      {"plain", "abc /x.txt", R"("abc /x.txt")"},
      {"html", "<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"backslash", "C:\\dir\\", R"("C:\\dir\\")"},
      {"controls", std::string("\n\r\t\x01\x1f\b\f", 7) + std::string(1, '\0'),
       R"("\n\r\t\u0001\u001f\u0008\u000c\u0000")"},
      {"delete kept", "\x7f", "\"\x7f\""},
      {"utf8 kept", "h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "\"h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"line separators",
       "a\xE2\x80\xA8"
       "b\xE2\x80\xA9",
       R"("a\u2028b\u2029")"},
      {"stray continuation", "a\x80z", R"("a\ufffdz")"},
      {"invalid lead bytes", "\xC0\x80\xFF", R"("\ufffd\ufffd\ufffd")"},
      {"overlong 3 byte", "\xE0\x80\xAF", R"("\ufffd\ufffd\ufffd")"},
      {"surrogate", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"cut at the end", "ok\xE2\x82", R"("ok\ufffd\ufffd")"},
      {"cut before ascii", "\xF0\x9F\x98<", R"("\ufffd\ufffd\ufffd\u003c")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileTransferStatistic f;
    f.Path = c.in;
    const std::string got = ToJson(f);
    // bytes_processed is written even at zero, so it stands before the path in every case.
    EXPECT_EQ(got, R"({"bytes_processed":0,"path":)" + c.want + "}");
    // Whatever the input bytes, the output is valid JSON (nlohmann checks UTF-8).
    EXPECT_TRUE(nlohmann::json::accept(got));
    // Reading it back gives what an independent reader sees.
    FileTransferStatistics back;
    // The readers take whole documents, not a single record, so the text is wrapped in a files
    // list. The missing validator_id just stays empty.
    ASSERT_TRUE(FromJson(R"({"files":[)" + got + "]}", &back).ok());
    // Must stop the test on failure, since the next line indexes the list.
    ASSERT_EQ(back.Files.size(), 1u);
    // The comparison is not with c.in, because invalid bytes do not survive writing: "a", 0x80,
    // "z" comes back with U+FFFD in the middle.
    EXPECT_EQ(back.Files[0].Path, nlohmann::json::parse(got)["path"].get<std::string>());
  }
}

}  // namespace
}  // namespace api
