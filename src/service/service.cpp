/*
 * Builds the service object from a checked configuration and runs the daemon in the foreground.
 * NewService ends the process on a configuration it cannot use, so Run starts from one that
 * passed. Run prepares the process, starts the optional metrics endpoint and the signal watcher,
 * then blocks in ValidatorMain until the pipeline has stopped.
 */
#include "service/service.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "conf/startup_report.h"
#include "log/log.h"
#include "metrics/monitor.h"
#include "pipeline/sync.h"
#include "service/hangup.h"
#include "service/malloc_policy.h"
#include "service/stop_signals.h"
#include "service/validator_main.h"
#include "version/version.h"

namespace service {

std::unique_ptr<Service> NewService(const conf::FlagOverrides& flags) {
  servicemgr::Handle handle("quillon-validator", "Quillon Offpath Validation Daemon", {});
  util::Result<conf::Config> config = conf::GetConfig(flags);
  if (!config.ok()) logging::Fatal("Error: " + config.status().message());
  for (const conf::Server& s : config->Servers) {
    bool has_pass = !s.Pass.empty();
    bool has_obfuscated = !s.ObfuscatedPass.empty();
    // Having both is only worth a warning; having neither ends the start, even if the other
    // servers are complete.
    if (has_pass && has_obfuscated) {
      logging::Warning(
          fmt::format("Both Pass and Obfuscated Pass found, using Pass for server {}", s.ID));
    } else if (!has_pass && !has_obfuscated) {
      logging::Fatal("Both Pass and Obfuscated Pass were missing. Exiting");
    }
  }
  // The constructor is private and open to this friend, so std::make_unique could not call it.
  return std::unique_ptr<Service>(new Service(std::move(handle), std::move(config).value()));
}

namespace {

// The daemon's standard input is nobody's to read: a script that reads it
// (io.read) gets its end at once instead of holding its worker.
void DetachStandardInput() {
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null < 0) return;
  // If descriptor 0 was closed, open returns 0 itself, and closing it would undo the work.
  if (null != 0) {
    ::dup2(null, 0);
    ::close(null);
  }
}

}  // namespace

void Service::Run() {
  // Before the workers' threads and their arenas.
  const MallocPolicy malloc_policy = ApplyMallocPolicy();
  DetachStandardInput();
  conf::ReportStartup(version::Version, version::BuildDate);
  logging::Info("Memory allocator policy", {{"policy", malloc_policy.Text()}});
  // The opt-in metrics endpoint; a bad address or a busy port stops the start.
  metrics::DaemonInfo info{.servers = {}, .script_workers = config_.MaxRoutines};
  for (const conf::Server& s : config_.Servers) {
    info.servers.push_back({.name = s.Name, .url = metrics::LabelURL(s.URL)});
  }
  util::Result<std::unique_ptr<metrics::Monitor>> monitor =
      metrics::StartFromEnvironment(config_.Servers.size(), std::move(info));
  if (!monitor.ok()) logging::Fatal("Error: " + monitor.status().message());
  // A null monitor without an error means no endpoint runs; the pipeline then gets null metrics.
  if (monitor.value()) {
    logging::Info("Metrics endpoint listening",
                  {{"address", std::getenv(metrics::kListenVariable)}});
  }
  pipeline::Event exit_signal;
  HangupActions hangups;
  // Made before ValidatorMain starts its threads, so that they inherit the blocked signals.
  // Declared after the event and the hang-up actions, so it is destroyed first and its thread is
  // joined while both still exist.
  StopSignalWatcher watcher(&exit_signal, &hangups);
  ValidatorMain(config_, &exit_signal, monitor.value() ? monitor.value()->metrics() : nullptr,
                &hangups);
}

// These five use handle_ alone, yet NewService has already checked the configuration by then.
OpResult Service::Install(const std::vector<std::string>& args) { return handle_.Install(args); }
OpResult Service::Remove() { return handle_.Remove(); }
OpResult Service::Start() { return handle_.Start(); }
OpResult Service::Stop() { return handle_.Stop(); }
OpResult Service::Status() { return handle_.Status(); }

}  // namespace service
