// Request handlers of SimServer: the transfer API and the control API.
#include <httplib.h>
#include <sys/stat.h>

#include <cstdio>
#include <mutex>

#include "api/records.h"
#include "sim_server.h"

namespace sim {
namespace {

using nlohmann::json;

// Bytes that are not UTF-8 become U+FFFD. With the default error handler dump() would throw on
// them, and messages built here can quote text taken from a request.
std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string ErrorBody(const std::string& message) { return Dump(json{{"error", message}}); }

// Accepts the value only when strtoll consumed the whole text: "12" gives 12, while "12x" and an
// empty value give `fallback`, the same as a missing parameter.
int64_t IntParam(const httplib::Request& req, const char* name, int64_t fallback) {
  if (!req.has_param(name)) return fallback;
  std::string v = req.get_param_value(name);
  char* end = nullptr;
  long long n = std::strtoll(v.c_str(), &end, 10);
  return end != v.c_str() && *end == '\0' ? n : fallback;
}

// `answer` matters only for a status fault; the other texts are fixed by the action alone.
std::string FaultNote(const Fault& fault, int answer) {
  switch (fault.action) {
    case FaultAction::kClose:
      return "fault: connection closed";
    case FaultAction::kMalformed:
      return "fault: malformed answer";
    case FaultAction::kDesync:
      return "fault: desync (connection out of step)";
    case FaultAction::kStatus:
      return "fault: status " + std::to_string(answer);
    case FaultAction::kDelayOnly:
      break;
  }
  return "fault";
}

// Reads an optional integer member of `j` into `out`; false on a wrong type.
bool OptionalInt(const json& j, const char* name, int64_t* out) {
  // A missing member leaves `*out` untouched, so whatever the caller put there beforehand is the
  // default.
  if (!j.contains(name)) return true;
  // Numbers written with a fraction, such as 5.0, count as a wrong type too.
  if (!j[name].is_number_integer()) return false;
  *out = j[name].get<int64_t>();
  return true;
}

}  // namespace

void SimServer::Routes() {
  httplib::Server& s = *http_;
  s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    // Comes before the authentication check so that a refused request is marked as well; the
    // logger below makes the matching call with false for either outcome.
    MarkBusy(req, true);
    if (Authorized(req)) return httplib::Server::HandlerResponse::Unhandled;
    ++counters_.auth_failures;
    res.set_header("WWW-Authenticate", "Basic realm=\"transfer-sim\"");
    Send(res, 401, ErrorBody("authentication required"));
    return httplib::Server::HandlerResponse::Handled;
  });
  // httplib calls this hook for answers with a status of 400 or more, including those the handlers
  // here set themselves. Returning Unhandled leaves the answer as it stands. The explicit
  // HandlerWithResponse type selects the overload whose handler returns a result.
  s.set_error_handler(httplib::Server::HandlerWithResponse(
      [this](const httplib::Request& req, httplib::Response& res) {
        CloseAfterLayerError(req, res);
        return httplib::Server::HandlerResponse::Unhandled;
      }));
  s.set_exception_handler(
      [this](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "internal error";
        // An exception_ptr can't be inspected directly; rethrowing it is how its text is reached.
        try {
          std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
          // Not a standard exception: the generic text stands.
        }
        Send(res, 500, ErrorBody(what));
      });
  // Called once the answer has been written (or failed to be).
  s.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
    MarkBusy(req, false);
    EndIfClosing(req);
    if (options_.verbose) {
      std::fprintf(stderr, "transfer-sim: %s %s -> %d\n", req.method.c_str(), req.path.c_str(),
                   res.status);
    }
  });

  s.Post(kQueryPath, [this](const auto& req, auto& res) { HandleQuery(req, res); });
  s.Put(kUpdatePath, [this](const auto& req, auto& res) { HandleUpdate(req, res); });

  s.Get("/sim/state", [this](const httplib::Request& req, httplib::Response& res) {
    ++counters_.control_requests;
    // A missing parameter reads as an empty string, so the files are included unless the caller
    // passes "0" or "false".
    std::string files = req.get_param_value("files");
    Send(res, 200, Dump(StateJson(files != "0" && files != "false")));
  });
  s.Get("/sim/updates", [this](const httplib::Request& req, httplib::Response& res) {
    ++counters_.control_requests;
    Send(res, 200, Dump(updates_.ToJson(IntParam(req, "since", 0))));
  });
  s.Get("/sim/queries", [this](const httplib::Request& req, httplib::Response& res) {
    ++counters_.control_requests;
    Send(res, 200, Dump(queries_.ToJson(IntParam(req, "since", 0))));
  });
  // The three methods share one handler, which branches on req.method.
  s.Post("/sim/faults", [this](const auto& req, auto& res) { HandleFaults(req, res); });
  s.Get("/sim/faults", [this](const auto& req, auto& res) { HandleFaults(req, res); });
  s.Delete("/sim/faults", [this](const auto& req, auto& res) { HandleFaults(req, res); });
  s.Post("/sim/files", [this](const auto& req, auto& res) { HandleAddFiles(req, res); });
}

// Runs in a fixed order: take a fault, decode the body, list from the store, log. The log entry is
// filled in along the way and handed over at the end of whichever path is taken, so a new early
// return must also hand it over.
void SimServer::HandleQuery(const httplib::Request& req, httplib::Response& res) {
  ++counters_.queries;
  RememberHeaders(req, &query_headers_);
  // Starts as not applied with answer 0; each path below overwrites what differs. The initializers
  // follow the member order of BodyLog::Entry.
  BodyLog::Entry entry{clock_(), req.body, 0, false, ""};
  if (auto fault = faults_.Take(Endpoint::kQuery)) {
    // On false the request carries on with normal handling, although Take has already spent one
    // use of the fault.
    if (ApplyFault(*fault, req, res)) {
      entry.answer = fault->action == FaultAction::kClose ? 0 : res.status;
      entry.note = FaultNote(*fault, res.status);
      // The desync fault's own answer goes out as it is; the next one is late.
      if (fault->action == FaultAction::kDesync) {
        queries_.Append(std::move(entry));
      } else {
        Answered(req, res, &queries_, std::move(entry));
      }
      return;
    }
  }
  api::ApiFilter filter;
  util::Status decoded = api::FromJson(req.body, &filter);
  Query query;
  if (decoded.ok()) {
    const api::FileTransferFilter& f = filter.FileTransferFilter;
    query.validator_id = filter.Validation.ValidatorId;
    query.statuses = f.FileStatuses;
    query.max_results = f.MaxResults;
    // An empty date leaves query.max_end_date unset instead of being parsed and refused.
    if (!f.MaxFileEndDate.empty()) {
      query.max_end_date = ParseRfc3339(f.MaxFileEndDate);
      if (!query.max_end_date) {
        // Storing the date error in `decoded` sends it down the same 400 path as a body that can't
        // be decoded.
        decoded =
            util::Status::Error("max_file_end_date is not an RFC 3339 date: " + f.MaxFileEndDate);
      }
    }
  }
  if (!decoded.ok()) {
    ++counters_.bad_requests;
    Send(res, 400, ErrorBody(decoded.message()));
    entry.answer = 400;
    entry.note = decoded.message();
    Answered(req, res, &queries_, std::move(entry));
    return;
  }
  Send(res, 200, api::ToJson(store_->List(query)));
  // Counted only after List and Send have returned; an exception from either goes to the exception
  // handler and its 500 answer instead.
  ++counters_.queries_ok;
  entry.answer = 200;
  entry.applied = true;
  Answered(req, res, &queries_, std::move(entry));
}

// Follows the same course as HandleQuery, with the update counters, headers and log. File ids the
// store doesn't know are not an error: the answer is still 200 and reports how many there were.
void SimServer::HandleUpdate(const httplib::Request& req, httplib::Response& res) {
  ++counters_.updates;
  RememberHeaders(req, &update_headers_);
  BodyLog::Entry entry{clock_(), req.body, 0, false, ""};
  if (auto fault = faults_.Take(Endpoint::kUpdate)) {
    if (ApplyFault(*fault, req, res)) {
      entry.answer = fault->action == FaultAction::kClose ? 0 : res.status;
      entry.note = FaultNote(*fault, res.status);
      // The desync fault's own answer goes out as it is; the next one is late.
      if (fault->action == FaultAction::kDesync) {
        updates_.Append(std::move(entry));
      } else {
        Answered(req, res, &updates_, std::move(entry));
      }
      return;
    }
  }
  api::FileTransferStatistics body;
  util::Status decoded = api::FromJson(req.body, &body);
  if (!decoded.ok()) {
    ++counters_.bad_requests;
    Send(res, 400, ErrorBody(decoded.message()));
    entry.answer = 400;
    entry.note = decoded.message();
    Answered(req, res, &updates_, std::move(entry));
    return;
  }
  UpdateOutcome outcome = store_->Update(body);
  Send(res, 200, Dump(json{{"applied", outcome.applied}, {"unknown", outcome.unknown}}));
  ++counters_.updates_ok;
  entry.answer = 200;
  entry.applied = true;
  // Here a note accompanies an applied entry: an update with one unknown id is logged with applied
  // true and the note "1 unknown file_id".
  if (outcome.unknown > 0) entry.note = std::to_string(outcome.unknown) + " unknown file_id";
  Answered(req, res, &updates_, std::move(entry));
}

// GET matches neither branch and goes straight to the final answer, so each successful call,
// whatever its method, reports the faults still pending afterwards.
void SimServer::HandleFaults(const httplib::Request& req, httplib::Response& res) {
  ++counters_.control_requests;
  if (req.method == "DELETE") {
    faults_.Clear();
  } else if (req.method == "POST") {
    // The false argument makes parse return a discarded value rather than throw; a throw would end
    // as a 500 instead of this 400.
    json doc = json::parse(req.body, nullptr, false);
    if (doc.is_discarded()) return Send(res, 400, ErrorBody("the body is not JSON"));
    auto faults = ParseFaults(doc);
    // The whole document is parsed before anything is added, so one bad fault in an array leaves
    // the plan unchanged.
    if (!faults.ok()) return Send(res, 400, ErrorBody(faults.status().message()));
    faults_.Add(std::move(faults).value());
  }
  Send(res, 200, Dump(json{{"pending", faults_.ToJson()}}));
}

// "files", "dir" and "count" may be combined in one request. Their records are gathered in that
// order into one vector and reach the store through a single Add, so an error found earlier adds
// no files.
void SimServer::HandleAddFiles(const httplib::Request& req, httplib::Response& res) {
  ++counters_.control_requests;
  json doc = json::parse(req.body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return Send(res, 400, ErrorBody("the body must be a JSON object"));
  }
  for (const auto& [key, value] : doc.items()) {
    // Refusing unknown members turns a misspelt name into a 400 instead of a silently used
    // default. A new member must be listed here too.
    if (key != "count" && key != "ended_ago" && key != "spread" && key != "dir" && key != "files") {
      return Send(res, 400, ErrorBody("unknown member \"" + key + "\""));
    }
  }
  int64_t count = 0, ended_ago = options_.ended_ago_s, spread = 0;
  // The bound on `count` is checked before any records are generated. A negative "ended_ago" is
  // accepted and puts the end date in the future.
  if (!OptionalInt(doc, "count", &count) || count < 0 || count > 10'000'000 ||
      !OptionalInt(doc, "ended_ago", &ended_ago) || !OptionalInt(doc, "spread", &spread)) {
    return Send(res, 400, ErrorBody("count (0..10000000), ended_ago and spread are integers"));
  }
  if (doc.contains("dir") && !doc["dir"].is_string()) {
    return Send(res, 400, ErrorBody("dir must be a string"));
  }
  if (doc.contains("files") && !doc["files"].is_array()) {
    return Send(res, 400, ErrorBody("files must be an array of file records"));
  }
  // clock_() counts milliseconds and end dates are in seconds: a clock of 1700000000500 with
  // ended_ago 60 gives 1699999940.
  const int64_t end_date = clock_() / 1000 - ended_ago;

  std::vector<NewFile> files;
  if (doc.contains("files")) {
    // The records go through the transfer API's own decoder.
    api::FileTransferStatistics records;
    util::Status decoded =
        api::FromJson(Dump(json{{"validator_id", ""}, {"files", doc["files"]}}), &records);
    if (!decoded.ok()) return Send(res, 400, ErrorBody(decoded.message()));
    for (size_t i = 0; i < records.Files.size(); ++i) {
      // The raw JSON at the same index supplies the date members, so this relies on the decoder
      // keeping the order and number of the records.
      const json& j = doc["files"][i];
      NewFile f{std::move(records.Files[i]), end_date};
      int64_t own_age = 0;
      if (j.is_object() && j.contains("ended_ago")) {
        if (!OptionalInt(j, "ended_ago", &own_age)) {
          return Send(res, 400, ErrorBody("ended_ago must be an integer"));
        }
        f.end_date = clock_() / 1000 - own_age;
      }
      // Checked after "ended_ago", so "end_date" wins when a record carries both.
      if (j.is_object() && j.contains("end_date")) {
        auto parsed = j["end_date"].is_string() ? ParseRfc3339(j["end_date"].get<std::string>())
                                                : std::nullopt;
        if (!parsed) return Send(res, 400, ErrorBody("end_date must be an RFC 3339 date"));
        f.end_date = *parsed;
      }
      struct stat st;
      // A size of 0 is treated as not given and is filled in from the disk when the path names a
      // regular file. Otherwise it stays 0.
      if (f.record.Size == 0 && !f.record.Path.empty() && stat(f.record.Path.c_str(), &st) == 0 &&
          S_ISREG(st.st_mode)) {
        f.record.Size = st.st_size;
      }
      files.push_back(std::move(f));
    }
  }
  if (doc.contains("dir")) {
    auto scanned = ScanDirectory(doc["dir"].get<std::string>(), end_date, spread);
    if (!scanned.ok()) return Send(res, 400, ErrorBody(scanned.status().message()));
    for (NewFile& f : scanned.value()) files.push_back(std::move(f));
  }
  if (count > 0) {
    // The numbers are reserved first because GenerateFiles names its records from them. With count
    // 4 and spread 100, the files end 0, 25, 50 and 75 seconds after end_date.
    int64_t first = store_->ReserveSequence(count);
    for (NewFile& f : GenerateFiles(count, first, end_date, spread, options_.gen)) {
      files.push_back(std::move(f));
    }
  }
  auto added = store_->Add(std::move(files));
  // A refusal by the store is answered 409, which sets it apart from the 400 for a malformed
  // request.
  if (!added.ok()) return Send(res, 409, ErrorBody(added.status().message()));
  Send(res, 200, Dump(json{{"added", added->size()}, {"file_ids", added.value()}}));
}

}  // namespace sim
