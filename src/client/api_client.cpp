#include "client/api_client.h"

#include <fmt/format.h>
#include <time.h>

#include <cstdint>
#include <new>

#include "client/http_client.h"
#include "log/log.h"
#include "obfuscation/obfuscation.h"

namespace client {

namespace {

constexpr std::string_view kStatsPath = "/services/rest/transfers/v1/files/stats";
constexpr std::string_view kFilesPath = "/services/rest/transfers/v1/files";
constexpr const char* kInvalidServerId = "Invalid server ID";

// What one file query's answer may hold, far above what max_results asks for:
// a hostile or broken server cannot make the daemon decode more than this
// (a record costs some 300 bytes in memory, whatever its JSON costs).
constexpr int64_t kMinAnswerFiles = 10000;
constexpr int64_t kAnswerFilesPerAsked = 4;
constexpr int64_t kAnswerBytesPerAsked = 8 << 10;

size_t MaxAnswerFiles(int64_t max_results) {
  if (max_results <= kMinAnswerFiles / kAnswerFilesPerAsked) return kMinAnswerFiles;
  if (max_results > INT64_MAX / kAnswerFilesPerAsked) return SIZE_MAX;
  return static_cast<size_t>(max_results * kAnswerFilesPerAsked);
}

int64_t MaxAnswerBytes(int64_t max_results) {
  if (max_results <= kMaxAnswerBytes / kAnswerBytesPerAsked) return kMaxAnswerBytes;
  if (max_results > INT64_MAX / kAnswerBytesPerAsked) return INT64_MAX;
  return max_results * kAnswerBytesPerAsked;
}

}  // namespace

struct APIClient::Impl {
  // Constant after New returns.
  std::vector<conf::Server>* servers = nullptr;
  bool insecure = false;
  const std::vector<std::string>* root_certificate_paths = nullptr;
  std::string proxy;
  std::string validator_id;
  int64_t api_max_results = 0;
  bool debug = false;
  std::vector<std::unique_ptr<HttpClient>> clients;
  int64_t file_wait = 0;
  size_t max_answer_files = kMinAnswerFiles;

  void InitClients();
  std::unique_ptr<HttpClient> NewClient(const conf::Server& server) const;
  util::Status ValidID(int64_t id) const;
  // The fields that name server `id` on a failure line: its position and its
  // URL with any password masked. REQUIRES: ValidID(id).
  logging::Fields ServerFields(int64_t id) const;
};

std::unique_ptr<HttpClient> APIClient::Impl::NewClient(const conf::Server& server) const {
  HttpClientOptions o;
  o.url = server.URL;
  o.insecure = insecure;
  o.root_certificate_paths = *root_certificate_paths;
  o.proxy = proxy;
  o.debug = debug;
  o.max_answer_bytes = MaxAnswerBytes(api_max_results);
  // Credentials only with a user and some password; Pass wins over the
  // obfuscated one.
  if (!server.User.empty()) {
    if (!server.Pass.empty()) {
      o.credentials = true;
      o.password = server.Pass;
    } else if (!server.ObfuscatedPass.empty()) {
      o.credentials = true;
      o.password = obfuscation::RestorePassword(server.ObfuscatedPass);
    }
    if (o.credentials) o.user = server.User;
  }
  return std::make_unique<HttpClient>(std::move(o));
}

void APIClient::Impl::InitClients() {
  for (size_t i = 0; i < servers->size(); ++i) {
    conf::Server& server = (*servers)[i];
    // Logged before the id is replaced, so it shows the configured id.
    logging::Debug(fmt::format("Initializing server {}: {}", i, conf::ServerForLog(server)));
    clients[i] = NewClient(server);
    server.ID = static_cast<int64_t>(i);
  }
}

util::Status APIClient::Impl::ValidID(int64_t id) const {
  if (id >= 0 && id < static_cast<int64_t>(clients.size())) return util::Status::Ok();
  std::string msg = fmt::format("Invalid serverID: {}", id);
  logging::Error(msg);
  return util::Status::Error(std::move(msg));
}

logging::Fields APIClient::Impl::ServerFields(int64_t id) const {
  return {{"ServerId", id},
          {"URL", conf::MaskUrlPassword((*servers)[static_cast<size_t>(id)].URL)}};
}

APIClient::APIClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
APIClient::~APIClient() = default;

std::unique_ptr<APIClient> APIClient::New(conf::Config* config) {
  auto impl = std::make_unique<Impl>();
  impl->servers = &config->Servers;
  impl->insecure = config->Insecure;
  impl->root_certificate_paths = &config->RootCertificatePaths;
  impl->proxy = config->Proxy;
  impl->validator_id = config->ValidatorID;
  impl->api_max_results = config->FileQueueLimit;
  impl->debug = config->Debug;
  impl->file_wait = config->FileWait;
  impl->max_answer_files = MaxAnswerFiles(config->FileQueueLimit);
  logging::Debug(fmt::format("Initializing {} servers", config->Servers.size()));
  impl->clients.resize(config->Servers.size());
  impl->InitClients();
  return std::unique_ptr<APIClient>(new APIClient(std::move(impl)));
}

api::ApiResponse APIClient::RequestTransfers(int64_t id, util::Status* err,
                                             const std::function<bool()>& abort,
                                             QueryResult* result) {
  const Impl& im = *impl_;
  util::Status ignored;
  util::Status& status = err ? *err : ignored;
  QueryResult ignored_result;
  QueryResult& outcome = result ? *result : ignored_result;
  outcome = QueryResult::kTransport;
  status = im.ValidID(id);
  if (!status.ok()) return {};

  api::ApiFilter filter;
  filter.Validation.ValidatorId = im.validator_id;
  filter.FileTransferFilter.FileStatuses = {"to_be_validated"};
  filter.FileTransferFilter.MaxFileEndDate =
      api::Rfc3339Local(static_cast<int64_t>(time(nullptr)) - im.file_wait);
  filter.FileTransferFilter.MaxResults = im.api_max_results;

  HttpAnswer answer;
  status = im.clients[static_cast<size_t>(id)]->Do("POST", kStatsPath, api::ToJson(filter), &answer,
                                                   abort);
  if (!status.ok() && abort && abort()) {
    logging::Debug(fmt::format("File query aborted: {}", status.message()));
    outcome = QueryResult::kAborted;
    return {};
  }
  if (!status.ok()) {
    logging::Error(fmt::format("Error requesting file transfer statistics: {}", status.message()),
                   im.ServerFields(id));
    return {};
  }
  if (answer.status >= 400) {
    logging::Error(fmt::format("Error requesting file transfer statistics: {}", answer.status_line),
                   im.ServerFields(id));
    outcome = QueryResult::kHttpStatus;
    return {};
  }
  outcome = QueryResult::kBadAnswer;
  api::ApiResponse response;
  // An empty body is an empty result.
  if (!answer.body.empty()) {
    bool too_many = false;
    try {
      status = api::FromJson(answer.body, &response, im.max_answer_files, &too_many);
    } catch (const std::bad_alloc&) {
      status = util::Status::Error("out of memory decoding the answer");
      too_many = true;
    }
    // An answer over the limits is a failed query, logged as one; other
    // decoding errors are only returned.
    if (too_many) {
      logging::Error(fmt::format("Error requesting file transfer statistics: {}", status.message()),
                     im.ServerFields(id));
    }
    if (!status.ok()) return {};
  }
  outcome = QueryResult::kOk;
  const std::string& name = (*im.servers)[static_cast<size_t>(id)].Name;
  for (api::FileTransferStatistic& f :
       response.FileTransferStatisticsResult.FileTransferStatistics) {
    f.ServerId = id;
    f.ServerName = name;
  }
  const int64_t count = response.FileTransferStatisticsResult.ResultCount;
  if (count > 0) {
    // The message is spelt this way on purpose: log searches depend on it.
    logging::Info("Recieved files from api", {{"ResultCount", count}, {"ServerId", id}});
  }
  return response;
}

int64_t APIClient::UpdateFilesStatus(int64_t id, const api::FileTransferStatistics& body,
                                     util::Status* err) {
  util::Status ignored;
  util::Status& status = err ? *err : ignored;
  status = impl_->ValidID(id);
  if (!status.ok()) return 0;
  HttpAnswer answer;
  status =
      impl_->clients[static_cast<size_t>(id)]->Do("PUT", kFilesPath, api::ToJson(body), &answer);
  return answer.status;
}

std::vector<int64_t> APIClient::ServerIDs() const {
  std::vector<int64_t> ids;
  ids.reserve(impl_->servers->size());
  for (const conf::Server& s : *impl_->servers) ids.push_back(s.ID);
  return ids;
}

util::Result<std::string> APIClient::ServerName(int64_t id) const {
  for (const conf::Server& s : *impl_->servers) {
    if (s.ID == id) return s.Name;
  }
  return util::Result<std::string>::Error(kInvalidServerId);
}

util::Result<std::string> APIClient::ServerURL(int64_t id) const {
  for (const conf::Server& s : *impl_->servers) {
    if (s.ID == id) return conf::MaskUrlPassword(s.URL);
  }
  return util::Result<std::string>::Error(kInvalidServerId);
}

}  // namespace client
