// APIClient: the Validator's gateway to the transfer servers. One HTTP client
// per configured server (libcurl), the file query and the status update.
//
// Thread-safety: after New returns, every method may be called from several
// threads at once; calls for the same server may overlap.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/records.h"
#include "conf/config.h"
#include "util/status.h"

namespace client {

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
  // response; `err` (optional) receives the transport or decoding error.
  api::ApiResponse RequestTransfers(int64_t id, util::Status* err = nullptr);
  // One status update (PUT .../files). Returns the HTTP status code (0 when no
  // answer came); `err` (optional) receives the transport error.
  int64_t UpdateFilesStatus(int64_t id, const api::FileTransferStatistics& body,
                            util::Status* err = nullptr);

  std::vector<int64_t> ServerIDs() const;
  util::Result<std::string> ServerName(int64_t id) const;
  util::Result<std::string> ServerURL(int64_t id) const;

  struct Impl;

 private:
  explicit APIClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace client
