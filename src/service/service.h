// Service: binds the Validator to the machine's service manager and runs the
// daemon in the foreground until SIGINT or SIGTERM.
//
// Thread-safety: made and used on the main thread.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "conf/config.h"
#include "util/status.h"

namespace service {

// The result text of a service operation and its error.
using OpResult = std::pair<std::string, util::Status>;

class Service {
 public:
  // Runs the daemon on the calling thread until it has stopped. Returns an
  // empty text and no error.
  OpResult Run();

  OpResult Install(const std::vector<std::string>& args);
  OpResult Remove();
  OpResult Start();
  OpResult Stop();
  OpResult Status();

  const conf::Config& config() const { return config_; }

 private:
  friend std::unique_ptr<Service> NewService();
  explicit Service(conf::Config config) : config_(std::move(config)) {}
  conf::Config config_;
};

// Decodes the configuration and checks every server's passwords; ends the
// process (fatal log, status 1) when the configuration cannot be decoded or a
// server has neither Pass nor ObfuscatedPass.
std::unique_ptr<Service> NewService();

// Blocks SIGINT and SIGTERM in the calling thread (and so in every thread it
// starts later). Called first thing in main so that no thread ever takes them.
void BlockTerminationSignals();
// Lets the calling thread take them again, with their default effect (ending
// the process). For one-shot commands that run no daemon.
void UnblockTerminationSignals();

}  // namespace service
