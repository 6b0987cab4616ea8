// APIClient: the Validator's gateway to the transfer servers. One HTTP client
// per configured server (libcurl), the file query and the status update.
//
// Thread-safety: after New returns, every method may be called from several
// threads at once; calls for the same server may overlap.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/records.h"
#include "conf/config.h"
#include "util/status.h"

namespace client {

// How one file query ended.
enum class QueryResult { kOk, kAborted, kTransport, kHttpStatus, kBadAnswer };

class APIClient {
 public:
  // Builds the clients from the run context's configuration. Renumbers
  // `config->Servers` by position (ID = 0, 1, ...). `config` must outlive the
  // client; its servers are read, never changed, after New returns.
  static std::unique_ptr<APIClient> New(conf::Config* config);
  ~APIClient();
  APIClient(const APIClient&) = delete;
  APIClient& operator=(const APIClient&) = delete;

  // One file query (POST .../files/stats). Every failure gives an empty
  // response; `err` (optional) receives the transport or decoding error. An
  // answer over the caps (body larger than max(8 MiB, 8 KiB per file asked
  // for), more than max(10,000, 4 x FileQueueLimit) files) or one that cannot
  // be held in memory is a failed query, logged as one.
  // `abort` (optional) ends the query early when it returns true (asked about
  // once a second or more often); such a query is logged at debug level only.
  // `result` (optional) receives how the query ended.
  api::ApiResponse RequestTransfers(int64_t id, util::Status* err = nullptr,
                                    const std::function<bool()>& abort = nullptr,
                                    QueryResult* result = nullptr);
  // One status update (PUT .../files). Returns the HTTP status code (0 when no
  // answer came); `err` (optional) receives the transport error.
  int64_t UpdateFilesStatus(int64_t id, const api::FileTransferStatistics& body,
                            util::Status* err = nullptr);

  std::vector<int64_t> ServerIDs() const;
  util::Result<std::string> ServerName(int64_t id) const;
  // The URL as configured (trailing "/" kept), with the password of its user
  // information masked: it is shown in the log.
  util::Result<std::string> ServerURL(int64_t id) const;

  struct Impl;

 private:
  explicit APIClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace client
