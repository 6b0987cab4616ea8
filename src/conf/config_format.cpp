// Masking the passwords of a record and the log renderings of the records.
#include "conf/config.h"
#include "fmt/format.h"

namespace conf {
namespace {

std::string Mask(const std::string& secret) { return std::string(secret.size(), '*'); }

std::string Bool(bool b) { return b ? "true" : "false"; }

}  // namespace

Config RedactConfig(const Config& config) {
  Config copy = config;
  for (Server& s : copy.Servers) {
    s.Pass = Mask(s.Pass);
    s.ObfuscatedPass = Mask(s.ObfuscatedPass);
  }
  return copy;
}

// The logging section is held by reference in the record, so it is shown as an
// unexpanded reference, "&{...}", never as its fields or an address.
std::string FormatPlusV(const Config& config) {
  std::string servers;
  for (const Server& s : config.Servers) {
    if (!servers.empty()) servers += ' ';
    servers += fmt::format("{{ID:{} Name:{} URL:{} User:{} Pass:{} ObfuscatedPass:{}}}", s.ID,
                           s.Name, s.URL, s.User, Mask(s.Pass), Mask(s.ObfuscatedPass));
  }
  std::string certs;
  for (const std::string& p : config.RootCertificatePaths) {
    if (!certs.empty()) certs += ' ';
    certs += p;
  }
  return fmt::format(
      "&{{Debug:{} LogConfig:&{{...}} MaxRoutines:{} LuaFilePath:{} ValidatorID:{} Servers:[{}] "
      "RootCertificatePaths:[{}] Insecure:{} Proxy:{} UpdateBatchSize:{} FileQueueLimit:{} "
      "UpdateMaxInterval:{} FileWait:{}}}",
      Bool(config.Debug), config.MaxRoutines, config.LuaFilePath, config.ValidatorID, servers,
      certs, Bool(config.Insecure), config.Proxy, config.UpdateBatchSize, config.FileQueueLimit,
      config.UpdateMaxInterval, config.FileWait);
}

std::string FormatV(const Server& server) {
  return fmt::format("&{{{} {} {} {} {} {}}}", server.ID, server.Name, server.URL, server.User,
                     Mask(server.Pass), Mask(server.ObfuscatedPass));
}

}  // namespace conf
