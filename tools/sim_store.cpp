/*
 * Holds the simulated files and answers list and update requests on them. A file keeps its
 * position in files_ until Restore replaces them all, so by_id_ and both trees refer to it by that
 * index. A "to_be_validated" file sits in exactly one tree, available_ or leased_, and a file with
 * another status sits in neither. List moves files from the first tree to the second, ExpireLeases
 * moves them back, and SetStatus takes them out or returns them. The public methods lock mu_
 * themselves, as it is not recursive, and the private helpers rely on it being held.
 */
#include "sim_store.h"

#include <algorithm>
#include <exception>
#include <unordered_set>

#include "api/records.h"
#include "fmt/format.h"

namespace sim {
namespace {

// A file's update history as the state and the snapshot show it.
nlohmann::json HistoryJson(const std::vector<HistoryEntry>& entries) {
  // Starts as an array so that a file without updates shows [] rather than null.
  nlohmann::json history = nlohmann::json::array();
  for (const HistoryEntry& h : entries) {
    history.push_back({{"at_ms", h.at_ms},
                       {"validator_id", h.validator_id},
                       {"status", h.status},
                       {"bytes_processed", h.bytes_processed},
                       {"error_code", h.error_code},
                       {"error_description", h.error_description}});
  }
  return history;
}

}  // namespace

// The clock is called while mu_ is held, so it must not call back into the store.
FileStore::FileStore(StoreOptions options, Clock clock)
    : options_(options), clock_(std::move(clock)) {}

int64_t FileStore::ReserveSequence(int64_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  int64_t first = next_sequence_;
  // A negative n reserves nothing. With next_sequence_ at 3, reserving 5 returns 3 and leaves 8
  // for the next caller.
  next_sequence_ += std::max<int64_t>(n, 0);
  return first;
}

util::Result<std::vector<std::string>> FileStore::Add(std::vector<NewFile> files) {
  std::lock_guard<std::mutex> lock(mu_);
  std::unordered_set<std::string> seen;
  // This pass only changes the caller's copies and next_sequence_, so an error return leaves the
  // held files as they were. Sequence numbers taken by a refused call stay used.
  for (NewFile& f : files) {
    if (f.record.FileId.empty()) {
      int64_t seq = next_sequence_++;
      f.record.FileId = fmt::format("file-{:06d}", seq);
      if (f.record.LocalId == 0) f.record.LocalId = seq;
    }
    if (f.record.Status.empty()) f.record.Status = kToBeValidated;
    // The first test finds ids already in the store, the second finds ids repeated within this
    // call.
    if (by_id_.count(f.record.FileId) || !seen.insert(f.record.FileId).second) {
      return util::Result<std::vector<std::string>>::Error(
          fmt::format("file_id \"{}\" is already held", f.record.FileId));
    }
  }
  // Indexes are uint32_t, so the total is checked before the casts below could wrap.
  if (files_.size() + files.size() > std::numeric_limits<uint32_t>::max() - 1) {
    return util::Result<std::vector<std::string>>::Error("too many files");
  }
  std::vector<std::string> ids;
  ids.reserve(files.size());
  for (NewFile& f : files) {
    uint32_t index = static_cast<uint32_t>(files_.size());
    Entry e;
    e.end_date = f.end_date;
    e.record = std::move(f.record);
    // The id is read from e because the record has just been moved out of f.
    ids.push_back(e.record.FileId);
    by_id_.emplace(e.record.FileId, index);
    ++status_counts_[e.record.Status];
    if (e.record.Status == kToBeValidated) available_.Insert(e.end_date, index);
    files_.push_back(std::move(e));
  }
  return ids;
}

void FileStore::ExpireLeases(int64_t now_ms) {
  // The set is ordered by expiry, so the loop can stop at the first lease still running. A lease
  // ends at its exact millisecond: one taken at 1000000 for 5000 ms holds at 1004999 and is gone
  // at 1005000.
  while (!leased_.empty() && leased_.begin()->first <= now_ms) {
    uint32_t index = leased_.begin()->second;
    leased_.erase(leased_.begin());
    Entry& e = files_[index];
    e.lease_holder.clear();
    e.lease_until_ms = 0;
    available_.Insert(e.end_date, index);
    ++lease_expiries_;
  }
}

// Takes a "to_be_validated" file out of whichever tree holds it, with lease_until_ms telling which
// one. The caller must then put it in a tree again or change its status.
void FileStore::Unindex(uint32_t index) {
  Entry& e = files_[index];
  if (e.lease_until_ms != 0) {
    // The set key contains the old expiry, so it has to be erased before that field is cleared.
    leased_.erase({e.lease_until_ms, index});
    e.lease_until_ms = 0;
    e.lease_holder.clear();
  } else {
    available_.Erase(e.end_date, index);
  }
}

void FileStore::Lease(uint32_t index, const std::string& holder, int64_t now_ms) {
  // Removes the file from available_, or drops its previous lease, so that a renewal does not
  // leave a second key in leased_.
  Unindex(index);
  Entry& e = files_[index];
  // A lease always ends strictly in the future, also with a clock at 0.
  e.lease_until_ms = std::max<int64_t>(now_ms + options_.lease_ms, 1);
  e.lease_holder = holder;
  leased_.insert({e.lease_until_ms, index});
}

void FileStore::SetStatus(uint32_t index, const std::string& status) {
  Entry& e = files_[index];
  // An unchanged status stops here, which is what keeps the lease of a file reported back as
  // "to_be_validated".
  if (e.record.Status == status) return;
  bool was_listable = e.record.Status == kToBeValidated;
  // Must run while the old status and lease fields are still in place, since Unindex finds the
  // tree entry through them.
  if (was_listable) Unindex(index);
  // A status that no file has any more is dropped, so the counts in StateJson name only statuses
  // in use.
  if (--status_counts_[e.record.Status] == 0) status_counts_.erase(e.record.Status);
  ++status_counts_[status];
  e.record.Status = status;
  if (status == kToBeValidated) available_.Insert(e.end_date, index);
}

api::ApiResponse FileStore::List(const Query& query) {
  api::ApiResponse response;
  bool wants_listable = query.statuses.empty() ||
                        std::find(query.statuses.begin(), query.statuses.end(), kToBeValidated) !=
                            query.statuses.end();
  int64_t limit = options_.page_limit;
  // A query can lower the page limit but not raise it: with a limit of 3, asking for 10 lists 3.
  if (query.max_results > 0) limit = std::min(limit, query.max_results);

  std::lock_guard<std::mutex> lock(mu_);
  int64_t now_ms = clock_();
  ExpireLeases(now_ms);
  // Expired leases have been collected by now, even for a query that cannot list anything.
  if (!wants_listable) return response;

  auto& out = response.FileTransferStatisticsResult.FileTransferStatistics;
  // Indexes are gathered first because Lease erases from available_, which must not happen while
  // the loop iterates over it.
  std::vector<uint32_t> picked;
  for (auto it = available_.begin(); it != available_.end() && int64_t(picked.size()) < limit;
       ++it) {
    // The tree is in end-date order, so no later file can qualify either.
    if (query.max_end_date && it->first > *query.max_end_date) break;
    picked.push_back(it->second);
  }
  out.reserve(picked.size());
  for (uint32_t index : picked) {
    Entry& e = files_[index];
    // Counts every listing of a file after its first.
    if (e.listed++ > 0) ++files_relisted_;
    out.push_back(e.record);
    if (options_.lease_ms > 0) Lease(index, query.validator_id, now_ms);
  }
  files_listed_ += int64_t(picked.size());

  // With leases on, the picked files have already left available_, so the count is what remains: 5
  // files with 2 picked gives 3. With leases off they are still in it and are subtracted below: 3
  // files with 2 picked gives 1.
  int64_t eligible =
      int64_t(query.max_end_date ? available_.CountUpTo(*query.max_end_date) : available_.size());
  if (options_.lease_ms == 0) eligible -= int64_t(picked.size());
  auto& result = response.FileTransferStatisticsResult;
  result.ResultCount = int64_t(picked.size());
  result.RemainingResultCount = std::max<int64_t>(eligible, 0);
  if (result.RemainingResultCount > 0) result.IterationToken = fmt::format("sim-{}", now_ms);
  return response;
}

UpdateOutcome FileStore::Update(const api::FileTransferStatistics& body) {
  UpdateOutcome outcome;
  std::lock_guard<std::mutex> lock(mu_);
  int64_t now_ms = clock_();
  ExpireLeases(now_ms);
  // Records are applied in order, so when a file_id is repeated each record adds history and the
  // last one that is not "validating" decides the status.
  for (const api::FileTransferStatistic& u : body.Files) {
    auto found = by_id_.find(u.FileId);
    if (found == by_id_.end()) {
      ++outcome.unknown;
      continue;
    }
    ++outcome.applied;
    uint32_t index = found->second;
    Entry& e = files_[index];
    // Recorded before the status is looked at, so a report that changes nothing still appears in
    // the history.
    e.history.push_back(HistoryEntry{now_ms, body.ValidatorId, u.Status, u.BytesProcessed,
                                     u.ErrorCode, u.ErrorDescription});
    if (u.Status == kValidating) {
      // A progress report for a file that already has another status does not bring it back or
      // lease it.
      if (e.record.Status == kToBeValidated && options_.lease_ms > 0) {
        Lease(index, body.ValidatorId, now_ms);
      }
    } else {
      SetStatus(index, u.Status);
    }
  }
  updates_applied_ += outcome.applied;
  updates_unknown_ += outcome.unknown;
  return outcome;
}

int64_t FileStore::Total() const {
  std::lock_guard<std::mutex> lock(mu_);
  return int64_t(files_.size());
}

int64_t FileStore::Pending() const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = status_counts_.find(kToBeValidated);
  return it == status_counts_.end() ? 0 : it->second;
}

nlohmann::json FileStore::StateJson(bool with_files) const {
  using nlohmann::json;
  std::lock_guard<std::mutex> lock(mu_);
  int64_t now_ms = clock_();
  json state;
  state["files_total"] = files_.size();
  auto pending = status_counts_.find(kToBeValidated);
  state["pending"] = pending == status_counts_.end() ? 0 : pending->second;
  // Leases are collected in List and Update, so this still includes any that have run out since
  // the last such call.
  state["leased"] = leased_.size();
  state["counts"] = json::object();
  for (const auto& [status, n] : status_counts_) state["counts"][status] = n;
  state["files_listed"] = files_listed_;
  state["files_relisted"] = files_relisted_;
  state["lease_expiries"] = lease_expiries_;
  state["update_records_applied"] = updates_applied_;
  state["update_records_unknown"] = updates_unknown_;
  if (!with_files) return state;

  json files = json::array();
  for (const Entry& e : files_) {
    json f;
    f["file_id"] = e.record.FileId;
    f["session_uuid"] = e.record.SessionUuid;
    f["path"] = e.record.Path;
    f["size"] = e.record.Size;
    f["end_date"] = FormatRfc3339Utc(e.end_date);
    f["status"] = e.record.Status;
    f["listed"] = e.listed;
    // A lease that has run out but that no request has collected yet is shown
    // as gone: it no longer keeps the file from being listed.
    if (e.lease_until_ms > now_ms) {
      f["lease"] = {{"validator_id", e.lease_holder}, {"remaining_ms", e.lease_until_ms - now_ms}};
    } else {
      f["lease"] = nullptr;
    }
    f["history"] = HistoryJson(e.history);
    files.push_back(std::move(f));
  }
  state["files"] = std::move(files);
  return state;
}

nlohmann::json FileStore::Snapshot() const {
  using nlohmann::json;
  std::lock_guard<std::mutex> lock(mu_);
  json files = json::array();
  for (const Entry& e : files_) {
    // The serialized record is parsed again so that it nests as an object instead of a quoted
    // string.
    files.push_back({{"record", json::parse(api::ToJson(e.record))},
                     {"end_date", e.end_date},
                     {"lease_holder", e.lease_holder},
                     {"lease_until_ms", e.lease_until_ms},
                     {"listed", e.listed},
                     {"history", HistoryJson(e.history)}});
  }
  return {{"next_sequence", next_sequence_}, {"files", std::move(files)}};
}

util::Status FileStore::Restore(const nlohmann::json& snapshot) {
  // Everything is read into local variables first, so a failure leaves the store untouched and
  // other threads are not blocked while the document is parsed.
  std::vector<Entry> entries;
  int64_t next_sequence = 1;
  try {
    next_sequence = snapshot.at("next_sequence").get<int64_t>();
    // The records go through the transfer API's own reader, in one document.
    nlohmann::json body = {{"validator_id", "snapshot"}, {"files", nlohmann::json::array()}};
    for (const auto& f : snapshot.at("files")) body["files"].push_back(f.at("record"));
    api::FileTransferStatistics records;
    if (util::Status read = api::FromJson(body.dump(), &records); !read.ok()) return read;
    const auto& files = snapshot.at("files");
    std::unordered_set<std::string> ids;
    for (const auto& r : records.Files) {
      if (!ids.insert(r.FileId).second) {
        return util::Status::Error(fmt::format("file_id \"{}\" is repeated", r.FileId));
      }
    }
    for (size_t i = 0; i < files.size(); ++i) {
      const auto& f = files[i];
      Entry e;
      // The records were pushed in the order of "files", so the same i addresses both.
      e.record = std::move(records.Files[i]);
      e.end_date = f.at("end_date").get<int64_t>();
      e.lease_holder = f.at("lease_holder").get<std::string>();
      e.lease_until_ms = f.at("lease_until_ms").get<int64_t>();
      e.listed = f.at("listed").get<int64_t>();
      for (const auto& h : f.at("history")) {
        e.history.push_back(HistoryEntry{
            h.at("at_ms").get<int64_t>(), h.at("validator_id").get<std::string>(),
            h.at("status").get<std::string>(), h.at("bytes_processed").get<int64_t>(),
            h.at("error_code").get<int64_t>(), h.at("error_description").get<std::string>()});
      }
      entries.push_back(std::move(e));
    }
  } catch (const std::exception& e) {
    return util::Status::Error(std::string("not a snapshot: ") + e.what());
  }

  std::lock_guard<std::mutex> lock(mu_);
  files_.clear();
  by_id_.clear();
  available_ = EndDateIndex();
  leased_.clear();
  status_counts_.clear();
  next_sequence_ = next_sequence;
  for (Entry& e : entries) {
    uint32_t index = static_cast<uint32_t>(files_.size());
    by_id_.emplace(e.record.FileId, index);
    ++status_counts_[e.record.Status];
    if (e.record.Status == kToBeValidated) {
      // A lease keeps its absolute end. One that ran out in the meantime is still put in leased_
      // and is collected by the next List or Update.
      if (e.lease_until_ms != 0) {
        leased_.insert({e.lease_until_ms, index});
      } else {
        available_.Insert(e.end_date, index);
      }
    } else {
      // A file with another status is in neither tree, so it must not carry a lease.
      e.lease_until_ms = 0;
      e.lease_holder.clear();
    }
    files_.push_back(std::move(e));
  }
  return util::Status::Ok();
}

}  // namespace sim
