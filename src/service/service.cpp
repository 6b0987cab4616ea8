#include "service/service.h"

#include <fmt/format.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <thread>

#include "conf/log.h"
#include "service/sync.h"
#include "service/validator_main.h"

namespace service {
namespace {

const char* SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return "signal";
  }
}

sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

OpResult NotAvailable() {
  return {"", util::Status::Error("service management is not available in this build")};
}

}  // namespace

void BlockTerminationSignals() {
  sigset_t set = TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void UnblockTerminationSignals() {
  sigset_t set = TerminationSignals();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

std::unique_ptr<Service> NewService() {
  util::Result<conf::Config> config = conf::GetConfig();
  if (!config.ok()) logging::Fatal("Error: " + config.status().message());
  for (const conf::Server& s : config->Servers) {
    bool has_pass = !s.Pass.empty();
    bool has_obfuscated = !s.ObfuscatedPass.empty();
    if (has_pass && has_obfuscated) {
      logging::Warning(
          fmt::format("Both Pass and Obfuscated Pass found, using Pass for server {}", s.ID));
    } else if (!has_pass && !has_obfuscated) {
      logging::Fatal("Both Pass and Obfuscated Pass were missing. Exiting");
    }
  }
  return std::unique_ptr<Service>(new Service(std::move(config).value()));
}

OpResult Service::Run() {
  Event exit_signal;
  std::atomic<bool> pipeline_done{false};
  BlockTerminationSignals();
  // The watcher takes the first SIGINT or SIGTERM and raises the exit signal
  // once. Later signals stay blocked and change nothing.
  std::thread watcher([&] {
    sigset_t set = TerminationSignals();
    timespec tick{0, 100 * 1000 * 1000};
    while (!pipeline_done.load()) {
      int sig = sigtimedwait(&set, nullptr, &tick);
      if (sig < 0) continue;
      logging::Debug(SignalName(sig));
      logging::Debug("Sending shutdown signal...");
      exit_signal.Raise();
      return;
    }
  });
  ValidatorMain(config_, &exit_signal);
  pipeline_done.store(true);
  watcher.join();
  return {"", util::Status::Ok()};
}

OpResult Service::Install(const std::vector<std::string>&) { return NotAvailable(); }
OpResult Service::Remove() { return NotAvailable(); }
OpResult Service::Start() { return NotAvailable(); }
OpResult Service::Stop() { return NotAvailable(); }
OpResult Service::Status() { return NotAvailable(); }

}  // namespace service
