// Masking the passwords of a record and the log renderings of the records.
#include "conf/config.h"
#include "fmt/format.h"

namespace conf {
namespace {

std::string Mask(const std::string& secret) { return std::string(secret.size(), '*'); }

std::string Bool(bool b) { return b ? "true" : "false"; }

// Masks the password of the user information of the authority that starts at
// `start` of `text` (ending at the first "/", "?", "#" or blank); returns the
// position after that authority in the result.
size_t MaskAuthority(std::string* text, size_t start) {
  size_t end = text->find_first_of("/?# \t\n", start);
  if (end == std::string::npos) end = text->size();
  const size_t at = text->rfind('@', end == 0 ? 0 : end - 1);
  if (at == std::string::npos || at < start) return end;
  const size_t colon = text->find(':', start);
  if (colon == std::string::npos || colon > at) return end;
  text->replace(colon + 1, at - colon - 1, "***");
  return colon + 4 + (end - at);
}

}  // namespace

std::string MaskUrlPassword(std::string_view url) {
  std::string out(url);
  const size_t slashes = out.find("://");
  MaskAuthority(&out, slashes == std::string::npos ? 0 : slashes + 3);
  return out;
}

std::string MaskUrlPasswords(std::string_view text) {
  std::string out(text);
  size_t pos = 0;
  while ((pos = out.find("://", pos)) != std::string::npos) pos = MaskAuthority(&out, pos + 3);
  return out;
}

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
std::string ConfigForLog(const Config& config) {
  std::string servers;
  for (const Server& s : config.Servers) {
    if (!servers.empty()) servers += ' ';
    servers +=
        fmt::format("{{ID:{} Name:{} URL:{} User:{} Pass:{} ObfuscatedPass:{}}}", s.ID, s.Name,
                    MaskUrlPassword(s.URL), s.User, Mask(s.Pass), Mask(s.ObfuscatedPass));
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
      certs, Bool(config.Insecure), MaskUrlPassword(config.Proxy), config.UpdateBatchSize,
      config.FileQueueLimit, config.UpdateMaxInterval, config.FileWait);
}

std::string ServerForLog(const Server& server) {
  return fmt::format("&{{{} {} {} {} {} {}}}", server.ID, server.Name, MaskUrlPassword(server.URL),
                     server.User, Mask(server.Pass), Mask(server.ObfuscatedPass));
}

}  // namespace conf
