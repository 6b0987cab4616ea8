// What the configuration says of the daemon, for the series that dashboards
// join on: quillon_validator_server_info{server, name, url} (the `server`
// label of every other series is a position in the Servers list, which moves
// when the list is reordered) and quillon_validator_script_workers (so that
// busy workers can be plotted against configured ones).
//
// Thread-safety: plain values, constant once the Metrics that holds them is
// made.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace metrics {

struct ServerInfo {
  std::string name;  // as configured
  std::string url;   // as configured, less credentials (LabelURL)
};

struct DaemonInfo {
  std::vector<ServerInfo> servers;  // by position: server i is servers[i]
  int64_t script_workers = 0;       // MaxRoutines
};

// `url` fit for a label anyone who scrapes may read: scheme, host, port and
// path; a user and password before "@", the query and the fragment are
// dropped (a token may sit in either). Text that is not "scheme://..." is
// cut at the first "?" or "#" and at "@" the same way.
std::string LabelURL(std::string_view url);

}  // namespace metrics
