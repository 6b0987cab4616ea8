// The JSON member tables of the flat records: name, field and omission rule,
// in the order in which the members are written. Shared by the writer and the
// reader so that both always agree.
//
// Thread-safety: constant data.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/records.h"

namespace api::internal {

using StringList = std::vector<std::string>;

template <typename T>
struct Member {
  std::string_view name;
  std::variant<int64_t T::*, std::string T::*, bool T::*, StringList T::*> field;
  bool omit_empty;
};

// Variant indexes of Member::field.
enum MemberType : size_t { kInt = 0, kString = 1, kBool = 2, kList = 3 };

// ServerId and ServerName are absent on purpose: they never cross the wire.
inline constexpr Member<FileTransferStatistic> kStatisticMembers[] = {
    {"bytes_contiguous", &FileTransferStatistic::BytesContiguous, true},
    {"bytes_lost", &FileTransferStatistic::ByteLost, true},
    {"bytes_written", &FileTransferStatistic::BytesWritten, true},
    {"bytes_processed", &FileTransferStatistic::BytesProcessed, false},
    {"elapsed", &FileTransferStatistic::Elapsed, true},
    {"error_code", &FileTransferStatistic::ErrorCode, true},
    {"file_id", &FileTransferStatistic::FileId, true},
    {"local_id", &FileTransferStatistic::LocalId, true},
    {"new_file", &FileTransferStatistic::NewFile, true},
    {"path", &FileTransferStatistic::Path, true},
    {"session_uuid", &FileTransferStatistic::SessionUuid, true},
    {"size", &FileTransferStatistic::Size, true},
    {"start_offset", &FileTransferStatistic::StartOffset, true},
    {"status", &FileTransferStatistic::Status, true},
    {"error_description", &FileTransferStatistic::ErrorDescription, true},
};

inline constexpr Member<FileTransferFilter> kFilterMembers[] = {
    {"session_uuids", &FileTransferFilter::SessionUuids, true},
    {"session_statuses", &FileTransferFilter::SessionStatuses, true},
    {"server_addresses", &FileTransferFilter::ServerAddresses, true},
    {"client_addresses", &FileTransferFilter::ClientAddresses, true},
    {"cookies", &FileTransferFilter::Cookies, true},
    {"cookie_filter", &FileTransferFilter::CookieFilter, true},
    {"transfer_ids", &FileTransferFilter::TransferIds, true},
    {"direction", &FileTransferFilter::Direction, true},
    {"min_session_start_date", &FileTransferFilter::MinSessionStartDate, true},
    {"max_session_start_date", &FileTransferFilter::MaxSessionStartDate, true},
    {"min_session_end_date", &FileTransferFilter::MinSessionEndDate, true},
    {"max_session_end_date", &FileTransferFilter::MaxSessionEndDate, true},
    {"private_keys", &FileTransferFilter::PrivateKeys, true},
    {"last_session_only", &FileTransferFilter::LastSessionOnly, true},
    {"users", &FileTransferFilter::Users, true},
    {"local_ids", &FileTransferFilter::LocalIds, true},
    {"file_statuses", &FileTransferFilter::FileStatuses, true},
    {"filepaths", &FileTransferFilter::Filepaths, true},
    {"filename_filter", &FileTransferFilter::FilesnameFilter, true},
    {"min_file_start_date", &FileTransferFilter::MinFileStartDate, true},
    {"max_file_start_date", &FileTransferFilter::MaxFileStartDate, true},
    {"min_file_end_date", &FileTransferFilter::MinFileEndDate, true},
    {"max_file_end_date", &FileTransferFilter::MaxFileEndDate, true},
    {"max_results", &FileTransferFilter::MaxResults, true},
    {"iteration_token", &FileTransferFilter::IterationToken, true},
};

// The list member file_transfer_statistics is handled on its own.
inline constexpr Member<FileTransferStatisticsResult> kResultMembers[] = {
    {"iteration_token", &FileTransferStatisticsResult::IterationToken, false},
    {"remaining_result_count", &FileTransferStatisticsResult::RemainingResultCount, false},
    {"result_count", &FileTransferStatisticsResult::ResultCount, false},
};

// True when `key` equals `name` (lower-case ASCII) ignoring letter case. Like
// Unicode simple case folding, the Kelvin sign, the long s and the dotted and
// dotless capital/small i also match k, s and i.
bool NameMatches(std::string_view key, std::string_view name);

}  // namespace api::internal
