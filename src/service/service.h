// Service: binds the Validator to the machine's service manager and runs the
// daemon in the foreground until SIGINT or SIGTERM (SIGHUP reopens the log
// file and reloads the validation script).
//
// Thread-safety: made and used on the main thread.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "conf/config.h"
#include "servicemgr/handle.h"
#include "util/status.h"

namespace service {

// The result text of a service operation and its error.
using OpResult = servicemgr::OpResult;

class Service {
 public:
  // Runs the daemon on the calling thread until it has stopped: from the
  // start, SIGINT and SIGTERM ask it to stop instead of ending the process,
  // and SIGHUP reopens the log file and reloads the script
  // (StopSignalWatcher). The daemon has no result: it returns when it
  // has stopped in order.
  void Run();

  // Forwarded to the service manager (servicemgr::Handle): the result text
  // and error unchanged.
  OpResult Install(const std::vector<std::string>& args);
  OpResult Remove();
  OpResult Start();
  OpResult Stop();
  OpResult Status();

  const conf::Config& config() const { return config_; }

 private:
  friend std::unique_ptr<Service> NewService(const conf::FlagOverrides& flags);
  Service(servicemgr::Handle handle, conf::Config config)
      : handle_(std::move(handle)), config_(std::move(config)) {}
  servicemgr::Handle handle_;
  conf::Config config_;
};

// Decodes the configuration with the given command-line flags and checks
// every server's passwords; ends the process (fatal log, status 1) when the
// configuration cannot be decoded or a server has neither Pass nor
// ObfuscatedPass.
std::unique_ptr<Service> NewService(const conf::FlagOverrides& flags);

}  // namespace service
