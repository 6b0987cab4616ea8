// The records exchanged with a transfer server's REST API, and their JSON.
//
// Writing: members in declaration order; members marked "omitted when empty"
// are left out when zero, empty or false; bytes_processed is always written;
// "<", ">" and "&" become \u003c, \u003e, \u0026; ServerId and ServerName are
// never written. Invalid UTF-8 in strings is written as U+FFFD.
// Reading: member names match ignoring case; unknown members are ignored; null
// or a missing member leaves the field at zero; a wrong JSON type or a
// fractional integer fails the whole document.
// Thread-safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/status.h"

namespace api {

struct FileTransferStatistic {
  int64_t BytesContiguous = 0;   // bytes_contiguous, omitted when empty
  int64_t ByteLost = 0;          // bytes_lost, omitted when empty
  int64_t BytesWritten = 0;      // bytes_written, omitted when empty
  int64_t BytesProcessed = 0;    // bytes_processed, always written
  int64_t Elapsed = 0;           // elapsed
  int64_t ErrorCode = 0;         // error_code
  std::string FileId;            // file_id
  int64_t LocalId = 0;           // local_id
  bool NewFile = false;          // new_file
  std::string Path;              // path
  std::string SessionUuid;       // session_uuid
  int64_t Size = 0;              // size
  int64_t StartOffset = 0;       // start_offset
  std::string Status;            // status
  std::string ErrorDescription;  // error_description
  int64_t ServerId = 0;          // never written
  std::string ServerName;        // never written

  bool operator==(const FileTransferStatistic&) const = default;
};

struct FileTransferStatisticsResult {
  std::string IterationToken;                                 // iteration_token
  int64_t RemainingResultCount = 0;                           // remaining_result_count
  int64_t ResultCount = 0;                                    // result_count
  std::vector<FileTransferStatistic> FileTransferStatistics;  // file_transfer_statistics
};

struct ApiResponse {
  ::api::FileTransferStatisticsResult
      FileTransferStatisticsResult;  // file_transfer_statistics_result
};

struct Validation {
  std::string ValidatorId;  // validator_id, always written
};

// Every member omitted when empty.
struct FileTransferFilter {
  std::vector<std::string> SessionUuids;
  std::vector<std::string> SessionStatuses;
  std::vector<std::string> ServerAddresses;
  std::vector<std::string> ClientAddresses;
  std::vector<std::string> Cookies;
  std::string CookieFilter;
  std::vector<std::string> TransferIds;
  std::string Direction;
  std::string MinSessionStartDate;
  std::string MaxSessionStartDate;
  std::string MinSessionEndDate;
  std::string MaxSessionEndDate;
  std::vector<std::string> PrivateKeys;
  bool LastSessionOnly = false;
  std::vector<std::string> Users;
  int64_t LocalIds = 0;
  std::vector<std::string> FileStatuses;
  std::vector<std::string> Filepaths;
  std::string FilesnameFilter;  // filename_filter
  std::string MinFileStartDate;
  std::string MaxFileStartDate;
  std::string MinFileEndDate;
  std::string MaxFileEndDate;
  int64_t MaxResults = 0;
  std::string IterationToken;
};

struct ApiFilter {
  ::api::Validation Validation;                  // validation, always written
  ::api::FileTransferFilter FileTransferFilter;  // file_transfer_filter, always written
};

struct FileTransferStatistics {
  std::string ValidatorId;                   // validator_id, always written
  std::vector<FileTransferStatistic> Files;  // files, always written
};

// JSON writers: one line, no blanks.
std::string ToJson(const FileTransferStatistic& f);
std::string ToJson(const ApiFilter& filter);
std::string ToJson(const FileTransferStatistics& body);
std::string ToJson(const ApiResponse& response);  // for the simulator and tests

// JSON readers. On error `out` is left as a default (empty) value.
util::Status FromJson(std::string_view text, ApiResponse* out);
// The same for an answer whose file list may hold at most `max_files` records:
// a longer list fails the whole document ("file_transfer_statistics: more than
// N files") as soon as the record after the limit starts, and sets *too_many
// when it is not null (false otherwise). Bounds what a hostile answer costs.
util::Status FromJson(std::string_view text, ApiResponse* out, size_t max_files, bool* too_many);
util::Status FromJson(std::string_view text, FileTransferStatistics* out);
util::Status FromJson(std::string_view text, ApiFilter* out);

// "%v" of a record: field values in declaration order, blank-separated,
// between "&{" and "}" (strings bare, booleans true/false).
std::string RecordForLog(const FileTransferStatistic& f);

// RFC 3339 to whole seconds in local time with the offset ("Z" for zero).
std::string Rfc3339Local(int64_t unix_seconds);

}  // namespace api
