// The command line of transfer-sim.
// Thread-safety: plain functions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim_server.h"
#include "util/status.h"

namespace sim {

struct Options {
  ServerOptions server;
  int64_t files = 0;  // generated files (or files written into dir)
  std::string dir;    // serve the files under this directory
  int64_t end_date_offset_s = 60;
  int64_t end_date_spread_s = 0;
  int64_t lease_ms = 60'000;
  int64_t page_limit = 1000;
  bool exit_when_done = false;
  std::string state_file;
  std::string persist_file;  // snapshot read at start (when it exists), written at the stop
  bool quiet = false;
  bool help = false;
};

// The usage text.
std::string Usage();

// Parses the arguments after the program name. The password may also come
// from the environment variable TRANSFER_SIM_PASS, so that it need not show
// in the process list.
util::Result<Options> ParseOptions(const std::vector<std::string>& args);

// Splits "HOST:PORT" or "[V6HOST]:PORT" into its parts.
util::Status SplitListen(const std::string& text, std::string* host, int* port);

}  // namespace sim
