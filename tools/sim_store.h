// FileStore: the files that the transfer-server simulator holds, their
// statuses, the leases that keep a listed file from being listed twice, and
// the history of every status update.
//
// Listing is indexed: the files that can be listed sit in a tree ordered by
// end date, the leased ones in a tree ordered by lease expiry, so a query costs
// O((k + expired leases) log n) for k listed files, whatever the number held.
//
// Status rules, per file of an update (matched by `file_id`):
//  - "validating": the status is unchanged; a "to_be_validated" file is leased
//    (again) to the sender for a full lease period, so progress reports keep a
//    long validation from being listed to someone else.
//  - "to_be_validated": the file is (again) "to_be_validated"; a lease it holds
//    is kept, so a file reported back unchanged (a failed script run) is listed
//    again when its lease ends rather than at once.
//  - anything else: the file takes that status and is no longer listed.
// A lease of 0 ms switches leasing off: every query lists the same first files.
//
// Thread-safety: every public member may be called from any thread; one
// mutex guards all state.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "api/records.h"
#include "sim_index.h"
#include "sim_time.h"
#include "util/status.h"

namespace sim {

inline constexpr char kToBeValidated[] = "to_be_validated";
inline constexpr char kValidating[] = "validating";

// A file to add: its record as it will be listed, and when its transfer ended.
struct NewFile {
  api::FileTransferStatistic record;  // Status empty means "to_be_validated"
  int64_t end_date = 0;               // Unix seconds
};

// One status update received for a file.
struct HistoryEntry {
  int64_t at_ms = 0;
  std::string validator_id;
  std::string status;
  int64_t bytes_processed = 0;
  int64_t error_code = 0;
  std::string error_description;
};

// The decoded file query.
struct Query {
  std::string validator_id;
  std::vector<std::string> statuses;    // empty: "to_be_validated"
  std::optional<int64_t> max_end_date;  // Unix seconds, inclusive; none: no limit
  int64_t max_results = 0;              // 0 or less: the page limit
};

struct StoreOptions {
  int64_t lease_ms = 60'000;  // 0: no leases
  int64_t page_limit = 1000;  // most files listed by one query
};

struct UpdateOutcome {
  int64_t applied = 0;  // records that matched a held file
  int64_t unknown = 0;  // records whose file_id the store does not hold
};

class FileStore {
 public:
  FileStore(StoreOptions options, Clock clock);
  FileStore(const FileStore&) = delete;
  FileStore& operator=(const FileStore&) = delete;

  // Reserves `n` consecutive sequence numbers for naming new files; returns
  // the first. Numbers start at 1 and are never handed out twice.
  int64_t ReserveSequence(int64_t n);

  // Adds files. An empty FileId is named "file-<seq>" with a sequence number
  // taken here (also set as LocalId when that is 0); an empty Status
  // becomes "to_be_validated". Fails, adding nothing, when a FileId is
  // already held or repeated. Returns the ids added, in order.
  util::Result<std::vector<std::string>> Add(std::vector<NewFile> files);

  // Lists the files that the query selects and leases them to its
  // validator_id. Files come in end-date order (then order of adding).
  api::ApiResponse List(const Query& query);

  // Applies the status update from `body` (rules above).
  UpdateOutcome Update(const api::FileTransferStatistics& body);

  // Number of files held and number still "to_be_validated".
  int64_t Total() const;
  int64_t Pending() const;

  // The state for tests: totals, counts per status, counters and, when
  // `with_files`, every file with its lease and history.
  nlohmann::json StateJson(bool with_files) const;

  // Everything the store holds (whole records, statuses, leases with their
  // absolute end on the store's clock, histories, the next sequence number)
  // as one JSON document, so that a restarted simulator goes on where the
  // stopped one left off, as a real server keeps its database.
  nlohmann::json Snapshot() const;

  // Replaces the files held with those of a Snapshot(). Fails, changing
  // nothing, when the document is not one; the counters start again at 0.
  util::Status Restore(const nlohmann::json& snapshot);

 private:
  struct Entry {
    api::FileTransferStatistic record;
    int64_t end_date = 0;
    std::string lease_holder;
    int64_t lease_until_ms = 0;  // 0: not leased
    int64_t listed = 0;
    std::vector<HistoryEntry> history;
  };

  // REQUIRES: mu_ held.
  void ExpireLeases(int64_t now_ms);
  void SetStatus(uint32_t index, const std::string& status);
  void Lease(uint32_t index, const std::string& holder, int64_t now_ms);
  void Unindex(uint32_t index);

  // Constant after construction.
  const StoreOptions options_;
  const Clock clock_;

  mutable std::mutex mu_;
  // Guarded by mu_.
  std::vector<Entry> files_;
  std::unordered_map<std::string, uint32_t> by_id_;
  EndDateIndex available_;                         // listable, not leased
  std::set<std::pair<int64_t, uint32_t>> leased_;  // (lease_until_ms, index)
  std::map<std::string, int64_t> status_counts_;
  int64_t next_sequence_ = 1;
  int64_t files_listed_ = 0;
  int64_t files_relisted_ = 0;
  int64_t lease_expiries_ = 0;
  int64_t updates_applied_ = 0;
  int64_t updates_unknown_ = 0;
};

}  // namespace sim
