#include "obfuscation/obfuscation.h"

#include <cstdio>

#include "conf/config.h"

#ifndef VALIDATOR_OBFUSCATION_KEY
#error "VALIDATOR_OBFUSCATION_KEY must be defined by the build"
#endif

namespace obfuscation {
namespace {

constexpr std::string_view kKey = VALIDATOR_OBFUSCATION_KEY;
static_assert(kKey.size() == 36, "the obfuscation key is a UUID of 36 characters");

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void PrintLine(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

std::string EncryptDecrypt(std::string_view text) {
  std::string out(text);
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<char>(static_cast<unsigned char>(out[i]) ^
                               static_cast<unsigned char>(kKey[i % kKey.size()]));
  }
  return out;
}

std::string StringToHex(std::string_view text) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() * 2);
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string HexToString(std::string_view text) {
  if (text.size() % 2 != 0) return "";
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = HexDigit(text[i]);
    int lo = HexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return "";
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

std::string ObfuscatePassword(std::string_view password) {
  return StringToHex(EncryptDecrypt(password));
}

std::string RestorePassword(std::string_view obfuscated) {
  return EncryptDecrypt(HexToString(obfuscated));
}

util::Status Obfuscate() {
  util::Result<conf::Config> config = conf::GetConfig();
  if (!config.ok()) return config.status();
  for (conf::Server& s : config->Servers) {
    if (!s.Pass.empty()) {
      s.ObfuscatedPass = ObfuscatePassword(s.Pass);
      s.Pass.clear();
      PrintLine("[OK] Obfuscated Server Pass for server (" + s.Name + ").\n");
    } else {
      PrintLine("[ERR] Invalid Server Pass for server (" + s.Name +
                "). The key `Pass` must be present for obfuscation.\n");
    }
  }
  return conf::WriteConfig(config.value());
}

util::Status Deobfuscate() {
  util::Result<conf::Config> config = conf::GetConfig();
  if (!config.ok()) return config.status();
  for (conf::Server& s : config->Servers) {
    if (!s.ObfuscatedPass.empty()) {
      s.Pass = RestorePassword(s.ObfuscatedPass);
      s.ObfuscatedPass.clear();
      PrintLine("[OK] Deobfuscated Server Pass for server (" + s.Name + ").\n");
    } else {
      PrintLine("[ERR] Invalid Obfuscated Server Pass for server (" + s.Name +
                "). The key `ObfuscatedPass` must be present.\n");
    }
  }
  return conf::WriteConfig(config.value());
}

}  // namespace obfuscation
