/*
 * Checks the JSON readers from the outside, through FromJson on literal documents. Most cases wrap
 * a few members with OneFile, decode them and compare the resulting records; the failure cases
 * also check that the output was reset. The round trip feeds the writer's output back to the
 * reader, so it depends on both sides. Tables of cases use SCOPED_TRACE to name the failing entry.
 */
#include <gtest/gtest.h>

#include <string>

#include "api/records.h"

namespace api {
namespace {

// A response decoded from `text`; the test fails when decoding fails.
ApiResponse Decode(const std::string& text) {
  // The check below is EXPECT because ASSERT needs a function returning void. After a failed
  // decode the caller goes on with an empty response, which is why tests check the list size with
  // ASSERT before they index it.
  ApiResponse r;
  util::Status s = FromJson(text, &r);
  EXPECT_TRUE(s.ok()) << s.message();
  return r;
}

std::vector<FileTransferStatistic> Files(const std::string& text) {
  return Decode(text).FileTransferStatisticsResult.FileTransferStatistics;
}

// Takes the inside of one file object, without braces, and closes the object, the list, the result
// and the document after it.
std::string OneFile(const std::string& members) {
  return R"({"file_transfer_statistics_result":{"result_count":1,"file_transfer_statistics":[{)" +
         members + "}]}}";
}

// Gives each of the fifteen table members a value of its own, so two swapped fields would show up
// in the comparison.
TEST(RecordsReadTest, ListedFile) {
  const std::string text = R"({
    "file_transfer_statistics_result": {
      "iteration_token": "tok", "remaining_result_count": 4, "result_count": 2,
      "file_transfer_statistics": [
        {"bytes_contiguous": 1, "bytes_lost": 2, "bytes_written": 3, "bytes_processed": 4,
         "elapsed": 5, "error_code": 6, "file_id": "id", "local_id": 8, "new_file": true,
         "path": "/in/a b.txt", "session_uuid": "uuid", "size": 12, "start_offset": 13,
         "status": "to_be_validated", "error_description": "d"},
        {"file_id": "second", "size": -9223372036854775808, "elapsed": 9223372036854775807}
      ]
    }
  })";
  const ApiResponse r = Decode(text);
  const FileTransferStatisticsResult& res = r.FileTransferStatisticsResult;
  EXPECT_EQ(res.IterationToken, "tok");
  EXPECT_EQ(res.RemainingResultCount, 4);
  EXPECT_EQ(res.ResultCount, 2);
  ASSERT_EQ(res.FileTransferStatistics.size(), 2u);
  // The last two values are ServerId and ServerName, which have no JSON member and so stay 0 and
  // empty.
  const FileTransferStatistic want{
      1,   2, 3, 4, 5, 6, "id", 8, true, "/in/a b.txt", "uuid", 12, 13, "to_be_validated",
      "d", 0, ""};
  EXPECT_EQ(res.FileTransferStatistics[0], want);
  EXPECT_EQ(res.FileTransferStatistics[1].FileId, "second");
  // The ends of the int64 range must come through exactly; a detour through double would round
  // INT64_MAX.
  EXPECT_EQ(res.FileTransferStatistics[1].Size, INT64_MIN);
  EXPECT_EQ(res.FileTransferStatistics[1].Elapsed, INT64_MAX);
}

TEST(RecordsReadTest, EmptyAndNullDocuments) {
  // The null cases stop at different depths: the document, the result, and the members inside it.
  // " {} " also covers blanks around the document.
  const char* empty_cases[] = {
      "null",
      " {} ",
      R"({"file_transfer_statistics_result":null})",
      R"({"file_transfer_statistics_result":{}})",
      R"({"file_transfer_statistics_result":{"file_transfer_statistics":null,"result_count":null,
          "iteration_token":null}})",
      R"({"file_transfer_statistics_result":{"file_transfer_statistics":[]}})",
  };
  for (const char* text : empty_cases) {
    SCOPED_TRACE(text);
    const ApiResponse r = Decode(text);
    EXPECT_EQ(r.FileTransferStatisticsResult.ResultCount, 0);
    EXPECT_EQ(r.FileTransferStatisticsResult.IterationToken, "");
    EXPECT_TRUE(r.FileTransferStatisticsResult.FileTransferStatistics.empty());
  }
  // null members and null elements give zero values.
  const auto files =
      Files(R"({"file_transfer_statistics_result":{"file_transfer_statistics":[null,)"
            R"({"size":null,"path":null,"new_file":null,"file_id":"x"}]}})");
  ASSERT_EQ(files.size(), 2u);
  // The null element is kept as a default record and not dropped, so the list still has two
  // entries.
  EXPECT_EQ(files[0], FileTransferStatistic{});
  FileTransferStatistic want;
  want.FileId = "x";
  EXPECT_EQ(files[1], want);
}

TEST(RecordsReadTest, NamesIgnoreCaseAndUnknownMembersAreSkipped) {
  // The unknown members hold nested lists, an exponent and an escaped quote, all of which the skip
  // must step over to reach what follows. "file-id" and "fileid" differ from file_id at the
  // underscore, so they must not overwrite "a".
  const auto files =
      Files(OneFile(R"("FILE_ID":"a","Path":"/p","SeSsIoN_UuId":"u","NEW_FILE":true,)"
                    // U+017F (long s) and U+212A (Kelvin sign) fold to s and k.
                    "\"\xC5\xBFize\":7,"
                    R"("unknown":{"deep":[1,2.5e3,{"x":[true,false,null]},"s\"q"]},"another":-0.5,)"
                    R"("file-id":"not a member","fileid":"nor this")"));
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].FileId, "a");
  EXPECT_EQ(files[0].Path, "/p");
  EXPECT_EQ(files[0].SessionUuid, "u");
  EXPECT_TRUE(files[0].NewFile);
  EXPECT_EQ(files[0].Size, 7);

  // The same matching applies to the filter reader; here the Kelvin sign stands for the k of
  // cookie_filter.
  ApiFilter filter;
  ASSERT_TRUE(FromJson("{\"Validation\":{\"VALIDATOR_ID\":\"v\"},\"file_transfer_filter\":"
                       "{\"coo\xE2\x84\xAAie_filter\":\"c\"}}",
                       &filter)
                  .ok());
  EXPECT_EQ(filter.Validation.ValidatorId, "v");
  EXPECT_EQ(filter.FileTransferFilter.CookieFilter, "c");
}

// No spelling of these names is in the member table, so they are skipped as unknown while file_id
// beside them is still read.
TEST(RecordsReadTest, ServerFieldsAreNeverRead) {
  const auto files = Files(OneFile(
      R"("server_id":5,"ServerId":6,"serverid":7,"server_name":"x","ServerName":"y","file_id":"f")"));
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].ServerId, 0);
  EXPECT_EQ(files[0].ServerName, "");
  EXPECT_EQ(files[0].FileId, "f");
}

TEST(RecordsReadTest, WrongTypesFailTheWholeDocument) {
  struct Case {
    const char* name;
    std::string text;
    const char* want_error;  // a part of the error text
  };
  // The number cases split in two. "number for text" and "number for bool" fail on the JSON kind,
  // while 12.5, 1.0 and 1e3 have the right kind and fail as non-integers, even where the value is
  // whole. The two int64 cases are one step outside the range at either end.
  const Case cases[] = {
      {"text for an integer", OneFile(R"("size":"12")"), R"(string into member "size")"},
      {"fraction", OneFile(R"("size":12.5)"), "number 12.5"},
      {"whole fraction", OneFile(R"("bytes_processed":1.0)"), "number 1.0"},
      {"exponent", OneFile(R"("elapsed":1e3)"), "number 1e3"},
      {"above int64", OneFile(R"("size":9223372036854775808)"), "int64"},
      {"below int64", OneFile(R"("size":-9223372036854775809)"), "int64"},
      {"number for text", OneFile(R"("file_id":5)"), R"(number into member "file_id")"},
      {"number for bool", OneFile(R"("new_file":1)"), "of type bool"},
      {"text for bool", OneFile(R"("new_file":"true")"), "of type bool"},
      {"object for text", OneFile(R"("path":{})"), "object"},
      {"element not an object",
       R"({"file_transfer_statistics_result":{"file_transfer_statistics":[1]}})",
       "FileTransferStatistic"},
      {"list is an object",
       R"({"file_transfer_statistics_result":{"file_transfer_statistics":{}}})",
       "[]FileTransferStatistic"},
      {"result is a list", R"({"file_transfer_statistics_result":[]})", "array"},
      {"result_count text", R"({"file_transfer_statistics_result":{"result_count":"1"}})",
       "result_count"},
      {"document is a list", "[]", "into value of type ApiResponse"},
      {"document is text", R"("x")", "string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ApiResponse r;
    // Filled beforehand so that the checks after the call prove the reader resets the output, and
    // not just that it left an empty one alone.
    r.FileTransferStatisticsResult.ResultCount = 99;
    r.FileTransferStatisticsResult.FileTransferStatistics.resize(3);
    const util::Status s = FromJson(c.text, &r);
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.message().find(c.want_error), std::string::npos) << s.message();
    // Nothing of a failed document is kept.
    EXPECT_EQ(r.FileTransferStatisticsResult.ResultCount, 0);
    EXPECT_TRUE(r.FileTransferStatisticsResult.FileTransferStatistics.empty());
  }
  // A good first file does not survive a bad second one.
  ApiResponse r;
  EXPECT_FALSE(FromJson(R"({"file_transfer_statistics_result":{"result_count":2,)"
                        R"("file_transfer_statistics":[{"file_id":"ok"},{"size":"12"}]}})",
                        &r)
                   .ok());
  // The record "ok" had already been read when "12" failed, but only into the reader's own value,
  // which is dropped.
  EXPECT_TRUE(r.FileTransferStatisticsResult.FileTransferStatistics.empty());

  // The other two document types go through the same type checks: a scalar, a field in a file, a
  // list given as text, a list element and a nested object.
  FileTransferStatistics body;
  EXPECT_FALSE(FromJson(R"({"validator_id":1,"files":[]})", &body).ok());
  EXPECT_FALSE(FromJson(R"({"files":[{"status":true}]})", &body).ok());
  ApiFilter filter;
  EXPECT_FALSE(FromJson(R"({"file_transfer_filter":{"file_statuses":"x"}})", &filter).ok());
  EXPECT_FALSE(FromJson(R"({"file_transfer_filter":{"file_statuses":[1]}})", &filter).ok());
  EXPECT_FALSE(FromJson(R"({"validation":"v"})", &filter).ok());
}

// The member "a" is unknown, so most of these show that a skipped value must still be well-formed
// JSON. "{} {}" and "{}x" are good documents with something after them, and the last case starts
// with a UTF-8 byte order mark, which is refused.
TEST(RecordsReadTest, SyntaxErrors) {
  // The brackets are never closed, so the input is also incomplete; the "max depth" check below
  // proves that the depth limit stops the reader first.
  const std::string deep(200000, '[');
  const char* cases[] = {
      "",
      "   ",
      "{",
      R"({"file_transfer_statistics_result":)",
      R"({"a":1,})",
      R"({"a" 1})",
      R"({a:1})",
      R"({"a":[1,]})",
      R"({"a":01})",
      R"({"a":-})",
      R"({"a":1.})",
      R"({"a":1e})",
      R"({"a":+1})",
      R"({"a":tru})",
      R"({"a":nul})",
      R"({"a":"unterminated})",
      "{\"a\":\"raw\nnewline\"}",
      R"({"a":"\x"})",
      R"({"a":"\u12"})",
      "{} {}",
      "{}x",
      "\xEF\xBB\xBF{}",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    ApiResponse r;
    const util::Status s = FromJson(text, &r);
    EXPECT_FALSE(s.ok());
    EXPECT_FALSE(s.message().empty());
  }
  // Deep nesting in a skipped member is refused without exhausting the stack.
  ApiResponse r;
  const util::Status s = FromJson(R"({"unknown":)" + deep, &r);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.message().find("max depth"), std::string::npos) << s.message();
  // Nesting within the limit is fine.
  const std::string nested = std::string(500, '[') + std::string(500, ']');
  EXPECT_TRUE(FromJson(R"({"unknown":)" + nested + "}", &r).ok());
}

TEST(RecordsReadTest, StringDecoding) {
  struct Case {
    const char* name;
    std::string json;  // the JSON string value, quotes included
    std::string want;
  };
  // Each surrogate without a partner becomes one U+FFFD and the text after it is kept. Bad raw
  // bytes are replaced one for one: FF and C3 give one mark each, and ED A0 80, an encoded
  // surrogate, gives three. Some expected strings are split because b and A are hex digits and
  // would otherwise be taken into the \xBD before them. The NUL case passes a length, since the
  // string would end at the NUL without it.
  const Case cases[] = {
      {"simple escapes", R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {"unicode escapes", R"("\u003c\u00e9\u20AC")", "<\xC3\xA9\xE2\x82\xAC"},
      {"surrogate pair", R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {"lone high surrogate", R"("a\ud83db")",
       "a\xEF\xBF\xBD"
       "b"},
      {"lone low surrogate", R"("\ude00")", "\xEF\xBF\xBD"},
      {"high then non-low", R"("\ud83d\u0041")",
       "\xEF\xBF\xBD"
       "A"},
      {"raw utf8", "\"h\xC3\xA9\xF0\x9F\x98\x80\"", "h\xC3\xA9\xF0\x9F\x98\x80"},
      {"invalid bytes", "\"a\xFF\xC3z\xED\xA0\x80\"",
       "a\xEF\xBF\xBD\xEF\xBF\xBDz\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"nul escape", R"("a\u0000b")", std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto files = Files(OneFile(R"("path":)" + c.json));
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].Path, c.want);
  }
}

TEST(RecordsReadTest, UpdateBodyRoundTrip) {
  FileTransferStatistics body;
  body.ValidatorId = "v<1>";
  // ServerId and ServerName are left at their defaults because they are not written; other values
  // would be lost and the comparison would fail. The <, & and newline make the strings pass
  // through escaping and back.
  FileTransferStatistic f{
      1, 2, 3, 0, 5, 53, "id&", 8, true, "/p\n", "uuid", 12, 13, "error", "VALIDATION FAILED: x",
      0, ""};
  // The default record is written with bytes_processed alone, so reading it back shows that
  // omitted members return to their defaults.
  body.Files = {f, FileTransferStatistic{}};
  FileTransferStatistics back;
  ASSERT_TRUE(FromJson(ToJson(body), &back).ok());
  EXPECT_EQ(back.ValidatorId, body.ValidatorId);
  EXPECT_EQ(back.Files, body.Files);
}

TEST(RecordsReadTest, FileListLimit) {
  const std::string three = R"({"file_transfer_statistics_result":{"result_count":3,)"
                            R"("file_transfer_statistics":[{"file_id":"a"},{},{}]}})";
  struct Case {
    const char* name;
    std::string json;
    size_t max_files;
    bool want_ok;
    bool want_too_many;
  };
  // "no list" passes with a limit of 0 because result_count is not compared with the limit, only
  // the records in the list are. "other error" fails without the flag, so a failure alone does not
  // mean too many files.
  const Case cases[] = {
      {"at the limit", three, 3, true, false},
      {"over the limit", three, 2, false, true},
      {"no list", R"({"file_transfer_statistics_result":{"result_count":9}})", 0, true, false},
      {"other error", R"({"file_transfer_statistics_result":{"result_count":"x"}})", 1, false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ApiResponse r;
    // Starts as the opposite of the expected value, so the test fails if the call leaves the flag
    // unwritten.
    bool too_many = !c.want_too_many;
    const util::Status s = FromJson(c.json, &r, c.max_files, &too_many);
    EXPECT_EQ(s.ok(), c.want_ok) << s.message();
    EXPECT_EQ(too_many, c.want_too_many);
    if (c.want_too_many) {
      // The number in the message is the limit, 2, and not the three records of the document. The
      // two records read before the limit are not handed out.
      EXPECT_EQ(s.message(), "file_transfer_statistics: more than 2 files");
      EXPECT_TRUE(r.FileTransferStatisticsResult.FileTransferStatistics.empty());
    }
  }
}

}  // namespace
}  // namespace api
