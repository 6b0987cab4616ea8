#include "conf/config_record.h"

#include <unistd.h>

namespace conf {
namespace {

std::string HostName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof(buf) - 1) != 0) return "";
  return buf;
}

}  // namespace

Config DefaultConfig() {
  Config config;
  config.ValidatorID = HostName();
  Server server;
  server.URL = kDefaultServerURL;
  config.Servers.push_back(server);
  return config;
}

::conf::LogConfig ZeroLogConfig() {
  ::conf::LogConfig log;
  log.Filename.clear();
  log.EnableLogRotation = false;
  log.MaxSizeMB = 0;
  log.MaxFilesRetained = 0;
  log.MaxAgeDays = 0;
  log.Compress = false;
  log.UseLocalTime = false;
  log.Format.clear();
  return log;
}

Value LogConfigToValue(const ::conf::LogConfig& log) {
  return Value::MakeMap({
      {"Filename", Value::String(log.Filename)},
      {"EnableLogRotation", Value::Bool(log.EnableLogRotation)},
      {"MaxSizeMB", Value::Int(log.MaxSizeMB)},
      {"MaxFilesRetained", Value::Int(log.MaxFilesRetained)},
      {"MaxAgeDays", Value::Int(log.MaxAgeDays)},
      {"Compress", Value::Bool(log.Compress)},
      {"UseLocalTime", Value::Bool(log.UseLocalTime)},
      {"Format", Value::String(log.Format)},
  });
}

Value ServerToValue(const Server& server) {
  Value::Map map{
      {"ID", Value::Int(server.ID)},
      {"Name", Value::String(server.Name)},
      {"URL", Value::String(server.URL)},
      {"User", Value::String(server.User)},
  };
  if (!server.Pass.empty()) map.emplace_back("Pass", Value::String(server.Pass));
  if (!server.ObfuscatedPass.empty()) {
    map.emplace_back("ObfuscatedPass", Value::String(server.ObfuscatedPass));
  }
  return Value::MakeMap(std::move(map));
}

Value ConfigToValue(const Config& config) {
  Value::List servers;
  for (const Server& s : config.Servers) servers.push_back(ServerToValue(s));
  Value::List certs;
  for (const std::string& p : config.RootCertificatePaths) certs.push_back(Value::String(p));
  return Value::MakeMap({
      {"Debug", Value::Bool(config.Debug)},
      {"LogConfig", LogConfigToValue(config.LogConfig)},
      {"MaxRoutines", Value::Int(config.MaxRoutines)},
      {"LuaFilePath", Value::String(config.LuaFilePath)},
      {"ValidatorID", Value::String(config.ValidatorID)},
      {"Servers", Value::MakeList(std::move(servers))},
      {"RootCertificatePaths", Value::MakeList(std::move(certs))},
      {"Insecure", Value::Bool(config.Insecure)},
      {"Proxy", Value::String(config.Proxy)},
      {"UpdateBatchSize", Value::Int(config.UpdateBatchSize)},
      {"FileQueueLimit", Value::Int(config.FileQueueLimit)},
      {"UpdateMaxInterval", Value::Int(config.UpdateMaxInterval)},
      {"FileWait", Value::Int(config.FileWait)},
  });
}

}  // namespace conf
